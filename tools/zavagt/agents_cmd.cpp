// agents: the agents installed in the install home, as the library finds them, each with its
// description, the descriptor it loads and its configuration file on this host.
#include "agtctx.h"
#include "checks.h"
#include "commands.h"
#include "meta.h"
#include "metap.h"

namespace zavagt {

int runAgents(const Invocation& inv) {
  const ZAV::String home = installHome();
  ZAV::Array<ZAV::String> codes;
  if (!ZAV::AgentContext::installedAgents(home, codes))
    return failure(inv, "could not list the agents of the install home");
  Json agents = Json::array();
  std::string text;
  for (unsigned i = 0; i < codes.getSize(); i++) {
    ZAV::AgentContext context(home, codes[i], ZAV::String());
    ZAV::String descriptor;
    context.descriptorPath(descriptor);
    const std::string file = str(context.configFilePath());
    const bool exists = ZAV::Util::pathExists(zstr(file));
    // A descriptor that does not load still names an installed agent; its description is then
    // unknown, and its error lines say why.
    Json description = nullptr;
    ZAV::Agent agent;
    if (ZAV::AgentFactory::buildAgent(descriptor, agent) == 0 && agent.getDescription())
      description = str(agent.getDescription()->getDefaultText());
    Json item = Json::object();
    item["productCode"] = str(codes[i]);
    item["description"] = description;
    item["descriptor"] = str(descriptor);
    item["configFile"] = file;
    item["configFileExists"] = exists;
    agents.push_back(item);
    text += str(codes[i]) + "\t" +
            (description.is_null() ? std::string("-") : description.get<std::string>()) + "\t" +
            str(descriptor) + "\t" + file + (exists ? "" : " (none yet)") + "\n";
  }
  if (inv.json) {
    Json result = Json::object();
    result["agents"] = agents;
    printJson(result);
  } else {
    printText(text);
  }
  return EXIT_OK;
}

}  // namespace zavagt
