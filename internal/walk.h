// Internal to libzavagt: a path walked one component at a time from a directory descriptor, so
// that what is checked on the way is what is used afterwards. The walk opens every component
// with O_PATH | O_NOFOLLOW relative to the directory before it; a symbolic link, in any
// component, is followed only under the protected-link rule (it belongs to the caller or to the
// owner of what it finally leads to), else the walk is refused. Whoever can write a directory on
// the way may swap its entries at any time: every later step (read, lock, create, attributes,
// rename) works relative to the descriptors the walk returns and never looks a name up again, so
// a swap made after the walk changes only the swapper's own directory.
//
// A WalkedPath owns its descriptors. Every call goes through the table of platform/base/sys.h.
#ifndef ZAVAGT_INTERNAL_WALK_H
#define ZAVAGT_INTERNAL_WALK_H

#include <sys/stat.h>

#include <string>

#include "base/ownership.h"

namespace ZAV {

// Symbolic links followed in one walk, as the kernel allows.
inline constexpr int kMaxLinks = 40;

// Why a walk failed: a system error at a step, or the refusal of a link.
struct WalkFailure {
  const char* step = nullptr;  // "looking up the file" or "following a symbolic link"
  int error = 0;
  std::string refusal;  // "refusing to follow symbolic link ...", when a link was refused
  // The refusal, or the step and the system's reason, to follow a line's own words ("Error
  // reading file: <path>: refusing to follow symbolic link ...").
  std::string text() const;
  // The refusal as a line of its own ("Refusing to follow symbolic link ..."), for an operation
  // whose error line is the refusal itself; empty when no link was refused.
  std::string refusalLine() const;
};

// Notes a failed walk to path for the last error its caller has just set (internal/errinfo.h):
// Unsafe for a refused link, NoSuchFile for ENOENT, else Io with the system's errno value.
void noteWalkFailure(const WalkFailure& why, const std::string& path);

// Where a walk ended: the entry `name` in the directory `dir`.
struct WalkedPath {
  UniqueFd dir;       // O_PATH descriptor of the directory that holds the entry
  std::string name;   // one component, the entry's name in dir
  std::string shown;  // the entry's path as the walk reached it, for messages
  bool exists = false;
  UniqueFd file;  // O_PATH descriptor of the entry itself (never a link), when it exists
  struct stat st = {};
  int followed = 0;  // links followed
};

// Walks path to its entry, following links (a final one too) under the rule above. A final
// name that does not exist is no failure (exists false): the entry is yet to be made there, and a
// link that leads to it counts as leading to a file of the caller's. The empty path fails as
// ENOENT; a path that ends with '/' fails as ENOTDIR, or as EISDIR when it names a directory,
// since what it names can be neither read, written nor given an owner as a file. false, with the
// failure in why, otherwise.
bool walkPath(const std::string& path, WalkedPath& out, WalkFailure& why);

// The same from an entry name in a directory already walked, whose path (ending with '/') the
// lines show as base.
bool walkEntry(int dir, const std::string& base, const std::string& name, WalkedPath& out,
               WalkFailure& why);

// Walks path to a directory and opens it (O_PATH); the path may end with '/'.
bool walkDirectory(const std::string& path, UniqueFd& dir, WalkFailure& why);

// Opens the walked entry again with flags (O_NOFOLLOW and O_CLOEXEC added), relative to its
// directory, and checks that it is still the file the walk found. false with errno otherwise:
// ESTALE when another file now stands at the name.
bool reopenEntry(const WalkedPath& entry, int flags, UniqueFd& fd);

// The "/proc/self/fd/N" name of a descriptor: it leads to the opened file and nowhere else, for
// the calls that take only a path (chmod of an O_PATH descriptor, getxattr).
std::string descriptorPath(int fd);

}  // namespace ZAV

#endif  // ZAVAGT_INTERNAL_WALK_H
