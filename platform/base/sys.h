// Internal to the libraries: the system calls of the file utilities (Util::readFile), of the
// path walks and of the configuration saves, reached through one table so that a test can make any
// of them fail or come up short and check that nothing is lost (the fault-injection tests of
// cfgwr), or run a step of its own between two of them (the race tests: a directory swapped, a
// link flipped).
//
// The table lives in libzav and is the only state of its kind: every entry starts as the system's
// own call, and nothing but a test replaces one. A test changes entries only while no other thread
// of its process is in the libraries, and restores them before it ends.
#ifndef ZAVAGT_BASE_SYS_H
#define ZAVAGT_BASE_SYS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "zav.h"

namespace ZAV {
namespace sys {

// Each entry has the signature and the errno convention of the system call of its name.
struct Table {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buffer, std::size_t size);
  ssize_t (*pread)(int fd, void* buffer, std::size_t size, off_t offset);
  ssize_t (*write)(int fd, const void* buffer, std::size_t size);
  ssize_t (*pwrite)(int fd, const void* buffer, std::size_t size, off_t offset);
  int (*fstat)(int fd, struct stat* st);
  int (*stat)(const char* path, struct stat* st);
  int (*lstat)(const char* path, struct stat* st);
  ssize_t (*readlink)(const char* path, char* buffer, std::size_t size);
  int (*faccessat)(int dirfd, const char* path, int mode, int flags);
  int (*fchown)(int fd, uid_t uid, gid_t gid);
  int (*fchmod)(int fd, mode_t mode);
  int (*ftruncate)(int fd, off_t length);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*flock)(int fd, int operation);
  ssize_t (*llistxattr)(const char* path, char* list, std::size_t size);
  ssize_t (*lgetxattr)(const char* path, const char* name, void* value, std::size_t size);
  ssize_t (*flistxattr)(int fd, char* list, std::size_t size);
  ssize_t (*fgetxattr)(int fd, const char* name, void* value, std::size_t size);
  int (*fsetxattr)(int fd, const char* name, const void* value, std::size_t size, int flags);
  int (*fremovexattr)(int fd, const char* name);
  // The calls relative to a directory descriptor, through which a path is walked and used.
  int (*openat)(int dirfd, const char* path, int flags, mode_t mode);
  int (*fstatat)(int dirfd, const char* path, struct stat* st, int flags);
  ssize_t (*readlinkat)(int dirfd, const char* path, char* buffer, std::size_t size);
  int (*renameat)(int fromdir, const char* from, int todir, const char* to);
  int (*unlinkat)(int dirfd, const char* path, int flags);
  int (*fchownat)(int dirfd, const char* path, uid_t uid, gid_t gid, int flags);
  int (*linkat)(int fromdir, const char* from, int todir, const char* to, int flags);
};

// The table in use, for the libraries to call through and for a test to change.
ZAV_EXPORT Table& calls();

// The system's own calls, for a test to restore or to forward to.
ZAV_EXPORT const Table& systemCalls();

// Reads the whole of the regular file open at fd into a malloc'd buffer with a NUL after its
// length bytes, as Util::readFile does for a path: 0, or the errno of the failure (EISDIR, EINVAL
// for a file that is not regular, ENOMEM) with *buffer null. The caller frees *buffer.
ZAV_EXPORT int readOpenFile(int fd, char** buffer, std::size_t* length);

}  // namespace sys
}  // namespace ZAV

#endif  // ZAVAGT_BASE_SYS_H
