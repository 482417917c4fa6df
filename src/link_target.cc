#include "link_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include "platform_config.h"

namespace {

// As many links as Linux follows in one name.
constexpr int most_links = 40;

// Looking names up in a directory needs only the right to search it, where the system can
// open a directory for that alone.
#ifdef O_SEARCH
constexpr int directory_access = O_SEARCH;
#else
constexpr int directory_access = O_RDONLY;
#endif

// Where the walk stands: the directory the next part is looked up in, held open, and the
// path to it with no link in it.
struct walk {
  file_descriptor directory;
  bool absolute = false;
  std::vector<std::string> directories;  // from the start, ".." only at the front
  std::deque<std::string> parts;         // what is still to be looked up, in order
  int links = 0;
};

// The parts of `path` between its slashes; a trailing slash leaves "." last, which asks
// for a directory.
std::deque<std::string> parts_of(std::string_view path) {
  std::deque<std::string> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
    if (path.empty()) parts.emplace_back(".");
  }
  return parts;
}

bool open_directory(walk& at, const char* name) {
  file_descriptor opened(
      ::openat(at.directory.get(), name, directory_access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.is_open()) return false;
  at.directory = std::move(opened);
  return true;
}

// Starts the walk over at the root, for a path that begins with a slash.
bool start_at_root(walk& at) {
  at.directory = file_descriptor(::open("/", directory_access | O_DIRECTORY | O_CLOEXEC));
  at.absolute = true;
  at.directories.clear();
  return at.directory.is_open();
}

// Starts the walk at the current directory, for any other path.
bool start_here(walk& at) {
  at.directory = file_descriptor(::open(".", directory_access | O_DIRECTORY | O_CLOEXEC));
  return at.directory.is_open();
}

bool go_up(walk& at) {
  if (!open_directory(at, "..")) return false;
  if (!at.directories.empty() && at.directories.back() != "..") {
    at.directories.pop_back();
  } else if (!at.absolute) {
    at.directories.emplace_back("..");
  }
  return true;
}

// The text of the link `name` in the walk's directory, `size` bytes long as its status
// tells (0 where the system tells none).
std::optional<std::string> read_link(const walk& at, const std::string& name, off_t size) {
  std::string text(static_cast<std::size_t>(std::max<off_t>(size, 255)) + 1, '\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t length = ::readlinkat(at.directory.get(), name.c_str(), text.data(), text.size());
    if (length < 0) return std::nullopt;
    // A text that fills the buffer may have been cut short.
    if (static_cast<std::size_t>(length) < text.size()) {
      text.resize(static_cast<std::size_t>(length));
      return text;
    }
    text.resize(text.size() * 2);
  }
  errno = ENAMETOOLONG;
  return std::nullopt;
}

// Whether the system would refuse to follow `link` in the walk's directory: Linux does in
// a sticky directory that all may write in, unless the link is this user's or the
// directory owner's, so that no one can lead another user's open astray there.
bool link_is_protected(const walk& at, const struct stat& link) {
#if QUARMEL_HAVE_S_ISVTX
  struct stat directory {};
  if (::fstat(at.directory.get(), &directory) != 0) return false;
  return (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0 &&
         link.st_uid != ::geteuid() && link.st_uid != directory.st_uid;
#else
  (void)at;
  (void)link;
  return false;
#endif
}

// Puts the text of the link `name` before the parts still to be looked up.
bool take_link(walk& at, const std::string& name, const struct stat& link) {
  if (++at.links > most_links) {
    errno = ELOOP;
    return false;
  }
  if (link_is_protected(at, link)) {
    errno = EACCES;
    return false;
  }
  const std::optional<std::string> text = read_link(at, name, link.st_size);
  if (!text) return false;
  if (text->empty()) {
    errno = ENOENT;
    return false;
  }
  std::deque<std::string> parts = parts_of(*text);
  at.parts.insert(at.parts.begin(), parts.begin(), parts.end());
  return !text->starts_with('/') || start_at_root(at);
}

std::string path_to(const walk& at, const std::string& name) {
  std::string path = at.absolute ? "/" : "";
  for (const std::string& directory : at.directories) path += directory + "/";
  return path + name;
}

file_identity identity_of(const struct stat& status) {
  return {.device = static_cast<std::uint64_t>(status.st_dev),
          .index = static_cast<std::uint64_t>(status.st_ino)};
}

// What the walk found as its end, `name` in its directory (`found` where there is an
// entry), once its path is seen to lead there still: to the directory the walk holds,
// and to the same entry or none.
std::optional<link_target> found_at(const walk& at, const std::string& name,
                                    const std::optional<struct stat>& found) {
  link_target target{.path = path_to(at, name), .status = std::nullopt};
  const std::optional<file_identity> directory = identity_of_open_file(at.directory.get());
  const std::size_t slash = target.path.rfind('/');
  const std::string directory_path =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : target.path.substr(0, slash));
  const std::optional<file_status> named_directory = status_of_name(directory_path.c_str());
  target.status = status_of_entry(target.path.c_str());
  const bool same_entry =
      found ? target.status && target.status->identity == identity_of(*found) : !target.status;
  if (!directory || !named_directory || named_directory->identity != *directory || !same_entry) {
    errno = ENOENT;
    return std::nullopt;
  }
  return target;
}

}  // namespace

std::optional<link_target> follow_links(const std::string& name) {
  walk at;
  at.parts = parts_of(name);
  if (name.starts_with('/') ? !start_at_root(at) : !start_here(at)) return std::nullopt;
  while (!at.parts.empty()) {
    const std::string part = std::move(at.parts.front());
    at.parts.pop_front();
    const bool last = at.parts.empty();
    if (part == "." && !last) continue;
    if (part == "..") {
      if (!go_up(at)) return std::nullopt;
      if (last) at.parts.emplace_back(".");
      continue;
    }
    struct stat entry {};
    if (::fstatat(at.directory.get(), part.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      // Only the last part may be missing: an open that creates would make it.
      if (last && errno == ENOENT) return found_at(at, part, std::nullopt);
      return std::nullopt;
    }
    if (S_ISLNK(entry.st_mode)) {
      if (!take_link(at, part, entry)) return std::nullopt;
    } else if (last) {
      return found_at(at, part, entry);
    } else if (!S_ISDIR(entry.st_mode)) {
      errno = ENOTDIR;
      return std::nullopt;
    } else if (!open_directory(at, part.c_str())) {
      return std::nullopt;
    } else {
      at.directories.push_back(part);
    }
  }
  errno = ENOENT;
  return std::nullopt;
}
