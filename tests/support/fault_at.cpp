// Test-only preload: counts the calls that change files (writes to descriptors above the
// standard three, truncations, renames, links, extended attribute writes) and, at the one
// numbered FAULT_AT, either kills the process (FAULT_KIND=kill, as a power loss or kill -9
// would), fails that call with an I/O error (FAULT_KIND=fail), or sends the process a signal
// that it may catch, before the call (FAULT_KIND=term, hup or int). Without FAULT_AT it
// changes nothing.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

long counted = 0;

// True when this call is the one to fail; never returns when it is the one to kill at.
bool FaultHere() {
  static const long at = [] {
    const char* v = getenv("FAULT_AT");
    return v != nullptr ? atol(v) : 0L;
  }();
  if (at <= 0 || ++counted != at) return false;
  // FAULT_MARK names a file made when the fault is reached, so a test knows it was.
  if (const char* mark = getenv("FAULT_MARK"); mark != nullptr) {
    int fd = open(mark, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  const char* kind = getenv("FAULT_KIND");
  if (kind != nullptr && strcmp(kind, "fail") == 0) {
    errno = EIO;
    return true;
  }
  int sig = SIGKILL;
  if (kind != nullptr && strcmp(kind, "term") == 0) sig = SIGTERM;
  if (kind != nullptr && strcmp(kind, "hup") == 0) sig = SIGHUP;
  if (kind != nullptr && strcmp(kind, "int") == 0) sig = SIGINT;
  raise(sig);
  _exit(125);  // a signal that was caught must still end the run
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t n) {
  static auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
  if (fd > 2 && FaultHere()) return -1;
  return next(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  static auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (FaultHere()) return -1;
  return next(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
  static auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  if (FaultHere()) return -1;
  return next(fd, buf, n, at);
}

int ftruncate(int fd, off_t length) {
  static auto next = Next<int (*)(int, off_t)>("ftruncate");
  if (FaultHere()) return -1;
  return next(fd, length);
}

int ftruncate64(int fd, off_t length) {
  static auto next = Next<int (*)(int, off_t)>("ftruncate64");
  if (FaultHere()) return -1;
  return next(fd, length);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static auto next = Next<int (*)(int, const char*, int, const char*)>("renameat");
  if (FaultHere()) return -1;
  return next(from_dir, from, to_dir, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static auto next = Next<int (*)(int, const char*, int, const char*, int)>("linkat");
  if (FaultHere()) return -1;
  return next(from_dir, from, to_dir, to, flags);
}

int setxattr(const char* path, const char* name, const void* value, size_t n, int flags) {
  static auto next = Next<int (*)(const char*, const char*, const void*, size_t, int)>("setxattr");
  if (FaultHere()) return -1;
  return next(path, name, value, n, flags);
}

int lsetxattr(const char* path, const char* name, const void* value, size_t n, int flags) {
  static auto next = Next<int (*)(const char*, const char*, const void*, size_t, int)>("lsetxattr");
  if (FaultHere()) return -1;
  return next(path, name, value, n, flags);
}

int fsetxattr(int fd, const char* name, const void* value, size_t n, int flags) {
  static auto next = Next<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
  if (FaultHere()) return -1;
  return next(fd, name, value, n, flags);
}

#ifndef SYS_setxattrat
#define SYS_setxattrat 463
#endif

// setxattrat has no library wrapper: it is reached through syscall(), whose six argument
// registers are passed on as they are.
long syscall(long number, ...) {
  static auto next = Next<long (*)(long, long, long, long, long, long, long)>("syscall");
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& arg : a) arg = va_arg(ap, long);
  va_end(ap);
  // (-1 names no folder: a probe for the call, which changes nothing.)
  if (number == SYS_setxattrat && static_cast<int>(a[0]) != -1 && FaultHere()) return -1;
  return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // extern "C"
