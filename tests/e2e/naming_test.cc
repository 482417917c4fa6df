// What a split or a join ends with: the set named as one change, undone on a failure, over
// the whole of an earlier set; one naming at a time in a directory; every file on its
// medium before it is named and the names written out after; another user's file in a
// shared sticky directory never filled.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform_config.h"
#include "support/run.h"

namespace fs = std::filesystem;

namespace {

const std::string new_data = random_bytes(2560, 7);  // three pieces of 1K
const std::string old_data = random_bytes(5000, 8);  // five pieces of 1K
const std::string new_lines =
    "Splitting f into 3 pieces.\nf.001\t\t\t1024 bytes\nf.002\t\t\t1024 bytes\n"
    "f.003\t\t\t512 bytes\n";
const std::string removed_note = "note: removed f.004 to f.005, left from an earlier split\n";

std::map<std::string, std::string> pieces_of(const std::string& data, const std::string& stem) {
  std::map<std::string, std::string> pieces;
  for (std::size_t at = 0, number = 1; at < data.size(); at += 1024, ++number) {
    pieces[stem + ".00" + std::to_string(number)] = data.substr(at, 1024);
  }
  return pieces;
}

// The pieces are written unnamed, or under hidden names where the system has none.
struct naming_path {
  const char* what;
  std::vector<std::string> settings;
};
std::vector<naming_path> naming_paths() {
  std::vector<naming_path> paths{{"hidden names", {refusing("tmpfile")}}};
  if (QUARMEL_HAVE_O_TMPFILE) paths.push_back({"unnamed", {}});
  return paths;
}

// A work directory beside the inputs: in/new holds the new data, in/old the old.
class Naming : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_ / "in");
    fs::create_directories(work_);
    write_file(scratch_ / "in/f", new_data);
    fs::create_directories(scratch_ / "old");
    write_file(scratch_ / "old/f", old_data);
  }

  void split_old_set() {
    ASSERT_EQ(run(quarmex, {"-s", "../old/f", "1K"}, {.directory = work_}).status, 0);
  }

  // Starts the split of in/f, held at its first naming onto a piece's name until let go.
  pid_t start_held(const std::vector<std::string>& settings, const fs::path& input = "../in/f") {
    std::vector<std::string> environment = settings;
    environment.push_back("QUARMEL_SHIM_NAME_HOLD=" + hold_.string());
    const pid_t process = start(quarmex, {"-s", input.string(), "1K"},
                                {.directory = work_, .environment = environment}, scratch_ / "log");
    EXPECT_TRUE(wait_for_file(fs::path(hold_.string() + ".waiting")));
    return process;
  }
  void let_go() { write_file(hold_, ""); }

  // Removes what a row left in the work directory.
  void empty_work() {
    for (const auto& entry : fs::directory_iterator(work_)) fs::remove_all(entry.path());
  }
  // The pieces of `data`, f.001, ..., in `in`, for a join to read.
  void write_pieces_to_join(const std::string& data) {
    for (const auto& [name, piece] : pieces_of(data, "f"))
      write_file(scratch_ / "in" / name, piece);
  }

  scratch_directory scratch_;
  fs::path work_ = scratch_ / "work";
  fs::path hold_ = scratch_ / "hold";
};

// A naming that fails at any step, or finds a name changed since it was checked, puts
// every earlier piece back under its name, byte for byte, and leaves no piece of its own.
TEST_F(Naming, AFailureWhileTheSetIsNamedLeavesTheEarlierSetAsItWas) {
  struct row {
    const char* what;
    bool earlier;
    std::vector<std::string> settings;
    std::function<bool(const fs::path&)> meanwhile;  // done while the naming is held
    std::string err;
    std::map<std::string, std::string> changed;  // what the row itself left in place
  };
  const auto immutable = [](const fs::path& dir) {
    const std::optional<fs::path> chattr = find_program("chattr");
    return chattr && run(chattr->string(), {"+i", (dir / "f.002").string()}).status == 0;
  };
  const auto directory = [](const fs::path& dir) {
    fs::remove(dir / "f.002");
    fs::create_directory(dir / "f.002");
    return true;
  };
  const std::string eio = "error opening output file: Input/output error\n";
  const row rows[] = {
      {"the second piece's naming fails",
       true,
       {"QUARMEL_SHIM_NAME_FAILS=f.002"},
       nullptr,
       eio,
       {}},
      {"the second piece's naming fails, no earlier set",
       false,
       {"QUARMEL_SHIM_NAME_FAILS=f.002"},
       nullptr,
       eio,
       {}},
      {"the first piece's naming, the last step, fails",
       true,
       {"QUARMEL_SHIM_NAME_FAILS=f.001"},
       nullptr,
       eio,
       {}},
      {"the second piece made immutable meanwhile",
       true,
       {},
       immutable,
       "error opening output file: Operation not permitted\n",
       {}},
      {"a directory under the second piece's name meanwhile",
       true,
       {},
       directory,
       "error opening output file: Is a directory\n",
       {{"f.002", "<dir>"}}},
      {"a directory under the second piece's name meanwhile, no earlier set",
       false,
       {},
       directory,
       "error opening output file: Is a directory\n",
       {{"f.002", "<dir>"}}},
  };
  for (const naming_path& path : naming_paths()) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.what) + ", " + path.what);
      empty_work();
      if (r.earlier) split_old_set();
      std::vector<std::string> settings = path.settings;
      settings.insert(settings.end(), r.settings.begin(), r.settings.end());
      int status = 0;
      if (r.meanwhile) {
        const pid_t process = start_held(settings);
        const bool done = r.meanwhile(work_);
        let_go();
        status = wait_for(process);
        if (!done)
          GTEST_SKIP() << "chattr +i is not on the PATH or not allowed here (root is needed)";
        if (const std::optional<fs::path> chattr = find_program("chattr")) {
          run(chattr->string(), {"-i", (work_ / "f.002").string()});
        }
      } else {
        status = wait_for(start(quarmex, {"-s", "../in/f", "1K"},
                                {.directory = work_, .environment = settings}, scratch_ / "log"));
      }
      std::map<std::string, std::string> expected =
          r.earlier ? pieces_of(old_data, "f") : std::map<std::string, std::string>{};
      for (const auto& [name, content] : r.changed) expected[name] = content;
      EXPECT_EQ(status, 1);
      EXPECT_EQ(read_file(scratch_ / "log"), new_lines + r.err);
      EXPECT_TRUE(same_tree(tree(work_), expected));
    }
  }
}

// A join whose naming fails keeps the file it would have replaced, and leaves no name of
// its own: where the system has no naming that never replaces, not the empty file it
// claimed the name with either.
TEST_F(Naming, AJoinWhoseNamingFailsLeavesWhatWasThere) {
  struct row {
    const char* what;
    const char* option;
    std::vector<std::string> settings;
    std::map<std::string, std::string> before;
  };
  const row rows[] = {
      {"replacing a file", "-J", {"QUARMEL_SHIM_NAME_FAILS=f"}, {{"f", "the old file"}}},
      {"claiming the name with an empty file first",
       "-j",
       {"QUARMEL_SHIM_NAME_FAILS=f", refusing("tmpfile,renameat2,link")},
       {}},
  };
  write_pieces_to_join(new_data);
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    empty_work();
    for (const auto& [name, data] : r.before) write_file(work_ / name, data);
    const run_result result =
        run(quarmex, {r.option, "../in/f.001"}, {.directory = work_, .environment = r.settings});
    EXPECT_EQ(result.out,
              "Creating merged file `f`.\nComplete size: 2560 in 3 files.\n"
              "Processing file `../in/f.001'...\nProcessing file `../in/f.002'...\n"
              "Processing file `../in/f.003'...\nCould not open \"f\" ");
    EXPECT_EQ(result.err, "Input/output error\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(same_tree(tree(work_), r.before));
  }
}

// A signal that comes while the set is named acts once it is named and the run has said
// what it did: the status tells of the signal, and the new set is whole.
TEST_F(Naming, ASignalDuringTheNamingEndsTheRunWithTheNewSetWhole) {
  for (const naming_path& path : naming_paths()) {
    SCOPED_TRACE(path.what);
    empty_work();
    split_old_set();
    const pid_t process = start_held(path.settings);
    ASSERT_EQ(::kill(process, SIGTERM), 0);
    let_go();
    EXPECT_EQ(wait_for(process), 128 + SIGTERM);
    EXPECT_EQ(read_file(scratch_ / "log"), new_lines + removed_note);
    EXPECT_TRUE(same_tree(tree(work_), pieces_of(new_data, "f")));
    const run_result join = run(quarmex, {"-j", "f.001"}, {.directory = work_});
    EXPECT_EQ(join.status, 0);
    EXPECT_TRUE(same_bytes(read_file(work_ / "f"), new_data));
  }
}

// Whether `process` came to wait for a lock within ten seconds, as /proc/locks tells, or
// ended meanwhile, its status then in `status`.
bool waits_for_a_lock(pid_t process, int& status) {
  const std::string waiter = " " + std::to_string(process) + " ";
  for (int tries = 0; tries < 2000; ++tries) {
    std::istringstream locks(read_file("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
      if (line.find("-> FLOCK") != std::string::npos && line.find(waiter) != std::string::npos) {
        return true;
      }
    }
    int raw = 0;
    if (::waitpid(process, &raw, WNOHANG) == process) {
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Two splits into one directory at once: the one that names last replaces the other's set
// whole, pieces past its last included.
TEST_F(Naming, TwoSplitsAtOnceEachNameAWholeSet) {
  if (!QUARMEL_HAVE_FLOCK) GTEST_SKIP() << "built without locks on directories";
  if (!fs::exists("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see a split wait in";
  for (const naming_path& path : naming_paths()) {
    SCOPED_TRACE(path.what);
    empty_work();
    const pid_t first = start_held(path.settings, "../old/f");
    const pid_t second =
        start(quarmex, {"-s", "../in/f", "1K"}, {.directory = work_, .environment = path.settings},
              scratch_ / "second.log");
    // The second waits for the first to have named its set, or, where nothing holds it,
    // names its own meanwhile.
    int second_status = -1;
    const bool waited = waits_for_a_lock(second, second_status);
    let_go();
    EXPECT_EQ(wait_for(first), 0);
    if (waited) second_status = wait_for(second);
    EXPECT_TRUE(waited) << "the second split did not wait for the first one's naming";
    EXPECT_EQ(second_status, 0);
    EXPECT_EQ(read_file(scratch_ / "second.log"), new_lines + removed_note);
    EXPECT_TRUE(same_tree(tree(work_), pieces_of(new_data, "f")));
  }
}

// Each file is on its medium before it gets its name, and the names are written out before
// the run ends: in the calls the run makes, a sync of each file comes before its naming,
// and a sync of the directory after the last naming, which gives the first piece its name.
TEST_F(Naming, EveryFileIsSyncedBeforeItIsNamedAndTheNamesAfter) {
  constexpr long tmpfs_magic = 0x01021994;
  struct statfs file_system {};
  if (::statfs(work_.c_str(), &file_system) == 0 && file_system.f_type == tmpfs_magic) {
    GTEST_SKIP() << "the work directory is memory, where the split syncs nothing";
  }
  struct row {
    const char* what;
    std::vector<std::string> arguments;
    run_options options;
    std::set<std::string> named;
  };
  write_pieces_to_join(old_data);
  write_file(work_ / "f", "the old file");
  const row rows[] = {
      {"a split", {"-s", "../in/f", "1K"}, {}, {"f.001", "f.002", "f.003"}},
      {"a split over an earlier set", {"-s", "../in/f", "1K"}, {}, {"f.001", "f.002", "f.003"}},
      // Every piece closed until the naming; the log takes a descriptor too.
      {"a split under a low limit of open files",
       {"-s", "../in/f", "1K"},
       {.open_file_limit = std::pair<std::uint64_t, std::uint64_t>{7, 7}},
       {"f.001", "f.002", "f.003"}},
      {"a split under hidden names",
       {"-s", "../in/f", "1K"},
       {.environment = {refusing("tmpfile")}},
       {"f.001", "f.002", "f.003"}},
      {"a join replacing a file", {"-J", "../in/f.001"}, {}, {"f"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const fs::path log = scratch_ / "syncs";
    fs::remove(log);
    run_options options = r.options;
    options.directory = work_;
    options.environment.push_back("QUARMEL_SHIM_SYNCS=" + log.string());
    const run_result result = run(quarmex, r.arguments, options);
    ASSERT_EQ(result.status, 0) << result.err;
    std::set<std::string> synced;
    std::set<std::string> named;
    bool directory_synced_after = false;
    std::string last_named;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string call;
      std::string file;
      std::string to;
      words >> call >> file >> to;
      if (call == "sync" && file == "directory") {
        directory_synced_after = true;
      } else if (call == "sync") {
        synced.insert(file);
      } else if (call == "name" && r.named.contains(to)) {
        EXPECT_TRUE(synced.contains(file)) << to << " named before it was synced";
        named.insert(to);
        last_named = to;
        directory_synced_after = false;
      }
    }
    EXPECT_EQ(named, r.named);
    EXPECT_EQ(last_named, *r.named.begin()) << "the first piece is to be named last";
    EXPECT_TRUE(directory_synced_after) << "no sync of the directory after the last naming";
  }
}

// In a sticky directory writable by all, where the kernel protects another user's files
// from an open that would create them, a split or -J over such a file is refused as that
// open would be, and the file stays as it was, with its owner.
TEST_F(Naming, AnotherUsersFileInAStickyDirectoryIsRefusedWhereTheKernelProtectsIt) {
  if (!QUARMEL_HAVE_S_ISVTX) GTEST_SKIP() << "built without the sticky bit";
  if (::geteuid() != 0) GTEST_SKIP() << "root is needed to plant another user's file";
  constexpr uid_t nobody = 65534;
  const fs::path pub = scratch_ / "pub";
  fs::create_directory(pub);
  ASSERT_EQ(::chmod(pub.c_str(), 01777), 0);
  // Owned by a third user, so that neither root's privilege over its own directory nor the
  // planted files' owner explains what root may do there.
  ASSERT_EQ(::chown(pub.c_str(), nobody - 1, nobody - 1), 0);
  write_pieces_to_join(new_data);
  struct row {
    const char* level;
    int split_status;
    std::string split_err;
    int join_status;
  };
  const row rows[] = {{"1", 1, "error opening output file: Permission denied\n", 1},
                      {"0", 0, "", 0}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::string("protected_regular ") + r.level);
    for (const char* planted : {"f", "f.002"}) {
      write_file(pub / planted, "x\n");
      ASSERT_EQ(::chown((pub / planted).c_str(), nobody, nobody), 0);
      ASSERT_EQ(::chmod((pub / planted).c_str(), 0666), 0);
    }
    const run_options options{
        .directory = pub,
        .environment = {std::string("QUARMEL_SHIM_PROTECTED_REGULAR=") + r.level},
        .umask = 077};
    const run_result split = run(quarmex, {"-s", "../in/f", "1K"}, options);
    EXPECT_EQ(split.err, r.split_err);
    EXPECT_EQ(split.status, r.split_status);
    const run_result join = run(quarmex, {"-J", "../in/f.001"}, options);
    EXPECT_EQ(join.status, r.join_status) << join.out << join.err;
    struct stat planted {};
    ASSERT_EQ(::stat((pub / "f.002").c_str(), &planted), 0);
    EXPECT_EQ(planted.st_uid, nobody);
    if (r.split_status != 0) {
      EXPECT_EQ(split.out, "Splitting f into 3 pieces.\nf.001\t\t\t1024 bytes\n");
      EXPECT_EQ(join.err, "Permission denied\n");
      EXPECT_TRUE(same_tree(tree(pub), {{"f", "x\n"}, {"f.002", "x\n"}}));
    } else {
      EXPECT_TRUE(same_tree(tree(pub), [&] {
        auto expected = pieces_of(new_data, "f");
        expected["f"] = new_data;
        return expected;
      }()));
    }
    for (const auto& entry : fs::directory_iterator(pub)) fs::remove(entry.path());
  }
}

}  // namespace
