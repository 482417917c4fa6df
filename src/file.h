// The small layer over files that everything else stands on: owned descriptors, opening,
// status queries, positional reads, writing all of a buffer. Each system has its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

/// Closes `fd` by the system's own call; its result.
int close_descriptor(int fd);

/// Owns an open file descriptor and closes it on destruction.
class file_descriptor {
 public:
  file_descriptor() = default;
  explicit file_descriptor(int fd) : fd_(fd) {}
  file_descriptor(file_descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  file_descriptor& operator=(file_descriptor&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;
  ~file_descriptor() { close(); }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  /// Closes now and returns close's result, for outputs whose close must be checked.
  int close() { return fd_ < 0 ? 0 : close_descriptor(std::exchange(fd_, -1)); }

 private:
  int fd_ = -1;
};

/// Which file a name or a descriptor leads to: two names of one file give equal identities.
struct file_identity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  /// The upper half of a 128-bit file id, where the volume has one (ReFS); 0 elsewhere.
  std::uint64_t index_high = 0;
  bool operator==(const file_identity&) const = default;
};

/// What the system tells of a file.
struct file_status {
  bool regular = false;  // neither a directory, a device, a pipe nor a symbolic link
  bool directory = false;
  bool link = false;  // a symbolic link itself, as only the status of an entry tells
  std::int64_t size = 0;
  /// What it holds shows only as it is read: a pipe, a FIFO, a socket, or a device of
  /// characters whose size neither a disk driver nor an end tells (a terminal, /dev/zero).
  bool size_unknown = false;
  /// It may have holes, as may_have_holes() tells.
  bool may_have_holes = false;
  std::uint64_t links = 1;  // the names it has in its file system, where the system tells
  file_identity identity;
  std::uint32_t permissions = 0;  // the permission bits, where the system has them
  std::uint32_t owner = 0;        // the user and group ids, where the system has them
  std::uint32_t group = 0;
};

/// The status of the file open on `fd`, a device's size being what a disk's driver tells or
/// where the device ends; nothing on failure, with errno telling why.
std::optional<file_status> status_of_open_file(int fd);
/// Which file is open on `fd`, asked without moving its position; nothing on failure or
/// where the system cannot tell (a console or a pipe on Windows).
std::optional<file_identity> identity_of_open_file(int fd);
/// Where the file open on `fd` ends now, as a seek to its end finds it; -1 on failure,
/// with errno telling why.
std::int64_t end_of_open_file(int fd);
/// The status of what `name` leads to, through symbolic links; nothing on failure.
std::optional<file_status> status_of_name(const char* name);
/// The status of the entry `name` itself, a symbolic link counting as an entry of its own;
/// nothing when there is none, with errno telling why.
std::optional<file_status> status_of_entry(const char* name);

/// The directory that holds the entry a path names, held open where the system finds names
/// from a descriptor: the many names of one directory are then found without walking the
/// path to it again for each. Where it is not held, names are found by their whole path.
class entry_directory {
 public:
  explicit entry_directory(std::string_view path);

  /// What the system finds names from: the descriptor, or where there is none the current
  /// directory (the system's own value for it).
  int descriptor() const;
  /// Where, in a path of an entry of this directory, the name within it starts.
  std::size_t name_start() const { return name_start_; }

 private:
  file_descriptor descriptor_;
  std::size_t name_start_ = 0;
};

/// status_of_entry(), status_of_name() and open_for_reading() of `path`, the path of an
/// entry of `directory`.
std::optional<file_status> status_of_entry(const entry_directory& directory,
                                           const std::string& path);
std::optional<file_status> status_of_name(const entry_directory& directory,
                                          const std::string& path);
file_descriptor open_for_reading(const entry_directory& directory, const std::string& path,
                                 file_status& status);

/// Raises the process's limit of open files towards `wanted` descriptors, as far as the
/// system lets it; the limit then in force: descriptors below it can be opened.
std::int64_t raise_open_file_limit(std::int64_t wanted);

/// Starts writing out what was written to the file on `fd` and is not yet on its medium,
/// from `offset` on, `length` bytes or to the end for 0, without waiting for it. Only
/// advice: what fails shows in the file's sync.
void begin_writing_out(int fd, std::int64_t offset = 0, std::int64_t length = 0);
/// Writes out `length` bytes of the file on `fd` from `offset` on and waits until they are
/// on its medium, where the system can wait for a stretch alone; nothing elsewhere. Only
/// pacing: what fails shows in the file's sync.
void wait_for_writing_out(int fd, std::int64_t offset, std::int64_t length);

/// Waits until the file or directory on `fd` is on its medium, past the drive's cache; as fsync.
int sync_to_medium(int fd);

/// Makes room for `count` descriptors in the process's table of them at once, through a
/// duplicate of `open_fd` that goes again: while threads share the table, each time it grows
/// waits until every one of them has left it, which with a table grown piece by piece
/// costs a split of many small pieces more than its copying. Only advice: nothing fails.
void make_room_for_descriptors(int open_fd, std::int64_t count);

/// Hands `visit` the name of every entry in the directory that holds the entry `path`
/// names, and each short alias the system keeps for one, in no order, with whether the
/// listing tells that the entry is something else than a regular file (a link, a FIFO, a
/// device, a directory), which most systems' listings tell; false, perhaps after
/// handing some, when the directory cannot be read to its end or holds more than `most`.
bool list_directory_of(std::string_view path, std::size_t most,
                       const std::function<void(std::string_view, bool)>& visit);

/// The directory the system looks the last part of `path` up in: "." for a bare name, else
/// `path` up to and with its last "/" (POSIX).
std::string directory_of(std::string_view path);
/// The name in /proc/self/fd that leads to the file open on `fd` (Linux).
std::string path_through_proc(int fd);

/// Removes the entry `name` (what a symbolic link leads to stays); false on failure, with
/// errno telling why.
bool remove_entry(const char* name);
/// Gives the entry `from` the name `to` in one step (a symbolic link is renamed itself);
/// false on failure, with errno telling why.
bool rename_entry(const char* from, const char* to);

/// Writes the entries of `directory` out to its medium, so that the names made and
/// removed there survive a power cut; false on failure, with errno telling why. A file
/// system that keeps nothing to write out has nothing to wait for.
bool sync_directory(const std::string& directory);

/// Holds a lock on the directory that holds the entry `path` names while it lives: shared
/// while the entries there are read, exclusive while they are renamed, so that one run's
/// naming never mixes with another's. Waits for the lock; holds nothing where the system
/// or the file system has no such locks, which only advise.
class directory_lock {
 public:
  enum class kind { shared, exclusive };
  directory_lock(std::string_view path, kind how);

  /// sync_directory() of that directory, through the descriptor the lock holds, so that no
  /// other is needed where the limit of open files leaves none.
  bool sync() const;

 private:
  std::string directory_;
  file_descriptor opened_;
};

/// Opens `name` for reading, with sequential read-ahead advice where it can help, without
/// waiting for the writer of a FIFO, and gives its status as status_of_open_file() does;
/// not open on failure of either, with errno telling why.
file_descriptor open_for_reading(const char* name, file_status& status);
/// Opens `name` for writing, creating it with mode 0666 less the umask but keeping what it
/// holds; not open on failure.
file_descriptor open_for_writing(const char* name);
/// Creates `name` for writing with mode 0666 less the umask, only where no entry has that
/// name, not even a dangling symbolic link; not open on failure, errno EEXIST where one has.
file_descriptor create_new_file(const char* name);

/// Whether a file may be made under `name`, or the file there replaced by one written anew,
/// as far as opening the name for writing would be let: false with errno where that open
/// would fail, EISDIR for a directory there and EACCES for a file this user may not write.
/// Links are followed; a name that is free is left to the making of the file, which tells
/// whether its directory takes new names.
bool may_make_or_replace(const char* name);

/// The most bytes one file can hold in the directory `directory`, where its file system
/// holds fewer than any size can ask for and says so; nothing elsewhere, where the system
/// cannot tell, and where its answer is a guess (glibc's for a file system it does not know).
std::optional<std::uint64_t> largest_file_in(const char* directory);

/// Whether `fd` is open on a terminal (on Windows, a console), which acts on the control
/// characters written to it.
bool is_a_terminal(int fd);

/// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file
/// opened later becomes standard input, output or error; false with errno on failure.
bool fill_standard_descriptors();

/// Reads up to `size` bytes at `offset`, leaving the file position alone and resuming after
/// interruptions; the count read, 0 at the end, -1 on failure with errno telling why.
std::int64_t read_at(int fd, char* buffer, std::size_t size, std::int64_t offset);

/// Makes the file open on `fd` `size` bytes long; false on failure, with errno telling why.
bool set_file_size(int fd, std::int64_t size);

/// A stretch of a file's data: from `start` up to the hole that follows it at `end`.
struct data_range {
  std::int64_t start = 0;
  std::int64_t end = 0;
};
/// The end of a stretch of data with no hole known after it.
inline constexpr std::int64_t no_hole = std::numeric_limits<std::int64_t>::max();

/// Whether the file open on `fd` may have holes: fewer blocks than its size needs, or on
/// Windows marked sparse; false where the system cannot look for holes.
bool may_have_holes(int fd);

/// The first stretch of data at or after `offset` in the file open on `fd`, as its file
/// system tells: an empty stretch at the file's end where only a hole follows `offset`,
/// and data up to no_hole where the system cannot look for holes. Nothing where the file
/// system cannot tell, with errno telling why.
std::optional<data_range> next_data_range(int fd, std::int64_t offset);

/// Readies the file open on `fd` to be given holes: true where moving its position past
/// its end and writing there leaves the bytes between as a hole (a regular file; on
/// Windows one on a volume with sparse files, marked sparse now), false where the zeros
/// are to be written.
bool prepare_for_holes(int fd);

/// Moves the file position of `fd` on by `length` bytes, without writing; false on
/// failure, with errno telling why.
bool skip_ahead(int fd, std::int64_t length);

/// Makes the file open on `fd` end at its file position; false on failure, with errno.
bool end_at_position(int fd);

/// The directory separators of the system's own names.
std::string_view system_path_separators();

/// How many characters at the start of `path` name a drive that the rest is relative to
/// ("D:" in "D:name" on Windows, which names D:'s current directory); 0 where the system
/// has no drives.
std::size_t drive_prefix_length(std::string_view path);

/// Writes all of `data`, resuming after short and interrupted writes; false on failure,
/// with errno telling why.
bool write_all(int fd, std::string_view data);
