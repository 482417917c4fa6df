// Following a name's symbolic links one step at a time, in-process, in a scratch directory
// made the current one: what the systems without O_PATH and /proc use for -J, tested on
// every build.
#include "link_target.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform_config.h"
#include "support/files.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace {

using LinkTarget = test_in_scratch_directory;

TEST_F(LinkTarget, FollowsEachLinkWhereTheSystemWould) {
  struct row {
    const char* description;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string path;  // where `x` leads, from the scratch directory; empty when refused
    bool there;        // an entry is there
    int error;
  };
  const row rows[] = {
      {"no link", {{"x", "a file"}}, "x", true, 0},
      {"a link beside", {{"x", "-> t"}, {"t", "a file"}}, "t", true, 0},
      {"a chain into a directory",
       {{"d", "<dir>"}, {"d/t", "a file"}, {"d/l", "-> t"}, {"x", "-> d/l"}},
       "d/t",
       true,
       0},
      {"up from a linked directory",
       {{"d", "<dir>"}, {"d/e", "<dir>"}, {"d/t", "a file"}, {"e", "-> d/e"}, {"x", "-> e/../t"}},
       "d/t",
       true,
       0},
      {"up and down again",
       {{"d", "<dir>"}, {"d/t", "a file"}, {"x", "-> d/../d/./t"}},
       "d/t",
       true,
       0},
      {"a link that leads nowhere", {{"x", "-> nowhere"}}, "nowhere", false, 0},
      {"a link into a missing directory", {{"x", "-> missing/t"}}, "", false, ENOENT},
      {"a link through a file", {{"f", "a file"}, {"x", "-> f/t"}}, "", false, ENOTDIR},
      {"a link loop", {{"x", "-> x"}}, "", false, ELOOP},
      {"a link to a directory", {{"d", "<dir>"}, {"x", "-> d/"}}, "d", true, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.description);
    make_entries(r.entries);
    errno = 0;
    const std::optional<link_target> target = follow_links("x");
    EXPECT_EQ(target.has_value(), r.error == 0);
    if (target) {
      EXPECT_EQ(fs::weakly_canonical(target->path), fs::weakly_canonical(r.path)) << target->path;
      EXPECT_EQ(target->status.has_value(), r.there);
      if (target->status) {
        struct stat expected {};
        ASSERT_EQ(::lstat(r.path.c_str(), &expected), 0);
        EXPECT_EQ(target->status->identity.index, static_cast<std::uint64_t>(expected.st_ino));
      }
    } else {
      EXPECT_EQ(errno, r.error);
    }
    for (const auto& entry : fs::directory_iterator(".")) fs::remove_all(entry.path());
  }
}

// An absolute link starts again at the root, whatever the path walked so far.
TEST_F(LinkTarget, StartsAnAbsoluteLinkAtTheRoot) {
  write_file("t", "a file");
  const fs::path whole = fs::current_path() / "t";
  fs::create_directory("d");
  fs::create_symlink(whole, "d/l");
  fs::create_symlink("d/l", "x");
  const std::optional<link_target> target = follow_links("x");
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->path, whole.string());
  EXPECT_TRUE(target->status.has_value());
}

// As many links as Linux follows in one name, and not one more.
TEST_F(LinkTarget, FollowsFortyLinksAndNoMore) {
  write_file("t", "a file");
  std::string next = "t";
  for (int i = 1; i <= 41; ++i) {
    const std::string link = "l" + std::to_string(i);
    fs::create_symlink(next, link);
    next = link;
  }
  EXPECT_TRUE(follow_links("l40").has_value());
  errno = 0;
  EXPECT_FALSE(follow_links("l41").has_value());
  EXPECT_EQ(errno, ELOOP);
}

// In a sticky directory that all may write in, a link that is neither this user's nor the
// directory owner's leads no one astray, as Linux protects such links.
TEST_F(LinkTarget, RefusesAnotherUsersLinkInASharedStickyDirectory) {
  if (!QUARMEL_HAVE_S_ISVTX) GTEST_SKIP() << "built without the sticky bit, so nothing tells it";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make the links of other users";
  fs::create_directory("shared");
  ASSERT_EQ(::chmod("shared", 01777), 0);
  ASSERT_EQ(::chown("shared", 5678, 5678), 0);
  write_file("t", "a file");
  const std::pair<uid_t, int> rows[] = {{1234, EACCES}, {5678, 0}, {0, 0}};
  for (const auto& [owner, error] : rows) {
    SCOPED_TRACE("a link of user " + std::to_string(owner));
    fs::create_symlink("../t", "shared/x");
    ASSERT_EQ(::lchown("shared/x", owner, owner), 0);
    errno = 0;
    const std::optional<link_target> target = follow_links("shared/x");
    EXPECT_EQ(target.has_value(), error == 0);
    if (!target) {
      EXPECT_EQ(errno, error);
    }
    fs::remove("shared/x");
  }
}

}  // namespace
