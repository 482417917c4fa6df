# Which optional calls this system offers. A call that is found is used; one that is missing,
# or every one of them under QUARMEL_PORTABLE_ONLY, leaves the code on its fallback, which
# every POSIX system has. The answers go into platform_config.h.
include(CheckCXXSymbolExists)
include(CheckCXXSourceCompiles)

# The checks see the headers as the sources will.
set(CMAKE_REQUIRED_FLAGS "${quarmel_feature_flags_text}")

# Sets `variable` when every symbol is declared by the headers.
function(quarmel_check_symbols variable headers)
  set(found ON)
  if(QUARMEL_PORTABLE_ONLY)
    set(found OFF)
  else()
    foreach(symbol IN LISTS ARGN)
      check_cxx_symbol_exists(${symbol} "${headers}" quarmel_has_${symbol})
      if(NOT quarmel_has_${symbol})
        set(found OFF)
      endif()
    endforeach()
  endif()
  set(${variable} ${found} PARENT_SCOPE)
endfunction()

# The copy: in-kernel copies, read-ahead advice, the data ranges of a sparse file.
quarmel_check_symbols(QUARMEL_HAVE_COPY_FILE_RANGE "unistd.h" copy_file_range)
quarmel_check_symbols(QUARMEL_HAVE_SENDFILE "sys/sendfile.h" sendfile)
quarmel_check_symbols(QUARMEL_HAVE_POSIX_FADVISE "fcntl.h" posix_fadvise POSIX_FADV_SEQUENTIAL)
quarmel_check_symbols(QUARMEL_HAVE_SEEK_DATA "unistd.h" SEEK_DATA SEEK_HOLE)
# The medium beneath a file: its file system's type and its device's queue in sysfs (Linux).
quarmel_check_symbols(QUARMEL_HAVE_LINUX_MEDIUM "sys/vfs.h;sys/sysmacros.h;linux/magic.h"
                      fstatfs major minor TMPFS_MAGIC)
# A file system's type by a path (Linux), for what glibc's answer of a file size limit is
# worth: it answers 32 bits for FAT and for every file system it does not know.
quarmel_check_symbols(QUARMEL_HAVE_STATFS_TYPE "sys/vfs.h;linux/magic.h" statfs
                      MSDOS_SUPER_MAGIC JFFS2_SUPER_MAGIC)
# A finished file's data on its medium before it is named: its writing begun as soon as it
# is whole (Linux), and a sync of its data alone.
quarmel_check_symbols(QUARMEL_HAVE_SYNC_FILE_RANGE "fcntl.h" sync_file_range
                      SYNC_FILE_RANGE_WRITE)
quarmel_check_symbols(QUARMEL_HAVE_FDATASYNC "unistd.h" fdatasync)
# One naming at a time in a directory: a lock on the directory itself (the BSDs, Linux,
# macOS; not POSIX).
quarmel_check_symbols(QUARMEL_HAVE_FLOCK "sys/file.h" flock LOCK_EX LOCK_SH)
# A sync that also has the drive write its cache out (macOS), where a plain one does not.
quarmel_check_symbols(QUARMEL_HAVE_F_FULLFSYNC "fcntl.h" F_FULLFSYNC)
# A directory listing that tells an entry's type, so that what is no regular file is looked
# at before it is opened.
quarmel_check_symbols(QUARMEL_HAVE_D_TYPE "dirent.h" DT_REG)
# The output file: a file without a name (named through /proc), renames that never
# replace, random bytes for fresh temporary names.
quarmel_check_symbols(QUARMEL_HAVE_O_TMPFILE "fcntl.h;unistd.h" O_TMPFILE linkat)
# Replacing with -J: the file a link leads to opened without reading it (named through
# /proc), the sticky bit of a directory, the flags that keep a file or directory from
# change, the extended attributes (the access ACL among them) that go to the new file.
quarmel_check_symbols(QUARMEL_HAVE_O_PATH "fcntl.h" O_PATH)
# Naming what a descriptor is open on takes /proc/self/fd, which Linux has and FreeBSD,
# whose headers have O_PATH too, has not: there a link is followed step by step.
if(QUARMEL_PORTABLE_ONLY)
  set(QUARMEL_HAVE_PROC_SELF_FD OFF)
else()
  check_cxx_source_compiles("
    #ifndef __linux__
    #error no /proc/self/fd
    #endif
    int main() { return 0; }" quarmel_has_proc_self_fd)
  set(QUARMEL_HAVE_PROC_SELF_FD ${quarmel_has_proc_self_fd})
endif()
quarmel_check_symbols(QUARMEL_HAVE_S_ISVTX "sys/stat.h" S_ISVTX)
quarmel_check_symbols(QUARMEL_HAVE_FS_FLAGS "sys/ioctl.h;linux/fs.h" FS_IOC_GETFLAGS
                      FS_IMMUTABLE_FL FS_APPEND_FL)
# The same flags in a file's status on the BSDs and macOS.
if(QUARMEL_PORTABLE_ONLY)
  set(QUARMEL_HAVE_ST_FLAGS OFF)
else()
  check_cxx_source_compiles("
    #include <sys/stat.h>
    int main() {
      struct stat status {};
      return static_cast<int>(status.st_flags & (UF_APPEND | SF_APPEND | UF_IMMUTABLE | SF_IMMUTABLE));
    }" quarmel_has_st_flags)
  set(QUARMEL_HAVE_ST_FLAGS ${quarmel_has_st_flags})
endif()
quarmel_check_symbols(QUARMEL_HAVE_XATTR "sys/types.h;sys/xattr.h" llistxattr lgetxattr
                      fsetxattr fremovexattr)
quarmel_check_symbols(QUARMEL_HAVE_RENAMEAT2 "stdio.h;fcntl.h" renameat2 RENAME_NOREPLACE)
quarmel_check_symbols(QUARMEL_HAVE_RENAMEX_NP "stdio.h" renamex_np RENAME_EXCL)
quarmel_check_symbols(QUARMEL_HAVE_GETRANDOM "sys/random.h" getrandom)

# Disks, which are character devices on FreeBSD and macOS: their size as the driver tells
# it. Elsewhere a device is measured by where it ends.
quarmel_check_symbols(QUARMEL_HAVE_DIOCGMEDIASIZE "sys/types.h;sys/ioctl.h;sys/disk.h"
                      DIOCGMEDIASIZE)
quarmel_check_symbols(QUARMEL_HAVE_DKIOCGETBLOCKCOUNT "sys/types.h;sys/ioctl.h;sys/disk.h"
                      DKIOCGETBLOCKCOUNT DKIOCGETBLOCKSIZE)

# The exact wide product of the progress line, where the compiler has a 128-bit integer.
if(QUARMEL_PORTABLE_ONLY)
  set(QUARMEL_HAVE_INT128 OFF)
else()
  check_cxx_source_compiles("
    __extension__ using wide = unsigned __int128;
    int main() { return static_cast<int>(wide{1} << 100 >> 100) - 1; }" quarmel_has_int128)
  set(QUARMEL_HAVE_INT128 ${quarmel_has_int128})
endif()

# A signal, not a call: where it exists, a file-size limit sends it unless it is ignored.
check_cxx_symbol_exists(SIGXFSZ "signal.h" quarmel_has_sigxfsz)
set(QUARMEL_HAVE_SIGXFSZ ${quarmel_has_sigxfsz})
