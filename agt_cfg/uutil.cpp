#include "agt_cfg/uutil.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/ownership.h"
#include "base/sys.h"
#include "internal/children.h"
#include "internal/errinfo.h"
#include "internal/home.h"
#include "internal/names.h"
#include "internal/newfile.h"
#include "internal/reason.h"
#include "internal/trace.h"
#include "internal/trust.h"
#include "internal/walk.h"

ZAV_TRACE_UNIT()

namespace ZAV {

namespace {

constexpr char kNoHome[] = "Could not get path to path to <%s>";

// The line for Util::runCommand that hands script to /bin/sh -c as a single argument. The script
// goes in double quotes so that the traced line reads like the script itself; a backslash before
// each of \ " $ ` (the characters that keep a meaning there) gives the script back unchanged to
// the word splitter and to a shell alike. Line ends need nothing: a quoted one is literal.
String shellCommandLine(const String& script) {
  String line("/bin/sh -c \"");
  for (unsigned i = 0; i < script.length(); i++) {
    XMLCh c = script[i];
    if (c == u'\\' || c == u'"' || c == u'$' || c == u'`') line.append(u'\\');
    line.append(c);
  }
  line.append(u'"');
  return line;
}

String joined(const String& a, const char* b) {
  String s(a);
  s.append(b);
  return s;
}

String iniFilePath(const String& home, const String& productCode) {
  String path(home);
  path.append("config/").append(productCode).append(".ini");
  return path;
}

// Within the query time limit: these commands answer at once, and a FIFO or an endless file
// swapped in for a file they read must not hold the caller. killed says when the limit ended it.
bool runCommand(const String& command, String& out, String& err, int* exitCode,
                std::string& killed) {
  ZAV_TRACE("runCommand", TRACE_INTERNAL);
  return runWithin(trc, queryLimits(), kQueryTimeoutVariable, command, *exitCode, out, err, killed);
}

// Why a search through the shell gave nothing, for the last error: the shell could not be
// started, or the pipeline's status (grep's: 1 when no line matched) and what the tools said.
void addSearchCause(bool ran, int exitCode, const String& err, const char* wanted,
                    const std::string& killed) {
  if (!ran) {
    if (killed.empty())
      ZAV_CAUSE("/bin/sh could not be run");
    else
      ZAV_CAUSE("the search was %s", killed.c_str());
    return;
  }
  std::string cause = childStatusCause("the search", exitCode, err);
  if (firstLines(err).empty() && exitCode == 1) cause += std::string(", no line holds ") + wanted;
  ZAV_CAUSE("%s", cause.c_str());
}

// The common part of getAgentDir and getAgentFrameworkDir, traced under the caller's anchor: the
// install home in dir, followed by the architecture name (the text before the first blank of the
// tool's lines that contain "Framework" or "Product") and "/", and for the agent directory the
// product code and "/".
// The same, with the install home already in dir.
bool findArchitectureDirUnder(const TraceScope& trc, const String& productCode, bool framework,
                              String& dir);

bool findArchitectureDir(const TraceScope& trc, const String& productCode, bool framework,
                         String& dir) {
  if (!Util::getMorvexHomeDir(dir)) {
    ZAV_ERROR(kNoHome, MORVEXHOME);
    return false;
  }
  return findArchitectureDirUnder(trc, productCode, framework, dir);
}

bool findArchitectureDirUnder(const TraceScope& trc, const String& productCode, bool framework,
                              String& dir) {
  const String tool = joined(dir, "bin/prodq");
  // The shell and grep are the system's; the tool is the install home's, which an agent user
  // may own.
  if (!acceptProgram(trc, tool)) {
    noteError(ErrorCode::Unsafe, tool.utf8());
    return false;
  }
  String script = quoteWord(tool);
  script.append(" -p ").append(quoteWord(productCode));
  script.append(framework ? " | grep Framework" : " | grep Product");
  String command = shellCommandLine(script);
  ZAV_DETAIL("Running command [%s]", (const char*)command.c_str());

  String out, err;
  int exitCode = -1;
  // The pipeline's status is grep's: 1 when the tool printed no matching line.
  std::string killed;
  bool ran = runCommand(command, out, err, &exitCode, killed);
  if (!ran || exitCode != 0) {
    if (framework)
      ZAV_ERROR("Unable to determine agent framework dir, with command [prodq -p %s]",
                (const char*)productCode.c_str());
    else
      ZAV_ERROR("Unable to determine agent binary dir, with command [prodq -p %s]",
                (const char*)productCode.c_str());
    addSearchCause(ran, exitCode, err, framework ? "\"Framework\"" : "\"Product\"", killed);
    ZAV_DETAIL("STDOUT from cmd: %s", (const char*)out.c_str());
    ZAV_DETAIL("STDERR from cmd: %s", (const char*)err.c_str());
    return false;
  }

  unsigned blank = out.find(' ');
  if (blank == String::NPOS) {
    ZAV_ERROR("Error parsing string for product arch: %s", (const char*)out.c_str());
    return false;
  }
  dir.append(out.substr(0, blank)).append("/");
  if (!framework) dir.append(productCode).append("/");
  return true;
}

// strerror_r comes in two shapes, the GNU one returning the text and the XSI one filling the
// buffer; either is safe beside other threads, which strerror is not everywhere.
[[maybe_unused]] inline const char* errorTextOf(int rc, const char* buffer) {
  return rc == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] inline const char* errorTextOf(const char* text, const char*) { return text; }

struct SystemError {
  explicit SystemError(int code) {
    buffer[0] = '\0';
    text = errorTextOf(strerror_r(code, buffer, sizeof buffer), buffer);
  }
  char buffer[256];
  const char* text;
};

// The agent's ini file, found through a walk of its path (links in any component under the
// protected-link rule, internal/walk.h) and opened, so that a link an agent user planted in the
// configuration directory never shows root someone else's file. name() is the name a
// ResourceBundle reads it by: it leads to the opened file and nowhere else. Throws
// ResourceBundleException, as the bundle does, when the file cannot be had.
class IniFile {
 public:
  explicit IniFile(const String& path) {
    CharStar file(path);
    WalkedPath entry;
    WalkFailure why;
    std::string reason;
    int error = 0;
    if (!walkPath(std::string(file.get(), file.size()), entry, why)) {
      reason = why.refusal;
      error = why.error;
    } else if (!entry.exists) {
      error = ENOENT;
    } else if (!S_ISREG(entry.st.st_mode)) {
      error = S_ISDIR(entry.st.st_mode) ? EISDIR : EINVAL;
    } else if (!reopenEntry(entry, O_RDONLY | O_NONBLOCK | O_NOCTTY, fd_)) {
      error = errno;
    }
    if (reason.empty() && error != 0) reason = SystemError(error).text;
    if (!reason.empty()) {
      String message("cannot read ");
      message.append(path).append(": ").append(reason.c_str());
      throw ResourceBundleException(message);
    }
    name_ = String(descriptorPath(fd_.get()).c_str());
  }
  const String& name() const { return name_; }

 private:
  UniqueFd fd_;
  String name_;
};

// Runs one of the reentrant database look-ups (getpwnam_r and its kin), growing the buffer while
// the entry does not fit. true when an entry was found; its texts live in buffer.
template <class Key, class Entry>
bool lookUp(int (*lookup)(Key, Entry*, char*, size_t, Entry**), Key key, Entry& entry,
            std::vector<char>& buffer) {
  buffer.resize(1024);
  for (;;) {
    Entry* found = nullptr;
    int rc = lookup(key, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return rc == 0 && found != nullptr;
  }
}

}  // namespace

bool agentArchitectureUnder(const String& home, const String& productCode, String& architecture) {
  ZAV_TRACE("agentArchitectureUnder", TRACE_INTERNAL);
  if (!acceptFileNameWord(trc, "agentArchitectureUnder", "product code", productCode)) return false;
  String dir(home);
  if (!findArchitectureDirUnder(trc, productCode, false, dir)) return false;
  // dir is the home, the architecture, '/', the product code and '/'.
  String rest = dir.substr(home.length());
  unsigned slash = rest.find('/');
  if (slash == String::NPOS || slash == 0) {
    ZAV_ERROR("Error parsing string for product arch: %s", (const char*)dir.c_str());
    return false;
  }
  architecture = rest.substr(0, slash);
  return true;
}

bool UNIXConfigUtils::getAgentDir(const String& productCode, String& dir) {
  ZAV_TRACE("UNIXConfigUtils::getAgentDir", TRACE_API);
  if (!acceptFileNameWord(trc, "UNIXConfigUtils::getAgentDir", "product code", productCode))
    return false;
  return findArchitectureDir(trc, productCode, false, dir);
}

bool UNIXConfigUtils::getAgentFrameworkDir(const String& productCode, String& dir) {
  ZAV_TRACE("UNIXConfigUtils::getAgentFrameworkDir", TRACE_API);
  return findArchitectureDir(trc, productCode, true, dir);
}

bool UNIXConfigUtils::getDefaultOKTRTEDir(String& dir) {
  ZAV_TRACE("UNIXConfigUtils::getDefaultOKTRTEDir", TRACE_API);
  String home;
  if (!Util::getMorvexHomeDir(home)) {
    ZAV_ERROR(kNoHome, MORVEXHOME);
    return false;
  }
  String envConfig = joined(home, "config/env.config");
  // grep would wait for ever on a FIFO and never finish an endless device.
  struct stat st;
  if (::stat(CharStar(envConfig).get(), &st) == 0 && !S_ISREG(st.st_mode)) {
    ZAV_ERROR("Unable to determine default OKTRTE_DIR");
    ZAV_CAUSE("%s is not a regular file; it is not searched", (const char*)envConfig.c_str());
    return false;
  }
  String script("grep OKTRTE_DIR ");
  script.append(quoteWord(envConfig));
  String command = shellCommandLine(script);
  ZAV_DETAIL("Running command [%s]", (const char*)command.c_str());

  String out, err;
  int exitCode = -1;
  std::string killed;
  bool ran = runCommand(command, out, err, &exitCode, killed);
  if (ran && exitCode == 0) {
    dir = out.trim();
    return true;
  }
  ZAV_ERROR("Unable to determine default OKTRTE_DIR");
  addSearchCause(ran, exitCode, err, "\"OKTRTE_DIR\"", killed);
  ZAV_DETAIL("STDOUT from cmd: %s", (const char*)out.c_str());
  ZAV_DETAIL("STDERR from cmd: %s", (const char*)err.c_str());
  return false;
}

bool UNIXConfigUtils::getAgentBinDir(const String& productCode, String& dir) {
  ZAV_TRACE("UNIXConfigUtils::getAgentBinDir", TRACE_API);
  if (!acceptFileNameWord(trc, "UNIXConfigUtils::getAgentBinDir", "product code", productCode))
    return false;
  if (!Util::getMorvexHomeDir(dir)) {
    ZAV_ERROR(kNoHome, MORVEXHOME);
    return false;
  }
  try {
    IniFile file(iniFilePath(dir, productCode));
    ResourceBundle ini(file.name(), '#');
    if (const String* path = ini.getValue("COMMANDPATH")) {
      ZAV_DETAIL("Found agent's bin directory from its ini file");
      dir = *path;
      return true;
    }
  } catch (const ResourceBundleException& e) {
    ZAV_DETAIL("Error reading iniFile [%s], trying prodq:",
               (const char*)e.getErrorMessage().c_str());
  }
  if (!getAgentDir(productCode, dir)) return false;
  dir.append("bin/");
  return true;
}

namespace {

// Why an executable name from the ini file does not name a file inside the bin directory, or
// null when it does. A name may lead into a subdirectory ("sbin/agent"), never above the bin
// directory or beside it: the list is what a caller acting on the agent's executables (setting
// their run-as user, say) works on, and the ini file may be the agent user's.
const char* leavesBinDir(const String& name) {
  if (name.empty()) return "the name is empty";
  if (name[0] == '/') return "an absolute path leads out of the bin directory";
  unsigned start = 0;
  for (unsigned i = 0; i <= name.length(); i++) {
    if (i < name.length() && name[i] != '/') {
      if (name[i] < 0x20 || name[i] == 0x7F) return "the name holds a control character";
      continue;
    }
    const unsigned size = i - start;
    if (size == 2 && name[start] == '.' && name[start + 1] == '.')
      return "a \"..\" component leads out of the bin directory";
    // The last component: empty after a trailing '/', or "."; either way a directory.
    if (i == name.length() && (size == 0 || (size == 1 && name[start] == '.')))
      return "the name is that of a directory, not of a file in the bin directory";
    start = i + 1;
  }
  return nullptr;
}

// A text from the ini file for an error line, control characters written as \xNN.
std::string shown(const String& text) {
  std::string out;
  CharStar bytes = text.c_str();
  for (std::size_t i = 0; i < bytes.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(bytes.get()[i]);
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

bool UNIXConfigUtils::getAgentBinaries(const String& productCode, Array<String>& binaries) {
  ZAV_TRACE("UNIXConfigUtils::getAgentBinaries", TRACE_API);
  if (!acceptFileNameWord(trc, "UNIXConfigUtils::getAgentBinaries", "product code", productCode))
    return false;
  String binDir;
  if (!getAgentBinDir(productCode, binDir)) {
    InnerReason inner;
    ZAV_ERROR("Could not find [%s]'s bin directory", (const char*)productCode.c_str());
    inner.addAsCause();
    return false;
  }
  // getAgentBinDir has just read the install home; it cannot have gone since.
  String home;
  Util::getMorvexHomeDir(home);
  bool named = false;
  // The lines of the entries skipped are warnings when others are found: the call succeeds.
  LastErrorKept kept;
  try {
    IniFile file(iniFilePath(home, productCode));
    ResourceBundle ini(file.name(), '#');
    Array<String> keys = ini.getKeys();
    binaries.reserveCapacity(binaries.getSize() + keys.getSize());
    for (unsigned i = 0; i < keys.getSize(); i++) {
      const String& key = keys[i];
      if (key.substr(0, 7) != "COMMAND" || key.find(String("COMMANDPATH")) != String::NPOS)
        continue;
      named = true;
      const String& name = *ini.getValue(key);
      const char* why = leavesBinDir(name);
      if (why != nullptr) {
        ZAV_ERROR("Refusing agent bin file %s=%s: %s", shown(key).c_str(), shown(name).c_str(),
                  why);
        noteError(ErrorCode::Unsafe, String(binDir).append(name).utf8());
        continue;
      }
      String path(binDir);
      path.append(name);
      if (Util::pathExists(path))
        binaries.append(path);
      else {
        ZAV_ERROR("Could not find agent bin file: %s", (const char*)path.c_str());
        noteError(ErrorCode::NoSuchFile, path.utf8(), ENOENT);
      }
    }
  } catch (const ResourceBundleException& e) {
    ZAV_DETAIL("Error reading iniFile [%s], trying prodq:",
               (const char*)e.getErrorMessage().c_str());
    // Only a detail line for this failure: the last error must still say what went wrong.
    kept.release();
    ZAV_REASON("Could not read the ini file of [%s]: %s", (const char*)productCode.c_str(),
               (const char*)e.getErrorMessage().c_str());
    noteError(ErrorCode::Io, iniFilePath(home, productCode).utf8());
    return false;
  }
  if (binaries.getSize() > 0) return true;
  kept.release();
  // A missing executable has its own error line; an ini file naming none has no line at all.
  if (!named)
    ZAV_REASON("The ini file of [%s] names no executable (no key beginning with COMMAND)",
               (const char*)productCode.c_str());
  return false;
}
namespace {

// The prefix of the fresh copy that replaces a run-as file; six random characters follow the
// file's name.
const char kCopyPrefix[] = ".zavrunas.";

const char kCapabilityAttribute[] = "security.capability";

// The system's names of the capabilities, by number.
const char* const kCapabilityNames[] = {"cap_chown",
                                        "cap_dac_override",
                                        "cap_dac_read_search",
                                        "cap_fowner",
                                        "cap_fsetid",
                                        "cap_kill",
                                        "cap_setgid",
                                        "cap_setuid",
                                        "cap_setpcap",
                                        "cap_linux_immutable",
                                        "cap_net_bind_service",
                                        "cap_net_broadcast",
                                        "cap_net_admin",
                                        "cap_net_raw",
                                        "cap_ipc_lock",
                                        "cap_ipc_owner",
                                        "cap_sys_module",
                                        "cap_sys_rawio",
                                        "cap_sys_chroot",
                                        "cap_sys_ptrace",
                                        "cap_sys_pacct",
                                        "cap_sys_admin",
                                        "cap_sys_boot",
                                        "cap_sys_nice",
                                        "cap_sys_resource",
                                        "cap_sys_time",
                                        "cap_sys_tty_config",
                                        "cap_mknod",
                                        "cap_lease",
                                        "cap_audit_write",
                                        "cap_audit_control",
                                        "cap_setfcap",
                                        "cap_mac_override",
                                        "cap_mac_admin",
                                        "cap_syslog",
                                        "cap_wake_alarm",
                                        "cap_block_suspend",
                                        "cap_audit_read",
                                        "cap_perfmon",
                                        "cap_bpf",
                                        "cap_checkpoint_restore"};

std::uint32_t littleEndianWord(const std::string& bytes, std::size_t at) {
  std::uint32_t word = 0;
  for (std::size_t i = 0; i < 4; i++)
    word |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return word;
}

// The capabilities a security.capability value grants, permitted or inheritable, by name and
// comma-separated in the order of their numbers; a number stands for one the table does not
// name. The value is the kernel's vfs_cap_data: a word whose high byte is the revision, then a
// permitted and an inheritable word for each 32 capabilities (one pair in revision 1, two in
// revisions 2 and 3; 3 adds the root id of a user namespace). false for a value of no revision
// it describes.
bool capabilityNames(const std::string& value, std::string& names) {
  if (value.size() < 4) return false;
  const std::uint32_t revision = littleEndianWord(value, 0) & 0xFF000000u;
  std::size_t pairs = 0;
  if (revision == 0x01000000u) pairs = 1;
  if (revision == 0x02000000u || revision == 0x03000000u) pairs = 2;
  if (pairs == 0 || value.size() < 4 + 8 * pairs) return false;
  names.clear();
  for (std::size_t pair = 0; pair < pairs; pair++) {
    const std::uint32_t granted =
        littleEndianWord(value, 4 + 8 * pair) | littleEndianWord(value, 8 + 8 * pair);
    for (unsigned bit = 0; bit < 32; bit++) {
      if (!(granted & (1u << bit))) continue;
      const std::size_t number = 32 * pair + bit;
      if (!names.empty()) names += ',';
      if (number < sizeof kCapabilityNames / sizeof kCapabilityNames[0])
        names += kCapabilityNames[number];
      else
        names += std::to_string(number);
    }
  }
  return true;
}

// A warning of a call that still succeeds: written as an error-level line, so that it goes
// wherever the caller's error lines go (the tool shows them), while the last error is put back as
// it was, since a call that succeeds leaves it alone.
void warn(const TraceScope& trc, int line, const std::string& text) {
  LastErrorKept kept;
  TRC1_Line(trc.anchor(), line, trc.flags(), TRC1_ERROR, "%s", text.c_str());
}

// Walks to path for the run-as operation of trc (links in any component under the protected-link
// rule, internal/walk.h); when it cannot, writes the operation's error line: the refusal, or
// accessLine ("... %s. %s") with the path and the system's reason.
bool openRunAsFile(const TraceScope& trc, const char* path, const char* accessLine,
                   WalkedPath& target) {
  WalkFailure failure;
  if (walkPath(path, target, failure) && !target.exists) failure.error = ENOENT;
  if (failure.refusal.empty() && failure.error == 0) return true;
  if (!failure.refusal.empty()) {
    ZAV_ERROR("%s", failure.refusalLine().c_str());
  } else {
    SystemError why(failure.error);
    ZAV_ERROR(accessLine, path, why.text);
  }
  noteWalkFailure(failure, path);
  return false;
}

// Copies what from holds, from where it stands, to to. false with errno.
bool copyContent(int from, int to) {
  char buffer[65536];
  for (;;) {
    ssize_t n = sys::calls().read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!writeAll(to, buffer, static_cast<std::size_t>(n))) return false;
  }
}

// One attribute's value. false with errno (ENODATA when the file has no such attribute).
bool getAttribute(int fd, const char* name, std::string& value) {
  const sys::Table& sys = sys::calls();
  for (;;) {
    ssize_t size = sys.fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return false;
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
    ssize_t got = sys.fgetxattr(fd, name, buffer.data(), buffer.size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return false;
    value.assign(buffer.data(), static_cast<std::size_t>(got));
    return true;
  }
}

// Which name of a run-as change is not in its database.
enum class Missing { NONE, USER, GROUP };

using RunAsChange = UNIXConfigUtils::RunAsChange;

// setRunAs's half as a change: a name sets, none clears.
RunAsChange asChange(const String& name) {
  return name.empty() ? RunAsChange::clear() : RunAsChange::set(name);
}

// The owner, group and mode a run-as change gives the file of status st: a user set makes the
// owner and sets the set-user-ID bit, a user cleared clears the bit, one left keeps both; the same
// for the group; group and other write go whenever a set-ID bit stays, since a program that runs
// as someone else is written by its owner alone. An unknown user leaves everything as it is; an
// unknown group leaves the group and its bit.
Missing planFor(const struct stat& st, const RunAsChange& user, const RunAsChange& group,
                uid_t& owner, gid_t& fileGroup, mode_t& mode) {
  std::vector<char> buffer;
  owner = st.st_uid;
  fileGroup = st.st_gid;
  mode = st.st_mode & 07777;
  Missing missing = Missing::NONE;
  if (user.kind == RunAsChange::SET) {
    struct passwd pw;
    // An empty name is no user, whatever a database might answer for it.
    if (user.name.empty() ||
        !lookUp(getpwnam_r, static_cast<const char*>(user.name.c_str()), pw, buffer)) {
      mode = st.st_mode & 07777;
      return Missing::USER;
    }
    owner = pw.pw_uid;
    mode |= S_ISUID;
  } else if (user.kind == RunAsChange::CLEAR) {
    mode &= ~S_ISUID;
  }
  if (group.kind == RunAsChange::SET) {
    struct group gr;
    if (!group.name.empty() &&
        lookUp(getgrnam_r, static_cast<const char*>(group.name.c_str()), gr, buffer)) {
      fileGroup = gr.gr_gid;
      mode |= S_ISGID;
    } else {
      missing = Missing::GROUP;
    }
  } else if (group.kind == RunAsChange::CLEAR) {
    mode &= ~S_ISGID;
  }
  if (mode & (S_ISUID | S_ISGID)) mode &= ~(S_IWGRP | S_IWOTH);
  return missing;
}

// Whether a run-as change must leave the walked inode behind. Whoever owned the file may hold it
// open for writing, hold a writable shared mapping (writes through it never clear the set-ID
// bits) or hard links elsewhere; none of them may reach the file once it runs as someone else or
// gains a set-ID bit. The same when the file keeps a set-ID bit but others could write it.
bool needsFreshCopy(const struct stat& st, uid_t uid, gid_t gid, mode_t mode) {
  if (!S_ISREG(st.st_mode)) return false;
  const mode_t setID = S_ISUID | S_ISGID;
  return uid != st.st_uid || (gid != st.st_gid && (mode & S_ISGID)) ||
         (mode & setID & ~st.st_mode) != 0 ||
         ((mode & setID) && (st.st_mode & (S_IWGRP | S_IWOTH)));
}

// The run-as change made on the walked inode itself: for what cannot be copied (a directory, a
// FIFO, a device) and for a regular file whose change gives nothing away. The owner is changed
// only when it changes: a chown drops the file capabilities even when it keeps both ids. The
// mode goes on after it, since a chown clears the set-ID bits.
bool changeInPlace(const TraceScope& trc, const char* file, const WalkedPath& target, uid_t uid,
                   gid_t gid, mode_t mode, const String& user, const String& group) {
  const sys::Table& sys = sys::calls();
  const struct stat& st = target.st;
  // A regular file or a directory is opened again, read-only, for fchown and fchmod; anything
  // else, or a file the caller may not read, is changed through its O_PATH descriptor, which
  // leads to the walked file and nowhere else.
  UniqueFd io;
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    if (!reopenEntry(target, O_RDONLY | O_NONBLOCK | O_NOCTTY, io)) {
      if (errno == ESTALE) {
        ZAV_ERROR("File %s was replaced while it was opened; nothing was changed", file);
        noteError(ErrorCode::Unsafe, file);
        return false;
      }
      io.reset();
    }
  }
  bool result = true;
  if ((uid != st.st_uid || gid != st.st_gid) &&
      (io.valid() ? sys.fchown(io.get(), uid, gid)
                  : sys.fchownat(target.file.get(), "", uid, gid, AT_EMPTY_PATH)) != 0) {
    const int error = errno;
    SystemError why(error);
    ZAV_ERROR("Unable to chown of %s to %s:%s. %s", file, (const char*)user.c_str(),
              (const char*)group.c_str(), why.text);
    noteError(ErrorCode::Io, file, error);
    result = false;
  }
  if ((io.valid() ? sys.fchmod(io.get(), mode)
                  : ::chmod(descriptorPath(target.file.get()).c_str(), mode)) != 0) {
    const int error = errno;
    SystemError why(error);
    ZAV_ERROR("Unable to set uid bit for: %s. %s", file, why.text);
    noteError(ErrorCode::Io, file, error);
    result = false;
  }
  return result;
}

// The run-as change made by a fresh copy: a new file beside the walked one, with its content and
// extended attributes (but its capabilities), owned and moded as asked and synced, takes the
// file's name; the walked inode, which the old owner's descriptors, mappings and hard links still
// reach, then loses its set-ID bits. Every step works from the walk's descriptors. A failure
// before the rename leaves everything as it was and removes the copy; the change is never made
// in place instead.
bool changeByCopy(const TraceScope& trc, const char* file, const WalkedPath& target, uid_t uid,
                  gid_t gid, mode_t mode, const String& user, const String& group) {
  const sys::Table& sys = sys::calls();
  const int dir = target.dir.get();
  // A step without a system error is a file changed under the copy: Unsafe.
  auto fail = [&](const std::string& step, int error) {
    std::string text = step;
    if (error != 0) {
      SystemError why(error);
      text += std::string(": ") + why.text;
    }
    ZAV_ERROR("Unable to replace %s by a new copy: %s; nothing was changed", file, text.c_str());
    noteError(error != 0 ? ErrorCode::Io : ErrorCode::Unsafe, file, error);
    return false;
  };

  UniqueFd old;
  if (!reopenEntry(target, O_RDONLY | O_NONBLOCK | O_NOCTTY, old)) {
    if (errno == ESTALE) return fail("the file was replaced while it was opened", 0);
    return fail("opening it for reading", errno);
  }
  unsigned long long limit = 0;
  if (!withinFileSizeLimit(static_cast<std::size_t>(target.st.st_size), limit))
    return fail("the file (" + std::to_string(target.st.st_size) +
                    " bytes) is larger than the file-size limit (RLIMIT_FSIZE, " +
                    std::to_string(limit) + " bytes)",
                0);
  std::string capabilities;
  const bool hadCapabilities = getAttribute(old.get(), kCapabilityAttribute, capabilities);

  FileSizeSignalHeld held;
  UniqueFd fd;
  NewFile copy;
  if (!createNewFile(dir, kCopyPrefix, target.name, 0600, fd, copy))
    return fail("creating a new file beside it", errno);
  // Owner first: no one but the creator may open the copy before it is the new owner's.
  if (sys.fchown(fd.get(), uid, gid) != 0) {
    const int error = errno;
    SystemError why(error);
    ZAV_ERROR("Unable to chown of %s to %s:%s. %s; nothing was changed", file,
              (const char*)user.c_str(), (const char*)group.c_str(), why.text);
    noteError(ErrorCode::Io, file, error);
    return false;
  }
  if (!copyContent(old.get(), fd.get())) return fail("copying its content", errno);
  std::string attribute;
  // The capabilities were granted to the file as its old owner had it: never copied.
  if (!copyAttributes(old.get(), fd.get(), kCapabilityAttribute, attribute))
    return fail("copying its extended attribute " + attribute, errno);
  if (sys.fchmod(fd.get(), mode) != 0) {
    const int error = errno;
    SystemError why(error);
    ZAV_ERROR("Unable to set uid bit for: %s. %s; nothing was changed", file, why.text);
    noteError(ErrorCode::Io, file, error);
    return false;
  }
  if (sys.fsync(fd.get()) != 0) return fail("syncing the copy", errno);
  struct stat now;
  if (sys.fstatat(dir, target.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
    return fail("looking the file up again", errno);
  if (now.st_dev != target.st.st_dev || now.st_ino != target.st.st_ino)
    return fail("another file took its name while the copy was made", 0);
  if (sys.renameat(dir, copy.name().c_str(), dir, target.name.c_str()) != 0)
    return fail("putting the copy in its place", errno);
  copy.keep();
  syncDirectory(dir);
  ZAV_DETAIL("Replaced %s by a new copy (uid %d, gid %d, mode %o)", file, static_cast<int>(uid),
             static_cast<int>(gid), static_cast<unsigned>(mode));

  if (hadCapabilities) {
    std::string names;
    if (!capabilityNames(capabilities, names))
      names = "a value of " + std::to_string(capabilities.size()) + " bytes of no known revision";
    warn(trc, __LINE__,
         std::string("Warning: the file capabilities of ") + file + " (" + names + ") are dropped");
  }
  struct stat left;
  if (sys.fstat(old.get(), &left) != 0 ||
      ((left.st_mode & (S_ISUID | S_ISGID)) &&
       sys.fchmod(old.get(), left.st_mode & 07777 & ~(S_ISUID | S_ISGID)) != 0)) {
    const int error = errno;
    SystemError why(error);
    ZAV_ERROR("Unable to clear the set-ID bits of the file that %s replaced. %s", file, why.text);
    noteError(ErrorCode::Io, file, error);
    return false;
  }
  return true;
}

}  // namespace

namespace {

// Walks to file and plans its run-as change for trc's operation, with the operation's lines:
// false when the path cannot be walked or the user is not found (nothing is to change then);
// groupFound false, with its line, when the group is not found (setRunAs still applies the user,
// changeRunAs nothing).
bool walkAndPlan(const TraceScope& trc, const char* file, const RunAsChange& user,
                 const RunAsChange& group, WalkedPath& target, uid_t& owner, gid_t& fileGroup,
                 mode_t& mode, bool& groupFound) {
  if (!openRunAsFile(trc, file, "Unable to access file info for: %s. %s", target)) return false;
  const Missing missing = planFor(target.st, user, group, owner, fileGroup, mode);
  if (missing == Missing::USER) {
    ZAV_ERROR("User name not found: %s", (const char*)user.name.c_str());
    return false;
  }
  if (user.kind == RunAsChange::SET) ZAV_DETAIL("File owner uid: %d", static_cast<int>(owner));
  groupFound = missing != Missing::GROUP;
  if (!groupFound)
    ZAV_ERROR("Group name not found: %s", (const char*)group.name.c_str());
  else if (group.kind == RunAsChange::SET)
    ZAV_DETAIL("File gid: %d", static_cast<int>(fileGroup));
  return true;
}

// The change of what walkAndPlan planned, in place or by a fresh copy. The error lines name the
// user and group as given, empty for a half that is not set.
bool applyPlan(const TraceScope& trc, const char* file, const WalkedPath& target, uid_t owner,
               gid_t fileGroup, mode_t mode, const RunAsChange& user, const RunAsChange& group) {
  const String& userName = user.kind == RunAsChange::SET ? user.name : String();
  const String& groupName = group.kind == RunAsChange::SET ? group.name : String();
  return needsFreshCopy(target.st, owner, fileGroup, mode)
             ? changeByCopy(trc, file, target, owner, fileGroup, mode, userName, groupName)
             : changeInPlace(trc, file, target, owner, fileGroup, mode, userName, groupName);
}

// setRunAs and changeRunAs: the walk, the plan and its application. An unknown user changes
// nothing of the file, its group included; an unknown group fails the call, and the user is
// still applied beside it only when userBesideUnknownGroup (setRunAs's rule).
bool applyChange(const TraceScope& trc, const String& path, const RunAsChange& user,
                 const RunAsChange& group, bool userBesideUnknownGroup) {
  CharStar file = path.c_str();
  WalkedPath target;
  uid_t owner;
  gid_t fileGroup;
  mode_t mode;
  bool groupFound;
  if (!walkAndPlan(trc, file.get(), user, group, target, owner, fileGroup, mode, groupFound) ||
      (!groupFound && !userBesideUnknownGroup))
    return false;
  return applyPlan(trc, file.get(), target, owner, fileGroup, mode, user, group) && groupFound;
}

// planRunAs of either form: the walk and the plan, and nothing else.
bool planChange(const TraceScope& trc, const String& path, const RunAsChange& user,
                const RunAsChange& group, UNIXConfigUtils::RunAsPlan& plan) {
  CharStar file = path.c_str();
  WalkedPath target;
  uid_t owner;
  gid_t fileGroup;
  mode_t mode;
  bool groupFound;
  if (!walkAndPlan(trc, file.get(), user, group, target, owner, fileGroup, mode, groupFound) ||
      !groupFound)
    return false;
  const struct stat& st = target.st;
  plan = {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777), owner, fileGroup, mode};
  return true;
}

}  // namespace

bool UNIXConfigUtils::setRunAs(const String& path, const String& user, const String& group) {
  ZAV_TRACE("UNIXConfigUtils::setRunAs", TRACE_API);
  return applyChange(trc, path, asChange(user), asChange(group), true);
}

bool UNIXConfigUtils::changeRunAs(const String& path, const RunAsChange& user,
                                  const RunAsChange& group) {
  ZAV_TRACE("UNIXConfigUtils::changeRunAs", TRACE_API);
  // An unknown group is no half-done change here: nothing is applied.
  return applyChange(trc, path, user, group, false);
}

bool UNIXConfigUtils::planRunAs(const String& path, const String& user, const String& group,
                                RunAsPlan& plan) {
  ZAV_TRACE("UNIXConfigUtils::planRunAs", TRACE_API);
  return planChange(trc, path, asChange(user), asChange(group), plan);
}

bool UNIXConfigUtils::planRunAs(const String& path, const RunAsChange& user,
                                const RunAsChange& group, RunAsPlan& plan) {
  ZAV_TRACE("UNIXConfigUtils::planRunAs", TRACE_API);
  return planChange(trc, path, user, group, plan);
}

bool UNIXConfigUtils::getRunAs(const String& path, String& user, String& group) {
  ZAV_TRACE("UNIXConfigUtils::getRunAs", TRACE_API);
  CharStar file = path.c_str();
  WalkedPath target;
  if (!openRunAsFile(trc, file.get(), "Unable to access file permissions for: %s. %s", target))
    return false;
  const struct stat& st = target.st;

  std::vector<char> buffer;
  if (!(st.st_mode & S_ISUID)) {
    user.clear();
    ZAV_DETAIL("setuid bit not set on file");
  } else {
    struct passwd pw;
    if (lookUp(getpwuid_r, st.st_uid, pw, buffer)) {
      ZAV_DETAIL("File owner: %s", pw.pw_name);
      user = pw.pw_name;
    }
  }

  if (!(st.st_mode & S_ISGID)) {
    group.clear();
    ZAV_DETAIL("setgid bit not set on file");
  } else {
    struct group gr;
    if (lookUp(getgrgid_r, st.st_gid, gr, buffer)) {
      ZAV_DETAIL("File group: %s", gr.gr_name);
      group = gr.gr_name;
    }
  }
  return true;
}

}  // namespace ZAV
