// basic get/set and zel: the settings the agent's configuration tool keeps; dirs: where the
// installed agent lies; runas get/set: the user and group an executable runs as.
#include <sys/stat.h>

#include "acfg.h"
#include "agt_cfg/cfgwr.h"
#include "agt_cfg/uutil.h"
#include "cfgp.h"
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
bool basicSectionRequiresSettings(const std::string& productCode) {
  ZAV::Agent agent;
  if (!ZAV::ConfigParser::getAgentMetaData(zstr(productCode), agent)) return false;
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
  // cannot have an empty one, so that case is the tool's failure.
  if (keys.getSize() == 0 && basicSectionRequiresSettings(productCode))
    return failure(inv.commandName(),
                   "the configuration tool gave no basic settings for " + productCode);

  std::vector<std::pair<std::string, std::string>> settings;
  for (unsigned i = 0; i < keys.getSize(); i++) {
    String value;
    if (section.getEntryValue(keys[i], value)) settings.emplace_back(str(keys[i]), str(value));
  }
  printSettings(inv, settings);
  return EXIT_OK;
}

int runBasicSet(const Invocation& inv) {
  std::string error;
  std::string option = inv.get('t');
  std::vector<std::pair<std::string, std::string>> settings;
  if (!checkProductCode(inv, error)) return usageError(inv.commandName(), error);
  if (inv.has('t') && !isWord(option))
    return usageError(inv.commandName(), "not a configuration tool option: " + option);
  // Each setting is one line of the settings file the tool reads.
  if (!parseSettings(inv.operands, 1, true, settings, error))
    return usageError(inv.commandName(), error);
  const std::string& productCode = inv.operands[0];

  ZAV::StrStrMap map;
  for (const auto& kv : settings) map.put(zstr(kv.first), zstr(kv.second));
  if (!ZAV::ConfigWriter::writeSettings(zstr(productCode), map, zstr(option)))
    return failure(inv.commandName(),
                   "the configuration tool did not apply the settings of " + productCode);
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

  if (inv.json) {
    Json result = Json::object();
    result["agentDir"] = haveAgent ? Json(str(agentDir)) : Json();
    result["frameworkDir"] = haveFramework ? Json(str(frameworkDir)) : Json();
    result["binDir"] = haveBin ? Json(str(binDir)) : Json();
    Json executables = Json::array();
    for (unsigned i = 0; i < binaries.getSize(); i++) executables.push_back(str(binaries[i]));
    result["executables"] = executables;
    result["oktrteDir"] = haveOktrte ? Json(oktrteValue(str(oktrte))) : Json();
    printJson(result);
  } else {
    std::string text;
    if (haveAgent) text += "agent       " + str(agentDir) + "\n";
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
  std::string user = inv.get('u'), group = inv.get('g');
  if (!UNIXConfigUtils::setRunAs(zstr(path), zstr(user), zstr(group)))
    return failure(inv.commandName(), "could not set the run-as user and group of " + path);
  return EXIT_OK;
}

}  // namespace zavagt
