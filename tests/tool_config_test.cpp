// The tool's config commands (show, set, delete, check, validate, with --dry-run and --diff):
// what each reads and writes, what a change that adds an error or changes nothing does, and how
// the file is kept whole when a change cannot be made.
#include "tooltest.h"

namespace {

using namespace tooltest;

TEST_F(ToolTest, ConfigSetWritesTheFileThatConfigShowReads) {
  const std::vector<std::vector<std::string>> sets = {
      {"config", "set", "ux", "basic", "HOSTNAME=zhost", "PORTNUMBER=1918"},
      // The descriptor lets log files stand only in named instances.
      {"config", "set", "ux", "-i", "web", "logfile:syslog", "LOGNAME=syslog",
       "PATH=/var/log/syslog"},
      // Values keep '=', blanks and the stream's delimiters; the key ends at the first '='.
      {"config", "set", "ux", "-i", "web", "logfile:app", "LOGNAME=app",
       "PATH=/var/log/app one.log level=error [a] {b} \\c"},
      {"config", "set", "ux", "-i", "inst2", "_UNIX_STARTUP_", "UX_START_OPTS=-m64 -Dx=1"},
      // A second set merges into the section: one value replaced, one key added.
      {"config", "set", "ux", "basic", "HOSTNAME=zhost2", "MIRROR=zbackup"},
  };
  for (const auto& args : sets) {
    Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, configFile() + ": changed\n");
  }
  EXPECT_EQ(readFile(configFile()), expected("config_show.txt"));

  Result r = run({"config", "show", "ux"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected("config_show.txt"));
  r = run({"config", "show", "ux", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected("config_show.json"));
}

TEST_F(ToolTest, SuffixNamesASeparateConfigurationFile) {
  ASSERT_EQ(run({"config", "set", "ux", "-s", "db1", "basic", "HOSTNAME=z1"}).status, 0);
  EXPECT_TRUE(testutil::exists(configFile("db1")));
  EXPECT_FALSE(testutil::exists(configFile()));
  Result r = run({"config", "show", "ux", "--suffix", "db1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "INSTANCE= [\n\tSECTION=basic [ { HOSTNAME=z1 }  ]\n]\n");
}

TEST_F(ToolTest, SetAndDeleteKeepEveryOtherSection) {
  writeFile(configFile(), kExistingConfig);

  // The file's own errors (log files in the default instance, without LOGNAME) do not stop a
  // change that adds none.
  Result r = run({"config", "set", "ux", "logfile:b", "INTERVAL=30", "CODEPAGE=latin1"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"config", "delete", "ux", "logfile:a"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"config", "set", "ux", "--instance", "east", "_UNIX_STARTUP_", "ULIMIT=1024"});
  ASSERT_EQ(r.status, 0) << r.err;

  EXPECT_EQ(readFile(configFile()),
            "INSTANCE= [\n"
            "\tSECTION=basic [ { HOSTNAME=zhost }  ]\n"
            "\tSECTION=_UNIX_STARTUP_ [ { ULIMIT=unlimited }  ]\n"
            "\tSECTION=_WIN32_STARTUP_ [ { PRIORITY=normal }  ]\n"
            "\tSECTION=logfile:b [ { PATH=/b }  { INTERVAL=30 }  { CODEPAGE=latin1 }  ]\n"
            "]\n"
            "INSTANCE=east [\n"
            "\tSECTION=basic [ { HOSTNAME=zeast }  ]\n"
            "\tSECTION=_UNIX_STARTUP_ [ { ULIMIT=1024 }  ]\n"
            "]\n");
}

// A change is checked against the agent's metadata before it is saved: one that adds an error is
// refused with the findings it adds shown, and nothing is written.
TEST_F(ToolTest, ConfigChangeThatAddsAnErrorIsRefused) {
  const std::string refused = "; nothing was written (--force saves it anyway)\n";
  struct Case {
    std::vector<std::string> args;
    unsigned errors;
    std::string err;
  } cases[] = {
      {{"config", "set", "ux", "logfile", "NOLOGNAME=1"},
       5,
       "error missing-id: default instance, section logfile: section logfile is repeatable: give "
       "each one an ID (logfile:ID)\n"
       "error default-instance-not-allowed: default instance, section logfile: section logfile "
       "cannot stand in the default instance (its key property LOGNAME allows none): give it an "
       "instance\n"
       "error unknown-key: default instance, section logfile: section logfile has no key "
       "NOLOGNAME\n"
       "error missing-required: default instance, section logfile: section logfile lacks the "
       "required key LOGNAME\n"
       "error missing-required: default instance, section logfile: section logfile lacks the "
       "required key PATH\n"
       "zavagt: config set: refused: the change adds 5 errors to the configuration of ux" +
           refused},
      {{"config", "set", "ux", "nosuchsection", "X=1"},
       1,
       "error unknown-section: default instance, section nosuchsection: the agent has no section "
       "nosuchsection\n"
       "zavagt: config set: refused: the change adds 1 error to the configuration of ux" +
           refused},
      {{"config", "set", "ux", "-s", "db1", "-i", "web", "logfile:a", "LOGNAME=a", "PATH=/a",
        "INTERVAL=19x"},
       1,
       "error not-numeric: instance \"web\", section logfile:a: INTERVAL must be a number, not "
       "\"19x\"\n"
       "zavagt: config set: refused: the change adds 1 error to the configuration of ux (suffix "
       "db1)" +
           refused},
      {{"config", "set", "ux", "basic:x", "NETWORKPROTOCOL=ftp"},
       2,
       "error unexpected-id: default instance, section basic:x: section basic is not repeatable "
       "and takes no ID, not \"x\"\n"
       "error not-allowed-value: default instance, section basic:x: NETWORKPROTOCOL must be one "
       "of tcp, tls, udp, not \"ftp\"\n"
       "zavagt: config set: refused: the change adds 2 errors to the configuration of ux" +
           refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[3]);
    Result r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const bool suffix = c.args[4] == "db1";
    EXPECT_EQ(r.err, "The change of " + configFile(suffix ? "db1" : "") + " is refused: it adds " +
                         std::to_string(c.errors) + " error finding(s); nothing was saved\n" +
                         c.err);
  }
  EXPECT_FALSE(testutil::exists(configFile()));
  EXPECT_FALSE(testutil::exists(configFile("db1")));

  // --force saves it all the same, with the same findings shown.
  Result r = run({"config", "set", "ux", "nosuchsection", "X=1", "--force"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "error unknown-section: default instance, section nosuchsection: the agent has no "
            "section nosuchsection\n");
  EXPECT_EQ(readFile(configFile()), "INSTANCE= [\n\tSECTION=nosuchsection [ { X=1 }  ]\n]\n");
}

// Findings that were in the file before do not stop a change that adds none; they are counted
// in one line, and --all-findings lists them. A change that adds an error is refused with only
// what it adds shown.
TEST_F(ToolTest, FindingsAlreadyInTheFileAreCounted) {
  const std::string file =
      "INSTANCE= [\n"
      "\tSECTION=basic [ { PORTNUMBER=19x }  ]\n"
      "\tSECTION=oldsection [ { A=1 }  ]\n"
      "]\n";
  writeFile(configFile(), file);
  const std::string old =
      "error not-numeric: default instance, section basic: PORTNUMBER must be a number, not "
      "\"19x\"\n"
      "error unknown-section: default instance, section oldsection: the agent has no section "
      "oldsection\n";
  const std::string counted = "2 findings were already in the file (--all-findings lists them)\n";

  Result r = run({"config", "set", "ux", "basic", "HOSTNAME=h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, counted);
  r = run({"config", "set", "ux", "basic", "HOSTNAME=h2", "--all-findings", "--dry-run"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, old);
  // A finding of the same key and code is the one that was there, whatever its value now.
  r = run({"config", "set", "ux", "basic", "PORTNUMBER=20y", "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, counted);
  // A new error is refused; only it is shown, beside the count of the others.
  for (bool all : {false, true}) {
    std::vector<std::string> args = {"config",  "set", "ux", "basic", "NETWORKPROTOCOL=ftp",
                                     "MIRROR=m"};
    if (all) args.push_back("--all-findings");
    r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "The change of " + configFile() +
                  " is refused: it adds 1 error finding(s); nothing was saved\n"
                  "error not-allowed-value: default instance, section basic: NETWORKPROTOCOL must "
                  "be one of tcp, tls, udp, not \"ftp\"\n" +
                  (all ? old : counted) +
                  "zavagt: config set: refused: the change adds 1 error to the configuration of "
                  "ux; nothing was written (--force saves it anyway)\n");
  }
  EXPECT_EQ(readFile(configFile()),
            "INSTANCE= [\n"
            "\tSECTION=basic [ { PORTNUMBER=19x }  { HOSTNAME=h }  ]\n"
            "\tSECTION=oldsection [ { A=1 }  ]\n"
            "]\n");

  // Deleting a bad section takes its errors away; the rest are still counted.
  r = run({"config", "delete", "ux", "oldsection"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "1 finding was already in the file (--all-findings lists them)\n");
  r = run({"config", "set", "ux", "basic", "PORTNUMBER=1918"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, configFile() + ": changed\n");
  EXPECT_EQ(readFile(configFile()),
            "INSTANCE= [\n\tSECTION=basic [ { PORTNUMBER=1918 }  { HOSTNAME=h }  ]\n]\n");

  // Warnings of the validator are shown and never stop a change.
  r = run({"config", "set", "ux", "-i", "east", "basic", "HOSTNAME=e"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "warning basic-not-applied: instance \"east\", section basic: the basic section of "
            "instance \"east\" is never applied; only the default instance's is\n");
}

// Only a change that changes something is checked, a dry run included; the JSON report lists the
// findings.
TEST_F(ToolTest, ChecksRunForEveryChangeThatChangesSomething) {
  const std::string file = "INSTANCE= [\n\tSECTION=oldsection [ { A=1 }  ]\n]\n";
  writeFile(configFile(), file);
  Result r = run({"config", "set", "ux", "oldsection", "A=1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, configFile() + ": unchanged\n");
  EXPECT_EQ(r.err, "");

  r = run({"config", "set", "ux", "basic", "PORTNUMBER=x", "--dry-run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("error not-numeric: "), std::string::npos) << r.err;
  EXPECT_EQ(readFile(configFile()), file);
  r = run({"basic", "set", "ux", "PORTNUMBER=x", "--dry-run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error not-numeric: "), std::string::npos) << r.err;

  // The JSON names only what the change adds; the error that was there is counted on standard
  // error.
  r = run({"config", "set", "ux", "basic", "PORTNUMBER=7", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"findings\": []"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "1 finding was already in the file (--all-findings lists them)\n");
  r = run({"basic", "set", "ux", "UX_LOG_LEVEL=ALL", "--json", "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"code\": \"unknown-key\""), std::string::npos) << r.out;
}

// An installed agent without a descriptor has nothing to check a change against: it is saved
// unchecked. A descriptor that cannot be loaded stops the change unless --force is given.
TEST_F(ToolTest, ChangeWithoutMetadata) {
  writeFile(configFile(), kExistingConfig);
  for (const char* descriptor : {"ux_dd_062100.xml", "ux_dd_062300.xml"})
    ASSERT_EQ(std::remove((home_ + "/config/" + descriptor).c_str()), 0);
  Result r = run({"config", "delete", "ux", "logfile:a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(configFile()).find("logfile:a"), std::string::npos);

  writeFile(home_ + "/config/ux_dd_062300.xml", "<agent>");
  const std::string before = readFile(configFile());
  r = run({"config", "delete", "ux", "logfile:b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error getting agent deployment meta-data: -1\n"
                       "zavagt: config delete: could not change the configuration of ux; nothing "
                       "was changed"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(readFile(configFile()), before);
  r = run({"config", "delete", "ux", "logfile:b", "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(configFile()).find("logfile:b"), std::string::npos);
}

TEST_F(ToolTest, ConfigValidatePrintsEveryFinding) {
  Result r = run({"config", "set", "ux", "-i", "web", "logfile:a", "LOGNAME=a", "PATH=/a"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"config", "validate", "ux"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, configFile() + ": fits the metadata of ux: no warnings\n");
  r = run({"config", "validate", "ux", "-q"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  r = run({"config", "validate", "ux", "--json", "--quiet"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\n  \"file\": \"" + configFile() + "\",\n  \"findings\": []\n}\n");

  // Warnings alone leave the exit status 0.
  writeFile(configFile(),
            "INSTANCE=east [ SECTION=basic [ { HOSTNAME=e } ] ]\n"
            "INSTANCE=web [ SECTION=_UNIX_STARTUP_ [ ] SECTION=_WIN32_STARTUP_ [ ] ]\n");
  r = run({"config", "validate", "ux"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "warning basic-not-applied: instance \"east\", section basic: the basic section of "
            "instance \"east\" is never applied; only the default instance's is\n"
            "warning startup-shadowed: instance \"web\", section _WIN32_STARTUP_: instance \"web\" "
            "holds both _UNIX_STARTUP_ and _WIN32_STARTUP_; only the later, _WIN32_STARTUP_, is "
            "its start-up section\n" +
                configFile() + ": fits the metadata of ux: 2 warnings\n");

  writeFile(configFile(),
            "INSTANCE=web [ SECTION=logfile:a [ { LOGNAME=a } { PATH=/a } { COLOR=red } ] ]\n");
  r = run({"config", "validate", "ux"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "error unknown-key: instance \"web\", section logfile:a: section logfile has no key "
            "COLOR\n");
  EXPECT_EQ(r.err, "zavagt: config validate: the configuration of ux has 1 error\n");
  r = run({"config", "validate", "ux", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "{\n  \"error\": {\n    \"code\": \"Invalid\",\n"
            "    \"message\": \"the configuration of ux has 1 error\",\n    \"path\": \"" +
                configFile() +
                "\",\n    \"line\": null,\n    \"column\": null\n  },\n  \"findings\": [\n"
                "    {\n      \"severity\": \"error\",\n      \"code\": \"unknown-key\",\n"
                "      \"instance\": \"web\",\n      \"section\": \"logfile\",\n"
                "      \"id\": \"a\",\n      \"key\": \"COLOR\",\n"
                "      \"message\": \"section logfile has no key COLOR\"\n    }\n  ]\n}\n");
}

// Password values stay off the screen unless --show-secrets asks for them.
TEST_F(ToolTest, PasswordValuesAreMasked) {
  // MIRROR becomes a password too: it is one of the connection settings zel shows.
  std::string descriptor = readFile(home_ + "/config/ux_dd_062300.xml");
  descriptor =
      replaceAll(descriptor, "name=\"MIRROR\" type=\"text\"", "name=\"MIRROR\" type=\"password\"");
  writeFile(home_ + "/config/ux_dd_062400.xml", descriptor);
  Result r = run({"basic", "set", "ux", "ENCRYPTIONKEY=s3cr3t", "MIRROR=m1rr0r"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"config", "set", "ux", "basic", "ENCRYPTIONKEY=k3y", "MIRROR=", "HOSTNAME=h"});
  ASSERT_EQ(r.status, 0) << r.err;

  struct Case {
    std::vector<std::string> args;
    std::string masked, shown;
  } cases[] = {
      {{"basic", "get", "ux"},
       "ZELCONNECT=YES\nHOSTNAME=zhost.example.com\nNETWORKPROTOCOL=tcp\nPORTNUMBER=1918\n"
       "MIRROR=********\nENCRYPTIONKEY=********\n",
       "ZELCONNECT=YES\nHOSTNAME=zhost.example.com\nNETWORKPROTOCOL=tcp\nPORTNUMBER=1918\n"
       "MIRROR=m1rr0r\nENCRYPTIONKEY=s3cr3t\n"},
      {{"basic", "get", "ux", "--json"}, "\"ENCRYPTIONKEY\": \"********\"", "\"s3cr3t\""},
      {{"zel", "ux"},
       "ZELCONNECT=YES\nHOSTNAME=zhost.example.com\nNETWORKPROTOCOL=tcp\nPORTNUMBER=1918\n"
       "MIRROR=********\n",
       "ZELCONNECT=YES\nHOSTNAME=zhost.example.com\nNETWORKPROTOCOL=tcp\nPORTNUMBER=1918\n"
       "MIRROR=m1rr0r\n"},
      {{"zel", "ux", "--json"}, "\"MIRROR\": \"********\"", "\"MIRROR\": \"m1rr0r\""},
      // An empty secret is masked like any other: the output does not tell whether it is set.
      {{"config", "show", "ux"},
       "INSTANCE= [\n\tSECTION=basic [ { ENCRYPTIONKEY=******** }  { MIRROR=******** }  "
       "{ HOSTNAME=h }  ]\n]\n",
       "INSTANCE= [\n\tSECTION=basic [ { ENCRYPTIONKEY=k3y }  { MIRROR=  }  { HOSTNAME=h }  "
       "]\n]\n"},
      {{"config", "show", "ux", "--json"},
       "\"ENCRYPTIONKEY\": \"********\",\n            \"MIRROR\": \"********\",\n"
       "            \"HOSTNAME\": \"h\"\n          },\n          \"secrets\": [\n"
       "            \"ENCRYPTIONKEY\",\n            \"MIRROR\"\n          ]",
       "\"ENCRYPTIONKEY\": \"k3y\",\n            \"MIRROR\": \"\",\n"
       "            \"HOSTNAME\": \"h\"\n          },\n          \"secrets\": [\n"
       "            \"ENCRYPTIONKEY\",\n            \"MIRROR\"\n          ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + (c.args.size() > 3 ? " --json" : ""));
    r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.args.back() == "--json") {
      EXPECT_NE(r.out.find(c.masked), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, c.masked);
    }
    for (const char* secret : {"s3cr3t", "m1rr0r", "k3y"})
      EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
    std::vector<std::string> args = c.args;
    args.push_back("--show-secrets");
    r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.args.back() == "--json") {
      EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, c.shown);
    }
  }

  // An empty secret of the basic settings is masked the same, and named a secret in the JSON.
  r = run({"basic", "set", "ux", "ENCRYPTIONKEY="});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"basic", "get", "ux", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"settings\": {\n    \"ZELCONNECT\": \"YES\",\n    \"HOSTNAME\": "
            "\"zhost.example.com\",\n    \"NETWORKPROTOCOL\": \"tcp\",\n    \"PORTNUMBER\": "
            "\"1918\",\n    \"MIRROR\": \"********\",\n    \"ENCRYPTIONKEY\": \"********\"\n  },\n"
            "  \"secrets\": [\n    \"MIRROR\",\n    \"ENCRYPTIONKEY\"\n  ]\n}\n");

  // Without metadata the values cannot be told apart: every value is masked but on request.
  for (const char* d : {"ux_dd_062100.xml", "ux_dd_062300.xml", "ux_dd_062400.xml"})
    ASSERT_EQ(std::remove((home_ + "/config/" + d).c_str()), 0);
  r = run({"config", "show", "ux"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "INSTANCE= [\n\tSECTION=basic [ { ENCRYPTIONKEY=******** }  { MIRROR=******** }  "
            "{ HOSTNAME=******** }  ]\n]\n");
  EXPECT_EQ(r.err, "");
  r = run({"zel", "ux"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ZELCONNECT=********\nHOSTNAME=********\nNETWORKPROTOCOL=********\n"
            "PORTNUMBER=********\nMIRROR=********\n");
  r = run({"zel", "ux", "--show-secrets"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("MIRROR=m1rr0r\n"), std::string::npos);
}

TEST_F(ToolTest, FailedChangesLeaveTheFileAlone) {
  writeFile(configFile(), kExistingConfig);
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"config", "delete", "ux", "logfile:c"},
       "zavagt: config delete: the default instance of ux has no section logfile:c\n"},
      {{"config", "delete", "ux", "-i", "west", "basic"},
       "zavagt: config delete: instance \"west\" of ux has no section basic\n"},
      {{"config", "delete", "ux", "logfile"},
       "zavagt: config delete: the default instance of ux has no section logfile\n"},
  };
  for (const Case& c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(readFile(configFile()), kExistingConfig);

  // A file the parser rejects is not overwritten by a set.
  const std::string broken = "INSTANCE= [\n\tSECTION=basic [ { HOSTNAME=z }  { =v }  ]\n]\n";
  writeFile(configFile(), broken);
  Result r = run({"config", "set", "ux", "basic", "MIRROR=m"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "key was blank for:  { HOSTNAME=z }  { =v }  ]\n"
            "zavagt: config set: could not read the configuration of ux (" +
                configFile() + ":2:34); nothing was changed (not a valid config data stream)\n");
  EXPECT_EQ(readFile(configFile()), broken);
}

TEST_F(ToolTest, InstalledAgentWithoutAFileHasAnEmptyConfiguration) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"config", "show", "ux"}, ""},
      {{"config", "show", "ux", "--json"}, "{\n  \"instances\": []\n}\n"},
      {{"config", "validate", "ux"}, configFile() + ": fits the metadata of ux: no warnings\n"},
      {{"config", "validate", "ux", "--json"},
       "{\n  \"file\": \"" + configFile() + "\",\n  \"findings\": []\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Result r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "zavagt: " + c.args[0] + " " + c.args[1] +
                         ": ux has no configuration file yet (" + configFile() +
                         "): its configuration is empty; `zavagt config set` creates it\n");
    // -q keeps the note off standard error; nothing is made.
    std::vector<std::string> quiet = c.args;
    quiet.push_back("-q");
    r = run(quiet);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(testutil::exists(configFile()));
  }
}

TEST_F(ToolTest, ConfigCheckReportsValidity) {
  std::string good = tmp_.file("good.cfg");
  writeFile(good, kExistingConfig);
  Result r = run({"config", "check", good}, false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, good + ": valid config data stream: 2 instances, 6 sections\n");

  // "-" is standard input.
  r = run({"config", "check", "-"}, false, {}, kExistingConfig);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "standard input: valid config data stream: 2 instances, 6 sections\n");
  r = run({"config", "check", "-"}, false, {}, "INSTANCE=a [ SECTION=s [ {k v} ] ]");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "key/value string malformed:  {k v} ]\n"
            "zavagt: config check: standard input:1:26: not a valid config data stream from "
            "here: \"{k v} ] ]\"\n");

  for (const std::string& path : {tmp_.file("missing.cfg"), tmp_.path()}) {
    r = run({"config", "check", path}, false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zavagt: config check: cannot read " + path + ": " +
                         (path == tmp_.path() ? "Is a directory" : "No such file or directory") +
                         "\n");
  }
}

// Where a text stops being a config data stream: line and column of the block or entry that
// failed, and a short excerpt of that line from there on.
TEST_F(ToolTest, ConfigCheckNamesTheLineAndColumnWithAShortExcerpt) {
  const std::string longValue(100, 'v');
  struct Case {
    std::string text;
    std::string libraryLines;  // the parser's own lines, as the tool shows them
    std::string tail;          // the tool's line after "FILE:"
  } cases[] = {
      {"INSTANCE=a [\n\tSECTION=s [ { k=v }  { k2 v2 }  ]\n]\n",
       "key/value string malformed:  { k=v }  { k2 v2 }  ]\n",
       "2:23: not a valid config data stream from here: \"{ k2 v2 }  ]\""},
      // Columns count characters, not bytes; a tab is one.
      {"INSTANCE=\xC3\xA9t\xC3\xA9 [ SECTION=s [ { =v } ] ]", "key was blank for:  { =v } ]\n",
       "1:28: not a valid config data stream from here: \"{ =v } ] ]\""},
      // A character beyond U+FFFF is one column, a byte that is no UTF-8 none.
      {"INSTANCE=\xF0\x9F\x98\x80\xFF [ SECTION=s [ { =v } ] ]", "key was blank for:  { =v } ]\n",
       "1:26: not a valid config data stream from here: \"{ =v } ] ]\""},
      {"INSTANCE=a [ SECTION=s [ ] ]\n\n  INSTANCE=b [ SECTION=t [\n",
       "Couldn't find end of block\n"
       // The line end that ends a library line's text is taken as the end of the line.
       "Could not find end of INSTANCE: INSTANCE=b [ SECTION=t [\n"
       "No instances found in data stream: INSTANCE=a [ SECTION=s [ ] ]\\n\\n  INSTANCE=b [ "
       "SECTION=t [\n",
       "3:3: not a valid config data stream from here: \"INSTANCE=b [ SECTION=t [\""},
      // At most sixty characters of a long line.
      {"INSTANCE=a [ SECTION=s [ {k=" + longValue + " ] ]",
       "key/value string malformed:  {k=" + longValue + " ]\n",
       "1:26: not a valid config data stream from here: \"{k=" + std::string(57, 'v') + "...\""},
      {"no brackets at all\n", "No instances found in data stream: no brackets at all\n",
       "2:1: not a valid config data stream: the text ends before a complete INSTANCE= block"},
      {"", "No instances found in data stream: \n",
       "1:1: not a valid config data stream: the text ends before a complete INSTANCE= block"},
  };
  std::string file = tmp_.file("bad.cfg");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeFile(file, c.text);
    Result r = run({"config", "check", file}, false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.libraryLines + "zavagt: config check: " + file + ":" + c.tail + "\n");
  }
}

// A damaged file of megabytes: every line the tool writes stays short, and the library's lines,
// which quote the rest of the text, say how much of it they left out.
TEST_F(ToolTest, ConfigCheckOfALargeDamagedFileWritesBoundedLines) {
  std::string text = "INSTANCE=a [\n";
  for (int i = 0; text.size() < 3 * 1024 * 1024; i++)
    text += "\tSECTION=s" + std::to_string(i) + " [ { key=value " + std::to_string(i) + " }  ]\n";
  text.resize(text.size() - 1000);  // the file breaks off: no closing brackets
  std::string file = tmp_.file("big.cfg");
  writeFile(file, text);
  Result r = run({"config", "check", file}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(r.err.size(), 1500u);
  std::istringstream lines(r.err);
  int markers = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LT(line.size(), 300u) << line;
    if (std::regex_search(line, std::regex(R"(\[\.\.\. [0-9]{7} more bytes\]$)"))) markers++;
  }
  EXPECT_EQ(markers, 2) << r.err;
  EXPECT_NE(r.err.find("zavagt: config check: " + file +
                       ":1:1: not a valid config data stream from here: \"INSTANCE=a [\"\n"),
            std::string::npos)
      << r.err;
}

// With --agent the text is then checked against the agent's metadata, as config validate does.
TEST_F(ToolTest, ConfigCheckAgainstAnAgent) {
  std::string file = tmp_.file("c.cfg");
  writeFile(file, "INSTANCE=web [ SECTION=logfile:a [ { LOGNAME=a } { PATH=/a } ] ]");
  Result r = run({"config", "check", file, "--agent", "ux"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, file + ": valid config data stream: 1 instance, 1 section\n");

  r = run({"config", "check", "-a", "ux", "-"}, true, {},
          "INSTANCE= [ SECTION=logfile:a [ { PATH=/a } { INTERVAL=soon } ] ]");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "standard input: valid config data stream: 1 instance, 1 section\n"
            "error default-instance-not-allowed: default instance, section logfile:a: section "
            "logfile cannot stand in the default instance (its key property LOGNAME allows none): "
            "give it an instance\n"
            "error not-numeric: default instance, section logfile:a: INTERVAL must be a number, "
            "not \"soon\"\n"
            "error missing-required: default instance, section logfile:a: section logfile:a lacks "
            "the required key LOGNAME\n");
  EXPECT_EQ(r.err,
            "zavagt: config check: standard input does not fit the metadata of ux: 3 errors\n");

  r = run({"config", "check", file, "--agent", "zz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Could not find a deployment descriptor in: " + home_ +
                       "/config/\nzavagt: config check: could not load the metadata of zz (no "
                       "file named zz_dd_<version>.xml in " +
                       home_ + "/config/)\n");
  r = run({"config", "check", file, "--agent", "../ux"});
  EXPECT_EQ(r.status, 2);
  r = run({"config", "check", file, "--agent", "ux"}, false);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "zavagt: config check: checking against an agent needs the install home: give "
            "--home DIR or set MORVEXHOME\nTry 'zavagt config check --help'.\n");
}

// What a test compares to tell whether a file was touched: its bytes, its inode, its
// modification and status-change times, owner and mode.
struct FileState {
  bool exists = false;
  std::string bytes;
  ino_t inode = 0;
  struct timespec mtime = {}, ctime = {};
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;

  bool operator==(const FileState& o) const {
    return exists == o.exists && bytes == o.bytes && inode == o.inode &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec && uid == o.uid &&
           gid == o.gid && mode == o.mode;
  }
};

FileState fileState(const std::string& path) {
  FileState state;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return state;
  state.exists = true;
  state.bytes = readFile(path);
  state.inode = st.st_ino;
  state.mtime = st.st_mtim;
  state.ctime = st.st_ctim;
  state.uid = st.st_uid;
  state.gid = st.st_gid;
  state.mode = st.st_mode;
  return state;
}

// Dates the file back, so that a rewrite within the same clock tick still shows.
void ageFile(const std::string& path) {
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST_F(ToolTest, ChangesThatChangeNothingLeaveTheFileUntouched) {
  std::string exe = home_ + "/abc123/ux/bin/ux-agent";
  struct Case {
    std::vector<std::string> args;
    std::string subject;  // the file that must stay as it is
  } cases[] = {
      {{"config", "set", "ux", "logfile:b", "PATH=/b"}, configFile()},
      {{"config", "set", "ux", "logfile:b", "INTERVAL=10", "PATH=/b"}, configFile()},
      {{"config", "set", "ux", "-i", "east", "basic", "HOSTNAME=zeast"}, configFile()},
      {{"config", "delete", "ux", "logfile:c", "--missing-ok"}, configFile()},
      {{"config", "delete", "ux", "-i", "west", "basic", "--missing-ok"}, configFile()},
      {{"config", "delete", "ux", "logfile:a", "INTERVAL", "FORMAT"}, configFile()},
      {{"config", "delete", "ux", "-s", "db1", "basic", "--missing-ok"}, configFile("db1")},
      {{"runas", "set", exe, "--clear-user", "--clear-group"}, exe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    writeFile(configFile(), kExistingConfig);
    ageFile(configFile());
    ageFile(exe);
    FileState before = fileState(c.subject);
    for (bool json : {false, true}) {
      std::vector<std::string> args = c.args;
      if (json) args.push_back("--json");
      Result r = run(args);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      if (json) {
        EXPECT_EQ(r.out.rfind("{\n  \"changed\": false,\n  \"dryRun\": false,\n", 0), 0u) << r.out;
      } else {
        EXPECT_EQ(r.out, c.subject + ": unchanged\n");
      }
      EXPECT_TRUE(fileState(c.subject) == before);
    }
  }
  // A layout of the same content that the writer would not make is kept as it is.
  const std::string loose = "INSTANCE= [\nSECTION=logfile:a [ {PATH=/a} ]\n]\n";
  writeFile(configFile(), loose);
  Result r = run({"config", "set", "ux", "logfile:a", "PATH=/a"});
  EXPECT_EQ(r.out, configFile() + ": unchanged\n");
  EXPECT_EQ(readFile(configFile()), loose);
}

// Runs every change with --dry-run and checks nothing moved, then for real: the real run
// reports the same change and the same diff, and running it again changes nothing.
TEST_F(ToolTest, DryRunReportsTheChangeAndWritesNothing) {
  std::string exe = home_ + "/abc123/ux/bin/ux-agent";
  std::string user = getpwuid(getuid())->pw_name;
  std::string settings = home_ + "/config/ux.settings";
  struct Case {
    std::vector<std::string> args;
    std::string subject;
  } cases[] = {
      {{"config", "set", "ux", "logfile:b", "INTERVAL=30"}, configFile()},
      {{"config", "set", "ux", "-s", "db2", "basic", "HOSTNAME=h"}, configFile("db2")},
      {{"config", "set", "ux", "-i", "north", "logfile:n", "LOGNAME=n", "PATH=/n"}, configFile()},
      {{"config", "delete", "ux", "logfile:a", "--missing-ok"}, configFile()},
      {{"config", "delete", "ux", "logfile:b", "INTERVAL"}, configFile()},
      {{"basic", "set", "ux", "HOSTNAME=zother", "MIRROR=zm"}, "basic settings of ux"},
      // A replacing change gives every constant and required property.
      {{"basic", "set", "ux", "-t", "replace", "ZELCONNECT=YES", "HOSTNAME=h",
        "NETWORKPROTOCOL=udp", "PORTNUMBER=1"},
       "basic settings of ux"},
      {{"runas", "set", exe, "-u", user}, exe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    fs::remove_all(home_);
    SetUp();  // a fresh home for each row
    writeFile(configFile(), kExistingConfig);
    std::vector<std::string> files = {configFile(), configFile("db2"), settings, exe};
    for (const std::string& f : files)
      if (testutil::exists(f)) ageFile(f);
    std::vector<FileState> before;
    for (const std::string& f : files) before.push_back(fileState(f));

    std::vector<std::string> args = c.args;
    args.push_back("--diff");
    std::vector<std::string> dry = args;
    dry.push_back("--dry-run");
    Result planned = run(dry);
    ASSERT_EQ(planned.status, 0) << planned.err;
    std::string head = c.subject + ": changed (dry run, nothing written)\n";
    ASSERT_EQ(planned.out.rfind(head, 0), 0u) << planned.out;
    EXPECT_GT(planned.out.size(), head.size()) << "no diff";
    for (size_t i = 0; i < files.size(); i++)
      EXPECT_TRUE(fileState(files[i]) == before[i]) << files[i];

    Result done = run(args);
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, c.subject + ": changed\n" + planned.out.substr(head.size()));
    Result again = run(c.args);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, c.subject + ": unchanged\n");

    std::vector<std::string> json = dry;
    json.push_back("--json");
    Result r = run(json);
    EXPECT_EQ(r.out.rfind("{\n  \"changed\": false,\n  \"dryRun\": true,\n", 0), 0u) << r.out;
  }
}

TEST_F(ToolTest, DiffShowsTheChangeWithSecretsMasked) {
  writeFile(configFile(), kExistingConfig);
  Result r = run({"config", "set", "ux", "logfile:b", "INTERVAL=30", "--diff"});
  EXPECT_EQ(r.status, 0);
  // Only the section the change touched, in its instance; the file's other sections are not
  // shown, not even as context.
  EXPECT_EQ(r.out, configFile() + ": changed\n--- " + configFile() + "\n+++ " + configFile() +
                       "\n@@ -1,3 +1,3 @@\n"
                       " INSTANCE= [\n"
                       "-\tSECTION=logfile:b [ { PATH=/b }  { INTERVAL=10 }  ]\n"
                       "+\tSECTION=logfile:b [ { PATH=/b }  { INTERVAL=30 }  ]\n"
                       " ]\n");

  // A value the metadata declares a password never shows, in either form; a changed one says so.
  r = run({"config", "set", "ux", "basic", "ENCRYPTIONKEY=zsecret1", "--diff"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("+\tSECTION=basic [ { HOSTNAME=zhost }  { ENCRYPTIONKEY=******** (changed) }"
                       "  ]\n"),
            std::string::npos)
      << r.out;
  struct Case {
    std::vector<std::string> args;
    const char* afterMask;  // how the new value shows after the change
  } cases[] = {
      {{"config", "set", "ux", "basic", "ENCRYPTIONKEY=zsecret2", "--diff"}, "******** (changed)"},
      {{"config", "set", "ux", "basic", "ENCRYPTIONKEY=zsecret2", "HOSTNAME=zh", "--diff",
        "--json"},
       "********"},
      {{"basic", "set", "ux", "ENCRYPTIONKEY=zsecret3", "--diff"}, "******** (changed)"},
      {{"basic", "set", "ux", "ENCRYPTIONKEY=zsecret3", "HOSTNAME=zh", "--diff", "--json"},
       "********"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("zsecret"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.afterMask), std::string::npos) << r.out;
  }
  EXPECT_NE(readFile(configFile()).find("{ ENCRYPTIONKEY=zsecret2 }"), std::string::npos);
  EXPECT_NE(readFile(home_ + "/config/ux.settings").find("ENCRYPTIONKEY=zsecret3\n"),
            std::string::npos);

  // With --json the diff is the configuration before and after, as config show --json gives it.
  writeFile(configFile(), "INSTANCE= [\n\tSECTION=logfile:a [ { PATH=/a }  ]\n]\n");
  r = run({"config", "delete", "ux", "logfile:a", "--json", "--diff"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\n  \"changed\": true,\n  \"dryRun\": false,\n  \"file\": \"" + configFile() +
                       "\",\n  \"findings\": [],\n  \"diff\": {\n    \"before\": {\n      "
                       "\"instances\": [\n        {\n"
                       "          \"name\": \"\",\n          \"sections\": [\n            {\n"
                       "              \"name\": \"logfile\",\n              \"id\": \"a\",\n"
                       "              \"entries\": {\n                \"PATH\": \"/a\"\n"
                       "              },\n              \"secrets\": []\n            }\n"
                       "          ]\n        }\n      ]\n    },\n"
                       "    \"after\": {\n      \"instances\": [\n        {\n"
                       "          \"name\": \"\",\n          \"sections\": []\n        }\n      ]\n"
                       "    }\n  }\n}\n");
}

TEST_F(ToolTest, DeleteWithKeysRemovesOnlyThoseEntries) {
  writeFile(configFile(), kExistingConfig);
  Result r = run({"config", "delete", "ux", "logfile:b", "INTERVAL", "NOSUCHKEY"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"config", "delete", "ux", "-i", "east", "basic", "HOSTNAME"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The section stays, empty; every other section and entry is kept.
  EXPECT_EQ(readFile(configFile()),
            "INSTANCE= [\n"
            "\tSECTION=basic [ { HOSTNAME=zhost }  ]\n"
            "\tSECTION=_UNIX_STARTUP_ [ { ULIMIT=unlimited }  ]\n"
            "\tSECTION=_WIN32_STARTUP_ [ { PRIORITY=normal }  ]\n"
            "\tSECTION=logfile:a [ { PATH=/a }  ]\n"
            "\tSECTION=logfile:b [ { PATH=/b }  ]\n"
            "]\n"
            "INSTANCE=east [\n"
            "\tSECTION=basic [ ]\n"
            "]\n");
  r = run({"config", "delete", "ux", "logfile:z", "PATH"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zavagt: config delete: the default instance of ux has no section logfile:z\n");
  r = run({"config", "delete", "ux", "logfile:a", " PATH"});
  EXPECT_EQ(r.status, 2);
}

// A key given again takes the later value and keeps the place of its first appearance, in the
// configuration file as in the settings the configuration tool applies.
TEST_F(ToolTest, RepeatedKeyTakesTheLastValueInItsFirstPlace) {
  // Keys the metadata does not declare, so --force.
  Result r = run({"config", "set", "ux", "logfile:x", "K1=a", "K2=b", "K1=c", "K3=d", "K2=e",
                  "K1=f", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(configFile()),
            "INSTANCE= [\n\tSECTION=logfile:x [ { K1=f }  { K2=e }  { K3=d }  ]\n]\n");

  r = run({"basic", "set", "ux", "-t", "replace", "HOSTNAME=a", "PORTNUMBER=1", "HOSTNAME=b",
           "MIRROR=m", "PORTNUMBER=2", "-f"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(home_ + "/config/ux.settings"), "HOSTNAME=b\nPORTNUMBER=2\nMIRROR=m\n");
}

// Bytes that are not UTF-8, in the file, in a value and in the install home's path, come back
// byte for byte; no sibling whose name differs only in those bytes is touched.
TEST_F(ToolTest, BytesThatAreNotUtf8SurviveEveryStep) {
  const std::string latin = "home\xE9";
  const std::string sibling = "home\xEF\xBF\xBD";  // what a lossy decoding would name
  fs::rename(home_, tmp_.file(latin));
  home_ = tmp_.file(latin);
  fs::copy(home_, tmp_.file(sibling), fs::copy_options::recursive);

  const std::string untouched =
      "INSTANCE= [\n"
      "\tSECTION=basic [ { HOSTNAME=caf\xE9 }  { RAW=\xFF\xFE\xC3 }  ]\n"
      "\tSECTION=logfile:\xE9t\xE9 [ { PATH=/var/\xE9 }  ]\n"
      "]\n";
  writeFile(configFile(), untouched);
  // A section the metadata does not declare, so --force.
  Result r = run({"config", "set", "ux", "other", "K=v\xE9\x80", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(configFile()), untouched.substr(0, untouched.size() - 2) +
                                        "\tSECTION=other [ { K=v\xE9\x80 }  ]\n]\n");
  r = run({"config", "show", "ux"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, readFile(configFile()));
  EXPECT_FALSE(testutil::exists(tmp_.file(sibling) + "/config/" + hostName() + "_ux.cfg"));

  // A file whose name is not UTF-8 is the one changed, not its look-alike.
  const std::string file = home_ + "/abc123/ux/bin/agent\xFF";
  const std::string lookAlike = home_ + "/abc123/ux/bin/agent\xEF\xBF\xBD";
  writeFile(file, "#!/bin/sh\n", 0755);
  writeFile(lookAlike, "#!/bin/sh\n", 0755);
  std::string user = getpwuid(getuid())->pw_name, group = getgrgid(getgid())->gr_name;
  r = run({"runas", "set", file, "-u", user, "-g", group}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 06755u);
  ASSERT_EQ(stat(lookAlike.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(run({"runas", "get", file}, false).out, "user=" + user + "\ngroup=" + group + "\n");
}

// A NUL byte would cut the text short and a save would drop what follows it: the file is
// refused, with the byte's offset, and left as it was.
TEST_F(ToolTest, AFileHoldingANulByteIsRefusedAndNotWritten) {
  const std::string text = std::string("INSTANCE= [\n\tSECTION=basic [ { HOSTNAME=z }  ]\n]\n") +
                           '\0' + "INSTANCE=east [\n\tSECTION=basic [ { HOSTNAME=e }  ]\n]\n";
  writeFile(configFile(), text);
  const std::string line = "Error reading file: " + configFile() + " holds a NUL byte at offset " +
                           std::to_string(text.find('\0')) + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"config", "set", "ux", "basic", "MIRROR=m"},
       line + "zavagt: config set: could not read the configuration of ux (" + configFile() +
           ":4:1); nothing was changed\n"},
      {{"config", "delete", "ux", "basic"},
       line + "zavagt: config delete: could not read the configuration of ux (" + configFile() +
           ":4:1); nothing was changed\n"},
      {{"config", "show", "ux"},
       line + "zavagt: config show: could not read the configuration of ux\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Result r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(readFile(configFile()), text);
  }
}

// Two sets at once, each of its own keys, many times over: every update is kept, because each
// holds the file's lock from its read to its save.
TEST_F(ToolTest, ConcurrentSetsLoseNoUpdate) {
  const int kSets = 100;
  const std::string script =
      "set -e; run() { i=1; while [ $i -le " + std::to_string(kSets) +
      " ]; do \"$0\" config set --force ux logfile:$1 $1$i=$i >/dev/null; i=$((i+1)); done; }; "
      "run a & a=$!; run b & b=$!; wait $a; wait $b";
  const std::string command = "MORVEXHOME='" + home_ + "' /bin/sh -c '" + script + "' " ZAVAGT_TOOL;
  ASSERT_EQ(0, std::system(command.c_str())) << command;
  const std::string text = readFile(configFile());
  for (const char* id : {"a", "b"})
    for (int i = 1; i <= kSets; i++) {
      const std::string entry =
          std::string("{ ") + id + std::to_string(i) + "=" + std::to_string(i) + " }";
      EXPECT_NE(text.find(entry), std::string::npos) << entry;
    }
}

// The agent's configuration file is a link an agent user planted, to a file of root's: root's
// config show and config set neither show nor change what it leads to.
TEST_F(ToolTest, ConfigurationLinkThatAnAgentUserPlantedIsNeitherReadNorWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "planting a link as another user needs root";
  const std::string secret = tmp_.file("secret");
  const std::string text = "root:only-root-may-read-this\n";
  writeFile(secret, text, 0600);
  ASSERT_EQ(0, symlink(secret.c_str(), configFile().c_str()));
  ASSERT_EQ(0, lchown(configFile().c_str(), 2000, 2000));
  const std::vector<std::vector<std::string>> commands = {
      {"config", "show", "ux"},
      {"config", "set", "--force", "ux", "basic", "HOSTNAME=h"},
      {"config", "delete", "ux", "basic"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[1]);
    Result r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("only-root"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("only-root"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("refusing to follow symbolic link " + configFile()), std::string::npos)
        << r.err;
    EXPECT_EQ(readFile(secret), text);
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define ZAVT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZAVT_ADDRESS_SANITIZER 1
#endif
#endif

// Memory that runs out ends the command with one line and exit status 1: no abort, no file
// changed, no temporary file left. The limits leave room to load the program and read the
// files, not to hold what the commands build from them.
TEST_F(ToolTest, OutOfMemoryIsOneLineAndChangesNothing) {
#ifdef ZAVT_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit allows";
#endif
  // The lock file is there from before, as after any earlier change.
  ASSERT_EQ(run({"config", "set", "ux", "basic", "HOSTNAME=z"}).status, 0);
  // A million entries: 15 MB of text, a few hundred MB as a configuration in memory.
  std::string text = "INSTANCE= [\n\tSECTION=basic [ { HOSTNAME=z }  ]\n\tSECTION=other [ ";
  for (int i = 0; i < 1000000; i++) text += "{ k" + std::to_string(i) + "=v }  ";
  text += "]\n]\n";
  writeFile(configFile(), text);
  const std::vector<std::string> before = listing(home_ + "/config");

  struct Case {
    std::vector<std::string> args;
    unsigned long limitKiB;
    const char* input;
  } cases[] = {
      {{"config", "set", "ux", "basic", "MIRROR=m", "--force"}, 96 * 1024, "/dev/null"},
      {{"config", "delete", "ux", "other", "k1", "--force"}, 96 * 1024, "/dev/null"},
      // Standard input without end.
      {{"config", "check", "-"}, 512 * 1024, "/dev/zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Result r = runWithinMemory(c.args, c.limitKiB, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty()) << r.out.substr(0, 200);
    EXPECT_EQ(r.err, "zavagt: out of memory\n");
    EXPECT_EQ(listing(home_ + "/config"), before);
    EXPECT_TRUE(readFile(configFile()) == text);
  }
  // Given the memory, the same change goes through.
  EXPECT_EQ(run({"config", "set", "ux", "basic", "MIRROR=m", "--force"}).status, 0);
}

// A change waits for another one's lock as long as --lock-wait says, else $ZAVAGT_LOCK_WAIT, and
// when it did not get the lock it says so.
TEST_F(ToolTest, ChangeThatCannotLockSaysTheLockWasNotHad) {
  ASSERT_EQ(run({"config", "set", "ux", "basic", "HOSTNAME=z", "MIRROR=m"}).status, 0);
  const std::string text = readFile(configFile());
  int held = open((configFile() + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(0, flock(held, LOCK_EX | LOCK_NB));
  const std::string line = "Could not lock config file " + configFile() + ": ";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    long long waitedMs;
  } cases[] = {
      {{"config", "set", "ux", "basic", "HOSTNAME=y", "--lock-wait", "0"}, {}, 0},
      {{"config", "delete", "ux", "basic", "MIRROR", "--lock-wait=0"}, {}, 0},
      {{"config", "set", "ux", "basic", "HOSTNAME=y"}, {"ZAVAGT_LOCK_WAIT=1"}, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + (c.env.empty() ? "" : " " + c.env[0]));
    auto start = std::chrono::steady_clock::now();
    Result r = run(c.args, true, c.env);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(line, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    const std::string summary = "\nzavagt: " + c.args[0] + " " + c.args[1] +
                                ": could not lock the configuration of ux; nothing was changed\n";
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), summary.size())), summary);
    EXPECT_GE(waited, c.waitedMs);
    EXPECT_EQ(readFile(configFile()), text);
  }
  // --lock-wait stands over the environment: the change waits until the holder lets go.
  std::thread release([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    close(held);
  });
  Result r = run({"config", "set", "ux", "basic", "HOSTNAME=y", "--lock-wait", "30"}, true,
                 {"ZAVAGT_LOCK_WAIT=1"});
  release.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, configFile() + ": changed\n");
}

}  // namespace
