// config show, set, delete, validate and check: the agent's configuration file, read and written
// whole through the library, every section included, and checked against the agent's metadata.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "acfg.h"
#include "agt_cfg/cfgwr.h"
#include "cds.h"
#include "cfgp.h"
#include "cfgv.h"
#include "change.h"
#include "checks.h"
#include "commands.h"
#include "internal/names.h"
#include "meta.h"
#include "values.h"

namespace zavagt {

namespace {

using ZAV::AgentConfig;
using ZAV::Array;
using ZAV::ConfigFinding;
using ZAV::ConfigSection;
using ZAV::ConfigValidator;
using ZAV::InstanceConfig;
using ZAV::String;

// The longest --lock-wait, in seconds: a day, as ZAVAGT_LOCK_WAIT takes it.
const unsigned long kMostLockWait = 86400;

// --lock-wait SECONDS, a whole number from 0 (one try, no waiting) to kMostLockWait. false with
// a message when it is no such number.
bool checkLockWait(const Invocation& inv, std::string& error) {
  if (!inv.has("lock-wait")) return true;
  const std::string text = inv.get("lock-wait");
  bool digits = !text.empty() && text.size() <= 6 &&
                text.find_first_not_of("0123456789") == std::string::npos;
  if (digits && std::stoul(text) <= kMostLockWait) return true;
  error = "--lock-wait " + text + ": not a whole number of seconds from 0 to " +
          std::to_string(kMostLockWait);
  return false;
}

// The wait that --lock-wait asks for, in milliseconds; false when it was not given.
bool lockWaitMs(const Invocation& inv, unsigned& ms) {
  if (!inv.has("lock-wait")) return false;
  ms = static_cast<unsigned>(std::stoul(inv.get("lock-wait")) * 1000);
  return true;
}

// The product code and the -s suffix of a config subcommand, checked.
struct Target {
  std::string productCode;
  std::string suffix;
};

bool getTarget(const Invocation& inv, Target& target, std::string& error) {
  target.productCode = inv.operands[0];
  target.suffix = inv.get("suffix");
  if (!isWord(target.productCode)) {
    error = "not a product code: " + target.productCode;
    return false;
  }
  if (!target.suffix.empty() && !isWord(target.suffix)) {
    error = "not a configuration file suffix: " + target.suffix;
    return false;
  }
  return true;
}

// "ux", or "ux (suffix db1)".
std::string describe(const Target& target) {
  return target.suffix.empty() ? target.productCode
                               : target.productCode + " (suffix " + target.suffix + ")";
}

std::string describeInstance(const std::string& instance) {
  return instance.empty() ? "the default instance" : "instance \"" + instance + "\"";
}

// SECTION[:ID], split at the first ':', checked so that it reads back as written.
bool parseSectionOperand(const std::string& operand, std::string& name, std::string& id,
                         std::string& error) {
  size_t colon = operand.find(':');
  name = operand.substr(0, colon);
  id = colon == std::string::npos ? std::string() : operand.substr(colon + 1);
  if (name.empty()) {
    error = "empty section name in: " + operand;
    return false;
  }
  if (hasOuterSpace(name) || hasOuterSpace(id)) {
    error = "white space at the start or end of a section name or ID is not kept: " + operand;
    return false;
  }
  return true;
}

// The KEY operands of config delete, from operands[first] on.
bool parseKeyOperands(const std::vector<std::string>& operands, size_t first,
                      std::set<std::string>& keys, std::string& error) {
  for (size_t i = first; i < operands.size(); i++) {
    if (operands[i].empty() || hasOuterSpace(operands[i])) {
      error = "not a key: '" + operands[i] + "'";
      return false;
    }
    keys.insert(operands[i]);
  }
  return true;
}

bool checkInstanceName(const std::string& instance, std::string& error) {
  if (hasOuterSpace(instance)) {
    error = "white space at the start or end of an instance name is not kept: " + instance;
    return false;
  }
  return true;
}

// The configuration as JSON: per section its entries and the keys among them whose values are
// secrets (context decides; without a context none are named).
Json configJson(const AgentConfig& config, const ZAV::AgentContext* context) {
  Json instances = Json::array();
  Array<String> names = config.getInstanceNames();
  for (unsigned i = 0; i < names.getSize(); i++) {
    InstanceConfig* instance = config.getInstance(names[i]);
    if (instance == nullptr) continue;
    Json sections = Json::array();
    for (unsigned s = 0; s < instance->getNumSections(); s++) {
      ConfigSection* section = instance->getSection(s);
      Json entries = Json::object();
      Json secrets = Json::array();
      Array<String> keys = section->getEntryNames();
      for (unsigned k = 0; k < keys.getSize(); k++) {
        String value;
        if (!section->getEntryValue(keys[k], value)) continue;
        entries[str(keys[k])] = str(value);
        if (context && context->isSecret(section->getName(), keys[k]))
          secrets.push_back(str(keys[k]));
      }
      Json item = Json::object();
      item["name"] = str(section->getName());
      item["id"] = str(section->getID());
      item["entries"] = entries;
      item["secrets"] = secrets;
      sections.push_back(item);
    }
    Json item = Json::object();
    item["name"] = str(names[i]);
    item["sections"] = sections;
    instances.push_back(item);
  }
  Json result = Json::object();
  result["instances"] = instances;
  return result;
}

// Copies every instance and section of from into to (empty on entry), in their order; keep sees
// each entry, the section it is in and the instance's name, and may change the value or drop the
// entry (false).
void copyConfig(const AgentConfig& from, AgentConfig& to,
                const std::function<bool(const std::string& instance, const ConfigSection& section,
                                         const std::string& key, std::string& value)>& keep) {
  Array<String> names = from.getInstanceNames();
  for (unsigned i = 0; i < names.getSize(); i++) {
    InstanceConfig* source = from.getInstance(names[i]);
    if (source == nullptr) continue;
    InstanceConfig* target = to.createInstance(names[i]);
    std::string instance = str(names[i]);
    for (unsigned s = 0; s < source->getNumSections(); s++) {
      const ConfigSection* section = source->getSection(s);
      ConfigSection* copy = target->addSection(section->getName());
      copy->setID(section->getID());
      Array<String> keys = section->getEntryNames();
      for (unsigned k = 0; k < keys.getSize(); k++) {
        String value;
        if (!section->getEntryValue(keys[k], value)) continue;
        std::string key = str(keys[k]), text = str(value);
        if (keep(instance, *section, key, text)) copy->writeEntry(keys[k], zstr(text));
      }
    }
  }
}

// config with the values of secrets masked, for a diff. With before given, a masked value says
// whether it differs from the value of the same key in the same section there.
void maskedCopy(const AgentConfig& config, const ZAV::AgentContext& context,
                const AgentConfig* before, AgentConfig& out) {
  copyConfig(config, out,
             [&](const std::string& instance, const ConfigSection& section, const std::string& key,
                 std::string& value) {
               if (!context.isSecret(section.getName(), zstr(key))) return true;
               bool differs = false;
               if (before != nullptr) {
                 InstanceConfig* inst = before->getInstance(zstr(instance));
                 ConfigSection* old =
                     inst ? inst->getSection(section.getName(), section.getID()) : nullptr;
                 String oldValue;
                 differs = old == nullptr || !old->getEntryValue(zstr(key), oldValue) ||
                           str(oldValue) != value;
               }
               value = maskedValue(differs);
               return true;
             });
}

// A section's entries as one text, so that two sections compare by what they hold.
std::string entriesText(const ConfigSection& section) {
  std::string text;
  Array<String> keys = section.getEntryNames();
  for (unsigned k = 0; k < keys.getSize(); k++) {
    String value;
    section.getEntryValue(keys[k], value);
    text += str(keys[k]) + '\0' + str(value) + '\0';
  }
  return text;
}

void appendSection(InstanceConfig& to, const ConfigSection& section) {
  ConfigSection* copy = to.addSection(section.getName());
  copy->setID(section.getID());
  Array<String> keys = section.getEntryNames();
  for (unsigned k = 0; k < keys.getSize(); k++) {
    String value;
    if (section.getEntryValue(keys[k], value)) copy->writeEntry(keys[k], value);
  }
}

// Which sections of one instance before and after a change differ: a section is matched with
// the one of the same name and ID that stands at the same rank among those of that name and ID
// on the other side; one without a match, or whose entries differ from its match's, differs.
void differingSections(const InstanceConfig& before, const InstanceConfig& after,
                       std::vector<bool>& inBefore, std::vector<bool>& inAfter) {
  typedef std::pair<std::u16string, std::u16string> NameAndId;
  std::map<NameAndId, std::vector<unsigned>> earlier;
  inBefore.assign(before.getNumSections(), true);
  inAfter.assign(after.getNumSections(), true);
  for (unsigned s = 0; s < before.getNumSections(); s++) {
    const ConfigSection* section = before.getSection(s);
    earlier[NameAndId(section->getName().str(), section->getID().str())].push_back(s);
  }
  std::map<NameAndId, size_t> rank;
  for (unsigned s = 0; s < after.getNumSections(); s++) {
    const ConfigSection* section = after.getSection(s);
    const NameAndId key(section->getName().str(), section->getID().str());
    const size_t r = rank[key]++;
    auto found = earlier.find(key);
    if (found == earlier.end() || r >= found->second.size()) continue;
    const unsigned match = found->second[r];
    if (entriesText(*before.getSection(match)) == entriesText(*section))
      inBefore[match] = inAfter[s] = false;
  }
}

// The parts of before and after that a change touched, for its diff: each instance added or
// removed whole, and of each instance on both sides the sections that differ (differingSections),
// each side in its own order. A large file changed in one entry gives a diff of one section.
void touchedParts(const AgentConfig& before, const AgentConfig& after, AgentConfig& cutBefore,
                  AgentConfig& cutAfter) {
  Array<String> names = after.getInstanceNames();
  Array<String> earlierNames = before.getInstanceNames();
  for (unsigned i = 0; i < earlierNames.getSize(); i++)
    if (after.getInstance(earlierNames[i]) == nullptr) names.append(earlierNames[i]);
  for (unsigned i = 0; i < names.getSize(); i++) {
    const InstanceConfig* was = before.getInstance(names[i]);
    const InstanceConfig* now = after.getInstance(names[i]);
    std::vector<bool> inBefore, inAfter;
    if (was && now) {
      differingSections(*was, *now, inBefore, inAfter);
      if (std::find(inBefore.begin(), inBefore.end(), true) == inBefore.end() &&
          std::find(inAfter.begin(), inAfter.end(), true) == inAfter.end())
        continue;
    } else {
      inBefore.assign(was ? was->getNumSections() : 0, true);
      inAfter.assign(now ? now->getNumSections() : 0, true);
    }
    if (was) {
      InstanceConfig* to = cutBefore.createInstance(names[i]);
      for (unsigned s = 0; s < inBefore.size(); s++)
        if (inBefore[s]) appendSection(*to, *was->getSection(s));
    }
    if (now) {
      InstanceConfig* to = cutAfter.createInstance(names[i]);
      for (unsigned s = 0; s < inAfter.size(); s++)
        if (inAfter[s]) appendSection(*to, *now->getSection(s));
    }
  }
}

bool streamText(const AgentConfig& config, std::string& text) {
  String out;
  ZAV::ConfigDataStreamWriter writer(&config, true);
  if (!writer.write(out)) return false;
  text = str(out);
  return true;
}

// --mode MODE: octal permission bits, at most 0777 (the library refuses set-ID and sticky bits).
// --owner and --group are names or numbers, which the library resolves. false with a message
// when MODE is no such number.
bool checkNewFileOptions(const Invocation& inv, std::string& error) {
  if (!inv.has("mode")) return true;
  const std::string text = inv.get("mode");
  if (!text.empty() && text.size() <= 4 &&
      text.find_first_not_of("01234567") == std::string::npos &&
      std::stoul(text, nullptr, 8) <= 0777)
    return true;
  error = "--mode " + text + ": not an octal mode from 0 to 0777";
  return false;
}

// The options of a change as the command line gives them; without --lock-wait the library's
// default wait applies.
ZAV::ChangeOptions changeOptions(const Invocation& inv) {
  ZAV::ChangeOptions options;
  if (inv.has("mode"))
    options.newFileMode = static_cast<int>(std::stoul(inv.get("mode"), nullptr, 8));
  options.newFileOwner = zstr(inv.get("owner"));
  options.newFileGroup = zstr(inv.get("group"));
  options.backup = inv.has("backup");
  options.force = inv.has("force");
  options.dryRun = inv.change.dryRun;
  options.wantTexts = inv.change.diff;
  options.wantKept = inv.has("all-findings");
  unsigned ms = 0;
  if (lockWaitMs(inv, ms)) options.lockWaitMs = ms;
  return options;
}

// The failure of a change, told from what the library says the failure was.
int changeFailure(const Invocation& inv, const Target& target, const std::string& path,
                  const ZAV::ErrorInfo& error) {
  const std::string what = " the configuration of " + describe(target);
  const Json answer = failureJson(error);
  // A failure of another file (the descriptor, the directory) is no failure to read this one.
  const ZAV::ErrorCode code = str(error.path) == path ||
                                      error.code == ZAV::ErrorCode::LockTimeout ||
                                      error.code == ZAV::ErrorCode::NotInstalled
                                  ? error.code
                                  : ZAV::ErrorCode::Other;
  switch (code) {
    case ZAV::ErrorCode::LockTimeout:
      return failure(inv, "could not lock" + what + "; nothing was changed", answer);
    case ZAV::ErrorCode::NotInstalled:
      return failure(
          inv, target.productCode + " is not installed in the install home; nothing was changed",
          answer);
    case ZAV::ErrorCode::NotAStream: {
      std::string where;
      if (error.line != 0)
        where = " (" + oneLine(str(error.path), 1024) + ":" + std::to_string(error.line) + ":" +
                std::to_string(error.column) + ")";
      return failure(inv, "could not read" + what + where + "; nothing was changed", answer);
    }
    case ZAV::ErrorCode::NoSuchFile:
      return failure(inv, "could not read" + what + "; nothing was changed", answer);
    default:
      return failure(inv, "could not change" + what + "; nothing was changed", answer);
  }
}

// What config set and config delete do to the configuration as read from the file (empty when
// there is none). false, with the failure reported in status, declines the change.
typedef std::function<bool(AgentConfig& config, int& status)> Change;

// Runs config set and config delete through the agent's context: it reads the configuration
// under the file's lock, applies change, checks what the change altered and saves it unless it
// is no change, refused or a dry run; then the findings it adds and the change are reported.
int runChange(const Invocation& inv, const Target& target, const Change& change) {
  ZAV::AgentContext context(installHome(), zstr(target.productCode), zstr(target.suffix));
  const std::string path = str(context.configFilePath());
  // For the diff's header only: a file made by the change is diffed against /dev/null.
  const bool existed = !path.empty() && ZAV::Util::pathExists(zstr(path));
  if (existed && (inv.has("mode") || inv.has("owner") || inv.has("group")))
    printError("zavagt: " + inv.commandName() + ": note: " + path +
               " exists and keeps its mode, owner and group; --mode, --owner and --group apply "
               "only to a file the change creates\n");
  int status = EXIT_OK;
  ZAV::ChangeResult result = context.change(
      [&](AgentConfig& config) { return change(config, status); }, changeOptions(inv));
  switch (result.status) {
    case ZAV::ChangeStatus::Declined:
      return status;
    case ZAV::ChangeStatus::Failed:
      return changeFailure(inv, target, path, result.error);
    case ZAV::ChangeStatus::Refused:
      printChangeFindings(inv, result);
      return failure(inv,
                     "refused: the change adds " + errorCount(countErrors(result.added)) +
                         " to the configuration of " + describe(target) +
                         "; nothing was written (--force saves it anyway)",
                     failureJson(ZAV::lastErrorInfo(), findingsJson(result.added)), false);
    case ZAV::ChangeStatus::Changed:
      printChangeFindings(inv, result);
      break;
    case ZAV::ChangeStatus::Unchanged:
      break;
  }
  ChangeReport report;
  report.subject = path;
  report.changed = result.status == ZAV::ChangeStatus::Changed;
  report.fields["file"] = path;
  report.fields["findings"] = findingsJson(result.added);
  if (!result.backupPath.empty()) {
    report.fields["backup"] = str(result.backupPath);
    report.notes.push_back("backup: " + str(result.backupPath));
  }
  if (inv.change.diff) {
    AgentConfig whole, wholeAfter, before, after, maskedBefore, maskedAfter;
    // An empty text (no file before, everything removed) is no stream, and no error either.
    if (!result.before.empty()) ZAV::ConfigDataStreamParser(result.before).parse(whole);
    if (!result.after.empty()) ZAV::ConfigDataStreamParser(result.after).parse(wholeAfter);
    touchedParts(whole, wholeAfter, before, after);
    maskedCopy(before, context, nullptr, maskedBefore);
    maskedCopy(after, context, &before, maskedAfter);
    streamText(maskedBefore, report.beforeText);
    streamText(maskedAfter, report.afterText);
    report.before = configJson(maskedBefore, &context);
    report.after = configJson(maskedAfter, &context);
    report.beforeLabel = existed ? path : "/dev/null";
    report.afterLabel = path;
  }
  printChange(inv, report);
  return EXIT_OK;
}

// Reads the target's configuration for show and validate. An installed agent that has no
// configuration file yet has an empty one, which a note on standard error tells (unless -q);
// any other failure is reported and its exit status left in status.
bool readConfig(const Invocation& inv, const Target& target, const ZAV::AgentContext& context,
                AgentConfig& config, int& status) {
  const std::string path = str(context.configFilePath());
  bool installed;
  {
    // Asked before the read, so that the read's failure stays the last error.
    QuietLibrary quiet;
    installed = context.isInstalled();
  }
  if (!path.empty() && !ZAV::Util::pathExists(zstr(path)) && installed) {
    if (!inv.quiet)
      printError("zavagt: " + inv.commandName() + ": " + describe(target) +
                 " has no configuration file yet (" + path +
                 "): its configuration is empty; `zavagt config set` creates it\n");
    return true;
  }
  if (ZAV::ConfigParser::parseConfig(zstr(target.productCode), zstr(target.suffix), &config))
    return true;
  // The file the library missed is the agent's absence, as a change names it.
  ZAV::ErrorInfo error = ZAV::lastErrorInfo();
  if (!installed) error.code = ZAV::ErrorCode::NotInstalled;
  status =
      failure(inv, "could not read the configuration of " + describe(target), failureJson(error));
  return false;
}

// Replaces in config every value that context says is a secret by kMasked, an empty one too, so
// that the output does not tell whether a secret is set.
void maskSecrets(const ZAV::AgentContext& context, AgentConfig& config) {
  Array<String> names = config.getInstanceNames();
  for (unsigned i = 0; i < names.getSize(); i++) {
    InstanceConfig* instance = config.getInstance(names[i]);
    for (unsigned s = 0; instance && s < instance->getNumSections(); s++) {
      ConfigSection* section = instance->getSection(s);
      String name = section->getName();
      Array<String> keys = section->getEntryNames();
      for (unsigned k = 0; k < keys.getSize(); k++)
        if (context.isSecret(name, keys[k])) section->writeEntry(keys[k], kMasked);
    }
  }
}

// "no warnings", "1 warning", "3 warnings".
std::string warningCount(unsigned warnings) {
  if (warnings == 0) return "no warnings";
  return std::to_string(warnings) + (warnings == 1 ? " warning" : " warnings");
}

// The whole of standard input.
bool readStandardInput(std::string& text) {
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) text.append(buffer, n);
  return !std::ferror(stdin);
}

// Where in text the position lies, as a 1-based line and column (a character outside the 16-bit
// range counts once), and at most kExcerpt characters of its line from there on.
const unsigned kExcerpt = 60;

void locate(const String& text, unsigned position, unsigned& line, unsigned& column,
            std::string& excerpt) {
  line = 1;
  column = 1;
  for (unsigned i = 0; i < position && i < text.length(); i++) {
    ZAV::XMLCh c = text[i];
    if (c == u'\n') {
      line++;
      column = 1;
    } else if (c < 0xDC00 || c > 0xDFFF) {
      column++;
    }
  }
  unsigned end = position;
  while (end < text.length() && text[end] != u'\n' && end - position < kExcerpt) end++;
  // Never half of a surrogate pair.
  if (end > position && end < text.length() && text[end - 1] >= 0xD800 && text[end - 1] < 0xDC00)
    end--;
  excerpt = oneLine(str(text.substr(position, end - position)), 4 * kExcerpt);
  if (end < text.length() && text[end] != u'\n') excerpt += "...";
}

}  // namespace

int runConfigShow(const Invocation& inv) {
  Target target;
  std::string error;
  if (!getTarget(inv, target, error)) return usageError(inv, error);

  ZAV::AgentContext context(installHome(), zstr(target.productCode), zstr(target.suffix));
  AgentConfig config;
  int status = EXIT_FAILED;
  if (!readConfig(inv, target, context, config, status)) return status;
  if (!inv.has("show-secrets")) maskSecrets(context, config);

  if (inv.json) {
    printJson(configJson(config, &context));
    return EXIT_OK;
  }
  String text;
  ZAV::ConfigDataStreamWriter writer(&config, true);
  if (!writer.write(text))
    return failure(inv, "could not write the configuration of " + describe(target) +
                            " as a config data stream");
  printText(str(text));
  return EXIT_OK;
}

int runConfigSet(const Invocation& inv) {
  Target target;
  std::string error, name, id;
  std::string instance = inv.get("instance");
  std::vector<std::pair<std::string, std::string>> settings;
  if (!getTarget(inv, target, error) || !checkInstanceName(instance, error) ||
      !parseSectionOperand(inv.operands[1], name, id, error) || !checkLockWait(inv, error) ||
      !checkNewFileOptions(inv, error))
    return usageError(inv, error);
  int status = EXIT_OK;
  if (!settingsOf(inv, 2, false, settings, status)) return status;

  return runChange(inv, target, [&](AgentConfig& config, int&) {
    // The change is itself a configuration, merged as the library merges updates: the entries go
    // into the first section of that name and ID, which is appended when there is none.
    AgentConfig update;
    ConfigSection* section = update.createInstance(zstr(instance))->addSection(zstr(name));
    section->setID(zstr(id));
    for (const auto& kv : settings) section->writeEntry(zstr(kv.first), zstr(kv.second));
    AgentConfig::updateConfiguration(config, update);
    return true;
  });
}

int runConfigDelete(const Invocation& inv) {
  Target target;
  std::string error, name, id;
  std::string instance = inv.get("instance");
  std::set<std::string> keys;
  if (!getTarget(inv, target, error) || !checkInstanceName(instance, error) ||
      !parseSectionOperand(inv.operands[1], name, id, error) ||
      !parseKeyOperands(inv.operands, 2, keys, error) || !checkLockWait(inv, error) ||
      !checkNewFileOptions(inv, error))
    return usageError(inv, error);

  return runChange(inv, target, [&](AgentConfig& config, int& status) {
    InstanceConfig* found = config.getInstance(zstr(instance));
    ConfigSection* section = found ? found->getSection(zstr(name), zstr(id)) : nullptr;
    if (section == nullptr) {
      if (inv.change.missingOk) return true;
      const std::string message = describeInstance(instance) + " of " + describe(target) +
                                  " has no section " + inv.operands[1];
      status = failure(inv, message, failureJson(kNoSuchSection, message, "", 0, 0));
      return false;
    }
    // Only the section found: the first of that name and ID in the instance.
    if (keys.empty())
      found->removeSection(zstr(name), zstr(id));
    else
      for (const std::string& key : keys) section->removeEntry(zstr(key));
    return true;
  });
}

int runConfigValidate(const Invocation& inv) {
  Target target;
  std::string error;
  if (!getTarget(inv, target, error)) return usageError(inv, error);

  ZAV::AgentContext context(installHome(), zstr(target.productCode), zstr(target.suffix));
  AgentConfig config;
  int status = EXIT_FAILED;
  if (!readConfig(inv, target, context, config, status)) return status;
  std::unique_ptr<ConfigValidator> validator;
  if (!loadValidator(context, target.productCode, validator))
    return failure(inv, "could not load the metadata of " + target.productCode);
  Array<ConfigFinding> findings;
  validator->checkConfig(config, findings);
  const std::string path = str(context.configFilePath());
  unsigned errors = countErrors(findings);
  if (errors) {
    if (!inv.json) printText(findingLines(findings));
    const std::string message =
        "the configuration of " + describe(target) + " has " + errorCount(errors);
    return failure(inv, message, failureJson(kInvalid, message, path, 0, 0, findingsJson(findings)),
                   false);
  }
  if (inv.json) {
    Json result = Json::object();
    result["file"] = path;
    result["findings"] = findingsJson(findings);
    printJson(result);
    return EXIT_OK;
  }
  std::string text = findingLines(findings);
  if (!inv.quiet)
    text += path + ": fits the metadata of " + target.productCode + ": " +
            warningCount(findings.getSize()) + "\n";
  printText(text);
  return EXIT_OK;
}

int runConfigCheck(const Invocation& inv) {
  // The agent stands first, as in the other commands; --agent is the older way to name it.
  const bool agentOperand = inv.operands.size() == 2;
  if (agentOperand && inv.has("agent"))
    return usageError(inv, "the agent is given twice: as an operand and with --agent");
  const std::string& path = inv.operands.back();
  const bool withAgent = agentOperand || inv.has("agent");
  const std::string agent = agentOperand ? inv.operands[0] : inv.get("agent");
  bool fromInput = path == "-";
  std::string name = fromInput ? "standard input" : path;
  if (withAgent) {
    ZAV::String home;
    if (!isWord(agent)) return usageError(inv, "not a product code: " + agent);
    if (!ZAV::Util::getMorvexHomeDir(home))
      return usageError(inv,
                        "checking against an agent needs the install home: give --home DIR "
                        "or set MORVEXHOME");
  }

  // The parser reads the bytes themselves: the text is never held as 16-bit characters, save to
  // say where it broke.
  std::string input;
  std::unique_ptr<char, decltype(&std::free)> owned(nullptr, &std::free);
  const char* bytes = nullptr;
  std::size_t length = 0;
  if (fromInput) {
    if (!readStandardInput(input)) {
      const std::string message =
          std::string("cannot read standard input: ") + std::strerror(errno);
      return failure(inv, message, failureJson("Io", message, "", 0, 0), false);
    }
    bytes = input.data();
    length = input.size();
  } else {
    char* buffer = nullptr;
    int code = ZAV::Util::readFile(path.c_str(), &buffer, &length);
    if (buffer == nullptr) {
      const std::string message = "cannot read " + path + ": " + std::strerror(code);
      return failure(inv, message,
                     failureJson(code == ENOENT ? "NoSuchFile" : "Io", message, path, 0, 0), false);
    }
    owned.reset(buffer);
    bytes = buffer;
  }

  AgentConfig config;
  int at = -1;
  if (!ZAV::ConfigDataStreamParser::parseBytes(bytes, length, config, at)) {
    const String text(bytes, length);
    unsigned position = at < 0 ? text.length() : static_cast<unsigned>(at);
    unsigned line = 0, column = 0;
    std::string excerpt;
    locate(text, position, line, column, excerpt);
    std::string where = name + ":" + std::to_string(line) + ":" + std::to_string(column) + ": ";
    std::string message =
        position >= text.length()
            ? where +
                  "not a valid config data stream: the text ends before a complete "
                  "INSTANCE= block"
            : where + "not a valid config data stream from here: \"" + excerpt + "\"";
    // The parser's own line says what it found wrong; the position is the tool's.
    std::string reason = str(ZAV::lastErrorInfo().message);
    return failure(inv, message,
                   failureJson("NotAStream", reason.empty() ? message : reason,
                               fromInput ? std::string() : path, line, column));
  }

  Array<String> names = config.getInstanceNames();
  unsigned sections = 0;
  for (unsigned i = 0; i < names.getSize(); i++)
    if (InstanceConfig* instance = config.getInstance(names[i]))
      sections += instance->getNumSections();
  unsigned instances = names.getSize();
  Json result = Json::object();
  result["file"] = path;
  result["instances"] = instances;
  result["sections"] = sections;
  std::string valid = name + ": valid config data stream: " + std::to_string(instances) +
                      (instances == 1 ? " instance, " : " instances, ") + std::to_string(sections) +
                      (sections == 1 ? " section\n" : " sections\n");
  if (!withAgent) {
    if (inv.json)
      printJson(result);
    else if (!inv.quiet)
      printText(valid);
    return EXIT_OK;
  }

  ZAV::AgentContext context(installHome(), zstr(agent), String());
  std::unique_ptr<ConfigValidator> validator;
  if (!loadValidator(context, agent, validator))
    return failure(inv, "could not load the metadata of " + agent);
  Array<ConfigFinding> findings;
  validator->checkConfig(config, findings);
  unsigned errors = countErrors(findings);
  if (!inv.json) printText((errors || !inv.quiet ? valid : std::string()) + findingLines(findings));
  if (errors) {
    const std::string message =
        name + " does not fit the metadata of " + agent + ": " + errorCount(errors);
    return failure(inv, message,
                   failureJson(kInvalid, message, fromInput ? std::string() : path, 0, 0,
                               findingsJson(findings)),
                   false);
  }
  if (inv.json) {
    result["findings"] = findingsJson(findings);
    printJson(result);
  }
  return EXIT_OK;
}

}  // namespace zavagt
