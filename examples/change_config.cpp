// Sets one entry of one section of an agent's default instance, in the agent's configuration
// file under an install home.
//
//   change_config INSTALL_HOME PRODUCT_CODE SECTION KEY VALUE
//
// Prints "saved FILE" or "unchanged FILE", and on standard error each finding of the agent's
// metadata that the change adds; or the reason, and exits with 1.
#include <iostream>

#include "acfg.h"
#include "agtctx.h"
#include "vtb.h"

using namespace ZAV;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: change_config INSTALL_HOME PRODUCT_CODE SECTION KEY VALUE\n";
    return 2;
  }
  TRC1_SetFlags(0);  // no trace output: the result keeps the reason
  // The context builds every path from the home it is given; nothing process-wide is set, so one
  // program may serve several homes at once.
  AgentContext agent(argv[1], argv[2], String());

  // The change gets the configuration as the file holds it, read under the file's lock, so that
  // another program changing the same file at the same time loses nothing. An agent whose file
  // was never written starts from an empty configuration.
  ChangeOptions options;
  // Like an editor, this example saves what it is told even when the metadata refuses it, and
  // shows why; without force such a change is Refused and nothing is written.
  options.force = true;
  ChangeResult result = agent.change(
      [&](AgentConfig& config) {
        // createInstance and addSection hand out pointers that config owns.
        InstanceConfig* instance = config.createInstance("");
        ConfigSection* section = instance->getSection(String(argv[3]), String());
        if (section == nullptr) section = instance->addSection(argv[3]);
        section->writeEntry(argv[4], argv[5]);
        return true;  // false: decline, nothing is saved
      },
      options);

  for (unsigned i = 0; i < result.added.getSize(); i++) {
    const ConfigFinding& f = result.added[i];
    std::cerr << (f.severity == ConfigFinding::ERROR ? "error " : "warning ") << f.code << ": "
              << f.message.c_str() << "\n";
  }
  const String path = agent.configFilePath();
  switch (result.status) {
    case ChangeStatus::Changed:
      std::cout << "saved " << path.c_str() << "\n";
      return 0;
    case ChangeStatus::Unchanged:
      std::cout << "unchanged " << path.c_str() << "\n";
      return 0;
    default:
      // Failed: the error says why (Declined and Refused cannot happen with this change and force).
      std::cerr << "cannot change the configuration: " << result.error.message.c_str() << "\n";
      return 1;
  }
}
