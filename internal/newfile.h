// Internal to libzavagt: the pieces of a file put in place of another one through a fresh file in
// the same directory, shared by the configuration saves (internal/save) and the run-as copies
// (agt_cfg/uutil). The fresh file is made relative to a directory descriptor that a walk checked
// (internal/walk.h), exclusively and never through a link, under a random name that says whose
// it is; it takes the old file's extended attributes from the old file's descriptor.
//
// A NewFile owns the name it made until it is kept or destroyed (then removed); nothing else here
// owns anything. Every call goes through the table of platform/base/sys.h.
#ifndef ZAVAGT_INTERNAL_NEWFILE_H
#define ZAVAGT_INTERNAL_NEWFILE_H

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "base/ownership.h"

namespace ZAV {

// The random characters at the end of a fresh file's name.
inline constexpr std::size_t kRandomLength = 6;

// A file made in a directory; removed (through the table) on destruction unless kept.
class NewFile {
 public:
  NewFile() = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() { discard(); }
  const std::string& name() const { return name_; }
  void keep() { name_.clear(); }
  void discard();

 private:
  friend bool createNewFile(int dir, const std::string& prefix, const std::string& target,
                            mode_t mode, UniqueFd& fd, NewFile& file);
  int dir_ = -1;
  std::string name_;
};

// The name a fresh file for target gets: prefix, target, '.', and kRandomLength characters shown
// as 'X'; prefix and the characters alone when that would be too long for a directory entry.
std::string newFileName(const std::string& prefix, const std::string& target);

// Creates the fresh file for target in dir, write-only, exclusively and never through a link,
// with mode (less the umask). false with errno when no name could be had.
bool createNewFile(int dir, const std::string& prefix, const std::string& target, mode_t mode,
                   UniqueFd& fd, NewFile& file);

// Writes all of data to fd. A write that takes no byte makes no progress: reported as an I/O
// error (EIO) rather than tried again. false with errno.
bool writeAll(int fd, const char* data, std::size_t size);

// Makes a rename in dir survive a crash, where it can be done; nothing is reported.
void syncDirectory(int dir);

// Gives the fresh file (fd) the extended attributes of the old one (open at old), but the one
// named skip (when not null): the same names with the same values. Attributes the fresh file got
// from its directory (a default ACL) or its creator, and the old file did not have, are removed,
// so that it grants no access the old one did not. false with errno and the attribute's name (or
// "(list)") in failed otherwise.
bool copyAttributes(int old, int fd, const char* skip, std::string& failed);

// Holds SIGXFSZ off in this thread while it lives, so that a write past the file-size limit
// fails with EFBIG instead of ending the process; a signal raised meanwhile is taken back unless
// one was already pending before.
class FileSizeSignalHeld {
 public:
  FileSizeSignalHeld();
  ~FileSizeSignalHeld();
  FileSizeSignalHeld(const FileSizeSignalHeld&) = delete;
  FileSizeSignalHeld& operator=(const FileSizeSignalHeld&) = delete;

 private:
  sigset_t signal_, old_;
  bool held_ = false;
  bool pendingBefore_ = false;
};

// Whether the file-size limit (RLIMIT_FSIZE) lets a file of size bytes be written; false with the
// limit.
bool withinFileSizeLimit(std::size_t size, unsigned long long& limit);

}  // namespace ZAV

#endif  // ZAVAGT_INTERNAL_NEWFILE_H
