// Reads a config data stream from a file and prints its instances, sections and entries.
//
//   read_stream FILE
//
// Prints the reason and exits with 1 when the file cannot be read or is not a config data stream.
#include <fstream>
#include <iostream>
#include <sstream>

#include "acfg.h"
#include "cfgp.h"
#include "vtb.h"

using namespace ZAV;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: read_stream FILE\n";
    return 2;
  }
  // The reason of a failure is kept as the last error, so the trace output can stay off.
  TRC1_SetFlags(0);

  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << argv[1] << ": cannot be read\n";
    return 1;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  AgentConfig config;  // ours; the parser only adds to it
  if (!ConfigParser::parseConfigFromStream(String(bytes.str()), &config)) {
    std::cerr << argv[1] << ": " << TRC1_LastError() << "\n";
    return 1;
  }

  Array<String> names = config.getInstanceNames();
  for (unsigned i = 0; i < names.getSize(); i++) {
    // Pointers from look-ups stay owned by config.
    InstanceConfig* instance = config.getInstance(names[i]);
    std::cout << "instance \"" << names[i] << "\"\n";
    for (unsigned s = 0; s < instance->getNumSections(); s++) {
      ConfigSection* section = instance->getSection(s);
      std::cout << "  section " << section->getName();
      if (!section->getID().empty()) std::cout << " (id " << section->getID() << ")";
      std::cout << "\n";
      Array<String> keys = section->getEntryNames();
      for (unsigned k = 0; k < keys.getSize(); k++) {
        String value;
        section->getEntryValue(keys[k], value);
        std::cout << "    " << keys[k] << " = " << value << "\n";
      }
    }
  }
  return 0;
}
