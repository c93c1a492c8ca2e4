#include "agt_cfg/uutil.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "internal/children.h"
#include "internal/names.h"
#include "internal/ownership.h"
#include "internal/reason.h"
#include "internal/trace.h"
#include "internal/trust.h"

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
bool findArchitectureDir(const TraceScope& trc, const String& productCode, bool framework,
                         String& dir) {
  if (!Util::getMorvexHomeDir(dir)) {
    ZAV_ERROR(kNoHome, MORVEXHOME);
    return false;
  }
  const String tool = joined(dir, "bin/prodq");
  // The shell and grep are the system's; the tool is the install home's, which an agent user
  // may own.
  if (!acceptProgram(trc, tool)) return false;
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

// The most symbolic links followed on the way to a run-as file, as the kernel allows.
const int kMaxLinks = 40;

// The directory part and the name of a path; "dir/" names the directory itself.
void splitPath(const std::string& path, std::string& dir, std::string& name) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
    name = path;
  } else {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  if (name.empty()) name = ".";
}

// The file a run-as operation works on, opened once, so that what is checked is what is changed.
// file is the file itself (never a link), opened without access; io, when the file is a regular
// file or a directory the caller may read, a descriptor that fchown and fchmod take.
struct RunAsFile {
  UniqueFd file;
  UniqueFd io;
  struct stat st;
};

// Why a run-as file could not be had: a system error, or a symbolic link that is not followed.
struct OpenFailure {
  int error = 0;
  std::string refusal;
};

// Opens path without following a final symbolic link. A link is followed, one step at a time and
// each step from the link itself (so that a link swapped meanwhile cannot redirect it), only when
// it belongs to the caller or to the owner of the file it finally leads to, as the kernel's
// protected-link rule would have it; otherwise nothing is opened and the refusal says why.
bool openRunAsFile(const char* path, RunAsFile& out, OpenFailure& why) {
  std::string dirPart, name;
  splitPath(path, dirPart, name);
  UniqueFd dir(::open(dirPart.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    why.error = errno;
    return false;
  }
  struct Link {
    std::string shown;
    uid_t owner;
  };
  std::vector<Link> links;
  std::string shown = path;
  UniqueFd fd;
  struct stat st;
  for (;;) {
    fd.reset(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
      why.error = errno;
      return false;
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (links.size() == kMaxLinks) {
      why.error = ELOOP;
      return false;
    }
    links.push_back({shown, st.st_uid});
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n;
    while ((n = ::readlinkat(fd.get(), "", target.data(), target.size())) >=
           static_cast<ssize_t>(target.size()))
      target.resize(target.size() * 2);
    if (n <= 0) {
      why.error = n == 0 ? ENOENT : errno;
      return false;
    }
    shown.assign(target.data(), static_cast<std::size_t>(n));
    std::string nextDir;
    splitPath(shown, nextDir, name);
    if (shown.find('/') != std::string::npos) {
      // A relative target starts in the link's own directory.
      UniqueFd next(::openat(dir.get(), nextDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!next.valid()) {
        why.error = errno;
        return false;
      }
      dir = std::move(next);
    }
  }
  const uid_t caller = ::geteuid();
  for (const Link& link : links) {
    if (link.owner == caller || link.owner == st.st_uid) continue;
    why.refusal = "Refusing to follow symbolic link " + link.shown + ": its owner (uid " +
                  std::to_string(link.owner) + ") is neither the caller (uid " +
                  std::to_string(caller) + ") nor the owner of the file it leads to (uid " +
                  std::to_string(st.st_uid) + ")";
    return false;
  }
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    // O_NONBLOCK and O_NOCTTY in case the entry was swapped for a FIFO or a terminal meanwhile.
    UniqueFd io(::openat(dir.get(), name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat again;
    if (io.valid()) {
      if (::fstat(io.get(), &again) != 0 || again.st_dev != st.st_dev ||
          again.st_ino != st.st_ino) {
        why.refusal = "File " + shown + " was replaced while it was opened; nothing was changed";
        return false;
      }
      out.io = std::move(io);
    }
  }
  out.file = std::move(fd);
  out.st = st;
  return true;
}

// fchown, or for a file without io the same on the opened file itself.
bool changeOwner(const RunAsFile& f, uid_t owner, gid_t group) {
  if (f.io.valid()) return ::fchown(f.io.get(), owner, group) == 0;
  return ::fchownat(f.file.get(), "", owner, group, AT_EMPTY_PATH) == 0;
}

// fchmod, or for a file without io the same through the descriptor's name in /proc, which leads
// to the opened file and nowhere else.
bool changeMode(const RunAsFile& f, mode_t mode) {
  if (f.io.valid()) return ::fchmod(f.io.get(), mode) == 0;
  std::string self = "/proc/self/fd/" + std::to_string(f.file.get());
  return ::chmod(self.c_str(), mode) == 0;
}
}  // namespace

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
    ResourceBundle ini(iniFilePath(dir, productCode), '#');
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
  try {
    ResourceBundle ini(iniFilePath(home, productCode), '#');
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
        continue;
      }
      String path(binDir);
      path.append(name);
      if (Util::pathExists(path))
        binaries.append(path);
      else
        ZAV_ERROR("Could not find agent bin file: %s", (const char*)path.c_str());
    }
  } catch (const ResourceBundleException& e) {
    ZAV_DETAIL("Error reading iniFile [%s], trying prodq:",
               (const char*)e.getErrorMessage().c_str());
    // Only a detail line for this failure: the last error must still say what went wrong.
    ZAV_REASON("Could not read the ini file of [%s]: %s", (const char*)productCode.c_str(),
               (const char*)e.getErrorMessage().c_str());
    return false;
  }
  if (binaries.getSize() > 0) return true;
  // A missing executable has its own error line; an ini file naming none has no line at all.
  if (!named)
    ZAV_REASON("The ini file of [%s] names no executable (no key beginning with COMMAND)",
               (const char*)productCode.c_str());
  return false;
}

namespace {

// Opens path as openRunAsFile does, for the run-as operation of trc; when it cannot, writes the
// operation's error line: the refusal, or accessLine ("... %s. %s") with the path and the reason.
bool openRunAsFile(const TraceScope& trc, const char* path, const char* accessLine,
                   RunAsFile& target) {
  OpenFailure failure;
  if (openRunAsFile(path, target, failure)) return true;
  if (!failure.refusal.empty()) {
    ZAV_ERROR("%s", failure.refusal.c_str());
  } else {
    SystemError why(failure.error);
    ZAV_ERROR(accessLine, path, why.text);
  }
  return false;
}

}  // namespace

bool UNIXConfigUtils::setRunAs(const String& path, const String& user, const String& group) {
  ZAV_TRACE("UNIXConfigUtils::setRunAs", TRACE_API);
  CharStar file = path.c_str();
  RunAsFile target;
  if (!openRunAsFile(trc, file.get(), "Unable to access file info for: %s. %s", target))
    return false;
  const struct stat& st = target.st;

  bool result = true;
  uid_t owner = static_cast<uid_t>(-1);
  gid_t fileGroup = static_cast<gid_t>(-1);
  mode_t mode = st.st_mode & 07777;
  std::vector<char> buffer;

  if (!user.empty()) {
    struct passwd pw;
    if (lookUp(getpwnam_r, static_cast<const char*>(user.c_str()), pw, buffer)) {
      ZAV_DETAIL("File owner uid: %d", static_cast<int>(pw.pw_uid));
      owner = pw.pw_uid;
      mode |= S_ISUID;
    } else {
      ZAV_ERROR("User name not found: %s", (const char*)user.c_str());
      result = false;
    }
  } else {
    mode &= ~S_ISUID;
  }

  // A user that was not found leaves the whole file as it was, its group included.
  if (result) {
    if (!group.empty()) {
      struct group gr;
      if (lookUp(getgrnam_r, static_cast<const char*>(group.c_str()), gr, buffer)) {
        ZAV_DETAIL("File gid: %d", static_cast<int>(gr.gr_gid));
        fileGroup = gr.gr_gid;
        mode |= S_ISGID;
      } else {
        ZAV_ERROR("Group name not found: %s", (const char*)group.c_str());
        result = false;
      }
    } else {
      mode &= ~S_ISGID;
    }
  }

  // chown clears the set-ID bits of an executable, so the mode goes on after it.
  if (!changeOwner(target, owner, fileGroup)) {
    SystemError why(errno);
    ZAV_ERROR("Unable to chown of %s to %s:%s. %s", file.get(), (const char*)user.c_str(),
              (const char*)group.c_str(), why.text);
    result = false;
  }
  if (!changeMode(target, mode)) {
    SystemError why(errno);
    ZAV_ERROR("Unable to set uid bit for: %s. %s", file.get(), why.text);
    result = false;
  }
  return result;
}

bool UNIXConfigUtils::getRunAs(const String& path, String& user, String& group) {
  ZAV_TRACE("UNIXConfigUtils::getRunAs", TRACE_API);
  CharStar file = path.c_str();
  RunAsFile target;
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
