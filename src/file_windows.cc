// The file layer on Windows: every file binary and not inherited, sizes and offsets 64-bit,
// identities from the volume and the file index, names wide.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "file.h"
#include "system_windows.h"

// The file system controls, declared with the types windows.h gives.
#include <winioctl.h>

// Not in every SDK's winerror.h.
#ifndef ERROR_DISK_QUOTA_EXCEEDED
#define ERROR_DISK_QUOTA_EXCEEDED 1295L
#endif

namespace {

struct error_meaning {
  DWORD code;
  int error;
};

constexpr error_meaning error_meanings[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},
    {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_BAD_NET_NAME, ENOENT},
    {ERROR_BAD_PATHNAME, ENOENT},
    {ERROR_INVALID_NAME, ENOENT},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_SHARING_VIOLATION, EACCES},
    {ERROR_LOCK_VIOLATION, EACCES},
    {ERROR_WRITE_PROTECT, EACCES},
    {ERROR_PRIVILEGE_NOT_HELD, EPERM},
    // A drive with no medium in it.
    {ERROR_NOT_READY, ENXIO},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_NOT_SAME_DEVICE, EXDEV},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_DISK_QUOTA_EXCEEDED, ENOSPC},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_BROKEN_PIPE, EPIPE},
    {ERROR_NO_DATA, EPIPE},
    {ERROR_PIPE_NOT_CONNECTED, EPIPE},
    // Too many links on the way, or a loop of them.
    {ERROR_CANT_RESOLVE_FILENAME, ELOOP},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_FILE_TOO_LARGE, EFBIG},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
    {ERROR_NOT_SUPPORTED, ENOSYS},
    {ERROR_CALL_NOT_IMPLEMENTED, ENOSYS},
};

// The file's 128-bit id, unique on its volume where the 64-bit index is not (ReFS), and
// that index, held in its lower half, where the volume gives no such id.
file_identity identity_from(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& information) {
  file_identity identity{
      .device = information.dwVolumeSerialNumber,
      .index = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
  FILE_ID_INFO id{};
  if (::GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id) == 0) return identity;
  // Little-endian, as every Windows system is: on NTFS the lower half is the index.
  std::memcpy(&identity.index, id.FileId.Identifier, sizeof identity.index);
  std::memcpy(&identity.index_high, id.FileId.Identifier + sizeof identity.index,
              sizeof identity.index_high);
  return identity;
}

// A disk or a volume opened by its device's name (\\.\PhysicalDrive0, \\.\E:), for which
// the file calls tell no size: like a block device elsewhere, neither a regular file nor a
// directory, of the length its driver tells. Nothing for a file.
std::optional<file_status> status_of_disk(HANDLE handle) {
  GET_LENGTH_INFORMATION length{};
  DWORD returned = 0;
  if (::DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length,
                        &returned, nullptr) == 0 ||
      returned < sizeof length) {
    return std::nullopt;
  }
  file_status disk;
  disk.size = length.Length.QuadPart;
  return disk;
}

std::optional<file_status> status_of_handle(HANDLE handle, bool links_are_entries) {
  const DWORD type = ::GetFileType(handle);
  if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) {
    set_errno_from(::GetLastError());
    return std::nullopt;
  }
  // A console, a printer or a pipe: neither a regular file nor a directory, and what it
  // holds shows only as it is read.
  if (type != FILE_TYPE_DISK) {
    file_status status;
    status.size_unknown = true;
    return status;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  const bool told = ::GetFileInformationByHandle(handle, &information) != 0;
  const DWORD code = told ? ERROR_SUCCESS : ::GetLastError();
  const bool directory = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool empty = information.nFileSizeHigh == 0 && information.nFileSizeLow == 0;
  // Only what tells no size may be a disk.
  if (!told || (empty && !directory)) {
    if (std::optional<file_status> disk = status_of_disk(handle)) return disk;
  }
  if (!told) {
    set_errno_from(code);
    return std::nullopt;
  }
  const bool link = (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return file_status{
      .regular = !directory && !(link && links_are_entries),
      .directory = directory,
      .link = link && links_are_entries,
      .size = static_cast<std::int64_t>((std::uint64_t{information.nFileSizeHigh} << 32) |
                                        information.nFileSizeLow),
      // Only a file marked sparse has stretches with no disk behind them.
      .may_have_holes = (information.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0,
      .links = information.nNumberOfLinks,
      .identity = identity_from(handle, information)};
}

// Every file is shared as POSIX systems share it: others may read, write, rename and
// remove it meanwhile.
constexpr DWORD share_everything = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::optional<file_status> status_of_path(const char* name, DWORD flags) {
  // Backup semantics let a directory be opened to be asked about.
  const HANDLE handle =
      ::CreateFileW(wide_name(name).c_str(), FILE_READ_ATTRIBUTES, share_everything, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    set_errno_from(::GetLastError());
    return std::nullopt;
  }
  std::optional<file_status> status =
      status_of_handle(handle, (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0);
  const int error = errno;
  ::CloseHandle(handle);
  errno = error;
  return status;
}

file_descriptor open_handle(const char* name, DWORD access, DWORD disposition, DWORD flags) {
  const HANDLE handle = ::CreateFileW(wide_name(name).c_str(), access, share_everything, nullptr,
                                      disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    set_errno_from(::GetLastError());
    return {};
  }
  return file_descriptor(descriptor_for(handle));
}

// The most one call moves: the calls count in 32 bits.
constexpr std::size_t most_per_call = std::size_t{1} << 30;

struct search_closer {
  void operator()(HANDLE search) const noexcept { (void)::FindClose(search); }
};

// The search for every entry of the directory the system looks `path`'s last part up in:
// up to its last separator or, without one, after its drive ("C:name" is relative to C:).
std::wstring every_entry_beside(std::string_view path) {
  const std::size_t last = path.find_last_of("/\\");
  std::string pattern(last == std::string_view::npos ? path.substr(0, drive_prefix_length(path))
                                                     : path.substr(0, last + 1));
  pattern += '*';
  return wide_name(pattern.c_str());
}

// `text` (UTF-8) in UTF-16.
std::wstring utf16_of(std::string_view text) {
  if (text.empty()) return {};
  const auto bytes = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  (void)::MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, wide.data(), length);
  return wide;
}

// The whole path `name` stands for, from the current directory or its drive's; `name`
// itself where the system cannot tell, and where it is in the extended form, which means
// every character as it stands.
std::wstring whole_path_of(const std::wstring& name) {
  if (name.starts_with(LR"(\\?\)")) return name;
  const DWORD needed = ::GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return name;
  std::wstring whole(needed, L'\0');
  const DWORD length = ::GetFullPathNameW(name.c_str(), needed, whole.data(), nullptr);
  if (length == 0 || length >= needed) return name;
  whole.resize(length);
  return whole;
}

// The calls take a whole path of up to MAX_PATH characters with its NUL; a longer one only
// in the extended form, which they take as it stands: so only a whole path, every
// separator a backslash, as GetFullPathNameW gives it.
std::wstring extended_form(const std::wstring& whole) {
  if (whole.size() < MAX_PATH || whole.starts_with(LR"(\\?\)") || whole.starts_with(LR"(\\.\)")) {
    return whole;
  }
  if (whole.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + whole.substr(2);
  return LR"(\\?\)" + whole;
}

// Whether `text` is `upper`, an upper-case ASCII word, in any case.
bool is_word_in_any_case(std::string_view text, std::string_view upper) {
  return text.size() == upper.size() &&
         std::equal(text.begin(), text.end(), upper.begin(), [](char c, char u) {
           return (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) == u;
         });
}

// The digit of a numbered device: 0 to 9, or a superscript 1, 2 or 3 (in UTF-8), which
// the system takes for the same digit.
bool is_device_digit(std::string_view text) {
  if (text.size() == 1) return text[0] >= '0' && text[0] <= '9';
  return text == "\xc2\xb9" || text == "\xc2\xb2" || text == "\xc2\xb3";
}

// Whether `base`, a name without its extension, is a device's.
bool is_device_name(std::string_view base) {
  // Spaces before the extension are dropped, as from the end of a name.
  while (base.ends_with(' ')) base.remove_suffix(1);
  constexpr std::string_view devices[] = {"CON", "PRN", "AUX", "NUL"};
  constexpr std::string_view numbered[] = {"COM", "LPT"};
  if (std::any_of(std::begin(devices), std::end(devices),
                  [base](std::string_view device) { return is_word_in_any_case(base, device); })) {
    return true;
  }
  return base.size() > 3 && is_device_digit(base.substr(3)) &&
         std::any_of(std::begin(numbered), std::end(numbered), [base](std::string_view device) {
           return is_word_in_any_case(base.substr(0, 3), device);
         });
}

}  // namespace

bool name_is_reserved(std::string_view name) {
  const std::size_t last = name.find_last_of("/\\");
  const std::string_view part = last == std::string_view::npos
                                    ? name.substr(drive_prefix_length(name))
                                    : name.substr(last + 1);
  // "." and ".." name directories, as elsewhere.
  if (part.empty() || part == "." || part == "..") return false;
  if (part.ends_with('.') || part.ends_with(' ')) return true;
  return is_device_name(part.substr(0, part.find('.')));
}

std::wstring wide_name(const char* name) {
  std::wstring wide = utf16_of(name);
  // GetFullPathNameW counts the whole path's characters and its NUL, as MAX_PATH does.
  if (::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr) <= MAX_PATH) return wide;
  return extended_form(whole_path_of(wide));
}

std::wstring whole_wide_name(const char* name) {
  return extended_form(whole_path_of(utf16_of(name)));
}

std::string utf8_of(const wchar_t* wide) {
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string bytes(static_cast<std::size_t>(length), '\0');
  (void)::WideCharToMultiByte(CP_UTF8, 0, wide, -1, bytes.data(), length, nullptr, nullptr);
  bytes.resize(static_cast<std::size_t>(length - 1));
  return bytes;
}

void set_errno_from(DWORD code) {
  const auto* const meaning =
      std::find_if(std::begin(error_meanings), std::end(error_meanings),
                   [code](const error_meaning& candidate) { return candidate.code == code; });
  errno = meaning != std::end(error_meanings) ? meaning->error : EIO;
}

int descriptor_for(HANDLE handle) {
  const int fd =
      ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    ::CloseHandle(handle);
    errno = EMFILE;
  }
  return fd;
}

HANDLE handle_of(int fd) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

int close_descriptor(int fd) {
  return ::_close(fd);
}

bool remove_entry(const char* name) {
  if (::DeleteFileW(wide_name(name).c_str()) != 0) return true;
  set_errno_from(::GetLastError());
  return false;
}

bool rename_entry(const char* from, const char* to) {
  // Written through, so that the name is on the disk when the call returns.
  if (::MoveFileExW(wide_name(from).c_str(), wide_name(to).c_str(), MOVEFILE_WRITE_THROUGH) != 0) {
    return true;
  }
  set_errno_from(::GetLastError());
  return false;
}

bool sync_directory(const std::string& /*directory*/) {
  // A directory cannot be flushed by an unprivileged process; each naming is written
  // through instead.
  return true;
}

directory_lock::directory_lock(std::string_view /*path*/, kind /*how*/) {}

bool directory_lock::sync() const {
  return true;
}

file_descriptor open_for_reading(const char* name, file_status& status) {
  // Backup semantics open a directory too, which the split then refuses by its status.
  file_descriptor fd = open_handle(name, GENERIC_READ, OPEN_EXISTING,
                                   FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS);
  const std::optional<file_status> opened =
      fd.is_open() ? status_of_open_file(fd.get()) : std::nullopt;
  if (!opened) return {};
  status = *opened;
  return fd;
}

namespace {

// Opens `name` for writing, where it names a file of its own: a device's name would lead
// to the device, and a name the system shortens to another file's, so neither is opened.
// What opens must be a file on a disk, not a console, a printer or a pipe; no byte is
// written to anything else.
file_descriptor open_file_for_writing(const char* name, DWORD disposition) {
  if (name_is_reserved(name)) {
    set_errno_from(ERROR_INVALID_NAME);
    return {};
  }
  file_descriptor fd = open_handle(name, GENERIC_WRITE, disposition, FILE_ATTRIBUTE_NORMAL);
  if (fd.is_open() && ::GetFileType(handle_of(fd.get())) != FILE_TYPE_DISK) {
    errno = EINVAL;
    return {};
  }
  return fd;
}

}  // namespace

file_descriptor open_for_writing(const char* name) {
  return open_file_for_writing(name, OPEN_ALWAYS);
}

file_descriptor create_new_file(const char* name) {
  return open_file_for_writing(name, CREATE_NEW);
}

std::optional<file_status> status_of_open_file(int fd) {
  return status_of_handle(handle_of(fd), false);
}

std::optional<file_identity> identity_of_open_file(int fd) {
  const std::optional<file_status> status = status_of_handle(handle_of(fd), false);
  if (!status || status->identity == file_identity{}) return std::nullopt;
  return status->identity;
}

std::int64_t end_of_open_file(int fd) {
  const std::int64_t end = ::_lseeki64(fd, 0, SEEK_END);
  // A disk's end is where its driver says it is.
  if (end <= 0) {
    if (const std::optional<file_status> disk = status_of_disk(handle_of(fd))) return disk->size;
  }
  return end;
}

std::optional<file_status> status_of_name(const char* name) {
  return status_of_path(name, 0);
}

std::optional<file_status> status_of_entry(const char* name) {
  return status_of_path(name, FILE_FLAG_OPEN_REPARSE_POINT);
}

// Names are found by their whole paths: the layer has no descriptor of a directory.
entry_directory::entry_directory(std::string_view) {}

int entry_directory::descriptor() const {
  return -1;
}

std::optional<file_status> status_of_entry(const entry_directory&, const std::string& path) {
  return status_of_entry(path.c_str());
}

std::optional<file_status> status_of_name(const entry_directory&, const std::string& path) {
  return status_of_name(path.c_str());
}

file_descriptor open_for_reading(const entry_directory&, const std::string& path,
                                 file_status& status) {
  return open_for_reading(path.c_str(), status);
}

std::int64_t raise_open_file_limit(std::int64_t /*wanted*/) {
  // The C runtime's table of descriptors has room for 2048, and there is no limit to raise.
  return 2048;
}

void begin_writing_out(int /*fd*/, std::int64_t /*offset*/, std::int64_t /*length*/) {
  // Windows has no such call: the sync before the naming writes everything out.
}

int sync_to_medium(int fd) {
  if (::FlushFileBuffers(handle_of(fd)) != 0) return 0;
  // A volume that keeps nothing to flush says so.
  const DWORD code = ::GetLastError();
  if (code == ERROR_INVALID_FUNCTION) {
    errno = EINVAL;
  } else {
    set_errno_from(code);
  }
  return -1;
}

void wait_for_writing_out(int /*fd*/, std::int64_t /*offset*/, std::int64_t /*length*/) {
  // Nor one that waits for a stretch: the system's own cache manager bounds what waits.
}

void make_room_for_descriptors(int /*open_fd*/, std::int64_t /*count*/) {
  // The C runtime's table has its room from the start.
}

bool list_directory_of(std::string_view path, std::size_t most,
                       const std::function<void(std::string_view, bool)>& visit) {
  WIN32_FIND_DATAW found{};
  const HANDLE first = ::FindFirstFileExW(every_entry_beside(path).c_str(), FindExInfoStandard,
                                          &found, FindExSearchNameMatch, nullptr, 0);
  if (first == INVALID_HANDLE_VALUE) return false;
  const std::unique_ptr<void, search_closer> search(first);
  for (std::size_t count = 0;; ++count) {
    if (count == most) return false;
    const bool other =
        (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0;
    visit(utf8_of(found.cFileName), other);
    // A name can also be looked up by its short alias.
    if (found.cAlternateFileName[0] != L'\0') visit(utf8_of(found.cAlternateFileName), other);
    if (::FindNextFileW(search.get(), &found) == 0) return ::GetLastError() == ERROR_NO_MORE_FILES;
  }
}

std::int64_t read_at(int fd, char* buffer, std::size_t size, std::int64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffU);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD got = 0;
  if (::ReadFile(handle_of(fd), buffer, static_cast<DWORD>(std::min(size, most_per_call)), &got,
                 &at) == 0) {
    const DWORD code = ::GetLastError();
    // Past the end of a file, or after the writer of a pipe has gone: the end.
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
    set_errno_from(code);
    return -1;
  }
  return got;
}

bool set_file_size(int fd, std::int64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  if (::SetFileInformationByHandle(handle_of(fd), FileEndOfFileInfo, &end, sizeof end) == 0) {
    set_errno_from(::GetLastError());
    return false;
  }
  return true;
}

bool may_have_holes(int fd) {
  // Only a file marked sparse has stretches with no disk behind them.
  BY_HANDLE_FILE_INFORMATION information{};
  return ::GetFileInformationByHandle(handle_of(fd), &information) != 0 &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
}

std::optional<data_range> next_data_range(int fd, std::int64_t offset) {
  const HANDLE handle = handle_of(fd);
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(handle, &size) == 0) {
    set_errno_from(::GetLastError());
    return std::nullopt;
  }
  if (offset >= size.QuadPart) return data_range{offset, offset};
  FILE_ALLOCATED_RANGE_BUFFER asked{};
  asked.FileOffset.QuadPart = offset;
  asked.Length.QuadPart = size.QuadPart - offset;
  // The first range answers the question; where there are more, the call says so and
  // gives the first.
  FILE_ALLOCATED_RANGE_BUFFER first{};
  DWORD returned = 0;
  if (::DeviceIoControl(handle, FSCTL_QUERY_ALLOCATED_RANGES, &asked, sizeof asked, &first,
                        sizeof first, &returned, nullptr) == 0 &&
      ::GetLastError() != ERROR_MORE_DATA) {
    set_errno_from(::GetLastError());
    return std::nullopt;
  }
  if (returned < sizeof first) return data_range{size.QuadPart, size.QuadPart};
  // A range may begin before the offset asked about.
  return data_range{std::max<std::int64_t>(first.FileOffset.QuadPart, offset),
                    first.FileOffset.QuadPart + first.Length.QuadPart};
}

bool prepare_for_holes(int fd) {
  const HANDLE handle = handle_of(fd);
  if (::GetFileType(handle) != FILE_TYPE_DISK) return false;
  // FAT and exFAT have no sparse files; a file system that refuses the mark gets the zeros.
  DWORD volume_flags = 0;
  if (::GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &volume_flags, nullptr,
                                      0) == 0 ||
      (volume_flags & FILE_SUPPORTS_SPARSE_FILES) == 0) {
    return false;
  }
  DWORD returned = 0;
  return ::DeviceIoControl(handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr) !=
         0;
}

bool skip_ahead(int fd, std::int64_t length) {
  LARGE_INTEGER distance{};
  distance.QuadPart = length;
  if (::SetFilePointerEx(handle_of(fd), distance, nullptr, FILE_CURRENT) == 0) {
    set_errno_from(::GetLastError());
    return false;
  }
  return true;
}

bool end_at_position(int fd) {
  if (::SetEndOfFile(handle_of(fd)) == 0) {
    set_errno_from(::GetLastError());
    return false;
  }
  return true;
}

namespace {

// A stream that leads nowhere, or to a directory, which is not a stream: wine hands a
// program whose standard stream was closed the directory it opened in its place. Such a
// handle may not be asked for its attributes; its standard information it gives.
bool stream_is_closed(int fd) {
  if (::_get_osfhandle(fd) < 0) return true;
  FILE_STANDARD_INFO standard{};
  return ::GetFileInformationByHandleEx(handle_of(fd), FileStandardInfo, &standard,
                                        sizeof standard) != 0 &&
         standard.Directory != FALSE;
}

}  // namespace

bool may_make_or_replace(const char* name) {
  const DWORD attributes = ::GetFileAttributesW(wide_name(name).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    set_errno_from(code);
    return code == ERROR_FILE_NOT_FOUND;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    errno = EISDIR;
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    errno = EACCES;
    return false;
  }
  return true;
}

std::optional<std::uint64_t> largest_file_in(const char* directory) {
  // Asked of the directory itself, for its file system's name alone: a volume's label
  // and serial are not asked, which some volumes do not have.
  const HANDLE handle =
      ::CreateFileW(wide_name(directory).c_str(), FILE_READ_ATTRIBUTES, share_everything, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  wchar_t file_system[MAX_PATH + 1] = {};
  const BOOL told = ::GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, nullptr,
                                                    file_system, MAX_PATH + 1);
  ::CloseHandle(handle);
  if (told == 0) return std::nullopt;
  // FAT keeps a file's size in 32 bits.
  const std::wstring_view kind(file_system);
  if (kind == L"FAT" || kind == L"FAT32") return (std::uint64_t{1} << 32) - 1;
  return std::nullopt;
}

bool is_a_terminal(int fd) {
  // The C library's _isatty also says so of NUL and of every other character device.
  DWORD mode = 0;
  return ::GetConsoleMode(handle_of(fd), &mode) != 0;
}

bool fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (!stream_is_closed(fd)) continue;
    const int opened = ::_wopen(L"NUL", (fd == 0 ? _O_RDONLY : _O_WRONLY) | _O_BINARY);
    if (opened < 0) return false;
    if (opened == fd) continue;
    const int result = ::_dup2(opened, fd);
    (void)::_close(opened);
    if (result != 0) return false;
  }
  return true;
}

std::string_view system_path_separators() {
  return "/\\";
}

std::size_t drive_prefix_length(std::string_view path) {
  // As the system reads a name: any character but a separator, then a colon.
  const bool drive = path.size() >= 2 && path[1] == ':' && path[0] != '/' && path[0] != '\\';
  return drive ? 2 : 0;
}

bool write_all(int fd, std::string_view data) {
  const HANDLE handle = handle_of(fd);
  while (!data.empty()) {
    DWORD written = 0;
    if (::WriteFile(handle, data.data(), static_cast<DWORD>(std::min(data.size(), most_per_call)),
                    &written, nullptr) == 0) {
      set_errno_from(::GetLastError());
      return false;
    }
    // Nothing written and no error would loop for ever.
    if (written == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(written);
  }
  return true;
}
