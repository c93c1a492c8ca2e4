/*
 * Builds, deep-copies and frees a tree that describes configuration: an Agent is a ConfigType with
 * an id and a description, a ConfigType owns a linked list of sections, and a Section owns a
 * linked list of constants and properties besides its key property and labels. Optional parts are
 * raw owning pointers, null until set. The setters go through replace and the copy constructors
 * through copyOf, so a copy shares none of these objects with its source. Both lists keep a tail
 * pointer beside the head, and the two must change together.
 */
#include "meta.h"

#include <memory>

#include "internal/model.h"

namespace ZAV {

static_assert(sizeof(Property::TYPE) == 1, "a property's type is stored in one byte");

namespace {

// A heap copy of *p, or null for null.
template <class T>
T* copyOf(const T* p) {
  return p != nullptr ? new T(*p) : nullptr;
}

// Replaces the owned *slot by a copy of source. The copy is made first, so source may be the
// object that *slot holds.
template <class T>
void replace(T*& slot, const T& source) {
  // If this allocation or copy throws, the slot still holds its old object. A null slot needs no
  // special case, since deleting null does nothing.
  T* fresh = new T(source);
  delete slot;
  slot = fresh;
}

}  // namespace

NLSText::NLSText() {}
NLSText::NLSText(const NLSText& other) : defaultText(other.defaultText), msgKey(other.msgKey) {}
NLSText::~NLSText() {}

DescriptiveLabel::DescriptiveLabel() : label(nullptr), description(nullptr) {}

DescriptiveLabel::DescriptiveLabel(const DescriptiveLabel& other)
    : name(other.name), label(nullptr), description(nullptr) {
  // A constructor that throws gets no destructor call, so the first copy waits in a unique_ptr: if
  // copying the label then throws, the description copy is still freed.
  std::unique_ptr<NLSText> copiedDescription(copyOf(other.description));
  label = copyOf(other.label);
  description = copiedDescription.release();
}

DescriptiveLabel::~DescriptiveLabel() {
  delete label;
  delete description;
}

void DescriptiveLabel::setLabel(const NLSText& text) { replace(label, text); }
void DescriptiveLabel::setDescription(const NLSText& text) { replace(description, text); }

Value::Value() : label(nullptr) {}
Value::Value(const Value& other) : name(other.name), label(copyOf(other.label)) {}
Value::~Value() { delete label; }

Value& Value::operator=(const Value& other) {
  if (&other == this) return *this;
  NLSText* fresh = copyOf(other.label);
  name = other.name;
  delete label;
  label = fresh;
  return *this;
}

void Value::setLabel(const NLSText& text) { replace(label, text); }

MetaPropertyType::MetaPropertyType() {}
MetaPropertyType::MetaPropertyType(const MetaPropertyType&) {}
MetaPropertyType::~MetaPropertyType() {}
// The Section copy constructor picks the concrete class by this number: 0 here, 1 for Constant, 2
// for Property. Its static_cast is unchecked, so a further subclass must not return 1 or 2, and it
// is left out of copies until that constructor handles its number.
unsigned char MetaPropertyType::getMetaType() const { return 0; }

Constant::Constant() {}
Constant::Constant(const Constant& other)
    : MetaPropertyType(other), name(other.name), value(other.value) {}
Constant::~Constant() {}
unsigned char Constant::getMetaType() const { return 1; }

Property::Property()
    : type(TEXT), required(true), restrictedValues(nullptr), supportedPlatforms(nullptr) {}

Property::Property(const Property& other)
    : DescriptiveLabel(other),
      MetaPropertyType(other),
      type(other.type),
      required(other.required),
      defaultValue(other.defaultValue),
      restrictedValues(nullptr),
      supportedPlatforms(nullptr) {
  // The bases are destroyed by the language if this throws; the lists are not.
  try {
    restrictedValues = copyOf(other.restrictedValues);
    supportedPlatforms = copyOf(other.supportedPlatforms);
  } catch (...) {
    release();
    throw;
  }
}

Property::~Property() { release(); }

void Property::release() {
  delete restrictedValues;
  restrictedValues = nullptr;
  delete supportedPlatforms;
  supportedPlatforms = nullptr;
}

unsigned char Property::getMetaType() const { return 2; }

// Adding a value also changes the type: a property built as TEXT becomes RESTRICTED with its first
// value, whatever type was set before.
void Property::addRestrictedValue(const Value& value) {
  if (restrictedValues == nullptr) restrictedValues = new Array<Value>();
  type = RESTRICTED;
  appendGrowing(*restrictedValues, value);
}

void Property::addSupportedPlatforms(const String& platform) {
  if (supportedPlatforms == nullptr) supportedPlatforms = new Array<String>();
  appendGrowing(*supportedPlatforms, platform);
}

Section::Section()
    : keyProperty(nullptr),
      defaultInstanceSupported(false),
      properties(nullptr),
      sectionLabel(nullptr),
      idLabel(nullptr),
      idDescription(nullptr),
      repeatable(false),
      lastProperty(nullptr) {}

Section::Section(const Section& other)
    : DescriptiveLabel(other),
      keyProperty(nullptr),
      defaultInstanceSupported(other.defaultInstanceSupported),
      properties(nullptr),
      sectionLabel(nullptr),
      idLabel(nullptr),
      idDescription(nullptr),
      repeatable(other.repeatable),
      lastProperty(nullptr) {
  try {
    // The copied key property is an object of its own, not a pointer into the copied list.
    keyProperty = copyOf(other.keyProperty);
    // Appending in source order keeps the order of the items, and the copy gets its own nodes and
    // tail pointer.
    for (const MetaPropertyList* node = other.properties; node != nullptr; node = node->next) {
      const MetaPropertyType* item = node->metaProperty;
      // Only the two kinds of the model can be copied; anything else stays behind.
      if (item->getMetaType() == 1)
        addMetaPropertyType(new Constant(*static_cast<const Constant*>(item)));
      else if (item->getMetaType() == 2)
        addMetaPropertyType(new Property(*static_cast<const Property*>(item)));
    }
    sectionLabel = copyOf(other.sectionLabel);
    idLabel = copyOf(other.idLabel);
    idDescription = copyOf(other.idDescription);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so what was copied so far is
    // freed here. This works at any point because the initializer list set the owned pointers to
    // null first.
    release();
    throw;
  }
}

Section::~Section() { release(); }

void Section::release() {
  while (properties != nullptr) {
    MetaPropertyList* node = properties;
    // The next pointer is read before the node that holds it is deleted.
    properties = node->next;
    delete node->metaProperty;
    delete node;
  }
  // A stale tail would make a later append write into a freed node.
  lastProperty = nullptr;
  delete keyProperty;
  keyProperty = nullptr;
  delete sectionLabel;
  sectionLabel = nullptr;
  delete idLabel;
  idLabel = nullptr;
  delete idDescription;
  idDescription = nullptr;
}

// Takes ownership of item, even on failure: if the node cannot be allocated, the unique_ptr
// deletes item. With an empty list the node becomes the head; after that it is linked behind the
// tail, so adding A and then B gives A, B without walking the list.
void Section::addMetaPropertyType(MetaPropertyType* item) {
  if (item == nullptr) return;
  std::unique_ptr<MetaPropertyType> owned(item);
  MetaPropertyList* node = new MetaPropertyList{item, nullptr};
  owned.release();
  (lastProperty != nullptr ? lastProperty->next : properties) = node;
  lastProperty = node;
}

// Stores a copy, so the caller keeps its own object, unlike addMetaPropertyType, which takes over
// the pointer it is given.
void Section::addConstant(const Constant& constant) { addMetaPropertyType(new Constant(constant)); }

void Section::addProperty(const Property& property) { addMetaPropertyType(new Property(property)); }

void Section::setKeyProperty(const Property& property) { replace(keyProperty, property); }
void Section::setSectionLabel(const NLSText& text) { replace(sectionLabel, text); }
void Section::setIdLabel(const NLSText& text) { replace(idLabel, text); }
void Section::setIdDescription(const NLSText& text) { replace(idDescription, text); }

ConfigType::ConfigType() : sections(nullptr), lastSection(nullptr) {}

ConfigType::ConfigType(const ConfigType& other) : sections(nullptr), lastSection(nullptr) {
  try {
    for (const SectionList* node = other.sections; node != nullptr; node = node->next)
      addSection(new Section(*node->section));
  } catch (...) {
    release();
    throw;
  }
}

ConfigType::~ConfigType() { release(); }

void ConfigType::release() {
  while (sections != nullptr) {
    SectionList* node = sections;
    sections = node->next;
    delete node->section;
    delete node;
  }
  lastSection = nullptr;
}

// Owns section from the call on, as addMetaPropertyType does its item; null is ignored.
void ConfigType::addSection(Section* section) {
  if (section == nullptr) return;
  std::unique_ptr<Section> owned(section);
  SectionList* node = new SectionList{section, nullptr};
  owned.release();
  (lastSection != nullptr ? lastSection->next : sections) = node;
  lastSection = node;
}

// Searches in the order of adding, so of two sections with the same name the first is found. The
// result still belongs to this object and must not be deleted or used after it is gone; null means
// no match.
const Section* ConfigType::getSection(const String& name) const {
  for (const SectionList* node = sections; node != nullptr; node = node->next)
    if (node->section->getName() == name) return node->section;
  return nullptr;
}

Agent::Agent() : description(nullptr) {}
// If copying the description throws, the finished ConfigType base is destroyed by the language,
// which frees the copied sections.
Agent::Agent(const Agent& other)
    : ConfigType(other), id(other.id), description(copyOf(other.description)) {}
Agent::~Agent() {
  delete description;
  description = nullptr;
}

void Agent::setDescription(const NLSText& text) { replace(description, text); }

}  // namespace ZAV
