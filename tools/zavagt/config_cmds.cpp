// config show, set, delete and check: the agent's configuration file, read and written whole
// through the library, every section included.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include "acfg.h"
#include "agt_cfg/cfgwr.h"
#include "cds.h"
#include "cfgp.h"
#include "change.h"
#include "commands.h"
#include "internal/names.h"
#include "meta.h"

namespace zavagt {

namespace {

using ZAV::AgentConfig;
using ZAV::Array;
using ZAV::ConfigSection;
using ZAV::InstanceConfig;
using ZAV::String;

// The product code and the -s suffix of a config subcommand, checked.
struct Target {
  std::string productCode;
  std::string suffix;
};

bool getTarget(const Invocation& inv, Target& target, std::string& error) {
  target.productCode = inv.operands[0];
  target.suffix = inv.get('s');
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

// Reads the target's configuration into config as `config set` and `config delete` start from
// it. A missing file is an empty configuration when allowMissing is set and the agent's
// metadata can be loaded (so that no file is made for an agent that is not there).
bool readForChange(const Invocation& inv, const Target& target, bool allowMissing,
                   AgentConfig& config, int& status) {
  std::string path;
  if (!configFilePath(target, path)) {
    status = failure(inv.commandName(), "the install home is not usable");
    return false;
  }
  if (allowMissing && !ZAV::Util::pathExists(zstr(path))) {
    ZAV::Agent agent;
    if (!ZAV::ConfigParser::getAgentMetaData(zstr(target.productCode), agent)) {
      status = failure(inv.commandName(), "could not load the metadata of " + target.productCode +
                                              "; nothing was changed");
      return false;
    }
    return true;
  }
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

// The keys whose values are secrets, for each section name of the agent's metadata.
typedef std::map<std::string, std::set<std::string>> SecretKeys;

bool secretKeys(const std::string& productCode, SecretKeys& secrets) {
  ZAV::Agent agent;
  if (!ZAV::ConfigParser::getAgentMetaData(zstr(productCode), agent)) return false;
  for (const ZAV::SectionList* node = agent.getSections(); node; node = node->next) {
    const ZAV::Section* section = node->section;
    if (section == nullptr) continue;
    std::set<std::string>& keys = secrets[str(section->getName())];
    const ZAV::Property* key = section->getKeyProperty();
    if (key != nullptr && key->getType() == ZAV::Property::PASSWORD)
      keys.insert(str(key->getName()));
    for (const ZAV::MetaPropertyList* item = section->getProperties(); item; item = item->next) {
      if (item->metaProperty == nullptr || item->metaProperty->getMetaType() != 2) continue;
      const ZAV::Property* p = static_cast<const ZAV::Property*>(item->metaProperty);
      if (p->getType() == ZAV::Property::PASSWORD) keys.insert(str(p->getName()));
    }
  }
  return true;
}

// config with the values of secrets masked, for a diff. When the metadata could not be read
// (known is false), every value is masked. With before given, a masked value says whether it
// differs from the value of the same key in the same section there.
void maskedCopy(const AgentConfig& config, const SecretKeys& secrets, bool known,
                const AgentConfig* before, AgentConfig& out) {
  copyConfig(config, out,
             [&](const std::string& instance, const ConfigSection& section, const std::string& key,
                 std::string& value) {
               std::string name = str(section.getName());
               auto it = secrets.find(name);
               bool secret = !known || (it != secrets.end() && it->second.count(key) != 0);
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

int save(const Invocation& inv, const Target& target, AgentConfig& config);

// Ends config set and config delete: compares the configuration after the change with the one
// before it (as config data streams), saves it only when they differ and this is no dry run,
// and reports the change.
int finishChange(const Invocation& inv, const Target& target, const AgentConfig& before,
                 AgentConfig& after) {
  std::string beforeText, afterText, path;
  if (!streamText(before, beforeText) || !streamText(after, afterText))
    return failure(inv.commandName(), "could not write the configuration of " + describe(target) +
                                          " as a config data stream; nothing was changed");
  if (!configFilePath(target, path))
    return failure(inv.commandName(), "the install home is not usable");
  ChangeReport report;
  report.subject = path;
  report.changed = beforeText != afterText;
  report.fields["file"] = path;
  if (inv.change.diff) {
    SecretKeys secrets;
    bool known = secretKeys(target.productCode, secrets);
    AgentConfig maskedBefore, maskedAfter;
    maskedCopy(before, secrets, known, nullptr, maskedBefore);
    maskedCopy(after, secrets, known, &before, maskedAfter);
    streamText(maskedBefore, report.beforeText);
    streamText(maskedAfter, report.afterText);
    report.before = configJson(maskedBefore);
    report.after = configJson(maskedAfter);
    report.beforeLabel = ZAV::Util::pathExists(zstr(path)) ? path : "/dev/null";
    report.afterLabel = path;
  }
  if (report.changed && !inv.change.dryRun) {
    int status = save(inv, target, after);
    if (status != EXIT_OK) return status;
  }
  printChange(inv, report);
  return EXIT_OK;
}

int save(const Invocation& inv, const Target& target, AgentConfig& config) {
  // true: the special sections ("basic", the start-up sections) are written too, so that a
  // change to one section never drops another.
  ZAV::ConfigWriter writer(true);
  if (!writer.writeConfig(&config, zstr(target.productCode), zstr(target.suffix)))
    return failure(inv.commandName(), "could not write the configuration of " + describe(target));
  return EXIT_OK;
}

}  // namespace

int runConfigShow(const Invocation& inv) {
  Target target;
  std::string error;
  if (!getTarget(inv, target, error)) return usageError(inv.commandName(), error);

  AgentConfig config;
  if (!ZAV::ConfigParser::parseConfig(zstr(target.productCode), zstr(target.suffix), &config))
    return failure(inv.commandName(), "could not read the configuration of " + describe(target));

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
  std::string instance = inv.get('i');
  std::vector<std::pair<std::string, std::string>> settings;
  if (!getTarget(inv, target, error) || !checkInstanceName(instance, error) ||
      !parseSectionOperand(inv.operands[1], name, id, error) ||
      !parseSettings(inv.operands, 2, false, settings, error))
    return usageError(inv.commandName(), error);

  AgentConfig config;
  int status = EXIT_OK;
  if (!readForChange(inv, target, true, config, status)) return status;
  AgentConfig before(config);

  // The change is itself a configuration, merged as the library merges updates: the entries go
  // into the first section of that name and ID, which is appended when there is none.
  AgentConfig update;
  ConfigSection* section = update.createInstance(zstr(instance))->addSection(zstr(name));
  section->setID(zstr(id));
  for (const auto& kv : settings) section->writeEntry(zstr(kv.first), zstr(kv.second));
  AgentConfig::updateConfiguration(config, update);

  return finishChange(inv, target, before, config);
}

int runConfigDelete(const Invocation& inv) {
  Target target;
  std::string error, name, id;
  std::string instance = inv.get('i');
  std::set<std::string> keys;
  if (!getTarget(inv, target, error) || !checkInstanceName(instance, error) ||
      !parseSectionOperand(inv.operands[1], name, id, error) ||
      !parseKeyOperands(inv.operands, 2, keys, error))
    return usageError(inv.commandName(), error);

  AgentConfig config;
  int status = EXIT_OK;
  if (!readForChange(inv, target, inv.change.missingOk, config, status)) return status;

  InstanceConfig* found = config.getInstance(zstr(instance));
  ConfigSection* section = found ? found->getSection(zstr(name), zstr(id)) : nullptr;
  if (section == nullptr) {
    if (!inv.change.missingOk)
      return failure(inv.commandName(), describeInstance(instance) + " of " + describe(target) +
                                            " has no section " + inv.operands[1]);
    return finishChange(inv, target, config, config);
  }
  AgentConfig after;
  if (keys.empty()) {
    AgentConfig before(config);
    found->removeSection(zstr(name), zstr(id));
    return finishChange(inv, target, before, config);
  }
  // Only the section found above loses the keys: the first of that name and ID in the instance.
  copyConfig(config, after,
             [&](const std::string& inInstance, const ConfigSection& in, const std::string& key,
                 std::string&) {
               return inInstance != instance || &in != section || keys.count(key) == 0;
             });
  return finishChange(inv, target, config, after);
}

int runConfigCheck(const Invocation& inv) {
  const std::string& path = inv.operands[0];
  if (::access(path.c_str(), R_OK) != 0)
    return failure(inv.commandName(), "cannot read " + path + ": " + std::strerror(errno));

  AgentConfig config;
  if (!ZAV::ConfigParser::parseConfigFromFile(path.c_str(), &config))
    return failure(inv.commandName(), path + " is not a valid config data stream", false);

  Array<String> names = config.getInstanceNames();
  unsigned sections = 0;
  for (unsigned i = 0; i < names.getSize(); i++)
    if (InstanceConfig* instance = config.getInstance(names[i]))
      sections += instance->getNumSections();
  unsigned instances = names.getSize();
  printText(path + ": valid config data stream: " + std::to_string(instances) +
            (instances == 1 ? " instance, " : " instances, ") + std::to_string(sections) +
            (sections == 1 ? " section\n" : " sections\n"));
  return EXIT_OK;
}

}  // namespace zavagt
