// Product codes and suffixes that could lead a file name out of its directory, or cut it short,
// are refused before anything is read, written or run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acfg.h"
#include "agt_cfg/cfgwr.h"
#include "agt_cfg/uutil.h"
#include "cfgp.h"
#include "meta.h"
#include "metap.h"
#include "testutil.h"

using namespace ZAV;

namespace {

// An install home whose tools note that they ran.
class HostileNameTest : public testing::Test {
 protected:
  HostileNameTest() {
    const testutil::StandIn tool{"arch Product Framework\n"};
    home_.writeTool(testutil::kProductTool, tool);
    home_.writeTool(testutil::kConfigTool, tool);
    // What a traversal would reach if it were followed.
    home_.writeFile("config/a.ini", "COMMANDPATH=/x/\nCOMMAND=y\n");
    // A descriptor for product code ux exists, so the tests that pass plain ux use a code this
    // home knows.
    home_.writeFile("config/ux_dd_1.xml", "<a><id>ux</id><section name='s'/></a>");
  }

  bool toolRan() const {
    return home_.ran(testutil::kProductTool) || home_.ran(testutil::kConfigTool);
  }

  testutil::InstallHome home_;
};

// The NUL must go in as a single XMLCh, because a C string literal given to String would end at
// it. withNul("ux", "x") gives four characters: u, x, NUL, x.
String withNul(const char* before, const char* after) {
  String s(before);
  s.append(XMLCh(0));
  s.append(after);
  return s;
}

struct Operation {
  const char* name;
  // A plain function pointer, so the lambdas in the table can capture nothing and each builds the
  // objects it needs.
  bool (*run)(const String& code, const String& suffix);
};

// Each name is compared with the start of the trace line the operation writes, so it has to match
// that text exactly. Entries that leave the suffix parameter unnamed take only a product code,
// which is why the suffix test picks its two operations by name.
const Operation kOperations[] = {
    {"ConfigParser::parseConfig",
     [](const String& code, const String& suffix) {
       AgentConfig config;
       return ConfigParser::parseConfig(code, suffix, &config);
     }},
    {"ConfigWriter::writeConfig",
     [](const String& code, const String& suffix) {
       AgentConfig config;
       config.createInstance("")->addSection("s")->writeEntry("k", "v");
       return ConfigWriter(true).writeConfig(&config, code, suffix);
     }},
    {"UNIXConfigUtils::getAgentDir",
     [](const String& code, const String&) {
       String dir;
       return UNIXConfigUtils::getAgentDir(code, dir);
     }},
    {"UNIXConfigUtils::getAgentBinDir",
     [](const String& code, const String&) {
       String dir;
       return UNIXConfigUtils::getAgentBinDir(code, dir);
     }},
    {"UNIXConfigUtils::getAgentBinaries",
     [](const String& code, const String&) {
       Array<String> binaries;
       return UNIXConfigUtils::getAgentBinaries(code, binaries);
     }},
    {"AgentFactory::getMetaDataFile",
     [](const String& code, const String&) {
       String dir;
       Util::getMorvexConfigDir(dir);
       String file;
       // The function called here and the name in the entry differ: the entry holds the name the
       // trace line is expected to begin with.
       return AgentFactory::getAgentMetaFile(dir, code, file);
     }},
};

}  // namespace

TEST_F(HostileNameTest, ProductCodesWithSlashOrNulAreRefusedByEveryPathBuilder) {
  const String codes[] = {"../config/a", "a/b", "/etc/passwd", withNul("ux", "x"), "ux/"};
  for (const Operation& op : kOperations) {
    for (const String& code : codes) {
      // Made anew for each pair, before the call, so the count below covers one refusal only. Six
      // operations and five codes give 30 pairs.
      testutil::TraceCapture trace(TRC1_ERROR);
      EXPECT_FALSE(op.run(code, "")) << op.name << " " << (const char*)code.c_str();
      std::vector<std::string> lines = trace.lines();
      // An ASSERT, not an EXPECT, because lines[0] is read next and must exist.
      ASSERT_EQ(1u, lines.size()) << op.name;
      EXPECT_EQ(0u, lines[0].find(std::string(op.name) + ": refused product code \"")) << lines[0];
      EXPECT_FALSE(toolRan()) << op.name;
    }
  }
  // Nothing was written into or beside the configuration directory.
  EXPECT_FALSE(
      testutil::exists(home_.file(Util::getHostName().c_str().get() + std::string("_a.cfg"))));
}

TEST_F(HostileNameTest, RefusedValueIsShownWithItsNul) {
  testutil::TraceCapture trace(TRC1_ERROR);
  String dir;
  // This value holds both a NUL and a slash. The expected text shows the NUL as a backslash and a
  // 0, with /x still after it, so a message cut at the NUL would fail the test.
  EXPECT_FALSE(UNIXConfigUtils::getAgentDir(withNul("ux", "/x"), dir));
  EXPECT_TRUE(
      trace.hasLine("UNIXConfigUtils::getAgentDir: refused product code \"ux\\0/x\": it "
                    "holds '/' or a NUL character"));
}

TEST_F(HostileNameTest, SuffixesAreCheckedLikeProductCodes) {
  for (const char* name : {"ConfigParser::parseConfig", "ConfigWriter::writeConfig"}) {
    for (const Operation& op : kOperations) {
      if (std::string(op.name) != name) continue;
      testutil::TraceCapture trace(TRC1_ERROR);
      // The product code ux holds neither forbidden character, so the suffix is the only thing
      // left to refuse, and the message has to say suffix.
      EXPECT_FALSE(op.run("ux", "../../etc/x")) << name;
      EXPECT_TRUE(trace.hasLine(
          std::string(name) + ": refused suffix \"../../etc/x\": it holds '/' or a NUL character"));
    }
  }
  EXPECT_FALSE(testutil::exists(home_.file("etc")));
}

TEST_F(HostileNameTest, OtherCharactersAndLongNamesStayOrdinary) {
  // A blank, quotes, ';' and '..' are harmless in a file name: the save and the read go ahead.
  for (const char* code : {"u x", "u'x\"", "a;touch b", "..", "$(id)"}) {
    AgentConfig config;
    config.createInstance("i")->addSection("s")->writeEntry("k", "v");
    EXPECT_TRUE(ConfigWriter(true).writeConfig(&config, code, "")) << code;
    AgentConfig back;
    EXPECT_TRUE(ConfigParser::parseConfig(code, "", &back)) << code;
    // Finding instance i shows that the read reached the file just saved under the same code.
    EXPECT_TRUE(back.containsInstance("i")) << code;
  }
  // A name longer than the system takes fails cleanly.
  testutil::TraceCapture trace(TRC1_ERROR);
  AgentConfig config;
  config.createInstance("i")->addSection("s")->writeEntry("k", "v");
  // 5000 letters x pass the check for '/' and NUL, so this failure has to come from a later step,
  // and it must leave an error in the trace.
  EXPECT_FALSE(ConfigWriter(true).writeConfig(&config, std::string(5000, 'x').c_str(), ""));
  EXPECT_FALSE(trace.lines().empty());
  // The home lasts for the whole test, so this also covers the codes in the loop that hold shell
  // syntax, such as $(id).
  EXPECT_FALSE(toolRan());
}
