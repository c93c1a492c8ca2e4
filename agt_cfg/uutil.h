// UNIX agent utilities: where an installed agent's directories and executables lie, and which
// user and group an agent executable runs as.
//
// Every path starts at the install home ($MORVEXHOME, with a trailing '/'). The directories come
// from the product-information tool bin/prodq, run through /bin/sh, from the agent's ini file
// config/<product code>.ini and from config/env.config. The product code and every path built from
// the install home go into the shell script as quoted words, so that none of their characters
// means anything to the shell. The commands run within a time limit, ZAVAGT_QUERY_TIMEOUT
// seconds in the environment, else 10: a command still running then is killed with its process
// group, and the operation fails. config/env.config is searched only when it is a regular file.
// The run-as user and group are the file's owner and group together with its set-user-ID and
// set-group-ID bits.
//
// The class has no state and no instances. Outputs belong to the caller. These operations throw
// nothing of their own: a ResourceBundleException from reading the ini file is caught here, and
// only another exception raised inside the toolkit can pass through to the caller. Calls that
// share no outputs may run at the same time. Failures are a false result and an error-level
// trace line; the calling thread's last error (TRC1_LastError, vtb.h) holds the reason, with the
// cause of a failed search added after its line (the exit status and the first lines of the
// tools' standard error, the time limit that killed it, or an env.config that is no regular
// file), and the reason of the ini-file failures that have no error line.
#ifndef AGT_CFG_UUTIL_H
#define AGT_CFG_UUTIL_H

#include <sys/types.h>

#include "arryi.h"
#include "zav.h"
#include "zavagt_export.h"

namespace ZAV {

class ZAVAGT_EXPORT UNIXConfigUtils {
 public:
  UNIXConfigUtils() = delete;

  // The agent's architecture-specific directory: install home + architecture name + "/" +
  // productCode + "/", where the architecture name is the text before the first blank of the
  // tool's output lines that contain "Product". false when the install home is unset (dir then
  // as Util::getMorvexHomeDir left it), and when the tool cannot run, finds nothing or prints no
  // blank (dir then holds the install home). A caller that is root runs bin/prodq only when it
  // and every directory above it belong to root and no one else may write them (a sticky
  // directory of root's, such as /tmp, counts as safe), symbolic links on the way only when they
  // are root's; otherwise nothing is run, and the error line names the program, the offending
  // component and why, with dir holding the install home.
  static bool getAgentDir(const String& productCode, String& dir);

  // The framework directory: install home + the architecture name of the tool's "Framework"
  // lines + "/". Fails as getAgentDir does.
  static bool getAgentFrameworkDir(const String& productCode, String& dir);

  // Every line of config/env.config that contains "OKTRTE_DIR", as one text with the white space
  // at both ends removed. false, dir untouched, when the install home is unset, the file is no
  // regular file (it is then not searched), cannot be read or no line matches.
  static bool getDefaultOKTRTEDir(String& dir);

  // The agent's bin directory: the ini file's "COMMANDPATH" as written; without one (or without a
  // readable ini file) getAgentDir + "bin/". false when neither source gives one; dir then holds
  // what getAgentDir left in it.
  static bool getAgentBinDir(const String& productCode, String& dir);

  // Appends the full path (bin directory + value) of each existing executable that the ini file
  // names by a key beginning with "COMMAND" and not containing "COMMANDPATH", in the ini file's
  // key order; a missing one is traced and skipped. A name that does not lead to a file inside the
  // bin directory is refused with an error line naming the key and the value, and skipped the
  // same way: an empty name, an absolute path, a ".." component, a name ending in '/' or "."
  // (a directory), a control character. Subdirectories ("sbin/agent") are allowed; a symbolic
  // link in the bin directory is listed as it is. The array is not emptied: true when it holds
  // at least one element afterwards. false, binaries untouched, without a bin directory, and
  // false when the ini file cannot be read.
  static bool getAgentBinaries(const String& productCode, Array<String>& binaries);

  // Makes path run as user and group: a non-empty user becomes the owner and sets the
  // set-user-ID bit, an empty one clears the bit; the same for group and the set-group-ID bit.
  // When a set-ID bit is set, the group's and others' write bits are cleared: a program that runs
  // as someone else is written by its owner alone. Every other permission bit is kept. A user
  // that is not found changes nothing of the file. Beware the unknown group: the result is false,
  // yet the user is applied all the same (new owner, set-user-ID bit set), while the group and its
  // bit stay as they were; check the group first when that half-done state must not happen.
  //
  // The path is walked one component at a time from directory descriptors: a symbolic
  // link, in any component, is followed only when it belongs to the caller or to the owner of
  // what it leads to (as the kernel's protected-link rule has it); any other link fails the call
  // with "Refusing to follow symbolic link ...", and nothing is changed. The empty path and a
  // path ending with '/' fail as "Unable to access file info for: %s. %s" with the system's
  // reason, and change nothing. Every later step works on what the walk found.
  //
  // A regular file that goes to another owner (or to another group with the set-group-ID bit),
  // that gains a set-ID bit, or that keeps one while others could write it, is not changed in
  // place: a new file is made in the same directory, exclusively under a random name, with the
  // file's content and its extended attributes but its capabilities (security.capability),
  // owned and moded as asked and synced, and renamed over the name once the name is checked to
  // still hold the file that was walked. The old inode, which hard links, open descriptors and
  // shared mappings taken before still reach, then loses its set-ID bits (false, with the copy in
  // place, when it cannot). When a step before the rename fails nothing is changed (the error
  // line ends with "; nothing was changed") and no copy is left; the change is never made in
  // place instead. File capabilities dropped by the
  // copy are named in the line "Warning: the file capabilities of <path> (<names>) are dropped",
  // written at error level so that it goes where the error lines go, though the call succeeds
  // and the last error is left as it was. Anything else (a directory, a FIFO, a device, or a
  // regular file whose change gives nothing away) is changed in place through the descriptor
  // the walk found, the owner only when it changes (a chown drops file capabilities), then the
  // mode; both are tried even when the first fails. true when every step succeeded.
  static bool setRunAs(const String& path, const String& user, const String& group);

  // Reads back what setRunAs set: the owner's name when the set-user-ID bit is set, else the
  // empty text; the group's name when the set-group-ID bit is set, else the empty text. An owner
  // or group id without a database entry leaves that output untouched. false, both outputs
  // untouched, when the path cannot be walked as setRunAs walks it (a missing file, the empty
  // path, a trailing '/', a refused symbolic link).
  static bool getRunAs(const String& path, String& user, String& group);

  // A file's owner, group and permission bits (with the set-ID bits) before and after a run-as
  // change.
  struct RunAsPlan {
    uid_t uidNow;
    gid_t gidNow;
    mode_t modeNow;
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };

  // What setRunAs(path, user, group) would make of path, found as setRunAs finds it, changing
  // nothing: setRunAs changes the file exactly when the two halves of plan differ. false, with
  // setRunAs's error line, where setRunAs would fail before changing anything (the path cannot be
  // walked, a link is refused, the user or the group is not found).
  static bool planRunAs(const String& path, const String& user, const String& group,
                        RunAsPlan& plan);

  // What changeRunAs does with one of its halves: the owner and the set-user-ID bit, or the group
  // and the set-group-ID bit. LEAVE keeps both as they are; SET gives the file to name (a user or
  // group name, never empty) and sets the bit; CLEAR clears the bit and keeps the owner (group).
  struct RunAsChange {
    enum Kind { LEAVE, SET, CLEAR };
    Kind kind = LEAVE;
    String name;  // for SET

    static RunAsChange leave() { return RunAsChange(); }
    static RunAsChange set(const String& name) {
      RunAsChange change;
      change.kind = SET;
      change.name = name;
      return change;
    }
    static RunAsChange clear() {
      RunAsChange change;
      change.kind = CLEAR;
      return change;
    }
  };

  // Changes only what user and group ask of path's run-as setting, as chown leaves an owner it is
  // not given: setRunAs(path, "", "daemon") clears the set-user-ID bit, changeRunAs(path, leave,
  // set "daemon") keeps it. Walked, refused, copied and warned about as setRunAs is, with its
  // error lines and last-error codes; the group's and others' write bits are cleared whenever the
  // file keeps or gains a set-ID bit, so two LEAVEs still take them from a set-ID file. Unlike
  // setRunAs, a name that is not found (a SET with an empty name among them) changes nothing of
  // the file, whichever half it belongs to: the user is looked up first, and the group only when
  // the user was found. true when every step succeeded.
  static bool changeRunAs(const String& path, const RunAsChange& user, const RunAsChange& group);

  // What changeRunAs(path, user, group) would make of path, changing nothing: changeRunAs changes
  // the file exactly when the two halves of plan differ. false, with changeRunAs's error line,
  // exactly where changeRunAs would fail before changing anything.
  static bool planRunAs(const String& path, const RunAsChange& user, const RunAsChange& group,
                        RunAsPlan& plan);
};

}  // namespace ZAV

#endif  // AGT_CFG_UUTIL_H
