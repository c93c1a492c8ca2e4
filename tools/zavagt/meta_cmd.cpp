// meta: the agent's metadata, as read from its latest deployment descriptor.
#include "agtctx.h"
#include "cfgp.h"
#include "checks.h"
#include "commands.h"
#include "meta.h"
#include "metap.h"

namespace zavagt {

namespace {

using ZAV::Array;
using ZAV::Constant;
using ZAV::MetaPropertyList;
using ZAV::NLSText;
using ZAV::Property;
using ZAV::Section;
using ZAV::SectionList;
using ZAV::String;

// A type with no case of its own falls to "text", so the JSON and the text output both have a word
// for every property.
const char* typeName(unsigned char type) {
  switch (type) {
    case Property::NUMERIC:
      return "numeric";
    case Property::PASSWORD:
      return "password";
    case Property::RESTRICTED:
      return "restricted";
    default:
      return "text";
  }
}

// A section's items, split by kind, each in list order.
struct Items {
  std::vector<const Constant*> constants;
  std::vector<const Property*> properties;
};

// Walks the section's list once and sorts each entry by its getMetaType() code: 1 goes to
// constants, 2 to properties, and other codes are dropped. The code alone justifies the
// static_casts, so a new kind needs its own case here. The pointers are borrowed from the section,
// so the result must not outlive the agent that was loaded.
Items itemsOf(const Section& section) {
  Items items;
  for (const MetaPropertyList* node = section.getProperties(); node; node = node->next) {
    // A node may carry no item; it is skipped before getMetaType() is called through the pointer.
    if (node->metaProperty == nullptr) continue;
    switch (node->metaProperty->getMetaType()) {
      case 1:
        items.constants.push_back(static_cast<const Constant*>(node->metaProperty));
        break;
      case 2:
        items.properties.push_back(static_cast<const Property*>(node->metaProperty));
        break;
      default:
        break;
    }
  }
  return items;
}

// An absent text gives a null instead of an object with empty strings, so a reader of the JSON can
// tell a missing label from an empty one.
Json textJson(const NLSText* text) {
  if (text == nullptr) return nullptr;
  Json result = Json::object();
  result["text"] = str(text->getDefaultText());
  result["msgKey"] = str(text->getMsgKey());
  return result;
}

// secret: whether the library makes the property's values secrets (AgentContext::isSecret).
Json propertyJson(const Property& p, bool secret) {
  Json result = Json::object();
  result["name"] = str(p.getName());
  result["type"] = typeName(p.getType());
  result["required"] = p.isRequired();
  result["secret"] = secret;
  result["default"] = str(p.getDefaultValue());
  result["label"] = textJson(p.getLabel());
  result["description"] = textJson(p.getDescription());
  Json values = Json::array();
  // With no list, values keeps the empty array it started with, so the field is an array in either
  // case; platforms below works the same way.
  if (const Array<ZAV::Value>* list = p.getRestrictedValues()) {
    for (unsigned i = 0; i < list->getSize(); i++) {
      Json value = Json::object();
      value["name"] = str((*list)[i].getName());
      value["label"] = textJson((*list)[i].getLabel());
      values.push_back(value);
    }
  }
  result["values"] = values;
  Json platforms = Json::array();
  if (const Array<String>* list = p.getSupportedPlatforms())
    for (unsigned i = 0; i < list->getSize(); i++) platforms.push_back(str((*list)[i]));
  result["platforms"] = platforms;
  return result;
}

// Builds one object per section, in the agent's order. Constants and properties go into separate
// arrays, so their order relative to each other is not carried over. The context serves only to
// answer isSecret, which is asked with the section name and the property name together.
Json agentJson(const ZAV::Agent& agent, const std::string& descriptor,
               const ZAV::AgentContext& context) {
  Json sections = Json::array();
  for (const SectionList* node = agent.getSections(); node; node = node->next) {
    const Section& s = *node->section;
    Items items = itemsOf(s);
    Json section = Json::object();
    section["name"] = str(s.getName());
    section["label"] = textJson(s.getLabel());
    section["description"] = textJson(s.getDescription());
    section["repeatable"] = s.isRepeatable();
    // A plain <label> sets the section label too; it labels the occurrences only when the
    // section is repeatable.
    section["sectionLabel"] = s.isRepeatable() ? textJson(s.getSectionLabel()) : Json();
    section["idLabel"] = textJson(s.getIdLabel());
    section["idDescription"] = textJson(s.getIdDescription());
    section["supportsDefaultInstance"] = s.supportsDefaultInstance();
    // A section without a key property gets an empty Json here. One that has it is described by
    // the same propertyJson as ordinary properties, so both have the same fields.
    const Property* key = s.getKeyProperty();
    section["keyProperty"] =
        key ? propertyJson(*key, context.isSecret(s.getName(), key->getName())) : Json();
    Json constants = Json::array();
    for (const Constant* c : items.constants) {
      Json constant = Json::object();
      constant["name"] = str(c->getName());
      constant["value"] = str(c->getValue());
      constants.push_back(constant);
    }
    section["constants"] = constants;
    Json properties = Json::array();
    for (const Property* p : items.properties)
      properties.push_back(propertyJson(*p, context.isSecret(s.getName(), p->getName())));
    section["properties"] = properties;
    sections.push_back(section);
  }
  Json result = Json::object();
  result["descriptor"] = descriptor;
  result["id"] = str(agent.getId());
  result["description"] = textJson(agent.getDescription());
  result["sections"] = sections;
  return result;
}

// Writes nothing for an absent text, which lets callers pass optional texts unchecked. With indent
// of two spaces, what "label" and the text "Server", it appends "  label: Server" and a newline.
void textLine(std::string& out, const char* indent, const char* what, const NLSText* text) {
  if (text != nullptr)
    out += std::string(indent) + what + ": " + str(text->getDefaultText()) + "\n";
}

// Shared by key and ordinary properties; what is the leading word. A required numeric property
// named port with default 80 starts with: property port: numeric, required, default "80". Labels,
// values and platforms follow, indented two spaces deeper.
void propertyText(std::string& out, const char* what, const Property& p) {
  out += std::string("  ") + what + " " + str(p.getName()) + ": " + typeName(p.getType()) +
         (p.isRequired() ? ", required" : ", optional");
  // An empty default is left out here, while propertyJson writes the field regardless.
  if (!p.getDefaultValue().empty()) out += ", default \"" + str(p.getDefaultValue()) + "\"";
  out += "\n";
  textLine(out, "    ", "label", p.getLabel());
  textLine(out, "    ", "description", p.getDescription());
  if (const Array<ZAV::Value>* list = p.getRestrictedValues()) {
    for (unsigned i = 0; i < list->getSize(); i++) {
      const ZAV::Value& v = (*list)[i];
      out += "    value " + str(v.getName());
      if (v.getLabel() != nullptr) out += ": " + str(v.getLabel()->getDefaultText());
      out += "\n";
    }
  }
  if (const Array<String>* list = p.getSupportedPlatforms()) {
    out += "    platforms:";
    // The first entry is preceded by a space and later ones by a comma and a space, so a and b
    // give "platforms: a, b".
    for (unsigned i = 0; i < list->getSize(); i++) out += (i ? ", " : " ") + str((*list)[i]);
    out += "\n";
  }
}

// Appends to a single string in reading order: the agent's header, then for each section its
// labels, key property, constants and properties. It takes no context, so unlike the JSON it does
// not mark secret properties.
std::string agentText(const ZAV::Agent& agent, const std::string& descriptor) {
  std::string out = "descriptor: " + descriptor + "\n";
  out += "agent: " + str(agent.getId()) + "\n";
  textLine(out, "", "description", agent.getDescription());
  for (const SectionList* node = agent.getSections(); node; node = node->next) {
    const Section& s = *node->section;
    out += "\nsection " + str(s.getName()) + "\n";
    textLine(out, "  ", "label", s.getLabel());
    textLine(out, "  ", "description", s.getDescription());
    // An id label selects the layout in which the section label is shown as "repeatable". Without
    // one, the section label gets a line only if the section has no label or the two default texts
    // differ.
    if (s.getIdLabel() != nullptr) {
      textLine(out, "  ", "repeatable", s.getSectionLabel());
      textLine(out, "  ", "id label", s.getIdLabel());
      textLine(out, "  ", "id description", s.getIdDescription());
    } else if (s.getSectionLabel() != nullptr &&
               (s.getLabel() == nullptr ||
                s.getLabel()->getDefaultText() != s.getSectionLabel()->getDefaultText())) {
      // A section's <label> child is both its label and its section label: show it once.
      textLine(out, "  ", "section label", s.getSectionLabel());
    }
    // The default instance line is tied to the key property, so a section without one shows
    // neither.
    if (const Property* key = s.getKeyProperty()) {
      propertyText(out, "key property", *key);
      out += std::string("    default instance: ") +
             (s.supportsDefaultInstance() ? "allowed" : "not allowed") + "\n";
    }
    Items items = itemsOf(s);
    for (const Constant* c : items.constants)
      out += "  constant " + str(c->getName()) + " = " + str(c->getValue()) + "\n";
    for (const Property* p : items.properties) propertyText(out, "property", *p);
  }
  return out;
}

}  // namespace

// Works in three steps: name the descriptor, load the agent from it, print it in one of two forms.
// The caller must have made sure that there is at least one operand, since operands[0] is read at
// once.
int runMeta(const Invocation& inv) {
  const std::string& productCode = inv.operands[0];
  // Rejected before the code reaches any library call or file lookup.
  if (!isWord(productCode)) return usageError(inv, "not a product code: " + productCode);

  // Which descriptor the library will choose, so that the result (or the failure) can name it.
  String dir, file;
  // Must come first: the directory it fills in is an input of getAgentMetaFile.
  ZAV::Util::getMorvexConfigDir(dir);
  ZAV::AgentFactory::getAgentMetaFile(dir, zstr(productCode), file);
  // The two parts are joined as they are, with nothing put between them. An empty file name leaves
  // descriptor empty, and the failure message below then omits its "from" part.
  std::string descriptor = file.empty() ? std::string() : str(dir) + str(file);

  ZAV::Agent agent;
  if (!ZAV::ConfigParser::getAgentMetaData(zstr(productCode), agent)) {
    std::string message = "could not load the metadata of " + productCode;
    if (!descriptor.empty()) message += " from " + descriptor;
    return failure(inv, message);
  }
  if (inv.json) {
    // Built only for JSON, the one form that reports whether a property is secret.
    ZAV::AgentContext context(installHome(), zstr(productCode), String());
    printJson(agentJson(agent, descriptor, context));
  } else {
    printText(agentText(agent, descriptor));
  }
  return EXIT_OK;
}

}  // namespace zavagt
