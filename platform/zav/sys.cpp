// The table of system calls that the file utilities and the saves go through (platform/base/sys.h).
#include "base/sys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace ZAV {
namespace sys {

namespace {

// open(2) is variadic; the table's entry always passes the mode, which the system ignores
// without O_CREAT.
int openFile(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int openFileAt(int dirfd, const char* path, int flags, mode_t mode) {
  return ::openat(dirfd, path, flags, mode);
}

const Table kSystem = {
    openFile,    ::close,     ::read,         ::pread,     ::write,      ::pwrite,     ::fstat,
    ::stat,      ::lstat,     ::readlink,     ::faccessat, ::fchown,     ::fchmod,     ::ftruncate,
    ::fsync,     ::rename,    ::unlink,       ::flock,     ::llistxattr, ::lgetxattr,  ::flistxattr,
    ::fgetxattr, ::fsetxattr, ::fremovexattr, openFileAt,  ::fstatat,    ::readlinkat, ::renameat,
    ::unlinkat,  ::fchownat,  ::linkat,
};

Table current = kSystem;

}  // namespace

Table& calls() { return current; }

const Table& systemCalls() { return kSystem; }

}  // namespace sys
}  // namespace ZAV
