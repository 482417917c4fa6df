// A join whose result can be trusted, end to end: nothing left behind, nothing replaced by
// something worse, nothing silently short; and a split that leaves no half-written piece.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "platform_config.h"
#include "support/run.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

const std::string summary_of_three =
    "Creating merged file `x`.\nComplete size: 1200000 in 3 files.\n";

// The shim setting that refuses `calls` as well as what the test run's copy path refuses.
std::string refusing(const std::string& calls) {
  const char* copy_path = std::getenv("QUARMEL_TEST_REFUSE");
  return "QUARMEL_SHIM_REFUSE=" + (copy_path != nullptr ? std::string(copy_path) + "," : "") +
         calls;
}

// Pieces x.001, x.002 and x.003 of 400000 bytes each.
void write_three_pieces(const fs::path& dir) {
  write_file(dir / "x.001", random_bytes(400000, 1));
  write_file(dir / "x.002", random_bytes(400000, 2));
  write_file(dir / "x.003", random_bytes(400000, 3));
}

// The pieces in `dir` as they are now, each cut at the size given for it, end to end.
std::string pieces_cut_at(const fs::path& dir, const std::vector<std::size_t>& sizes) {
  return read_file(dir / "x.001").substr(0, sizes[0]) +
         read_file(dir / "x.002").substr(0, sizes[1]) +
         read_file(dir / "x.003").substr(0, sizes[2]);
}

// The command line that runs `program` as the unprivileged user nobody, without any
// capability.
std::vector<std::string> as_nobody(const std::string& program,
                                   const std::vector<std::string>& arguments,
                                   const std::string& groups = "--clear-groups") {
  std::vector<std::string> command = {"--reuid=65534", "--regid=65534", groups, program};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}
const std::string setpriv = "/usr/bin/setpriv";

struct owner_and_mode {
  uid_t owner;
  gid_t group;
  mode_t mode;
  bool operator==(const owner_and_mode&) const = default;
};

owner_and_mode owner_and_mode_of(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return {};
  return {status.st_uid, status.st_gid, status.st_mode & 07777};
}

void PrintTo(const owner_and_mode& value, std::ostream* out) {
  *out << value.owner << ':' << value.group << " 0" << std::oct << value.mode << std::dec;
}

// ---- A program blocked in the middle of its work.

// A program whose standard output is a pipe of one page that nobody reads: once the pipe
// is full it blocks in its next write there, wherever in its work that falls, until the
// pipe is read or closed.
class blocked_run {
 public:
  blocked_run(const std::string& program, const std::vector<std::string>& arguments,
              const run_options& options) {
    if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    reader_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader_ < 0 || ::fcntl(reader_, F_SETPIPE_SZ, 4096) < 0) {
      throw std::runtime_error("fifo");
    }
    process = start(program, arguments, options, fifo_);
  }
  ~blocked_run() {
    if (reader_ >= 0) ::close(reader_);
  }
  blocked_run(const blocked_run&) = delete;
  blocked_run& operator=(const blocked_run&) = delete;

  // Whether the program came to wait in a write to its standard output within ten seconds.
  bool wait_until_blocked() const {
    const fs::path syscall = "/proc/" + std::to_string(process) + "/syscall";
    for (int tries = 0; tries < 2000; ++tries) {
      std::ifstream in(syscall);
      std::string number;
      std::string descriptor;
      if (in >> number >> descriptor && number == "1" && descriptor == "0x1") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Where the program's open descriptors lead, for those inside `dir`.
  std::vector<std::string> files_open_in(const fs::path& dir) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(process) + "/fd")) {
      std::error_code error;
      const std::string target = fs::read_symlink(entry.path(), error).string();
      if (!error && target.starts_with(dir.string() + "/")) {
        found.push_back(target.substr(dir.string().size() + 1));
      }
    }
    return found;
  }

  // Reads what the program prints until it ends, and returns its status.
  int drain() {
    ::fcntl(reader_, F_SETFL, ::fcntl(reader_, F_GETFL) & ~O_NONBLOCK);
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(reader_, buffer, sizeof buffer)) > 0) {
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return wait_for(process);
  }

  // Closes the pipe, so that the program's next write raises SIGPIPE; returns its status.
  int close_pipe() {
    ::close(reader_);
    reader_ = -1;
    return wait_for(process);
  }

  pid_t process = -1;
  std::string out;

 private:
  scratch_directory elsewhere_;
  fs::path fifo_ = elsewhere_ / "fifo";
  int reader_ = -1;
};

// Names long enough to be shortened in the lines, so that fewer pieces fill the pipe.
const std::string long_stem = "a-merged-file-of-many-pieces";

// 200 pieces of 100 bytes, whose plain build's lines fill the pipe early in the copy.
void write_many_pieces(const fs::path& dir) {
  cut_with_coreutils(dir, long_stem, random_bytes(20000), 100);
}

// Ends a blocked run with `signal_number` and returns its status.
int stop_with(blocked_run& blocked, int signal_number) {
  if (signal_number == SIGPIPE) return blocked.close_pipe();
  if (::kill(blocked.process, signal_number) != 0) return -1;
  return blocked.drain();
}

// Every signal that ends the process and that the programs catch to remove what they
// were writing, as this system has them.
std::vector<int> caught_ending_signals() {
  std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGPIPE, SIGUSR1,
                              SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL};
#ifdef SIGSTKFLT
  signals.push_back(SIGSTKFLT);
#endif
#if defined(SIGPWR) && defined(__linux__)
  signals.push_back(SIGPWR);
#endif
  signals.push_back(SIGRTMIN);
  signals.push_back(SIGRTMIN + 1);
  signals.push_back(SIGRTMAX);
  return signals;
}

// ---- The tests.

TEST(Trust, ClosedStandardStreamsNeverReceiveData) {
  struct row {
    const char* description;
    std::string shell_command;  // $0 is the program, run in the directory "work"
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::string> results;  // the files the run makes in "work"
  };
  const row rows[] = {
      {"a join with standard output closed",
       "exec \"$0\" \"$@\" >&-",
       quarmel,
       {"-j", "../f.001"},
       {"f"}},
      {"a join with all three closed",
       "exec \"$0\" \"$@\" <&- >&- 2>&-",
       quarmex,
       {"-j", "../f.001"},
       {"f"}},
      {"a split with standard input and output closed",
       "exec \"$0\" \"$@\" <&- >&-",
       quarmex,
       {"-s", "../f", "100K"},
       {"f.001", "f.002", "f.003"}},
  };
  const std::string data = random_bytes(300000);
  for (const row& r : rows) {
    scratch_directory dir;
    fs::create_directory(dir / "work");
    write_file(dir / "f", data);
    cut_with_coreutils(dir.path(), "f", data, 102400);
    auto expected = tree(dir.path());
    for (const std::string& name : r.results) {
      expected["work/" + name] = name == "f" ? data : expected[name];
    }
    std::vector<std::string> arguments = {"-c", r.shell_command, r.program};
    arguments.insert(arguments.end(), r.arguments.begin(), r.arguments.end());
    const run_result result = run("/bin/sh", arguments, {dir / "work"});
    EXPECT_EQ(result.out, "") << r.description;
    EXPECT_EQ(result.err, "") << r.description;
    EXPECT_EQ(result.status, 0) << r.description;
    EXPECT_TRUE(same_tree(tree(dir.path()), expected)) << r.description;
  }
}

// The messages count the last read of a short piece as reads of 131072 bytes would:
// 300000 bytes are two such reads and 37856 bytes.
TEST(Trust, APieceIsCappedAtItsCountAndADamagedJoinReplacesNothing) {
  struct row {
    const char* description;
    const char* option;
    bool old_file;                      // x exists before the join
    std::vector<std::string> settings;  // for the shim, acting on x.002
    std::string out_tail;               // after the line of x.002
    int status;
    std::vector<std::size_t> taken;  // of each piece into x; none when x stays the old file
  };
  const std::string after_short_piece =
      "EOF reached and bytes_read=37856\nProcessing file `x.003'...\n";
  const std::string kept = "Some pieces were incomplete: x was kept as it was.\n";
  const row rows[] = {
      {"shrank while read, replacing",
       "-J",
       true,
       {"QUARMEL_SHIM_RESIZE=300000"},
       after_short_piece + kept,
       1,
       {}},
      {"failed to read, replacing",
       "-J",
       true,
       {"QUARMEL_SHIM_EIO_AT=50000"},
       "Ouch: errno = 5Processing file `x.003'...\n" + kept,
       1,
       {}},
      {"shrank before its turn, replacing",
       "-J",
       true,
       {"QUARMEL_SHIM_OPEN_RESIZE=300000"},
       after_short_piece + kept,
       1,
       {}},
      {"shrank before its turn, nothing to replace",
       "-J",
       false,
       {"QUARMEL_SHIM_OPEN_RESIZE=300000"},
       after_short_piece + "Done!\n",
       1,
       {400000, 300000, 400000}},
      {"shrank before its turn",
       "-j",
       false,
       {"QUARMEL_SHIM_OPEN_RESIZE=300000"},
       after_short_piece + "Done!\n",
       1,
       {400000, 300000, 400000}},
      {"emptied before its turn",
       "-j",
       false,
       {"QUARMEL_SHIM_OPEN_RESIZE=0"},
       "EOF reached and bytes_read=0\nProcessing file `x.003'...\nDone!\n",
       1,
       {400000, 0, 400000}},
      {"grew before its turn",
       "-j",
       false,
       {"QUARMEL_SHIM_OPEN_RESIZE=450000"},
       "Processing file `x.003'...\nDone!\n",
       0,
       {400000, 400000, 400000}},
      {"grew before its turn, replacing",
       "-J",
       true,
       {"QUARMEL_SHIM_OPEN_RESIZE=450000"},
       "Processing file `x.003'...\nDone!\n",
       0,
       {400000, 400000, 400000}},
  };
  for (const row& r : rows) {
    scratch_directory dir;
    write_three_pieces(dir.path());
    if (r.old_file) write_file(dir / "x", "the old file");
    std::vector<std::string> environment = r.settings;
    environment.push_back("QUARMEL_SHIM_FILE=x.002");
    const run_result result =
        run(quarmex, {r.option, "x.001"}, {.directory = dir.path(), .environment = environment});
    EXPECT_EQ(
        result.out,
        summary_of_three + "Processing file `x.001'...\nProcessing file `x.002'...\n" + r.out_tail)
        << r.description;
    EXPECT_EQ(result.err, "") << r.description;
    EXPECT_EQ(result.status, r.status) << r.description;
    const std::map<std::string, std::string> expected = {
        {"x.001", random_bytes(400000, 1)},
        {"x.002", read_file(dir / "x.002")},  // as the shim left it
        {"x.003", random_bytes(400000, 3)},
        {"x", r.taken.empty() ? "the old file" : pieces_cut_at(dir.path(), r.taken)}};
    EXPECT_TRUE(same_tree(tree(dir.path()), expected)) << r.description;
  }
}

TEST(Trust, AnEntryThatCannotBeLookedAtStopsTheScan) {
  struct row {
    const char* description;
    std::vector<const char*> pieces;
    std::function<void(const fs::path&)> set_up;
    bool unprivileged;
    std::string out;
  };
  const auto link = [](const char* name, const char* target) {
    return [=](const fs::path& dir) { fs::create_symlink(target, dir / name); };
  };
  const row rows[] = {
      {"a dangling link last",
       {"x.001", "x.002"},
       link("x.003", "nowhere"),
       false,
       "Can't open `x.003'\n"},
      {"a link loop last",
       {"x.001", "x.002"},
       link("x.003", "x.003"),
       false,
       "Can't open `x.003'\n"},
      {"a dangling link within",
       {"x.001", "x.003"},
       link("x.002", "nowhere"),
       false,
       "Can't open `x.002'\n"},
      {"a dangling link after a gap",
       {"x.001", "x.002"},
       link("x.004", "nowhere"),
       false,
       "Can't open `x.004'\n"},
      {"a dangling first piece",
       {"x.002", "x.003"},
       link("x.001", "nowhere"),
       false,
       "Can't open x.001\n"},
      {"a link into a directory that cannot be entered",
       {"x.001", "x.002"},
       [](const fs::path& dir) {
         fs::create_directory(dir / "locked");
         write_file(dir / "locked/piece", "data");
         fs::permissions(dir / "locked", fs::perms::owner_all);
         fs::create_symlink("locked/piece", dir / "x.003");
       },
       true,
       "Can't open `x.003'\n"},
  };
  for (const row& r : rows) {
    scratch_directory dir;
    ASSERT_EQ(::chown(dir.path().c_str(), nobody, nogroup), 0);
    for (const char* piece : r.pieces) write_file(dir / piece, "data");
    r.set_up(dir.path());
    const auto before = tree(dir.path());
    const run_result result = r.unprivileged
                                  ? run(setpriv, as_nobody(quarmex, {"-j", "x.001"}), {dir.path()})
                                  : run(quarmex, {"-j", "x.001"}, {dir.path()});
    EXPECT_EQ(result.out, r.out) << r.description;
    EXPECT_EQ(result.err, "") << r.description;
    EXPECT_EQ(result.status, 1) << r.description;
    EXPECT_TRUE(same_tree(tree(dir.path()), before)) << r.description;
  }
}

// The names in `log`, one a line, that start with `prefix`.
std::size_t lines_starting_with(const fs::path& log, const std::string& prefix) {
  std::ifstream in(log);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.starts_with(prefix) ? 1U : 0U;
  return count;
}

// The scan looks up only the numbers that some entry of the pieces' directory ends with,
// whatever the entry's stem, and every number where that directory cannot be read or holds
// too many entries to pay: the run it finds is the same.
TEST(Trust, TheScanFindsTheSameRunWhetherOrNotThePiecesDirectoryIsRead) {
  struct row {
    const char* description;
    void (*set_up)(const fs::path& pieces);
    bool unprivileged;
    std::size_t lookups;           // of piece names
    std::size_t lookups_with_gap;  // with a piece 900 after the gap
  };
  const row rows[] = {
      {"a directory of a few entries", [](const fs::path&) {}, false, 3, 4},
      {"a directory of some entries",
       [](const fs::path& pieces) {
         for (int i = 0; i < 60; ++i) write_file(pieces / ("other" + std::to_string(i)), "");
         write_file(pieces / "y.005", "");
       },
       false, 4, 5},
      {"a directory of many entries",
       [](const fs::path& pieces) {
         for (int i = 0; i < 3000; ++i) write_file(pieces / ("other" + std::to_string(i)), "");
       },
       false, 999, 900},
      {"a directory that can be searched but not read",
       [](const fs::path& pieces) {
         fs::permissions(pieces,
                         fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
       },
       true, 999, 900},
  };
  const std::string whole = summary_of_three +
                            "Processing file `p/x.001'...\nProcessing file `p/x.002'...\n"
                            "Processing file `p/x.003'...\nDone!\n";
  for (const row& r : rows) {
    for (const bool gap : {false, true}) {
      SCOPED_TRACE(std::string(r.description) + (gap ? ", a gap" : ""));
      scratch_directory dir;
      const scratch_directory elsewhere;
      ASSERT_EQ(::chown(dir.path().c_str(), nobody, nogroup), 0);
      ASSERT_EQ(::chown(elsewhere.path().c_str(), nobody, nogroup), 0);
      fs::create_directory(dir / "p");
      write_three_pieces(dir / "p");
      if (gap) write_file(dir / "p/x.900", "far");
      r.set_up(dir / "p");
      auto expected = tree(dir.path());
      if (!gap) expected["x"] = pieces_cut_at(dir / "p", {400000, 400000, 400000});
      const std::vector<std::string> join = {"-j", "p/x.001"};
      const run_options options{
          .directory = dir.path(),
          .environment = {"QUARMEL_SHIM_LOOKUPS=" + (elsewhere / "lookups").string()}};
      const run_result result = r.unprivileged ? run(setpriv, as_nobody(quarmex, join), options)
                                               : run(quarmex, join, options);
      EXPECT_EQ(result.out, gap ? "Missing file `p/x.004' !\n" : whole);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, gap ? 1 : 0);
      EXPECT_TRUE(same_tree(tree(dir.path()), expected));
      EXPECT_EQ(lines_starting_with(elsewhere / "lookups", "p/x."),
                gap ? r.lookups_with_gap : r.lookups);
    }
  }
}

TEST(Trust, APieceSwappedForAFifoEndsTheJoinAtOnce) {
  for (const char* option : {"-j", "-J"}) {
    scratch_directory dir;
    write_three_pieces(dir.path());
    if (option == std::string("-J")) write_file(dir / "x", "the old file");
    auto expected = tree(dir.path());
    expected["x.002"] = "<other>";
    // A join that waited in the piece's opening would be stopped here after 20 seconds.
    const run_result result =
        run("/usr/bin/timeout", {"20", quarmex, option, "x.001"},
            {.directory = dir.path(),
             .environment = {"QUARMEL_SHIM_FILE=x.002", "QUARMEL_SHIM_OPEN_FIFO=1"}});
    EXPECT_EQ(result.out,
              summary_of_three + "Processing file `x.001'...\nProcessing file `x.002'...\n")
        << option;
    EXPECT_EQ(result.err, "Unable to open input file: Invalid argument\n") << option;
    EXPECT_EQ(result.status, 1) << option;
    EXPECT_TRUE(same_tree(tree(dir.path()), expected)) << option;
  }
}

// Also where unnamed files can be made but never named (a sandbox that denies links): the
// join then writes under a temporary name from the start.
TEST(Trust, WithoutNoReplaceRenamesOrHardLinksAJoinStillGetsItsName) {
  struct row {
    const char* refused;  // by the shim
    const char* option;
    bool old_file;
    std::vector<std::string> settings;  // beyond the refusals, for the shim acting on x.002
    std::string out_tail;               // after the summary
    int status;
    bool replaced;
  };
  const std::string three_lines =
      "Processing file `x.001'...\nProcessing file `x.002'...\nProcessing file `x.003'...\n";
  const char* all = "tmpfile,renameat2,link";
  const row rows[] = {
      {all, "-j", false, {}, three_lines + "Done!\n", 0, true},
      {all, "-j", true, {}, "x already exists! Aborting...\n", 1, false},
      {all, "-J", true, {}, three_lines + "Done!\n", 0, true},
      {all,
       "-J",
       true,
       {"QUARMEL_SHIM_EIO_AT=0"},
       "Processing file `x.001'...\nProcessing file `x.002'...\nOuch: errno = 5"
       "Processing file `x.003'...\nSome pieces were incomplete: x was kept as it was.\n",
       1,
       false},
      {"link", "-j", false, {}, three_lines + "Done!\n", 0, true},
      {"link", "-J", true, {}, three_lines + "Done!\n", 0, true},
      {"link,renameat2", "-j", false, {}, three_lines + "Done!\n", 0, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.refused) + " refused, " + r.option +
                 (r.old_file ? " onto a file" : ""));
    scratch_directory dir;
    write_three_pieces(dir.path());
    if (r.old_file) write_file(dir / "x", "the old file");
    auto expected = tree(dir.path());
    if (r.replaced) expected["x"] = pieces_cut_at(dir.path(), {400000, 400000, 400000});
    std::vector<std::string> environment = r.settings;
    environment.push_back(refusing(r.refused));
    environment.push_back("QUARMEL_SHIM_FILE=x.002");
    const run_result result =
        run(quarmex, {r.option, "x.001"}, {.directory = dir.path(), .environment = environment});
    EXPECT_EQ(result.out, summary_of_three + r.out_tail);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, r.status);
    EXPECT_TRUE(same_tree(tree(dir.path()), expected));
  }
}

// The extended attributes of `path` outside the system's own (an ACL is seen with
// getfacl): names and values.
std::map<std::string, std::string> attributes_of(const fs::path& path) {
  std::map<std::string, std::string> found;
  std::string names(4096, '\0');
  const ssize_t length = ::llistxattr(path.c_str(), names.data(), names.size());
  if (length < 0) return {{"<error>", std::strerror(errno)}};
  names.resize(static_cast<std::size_t>(length));
  for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const std::string name = names.c_str() + at;
    if (name.starts_with("system.")) continue;
    std::string value(4096, '\0');
    const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    value.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
    found[name] = value;
  }
  return found;
}

// The access ACL of `path` as getfacl shows it, owner and group left out.
std::string acl_of(const fs::path& path) {
  return run("/usr/bin/getfacl", {"--omit-header", path.string()}).out;
}

TEST(Trust, ANewFileIsTheUsersAndAReplacingOneKeepsTheModeAndOwner) {
  struct row {
    const char* description;
    bool unprivileged;
    const char* groups;  // the user's groups beside nogroup, as setpriv takes them
    const char* option;
    std::optional<owner_and_mode> old_file;
    bool attributes;  // the old file has an ACL and attributes of its own
    owner_and_mode expected;
    std::string acl;
    std::map<std::string, std::string> expected_attributes;
  };
  const std::string private_acl = "user::rw-\ngroup::---\nother::---\n\n";
  const std::string group_acl = "user::rw-\ngroup::r--\nother::---\n\n";
  const std::string extended_acl =
      "user::rw-\nuser:4321:r--\ngroup::r--\nmask::r--\nother::---\n\n";
  const char* no_groups = "--clear-groups";
  const row rows[] = {
      {"replacing another user's private file",
       false,
       no_groups,
       "-J",
       owner_and_mode{1234, 5678, 0600},
       false,
       {1234, 5678, 0600},
       private_acl,
       {}},
      {"a new file of an unprivileged user",
       true,
       no_groups,
       "-j",
       std::nullopt,
       false,
       {nobody, nogroup, 0644},
       "user::rw-\ngroup::r--\nother::r--\n\n",
       {}},
      {"replacing the user's own private file",
       true,
       no_groups,
       "-J",
       owner_and_mode{nobody, nogroup, 0600},
       false,
       {nobody, nogroup, 0600},
       private_acl,
       {}},
      {"replacing a file the user may not give away",
       true,
       no_groups,
       "-J",
       owner_and_mode{0, 0, 0640},
       false,
       {nobody, nogroup, 0640},
       group_acl,
       {}},
      {"replacing another user's file of a group the user is in",
       true,
       "--groups=5678",
       "-J",
       owner_and_mode{1234, 5678, 0640},
       false,
       {nobody, 5678, 0640},
       group_acl,
       {}},
      {"replacing a file with an ACL and attributes",
       false,
       no_groups,
       "-J",
       owner_and_mode{1234, 5678, 0640},
       true,
       {1234, 5678, 0640},
       extended_acl,
       {{"security.quarmel", "kept"}, {"user.quarmel", "kept"}}},
      // Only a privileged user may set a security attribute: it is left out.
      {"replacing the user's own file with an ACL and attributes",
       true,
       no_groups,
       "-J",
       owner_and_mode{nobody, nogroup, 0640},
       true,
       {nobody, nogroup, 0640},
       extended_acl,
       {{"user.quarmel", "kept"}}},
  };
  std::string attributes_missing =
      QUARMEL_HAVE_XATTR ? "" : "built without extended attributes, which are not taken over";
  for (const row& r : rows) {
    SCOPED_TRACE(r.description);
    if (r.attributes && !attributes_missing.empty()) continue;
    scratch_directory dir;
    ASSERT_EQ(::chown(dir.path().c_str(), nobody, nogroup), 0);
    write_three_pieces(dir.path());
    if (r.old_file) {
      const fs::path old = dir / "x";
      write_file(old, "the old file");
      ASSERT_EQ(::chown(old.c_str(), r.old_file->owner, r.old_file->group), 0);
      ASSERT_EQ(::chmod(old.c_str(), r.old_file->mode), 0);
      if (r.attributes && (run("/usr/bin/setfacl", {"-m", "u:4321:r", old.string()}).status != 0 ||
                           ::setxattr(old.c_str(), "user.quarmel", "kept", 4, 0) != 0 ||
                           ::setxattr(old.c_str(), "security.quarmel", "kept", 4, 0) != 0)) {
        attributes_missing = "this file system has no ACLs or extended attributes";
        continue;
      }
    }
    auto expected = tree(dir.path());
    expected["x"] = pieces_cut_at(dir.path(), {400000, 400000, 400000});
    const std::vector<std::string> join = {r.option, "x.001"};
    const run_options options{.directory = dir.path(), .umask = 022};
    const run_result result = r.unprivileged
                                  ? run(setpriv, as_nobody(quarmex, join, r.groups), options)
                                  : run(quarmex, join, options);
    EXPECT_EQ(result.out, summary_of_three +
                              "Processing file `x.001'...\nProcessing file `x.002'...\n"
                              "Processing file `x.003'...\nDone!\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(same_tree(tree(dir.path()), expected));
    EXPECT_EQ(owner_and_mode_of(dir / "x"), r.expected);
    EXPECT_EQ(acl_of(dir / "x"), r.acl);
    EXPECT_EQ(attributes_of(dir / "x"), r.expected_attributes);
  }
  if (!attributes_missing.empty()) GTEST_SKIP() << attributes_missing;
}

// A file that replaces another takes the old one's ACL, not the directory's default one.
TEST(Trust, ANewFileFollowsTheDirectorysDefaultAcl) {
  struct row {
    bool unnamed;
    bool replacing;  // a file made before the default ACL, which it does not have
    std::string acl;
  };
  const std::string inherited = "user::rw-\nuser:1234:rw-\ngroup::r--\nmask::rw-\nother::---\n\n";
  const std::string replaced = "user::rw-\ngroup::---\nother::r--\n\n";
  const row rows[] = {
      {true, false, inherited},
      {false, false, inherited},
      {true, true, replaced},
      {false, true, replaced},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.unnamed ? "unnamed" : "temporary name") +
                 (r.replacing ? ", replacing" : ""));
    if (r.replacing && !QUARMEL_HAVE_XATTR) continue;
    scratch_directory dir;
    if (r.replacing) {
      write_file(dir / "x", "the old file");
      ASSERT_EQ(::chmod((dir / "x").c_str(), 0604), 0);
    }
    const run_result set =
        run("/usr/bin/setfacl", {"-d", "-m", "u::rw,u:1234:rw,g::r,m::rw,o::-", dir.path()});
    ASSERT_EQ(set.status, 0) << set.err;
    write_three_pieces(dir.path());
    std::vector<std::string> environment;
    if (!r.unnamed) environment.push_back(refusing("tmpfile"));
    const run_result join = run(quarmex, {r.replacing ? "-J" : "-j", "x.001"},
                                {.directory = dir.path(), .environment = environment});
    ASSERT_EQ(join.status, 0) << join.err;
    EXPECT_EQ(acl_of(dir / "x"), r.acl);
  }
  if (!QUARMEL_HAVE_XATTR)
    GTEST_SKIP() << "built without extended attributes: an ACL is not taken over";
}

// A file flag (chattr's letter) set on an entry, cleared when the test ends so that the
// entry can be removed.
struct file_flag {
  file_flag(const fs::path& entry, char letter) : path(entry), flag(1, letter) {
    set = run("/usr/bin/chattr", {"+" + flag, path.string()}).status == 0;
  }
  ~file_flag() {
    if (set) run("/usr/bin/chattr", {"-" + flag, path.string()});
  }
  file_flag(const file_flag&) = delete;
  file_flag& operator=(const file_flag&) = delete;
  fs::path path;
  std::string flag;
  bool set = false;
};

// What the system will not let a join replace is refused before the copy, with the
// naming's own message: nothing is copied, nothing is left. In an append-only directory a
// new name can still be made.
TEST(Trust, WhatMayNotBeReplacedIsRefusedBeforeTheCopy) {
  struct row {
    const char* description;
    const char* option;
    std::function<void(const fs::path& dir)> set_up;  // beside the pieces
    std::vector<std::pair<std::string, char>> flags;  // entries and their flags; "." the directory
    bool unprivileged;
    const char* joined;  // the entry that holds the join afterwards; none when refused
    // Told by a directory's sticky bit: a build without it finds out only when naming.
    bool sticky = false;
    bool follows = false;  // follows a link: a build that cannot replaces the link itself
  };
  const auto old_file = [](uid_t owner) {
    return [owner](const fs::path& dir) {
      write_file(dir / "x", "the old file");
      ASSERT_EQ(::chown((dir / "x").c_str(), owner, owner), 0);
    };
  };
  // The directory sticky and writable by all, owned by `owner`.
  const auto sticky = [](uid_t owner, uid_t file_owner) {
    return [=](const fs::path& dir) {
      ASSERT_EQ(::chown(dir.c_str(), owner, owner), 0);
      ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
      write_file(dir / "x", "the old file");
      ASSERT_EQ(::chown((dir / "x").c_str(), file_owner, file_owner), 0);
    };
  };
  // The user's own link, to another user's file in a sticky directory of root's.
  const auto link_into_sticky = [](const fs::path& dir) {
    ASSERT_EQ(::chown(dir.c_str(), nobody, nogroup), 0);
    fs::create_directory(dir / "shared");
    ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
    write_file(dir / "shared/x", "the old file");
    ASSERT_EQ(::chown((dir / "shared/x").c_str(), 1234, 1234), 0);
    fs::create_symlink("shared/x", dir / "x");
    ASSERT_EQ(::lchown((dir / "x").c_str(), nobody, nogroup), 0);
  };
  const auto nothing = [](const fs::path&) {};
  const row rows[] = {
      {"-j in an append-only directory", "-j", nothing, {{".", 'a'}}, false, "x"},
      {"-J in an append-only directory, nothing to replace",
       "-J",
       nothing,
       {{".", 'a'}},
       false,
       "x"},
      {"-J in an append-only directory", "-J", old_file(0), {{".", 'a'}}, false, nullptr},
      {"-J onto an immutable file", "-J", old_file(0), {{"x", 'i'}}, false, nullptr},
      {"-J onto an append-only file", "-J", old_file(0), {{"x", 'a'}}, false, nullptr},
      {"another user's file in a sticky directory", "-J", sticky(0, 1234), {}, true, nullptr, true},
      {"the user's own file in a sticky directory", "-J", sticky(0, nobody), {}, true, "x"},
      {"another user's file in the user's sticky directory",
       "-J",
       sticky(nobody, 1234),
       {},
       true,
       "x"},
      {"another user's file in a sticky directory, as root", "-J", sticky(0, 1234), {}, false, "x"},
      {"a link to another user's file in a sticky directory",
       "-J",
       link_into_sticky,
       {},
       true,
       nullptr,
       true,
       true},
  };
  const std::string three_lines =
      "Processing file `x.001'...\nProcessing file `x.002'...\nProcessing file `x.003'...\n";
  // The rows that need file flags are left out where there are none, and the test then
  // says so once the others have run.
  std::string flags_missing;
  if (!(QUARMEL_HAVE_O_TMPFILE && QUARMEL_HAVE_FS_FLAGS)) {
    flags_missing =
        "built without unnamed files or file flags: a temporary name in an append-only "
        "directory can be neither renamed nor removed, and flags are not looked at";
  }
  for (const row& r : rows) {
    SCOPED_TRACE(r.description);
    if (!r.flags.empty() && !flags_missing.empty()) continue;
    scratch_directory dir;
    write_three_pieces(dir.path());
    r.set_up(dir.path());
    auto expected = tree(dir.path());
    const char* joined = r.follows && !QUARMEL_HAVE_O_PATH ? "x" : r.joined;
    if (joined != nullptr) expected[joined] = pieces_cut_at(dir.path(), {400000, 400000, 400000});
    const bool refused_late = joined == nullptr && r.sticky && !QUARMEL_HAVE_S_ISVTX;
    std::vector<std::unique_ptr<file_flag>> flags;
    for (const auto& [entry, letter] : r.flags) {
      flags.push_back(std::make_unique<file_flag>(dir / entry, letter));
      if (!flags.back()->set) flags_missing = "this file system has no file flags";
    }
    if (!flags_missing.empty() && !r.flags.empty()) continue;
    const std::vector<std::string> join = {r.option, "x.001"};
    const run_result result = r.unprivileged ? run(setpriv, as_nobody(quarmex, join), {dir.path()})
                                             : run(quarmex, join, {dir.path()});
    const std::string tail = joined != nullptr ? three_lines + "Done!\n"
                             : refused_late    ? three_lines + "Could not open \"x\" "
                                               : "Could not open \"x\" ";
    EXPECT_EQ(result.out, summary_of_three + tail);
    EXPECT_EQ(result.err, joined != nullptr ? "" : "Operation not permitted\n");
    EXPECT_EQ(result.status, joined != nullptr ? 0 : 1);
    flags.clear();
    EXPECT_TRUE(same_tree(tree(dir.path()), expected));
  }
  if (!flags_missing.empty()) GTEST_SKIP() << flags_missing;
}

TEST(Trust, AJoinStoppedBySignalLeavesNothingAndKeepsTheOldFile) {
  struct row {
    const char* option;
    int signal_number;
    bool unnamed;  // the file system has unnamed files
  };
  std::vector<row> rows;
  for (const char* option : {"-j", "-J"}) {
    // An unnamed file goes with the process, however it ends; a build without them has
    // only temporary names.
    for (const int signal_number : {SIGINT, SIGPIPE, SIGUSR1, SIGALRM, SIGKILL}) {
      if (QUARMEL_HAVE_O_TMPFILE) rows.push_back({option, signal_number, true});
    }
    // A temporary name is removed on the signals that can be caught.
    for (const int signal_number : caught_ending_signals()) {
      rows.push_back({option, signal_number, false});
    }
  }
  // The pieces lie elsewhere: the directory the join works in holds only what it makes.
  scratch_directory pieces;
  write_many_pieces(pieces.path());
  const std::string first_piece = (pieces / long_stem).string() + ".001";
  for (const row& r : rows) {
    const std::string what =
        std::string(r.option) + ' ' + strsignal(r.signal_number) + (r.unnamed ? "" : ", named");
    scratch_directory dir;
    if (r.option == std::string("-J")) write_file(dir / long_stem, "the old file");
    const auto before = tree(dir.path());
    std::vector<std::string> environment;
    if (!r.unnamed) environment.push_back(refusing("tmpfile"));
    blocked_run join(quarmex, {r.option, first_piece},
                     {.directory = dir.path(), .environment = environment});
    ASSERT_TRUE(join.wait_until_blocked()) << what;
    // Between two pieces: only the merged file is open, with a name or without.
    const std::vector<std::string> open_files = join.files_open_in(dir.path());
    ASSERT_EQ(open_files.size(), 1U) << what;
    if (r.unnamed) {
      EXPECT_TRUE(open_files[0].starts_with("#") && open_files[0].ends_with(" (deleted)"))
          << what << ": " << open_files[0];
      EXPECT_TRUE(same_tree(tree(dir.path()), before)) << what << ": no name while written";
    } else {
      EXPECT_TRUE(open_files[0].starts_with(".quarmel-join-")) << what << ": " << open_files[0];
      EXPECT_EQ(tree(dir.path()).size(), before.size() + 1) << what;
    }
    EXPECT_EQ(stop_with(join, r.signal_number), 128 + r.signal_number) << what;
    EXPECT_TRUE(same_tree(tree(dir.path()), before)) << what;
  }
}

TEST(Trust, NeverReplacesAnEntryThatAppearedDuringTheJoin) {
  scratch_directory pieces;
  write_many_pieces(pieces.path());
  for (const bool unnamed : {true, false}) {
    scratch_directory dir;
    std::vector<std::string> environment;
    if (!unnamed) environment.push_back(refusing("tmpfile"));
    blocked_run join(quarmex,
                     {"-j", "../" + pieces.path().filename().string() + "/" + long_stem + ".001"},
                     {.directory = dir.path(), .environment = environment});
    ASSERT_TRUE(join.wait_until_blocked());
    write_file(dir / long_stem, "appeared meanwhile");
    EXPECT_EQ(join.drain(), 1);
    EXPECT_TRUE(
        join.out.ends_with("Processing file `../quarmel...f-many-pieces.200'...\n"
                           "a-merged-file-of-many-pieces already exists! Aborting...\n"))
        << join.out.substr(join.out.size() > 200 ? join.out.size() - 200 : 0);
    EXPECT_TRUE(same_tree(tree(dir.path()), {{long_stem, "appeared meanwhile"}}));
  }
}

TEST(Trust, AStoppedSplitRemovesThePieceItWasWritingAndKeepsTheOthers) {
  struct row {
    int signal_number;
    bool link;  // the third piece's name is a symbolic link the user put there
  };
  std::vector<row> rows;
  for (const int signal_number : caught_ending_signals()) rows.push_back({signal_number, false});
  rows.push_back({SIGTERM, true});
  const std::string data = random_bytes(450000);
  const std::string log =
      "Splitting f into 5 pieces.\nf.001\t\t\t100000 bytes\nf.002\t\t\t100000 bytes\n"
      "f.003\t\t\t100000 bytes\n";
  for (const row& r : rows) {
    const std::string what = std::string(strsignal(r.signal_number)) + (r.link ? ", a link" : "");
    scratch_directory dir;
    write_file(dir / "f", data);
    if (r.link) {
      write_file(dir / "target", "the user's file");
      fs::create_symlink("target", dir / "f.003");
    }
    // Stopped at the first read of the third piece, which exists by then.
    const pid_t split =
        start(quarmex, {"-s", "f", "100000b"},
              {.directory = dir.path(),
               .environment = {"QUARMEL_SHIM_FILE=f",
                               "QUARMEL_SHIM_RAISE=" + std::to_string(r.signal_number),
                               "QUARMEL_SHIM_RAISE_AT=200000"}},
              dir / "log");
    EXPECT_EQ(wait_for(split), 128 + r.signal_number) << what;
    std::map<std::string, std::string> expected = {{"f", data},
                                                   {"f.001", data.substr(0, 100000)},
                                                   {"f.002", data.substr(100000, 100000)},
                                                   {"log", log}};
    // The link stays, and the file it leads to was emptied as the piece was begun.
    if (r.link) {
      expected["f.003"] = "-> target";
      expected["target"] = "";
    }
    EXPECT_TRUE(same_tree(tree(dir.path()), expected)) << what;
  }
}

}  // namespace
