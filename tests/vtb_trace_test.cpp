// The trace facility: the flag word from VTB_TRACE, anchors picking a change up on their next
// entry, what a sink receives, the default sink's lines and tracing from many threads at once.
//
// VTB_TRACE is read once a process, so the cases that depend on the environment start this test
// program again as a probe: with VTB_TEST_PROBE set it does its probe's work before any test
// runs and exits.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/trace.h"
#include "testutil.h"

// POSIX leaves the declaration of environ to the program. runProbe copies its entries into the
// environment of the child.
extern char** environ;

ZAV_TRACE_UNIT()

namespace {

// Writes up to three records: the entry event, the text and the exit event, depending on the
// flags. Passing the text through "%s" keeps percent signs in it from being read as conversions.
int tracedDetail(const char* text) {
  ZAV_TRACE("VtbTraceTest::tracedDetail", ZAV::TRACE_INTERNAL);
  ZAV_DETAIL("%s", text);
  return 0;
}

int tracedError(int code) {
  ZAV_TRACE("VtbTraceTest::tracedError", ZAV::TRACE_API);
  ZAV_ERROR("failed with %d\n", code);
  return code;
}

// The probe's work: report the flag word, or write a few records through the default sink.
const int probeDone = [] {
  // This lambda initializes a namespace-scope constant, so it runs before main and a probe ends
  // without starting the test framework. In an ordinary run the variable is unset and the lambda
  // just returns 0.
  const char* probe = std::getenv("VTB_TEST_PROBE");
  if (probe == nullptr) return 0;
  if (std::strcmp(probe, "flags") == 0) {
    // The # form of %x puts no prefix before zero, which is why the expected table has "0" next to
    // values such as "0x80".
    std::printf("%#x\n", TRC1_GetFlags());
    // The _exit at the end does not flush stdio buffers, so without this call the output would be
    // lost when stdout is a file.
    std::fflush(stdout);
  } else if (std::strcmp(probe, "sink") == 0) {
    tracedDetail("first detail\n");
    // One text ends in a newline and the other does not; the tests expect exactly one output line
    // for either.
    tracedDetail("second detail");
  } else if (std::strcmp(probe, "text") == 0) {
    // One detail line: VTB_TEST_FIRST, VTB_TEST_TEXT repeated VTB_TEST_REPEAT times, "|end".
    const char* piece = std::getenv("VTB_TEST_TEXT");
    const char* repeat = std::getenv("VTB_TEST_REPEAT");
    const char* first = std::getenv("VTB_TEST_FIRST");
    std::string text = first ? first : "";
    // Without VTB_TEST_TEXT the loop does not run and the text is only the first part and "|end".
    // Without VTB_TEST_REPEAT the piece is added once.
    for (long i = 0, n = repeat ? std::atol(repeat) : 1; piece && i < n; i++) text += piece;
    text += "|end";
    // A default sink that waited on its file would end here instead.
    alarm(60);
    tracedDetail(text.c_str());
  } else if (std::strncmp(probe, "fifo-reader-", 12) == 0) {
    // The probe holds the reading end of the FIFO that VTB_TRACE_FILE names.
    alarm(60);
    // The reader has to be open before the first traced line, because the sink turns down a FIFO
    // that nobody reads. O_NONBLOCK lets this open return although there is no writer yet.
    int reader = open(std::getenv("VTB_TRACE_FILE"), O_RDONLY | O_NONBLOCK);
    if (std::strcmp(probe, "fifo-reader-leaves") == 0) {
      tracedDetail("first");
      char line[512];
      ssize_t n = read(reader, line, sizeof line);
      if (n > 0) std::fwrite(line, 1, static_cast<std::size_t>(n), stdout);
      std::fflush(stdout);
      // This was the only reading end, so the next write to the FIFO meets a pipe without a
      // reader.
      close(reader);
      tracedDetail("second");
    } else {
      // Far more than a FIFO holds.
      std::string text(3000, 'f');
      // 30 texts of 3000 bytes make 90000 bytes, more than the 65536 a Linux pipe holds by
      // default, and nothing is read. Each text stays below the 4096-byte limit, so cutting plays
      // no part.
      for (int i = 0; i < 30; i++) tracedDetail(text.c_str());
      std::printf("done\n");
      std::fflush(stdout);
    }
  }
  // Ends the process without running static destructors or exit handlers. Status 0 therefore means
  // that the probe got this far and was not killed by a signal on the way.
  _exit(0);
}();

// A status of -1 means the probe could not be started. Otherwise it is the exit code, or 128 plus
// the signal number.
struct ProbeResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs this test program as the named probe with the given variables set (a null value unsets
// one); VTB_TRACE and VTB_TRACE_FILE are unset unless given.
ProbeResult runProbe(const char* probe, const std::map<std::string, const char*>& vars) {
  std::map<std::string, const char*> set = vars;
  set["VTB_TEST_PROBE"] = probe;
  if (!set.count("VTB_TRACE")) set["VTB_TRACE"] = nullptr;
  if (!set.count("VTB_TRACE_FILE")) set["VTB_TRACE_FILE"] = nullptr;

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    std::string entry(*e);
    // Variables named in the set are dropped here whether they are to be replaced or removed, so
    // the child does not receive two entries for one name.
    if (!set.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& var : set)
    if (var.second != nullptr) env.push_back(var.first + "=" + var.second);
  std::vector<char*> envp;
  // These pointers lead into the strings held by env, so env must not grow or change from here
  // until the spawn; a reallocation would leave them dangling.
  for (std::string& entry : env) envp.push_back(&entry[0]);
  envp.push_back(nullptr);

  testutil::TempDir dir;
  std::string outPath = dir.file("out"), errPath = dir.file("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The output goes to files and not to pipes, so the parent can wait for the child first and read
  // afterwards. With pipes, a child that wrote a lot could block while nobody drained them.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // On Linux this link leads to the running executable, so the probe is the same binary wherever
  // it was built. It is a char array because argv takes pointers to non-const characters.
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid;
  ProbeResult result;
  int rc = posix_spawn(&pid, self, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result;
  int status;
  waitpid(pid, &status, 0);
  // A probe ended by its alarm (SIGALRM, 14) gives 142 and one ended by SIGPIPE (13) gives 141, so
  // neither can pass for a clean exit.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = testutil::readFile(outPath);
  result.err = testutil::readFile(errPath);
  return result;
}

// A final newline does not produce an extra empty line: "a\nb\n" gives two lines, and an empty
// text gives none.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The table fixes these rules: an unset variable, a malformed number, or one above 32 bits gives
// the default 0x80. Words are combined without regard to case or surrounding spaces, so " flow ,
// error " is 0x40 | 0x80 = 0xc0. An unknown word is ignored beside a known one, but alone it gives
// the default.
TEST(VtbTraceTest, FlagWordComesFromVtbTrace) {
  struct Case {
    const char* value;  // null: unset
    const char* flags;
  };
  const Case cases[] = {
      {nullptr, "0x80"},
      {"", "0x80"},
      {"0", "0"},
      {"65", "0x41"},
      {"0x41", "0x41"},
      {"0XfF", "0xff"},
      {"4294967295", "0xffffffff"},
      {"error", "0x80"},
      {"detail", "0x1"},
      {"flow", "0x40"},
      {"all", "0xffffffff"},
      {"none", "0"},
      {"flow,detail", "0x41"},
      {" flow , error ", "0xc0"},
      {"FLOW", "0x40"},
      {"flow,bogus", "0x40"},
      {"none,bogus", "0"},
      {"bogus", "0x80"},
      {"0x100000000", "0x80"},
      {"12abc", "0x80"},
      {"0x", "0x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? std::string("VTB_TRACE=\"") + c.value + "\"" : "VTB_TRACE unset");
    // Each value needs a process of its own, since a process that has read the variable once would
    // not notice a new value.
    ProbeResult r = runProbe("flags", {{"VTB_TRACE", c.value}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.flags) + "\n");
  }
}

// Calls the same function under changing flags, so its anchor has already been used when the flags
// change. What the earlier call found must not stick.
TEST(VtbTraceTest, AnchorPicksUpFlagChangeOnNextEntry) {
  testutil::TraceCapture capture(TRC1_ERROR);
  tracedDetail("hidden");
  EXPECT_TRUE(capture.records().empty());

  TRC1_SetFlags(TRC1_FLOW | TRC1_DETAIL);
  tracedDetail("shown");
  std::vector<testutil::Record> records = capture.records();
  // The three records are the entry event, the text and the exit event; kind -1 marks a text
  // record as opposed to an event.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].kind, TRC1_ENTRY);
  EXPECT_EQ(records[1].kind, -1);
  EXPECT_EQ(records[1].text, "shown");
  EXPECT_EQ(records[2].kind, TRC1_EXIT);

  capture.clear();
  TRC1_SetFlags(TRC1_DETAIL);
  tracedDetail("detail only");
  EXPECT_THAT(capture.lines(), testing::ElementsAre("detail only"));
  // Without the flow bit the call writes its text but no entry event, so the two bits act
  // independently.
  EXPECT_EQ(capture.countEvents("VtbTraceTest::tracedDetail", TRC1_ENTRY), 0);

  capture.clear();
  TRC1_SetFlags(0);
  tracedDetail("hidden again");
  tracedError(3);
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(TRC1_GetFlags(), 0u);
}

// Holds its own copies of a record's fields, so they can be examined after the sink has returned.
struct FullRecord {
  std::string name;
  int line;
  unsigned classWord;
  int kind;
  std::string text;
};

// The name is built from its pointer and nameLength, so the sink does not depend on a terminating
// NUL.
void collectFull(const TRC1_Record* r, void* context) {
  static_cast<std::vector<FullRecord>*>(context)->push_back(
      FullRecord{std::string(r->name, static_cast<std::size_t>(r->nameLength)), r->line,
                 r->classWord, r->kind, r->text});
}

TEST(VtbTraceTest, SinkReceivesNameLineClassKindAndText) {
  unsigned previous = TRC1_GetFlags();
  std::vector<FullRecord> records;
  TRC1_SetSink(collectFull, &records);
  TRC1_SetFlags(TRC1_FLOW | TRC1_ERROR);
  int traceLine = 0, errorLine = 0;
  [&] {
    // The expected number is that of the line right below, so nothing may be inserted between this
    // assignment and the macro. The same holds for errorLine.
    traceLine = __LINE__ + 1;
    ZAV_TRACE("VtbTraceTest::inline", ZAV::TRACE_API);
    errorLine = __LINE__ + 1;
    ZAV_ERROR("code %d, file %s\n", 7, "a.cfg");
  }();
  // The sink is removed before the assertions, because a failing ASSERT returns at once and would
  // otherwise leave the library holding a pointer to a dead vector. The lambda has returned by
  // now, so the exit event is already recorded.
  TRC1_SetSink(nullptr, nullptr);
  TRC1_SetFlags(previous);

  ASSERT_EQ(records.size(), 3u);
  for (const FullRecord& r : records) {
    EXPECT_EQ(r.name, "VtbTraceTest::inline");
    EXPECT_EQ(r.classWord, 0x200u);
  }
  EXPECT_EQ(records[0].kind, TRC1_ENTRY);
  EXPECT_EQ(records[0].line, traceLine);
  EXPECT_EQ(records[0].text, "");
  EXPECT_EQ(records[1].kind, -1);
  EXPECT_EQ(records[1].line, errorLine);
  EXPECT_EQ(records[1].text, "code 7, file a.cfg\n");
  EXPECT_EQ(records[2].kind, TRC1_EXIT);
  EXPECT_EQ(records[2].text, "");
}

TEST(VtbTraceTest, LongTextsArriveWhole) {
  testutil::TraceCapture capture(TRC1_DETAIL);
  // The lengths lie on and around 512 and 1024 and go up to 3 MiB. The 4096-byte cut of the
  // default sink must not show here, since a sink set by the program gets the whole text.
  const std::size_t lengths[] = {0, 1, 511, 512, 1023, 1024, 1025, 4096, 3u << 20};
  for (std::size_t n : lengths) {
    std::string text(n, 'x');
    // A distinct last character makes a text that lost its end or was shifted differ in content as
    // well as in length.
    if (n > 0) text[n - 1] = 'y';
    capture.clear();
    tracedDetail(text.c_str());
    std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << n;
    EXPECT_EQ(lines[0], text) << n;
  }
}

// Two calls with entry, text and exit give six lines, and the line written beforehand makes seven.
// That it is still first shows the file is appended to and not truncated.
TEST(VtbTraceTest, DefaultSinkAppendsOneLinePerRecordToTraceFile) {
  testutil::TempDir dir;
  std::string path = dir.file("trace.log");
  testutil::writeFile(path, "earlier line\n");
  ProbeResult r =
      runProbe("sink", {{"VTB_TRACE", "flow,detail"}, {"VTB_TRACE_FILE", path.c_str()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  std::vector<std::string> lines = splitLines(testutil::readFile(path));
  ASSERT_EQ(lines.size(), 7u) << testutil::readFile(path);
  EXPECT_EQ(lines[0], "earlier line");
  const char* endings[] = {"Entry", "first detail", "Exit", "Entry", "second detail", "Exit"};
  // The prefix is a timestamp with milliseconds, a number in brackets, then the function name and
  // line number; the record's own text follows after a space.
  const std::regex prefix(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[\d+\] VtbTraceTest::tracedDetail:\d+ )");
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(lines[i + 1]);
    EXPECT_TRUE(std::regex_search(lines[i + 1], prefix));
    EXPECT_THAT(lines[i + 1], testing::EndsWith(std::string(" ") + endings[i]));
  }
}

// Only the detail bit is set, so the two calls leave two lines and no entry or exit events.
TEST(VtbTraceTest, DefaultSinkWritesToStandardErrorWithoutTraceFile) {
  ProbeResult r = runProbe("sink", {{"VTB_TRACE", "detail"}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = splitLines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_THAT(lines[0], testing::MatchesRegex(".* VtbTraceTest::tracedDetail:[0-9]+ first detail"));
  EXPECT_THAT(lines[1],
              testing::MatchesRegex(".* VtbTraceTest::tracedDetail:[0-9]+ second detail"));
}

// Eight workers trace while another thread keeps changing the flags. The test checks that sink
// calls do not overlap, that texts arrive unmixed and that entry and exit events stay paired.
TEST(VtbTraceTest, ConcurrentTracingWhileFlagsChangeKeepsRecordsWhole) {
  std::mutex mutex;
  std::vector<FullRecord> records;
  struct Context {
    std::mutex* mutex;
    std::vector<FullRecord>* records;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
  } context{&mutex, &records};
  TRC1_SetSink(
      [](const TRC1_Record* r, void* c) {
        auto* ctx = static_cast<Context*>(c);
        // fetch_add returns the earlier count, so a nonzero value means another thread is inside
        // the sink. The counter is raised before the test's own mutex is taken; inside the lock it
        // could not see an overlap.
        if (ctx->inside.fetch_add(1) != 0) ctx->overlapped = true;
        {
          std::lock_guard<std::mutex> lock(*ctx->mutex);
          collectFull(r, ctx->records);
        }
        ctx->inside.fetch_sub(1);
      },
      &context);
  unsigned previous = TRC1_GetFlags();

  std::atomic<bool> stop{false};
  std::thread flipper([&stop] {
    const unsigned settings[] = {0, TRC1_FLOW, TRC1_DETAIL, TRC1_FLOW | TRC1_DETAIL | TRC1_ERROR};
    for (unsigned i = 0; !stop; i++) TRC1_SetFlags(settings[i % 4]);
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; t++) {
    workers.emplace_back([t] {
      std::string text = "worker " + std::to_string(t) + " " + std::string(2000, 'a' + t);
      for (int i = 0; i < 500; i++) {
        tracedDetail(text.c_str());
        tracedError(t);
      }
    });
  }
  for (std::thread& w : workers) w.join();
  // The flipper is stopped only after the workers have finished, so the flags may change during
  // their whole run. The sink is removed once every thread is joined, because its context lives on
  // this stack.
  stop = true;
  flipper.join();
  TRC1_SetSink(nullptr, nullptr);
  TRC1_SetFlags(previous);

  EXPECT_FALSE(context.overlapped);
  int entries = 0, exits = 0;
  for (const FullRecord& r : records) {
    if (r.kind == TRC1_ENTRY) entries++;
    if (r.kind == TRC1_EXIT) exits++;
    if (r.kind != -1) continue;
    if (r.name == "VtbTraceTest::tracedDetail") {
      // 2009 is 7 for "worker ", 1 for the digit, 1 for the space and 2000 letters. Index 7 is
      // thus the worker's digit, from which the whole expected text is rebuilt.
      ASSERT_EQ(r.text.size(), 2009u);
      int t = r.text[7] - '0';
      EXPECT_EQ(r.text, "worker " + std::to_string(t) + " " + std::string(2000, 'a' + t));
    } else {
      EXPECT_EQ(r.name, "VtbTraceTest::tracedError");
      EXPECT_THAT(r.text, testing::MatchesRegex("failed with [0-7]\n"));
    }
  }
  // Each call reads the flag word once, so it writes both its events or neither.
  EXPECT_EQ(entries, exits);
}

TEST(VtbTraceTest, DefaultSinkCutsALongTextAndSaysHowMuchIsLeftOut) {
  // The limit is 4096 bytes; the probe's text is first, the piece repeated, then "|end".
  struct Case {
    const char* first;
    const char* piece;
    const char* repeat;
    std::size_t kept;  // bytes of the text written before the marker; all of them: no marker
  };
  // In the first case 4092 + 4 bytes fit exactly, while one more leaves 1 byte out. The two-byte
  // characters start at odd offsets, so the one at 4095 would end past the limit and 4095 bytes
  // are kept. In the last case 1 + 4 * 1023 = 4093, and the next character would reach one byte
  // too far.
  const Case cases[] = {
      {"", "x", "4092", 4096},
      {"", "x", "4093", 4096},
      {"", "x", "1000000", 4096},
      // Two-byte characters from byte 1: the one across the cut is left out whole.
      {"x", "\xC3\xA9", "2100", 4095},
      // Four-byte characters after three plain bytes each: the cut falls on a plain byte.
      {"", "xxx\xF0\x9F\x98\x80", "600", 4096},
      // Four-byte characters from byte 1: the cut falls on the last byte of one.
      {"x", "\xF0\x9F\x98\x80", "1100", 4093},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " + " + c.piece + " x " + c.repeat);
    std::string full = c.first;
    for (long i = 0; i < std::atol(c.repeat); i++) full += c.piece;
    full += "|end";
    ProbeResult r = runProbe("text", {{"VTB_TRACE", "detail"},
                                      {"VTB_TEST_FIRST", c.first},
                                      {"VTB_TEST_TEXT", c.piece},
                                      {"VTB_TEST_REPEAT", c.repeat}});
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 200);
    // The expected text is worked out from the full input. The last case has 1 + 4400 + 4 = 4405
    // bytes, so its marker must report 4405 - 4093 = 312 bytes left out.
    std::string expected = full.substr(0, c.kept);
    if (c.kept < full.size())
      expected += " [... " + std::to_string(full.size() - c.kept) + " bytes left out]";
    std::vector<std::string> lines = splitLines(r.err);
    ASSERT_EQ(lines.size(), 1u);
    std::string::size_type at = lines[0].find("tracedDetail:");
    ASSERT_NE(at, std::string::npos);
    // Skips the prefix up to the space after the line number. Searching from the function name
    // avoids the earlier spaces in the timestamp.
    std::string written = lines[0].substr(lines[0].find(' ', at) + 1);
    // Compared as a flag, so that a failure does not print kilobytes.
    EXPECT_TRUE(written == expected)
        << written.size() << " bytes, ending "
        << written.substr(written.size() > 40 ? written.size() - 40 : 0);
  }
}

// A path the sink turns down costs no record: the probe still exits with 0, and standard error
// holds one notice with the reason followed by the record itself.
TEST(VtbTraceTest, DefaultSinkTraceFileIsARegularFileOrFifoNeverALink) {
  testutil::TempDir dir;
  const std::string target = dir.file("target");
  testutil::writeFile(target, "kept\n", 0600);
  const std::string link = dir.file("link");
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  const std::string dangling = dir.file("dangling");
  // The target does not exist, so opening this link with O_CREAT and following it would create the
  // file. The check after the loop makes sure that did not happen.
  ASSERT_EQ(0, symlink(dir.file("created-through-link").c_str(), dangling.c_str()));
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  struct Case {
    std::string path;
    const char* why;
  };
  const Case cases[] = {
      {link, "it is a symbolic link"},
      {dangling, "it is a symbolic link"},
      {fifo, "it is a FIFO that no process reads"},
      {"/dev/null", "it is neither a regular file nor a FIFO"},
      {dir.path(), "it is neither a regular file nor a FIFO"},
      {dir.file("no/such/dir"), "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ProbeResult r = runProbe("text", {{"VTB_TRACE", "detail"},
                                      {"VTB_TRACE_FILE", c.path.c_str()},
                                      {"VTB_TEST_TEXT", "to standard error"}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = splitLines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], "VTB_TRACE_FILE " + c.path + " is not used: " + c.why +
                            "; trace records go to standard error");
    // The bar in "|end" is escaped because a plain one would mean alternation in the regular
    // expression.
    EXPECT_THAT(lines[1], testing::MatchesRegex(".* VtbTraceTest::tracedDetail:[0-9]+ to standard "
                                                "error\\|end"));
  }
  EXPECT_EQ("kept\n", testutil::readFile(target));
  EXPECT_FALSE(testutil::exists(dir.file("created-through-link")));

  // A FIFO with a reader takes the records; one created afresh is owner-only.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ProbeResult r = runProbe("text", {{"VTB_TRACE", "detail"},
                                    {"VTB_TRACE_FILE", fifo.c_str()},
                                    {"VTB_TEST_TEXT", "through the FIFO"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  char buffer[4096];
  // The probe has already exited, but its line stays in the FIFO because this process kept the
  // reading end open.
  ssize_t n = read(reader, buffer, sizeof buffer);
  close(reader);
  ASSERT_GT(n, 0);
  EXPECT_THAT(std::string(buffer, static_cast<std::size_t>(n)),
              testing::EndsWith(" through the FIFO|end\n"));

  const std::string fresh = dir.file("fresh.log");
  r = runProbe("text", {{"VTB_TRACE", "detail"}, {"VTB_TRACE_FILE", fresh.c_str()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  struct stat st;
  ASSERT_EQ(0, stat(fresh.c_str(), &st));
  // The mask keeps the permission bits together with the set-id and sticky bits, so any extra bit
  // on the new file fails the test.
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_THAT(testutil::readFile(fresh), testing::EndsWith("|end\n"));
}

// The reading end is held by the probe itself, which fixes when the reader leaves or stops reading
// without any timing between processes.
TEST(VtbTraceTest, DefaultSinkNeitherWaitsForNorDiesOfTheFifosReader) {
  testutil::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));

  // The probe reads the first line itself, then leaves: the second would raise SIGPIPE.
  ProbeResult r =
      runProbe("fifo-reader-leaves", {{"VTB_TRACE", "detail"}, {"VTB_TRACE_FILE", fifo.c_str()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, testing::EndsWith(" first\n"));
  std::vector<std::string> lines = splitLines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  // The record whose write failed is not lost: the notice comes first, then "second" itself on
  // standard error.
  EXPECT_EQ(lines[0], "VTB_TRACE_FILE " + fifo +
                          " is not used: the process reading the FIFO went away; trace records go "
                          "to standard error");
  EXPECT_THAT(lines[1], testing::EndsWith(" second"));

  // A reader that never reads fills the FIFO; the records that no longer fit are dropped.
  r = runProbe("fifo-reader-sleeps", {{"VTB_TRACE", "detail"}, {"VTB_TRACE_FILE", fifo.c_str()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // "done" is printed after all 30 calls, so it shows that none of them blocked on the full FIFO.
  // The empty standard error shows that records are dropped without a notice and without switching
  // away from the file.
  EXPECT_EQ(r.out, "done\n");
}

}  // namespace

namespace {

// Returns a copy, so a value taken before a further error can be compared with one taken after it.
std::string lastError() { return TRC1_LastError(); }

// The text goes through "%s" and gets no newline, so a caller decides exactly what the error line
// holds.
int failingWithLine(const char* text) {
  ZAV_TRACE("VtbTraceTest::failingWithLine", ZAV::TRACE_API);
  ZAV_ERROR("%s", text);
  return -1;
}

struct LevelRecord {
  int kind;
  unsigned level;
  std::string text;
};

void collectLevels(const TRC1_Record* r, void* context) {
  static_cast<std::vector<LevelRecord>*>(context)->push_back(
      LevelRecord{r->kind, r->level, r->text});
}

}  // namespace

TEST(VtbTraceTest, RecordsCarryTheFlagBitTheyWereWrittenUnder) {
  unsigned previous = TRC1_GetFlags();
  std::vector<LevelRecord> records;
  TRC1_SetSink(collectLevels, &records);
  TRC1_SetFlags(TRC1_FLOW | TRC1_DETAIL | TRC1_ERROR);
  [] {
    ZAV_TRACE("VtbTraceTest::levels", ZAV::TRACE_INTERNAL);
    ZAV_DETAIL("a detail");
    ZAV_ERROR("an error\n");
    // Calls the library directly with the anchor of the enclosing ZAV_TRACE. No flag bit is named,
    // so the record carries level 0, while entry and exit events carry the flow bit.
    TRC1_Printf(trc.anchor(), __LINE__, "no level named");
  }();
  TRC1_SetSink(nullptr, nullptr);
  TRC1_SetFlags(previous);

  ASSERT_EQ(records.size(), 5u);
  const struct {
    int kind;
    unsigned level;
    const char* text;
  } expected[] = {{TRC1_ENTRY, TRC1_FLOW, ""},
                  {-1, TRC1_DETAIL, "a detail"},
                  {-1, TRC1_ERROR, "an error\n"},
                  {-1, 0, "no level named"},
                  {TRC1_EXIT, TRC1_FLOW, ""}};
  for (std::size_t i = 0; i < records.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].kind, expected[i].kind);
    EXPECT_EQ(records[i].level, expected[i].level);
    EXPECT_EQ(records[i].text, expected[i].text);
  }
}

// Repeats the same steps with error output off and on. The last error must be identical each time;
// only the number of lines reaching the sink depends on the flags.
TEST(VtbTraceTest, LastErrorIsTheMostRecentErrorLineWhetherOrNotItIsWrittenOut) {
  for (unsigned flags : {0u, TRC1_ERROR, TRC1_DETAIL, TRC1_FLOW | TRC1_DETAIL | TRC1_ERROR}) {
    SCOPED_TRACE(flags);
    testutil::TraceCapture capture(flags);
    // The last error outlives the test that caused it, so it is cleared before anything is
    // compared.
    TRC1_ClearLastError();
    EXPECT_EQ(lastError(), "");
    tracedError(4);
    EXPECT_EQ(lastError(), "failed with 4");  // the line's "\n" is not part of it
    failingWithLine("second failure");
    EXPECT_EQ(lastError(), "second failure");
    // Detail lines and successes leave it alone.
    tracedDetail("a detail");
    EXPECT_EQ(lastError(), "second failure");
    // With every bit set this is 2 + 1 = 3: two error lines and one detail line. Entry and exit
    // events are not among the captured lines.
    EXPECT_EQ(capture.lines().size(),
              (flags & TRC1_ERROR ? 2u : 0u) + (flags & TRC1_DETAIL ? 1u : 0u));
    TRC1_ClearLastError();
    EXPECT_EQ(lastError(), "");
  }
}

// The sink asks for the last error while it is being called, so the library must have stored the
// text before it hands the record over, and must allow that call from within a sink.
TEST(VtbTraceTest, SinkSeesTheLastErrorOfTheLineItIsGiven) {
  unsigned previous = TRC1_GetFlags();
  std::vector<std::string> seen;
  TRC1_SetSink(
      [](const TRC1_Record* r, void* context) {
        if (r->level == TRC1_ERROR)
          static_cast<std::vector<std::string>*>(context)->push_back(TRC1_LastError());
      },
      &seen);
  TRC1_SetFlags(TRC1_ERROR);
  tracedError(5);
  failingWithLine("x");
  TRC1_SetSink(nullptr, nullptr);
  TRC1_SetFlags(previous);
  EXPECT_THAT(seen, testing::ElementsAre("failed with 5", "x"));
}

TEST(VtbTraceTest, EachThreadKeepsItsOwnLastError) {
  testutil::TraceCapture capture(0);
  TRC1_ClearLastError();
  failingWithLine("main thread");
  // Both vectors have their full size before the threads start, and each thread writes only its
  // own element, so no lock is needed.
  std::vector<std::string> seenBefore(4), seenAfter(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t, &seenBefore, &seenAfter] {
      seenBefore[t] = lastError();
      std::string text = "thread " + std::to_string(t);
      for (int i = 0; i < 200; i++) {
        failingWithLine(text.c_str());
        // Compares after every failure, so a text that came from another thread is caught at that
        // moment. The early return leaves the foreign text in seenAfter, where it shows up in the
        // failure message.
        if (lastError() != text) {
          seenAfter[t] = "lost to " + lastError();
          return;
        }
      }
      seenAfter[t] = lastError();
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 4; t++) {
    EXPECT_EQ(seenBefore[t], "") << t;
    EXPECT_EQ(seenAfter[t], "thread " + std::to_string(t));
  }
  EXPECT_EQ(lastError(), "main thread");
}

TEST(VtbTraceTest, CausesFollowTheLineAndSetLastErrorReplacesIt) {
  testutil::TraceCapture capture(TRC1_ERROR);
  TRC1_ClearLastError();
  // With no error present, a cause becomes the error text itself, without a leading separator.
  TRC1_AddCause("alone %d", 1);
  EXPECT_EQ(lastError(), "alone 1");
  // A new error line replaces everything before it, including "alone 1"; the causes after it are
  // joined on with ": ".
  failingWithLine("line");
  TRC1_AddCause("first");
  TRC1_AddCause("%s", "second");
  EXPECT_EQ(lastError(), "line: first: second");
  TRC1_SetLastError("replaced %s", "whole");
  EXPECT_EQ(lastError(), "replaced whole");
  // Neither writes a record: only the one error line reached the sink.
  EXPECT_THAT(capture.lines(), testing::ElementsAre("line"));
}

// The serial tells a library whether what it noted beside the last error still belongs to it:
// it moves when the error is replaced or cleared, never when a cause is added or a success leaves
// the error alone.
TEST(VtbTraceTest, LastErrorSerialMovesWhenTheErrorIsReplacedOrCleared) {
  testutil::TraceCapture capture(0);
  failingWithLine("first");
  unsigned long serial = TRC1_LastErrorSerial();
  TRC1_AddCause("a cause");
  tracedDetail("a detail");
  EXPECT_EQ(serial, TRC1_LastErrorSerial());
  const std::vector<std::function<void()>> replacing = {
      [] { failingWithLine("second"); },
      [] { TRC1_SetLastError("set"); },
      [] { TRC1_ClearLastError(); },
      [] { tracedError(7); },
  };
  for (const auto& replace : replacing) {
    replace();
    EXPECT_NE(serial, TRC1_LastErrorSerial());
    // Takes the new serial as the base for the next round, so each action has to move it by itself
    // and not merely differ from the first value.
    serial = TRC1_LastErrorSerial();
  }
  // Another thread's failures move only its own.
  std::thread([] { failingWithLine("elsewhere"); }).join();
  EXPECT_EQ(serial, TRC1_LastErrorSerial());
}

TEST(VtbTraceTest, LastErrorIsBoundedAndCutAtACharacterBoundary) {
  testutil::TraceCapture capture(0);
  // TRC1_LAST_ERROR_SIZE counts the terminating NUL, so the longest text is one byte shorter.
  const std::size_t limit = TRC1_LAST_ERROR_SIZE - 1;
  struct Case {
    const char* name;
    std::string line;
  } cases[] = {
      {"ascii", std::string(5000, 'a')},
      {"two-byte characters",
       [] {
         std::string s;
         for (int i = 0; i < 1500; i++) s += "\xc3\xa9";  // U+00E9
         return s;
       }()},
      {"four-byte characters",
       [] {
         // The single leading byte moves the four-byte characters to offsets 1, 5, 9 and so on, so
         // a cut at a multiple of four would land inside one.
         std::string s = "x";
         for (int i = 0; i < 1000; i++) s += "\xf0\x9f\x98\x80";  // U+1F600
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    failingWithLine(c.line.c_str());
    std::string kept = lastError();
    // Guards the subtraction below: with fewer than three characters the unsigned result would
    // wrap around.
    ASSERT_GT(kept.size(), 3u);
    EXPECT_LT(kept.size(), limit / 2) << "a long line leaves room for its causes";
    EXPECT_EQ(kept.substr(kept.size() - 3), "...");
    std::string front = kept.substr(0, kept.size() - 3);
    EXPECT_EQ(c.line.compare(0, front.size(), front), 0);
    // The cut falls before a byte that starts a character, never inside one.
    unsigned char next = static_cast<unsigned char>(c.line[front.size()]);
    // UTF-8 continuation bytes have 10 as their top two bits. If the first byte left out is 0xC3,
    // the mask gives 0xC0 and the cut is good; 0xA9 would give 0x80 and reveal a split character.
    EXPECT_NE(next & 0xC0, 0x80);

    // Causes, however long and many, still find room, and the whole stays bounded.
    TRC1_AddCause("short cause");
    EXPECT_EQ(lastError(), kept + ": short cause");
    // Each of these causes is thousands of bytes long, so together they far exceed the room; the
    // text must stop growing at the limit.
    for (int i = 0; i < 10; i++) TRC1_AddCause("%s", c.line.c_str());
    EXPECT_LE(std::strlen(TRC1_LastError()), limit);
    std::string whole = lastError();
    // Once there is no room for a further cause, its separator must not be left hanging at the end
    // either.
    EXPECT_NE(whole.substr(whole.size() - 2), ": ");
  }
  // A short line is kept whole.
  failingWithLine("short");
  EXPECT_EQ(lastError(), "short");
}
