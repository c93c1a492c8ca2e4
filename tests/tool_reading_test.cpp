// The tool's reading commands (config show, basic get, dirs, meta, zel) on the home as shipped,
// against the expected outputs, and what they say of a damaged or unusual home.
#include "tooltest.h"

namespace {

using namespace tooltest;

// Every command that only reads, on the home as shipped.
TEST_F(ToolTest, ReadingCommandsPrintTheExpectedResults) {
  struct Case {
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {{"meta", "ux"}, "meta.txt"},
      {{"meta", "ux", "--json"}, "meta.json"},
      {{"basic", "get", "ux"}, "basic_get.txt"},
      {{"basic", "get", "--json", "ux"}, "basic_get.json"},
      {{"zel", "ux"}, "zel.txt"},
      {{"zel", "ux", "--json"}, "zel.json"},
      {{"dirs", "ux"}, "dirs.txt"},
      {{"dirs", "ux", "--json"}, "dirs.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Result r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected(c.expected));
  }
}

TEST_F(ToolTest, BadDescriptorIsReported) {
  std::string latest = home_ + "/config/ux_dd_062400.xml";
  struct Case {
    const char* content;
    std::string libraryLines;  // after the parser's own line, for a text that is not XML
  } cases[] = {
      {"<agent><id>ux</id><section name=\"basic\">",
       "Error getting agent deployment meta-data: -1\n"},
      {"<agent><section name=\"basic\"/></agent>",
       "XML does not conform to AgentConfig.xsd schema: Document root requires exactly one "
       "element <id>\nError getting agent deployment meta-data: -3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    writeFile(latest, c.content);
    Result r = run({"meta", "ux"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::string tail =
        c.libraryLines + "zavagt: meta: could not load the metadata of ux from " + latest + "\n";
    ASSERT_GE(r.err.size(), tail.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
    if (c.libraryLines.find("-1") != std::string::npos)
      EXPECT_EQ(r.err.rfind("Error parsing xml: ", 0), 0u) << r.err;
    else
      EXPECT_EQ(r.err, tail);

    r = run({"basic", "get", "ux"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.libraryLines + "zavagt: basic get: could not read the basic settings "
                                          "of ux\n"),
              std::string::npos)
        << r.err;
  }
}

TEST_F(ToolTest, EnvConfigThatIsNoRegularFileIsNotSearched) {
  const std::string envConfig = home_ + "/config/env.config";
  const std::string tail =
      "Unable to determine default OKTRTE_DIR\n"
      "zavagt: dirs: could not find the crypto runtime directory of ux (" +
      envConfig + " is not a regular file; it is not searched)\n";
  struct Case {
    const char* what;
    std::function<int()> make;
  };
  const Case cases[] = {
      {"a FIFO nobody writes", [&] { return mkfifo(envConfig.c_str(), 0644); }},
      {"a link to an endless device", [&] { return symlink("/dev/zero", envConfig.c_str()); }},
      {"a directory", [&] { return mkdir(envConfig.c_str(), 0755); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(envConfig);
    ASSERT_EQ(0, c.make());
    Result r = run({"dirs", "ux"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, tail);
    // Everything else is still found.
    EXPECT_NE(r.out.find("executable  " + home_ + "/abc123/ux/bin/ux-agent\n"), std::string::npos)
        << r.out;
  }
}

TEST_F(ToolTest, InstallHomeTooLongForTheListingIsNamedWithTheLimit) {
  // A home path of about 240 bytes: with "config/" and a descriptor's name it passes 255.
  std::string longHome = tmp_.path();
  while (longHome.size() < 230) longHome += "/" + std::string(50, 'h');
  testutil::makeDirs(longHome);
  fs::copy(home_, longHome + "/home", fs::copy_options::recursive);
  home_ = longHome + "/home";
  Result r = run({"meta", "ux"});
  EXPECT_EQ(r.status, 1);
  const std::string config = home_ + "/config/";
  int tooLong = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(config))
    if ((config + e.path().filename().string()).size() > 255) tooLong++;
  ASSERT_GT(tooLong, 0);
  // The reason the tool shows is kept to a few hundred bytes; the limit comes first in it.
  const std::string shown =
      "\nzavagt: meta: could not load the metadata of ux (the directory listing holds paths of "
      "at most 255 bytes (the directory, '/' and the name): " +
      std::to_string(tooLong) + " entries of ";
  EXPECT_EQ(r.err.rfind("Could not find a deployment descriptor in: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(shown), std::string::npos) << r.err;
}

}  // namespace
