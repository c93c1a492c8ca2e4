// The agent metadata: what can be configured for one agent type.
//
// An Agent is a ConfigType (an ordered list of Sections) with an id and a product description. A
// Section is a named DescriptiveLabel holding an ordered list of items, each a Constant or a
// Property, plus an optional key property and the texts of a repeatable section. Every object
// owns what it points to: a pointer field is null ("not set") or a heap object this object made
// from a copy of the caller's argument, released when it is replaced and when the object dies.
// Getters of owned parts hand out the stored pointer, which stays owned. Copy constructors copy
// deeply and share nothing; only Value can be assigned. Nothing here does I/O or traces.
#ifndef META_H
#define META_H

#include "arryi.h"
#include "zav.h"
#include "zavagt_export.h"

namespace ZAV {

// A user-visible text: a message key with the default text shown when the key is not looked up.
class ZAVAGT_EXPORT NLSText {
 public:
  NLSText();
  NLSText(const NLSText& other);
  NLSText& operator=(const NLSText&) = delete;
  virtual ~NLSText();

  String getDefaultText() const { return defaultText; }
  void setDefaultText(const String& text) { defaultText = text; }
  String getMsgKey() const { return msgKey; }
  void setMsgKey(const String& key) { msgKey = key; }

 private:
  String defaultText;
  String msgKey;
};

// A named thing with an optional label and an optional description.
class ZAVAGT_EXPORT DescriptiveLabel {
 public:
  DescriptiveLabel();
  DescriptiveLabel(const DescriptiveLabel& other);
  DescriptiveLabel& operator=(const DescriptiveLabel&) = delete;
  virtual ~DescriptiveLabel();

  String getName() const { return name; }
  void setName(const String& newName) { name = newName; }
  // The stored label, or null when none was set.
  NLSText* getLabel() const { return label; }
  // Stores a copy of text in place of the current label; text may be the current label itself.
  void setLabel(const NLSText& text);
  // The stored description, or null when none was set.
  NLSText* getDescription() const { return description; }
  // As setLabel, for the description.
  void setDescription(const NLSText& text);

 private:
  String name;
  NLSText* label;
  NLSText* description;
};

// One allowed value of a restricted property: the value as a configuration stores it, and the
// text shown for it.
class ZAVAGT_EXPORT Value {
 public:
  Value();
  Value(const Value& other);
  // Takes other's name and a copy of its label (none when other has none); assigning a value to
  // itself changes nothing.
  Value& operator=(const Value& other);
  virtual ~Value();

  String getName() const { return name; }
  void setName(const String& newName) { name = newName; }
  // The stored label, or null.
  NLSText* getLabel() const { return label; }
  // As DescriptiveLabel::setLabel.
  void setLabel(const NLSText& text);

 private:
  String name;
  NLSText* label;
};

// The common base of a section's items. getMetaType() tells the kinds apart: 0 for a bare
// MetaPropertyType, 1 for a Constant, 2 for a Property. A Property is held through this base, so
// convert with static_cast or dynamic_cast, never by reinterpreting the pointer.
class ZAVAGT_EXPORT MetaPropertyType {
 public:
  MetaPropertyType();
  MetaPropertyType(const MetaPropertyType& other);
  MetaPropertyType& operator=(const MetaPropertyType&) = delete;
  virtual ~MetaPropertyType();

  virtual unsigned char getMetaType() const;
};

// A configuration key whose value the descriptor fixes; always required in a configuration.
class ZAVAGT_EXPORT Constant : public MetaPropertyType {
 public:
  Constant();
  Constant(const Constant& other);
  Constant& operator=(const Constant&) = delete;
  ~Constant() override;

  unsigned char getMetaType() const override;  // 1

  String getName() const { return name; }
  void setName(const String& newName) { name = newName; }
  String getValue() const { return value; }
  void setValue(const String& newValue) { value = newValue; }

 private:
  String name;
  String value;
};

// One configuration key: its name (the DescriptiveLabel name), optional label and description,
// the kind of its value, whether it is required, its default, its allowed values and the
// platforms it applies to. A new Property is TEXT, required, with an empty default and neither
// list (both getters return null until the first add).
class ZAVAGT_EXPORT Property : public DescriptiveLabel, public MetaPropertyType {
 public:
  enum TYPE : unsigned char { TEXT = 0, NUMERIC = 1, PASSWORD = 2, RESTRICTED = 3 };

  Property();
  Property(const Property& other);
  Property& operator=(const Property&) = delete;
  ~Property() override;

  unsigned char getMetaType() const override;  // 2

  void setType(TYPE newType) { type = newType; }
  unsigned char getType() const { return type; }
  bool isRequired() const { return required; }
  void setIsRequired(bool isRequired) { required = isRequired; }
  String getDefaultValue() const { return defaultValue; }
  void setDefaultValue(const String& newValue) { defaultValue = newValue; }

  // The allowed values in the order they were added, or null when there are none.
  Array<Value>* getRestrictedValues() const { return restrictedValues; }
  // Appends a copy of value (duplicates kept) and makes the property RESTRICTED, whatever its
  // type was.
  void addRestrictedValue(const Value& value);
  // The platform names in the order they were added, or null when none were.
  Array<String>* getSupportedPlatforms() const { return supportedPlatforms; }
  // Appends one platform name.
  void addSupportedPlatforms(const String& platform);

 private:
  void release();

  TYPE type;
  bool required;
  String defaultValue;
  Array<Value>* restrictedValues;
  Array<String>* supportedPlatforms;
};

// One node of a section's item list. The section owns the item and the node; the node itself
// releases nothing.
struct ZAVAGT_EXPORT MetaPropertyList {
  MetaPropertyType* metaProperty;  // a Constant, or the MetaPropertyType part of a Property
  MetaPropertyList* next;          // null at the end
};

// A configuration section: its name, label and description (the DescriptiveLabel part), its items
// in insertion order, an optional key property (never one of the items), whether it allows a
// default instance, and for a repeatable section the section label and the id's label and
// description. Everything starts unset and false.
class ZAVAGT_EXPORT Section : public DescriptiveLabel {
 public:
  Section();
  Section(const Section& other);
  Section& operator=(const Section&) = delete;
  ~Section() override;

  // The first item node, or null when the section has no items. Walk it through next; tell the
  // kinds apart with getMetaType() and convert through the class hierarchy.
  const MetaPropertyList* getProperties() const { return properties; }
  // Appends item; the section owns it from the call on (also when the call fails for lack of
  // memory). A null item is ignored.
  void addMetaPropertyType(MetaPropertyType* item);
  // Append a heap copy of the argument.
  void addConstant(const Constant& constant);
  void addProperty(const Property& property);

  // The key property, or null.
  Property* getKeyProperty() const { return keyProperty; }
  // Stores a copy in place of the current key property.
  void setKeyProperty(const Property& property);

  // The label of a repeatable section as a whole, the label and the description of the id of
  // its occurrences; each null until set, each setter storing a copy in place of the current one.
  NLSText* getSectionLabel() const { return sectionLabel; }
  void setSectionLabel(const NLSText& text);
  NLSText* getIdLabel() const { return idLabel; }
  void setIdLabel(const NLSText& text);
  NLSText* getIdDescription() const { return idDescription; }
  void setIdDescription(const NLSText& text);

  bool supportsDefaultInstance() const { return defaultInstanceSupported; }
  void setSupportsDefaultInstance(bool supports) { defaultInstanceSupported = supports; }

  // Whether the descriptor marks the section repeatable (a <repeatable> element): a
  // configuration may then hold several occurrences of it, told apart by their IDs. Ask this
  // rather than getSectionLabel(), which a plain <label> of the section sets as well.
  bool isRepeatable() const { return repeatable; }
  void setRepeatable(bool isRepeatable) { repeatable = isRepeatable; }

 private:
  void release();

  Property* keyProperty;
  bool defaultInstanceSupported;
  MetaPropertyList* properties;
  NLSText* sectionLabel;
  NLSText* idLabel;
  NLSText* idDescription;
  bool repeatable;
  // The last node of properties (null when it is empty), so that appending does not walk the
  // list.
  MetaPropertyList* lastProperty;
};

// One node of a config type's section list. The config type owns the section and the node.
struct ZAVAGT_EXPORT SectionList {
  Section* section;
  SectionList* next;  // null at the end
};

// An ordered set of sections; names are not checked for repeats.
class ZAVAGT_EXPORT ConfigType {
 public:
  ConfigType();
  ConfigType(const ConfigType& other);
  ConfigType& operator=(const ConfigType&) = delete;
  virtual ~ConfigType();

  // Appends section; the config type owns it from the call on (also when the call fails for
  // lack of memory). A null section is ignored.
  void addSection(Section* section);
  // The first section node, or null when there are none.
  const SectionList* getSections() const { return sections; }
  // The first section named exactly name, or null.
  const Section* getSection(const String& name) const;

 private:
  void release();

  SectionList* sections;
  // The last node of sections (null when it is empty), so that appending does not walk the list.
  SectionList* lastSection;
};

// The metadata of one agent type: its sections, its id and its product description.
class ZAVAGT_EXPORT Agent : public ConfigType {
 public:
  Agent();
  Agent(const Agent& other);
  Agent& operator=(const Agent&) = delete;
  ~Agent() override;

  String getId() const { return id; }
  void setId(const String& newId) { id = newId; }
  // The product description, or null.
  NLSText* getDescription() const { return description; }
  // Stores a copy in place of the current description.
  void setDescription(const NLSText& text);

 private:
  String id;
  NLSText* description;
};

}  // namespace ZAV

#endif  // META_H
