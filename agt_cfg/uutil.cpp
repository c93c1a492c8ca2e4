#include "agt_cfg/uutil.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/names.h"
#include "internal/reason.h"
#include "internal/trace.h"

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

bool runCommand(const String& command, String& out, String& err, int* exitCode) {
  ZAV_TRACE("runCommand", TRACE_INTERNAL);
  return Util::runCommand(command, *exitCode, out, err, String(), false);
}

// Why a search through the shell gave nothing, for the last error: the shell could not be
// started, or the pipeline's status (grep's: 1 when no line matched) and what the tools said.
void addSearchCause(bool ran, int exitCode, const String& err, const char* wanted) {
  if (!ran) {
    ZAV_CAUSE("/bin/sh could not be run");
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
  String script = quoteWord(joined(dir, "bin/prodq"));
  script.append(" -p ").append(quoteWord(productCode));
  script.append(framework ? " | grep Framework" : " | grep Product");
  String command = shellCommandLine(script);
  ZAV_DETAIL("Running command [%s]", (const char*)command.c_str());

  String out, err;
  int exitCode = -1;
  // The pipeline's status is grep's: 1 when the tool printed no matching line.
  bool ran = runCommand(command, out, err, &exitCode);
  if (!ran || exitCode != 0) {
    if (framework)
      ZAV_ERROR("Unable to determine agent framework dir, with command [prodq -p %s]",
                (const char*)productCode.c_str());
    else
      ZAV_ERROR("Unable to determine agent binary dir, with command [prodq -p %s]",
                (const char*)productCode.c_str());
    addSearchCause(ran, exitCode, err, framework ? "\"Framework\"" : "\"Product\"");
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
  String script("grep OKTRTE_DIR ");
  script.append(quoteWord(joined(home, "config/env.config")));
  String command = shellCommandLine(script);
  ZAV_DETAIL("Running command [%s]", (const char*)command.c_str());

  String out, err;
  int exitCode = -1;
  bool ran = runCommand(command, out, err, &exitCode);
  if (ran && exitCode == 0) {
    dir = out.trim();
    return true;
  }
  ZAV_ERROR("Unable to determine default OKTRTE_DIR");
  addSearchCause(ran, exitCode, err, "\"OKTRTE_DIR\"");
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
      String path(binDir);
      path.append(*ini.getValue(key));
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

bool UNIXConfigUtils::setRunAs(const String& path, const String& user, const String& group) {
  ZAV_TRACE("UNIXConfigUtils::setRunAs", TRACE_API);
  CharStar file = path.c_str();
  struct stat st;
  if (stat(file.get(), &st) != 0) {
    SystemError why(errno);
    ZAV_ERROR("Unable to access file info for: %s. %s", file.get(), why.text);
    return false;
  }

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
  if (chown(file.get(), owner, fileGroup) != 0) {
    SystemError why(errno);
    ZAV_ERROR("Unable to chown of %s to %s:%s. %s", file.get(), (const char*)user.c_str(),
              (const char*)group.c_str(), why.text);
    result = false;
  }
  if (chmod(file.get(), mode) != 0) {
    SystemError why(errno);
    ZAV_ERROR("Unable to set uid bit for: %s. %s", file.get(), why.text);
    result = false;
  }
  return result;
}

bool UNIXConfigUtils::getRunAs(const String& path, String& user, String& group) {
  ZAV_TRACE("UNIXConfigUtils::getRunAs", TRACE_API);
  CharStar file = path.c_str();
  struct stat st;
  if (stat(file.get(), &st) != 0) {
    SystemError why(errno);
    ZAV_ERROR("Unable to access file permissions for: %s. %s", file.get(), why.text);
    return false;
  }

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
