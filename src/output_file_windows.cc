// The join's output on Windows: a file under a fresh temporary name in the current
// directory, removed when the join ends early or the console interrupts it, and renamed
// with MoveFileExW when whole, or put in place of the file it replaces with ReplaceFileW
// (a link under the name, with MoveFileExW).
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fresh_name.h"
#include "output_file.h"
#include "system_windows.h"

namespace {

// The attributes a file can be given.
constexpr DWORD settable_attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_TEMPORARY;

// Gives the file `name` the attributes `attributes`, unless it has them.
bool give_attributes(const std::wstring& name, DWORD attributes) {
  if (::GetFileAttributesW(name.c_str()) == attributes) return true;
  const DWORD settable = attributes & settable_attributes;
  return ::SetFileAttributesW(name.c_str(), settable != 0 ? settable : FILE_ATTRIBUTE_NORMAL) != 0;
}

// Puts `replacement` in place of `replaced` with what the file it replaces has of its own:
// ReplaceFileW passes on its attributes, security and streams, and where the file system
// refuses that, the move replaces it with nothing passed on. A read-only file can be
// replaced by neither, so it has the attribute taken away meanwhile; its attributes are
// given back after, as the move drops them. A link (a reparse point) is replaced itself by
// the move: ReplaceFileW would replace through it, and remove the file it leads to. The
// calls take whole paths.
bool replace_keeping_attributes(const std::wstring& replacement, const std::string& name) {
  const std::wstring replaced = whole_wide_name(name.c_str());
  const DWORD attributes = ::GetFileAttributesW(replaced.c_str());
  // Gone meanwhile, or a link, as its entry opened itself tells (its attributes may be those
  // of what it leads to): nothing to keep.
  const std::optional<file_status> entry = status_of_entry(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (entry && entry->link)) {
    return ::MoveFileExW(replacement.c_str(), replaced.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  }
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      ::SetFileAttributesW(replaced.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}) == 0) {
    return false;
  }
  const bool moved = ::ReplaceFileW(replaced.c_str(), replacement.c_str(), nullptr,
                                    REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS,
                                    nullptr, nullptr) != 0 ||
                     ::MoveFileExW(replacement.c_str(), replaced.c_str(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  const DWORD code = ::GetLastError();
  // Whichever file has the name now, it has the attributes it had.
  const bool given = give_attributes(replaced, attributes);
  if (!moved) ::SetLastError(code);
  return moved && given;
}

}  // namespace

// In the body: the name and the watch are members made after the file.
output_file::output_file(const std::string& directory, const char* temporary_prefix,
                         directory_answer* /*answer*/)
    : directory_(directory), temporary_prefix_(temporary_prefix) {
  file_ = create_under_fresh_name(directory_, temporary_prefix_, temporary_name_, removal_);
  if (file_.is_open()) state_ = state::hidden_name;
}

output_file::~output_file() {
  const interrupts_held held;
  if (has_hidden_name()) (void)::DeleteFileW(wide_name(temporary_name_.c_str()).c_str());
  removal_.stop();
}

int output_file::end_writing() {
  // Closing reports what the writes left; the file is then named by its name. Its data
  // goes to the medium first, so that a power cut after the naming cannot leave the name
  // on what the system had not yet written.
  // A volume that keeps nothing to flush has nothing to wait for (EINVAL).
  const int synced = sync_to_medium(file_.get());
  const int error = errno;
  const int closed = file_.close();
  if (has_hidden_name()) state_ = state::closed_until_named;
  if (synced == 0 || error == EINVAL) return closed;
  errno = error;
  return -1;
}

bool output_file::make_durable() {
  // end_writing() made it so.
  return true;
}

bool output_file::close_until_named() {
  // The file has its temporary name from the start, and end_writing() closed it.
  if (!has_hidden_name()) {
    errno = EBADF;
    return false;
  }
  if (file_.close() != 0) return false;
  state_ = state::closed_until_named;
  return true;
}

bool take_after_replaced_file(output_file& /*output*/, const final_place& /*place*/) {
  // Windows files have no POSIX mode or owner; the new file has the permissions the
  // directory gives a new file.
  return true;
}

naming give_final_name(output_file& output, const std::string& name, bool replace) {
  if (!output.has_hidden_name()) {
    errno = EBADF;
    return naming::failed;
  }
  const interrupts_held held;
  const bool moved =
      replace ? replace_keeping_attributes(whole_wide_name(output.temporary_name_.c_str()), name)
              : ::MoveFileExW(wide_name(output.temporary_name_.c_str()).c_str(),
                              wide_name(name.c_str()).c_str(), MOVEFILE_WRITE_THROUGH) != 0;
  if (moved) {
    output.temporary_name_.clear();
    output.removal_.stop();
    output.state_ = output_file::state::named;
    return naming::named;
  }
  const DWORD code = ::GetLastError();
  if (!replace && (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)) {
    return naming::name_taken;
  }
  set_errno_from(code);
  return naming::failed;
}
