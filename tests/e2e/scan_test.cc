// The join's scan for its pieces end to end: an entry that cannot be looked at stops it
// before anything is made, and it finds the same run whether or not it may read the pieces'
// directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/run.h"
#include "support/three_pieces.h"
#include "support/unprivileged.h"

namespace fs = std::filesystem;

namespace {

// Joins x.001 in `dir`, which the case has made unjoinable, and checks that the join stops
// with `out` and leaves the directory as it was; the join runs as the unprivileged user
// where `unprivileged` is set.
void expect_stopped_scan(
    const scratch_directory& dir, const std::string& out, bool unprivileged,
    const std::function<void()>& lock = [] {}, const std::function<void()>& unlock = [] {}) {
  const auto before = tree(dir.path());
  lock();
  const run_result result = unprivileged ? run_unprivileged(quarmex, {"-j", "x.001"}, {dir.path()})
                                         : run(quarmex, {"-j", "x.001"}, {dir.path()});
  unlock();
  EXPECT_EQ(result.out, out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(same_tree(tree(dir.path()), before));
}

TEST(Scan, AnEntryThatCannotBeLookedAtStopsTheScan) {
  struct row {
    const char* description;
    std::vector<const char*> pieces;
    const char* link;  // a symbolic link under a piece's name
    const char* target;
    std::string out;
  };
  const row rows[] = {
      {"a dangling link last", {"x.001", "x.002"}, "x.003", "nowhere", "Can't open `x.003'\n"},
      {"a link loop last", {"x.001", "x.002"}, "x.003", "x.003", "Can't open `x.003'\n"},
      {"a dangling link within", {"x.001", "x.003"}, "x.002", "nowhere", "Can't open `x.002'\n"},
      {"a dangling link after a gap",
       {"x.001", "x.002"},
       "x.004",
       "nowhere",
       "Can't open `x.004'\n"},
      {"a dangling first piece", {"x.002", "x.003"}, "x.001", "nowhere", "Can't open x.001\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.description);
    scratch_directory dir;
    for (const char* piece : r.pieces) write_file(dir / piece, "data");
    fs::create_symlink(r.target, dir / r.link);
    expect_stopped_scan(dir, r.out, false);
  }
}

TEST(Scan, ALinkIntoADirectoryThatCannotBeEnteredStopsTheScan) {
  if (const std::string why = why_no_unprivileged_runs(); !why.empty()) GTEST_SKIP() << why;
  scratch_directory dir;
  give_to_unprivileged_user(dir.path());
  write_file(dir / "x.001", "data");
  write_file(dir / "x.002", "data");
  fs::create_directory(dir / "locked");
  write_file(dir / "locked/piece", "data");
  fs::create_symlink("locked/piece", dir / "x.003");
  // Locked for everyone but root, who runs the join as nobody.
  expect_stopped_scan(
      dir, "Can't open `x.003'\n", true, [&] { fs::permissions(dir / "locked", fs::perms::none); },
      [&] { fs::permissions(dir / "locked", fs::perms::owner_all); });
}

// The names in `log`, one a line, whose last part starts with `prefix`.
std::size_t names_starting_with(const fs::path& log, const std::string& prefix) {
  std::size_t count = 0;
  for (const std::string& line : lines_of_file(log)) {
    count += fs::path(line).filename().string().starts_with(prefix) ? 1U : 0U;
  }
  return count;
}

// The scan looks up only the numbers that some entry of the pieces' directory ends with,
// whatever the entry's stem, and every number where that directory cannot be read or holds
// too many entries to pay: the run it finds is the same, with or without a gap, after
// `lookups` of piece names (`lookups_with_gap` with a piece 900 after the gap). A lookup is
// a query of an entry's status or an opening: a listed piece is only opened, and its copy
// opens it no more; a listed number without a piece is opened and then looked up, and
// where nothing is listed each number is looked up, and a piece then opened.
void expect_same_run(const std::function<void(const fs::path& pieces)>& set_up, bool unprivileged,
                     const std::function<void(const fs::path& pieces)>& lock,
                     const std::function<void(const fs::path& pieces)>& unlock, std::size_t lookups,
                     std::size_t lookups_with_gap) {
  const std::string whole = summary_of_three +
                            "Processing file `p/x.001'...\nProcessing file `p/x.002'...\n"
                            "Processing file `p/x.003'...\nDone!\n";
  for (const bool gap : {false, true}) {
    SCOPED_TRACE(gap ? "a gap" : "no gap");
    scratch_directory dir;
    const scratch_directory elsewhere;
    give_to_unprivileged_user(dir.path());
    give_to_unprivileged_user(elsewhere.path());
    fs::create_directory(dir / "p");
    write_three_pieces(dir / "p");
    if (gap) write_file(dir / "p/x.900", "far");
    set_up(dir / "p");
    auto expected = tree(dir.path());
    if (!gap) expected["x"] = pieces_cut_at(dir / "p", {400000, 400000, 400000});
    const std::vector<std::string> join = {"-j", "p/x.001"};
    const run_options options{
        .directory = dir.path(),
        .environment = {"QUARMEL_SHIM_LOOKUPS=" + (elsewhere / "lookups").string()}};
    lock(dir / "p");
    const run_result result =
        unprivileged ? run_unprivileged(quarmex, join, options) : run(quarmex, join, options);
    unlock(dir / "p");
    EXPECT_EQ(result.out, gap ? "Missing file `p/x.004' !\n" : whole);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, gap ? 1 : 0);
    EXPECT_TRUE(same_tree(tree(dir.path()), expected));
    EXPECT_EQ(names_starting_with(elsewhere / "lookups", "x."), gap ? lookups_with_gap : lookups);
  }
}

TEST(Scan, FindsTheSameRunInADirectoryOfFewSomeOrManyEntries) {
  const auto nothing = [](const fs::path&) {};
  {
    SCOPED_TRACE("a directory of a few entries");
    expect_same_run(nothing, false, nothing, nothing, 3, 4);
  }
  {
    SCOPED_TRACE("a directory of some entries");
    const auto some_entries = [](const fs::path& pieces) {
      for (int i = 0; i < 60; ++i) write_file(pieces / ("other" + std::to_string(i)), "");
      write_file(pieces / "y.005", "");
    };
    expect_same_run(some_entries, false, nothing, nothing, 5, 6);
  }
  {
    SCOPED_TRACE("a directory of many entries");
    const auto many_entries = [](const fs::path& pieces) {
      for (int i = 0; i < 3000; ++i) write_file(pieces / ("other" + std::to_string(i)), "");
    };
    // The first piece is only opened.
    expect_same_run(many_entries, false, nothing, nothing, 1001, 903);
  }
}

TEST(Scan, FindsTheSameRunInADirectoryThatCanBeSearchedButNotRead) {
  if (const std::string why = why_no_unprivileged_runs(); !why.empty()) GTEST_SKIP() << why;
  // Searchable only, for its owner and for everyone else: root runs the join as nobody.
  const auto search_only = [](const fs::path& pieces) {
    fs::permissions(pieces, fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_exec |
                                fs::perms::others_exec);
  };
  const auto readable = [](const fs::path& pieces) {
    fs::permissions(pieces, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  };
  expect_same_run([](const fs::path&) {}, true, search_only, readable, 1001, 903);
}

}  // namespace
