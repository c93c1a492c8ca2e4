// Internal to libzavagt: how a configuration file is saved without losing what it had, and the
// lock that serialises a read-modify-write of one configuration file.
//
// A save follows symbolic links (at most kMaxLinks, each owned by the caller or by the final
// target's owner, else it is refused) and writes the final target, in the target's
// directory, so the links stay as they were. Its normal path is the atomic replace: the new text
// goes into a fresh file beside the target, which takes the old file's owner, group, extended
// attributes (POSIX ACLs included) and mode, is synced, and is then renamed over the target; a
// failure at any step leaves the old file as it was and no new file behind. When that replace
// cannot keep what the file had (the owner cannot be given to a new file, the directory takes
// no new file, an attribute cannot be set on one, the rename is refused with EXDEV, EBUSY, EPERM
// or EACCES, or the file has several hard links) and the old file may be written, the file is
// rewritten in place instead, as a plain write would: same inode, owner, mode, ACLs and links.
// That fallback is NOT crash-atomic: a crash during it can leave the file part-written. A
// failure it detects puts the old text back when the file could be read first.
//
// Every system call goes through the table of internal/sys.h. Nothing here owns anything beyond
// one call: a FileSave holds names and the old file's status, a ConfigLock its two descriptors.
#ifndef ZAVAGT_INTERNAL_SAVE_H
#define ZAVAGT_INTERNAL_SAVE_H

#include <sys/stat.h>

#include <string>

#include "internal/ownership.h"
#include "internal/trace.h"

namespace ZAV {

// Symbolic links followed from a configuration file's name to the file that is written.
inline constexpr int kMaxLinks = 40;

// Where a name leads through its symbolic links (at most kMaxLinks), under the protected-link rule:
// a link is followed only when it belongs to the caller or to the owner of the file it leads to
// (the caller, for a file yet to be made); otherwise whoever may plant a link beside a
// configuration would choose what root reads or overwrites through it.
struct LinkWalk {
  std::string target;   // the final name
  bool exists = false;  // whether a file stands at the final name; st holds its status then
  struct stat st = {};
  int followed = 0;  // links followed
  // When the walk fails: the step and the system's error, or the refusal of a link.
  const char* step = nullptr;
  int error = 0;
  std::string refusal;
};

// Walks from name to its final target; false, with the failure in walk, when a step fails or a
// link is refused.
bool walkLinks(const std::string& name, LinkWalk& walk);

// What is appended to a configuration file's name to name its lock file. The name ends in neither
// ".cfg" nor ".xml", so no reader takes it for a configuration file or a descriptor.
inline constexpr char kLockSuffix[] = ".lock";

// One save of one file. Its error lines are written through the TraceScope given at construction
// and name `shown` (the name the caller knows the file by): a line that gives the step and the
// system's reason, then "Failed to open file in write mode: %s" or "Failed to write to file: %s".
class FileSave {
 public:
  FileSave(const TraceScope& scope, const std::string& shown) : trc(scope), shown_(shown) {}
  FileSave(const FileSave&) = delete;
  FileSave& operator=(const FileSave&) = delete;

  // Finds the file to write (following links) and checks that the caller may write it. false,
  // with its lines, when it may not or cannot be found; nothing is changed either way.
  bool prepare();

  // Puts bytes in place as the whole content (see the top of the file), after a successful
  // prepare(). A detail line says which way the save took. false, with its lines, on failure.
  bool commit(const std::string& bytes);

 private:
  // FAILED: the summary line is still to be written; REPORTED: every line is written; FALLBACK:
  // nothing is changed and the file is to be rewritten in place, for the reason in why.
  enum class Outcome { DONE, FAILED, REPORTED, FALLBACK };
  Outcome replace(const std::string& bytes, bool canFallBack, std::string& why);
  bool rewriteInPlace(const std::string& bytes, const std::string& why);
  // Writes the error line of a failed step and keeps it, so that the summary line that follows
  // can carry it as its cause in the last error.
  void reason(const char* step, int error);
  // Writes the summary error line of a failed save with the kept step as its cause.
  void summary(const char* format);

  const TraceScope& trc;
  std::string shown_;
  std::string target_;  // the final name written
  std::string step_;    // the last failed step and the system's reason, for the last error
  std::string dir_;     // the target's directory, ending with '/'
  bool exists_ = false;
  struct stat old_ = {};
};

// An exclusive lock on one configuration file for the time of a read-modify-write. It is held on
// the lock file beside the configuration file (created when missing, never removed) and, when
// the configuration file exists, on that file itself, so that a caller who can neither create nor
// open the lock file is still kept apart from the others; each is an advisory flock(2). The
// locks are released when the object is destroyed. Readers and plain saves do not take it.
class ConfigLock {
 public:
  ConfigLock() = default;
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;

  // Takes the lock for the configuration file at path, waiting at most waitMs milliseconds for
  // another holder to let go. false, with the error line "Could not lock config file %s: %s"
  // (path, reason), when it cannot be had in that time or at all.
  bool acquire(const TraceScope& trc, const std::string& path, unsigned waitMs);

 private:
  UniqueFd lockFile_;
  UniqueFd file_;
};

}  // namespace ZAV

#endif  // ZAVAGT_INTERNAL_SAVE_H
