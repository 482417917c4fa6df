/* Loaded into the programs under test with LD_PRELOAD; never part of a program.
 *
 * QUARMEL_SHIM_REFUSE   comma list of copy_file_range, sendfile, tmpfile (open with
 *                       O_TMPFILE), renameat2, link (link and linkat): these calls are
 *                       refused as a file system without support, or a sandbox, refuses
 *                       them; flink: a link made from a descriptor itself (linkat with
 *                       AT_EMPTY_PATH) fails with ENOENT, as for an unprivileged caller on
 *                       a kernel that allows it only the privileged; tiocsti: putting keys
 *                       into a terminal's input fails with EIO, as Linux refuses it to the
 *                       unprivileged since 6.2 (dev.tty.legacy_tiocsti=0)
 * QUARMEL_SHIM_LOOKUPS  file that receives one line per entry looked up with lstat, or
 *                       fstatat without following links, and per piece (a name ending in a
 *                       full stop and three digits) opened for reading: its name, whole
 *                       where it was given relative to a directory descriptor
 * QUARMEL_SHIM_NAME_LOOKUPS  file that receives one line per status query of a name, links
 *                       followed or not (stat, lstat, fstatat): the name, whole where it was
 *                       given relative to a directory descriptor
 * QUARMEL_SHIM_LOG      file that receives one line per kind of copy call the program made
 * QUARMEL_SHIM_CALLS    file that receives one line per copy call that went through: the
 *                       call, the source offset and the count asked for
 * QUARMEL_SHIM_SEEKS    how lseek answers SEEK_DATA and SEEK_HOLE: "refused" fails them with
 *                       EINVAL, "all data" reports the whole file as data, as file systems
 *                       that keep no holes answer
 * QUARMEL_SHIM_FILE     base name of the file the settings below act on
 * QUARMEL_SHIM_RESIZE   when that file, opened for reading, is first read or sought, it
 *                       is cut or extended to this size first, as if it had changed since
 *                       it was looked at
 * QUARMEL_SHIM_EIO_AT   reads of that file fail with EIO from this offset on
 * QUARMEL_SHIM_OPEN_FAILS  opening that file for reading fails with EACCES
 * QUARMEL_SHIM_WRITE    "short": every other write to a file is interrupted (EINTR) and the
 *                       others write half of what they are given; "nospace": writes to a
 *                       file fail with ENOSPC. Either refuses the in-kernel copies into that
 *                       file, so that every byte goes through write.
 * QUARMEL_SHIM_WRITE_TO base name of the one file, opened for writing, that the fault above
 *                       hits, or "#n" for the n-th new file the program makes for writing
 *                       with mode 0666 (a piece or a joined file, named or not; the
 *                       programs' short-lived probes are made with 0600); without it, every
 *                       file
 * QUARMEL_SHIM_EMPTY_FIRST_COPY  the first copy_file_range call moves nothing and returns
 *                       0, as some file systems answer where they do not support it
 * QUARMEL_SHIM_RAISE    a signal number: the first read of that file at or past the offset
 * QUARMEL_SHIM_RAISE_AT in QUARMEL_SHIM_RAISE_AT sends it to the process first, as a user's
 *                       Ctrl-Z or a kill would arrive there; a thread that holds it back
 *                       waits in that read, and in any later one past the offset, until
 *                       another thread has taken it
 * QUARMEL_SHIM_THREADS  file that receives "first" when the process's first thread made a
 *                       copy call, and "other" when another thread did, each once
 * QUARMEL_SHIM_REPLACE  a size, or "fifo": when the program first opens a file for writing
 *                       (a join's merged file, after its scan), a new file of that many
 *                       bytes, or a FIFO, takes the place of that file, as a name renamed
 *                       over while the file under it is open
 * QUARMEL_SHIM_CLOSE_FAILS  closing a regular file open for writing fails with EIO once the
 *                       descriptor is closed, as a file system that finds a write error only
 *                       then reports it: the file of this base name, "#n" as above, or every
 *                       one for "*"; fstatfs of every file open for writing then tells NFS,
 *                       such a file system
 * QUARMEL_SHIM_SYNC_FAILS  fdatasync and fsync of a regular file open for writing fail
 *                       with EIO, as a disk that could not write the data: the file of this
 *                       base name, "#n" as above, or every one for "*"
 * QUARMEL_SHIM_NO_DESCRIPTOR_AT  a number n: making the n-th new file for writing ("#n"
 *                       above) fails once with EMFILE, as where the process's last free
 *                       descriptor was taken meanwhile
 * QUARMEL_SHIM_SYSFS    any value: no file under /sys opens (ENOENT), as on a system that
 *                       does not tell what lies beneath a file system, so that a split
 *                       writes one piece at a time on any disk
 * QUARMEL_SHIM_OWN_COPY   fstatfs reports ext4 as XFS and tmpfs as ramfs: file systems the
 *                       programs keep the kernel's copy on, tmpfs staying memory, so that
 *                       the in-kernel copies are taken wherever the tests run
 * QUARMEL_SHIM_HOLD     a path: the first read or copy call from each piece open for
 *                       reading (a name ending in a full stop and three digits) first waits
 *                       until a file of that name exists, then removes it; while it waits,
 *                       the path with ".waiting" appended holds the process id, so that a
 *                       test can act on the process before each piece is copied and then
 *                       let it go on
 * QUARMEL_SHIM_FILESIZEBITS  what pathconf answers for _PC_FILESIZEBITS, as a file system
 *                       that holds smaller files than this one answers (32 on FAT)
 * QUARMEL_SHIM_NAME_HOLD  a path: the first naming (rename, link) onto a piece's name waits
 *                       as QUARMEL_SHIM_HOLD does, once, so that a test can act while a set
 *                       is being named
 * QUARMEL_SHIM_NAME_FAILS  a base name: the first naming onto that name fails with EIO
 * QUARMEL_SHIM_SYNCS    file that receives one line per fsync or fdatasync, "sync D:I" with
 *                       the file's device and number or "sync directory", per naming,
 *                       "name D:I TO" with the file named and the base name it gets, and
 *                       per sync_file_range, "begin D:I OFFSET COUNT" for a writing out
 *                       begun, "wait D:I OFFSET COUNT" for one written and waited for
 * QUARMEL_SHIM_PROTECTED_REGULAR  what reading /proc/sys/fs/protected_regular gives, as a
 *                       kernel so set answers
 * QUARMEL_SHIM_SILENT_TERMINAL  a file: the cursor position request ("ESC [ 6 n") is not
 *                       written, as on a terminal that never answers it, and each one
 *                       appends a line to the file
 * QUARMEL_SHIM_FS_TYPE  the type statfs answers for every path, a number (0x4d44 for FAT),
 *                       so that a file system's limit can be told as FAT's would be
 * QUARMEL_SHIM_HOLD_AT  with QUARMEL_SHIM_HOLD, the pieces' reads are not held; instead the
 *                       first read of the file QUARMEL_SHIM_FILE names at or past this offset
 *                       waits in the same way, once, so that a test can act while a split
 *                       copies the piece that holds that offset
 * QUARMEL_SHIM_HOLD_SYNC  with QUARMEL_SHIM_HOLD, nothing else is held; instead the first
 *                       fdatasync or fsync waits in the same way, once, so that a test can
 *                       look while the program waits for its output to reach the disk
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

static int faulty_fd = -1;
static int new_files_made;
/* The file that "#n" names, once made. */
static dev_t numbered_device;
static ino_t numbered_index;
static int numbered_made;
static int write_faulty_fd = -1;
static char faulty_path[4096];
static int resize_pending;
static int raised;

static const char* setting(const char* name) {
  return getenv(name);
}

static int refused(const char* call) {
  const char* list = setting("QUARMEL_SHIM_REFUSE");
  const size_t length = strlen(call);
  for (const char* item = list; item != NULL && *item != '\0';) {
    const char* end = strchr(item, ',');
    const size_t item_length = end != NULL ? (size_t)(end - item) : strlen(item);
    if (item_length == length && strncmp(item, call, length) == 0) return 1;
    item = end != NULL ? end + 1 : NULL;
  }
  return 0;
}

/* Whether `call` is refused, as a file system without it refuses it: with errno `error`. */
static int refuse(const char* call, int error) {
  if (!refused(call)) return 0;
  errno = error;
  return 1;
}

/* Whether `wanted` is "#n" and `fd` is open on the n-th new file made for writing. */
static int is_numbered_file(const char* wanted, int fd) {
  struct stat status;
  return wanted != NULL && wanted[0] == '#' && numbered_made && fstat(fd, &status) == 0 &&
         status.st_dev == numbered_device && status.st_ino == numbered_index;
}

/* Whether an open with `flags` and `mode` makes a new file for writing, as the programs
 * make a piece or a joined file. */
static int makes_new_file(int flags, mode_t mode) {
  return (flags & O_ACCMODE) != O_RDONLY && mode == 0666 &&
         ((flags & O_TMPFILE) == O_TMPFILE || (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL));
}

/* Whether making the next new file fails for the lack of a descriptor: once, at the number
 * QUARMEL_SHIM_NO_DESCRIPTOR_AT gives. */
static int no_descriptor_now(int flags, mode_t mode) {
  static int given;
  const char* at = setting("QUARMEL_SHIM_NO_DESCRIPTOR_AT");
  if (at == NULL || !makes_new_file(flags, mode) ||
      __atomic_load_n(&new_files_made, __ATOMIC_SEQ_CST) + 1 != atoi(at) ||
      __atomic_exchange_n(&given, 1, __ATOMIC_SEQ_CST)) {
    return 0;
  }
  errno = EMFILE;
  return 1;
}

/* Notes a new file made for writing on `fd`, for the settings that name it by number. */
static void count_new_file(int fd, int flags, mode_t mode) {
  if (fd < 0 || !makes_new_file(flags, mode)) return;
  const int number = __atomic_add_fetch(&new_files_made, 1, __ATOMIC_SEQ_CST);
  const char* settings[] = {setting("QUARMEL_SHIM_WRITE_TO"), setting("QUARMEL_SHIM_CLOSE_FAILS"),
                            setting("QUARMEL_SHIM_SYNC_FAILS")};
  for (size_t i = 0; i < sizeof settings / sizeof settings[0]; ++i) {
    struct stat status;
    if (settings[i] != NULL && settings[i][0] == '#' && atoi(settings[i] + 1) == number &&
        fstat(fd, &status) == 0) {
      numbered_device = status.st_dev;
      numbered_index = status.st_ino;
      numbered_made = 1;
    }
  }
}

/* Whether the write fault hits `fd`. */
static int write_fault_hits(int fd) {
  if (setting("QUARMEL_SHIM_WRITE") == NULL || fd <= 2) return 0;
  const char* wanted = setting("QUARMEL_SHIM_WRITE_TO");
  return wanted == NULL || fd == write_faulty_fd || is_numbered_file(wanted, fd);
}

/* A write fault sends every byte through write, past the in-kernel copies. */
static int copy_refused(const char* call, int out) {
  return write_fault_hits(out) || refused(call);
}

static void note(const char* call, int* noted) {
  const char* log = setting("QUARMEL_SHIM_LOG");
  if (log == NULL || *noted) return;
  *noted = 1;
  FILE* out = fopen(log, "a");
  if (out == NULL) return;
  fprintf(out, "%s\n", call);
  fclose(out);
}

static void log_call(const char* call, off_t offset, size_t count) {
  const char* log = setting("QUARMEL_SHIM_CALLS");
  if (log == NULL) return;
  FILE* out = fopen(log, "a");
  if (out == NULL) return;
  fprintf(out, "%s %lld %zu\n", call, (long long)offset, count);
  fclose(out);
}

static int is_base_name(const char* path, const char* wanted) {
  const char* base = strrchr(path, '/');
  return wanted != NULL && strcmp(base != NULL ? base + 1 : path, wanted) == 0;
}

static int is_faulty_name(const char* path) {
  return is_base_name(path, setting("QUARMEL_SHIM_FILE"));
}

static void resize_faulty_file(void) {
  const char* size = setting("QUARMEL_SHIM_RESIZE");
  resize_pending = 0;
  if (size != NULL && truncate(faulty_path, (off_t)strtoll(size, NULL, 10)) != 0) abort();
}

/* Whether this thread holds signal `number` back, so that another thread takes it. */
static int held_here(int number) {
  sigset_t held;
  return pthread_sigmask(SIG_BLOCK, NULL, &held) == 0 && sigismember(&held, number);
}

static void raise_once_at(off_t offset) {
  static int taken;
  const char* signal_number = setting("QUARMEL_SHIM_RAISE");
  const char* at = setting("QUARMEL_SHIM_RAISE_AT");
  if (signal_number == NULL || at == NULL || offset < (off_t)strtoll(at, NULL, 10)) return;
  const int number = (int)strtol(signal_number, NULL, 10);
  if (__atomic_exchange_n(&raised, 1, __ATOMIC_SEQ_CST)) {
    while (held_here(number) && !__atomic_load_n(&taken, __ATOMIC_SEQ_CST)) usleep(1000);
    return;
  }
  if (kill(getpid(), number) != 0) abort();
  if (!held_here(number)) return;
  sigset_t pending;
  while (sigpending(&pending) == 0 && sigismember(&pending, number)) usleep(1000);
  /* Taken, its handler runs on the other thread: one that ends the process ends this
   * read with it. */
  usleep(200000);
  __atomic_store_n(&taken, 1, __ATOMIC_SEQ_CST);
}

static void note_thread(void) {
  static int noted_first;
  static int noted_other;
  const char* log = setting("QUARMEL_SHIM_THREADS");
  if (log == NULL) return;
  const int first = syscall(SYS_gettid) == getpid();
  int* noted = first ? &noted_first : &noted_other;
  if (__atomic_exchange_n(noted, 1, __ATOMIC_SEQ_CST)) return;
  FILE* out = fopen(log, "a");
  if (out == NULL) return;
  fprintf(out, "%s\n", first ? "first" : "other");
  fclose(out);
}

static void hold_once_at(off_t offset);

/* How much of a read of `count` at `offset` may go through; -1 when it must fail. */
static ssize_t allowed(int fd, off_t offset, size_t count) {
  const char* at = setting("QUARMEL_SHIM_EIO_AT");
  if (fd == faulty_fd && resize_pending) resize_faulty_file();
  if (fd == faulty_fd) raise_once_at(offset);
  if (fd == faulty_fd) hold_once_at(offset);
  if (fd != faulty_fd || at == NULL) return (ssize_t)count;
  const off_t failing = (off_t)strtoll(at, NULL, 10);
  if (offset >= failing) {
    errno = EIO;
    return -1;
  }
  return (ssize_t)((off_t)count < failing - offset ? (off_t)count : failing - offset);
}

static int opened(const char* path, int flags, int fd) {
  if (fd >= 0 && (flags & O_ACCMODE) != O_RDONLY &&
      is_base_name(path, setting("QUARMEL_SHIM_WRITE_TO"))) {
    write_faulty_fd = fd;
  }
  if (fd >= 0 && (flags & O_ACCMODE) == O_RDONLY && is_faulty_name(path) &&
      strlen(path) < sizeof faulty_path) {
    faulty_fd = fd;
    strcpy(faulty_path, path);
    resize_pending = 1;
  }
  return fd;
}

static void log_lookup(const char* path) {
  const char* log = setting("QUARMEL_SHIM_LOOKUPS");
  FILE* out = log != NULL ? fopen(log, "a") : NULL;
  if (out != NULL) {
    fprintf(out, "%s\n", path);
    fclose(out);
  }
}

/* The file of QUARMEL_SHIM_FILE's name in the current directory gets a new file in its
 * place, once, when the first file is opened for writing. */
static void replace_at_first_output(int flags) {
  static int replaced;
  const char* replacement = setting("QUARMEL_SHIM_REPLACE");
  const char* name = setting("QUARMEL_SHIM_FILE");
  if (replacement == NULL || name == NULL || (flags & O_ACCMODE) == O_RDONLY || replaced++) return;
  if (strcmp(replacement, "fifo") == 0) {
    if (unlink(name) != 0 || mkfifo(name, 0600) != 0) abort();
    return;
  }
  /* Made beside it and renamed over it, as another program's writer would: a file of its
   * own, whose number the old one's cannot have passed on. */
  char beside[4096];
  if (snprintf(beside, sizeof beside, "%s.new", name) >= (int)sizeof beside) abort();
  FILE* out = fopen(beside, "w");
  if (out == NULL) abort();
  for (long long left = strtoll(replacement, NULL, 10); left > 0; --left) fputc('n', out);
  if (fclose(out) != 0 || rename(beside, name) != 0) abort();
}

static int is_piece_name(const char* path) {
  const size_t length = strlen(path);
  if (length < 4 || path[length - 4] != '.') return 0;
  for (size_t i = length - 3; i < length; ++i) {
    if (path[i] < '0' || path[i] > '9') return 0;
  }
  return 1;
}

/* The pieces open for reading whose first read or copy call is still to be held. */
static unsigned char hold_pending[65536];

static void hold_when_read(const char* path, int flags, int fd) {
  if (setting("QUARMEL_SHIM_HOLD") == NULL || fd < 0 || (size_t)fd >= sizeof hold_pending) return;
  hold_pending[fd] = (flags & O_ACCMODE) == O_RDONLY && is_piece_name(path);
}

/* Waits, as QUARMEL_SHIM_HOLD tells, until the test lets the program go on. */
static void hold_here(const char* hold) {
  char waiting[4096], part[4200];
  snprintf(waiting, sizeof waiting, "%s.waiting", hold);
  snprintf(part, sizeof part, "%s.part", waiting);
  FILE* out = fopen(part, "w");
  if (out == NULL) abort();
  fprintf(out, "%ld\n", (long)getpid());
  if (fclose(out) != 0 || rename(part, waiting) != 0) abort();
  const struct timespec pause = {0, 5000000};
  while (access(hold, F_OK) != 0) nanosleep(&pause, NULL);
  if (unlink(waiting) != 0 || unlink(hold) != 0) abort();
}

static void hold_until_released(int fd) {
  const char* hold = setting("QUARMEL_SHIM_HOLD");
  if (hold == NULL || setting("QUARMEL_SHIM_HOLD_AT") != NULL ||
      setting("QUARMEL_SHIM_HOLD_SYNC") != NULL || fd < 0 || (size_t)fd >= sizeof hold_pending ||
      !hold_pending[fd]) {
    return;
  }
  hold_pending[fd] = 0;
  hold_here(hold);
}

/* The hold of QUARMEL_SHIM_HOLD_AT, at a read of the faulty file at `offset`. */
static void hold_once_at(off_t offset) {
  static int held;
  const char* hold = setting("QUARMEL_SHIM_HOLD");
  const char* at = setting("QUARMEL_SHIM_HOLD_AT");
  if (hold == NULL || at == NULL || offset < (off_t)strtoll(at, NULL, 10)) return;
  if (__atomic_exchange_n(&held, 1, __ATOMIC_SEQ_CST)) return;
  hold_here(hold);
}

int open(const char* path, int flags, ...) {
  static int (*real)(const char*, int, ...);
  if (real == NULL) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  if ((flags & O_ACCMODE) == O_RDONLY && is_faulty_name(path) &&
      setting("QUARMEL_SHIM_OPEN_FAILS") != NULL) {
    errno = EACCES;
    return -1;
  }
  if ((flags & O_TMPFILE) == O_TMPFILE && refused("tmpfile")) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (setting("QUARMEL_SHIM_SYSFS") != NULL && strncmp(path, "/sys/", 5) == 0) {
    errno = ENOENT;
    return -1;
  }
  if ((flags & O_ACCMODE) == O_RDONLY && is_piece_name(path)) log_lookup(path);
  replace_at_first_output(flags);
  if (no_descriptor_now(flags, mode)) return -1;
  const int fd = real(path, flags, mode);
  count_new_file(fd, flags, mode);
  hold_when_read(path, flags, fd);
  return opened(path, flags, fd);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  return open(path, flags, mode);
}

/* `path` as a name from the current directory: a name relative to the directory open on
 * `directory` is given that directory's path, so that each setting finds its file by name
 * however the program reached it. */
static const char* whole_path(int directory, const char* path, char* whole, size_t size) {
  if (directory == AT_FDCWD || path[0] == '/') return path;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", directory);
  const ssize_t length = readlink(link, whole, size - 1);
  if (length < 0 || (size_t)length + 1 + strlen(path) >= size) abort();
  whole[length] = '\0';
  strcat(whole, "/");
  strcat(whole, path);
  return whole;
}

int openat(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  if (directory == AT_FDCWD || path[0] == '/') return open(path, flags, mode);
  char whole[4096];
  return open(whole_path(directory, path, whole, sizeof whole), flags, mode);
}

int openat64(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  return openat(directory, path, flags, mode);
}

static void log_sync(const char* line, const struct stat* status, const char* to) {
  const char* log = setting("QUARMEL_SHIM_SYNCS");
  if (log == NULL) return;
  FILE* out = fopen(log, "a");
  if (out == NULL) abort();
  if (status == NULL) {
    fprintf(out, "%s\n", line);
  } else if (to == NULL) {
    fprintf(out, "%s %lu:%lu\n", line, (unsigned long)status->st_dev,
            (unsigned long)status->st_ino);
  } else {
    const char* base = strrchr(to, '/');
    fprintf(out, "%s %lu:%lu %s\n", line, (unsigned long)status->st_dev,
            (unsigned long)status->st_ino, base != NULL ? base + 1 : to);
  }
  if (fclose(out) != 0) abort();
}

/* Whether a naming onto `to` of the file `named` (its status, where it could be had) goes
 * ahead: held or failed as the settings tell, and logged. */
static int naming_goes_ahead(const char* to, const struct stat* named) {
  static int held, failed;
  const char* hold = setting("QUARMEL_SHIM_NAME_HOLD");
  if (hold != NULL && is_piece_name(to) && !__atomic_exchange_n(&held, 1, __ATOMIC_SEQ_CST)) {
    hold_here(hold);
  }
  const char* fails = setting("QUARMEL_SHIM_NAME_FAILS");
  if (fails != NULL && is_base_name(to, fails) &&
      !__atomic_exchange_n(&failed, 1, __ATOMIC_SEQ_CST)) {
    errno = EIO;
    return 0;
  }
  if (named != NULL) log_sync("name", named, to);
  return 1;
}

static void log_sync_of(int fd) {
  struct stat status;
  if (setting("QUARMEL_SHIM_SYNCS") == NULL || fstat(fd, &status) != 0) return;
  if (S_ISDIR(status.st_mode)) {
    log_sync("sync directory", NULL, NULL);
  } else {
    log_sync("sync", &status, NULL);
  }
}

static int sync_with_fault(int (*real)(int), int fd);

int fsync(int fd) {
  static int (*real)(int);
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  log_sync_of(fd);
  return sync_with_fault(real, fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  log_sync_of(fd);
  return sync_with_fault(real, fd);
}

/* The status of the file a naming names, for the log; NULL where it cannot be had. */
static const struct stat* named_file(int directory, const char* from, int flags,
                                     struct stat* status) {
  if (setting("QUARMEL_SHIM_SYNCS") == NULL) return NULL;
  const int found = (flags & AT_EMPTY_PATH) != 0 && from[0] == '\0'
                        ? fstat(directory, status)
                        : fstatat(directory, from, status,
                                  (flags & AT_SYMLINK_FOLLOW) != 0 ? 0 : AT_SYMLINK_NOFOLLOW);
  return found == 0 ? status : NULL;
}

FILE* fopen(const char* path, const char* mode) {
  static FILE* (*real)(const char*, const char*);
  if (real == NULL) real = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, "fopen");
  const char* level = setting("QUARMEL_SHIM_PROTECTED_REGULAR");
  if (level != NULL && strcmp(path, "/proc/sys/fs/protected_regular") == 0) {
    return fmemopen((void*)level, strlen(level), "r");
  }
  return real(path, mode);
}

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (real == NULL) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  struct stat status;
  if (!naming_goes_ahead(to, named_file(AT_FDCWD, from, 0, &status))) return -1;
  return real(from, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  static int (*real)(int, const char*, int, const char*, unsigned int);
  if (real == NULL)
    real = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  if (refuse("renameat2", EINVAL)) return -1;
  struct stat status;
  if (!naming_goes_ahead(to, named_file(from_dir, from, 0, &status))) return -1;
  return real(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (real == NULL) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "link");
  if (refuse("link", EPERM)) return -1;
  struct stat status;
  if (!naming_goes_ahead(to, named_file(AT_FDCWD, from, 0, &status))) return -1;
  return real(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static int (*real)(int, const char*, int, const char*, int);
  if (real == NULL)
    real = (int (*)(int, const char*, int, const char*, int))dlsym(RTLD_NEXT, "linkat");
  if (refuse("link", EPERM)) return -1;
  if ((flags & AT_EMPTY_PATH) != 0 && refuse("flink", ENOENT)) return -1;
  struct stat status;
  if (!naming_goes_ahead(to, named_file(from_dir, from, flags, &status))) return -1;
  return real(from_dir, from, to_dir, to, flags);
}

/* Notes a status query of `path` for QUARMEL_SHIM_NAME_LOOKUPS, links followed or not. */
static void log_name_lookup(const char* path) {
  const char* log = setting("QUARMEL_SHIM_NAME_LOOKUPS");
  FILE* out = log != NULL ? fopen(log, "a") : NULL;
  if (out != NULL) {
    fprintf(out, "%s\n", path);
    fclose(out);
  }
}

int lstat(const char* path, struct stat* status) {
  static int (*real)(const char*, struct stat*);
  if (real == NULL) real = (int (*)(const char*, struct stat*))dlsym(RTLD_NEXT, "lstat");
  log_lookup(path);
  log_name_lookup(path);
  return real(path, status);
}

int stat(const char* path, struct stat* status) {
  static int (*real)(const char*, struct stat*);
  if (real == NULL) real = (int (*)(const char*, struct stat*))dlsym(RTLD_NEXT, "stat");
  log_name_lookup(path);
  return real(path, status);
}

int stat64(const char* path, struct stat64* status) {
  return stat(path, (struct stat*)status);
}

int fstatat(int directory, const char* path, struct stat* status, int flags) {
  static int (*real)(int, const char*, struct stat*, int);
  if (real == NULL)
    real = (int (*)(int, const char*, struct stat*, int))dlsym(RTLD_NEXT, "fstatat");
  if (path[0] != '\0') {
    char whole[4096];
    const char* name = whole_path(directory, path, whole, sizeof whole);
    if ((flags & AT_SYMLINK_NOFOLLOW) != 0) log_lookup(name);
    log_name_lookup(name);
  }
  return real(directory, path, status, flags);
}

int fstatat64(int directory, const char* path, struct stat64* status, int flags) {
  return fstatat(directory, path, (struct stat*)status, flags);
}

int lstat64(const char* path, struct stat64* status) {
  return lstat(path, (struct stat*)status);
}

/* Whether `fd` is a regular file open for writing, past the standard streams. */
static int written_regular_file(int fd) {
  struct stat status;
  const int flags = fcntl(fd, F_GETFL);
  return fd > 2 && flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && fstat(fd, &status) == 0 &&
         S_ISREG(status.st_mode);
}

/* Whether the setting `wanted` ("*", "#n" or a base name) names the regular file open for
 * writing on `fd`. */
static int names_written_file(const char* wanted, int fd) {
  if (wanted == NULL || !written_regular_file(fd)) return 0;
  if (strcmp(wanted, "*") == 0) return 1;
  if (wanted[0] == '#') return is_numbered_file(wanted, fd);
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length < 0) return 0;
  path[length] = '\0';
  const char* base = strrchr(path, '/');
  return strcmp(base != NULL ? base + 1 : path, wanted) == 0;
}

/* Whether closing `fd` is to fail; asked before it is closed, while it still leads to its
 * file. */
static int close_fails(int fd) {
  return names_written_file(setting("QUARMEL_SHIM_CLOSE_FAILS"), fd);
}

/* A sync that fails with EIO, after the real one, as a disk that could not write the data;
 * the first of a file held where QUARMEL_SHIM_HOLD_SYNC asks. */
static int sync_with_fault(int (*real)(int), int fd) {
  static int held;
  struct stat status;
  const char* hold = setting("QUARMEL_SHIM_HOLD");
  if (hold != NULL && setting("QUARMEL_SHIM_HOLD_SYNC") != NULL && fstat(fd, &status) == 0 &&
      S_ISREG(status.st_mode) && !__atomic_exchange_n(&held, 1, __ATOMIC_SEQ_CST)) {
    hold_here(hold);
  }
  const int fails = names_written_file(setting("QUARMEL_SHIM_SYNC_FAILS"), fd);
  const int result = real(fd);
  if (result != 0 || !fails) return result;
  errno = EIO;
  return -1;
}

int close(int fd) {
  static int (*real)(int);
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "close");
  if (fd == faulty_fd) faulty_fd = -1;
  if (fd == write_faulty_fd) write_faulty_fd = -1;
  if (fd >= 0 && (size_t)fd < sizeof hold_pending) hold_pending[fd] = 0;
  const int fails = close_fails(fd);
  const int result = real(fd);
  if (result != 0 || !fails) return result;
  errno = EIO;
  return -1;
}

/* Whether an in-kernel copy goes ahead: noted and logged if so; refused as a file system
 * without support refuses it, with errno `refusal`, if the call is to be refused. */
static int copy_goes_ahead(const char* call, int refusal, int* noted, off_t offset, size_t count,
                           int out) {
  note_thread();
  if (copy_refused(call, out)) {
    char refused_note[64];
    snprintf(refused_note, sizeof refused_note, "%s refused", call);
    note(refused_note, noted);
    errno = refusal;
    return 0;
  }
  note(call, noted);
  log_call(call, offset, count);
  return 1;
}

ssize_t copy_file_range(int in, off_t* in_offset, int out, off_t* out_offset, size_t count,
                        unsigned int flags) {
  static ssize_t (*real)(int, off_t*, int, off_t*, size_t, unsigned int);
  static int noted;
  static int called;
  if (real == NULL)
    real = (ssize_t(*)(int, off_t*, int, off_t*, size_t, unsigned int))dlsym(RTLD_NEXT,
                                                                             "copy_file_range");
  const off_t offset = in_offset != NULL ? *in_offset : 0;
  hold_until_released(in);
  if (!copy_goes_ahead("copy_file_range", EXDEV, &noted, offset, count, out)) return -1;
  if (!called++ && setting("QUARMEL_SHIM_EMPTY_FIRST_COPY") != NULL) return 0;
  const ssize_t allowed_count = allowed(in, offset, count);
  if (allowed_count < 0) return -1;
  return real(in, in_offset, out, out_offset, (size_t)allowed_count, flags);
}

ssize_t sendfile(int out, int in, off_t* in_offset, size_t count) {
  static ssize_t (*real)(int, int, off_t*, size_t);
  static int noted;
  if (real == NULL) real = (ssize_t(*)(int, int, off_t*, size_t))dlsym(RTLD_NEXT, "sendfile");
  const off_t offset = in_offset != NULL ? *in_offset : 0;
  hold_until_released(in);
  if (!copy_goes_ahead("sendfile", EINVAL, &noted, offset, count, out)) return -1;
  const ssize_t allowed_count = allowed(in, offset, count);
  if (allowed_count < 0) return -1;
  return real(out, in, in_offset, (size_t)allowed_count);
}

ssize_t sendfile64(int out, int in, off_t* in_offset, size_t count) {
  return sendfile(out, in, in_offset, count);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  static ssize_t (*real)(int, void*, size_t, off_t);
  static int noted;
  if (real == NULL) real = (ssize_t(*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread");
  hold_until_released(fd);
  note_thread();
  note("pread", &noted);
  log_call("pread", offset, count);
  const ssize_t allowed_count = allowed(fd, offset, count);
  if (allowed_count < 0) return -1;
  return real(fd, buffer, (size_t)allowed_count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  return pread(fd, buffer, count, offset);
}

/* Whether a write of `buffer` is a cursor question that QUARMEL_SHIM_SILENT_TERMINAL keeps
 * from the terminal; it is then noted. */
static int silenced_question(const void* buffer, size_t count) {
  const char* log = setting("QUARMEL_SHIM_SILENT_TERMINAL");
  if (log == NULL || count != 4 || memcmp(buffer, "\x1b[6n", 4) != 0) return 0;
  FILE* out = fopen(log, "a");
  if (out == NULL) abort();
  fputs("asked\n", out);
  if (fclose(out) != 0) abort();
  return 1;
}

/* Standard output and error are left alone: only the files the program writes are hit. */
ssize_t write(int fd, const void* buffer, size_t count) {
  static ssize_t (*real)(int, const void*, size_t);
  static unsigned calls;
  if (real == NULL) real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  if (silenced_question(buffer, count)) return (ssize_t)count;
  const char* fault = setting("QUARMEL_SHIM_WRITE");
  if (!write_fault_hits(fd) || count == 0) return real(fd, buffer, count);
  if (strcmp(fault, "nospace") == 0) {
    errno = ENOSPC;
    return -1;
  }
  if (calls++ % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  return real(fd, buffer, count > 1 ? count / 2 : count);
}

/* The answer of a file system that keeps no holes: all of the file is data. */
static off_t all_data(int fd, off_t offset, int whence) {
  struct stat status;
  if (fstat(fd, &status) != 0) return -1;
  if (offset >= status.st_size) {
    errno = ENXIO;
    return -1;
  }
  return whence == SEEK_DATA ? offset : status.st_size;
}

off_t lseek(int fd, off_t offset, int whence) {
  static off_t (*real)(int, off_t, int);
  if (real == NULL) real = (off_t(*)(int, off_t, int))dlsym(RTLD_NEXT, "lseek");
  if (fd == faulty_fd && resize_pending) resize_faulty_file();
  const char* seeks = setting("QUARMEL_SHIM_SEEKS");
  if (seeks != NULL && (whence == SEEK_DATA || whence == SEEK_HOLE)) {
    if (strcmp(seeks, "refused") == 0) {
      errno = EINVAL;
      return -1;
    }
    if (strcmp(seeks, "all data") == 0) return all_data(fd, offset, whence);
  }
  return real(fd, offset, whence);
}

off_t lseek64(int fd, off_t offset, int whence) {
  return lseek(fd, offset, whence);
}

/* What a file system with a copy of its own would answer, on the same medium. */
static void as_own_copy(struct statfs* file_system) {
  if (setting("QUARMEL_SHIM_OWN_COPY") == NULL) return;
  /* ext4 as XFS, tmpfs as ramfs */
  if (file_system->f_type == 0xEF53) file_system->f_type = 0x58465342;
  if (file_system->f_type == 0x01021994) file_system->f_type = 0x858458f6;
}

int fstatfs(int fd, struct statfs* file_system) {
  static int (*real)(int, struct statfs*);
  if (real == NULL) real = (int (*)(int, struct statfs*))dlsym(RTLD_NEXT, "fstatfs");
  const int result = real(fd, file_system);
  if (result == 0) as_own_copy(file_system);
  /* A file system that finds a write error only at the close is one whose close the
   * programs count on: NFS, as fstatfs of the files written tells. */
  if (result == 0 && setting("QUARMEL_SHIM_CLOSE_FAILS") != NULL && written_regular_file(fd)) {
    file_system->f_type = 0x6969;
  }
  return result;
}

int fstatfs64(int fd, struct statfs64* file_system) {
  return fstatfs(fd, (struct statfs*)file_system);
}

int statfs(const char* path, struct statfs* file_system) {
  static int (*real)(const char*, struct statfs*);
  if (real == NULL) real = (int (*)(const char*, struct statfs*))dlsym(RTLD_NEXT, "statfs");
  const int result = real(path, file_system);
  const char* type = setting("QUARMEL_SHIM_FS_TYPE");
  if (result == 0 && type != NULL) file_system->f_type = strtol(type, NULL, 0);
  return result;
}

int statfs64(const char* path, struct statfs64* file_system) {
  return statfs(path, (struct statfs*)file_system);
}

long pathconf(const char* path, int name) {
  static long (*real)(const char*, int);
  if (real == NULL) real = (long (*)(const char*, int))dlsym(RTLD_NEXT, "pathconf");
  const char* bits = setting("QUARMEL_SHIM_FILESIZEBITS");
  if (name == _PC_FILESIZEBITS && bits != NULL) return strtol(bits, NULL, 10);
  return real(path, name);
}

int ioctl(int fd, unsigned long request, ...) {
  static int (*real)(int, unsigned long, ...);
  if (real == NULL) real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (request == TIOCSTI && refuse("tiocsti", EIO)) return -1;
  return real(fd, request, argument);
}

/* The writing out of a file begun, or written and waited for, logged as QUARMEL_SHIM_SYNCS
 * tells. */
int sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags) {
  static int (*real)(int, off64_t, off64_t, unsigned int);
  if (real == NULL) {
    real = (int (*)(int, off64_t, off64_t, unsigned int))dlsym(RTLD_NEXT, "sync_file_range");
  }
  struct stat status;
  if (setting("QUARMEL_SHIM_SYNCS") != NULL && fstat(fd, &status) == 0) {
    const unsigned int waited =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    char range[64];
    snprintf(range, sizeof range, "%lld %lld", (long long)offset, (long long)count);
    log_sync(flags == waited                  ? "wait"
             : flags == SYNC_FILE_RANGE_WRITE ? "begin"
                                              : "sync_file_range",
             &status, range);
  }
  return real(fd, offset, count, flags);
}
