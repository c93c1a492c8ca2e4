// Internal to libzavagt: how a configuration file is saved without losing what it had, and the
// lock that serialises a read-modify-write of one configuration file.
//
// A save walks to its file one component at a time (internal/walk.h): symbolic links, in any
// component, are followed only when they belong to the caller or to the owner of what they lead
// to, and every later step works relative to the directory the walk reached, so a directory or
// link swapped meanwhile cannot send the save anywhere else. Its normal path is the atomic
// replace: the new text goes into a fresh file beside the target, which takes the old file's
// owner, group, extended attributes (POSIX ACLs included) and mode, is synced, and is then
// renamed over the target; a failure at any step leaves the old file as it was and no new file
// behind. When that replace cannot keep what the file had (the owner cannot be given to a new
// file, the directory takes no new file, an attribute cannot be set on one, the rename is refused
// with EXDEV, EBUSY, EPERM or EACCES, or the file has several hard links) and the old file may be
// written, the file is rewritten in place instead, as a plain write would: same inode, owner,
// mode, ACLs and links. That fallback is NOT crash-atomic: a crash during it can leave the file
// part-written. A failure it detects puts the old text back when the file could be read first.
// A save checks the file-size limit (RLIMIT_FSIZE) before it touches anything and holds SIGXFSZ
// off while it writes, so that the limit is a failure it reports, never the end of the process
// half way through a rewrite. The fresh file of a replace is named after its target
// (".zavcfg.<name>.XXXXXX"), so that a save holding the lock can remove the ones a killed save
// left.
//
// Every system call goes through the table of platform/base/sys.h. A FileSave owns the descriptors
// of its walk for one save; a ConfigLock its lock file's descriptor.
#ifndef ZAVAGT_INTERNAL_SAVE_H
#define ZAVAGT_INTERNAL_SAVE_H

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/ownership.h"
#include "internal/trace.h"
#include "internal/walk.h"

namespace ZAV {

// What is appended to a configuration file's name to name its lock file. The name ends in neither
// ".cfg" nor ".xml", so no reader takes it for a configuration file or a descriptor.
inline constexpr char kLockSuffix[] = ".lock";

// When this process started, in seconds since the epoch (boot time plus the process's start in
// clock ticks since boot); false when the system does not say. A file last changed a second or
// more before it was left by an earlier process.
bool processStartTime(double& start);

// What a save gives a file it creates (a file that exists keeps its own), and whether it keeps
// the file as it was beside it first.
struct SaveOptions {
  int newMode = -1;                         // permission bits as given; -1: 0666 less the umask
  uid_t newOwner = static_cast<uid_t>(-1);  // -1: the caller's
  gid_t newGroup = static_cast<gid_t>(-1);
  // The backup is <name>.<UTC time>~ (then <name>.<UTC time>-2~ and on, while the name is
  // taken) in the directory the walk reached. An atomic replace links the old inode under that
  // name before the rename; a rewrite in place copies the old text into a new file of that name
  // with the old owner, group and mode (owner-only, without set-ID bits, when the owner cannot be
  // given to it). A failure to make it fails the save, nothing changed; a save that fails
  // after it was made removes it again.
  bool backup = false;
};

// One save of one file. Its error lines are written through the TraceScope given at construction
// and name `shown` (the name the caller knows the file by): a line that gives the step and the
// system's reason, then "Failed to open file in write mode: %s" or "Failed to write to file: %s".
class FileSave {
 public:
  FileSave(const TraceScope& scope, const std::string& shown) : trc(scope), shown_(shown) {}
  FileSave(const FileSave&) = delete;
  FileSave& operator=(const FileSave&) = delete;

  void setOptions(const SaveOptions& options) { options_ = options; }
  // The backup's path as the walk reached the file, once a commit made one; else empty.
  const std::string& backupPath() const { return backupPath_; }

  // Walks from shown to the file to write and checks that the caller may write it. false, with
  // its lines, when it may not or cannot be found; nothing is changed either way.
  bool prepare();

  // The same for the entry a caller has walked to already (from the descriptors it checked).
  bool prepare(WalkedPath entry);

  // Removes the fresh files that earlier saves of this file left when they were killed: regular
  // files of the caller's, named as this save names its own, last changed before this process
  // started. Only a caller that holds the file's lock may call it, after prepare().
  void removeLeftovers();

  // Puts bytes in place as the whole content (see the top of the file), after a successful
  // prepare(). A detail line says which way the save took. false, with its lines, on failure.
  bool commit(std::string_view bytes);

 private:
  // FAILED: the summary line is still to be written; REPORTED: every line is written; FALLBACK:
  // nothing is changed and the file is to be rewritten in place, for the reason in why.
  enum class Outcome { DONE, FAILED, REPORTED, FALLBACK };
  bool check();
  Outcome replace(std::string_view bytes, bool canFallBack, std::string& why);
  bool rewriteInPlace(std::string_view bytes, const std::string& why);
  // Makes the backup: a link to the old inode when old is null, else a new file holding *old.
  // false, with the step's reason written, when it cannot be made.
  bool makeBackup(const std::string* old);
  // Removes the backup made, for a save that then failed.
  void dropBackup();
  // Writes the error line of a failed step and keeps it, so that the summary line that follows
  // can carry it as its cause in the last error.
  void reason(const char* step, int error);
  void reason(const std::string& text);
  // Writes the summary error line of a failed save with the kept step as its cause.
  void summary(const char* format);

  const TraceScope& trc;
  std::string shown_;
  WalkedPath entry_;  // the file written: its directory, name and old status
  std::string step_;  // the last failed step and the system's reason, for the last error
  int error_ = 0;     // the system's errno value of that step, 0 when it had none
  SaveOptions options_;
  std::string backupName_;  // in entry_.dir, once made
  std::string backupPath_;
};

// An exclusive lock on one configuration file for the time of a read-modify-write. It is an
// advisory flock(2) on the lock file beside the configuration file's name (in the directory
// that holds the name, not the one a link leads to), and on nothing else: the lock file is mode
// 0600 and belongs to the configuration file's owner (the caller's, when there is no file yet),
// so a mere reader of the configuration cannot hold changes off. A lock file that is not a
// regular file or belongs to anyone but that owner, root or the caller is refused, with what to
// remove. The lock is released when the object is destroyed. Readers and plain saves do not take
// it.
class ConfigLock {
 public:
  ConfigLock() = default;
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;

  // Takes the lock for the configuration file `name` in the directory dir (path: the file's full
  // name, for the lines), whose file belongs to owner, waiting at most waitMs milliseconds for
  // another holder to let go. The wait sleeps in the kernel until a holder closes the lock file.
  // false, with the error line "Could not lock config file %s: %s" (path, reason), when it cannot
  // be had in that time or at all.
  bool acquire(const TraceScope& trc, int dir, const std::string& name, const std::string& path,
               uid_t owner, bool fileExists, unsigned waitMs);

 private:
  UniqueFd lockFile_;
};

// Walks to the configuration file at path and takes its lock, waiting at most waitMs, for a
// read-modify-write: dir is the directory that holds the file's name, walked once, and entry the
// name walked from it again once the lock is had (another change may have replaced the file
// meanwhile); the read and the save then work from them. false, with the failure's error line
// ("Could not lock config file %s: %s", "Error reading file: %s: %s") and its note, when the
// directory or the name cannot be walked or the lock is not had.
bool lockForChange(const TraceScope& trc, const std::string& path, unsigned waitMs, UniqueFd& dir,
                   ConfigLock& lock, WalkedPath& entry);

}  // namespace ZAV

#endif  // ZAVAGT_INTERNAL_SAVE_H
