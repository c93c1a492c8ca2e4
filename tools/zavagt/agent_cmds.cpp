// basic get/set and zel: the settings the agent's configuration tool keeps; dirs: where the
// installed agent lies; runas get/set: the user and group an executable runs as.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "acfg.h"
#include "agt_cfg/cfgwr.h"
#include "agt_cfg/uutil.h"
#include "cfgp.h"
#include "cfgv.h"
#include "change.h"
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

// Replaces the values of the basic section's password properties (but empty ones) by kMasked.
void maskBasicPasswords(const ZAV::ConfigValidator& validator,
                        std::vector<std::pair<std::string, std::string>>& settings) {
  for (auto& kv : settings)
    if (!kv.second.empty() && validator.isPassword("basic", zstr(kv.first))) kv.second = kMasked;
}

// The masking of a reading command: nothing with --show-secrets; else the agent's validator.
// false with the failure written when it cannot be loaded.
bool maskerFor(const Invocation& inv, std::unique_ptr<ZAV::ConfigValidator>& validator,
               int& status) {
  if (inv.has("show-secrets")) return true;
  if (loadValidator(inv.operands[0], validator)) return true;
  status = failure(inv.commandName(), "--show-secrets shows every value; the metadata of " +
                                          inv.operands[0] +
                                          ", which tells password values apart, could not be "
                                          "loaded");
  return false;
}

typedef std::vector<std::pair<std::string, std::string>> Settings;

// The basic settings as basic get reads them, and the keys of the basic section whose values are
// secrets. readable is false when the configuration tool gave nothing although the basic section
// needs settings (it failed or is missing): what is there cannot be told. false when the
// metadata cannot be loaded.
bool currentBasicSettings(const std::string& productCode, Settings& settings, bool& readable,
                          std::set<std::string>& secrets) {
  ZAV::Agent agent;
  if (!ZAV::ConfigParser::getAgentMetaData(zstr(productCode), agent)) return false;
  if (const ZAV::Section* basic = agent.getSection("basic")) {
    for (const ZAV::MetaPropertyList* node = basic->getProperties(); node; node = node->next) {
      if (node->metaProperty == nullptr || node->metaProperty->getMetaType() != 2) continue;
      const ZAV::Property* p = static_cast<const ZAV::Property*>(node->metaProperty);
      if (p->getType() == ZAV::Property::PASSWORD) secrets.insert(str(p->getName()));
    }
  }
  // A false result with values means a constant or required property is missing; the values
  // found are what there is, and the change may well be what mends it.
  ConfigSection section("basic");
  ZAV::ConfigParser::getBasicConfig(zstr(productCode), &section);
  Array<String> keys = section.getEntryNames();
  for (unsigned i = 0; i < keys.getSize(); i++) {
    String value;
    if (section.getEntryValue(keys[i], value)) settings.emplace_back(str(keys[i]), str(value));
  }
  readable = !(settings.empty() && basicSectionRequiresSettings(productCode));
  return true;
}

const std::string* findSetting(const Settings& settings, const std::string& key) {
  for (const auto& kv : settings)
    if (kv.first == key) return &kv.second;
  return nullptr;
}

// The settings after applying given to current: merged (each given key replaced in place or
// appended), or with replace the given settings alone.
Settings applySettings(const Settings& current, const Settings& given, bool replace) {
  if (replace) return given;
  Settings result = current;
  for (const auto& kv : given) {
    bool found = false;
    for (auto& item : result) {
      if (item.first == kv.first) {
        item.second = kv.second;
        found = true;
      }
    }
    if (!found) result.push_back(kv);
  }
  return result;
}

// Whether the two lists hold the same keys with the same values, in any order.
bool sameSettings(const Settings& a, const Settings& b) {
  if (a.size() != b.size()) return false;
  for (const auto& kv : a) {
    const std::string* other = findSetting(b, kv.first);
    if (other == nullptr || *other != kv.second) return false;
  }
  return true;
}

// The settings as KEY=VALUE lines and as a JSON object, the secrets masked; against before,
// a masked value says whether it changed.
void describeSettings(const Settings& settings, const std::set<std::string>& secrets,
                      const Settings* before, std::string& text, Json& object) {
  object = Json::object();
  for (const auto& kv : settings) {
    std::string value = kv.second;
    if (secrets.count(kv.first)) {
      const std::string* old = before ? findSetting(*before, kv.first) : nullptr;
      value = maskedValue(before != nullptr && (old == nullptr || *old != kv.second));
    }
    text += kv.first + "=" + value + "\n";
    object[kv.first] = value;
  }
}

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string userName(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry ? entry->pw_name : std::to_string(uid);
}

std::string groupName(gid_t gid) {
  const group* entry = ::getgrgid(gid);
  return entry ? entry->gr_name : std::to_string(gid);
}

// A file's owner, group and permission bits, as text lines and as JSON.
void describeOwnership(uid_t uid, gid_t gid, mode_t mode, std::string& text, Json& object) {
  object = Json::object();
  object["owner"] = userName(uid);
  object["group"] = groupName(gid);
  object["mode"] = modeText(mode);
  text = "owner=" + userName(uid) + "\ngroup=" + groupName(gid) + "\nmode=" + modeText(mode) + "\n";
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

  Settings before;
  bool readable = false;
  std::set<std::string> secrets;
  if (!currentBasicSettings(productCode, before, readable, secrets))
    return failure(inv.commandName(),
                   "could not read the basic settings of " + productCode + "; nothing was changed");
  // The tool's own options are opaque, but for the two that say how settings combine.
  bool known = option.empty() || option == "merge" || option == "replace";
  Settings after = applySettings(before, settings, option == "replace");
  ChangeReport report;
  report.changed = !readable || !known || !sameSettings(before, after);

  // A change is checked against the metadata's basic section before the tool runs; "replace"
  // makes the tool drop every setting not given, so the settings must then be complete.
  if (report.changed) {
    std::unique_ptr<ZAV::ConfigValidator> validator;
    if (!loadValidator(productCode, validator) && !inv.has("force"))
      return failure(inv.commandName(), "cannot check the settings without the metadata of " +
                                            productCode +
                                            " (--force applies them unchecked); nothing was "
                                            "changed");
    if (validator) {
      ConfigSection change("basic");
      for (const auto& kv : settings) change.writeEntry(zstr(kv.first), zstr(kv.second));
      Array<ZAV::ConfigFinding> findings;
      validator->checkBasicSettings(change, option == "replace", findings);
      printError(findingLines(findings));
      unsigned errors = countErrors(findings);
      if (errors && !inv.has("force"))
        return failure(inv.commandName(),
                       "refused: " + errorCount(errors) + " in the settings for " + productCode +
                           "; nothing was applied (--force applies them anyway)",
                       false);
      if (findings.getSize()) report.fields["findings"] = findingsJson(findings);
    }
  }

  if (report.changed && !inv.change.dryRun) {
    ZAV::StrStrMap map;
    for (const auto& kv : settings) map.put(zstr(kv.first), zstr(kv.second));
    if (!ZAV::ConfigWriter::writeSettings(zstr(productCode), map, zstr(option)))
      return failure(inv.commandName(),
                     "the configuration tool did not apply the settings of " + productCode);
    if (!known) {
      Settings read;
      bool readAfter = false;
      std::set<std::string> unused;
      if (currentBasicSettings(productCode, read, readAfter, unused) && readAfter) {
        after = read;
        report.changed = !readable || !sameSettings(before, after);
      }
    }
  }
  report.subject = "basic settings of " + productCode;
  report.fields["productCode"] = productCode;
  describeSettings(before, secrets, nullptr, report.beforeText, report.before);
  describeSettings(after, secrets, &before, report.afterText, report.after);
  report.beforeLabel = report.afterLabel = productCode + " (basic settings)";
  printChange(inv, report);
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
    std::string text = "agent       " + str(agentDir) + "\n";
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
  // The library says what the change makes of the file; the tool only shows it.
  UNIXConfigUtils::RunAsPlan plan = {};
  bool planned = UNIXConfigUtils::planRunAs(zstr(path), zstr(user), zstr(group), plan);
  // A run that cannot be planned still goes to the library, which applies what it can (a known
  // user beside an unknown group) and reports why it fails.
  if (!planned && inv.change.dryRun)
    return failure(inv.commandName(),
                   "could not plan the run-as change of " + path + "; nothing was changed");
  ChangeReport report;
  report.subject = path;
  report.changed =
      !planned || plan.uid != plan.uidNow || plan.gid != plan.gidNow || plan.mode != plan.modeNow;
  if (report.changed && !inv.change.dryRun &&
      !UNIXConfigUtils::setRunAs(zstr(path), zstr(user), zstr(group)))
    return failure(inv.commandName(), "could not set the run-as user and group of " + path);
  report.fields["file"] = path;
  describeOwnership(plan.uidNow, plan.gidNow, plan.modeNow, report.beforeText, report.before);
  describeOwnership(plan.uid, plan.gid, plan.mode, report.afterText, report.after);
  report.beforeLabel = report.afterLabel = path;
  printChange(inv, report);
  return EXIT_OK;
}

}  // namespace zavagt
