// The join's output file, in-process, in a scratch directory made the current one.
#include "output_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace fs = std::filesystem;

namespace {

// Set by a test to make no-replace renames unsupported, as on some file systems.
bool refuse_no_replace_rename = false;

}  // namespace

// Calls from the core resolve to this definition before the C library's.
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned int flags) {
  // The flags are not looked at, so while this is set every rename that comes through here fails,
  // a replacing one too.
  if (refuse_no_replace_rename) {
    errno = EINVAL;
    return -1;
  }
  using rename_call = int (*)(int, const char*, int, const char*, unsigned int);
  // RTLD_NEXT searches the objects after this one, so the lookup finds the C library's function
  // and not this definition, which would call itself without end. The static keeps the result for
  // later calls.
  static const auto real = reinterpret_cast<rename_call>(::dlsym(RTLD_NEXT, "renameat2"));
  return real(from_dir, from, to_dir, to, flags);
}

namespace {

// Gives each test an empty current directory and a fixed umask, and puts the process-wide state
// back afterwards, since later tests run in the same process.
class OutputFile : public testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the six
    // X's.
    char name[] = "/tmp/quarmel-output-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    scratch_ = name;
    previous_ = fs::current_path();
    fs::current_path(scratch_);
    previous_mask_ = ::umask(027);
  }
  void TearDown() override {
    // Cleared here as well, so that a test that ends early does not leave renames refused for the
    // next one.
    refuse_no_replace_rename = false;
    ::umask(previous_mask_);
    // Leave the directory before it is deleted; otherwise the next SetUp would ask for a current
    // path that no longer exists.
    fs::current_path(previous_);
    fs::remove_all(scratch_);
  }

  // Every entry of the scratch directory: a file by its contents, a link as "-> target",
  // a directory as "<dir>".
  static std::map<std::string, std::string> entries() {
    std::map<std::string, std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(".")) {
      const std::string name = entry.path().filename();
      // Links are tested first because is_directory follows them: a link to a directory would show
      // as "<dir>", and a dangling one would be read as an empty file.
      if (entry.is_symlink()) {
        found[name] = "-> " + fs::read_symlink(entry.path()).string();
      } else if (entry.is_directory()) {
        found[name] = "<dir>";
      } else {
        std::ifstream in(entry.path(), std::ios::binary);
        found[name] = std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    return found;
  }

  static void write_file(const std::string& name, const std::string& contents) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the caller goes on.
    std::ofstream(name, std::ios::binary) << contents;
  }

  // Writes `contents` into a new output file, closes it and names it.
  static naming write_and_name(const std::string& contents, const std::string& name, bool replace) {
    output_file output;
    EXPECT_TRUE(output.is_open());
    EXPECT_EQ(::write(output.get(), contents.data(), contents.size()),
              static_cast<ssize_t>(contents.size()));
    EXPECT_EQ(output.close(), 0);
    // The output object is destroyed on return, so a caller that then lists the directory also
    // sees whether a file that got no name has left its temporary entry behind.
    return give_final_name(output, name, replace);
  }

 private:
  fs::path scratch_;
  fs::path previous_;
  mode_t previous_mask_ = 0;
};

TEST_F(OutputFile, IsNamedOnlyWhenWholeAndGoneOtherwise) {
  {
    output_file output;
    ASSERT_TRUE(output.is_open());
    ASSERT_EQ(::write(output.get(), "abc", 3), 3);
    ASSERT_EQ(entries().size(), 1U) << "written under a temporary name";
    const std::string temporary = entries().begin()->first;
    EXPECT_TRUE(temporary.starts_with(".quarmel-join-")) << temporary;
  }
  // The block above ends the object's life without naming it, so its destructor has run by now.
  EXPECT_TRUE(entries().empty()) << "removed when the object went away unnamed";

  EXPECT_EQ(write_and_name("data", "merged", false), naming::named);
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"merged", "data"}}));
  // With the umask 027 from SetUp, a new file's 0666 becomes 0640. A file left with the 0600 usual
  // for temporary files would fail here.
  EXPECT_EQ(fs::status("merged").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
      << "the mode of a new file under the umask";
}

TEST_F(OutputFile, NamingMeetsWhatIsAlreadyThere) {
  struct row {
    const char* description;
    bool replace;
    bool refuse_no_replace;
    std::map<std::string, std::string> before;
    naming expected;
    std::map<std::string, std::string> after;
  };
  const row rows[] = {
      {"an existing file is kept",
       false,
       false,
       {{"merged", "old"}},
       naming::name_taken,
       {{"merged", "old"}}},
      {"an existing file is replaced",
       true,
       false,
       {{"merged", "old"}},
       naming::named,
       {{"merged", "new"}}},
      {"a dangling link is an entry too",
       false,
       false,
       {{"merged", "-> nowhere"}},
       naming::name_taken,
       {{"merged", "-> nowhere"}}},
      {"a link is replaced, its target kept",
       true,
       false,
       {{"merged", "-> target"}, {"target", "old"}},
       naming::named,
       {{"merged", "new"}, {"target", "old"}}},
      {"a directory is never replaced",
       false,
       false,
       {{"merged", "<dir>"}},
       naming::name_taken,
       {{"merged", "<dir>"}}},
      {"a directory cannot be replaced",
       true,
       false,
       {{"merged", "<dir>"}},
       naming::failed,
       {{"merged", "<dir>"}}},
      {"a hard link stands in for the rename", false, true, {}, naming::named, {{"merged", "new"}}},
      {"and refuses an existing name",
       false,
       true,
       {{"merged", "old"}},
       naming::name_taken,
       {{"merged", "old"}}},
  };
  // The rows share one scratch directory, so each must start from an empty one.
  for (const row& r : rows) {
    SCOPED_TRACE(r.description);
    for (const auto& [name, contents] : r.before) {
      if (contents == "<dir>") {
        fs::create_directory(name);
      } else if (contents.starts_with("-> ")) {
        // Skips the three characters of "-> ", so "-> nowhere" makes a link to "nowhere". The
        // target need not exist yet, which lets "merged" be created before "target".
        fs::create_symlink(contents.substr(3), name);
      } else {
        write_file(name, contents);
      }
    }
    refuse_no_replace_rename = r.refuse_no_replace;
    EXPECT_EQ(write_and_name("new", "merged", r.replace), r.expected);
    refuse_no_replace_rename = false;
    // Compares the whole directory, so a leftover temporary file fails the row just as a wrong
    // "merged" does.
    EXPECT_EQ(entries(), r.after);
    for (const auto& [name, contents] : r.after) fs::remove_all(name);
  }
}

}  // namespace
