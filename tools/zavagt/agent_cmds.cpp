// basic get/set and zel: the settings the agent's configuration tool keeps; dirs: where the
// installed agent lies; runas get/set: the user and group an executable runs as.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "acfg.h"
#include "agt_cfg/cfgwr.h"
#include "agt_cfg/uutil.h"
#include "cfgp.h"
#include "cfgv.h"
#include "checks.h"
#include "commands.h"
#include "meta.h"

namespace zavagt {

namespace {

using ZAV::Array;
using ZAV::ConfigSection;
using ZAV::String;
using ZAV::UNIXConfigUtils;

bool checkProductCode(const Invocation& inv, std::string& error) {
  if (isWord(inv.operands[0])) return true;
  error = "not a product code: " + inv.operands[0];
  return false;
}

// The key/value pairs in the given order, as KEY=VALUE lines or as one JSON object.
void printSettings(const Invocation& inv,
                   const std::vector<std::pair<std::string, std::string>>& settings) {
  if (inv.json) {
    Json object = Json::object();
    for (const auto& kv : settings) object[kv.first] = kv.second;
    printJson(object);
    return;
  }
  std::string text;
  for (const auto& kv : settings) text += kv.first + "=" + kv.second + "\n";
  printText(text);
}

// Whether the metadata's basic section declares an item that the tool's output must hold.
bool basicSectionRequiresSettings(const ZAV::Agent& agent) {
  const ZAV::Section* basic = agent.getSection("basic");
  if (basic == nullptr) return false;
  for (const ZAV::MetaPropertyList* node = basic->getProperties(); node; node = node->next) {
    if (node->metaProperty == nullptr) continue;
    unsigned char kind = node->metaProperty->getMetaType();
    if (kind == 1) return true;
    if (kind == 2 && static_cast<const ZAV::Property*>(node->metaProperty)->isRequired())
      return true;
  }
  return false;
}

// What the configuration tool writes on its standard error goes this far into the tool's own
// messages: enough for its reason, never a flood.
const size_t kToolLines = 10;
const size_t kToolLineLimit = 200;

// Replaces the values of the basic section's password properties (but empty ones) by kMasked.
void maskBasicPasswords(const ZAV::ConfigValidator& validator,
                        std::vector<std::pair<std::string, std::string>>& settings) {
  for (auto& kv : settings)
    if (!kv.second.empty() && validator.isPassword("basic", zstr(kv.first))) kv.second = kMasked;
}

// The masking of a reading command: nothing with --show-secrets; else the agent's validator,
// loaded without error lines (the command has read the metadata already, or needs none but for
// this). false with the failure written when it cannot be loaded.
bool maskerFor(const Invocation& inv, std::unique_ptr<ZAV::ConfigValidator>& validator,
               int& status) {
  if (inv.has("show-secrets")) return true;
  {
    QuietLibrary quiet;
    if (loadValidator(inv.operands[0], validator)) return true;
  }
  status = failure(inv.commandName(), "could not load the metadata of " + inv.operands[0] +
                                          " to tell its password values apart (--show-secrets "
                                          "shows every value)");
  return false;
}

// Removes a file when it goes.
class RemovedFile {
 public:
  explicit RemovedFile(std::string path) : path_(std::move(path)) {}
  ~RemovedFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  RemovedFile(const RemovedFile&) = delete;
  RemovedFile& operator=(const RemovedFile&) = delete;

 private:
  std::string path_;
};

// Applies the settings as ConfigWriter::writeSettings does: a settings file that only its owner
// may read, one "KEY=VALUE " line each, the tool's apply command (built by the library) run on it,
// the file removed. Done here rather than through writeSettings because the library drops what
// the tool writes on its standard error, which is the user's reason when the tool fails. false
// when nothing ran (the reason written); else status is the tool's exit status and err its
// standard error.
bool applyThroughTool(const Invocation& inv, const std::string& productCode,
                      const std::vector<std::pair<std::string, std::string>>& settings,
                      const std::string& option, int& status, std::string& err) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zavagt-settings.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());  // created new, readable and writable by its owner only
  if (fd < 0) {
    failure(inv.commandName(),
            "cannot create a settings file like " + pattern + ": " + std::strerror(errno));
    return false;
  }
  RemovedFile removed(name.data());
  std::string lines;
  for (const auto& kv : settings) lines += kv.first + "=" + kv.second + " \n";
  bool written = true;
  for (size_t done = 0; done < lines.size() && written;) {
    ssize_t n = ::write(fd, lines.data() + done, lines.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    failure(inv.commandName(), std::string("cannot write the settings file ") + name.data());
    return false;
  }
  String cmd;
  // The library writes why when the install home or the tool is missing.
  if (!ZAV::getConfigGetCommand(zstr(productCode), cmd, name.data(), zstr(option))) {
    failure(inv.commandName(),
            "the configuration tool did not apply the settings of " + productCode);
    return false;
  }
  String out, errText;
  status = -1;
  if (!ZAV::Util::runCommand(cmd, status, out, errText, String(), false)) {
    failure(inv.commandName(), "could not run the configuration tool: " + str(cmd));
    return false;
  }
  err = str(errText);
  return true;
}

// The crypto runtime directory from the line the library found: the value of a single
// OKTRTE_DIR=VALUE line, else the text as the library gave it.
std::string oktrteValue(const std::string& text) {
  static const std::string key = "OKTRTE_DIR=";
  if (text.compare(0, key.size(), key) == 0 && text.find('\n') == std::string::npos)
    return text.substr(key.size());
  return text;
}

}  // namespace

int runBasicGet(const Invocation& inv) {
  std::string error;
  if (!checkProductCode(inv, error)) return usageError(inv.commandName(), error);
  const std::string& productCode = inv.operands[0];

  ConfigSection section("basic");
  if (!ZAV::ConfigParser::getBasicConfig(zstr(productCode), &section))
    return failure(inv.commandName(), "could not read the basic settings of " + productCode);

  Array<String> keys = section.getEntryNames();
  // The library passes over a configuration tool that failed or is missing and leaves the
  // section empty; an agent whose basic section declares constants or required properties
  // cannot have an empty one, so that case is the tool's failure. The library drops the tool's
  // standard error: the read is run once more here, which changes nothing, to show it.
  if (keys.getSize() == 0) {
    ZAV::Agent agent;
    bool required;
    {
      QuietLibrary quiet;
      required = ZAV::ConfigParser::getAgentMetaData(zstr(productCode), agent) &&
                 basicSectionRequiresSettings(agent);
    }
    if (required) {
      String cmd, out, err;
      int status = -1;
      if (ZAV::getConfigGetCommand(zstr(productCode), cmd) &&
          ZAV::Util::runCommand(cmd, status, out, err, String(), false) && status != 0) {
        printError(boundedLines(str(err), kToolLines, kToolLineLimit));
        return failure(inv.commandName(), "the configuration tool failed for " + productCode +
                                              " (exit status " + std::to_string(status) + ")");
      }
      return failure(inv.commandName(), "the configuration tool gave no basic settings for " +
                                            productCode + " (it failed or is missing)");
    }
  }

  std::vector<std::pair<std::string, std::string>> settings;
  for (unsigned i = 0; i < keys.getSize(); i++) {
    String value;
    if (section.getEntryValue(keys[i], value)) settings.emplace_back(str(keys[i]), str(value));
  }
  std::unique_ptr<ZAV::ConfigValidator> validator;
  int status = EXIT_OK;
  if (!maskerFor(inv, validator, status)) return status;
  if (validator) maskBasicPasswords(*validator, settings);
  printSettings(inv, settings);
  return EXIT_OK;
}

int runBasicSet(const Invocation& inv) {
  std::string error;
  std::string option = inv.get("option");
  std::vector<std::pair<std::string, std::string>> settings;
  if (!checkProductCode(inv, error)) return usageError(inv.commandName(), error);
  if (inv.has("option") && !isWord(option))
    return usageError(inv.commandName(), "not a configuration tool option: " + option);
  // Each setting is one line of the settings file the tool reads.
  if (!parseSettings(inv.operands, 1, true, settings, error))
    return usageError(inv.commandName(), error);
  const std::string& productCode = inv.operands[0];
  bool force = inv.has("force");

  std::unique_ptr<ZAV::ConfigValidator> validator;
  if (!loadValidator(productCode, validator) && !force)
    return failure(inv.commandName(), "could not load the metadata of " + productCode +
                                          " to check the settings; nothing was applied (--force "
                                          "applies them without a check)");
  if (validator) {
    ConfigSection change("basic");
    for (const auto& kv : settings) change.writeEntry(zstr(kv.first), zstr(kv.second));
    Array<ZAV::ConfigFinding> findings;
    // "replace" makes the tool drop every setting the file does not name.
    validator->checkBasicSettings(change, option == "replace", findings);
    printError(findingLines(findings));
    unsigned errors = countErrors(findings);
    if (errors && !force)
      return failure(inv.commandName(), "refused: " + errorCount(errors) + " in the settings for " +
                                            productCode +
                                            "; nothing was applied (--force applies them anyway)");
  }

  int status = -1;
  std::string err;
  if (!applyThroughTool(inv, productCode, settings, option, status, err)) return EXIT_FAILED;
  if (status != 0) {
    printError(boundedLines(err, kToolLines, kToolLineLimit));
    return failure(inv.commandName(), "the configuration tool did not apply the settings of " +
                                          productCode + " (exit status " + std::to_string(status) +
                                          ")");
  }
  return EXIT_OK;
}

int runZel(const Invocation& inv) {
  std::string error;
  if (!checkProductCode(inv, error)) return usageError(inv.commandName(), error);
  const std::string& productCode = inv.operands[0];

  ZAV::StrStrMap map;
  if (!ZAV::ConfigParser::getZELSettings(zstr(productCode), map))
    return failure(inv.commandName(),
                   "could not read the management-server connection settings of " + productCode);
  std::vector<std::pair<std::string, std::string>> settings;
  Array<String> keys = map.getKeys();
  for (unsigned i = 0; i < keys.getSize(); i++) {
    String value;
    if (map.get(keys[i], value)) settings.emplace_back(str(keys[i]), str(value));
  }
  std::unique_ptr<ZAV::ConfigValidator> validator;
  int status = EXIT_OK;
  if (!maskerFor(inv, validator, status)) return status;
  if (validator) maskBasicPasswords(*validator, settings);
  printSettings(inv, settings);
  return EXIT_OK;
}

int runDirs(const Invocation& inv) {
  std::string error;
  if (!checkProductCode(inv, error)) return usageError(inv.commandName(), error);
  String pc = zstr(inv.operands[0]);

  String agentDir, frameworkDir, binDir, oktrte;
  Array<String> binaries;
  bool haveAgent = UNIXConfigUtils::getAgentDir(pc, agentDir);
  bool haveFramework = UNIXConfigUtils::getAgentFrameworkDir(pc, frameworkDir);
  bool haveBin = UNIXConfigUtils::getAgentBinDir(pc, binDir);
  // Without a bin directory the executables cannot be found either; asking would only repeat
  // the errors just written.
  bool haveBinaries = haveBin && UNIXConfigUtils::getAgentBinaries(pc, binaries);
  bool haveOktrte = UNIXConfigUtils::getDefaultOKTRTEDir(oktrte);

  // An agent that is not installed has nothing to show; the error lines say why.
  if (haveAgent && inv.json) {
    Json result = Json::object();
    result["agentDir"] = str(agentDir);
    result["frameworkDir"] = haveFramework ? Json(str(frameworkDir)) : Json();
    result["binDir"] = haveBin ? Json(str(binDir)) : Json();
    Json executables = Json::array();
    for (unsigned i = 0; i < binaries.getSize(); i++) executables.push_back(str(binaries[i]));
    result["executables"] = executables;
    result["oktrteDir"] = haveOktrte ? Json(oktrteValue(str(oktrte))) : Json();
    printJson(result);
  } else if (haveAgent) {
    std::string text;
    text += "agent       " + str(agentDir) + "\n";
    if (haveFramework) text += "framework   " + str(frameworkDir) + "\n";
    if (haveBin) text += "bin         " + str(binDir) + "\n";
    for (unsigned i = 0; i < binaries.getSize(); i++)
      text += "executable  " + str(binaries[i]) + "\n";
    if (haveOktrte) text += "oktrte      " + oktrteValue(str(oktrte)) + "\n";
    printText(text);
  }

  std::vector<std::string> missing;
  if (!haveAgent) missing.push_back("agent directory");
  if (!haveFramework) missing.push_back("framework directory");
  if (!haveBin) missing.push_back("bin directory");
  if (!haveBinaries) missing.push_back("executables");
  if (!haveOktrte) missing.push_back("crypto runtime directory");
  if (missing.empty()) return EXIT_OK;
  std::string list;
  for (size_t i = 0; i < missing.size(); i++)
    list += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
  return failure(inv.commandName(), "could not find the " + list + " of " + inv.operands[0]);
}

int runRunAsGet(const Invocation& inv) {
  const std::string& path = inv.operands[0];
  // An owner or group without a name in the databases is left as the library found it: show
  // its number rather than nothing, which would read as "no run-as user".
  String user, group;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    user = zstr(std::to_string(st.st_uid));
    group = zstr(std::to_string(st.st_gid));
  }
  if (!UNIXConfigUtils::getRunAs(zstr(path), user, group))
    return failure(inv.commandName(), "could not read the run-as setting of " + path);
  printText("user=" + str(user) + "\ngroup=" + str(group) + "\n");
  return EXIT_OK;
}

int runRunAsSet(const Invocation& inv) {
  const std::string& path = inv.operands[0];
  std::string user = inv.get("user"), group = inv.get("group");
  if (!UNIXConfigUtils::setRunAs(zstr(path), zstr(user), zstr(group)))
    return failure(inv.commandName(), "could not set the run-as user and group of " + path);
  return EXIT_OK;
}

}  // namespace zavagt
