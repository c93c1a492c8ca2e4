#include "cfgp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "acfg.h"
#include "agtctx.h"
#include "testutil.h"
#include "zav.h"

using testutil::Entries;
using testutil::entriesOf;
using testutil::InstallHome;
using testutil::kConfigTool;
using testutil::linesStartingWith;
using testutil::Runs;
using testutil::StandIn;
using testutil::TraceCapture;
using ZAV::AgentConfig;
using ZAV::ConfigParser;
using ZAV::ConfigSection;
using ZAV::InstanceConfig;
using ZAV::String;
using ZAV::StrStrMap;

namespace {

// Builds the copy from a character pointer, so the result ends at the first NUL. That suffices for
// the names, paths and commands compared here; contents that may hold a NUL are built as
// std::string instead.
std::string str(const String& s) { return std::string(static_cast<const char*>(s.c_str())); }

// A descriptor in the builder's format, with the given sections.
std::string descriptor(const std::string& sections) {
  // The id is fixed to "ux" whatever the file is called, so a descriptor passed through here has
  // the <id> element whose absence the "rejected" case below tests with raw text.
  return "<?xml version=\"1.0\"?>\n<agent>\n  <id>ux</id>\n" + sections + "</agent>\n";
}

// A single section named exactly "basic" is the one descriptor shape for which a missing
// configuration file still counts as success. The constant PORT also matters to the tool tests:
// output without a PORT line would make the merge fail.
const char kBasicOnly[] = "<section name=\"basic\"><constant name=\"PORT\" value=\"1\"/></section>";
// The second section is what turns a missing configuration file into a failure. The basic section
// is the same as in kBasicOnly, so the two constants differ in that one respect.
const char kBasicAndDb[] =
    "<section name=\"basic\"><constant name=\"PORT\" value=\"1\"/></section>"
    "<section name=\"db\"><property name=\"host\" type=\"text\"/></section>";

// The version becomes part of the file name, and the lookup chooses between descriptors by it:
// version "062300" gives config/ux_dd_062300.xml, which is preferred to config/ux_dd_062100.xml.
void writeDescriptor(const InstallHome& h, const std::string& version, const std::string& sections,
                     const std::string& productCode = "ux") {
  h.writeFile("config/" + productCode + "_dd_" + version + ".xml", descriptor(sections));
}

// One instance with one section "s" holding k=v. The "%s" is filled by streamFor through a string
// replacement, not by a printf call, so an instance name is inserted as it stands.
const char kStream[] = "INSTANCE=%s [\n\tSECTION=s [ { k=v }  ]\n]\n";

std::string streamFor(const std::string& instance) {
  std::string text(kStream);
  // Replaces the two characters of "%s" once. streamFor("a") begins with "INSTANCE=a [", and an
  // empty name gives "INSTANCE= [", which the path test below relies on being parsed as an
  // instance with an empty name.
  return text.replace(text.find("%s"), 2, instance);
}

}  // namespace

// Both refusals have to come from the argument checks, so a readable file is put in place for each
// call: one under the name an empty product code would lead to, one under "ux". Without these
// files a false result could just as well mean that the file was not found.
TEST(ConfigParserTest, NullConfigOrEmptyProductCodeFailsWithoutTrace) {
  InstallHome h;
  testutil::writeFile(h.configFile(""), streamFor("x"));
  testutil::writeFile(h.configFile("ux"), streamFor("x"));
  TraceCapture trace;
  EXPECT_FALSE(ConfigParser::parseConfig("ux", "", nullptr));
  AgentConfig config;
  EXPECT_FALSE(ConfigParser::parseConfig("", "", &config));
  EXPECT_TRUE(config.getInstanceNames().getSize() == 0);
  EXPECT_TRUE(trace.lines().empty());
}

// Two files differ only in the instance they name, so the instance found afterwards tells which
// file was opened. The broken descriptor has a double role: it must not disturb a parse that finds
// its file, and it makes the fallback visible when the file is missing.
TEST(ConfigParserTest, FileIsNamedByHostProductCodeAndSuffix) {
  InstallHome h;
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
    // The count matters as much as the name: had both files been read for one call, the
    // configuration would hold "plain" and "suffixed" together.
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
  // Neither a "db2" file nor a usable descriptor exists, so the call ends in the metadata error.
  // That line proves the missing suffixed file led to the descriptor lookup and not to a second
  // try with the plain file, which is present and would have parsed.
  EXPECT_EQ(1u, linesStartingWith(trace, "Error getting agent deployment meta-data: ").size());
}

// A file that exists but yields no configuration is an error in its own right and must not be
// handled like a missing one. The three rows cover a file with no content, an INSTANCE block that
// never closes, and a name that opens but cannot be read because it is a directory.
TEST(ConfigParserTest, ExistingFileThatCannotBeParsedFails) {
  struct Case {
    const char* name;
    bool directory;  // the file name names a directory
    const char* content;
    const char* line;
    const char* lastError;  // the line as kept, with what the last error adds to it
  } cases[] = {
      {"empty file", false, "", "No instances found in data stream: ",
       "No instances found in data stream: : not a valid config data stream"},
      {"unterminated", false, "INSTANCE=a [\n", "Could not find end of INSTANCE: INSTANCE=a [\n",
       "No instances found in data stream: INSTANCE=a [: not a valid config data stream"},
      {"unreadable", true, "", "Error reading file: Is a directory",
       "Error reading file: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallHome h;
    // With this descriptor a missing file would give true. A false result therefore shows that the
    // descriptor is not used to excuse a file that is present but bad.
    writeDescriptor(h, "1", kBasicOnly);
    if (c.directory)
      testutil::makeDirs(h.configFile("ux"));
    else
      testutil::writeFile(h.configFile("ux"), c.content);
    TraceCapture trace;
    AgentConfig config;
    EXPECT_FALSE(ConfigParser::parseConfig("ux", "", &config));
    // The unterminated row traces more than one failure line. This one names the unclosed block,
    // while the last error is checked against the later, outer line, in which the quoted text has
    // lost its line end.
    EXPECT_TRUE(trace.hasLine(c.line));
    EXPECT_FALSE(trace.hasLine("agent only has a basic section, returning true"));
    EXPECT_STREQ(c.lastError, TRC1_LastError());
  }
}

// The whole file is refused before any instance is created, even if complete blocks come before
// the NUL. The reported offset counts bytes from zero. A block for instance "a" is 39 bytes long,
// so a NUL placed right after it is reported at offset 39, both between two instances and at the
// end of the file.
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
    InstallHome h;
    testutil::writeFile(h.configFile("ux"), c.content);
    TraceCapture trace(TRC1_ERROR);
    AgentConfig config;
    // An instance that exists before the call shows that a refusal neither clears the
    // configuration nor adds to it. The dump must afterwards list "keep" and nothing else.
    config.createInstance("keep");
    EXPECT_FALSE(ConfigParser::parseConfig("ux", "", &config));
    // The comparison covers the whole list of error lines, so a further line from the stream
    // parser would fail the test. That is how it shows that parsing never started.
    EXPECT_EQ((std::vector<std::string>{"Error reading file: " + h.configFile("ux") +
                                        " holds a NUL byte at offset " + std::to_string(c.offset)}),
              trace.lines());
    EXPECT_EQ("I:keep\n", testutil::dump(config));
  }
}

// A link another user planted at the configuration file's name is not read through: root would
// show what it leads to in an error line or as a configuration.
TEST(ConfigParserTest, ALinkPlantedByAnotherUserIsNotReadThrough) {
  // Changing the link's owner with lchown needs root, and the expected message names uid 0 as the
  // caller, so the case is skipped for other users.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
  InstallHome h;
  const std::string secret = h.root() + "/secret";
  // The file holds a valid stream on purpose. If the link were followed, the parse would succeed
  // and create the instance "secret", so the refusal cannot be confused with a parse error.
  testutil::writeFile(secret, streamFor("secret"), 0600);
  ASSERT_EQ(0, symlink(secret.c_str(), h.configFile("ux").c_str()));
  // lchown changes the link itself where chown would change the file it leads to. The link now
  // belongs to 2000 while the caller and the target's owner are both 0, which is the combination
  // the message spells out.
  ASSERT_EQ(0, lchown(h.configFile("ux").c_str(), 2000, 2000));
  TraceCapture trace(TRC1_ERROR);
  AgentConfig config;
  EXPECT_FALSE(ConfigParser::parseConfig("ux", "", &config));
  EXPECT_EQ((std::vector<std::string>{"Error reading file: " + h.configFile("ux") +
                                      ": refusing to follow symbolic link " + h.configFile("ux") +
                                      ": its owner (uid 2000) is neither the caller (uid 0) nor "
                                      "the owner of the file it leads to (uid 0)"}),
            trace.lines());
  EXPECT_EQ("", testutil::dump(config));

  // Owned by the caller, the same link is read through.
  ASSERT_EQ(0, lchown(h.configFile("ux").c_str(), 0, 0));
  // Only the owner of the link has changed since the refused call: target, path and configuration
  // object are the same. Success here shows that ownership decides, not the mere presence of a
  // link.
  EXPECT_TRUE(ConfigParser::parseConfig("ux", "", &config));
  EXPECT_NE(nullptr, config.getInstance("secret"));
}

// Parsing merges into what the caller passes in. The section "first" keeps index 0 and the parsed
// "s" is appended at index 1, so a caller that wants only the file's contents has to pass an empty
// configuration.
TEST(ConfigParserTest, ParsingAddsToAnInstanceOfTheSameName) {
  InstallHome h;
  testutil::writeFile(h.configFile("ux"), streamFor("a"));
  AgentConfig config;
  config.createInstance("a")->addSection("first")->writeEntry("x", "1");
  ASSERT_TRUE(ConfigParser::parseConfig("ux", "", &config));
  InstanceConfig* a = config.getInstance("a");
  ASSERT_EQ(2u, a->getNumSections());
  EXPECT_EQ("first", str(a->getSection(0)->getName()));
  EXPECT_EQ("s", str(a->getSection(1)->getName()));
}

// Without a configuration file the outcome depends on the descriptor alone. Success needs a
// readable descriptor whose one section is named "basic", compared with regard to case: no
// sections, a different single section, "Basic" or an additional "db" all end in the missing-file
// line. A descriptor that is absent, malformed or rejected ends in a metadata line instead, and
// its last error still finishes with the missing file's path.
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
    // The last error afterwards, with "%p" and "%d" as in line; '*' stands for the XML parser's
    // message. Null: the one set before the call, as a success leaves it.
    const char* lastError;
  } cases[] = {
      {"basic only",
       {{"062300", kBasicOnly, false}},
       true,
       "agent only has a basic section, returning true",
       nullptr},
      // The latest descriptor counts; the older one has a second section.
      {"latest basic only",
       {{"062100", kBasicAndDb, false}, {"062300", kBasicOnly, false}},
       true,
       "agent only has a basic section, returning true",
       nullptr},
      {"basic and db",
       {{"062300", kBasicAndDb, false}},
       false,
       "could not find config file: %p",
       "could not find config file: %p: no such file"},
      {"another section",
       {{"1", "<section name=\"db\"><constant name=\"a\" value=\"b\"/></section>", false}},
       false,
       "could not find config file: %p",
       "could not find config file: %p: no such file"},
      {"basic named in capitals",
       {{"1", "<section name=\"Basic\"><constant name=\"a\" value=\"b\"/></section>", false}},
       false,
       "could not find config file: %p",
       "could not find config file: %p: no such file"},
      {"no section",
       {{"1", "", false}},
       false,
       "could not find config file: %p",
       "could not find config file: %p: no such file"},
      {"no descriptor",
       {},
       false,
       "Could not find a deployment descriptor in: %d",
       "Could not find a deployment descriptor in: %d: no file named ux_dd_<version>.xml in %d: "
       "no such file: %p"},
      {"not well-formed",
       {{"1", "<agent>", true}},
       false,
       "Error getting agent deployment meta-data: -1",
       "Error getting agent deployment meta-data: -1: Error parsing xml: *: no such file: %p"},
      {"rejected",
       {{"1", "<agent><section name=\"basic\"/></agent>", true}},
       false,
       "Error getting agent deployment meta-data: -3",
       "Error getting agent deployment meta-data: -3: XML does not conform to AgentConfig.xsd "
       "schema: Document root requires exactly one element <id>: no such file: %p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallHome h;
    for (const Descriptor& d : c.descriptors) {
      if (d.raw)
        testutil::writeFile(h.configDir() + "ux_dd_" + d.version + ".xml", d.text);
      else
        writeDescriptor(h, d.version, d.text);
    }
    // Expands the placeholders in the expected texts, since the paths are known only once the
    // InstallHome exists. Each round searches again from the start of the text, so the loops end
    // only as long as the inserted path does not itself contain the placeholder being replaced.
    auto fill = [&h](std::string text) {
      for (std::string::size_type at; (at = text.find("%p")) != std::string::npos;)
        text.replace(at, 2, h.configFile("ux"));
      for (std::string::size_type at; (at = text.find("%d")) != std::string::npos;)
        text.replace(at, 2, h.configDir());
      return text;
    };
    std::string line = fill(c.line);

    TraceCapture trace;
    AgentConfig config;
    // One instance with one section lets the checks further down notice both an added or removed
    // instance and a change inside an existing one.
    config.createInstance("keep")->addSection("s");
    // A marker text makes "left alone" testable. Rows with a null lastError expect to find exactly
    // this text, which also rules out that a successful call clears the last error.
    TRC1_SetLastError("before the call");
    EXPECT_EQ(c.result, ConfigParser::parseConfig("ux", "", &config));
    EXPECT_TRUE(trace.hasLine(line)) << line;
    std::string lastError = TRC1_LastError();
    std::string expected = c.lastError ? fill(c.lastError) : "before the call";
    // The XML parser's own message is not fixed by the test, so the expected text is split at the
    // '*'. For "not well-formed" the head ends in "Error parsing xml: " and the tail is ": no such
    // file: " with the path; whatever stands between them is accepted.
    std::string::size_type star = expected.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(expected, lastError);
    } else {
      std::string head = expected.substr(0, star), tail = expected.substr(star + 1);
      EXPECT_EQ(head, lastError.substr(0, head.size())) << lastError;
      // Keeps the next check valid. A last error shorter than head and tail together could let the
      // two overlap, and if it were shorter than the tail the unsigned subtraction would wrap and
      // substr would throw.
      ASSERT_GE(lastError.size(), head.size() + tail.size()) << lastError;
      EXPECT_EQ(tail, lastError.substr(lastError.size() - tail.size())) << lastError;
    }
    // The configuration is never touched without a file.
    ASSERT_EQ(1u, config.getInstanceNames().getSize());
    EXPECT_EQ(1u, config.getInstance("keep")->getNumSections());
    if (c.result) {
      // The successful call is repeated with the capture limited to errors. A missing file that
      // the descriptor excuses must stay silent there, as it is a normal state for such an agent.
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

// Passing nullptr removes MORVEXHOME for the length of the test. The three entry points report the
// same cause differently: parseConfig and getConfigGetCommand each trace a line of their own,
// while getAgentMetaData traces nothing and leaves the reason in the last error only.
TEST(ConfigParserTest, NoInstallHomeFailsEverywhere) {
  testutil::ScopedEnv unset(ZAV::MORVEXHOME, nullptr);
  TraceCapture trace;
  AgentConfig config;
  EXPECT_FALSE(ConfigParser::parseConfig("ux", "", &config));
  EXPECT_TRUE(trace.hasLine("Unable to get config from product code"));

  // Drops the lines of the parseConfig call above; otherwise the check that getAgentMetaData adds
  // none could not hold.
  trace.clear();
  ZAV::Agent agent;
  EXPECT_FALSE(ConfigParser::getAgentMetaData("ux", agent));
  EXPECT_TRUE(trace.lines().empty());
  // No line belongs to this failure, yet its reason is kept.
  EXPECT_STREQ("no install home: MORVEXHOME is not set", TRC1_LastError());

  String cmd;
  EXPECT_FALSE(ZAV::getConfigGetCommand("ux", cmd));
  EXPECT_TRUE(trace.hasLine("Could not get path to path to <MORVEXHOME>"));
}

// Ties the path function to the parser: a caller that writes to the returned path has to reach the
// file parseConfig opens. The refused rows fix the other half of the contract, namely that neither
// product code nor suffix may hold '/', that the product code may not be empty while the suffix
// may, and that a failure leaves the output string as it was and is reported through the last
// error without a trace line.
TEST(ConfigParserTest, ConfigFilePathIsTheFileParseConfigReads) {
  InstallHome h;
  struct Case {
    const char* productCode;
    const char* suffix;
    const char* reason;  // null: the path is given
  } cases[] = {
      {"ux", "", nullptr},
      {"ux", "db1", nullptr},
      {"", "", "empty product code"},
      {"../ux", "", "product code \"../ux\" holds '/' or a NUL character"},
      {"ux", "a/b", "suffix \"a/b\" holds '/' or a NUL character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.productCode) + "|" + c.suffix);
    TraceCapture trace;
    // A recognisable start value shows on the failure rows that the output argument is written on
    // success only.
    String path("untouched");
    bool ok = ConfigParser::getConfigFilePath(c.productCode, c.suffix, path);
    EXPECT_TRUE(trace.lines().empty());
    if (c.reason) {
      EXPECT_FALSE(ok);
      EXPECT_EQ("untouched", str(path));
      EXPECT_STREQ(c.reason, TRC1_LastError());
      continue;
    }
    ASSERT_TRUE(ok);
    // The stream names its instance after the suffix, so finding that instance proves this very
    // file was read. For the row with no suffix the instance name is the empty string.
    EXPECT_EQ(h.configFile(c.productCode, c.suffix), str(path));
    // The file at that path is the one parseConfig reads.
    testutil::writeFile(str(path), streamFor(c.suffix));
    AgentConfig config;
    ASSERT_TRUE(ConfigParser::parseConfig(c.productCode, c.suffix, &config));
    EXPECT_TRUE(config.containsInstance(c.suffix));
  }
  // A NUL would cut the name short where it reaches the system.
  String path("untouched");
  // The explicit length of 3 carries the NUL and the "x" behind it into the String. With a
  // terminated literal the product code would be just "u", which is a valid one.
  EXPECT_FALSE(ConfigParser::getConfigFilePath(String(u"u\0x", 3), "", path));
  EXPECT_EQ("untouched", str(path));

  testutil::ScopedEnv unset(ZAV::MORVEXHOME, nullptr);
  EXPECT_FALSE(ConfigParser::getConfigFilePath("ux", "", path));
  EXPECT_STREQ("no install home: MORVEXHOME is not set", TRC1_LastError());
}

// The command is produced only if the tool exists, but the output string already holds the tool's
// path when the call fails, so callers must go by the return value and not by whether the string
// is empty.
TEST(ConfigParserTest, ReadCommandLine) {
  InstallHome h;
  String cmd;
  TraceCapture trace;
  EXPECT_FALSE(ZAV::getConfigGetCommand("ux", cmd));
  EXPECT_EQ(h.toolPath(kConfigTool), str(cmd));
  EXPECT_TRUE(trace.hasLine("config executable does not exist: " + h.toolPath(kConfigTool)));

  h.writeTool(kConfigTool);
  // The failed call left the tool path in the string. Clearing it keeps the second comparison
  // independent of that text.
  cmd.clear();
  ASSERT_TRUE(ZAV::getConfigGetCommand("ux", cmd));
  EXPECT_EQ(h.toolPath(kConfigTool) + " -A -g ux", str(cmd));
}

// The code is quoted for a shell only where needed: "ux" and "a_b-c.1" stay bare, while blanks,
// ';', '$', backquotes, '|' or '>' cause single quotes. Inside those, "it's" becomes 'it'\''s':
// the quote is closed, an escaped one added, and the quote opened again. An empty code must become
// '' or the option before it would lose its argument.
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
    InstallHome h;
    h.writeTool(kConfigTool);
    // An injected command would create "injected" in the working directory: the marker file.
    testutil::ScopedCwd cwd(h.root());
    String cmd;
    ASSERT_TRUE(ZAV::getConfigGetCommand(c.code, cmd));
    EXPECT_EQ(h.toolPath(kConfigTool) + " -A -g " + c.word, str(cmd));

    StrStrMap settings;
    ASSERT_TRUE(ConfigParser::getZELSettings(c.code, settings));
    EXPECT_EQ((Runs{{"-A", "-g", c.code}}), h.runs(kConfigTool));
    EXPECT_FALSE(h.injected());
  }
}

// The tool's path goes through the same quoting as the product code. The blank in "my home" puts
// quotes around the path while "ux" stays bare. The second half then runs the tool for real and
// reads its output, so the quoted path is shown to work as well as to look right.
TEST(ConfigParserTest, InstallHomeWithABlankStillNamesTheTool) {
  InstallHome h("my home");
  h.writeTool(kConfigTool, {"HOSTNAME=zhost\n"});
  String cmd;
  ASSERT_TRUE(ZAV::getConfigGetCommand("ux", cmd));
  EXPECT_EQ("'" + h.toolPath(kConfigTool) + "' -A -g ux", str(cmd));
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

// Marking each property as not required means no name can be reported as missing. Tests built on
// it look purely at how lines become keys and values, without the merge failing for another
// reason.
std::string optionalProperties(const std::vector<std::string>& names) {
  std::string out = "<section name=\"basic\">";
  for (const std::string& name : names)
    out += "<property name=\"" + name + "\" type=\"text\" required=\"false\"/>";
  return out + "</section>";
}

}  // namespace

// Blanks are removed at both ends of a line, but not around the '=', and the split is at the first
// '='. So "  PORTNUMBER=80  " gives "80" and "MIRROR=a=b" gives "a=b", while "HOSTNAME = zhost"
// gives the key "HOSTNAME " with a trailing blank and the value " zhost".
TEST(ConfigParserPromptsTest, WorkedExampleIntoTheBasicSection) {
  InstallHome h;
  h.writeTool(kConfigTool, {kWorkedExample});
  // The metadata decides which keys may enter the section, so the doubtful spellings are all
  // declared. If the header, the comment or "garbage" were stored as a key, or "HOSTNAME " were
  // trimmed, it would show up below and not be filtered out unnoticed.
  writeDescriptor(h, "1",
                  optionalProperties({"ZELCONNECT", "PORTNUMBER", "LOGDIR", "HOSTNAME ", "HOSTNAME",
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
  // The header and the comment are skipped silently. The two complaints come from "garbage" and
  // from the empty line, whose text after the colon is empty.
  EXPECT_EQ(
      (std::vector<std::string>{"bad line format(no '='): garbage", "bad line format(no '='): "}),
      linesStartingWith(trace, "bad line format"));
  EXPECT_TRUE(trace.hasLine(std::string("STDOUT: ") + kWorkedExample));
  EXPECT_EQ((Runs{{"-A", "-g", "ux"}}), h.runs(kConfigTool));
}

// Here a fixed set of connection keys does the filtering, not the descriptor, and none is written.
// LOGDIR is dropped because it is no connection key, and the host because its key reads "HOSTNAME
// " with a blank. Entries already in the map stay unless the output names them: OTHER is kept and
// PORTNUMBER goes from "old" to "80".
TEST(ConfigParserPromptsTest, WorkedExampleAsConnectionSettings) {
  InstallHome h;
  h.writeTool(kConfigTool, {kWorkedExample});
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

// Some keys end in another one, such as BK1NETWORKPROTOCOL and NETWORKPROTOCOL, so matching must
// be on the whole name. Each value repeats its own key, for example HOSTNAME=vHOSTNAME, which
// would reveal a value stored under the wrong name. A key added to the accepted set has to be
// added here too, along with the count.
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
  InstallHome h;
  std::string output;
  Entries expected;
  for (const char* key : keys) {
    output += std::string(key) + "=v" + key + "\n";
    // Near misses: case, prefix, suffix.
    output += "x" + std::string(key) + "=no\n";
    expected[key] = std::string("v") + key;
  }
  // Two more names that must not pass: a real key in lower case, and the beginning of PORTNUMBER.
  output += "hostname=no\nPORT=no\n";
  h.writeTool(kConfigTool, {output});
  StrStrMap settings;
  ASSERT_TRUE(ConfigParser::getZELSettings("ux", settings));
  // Counts the distinct keys in the expectation. An entry listed twice by mistake would collapse
  // into one and be noticed here.
  EXPECT_EQ(25u, expected.size());
  EXPECT_EQ(expected, entriesOf(settings));
}

// Each row feeds one small output through getBasicConfig and compares both the stored entries and
// the complaints. Trimming comes before the line is judged, so an indented "# A=1" is still a
// comment and a carriage return disappears with the line end. The header is recognised in its
// exact case only.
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
    InstallHome h;
    h.writeTool(kConfigTool, {c.output});
    // The empty name is declared along with A and B, because "=x" yields an empty key and the
    // metadata would otherwise keep it out of the section.
    writeDescriptor(h, "1", optionalProperties({"A", "B", ""}));
    TraceCapture trace;
    ConfigSection section("basic");
    // Only optional properties: nothing missing makes it fail.
    ASSERT_TRUE(ConfigParser::getBasicConfig("ux", &section));
    EXPECT_EQ(c.entries, entriesOf(section));
    EXPECT_EQ(c.badLines, linesStartingWith(trace, "bad line format"));
  }
}

// A constant and a property with required="true" must both appear in the output; a property with
// required="false" or without that attribute may be absent. The merge does not stop at the first
// gap: PORT and HOST are each reported, and MODE is still stored. A false result therefore does
// not mean an unchanged section.
TEST(ConfigParserPromptsTest, MissingConstantsAndRequiredPropertiesFail) {
  InstallHome h;
  h.writeTool(kConfigTool, {"MODE=m\nEXTRA=1\n"});
  writeDescriptor(h, "1",
                  "<section name=\"basic\">"
                  "<constant name=\"PORT\" value=\"1918\"/>"
                  "<property name=\"HOST\" type=\"text\" required=\"true\"/>"
                  "<property name=\"MODE\" type=\"text\" required=\"false\"/>"
                  "<property name=\"OPT\" type=\"text\"/>"
                  "</section>");
  TraceCapture trace;
  ConfigSection section("basic");
  // MODE is there to be overwritten by the tool's "m" and KEEP to survive, as the tool does not
  // mention it. EXTRA is printed but not declared, so it must not appear.
  section.writeEntry("MODE", "old");
  section.writeEntry("KEEP", "1");
  EXPECT_FALSE(ConfigParser::getBasicConfig("ux", &section));
  // What was found is written all the same; keys the metadata does not name never arrive.
  EXPECT_EQ((Entries{{"MODE", "m"}, {"KEEP", "1"}}), entriesOf(section));
  EXPECT_TRUE(trace.hasLine("Missing config constant property: PORT"));
  EXPECT_TRUE(trace.hasLine("Missing config required property: HOST"));
  EXPECT_TRUE(trace.hasLine("Error merging key-values with data model."));
  // The last item missing is the reason the outer line keeps.
  EXPECT_STREQ("Error merging key-values with data model.: Missing config required property: HOST",
               TRC1_LastError());
  EXPECT_TRUE(linesStartingWith(trace, "Missing config required property: OPT").empty());
  EXPECT_TRUE(linesStartingWith(trace, "Missing config required property: MODE").empty());

  // Everything present: the constant takes the printed value, not the descriptor's.
  h.writeTool(kConfigTool, {"PORT=80\nHOST=zhost\n"});
  ConfigSection full("basic");
  EXPECT_TRUE(ConfigParser::getBasicConfig("ux", &full));
  EXPECT_EQ((Entries{{"PORT", "80"}, {"HOST", "zhost"}}), entriesOf(full));
}

// In these rows the tool must not run, because the call is decided before its output is needed.
// Three end in failure: a null section, no descriptor and a refused product code. The last
// succeeds, since metadata without a basic section leaves nothing to fill.
TEST(ConfigParserPromptsTest, BasicConfigFailureRows) {
  {
    SCOPED_TRACE("null section");
    InstallHome h;
    h.writeTool(kConfigTool);
    TraceCapture trace;
    EXPECT_FALSE(ConfigParser::getBasicConfig("ux", nullptr));
    EXPECT_TRUE(trace.hasLine("NULL passed in for basic config section"));
    EXPECT_FALSE(h.ran(kConfigTool));
  }
  {
    SCOPED_TRACE("no descriptor");
    InstallHome h;
    h.writeTool(kConfigTool);
    TraceCapture trace(TRC1_FLOW | TRC1_ERROR);
    ConfigSection section("basic");
    EXPECT_FALSE(ConfigParser::getBasicConfig("ux", &section));
    EXPECT_EQ(
        (std::vector<std::string>{"Could not find a deployment descriptor in: " + h.configDir(),
                                  "Error getting basic config data"}),
        trace.lines());
    EXPECT_EQ("Error getting basic config data: Could not find a deployment descriptor in: " +
                  h.configDir() + ": no file named ux_dd_<version>.xml in " + h.configDir(),
              TRC1_LastError());
    EXPECT_FALSE(h.ran(kConfigTool));
  }
  {
    // Regression: the refused code also reached the lookup, whose line said no descriptor exists.
    SCOPED_TRACE("product code holding '/'");
    InstallHome h;
    h.writeTool(kConfigTool);
    // A valid descriptor for "ux" is present, so the expected lines cannot stem from an empty
    // directory. They have to come from the check of the code itself.
    writeDescriptor(h, "1", optionalProperties({"A"}));
    TraceCapture trace(TRC1_ERROR);
    ConfigSection section("basic");
    EXPECT_FALSE(ConfigParser::getBasicConfig("../ux", &section));
    EXPECT_EQ((std::vector<std::string>{"ConfigParser::getBasicConfig: refused product code "
                                        "\"../ux\": it holds '/' or a NUL character",
                                        "Error getting basic config data"}),
              trace.lines());
    EXPECT_FALSE(h.ran(kConfigTool));
  }
  {
    SCOPED_TRACE("no basic section in the metadata");
    InstallHome h;
    h.writeTool(kConfigTool);
    writeDescriptor(h, "1", "<section name=\"db\"><constant name=\"PORT\" value=\"1\"/></section>");
    TraceCapture trace(TRC1_FLOW | TRC1_ERROR);
    ConfigSection section("basic");
    EXPECT_TRUE(ConfigParser::getBasicConfig("ux", &section));
    EXPECT_FALSE(h.ran(kConfigTool));
    EXPECT_TRUE(trace.lines().empty());
  }
}

// The same tool failure has two outcomes. getBasicConfig returns true and keeps the section,
// whereas getZELSettings returns false and adds its own line in front of the reason. Callers of
// the first function cannot tell from its result whether the tool's values were read.
TEST(ConfigParserPromptsTest, ToolFailuresLeaveTheSectionAndFailTheConnectionSettings) {
  struct Case {
    const char* name;
    int toolMode;  // 0: no tool
    bool home;
    int status;
    const char* line;    // "%t": the tool's path; null: none
    const char* reason;  // the last error the tool's failure leaves, "%t" as in line
  } cases[] = {
      {"tool exits 3", 0755, true, 3, nullptr, "%t -A -g ux exited with status 3"},
      {"tool missing", 0, true, 0, "config executable does not exist: %t",
       "config executable does not exist: %t"},
      {"tool cannot run", 0644, true, 0, "Unable to execute command to get config data",
       "Unable to execute command to get config data"},
      {"no install home", 0755, false, 0, "Could not get path to path to <MORVEXHOME>",
       "Could not get path to path to <MORVEXHOME>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallHome h;
    // PORT is a constant here and would be reported as missing if the merge ran without output. A
    // true result from getBasicConfig therefore also shows that the merge is skipped after a tool
    // failure.
    writeDescriptor(h, "1", kBasicOnly);
    if (c.toolMode) h.writeTool(kConfigTool, {"PORT=80\n", c.status, "", c.toolMode});
    std::string line = c.line ? c.line : "";
    if (line.find("%t") != std::string::npos)
      line.replace(line.find("%t"), 2, h.toolPath(kConfigTool));
    std::string reason = c.reason;
    if (reason.find("%t") != std::string::npos)
      reason.replace(reason.find("%t"), 2, h.toolPath(kConfigTool));

    {
      TraceCapture trace;
      ConfigSection section("basic");
      section.writeEntry("PORT", "old");
      // Without an install home the descriptor cannot be found either, so getBasicConfig would
      // fail earlier for a different reason. That row checks the connection settings alone.
      if (c.home) {
        // A true result with an untouched section: the tool's failure is in the trace, and the
        // last error, as after every success, is what it was.
        TRC1_SetLastError("earlier");
        EXPECT_TRUE(ConfigParser::getBasicConfig("ux", &section));
        EXPECT_EQ((Entries{{"PORT", "old"}}), entriesOf(section));
        if (c.line) {
          EXPECT_TRUE(trace.hasLine(line));
        }
        EXPECT_STREQ("earlier", TRC1_LastError());
      }
    }
    TraceCapture trace;
    // Applied after the descriptor and the tool are in place. For the row without a home a null
    // value removes the variable; the others get the same home set again.
    testutil::ScopedEnv home(ZAV::MORVEXHOME, c.home ? h.home().c_str() : nullptr);
    StrStrMap settings;
    settings.put("PORT", "old");
    EXPECT_FALSE(ConfigParser::getZELSettings("ux", settings));
    EXPECT_EQ((Entries{{"PORT", "old"}}), entriesOf(settings));
    if (c.line) {
      EXPECT_TRUE(trace.hasLine(line)) << line;
    }
    EXPECT_TRUE(trace.hasLine("Error getting ZEL settings from agent: ux"));
    // The outer line keeps the inner reason after it.
    EXPECT_EQ("Error getting ZEL settings from agent: ux: " + reason, TRC1_LastError());
    // Of the four rows only "tool exits 3" meets both conditions, so it is the one in which the
    // tool must have been started.
    EXPECT_EQ(c.toolMode == 0755 && c.home, h.ran(kConfigTool));
  }
}

// When the caller is root, a tool that another user could alter is refused before it is started.
// The outcomes match those of a missing tool: getBasicConfig still returns true with the section
// unchanged, while getZELSettings fails and keeps the refusal as its reason.
TEST(ConfigParserPromptsTest, ToolThatAnotherUserCanChangeIsNotRunAsRoot) {
  const std::vector<testutil::UntrustedTool> cases = testutil::untrustedTools();
  if (cases.empty()) GTEST_SKIP() << "only root refuses, and the cases need the user nobody";
  for (const testutil::UntrustedTool& c : cases) {
    SCOPED_TRACE(c.what);
    InstallHome h;
    writeDescriptor(h, "1", kBasicOnly);
    h.writeTool(kConfigTool, {"PORT=80\n"});
    // Runs after writeTool because it alters the installed tool. The refusal text is requested
    // after that, and the same line is expected from both calls.
    c.make(h, kConfigTool);
    const std::string line = c.refusal(h, kConfigTool);
    {
      // As when the tool is missing: the section stays, the result is true, the line says why.
      TraceCapture trace(TRC1_ERROR);
      ConfigSection section("basic");
      section.writeEntry("PORT", "old");
      EXPECT_TRUE(ConfigParser::getBasicConfig("ux", &section));
      EXPECT_EQ((Entries{{"PORT", "old"}}), entriesOf(section));
      EXPECT_EQ(std::vector<std::string>{line}, trace.lines());
    }
    TraceCapture trace(TRC1_ERROR);
    StrStrMap settings;
    EXPECT_FALSE(ConfigParser::getZELSettings("ux", settings));
    EXPECT_EQ((std::vector<std::string>{line, "Error getting ZEL settings from agent: ux"}),
              trace.lines());
    EXPECT_EQ("Error getting ZEL settings from agent: ux: " + line, TRC1_LastError());
    EXPECT_FALSE(h.ran(kConfigTool));
  }
}

// Runs each entry point once along a successful path so that their trace names are produced.
// parseConfig is called twice, since one run cannot take both branches: without the file it reads
// the descriptor, and with it the file is parsed.
TEST(ConfigParserTest, TracedNamesAndClassWords) {
  InstallHome h;
  h.writeTool(kConfigTool, {"PORT=80\n"});
  writeDescriptor(h, "1", kBasicOnly);
  TraceCapture trace;
  AgentConfig config;
  ASSERT_TRUE(ConfigParser::parseConfig("ux", "", &config));  // no file: the metadata is read
  testutil::writeFile(h.configFile("ux"), streamFor("a"));
  ASSERT_TRUE(ConfigParser::parseConfig("ux", "", &config));
  ConfigSection section("basic");
  ASSERT_TRUE(ConfigParser::getBasicConfig("ux", &section));
  StrStrMap settings;
  ASSERT_TRUE(ConfigParser::getZELSettings("ux", settings));

  // Pairs each traced name with its word. The functions that parse or deliver configuration share
  // 0x200, while the metadata lookup and the helpers outside ConfigParser have 0x800. A function
  // that is renamed or newly traced on these paths needs its entry here adjusted.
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
  testutil::expectTracedNames(trace, words);
}

// The file is parsed from its bytes: each content reads as parseConfigFromStream reads its text,
// with the same result, configuration, trace records (the reader's own and the parser's) and the
// same line and column where the text broke, also past characters that take several bytes or
// bytes that are no UTF-8.
TEST(ConfigParserTest, FileReadsAsItsTextReadsWithTheSameLinesAndPosition) {
  // The small contents come first: two are well formed or nearly so around multi-byte characters,
  // one leaves its block open after a comment, and one has no block at all. A byte such as FF
  // never occurs in UTF-8, so a reader that counted characters differently from the text parser
  // would report another column.
  std::vector<std::string> contents = {
      "INSTANCE=\xC3\xA9 [\n\tSECTION=s:\xE2\x82\xAC [ { k=\xF0\x9F\x98\x80 }  { \xFF=\xC2\\\xAB } "
      "]\n]\n",
      "INSTANCE=a [\n\tSECTION=s [ { k=v } ]\n\tSECTION=\xC3\xA9\xFF\xF0\x9F\x98\x80 [ { k=v } { "
      "\xF0\x9F\x98\x80 v } ]\n]\n",
      "# \xE2\x82\xAC\xFF\nINSTANCE=a [\n\tSECTION=s [ { k=v } ]\n",
      "\xC3\xA9\xC3\xA9 no block",
  };
  // Files large enough for the reader to give the text back behind the parse, then meeting each
  // failure far behind it: the lines still quote the text, and the position counts it.
  std::string many, oneInstance = "INSTANCE=one [\n";
  // Adds rounds until "many" reaches 1,048,576 bytes. Each round puts its section into an instance
  // of its own there, and into the single long instance of oneInstance. Round 9, for example,
  // writes SECTION=s2:9 and k\=2=9. This covers many short blocks as well as one block of nearly
  // the same total size.
  for (unsigned i = 0; many.size() < (1u << 20); i++) {
    std::string section = "\tSECTION=s" + std::to_string(i % 7) + ":" + std::to_string(i) +
                          " [ { key=\xC3\xA9t\xC3\xA9 " + std::string(150, 'v') +
                          " }  { k\\=2=" + std::to_string(i) + " } ]\n";
    many += "INSTANCE=i" + std::to_string(i) + " [\n" + section + "]\n";
    oneInstance += section;
  }
  contents.push_back(many);
  // This and the following broken contents put the fault at the very end: an instance left open,
  // an entry without '=', a section without its ']', an entry with an empty key. Any drift in
  // counting lines or columns over the preceding text would have added up by then.
  contents.push_back(many + "INSTANCE=last [\n\tSECTION=s [ { k=v } ]\n");
  contents.push_back(many + "INSTANCE=last [\n\tSECTION=s [ { k=v } { novalue } ]\n]\n");
  contents.push_back(many + "INSTANCE=last [\n\tSECTION=s [ { k=v }\n]\n");
  contents.push_back(oneInstance + "]\n");
  contents.push_back(oneInstance + "\tSECTION=s [ { =v } ]\n]\n");
  contents.push_back(oneInstance + "\tSECTION=s [ { k=v } ]\n");
  // The numbers are the lengths of the two prefixes, 14 and 24 characters, and have to change with
  // them. Records with other names are left out of the comparison.
  const auto sameName = [](const testutil::Record& r) {
    return r.name.compare(0, 14, "ConfigParser::") == 0 ||
           r.name.compare(0, 24, "ConfigDataStreamParser::") == 0;
  };
  // Turns records into one text so that a mismatch prints readably. parseConfigFromFile is left
  // out because only the file run goes through it; all other parser records, including those of
  // parseConfigFromStream, must agree in order, kind and text.
  const auto describe = [&](const std::vector<testutil::Record>& records) {
    std::string out;
    for (const testutil::Record& r : records)
      if (sameName(r) && r.name != "ConfigParser::parseConfigFromFile")
        out += r.name + " " + std::to_string(r.kind) + " " + r.text + "\n";
    return out;
  };
  for (const std::string& content : contents) {
    // Shows just the last 80 bytes, where the large contents differ. Taking the smaller of size
    // and 80 keeps the start position from wrapping below zero for short ones.
    SCOPED_TRACE(testing::PrintToString(
        content.substr(content.size() - std::min<std::size_t>(content.size(), 80))));
    InstallHome h;
    testutil::writeFile(h.configFile("ux"), content);
    // Runs both ways with full tracing and again with errors only, as the result, the
    // configuration and the error position must not depend on what is being traced.
    for (unsigned flags : {unsigned(TRC1_FLOW | TRC1_DETAIL | TRC1_ERROR), unsigned(TRC1_ERROR)}) {
      AgentConfig fromText, fromFile;
      bool textOk, fileOk;
      std::string textTrace, fileTrace;
      ZAV::ErrorInfo textError, fileError;
      {
        // A successful parse leaves the last error as it was, so an error from an earlier round
        // would otherwise be read as this run's position. The error info is also copied right
        // after the call, before the second run clears it.
        TRC1_ClearLastError();
        TraceCapture trace(flags);
        textOk =
            ConfigParser::parseConfigFromStream(String(content.data(), content.size()), &fromText);
        textError = ZAV::lastErrorInfo();
        textTrace = describe(trace.records());
      }
      {
        TRC1_ClearLastError();
        TraceCapture trace(flags);
        fileOk = ConfigParser::parseConfigFromFile(h.configFile("ux").c_str(), &fromFile);
        fileError = ZAV::lastErrorInfo();
        fileTrace = describe(trace.records());
      }
      EXPECT_EQ(textOk, fileOk) << flags;
      EXPECT_EQ(testutil::dump(fromText), testutil::dump(fromFile)) << flags;
      EXPECT_EQ(textTrace, fileTrace) << flags;
      EXPECT_EQ(textError.code, fileError.code) << flags;
      EXPECT_EQ(textError.line, fileError.line) << flags;
      EXPECT_EQ(textError.column, fileError.column) << flags;
      EXPECT_EQ(!textOk, fileError.line != 0) << flags;
    }
  }
}
