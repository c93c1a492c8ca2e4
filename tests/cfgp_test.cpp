#include "cfgp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "acfg.h"
#include "testutil.h"
#include "zav.h"

using testutil::TraceCapture;
using ZAV::AgentConfig;
using ZAV::Array;
using ZAV::ConfigParser;
using ZAV::ConfigSection;
using ZAV::InstanceConfig;
using ZAV::String;
using ZAV::StrStrMap;

namespace {

std::string str(const String& s) { return std::string(static_cast<const char*>(s.c_str())); }

typedef std::map<std::string, std::string> Entries;

Entries entriesOf(const ConfigSection& section) {
  Entries out;
  Array<String> keys = section.getEntryNames();
  for (unsigned i = 0; i < keys.getSize(); i++) {
    String value;
    section.getEntryValue(keys[i], value);
    out[str(keys[i])] = str(value);
  }
  return out;
}

Entries entriesOf(const StrStrMap& map) {
  Entries out;
  Array<String> keys = map.getKeys();
  for (unsigned i = 0; i < keys.getSize(); i++) {
    String value;
    map.get(keys[i], value);
    out[str(keys[i])] = str(value);
  }
  return out;
}

std::vector<std::string> linesStartingWith(const TraceCapture& trace, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : trace.lines())
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
  return out;
}

std::string hostName() { return str(ZAV::Util::getHostName()); }

// The stand-in configuration tool. It appends each argument on a line of its own to args.log
// in the install home, with a "--" line after each run; copies the file given after -p to
// settings.copy and notes its permission bits in settings.mode; for -A -g prints the file output
// as it stands; and exits with the number in the file status (0 without it).
const char kTool[] = R"(#!/bin/sh
home=$(dirname "$0")/..
prev=
for a in "$@"; do
  printf '%s\n' "$a" >> "$home/args.log"
  if [ "$prev" = "-p" ]; then
    cp "$a" "$home/settings.copy"
    stat -c %a "$a" > "$home/settings.mode"
  fi
  prev=$a
done
echo '--' >> "$home/args.log"
if [ "$1" = "-A" ] && [ "$2" = "-g" ] && [ -f "$home/output" ]; then cat "$home/output"; fi
status=0
if [ -f "$home/status" ]; then read status < "$home/status"; fi
exit "$status"
)";

// A descriptor in the builder's format, with the given sections.
std::string descriptor(const std::string& sections) {
  return "<?xml version=\"1.0\"?>\n<agent>\n  <id>ux</id>\n" + sections + "</agent>\n";
}

const char kBasicOnly[] = "<section name=\"basic\"><constant name=\"PORT\" value=\"1\"/></section>";
const char kBasicAndDb[] =
    "<section name=\"basic\"><constant name=\"PORT\" value=\"1\"/></section>"
    "<section name=\"db\"><property name=\"host\" type=\"text\"/></section>";

// An install home in a temporary directory, named by MORVEXHOME while it lives.
class AgentHome {
 public:
  explicit AgentHome(const std::string& name = "home")
      : dir_(root_.file(name)), morvexHome_(ZAV::MORVEXHOME, dir_.c_str()) {
    testutil::makeDirs(dir_ + "/bin");
    testutil::makeDirs(dir_ + "/config");
  }

  // As the library gives it, with the trailing '/'.
  std::string home() const { return dir_ + "/"; }
  std::string configDir() const { return home() + "config/"; }
  std::string tool() const { return home() + "bin/MorvexConfig"; }
  std::string configFile(const std::string& productCode, const std::string& suffix = "") const {
    return configDir() + hostName() + "_" + productCode + (suffix.empty() ? "" : "_" + suffix) +
           ".cfg";
  }

  void installTool(int mode = 0755) const { testutil::writeFile(tool(), kTool, mode); }
  void setOutput(const std::string& bytes) const { testutil::writeFile(home() + "output", bytes); }
  void setStatus(int status) const {
    testutil::writeFile(home() + "status", std::to_string(status));
  }
  void writeDescriptor(const std::string& version, const std::string& sections,
                       const std::string& productCode = "ux") const {
    testutil::writeFile(configDir() + productCode + "_dd_" + version + ".xml",
                        descriptor(sections));
  }

  bool toolRan() const { return testutil::exists(home() + "args.log"); }
  // The arguments of each run of the tool, in order.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out(1);
    std::string log = testutil::readFile(home() + "args.log");
    std::string::size_type start = 0, end;
    while ((end = log.find('\n', start)) != std::string::npos) {
      std::string arg = log.substr(start, end - start);
      if (arg == "--")
        out.emplace_back();
      else
        out.back().push_back(arg);
      start = end + 1;
    }
    out.pop_back();
    return out;
  }

 private:
  testutil::TempDir root_;
  std::string dir_;
  testutil::ScopedEnv morvexHome_;
};

const char kStream[] = "INSTANCE=%s [\n\tSECTION=s [ { k=v }  ]\n]\n";

std::string streamFor(const std::string& instance) {
  std::string text(kStream);
  return text.replace(text.find("%s"), 2, instance);
}

}  // namespace

TEST(ConfigParserTest, NullConfigOrEmptyProductCodeFailsWithoutTrace) {
  AgentHome h;
  testutil::writeFile(h.configFile(""), streamFor("x"));
  testutil::writeFile(h.configFile("ux"), streamFor("x"));
  TraceCapture trace;
  EXPECT_FALSE(ConfigParser::parseConfig("ux", "", nullptr));
  AgentConfig config;
  EXPECT_FALSE(ConfigParser::parseConfig("", "", &config));
  EXPECT_TRUE(config.getInstanceNames().getSize() == 0);
  EXPECT_TRUE(trace.lines().empty());
}

TEST(ConfigParserTest, FileIsNamedByHostProductCodeAndSuffix) {
  AgentHome h;
  testutil::writeFile(h.configFile("ux"), streamFor("plain"));
  testutil::writeFile(h.configFile("ux", "db1"), streamFor("suffixed"));
  // The file is read whatever the descriptor says: this one cannot even be loaded.
  testutil::writeFile(h.configDir() + "ux_dd_1.xml", "<agent>");

  struct Case {
    const char* suffix;
    const char* instance;
  } cases[] = {{"", "plain"}, {"db1", "suffixed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    TraceCapture trace;
    AgentConfig config;
    ASSERT_TRUE(ConfigParser::parseConfig("ux", c.suffix, &config));
    ASSERT_EQ(1u, config.getInstanceNames().getSize());
    InstanceConfig* instance = config.getInstance(c.instance);
    ASSERT_NE(nullptr, instance);
    EXPECT_EQ((Entries{{"k", "v"}}), entriesOf(*instance->getSection(0)));
    EXPECT_TRUE(trace.hasLine("Parsing config from: " + h.configFile("ux", c.suffix)));
  }

  // With a suffix the plain file is not consulted.
  TraceCapture trace;
  AgentConfig config;
  EXPECT_FALSE(ConfigParser::parseConfig("ux", "db2", &config));
  EXPECT_EQ(0u, config.getInstanceNames().getSize());
  EXPECT_EQ(1u, linesStartingWith(trace, "Error getting agent deployment meta-data: ").size());
}

TEST(ConfigParserTest, ExistingFileThatCannotBeParsedFails) {
  struct Case {
    const char* name;
    bool directory;  // the file name names a directory
    const char* content;
    const char* line;
  } cases[] = {
      {"empty file", false, "", "No instances found in data stream: "},
      {"unterminated", false, "INSTANCE=a [\n", "Could not find end of INSTANCE: INSTANCE=a [\n"},
      {"unreadable", true, "", "Error reading file: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHome h;
    h.writeDescriptor("1", kBasicOnly);
    if (c.directory)
      testutil::makeDirs(h.configFile("ux"));
    else
      testutil::writeFile(h.configFile("ux"), c.content);
    TraceCapture trace;
    AgentConfig config;
    EXPECT_FALSE(ConfigParser::parseConfig("ux", "", &config));
    EXPECT_TRUE(trace.hasLine(c.line));
    EXPECT_FALSE(trace.hasLine("agent only has a basic section, returning true"));
  }
}

TEST(ConfigParserTest, FileHoldingANulByteIsRefusedWithItsOffsetAndNothingParsed) {
  const std::string block = streamFor("a");
  struct Case {
    const char* name;
    std::string content;
    std::size_t offset;
  } cases[] = {
      {"first byte", std::string(1, '\0') + block, 0},
      {"between instances", block + '\0' + streamFor("b"), block.size()},
      {"inside a value", block.substr(0, 25) + '\0' + block.substr(25), 25},
      {"last byte", block + '\0', block.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHome h;
    testutil::writeFile(h.configFile("ux"), c.content);
    TraceCapture trace(TRC1_ERROR);
    AgentConfig config;
    config.createInstance("keep");
    EXPECT_FALSE(ConfigParser::parseConfig("ux", "", &config));
    EXPECT_EQ((std::vector<std::string>{"Error reading file: " + h.configFile("ux") +
                                        " holds a NUL byte at offset " + std::to_string(c.offset)}),
              trace.lines());
    EXPECT_EQ("I:keep\n", testutil::dump(config));
  }
}

TEST(ConfigParserTest, ParsingAddsToAnInstanceOfTheSameName) {
  AgentHome h;
  testutil::writeFile(h.configFile("ux"), streamFor("a"));
  AgentConfig config;
  config.createInstance("a")->addSection("first")->writeEntry("x", "1");
  ASSERT_TRUE(ConfigParser::parseConfig("ux", "", &config));
  InstanceConfig* a = config.getInstance("a");
  ASSERT_EQ(2u, a->getNumSections());
  EXPECT_EQ("first", str(a->getSection(0)->getName()));
  EXPECT_EQ("s", str(a->getSection(1)->getName()));
}

TEST(ConfigParserTest, WithoutFileOnlyABasicOnlyAgentSucceeds) {
  struct Descriptor {
    const char* version;
    const char* text;  // the sections, or, when raw, the whole file
    bool raw;
  };
  struct Case {
    const char* name;
    std::vector<Descriptor> descriptors;
    bool result;
    const char* line;  // "%p": the configuration file's path, "%d": the configuration directory
  } cases[] = {
      {"basic only",
       {{"062300", kBasicOnly, false}},
       true,
       "agent only has a basic section, returning true"},
      // The latest descriptor counts; the older one has a second section.
      {"latest basic only",
       {{"062100", kBasicAndDb, false}, {"062300", kBasicOnly, false}},
       true,
       "agent only has a basic section, returning true"},
      {"basic and db", {{"062300", kBasicAndDb, false}}, false, "could not find config file: %p"},
      {"another section",
       {{"1", "<section name=\"db\"><constant name=\"a\" value=\"b\"/></section>", false}},
       false,
       "could not find config file: %p"},
      {"basic named in capitals",
       {{"1", "<section name=\"Basic\"><constant name=\"a\" value=\"b\"/></section>", false}},
       false,
       "could not find config file: %p"},
      {"no section", {{"1", "", false}}, false, "could not find config file: %p"},
      {"no descriptor", {}, false, "Could not find a deployment descriptor in: %d"},
      {"not well-formed",
       {{"1", "<agent>", true}},
       false,
       "Error getting agent deployment meta-data: -1"},
      {"rejected",
       {{"1", "<agent><section name=\"basic\"/></agent>", true}},
       false,
       "Error getting agent deployment meta-data: -3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHome h;
    for (const Descriptor& d : c.descriptors) {
      if (d.raw)
        testutil::writeFile(h.configDir() + "ux_dd_" + d.version + ".xml", d.text);
      else
        h.writeDescriptor(d.version, d.text);
    }
    std::string line = c.line;
    if (line.find("%p") != std::string::npos) line.replace(line.find("%p"), 2, h.configFile("ux"));
    if (line.find("%d") != std::string::npos) line.replace(line.find("%d"), 2, h.configDir());

    TraceCapture trace;
    AgentConfig config;
    config.createInstance("keep")->addSection("s");
    EXPECT_EQ(c.result, ConfigParser::parseConfig("ux", "", &config));
    EXPECT_TRUE(trace.hasLine(line)) << line;
    // The configuration is never touched without a file.
    ASSERT_EQ(1u, config.getInstanceNames().getSize());
    EXPECT_EQ(1u, config.getInstance("keep")->getNumSections());
    if (c.result) {
      TraceCapture errors(TRC1_ERROR);
      EXPECT_TRUE(ConfigParser::parseConfig("ux", "", &config));
      EXPECT_TRUE(errors.lines().empty());
    } else {
      // Exactly one of the two failure lines, never both.
      EXPECT_EQ(1u, linesStartingWith(trace, "could not find config file: ").size() +
                        linesStartingWith(trace, "Could not find a deployment descriptor").size() +
                        linesStartingWith(trace, "Error getting agent deployment").size());
    }
  }
}

TEST(ConfigParserTest, NoInstallHomeFailsEverywhere) {
  testutil::ScopedEnv unset(ZAV::MORVEXHOME, nullptr);
  TraceCapture trace;
  AgentConfig config;
  EXPECT_FALSE(ConfigParser::parseConfig("ux", "", &config));
  EXPECT_TRUE(trace.hasLine("Unable to get config from product code"));

  trace.clear();
  ZAV::Agent agent;
  EXPECT_FALSE(ConfigParser::getAgentMetaData("ux", agent));
  EXPECT_TRUE(trace.lines().empty());

  String cmd;
  EXPECT_FALSE(ZAV::getConfigGetCommand("ux", cmd));
  EXPECT_TRUE(trace.hasLine("Could not get path to path to <MORVEXHOME>"));
}

TEST(ConfigParserTest, ReadCommandLine) {
  AgentHome h;
  String cmd;
  TraceCapture trace;
  EXPECT_FALSE(ZAV::getConfigGetCommand("ux", cmd));
  EXPECT_EQ(h.tool(), str(cmd));
  EXPECT_TRUE(trace.hasLine("config executable does not exist: " + h.tool()));

  h.installTool();
  cmd.clear();
  ASSERT_TRUE(ZAV::getConfigGetCommand("ux", cmd));
  EXPECT_EQ(h.tool() + " -A -g ux", str(cmd));
}

TEST(ConfigParserTest, ProductCodeReachesTheToolAsOneArgument) {
  struct Case {
    const char* code;
    const char* word;  // as it stands in the command line
  } cases[] = {
      {"ux", "ux"},
      {"a_b-c.1", "a_b-c.1"},
      {"a b", "'a b'"},
      {"ux; touch injected", "'ux; touch injected'"},
      {"$(touch injected)", "'$(touch injected)'"},
      {"`touch injected`", "'`touch injected`'"},
      {"it's", "'it'\\''s'"},
      {"a|b>injected", "'a|b>injected'"},
      {"\"q\"\\", "'\"q\"\\'"},
      {"", "''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    AgentHome h;
    h.installTool();
    String cmd;
    ASSERT_TRUE(ZAV::getConfigGetCommand(c.code, cmd));
    EXPECT_EQ(h.tool() + " -A -g " + c.word, str(cmd));

    StrStrMap settings;
    ASSERT_TRUE(ConfigParser::getZELSettings(c.code, settings));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"-A", "-g", c.code}}), h.runs());
    EXPECT_FALSE(testutil::exists(h.home() + "injected"));
  }
}

TEST(ConfigParserTest, InstallHomeWithABlankStillNamesTheTool) {
  AgentHome h("my home");
  h.installTool();
  h.setOutput("HOSTNAME=zhost\n");
  String cmd;
  ASSERT_TRUE(ZAV::getConfigGetCommand("ux", cmd));
  EXPECT_EQ("'" + h.tool() + "' -A -g ux", str(cmd));
  StrStrMap settings;
  ASSERT_TRUE(ConfigParser::getZELSettings("ux", settings));
  EXPECT_EQ((Entries{{"HOSTNAME", "zhost"}}), entriesOf(settings));
}

namespace {

// The output of the worked example: comments, the header, blanks around lines and around '=',
// a bad line, an empty line and a value holding '='.
const char kWorkedExample[] =
    "[Prompts]\n"
    "ZELCONNECT=YES\n"
    "# network\n"
    "  PORTNUMBER=80  \n"
    "LOGDIR=/var/log/agent\n"
    "HOSTNAME = zhost\n"
    "garbage\n"
    "\n"
    "MIRROR=a=b\n";

std::string optionalProperties(const std::vector<std::string>& names) {
  std::string out = "<section name=\"basic\">";
  for (const std::string& name : names)
    out += "<property name=\"" + name + "\" type=\"text\" required=\"false\"/>";
  return out + "</section>";
}

}  // namespace

TEST(ConfigParserPromptsTest, WorkedExampleIntoTheBasicSection) {
  AgentHome h;
  h.installTool();
  h.setOutput(kWorkedExample);
  h.writeDescriptor(
      "1", optionalProperties({"ZELCONNECT", "PORTNUMBER", "LOGDIR", "HOSTNAME ", "HOSTNAME",
                               "MIRROR", "garbage", "[Prompts]", "# network"}));
  TraceCapture trace;
  ConfigSection section("basic");
  ASSERT_TRUE(ConfigParser::getBasicConfig("ux", &section));
  EXPECT_EQ((Entries{{"ZELCONNECT", "YES"},
                     {"PORTNUMBER", "80"},
                     {"LOGDIR", "/var/log/agent"},
                     {"HOSTNAME ", " zhost"},
                     {"MIRROR", "a=b"}}),
            entriesOf(section));
  EXPECT_EQ(
      (std::vector<std::string>{"bad line format(no '='): garbage", "bad line format(no '='): "}),
      linesStartingWith(trace, "bad line format"));
  EXPECT_TRUE(trace.hasLine(std::string("STDOUT: ") + kWorkedExample));
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"-A", "-g", "ux"}}), h.runs());
}

TEST(ConfigParserPromptsTest, WorkedExampleAsConnectionSettings) {
  AgentHome h;
  h.installTool();
  h.setOutput(kWorkedExample);
  TraceCapture trace;
  StrStrMap settings;
  settings.put("OTHER", "kept");
  settings.put("PORTNUMBER", "old");
  ASSERT_TRUE(ConfigParser::getZELSettings("ux", settings));
  EXPECT_EQ(
      (Entries{{"OTHER", "kept"}, {"PORTNUMBER", "80"}, {"ZELCONNECT", "YES"}, {"MIRROR", "a=b"}}),
      entriesOf(settings));
  EXPECT_EQ(2u, linesStartingWith(trace, "bad line format").size());
  EXPECT_TRUE(trace.hasLine(std::string("STDOUT: ") + kWorkedExample));
}

TEST(ConfigParserPromptsTest, EveryConnectionKeyIsKeptAndNothingElse) {
  const char* keys[] = {"ZELCONNECT",
                        "NETWORKPROTOCOL",
                        "COMMENT",
                        "HOSTNAME",
                        "FIREWALL",
                        "BK1NETWORKPROTOCOL",
                        "PORTNUMBER",
                        "BK2NETWORKPROTOCOL",
                        "CELLNAME",
                        "NETNAME",
                        "LUNAME",
                        "LOGMODE",
                        "IPPIPEPORTNUMBER",
                        "FTO",
                        "MIRROR",
                        "FIREWALL2",
                        "HSNETWORKPROTOCOL",
                        "BK1HSNETWORKPROTOCOL",
                        "BK2HSNETWORKPROTOCOL",
                        "HSPORTNUMBER",
                        "HSNETNAME",
                        "HSLUNAME",
                        "HSLOGMODE",
                        "HSIPPIPEPORTNUMBER",
                        "PRIMARYIP"};
  AgentHome h;
  h.installTool();
  std::string output;
  Entries expected;
  for (const char* key : keys) {
    output += std::string(key) + "=v" + key + "\n";
    // Near misses: case, prefix, suffix.
    output += "x" + std::string(key) + "=no\n";
    expected[key] = std::string("v") + key;
  }
  output += "hostname=no\nPORT=no\n";
  h.setOutput(output);
  StrStrMap settings;
  ASSERT_TRUE(ConfigParser::getZELSettings("ux", settings));
  EXPECT_EQ(25u, expected.size());
  EXPECT_EQ(expected, entriesOf(settings));
}

TEST(ConfigParserPromptsTest, LineRules) {
  struct Case {
    const char* name;
    const char* output;
    Entries entries;
    std::vector<std::string> badLines;
  } cases[] = {
      // A last line without its line end is still a setting.
      {"unterminated last line", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}, {}},
      {"only an unterminated line", "B=2", {{"B", "2"}}, {}},
      {"carriage returns", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}, {}},
      {"empty key and empty value", "=x\nA=\n", {{"", "x"}, {"A", ""}}, {}},
      {"later value wins", "A=1\nA=2\n", {{"A", "2"}}, {}},
      {"indented comment and padded header", "  # A=1\n  [Prompts]  \n", {}, {}},
      {"header in lower case", "[prompts]\n", {}, {"bad line format(no '='): [prompts]"}},
      {"unterminated bad line", "A=1\njunk", {{"A", "1"}}, {"bad line format(no '='): junk"}},
      // Regression: a tail of white space alone gave a bad-line error with an empty text.
      {"white space after the last line", "A=1\n\t\r", {{"A", "1"}}, {}},
      {"an empty line inside is still a bad line",
       "A=1\n\nB=2\n",
       {{"A", "1"}, {"B", "2"}},
       {"bad line format(no '='): "}},
      {"empty output", "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHome h;
    h.installTool();
    h.setOutput(c.output);
    h.writeDescriptor("1", optionalProperties({"A", "B", ""}));
    TraceCapture trace;
    ConfigSection section("basic");
    // Only optional properties: nothing missing makes it fail.
    ASSERT_TRUE(ConfigParser::getBasicConfig("ux", &section));
    EXPECT_EQ(c.entries, entriesOf(section));
    EXPECT_EQ(c.badLines, linesStartingWith(trace, "bad line format"));
  }
}

TEST(ConfigParserPromptsTest, MissingConstantsAndRequiredPropertiesFail) {
  AgentHome h;
  h.installTool();
  h.setOutput("MODE=m\nEXTRA=1\n");
  h.writeDescriptor("1",
                    "<section name=\"basic\">"
                    "<constant name=\"PORT\" value=\"1918\"/>"
                    "<property name=\"HOST\" type=\"text\" required=\"true\"/>"
                    "<property name=\"MODE\" type=\"text\" required=\"false\"/>"
                    "<property name=\"OPT\" type=\"text\"/>"
                    "</section>");
  TraceCapture trace;
  ConfigSection section("basic");
  section.writeEntry("MODE", "old");
  section.writeEntry("KEEP", "1");
  EXPECT_FALSE(ConfigParser::getBasicConfig("ux", &section));
  // What was found is written all the same; keys the metadata does not name never arrive.
  EXPECT_EQ((Entries{{"MODE", "m"}, {"KEEP", "1"}}), entriesOf(section));
  EXPECT_TRUE(trace.hasLine("Missing config constant property: PORT"));
  EXPECT_TRUE(trace.hasLine("Missing config required property: HOST"));
  EXPECT_TRUE(trace.hasLine("Error merging key-values with data model."));
  EXPECT_TRUE(linesStartingWith(trace, "Missing config required property: OPT").empty());
  EXPECT_TRUE(linesStartingWith(trace, "Missing config required property: MODE").empty());

  // Everything present: the constant takes the printed value, not the descriptor's.
  h.setOutput("PORT=80\nHOST=zhost\n");
  ConfigSection full("basic");
  EXPECT_TRUE(ConfigParser::getBasicConfig("ux", &full));
  EXPECT_EQ((Entries{{"PORT", "80"}, {"HOST", "zhost"}}), entriesOf(full));
}

TEST(ConfigParserPromptsTest, BasicConfigFailureRows) {
  {
    SCOPED_TRACE("null section");
    AgentHome h;
    h.installTool();
    TraceCapture trace;
    EXPECT_FALSE(ConfigParser::getBasicConfig("ux", nullptr));
    EXPECT_TRUE(trace.hasLine("NULL passed in for basic config section"));
    EXPECT_FALSE(h.toolRan());
  }
  {
    SCOPED_TRACE("no descriptor");
    AgentHome h;
    h.installTool();
    TraceCapture trace(TRC1_FLOW | TRC1_ERROR);
    ConfigSection section("basic");
    EXPECT_FALSE(ConfigParser::getBasicConfig("ux", &section));
    EXPECT_EQ(
        (std::vector<std::string>{"Could not find a deployment descriptor in: " + h.configDir(),
                                  "Error getting basic config data"}),
        trace.lines());
    EXPECT_FALSE(h.toolRan());
  }
  {
    // Regression: the refused code also reached the lookup, whose line said no descriptor exists.
    SCOPED_TRACE("product code holding '/'");
    AgentHome h;
    h.installTool();
    h.writeDescriptor("1", optionalProperties({"A"}));
    TraceCapture trace(TRC1_ERROR);
    ConfigSection section("basic");
    EXPECT_FALSE(ConfigParser::getBasicConfig("../ux", &section));
    EXPECT_EQ((std::vector<std::string>{"ConfigParser::getBasicConfig: refused product code "
                                        "\"../ux\": it holds '/' or a NUL character",
                                        "Error getting basic config data"}),
              trace.lines());
    EXPECT_FALSE(h.toolRan());
  }
  {
    SCOPED_TRACE("no basic section in the metadata");
    AgentHome h;
    h.installTool();
    h.writeDescriptor("1", "<section name=\"db\"><constant name=\"PORT\" value=\"1\"/></section>");
    TraceCapture trace(TRC1_FLOW | TRC1_ERROR);
    ConfigSection section("basic");
    EXPECT_TRUE(ConfigParser::getBasicConfig("ux", &section));
    EXPECT_FALSE(h.toolRan());
    EXPECT_TRUE(trace.lines().empty());
  }
}

TEST(ConfigParserPromptsTest, ToolFailuresLeaveTheSectionAndFailTheConnectionSettings) {
  struct Case {
    const char* name;
    int toolMode;  // 0: no tool
    bool home;
    int status;
    const char* line;  // "%t": the tool's path; null: none
  } cases[] = {
      {"tool exits 3", 0755, true, 3, nullptr},
      {"tool missing", 0, true, 0, "config executable does not exist: %t"},
      {"tool cannot run", 0644, true, 0, "Unable to execute command to get config data"},
      {"no install home", 0755, false, 0, "Could not get path to path to <MORVEXHOME>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHome h;
    h.writeDescriptor("1", kBasicOnly);
    if (c.toolMode) h.installTool(c.toolMode);
    h.setOutput("PORT=80\n");
    h.setStatus(c.status);
    std::string line = c.line ? c.line : "";
    if (line.find("%t") != std::string::npos) line.replace(line.find("%t"), 2, h.tool());

    {
      TraceCapture trace;
      ConfigSection section("basic");
      section.writeEntry("PORT", "old");
      if (c.home) {
        EXPECT_TRUE(ConfigParser::getBasicConfig("ux", &section));
        EXPECT_EQ((Entries{{"PORT", "old"}}), entriesOf(section));
        if (c.line) {
          EXPECT_TRUE(trace.hasLine(line));
        }
      }
    }
    TraceCapture trace;
    testutil::ScopedEnv home(ZAV::MORVEXHOME, c.home ? h.home().c_str() : nullptr);
    StrStrMap settings;
    settings.put("PORT", "old");
    EXPECT_FALSE(ConfigParser::getZELSettings("ux", settings));
    EXPECT_EQ((Entries{{"PORT", "old"}}), entriesOf(settings));
    if (c.line) {
      EXPECT_TRUE(trace.hasLine(line)) << line;
    }
    EXPECT_TRUE(trace.hasLine("Error getting ZEL settings from agent: ux"));
    EXPECT_EQ(c.toolMode == 0755 && c.home, h.toolRan());
  }
}

TEST(ConfigParserTest, TracedNamesAndClassWords) {
  AgentHome h;
  h.installTool();
  h.setOutput("PORT=80\n");
  h.writeDescriptor("1", kBasicOnly);
  TraceCapture trace;
  AgentConfig config;
  ASSERT_TRUE(ConfigParser::parseConfig("ux", "", &config));  // no file: the metadata is read
  testutil::writeFile(h.configFile("ux"), streamFor("a"));
  ASSERT_TRUE(ConfigParser::parseConfig("ux", "", &config));
  ConfigSection section("basic");
  ASSERT_TRUE(ConfigParser::getBasicConfig("ux", &section));
  StrStrMap settings;
  ASSERT_TRUE(ConfigParser::getZELSettings("ux", settings));

  const std::map<std::string, unsigned> words = {
      {"ConfigParser::parseConfig", 0x200},
      {"ConfigParser::parseConfigFromFile", 0x200},
      {"ConfigParser::parseConfigFromStream", 0x200},
      {"ConfigParser::getBasicConfig", 0x200},
      {"ConfigParser::getZELSettings", 0x200},
      {"ConfigParser::getAgentMetaData", 0x800},
      {"getConfigGetCommand", 0x800},
      {"getMorvexConfigOutput", 0x800},
      {"buildProps", 0x800},
      {"buildBasicSection", 0x800},
  };
  for (const auto& w : words) {
    SCOPED_TRACE(w.first);
    EXPECT_GT(trace.countEvents(w.first, 0), 0);
    EXPECT_EQ(trace.countEvents(w.first, 0), trace.countEvents(w.first, 2));
    for (const testutil::Record& r : trace.records())
      if (r.name == w.first) {
        EXPECT_EQ(w.second, r.classWord);
      }
  }
}
