// The tool's runas commands (runas get, runas set): the owner, group and set-id bits of an agent's
// executables, what no option names left alone, and links an agent user planted refused.
#include "tooltest.h"

namespace {

using namespace tooltest;

TEST_F(ToolTest, RunAsSetsAndReadsTheOwnerAndTheSetIdBits) {
  std::string file = home_ + "/abc123/ux/bin/ux-agent";
  Result r = run({"runas", "get", file}, false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "user=\ngroup=\n");

  // The caller's own user and group: changing to them needs no privilege.
  std::string user = getpwuid(getuid())->pw_name, group = getgrgid(getgid())->gr_name;
  r = run({"runas", "set", file, "-u", user, "-g", group}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, file + ": changed\n");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 06755u);
  EXPECT_EQ(run({"runas", "get", file}, false).out, "user=" + user + "\ngroup=" + group + "\n");

  r = run({"runas", "set", file, "--clear-user", "--clear-group"}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(run({"runas", "get", file}, false).out, "user=\ngroup=\n");

  // A set-user-ID file that its group may write, as older tools left it: the same user again is
  // a change, since a program that runs as someone else is written by its owner alone.
  ASSERT_EQ(chmod(file.c_str(), 04775), 0);
  r = run({"runas", "set", file, "-u", user, "--dry-run"}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, file + ": changed (dry run, nothing written)\n");
  r = run({"runas", "set", file, "-u", user}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, file + ": changed\n");
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  r = run({"runas", "set", file, "-u", user}, false);
  EXPECT_EQ(r.out + r.err, file + ": unchanged\n");

  r = run({"runas", "set", file, "--user", "zavagt-no-such-user"}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "User name not found: zavagt-no-such-user\n"
            "zavagt: runas set: could not set the run-as user and group of " +
                file + "\n");

  r = run({"runas", "get", home_ + "/missing"}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unable to access file permissions for: " + home_ +
                       "/missing. No such file or directory\n"
                       "zavagt: runas get: could not read the run-as setting of " +
                       home_ + "/missing\n");
}

// A hostile host: agent users own parts of the install home and plant links, FIFOs, endless
// files and tools that never finish. Every command gives a clear error or completes within its
// bound.

TEST_F(ToolTest, RunAsRefusesALinkThatAnAgentUserPlanted) {
  if (geteuid() != 0) GTEST_SKIP() << "planting a link as another user needs root";
  struct passwd* pw = getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "the user nobody is missing";
  const uid_t nobody = pw->pw_uid;
  const gid_t nobodyGroup = pw->pw_gid;
  // The agent user owns the bin directory; root owns a file only it may read.
  ASSERT_EQ(0, chmod(tmp_.path().c_str(), 0755));
  const std::string bin = home_ + "/abc123/ux/bin";
  ASSERT_EQ(0, chown(bin.c_str(), nobody, nobodyGroup));
  const std::string secret = tmp_.file("secret");
  writeFile(secret, "root only\n", 0600);
  const std::string link = bin + "/ux-agent";
  pid_t pid = fork();
  if (pid == 0) {
    bool ok = setgroups(0, nullptr) == 0 && setgid(nobodyGroup) == 0 && setuid(nobody) == 0 &&
              unlink(link.c_str()) == 0 && symlink(secret.c_str(), link.c_str()) == 0;
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_EQ(0, status);

  const std::string refused = "Refusing to follow symbolic link " + link + ": its owner (uid " +
                              std::to_string(nobody) +
                              ") is neither the caller (uid 0) nor the owner of the file it "
                              "leads to (uid 0)\n";
  Result r = run({"runas", "set", link, "-u", "nobody"}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, refused + "zavagt: runas set: could not set the run-as user and group of " +
                       link + "\n");
  r = run({"runas", "get", link}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            refused + "zavagt: runas get: could not read the run-as setting of " + link + "\n");
  struct stat st;
  ASSERT_EQ(0, stat(secret.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(0u, st.st_uid);
  EXPECT_EQ(0u, st.st_gid);
}

// An option not given leaves its half of the run-as setting as it is, as chown leaves an owner it
// is not given; the caller's own user and group need no privilege.
TEST_F(ToolTest, RunAsSetLeavesWhatNoOptionNames) {
  const std::string file = home_ + "/abc123/ux/bin/ux-agent";
  const std::string user = getpwuid(getuid())->pw_name, group = getgrgid(getgid())->gr_name;
  struct Case {
    unsigned mode;
    std::vector<std::string> options;
    unsigned newMode;
  } cases[] = {
      {04755, {"-g", group}, 06755},
      {02755, {"--user", user}, 06755},
      {06755, {"-u", user}, 06755},
      {06755, {"--clear-user"}, 02755},
      {06755, {"--clear-group"}, 04755},
      {06755, {"--clear-user", "--clear-group"}, 0755},
      {02755, {"-u", user, "--clear-group"}, 04755},
      {0755, {"--clear-user"}, 0755},
      // The user bit kept beside a new group still takes the group's write bit away.
      {04775, {"-g", group}, 06755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << " " << joined(c.options));
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    std::vector<std::string> args = {"runas", "set", file};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Result r = run(args, false);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, file + (c.mode == c.newMode ? ": unchanged\n" : ": changed\n"));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.newMode) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_gid, getgid());
  }

  // A group that is not found changes nothing, not even the user that was found.
  ASSERT_EQ(chmod(file.c_str(), 0755), 0);
  Result r = run({"runas", "set", file, "-u", user, "-g", "zavagt-no-such-group"}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Group name not found: zavagt-no-such-group\n"
            "zavagt: runas set: could not set the run-as user and group of " +
                file + "\n");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(ToolTest, RunAsSetWithoutAChangeOrWithTwoForOneHalfIsAUsageError) {
  const std::string file = home_ + "/abc123/ux/bin/ux-agent";
  const std::string user = getpwuid(getuid())->pw_name, group = getgrgid(getgid())->gr_name;
  const std::string help = "Try 'zavagt runas set --help'.\n";
  struct Case {
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {{}, "nothing to change: give -u USER, -g GROUP, --clear-user or --clear-group"},
      {{"--dry-run", "--diff"},
       "nothing to change: give -u USER, -g GROUP, --clear-user or --clear-group"},
      {{"-u", user, "--clear-user"}, "-u (--user) and --clear-user exclude each other"},
      {{"--clear-group", "--group", group}, "-g (--group) and --clear-group exclude each other"},
      {{"-u", ""}, "-u (--user) needs a user name; --clear-user clears it"},
      {{"--clear-user", "-g", ""}, "-g (--group) needs a group name; --clear-group clears it"},
  };
  ASSERT_EQ(chmod(file.c_str(), 06755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.options));
    std::vector<std::string> args = {"runas", "set", file};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Result r = run(args, false);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zavagt: runas set: " + c.message + "\n" + help);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 06755u);
  }
}

}  // namespace
