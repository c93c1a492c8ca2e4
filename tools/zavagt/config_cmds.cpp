// config show, set, delete and check: the agent's configuration file, read and written whole
// through the library, every section included.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "acfg.h"
#include "agt_cfg/cfgwr.h"
#include "cds.h"
#include "cfgp.h"
#include "commands.h"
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

// Runs change on the target's configuration under the file's lock and saves the result, as
// `config set` and `config delete` do. change reports its own refusals (returning false with
// status set); every other failure is reported here.
int update(const Invocation& inv, const Target& target,
           const std::function<bool(AgentConfig&, bool, int&)>& change) {
  // true: the special sections ("basic", the start-up sections) are written too, so that a
  // change to one section never drops another.
  ZAV::ConfigWriter writer(true);
  bool changed = false;
  int status = EXIT_OK;
  bool saved = writer.updateConfig(zstr(target.productCode), zstr(target.suffix),
                                   [&](AgentConfig& config, bool existed) {
                                     changed = change(config, existed, status);
                                     return changed;
                                   });
  if (saved) return EXIT_OK;
  if (status != EXIT_OK) return status;
  if (changed)
    return failure(inv.commandName(), "could not write the configuration of " + describe(target));
  return failure(inv.commandName(), "could not read the configuration of " + describe(target) +
                                        "; nothing was changed");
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

  return update(inv, target, [&](AgentConfig& config, bool existed, int& status) {
    // A missing file is an empty configuration, provided the agent's metadata can be loaded (so
    // that no file is made for an agent that is not there).
    ZAV::Agent agent;
    if (!existed && !ZAV::ConfigParser::getAgentMetaData(zstr(target.productCode), agent)) {
      status = failure(inv.commandName(), "could not load the metadata of " + target.productCode +
                                              "; nothing was changed");
      return false;
    }
    // The change is itself a configuration, merged as the library merges updates: the entries go
    // into the first section of that name and ID, which is appended when there is none.
    AgentConfig change;
    ConfigSection* section = change.createInstance(zstr(instance))->addSection(zstr(name));
    section->setID(zstr(id));
    for (const auto& kv : settings) section->writeEntry(zstr(kv.first), zstr(kv.second));
    AgentConfig::updateConfiguration(config, change);
    return true;
  });
}

int runConfigDelete(const Invocation& inv) {
  Target target;
  std::string error, name, id;
  std::string instance = inv.get('i');
  if (!getTarget(inv, target, error) || !checkInstanceName(instance, error) ||
      !parseSectionOperand(inv.operands[1], name, id, error))
    return usageError(inv.commandName(), error);

  return update(inv, target, [&](AgentConfig& config, bool existed, int& status) {
    // Without a file, the agent's configuration is what reading it gives: empty for an agent
    // with only a basic section, else a failure.
    if (!existed &&
        !ZAV::ConfigParser::parseConfig(zstr(target.productCode), zstr(target.suffix), &config)) {
      status = failure(inv.commandName(), "could not read the configuration of " +
                                              describe(target) + "; nothing was changed");
      return false;
    }
    InstanceConfig* found = config.getInstance(zstr(instance));
    if (found == nullptr || found->getSection(zstr(name), zstr(id)) == nullptr) {
      status = failure(inv.commandName(), describeInstance(instance) + " of " + describe(target) +
                                              " has no section " + inv.operands[1]);
      return false;
    }
    found->removeSection(zstr(name), zstr(id));
    return true;
  });
}

int runConfigCheck(const Invocation& inv) {
  const std::string& path = inv.operands[0];
  if (::access(path.c_str(), R_OK) != 0)
    return failure(inv.commandName(), "cannot read " + path + ": " + std::strerror(errno));

  AgentConfig config;
  if (!ZAV::ConfigParser::parseConfigFromFile(path.c_str(), &config))
    return failure(inv.commandName(), path + " is not a valid config data stream");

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
