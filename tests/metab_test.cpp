/*
 * Turns descriptor texts in XML into agents and checks what was built, what was refused and what
 * was traced. A test passes its text to build(), which parses it and lets a MetaDataBuilder fill
 * the agent; helpers then print sections, items, values and platforms as short strings. A broken
 * rule makes buildAgent return false and trace one error line, while parts stored before that
 * point stay in the agent. Many expectations turn on where an element is searched: some count at
 * any depth, others only as direct children.
 */
#include "metab.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

using testutil::TraceCapture;
using ZAV::Agent;
using ZAV::Array;
using ZAV::Constant;
using ZAV::DOMParser;
using ZAV::MetaDataBuilder;
using ZAV::MetaPropertyList;
using ZAV::NLSText;
using ZAV::Property;
using ZAV::Section;
using ZAV::SectionList;
using ZAV::String;
using ZAV::Value;

namespace {

// The rule that was broken follows this text directly, so the blank at the end is part of the
// traced line.
const char kReject[] = "XML does not conform to AgentConfig.xsd schema: ";

std::string str(const String& s) { return std::string(s.c_str()); }

// Separates a text that was never set, "null", from one with an empty key, such as "UNIX host|".
std::string show(const NLSText* t) {
  return t ? str(t->getDefaultText()) + "|" + str(t->getMsgKey()) : "null";
}

// A descriptor with the id "ux" and the given content after it.
std::string doc(const std::string& body) { return "<agent><id>ux</id>" + body + "</agent>"; }

// Parses xml (which must be well-formed) and builds agent from its root.
bool build(const std::string& xml, Agent& agent) {
  // The parser is declared before the builder and so outlives it, since the builder reads the
  // parser's document. Both are gone when this returns, yet the callers go on reading the agent.
  DOMParser parser(xml.c_str());
  bool parsed = parser.parse();
  // A text that is not well-formed fails the test here and also returns false. Without this check,
  // a typing error in a descriptor could pass for the rejection that a test expects.
  EXPECT_TRUE(parsed) << str(parser.getErrorMessage()) << "\n" << xml;
  if (!parsed) return false;
  MetaDataBuilder builder(parser.getDocument());
  return builder.buildAgent(agent);
}

// Gives "" for an agent without sections, whose list pointer is null.
std::string sectionNames(const Agent& agent) {
  std::string out;
  for (const SectionList* n = agent.getSections(); n; n = n->next)
    out += (out.empty() ? "" : ",") + str(n->section->getName());
  return out;
}

// "c:NAME=VALUE" for a constant, "p:NAME" for a property, in item order.
std::string itemList(const Section& s) {
  // The kind code decides the cast: 1 is a constant, anything else is read as a property. The key
  // property is not in this list and so does not appear.
  std::string out;
  for (const MetaPropertyList* n = s.getProperties(); n; n = n->next) {
    if (!out.empty()) out += " ";
    if (n->metaProperty->getMetaType() == 1) {
      const auto* c = static_cast<const Constant*>(n->metaProperty);
      out += "c:" + str(c->getName()) + "=" + str(c->getValue());
    } else {
      out += "p:" + str(static_cast<const Property*>(n->metaProperty)->getName());
    }
  }
  return out;
}

// The first property item of the first section.
const Property* firstProperty(const Agent& agent) {
  // Looks at the first section only and gives null when it has no property. The result belongs to
  // the agent and must not outlive it.
  if (!agent.getSections()) return nullptr;
  for (const MetaPropertyList* n = agent.getSections()->section->getProperties(); n; n = n->next)
    if (n->metaProperty->getMetaType() == 2) return static_cast<const Property*>(n->metaProperty);
  return nullptr;
}

// The property must not be null. A value with a label but no key prints as "b=Second|", one with a
// key as "a=First|VA".
std::string values(const Property* p) {
  const Array<Value>* v = p->getRestrictedValues();
  if (!v) return "null";
  std::string out;
  for (unsigned i = 0; i < v->getSize(); i++)
    out += (i ? "," : "") + str((*v)[i].getName()) + "=" + show((*v)[i].getLabel());
  return out;
}

// The property must not be null. As with the values, "null" means that no platform was added.
std::string platforms(const Property* p) {
  const Array<String>* a = p->getSupportedPlatforms();
  if (!a) return "null";
  std::string out;
  for (unsigned i = 0; i < a->getSize(); i++) out += (i ? "," : "") + str((*a)[i]);
  return out;
}

}  // namespace

TEST(MetaDataBuilderTest, EachBrokenRuleIsRejectedWithItsMessage) {
  struct Case {
    const char* xml;
    const char* message;
  };
  // A std::string, so that the comparison with the message further down is one of characters and
  // not of addresses.
  const std::string idRule = "Document root requires exactly one element <id>";
  // Each text breaks one rule and is otherwise complete. The rows about a missing value name or
  // label contain two values, since a single one would already fail the count. The rows for
  // keyProperty expect messages that speak of <property>, because both elements follow the same
  // attribute rules.
  const std::vector<Case> cases = {
      {"<agent/>", "Document root requires exactly one element <id>"},
      {"<agent><id>a</id><x><id>b</id></x></agent>",
       "Document root requires exactly one element <id>"},
      // The root itself is not below the root.
      {"<id>ux</id>", "Document root requires exactly one element <id>"},
      {"<agent><id>ux</id><section/></agent>", "<section> requires the attribute name"},
      {"<agent><id>ux</id><section name='s'><constant value='1'/></section></agent>",
       "<constant> requires the attribute name"},
      {"<agent><id>ux</id><section name='s'><constant name='C'/></section></agent>",
       "<constant> requires the attribute value"},
      {"<agent><id>ux</id><section name='s'><property type='text'/></section></agent>",
       "<property> requires the attribute name"},
      {"<agent><id>ux</id><section name='s'><property name='p'/></section></agent>",
       "<property> requires the attribute type"},
      {"<agent><id>ux</id><section name='s'><keyProperty type='text'/></section></agent>",
       "<property> requires the attribute name"},
      {"<agent><id>ux</id><section name='s'><keyProperty name='k'/></section></agent>",
       "<property> requires the attribute type"},
      {"<agent><id>ux</id><section name='s'><property name='p' type='t'><values>"
       "<value name='a'><label>A</label></value></values></property></section></agent>",
       "<values> needs at least two <value> elements"},
      {"<agent><id>ux</id><section name='s'><property name='p' type='t'><values/></property>"
       "</section></agent>",
       "<values> needs at least two <value> elements"},
      {"<agent><id>ux</id><section name='s'><property name='p' type='t'><values>"
       "<value name='a'><label>A</label></value><value><label>B</label></value></values>"
       "</property></section></agent>",
       "<value> requires the attribute name"},
      {"<agent><id>ux</id><section name='s'><property name='p' type='t'><values>"
       "<value name='a'><label>A</label></value><value name='b'/></values>"
       "</property></section></agent>",
       "<value> requires element named <label>"},
      {"<agent><id>ux</id><section name='s'><property name='p' type='t'><platforms>"
       "<arch name='abc123'/><arch/></platforms></property></section></agent>",
       "<arch> requires the attribute name"},
      {"<agent><id>ux</id><section name='s'><repeatable><idLabel>I</idLabel></repeatable>"
       "</section></agent>",
       "<repeatable> requires element <sectionLabel>"},
      {"<agent><id>ux</id><section name='s'><repeatable><sectionLabel>S</sectionLabel>"
       "</repeatable></section></agent>",
       "<repeatable> requires element <idLabel>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    // A new capture for each row, in place before the build. Comparing the whole list of lines
    // proves that the rejection is reported exactly once.
    TraceCapture capture;
    Agent agent;
    EXPECT_FALSE(build(c.xml, agent));
    EXPECT_EQ(std::vector<std::string>{std::string(kReject) + c.message}, capture.lines());
    // The id stays empty only when the id rule itself fails. In the other rows it has been read by
    // the time a later rule is broken, so it is not checked there.
    if (c.message == idRule) {
      EXPECT_EQ("", str(agent.getId()));
    }
  }
}

// A failed build is not undone. The same agent goes through two rejections, one before anything is
// stored and one halfway through the sections.
TEST(MetaDataBuilderTest, RejectionKeepsWhatWasStoredBeforeIt) {
  Agent agent;
  agent.setId("keep");
  agent.setDescription([] {
    NLSText t;
    t.setDefaultText("old");
    return t;
  }());
  auto* existing = new Section;
  existing->setName("existing");
  agent.addSection(existing);

  // Stays active over both builds, which is why two lines are expected at the end.
  TraceCapture capture(TRC1_ERROR);
  // No id: nothing is touched.
  EXPECT_FALSE(
      build("<agent><productDescription>New</productDescription>"
            "<section name='s'/></agent>",
            agent));
  // The description and the section in that text are valid, but the id is checked before either is
  // stored.
  EXPECT_EQ("keep", str(agent.getId()));
  EXPECT_EQ("old|", show(agent.getDescription()));
  EXPECT_EQ("existing", sectionNames(agent));

  // A failure in the third section leaves the first two behind, after those already there.
  EXPECT_FALSE(build(doc("<productDescription msgKey='k'>New</productDescription>"
                         "<section name='a'/><section name='b'/>"
                         "<section name='c'><constant name='X'/></section>"
                         "<section name='d'/>"),
                     agent));
  // The id and the description are replaced, whereas sections are appended. The failing section c
  // is not added, and d after it is not reached.
  EXPECT_EQ("ux", str(agent.getId()));
  EXPECT_EQ("New|k", show(agent.getDescription()));
  EXPECT_EQ("existing,a,b", sectionNames(agent));
  EXPECT_EQ((std::vector<std::string>{
                std::string(kReject) + "Document root requires exactly one element <id>",
                std::string(kReject) + "<constant> requires the attribute value"}),
            capture.lines());
}

// Compares a build that succeeds with one that fails inside a property. On failure buildAgent
// still records its exit, but the helpers that were left early do not.
TEST(MetaDataBuilderTest, HelpersTraceEntryAndExitButNoExitWhenLeftByAFailure) {
  const std::string good = doc("<section name='s'><property name='p' type='text'/></section>");
  {
    TraceCapture capture;
    Agent agent;
    EXPECT_TRUE(build(good, agent));
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(1, capture.countEvents("MetaDataBuilder::buildAgent", 0));
    EXPECT_EQ(1, capture.countEvents("MetaDataBuilder::buildAgent", 2));
    EXPECT_EQ(1, capture.countEvents("getConfigSection", 0));
    EXPECT_EQ(1, capture.countEvents("getConfigSection", 2));
    EXPECT_EQ(1, capture.countEvents("buildProperty", 0));
    EXPECT_EQ(1, capture.countEvents("buildProperty", 2));
    // Once for the section, once for the property.
    EXPECT_EQ(2, capture.countEvents("buildDescriptiveLabel", 0));
    EXPECT_EQ(2, capture.countEvents("buildDescriptiveLabel", 2));
    // Records of kind -1 are text lines and are skipped. Among the events, buildAgent has one
    // class word and its helpers share another.
    for (const testutil::Record& r : capture.records()) {
      if (r.kind == -1) continue;
      EXPECT_EQ(r.name == "MetaDataBuilder::buildAgent" ? 0x200u : 0x800u, r.classWord) << r.name;
    }
  }
  {
    // The property has no type, so the failure passes through buildProperty and getConfigSection,
    // and each shows an entry without an exit.
    TraceCapture capture;
    Agent agent;
    EXPECT_FALSE(build(doc("<section name='s'><property name='p'/></section>"), agent));
    EXPECT_EQ(1, capture.countEvents("MetaDataBuilder::buildAgent", 0));
    EXPECT_EQ(1, capture.countEvents("MetaDataBuilder::buildAgent", 2));
    EXPECT_EQ(1, capture.countEvents("getConfigSection", 0));
    EXPECT_EQ(0, capture.countEvents("getConfigSection", 2));
    EXPECT_EQ(1, capture.countEvents("buildProperty", 0));
    EXPECT_EQ(0, capture.countEvents("buildProperty", 2));
    // Both label steps were finished, one for the section and one for the property. The labels of
    // a property are thus read before its missing type is noticed.
    EXPECT_EQ(2, capture.countEvents("buildDescriptiveLabel", 2));
    // The error line comes before buildAgent's exit event.
    std::vector<testutil::Record> records = capture.records();
    // Guards the index below: the size is unsigned, so subtracting 2 from a smaller one would wrap
    // around to a huge number.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(-1, records[records.size() - 2].kind);
    EXPECT_EQ(2, records.back().kind);
  }
  {
    // With error lines off, the rejection is still reported by the result alone.
    TraceCapture capture(TRC1_FLOW);
    Agent agent;
    EXPECT_FALSE(build("<agent/>", agent));
    EXPECT_TRUE(capture.lines().empty());
  }
}

TEST(MetaDataBuilderTest, IdAndProductDescription) {
  Agent agent;
  // White space around a text is removed and white space within it stays, so the id becomes "ux"
  // and the description "UNIX host".
  EXPECT_TRUE(
      build("<agent>\n  <id>\n\t ux \r\n</id>\n"
            "  <productDescription msgKey='UX.PRODUCT'>  UNIX host\n</productDescription>"
            "</agent>",
            agent));
  EXPECT_EQ("ux", str(agent.getId()));
  EXPECT_EQ("UNIX host|UX.PRODUCT", show(agent.getDescription()));
  EXPECT_EQ(nullptr, agent.getSections());

  // Two descriptions are found, although one lies deeper. Unlike a second id this is no error: the
  // build succeeds and neither is used.
  Agent two;
  EXPECT_TRUE(build(doc("<productDescription>A</productDescription>"
                        "<x><productDescription>B</productDescription></x>"),
                    two));
  EXPECT_EQ(nullptr, two.getDescription());
  // One more document with two leaves the description it already had.
  EXPECT_TRUE(build(doc("<productDescription>Kept</productDescription>"), two));
  EXPECT_TRUE(build(doc("<productDescription>A</productDescription>"
                        "<productDescription>B</productDescription>"),
                    two));
  EXPECT_EQ("Kept|", show(two.getDescription()));

  // Without a msgKey the key is empty; the id may sit anywhere below the root.
  Agent nested;
  // The root is called r here, so its name is not a condition. The id is found inside meta, one
  // level further down.
  EXPECT_TRUE(
      build("<r><meta><id>a1</id></meta><productDescription>P</productDescription></r>", nested));
  EXPECT_EQ("a1", str(nested.getId()));
  EXPECT_EQ("P|", show(nested.getDescription()));

  // A builder copy reads the same document.
  DOMParser parser(doc("<section name='s'/>").c_str());
  // This test does not use build(), because the parser has to stay alive while two builders read
  // its document.
  ASSERT_TRUE(parser.parse());
  MetaDataBuilder original(parser.getDocument());
  MetaDataBuilder copy(original);
  Agent fromCopy;
  EXPECT_TRUE(copy.buildAgent(fromCopy));
  EXPECT_EQ("s", sectionNames(fromCopy));

  TraceCapture capture(TRC1_ERROR);
  // A null document is rejected by the same rule as one without an id, and not by a message of its
  // own.
  MetaDataBuilder empty(nullptr);
  EXPECT_FALSE(empty.buildAgent(fromCopy));
  EXPECT_TRUE(
      capture.hasLine(std::string(kReject) + "Document root requires exactly one element <id>"));
}

// Order follows the start tags and ignores depth, so "nested", two levels down, comes between its
// neighbours "top" and "last".
TEST(MetaDataBuilderTest, SectionsAreFoundAnywhereBelowTheRootInDocumentOrder) {
  Agent agent;
  EXPECT_TRUE(build(doc("<section name='top'/>"
                        "<group><deeper><section name='nested'/></deeper></group>"
                        "<section name='last'/>"),
                    agent));
  EXPECT_EQ("top,nested,last", sectionNames(agent));

  // A section inside a section is a section of its own; as a child it means nothing to its
  // parent.
  Agent inner;
  // The outer section starts first and is therefore listed first. The inner one becomes its
  // sibling in the agent and adds no item to it.
  EXPECT_TRUE(build(doc("<section name='outer'><section name='inner'/></section>"), inner));
  EXPECT_EQ("outer,inner", sectionNames(inner));
  EXPECT_EQ("", itemList(*inner.getSection("outer")));
}

// Only direct children with a known name count. The comment, the processing instruction, the
// unknown element and the property inside the wrapper are passed over without an error.
TEST(MetaDataBuilderTest, SectionChildrenInDocumentOrder) {
  Agent agent;
  EXPECT_TRUE(build(doc("<section name='db'>"
                        "  <!-- a comment -->"
                        "  <constant name='C1' value='1'/>"
                        "  <property name='P1' type='text'/>"
                        "  <unknown name='U' type='text'/>"
                        "  <?pi data?>"
                        "  <constant name='C2' value=''/>"
                        "  <wrapper><property name='hidden' type='text'/></wrapper>"
                        "  <keyProperty name='K1' type='text'/>"
                        "  <keyProperty name='K2' type='numeric' allowDefaultInstance='true'/>"
                        "  <property name='P2' type='text'/>"
                        "</section>"),
                    agent));
  const Section* s = agent.getSection("db");
  ASSERT_NE(nullptr, s);
  // C2 has an empty value, which is accepted because the attribute is present. Leaving the
  // attribute out would reject the document.
  EXPECT_EQ("c:C1=1 p:P1 c:C2= p:P2", itemList(*s));
  ASSERT_NE(nullptr, s->getKeyProperty());
  // The second keyProperty replaces the first, and its own attribute is the one that allows the
  // default instance.
  EXPECT_EQ("K2", str(s->getKeyProperty()->getName()));
  EXPECT_EQ(Property::NUMERIC, s->getKeyProperty()->getType());
  EXPECT_TRUE(s->supportsDefaultInstance());

  // Only the exact word "true" switches it on. A missing attribute, capitals or "yes" leave it
  // off, and the document is still accepted.
  for (const char* allow : {"", " allowDefaultInstance='TRUE'", " allowDefaultInstance='yes'"}) {
    Agent other;
    EXPECT_TRUE(build(doc(std::string("<section name='s'><keyProperty name='k' type='t'") + allow +
                          "/></section>"),
                      other));
    EXPECT_FALSE(other.getSection("s")->supportsDefaultInstance()) << allow;
    EXPECT_EQ("", itemList(*other.getSection("s")));
  }
}

// Unknown words are not errors here: a type that is not recognised becomes TEXT, and a required
// attribute other than "true" means not required.
TEST(MetaDataBuilderTest, PropertyTypeRequiredAndDefault) {
  struct Case {
    const char* attributes;
    unsigned char type;
    bool required;
    const char* defaultValue;
  };
  // Words are compared with their case, so "Numeric" gives TEXT and "True" gives false. Without
  // the attribute a property is not required, although a newly made Property object is. A
  // restricted type without values is accepted and leaves the list null.
  const std::vector<Case> cases = {
      {"type='numeric'", Property::NUMERIC, false, ""},
      {"type='Numeric'", Property::TEXT, false, ""},
      {"type='password' required='true'", Property::PASSWORD, true, ""},
      {"type='restricted' required='True'", Property::RESTRICTED, false, ""},
      {"type='' required='1' defaultValue='x y'", Property::TEXT, false, "x y"},
      {"type='text' required='true' defaultValue=''", Property::TEXT, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    Agent agent;
    ASSERT_TRUE(build(
        doc(std::string("<section name='s'><property name='p' ") + c.attributes + "/></section>"),
        agent));
    const Property* p = firstProperty(agent);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ("p", str(p->getName()));
    EXPECT_EQ(c.type, p->getType());
    EXPECT_EQ(c.required, p->isRequired());
    EXPECT_EQ(c.defaultValue, str(p->getDefaultValue()));
    EXPECT_EQ(nullptr, p->getRestrictedValues());
    EXPECT_EQ(nullptr, p->getSupportedPlatforms());
  }
}

// Puts elements to skip and elements to find side by side. The label of value b is found inside x,
// whereas the arch inside x is not, since labels are searched at any depth and platforms only
// among direct children.
TEST(MetaDataBuilderTest, ValuesLabelsAndPlatforms) {
  Agent agent;
  ASSERT_TRUE(build(doc("<section name='s'><property name='mode' type='numeric'>"
                        "<label msgKey='LK'> Mode </label>"
                        "<description>How it runs</description>"
                        "<values>"
                        "<value name='a'><label msgKey='VA'>First</label></value>"
                        "<ignored name='z'/>"
                        "<value name='b'><x><label>\n Second\n</label></x></value>"
                        "<value name='a'><label>Again</label></value>"
                        "</values>"
                        "<platforms><arch name='abc123'/><other name='no'/>"
                        "<x><arch name='hidden'/></x><arch name='xyz456'/></platforms>"
                        "</property></section>"),
                    agent));
  const Property* p = firstProperty(agent);
  ASSERT_NE(nullptr, p);
  // Declared as numeric, but the allowed values override that.
  EXPECT_EQ(Property::RESTRICTED, p->getType());
  EXPECT_EQ("a=First|VA,b=Second|,a=Again|", values(p));
  EXPECT_EQ("abc123,xyz456", platforms(p));
  EXPECT_EQ("Mode|LK", show(p->getLabel()));
  EXPECT_EQ("How it runs|", show(p->getDescription()));

  // The count of two is of child nodes: white space around a single value makes it pass.
  Agent spaced;
  // The line breaks on either side of the value are text nodes, so the list has three child nodes,
  // and the minimum is two.
  ASSERT_TRUE(build(doc("<section name='s'><property name='p' type='text'><values>\n"
                        "  <value name='only'><label>Only</label></value>\n"
                        "</values></property></section>"),
                    spaced));
  // Only elements become values, so the white space that helped to reach the count adds none.
  EXPECT_EQ("only=Only|", values(firstProperty(spaced)));
  EXPECT_EQ(Property::RESTRICTED, firstProperty(spaced)->getType());

  // Only the first "values" and "platforms" below the property are read.
  Agent firstOnly;
  // The value and the comment make two child nodes, enough for the minimum. The values of the
  // second list have no labels and would be rejected if they were read.
  ASSERT_TRUE(build(doc("<section name='s'><property name='p' type='text'>"
                        "<values><value name='1'><label>One</label></value><!--c--></values>"
                        "<values><value name='2'/><value name='3'/></values>"
                        "<platforms/><platforms><arch name='x'/></platforms>"
                        "</property></section>"),
                    firstOnly));
  EXPECT_EQ("1=One|", values(firstProperty(firstOnly)));
  // The first platforms element is empty and ends the search, so x from the second one is not
  // taken.
  EXPECT_EQ("null", platforms(firstProperty(firstOnly)));
}

// A plain label and the sectionLabel inside repeatable set the same text, so the one that comes
// later in the document wins. The id texts come from repeatable alone and survive a label after
// it.
TEST(MetaDataBuilderTest, SectionLabelsAndRepeatableTakeTheLastWord) {
  struct Case {
    const char* children;
    const char* sectionLabel;
    const char* idLabel;
    const char* idDescription;
    bool repeatable;  // set by a <repeatable> child only, never by a plain <label>
  };
  const char* repeatable =
      "<repeatable><sectionLabel msgKey='SK'> Rows </sectionLabel>"
      "<idLabel msgKey='IK'>Row id</idLabel><idDescription>Names a row</idDescription>"
      "</repeatable>";
  // The combined texts are kept in named strings because the rows store only pointers into them.
  // With temporaries, those pointers would be dangling by the time the loop runs.
  const std::string labelThenRepeatable =
      std::string("<label msgKey='L'>Plain</label>") + repeatable;
  const std::string repeatableThenLabel =
      std::string(repeatable) + "<label msgKey='L'>Plain</label>";
  // The first two rows differ only in order: "Rows" wins when repeatable comes last, "Plain" when
  // the label does. A sectionLabel deeper inside repeatable is found, but a repeatable inside x is
  // no direct child of the section and has no effect.
  const std::vector<Case> cases = {
      {labelThenRepeatable.c_str(), "Rows|SK", "Row id|IK", "Names a row|", true},
      {repeatableThenLabel.c_str(), "Plain|L", "Row id|IK", "Names a row|", true},
      {"<label>Only</label>", "Only|", "null", "null", false},
      {"<repeatable><x><sectionLabel>S</sectionLabel></x><idLabel>I</idLabel></repeatable>", "S|",
       "I|", "null", true},
      {"<x><repeatable><sectionLabel>S</sectionLabel><idLabel>I</idLabel></repeatable></x>", "null",
       "null", "null", false},
      {"", "null", "null", "null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.children);
    Agent agent;
    ASSERT_TRUE(build(doc(std::string("<section name='s'>") + c.children + "</section>"), agent));
    const Section* s = agent.getSection("s");
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(c.sectionLabel, show(s->getSectionLabel()));
    EXPECT_EQ(c.idLabel, show(s->getIdLabel()));
    EXPECT_EQ(c.idDescription, show(s->getIdDescription()));
    EXPECT_EQ(c.repeatable, s->isRepeatable());
  }
}

// Section s has a label of its own ahead of the one in its property, and t has only the one in its
// property. The first label in document order is taken, whichever element it is in.
TEST(MetaDataBuilderTest, SectionLabelAndDescriptionAreTheFirstBelowIt) {
  Agent agent;
  ASSERT_TRUE(build(doc("<section name='s'><description msgKey='D'>About</description>"
                        "<label msgKey='L'>Title</label>"
                        "<property name='p' type='t'><label>Inner</label></property></section>"
                        "<section name='t'><property name='q' type='t'>"
                        "<label>From the property</label></property></section>"
                        "<section name='u'/>"),
                    agent));
  const Section* s = agent.getSection("s");
  EXPECT_EQ("Title|L", show(s->getLabel()));
  EXPECT_EQ("About|D", show(s->getDescription()));
  // The property still has its own label, since its search starts at the property and not at the
  // section.
  EXPECT_EQ("Inner|", show(firstProperty(agent)->getLabel()));
  // "Below" reaches into the items too.
  EXPECT_EQ("From the property|", show(agent.getSection("t")->getLabel()));
  // Nothing is found below u, so both texts stay null and do not become empty ones.
  EXPECT_EQ("null", show(agent.getSection("u")->getLabel()));
  EXPECT_EQ("null", show(agent.getSection("u")->getDescription()));
}
