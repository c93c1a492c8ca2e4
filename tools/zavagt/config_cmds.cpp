// config show, set, delete, validate and check: the agent's configuration file, read and written
// whole through the library, every section included, and checked against the agent's metadata.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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

namespace zavagt {

namespace {

using ZAV::AgentConfig;
using ZAV::Array;
using ZAV::ConfigFinding;
using ZAV::ConfigSection;
using ZAV::ConfigValidator;
using ZAV::InstanceConfig;
using ZAV::String;

// How the library's error line begins when updateConfig did not get the file's lock.
const char kLockFailure[] = "Could not lock config file ";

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

// The configuration file the library reads and writes for the target.
bool configFilePath(const Target& target, std::string& path) {
  String file;
  if (!ZAV::ConfigParser::getConfigFilePath(zstr(target.productCode), zstr(target.suffix), file))
    return false;
  path = str(file);
  return true;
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

Json configJson(const AgentConfig& config) {
  Json instances = Json::array();
  Array<String> names = config.getInstanceNames();
  for (unsigned i = 0; i < names.getSize(); i++) {
    InstanceConfig* instance = config.getInstance(names[i]);
    if (instance == nullptr) continue;
    Json sections = Json::array();
    for (unsigned s = 0; s < instance->getNumSections(); s++) {
      ConfigSection* section = instance->getSection(s);
      Json entries = Json::object();
      Array<String> keys = section->getEntryNames();
      for (unsigned k = 0; k < keys.getSize(); k++) {
        String value;
        if (section->getEntryValue(keys[k], value)) entries[str(keys[k])] = str(value);
      }
      Json item = Json::object();
      item["name"] = str(section->getName());
      item["id"] = str(section->getID());
      item["entries"] = entries;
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

// Reads the target's configuration file into config as `config set` and `config delete` start
// from it; a missing file is an empty configuration when allowMissing is set (validatorForChange
// then makes sure that the agent is there, so that no file is made for one that is not).
bool readForChange(const Invocation& inv, const Target& target, bool allowMissing,
                   AgentConfig& config, int& status) {
  std::string path;
  if (!configFilePath(target, path)) {
    status = failure(inv.commandName(), "the install home is not usable");
    return false;
  }
  if (allowMissing && !ZAV::Util::pathExists(zstr(path))) return true;
  if (!ZAV::ConfigParser::parseConfig(zstr(target.productCode), zstr(target.suffix), &config)) {
    status = failure(inv.commandName(), "could not read the configuration of " + describe(target) +
                                            "; nothing was changed");
    return false;
  }
  return true;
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

// config with the values of secrets masked, for a diff. Without a validator (the metadata could
// not be read) every value is masked. With before given, a masked value says whether it differs
// from the value of the same key in the same section there.
void maskedCopy(const AgentConfig& config, const ConfigValidator* validator,
                const AgentConfig* before, AgentConfig& out) {
  copyConfig(config, out,
             [&](const std::string& instance, const ConfigSection& section, const std::string& key,
                 std::string& value) {
               bool secret = !validator || validator->isPassword(section.getName(), zstr(key));
               if (!secret) return true;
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

bool streamText(const AgentConfig& config, std::string& text) {
  String out;
  ZAV::ConfigDataStreamWriter writer(&config, true);
  if (!writer.write(out)) return false;
  text = str(out);
  return true;
}

// The validator a change is checked with. Without metadata there is none: with --force the
// change is then saved unchecked, else refused.
bool validatorForChange(const Invocation& inv, const Target& target, bool fileExists,
                        std::unique_ptr<ConfigValidator>& validator, int& status) {
  if (loadValidator(target.productCode, validator)) return true;
  // No file is made for an agent that is not there, --force or not.
  if (!fileExists) {
    status = failure(inv.commandName(), "could not load the metadata of " + target.productCode +
                                            "; nothing was changed");
    return false;
  }
  if (inv.has("force")) return true;
  status = failure(inv.commandName(), "cannot check the change without the metadata of " +
                                          target.productCode +
                                          " (--force saves it unchecked); nothing was changed");
  return false;
}

// Checks a change against the metadata: every finding of the configuration after it is written
// to standard error, an error that the configuration before did not have as an error, the
// others as warnings. false (the refusal written) when the change adds an error and --force is
// not given.
bool checkChange(const Invocation& inv, const Target& target, const ConfigValidator& validator,
                 const AgentConfig& before, const AgentConfig& after, Array<ConfigFinding>& found,
                 int& status) {
  Array<ConfigFinding> earlier;
  validator.checkConfig(before, earlier);
  validator.checkConfig(after, found);
  std::vector<bool> added = addedErrors(earlier, found);
  unsigned addedCount = 0;
  std::vector<bool> preexisting(added.size());
  for (size_t i = 0; i < added.size(); i++) {
    if (added[i]) addedCount++;
    preexisting[i] = isError(found[i]) && !added[i];
  }
  printError(findingLines(found, &preexisting));
  if (addedCount == 0 || inv.has("force")) return true;
  status =
      failure(inv.commandName(),
              "refused: the change adds " + errorCount(addedCount) + " to the configuration of " +
                  describe(target) + "; nothing was written (--force saves it anyway)",
              false);
  return false;
}

// Describes a change of the target's configuration in report: compares the configuration after
// it with the one before (as config data streams) and, when they differ, checks it (when there is
// a validator), with the findings in the report's JSON object. false, with the failure or the
// refusal reported in status, when the change may not be saved.
bool prepareChange(const Invocation& inv, const Target& target, const ConfigValidator* validator,
                   const AgentConfig& before, const AgentConfig& after, ChangeReport& report,
                   int& status) {
  std::string beforeText, afterText, path;
  if (!streamText(before, beforeText) || !streamText(after, afterText)) {
    status = failure(inv.commandName(), "could not write the configuration of " + describe(target) +
                                            " as a config data stream; nothing was changed");
    return false;
  }
  if (!configFilePath(target, path)) {
    status = failure(inv.commandName(), "the install home is not usable");
    return false;
  }
  report.subject = path;
  report.changed = beforeText != afterText;
  report.fields["file"] = path;
  // Nothing is written when nothing changes, so there is nothing to check either.
  if (report.changed && validator) {
    Array<ConfigFinding> findings;
    if (!checkChange(inv, target, *validator, before, after, findings, status)) return false;
    if (findings.getSize()) report.fields["findings"] = findingsJson(findings);
  }
  if (inv.change.diff) {
    AgentConfig maskedBefore, maskedAfter;
    maskedCopy(before, validator, nullptr, maskedBefore);
    maskedCopy(after, validator, &before, maskedAfter);
    streamText(maskedBefore, report.beforeText);
    streamText(maskedAfter, report.afterText);
    report.before = configJson(maskedBefore);
    report.after = configJson(maskedAfter);
    report.beforeLabel = ZAV::Util::pathExists(zstr(path)) ? path : "/dev/null";
    report.afterLabel = path;
  }
  return true;
}

// What config set and config delete do to the configuration read from the file (empty when
// there is none: existed false). false, with the failure reported in status, when it refuses.
typedef std::function<bool(AgentConfig& config, bool existed, int& status)> Change;

// Applies change to config as read from the file and describes the result in report; false, with
// status, when the change may not be saved. A missing file is an empty configuration when
// allowMissing is set; the validator makes sure that the agent is there, so that no file is made
// for one that is not.
bool applyChange(const Invocation& inv, const Target& target, bool allowMissing,
                 const Change& change, AgentConfig& config, bool existed, ChangeReport& report,
                 int& status) {
  if (!existed && !allowMissing &&
      !ZAV::ConfigParser::parseConfig(zstr(target.productCode), zstr(target.suffix), &config)) {
    status = failure(inv.commandName(), "could not read the configuration of " + describe(target) +
                                            "; nothing was changed");
    return false;
  }
  std::unique_ptr<ConfigValidator> validator;
  if (!validatorForChange(inv, target, existed, validator, status)) return false;
  AgentConfig before(config);
  return change(config, existed, status) &&
         prepareChange(inv, target, validator.get(), before, config, report, status);
}

// Runs config set and config delete: reads the target's configuration, applies change to it and
// saves the result when it differs and this is no dry run, then reports the change. The file's
// lock is held from the read to the save, so that changes made at the same time never lose one
// another; a dry run writes nothing and reads without the lock.
int runChange(const Invocation& inv, const Target& target, bool allowMissing,
              const Change& change) {
  ChangeReport report;
  int status = EXIT_OK;
  if (inv.change.dryRun) {
    std::string path;
    bool existed = configFilePath(target, path) && ZAV::Util::pathExists(zstr(path));
    AgentConfig config;
    if (!readForChange(inv, target, true, config, status) ||
        !applyChange(inv, target, allowMissing, change, config, existed, report, status))
      return status;
    printChange(inv, report);
    return EXIT_OK;
  }
  // true: the special sections ("basic", the start-up sections) are written too, so that a
  // change to one section never drops another.
  ZAV::ConfigWriter writer(true);
  bool prepared = false;
  const ZAV::ConfigWriter::Change apply = [&](AgentConfig& config, bool existed) {
    prepared = applyChange(inv, target, allowMissing, change, config, existed, report, status);
    return prepared && report.changed;
  };
  // Without --lock-wait the library's own default applies.
  unsigned waitMs = 0;
  bool saved =
      lockWaitMs(inv, waitMs)
          ? writer.updateConfig(zstr(target.productCode), zstr(target.suffix), apply, waitMs)
          : writer.updateConfig(zstr(target.productCode), zstr(target.suffix), apply);
  if (status != EXIT_OK) return status;
  if (saved || (prepared && !report.changed)) {
    printChange(inv, report);
    return EXIT_OK;
  }
  if (prepared)
    return failure(inv.commandName(), "could not write the configuration of " + describe(target));
  // The change never saw the file: the lock's line, when it is the last error, tells that the
  // lock was not had, rather than the file not read.
  if (std::strncmp(TRC1_LastError(), kLockFailure, sizeof kLockFailure - 1) == 0)
    return failure(inv.commandName(), "could not lock the configuration of " + describe(target) +
                                          "; nothing was changed");
  return failure(inv.commandName(), "could not read the configuration of " + describe(target) +
                                        "; nothing was changed");
}

// The failure of reading the target's configuration for show and validate; a missing file of an
// agent that is there (its metadata loads) is named as such.
int readFailure(const Invocation& inv, const Target& target) {
  std::string path;
  ZAV::Agent agent;
  bool installed = false;
  if (configFilePath(target, path) && !ZAV::Util::pathExists(zstr(path))) {
    QuietLibrary quiet;
    installed = ZAV::ConfigParser::getAgentMetaData(zstr(target.productCode), agent);
  }
  if (installed)
    return failure(inv.commandName(),
                   describe(target) + " has no configuration file yet (" + path +
                       "); `zavagt config set` creates it",
                   false);
  return failure(inv.commandName(), "could not read the configuration of " + describe(target));
}

// Replaces in config every password value the validator knows of (but empty ones) by kMasked.
void maskPasswords(const ConfigValidator& validator, AgentConfig& config) {
  Array<String> names = config.getInstanceNames();
  for (unsigned i = 0; i < names.getSize(); i++) {
    InstanceConfig* instance = config.getInstance(names[i]);
    for (unsigned s = 0; instance && s < instance->getNumSections(); s++) {
      ConfigSection* section = instance->getSection(s);
      String name = section->getName(), value;
      Array<String> keys = section->getEntryNames();
      for (unsigned k = 0; k < keys.getSize(); k++)
        if (validator.isPassword(name, keys[k]) && section->getEntryValue(keys[k], value) &&
            !value.empty())
          section->writeEntry(keys[k], kMasked);
    }
  }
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
  if (!getTarget(inv, target, error)) return usageError(inv.commandName(), error);

  AgentConfig config;
  if (!ZAV::ConfigParser::parseConfig(zstr(target.productCode), zstr(target.suffix), &config))
    return readFailure(inv, target);
  if (!inv.has("show-secrets")) {
    std::unique_ptr<ConfigValidator> validator;
    if (!loadValidator(target.productCode, validator))
      return failure(inv.commandName(), "--show-secrets shows every value; the metadata of " +
                                            target.productCode +
                                            ", which tells password values apart, could not be "
                                            "loaded");
    maskPasswords(*validator, config);
  }

  if (inv.json) {
    printJson(configJson(config));
    return EXIT_OK;
  }
  String text;
  ZAV::ConfigDataStreamWriter writer(&config, true);
  if (!writer.write(text))
    return failure(inv.commandName(), "could not write the configuration of " + describe(target) +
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
      !parseSectionOperand(inv.operands[1], name, id, error) ||
      !parseSettings(inv.operands, 2, false, settings, error) || !checkLockWait(inv, error))
    return usageError(inv.commandName(), error);

  return runChange(inv, target, true, [&](AgentConfig& config, bool, int&) {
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
      !parseKeyOperands(inv.operands, 2, keys, error) || !checkLockWait(inv, error))
    return usageError(inv.commandName(), error);

  return runChange(inv, target, inv.change.missingOk, [&](AgentConfig& config, bool, int& status) {
    InstanceConfig* found = config.getInstance(zstr(instance));
    ConfigSection* section = found ? found->getSection(zstr(name), zstr(id)) : nullptr;
    if (section == nullptr) {
      if (inv.change.missingOk) return true;
      status = failure(inv.commandName(), describeInstance(instance) + " of " + describe(target) +
                                              " has no section " + inv.operands[1]);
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
  if (!getTarget(inv, target, error)) return usageError(inv.commandName(), error);

  AgentConfig config;
  if (!ZAV::ConfigParser::parseConfig(zstr(target.productCode), zstr(target.suffix), &config))
    return readFailure(inv, target);
  std::unique_ptr<ConfigValidator> validator;
  if (!loadValidator(target.productCode, validator))
    return failure(inv.commandName(), "could not load the metadata of " + target.productCode);
  Array<ConfigFinding> findings;
  validator->checkConfig(config, findings);
  if (inv.json)
    printJson(findingsJson(findings));
  else
    printText(findingLines(findings));
  unsigned errors = countErrors(findings);
  if (errors)
    return failure(inv.commandName(),
                   "the configuration of " + describe(target) + " has " + errorCount(errors),
                   false);
  return EXIT_OK;
}

int runConfigCheck(const Invocation& inv) {
  const std::string& path = inv.operands[0];
  bool fromInput = path == "-";
  std::string name = fromInput ? "standard input" : path;
  std::string agent = inv.get("agent");
  if (inv.has("agent")) {
    ZAV::String home;
    if (!isWord(agent)) return usageError(inv.commandName(), "not a product code: " + agent);
    if (!ZAV::Util::getMorvexHomeDir(home))
      return usageError(inv.commandName(),
                        "--agent needs the install home: give --home DIR or set MORVEXHOME");
  }

  // The bytes are decoded once, straight into the text the parser keeps, and let go at once: a
  // large file is held as bytes and as text together only while it is decoded.
  String text;
  if (fromInput) {
    std::string bytes;
    if (!readStandardInput(bytes))
      return failure(inv.commandName(),
                     std::string("cannot read standard input: ") + std::strerror(errno));
    text = String(bytes.data(), bytes.size());
  } else {
    char* buffer = nullptr;
    std::size_t length = 0;
    int code = ZAV::Util::readFile(path.c_str(), &buffer, &length);
    if (buffer == nullptr)
      return failure(inv.commandName(), "cannot read " + path + ": " + std::strerror(code), false);
    std::unique_ptr<char, decltype(&std::free)> owned(buffer, &std::free);
    text = String(owned.get(), length);
  }

  AgentConfig config;
  ZAV::ConfigDataStreamParser parser(text);
  if (!parser.parse(config)) {
    int at = parser.getErrorPosition();
    unsigned position = at < 0 ? text.length() : static_cast<unsigned>(at);
    unsigned line = 0, column = 0;
    std::string excerpt;
    locate(text, position, line, column, excerpt);
    std::string where = name + ":" + std::to_string(line) + ":" + std::to_string(column) + ": ";
    if (position >= text.length())
      return failure(inv.commandName(),
                     where +
                         "not a valid config data stream: the text ends before a complete "
                         "INSTANCE= block");
    return failure(inv.commandName(),
                   where + "not a valid config data stream from here: \"" + excerpt + "\"");
  }

  Array<String> names = config.getInstanceNames();
  unsigned sections = 0;
  for (unsigned i = 0; i < names.getSize(); i++)
    if (InstanceConfig* instance = config.getInstance(names[i]))
      sections += instance->getNumSections();
  unsigned instances = names.getSize();
  printText(name + ": valid config data stream: " + std::to_string(instances) +
            (instances == 1 ? " instance, " : " instances, ") + std::to_string(sections) +
            (sections == 1 ? " section\n" : " sections\n"));
  if (!inv.has("agent")) return EXIT_OK;

  std::unique_ptr<ConfigValidator> validator;
  if (!loadValidator(agent, validator))
    return failure(inv.commandName(), "could not load the metadata of " + agent);
  Array<ConfigFinding> findings;
  validator->checkConfig(config, findings);
  printText(findingLines(findings));
  unsigned errors = countErrors(findings);
  if (errors)
    return failure(inv.commandName(),
                   name + " does not fit the metadata of " + agent + ": " + errorCount(errors),
                   false);
  return EXIT_OK;
}

}  // namespace zavagt
