// Running a shell command on a real terminal (a detached tmux session) and reading what
// the screen shows afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct terminal_run {
  std::vector<std::string> screen;  // rows scrolled off, then every row, trailing blanks removed
  int status = -1;                  // the command's exit status
};

/// The screen without the empty rows below the last one written.
std::vector<std::string> written_rows(std::vector<std::string> screen);

/// Keys that a user types once the screen shows a text; "\n" in them is the Enter key.
struct typing {
  std::string once_shown;
  std::string keys;
};

/// Runs `command` with sh in `directory` on a terminal of `columns` by `rows` cells whose
/// cursor starts at the top left, types each of `typed` into it in turn, and returns the
/// screen once the command has ended. The test run's copy path (see shim_environment)
/// applies to the command too.
terminal_run run_on_terminal(const std::filesystem::path& tmux,
                             const std::filesystem::path& directory, const std::string& command,
                             int columns, int rows, const std::vector<typing>& typed = {});
