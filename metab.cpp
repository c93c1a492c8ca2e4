#include "metab.h"

#include <memory>

#include "internal/trace.h"

ZAV_TRACE_UNIT()

namespace ZAV {

namespace {

// How a builder step reports the format rule a document breaks: thrown by the step that finds it,
// caught only by MetaDataBuilder::buildAgent, which turns it into its one error line. A type of
// its own, so that nothing else thrown on the way can be taken for a broken rule.
struct FormatError {
  const char* message;  // a static text naming the rule
};

[[noreturn]] void fail(const char* message) { throw FormatError{message}; }

// The node as an element, or null when it is none.
DOMElement* asElement(DOMNode* node) {
  return node != nullptr && node->getNodeType() == DOMNode::ELEMENT_NODE
             ? static_cast<DOMElement*>(node)
             : nullptr;
}

bool isTrue(const String* attribute) { return attribute != nullptr && *attribute == "true"; }

void getElementText(DOMElement* element, String& text) {
  text = element->getElementText();
  text.trim();
}

// The first element of that name anywhere below element, or null. Asked for every property, so
// it makes no node list: the lists live as long as the document.
DOMElement* getChildElement(DOMElement* element, const char* name) {
  if (element == nullptr) return nullptr;
  return element->getFirstElementByTagName(name);
}

void setNLSText(DOMElement* element, NLSText& text) {
  const String* msgKey = element->getAttribute("msgKey");
  text.setMsgKey(msgKey != nullptr ? *msgKey : String());
  String defaultText;
  getElementText(element, defaultText);
  text.setDefaultText(defaultText);
}

void buildDescriptiveLabel(DOMElement* element, DescriptiveLabel* target) {
  ZAV_TRACE("buildDescriptiveLabel", TRACE_INTERNAL);
  if (element == nullptr || target == nullptr) return;
  if (DOMElement* label = getChildElement(element, "label")) {
    NLSText text;
    setNLSText(label, text);
    target->setLabel(text);
  }
  if (DOMElement* description = getChildElement(element, "description")) {
    NLSText text;
    setNLSText(description, text);
    target->setDescription(text);
  }
}

void buildConstant(DOMElement* element, Constant& constant) {
  if (element == nullptr) return;
  const String* name = element->getAttribute("name");
  if (name == nullptr) fail("<constant> requires the attribute name");
  const String* value = element->getAttribute("value");
  if (value == nullptr) fail("<constant> requires the attribute value");
  constant.setName(*name);
  constant.setValue(*value);
}

void setPropertyValues(Property& property, DOMElement* values) {
  if (values == nullptr) return;
  // Every child node counts, text and comments included: white space around a lone <value>
  // makes it pass.
  DOMNodeList* children = values->getChildren();
  if (children->getLength() < 2) fail("<values> needs at least two <value> elements");
  for (unsigned i = 0; i < children->getLength(); i++) {
    DOMElement* child = asElement(children->item(i));
    if (child == nullptr || child->getTagName() != "value") continue;
    const String* name = child->getAttribute("name");
    if (name == nullptr) fail("<value> requires the attribute name");
    Value value;
    value.setName(*name);
    DOMElement* label = getChildElement(child, "label");
    if (label == nullptr) fail("<value> requires element named <label>");
    NLSText text;
    setNLSText(label, text);
    value.setLabel(text);
    property.addRestrictedValue(value);
  }
}

void buildProperty(DOMElement* element, Property& property) {
  ZAV_TRACE("buildProperty", TRACE_INTERNAL);
  if (element == nullptr) return;
  buildDescriptiveLabel(element, &property);

  const String* name = element->getAttribute("name");
  if (name == nullptr) fail("<property> requires the attribute name");
  property.setName(*name);

  const String* type = element->getAttribute("type");
  if (type == nullptr) fail("<property> requires the attribute type");
  if (*type == "numeric")
    property.setType(Property::NUMERIC);
  else if (*type == "password")
    property.setType(Property::PASSWORD);
  else if (*type == "restricted")
    property.setType(Property::RESTRICTED);
  else
    property.setType(Property::TEXT);

  property.setIsRequired(isTrue(element->getAttribute("required")));
  const String* defaultValue = element->getAttribute("defaultValue");
  property.setDefaultValue(defaultValue != nullptr ? *defaultValue : String());

  if (DOMElement* values = getChildElement(element, "values")) setPropertyValues(property, values);

  if (DOMElement* platforms = getChildElement(element, "platforms")) {
    DOMNodeList* children = platforms->getChildren();
    for (unsigned i = 0; i < children->getLength(); i++) {
      DOMElement* arch = asElement(children->item(i));
      if (arch == nullptr || arch->getTagName() != "arch") continue;
      const String* archName = arch->getAttribute("name");
      if (archName == nullptr) fail("<arch> requires the attribute name");
      property.addSupportedPlatforms(*archName);
    }
  }
}

void buildRepeatableSection(DOMElement* element, Section* section) {
  DOMElement* sectionLabel = getChildElement(element, "sectionLabel");
  if (sectionLabel == nullptr) fail("<repeatable> requires element <sectionLabel>");
  NLSText text;
  setNLSText(sectionLabel, text);
  section->setSectionLabel(text);

  DOMElement* idLabel = getChildElement(element, "idLabel");
  if (idLabel == nullptr) fail("<repeatable> requires element <idLabel>");
  setNLSText(idLabel, text);
  section->setIdLabel(text);

  if (DOMElement* idDescription = getChildElement(element, "idDescription")) {
    NLSText description;
    setNLSText(idDescription, description);
    section->setIdDescription(description);
  }
}

// A new Section built from a "section" element, for the caller to own; null for null.
Section* getConfigSection(DOMElement* element) {
  ZAV_TRACE("getConfigSection", TRACE_INTERNAL);
  if (element == nullptr) return nullptr;
  std::unique_ptr<Section> section(new Section);

  const String* name = element->getAttribute("name");
  if (name == nullptr) fail("<section> requires the attribute name");
  section->setName(*name);
  buildDescriptiveLabel(element, section.get());

  DOMNodeList* children = element->getChildren();
  for (unsigned i = 0; i < children->getLength(); i++) {
    DOMElement* child = asElement(children->item(i));
    if (child == nullptr) continue;
    const String& tag = child->getTagName();
    if (tag == "constant") {
      Constant constant;
      buildConstant(child, constant);
      section->addConstant(constant);
    } else if (tag == "property") {
      Property property;
      buildProperty(child, property);
      section->addProperty(property);
    } else if (tag == "keyProperty") {
      Property property;
      buildProperty(child, property);
      section->setKeyProperty(property);
      section->setSupportsDefaultInstance(isTrue(child->getAttribute("allowDefaultInstance")));
    } else if (tag == "label") {
      NLSText text;
      setNLSText(child, text);
      section->setSectionLabel(text);
    } else if (tag == "repeatable") {
      buildRepeatableSection(child, section.get());
      // Recorded here: the section label alone cannot tell, a plain <label> sets it too.
      section->setRepeatable(true);
    }
  }
  return section.release();
}

}  // namespace

MetaDataBuilder::MetaDataBuilder(const DOMElement* documentRoot) : root(documentRoot) {}
MetaDataBuilder::MetaDataBuilder(const MetaDataBuilder& other) : root(other.root) {}
MetaDataBuilder::~MetaDataBuilder() {}

bool MetaDataBuilder::buildAgent(Agent& agent) {
  ZAV_TRACE("MetaDataBuilder::buildAgent", TRACE_API);
  try {
    // An empty document holds no id, so it breaks the first rule like any other without one.
    DOMNodeList* ids = root != nullptr ? root->getElementsByTagName("id") : nullptr;
    if (ids == nullptr || ids->getLength() != 1)
      fail("Document root requires exactly one element <id>");
    String id;
    getElementText(asElement(ids->item(0)), id);
    agent.setId(id);

    DOMNodeList* descriptions = root->getElementsByTagName("productDescription");
    if (descriptions->getLength() == 1) {
      NLSText description;
      setNLSText(asElement(descriptions->item(0)), description);
      agent.setDescription(description);
    }

    DOMNodeList* sections = root->getElementsByTagName("section");
    for (unsigned i = 0; i < sections->getLength(); i++) {
      DOMElement* element = asElement(sections->item(i));
      if (element == nullptr) continue;
      std::unique_ptr<Section> section(getConfigSection(element));
      if (section) agent.addSection(section.release());
    }
  } catch (const FormatError& error) {
    ZAV_ERROR("XML does not conform to AgentConfig.xsd schema: %s", error.message);
    return false;
  }
  return true;
}

}  // namespace ZAV
