#include "support/terminal.h"

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/run.h"

namespace fs = std::filesystem;

namespace {

// Single quotes keep every byte of `text` as it is, for sh.
std::string quoted(const std::string& text) {
  std::string result = "'";
  for (const char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

std::vector<std::string> rows_of(const std::string& text) {
  std::vector<std::string> rows;
  std::istringstream lines(text);
  for (std::string row; std::getline(lines, row);) rows.push_back(row);
  return rows;
}

// The script the pane runs: the command, its status in a file, then an idle wait so that
// the screen stays as the command left it until it has been read.
std::string pane_script(const fs::path& directory, const std::string& command,
                        const fs::path& status_file) {
  std::string script = "cd " + quoted(directory.string()) + " || exit 1\n";
  for (const std::string& entry : shim_environment()) script += "export " + quoted(entry) + "\n";
  script += command + "\n";
  script += "echo $? > " + quoted(status_file.string()) + ".part && mv " +
            quoted(status_file.string()) + ".part " + quoted(status_file.string()) + "\n";
  script += "exec sleep 600\n";
  return script;
}

// Ends the session's server however the test ends.
struct tmux_server {
  fs::path tmux;
  std::string socket;
  ~tmux_server() { (void)run(tmux, {"-S", socket, "kill-server"}); }
};

// Waits until the screen shows the text, then types the keys as tmux key names.
void type_once_shown(const fs::path& tmux, const std::string& socket, const typing& typed,
                     std::chrono::steady_clock::time_point deadline) {
  while (run(tmux, {"-S", socket, "capture-pane", "-p"}).out.find(typed.once_shown) ==
         std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the screen never showed " + typed.once_shown);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto send = [&](std::vector<std::string> keys) {
    keys.insert(keys.begin(), {"-S", socket, "send-keys"});
    if (run(tmux, keys).status != 0) throw std::runtime_error("tmux did not take the keys");
  };
  std::istringstream lines(typed.keys);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) send({"-l", line});
    if (!lines.eof()) send({"Enter"});
  }
}

}  // namespace

std::vector<std::string> written_rows(std::vector<std::string> screen) {
  while (!screen.empty() && screen.back().empty()) screen.pop_back();
  return screen;
}

terminal_run run_on_terminal(const fs::path& tmux, const fs::path& directory,
                             const std::string& command, int columns, int rows,
                             const std::vector<typing>& typed) {
  // The session's own files stay out of the directory, whose files the tests compare.
  const scratch_directory session;
  // The pane's command runs through the default shell, which tmux otherwise takes from
  // SHELL or the password file; a service account's is nologin.
  write_file(session / "tmux.conf", "set -g status off\nset -g default-shell /bin/sh\n");
  write_file(session / "pane.sh", pane_script(directory, command, session / "status"));
  const std::string socket = (session / "socket").string();
  const run_result started =
      run(tmux, {"-S", socket, "-f", (session / "tmux.conf").string(), "new-session", "-d", "-x",
                 std::to_string(columns), "-y", std::to_string(rows),
                 "sh " + quoted((session / "pane.sh").string())});
  if (started.status != 0) throw std::runtime_error("tmux did not start: " + started.err);
  const tmux_server server{tmux, socket};

  terminal_run result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (const typing& keys : typed) type_once_shown(tmux, socket, keys, deadline);
  while (!fs::exists(session / "status") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (fs::exists(session / "status")) result.status = std::stoi(read_file(session / "status"));
  // tmux reads the pane's output on its own time: wait until the screen stops changing.
  std::string shown;
  for (std::string previous = "\1"; shown != previous;) {
    previous = shown;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shown = run(tmux, {"-S", socket, "capture-pane", "-p", "-S", "-"}).out;
  }
  result.screen = rows_of(shown);
  return result;
}
