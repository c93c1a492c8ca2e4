#include "cds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cds_reference.h"
#include "internal/entries.h"
#include "testutil.h"

using testutil::TraceCapture;
using ZAV::AgentConfig;
using ZAV::Array;
using ZAV::ConfigDataStreamParser;
using ZAV::ConfigDataStreamWriter;
using ZAV::ConfigSection;
using ZAV::InstanceConfig;
using ZAV::String;

namespace {

const unsigned kAll = TRC1_FLOW | TRC1_DETAIL | TRC1_ERROR;

using testutil::dump;
using testutil::fill;
using testutil::Inst;
using testutil::Sec;
using testutil::text;

bool parseText(const std::string& stream, AgentConfig& config) {
  ConfigDataStreamParser parser(String(stream.c_str(), stream.size()));
  return parser.parse(config);
}

std::string writeText(const AgentConfig& config, bool special) {
  String out;
  ConfigDataStreamWriter writer(&config, special);
  EXPECT_TRUE(writer.write(out));
  return text(out);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The worked example of the format document, in both directions.

TEST(ConfigDataStreamTest, WorkedExampleWritesFourExactLinesAndReadsBack) {
  AgentConfig config;
  fill(config,
       {{"inst1",
         {{"basic", "", {{"host", "alpha"}, {"mode", ""}}}, {"db", "A", {{"port", "1918"}}}}}});
  const std::string expected =
      "INSTANCE=inst1 [\n"
      "\tSECTION=basic [ { host=alpha }  { mode=  }  ]\n"
      "\tSECTION=db:A [ { port=1918 }  ]\n"
      "]\n";
  EXPECT_EQ(expected, writeText(config, true));

  AgentConfig back;
  EXPECT_TRUE(parseText(expected, back));
  EXPECT_EQ("I:inst1\nS:basic||host=alpha|mode=\nS:db|A|port=1918\n", dump(back));
  EXPECT_NE(nullptr, back.getInstance("inst1")->getBasicSection());
}

// ---------------------------------------------------------------------------------------------
// Parser

struct AcceptCase {
  const char* label;
  std::string stream;
  std::string model;
};

TEST(ConfigDataStreamParserTest, AcceptsTheWiderSyntax) {
  const AcceptCase cases[] = {
      {"default instance without sections", "INSTANCE= [\n]", "I:\n"},
      {"no white space at all", "INSTANCE=a [SECTION=s [{k=v}]]", "I:a\nS:s||k=v\n"},
      {"text outside blocks and entries is ignored",
       "# a comment\nINSTANCE=a [ junk SECTION=s [ {k=v} tail ] more ]\ntrailing",
       "I:a\nS:s||k=v\n"},
      {"tabs, CR and LF only separate",
       "INSTANCE=\t a \r\n[\n\tSECTION=\ts\t[\t{\tk\t=\tv w\t}\t]\r\n]", "I:a\nS:s||k=v w\n"},
      {"section IDs split at the first colon after trimming the header",
       "INSTANCE=a [ SECTION=db:A [ ] SECTION=db: [ ] SECTION=x:y:z [ ] SECTION= x : y [ ] ]",
       "I:a\nS:db|A\nS:db|\nS:x|y:z\nS:x | y\n"},
      {"blank and missing values are empty", "INSTANCE=a [ SECTION=s [ { k=  } {j=} ] ]",
       "I:a\nS:s||k=|j=\n"},
      {"escapes are removed after trimming",
       "INSTANCE=a\\=b\\[c\\] [ SECTION=s\\{1\\} [ { v=a\\]b } { w=z\\\\ } { k\\=x=\\{y\\} } ] ]",
       "I:a=b[c]\nS:s{1}||v=a]b|w=z\\|k=x={y}\n"},
      {"blocks of one instance name add to one instance, in order",
       "INSTANCE=a [ SECTION=s [ ] ] INSTANCE=b [ ] INSTANCE=a [ SECTION=t [ ] ]",
       "I:a\nS:s|\nS:t|\nI:b\n"},
      {"a repeated key keeps the later value, a repeated section is added again",
       "INSTANCE=a [ SECTION=s:1 [ {k=1} {k=2} ] SECTION=s:1 [ {k=3} ] ]",
       "I:a\nS:s|1|k=2\nS:s|1|k=3\n"},
      {"a ']' before the first '[' ends the block at the next '['",
       "INSTANCE=a ] x [ SECTION=s [ ] ]", "I:a ] x\n"},
      {"colons and blanks in keys and values are kept inside",
       "INSTANCE=a [ SECTION=s [ { url = http://h:80/x y } ] ]", "I:a\nS:s||url=http://h:80/x y\n"},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.label);
    TraceCapture trace(TRC1_ERROR);
    AgentConfig config;
    EXPECT_TRUE(parseText(c.stream, config));
    EXPECT_EQ(c.model, dump(config));
    EXPECT_TRUE(trace.lines().empty());
  }
}

struct FailureCase {
  const char* label;
  std::string stream;
  std::vector<std::string> errors;
  std::string model;  // what stays in the configuration
};

TEST(ConfigDataStreamParserTest, EachFailureReportsItsErrorLinesAndKeepsWhatWasBuilt) {
  const std::string unterminated = "INSTANCE=a [ SECTION=s [ {k=v} ] ]\nINSTANCE=b [ SECTION=t [ ]";
  const FailureCase cases[] = {
      {"empty text", "", {"No instances found in data stream: "}, ""},
      {"no instance keyword",
       "SECTION=s [ {k=v} ]",
       {"No instances found in data stream: SECTION=s [ {k=v} ]"},
       ""},
      {"an unterminated instance after a complete one builds nothing",
       unterminated,
       {"Couldn't find end of block", "Could not find end of INSTANCE: INSTANCE=b [ SECTION=t [ ]",
        "No instances found in data stream: " + unterminated},
       ""},
      {"an unterminated section keeps the instance and the sections before it",
       "INSTANCE=a [ SECTION=s [ {k=v} ] SECTION=t {x=y} ]",
       {"Couldn't find end of block", "Could not find end of SECTION: SECTION=t {x=y} ]"},
       "I:a\nS:s||k=v\n"},
      {"an entry without '='",
       "INSTANCE=a [ SECTION=s [ {a=1} {k v} {b=2} ] ]",
       {"key/value string malformed:  {a=1} {k v} {b=2} ]"},
       "I:a\nS:s||a=1\n"},
      {"an entry with its '=' after its '}'",
       "INSTANCE=a [ SECTION=s [ {a=1} {k}=v ] ]",
       {"key/value string malformed:  {a=1} {k}=v ]"},
       "I:a\nS:s||a=1\n"},
      {"an entry without '}'",
       "INSTANCE=a [ SECTION=s [ {a=1} {k=v ] ]",
       {"key/value string malformed:  {a=1} {k=v ]"},
       "I:a\nS:s||a=1\n"},
      {"an entry with a blank key",
       "INSTANCE=a [ SECTION=s [ {a=1} { =v} {b=2} ] ]",
       {"key was blank for:  {a=1} { =v} {b=2} ]"},
       "I:a\nS:s||a=1\n"},
      {"a failed section stops its instance and every later block",
       "INSTANCE=a [ SECTION=s [ {=v} ] SECTION=t [ ] ] INSTANCE=b [ ]",
       {"key was blank for:  {=v} ]"},
       "I:a\nS:s|\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    TraceCapture trace(TRC1_ERROR);
    AgentConfig config;
    EXPECT_FALSE(parseText(c.stream, config));
    EXPECT_EQ(c.errors, trace.lines());
    EXPECT_EQ(c.model, dump(config));
  }
}

// The error position names the block or entry where the text stopped being a config data stream,
// so that a reader can be told the line and column.
TEST(ConfigDataStreamParserTest, ErrorPositionPointsAtTheBlockOrEntryThatFailed) {
  struct Case {
    std::string stream;
    const char* at;  // the text the position points at; null for the text's end
  } cases[] = {
      {"", nullptr},
      {"SECTION=s [ {k=v} ]", nullptr},
      {"INSTANCE=a [ SECTION=s [ {k=v} ] ]\nINSTANCE=b [ SECTION=t [ ]", "INSTANCE=b"},
      {"INSTANCE=a [ SECTION=s [ {k=v} ] SECTION=t {x=y} ]", "SECTION=t"},
      {"INSTANCE=a [ SECTION=s [ {a=1} {k v} {b=2} ] ]", "{k v}"},
      {"INSTANCE=a [ SECTION=s [ {a=1} {k}=v ] ]", "{k}=v"},
      {"INSTANCE=a [ SECTION=s [ {a=1} {k=v ] ]", "{k=v ]"},
      {"INSTANCE=a [ SECTION=s [ {a=1} { =v} {b=2} ] ]", "{ =v}"},
      {"# head\nINSTANCE=a [\n\tSECTION=s [ { k=v }  { k2 v2 }  ]\n]\nINSTANCE=b [ ]\n", "{ k2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    TraceCapture quiet(0);
    ConfigDataStreamParser parser(String(c.stream.c_str(), c.stream.size()));
    EXPECT_EQ(parser.getErrorPosition(), -1);
    AgentConfig config;
    EXPECT_FALSE(parser.parse(config));
    size_t expected = c.at ? c.stream.find(c.at) : c.stream.size();
    ASSERT_NE(expected, std::string::npos);
    EXPECT_EQ(parser.getErrorPosition(), static_cast<int>(expected));
  }

  // The steps report positions in the text they were given, and a call that succeeds clears the
  // position of an earlier failure.
  TraceCapture quiet(0);
  ConfigDataStreamParser parser("INSTANCE=a [ SECTION=s [ {k=v} ] ]");
  AgentConfig config;
  EXPECT_FALSE(parser.buildInstance("xx INSTANCE=a ]", config));
  EXPECT_EQ(parser.getErrorPosition(), 0);
  ConfigSection section("s");
  EXPECT_FALSE(parser.parseKeyValPairs("{a=1} {b 2}", &section));
  EXPECT_EQ(parser.getErrorPosition(), 6);
  EXPECT_TRUE(parser.parseKeyValPairs("{a=1}", &section));
  EXPECT_EQ(parser.getErrorPosition(), -1);
  EXPECT_FALSE(parser.buildSection("SECTION s [ ]", config.createInstance("a")));
  EXPECT_EQ(parser.getErrorPosition(), 0);
  EXPECT_TRUE(parser.parse(config));
  EXPECT_EQ(parser.getErrorPosition(), -1);
}

// A block found by getInstanceStrings always holds the keyword's '=' and a counted '[' after it,
// so a header without them only reaches the steps when they are called on their own.
TEST(ConfigDataStreamParserTest, HeaderWithoutEqualsOrBracketFailsItsStep) {
  struct Case {
    std::string block;
    std::string error;
  };
  const Case instanceCases[] = {
      {"INSTANCE=a ]", "Error getting instance name from: INSTANCE=a ]"},
      {"INSTANCE a [ ]", "Error getting instance name from: INSTANCE a [ ]"},
  };
  for (const Case& c : instanceCases) {
    SCOPED_TRACE(c.block);
    TraceCapture trace(TRC1_ERROR);
    AgentConfig config;
    fill(config, {{"earlier", {}}});
    ConfigDataStreamParser parser("");
    EXPECT_FALSE(parser.buildInstance(c.block.c_str(), config));
    EXPECT_EQ(std::vector<std::string>{c.error}, trace.lines());
    EXPECT_EQ("I:earlier\n", dump(config));
  }

  const Case sectionCases[] = {
      {"SECTION=s ]", "Error finding section name from: SECTION=s ]"},
      {"SECTION s [ ]", "Error finding section name from: SECTION s [ ]"},
      // The first '=' is the entry's, and no '[' follows it.
      {"SECTION s [ {k=v} ]", "Error finding section name from: SECTION s [ {k=v} ]"},
  };
  for (const Case& c : sectionCases) {
    SCOPED_TRACE(c.block);
    TraceCapture trace(TRC1_ERROR);
    AgentConfig config;
    fill(config, {{"a", {{"earlier", "", {}}}}});
    ConfigDataStreamParser parser("");
    EXPECT_FALSE(parser.buildSection(c.block.c_str(), config.getInstance("a")));
    EXPECT_EQ(std::vector<std::string>{c.error}, trace.lines());
    EXPECT_EQ("I:a\nS:earlier|\n", dump(config));
  }

  ConfigDataStreamParser parser("");
  EXPECT_FALSE(parser.buildSection("SECTION=s [ ]", nullptr));
  EXPECT_FALSE(parser.parseKeyValPairs(" {k=v} ", nullptr));
}

TEST(ConfigDataStreamParserTest, ParseNameFindsTheHeaderBetweenEqualsAndBracket) {
  struct Case {
    std::string header;
    bool ok;
    std::string name;  // "(kept)" when the name must stay untouched
    int bracket;
  };
  const Case cases[] = {
      {"X= a b [ rest", true, "a b", 7},
      {"X=[", true, "", 2},
      {"X= \\[a\\]\\= [", true, "[a]=", 11},
      {"X=a\\\\[", true, "a\\", 5},     // an escaped backslash does not escape the bracket
      {"\\=a [ X=b [", true, "b", 10},  // an escaped '=' is not the separator
      {"X=a", false, "(kept)", -1},
      {"Xa [", false, "(kept)", -1},
      {"X=a \\[", false, "(kept)", -1},
      {"", false, "(kept)", -1},
  };
  ConfigDataStreamParser parser("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    String name("(kept)");
    int bracket = 12345;
    EXPECT_EQ(c.ok, parser.parseName(c.header.c_str(), &bracket, name));
    EXPECT_EQ(c.name, text(name));
    EXPECT_EQ(c.bracket, bracket);
    String alone("(kept)");
    EXPECT_EQ(c.ok, parser.parseName(c.header.c_str(), alone));
    EXPECT_EQ(c.name, text(alone));
  }
}

TEST(ConfigDataStreamParserTest, FindEndOfBlockBalancesUnescapedBrackets) {
  struct Case {
    std::string text;
    int start;
    int end;
  };
  const Case cases[] = {
      {"x [a [b] c] d", 0, 10},
      {"x [a [b] c] d", 4, 7},
      {"x \\[ [ ] ]", 0, 7},  // the escaped '[' is not counted
      {"x [ \\] ]", 0, 7},
      {"[]", 0, 1},  // a bracket at the very start has no character before it
      {"x ] [", 0, 4},
      {"x [[ ]", 0, -1},
      {"]", 0, -1},
      {"", 0, -1},
      {"[ ]", -1, -1},
      {"[ ]", 3, -1},
      {"[ ]", 1000, -1},
  };
  ConfigDataStreamParser parser("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " from " + std::to_string(c.start));
    TraceCapture trace(TRC1_ERROR);
    EXPECT_EQ(c.end, parser.findEndOfBlock(c.text.c_str(), c.start));
    std::vector<std::string> expected;
    if (c.end < 0) expected.push_back("Couldn't find end of block");
    EXPECT_EQ(expected, trace.lines());
  }
}

TEST(ConfigDataStreamParserTest, GetInstanceStringsAppendsEachBlockText) {
  ConfigDataStreamParser parser("x INSTANCE=a [ SECTION=s [ ] ] y INSTANCE=b [] z");
  Array<String> blocks;
  blocks.append("already");
  EXPECT_TRUE(parser.getInstanceStrings(blocks));
  ASSERT_EQ(3u, blocks.getSize());
  EXPECT_EQ("already", text(blocks[0]));
  EXPECT_EQ("INSTANCE=a [ SECTION=s [ ] ]", text(blocks[1]));
  EXPECT_EQ("INSTANCE=b []", text(blocks[2]));

  ConfigDataStreamParser none("no blocks");
  Array<String> empty;
  EXPECT_FALSE(none.getInstanceStrings(empty));
  EXPECT_EQ(0u, empty.getSize());
}

TEST(ConfigDataStreamParserTest, ParsingTwiceAppendsASecondCopyOfEachSection) {
  AgentConfig config;
  ConfigDataStreamParser parser("INSTANCE=a [ SECTION=s [ {k=v} ] ]");
  EXPECT_TRUE(parser.parse(config));
  EXPECT_TRUE(parser.parse(config));
  EXPECT_EQ("I:a\nS:s||k=v\nS:s||k=v\n", dump(config));
}

TEST(ConfigDataStreamParserTest, TracesEntryAndExitOfEachStep) {
  TraceCapture trace(TRC1_FLOW);
  AgentConfig config;
  EXPECT_TRUE(parseText("INSTANCE=a [ SECTION=s [ {k=v} ] ]", config));
  struct Expected {
    const char* name;
    int calls;
    unsigned classWord;
  };
  const Expected steps[] = {
      {"ConfigDataStreamParser::parse", 1, 0x200},
      {"ConfigDataStreamParser::getInstanceStrings", 1, 0x800},
      {"ConfigDataStreamParser::buildInstance", 1, 0x800},
      {"ConfigDataStreamParser::buildSection", 1, 0x800},
      {"ConfigDataStreamParser::parseKeyValPairs", 1, 0x800},
      {"ConfigDataStreamParser::findEndOfBlock", 2, 0x800},
  };
  for (const Expected& e : steps) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.calls, trace.countEvents(e.name, 0));
    EXPECT_EQ(e.calls, trace.countEvents(e.name, 2));
    for (const testutil::Record& r : trace.records()) {
      if (r.name == e.name) {
        EXPECT_EQ(e.classWord, r.classWord);
      }
    }
  }
  int events = 0;
  for (const Expected& e : steps) events += 2 * e.calls;
  EXPECT_EQ(events, static_cast<int>(trace.records().size()));
  // parse's exit is the last event: every step returned before it.
  EXPECT_EQ("ConfigDataStreamParser::parse", trace.records().back().name);
  EXPECT_EQ(2, trace.records().back().kind);
}

TEST(ConfigDataStreamParserTest, DetailLinesOnlyUnderTheDetailFlag) {
  const std::string good = "INSTANCE=a [ SECTION=s [ {k=v} ] ]";
  {
    TraceCapture trace(kAll);
    AgentConfig config;
    EXPECT_TRUE(parseText("pre " + good, config));
    EXPECT_EQ(
        (std::vector<std::string>{"Parsing data stream: pre " + good, "Parsing string " + good}),
        trace.lines());
  }
  {
    TraceCapture trace(TRC1_FLOW | TRC1_ERROR);
    AgentConfig config;
    EXPECT_TRUE(parseText(good, config));
    EXPECT_TRUE(trace.lines().empty());
    EXPECT_FALSE(parseText("INSTANCE=a [", config));
    for (const std::string& line : trace.lines())
      EXPECT_EQ(std::string::npos, line.find("Parsing")) << line;
    EXPECT_FALSE(trace.lines().empty());
  }
  {
    // Error lines need their own flag: with only the detail flag a failure writes no error line.
    TraceCapture trace(TRC1_DETAIL);
    AgentConfig config;
    EXPECT_FALSE(parseText("no instance", config));
    EXPECT_EQ(std::vector<std::string>{"Parsing data stream: no instance"}, trace.lines());
  }
}

// ---------------------------------------------------------------------------------------------
// Bad input: false with error lines, or true without any, never a crash, hang or stray read.

TEST(ConfigDataStreamParserTest, BadInputFailsCleanly) {
  struct Case {
    std::string stream;
    bool ok;
  };
  const Case cases[] = {
      {"INSTANCE=a [[[[", false},
      {"INSTANCE=a ]]]]", false},
      {"[[[ ]]]]] ]", false},
      {"INSTANCE=", false},
      {"INSTANCE=\\", false},
      {"\\", false},
      {"INSTANCE=a [ SECTION=s [ {k=v\\", false},
      {"INSTANCE=a [ SECTION=s [ {k=v\\} ] ]", false},  // the '}' is escaped
      {"INSTANCE=a [ SECTION=s [ {k=v} \\] ]", false},  // the section's ']' is escaped
      {"INSTANCE=a [ SECTION=s [ {k=v} ] ]\\", true},   // a trailing backslash outside blocks
      {"INSTANCE=a [ SECTION=s [ {k=v\\\\} ] ]", true},
      {"INSTANCE=a [ ] SECTION=\\", true},  // a stray header outside the blocks
      {"INSTANCE=a [ SECTION=\\ ]", false},
      {"INSTANCE=a [ SECTION= ]", false},
      {"INSTANCE=\xff\xfe\x01\x02 [ SECTION=\x80 [ {\x7f=\xc3} ] ]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    TraceCapture trace(TRC1_ERROR);
    AgentConfig config;
    EXPECT_EQ(c.ok, parseText(c.stream, config));
    EXPECT_EQ(c.ok, trace.lines().empty());
  }
}

TEST(ConfigDataStreamParserTest, RandomBytesGiveAResultMatchingTheErrorLines) {
  const std::vector<std::string> tokens = {"INSTANCE=", "SECTION=", "[", "]",  "{", "}",  "=",
                                           "\\",        ":",        " ", "\n", "a", "k=v"};
  std::mt19937 random(20240611);
  int succeeded = 0;
  for (int round = 0; round < 600; round++) {
    std::string stream;
    int pieces = static_cast<int>(random() % 60);
    for (int p = 0; p < pieces; p++) {
      if (random() % 3 == 0)
        stream += static_cast<char>(1 + random() % 255);  // any byte but NUL
      else
        stream += tokens[random() % tokens.size()];
    }
    SCOPED_TRACE(stream);
    TraceCapture trace(TRC1_ERROR);
    AgentConfig config;
    bool ok = parseText(stream, config);
    EXPECT_EQ(ok, trace.lines().empty());
    if (ok) succeeded++;
    // Whatever was built can be written again.
    String out;
    ConfigDataStreamWriter writer(&config, true);
    EXPECT_TRUE(writer.write(out));
  }
  // The mix must reach the success path too, or the test only covers failures.
  EXPECT_GT(succeeded, 0);
}

// The parser reads a section block in one pass and skips plain text eight characters at a time;
// on any text it must do exactly what its steps, done one by one on copies of the text, do: the
// same result, the same configuration, the same trace records in the same order.
namespace {

std::vector<reference::TraceRecord> parserRecords(const TraceCapture& trace) {
  std::vector<reference::TraceRecord> out;
  for (const testutil::Record& r : trace.records())
    if (r.name.compare(0, 24, "ConfigDataStreamParser::") == 0)
      out.push_back({r.name, r.kind, r.text});
  return out;
}

// One parse of text into config under the trace flags: its result, error position and the
// parser's trace records.
struct Parsed {
  bool ok;
  int errorAt;
  std::vector<reference::TraceRecord> trace;
};

Parsed parseTraced(const String& text, AgentConfig& config, unsigned flags) {
  TraceCapture trace(flags);
  ConfigDataStreamParser parser(text);
  bool ok = parser.parse(config);
  return {ok, parser.getErrorPosition(), parserRecords(trace)};
}

std::string describe(const std::vector<reference::TraceRecord>& records) {
  std::string out;
  for (const auto& r : records)
    out += r.name.substr(24) + (r.kind == 0 ? " >" : r.kind == 2 ? " <" : ": " + r.text) + "\n";
  return out;
}

// The error lines of records, as a parse with error lines alone on writes them: the detail
// lines and the entry and exit events left out.
std::vector<reference::TraceRecord> errorLines(const std::vector<reference::TraceRecord>& records) {
  std::vector<reference::TraceRecord> out;
  for (const auto& r : records)
    if (r.kind == -1 && r.text.compare(0, 20, "Parsing data stream:") != 0 &&
        r.text.compare(0, 15, "Parsing string ") != 0)
      out.push_back(r);
  return out;
}

std::string entriesOf(const ConfigSection& section) {
  std::string out;
  Array<String> keys = section.getEntryNames();
  for (unsigned k = 0; k < keys.getSize(); k++) {
    String v;
    section.getEntryValue(keys[k], v);
    out += text(keys[k]) + "=" + text(v) + "|";
  }
  return out;
}

// A text made of the format's tokens, plain runs longer than one block of eight, characters
// beyond ASCII and fragments of well-formed streams.
std::string randomStream(std::mt19937& random) {
  static const std::vector<std::string> tokens = {"INSTANCE=",
                                                  "SECTION=",
                                                  "[",
                                                  "]",
                                                  "{",
                                                  "}",
                                                  "=",
                                                  "\\",
                                                  "\\\\",
                                                  ":",
                                                  " ",
                                                  "\t",
                                                  "\n",
                                                  "a",
                                                  "b c",
                                                  "|",
                                                  "\xC3\xA9",
                                                  "\xE2\x82\xAC",
                                                  "\xF0\x9F\x98\x80",
                                                  "k=v",
                                                  "abcdefghijklmnopq",
                                                  " { key=value } ",
                                                  "INSTANCE=i [",
                                                  "SECTION=s:id [",
                                                  " ] ]\n",
                                                  "\\[",
                                                  "\\]",
                                                  "\\{",
                                                  "\\}",
                                                  "\\="};
  std::string text;
  int pieces = static_cast<int>(random() % 48);
  for (int p = 0; p < pieces; p++) text += tokens[random() % tokens.size()];
  return text;
}

}  // namespace

TEST(ConfigDataStreamParserTest, EveryTextReadsAsItsStepsOneByOneRead) {
  std::mt19937 random(7);
  int parsed = 0;
  for (int round = 0; round < 6000; round++) {
    const std::string stream = randomStream(random);
    const String text(stream.data(), stream.size());
    SCOPED_TRACE(testing::PrintToString(stream));
    reference::Outcome expectedOutcome;
    AgentConfig expected;
    bool expectedOk = reference::parse(text, expected, expectedOutcome);
    AgentConfig actual;
    Parsed got = parseTraced(text, actual, kAll);
    ASSERT_EQ(expectedOk, got.ok);
    ASSERT_EQ(dump(expected), dump(actual));
    ASSERT_EQ(describe(expectedOutcome.trace), describe(got.trace));
    ASSERT_EQ(expectedOutcome.errorAt, got.errorAt);
    if (got.ok) parsed++;

    // With error lines alone on, a parse into an empty configuration reads the text in one pass;
    // into one that holds an instance already, step by step. Both must come to the same.
    for (bool filled : {false, true}) {
      AgentConfig expectedAgain, actualAgain;
      reference::Outcome again;
      for (AgentConfig* c : {&expectedAgain, &actualAgain})
        if (filled) fill(*c, {{"a", {{"s", "", {{"k", "0"}}}}}});
      bool expectedAgainOk = reference::parse(text, expectedAgain, again);
      Parsed gotAgain = parseTraced(text, actualAgain, TRC1_ERROR);
      ASSERT_EQ(expectedAgainOk, gotAgain.ok) << filled;
      ASSERT_EQ(dump(expectedAgain), dump(actualAgain)) << filled;
      ASSERT_EQ(describe(errorLines(again.trace)), describe(gotAgain.trace)) << filled;
      ASSERT_EQ(again.errorAt, gotAgain.errorAt) << filled;
    }

    // The steps on their own, on the same text: a section block, entries written into a section
    // that has some already, an instance block, a block end from any start.
    reference::Outcome stepsExpected;
    std::vector<reference::TraceRecord> stepsActual;
    InstanceConfig expectedBase("b"), actualBase("b");
    ConfigSection expectedSection("s"), actualSection("s");
    for (ConfigSection* s : {&expectedSection, &actualSection}) {
      s->writeEntry("key", "old");
      s->writeEntry("a", "1");
    }
    AgentConfig expectedInstances, actualInstances;
    int start = static_cast<int>(random() % (stream.size() + 2)) - 1;
    bool inText = start >= 0 && start < static_cast<int>(text.length());
    bool expectedSteps[3], actualSteps[3];
    int expectedAt[3], actualAt[3];
    expectedSteps[0] = reference::buildSection(text, &expectedBase, stepsExpected);
    expectedAt[0] = stepsExpected.errorAt;
    expectedSteps[1] = reference::parseKeyValPairs(text, &expectedSection, stepsExpected);
    expectedAt[1] = stepsExpected.errorAt;
    expectedSteps[2] = reference::buildInstance(text, expectedInstances, stepsExpected);
    expectedAt[2] = stepsExpected.errorAt;
    int expectedEnd = inText ? reference::findEndOfBlock(text, start, stepsExpected) : -2;
    int actualEnd;
    {
      TraceCapture trace(kAll);
      ConfigDataStreamParser parser(text);
      actualSteps[0] = parser.buildSection(text, &actualBase);
      actualAt[0] = parser.getErrorPosition();
      actualSteps[1] = parser.parseKeyValPairs(text, &actualSection);
      actualAt[1] = parser.getErrorPosition();
      actualSteps[2] = parser.buildInstance(text, actualInstances);
      actualAt[2] = parser.getErrorPosition();
      actualEnd = inText ? parser.findEndOfBlock(text, start) : -2;
      stepsActual = parserRecords(trace);
    }
    for (int i = 0; i < 3; i++) {
      ASSERT_EQ(expectedSteps[i], actualSteps[i]) << "step " << i;
      ASSERT_EQ(expectedAt[i], actualAt[i]) << "step " << i;
    }
    ASSERT_EQ(expectedEnd, actualEnd);
    ASSERT_EQ(dump(expectedInstances), dump(actualInstances));
    ASSERT_EQ(entriesOf(expectedSection), entriesOf(actualSection));
    ASSERT_EQ(expectedBase.getNumSections(), actualBase.getNumSections());
    if (expectedBase.getNumSections()) {
      ConfigSection* x = expectedBase.getSection(0u);
      ConfigSection* y = actualBase.getSection(0u);
      ASSERT_TRUE(x->getName() == y->getName() && x->getID() == y->getID());
      ASSERT_EQ(entriesOf(*x), entriesOf(*y));
    }
    ASSERT_EQ(describe(stepsExpected.trace), describe(stepsActual));
  }
  // The mix must reach the success path often enough to cover it.
  EXPECT_GT(parsed, 300);
}

// Keys given twice in a section are found as the section's index is built: with few entries by
// a walk, with many by the index; the first place keeps the last value, whatever the pattern.
TEST(ConfigDataStreamParserTest, RepeatedKeysKeepTheirFirstPlaceAndTheirLastValue) {
  for (unsigned count : {2u, 8u, 9u, 30u, 1000u}) {
    for (unsigned pattern = 0; pattern < 4; pattern++) {
      std::string stream = "INSTANCE=i [ SECTION=s [";
      for (unsigned e = 0; e < count; e++) {
        unsigned key = e;
        if (pattern == 0 && e == count - 1) key = 0;  // the first key again, last
        if (pattern == 1 && e % 3 == 2) key = e - 1;  // every third repeats the one before
        if (pattern == 2) key = e % 2;                // two keys, over and over
        if (pattern == 3 && e >= count / 2) key = count - 1 - e;  // the second half backwards
        stream += " { k" + std::to_string(key) + "=v" + std::to_string(e) +
                  (e % 5 == 0 ? "\xE6\x9D\xB1" : "") + " } ";
      }
      stream += " ] ]";
      SCOPED_TRACE(std::to_string(count) + " entries, pattern " + std::to_string(pattern));
      const String input(stream.data(), stream.size());
      AgentConfig expected, actual;
      reference::Outcome outcome;
      ASSERT_TRUE(reference::parse(input, expected, outcome));
      {
        TraceCapture trace(TRC1_ERROR);
        ASSERT_TRUE(ConfigDataStreamParser(input).parse(actual));
      }
      ASSERT_EQ(dump(expected), dump(actual));
      // The section's own look-ups agree with its list of keys.
      ConfigSection* section = actual.getInstance("i")->getSection(0u);
      Array<String> keys = section->getEntryNames();
      for (unsigned k = 0; k < keys.getSize(); k++) {
        String v;
        ASSERT_TRUE(section->getEntryValue(keys[k], v)) << text(keys[k]);
      }
    }
  }
}

// The parser hashes a key from the bytes it stores; a look-up hashes the key it is given. Keys of
// every length up to a few words, of characters below 0x80, up to 0xFF and beyond, in sections
// with and without an index, are found again, and keys that differ in one character only stay
// apart.
TEST(ConfigDataStreamParserTest, ParsedKeysOfEveryLengthAndWidthAreFoundByLookUp) {
  const std::vector<std::pair<std::string, std::string>> alphabets = {
      {"a", "b"}, {"\xC3\xA9", "\xC3\xBF"}, {"\xE6\x9D\xB1", "z"}};
  for (unsigned perSection : {3u, 12u}) {
    for (const auto& [first, second] : alphabets) {
      std::vector<std::string> keys;
      for (unsigned n = 1; n <= 40; n++) {
        // A run of the first letter with the second at one place: keys of one length differ
        // there only.
        for (unsigned at : {0u, n / 2, n - 1}) {
          std::string key;
          for (unsigned k = 0; k < n; k++) key += k == at ? second : first;
          if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
        }
      }
      std::string stream = "INSTANCE=i [";
      for (std::size_t k = 0; k < keys.size(); k++) {
        if (k % perSection == 0) stream += (k ? " ] " : " ") + std::string("SECTION=s [");
        stream += " { " + keys[k] + "=v" + std::to_string(k) + " }";
      }
      stream += " ] ]";
      SCOPED_TRACE(std::to_string(perSection) + " a section, letters " + first + second);
      AgentConfig config;
      ASSERT_TRUE(ConfigDataStreamParser(String(stream.data(), stream.size())).parse(config));
      InstanceConfig* instance = config.getInstance("i");
      ASSERT_NE(instance, nullptr);
      for (std::size_t k = 0; k < keys.size(); k++) {
        ConfigSection* section = instance->getSection(static_cast<unsigned>(k / perSection));
        ASSERT_NE(section, nullptr);
        String value;
        ASSERT_TRUE(section->getEntryValue(String(keys[k].data(), keys[k].size()), value))
            << keys[k];
        EXPECT_EQ(text(value), "v" + std::to_string(k)) << keys[k];
      }
    }
  }
}

TEST(ConfigDataStreamParserTest, MegabyteOfOpenBracketsFailsWithoutRecursion) {
  const std::string brackets(1 << 20, '[');
  {
    TraceCapture trace(TRC1_ERROR);
    AgentConfig config;
    EXPECT_FALSE(parseText("INSTANCE=a " + brackets, config));
    std::vector<std::string> lines = trace.lines();
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("Couldn't find end of block", lines[0]);
    EXPECT_EQ("Could not find end of INSTANCE: INSTANCE=a " + brackets, lines[1]);
    EXPECT_EQ("No instances found in data stream: INSTANCE=a " + brackets, lines[2]);
    EXPECT_EQ("", dump(config));
  }
  {
    TraceCapture trace(TRC1_ERROR);
    AgentConfig config;
    EXPECT_TRUE(parseText("INSTANCE=a " + brackets + std::string(1 << 20, ']'), config));
    EXPECT_EQ("I:a\n", dump(config));
  }
}

TEST(ConfigDataStreamParserTest, LargeStreamsParseCompletely) {
  const int nested = 100000;
  std::string deep = "INSTANCE=a [";
  for (int i = 0; i < nested; i++) deep += "SECTION=s [";
  deep += std::string(nested, ']') + "]";
  AgentConfig deepConfig;
  EXPECT_TRUE(parseText(deep, deepConfig));
  EXPECT_EQ("I:a\nS:s|\n", dump(deepConfig));  // inner blocks lie inside the outer section

  const int instances = 20000;
  std::string many;
  for (int i = 0; i < instances; i++)
    many +=
        "INSTANCE=i" + std::to_string(i) + " [ SECTION=s [ { k=" + std::to_string(i) + " } ] ]\n";
  AgentConfig manyConfig;
  EXPECT_TRUE(parseText(many, manyConfig));
  EXPECT_EQ(static_cast<unsigned>(instances), manyConfig.getInstanceNames().getSize());
  String value;
  EXPECT_TRUE(manyConfig.getInstance("i19999")->getSection(0u)->getEntryValue("k", value));
  EXPECT_EQ("19999", text(value));

  const int entries = 100000;
  std::string wide = "INSTANCE=a [ SECTION=s [";
  for (int i = 0; i < entries; i++) wide += " { k" + std::to_string(i) + "=v } ";
  wide += "] ]";
  AgentConfig wideConfig;
  EXPECT_TRUE(parseText(wide, wideConfig));
  EXPECT_EQ(static_cast<unsigned>(entries),
            wideConfig.getInstance("a")->getSection(0u)->getEntryNames().getSize());
}

// ---------------------------------------------------------------------------------------------
// Writer

struct WriteCase {
  const char* label;
  std::vector<Inst> config;
  bool special;
  std::string expected;
};

TEST(ConfigDataStreamWriterTest, WritesTheExactBytes) {
  const std::vector<Inst> specials = {{"a",
                                       {{"basic", "", {{"k", "1"}}},
                                        {"_UNIX_STARTUP_", "", {}},
                                        {"Basic", "", {}},
                                        {"_WIN32_STARTUP_", "", {}},
                                        {"plain", "", {}},
                                        {"basic", "2", {}}}}};
  const WriteCase cases[] = {
      {"default instance", {{"", {{"s", "", {}}}}}, true, "INSTANCE= [\n\tSECTION=s [ ]\n]\n"},
      {"instance without sections", {{"a", {}}}, true, "INSTANCE=a [\n]\n"},
      {"empty value as one blank",
       {{"a", {{"s", "", {{"k", ""}, {"j", "v"}}}}}},
       true,
       "INSTANCE=a [\n\tSECTION=s [ { k=  }  { j=v }  ]\n]\n"},
      {"escapes in names, keys and values",
       {{"i[1]", {{"s{=}", "", {{"k=", "x=y[z]"}, {"b", "\\"}, {"c", "a:b c"}}}}}},
       true,
       "INSTANCE=i\\[1\\] [\n\tSECTION=s\\{\\=\\} [ { k\\==x\\=y\\[z\\] }  { b=\\\\ }  "
       "{ c=a:b c }  ]\n]\n"},
      {"ID after a colon, none without",
       {{"a", {{"name", "A", {}}, {"name", "", {}}}}},
       true,
       "INSTANCE=a [\n\tSECTION=name:A [ ]\n\tSECTION=name [ ]\n]\n"},
      {"only a basic section, special sections off",
       {{"a", {{"basic", "", {{"k", "v"}}}}}},
       false,
       "INSTANCE=a [\n]\n"},
      {"only a basic section, special sections on",
       {{"a", {{"basic", "", {{"k", "v"}}}}}},
       true,
       "INSTANCE=a [\n\tSECTION=basic [ { k=v }  ]\n]\n"},
      {"every special section is left out by exact name", specials, false,
       "INSTANCE=a [\n\tSECTION=Basic [ ]\n\tSECTION=plain [ ]\n]\n"},
      {"every special section is written when asked", specials, true,
       "INSTANCE=a [\n\tSECTION=basic [ { k=1 }  ]\n\tSECTION=_UNIX_STARTUP_ [ ]\n"
       "\tSECTION=Basic [ ]\n\tSECTION=_WIN32_STARTUP_ [ ]\n\tSECTION=plain [ ]\n"
       "\tSECTION=basic:2 [ ]\n]\n"},
      {"instances in map order",
       {{"z", {}}, {"a", {{"s", "", {}}}}},
       true,
       "INSTANCE=z [\n]\nINSTANCE=a [\n\tSECTION=s [ ]\n]\n"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.label);
    AgentConfig config;
    fill(config, c.config);
    EXPECT_EQ(c.expected, writeText(config, c.special));
  }
}

// Names, keys and values are escaped sixteen or eight characters at a time where they need
// nothing: a member of the escape set must be found at any offset of a long text, in text kept in
// one byte per character and in text that needs two.
TEST(ConfigDataStreamWriterTest, EscapesEveryMemberAtEveryOffsetOfLongTexts) {
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
  for (const char* wide : {"", "\xE6\x9D\xB1"}) {
    for (char special : std::string("[]{}=\\|")) {
      for (std::size_t at = 0; at < plain.size(); at++) {
        std::string value = plain.substr(0, at) + special + plain.substr(at) + wide;
        AgentConfig config;
        fill(config, {{"i", {{"s", "", {{value, value}}}}}});
        String escaped(value.c_str());
        escaped.insertEscapes(u'\\', String("[]{}=\\"));
        const std::string e = text(escaped);
        ASSERT_EQ("INSTANCE=i [\n\tSECTION=s [ { " + e + "=" + e + " }  ]\n]\n",
                  writeText(config, true))
            << value;
      }
    }
  }
}

TEST(ConfigDataStreamWriterTest, AppendsToTheOutputAndFailsOnlyWithoutAConfiguration) {
  String out("keep\n");
  ConfigDataStreamWriter none(nullptr, true);
  EXPECT_FALSE(none.write(out));
  EXPECT_EQ("keep\n", text(out));

  AgentConfig empty;
  ConfigDataStreamWriter nothing(&empty, true);
  EXPECT_TRUE(nothing.write(out));
  EXPECT_EQ("keep\n", text(out));

  AgentConfig config;
  fill(config, {{"a", {{"s", "", {{"k", "v"}}}}}});
  ConfigDataStreamWriter writer(&config, false);
  EXPECT_TRUE(writer.write(out));
  EXPECT_EQ("keep\nINSTANCE=a [\n\tSECTION=s [ { k=v }  ]\n]\n", text(out));
}

TEST(ConfigDataStreamWriterTest, InstanceWithoutSectionsIsReportedButWritten) {
  TraceCapture trace(kAll);
  AgentConfig config;
  fill(config, {{"a", {}}, {"b", {{"s", "", {}}}}});
  EXPECT_EQ("INSTANCE=a [\n]\nINSTANCE=b [\n\tSECTION=s [ ]\n]\n", writeText(config, true));
  EXPECT_EQ(std::vector<std::string>{"No sections defined"}, trace.lines());
  EXPECT_EQ(2, trace.countEvents("ConfigDataStreamWriter::writeSections", 0));
  EXPECT_EQ(2, trace.countEvents("ConfigDataStreamWriter::writeSections", 2));
  for (const testutil::Record& r : trace.records()) {
    EXPECT_EQ("ConfigDataStreamWriter::writeSections", r.name);  // nothing else is traced
    EXPECT_EQ(0x800u, r.classWord);
  }
}

TEST(ConfigDataStreamWriterTest, IndentsByDepth) {
  AgentConfig config;
  fill(config, {{"a", {{"s", "", {}}}}});
  ConfigDataStreamWriter writer(&config, true);
  const std::pair<int, std::string> cases[] = {{-2, ""}, {0, ""}, {1, "\t"}, {3, "\t\t\t"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    String tabs("x");
    writer.indent(tabs, c.first);
    EXPECT_EQ("x" + c.second, text(tabs));
    String line;
    EXPECT_TRUE(writer.writeSections(config.getInstance("a"), line, c.first));
    EXPECT_EQ(c.second + "SECTION=s [ ]\n", text(line));
  }
}

// Regression: an ID was written unescaped, so a backslash in it was lost and a bracket broke the
// block structure on reading back.
TEST(ConfigDataStreamWriterTest, WriterEscapesIDSoItReadsBackUnchanged) {
  const std::string id = "a[b]\\c{d}=e:f";
  AgentConfig config;
  fill(config, {{"i", {{"s", id, {{"k", "v"}}}, {"t", "", {{"x", "y"}}}}}});
  const std::string written = writeText(config, true);
  EXPECT_EQ(
      "INSTANCE=i [\n\tSECTION=s:a\\[b\\]\\\\c\\{d\\}\\=e:f [ { k=v }  ]\n"
      "\tSECTION=t [ { x=y }  ]\n]\n",
      written);
  AgentConfig back;
  EXPECT_TRUE(parseText(written, back));
  EXPECT_EQ(dump(config), dump(back));
  EXPECT_NE(nullptr, back.getInstance("i")->getSection("s", id.c_str()));
}

// ---------------------------------------------------------------------------------------------
// Round trips

TEST(ConfigDataStreamRoundTripTest, WriterOutputReadsBackEqual) {
  const std::vector<std::vector<Inst>> configs = {
      {},
      {{"", {}}},
      {{"", {{"basic", "", {{"host", "alpha"}, {"mode", ""}}}, {"db", "A", {{"port", "1918"}}}}}},
      {{"inst", {{"s", "", {{"k", "v"}}}, {"s", "", {{"k", "w"}}}, {"s", "1", {}}}},
       {"other", {{"_UNIX_STARTUP_", "", {{"user", "root"}}}}}},
      {{"every [escaped] {char} = \\",
        {{"n[a]m{e}=\\", "i[d]=\\{x}", {{"k[e]y{=}\\", "v[a]l{=}\\"}, {"\\", "\\\\"}}}}}},
      {{"a", {{"s", "x:y", {{"url", "http://h:80/p?q=1"}, {"sp", "in side\tand\nlines"}}}}}},
      {{"a", {{"s", " lead", {{"k", "SECTION=x [ ]"}, {"INSTANCE=", "]"}}}}}},
      {{"\xc3\xa9t\xc3\xa9",
        {{"\xe2\x82\xac", "\xe2\x9c\x93", {{"\xf0\x9f\x98\x80", "\xc3\xbc"}}}}}},
  };
  for (const std::vector<Inst>& model : configs) {
    AgentConfig config;
    fill(config, model);
    const std::string written = writeText(config, true);
    SCOPED_TRACE(written);
    TraceCapture trace(TRC1_ERROR);
    AgentConfig back;
    // A configuration without instances writes nothing, which reads back as "no instances".
    EXPECT_EQ(!model.empty(), parseText(written, back));
    EXPECT_EQ(dump(config), dump(back));
  }
}

TEST(ConfigDataStreamRoundTripTest, KnownLossesOnReadingBack) {
  struct Case {
    const char* label;
    std::vector<Inst> config;
    bool special;
    bool parsed;
    std::string model;
  };
  const Case cases[] = {
      {"special sections are not written",
       {{"a", {{"basic", "", {{"k", "v"}}}, {"s", "", {}}}}},
       false,
       true,
       "I:a\nS:s|\n"},
      {"white space at the ends of texts is trimmed",
       {{" a\t", {{" s ", "", {{" k ", " v "}}}, {"t", "id ", {}}}}},
       true,
       true,
       "I:a\nS:s||k=v\nS:t|id\n"},
      {"a colon in a section name splits it",
       {{"a", {{"n:x", "id", {}}, {"m:", "", {}}}}},
       true,
       true,
       "I:a\nS:n|x:id\nS:m|\n"},
      {"an empty key is written but rejected",
       {{"a", {{"s", "", {{"k", "1"}, {"", "v"}}}}}},
       true,
       false,
       "I:a\nS:s||k=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AgentConfig config;
    fill(config, c.config);
    AgentConfig back;
    EXPECT_EQ(c.parsed, parseText(writeText(config, c.special), back));
    EXPECT_EQ(c.model, dump(back));
  }
}

// ---------------------------------------------------------------------------------------------
// The parser of UTF-8 bytes, held to the String entry on the text those bytes make.

namespace {

// Each entry's key and value as the model keeps them: width, units and the stored bytes, so that
// two configurations compare equal only when every run was stored alike.
std::string runsOf(const AgentConfig& config) {
  std::string out;
  Array<String> names = config.getInstanceNames();
  for (unsigned i = 0; i < names.getSize(); i++) {
    InstanceConfig* instance = config.getInstance(names[i]);
    for (unsigned s = 0; s < instance->getNumSections(); s++) {
      const ZAV::EntryBlock* block = ZAV::SectionEntries::blockOf(*instance->getSection(s));
      out += "|";
      if (!block) continue;
      for (std::uint32_t r = 0; r < block->count; r++) {
        const ZAV::EntryRecord& record = block->records()[r];
        for (const ZAV::Run& run : {block->keyOf(record), block->valueOf(record)}) {
          out += run.wide ? "w" : "n";
          out += std::to_string(run.units) + ":";
          out.append(static_cast<const char*>(run.at), run.units * (run.wide ? 2 : 1));
        }
        out += "#" + std::to_string(record.hash) + ";";
      }
    }
  }
  return out;
}

Parsed parseBytesTraced(const std::string& bytes, AgentConfig& config, unsigned flags) {
  TraceCapture trace(flags);
  int at = -2;
  bool ok = ConfigDataStreamParser::parseBytes(bytes.data(), bytes.size(), config, at);
  return {ok, at, parserRecords(trace)};
}

// Both entries on the bytes, under each set of flags and into an empty and a filled
// configuration: the same result, configuration, runs, trace records and error position.
void expectBothEntriesAgree(const std::string& bytes) {
  SCOPED_TRACE(testing::PrintToString(bytes));
  const String text(bytes.data(), bytes.size());
  for (unsigned flags : {kAll, unsigned(TRC1_ERROR)}) {
    for (bool filled : {false, true}) {
      AgentConfig fromText, fromBytes;
      for (AgentConfig* c : {&fromText, &fromBytes})
        if (filled) fill(*c, {{"a", {{"s", "", {{"k", "0"}}}}}});
      Parsed expected = parseTraced(text, fromText, flags);
      Parsed got = parseBytesTraced(bytes, fromBytes, flags);
      ASSERT_EQ(expected.ok, got.ok) << flags << filled;
      ASSERT_EQ(dump(fromText), dump(fromBytes)) << flags << filled;
      ASSERT_EQ(runsOf(fromText), runsOf(fromBytes)) << flags << filled;
      ASSERT_EQ(describe(expected.trace), describe(got.trace)) << flags << filled;
      ASSERT_EQ(expected.errorAt, got.errorAt) << flags << filled;
    }
  }
}

}  // namespace

TEST(ConfigDataStreamParserTest, BytesEntryReadsEachCaseAsTheStringEntryReadsItsText) {
  const std::vector<std::string> cases = {
      "",
      "no instance here",
      "INSTANCE=a [SECTION=s [{k=v}]]",
      "INSTANCE=a [\n\tSECTION=s:id [ { key=value }  { k2=\\[x\\] } ]\n]\n",
      // beyond ASCII in names, IDs, keys and values: narrow (below U+0100) and wide runs
      "INSTANCE=\xC3\xA9t\xC3\xA9 [ SECTION=caf\xC3\xA9:\xE2\x82\xAC [ { cl\xC3\xA9=\xE2\x82\xAC } "
      "] ]",
      "INSTANCE=a [ SECTION=s [ { \xF0\x9F\x98\x80=\xF0\x9F\x98\x80\\\\ } { k=\\\xC3\xA9 } ] ]",
      // bytes that are no UTF-8: a lone continuation, a cut sequence, an encoded surrogate, an
      // overlong form of '[', bytes never valid
      "INSTANCE=a [ SECTION=s [ { k=\x80\xBF } { \xE2\x82=\xED\xA0\x80 } { x=\xC1\x9B\xFF\xFE } ] "
      "]",
      "INSTANCE=\xE2\x82[ SECTION=\xF4\x90\x80\x80 [ { k=\xF0\x9F\x98 } ] ]",
      // an escape between two bytes that are no UTF-8 apart but would be together: the
      // characters lose the escape, not the bytes
      "INSTANCE=\xC2\\\xAB [ SECTION=\xC2\\\xAB:\xE2\\\x82\xAC [ { \xC2\\\xAB=\xC2\\\xAB\xE9 } ] ]",
      // a key that is a lone escape once trimmed is blank
      "INSTANCE=a [ SECTION=s [ { \\ =\xC3\xA9 } ] ]",
      // each failure, after text that takes more bytes than characters
      "\xF0\x9F\x98\x80\xFF INSTANCE=a [ SECTION=s [ { k=v } ]",
      "\xC3\xA9 INSTANCE=a [ SECTION=s [ { k=v } ] ] INSTANCE=b [",
      "\xE2\x82\xAC INSTANCE=a SECTION=s [ { k=v } ] ]",
      "INSTANCE=\xF0\x9F\x98\x80 [ SECTION=s [ { k=v } ] SECTION=t [ { k=v } ]",
      "INSTANCE=\xC3\xA9 [ SECTION=s { k=v } ] ]",
      "INSTANCE=a [ SECTION=\xE2\x82\xAC [ { k=v } { \xC3\xA9 v } ] ]",
      "INSTANCE=a [ SECTION=\xE2\x82\xAC [ { k=v } {  =\xC3\xA9 } ] ]",
      "INSTANCE=a [ SECTION=s [ { k=v } } = { ] ]",
      // a run of sixteen and more on either side of a bracket, so that the wide loads meet it
      "INSTANCE=abcdefghijklmnopqrstuvwxyz [ SECTION=abcdefghijklmnopqrstuvwxyz\xC3\xA9\xC3\xA9\xC3"
      "\xA9\xC3\xA9:id [ { abcdefghijklmnopqrstu\\=vwxyz=abcdefghijklmnopqrstuvwxyz\xE2\x82\xAC } "
      "] ]",
  };
  for (const std::string& bytes : cases) expectBothEntriesAgree(bytes);
}

TEST(ConfigDataStreamParserTest, BytesEntryCountsTheErrorPositionInCharacters) {
  struct Case {
    std::string bytes;
    int position;  // in the String's characters
  };
  const std::vector<Case> cases = {
      {"INSTANCE=a [", 0},
      {"\xC3\xA9INSTANCE=a [", 1},          // two bytes, one character
      {"\xE2\x82\xAC INSTANCE=a [", 2},     // three bytes, one character
      {"\xF0\x9F\x98\x80INSTANCE=a [", 2},  // four bytes, two units
      {"\xFF\xFE\x80INSTANCE=a [", 3},      // three bytes that are no UTF-8, one unit each
      {"\xE2\x82INSTANCE=a [", 2},          // a cut sequence: each byte one unit
      {"\xC3\xA9\xC3\xA9", 2},              // no block: the text's length
      {"INSTANCE=\xC3\xA9 [ SECTION=s [ { k } ] ]", 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    AgentConfig config;
    int at = -2;
    EXPECT_FALSE(ConfigDataStreamParser::parseBytes(c.bytes.data(), c.bytes.size(), config, at));
    EXPECT_EQ(c.position, at);
    expectBothEntriesAgree(c.bytes);
  }
  AgentConfig config;
  int at = 7;
  const std::string good = "INSTANCE=\xF0\x9F\x98\x80 [ SECTION=s [ { k=v } ] ]";
  EXPECT_TRUE(ConfigDataStreamParser::parseBytes(good.data(), good.size(), config, at));
  EXPECT_EQ(-1, at);
}

TEST(ConfigDataStreamParserTest, BytesEntryAgreesOnRandomTextsWithBytesThatAreNoUTF8) {
  std::mt19937 random(11);
  static const std::vector<std::string> broken = {
      "\x80", "\xFF", "\xE2\x82", "\xED\xA0\x80", "\xC1\x9B", "\xF0\x9F\x98", "\xC3"};
  for (int round = 0; round < 1500; round++) {
    std::string bytes = randomStream(random);
    for (int k = static_cast<int>(random() % 4); k > 0; k--)
      bytes.insert(random() % (bytes.size() + 1), broken[random() % broken.size()]);
    expectBothEntriesAgree(bytes);
    if (HasFatalFailure()) return;
  }
}
