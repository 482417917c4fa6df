// The join's output file, in-process, in a scratch directory made the current one.
#include "output_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "fresh_name.h"
#include "platform_config.h"
#include "support/files.h"
#include "support/run.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace {

// Set by a test to make the file system lack what some lack: unnamed files, no-replace
// renames, hard links (which a sandbox may also deny, unnamed files or not).
bool refuse_unnamed_files = false;
bool refuse_no_replace_rename = false;
bool refuse_hard_links = false;

// RTLD_NEXT finds the definition that comes after this program's own in the search order. A plain
// call by name from the wrappers below would come back to the wrapper and recurse without end.
template <typename Call>
Call next_definition(const char* name) {
  return reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// Calls from the core resolve to these definitions before the C library's.
extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  // A mode is passed only with these flags, and reading an argument that was not passed is
  // undefined. O_TMPFILE includes the O_DIRECTORY bit, so the whole mask is compared: a bare &
  // would also match a plain open of a directory.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  // The same error a file system without unnamed files gives. Other opens pass through, so a
  // temporary file with a name can still be made.
  if ((flags & O_TMPFILE) == O_TMPFILE && refuse_unnamed_files) {
    errno = EOPNOTSUPP;
    return -1;
  }
  // Looked up on the first call that gets this far and kept for later ones.
  static const auto real = next_definition<int (*)(const char*, int, ...)>("open");
  return real(path, flags, mode);
}

// While refused, every call fails, whatever its flags, with the error given for a flag the file
// system does not support. Plain rename() is not intercepted and keeps working.
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned int flags) {
  if (refuse_no_replace_rename) {
    errno = EINVAL;
    return -1;
  }
  static const auto real =
      next_definition<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  return real(from_dir, from, to_dir, to, flags);
}

// Both link() and linkat() are intercepted, so the refusal holds whichever of them is called.
// noexcept matches the C library's own declaration.
extern "C" int link(const char* from, const char* to) noexcept {
  if (refuse_hard_links) {
    errno = EPERM;
    return -1;
  }
  static const auto real = next_definition<int (*)(const char*, const char*)>("link");
  return real(from, to);
}

// An unnamed file gets its name through linkat, so refusing hard links also takes away the way to
// name one.
extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to,
                      int flags) noexcept {
  if (refuse_hard_links) {
    errno = EPERM;
    return -1;
  }
  static const auto real =
      next_definition<int (*)(int, const char*, int, const char*, int)>("linkat");
  return real(from_dir, from, to_dir, to, flags);
}

namespace {

class OutputFile : public test_in_scratch_directory {
 protected:
  void SetUp() override {
    test_in_scratch_directory::SetUp();
    // The mask belongs to the whole process, so the old one is kept for TearDown. A fixed mask
    // makes the expected modes independent of the user's own.
    previous_mask_ = ::umask(027);
  }
  void TearDown() override {
    // Reset here as well as in the tests, because a failed ASSERT leaves a test early and would
    // otherwise carry the refusal into the next one.
    refuse_unnamed_files = false;
    refuse_no_replace_rename = false;
    refuse_hard_links = false;
    ::umask(previous_mask_);
    test_in_scratch_directory::TearDown();
  }

  // Every entry of the scratch directory, as tree() shows them.
  static std::map<std::string, std::string> entries() { return tree("."); }

  // In the order of their names, so that a directory comes before what it holds.
  static void make_entries(const std::map<std::string, std::string>& wanted) {
    ::make_entries({wanted.begin(), wanted.end()});
  }

  // A failed ASSERT returns from this helper only; the calling test goes on. A short write counts
  // as a failure.
  static void write_contents(output_file& output, const std::string& contents) {
    ASSERT_TRUE(output.is_open());
    ASSERT_EQ(::write(output.get(), contents.data(), contents.size()),
              static_cast<ssize_t>(contents.size()));
  }

  // Writes `contents` into a new output file, finishes it and names it.
  static naming write_and_name(const std::string& contents, const std::string& name, bool replace) {
    output_file output(".", join_prefix);
    write_contents(output, contents);
    EXPECT_EQ(output.end_writing(), 0);
    return give_final_name(output, name, replace);
  }

 private:
  mode_t previous_mask_ = 0;
};

// 0640, which is what a file created with 0666 gets under the mask 027.
const fs::perms mode_of_a_new_file =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;

TEST_F(OutputFile, HasNoNameWhileWrittenWhereTheFileSystemAllows) {
  if (!QUARMEL_HAVE_O_TMPFILE) GTEST_SKIP() << "built without unnamed files";
  {
    output_file output(".", join_prefix);
    write_contents(output, "abc");
    EXPECT_TRUE(entries().empty());
  }
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(write_and_name("data", "merged", false), naming::named);
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"merged", "data"}}));
  EXPECT_EQ(fs::status("merged").permissions(), mode_of_a_new_file) << "umask 027";
}

TEST_F(OutputFile, ElsewhereHasATemporaryNameThatGoesWithIt) {
  for (bool* refused : {&refuse_unnamed_files, &refuse_hard_links}) {
    SCOPED_TRACE(refused == &refuse_unnamed_files ? "no unnamed files" : "no hard links");
    *refused = true;
    {
      output_file output(".", join_prefix);
      write_contents(output, "abc");
      const std::map<std::string, std::string> written = entries();
      ASSERT_EQ(written.size(), 1U);
      EXPECT_TRUE(written.begin()->first.starts_with(".quarmel-join-")) << written.begin()->first;
      EXPECT_EQ(written.begin()->second, "abc");
      EXPECT_EQ(fs::status(written.begin()->first).permissions(), mode_of_a_new_file)
          << "created with the mode of a new file, not made private first";
    }
    EXPECT_TRUE(entries().empty()) << "removed when the object went away unnamed";
    EXPECT_EQ(write_and_name("data", "merged", false), naming::named);
    EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"merged", "data"}}));
    EXPECT_EQ(fs::status("merged").permissions(), mode_of_a_new_file);
    fs::remove("merged");
    *refused = false;
  }
}

// A finished file closed to free its descriptor waits under a hidden name, which goes with
// the object unless the file was named.
TEST_F(OutputFile, ClosedUntilNamedWaitsUnderAHiddenNameThatGoesWithIt) {
  for (const bool unnamed : {true, false}) {
    for (const bool named : {false, true}) {
      SCOPED_TRACE(std::string(unnamed ? "unnamed" : "temporary name") +
                   (named ? ", named" : ", never named"));
      refuse_unnamed_files = !unnamed;
      {
        output_file output(".", join_prefix);
        write_contents(output, "abc");
        ASSERT_EQ(output.end_writing(), 0);
        ASSERT_TRUE(output.close_until_named());
        EXPECT_FALSE(output.is_open());
        EXPECT_FALSE(output.may_need_sync()) << "made durable before its descriptor went";
        const std::map<std::string, std::string> waiting = entries();
        ASSERT_EQ(waiting.size(), 1U);
        EXPECT_TRUE(waiting.begin()->first.starts_with(".quarmel-join-")) << waiting.begin()->first;
        EXPECT_EQ(waiting.begin()->second, "abc");
        if (named) {
          EXPECT_EQ(give_final_name(output, "merged", false), naming::named);
        }
      }
      EXPECT_EQ(entries(), named ? (std::map<std::string, std::string>{{"merged", "abc"}})
                                 : (std::map<std::string, std::string>{}));
      fs::remove("merged");
    }
  }
}

// Once named, the file is the name's: naming it again gives it no second one.
TEST_F(OutputFile, IsNamedOnce) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "temporary name");
    refuse_unnamed_files = !unnamed;
    {
      output_file output(".", join_prefix);
      write_contents(output, "data");
      ASSERT_EQ(output.end_writing(), 0);
      ASSERT_EQ(give_final_name(output, "merged", false), naming::named);
      errno = 0;
      EXPECT_EQ(give_final_name(output, "again", false), naming::failed);
      EXPECT_EQ(errno, EBADF);
    }
    EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"merged", "data"}}));
    fs::remove("merged");
  }
}

// A name made in an append-only directory never goes: an unnamed file there waits open,
// with no hidden name, and is named from its descriptor.
TEST_F(OutputFile, InAnAppendOnlyDirectoryAnUnnamedFileIsNotClosedUntilNamed) {
  if (!QUARMEL_HAVE_O_TMPFILE) GTEST_SKIP() << "built without unnamed files";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to set file flags";
  const std::optional<fs::path> chattr = find_program("chattr");
  if (!chattr) GTEST_SKIP() << "chattr is not on the PATH";
  fs::create_directory("kept");
  auto flag = std::make_unique<file_flag>(*chattr, "kept", 'a');
  if (!flag->set) GTEST_SKIP() << "this file system has no file flags";
  {
    output_file output("kept", join_prefix);
    write_contents(output, "data");
    ASSERT_EQ(output.end_writing(), 0);
    errno = 0;
    EXPECT_FALSE(output.close_until_named());
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(output.is_open());
    EXPECT_TRUE(tree("kept").empty());
    EXPECT_EQ(give_final_name(output, "kept/merged", false), naming::named);
  }
  flag.reset();
  EXPECT_EQ(tree("kept"), (std::map<std::string, std::string>{{"merged", "data"}}));
}

TEST_F(OutputFile, NamingMeetsWhatIsAlreadyThere) {
  // The entries before and after one naming of a file holding "new" as "merged". A hard link also
  // fails on an existing name, so the rows with refuse_no_replace alone leave that way open, and
  // those with refuse_links close it too.
  struct row {
    const char* description;
    bool replace;
    bool refuse_no_replace;
    bool refuse_links;
    naming expected;
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> after;
  };
  const row rows[] = {
      {"a free name is taken", false, false, false, naming::named, {}, {{"merged", "new"}}},
      {"a free name is taken in replacing too",
       true,
       false,
       false,
       naming::named,
       {},
       {{"merged", "new"}}},
      {"an existing file is kept",
       false,
       false,
       false,
       naming::name_taken,
       {{"merged", "old"}},
       {{"merged", "old"}}},
      {"an existing file is replaced",
       true,
       false,
       false,
       naming::named,
       {{"merged", "old"}},
       {{"merged", "new"}}},
      {"a dangling link is an entry too",
       false,
       false,
       false,
       naming::name_taken,
       {{"merged", "-> nowhere"}},
       {{"merged", "-> nowhere"}}},
      {"a link is replaced, its target kept",
       true,
       false,
       false,
       naming::named,
       {{"merged", "-> target"}, {"target", "old"}},
       {{"merged", "new"}, {"target", "old"}}},
      {"a directory is never replaced",
       false,
       false,
       false,
       naming::name_taken,
       {{"merged", "<dir>"}},
       {{"merged", "<dir>"}}},
      {"a directory cannot be replaced",
       true,
       false,
       false,
       naming::failed,
       {{"merged", "<dir>"}},
       {{"merged", "<dir>"}}},
      {"without no-replace renames", false, true, false, naming::named, {}, {{"merged", "new"}}},
      {"without them an existing name is kept",
       false,
       true,
       false,
       naming::name_taken,
       {{"merged", "old"}},
       {{"merged", "old"}}},
      {"without hard links either", false, true, true, naming::named, {}, {{"merged", "new"}}},
      {"without both an existing name is kept",
       false,
       true,
       true,
       naming::name_taken,
       {{"merged", "-> nowhere"}},
       {{"merged", "-> nowhere"}}},
  };
  // Each row runs twice, since the result must not depend on whether the file had a temporary
  // name.
  for (const bool unnamed : {true, false}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.description) + (unnamed ? ", unnamed" : ", temporary name"));
      make_entries(r.before);
      refuse_unnamed_files = !unnamed;
      refuse_no_replace_rename = r.refuse_no_replace;
      refuse_hard_links = r.refuse_links;
      EXPECT_EQ(write_and_name("new", "merged", r.replace), r.expected);
      // The refusals end with the call they are meant for; refuse_unnamed_files is set anew for
      // each row.
      refuse_no_replace_rename = false;
      refuse_hard_links = false;
      EXPECT_EQ(entries(), r.after);
      // Removes a link itself, not its target, and takes directories too, so the next row starts
      // empty.
      for (const auto& [name, contents] : r.after) fs::remove_all(name);
    }
  }
}

// With `replace` a symbolic link is followed as an open follows it; nothing is left made.
TEST_F(OutputFile, FindsWhereTheNameLeads) {
  struct row {
    const char* description;
    std::map<std::string, std::string> before;
    // Where the file is named and written; from "/" on, in the scratch directory. An error
    // instead when it is refused.
    std::string name;
    std::string directory;
    int error;
    bool replace;
    bool replaces;
  };
  const row rows[] = {
      {"a free name", {}, "merged", ".", 0, true, false},
      {"a file", {{"merged", "old"}}, "merged", ".", 0, true, true},
      {"a file, kept", {{"merged", "old"}}, "merged", ".", 0, false, false},
      {"a link, kept",
       {{"merged", "-> target"}, {"target", "old"}},
       "merged",
       ".",
       0,
       false,
       false},
      {"a link to a file",
       {{"merged", "-> target"}, {"target", "old"}},
       "/target",
       "/",
       0,
       true,
       true},
      {"a link to a file in a directory",
       {{"merged", "-> sub/target"}, {"sub", "<dir>"}, {"sub/target", "old"}},
       "/sub/target",
       "/sub",
       0,
       true,
       true},
      {"a link that leads nowhere", {{"merged", "-> nowhere"}}, "/nowhere", "/", 0, true, false},
      {"a link into a missing directory",
       {{"merged", "-> missing/target"}},
       "",
       "",
       ENOENT,
       true,
       false},
      {"a link loop", {{"merged", "-> merged"}}, "", "", ELOOP, true, false},
      {"a directory", {{"merged", "<dir>"}}, "", "", EISDIR, true, false},
      {"a link to a directory",
       {{"merged", "-> sub"}, {"sub", "<dir>"}},
       "",
       "",
       EISDIR,
       true,
       false},
  };
  // A name of a place in the scratch directory, as the row gives it or as found: a whole
  // path of it, or one from the scratch directory, name the same place.
  const std::string here = fs::current_path().string();
  const auto in_scratch = [&here](const std::string& name) {
    return name.starts_with('/') ? (name == "/" ? here : here + name) : name;
  };
  const auto place_of = [](const std::string& name) { return fs::weakly_canonical(name); };
  for (const row& r : rows) {
    SCOPED_TRACE(r.description);
    make_entries(r.before);
    const auto before = entries();
    errno = 0;
    const std::optional<final_place> place = find_final_place("merged", r.replace);
    EXPECT_EQ(place.has_value(), r.error == 0);
    if (place) {
      EXPECT_EQ(place_of(place->name), place_of(in_scratch(r.name)));
      EXPECT_EQ(place_of(place->directory), place_of(in_scratch(r.directory)));
      EXPECT_EQ(place->replaced.has_value(), r.replaces);
    } else {
      EXPECT_EQ(errno, r.error);
    }
    EXPECT_EQ(entries(), before) << "nothing is left made";
    for (const auto& [name, contents] : before) fs::remove_all(name);
  }
}

TEST_F(OutputFile, TakesTheOwnerAndModeOfTheFileItReplaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the replaced file to another user";
  write_file("merged", "old");
  ASSERT_EQ(::chown("merged", 1234, 5678), 0);
  ASSERT_EQ(::chmod("merged", 0604), 0);
  const std::optional<file_status> replaced = status_of_entry("merged");
  ASSERT_TRUE(replaced);
  {
    output_file output(".", join_prefix);
    write_contents(output, "new");
    ASSERT_TRUE(take_after_replaced_file(output, {.name = "merged", .replaced = replaced}));
    ASSERT_EQ(output.end_writing(), 0);
    ASSERT_EQ(give_final_name(output, "merged", true), naming::named);
  }
  struct stat now {};
  ASSERT_EQ(::lstat("merged", &now), 0);
  EXPECT_EQ(now.st_mode & 07777, 0604U);
  EXPECT_EQ(now.st_uid, 1234U);
  EXPECT_EQ(now.st_gid, 5678U);
  EXPECT_NE(now.st_ino, replaced->identity.index) << "a new file, not the old one rewritten";
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"merged", "new"}}));
}

}  // namespace
