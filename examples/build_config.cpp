// Builds an agent configuration in memory, copies it, looks parts of it up and prints it.
#include <cstdio>

#include "acfg.h"

using namespace ZAV;

// Goes through instances by name, sections by position and entries by key. The pointers are used
// unchecked because the names and positions come from the same configuration.
static void print(const AgentConfig& config) {
  Array<String> instances = config.getInstanceNames();
  for (unsigned i = 0; i < instances.getSize(); i++) {
    InstanceConfig* instance = config.getInstance(instances[i]);
    // The cast is needed because c_str() returns an object, which printf's variable arguments
    // would not convert.
    std::printf("instance \"%s\"\n", (const char*)instances[i].c_str());
    for (unsigned s = 0; s < instance->getNumSections(); s++) {
      ConfigSection* section = instance->getSection(s);
      std::printf("  section %s", (const char*)section->getName().c_str());
      if (!section->getID().empty()) std::printf(" (id %s)", (const char*)section->getID().c_str());
      std::printf("\n");
      Array<String> keys = section->getEntryNames();
      for (unsigned k = 0; k < keys.getSize(); k++) {
        String value;
        section->getEntryValue(keys[k], value);
        std::printf("    %s = %s\n", (const char*)keys[k].c_str(), (const char*)value.c_str());
      }
    }
  }
}

int main() {
  AgentConfig config;
  // The empty name stands for the default instance. The configuration owns the returned pointers,
  // so nothing is deleted here.
  InstanceConfig* def = config.createInstance("");
  ConfigSection* basic = def->addSection("basic");
  basic->writeEntry("HOSTNAME", "zhost");
  basic->writeEntry("PORTNUMBER", "1918");
  InstanceConfig* db1 = config.createInstance("db1");
  ConfigSection* db = db1->addSection("db");
  db->setID("A");
  db->writeEntry("port", "5432");
  db1->addSection("_UNIX_STARTUP_")->writeEntry("ulimit", "unlimited");

  AgentConfig copy(config);
  // Finds the section by its name and the ID set above. Printing both configurations afterwards
  // would reveal a copy that shares its sections.
  copy.getInstance("db1")->getSection("db", "A")->writeEntry("port", "5433");

  std::printf("== configuration\n");
  print(config);
  std::printf("== copy, with one port changed\n");
  print(copy);
  std::printf("== look-ups\n");
  // Compares addresses, so the look-up has to return the very section added above, not one with
  // equal content.
  std::printf("default instance basic section: %s\n",
              config.getInstance("")->getBasicSection() == basic ? "found" : "missing");
  std::printf("db1 start-up section: %s\n",
              config.getInstance("db1")->getStartUpSection() ? "found" : "missing");
  return 0;
}
