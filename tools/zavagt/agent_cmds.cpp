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
#include "agtctx.h"
#include "cfgp.h"
#include "cfgv.h"
#include "change.h"
#include "checks.h"
#include "commands.h"
#include "meta.h"
#include "values.h"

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

typedef std::vector<std::pair<std::string, std::string>> Settings;

// Settings from KEY=VALUE lines, each split at its first '=' (a key holds none).
Settings parseSettingLines(const std::string& text) {
  Settings settings;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    size_t eq = line.find('=');
    if (eq != std::string::npos) settings.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    start = end + 1;
  }
  return settings;
}

// The keys of settings whose values context says are secrets of the section.
Json secretsJson(const ZAV::AgentContext& context, const char* section, const Settings& settings) {
  Json keys = Json::array();
  for (const auto& kv : settings)
    if (context.isSecret(section, zstr(kv.first))) keys.push_back(kv.first);
  return keys;
}

// The settings in the given order, as KEY=VALUE lines or as the JSON object {"settings": {...},
// "secrets": [...]}; unless --show-secrets, each secret's value, an empty one too, as kMasked.
void printSettings(const Invocation& inv, const ZAV::AgentContext& context, const char* section,
                   Settings settings) {
  Json secrets = secretsJson(context, section, settings);
  if (!inv.has("show-secrets"))
    for (auto& kv : settings)
      if (context.isSecret(section, zstr(kv.first))) kv.second = kMasked;
  if (inv.json) {
    Json object = Json::object();
    for (const auto& kv : settings) object[kv.first] = kv.second;
    Json result = Json::object();
    result["settings"] = object;
    result["secrets"] = secrets;
    printJson(result);
    return;
  }
  std::string text;
  for (const auto& kv : settings) text += kv.first + "=" + kv.second + "\n";
  printText(text);
}

const std::string* findSetting(const Settings& settings, const std::string& key) {
  for (const auto& kv : settings)
    if (kv.first == key) return &kv.second;
  return nullptr;
}

// The settings as KEY=VALUE lines and as a JSON object, the secrets masked; against before,
// a masked value says whether it changed.
void describeSettings(const ZAV::AgentContext& context, const Settings& settings,
                      const Settings* before, std::string& text, Json& object) {
  object = Json::object();
  for (const auto& kv : settings) {
    std::string value = kv.second;
    if (context.isSecret("basic", zstr(kv.first))) {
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
  if (!checkProductCode(inv, error)) return usageError(inv, error);
  const std::string& productCode = inv.operands[0];

  // The settings are read as a change of none reads them: through the agent's configuration tool,
  // with the one load of the metadata that also tells the secrets apart.
  ZAV::AgentContext context(installHome(), zstr(productCode), String());
  ZAV::ChangeOptions options;
  options.dryRun = true;
  options.wantTexts = true;
  ZAV::ChangeResult result = context.changeBasic(ZAV::StrStrMap(), String(), options);
  if (result.status == ZAV::ChangeStatus::Failed)
    return failure(inv,
                   result.error.code == ZAV::ErrorCode::ToolFailed
                       ? "the configuration tool gave no basic settings for " + productCode
                       : "could not read the basic settings of " + productCode,
                   failureJson(result.error));
  printSettings(inv, context, "basic", parseSettingLines(str(result.before)));
  return EXIT_OK;
}

int runBasicSet(const Invocation& inv) {
  std::string error;
  std::string option = inv.get("option");
  Settings settings;
  if (!checkProductCode(inv, error)) return usageError(inv, error);
  if (inv.has("option") && !isWord(option))
    return usageError(inv, "not a configuration tool option: " + option);
  // Each setting is one line of the settings file the tool reads.
  int status = EXIT_OK;
  if (!settingsOf(inv, 1, true, settings, status)) return status;
  const std::string& productCode = inv.operands[0];

  ZAV::AgentContext context(installHome(), zstr(productCode), String());
  ZAV::ChangeOptions options;
  options.force = inv.has("force");
  options.dryRun = inv.change.dryRun;
  options.wantTexts = inv.change.diff;
  ZAV::StrStrMap map;
  for (const auto& kv : settings) map.put(zstr(kv.first), zstr(kv.second));
  ZAV::ChangeResult result = context.changeBasic(map, zstr(option), options);
  switch (result.status) {
    case ZAV::ChangeStatus::Failed:
      if (result.error.code == ZAV::ErrorCode::ToolFailed)
        return failure(inv, "the configuration tool did not apply the settings of " + productCode,
                       failureJson(result.error));
      return failure(
          inv, "could not apply the basic settings of " + productCode + "; nothing was changed",
          failureJson(result.error));
    case ZAV::ChangeStatus::Refused:
      printChangeFindings(inv, result);
      return failure(inv,
                     "refused: " + errorCount(countErrors(result.added)) + " in the settings for " +
                         productCode + "; nothing was applied (--force applies them anyway)",
                     failureJson(ZAV::lastErrorInfo(), findingsJson(result.added)), false);
    case ZAV::ChangeStatus::Declined:
      return failure(inv, "the basic settings of " + productCode + " were not applied");
    case ZAV::ChangeStatus::Changed:
      printChangeFindings(inv, result);
      break;
    case ZAV::ChangeStatus::Unchanged:
      break;
  }

  ChangeReport report;
  report.changed = result.status == ZAV::ChangeStatus::Changed;
  report.subject = "basic settings of " + productCode;
  report.fields["productCode"] = productCode;
  report.fields["findings"] = findingsJson(result.added);
  if (inv.change.diff) {
    Settings before = parseSettingLines(str(result.before));
    Settings after = parseSettingLines(str(result.after));
    describeSettings(context, before, nullptr, report.beforeText, report.before);
    describeSettings(context, after, &before, report.afterText, report.after);
    Settings all = before;
    for (const auto& kv : after)
      if (!findSetting(before, kv.first)) all.push_back(kv);
    report.fields["secrets"] = secretsJson(context, "basic", all);
  }
  report.beforeLabel = report.afterLabel = productCode + " (basic settings)";
  printChange(inv, report);
  return EXIT_OK;
}

int runZel(const Invocation& inv) {
  std::string error;
  if (!checkProductCode(inv, error)) return usageError(inv, error);
  const std::string& productCode = inv.operands[0];

  ZAV::StrStrMap map;
  if (!ZAV::ConfigParser::getZELSettings(zstr(productCode), map))
    return failure(inv,
                   "could not read the management-server connection settings of " + productCode);
  Settings settings;
  Array<String> keys = map.getKeys();
  for (unsigned i = 0; i < keys.getSize(); i++) {
    String value;
    if (map.get(keys[i], value)) settings.emplace_back(str(keys[i]), str(value));
  }
  ZAV::AgentContext context(installHome(), zstr(productCode), String());
  printSettings(inv, context, "basic", settings);
  return EXIT_OK;
}

int runDirs(const Invocation& inv) {
  std::string error;
  if (!checkProductCode(inv, error)) return usageError(inv, error);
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

  Json result = Json::object();
  result["agentDir"] = haveAgent ? Json(str(agentDir)) : Json();
  result["frameworkDir"] = haveFramework ? Json(str(frameworkDir)) : Json();
  result["binDir"] = haveBin ? Json(str(binDir)) : Json();
  Json executables = Json::array();
  for (unsigned i = 0; i < binaries.getSize(); i++) executables.push_back(str(binaries[i]));
  result["executables"] = executables;
  result["oktrteDir"] = haveOktrte ? Json(oktrteValue(str(oktrte))) : Json();
  // An agent that is not installed has nothing to show; the error lines say why.
  if (haveAgent && !inv.json) {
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
  if (missing.empty()) {
    if (inv.json) printJson(result);
    return EXIT_OK;
  }
  std::string list;
  for (size_t i = 0; i < missing.size(); i++)
    list += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
  // The failure object also holds what was found, as the text output does.
  ZAV::ErrorInfo last = ZAV::lastErrorInfo();
  Json answer =
      last.code == ZAV::ErrorCode::None
          ? failureJson("Other", "could not find the " + list + " of " + inv.operands[0], "", 0, 0)
          : failureJson(last);
  for (auto it = result.begin(); it != result.end(); ++it) answer[it.key()] = it.value();
  return failure(inv, "could not find the " + list + " of " + inv.operands[0], answer);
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
    return failure(inv, "could not read the run-as setting of " + path);
  if (inv.json) {
    Json result = Json::object();
    result["file"] = path;
    result["user"] = str(user);
    result["group"] = str(group);
    printJson(result);
    return EXIT_OK;
  }
  printText("user=" + str(user) + "\ngroup=" + str(group) + "\n");
  return EXIT_OK;
}

int runRunAsSet(const Invocation& inv) {
  const std::string& path = inv.operands[0];
  typedef UNIXConfigUtils::RunAsChange RunAsChange;
  // Each half from its two options: a name sets it, the clear option clears it, neither leaves it.
  RunAsChange halves[2];
  const char* const options[2][3] = {{"user", "clear-user", "-u (--user)"},
                                     {"group", "clear-group", "-g (--group)"}};
  for (int i = 0; i < 2; i++) {
    const char* name = options[i][0];
    const char* clear = options[i][1];
    const std::string shown = options[i][2];
    if (inv.has(name) && inv.has(clear))
      return usageError(inv, shown + " and --" + clear + " exclude each other");
    if (inv.has(name) && inv.get(name).empty())
      return usageError(inv, shown + " needs a " + name + " name; --" + clear + " clears it");
    if (inv.has(name)) halves[i] = RunAsChange::set(zstr(inv.get(name)));
    if (inv.has(clear)) halves[i] = RunAsChange::clear();
  }
  if (halves[0].kind == RunAsChange::LEAVE && halves[1].kind == RunAsChange::LEAVE)
    return usageError(inv,
                      "nothing to change: give -u USER, -g GROUP, --clear-user or --clear-group");
  // The library says what the change makes of the file; the tool only shows it. A change that
  // cannot be planned would fail before changing anything: the plan's lines say why.
  const std::string notSet = "could not set the run-as user and group of " + path;
  UNIXConfigUtils::RunAsPlan plan = {};
  if (!UNIXConfigUtils::planRunAs(zstr(path), halves[0], halves[1], plan))
    return failure(inv, inv.change.dryRun ? "could not plan the run-as change of " + path +
                                                "; nothing was changed"
                                          : notSet);
  ChangeReport report;
  report.subject = path;
  report.changed = plan.uid != plan.uidNow || plan.gid != plan.gidNow || plan.mode != plan.modeNow;
  if (report.changed && !inv.change.dryRun &&
      !UNIXConfigUtils::changeRunAs(zstr(path), halves[0], halves[1]))
    return failure(inv, notSet);
  report.fields["file"] = path;
  describeOwnership(plan.uidNow, plan.gidNow, plan.modeNow, report.beforeText, report.before);
  describeOwnership(plan.uid, plan.gid, plan.mode, report.afterText, report.after);
  report.beforeLabel = report.afterLabel = path;
  printChange(inv, report);
  return EXIT_OK;
}

}  // namespace zavagt
