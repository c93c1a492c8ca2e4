// Reads an agent's configuration under an install home, sets one entry of one section of the
// default instance, and saves it.
//
//   change_config INSTALL_HOME PRODUCT_CODE SECTION KEY VALUE
//
// Prints the file saved, or the reason and exits with 1.
#include <iostream>

#include "acfg.h"
#include "agt_cfg/cfgwr.h"
#include "cfgp.h"
#include "vtb.h"

using namespace ZAV;

int fail(const char* what) {
  std::cerr << what << ": " << TRC1_LastError() << "\n";
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: change_config INSTALL_HOME PRODUCT_CODE SECTION KEY VALUE\n";
    return 2;
  }
  TRC1_SetFlags(0);                 // no trace output: the last error keeps the reason
  Util::setMorvexHomeDir(argv[1]);  // this process's install home, ahead of $MORVEXHOME
  const String productCode(argv[2]), noSuffix;

  String path;
  if (!ConfigParser::getConfigFilePath(productCode, noSuffix, path)) return fail("no file name");

  // updateConfig holds the file's lock from the read to the save, so that another program
  // changing the same file at the same time loses nothing. An agent whose file was never written
  // starts from an empty configuration.
  ConfigWriter writer(true);  // true: "basic" and the start-up sections are written too
  bool saved = writer.updateConfig(productCode, noSuffix, [&](AgentConfig& config, bool) {
    // createInstance and addSection hand out pointers that config owns.
    InstanceConfig* instance = config.createInstance("");
    ConfigSection* section = instance->getSection(String(argv[3]), String());
    if (section == nullptr) section = instance->addSection(argv[3]);
    section->writeEntry(argv[4], argv[5]);
    return true;  // false: give up, nothing is saved
  });
  if (!saved) return fail("cannot change the configuration");
  std::cout << "saved " << path << "\n";
  return 0;
}
