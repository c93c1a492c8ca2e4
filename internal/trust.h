// Internal to libzavagt: whether a program found under the install home may be run by this
// process. The configuration tool and the product-information tool sit in a directory that an
// agent user may own; run as root, a program that user could replace or patch would run their
// code as root.
//
// The rule is the one OpenSSH and sudo apply to the commands they run: a caller that is root runs
// a program only when the program and every directory above it, up to /, belong to root and are
// writable by no one else. A directory with the sticky bit that belongs to root (/tmp) counts as
// safe on the way: no one else may remove or rename root's entries in it. A symbolic link on the
// way, the program's own name included, is followed only when it belongs to root, and what it
// leads to is checked by the same rule. The path is walked one component at a time from a
// descriptor of the directory before it (openat with O_PATH | O_NOFOLLOW) and each component is
// checked through fstat on its own descriptor; as nothing on the way is then writable by anyone but
// root, the later exec by path reaches the same file. With a POSIX ACL the mode's group bits are
// the ACL's mask, which bounds every named user and group entry, so a write that an ACL grants to
// others shows in the mode and is refused with it (the refusal then names the ACL; it is read
// only on that failure path).
//
// A caller that is not root runs the program as before: it cannot gain more than its own rights.
// Nothing here keeps state; each call reads the file system afresh.
#ifndef ZAVAGT_INTERNAL_TRUST_H
#define ZAVAGT_INTERNAL_TRUST_H

#include <string>

#include "internal/trace.h"
#include "zav.h"

namespace ZAV {

// Whether the program at path may be run (true for a caller that is not root). A program that
// does not exist may be "run": the run fails on its own, as without the check, once the walk
// shows that no one but root could create it before the exec (its directory is not writable by
// others, not even as a sticky directory). refusal is emptied, or on false holds the reason
// ("Refusing to run <path> as root: <component> is owned by uid N, not by root").
bool mayRunProgram(const std::string& path, std::string& refusal);

// mayRunProgram, with the refusal as the error line of the operation of trc.
bool acceptProgram(const TraceScope& trc, const String& path);

// acceptProgram for the program a command line runs: its first word as Util::runCommand splits
// it. A line that runCommand cannot split or run passes, to fail there as before.
bool acceptCommand(const TraceScope& trc, const String& command);

}  // namespace ZAV

#endif  // ZAVAGT_INTERNAL_TRUST_H
