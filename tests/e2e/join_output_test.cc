// The join's output end to end: a damaged join replaces nothing, the merged file gets its
// name however the file system names files, and it has the owner, mode and ACL it should.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "platform_config.h"
#include "support/blocked_run.h"
#include "support/run.h"
#include "support/three_pieces.h"
#include "support/unprivileged.h"

namespace fs = std::filesystem;

namespace {

// The unprivileged user of the tests that run as root.
constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

// So few open files that the scan keeps no piece open: each is opened again by its name
// when its turn comes, as where the limit cannot be raised for the run.
constexpr std::pair<std::uint64_t, std::uint64_t> too_few_open_files{16, 16};

TEST(JoinOutputOnEveryCopyPath, APieceIsCappedAtItsCountAndADamagedJoinReplacesNothing) {
  struct row {
    const char* description;
    const char* option;
    std::vector<std::string> settings;  // for the shim, acting on x.002
    std::string out_tail;               // after the line of x.002
    // Of each piece as it is on disk afterwards, into x; none when x stays the old file.
    std::vector<std::size_t> taken;
    int status;
    bool old_file;          // x exists before the join
    bool by_name = false;   // too few open files: the pieces are opened again in turn
    bool measured = false;  // x holds the pieces as the scan measured them
    std::string err{};
  };
  const std::string gone = "Unable to open input file: No such file or directory\n";
  const std::string after_short_piece =
      "EOF reached and bytes_read=37856\nProcessing file `x.003'...\n";
  const std::string kept = "Some pieces were incomplete: x was kept as it was.\n";
  const std::string whole = "Processing file `x.003'...\nDone!\n";
  const row rows[] = {
      {.description = "shrank while read, replacing",
       .option = "-J",
       .settings = {"QUARMEL_SHIM_RESIZE=300000"},
       .out_tail = after_short_piece + kept,
       .taken = {},
       .status = 1,
       .old_file = true},
      {.description = "failed to read, replacing",
       .option = "-J",
       .settings = {"QUARMEL_SHIM_EIO_AT=50000"},
       .out_tail = "Ouch: errno = 5Processing file `x.003'...\n" + kept,
       .taken = {},
       .status = 1,
       .old_file = true},
      {.description = "shrank while read",
       .option = "-j",
       .settings = {"QUARMEL_SHIM_RESIZE=300000"},
       .out_tail = after_short_piece + "Done!\n",
       .taken = {400000, 300000, 400000},
       .status = 1,
       .old_file = false},
      {.description = "emptied while read",
       .option = "-j",
       .settings = {"QUARMEL_SHIM_RESIZE=0"},
       .out_tail = "EOF reached and bytes_read=0\nProcessing file `x.003'...\nDone!\n",
       .taken = {400000, 0, 400000},
       .status = 1,
       .old_file = false},
      {.description = "grew while read",
       .option = "-j",
       .settings = {"QUARMEL_SHIM_RESIZE=450000"},
       .out_tail = whole,
       .taken = {400000, 400000, 400000},
       .status = 0,
       .old_file = false},
      // A name renamed over after the scan: the file measured is the file copied.
      {.description = "a shorter file put in its place, replacing",
       .option = "-J",
       .settings = {"QUARMEL_SHIM_REPLACE=300000"},
       .out_tail = whole,
       .taken = {},
       .status = 0,
       .old_file = true,
       .measured = true},
      {.description = "an empty file put in its place",
       .option = "-j",
       .settings = {"QUARMEL_SHIM_REPLACE=0"},
       .out_tail = whole,
       .taken = {},
       .status = 0,
       .old_file = false,
       .measured = true},
      {.description = "a longer file put in its place",
       .option = "-j",
       .settings = {"QUARMEL_SHIM_REPLACE=450000"},
       .out_tail = whole,
       .taken = {},
       .status = 0,
       .old_file = false,
       .measured = true},
      // Where no piece could be kept open, what the name leads to when its turn comes: a
      // file other than the one measured ends the join, and nothing is named.
      {.description = "a shorter file put in its place, replacing, by name",
       .option = "-J",
       .settings = {"QUARMEL_SHIM_REPLACE=300000"},
       .out_tail = "",
       .taken = {},
       .status = 1,
       .old_file = true,
       .by_name = true,
       .err = gone},
      {.description = "a shorter file put in its place, by name",
       .option = "-j",
       .settings = {"QUARMEL_SHIM_REPLACE=300000"},
       .out_tail = "",
       .taken = {},
       .status = 1,
       .old_file = false,
       .by_name = true,
       .err = gone},
      {.description = "an empty file put in its place, by name",
       .option = "-j",
       .settings = {"QUARMEL_SHIM_REPLACE=0"},
       .out_tail = "",
       .taken = {},
       .status = 1,
       .old_file = false,
       .by_name = true,
       .err = gone},
      {.description = "a longer file put in its place, replacing, by name",
       .option = "-J",
       .settings = {"QUARMEL_SHIM_REPLACE=450000"},
       .out_tail = "",
       .taken = {},
       .status = 1,
       .old_file = true,
       .by_name = true,
       .err = gone},
  };
  for (const row& r : rows) {
    scratch_directory dir;
    write_three_pieces(dir.path());
    const std::string measured = pieces_cut_at(dir.path(), {400000, 400000, 400000});
    if (r.old_file) write_file(dir / "x", "the old file");
    std::vector<std::string> environment = r.settings;
    environment.push_back("QUARMEL_SHIM_FILE=x.002");
    run_options options{.directory = dir.path(), .environment = environment};
    if (r.by_name) options.open_file_limit = too_few_open_files;
    const run_result result = run(quarmex, {r.option, "x.001"}, options);
    EXPECT_EQ(
        result.out,
        summary_of_three + "Processing file `x.001'...\nProcessing file `x.002'...\n" + r.out_tail)
        << r.description;
    EXPECT_EQ(result.err, r.err) << r.description;
    EXPECT_EQ(result.status, r.status) << r.description;
    const std::string joined = r.measured        ? measured
                               : r.taken.empty() ? "the old file"
                                                 : pieces_cut_at(dir.path(), r.taken);
    std::map<std::string, std::string> expected = {
        {"x.001", random_bytes(400000, 1)},
        {"x.002", read_file(dir / "x.002")},  // as the shim left it
        {"x.003", random_bytes(400000, 3)}};
    if (r.old_file || !r.taken.empty() || r.measured) expected["x"] = joined;
    EXPECT_TRUE(same_tree(tree(dir.path()), expected)) << r.description;
  }
}

TEST(JoinOutput, APieceSwappedForAFifoAfterTheScanIsCopiedAsMeasuredOrEndsTheJoinAtOnce) {
  for (const char* option : {"-j", "-J"}) {
    for (const bool by_name : {false, true}) {
      SCOPED_TRACE(by_name ? "by name" : "kept open");
      scratch_directory dir;
      write_three_pieces(dir.path());
      if (option == std::string("-J")) write_file(dir / "x", "the old file");
      auto expected = tree(dir.path());
      expected["x.002"] = "<other>";
      if (!by_name) expected["x"] = pieces_cut_at(dir.path(), {400000, 400000, 400000});
      run_options options{.directory = dir.path(),
                          .environment = {"QUARMEL_SHIM_FILE=x.002", "QUARMEL_SHIM_REPLACE=fifo"}};
      if (by_name) options.open_file_limit = too_few_open_files;
      // A join that waited in the piece's opening would be stopped here after 20 seconds.
      const run_result result = run("/usr/bin/timeout", {"20", quarmex, option, "x.001"}, options);
      EXPECT_EQ(result.out, summary_of_three +
                                "Processing file `x.001'...\nProcessing file `x.002'...\n" +
                                (by_name ? "" : "Processing file `x.003'...\nDone!\n"))
          << option;
      EXPECT_EQ(result.err, by_name ? "Unable to open input file: Invalid argument\n" : "")
          << option;
      EXPECT_EQ(result.status, by_name ? 1 : 0) << option;
      EXPECT_TRUE(same_tree(tree(dir.path()), expected)) << option;
    }
  }
}

// Also where unnamed files can be made but never named (a sandbox that denies links): the
// join then writes under a temporary name from the start.
TEST(JoinOutputOnEveryCopyPath, WithoutNoReplaceRenamesOrHardLinksAJoinStillGetsItsName) {
  struct row {
    const char* refused;  // by the shim
    const char* option;
    std::vector<std::string> settings;  // beyond the refusals, for the shim acting on x.002
    std::string out_tail;               // after the summary
    int status;
    bool old_file;
    bool replaced;
  };
  const char* all = "tmpfile,renameat2,link";
  const row rows[] = {
      {all, "-j", {}, lines_of_three + "Done!\n", 0, false, true},
      {all, "-j", {}, "x already exists! Aborting...\n", 1, true, false},
      {all, "-J", {}, lines_of_three + "Done!\n", 0, true, true},
      {all,
       "-J",
       {"QUARMEL_SHIM_EIO_AT=0"},
       "Processing file `x.001'...\nProcessing file `x.002'...\nOuch: errno = 5"
       "Processing file `x.003'...\nSome pieces were incomplete: x was kept as it was.\n",
       1,
       true,
       false},
      {"link", "-j", {}, lines_of_three + "Done!\n", 0, false, true},
      {"link", "-J", {}, lines_of_three + "Done!\n", 0, true, true},
      {"link,renameat2", "-j", {}, lines_of_three + "Done!\n", 0, false, true},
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
    EXPECT_EQ(result.err, r.out_tail.ends_with("already exists! Aborting...\n")
                              ? "hint: use -J to replace x\n"
                              : "");
    EXPECT_EQ(result.status, r.status);
    EXPECT_TRUE(same_tree(tree(dir.path()), expected));
  }
}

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

// setfacl and getfacl, the acl tools.
struct acl_tools {
  fs::path setfacl;
  fs::path getfacl;
};

// The acl tools, where the PATH has both.
std::optional<acl_tools> find_acl_tools() {
  const std::optional<fs::path> setfacl = find_program("setfacl");
  const std::optional<fs::path> getfacl = find_program("getfacl");
  if (!setfacl || !getfacl) return std::nullopt;
  return acl_tools{*setfacl, *getfacl};
}

const char* const no_acl_tools = "setfacl and getfacl (the acl tools) are not on the PATH";

// The access ACL of `path` as getfacl shows it, owner and group left out.
std::string acl_of(const acl_tools& acl, const fs::path& path) {
  return run(acl.getfacl, {"--omit-header", path.string()}).out;
}

struct owner_case {
  const char* description;
  const char* groups;  // the unprivileged user's groups beside its own, as setpriv takes them
  const char* option;
  std::optional<owner_and_mode> old_file;
  bool unprivileged;  // the join runs as the unprivileged user
  bool attributes;    // the old file has an ACL and attributes of its own
  owner_and_mode expected;
  std::string acl;
  std::map<std::string, std::string> expected_attributes;
};

const std::string private_acl = "user::rw-\ngroup::---\nother::---\n\n";
const std::string group_acl = "user::rw-\ngroup::r--\nother::---\n\n";
const std::string extended_acl = "user::rw-\nuser:4321:r--\ngroup::r--\nmask::r--\nother::---\n\n";
const char* const no_groups = "--clear-groups";

// Joins the three pieces into x in a directory of the unprivileged user, over an old x
// where the case has one, and checks the join and the owner, mode, ACL and attributes x
// has then. Returns why the case could not be made here, or "" when it ran.
std::string expect_owner_and_mode(const owner_case& c, const acl_tools& acl) {
  SCOPED_TRACE(c.description);
  if (c.attributes && !QUARMEL_HAVE_XATTR) {
    return "built without extended attributes, which are not taken over";
  }
  scratch_directory dir;
  give_to_unprivileged_user(dir.path());
  write_three_pieces(dir.path());
  if (c.old_file) {
    const fs::path old = dir / "x";
    write_file(old, "the old file");
    EXPECT_EQ(::chown(old.c_str(), c.old_file->owner, c.old_file->group), 0);
    EXPECT_EQ(::chmod(old.c_str(), c.old_file->mode), 0);
    if (c.attributes && (run(acl.setfacl, {"-m", "u:4321:r", old.string()}).status != 0 ||
                         ::setxattr(old.c_str(), "user.quarmel", "kept", 4, 0) != 0 ||
                         ::setxattr(old.c_str(), "security.quarmel", "kept", 4, 0) != 0)) {
      return "this file system has no ACLs or extended attributes";
    }
  }
  auto expected = tree(dir.path());
  expected["x"] = pieces_cut_at(dir.path(), {400000, 400000, 400000});
  const std::vector<std::string> join = {c.option, "x.001"};
  const run_options options{.directory = dir.path(), .umask = 022};
  const run_result result = c.unprivileged ? run_unprivileged(quarmex, join, options, c.groups)
                                           : run(quarmex, join, options);
  EXPECT_EQ(result.out, summary_of_three + lines_of_three + "Done!\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(same_tree(tree(dir.path()), expected));
  EXPECT_EQ(owner_and_mode_of(dir / "x"), c.expected);
  EXPECT_EQ(acl_of(acl, dir / "x"), c.acl);
  EXPECT_EQ(attributes_of(dir / "x"), c.expected_attributes);
  return "";
}

// Runs each case as expect_owner_and_mode does; skips with the reason where the cases, or
// one of them, cannot be made here.
void expect_owners_and_modes(const std::vector<owner_case>& cases) {
  if (const std::string why = why_no_unprivileged_runs(); !why.empty()) GTEST_SKIP() << why;
  const std::optional<acl_tools> acl = find_acl_tools();
  if (!acl) GTEST_SKIP() << no_acl_tools;
  std::string missing;
  for (const owner_case& c : cases) {
    const std::string why = expect_owner_and_mode(c, *acl);
    if (!why.empty()) missing = why;
  }
  if (!missing.empty()) GTEST_SKIP() << missing;
}

TEST(JoinOutput, ANewFileIsTheUsersAndAReplacingOneKeepsItsMode) {
  const uid_t user = unprivileged_user();
  const gid_t group = unprivileged_group();
  expect_owners_and_modes({
      {"a new file of an unprivileged user",
       no_groups,
       "-j",
       std::nullopt,
       true,
       false,
       {user, group, 0644},
       "user::rw-\ngroup::r--\nother::r--\n\n",
       {}},
      {"replacing the user's own private file",
       no_groups,
       "-J",
       owner_and_mode{user, group, 0600},
       true,
       false,
       {user, group, 0600},
       private_acl,
       {}},
  });
}

// The new content never ran with the rights of the replaced file: its set-user-ID and
// set-group-ID bits and its file capabilities are not carried over, its permission bits are.
TEST(JoinOutput, AReplacingFileTakesNoRightsToRunWith) {
  // Writing takes them away on Linux; empty pieces write nothing.
  for (const std::string second : {"exit 0\n", ""}) {
    SCOPED_TRACE(second.empty() ? "empty pieces" : "pieces with content");
    scratch_directory dir;
    const std::string first = second.empty() ? "" : "#!/bin/sh\n";
    write_file(dir / "x.001", first);
    write_file(dir / "x.002", second);
    write_file(dir / "x", "the old program");
    fs::permissions(dir / "x", fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::set_uid | fs::perms::set_gid);
    const std::optional<fs::path> setcap = find_program("setcap");
    const bool capability =
        tests_run_as_root() && setcap &&
        run(setcap->string(), {"cap_net_raw+ep", (dir / "x").string()}).status == 0;
    if (tests_run_as_root() && !capability) {
      ADD_FAILURE() << "setcap could not give a file capabilities: install libcap2-bin";
    }
    const run_result result = run(quarmex, {"-J", "x.001"}, {dir.path()});
    if (second.empty()) {
      // An empty last piece is no split's: the file is kept as it was, rights and all.
      EXPECT_EQ(result.status, 1) << result.out << result.err;
      EXPECT_EQ(read_file(dir / "x"), "the old program");
      EXPECT_EQ(fs::status(dir / "x").permissions(), fs::perms::owner_all | fs::perms::group_read |
                                                         fs::perms::group_exec |
                                                         fs::perms::set_uid | fs::perms::set_gid);
      continue;
    }
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(read_file(dir / "x"), first + second);
    EXPECT_EQ(fs::status(dir / "x").permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    if (capability) {
      EXPECT_LT(::getxattr((dir / "x").c_str(), "security.capability", nullptr, 0), 0);
      EXPECT_EQ(errno, ENODATA);
    }
  }
}

TEST(JoinOutput, AReplacingFileKeepsTheOwnerWhereTheUserMayGiveItAway) {
  if (!tests_run_as_root()) {
    GTEST_SKIP() << "needs root, to make the files of other users and their attributes";
  }
  const uid_t user = unprivileged_user();
  const gid_t group = unprivileged_group();
  expect_owners_and_modes({
      {"root replacing another user's private file",
       no_groups,
       "-J",
       owner_and_mode{1234, 5678, 0600},
       false,
       false,
       {1234, 5678, 0600},
       private_acl,
       {}},
      {"replacing a file the user may not give away",
       no_groups,
       "-J",
       owner_and_mode{0, 0, 0640},
       true,
       false,
       {user, group, 0640},
       group_acl,
       {}},
      {"replacing another user's file of a group the user is in",
       "--groups=5678",
       "-J",
       owner_and_mode{1234, 5678, 0640},
       true,
       false,
       {user, 5678, 0640},
       group_acl,
       {}},
      {"replacing a file with an ACL and attributes",
       no_groups,
       "-J",
       owner_and_mode{1234, 5678, 0640},
       false,
       true,
       {1234, 5678, 0640},
       extended_acl,
       {{"security.quarmel", "kept"}, {"user.quarmel", "kept"}}},
      // Only a privileged user may set a security attribute: it is left out.
      {"replacing the user's own file with an ACL and attributes",
       no_groups,
       "-J",
       owner_and_mode{user, group, 0640},
       true,
       true,
       {user, group, 0640},
       extended_acl,
       {{"user.quarmel", "kept"}}},
  });
}

// A file that replaces another takes the old one's ACL, not the directory's default one.
TEST(JoinOutput, ANewFileFollowsTheDirectorysDefaultAcl) {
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
  const std::optional<acl_tools> acl = find_acl_tools();
  if (!acl) GTEST_SKIP() << no_acl_tools;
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
        run(acl->setfacl, {"-d", "-m", "u::rw,u:1234:rw,g::r,m::rw,o::-", dir.path()});
    if (set.status != 0) GTEST_SKIP() << "no default ACL can be set here: " << set.err;
    write_three_pieces(dir.path());
    std::vector<std::string> environment;
    if (!r.unnamed) environment.push_back(refusing("tmpfile"));
    const run_result join = run(quarmex, {r.replacing ? "-J" : "-j", "x.001"},
                                {.directory = dir.path(), .environment = environment});
    ASSERT_EQ(join.status, 0) << join.err;
    EXPECT_EQ(acl_of(*acl, dir / "x"), r.acl);
  }
  if (!QUARMEL_HAVE_XATTR)
    GTEST_SKIP() << "built without extended attributes: an ACL is not taken over";
}

// What the system will not let a join replace is refused before the copy, with the
// naming's own message: nothing is copied, nothing is left. In an append-only directory a
// new name can still be made, from an unnamed file: a temporary name made there could
// never go again, so a join that cannot write unnamed is refused there. A build that cannot
// read the flags finds a directory's by a name made there and removed at once, which such
// a directory keeps, empty; a file's only when the naming fails.
TEST(JoinOutput, WhatMayNotBeReplacedIsRefusedBeforeTheCopy) {
  struct row {
    const char* description;
    const char* option;
    std::function<void(const fs::path& dir)> set_up;  // beside the pieces
    std::vector<std::pair<std::string, char>> flags;  // entries and their flags; "." the directory
    const char* joined;  // the entry that holds the join afterwards; none when refused
    bool unprivileged;
    // Told by a directory's sticky bit: a build without it finds out only when naming.
    bool sticky = false;
    bool without_unnamed_files = false;  // the system refuses them, as some file systems do
  };
  if (!tests_run_as_root()) {
    GTEST_SKIP() << "needs root, to set file flags and to make the files of other users";
  }
  if (const std::string why = why_no_unprivileged_runs(); !why.empty()) GTEST_SKIP() << why;
  const std::optional<fs::path> chattr = find_program("chattr");
  if (!chattr) GTEST_SKIP() << "chattr is not on the PATH";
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
      {"-j in an append-only directory", "-j", nothing, {{".", 'a'}}, "x", false},
      {"-J in an append-only directory, nothing to replace",
       "-J",
       nothing,
       {{".", 'a'}},
       "x",
       false},
      {"-j in an append-only directory, without unnamed files",
       "-j",
       nothing,
       {{".", 'a'}},
       "x",
       false,
       false,
       true},
      {"-J in an append-only directory, nothing to replace, without unnamed files",
       "-J",
       nothing,
       {{".", 'a'}},
       "x",
       false,
       false,
       true},
      {"-J in an append-only directory", "-J", old_file(0), {{".", 'a'}}, nullptr, false},
      {"-J onto an immutable file", "-J", old_file(0), {{"x", 'i'}}, nullptr, false},
      {"-J onto an append-only file", "-J", old_file(0), {{"x", 'a'}}, nullptr, false},
      {"another user's file in a sticky directory", "-J", sticky(0, 1234), {}, nullptr, true, true},
      {"the user's own file in a sticky directory", "-J", sticky(0, nobody), {}, "x", true},
      {"another user's file in the user's sticky directory",
       "-J",
       sticky(nobody, 1234),
       {},
       "x",
       true},
      {"another user's file in a sticky directory, as root", "-J", sticky(0, 1234), {}, "x", false},
      {"a link to another user's file in a sticky directory",
       "-J",
       link_into_sticky,
       {},
       nullptr,
       true,
       true},
  };
  // The rows that need file flags are left out where there are none, and the test then
  // says so once the others have run.
  std::string flags_missing;
  for (const row& r : rows) {
    SCOPED_TRACE(r.description);
    if (!r.flags.empty() && !flags_missing.empty()) continue;
    scratch_directory dir;
    write_three_pieces(dir.path());
    r.set_up(dir.path());
    auto expected = tree(dir.path());
    const bool unnamed = QUARMEL_HAVE_O_TMPFILE && !r.without_unnamed_files;
    const bool keeps_every_name =
        std::find(r.flags.begin(), r.flags.end(), std::pair<std::string, char>(".", 'a')) !=
        r.flags.end();
    const char* joined = keeps_every_name && !unnamed ? nullptr : r.joined;
    if (joined != nullptr) expected[joined] = pieces_cut_at(dir.path(), {400000, 400000, 400000});
    const bool file_flags_unread = !QUARMEL_HAVE_FS_FLAGS && !keeps_every_name && !r.flags.empty();
    const bool refused_late =
        joined == nullptr && ((r.sticky && !QUARMEL_HAVE_S_ISVTX) || file_flags_unread);
    const bool name_tried_stays = !QUARMEL_HAVE_FS_FLAGS && keeps_every_name;
    std::vector<std::unique_ptr<file_flag>> flags;
    for (const auto& [entry, letter] : r.flags) {
      flags.push_back(std::make_unique<file_flag>(*chattr, dir / entry, letter));
      if (!flags.back()->set) flags_missing = "this file system has no file flags";
    }
    if (!flags_missing.empty() && !r.flags.empty()) continue;
    const std::vector<std::string> join = {r.option, "x.001"};
    run_options options{.directory = dir.path()};
    if (r.without_unnamed_files) options.environment.push_back(refusing("tmpfile"));
    const run_result result =
        r.unprivileged ? run_unprivileged(quarmex, join, options) : run(quarmex, join, options);
    const std::string tail = joined != nullptr ? lines_of_three + "Done!\n"
                             : refused_late    ? lines_of_three + "Could not open \"x\" "
                                               : "Could not open \"x\" ";
    EXPECT_EQ(result.out, summary_of_three + tail);
    EXPECT_EQ(result.err, joined != nullptr ? "" : "Operation not permitted\n");
    EXPECT_EQ(result.status, joined != nullptr ? 0 : 1);
    flags.clear();
    auto left = tree(dir.path());
    if (name_tried_stays) {
      EXPECT_EQ(erase_empty_hidden_names(left, ".quarmel-join-"), 1U);
    }
    EXPECT_TRUE(same_tree(left, expected));
  }
  if (!flags_missing.empty()) GTEST_SKIP() << flags_missing;
}

TEST(JoinOutput, NeverReplacesAnEntryThatAppearedDuringTheJoin) {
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
                           "a-merged-file-of-many-pieces already exists! Aborting...\n"
                           "hint: use -J to replace a-merged-file-of-many-pieces\n"))
        << join.out.substr(join.out.size() > 200 ? join.out.size() - 200 : 0);
    EXPECT_TRUE(same_tree(tree(dir.path()), {{long_stem, "appeared meanwhile"}}));
  }
}

}  // namespace
