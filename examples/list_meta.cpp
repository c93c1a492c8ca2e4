// Loads an agent's metadata from its latest deployment descriptor under an install home and lists
// its sections, constants and properties.
//
//   list_meta INSTALL_HOME PRODUCT_CODE
#include <iostream>

#include "cfgp.h"
#include "meta.h"
#include "vtb.h"

using namespace ZAV;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: list_meta INSTALL_HOME PRODUCT_CODE\n";
    return 2;
  }
  TRC1_SetFlags(0);
  Util::setMorvexHomeDir(argv[1]);

  Agent agent;  // ours; it owns every section, item and text reached from it
  if (!ConfigParser::getAgentMetaData(argv[2], agent)) {
    std::cerr << "cannot load the metadata: " << TRC1_LastError() << "\n";
    return 1;
  }
  std::cout << "agent " << agent.getId() << "\n";
  for (const SectionList* node = agent.getSections(); node != nullptr; node = node->next) {
    const Section* section = node->section;
    std::cout << "section " << section->getName();
    if (section->isRepeatable()) std::cout << " (repeatable)";
    if (const Property* key = section->getKeyProperty()) std::cout << " key " << key->getName();
    std::cout << "\n";
    for (const MetaPropertyList* item = section->getProperties(); item; item = item->next) {
      // Items are told apart by their kind: 1 a constant, 2 a property.
      if (item->metaProperty->getMetaType() == 1) {
        const auto* constant = static_cast<const Constant*>(item->metaProperty);
        std::cout << "  constant " << constant->getName() << " = " << constant->getValue() << "\n";
      } else if (item->metaProperty->getMetaType() == 2) {
        const auto* property = static_cast<const Property*>(item->metaProperty);
        std::cout << "  property " << property->getName()
                  << (property->isRequired() ? " (required)" : " (optional)");
        if (!property->getDefaultValue().empty())
          std::cout << " default " << property->getDefaultValue();
        std::cout << "\n";
      }
    }
  }
  return 0;
}
