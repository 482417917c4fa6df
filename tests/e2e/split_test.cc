// Splitting, end to end: what is printed, the status and every file left behind.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <utility>

#include "platform_config.h"
#include "support/memory_file_system.h"
#include "support/run.h"
#include "support/unprivileged.h"

namespace fs = std::filesystem;

namespace {

// A small ext4 file system on a loop device with `free_bytes` left free, so that a write
// runs into a full disk there; it needs root, mkfs.ext4 and mount. Unmounted at the end.
class small_file_system {
 public:
  // Ends in one of three ways: mounted_ is true and the disk is filled, why_not_ says which tool
  // or step was lacking, or an exception reports that the mounted disk could not be measured or is
  // too small. Callers check why_not() before they use work().
  explicit small_file_system(std::uint64_t free_bytes) {
    const std::optional<fs::path> mkfs = find_program("mkfs.ext4");
    const std::optional<fs::path> mount = find_program("mount");
    umount_ = find_program("umount");
    if (!mkfs || !mount || !umount_) {
      why_not_ = "mkfs.ext4, mount or umount is not on the PATH";
      return;
    }
    const fs::path image = scratch_ / "image";
    write_file(image, "");
    // 2 << 20 is 2097152 bytes, which makes 2048 blocks of the 1024 bytes given to mkfs below.
    // Growing an empty file leaves it sparse, so the image costs little real disk space.
    fs::resize_file(image, 2 << 20);
    fs::create_directory(root_);
    // -F lets mkfs.ext4 work on a plain file instead of a block device. With -m 0 no blocks are
    // held back for root, and without a journal more of the two megabytes is left for files.
    const run_result made = run(mkfs->string(), {"-q", "-F", "-b", "1024", "-m", "0", "-O",
                                                 "^has_journal", image.string()});
    // When mkfs fails, its own result takes the place of the mount's, so the one check below
    // covers both steps and reports the error text of the step that failed.
    const run_result mounted =
        made.status == 0 ? run(mount->string(), {"-o", "loop", image.string(), root_.string()})
                         : made;
    if (mounted.status != 0) {
      why_not_ = "no small file system could be made and mounted (root is needed): " + mounted.err;
      return;
    }
    // Set only once the mount has succeeded, because the destructor unmounts on the strength of
    // this flag.
    mounted_ = true;
    // Made before the free space is measured, so that the block the directory takes is not later
    // missing from free_bytes.
    fs::create_directory(work());
    struct statvfs status {};
    if (::statvfs(root_.c_str(), &status) != 0) throw std::runtime_error("statvfs");
    // f_bavail counts units of f_frsize bytes. Widening it first keeps the product in 64 bits.
    const std::uint64_t available = std::uint64_t{status.f_bavail} * status.f_frsize;
    // Both numbers are unsigned, so without this check the subtraction below would wrap round to a
    // huge filler size.
    if (available < free_bytes) throw std::runtime_error("the small file system is too small");
    // The filler lies beside work(), not in it, so it does not show up in the trees that tests
    // compare. It takes whole blocks: for 300000 free bytes, at most 292 blocks or 299008 bytes
    // stay free.
    write_file(root_ / "filler", std::string(available - free_bytes, 'z'));
  }
  // The body runs before the members are destroyed, so the file system is unmounted while
  // scratch_, which holds both the image and the mount point, still exists.
  ~small_file_system() {
    if (mounted_) run(umount_->string(), {root_.string()});
  }
  // A copy would unmount the same mount point a second time.
  small_file_system(const small_file_system&) = delete;
  small_file_system& operator=(const small_file_system&) = delete;

  /// Makes the filler leave exactly `bytes` free, after what was written there since; false
  /// where it cannot.
  bool leave_free(std::uint64_t bytes) const {
    for (int attempt = 0; attempt < 8; ++attempt) {
      struct statvfs status {};
      if (::statvfs(root_.c_str(), &status) != 0) return false;
      const std::uint64_t available = std::uint64_t{status.f_bfree} * status.f_frsize;
      if (available == bytes) return true;
      const std::uint64_t filler = fs::file_size(root_ / "filler");
      if (available < bytes && filler < bytes - available) return false;
      fs::resize_file(root_ / "filler", available > bytes ? filler + (available - bytes)
                                                          : filler - (bytes - available));
      // The filler is written, not left as a hole.
      write_file(root_ / "filler", std::string(fs::file_size(root_ / "filler"), 'z'));
    }
    return false;
  }

  /// Why there is none, or empty when there is.
  const std::string& why_not() const { return why_not_; }
  /// An empty directory on it.
  fs::path work() const { return root_ / "work"; }

 private:
  // Must stay declared ahead of root_, whose initializer uses it: members are initialized in the
  // order of their declaration.
  scratch_directory scratch_;
  fs::path root_ = scratch_ / "root";
  // Looked up by the constructor along with the other tools, so that nothing is mounted that the
  // destructor could not unmount.
  std::optional<fs::path> umount_;
  bool mounted_ = false;
  std::string why_not_;
};

// A Unix socket bound at `path`, as a server leaves one in a directory; closed at the end.
class listening_socket {
 public:
  explicit listening_socket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    if (fd_ < 0 || name.size() >= sizeof address.sun_path) throw std::runtime_error("socket");
    name.copy(address.sun_path, name.size());
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("bind " + name);
    }
  }
  ~listening_socket() { ::close(fd_); }
  listening_socket(const listening_socket&) = delete;
  listening_socket& operator=(const listening_socket&) = delete;

 private:
  int fd_;
};

TEST(Split, WorkedExampleCutsIntoTheCurrentDirectory) {
  // 15M is 15 * 1048576 = 15728640 bytes. Two such pieces take 31457280 of the 40000000 bytes,
  // which leaves 8542720 for the third.
  const std::string data = random_bytes(40000000);
  for (const std::string& program : both_programs) {
    scratch_directory dir;
    fs::create_directory(dir / "data");
    write_file(dir / "data/hugefile.bin", data);
    // Starting from the tree as it is before the run keeps the input in the expected result, so a
    // split that changed or removed data/hugefile.bin would fail too.
    auto expected = tree(dir.path());
    expected["hugefile.bin.001"] = data.substr(0, 15728640);
    expected["hugefile.bin.002"] = data.substr(15728640, 15728640);
    expected["hugefile.bin.003"] = data.substr(31457280);
    // The input is named through data/, yet the pieces are expected beside that directory, in the
    // one where the program runs.
    const run_result result = run(program, {"-s", "data/hugefile.bin", "15M"}, {dir.path()});
    EXPECT_EQ(result.out,
              "Splitting hugefile.bin into 3 pieces.\n"
              "hugefile.bin.001\t\t\t15728640 bytes\n"
              "hugefile.bin.002\t\t\t15728640 bytes\n"
              "hugefile.bin.003\t\t\t8542720 bytes\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(same_tree(tree(dir.path()), expected));
  }
}

TEST(SplitOnEveryCopyPath, PiecesMatchCoreutilsAndJoinBackAtChunkBoundaries) {
  struct row {
    std::size_t file_size;
    const char* size_text;
    std::size_t piece_size;
    std::string out;
  };
  // The sizes sit at and around 131072 bytes, which is 128k. 131073 and 262143 = 2 * 131071 + 1
  // leave a last piece of a single byte, while 393216 = 3 * 131072 and 600000 = 3 * 200000 divide
  // evenly and must not yield an empty fourth piece.
  const row rows[] = {
      {131073, "131072b", 131072,
       "Splitting f into 2 pieces.\nf.001\t\t\t131072 bytes\nf.002\t\t\t1 bytes\n"},
      {262143, "131071b", 131071,
       "Splitting f into 3 pieces.\nf.001\t\t\t131071 bytes\nf.002\t\t\t131071 bytes\n"
       "f.003\t\t\t1 bytes\n"},
      {393216, "128k", 131072,
       "Splitting f into 3 pieces.\nf.001\t\t\t131072 bytes\nf.002\t\t\t131072 bytes\n"
       "f.003\t\t\t131072 bytes\n"},
      {200001, "200000b", 200000,
       "Splitting f into 2 pieces.\nf.001\t\t\t200000 bytes\nf.002\t\t\t1 bytes\n"},
      {600000, "200000b", 200000,
       "Splitting f into 3 pieces.\nf.001\t\t\t200000 bytes\nf.002\t\t\t200000 bytes\n"
       "f.003\t\t\t200000 bytes\n"},
  };
  for (const row& r : rows) {
    const std::string data = random_bytes(r.file_size, static_cast<std::uint32_t>(r.file_size));
    scratch_directory ours;
    scratch_directory theirs;
    write_file(ours / "f", data);
    write_file(theirs / "f", data);
    // quarmex splits and quarmel joins below, so each row also shows that one program can read the
    // pieces of the other.
    const run_result split = run(quarmex, {"-s", "f", r.size_text}, {ours.path()});
    EXPECT_EQ(split.out, r.out) << r.size_text;
    EXPECT_EQ(split.status, 0);
    cut_with_coreutils(theirs.path(), "f", data, r.piece_size);
    EXPECT_TRUE(same_tree(tree(ours.path()), tree(theirs.path())))
        << r.file_size << ' ' << r.size_text;

    // With the original still there, the comparison after the join could succeed on bytes that the
    // join had not written.
    fs::remove(ours / "f");
    const run_result join = run(quarmel, {"-j", "f.001"}, {ours.path()});
    EXPECT_EQ(join.status, 0) << join.out << join.err;
    EXPECT_TRUE(same_bytes(read_file(ours / "f"), data)) << r.file_size;
  }
}

TEST(Split, RefusesBeforeCreatingAnything) {
  struct row {
    std::string input;  // a file of input_size bytes, unless it is named so as to be absent
    std::size_t input_size;
    const char* size_text;
    std::string out;
    std::string err;
  };
  const std::string same_size =
      "Splitted filesize is same as size of the filename!\nTry using cp(1) instead...\n";
  const std::string zero_size = "Piece size must be at least one byte!\n";
  const row rows[] = {
      {"f", 0, "1b", same_size, ""},
      {"f", 100, "100b", same_size, ""},
      {"f", 100, "4096M", same_size, ""},
      {"f", 100, "-1M", same_size, ""},
      {"f", 100, "0b", zero_size, ""},
      {"f", 100, "M", zero_size, ""},
      // The hint's sizes: the smallest, in the largest unit it is whole in, then rounded up
      // to whole units while they still cut the file.
      {"f", 1000, "1b",
       "You will be ending up with over 1000 files, and I cannot handle more than 999... Perhaps "
       "you could choose a bigger output size?\n",
       "hint: the smallest size that makes at most 999 pieces is 2b\n"},
      {"f", 5242880, "1MB",
       "You will be ending up with over 5242880 files, and I cannot handle more than 999... "
       "Perhaps you could choose a bigger output size?\n",
       "warning: 1MB is read as 1 bytes: a size is digits and one unit letter\n"
       "hint: 1MB is 1 bytes here; 1 000 000 bytes is 1000000b, 1 MiB is 1M\n"
       "hint: the smallest size that makes at most 999 pieces is 5249b (rounded up: 6k, 1M)\n"},
      {"f", std::size_t{3} * 999 * 1024, "1k",
       "You will be ending up with over 2997 files, and I cannot handle more than 999... "
       "Perhaps you could choose a bigger output size?\n",
       "hint: the smallest size that makes at most 999 pieces is 3k (rounded up: 1M)\n"},
      {"f", 15, "15MB", same_size,
       "warning: 15MB is read as 15 bytes: a size is digits and one unit letter\n"
       "hint: 15MB is 15 bytes here; 15 000 000 bytes is 15000000b, 15 MiB is 15M\n"},
      {"f", 100, "xK", zero_size,
       "warning: xK is read as 0 bytes: a size is digits and one unit letter\n"},
      {"absent", 0, "1b", "", "error opening input file: No such file or directory\n"},
      {"directory", 0, "1b", "", "error opening input file: Is a directory\n"},
      {std::string(300, 'n'), 0, "1b", "", "error opening input file: File name too long\n"},
  };
  for (const std::string& program : both_programs) {
    for (const row& r : rows) {
      scratch_directory dir;
      write_file(dir / "f", std::string(r.input_size, 'x'));
      fs::create_directory(dir / "directory");
      write_file(dir / "directory/inside", "so that the directory has a size");
      const auto before = tree(dir.path());
      const run_result result = run(program, {"-s", r.input, r.size_text}, {dir.path()});
      EXPECT_EQ(result.out, r.out) << r.input << ' ' << r.size_text;
      EXPECT_EQ(result.err, r.err) << r.input << ' ' << r.size_text;
      EXPECT_EQ(result.status, 1);
      EXPECT_TRUE(same_tree(tree(dir.path()), before)) << r.input << ' ' << r.size_text;
    }
  }
}

TEST(Split, WarnsOfASizeReadOnlyUpToItsFirstCharacterThatIsNoDigit) {
  struct row {
    const char* size_text;
    std::string out;
    std::string err;
    int status;
    std::vector<std::string> pieces;  // f.001, f.002, ... of the file 0123456789
  };
  const std::string three_pieces =
      "Splitting f into 3 pieces.\nf.001\t\t\t4 bytes\nf.002\t\t\t4 bytes\nf.003\t\t\t2 bytes\n";
  const row rows[] = {
      {"4MB",
       three_pieces,
       "warning: 4MB is read as 4 bytes: a size is digits and one unit letter\n"
       "hint: 4MB is 4 bytes here; 4 000 000 bytes is 4000000b, 4 MiB is 4M\n",
       0,
       {"0123", "4567", "89"}},
      {"5MiB",
       "Splitting f into 2 pieces.\nf.001\t\t\t5 bytes\nf.002\t\t\t5 bytes\n",
       "warning: 5MiB is read as 5 bytes: a size is digits and one unit letter\n"
       "hint: 5MiB is 5 bytes here; 5 MiB is 5M\n",
       0,
       {"01234", "56789"}},
      {"0.5k",
       "Piece size must be at least one byte!\n",
       "warning: 0.5k is read as 0 bytes: a size is digits and one unit letter\n",
       1,
       {}},
      {"4kB",
       three_pieces,
       "warning: 4kB is read as 4 bytes: a size is digits and one unit letter\n"
       "hint: 4kB is 4 bytes here; 4 000 bytes is 4000b, 4 KiB is 4k\n",
       0,
       {"0123", "4567", "89"}},
      {"4GB",
       three_pieces,
       "warning: 4GB is read as 4 bytes: a size is digits and one unit letter\n"
       "hint: 4GB is 4 bytes here; 4 000 000 000 bytes is 4000000000b, 4 GiB is 4096M\n",
       0,
       {"0123", "4567", "89"}},
      {"5KiB",
       "Splitting f into 2 pieces.\nf.001\t\t\t5 bytes\nf.002\t\t\t5 bytes\n",
       "warning: 5KiB is read as 5 bytes: a size is digits and one unit letter\n"
       "hint: 5KiB is 5 bytes here; 5 KiB is 5k\n",
       0,
       {"01234", "56789"}},
      {" +4b", three_pieces, "", 0, {"0123", "4567", "89"}},
  };
  for (const std::string& program : both_programs) {
    for (const row& r : rows) {
      scratch_directory dir;
      write_file(dir / "f", "0123456789");
      auto expected = tree(dir.path());
      for (std::size_t index = 0; index < r.pieces.size(); ++index) {
        expected["f.00" + std::to_string(index + 1)] = r.pieces[index];
      }
      const run_result result = run(program, {"-s", "f", r.size_text}, {dir.path()});
      EXPECT_EQ(result.out, r.out) << r.size_text;
      EXPECT_EQ(result.err, r.err) << r.size_text;
      EXPECT_EQ(result.status, r.status) << r.size_text;
      EXPECT_TRUE(same_tree(tree(dir.path()), expected)) << r.size_text;
    }
  }
}

TEST(Split, RefusesAPieceNameThatLeadsToTheInput) {
  struct row {
    const char* input;
    const char* piece;  // a link to the input, under a piece name in the current directory
    bool symbolic;
  };
  // 300 bytes in pieces of 100 need f.001 to f.003. The first row puts the link under the last of
  // these names and still expects no f.001, so all names have to be checked before the first piece
  // is written. In the last row a hard link has no target path to follow, so the files themselves
  // must be compared, not their names.
  const row rows[] = {
      {"f", "f.003", true},
      {"data/f", "f.001", true},
      {"data/f", "f.002", false},
  };
  for (const std::string& program : both_programs) {
    for (const row& r : rows) {
      scratch_directory dir;
      fs::create_directory(dir / "data");
      write_file(dir / r.input, random_bytes(300));
      if (r.symbolic) {
        // The target is stored as the relative text and resolved from the directory that holds the
        // link, so data/f leads to the input from there. The hard link below needs the full path
        // of an existing file instead.
        fs::create_symlink(r.input, dir / r.piece);
      } else {
        fs::create_hard_link(dir / r.input, dir / r.piece);
      }
      const auto before = tree(dir.path());
      const run_result result = run(program, {"-s", r.input, "100b"}, {dir.path()});
      EXPECT_EQ(result.out, std::string(r.piece) + " is the input file itself! Aborting...\n")
          << r.input << ' ' << r.piece;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 1);
      // This also shows that the input was not emptied through the link.
      EXPECT_TRUE(same_tree(tree(dir.path()), before)) << r.input << ' ' << r.piece;
    }
  }
}

TEST(SplitOnEveryCopyPath, CutsIntoAtMostNineHundredNinetyNinePieces) {
  scratch_directory ours;
  scratch_directory theirs;
  const std::string data = random_bytes(999);
  write_file(ours / "f", data);
  write_file(theirs / "f", data);
  // Past the last number a join takes: no split can have left it for one.
  write_file(ours / "f.1000", "not a piece");
  write_file(theirs / "f.1000", "not a piece");
  cut_with_coreutils(theirs.path(), "f", data, 1);
  const run_result result = run(quarmex, {"-s", "f", "1b"}, {ours.path()});
  EXPECT_TRUE(
      result.out.starts_with("Splitting f into 999 pieces.\nf.001\t\t\t1 bytes\n"
                             "f.002\t\t\t1 bytes\n"))
      << result.out.substr(0, 100);
  EXPECT_TRUE(result.out.ends_with("f.998\t\t\t1 bytes\nf.999\t\t\t1 bytes\n"));
  // One heading and 999 piece lines make 1000 line ends.
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1000);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(same_tree(tree(ours.path()), tree(theirs.path())));
}

// Splits the input f into pieces of 200000 bytes in `options.directory`, where a piece
// cannot be written, and checks that the split stops there and names nothing: what was in
// the directory stays as it was, an earlier set of pieces byte for byte.
void expect_split_stopped(const fs::path& input, const run_options& options, const std::string& out,
                          const std::string& err) {
  const auto expected = tree(options.directory);
  const run_result result = run(quarmex, {"-s", input.string(), "200000b"}, options);
  EXPECT_EQ(result.out, out);
  EXPECT_EQ(result.err, err);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(same_tree(tree(options.directory), expected));
}

const std::string first_lines = "Splitting f into 3 pieces.\nf.001\t\t\t200000 bytes\n";
const std::string second_line = "f.002\t\t\t200000 bytes\n";
const std::string third_line = "f.003\t\t\t50000 bytes\n";

// An earlier split's pieces of the same name, which a failed split keeps as they were.
void write_an_old_set(const fs::path& dir) {
  for (const char* name : {"f.001", "f.002", "f.003"}) {
    if (!fs::exists(fs::symlink_status(dir / name))) {
      write_file(dir / name, std::string("an earlier split's ") + name);
    }
  }
}

TEST(SplitOnEveryCopyPath, StopsAtAPieceThatCannotBeWrittenAndNamesNothing) {
  struct row {
    const char* what;
    void (*set_up)(const fs::path& dir);  // puts something under a piece's name
    run_options options;
    std::string out;
    std::string err;
  };
  const auto nothing = [](const fs::path&) {};
  const row rows[] = {
      {"directory",
       [](const fs::path& dir) { fs::create_directory(dir / "f.002"); },
       {},
       first_lines,
       "error opening output file: Is a directory\n"},
      {"a link to a directory",
       [](const fs::path& dir) {
         fs::create_directory(dir / "elsewhere");
         fs::create_directory_symlink("elsewhere", dir / "f.002");
       },
       {},
       first_lines,
       "error opening output file: Is a directory\n"},
      {"full device",
       [](const fs::path& dir) { fs::create_symlink("/dev/full", dir / "f.002"); },
       {},
       first_lines + second_line,
       "error writing output file: No space left on device\n"},
      {"no space as the fault shim has it",
       nothing,
       {.environment = {"QUARMEL_SHIM_WRITE=nospace"}},
       first_lines,
       "error writing output file: No space left on device\n"},
      {"no space for the second piece",
       nothing,
       {.environment = {"QUARMEL_SHIM_WRITE=nospace", "QUARMEL_SHIM_WRITE_TO=#2"}},
       first_lines + second_line,
       "error writing output file: No space left on device\n"},
      {"file size limit",
       nothing,
       {.file_size_limit = 150000},
       first_lines,
       "error writing output file: File too large\n"},
      {"failed close",
       nothing,
       {.environment = {"QUARMEL_SHIM_CLOSE_FAILS=#2"}},
       first_lines + second_line,
       "error writing output file: Input/output error\n"},
      // The file the link leads to is replaced only once every piece is whole.
      {"a link under the second piece's name, the third piece failing",
       [](const fs::path& dir) {
         write_file(dir / "target", "the user's file");
         fs::create_symlink("target", dir / "f.002");
       },
       {.environment = {"QUARMEL_SHIM_CLOSE_FAILS=#3"}},
       first_lines + second_line + third_line,
       "error writing output file: Input/output error\n"},
      // One error, the first in piece order, though the later piece is refused first.
      {"no space for the first piece, a directory under the third's name",
       [](const fs::path& dir) { fs::create_directory(dir / "f.003"); },
       {.environment = {"QUARMEL_SHIM_WRITE=nospace", "QUARMEL_SHIM_WRITE_TO=#1"}},
       first_lines,
       "error writing output file: No space left on device\n"},
  };
  scratch_directory input;
  write_file(input / "f", random_bytes(450000));
  for (const bool over_an_old_set : {false, true}) {
    for (const bool unnamed : {true, false}) {
      for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.what) + (over_an_old_set ? ", over an old set" : "") +
                     (unnamed ? "" : ", under hidden names"));
        scratch_directory scratch;
        run_options options = r.options;
        options.directory = scratch.path();
        if (!unnamed) options.environment.push_back(refusing("tmpfile"));
        r.set_up(options.directory);
        if (over_an_old_set) write_an_old_set(options.directory);
        expect_split_stopped(input / "f", options, r.out, r.err);
      }
    }
  }
}

// A piece name that is free takes one look-up as its piece is begun: nothing there to
// follow, to write in place or to replace. The syncs and the naming of the last piece,
// logged in the same file, come once every piece is begun.
TEST(Split, LooksUpEachFreePieceNameOnceAsItIsBegun) {
  scratch_directory dir;
  scratch_directory elsewhere;
  write_file(dir / "f", random_bytes(450000));
  const fs::path log = elsewhere / "log";
  const run_result result = run(quarmex, {"-s", "f", "200000b"},
                                {.directory = dir.path(),
                                 .environment = {"QUARMEL_SHIM_NAME_LOOKUPS=" + log.string(),
                                                 "QUARMEL_SHIM_SYNCS=" + log.string()}});
  EXPECT_EQ(result.out, first_lines + second_line + third_line);
  EXPECT_EQ(result.status, 0);
  const std::vector<std::string> lines = lines_of_file(log);
  const auto begun_until = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("sync ") || (line.starts_with("name ") && line.ends_with(" f.003"));
  });
  ASSERT_NE(begun_until, lines.end()) << "no piece was named";
  for (const char* name : {"f.001", "f.002", "f.003"}) {
    EXPECT_EQ(std::count(lines.begin(), begun_until, name), 1) << name;
  }
}

// A piece whose data its disk could not write, as its sync at the end tells, stops the split
// before anything is named, whichever piece it is; the pieces are synced together. Memory
// has nothing to sync (the parallel split's tests show that).
TEST(SplitOnEveryCopyPath, ASyncThatFailsNamesNothing) {
  scratch_directory input;
  write_file(input / "f", random_bytes(450000));
  constexpr long tmpfs_magic = 0x01021994;
  struct statfs file_system {};
  if (::statfs(input.path().c_str(), &file_system) == 0 && file_system.f_type == tmpfs_magic) {
    GTEST_SKIP() << "the temporary directory is memory, where nothing is synced";
  }
  // Every piece is listed: the syncs come once all are written.
  const std::string every_line = first_lines + second_line + third_line;
  for (const char* failing : {"#1", "#3", "*"}) {
    for (const bool over_an_old_set : {false, true}) {
      for (const bool unnamed : {true, false}) {
        std::string what = std::string("the sync of ") + failing;
        what += " fails";
        if (over_an_old_set) what += ", over an old set";
        if (!unnamed) what += ", under hidden names";
        SCOPED_TRACE(what);
        scratch_directory scratch;
        run_options options{.directory = scratch.path(),
                            .environment = {std::string("QUARMEL_SHIM_SYNC_FAILS=") + failing}};
        if (!unnamed) options.environment.push_back(refusing("tmpfile"));
        if (over_an_old_set) write_an_old_set(options.directory);
        expect_split_stopped(input / "f", options, every_line,
                             "error writing output file: Input/output error\n");
      }
    }
  }
}

// Every piece is held until all are named: a low limit of open files, raised where the
// hard limit allows and otherwise met by setting finished pieces aside under hidden names,
// makes the split slower, never failed, down to the limit that leaves room for the input
// and one piece beside the standard streams.
TEST(SplitOnEveryCopyPath, ALowLimitOfOpenFilesStillGivesTheWholeSet) {
  const std::string data = random_bytes(30 * 10000 + 1);
  for (const std::pair<std::uint64_t, std::uint64_t>& limit :
       {std::pair<std::uint64_t, std::uint64_t>{10, 10}, {10, 4096}, {5, 5}}) {
    for (const bool unnamed : {true, false}) {
      SCOPED_TRACE("limit " + std::to_string(limit.first) + " of " + std::to_string(limit.second) +
                   (unnamed ? "" : ", under hidden names"));
      scratch_directory dir;
      write_file(dir / "f", data);
      write_an_old_set(dir.path());
      std::vector<std::string> environment;
      if (!unnamed) environment.push_back(refusing("tmpfile"));
      const run_result result =
          run(quarmex, {"-s", "f", "10000b"},
              {.directory = dir.path(), .environment = environment, .open_file_limit = limit});
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 0);
      std::map<std::string, std::string> expected = {{"f", data}};
      for (int number = 1; number <= 31; ++number) {
        char name[8];
        std::snprintf(name, sizeof name, "f.%03d", number);
        expected[name] = data.substr(static_cast<std::size_t>(number - 1) * 10000, 10000);
      }
      EXPECT_TRUE(same_tree(tree(dir.path()), expected));
    }
  }
}

// A descriptor can run out after the split counted what it needs (another thread of a
// library, a descriptor the caller left open): making the second piece fails for the lack
// of one, and the split waits for a piece being written or closes the first, finished, until
// it is named, then goes on.
TEST(SplitOnEveryCopyPath, APieceThatFindsNoDescriptorWaitsForOne) {
  constexpr std::size_t piece = std::size_t{1} << 20;
  const std::string data = random_bytes(3 * piece);
  // One piece at a time on a disk told apart from nothing, and as many as this disk takes.
  for (const bool one_stream : {true, false}) {
    SCOPED_TRACE(one_stream ? "one stream" : "as the disk allows");
    scratch_directory dir;
    write_file(dir / "f", data);
    std::vector<std::string> environment = {"QUARMEL_SHIM_NO_DESCRIPTOR_AT=2"};
    if (one_stream) environment.emplace_back("QUARMEL_SHIM_SYSFS=hidden");
    const run_result result =
        run(quarmex, {"-s", "f", "1M"}, {.directory = dir.path(), .environment = environment});
    EXPECT_EQ(result.out,
              "Splitting f into 3 pieces.\nf.001\t\t\t1048576 bytes\n"
              "f.002\t\t\t1048576 bytes\nf.003\t\t\t1048576 bytes\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(same_tree(tree(dir.path()), {{"f", data},
                                             {"f.001", data.substr(0, piece)},
                                             {"f.002", data.substr(piece, piece)},
                                             {"f.003", data.substr(2 * piece)}}));
  }
}

// 450000 bytes, dense, or with a hole of 16 KiB at its start, on a disk with room for
// 300 KiB: where every byte surely takes room (ext4), the run that cannot fit is refused
// before anything is written; where a hole may save room it goes on, and the lack of room
// is explained after the error. An old set or an old joined file holds its room until the
// new one replaces it.
TEST(FullDiskOnEveryCopyPath, IsExplainedAndARunThatSurelyCannotFitIsRefusedFirst) {
  if (!QUARMEL_HAVE_LINUX_MEDIUM) GTEST_SKIP() << "built without the file system's room";
  struct row {
    const char* what;
    bool join;
    bool sparse;
    bool over_old;
    std::string hint;
  };
  const std::string pieces_need = "hint: the pieces need 439.5 KiB here; 300.0 KiB was free";
  const std::string f_needs = "hint: f needs 439.5 KiB here; 300.0 KiB was free";
  const std::string old_set =
      ", and the earlier set f.001-f.002 holds 195.4 KiB until it is replaced";
  const std::string old_f = ", and the earlier f holds 195.4 KiB until it is replaced";
  const row rows[] = {
      {"a split", false, false, false, pieces_need + "\n"},
      {"a split over an old set", false, false, true, pieces_need + old_set + "\n"},
      {"a split of a sparse file", false, true, false, pieces_need + "\n"},
      {"a split of a sparse file over an old set", false, true, true, pieces_need + old_set + "\n"},
      {"a join", true, false, false, f_needs + "\n"},
      {"a join over an old file", true, false, true, f_needs + old_f + "\n"},
      {"a join of sparse pieces", true, true, false, f_needs + "\n"},
      {"a join of sparse pieces over an old file", true, true, true, f_needs + old_f + "\n"},
  };
  const std::string join_summary = "Creating merged file `f`.\nComplete size: 450000 in 3 files.\n";
  const std::string no_space = "error writing output file: No space left on device\n";
  const std::string data = random_bytes(450000);
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const small_file_system small(400000);
    if (!small.why_not().empty()) GTEST_SKIP() << small.why_not();
    scratch_directory input;
    write_file(input / "f", data);
    if (r.sparse) {
      fs::resize_file(input / "f", 0);
      fs::resize_file(input / "f", 16384);
      std::FILE* file = std::fopen((input / "f").c_str(), "ab");
      ASSERT_NE(file, nullptr);
      ASSERT_EQ(std::fwrite(data.data() + 16384, 1, data.size() - 16384, file),
                data.size() - 16384);
      ASSERT_EQ(std::fclose(file), 0);
    }
    if (r.over_old && r.join) {
      write_file(small.work() / "f", std::string(200000, 'o'));
    } else if (r.over_old) {
      write_file(small.work() / "f.001", std::string(100000, 'o'));
      write_file(small.work() / "f.002", std::string(100000, 'o'));
    }
    // The pieces of a join lie elsewhere, on another file system.
    if (r.join) fs::create_directory_symlink(input.path(), small.work() / "p");
    ASSERT_TRUE(small.leave_free(std::uint64_t{300} * 1024));
    // Where the run makes ext4 look like a file system that may clone, nothing is sure.
    const bool refused_first = !r.sparse && reads_and_writes_in(small.work());
    const std::string err = (refused_first ? "" : no_space) + r.hint;
    run_options options{.directory = small.work()};
    if (!r.join) {
      expect_split_stopped(input / "f", options,
                           refused_first ? "Not enough room for the pieces here! Aborting...\n"
                                         : first_lines + second_line,
                           err);
      continue;
    }
    ASSERT_EQ(run(quarmex, {"-s", "f", "200000b"}, {input.path()}).status, 0);
    fs::remove(input / "f");
    const auto expected = tree(small.work());
    const run_result result = run(quarmex, {r.over_old ? "-J" : "-j", "p/f.001"}, options);
    EXPECT_EQ(result.out,
              join_summary + (refused_first ? "Not enough room for f here! Aborting...\n"
                                            : "Processing file `p/f.001'...\n"
                                              "Processing file `p/f.002'...\n"));
    EXPECT_EQ(result.err, err);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(same_tree(tree(small.work()), expected));
  }
}

// A piece name that leads to standard output or error, or to where a piece before it is
// named, is refused where it is begun, and nothing is named.
TEST(SplitOnEveryCopyPath, RefusesAPieceNameThatLeadsToAFileItWrites) {
  struct row {
    const char* what;
    std::string shell_command;  // $0 is the program
    void (*set_up)(const fs::path& dir);
    std::string out;                          // where the shell command leaves standard output
    std::map<std::string, std::string> made;  // besides f and what the setup made
  };
  const std::string data = random_bytes(3000);
  const std::string announce = "Splitting f into 3 pieces.\n";
  const std::string first = "f.001\t\t\t1024 bytes\n";
  const std::string second = "f.002\t\t\t1024 bytes\n";
  const auto nothing = [](const fs::path&) {};
  const row rows[] = {
      {"standard output",
       "exec \"$0\" \"$@\" > f.002",
       nothing,
       "",
       {{"f.002", announce + first + "f.002 leads to a file this split writes! Aborting...\n"}}},
      {"standard error",
       "exec \"$0\" \"$@\" 2> f.003",
       nothing,
       announce + first + second + "f.003 leads to a file this split writes! Aborting...\n",
       {{"f.003", ""}}},
      {"a link to the piece before",
       "exec \"$0\" \"$@\"",
       [](const fs::path& dir) { fs::create_symlink("f.001", dir / "f.002"); },
       announce + first + "f.002 leads to a file this split writes! Aborting...\n",
       {}},
      {"a link to the piece before, by its whole path",
       "exec \"$0\" \"$@\"",
       [](const fs::path& dir) { fs::create_symlink(dir / "f.001", dir / "f.002"); },
       announce + first + "f.002 leads to a file this split writes! Aborting...\n",
       {}},
      {"a hard link to an earlier piece",
       "exec \"$0\" \"$@\"",
       [](const fs::path& dir) {
         write_file(dir / "f.001", "an earlier split's piece");
         fs::create_hard_link(dir / "f.001", dir / "f.003");
       },
       announce + first + second + "f.003 leads to a file this split writes! Aborting...\n",
       {}},
  };
  for (const std::string& program : both_programs) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.what) + ' ' + program);
      scratch_directory dir;
      write_file(dir / "f", data);
      r.set_up(dir.path());
      auto expected = tree(dir.path());
      for (const auto& [name, contents] : r.made) expected[name] = contents;
      const run_result result =
          run("/bin/sh", {"-c", r.shell_command, program, "-s", "f", "1K"}, {dir.path()});
      EXPECT_EQ(result.out, r.out);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 1);
      EXPECT_TRUE(same_tree(tree(dir.path()), expected));
    }
  }
}

// Where opening a piece's name for writing would be refused, the split is refused there,
// at the same point of its list, and names nothing; run as a user without privileges.
TEST(SplitOnEveryCopyPath, IsRefusedWhereThePiecesNameMayNotBeWritten) {
  if (const std::string why = why_no_unprivileged_runs(); !why.empty()) GTEST_SKIP() << why;
  struct row {
    const char* what;
    void (*set_up)(const fs::path& dir);  // dir is the unprivileged user's, f in it
    std::string out;
  };
  const row rows[] = {
      {"a piece the user may not write",
       [](const fs::path& dir) {
         write_an_old_set(dir);
         for (const char* name : {"f.001", "f.002", "f.003"}) give_to_unprivileged_user(dir / name);
         fs::permissions(dir / "f.002",
                         fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       },
       first_lines},
      {"a directory the user may not write in",
       [](const fs::path& dir) {
         fs::permissions(dir,
                         fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                         fs::perm_options::remove);
       },
       "Splitting f into 3 pieces.\n"},
      // Its old pieces are the user's and may be written; they are replaced by new files,
      // which the directory must take.
      {"an old set the user may write, in a directory the user may not write in",
       [](const fs::path& dir) {
         write_an_old_set(dir);
         for (const char* name : {"f.001", "f.002", "f.003"}) give_to_unprivileged_user(dir / name);
         fs::permissions(dir,
                         fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                         fs::perm_options::remove);
       },
       "Splitting f into 3 pieces.\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scratch_directory scratch;
    const fs::path dir = scratch / "work";
    fs::create_directory(dir);
    write_file(dir / "f", random_bytes(450000));
    give_to_unprivileged_user(dir);
    give_to_unprivileged_user(dir / "f");
    r.set_up(dir);
    const auto expected = tree(dir);
    const run_result result = run_unprivileged(quarmex, {"-s", "f", "200000b"}, {.directory = dir});
    EXPECT_EQ(result.out, r.out);
    EXPECT_EQ(result.err, "error opening output file: Permission denied\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(same_tree(tree(dir), expected));
    fs::permissions(dir, fs::perms::owner_all);
  }
}

// Naming a piece over an old one replaces it as -J replaces a file: a link is followed and
// the file it leads to replaced, the link staying; the new piece keeps the old one's
// permission bits and owner, but not its set-user-ID or set-group-ID bit nor its file
// capabilities, which the new content never had.
TEST(SplitOnEveryCopyPath, ReplacesAnOldSetAsAJoinReplacesAFile) {
  scratch_directory dir;
  const std::string data = random_bytes(450000);
  write_file(dir / "f", data);
  write_an_old_set(dir.path());
  write_file(dir / "target", "the user's file");
  fs::remove(dir / "f.002");
  fs::create_symlink("target", dir / "f.002");
  fs::permissions(dir / "f.001", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(dir / "target",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::permissions(dir / "f.003", fs::perms::owner_all | fs::perms::set_uid | fs::perms::set_gid |
                                     fs::perms::group_exec);
  const bool as_root = tests_run_as_root();
  if (as_root) {
    EXPECT_EQ(::chown((dir / "f.001").c_str(), unprivileged_user(), unprivileged_group()), 0);
  }
  const std::optional<fs::path> setcap = find_program("setcap");
  const bool capability =
      as_root && setcap &&
      run(setcap->string(), {"cap_net_raw+ep", (dir / "f.003").string()}).status == 0;
  const run_result result = run(quarmex, {"-s", "f", "200000b"}, {dir.path()});
  EXPECT_EQ(result.out, first_lines + second_line + third_line);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(same_tree(tree(dir.path()), {{"f", data},
                                           {"f.001", data.substr(0, 200000)},
                                           {"f.002", "-> target"},
                                           {"target", data.substr(200000, 200000)},
                                           {"f.003", data.substr(400000)}}));
  EXPECT_EQ(fs::status(dir / "f.001").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir / "target").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(fs::status(dir / "f.003").permissions(), fs::perms::owner_all | fs::perms::group_exec);
  if (as_root) {
    struct stat status {};
    ASSERT_EQ(::stat((dir / "f.001").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, unprivileged_user());
    EXPECT_EQ(status.st_gid, unprivileged_group());
  }
  if (capability) {
    EXPECT_LT(::getxattr((dir / "f.003").c_str(), "security.capability", nullptr, 0), 0);
    EXPECT_EQ(errno, ENODATA);
  } else if (as_root) {
    ADD_FAILURE() << "setcap could not give a file capabilities: install libcap2-bin";
  }
}

// A piece larger than the pieces' file system holds in one file is refused before anything
// is written, where the file system's answer is to be believed, as the fault shim makes it
// answer: any answer but 32 bits, and 32 where the file system is FAT, which holds at most
// 4 GiB - 1 bytes in a file. glibc answers 32 for every file system it does not know, which
// refuses nothing, nor does it where the build cannot ask for the file system's type. The
// input is large and sparse, and f.001 leads to it: a split the size lets through stops at
// that, before it writes anything.
TEST(Split, RefusesPiecesLargerThanTheFileSystemHoldsInAFileWhereItTells) {
  struct row {
    const char* what;
    std::string size;
    std::uint64_t input_size;
    std::vector<std::string> environment;
    std::string out;
  };
  const std::string fat = "QUARMEL_SHIM_FS_TYPE=0x4d44";
  const std::string fits = "f.001 is the input file itself! Aborting...\n";
  const row rows[] = {
      {"a piece one byte too large",
       "1048576b",
       3 << 20,
       {"QUARMEL_SHIM_FILESIZEBITS=20"},
       "Pieces of 1048576 bytes do not fit here: a file holds at most 1048575 bytes on this file "
       "system.\n"},
      {"the largest piece", "1048575b", 3 << 20, {"QUARMEL_SHIM_FILESIZEBITS=20"}, fits},
      {"FAT's limit",
       "4096M",
       std::uint64_t{5} << 30,
       {"QUARMEL_SHIM_FILESIZEBITS=32", fat},
       QUARMEL_HAVE_STATFS_TYPE ? "Pieces of 4294967296 bytes do not fit here: a file holds at "
                                  "most 4294967295 bytes on this file system.\n"
                                : fits},
      {"FAT's largest file",
       "4294967295b",
       std::uint64_t{5} << 30,
       {"QUARMEL_SHIM_FILESIZEBITS=32", fat},
       fits},
      {"glibc's answer for a file system it does not know",
       "4096M",
       std::uint64_t{5} << 30,
       {"QUARMEL_SHIM_FILESIZEBITS=32"},
       fits},
  };
  for (const std::string& program : both_programs) {
    for (const row& r : rows) {
      SCOPED_TRACE(program + ": " + r.what);
      scratch_directory dir;
      write_file(dir / "f", "");
      fs::resize_file(dir / "f", r.input_size);
      fs::create_symlink("f", dir / "f.001");
      const run_result result = run(program, {"-s", "f", r.size},
                                    {.directory = dir.path(), .environment = r.environment});
      EXPECT_EQ(result.out, r.out);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(sizes_in(dir.path()), (std::map<std::string, std::uintmax_t>{
                                          {"f", r.input_size}, {"f.001", r.input_size}}));
    }
  }
  // The largest piece is cut.
  scratch_directory dir;
  const std::string data = random_bytes(3 << 20);
  write_file(dir / "f", data);
  const run_result fits_here =
      run(quarmex, {"-s", "f", "1048575b"},
          {.directory = dir.path(), .environment = {"QUARMEL_SHIM_FILESIZEBITS=20"}});
  EXPECT_EQ(fits_here.status, 0) << fits_here.out << fits_here.err;
  EXPECT_EQ(read_file(dir / "f.001"), data.substr(0, 1048575));
}

// On tmpfs, which glibc answers 32 bits for as for every file system it does not know,
// pieces of 4 GiB are not refused: the split stops only at f.001, which leads to the input.
TEST(Split, RefusesNoPieceOfFourGiBOnTmpfs) {
  memory_file_system tmpfs;
  if (!tmpfs.why_not().empty()) GTEST_SKIP() << tmpfs.why_not();
  const std::uint64_t size = std::uint64_t{5} << 30;
  for (const std::string& program : both_programs) {
    SCOPED_TRACE(program);
    write_file(tmpfs / "f", "");
    fs::resize_file(tmpfs / "f", size);
    fs::create_symlink("f", tmpfs / "f.001");
    const run_result result = run(program, {"-s", "f", "4096M"}, {tmpfs.path()});
    EXPECT_EQ(result.out, "f.001 is the input file itself! Aborting...\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(sizes_in(tmpfs.path()),
              (std::map<std::string, std::uintmax_t>{{"f", size}, {"f.001", size}}));
    fs::remove(tmpfs / "f");
    fs::remove(tmpfs / "f.001");
  }
}

// An input whose size shows only as it is read is refused for what it is, before anything
// is made: standard input as "-", a pipe, a FIFO, a socket, a device of characters. A
// directory is said to be one whatever the piece size.
TEST(Split, RefusesAnInputWhoseSizeCannotBeKnown) {
  const std::optional<fs::path> sh = find_program("sh");
  if (!sh) GTEST_SKIP() << "sh is not on the PATH";
  struct row {
    const char* what;
    std::string command;  // run by sh in the scratch directory, the program being $0
    std::string out;
    std::string err;
  };
  const auto unknown = [](const std::string& what) {
    return "The size of " + what + " cannot be known: only a file or a disk can be split.\n";
  };
  const row rows[] = {
      {"standard input", "\"$0\" -s - 1M < f", unknown("standard input"), ""},
      {"a pipe", "cat f | \"$0\" -s /dev/stdin 1M", unknown("/dev/stdin"), ""},
      {"a FIFO", "\"$0\" -s fifo 1M", unknown("fifo"), ""},
      {"a socket", "\"$0\" -s socket 1M", unknown("socket"), ""},
      {"a device of characters", "\"$0\" -s /dev/zero 1M", unknown("/dev/zero"), ""},
      {"a directory smaller than a piece", "\"$0\" -s directory 1M", "",
       "error opening input file: Is a directory\n"},
  };
  for (const std::string& program : both_programs) {
    for (const row& r : rows) {
      SCOPED_TRACE(program + ": " + r.what);
      scratch_directory dir;
      write_file(dir / "f", random_bytes(3000));
      fs::create_directory(dir / "directory");
      ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
      const listening_socket socket(dir / "socket");
      const auto before = tree(dir.path());
      const run_result result = run(sh->string(), {"-c", r.command, program}, {dir.path()});
      EXPECT_EQ(result.out, r.out);
      EXPECT_EQ(result.err, r.err);
      EXPECT_EQ(result.status, 1);
      EXPECT_TRUE(same_tree(tree(dir.path()), before));
    }
  }
}

TEST(Split, NamesPiecesAfterTheBaseNameOfThisBuild) {
  struct row {
    std::string program;
    std::string out;
    std::string first_piece, second_piece;
  };
  // The two programs differ in what ends a directory name: quarmel also drops what stands before a
  // backslash, quarmex keeps it as part of the name.
  const row rows[] = {
      {quarmel,
       "Splitting hugefile.bin into 2 pieces.\nhugefile.bin.001\t\t\t6 bytes\n"
       "hugefile.bin.002\t\t\t4 bytes\n",
       "hugefile.bin.001", "hugefile.bin.002"},
      {quarmex,
       "Splitting sub\\hugefile.bin into 2 pieces.\nsub\\hugefile.bin.001\t\t\t6 bytes\n"
       "sub\\hugefile.bin.002\t\t\t4 bytes\n",
       "sub\\hugefile.bin.001", "sub\\hugefile.bin.002"},
  };
  for (const row& r : rows) {
    scratch_directory dir;
    // On this platform a backslash is an ordinary character in a file name, so this is one file
    // directly in dir, and no directory sub exists.
    write_file(dir / "sub\\hugefile.bin", "0123456789");
    const run_result result = run(r.program, {"-s", "sub\\hugefile.bin", "6b"}, {dir.path()});
    EXPECT_EQ(result.out, r.out);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(dir / r.first_piece), "012345");
    EXPECT_EQ(read_file(dir / r.second_piece), "6789");
  }
}

TEST(Split, ShowsLongPieceNamesShortenedAndOverwritesOldPieces) {
  scratch_directory dir;
  const std::string stem = "a_rather_long_name_for_a_file.tar";
  write_file(dir / stem, "0123456789");
  write_file(dir / (stem + ".001"), "an older and much longer piece");
  const run_result result = run(quarmex, {"-s", stem, "6b"}, {dir.path()});
  // The heading shows the whole name, the piece lines a short form:
  // a_rather_long_name_for_a_file.tar.001 has 37 characters and is shown in 30, the first ten,
  // three dots and the last 17.
  EXPECT_EQ(result.out, "Splitting " + stem +
                            " into 2 pieces.\n"
                            "a_rather_l...or_a_file.tar.001\t\t\t6 bytes\n"
                            "a_rather_l...or_a_file.tar.002\t\t\t4 bytes\n");
  EXPECT_EQ(result.status, 0);
  // The old piece was 30 bytes long. Comparing the whole contents shows that it was cut to the new
  // six and that the file on disk has the full name, not the shortened one.
  EXPECT_EQ(read_file(dir / (stem + ".001")), "012345");
  EXPECT_EQ(read_file(dir / (stem + ".002")), "6789");
}

// In an append-only directory a name, once made, never goes: a split that could name its
// pieces there only from hidden names stops before it writes, as where a piece cannot be
// opened; one that writes them unnamed names them. A build that cannot read the flags
// finds them by a name made there and removed at once, which such a directory keeps, empty.
TEST(Split, InAnAppendOnlyDirectoryStopsBeforeItWritesWhatItCouldNotName) {
  if (!tests_run_as_root()) GTEST_SKIP() << "needs root, to set file flags";
  const std::optional<fs::path> chattr = find_program("chattr");
  if (!chattr) GTEST_SKIP() << "chattr is not on the PATH";
  const std::string data = random_bytes(250);
  for (const bool unnamed_refused : {false, true}) {
    SCOPED_TRACE(unnamed_refused ? "without unnamed files" : "with unnamed files where built");
    scratch_directory dir;
    write_file(dir / "f", data);
    auto expected = tree(dir.path());
    auto flag = std::make_unique<file_flag>(*chattr, dir.path(), 'a');
    if (!flag->set) GTEST_SKIP() << "this file system has no file flags";
    run_options options{.directory = dir.path()};
    if (unnamed_refused) options.environment.push_back(refusing("tmpfile"));
    const run_result result = run(quarmex, {"-s", "f", "100b"}, options);
    flag.reset();
    const bool named = QUARMEL_HAVE_O_TMPFILE && !unnamed_refused;
    if (named) {
      expected["f.001"] = data.substr(0, 100);
      expected["f.002"] = data.substr(100, 100);
      expected["f.003"] = data.substr(200);
    }
    EXPECT_EQ(result.out, "Splitting f into 3 pieces.\n" +
                              std::string(named ? "f.001\t\t\t100 bytes\nf.002\t\t\t100 bytes\n"
                                                  "f.003\t\t\t50 bytes\n"
                                                : ""));
    EXPECT_EQ(result.err, named ? "" : "error opening output file: Operation not permitted\n");
    EXPECT_EQ(result.status, named ? 0 : 1);
    auto left = tree(dir.path());
    if (!named && !QUARMEL_HAVE_FS_FLAGS) {
      EXPECT_EQ(erase_empty_hidden_names(left, ".quarmel-piece-"), 1U);
    }
    EXPECT_TRUE(same_tree(left, expected));
  }
}

}  // namespace
