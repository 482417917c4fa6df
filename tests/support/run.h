// Running the built programs from tests and looking at what they leave behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/scratch.h"

struct run_result {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or 128 + the signal that ended the process
};

struct run_options {
  std::filesystem::path directory = ".";
  // QUARMEL_SHIM_... settings of the fault shim, which is then loaded into the program.
  std::vector<std::string> environment;
  std::optional<std::uint64_t> file_size_limit;
  /// The limit of open files, soft and hard: descriptors below the soft one can be opened,
  /// and the program may raise it up to the hard one.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> open_file_limit;
  std::optional<mode_t> umask;
  // After this long the program and what it started in its session are killed, and the
  // run gives the status of SIGKILL.
  std::optional<std::chrono::milliseconds> time_limit;
  // The fault shim that is loaded, where another user must load a copy of it.
  std::filesystem::path fault_shim = FAULT_SHIM;
};

/// The program `name` as the PATH finds it, if the machine has it there.
std::optional<std::filesystem::path> find_program(const std::string& name);

/// The shim setting that refuses `calls` (such as "tmpfile,link") as well as what the test
/// run's copy path refuses.
std::string refusing(const std::string& calls);

/// The environment entries that load the fault shim, for the test run's copy path and
/// the settings in `options`; none when neither asks for it.
std::vector<std::string> shim_environment(const run_options& options = {});

/// Whether the programs, on the test run's copy path, copy between files of the file
/// system of `path` by reads and writes from the start rather than in the kernel: on ext4
/// and tmpfs, unless the run makes them look like file systems with a copy of their own.
bool reads_and_writes_in(const std::filesystem::path& path);

/// Runs `program` with `arguments` and collects its output and status.
run_result run(const std::string& program, const std::vector<std::string>& arguments,
               const run_options& options = {});

/// Starts `program` in the background; `output` receives its standard output.
pid_t start(const std::string& program, const std::vector<std::string>& arguments,
            const run_options& options, const std::filesystem::path& output);

/// Waits for a started process and returns its status as run() gives it.
int wait_for(pid_t process);

/// Whether `path` came to exist within ten seconds.
bool wait_for_file(const std::filesystem::path& path);

/// Cuts `data` into pieces stem.001, stem.002, ... of `piece_size` bytes in `directory`,
/// with coreutils split, which names its pieces independently of the programs under test.
void cut_with_coreutils(const std::filesystem::path& directory, const std::string& stem,
                        const std::string& data, std::size_t piece_size);

/// Writes f of `data` and its pieces f.001, ... of 102400 bytes into `dir`, beside an empty
/// directory work; returns the tree `dir` is to have once a run in work has made there each
/// of `results` (f, holding `data`, or a piece, holding what that piece holds).
std::map<std::string, std::string> write_f_and_its_pieces(const std::filesystem::path& dir,
                                                          const std::string& data,
                                                          const std::vector<std::string>& results);

/// The banner that both programs print when named `program`.
std::string banner(const std::string& program);

/// What --version prints after the line of the program's name and version.
inline const std::string version_notice =
    "Copyright (c) 2026 Quarmel developers\n"
    "License MIT: <https://opensource.org/license/mit>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

/// The console build and the plain build, as built for these tests.
inline const std::string quarmel = QUARMEL_BIN;
inline const std::string quarmex = QUARMEX_BIN;
inline const std::vector<std::string> both_programs = {quarmel, quarmex};

/// A file flag (chattr's letter) set on an entry with `chattr`, cleared when it goes so that
/// the entry can be removed; `set` tells whether the file system took it.
struct file_flag {
  file_flag(const std::filesystem::path& chattr, const std::filesystem::path& entry, char letter);
  ~file_flag();
  file_flag(const file_flag&) = delete;
  file_flag& operator=(const file_flag&) = delete;
  std::filesystem::path chattr;
  std::filesystem::path path;
  std::string flag;
  bool set = false;
};
