// What a replaced file gives the file that takes its place: its owner, its mode, its access
// ACL and extended attributes, but no rights to run with.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "output_file.h"
#include "platform_config.h"

#if QUARMEL_HAVE_XATTR
#include <sys/xattr.h>
#endif

namespace {

#if QUARMEL_HAVE_XATTR
constexpr const char* access_acl = "system.posix_acl_access";
// The rights a program file runs with, as set-user-ID gives them: not the new content's.
constexpr const char* file_capabilities = "security.capability";

// Whether a failure to read or set an attribute only means that this user may not, or
// that the file system keeps no such attribute: the attribute is then left out.
bool attribute_left_out(int error) {
  return error == EPERM || error == EACCES || error == ENOTSUP || error == ENODATA;
}

// What `get(buffer, size)` reads, an attribute's value or the list of names, sized by a
// first call with no buffer; nothing on failure, with errno telling why.
template <typename Get>
std::optional<std::string> read_sized(Get&& get) {
  // One that grew between the two calls is asked again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const ssize_t size = get(nullptr, 0);
    if (size < 0) return std::nullopt;
    // A second call with no room would ask for the size again, not read.
    if (size == 0) return std::string();
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got = get(value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return value;
    }
    if (errno != ERANGE) return std::nullopt;
  }
  return std::nullopt;
}

// Gives the file on `fd` the extended attributes of the file `replaced`, its access ACL
// among them, each one this user may set; false on another failure.
bool take_extended_attributes(int fd, const std::string& replaced) {
  const char* from = replaced.c_str();
  const std::optional<std::string> names = read_sized(
      [from](char* buffer, std::size_t size) { return ::llistxattr(from, buffer, size); });
  if (!names) return attribute_left_out(errno);
  bool has_access_acl = false;
  for (std::size_t at = 0; at < names->size();) {
    const char* name = names->c_str() + at;
    at += std::strlen(name) + 1;
    has_access_acl = has_access_acl || std::strcmp(name, access_acl) == 0;
    if (std::strcmp(name, file_capabilities) == 0) continue;
    const std::optional<std::string> value =
        read_sized([from, name](char* buffer, std::size_t size) {
          return ::lgetxattr(from, name, buffer, size);
        });
    if (!value && !attribute_left_out(errno)) return false;
    if (value && ::fsetxattr(fd, name, value->data(), value->size(), 0) != 0 &&
        !attribute_left_out(errno)) {
      return false;
    }
  }
  // An access ACL that the new file took from the directory's default ACL is not the
  // replaced file's.
  return has_access_acl || ::fremovexattr(fd, access_acl) == 0 || attribute_left_out(errno);
}
#else
bool take_extended_attributes(int /*fd*/, const std::string& /*replaced*/) {
  return true;
}
#endif

}  // namespace

bool take_after_replaced_file(output_file& output, const final_place& place) {
  if (!place.replaced) return true;
  const int fd = output.get();
  const auto owner = static_cast<uid_t>(place.replaced->owner);
  const auto group = static_cast<gid_t>(place.replaced->group);
  // Only a privileged process may give a file away; another may still set a group it is
  // in, and where that fails too the file keeps the group it was created with, which fails
  // nothing. The owner comes first: a change of owner takes away attributes only the old
  // owner's file keeps.
  const bool owner_taken = ::fchown(fd, owner, group) == 0;
  const bool group_taken = owner_taken || ::fchown(fd, static_cast<uid_t>(-1), group) == 0;
  (void)group_taken;  // a plain (void) does not quiet a fortified build
  // The mode comes last, so that the ACL's mask and the group's bits agree as they did.
  return take_extended_attributes(fd, place.name) &&
         ::fchmod(fd, static_cast<mode_t>(place.replaced->permissions)) == 0;
}
