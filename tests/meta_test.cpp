/*
 * Builds descriptor objects by hand and checks how they store, copy and release their parts:
 * labelled values and properties, constants, the sections that hold them and the agent that holds
 * the sections. Small helpers turn texts and lists into strings, with "null" for a part that was
 * never set, so that absent and empty stay apart. Setters and the add calls for values, constants
 * and properties store copies, whereas addSection keeps the very object it is given. The copy
 * tests compare addresses first, then destroy or change the source and read the copy, so shared
 * storage would show up.
 */
#include "meta.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using ZAV::Agent;
using ZAV::Array;
using ZAV::ConfigType;
using ZAV::Constant;
using ZAV::DescriptiveLabel;
using ZAV::MetaPropertyList;
using ZAV::MetaPropertyType;
using ZAV::NLSText;
using ZAV::Property;
using ZAV::Section;
using ZAV::SectionList;
using ZAV::String;
using ZAV::Value;

namespace {

// Converts to std::string so that the checks compare by content and print readable text. A String
// that was never set comes out as "".
std::string str(const String& s) { return std::string(s.c_str()); }

// Both parts are set even when the key is "", so show() gives "Desc|" for a text without a key.
NLSText text(const char* defaultText, const char* msgKey) {
  NLSText t;
  t.setDefaultText(defaultText);
  t.setMsgKey(msgKey);
  return t;
}

// "default|key" of a text, or "null".
std::string show(const NLSText* t) {
  return t ? str(t->getDefaultText()) + "|" + str(t->getMsgKey()) : "null";
}

// A null label leaves the value without a label object, which show() reports as "null". An empty
// label would be an object and show as "|".
Value value(const char* name, const char* label) {
  Value v;
  v.setName(name);
  if (label) v.setLabel(text(label, ""));
  return v;
}

// An absent list gives "null" and a list without elements gives "", because the getters return
// null until something is added. Duplicates are kept, as in "1,2,1".
std::string names(const Array<Value>* values) {
  if (!values) return "null";
  std::string out;
  for (unsigned i = 0; i < values->getSize(); i++)
    out += (i ? "," : "") + str((*values)[i].getName());
  return out;
}

std::string names(const Array<String>* list) {
  if (!list) return "null";
  std::string out;
  for (unsigned i = 0; i < list->getSize(); i++) out += (i ? "," : "") + str((*list)[i]);
  return out;
}

// The kind code of every item, in list order.
std::string kinds(const Section& s) {
  // A constant adds 1 and a property adds 2, so "121" means constant, property, constant. The
  // codes have one digit, so no separator is needed.
  std::string out;
  for (const MetaPropertyList* n = s.getProperties(); n; n = n->next)
    out += std::to_string(n->metaProperty->getMetaType());
  return out;
}

// The pointers still belong to the section and are valid only as long as it lives. The copy tests
// use them to compare the addresses of items.
std::vector<const MetaPropertyType*> items(const Section& s) {
  std::vector<const MetaPropertyType*> out;
  for (const MetaPropertyList* n = s.getProperties(); n; n = n->next)
    out.push_back(n->metaProperty);
  return out;
}

// Takes the base type, so it serves a plain ConfigType as well as an Agent. Sections with the same
// name are listed once each, in list order.
std::string sectionNames(const ConfigType& c) {
  std::string out;
  for (const SectionList* n = c.getSections(); n; n = n->next)
    out += (out.empty() ? "" : ",") + str(n->section->getName());
  return out;
}

// The required flag is a parameter because a new Property starts out as required.
Property property(const char* name, Property::TYPE type, bool required) {
  Property p;
  p.setName(name);
  p.setType(type);
  p.setIsRequired(required);
  return p;
}

}  // namespace

// Covers the life of a text part: absent at first, then stored as a copy, replaced by a second
// call, and finally set from itself.
TEST(MetaLabelTest, SettersStoreTheirOwnCopyAndReplaceTheOldOne) {
  DescriptiveLabel d;
  EXPECT_EQ("", str(d.getName()));
  EXPECT_EQ(nullptr, d.getLabel());
  EXPECT_EQ(nullptr, d.getDescription());

  NLSText first = text("First", "k1");
  NLSText second = text("Second", "k2");
  d.setLabel(first);
  d.setLabel(second);
  EXPECT_EQ("Second|k2", show(d.getLabel()));
  // A different address alone does not rule out shared characters, so the argument is also changed
  // afterwards and the stored text must stay as it was.
  EXPECT_NE(&second, d.getLabel());
  second.setDefaultText("changed");
  EXPECT_EQ("Second|k2", show(d.getLabel()));

  // Setting a part from itself must copy before it releases.
  d.setLabel(*d.getLabel());
  EXPECT_EQ("Second|k2", show(d.getLabel()));
  // The argument is a temporary that is gone after this statement, so the text can be read later
  // only if the setter copied it.
  d.setDescription(text("Desc", ""));
  d.setDescription(*d.getDescription());
  EXPECT_EQ("Desc|", show(d.getDescription()));
}

// Copies one label without any texts and one with both. Absent texts must stay null in the copy
// and not turn into empty ones.
TEST(MetaLabelTest, CopiesShareNoText) {
  DescriptiveLabel bare;
  bare.setName("n");
  DescriptiveLabel bareCopy(bare);
  EXPECT_EQ("n", str(bareCopy.getName()));
  EXPECT_EQ(nullptr, bareCopy.getLabel());
  EXPECT_EQ(nullptr, bareCopy.getDescription());

  // Kept on the heap so that the source can be destroyed before the copy is read.
  auto full = std::make_unique<DescriptiveLabel>();
  full->setLabel(text("L", "lk"));
  full->setDescription(text("D", "dk"));
  DescriptiveLabel copy(*full);
  EXPECT_NE(full->getLabel(), copy.getLabel());
  EXPECT_NE(full->getDescription(), copy.getDescription());
  full.reset();
  EXPECT_EQ("L|lk", show(copy.getLabel()));
  EXPECT_EQ("D|dk", show(copy.getDescription()));
}

// Goes through the cases of assignment: to itself, from a value without a label over one that has
// it, and from a labelled value into an empty one.
TEST(MetaValueTest, AssignmentCopiesOrDropsTheLabel) {
  Value labelled = value("on", "On");
  Value copy(labelled);
  EXPECT_EQ("on", str(copy.getName()));
  EXPECT_EQ("On|", show(copy.getLabel()));
  EXPECT_NE(labelled.getLabel(), copy.getLabel());
  EXPECT_EQ(nullptr, Value(value("x", nullptr)).getLabel());

  // Assigning through a reference is still a self-assignment, but without the plain form that
  // compilers may warn about. An operator that released its label before copying would lose "On"
  // here.
  Value& self = labelled;
  labelled = self;
  EXPECT_EQ("on", str(labelled.getName()));
  EXPECT_EQ("On|", show(labelled.getLabel()));

  // The source has no label, so the old "On" must go. Keeping it would pair the name "off" with
  // the wrong text.
  labelled = value("off", nullptr);
  EXPECT_EQ("off", str(labelled.getName()));
  EXPECT_EQ(nullptr, labelled.getLabel());

  Value target;
  target = copy;
  EXPECT_EQ("On|", show(target.getLabel()));
  EXPECT_NE(copy.getLabel(), target.getLabel());
  // Replacing the label of target must not reach copy, from which it was assigned; the last check
  // still expects "On" there.
  target.setLabel(text("Two", ""));
  target.setLabel(*target.getLabel());
  EXPECT_EQ("Two|", show(target.getLabel()));
  EXPECT_EQ("On|", show(copy.getLabel()));
}

// Kind codes are 0 for the plain base, 1 for a constant and 2 for a property. Code that walks an
// item list relies on them to choose the type to cast to.
TEST(MetaKindTest, KindsAreReportedThroughTheBasePointer) {
  std::vector<std::unique_ptr<MetaPropertyType>> all;
  all.emplace_back(new MetaPropertyType);
  all.emplace_back(new Constant);
  // The typed pointer is kept for the address checks below. The vector owns the object, so p must
  // not be used after the vector is cleared.
  auto* p = new Property;
  all.emplace_back(p);
  EXPECT_EQ(0, all[0]->getMetaType());
  EXPECT_EQ(1, all[1]->getMetaType());
  EXPECT_EQ(2, all[2]->getMetaType());

  // The MetaPropertyType part is the second base: only the hierarchy finds the Property again.
  p->setName("key");
  p->setLabel(text("Key", ""));
  p->addRestrictedValue(value("a", "A"));
  p->addSupportedPlatforms("abc123");
  MetaPropertyType* base = all[2].get();
  // The base part does not sit at the start of the object, so the cast has to adjust the address.
  // Comparing with p shows that the adjustment is right.
  EXPECT_EQ(p, static_cast<Property*>(base));
  EXPECT_EQ(p, dynamic_cast<Property*>(base));
  // A cast sideways from one base to the other, which static_cast cannot do. It works because the
  // object is a complete Property with both bases.
  EXPECT_EQ("key", str(dynamic_cast<DescriptiveLabel*>(base)->getName()));
  EXPECT_EQ(nullptr, dynamic_cast<Property*>(all[1].get()));
  // Destroying through the second base releases the whole Property (the sanitizer checks it).
  all.clear();
}

// Adding an allowed value changes the type of the property, whereas adding a platform does not.
// The property p gets no values at all, so that the platform calls can be checked alone at the
// end.
TEST(MetaPropertyTest, DefaultsAndRestrictedValues) {
  Property p;
  EXPECT_EQ(Property::TEXT, p.getType());
  EXPECT_TRUE(p.isRequired());
  EXPECT_EQ("", str(p.getDefaultValue()));
  EXPECT_EQ(nullptr, p.getRestrictedValues());
  EXPECT_EQ(nullptr, p.getSupportedPlatforms());
  EXPECT_EQ(nullptr, p.getLabel());

  // Whatever type was set before, the first allowed value turns it into RESTRICTED. The third
  // value repeats the first and is kept, which gives "1,2,1".
  for (Property::TYPE before : {Property::TEXT, Property::NUMERIC, Property::PASSWORD}) {
    Property q;
    q.setType(before);
    EXPECT_EQ(before, q.getType());
    q.addRestrictedValue(value("1", "One"));
    q.addRestrictedValue(value("2", nullptr));
    q.addRestrictedValue(value("1", "One"));
    EXPECT_EQ(Property::RESTRICTED, q.getType()) << "was " << int(before);
    EXPECT_EQ("1,2,1", names(q.getRestrictedValues()));
    EXPECT_EQ("One|", show((*q.getRestrictedValues())[0].getLabel()));
    EXPECT_EQ(nullptr, (*q.getRestrictedValues())[1].getLabel());
  }

  p.addSupportedPlatforms("abc123");
  p.addSupportedPlatforms("def789");
  EXPECT_EQ("abc123,def789", names(p.getSupportedPlatforms()));
  EXPECT_EQ(nullptr, p.getRestrictedValues());
  EXPECT_EQ(Property::TEXT, p.getType());
}

// Independence is checked both ways: first the copy grows and the source must not, then the source
// is destroyed and the copy must still hold its lists and texts.
TEST(MetaPropertyTest, CopyOwnsSeparateListsAndTexts) {
  auto source = std::make_unique<Property>(property("port", Property::NUMERIC, false));
  source->setDefaultValue("1918");
  source->setLabel(text("Port", "pk"));
  source->setDescription(text("The port", "dk"));
  source->addRestrictedValue(value("1918", "Default"));
  source->addSupportedPlatforms("xyz456");

  Property copy(*source);
  EXPECT_EQ("port", str(copy.getName()));
  // The source was created as NUMERIC, but the allowed value added to it had already made it
  // RESTRICTED before the copy was taken.
  EXPECT_EQ(Property::RESTRICTED, copy.getType());
  EXPECT_FALSE(copy.isRequired());
  EXPECT_EQ("1918", str(copy.getDefaultValue()));
  EXPECT_NE(source->getRestrictedValues(), copy.getRestrictedValues());
  EXPECT_NE(source->getSupportedPlatforms(), copy.getSupportedPlatforms());
  EXPECT_NE(source->getLabel(), copy.getLabel());

  copy.addRestrictedValue(value("1919", nullptr));
  copy.addSupportedPlatforms("abc123");
  EXPECT_EQ("1918", names(source->getRestrictedValues()));
  EXPECT_EQ("xyz456", names(source->getSupportedPlatforms()));

  source.reset();
  EXPECT_EQ("1918,1919", names(copy.getRestrictedValues()));
  EXPECT_EQ("Default|", show((*copy.getRestrictedValues())[0].getLabel()));
  EXPECT_EQ("xyz456,abc123", names(copy.getSupportedPlatforms()));
  EXPECT_EQ("Port|pk", show(copy.getLabel()));
  EXPECT_EQ("The port|dk", show(copy.getDescription()));

  Property bare;
  Property bareCopy(bare);
  EXPECT_EQ(nullptr, bareCopy.getRestrictedValues());
  EXPECT_EQ(nullptr, bareCopy.getSupportedPlatforms());
  EXPECT_EQ(nullptr, bareCopy.getLabel());
}

// The copy is taken before the original gets another value, so "v" can survive only in storage of
// its own.
TEST(MetaConstantTest, CopyKeepsNameAndValue) {
  Constant c;
  EXPECT_EQ("", str(c.getName()));
  EXPECT_EQ("", str(c.getValue()));
  c.setName("KEY");
  c.setValue("v");
  Constant copy(c);
  c.setValue("other");
  EXPECT_EQ("KEY", str(copy.getName()));
  EXPECT_EQ("v", str(copy.getValue()));
}

TEST(MetaSectionTest, ItemsKeepOrderAndKindsAndAreCopiesOfTheArguments) {
  Section s;
  s.addMetaPropertyType(nullptr);  // nothing to add: the list is not even made
  EXPECT_EQ(nullptr, s.getProperties());
  Constant c1;
  c1.setName("C1");
  c1.setValue("1");
  Property p = property("P", Property::PASSWORD, false);
  p.setDefaultValue("secret");
  Constant c2;
  c2.setName("C2");
  s.addConstant(c1);
  s.addProperty(p);
  s.addConstant(c2);
  Property key = property("ID", Property::TEXT, true);
  s.setKeyProperty(key);

  // The arguments are changed after they were added. The section must still show the old names,
  // values and flags.
  p.setName("changed");
  p.setIsRequired(true);
  c1.setValue("changed");
  key.setName("changed");

  EXPECT_EQ("121", kinds(s));
  std::vector<const MetaPropertyType*> all = items(s);
  // static_cast checks nothing at run time, so these casts are right only because the kinds were
  // compared just before.
  const auto* first = static_cast<const Constant*>(all[0]);
  EXPECT_EQ("C1", str(first->getName()));
  EXPECT_EQ("1", str(first->getValue()));
  const auto* prop = static_cast<const Property*>(all[1]);
  EXPECT_EQ("P", str(prop->getName()));
  EXPECT_EQ(Property::PASSWORD, prop->getType());
  EXPECT_FALSE(prop->isRequired());
  EXPECT_EQ("secret", str(prop->getDefaultValue()));
  EXPECT_EQ("C2", str(static_cast<const Constant*>(all[2])->getName()));

  // The key property is kept apart from the items.
  ASSERT_NE(nullptr, s.getKeyProperty());
  EXPECT_EQ("ID", str(s.getKeyProperty()->getName()));
  for (const MetaPropertyType* item : all) EXPECT_NE(s.getKeyProperty(), item);
  // Sets the key property from the section's own object, so the new copy must exist before the old
  // one is released.
  s.setKeyProperty(*s.getKeyProperty());
  EXPECT_EQ("ID", str(s.getKeyProperty()->getName()));
  // A second key property replaces the first and still adds nothing to the items, so the kinds
  // stay "121".
  s.setKeyProperty(property("ID2", Property::NUMERIC, false));
  EXPECT_EQ("ID2", str(s.getKeyProperty()->getName()));
  EXPECT_EQ("121", kinds(s));
}

// Fills each part of a section, copies it and destroys the source. The section label is set twice,
// so the copy must also show the later text.
TEST(MetaSectionTest, TextSettersReplaceAndCopyIsDeep) {
  auto source = std::make_unique<Section>();
  source->setName("db");
  source->setLabel(text("Database", "dl"));
  source->setSectionLabel(text("old", ""));
  source->setSectionLabel(text("Instances", "sl"));
  source->setIdLabel(text("Id", "il"));
  source->setIdDescription(text("Names one", "id"));
  source->setSupportsDefaultInstance(true);
  source->setRepeatable(true);
  Constant c;
  c.setName("C");
  source->addConstant(c);
  Property p = property("P", Property::NUMERIC, true);
  // The allowed value has to be added before addProperty, which stores a copy; a value added to p
  // afterwards would not reach the section.
  p.addRestrictedValue(value("1", "One"));
  source->addProperty(p);
  source->setKeyProperty(property("K", Property::TEXT, false));

  Section copy(*source);
  // These pointers lead into the source and must not be followed once it is reset. Those in after
  // belong to the copy and are used again below.
  std::vector<const MetaPropertyType*> before = items(*source);
  std::vector<const MetaPropertyType*> after = items(copy);
  ASSERT_EQ(2u, after.size());
  EXPECT_NE(before[0], after[0]);
  EXPECT_NE(before[1], after[1]);
  EXPECT_NE(source->getKeyProperty(), copy.getKeyProperty());
  EXPECT_NE(source->getSectionLabel(), copy.getSectionLabel());
  const Array<Value>* sourceValues = static_cast<const Property*>(before[1])->getRestrictedValues();
  EXPECT_NE(sourceValues, static_cast<const Property*>(after[1])->getRestrictedValues());

  source.reset();
  EXPECT_EQ("db", str(copy.getName()));
  EXPECT_EQ("Database|dl", show(copy.getLabel()));
  EXPECT_EQ("Instances|sl", show(copy.getSectionLabel()));
  EXPECT_EQ("Id|il", show(copy.getIdLabel()));
  EXPECT_EQ("Names one|id", show(copy.getIdDescription()));
  EXPECT_TRUE(copy.supportsDefaultInstance());
  EXPECT_TRUE(copy.isRepeatable());
  EXPECT_EQ("12", kinds(copy));
  const auto* prop = static_cast<const Property*>(after[1]);
  EXPECT_EQ("P", str(prop->getName()));
  EXPECT_EQ("1", names(prop->getRestrictedValues()));
  EXPECT_EQ("K", str(copy.getKeyProperty()->getName()));
  EXPECT_FALSE(copy.getKeyProperty()->isRequired());

  // A section without any parts must give a copy without them, with null pointers and not with
  // empty objects.
  Section empty;
  Section emptyCopy(empty);
  EXPECT_EQ(nullptr, emptyCopy.getProperties());
  EXPECT_EQ(nullptr, emptyCopy.getKeyProperty());
  EXPECT_EQ(nullptr, emptyCopy.getSectionLabel());
  EXPECT_FALSE(emptyCopy.isRepeatable());
}

// Two sections share the name db. Both are kept, and the lookup returns the one added first.
TEST(MetaAgentTest, SectionsAreKeptInOrderAndLookedUpByExactName) {
  Agent agent;
  EXPECT_EQ(nullptr, agent.getSections());
  EXPECT_EQ(nullptr, agent.getSection("basic"));
  EXPECT_EQ("", str(agent.getId()));
  EXPECT_EQ(nullptr, agent.getDescription());

  // addSection keeps the pointer itself, as the address checks below show, and nothing here
  // deletes the sections.
  auto* first = new Section;
  first->setName("db");
  auto* basic = new Section;
  basic->setName("basic");
  auto* second = new Section;
  second->setName("db");
  agent.addSection(first);
  agent.addSection(basic);
  agent.addSection(second);
  agent.addSection(nullptr);
  EXPECT_EQ("db,basic,db", sectionNames(agent));
  EXPECT_EQ(first, agent.getSection("db"));
  EXPECT_EQ(basic, agent.getSection("basic"));
  // Neither a different case nor a trailing blank matches.
  EXPECT_EQ(nullptr, agent.getSection("Basic"));
  EXPECT_EQ(nullptr, agent.getSection("db "));

  agent.setDescription(text("old", ""));
  agent.setDescription(text("Universal Agent", "pd"));
  agent.setDescription(*agent.getDescription());
  EXPECT_EQ("Universal Agent|pd", show(agent.getDescription()));
}

TEST(MetaAgentTest, CopyGivesDistinctSectionsInTheSameOrder) {
  auto source = std::make_unique<Agent>();
  source->setId("ux");
  source->setDescription(text("UNIX", "d"));
  // Each section holds a constant named like itself, so after the copy the items can be matched
  // with the section they came from.
  for (const char* name : {"basic", "db", "log"}) {
    auto* s = new Section;
    s->setName(name);
    Constant c;
    c.setName(name);
    s->addConstant(c);
    source->addSection(s);
  }

  Agent copy(*source);
  EXPECT_EQ("basic,db,log", sectionNames(copy));
  EXPECT_NE(source->getSection("db"), copy.getSection("db"));
  EXPECT_NE(items(*source->getSection("db"))[0], items(*copy.getSection("db"))[0]);
  EXPECT_NE(source->getDescription(), copy.getDescription());

  source.reset();
  EXPECT_EQ("ux", str(copy.getId()));
  EXPECT_EQ("UNIX|d", show(copy.getDescription()));
  const Section* log = copy.getSection("log");
  ASSERT_NE(nullptr, log);
  EXPECT_EQ("log", str(static_cast<const Constant*>(items(*log)[0])->getName()));

  ConfigType bare;
  ConfigType bareCopy(bare);
  EXPECT_EQ(nullptr, bareCopy.getSections());
  Agent noDescription;
  EXPECT_EQ(nullptr, Agent(noDescription).getDescription());
}

// Appends go after the last node without walking the list: a copy, and a list appended to after
// it was copied, must each end where their own last node is.
TEST(MetaSectionTest, AppendsAfterACopyGoToTheEndOfEachList) {
  // After the copy both lists are "a,b". Each then gets its own constant, and a last node shared
  // between them would put it into the wrong list.
  Section source;
  Constant c;
  for (const char* name : {"a", "b"}) {
    c.setName(name);
    source.addConstant(c);
  }
  Section copy(source);
  c.setName("to-copy");
  copy.addConstant(c);
  c.setName("to-source");
  source.addConstant(c);
  source.addProperty(property("p", Property::TEXT, true));
  // Hides the helpers of the same name inside this test. The kind code decides the cast, and a
  // comma follows each name, the last one too.
  auto names = [](const Section& s) {
    std::string out;
    for (const MetaPropertyType* item : items(s))
      out += (item->getMetaType() == 1 ? str(static_cast<const Constant*>(item)->getName())
                                       : str(static_cast<const Property*>(item)->getName())) +
             ",";
    return out;
  };
  EXPECT_EQ("a,b,to-copy,", names(copy));
  EXPECT_EQ("a,b,to-source,p,", names(source));
  // With no node to append to, the first item must create a list for the copy alone. The constant
  // c still has the name "to-source" from above.
  Section empty;
  Section emptyCopy(empty);
  emptyCopy.addConstant(c);
  EXPECT_EQ("to-source,", names(emptyCopy));
  EXPECT_EQ(nullptr, empty.getProperties());
}

TEST(MetaAgentTest, AppendsAfterACopyGoToTheEndOfEachList) {
  // Makes a new object on each call, since a section pointer is handed over to the agent that
  // receives it.
  auto section = [](const char* name) {
    auto* s = new Section;
    s->setName(name);
    return s;
  };
  Agent source;
  source.addSection(section("one"));
  source.addSection(nullptr);  // ignored: the last node stays the last
  // Copied when the last call on the source was the ignored null, so that call must not have
  // disturbed the end of the list.
  Agent copy(source);
  copy.addSection(section("to-copy"));
  source.addSection(section("two"));
  source.addSection(section("three"));
  EXPECT_EQ("one,to-copy", sectionNames(copy));
  EXPECT_EQ("one,two,three", sectionNames(source));
}
