/*
 * Runs a configuration validator against agent descriptors held as XML text and compares what it
 * reports with expected lists. A descriptor is parsed, built into an agent and given to a
 * validator for one architecture, while rows of instances, sections and keys are filled into a
 * configuration for it to check. The findings are flattened to short strings, so a test compares
 * codes, places and order in one step. Tables cover the rules, the settings check and the message
 * texts. Single tests cover narrower checks, quoting of long or odd values, password secrecy,
 * ownership of the agent and repeated declarations.
 */
#include "cfgv.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "acfg.h"
#include "meta.h"
#include "metab.h"
#include "testutil.h"
#include "zav.h"

using testutil::Inst;
using testutil::Sec;
using testutil::text;
using ZAV::AgentConfig;
using ZAV::Array;
using ZAV::ConfigFinding;
using ZAV::ConfigSection;
using ZAV::ConfigValidator;
using ZAV::String;

namespace {

// The descriptor most cases run against. basic: a constant, required text and numeric properties,
// an optional restricted one and an optional password. db: not repeatable, no key property, a
// constant, a numeric property, a restricted property without values, and two properties limited
// to platforms (WHERE, required, only on xyz456). probe: repeatable, its required key property
// allows no default instance, a required password. share: repeatable, its key property allows
// the default instance.
const char kDescriptor[] = R"(<agent><id>zq</id>
  <section name="basic">
    <constant name="MODE" value="agent"/>
    <property name="HOST" type="text" required="true"/>
    <property name="PORT" type="numeric" required="true"/>
    <property name="PROTO" type="restricted" required="false">
      <values><value name="tcp"><label>T</label></value><value name="udp"><label>U</label></value>
      </values></property>
    <property name="SECRET" type="password" required="false"/>
  </section>
  <section name="db">
    <constant name="KIND" value="main"/>
    <property name="SIZE" type="numeric" required="false"/>
    <property name="MODEL" type="restricted" required="false"/>
    <property name="LOCAL" type="text" required="false">
      <platforms><arch name="def789"/><arch name="abc123"/></platforms></property>
    <property name="WHERE" type="text" required="true">
      <platforms><arch name="xyz456"/></platforms></property>
  </section>
  <section name="probe">
    <repeatable><sectionLabel>Probe</sectionLabel><idLabel>Probe name</idLabel></repeatable>
    <keyProperty name="NAME" type="text" required="true" allowDefaultInstance="false"/>
    <property name="TOKEN" type="password" required="true"/>
  </section>
  <section name="share">
    <repeatable><sectionLabel>Share</sectionLabel><idLabel>Share name</idLabel></repeatable>
    <keyProperty name="PATH" type="text" required="false" allowDefaultInstance="true"/>
  </section>
</agent>)";

// An agent without a basic section that declares a start-up section of its own.
const char kNoBasic[] = R"(<agent><id>zr</id>
  <section name="_UNIX_STARTUP_">
    <property name="ULIMIT" type="numeric" required="true"/>
  </section>
  <section name="db"><property name="SIZE" type="numeric" required="false"/></section>
</agent>)";

// Builds a validator by the path parse, build, construct. The checks are EXPECT and not ASSERT
// because an ASSERT returns without a value, which a function with a result cannot do. After a
// failed parse the function therefore goes on and still returns a validator.
std::unique_ptr<ConfigValidator> validatorFor(const char* xml, const char* arch) {
  ZAV::DOMParser parser(xml);
  EXPECT_TRUE(parser.parse()) << text(parser.getErrorMessage());
  ZAV::Agent agent;
  EXPECT_TRUE(ZAV::MetaDataBuilder(parser.getDocument()).buildAgent(agent));
  // The parser and the agent are locals that end with this return, so callers rely on the
  // validator keeping nothing that points into them.
  return std::make_unique<ConfigValidator>(agent, String(arch));
}

// "E code instance|section|id|key", one a finding, in order.
std::vector<std::string> summary(const Array<ConfigFinding>& findings) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < findings.getSize(); i++) {
    const ConfigFinding& f = findings[i];
    // The place is written as four fields with empty ones kept, so the bars always stand. A bad
    // SIZE in section db of instance i1, which has no ID, gives "E not-numeric i1|db||SIZE", and a
    // finding about a whole section ends in a bar.
    out.push_back(std::string(f.severity == ConfigFinding::ERROR ? "E " : "W ") + f.code + " " +
                  text(f.instance) + "|" + text(f.section) + "|" + text(f.id) + "|" + text(f.key));
  }
  return out;
}

// Derives the expected return value of a check from the expected findings, by the leading letter
// that summary writes. Warnings alone leave the result true: a row with only "W platform-mismatch
// ..." must make the check succeed.
bool anyError(const std::vector<std::string>& expected) {
  for (const std::string& e : expected)
    if (e[0] == 'E') return true;
  return false;
}

// One row of the rule table: a configuration, the validator to check it with, and the exact
// outcome.
struct ConfigCase {
  // Names the row in a failure message, as all rows run inside one test.
  const char* what;
  const char* descriptor;
  // Decides which platform-limited properties apply. With abc123, LOCAL of section db applies and
  // WHERE does not; with xyz456, WHERE applies and is required.
  const char* arch;
  std::vector<Inst> config;
  // Order matters here. Within a section the findings on its keys come in the order the keys are
  // written, then those on missing keys, then the one on a repeated section. A valid row has an
  // empty list.
  std::vector<std::string> expected;
};

// Valid rows first, then the rows of each rule.
const std::vector<ConfigCase>& configCases() {
  // Names and values match by exact case: "Basic", "host", "TCP" and "Main" are all reported. A
  // numeric value is an optional sign followed by decimal digits, so "-12", "+5" and "007" pass
  // while "-", "1.5", "0x10" and "1 2" do not. An unknown section is reported at each occurrence
  // and never as a repeat. Missing keys of a basic section are not reported, so a row may give
  // just the key it is about; a db section needs KIND, or a missing-constant finding joins the
  // list.
  static const std::vector<ConfigCase> cases = {
      {"a basic section may leave out what the tool keeps",
       kDescriptor,
       "abc123",
       {{"", {{"basic", "", {{"HOST", "h"}, {"PORT", "-12"}, {"PROTO", "udp"}}}}}},
       {}},
      {"a complete instance of every declared kind",
       kDescriptor,
       "abc123",
       {{"i1",
         {{"db", "", {{"KIND", "main"}, {"SIZE", "+5"}, {"LOCAL", "x"}, {"MODEL", "any"}}},
          {"probe", "a", {{"NAME", "a"}, {"TOKEN", "t"}}},
          {"probe", "b", {{"NAME", "b"}, {"TOKEN", "t"}}},
          {"share", "s", {}}}},
        {"", {{"share", "s", {{"PATH", "/p"}}}}}},
       {}},
      {"an undeclared start-up section takes any keys",
       kDescriptor,
       "abc123",
       {{"", {{"_UNIX_STARTUP_", "", {{"ANYTHING", "at all"}}}}},
        {"i2", {{"_WIN32_STARTUP_", "", {{"X", "1"}}}}}},
       {}},
      {"a section the descriptor does not declare",
       kDescriptor,
       "abc123",
       {{"i1", {{"nosuch", "", {{"A", "1"}}}, {"nosuch", "", {}}, {"Basic", "", {}}}}},
       {"E unknown-section i1|nosuch||", "E unknown-section i1|nosuch||",
        "E unknown-section i1|Basic||"}},
      {"a basic section where the agent has none",
       kNoBasic,
       "abc123",
       {{"", {{"basic", "", {{"HOST", "h"}}}, {"_UNIX_STARTUP_", "", {{"ULIMIT", "10"}}}}}},
       {"E unknown-section |basic||"}},
      {"a declared start-up section follows the descriptor",
       kNoBasic,
       "abc123",
       {{"", {{"_UNIX_STARTUP_", "", {{"ULIMIT", "lots"}, {"NICE", "1"}}}}},
        {"i1", {{"_UNIX_STARTUP_", "", {}}}}},
       {"E not-numeric |_UNIX_STARTUP_||ULIMIT", "E unknown-key |_UNIX_STARTUP_||NICE",
        "E missing-required i1|_UNIX_STARTUP_||ULIMIT"}},
      {"a repeatable section without an ID",
       kDescriptor,
       "abc123",
       {{"i1", {{"probe", "", {{"NAME", "a"}, {"TOKEN", "t"}}}, {"share", "", {}}}}},
       {"E missing-id i1|probe||", "E missing-id i1|share||"}},
      {"an ID on a section that is not repeatable",
       kDescriptor,
       "abc123",
       {{"", {{"basic", "b1", {}}, {"_UNIX_STARTUP_", "u1", {}}}},
        {"i1", {{"db", "x", {{"KIND", "main"}}}}}},
       {"E unexpected-id |basic|b1|", "E unexpected-id |_UNIX_STARTUP_|u1|",
        "E unexpected-id i1|db|x|"}},
      {"a section that occurs twice",
       kDescriptor,
       "abc123",
       {{"i1",
         {{"db", "", {{"KIND", "main"}}},
          {"probe", "a", {{"NAME", "a"}, {"TOKEN", "t"}}},
          {"db", "", {{"KIND", "main"}}},
          {"probe", "a", {{"NAME", "a"}, {"TOKEN", "t"}}},
          {"_UNIX_STARTUP_", "", {}},
          {"_UNIX_STARTUP_", "", {}}}},
        {"", {{"basic", "", {}}, {"basic", "", {}}}},
        // The same sections in another instance are no repeat.
        {"i2", {{"db", "", {{"KIND", "main"}}}}}},
       {"E duplicate-section i1|db||", "E duplicate-section i1|probe|a|",
        "E duplicate-section i1|_UNIX_STARTUP_||", "E duplicate-section |basic||"}},
      {"two start-up sections in one instance",
       kDescriptor,
       "abc123",
       {{"i1", {{"_UNIX_STARTUP_", "", {}}, {"_WIN32_STARTUP_", "", {}}}}},
       {"W startup-shadowed i1|_WIN32_STARTUP_||"}},
      {"a section whose key property allows no default instance",
       kDescriptor,
       "abc123",
       {{"", {{"probe", "a", {{"NAME", "a"}, {"TOKEN", "t"}}}}}},
       {"E default-instance-not-allowed |probe|a|"}},
      {"a basic section outside the default instance",
       kDescriptor,
       "abc123",
       {{"east", {{"basic", "", {{"HOST", "h"}}}}}},
       {"W basic-not-applied east|basic||"}},
      {"a constant or a required key that is missing",
       kDescriptor,
       "abc123",
       {{"i1", {{"db", "", {{"SIZE", "1"}}}, {"probe", "a", {}}, {"probe", "b", {{"NAME", "b"}}}}}},
       {"E missing-constant i1|db||KIND", "E missing-required i1|probe|a|NAME",
        "E missing-required i1|probe|a|TOKEN", "E missing-required i1|probe|b|TOKEN"}},
      {"a constant with another value",
       kDescriptor,
       "abc123",
       {{"", {{"basic", "", {{"MODE", "server"}}}}},
        {"i1", {{"db", "", {{"KIND", "Main"}}}, {"db", "", {{"KIND", ""}}}}}},
       {"E constant-mismatch |basic||MODE", "E constant-mismatch i1|db||KIND",
        "E constant-mismatch i1|db||KIND", "E duplicate-section i1|db||"}},
      {"numeric values that are not decimal integers",
       kDescriptor,
       "abc123",
       {{"", {{"basic", "", {{"PORT", "19x"}}}}},
        {"a", {{"db", "", {{"KIND", "main"}, {"SIZE", ""}}}}},
        {"b", {{"db", "", {{"KIND", "main"}, {"SIZE", "1 2"}}}}},
        {"c", {{"db", "", {{"KIND", "main"}, {"SIZE", "-"}}}}},
        {"d", {{"db", "", {{"KIND", "main"}, {"SIZE", "0x10"}}}}},
        {"e", {{"db", "", {{"KIND", "main"}, {"SIZE", "1.5"}}}}},
        {"f", {{"db", "", {{"KIND", "main"}, {"SIZE", "007"}}}}}},
       {"E not-numeric |basic||PORT", "E not-numeric a|db||SIZE", "E not-numeric b|db||SIZE",
        "E not-numeric c|db||SIZE", "E not-numeric d|db||SIZE", "E not-numeric e|db||SIZE"}},
      {"restricted values that are not allowed",
       kDescriptor,
       "abc123",
       {{"", {{"basic", "", {{"PROTO", "ftp"}}}}},
        {"j", {{"basic", "", {{"PROTO", "TCP"}}}}},
        // A restricted property without allowed values takes any value.
        {"i1", {{"db", "", {{"KIND", "main"}, {"MODEL", ""}}}}}},
       {"E not-allowed-value |basic||PROTO", "W basic-not-applied j|basic||",
        "E not-allowed-value j|basic||PROTO"}},
      {"keys a declared section does not declare",
       kDescriptor,
       "abc123",
       {{"", {{"basic", "", {{"UNKNOWNKEY", "1"}, {"host", "h"}}}}},
        {"i1", {{"db", "", {{"KIND", "main"}, {"TOKEN", "t"}}}}}},
       {"E unknown-key |basic||UNKNOWNKEY", "E unknown-key |basic||host",
        "E unknown-key i1|db||TOKEN"}},
      {"a property given on a platform it does not apply to",
       kDescriptor,
       "abc123",
       {{"i1", {{"db", "", {{"KIND", "main"}, {"WHERE", "w"}}}}}},
       {"W platform-mismatch i1|db||WHERE"}},
      {"without an architecture every platform counts and WHERE is required",
       kDescriptor,
       "",
       {{"i1", {{"db", "", {{"KIND", "main"}, {"LOCAL", "l"}}}}}},
       {"E missing-required i1|db||WHERE"}},
      {"on the property's platform it is required",
       kDescriptor,
       "xyz456",
       {{"i1", {{"db", "", {{"KIND", "main"}}}}}},
       {"E missing-required i1|db||WHERE"}},
  };
  // The table is a function-local static, built once on the first call, so the returned reference
  // stays valid for the rest of the run.
  return cases;
}

TEST(ConfigValidatorTest, EachRuleOnItsRowsOfConfigurations) {
  for (const ConfigCase& c : configCases()) {
    // The EXPECT checks below let the loop go on after a failure, so the trace is what tells which
    // row failed.
    SCOPED_TRACE(c.what);
    std::unique_ptr<ConfigValidator> validator = validatorFor(c.descriptor, c.arch);
    AgentConfig config;
    testutil::fill(config, c.config);
    // A new array for each row, because a check appends to the one it is given and findings of
    // earlier rows would stay in the list.
    Array<ConfigFinding> findings;
    bool ok = validator->checkConfig(config, findings);
    // Compares whole lists, so a finding too many, one too few or a changed order fails the row.
    EXPECT_EQ(summary(findings), c.expected);
    // Ties the return value to the findings: false exactly when at least one of them is an error.
    EXPECT_EQ(ok, !anyError(c.expected));
  }
}

// Runs the validator at its three levels over one configuration, to show which rules belong to
// which level: repeats are found by the instance check and not by the check of a single section.
TEST(ConfigValidatorTest, OneInstanceOrOneSectionIsCheckedAlone) {
  std::unique_ptr<ConfigValidator> validator = validatorFor(kDescriptor, "abc123");
  AgentConfig config;
  testutil::fill(
      config,
      {{"i1", {{"db", "", {{"KIND", "main"}}}, {"db", "", {{"SIZE", "x"}}}, {"nosuch", "", {}}}},
       {"i2", {{"db", "", {}}}}});
  Array<ConfigFinding> findings;
  // Instance i2 has a fault of its own, a missing KIND, which must not show up when only i1 is
  // checked.
  EXPECT_FALSE(validator->checkInstance(*config.getInstance("i1"), findings));
  EXPECT_EQ(
      summary(findings),
      (std::vector<std::string>{"E not-numeric i1|db||SIZE", "E missing-constant i1|db||KIND",
                                "E duplicate-section i1|db||", "E unknown-section i1|nosuch||"}));

  // A section alone: its own rules under the instance name given, no repeat across sections.
  Array<ConfigFinding> alone;
  // The second db section, which lacks KIND and has a bad SIZE. Within its instance it also counts
  // as a repeat; alone it must give just its own two findings.
  ConfigSection* second = config.getInstance("i1")->getSection(1);
  // The instance name passed in is the one that appears in the findings, so they start with an
  // empty field although the section was taken from i1.
  EXPECT_FALSE(validator->checkSection("", *second, alone));
  EXPECT_EQ(summary(alone),
            (std::vector<std::string>{"E not-numeric |db||SIZE", "E missing-constant |db||KIND"}));
  Array<ConfigFinding> clean;
  // The first db section has KIND and nothing else. SIZE, MODEL and LOCAL are optional and WHERE
  // does not apply on abc123, so nothing is reported.
  EXPECT_TRUE(validator->checkSection("i1", *config.getInstance("i1")->getSection(0), clean));
  EXPECT_EQ(clean.getSize(), 0u);

  // Findings are appended to what the array holds.
  EXPECT_FALSE(validator->checkConfig(config, alone));
  // Two findings were there from the section check, the whole configuration adds four for i1 and
  // one for i2, which makes seven.
  EXPECT_EQ(alone.getSize(), 2u + 4u + 1u);
  EXPECT_EQ(summary(alone).back(), "E missing-constant i2|db||KIND");
}

// Checks loose settings against the descriptor's basic section. Unlike the check of a stored
// configuration, this one can be told to insist on missing keys.
TEST(ConfigValidatorTest, BasicSettingsAgainstTheBasicSection) {
  struct Case {
    const char* what;
    const char* descriptor;
    std::vector<std::pair<std::string, std::string>> settings;
    // False for a change that is merged into existing settings, where absent keys are no fault.
    // True for one that replaces them, where each constant and required property has to be given.
    // Unknown keys and bad values are reported in the rows that use false as well.
    bool complete;
    std::vector<std::string> expected;
  } cases[] = {
      {"a merging change names only what it changes", kDescriptor, {{"HOST", "h"}}, false, {}},
      {"a replacing change must give every constant and required property",
       kDescriptor,
       {{"HOST", "h"}},
       true,
       {"E missing-constant |basic||MODE", "E missing-required |basic||PORT"}},
      {"a complete replacing change",
       kDescriptor,
       {{"MODE", "agent"}, {"HOST", "h"}, {"PORT", "1918"}, {"SECRET", "s"}},
       true,
       {}},
      {"unknown keys and bad values",
       kDescriptor,
       {{"UNKNOWNKEY", "1"}, {"PORT", "19x"}, {"PROTO", "sctp"}, {"MODE", "x"}},
       false,
       {"E unknown-key |basic||UNKNOWNKEY", "E not-numeric |basic||PORT",
        "E not-allowed-value |basic||PROTO", "E constant-mismatch |basic||MODE"}},
      {"an agent without a basic section",
       kNoBasic,
       {{"A", "1"}},
       false,
       {"E unknown-section |basic||"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ConfigValidator> validator = validatorFor(c.descriptor, "abc123");
    // The settings' own name and ID play no part.
    ConfigSection settings("anything");
    // Section basic takes no ID, so a check that looked at this one would add an unexpected-id
    // finding and break the comparison.
    settings.setID("x");
    // Entries are written in table order, and the expected findings on keys follow that order.
    for (const auto& kv : c.settings) settings.writeEntry(kv.first.c_str(), kv.second.c_str());
    Array<ConfigFinding> findings;
    EXPECT_EQ(validator->checkBasicSettings(settings, c.complete, findings), !anyError(c.expected));
    EXPECT_EQ(summary(findings), c.expected);
  }
}

// Returns the message of the single finding a configuration is meant to cause. A row that causes a
// second finding fails here, so each configuration must be correct in everything but the point
// under test.
std::string messageOf(const char* descriptor, const char* arch, const std::vector<Inst>& config) {
  std::unique_ptr<ConfigValidator> validator = validatorFor(descriptor, arch);
  AgentConfig c;
  testutil::fill(c, config);
  Array<ConfigFinding> findings;
  validator->checkConfig(c, findings);
  EXPECT_EQ(findings.getSize(), 1u);
  // The count check above does not stop the function, so an empty list has to be handled before
  // the first element is read.
  return findings.getSize() ? text(findings[0].message) : std::string();
}

// Pins the exact wording of the messages, one finding to a row, including the names and values
// they quote.
TEST(ConfigValidatorTest, MessagesSayWhatToChange) {
  struct Case {
    std::vector<Inst> config;
    // Matters for the rows with a db section. Where WHERE is required, leaving it out would add a
    // second finding, so those rows either name abc123, on which it does not apply, or give WHERE
    // a value on xyz456.
    const char* arch;
    // Serves as the expected text and also as the trace label of the row.
    std::string message;
  } cases[] = {
      {{{"", {{"basic", "", {{"PORT", "19x"}}}}}}, "", "PORT must be a number, not \"19x\""},
      {{{"", {{"basic", "", {{"PROTO", "ftp"}}}}}},
       "",
       "PROTO must be one of tcp, udp, not \"ftp\""},
      {{{"", {{"basic", "", {{"MODE", "x"}}}}}},
       "",
       "MODE is a constant and must be \"agent\", not \"x\""},
      {{{"", {{"basic", "", {{"FOO", "1"}}}}}}, "", "section basic has no key FOO"},
      {{{"", {{"zz", "", {}}}}}, "", "the agent has no section zz"},
      {{{"i", {{"probe", "", {{"NAME", "n"}, {"TOKEN", "t"}}}}}},
       "",
       "section probe is repeatable: give each one an ID (probe:ID)"},
      {{{"i", {{"db", "x", {{"KIND", "main"}}}}}},
       "abc123",
       "section db is not repeatable and takes no ID, not \"x\""},
      {{{"", {{"probe", "a", {{"NAME", "n"}, {"TOKEN", "t"}}}}}},
       "",
       "section probe cannot stand in the default instance (its key property NAME allows none): "
       "give it an instance"},
      {{{"i", {{"probe", "a", {{"NAME", "n"}}}}}},
       "",
       "section probe:a lacks the required key TOKEN"},
      {{{"i", {{"db", "", {{"WHERE", "w"}}}}}},
       "xyz456",
       "section db lacks the constant KIND, which must be \"main\""},
      {{{"i", {{"db", "", {{"KIND", "main"}, {"WHERE", "w"}}}}}},
       "abc123",
       "WHERE applies only on xyz456, not on this host (abc123)"},
      {{{"east", {{"basic", "", {}}}}},
       "",
       "the basic section of instance \"east\" is never applied; only the default instance's is"},
      {{{"i", {{"_UNIX_STARTUP_", "", {}}, {"_WIN32_STARTUP_", "", {}}}}},
       "",
       "instance \"i\" holds both _UNIX_STARTUP_ and _WIN32_STARTUP_; only the later, "
       "_WIN32_STARTUP_, is its start-up section"},
      {{{"i", {{"share", "s", {}}, {"share", "s", {}}}}},
       "",
       "section share:s occurs more than once in instance \"i\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(messageOf(kDescriptor, c.arch, c.config), c.message);
  }
}

// Covers the limits on what a message quotes: long values are cut, control characters are escaped,
// characters are not split and lists of allowed values are shortened.
TEST(ConfigValidatorTest, MessagesQuoteAShortEscapedPartOfLongOrOddTexts) {
  std::string longValue(100000, '7');
  // The final letter is what makes the value non-numeric. It lies far beyond the cut, so the value
  // must be judged in full although only its start is quoted.
  longValue += "x";
  std::string message = messageOf(kDescriptor, "", {{"", {{"basic", "", {{"PORT", longValue}}}}}});
  // The expected message has 72 characters: 28 up to and including the opening quote, 40 digits,
  // three dots and the closing quote.
  EXPECT_LT(message.size(), 120u) << message;
  EXPECT_EQ(message, "PORT must be a number, not \"" + std::string(40, '7') + "...\"");

  // The value holds a real newline, a tab and a control byte. The expected text holds backslash
  // sequences instead, which keeps the message on one line.
  message = messageOf(kDescriptor, "", {{"", {{"basic", "", {{"PORT", "1\n2\t\x01"}}}}}});
  EXPECT_EQ(message, "PORT must be a number, not \"1\\n2\\t\\x01\"");

  // Non-ASCII text is kept whole, never cut inside a character.
  std::string wide;
  for (int i = 0; i < 39; i++) wide += "a";
  // In UTF-16 this character takes two units. After 39 letters it would fill units 40 and 41,
  // across the cut at 40, so it is dropped whole and 39 letters remain. In the literal, the letter
  // after a hex escape must not be a hex digit, or it would become part of the escape.
  wide += "\xF0\x9F\x98\x80tail";  // a character outside the 16-bit range at the cut
  message = messageOf(kDescriptor, "", {{"", {{"basic", "", {{"PORT", wide}}}}}});
  EXPECT_EQ(message, "PORT must be a number, not \"" + std::string(39, 'a') + "...\"");
  // Two accented letters around a "t" come to three characters, well below the cut, and must come
  // back unescaped and without dots.
  message = messageOf(kDescriptor, "", {{"", {{"basic", "", {{"PORT", "\xC3\xA9t\xC3\xA9"}}}}}});
  EXPECT_EQ(message, "PORT must be a number, not \"\xC3\xA9t\xC3\xA9\"");

  // Long lists of allowed values are cut too.
  std::string xml = "<agent><id>zq</id><section name='s'><property name='P' type='text'><values>";
  // Fifty values, v0 to v49, of which the message names the first eight and counts the other 42.
  // The property is of type text, so the list of values restricts it whatever its type says.
  for (int i = 0; i < 50; i++)
    xml += "<value name='v" + std::to_string(i) + "'><label>l</label></value>";
  xml += "</values></property></section></agent>";
  message = messageOf(xml.c_str(), "", {{"i", {{"s", "", {{"P", "w"}}}}}});
  EXPECT_EQ(message, "P must be one of v0, v1, v2, v3, v4, v5, v6, v7 and 42 more, not \"w\"");
}

TEST(ConfigValidatorTest, PasswordValuesNeverReachAFinding) {
  // A distinctive text that occurs in no name or fixed wording, so finding it in a message can
  // only mean that the value was copied there.
  const std::string secret = "s3cr3t-value";
  std::unique_ptr<ConfigValidator> validator = validatorFor(kDescriptor, "abc123");
  AgentConfig config;
  // Every kind of finding around a password value: in its own section (wrongly placed, without
  // ID, repeated), in a section that does not declare it, and in one that does not exist.
  testutil::fill(
      config,
      {{"",
        {{"probe", "", {{"TOKEN", secret}}}, {"basic", "x", {{"SECRET", secret}, {"PORT", "no"}}}}},
       {"i1",
        {{"probe", "a", {{"TOKEN", secret}}},
         {"probe", "a", {{"TOKEN", secret}}},
         {"db", "", {{"TOKEN", secret}}},
         {"zz", "", {{"TOKEN", secret}}}}}});
  Array<ConfigFinding> findings;
  EXPECT_FALSE(validator->checkConfig(config, findings));
  // A lower bound, not an exact count: it makes sure that the loop below has many messages to
  // search and does not pass on an empty list.
  EXPECT_GE(findings.getSize(), 8u);
  for (unsigned i = 0; i < findings.getSize(); i++)
    EXPECT_EQ(text(findings[i].message).find(secret), std::string::npos)
        << text(findings[i].message);

  // The answer depends on the section as well as the key. TOKEN is a password in probe, but db
  // does not declare it and zz does not exist, so both give false.
  EXPECT_TRUE(validator->isPassword("probe", "TOKEN"));
  EXPECT_TRUE(validator->isPassword("basic", "SECRET"));
  EXPECT_FALSE(validator->isPassword("basic", "HOST"));
  EXPECT_FALSE(validator->isPassword("db", "TOKEN"));
  EXPECT_FALSE(validator->isPassword("zz", "TOKEN"));
}

// Uses the validator after the parser and the agent it was made from are gone.
TEST(ConfigValidatorTest, TheValidatorOwnsItsCopyOfTheAgent) {
  // Declared outside the block so that it outlives the parser and the agent, which are destroyed
  // at the closing brace.
  std::unique_ptr<ConfigValidator> validator;
  {
    ZAV::DOMParser parser(kDescriptor);
    // ASSERT can be used here because a test body returns nothing. It ends the test before a
    // failed parse or build could leave the validator unset for the calls below.
    ASSERT_TRUE(parser.parse());
    ZAV::Agent agent;
    ASSERT_TRUE(ZAV::MetaDataBuilder(parser.getDocument()).buildAgent(agent));
    validator = std::make_unique<ConfigValidator>(agent, String("abc123"));
  }
  AgentConfig config;
  testutil::fill(config, {{"", {{"basic", "", {{"PORT", "x"}, {"SECRET", "s"}}}}}});
  Array<ConfigFinding> findings;
  // The type of PORT and the password flag of SECRET both come from the descriptor, so this check
  // and the last one read the validator's own data.
  EXPECT_FALSE(validator->checkConfig(config, findings));
  EXPECT_EQ(summary(findings), (std::vector<std::string>{"E not-numeric |basic||PORT"}));
  EXPECT_TRUE(validator->isPassword("basic", "SECRET"));
}

// Of two sections of one name the library finds the first; so does the validator, and of two
// declarations of one key the first counts.
TEST(ConfigValidatorTest, TheFirstDeclarationOfANameCounts) {
  // Key A is declared first as a numeric property and then as a constant with value 1. Section s
  // is declared twice, and only the second declaration has B.
  const char xml[] = R"(<agent><id>zq</id>
    <section name="s"><property name="A" type="numeric" required="false"/>
      <constant name="A" value="1"/></section>
    <section name="s"><property name="B" type="text" required="false"/></section>
  </agent>)";
  std::unique_ptr<ConfigValidator> validator = validatorFor(xml, "");
  AgentConfig config;
  // The value 7 is a valid number but not the constant's value, so a constant-mismatch finding
  // would show that the later declaration of A had been used.
  testutil::fill(config, {{"i", {{"s", "", {{"A", "7"}, {"B", "b"}}}}}});
  Array<ConfigFinding> findings;
  EXPECT_FALSE(validator->checkConfig(config, findings));
  // B is unknown because the second section s is not consulted, and nothing is reported for A.
  EXPECT_EQ(summary(findings), (std::vector<std::string>{"E unknown-key i|s||B"}));
}

}  // namespace
