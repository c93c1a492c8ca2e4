// A program outside the project, as a deployment service would use the installed package: each
// outcome of a change through AgentContext, the reason of a failure from lastErrorInfo(), and two
// install homes served from two threads at once, with no install home in the environment.
//
//   deployer WORK_DIR     makes WORK_DIR/a/ and WORK_DIR/b/ (homes with one agent each), prints
//                         one line per outcome checked; exits 1 at the first one that is wrong
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "acfg.h"
#include "agtctx.h"
#include "cfgp.h"
#include "vtb.h"

using namespace ZAV;

namespace {

// The types drive the checks in main: PORT is numeric, so "eighty" is refused, and PASS is a
// password, so it is secret. Neither is required, so a configuration holding PORT alone is
// accepted.
const char kDescriptor[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<agent><id>ux</id><productDescription>Outside agent</productDescription>\n"
    " <section name=\"db\">\n"
    "  <property name=\"PORT\" type=\"numeric\" required=\"false\"/>\n"
    "  <property name=\"PASS\" type=\"password\" required=\"false\"/>\n"
    " </section>\n"
    "</agent>\n";

// A wrong outcome is counted and the run goes on; main turns a count above zero into exit status
// 1. The counter has no lock, so check() is called from the main thread only, and the worker
// threads report through changed instead.
int failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "WRONG", what.c_str());
  if (!ok) failures++;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Flushing first pushes the buffered text out, so a failed write shows in the stream state that
  // is returned.
  return static_cast<bool>(out.flush());
}

// The root must already exist and the home must not: mkdir fails on an existing directory, which
// ends the program with status 1. The || order makes the home before its config directory and that
// before the descriptor. The returned path ends in a slash, and callers append to it directly.
std::string makeHome(const std::string& root, const char* name) {
  const std::string home = root + "/" + name + "/";
  if (::mkdir(home.c_str(), 0755) != 0 || ::mkdir((home + "config").c_str(), 0755) != 0 ||
      !writeAll(home + "config/ux_dd_010000.xml", kDescriptor)) {
    std::perror(home.c_str());
    std::exit(1);
  }
  return home;
}

// The value is captured by copy because the returned function runs after this call has ended.
// Returning true lets the change go ahead, whereas the lambda in main that returns false gets
// Declined.
AgentContext::Change setPort(const std::string& value) {
  return [value](AgentConfig& config) {
    InstanceConfig* instance = config.createInstance("");
    // Looks for the section before adding one, so setting the same port twice leaves the
    // configuration as it was and can be reported as Unchanged.
    ConfigSection* db = instance->getSection(String("db"), String());
    if (db == nullptr) db = instance->addSection("db");
    db->writeEntry("PORT", String(value.c_str()));
    return true;
  };
}

// A new inode number gives away a file replaced by rename, and the modification time gives away
// one rewritten in place. Nanoseconds are compared too, since two writes can fall within the same
// second.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Counts hidden files as well, leaving out only the two directory links. A directory that cannot
// be opened counts as 0.
unsigned entriesIn(const std::string& directory) {
  unsigned n = 0;
  if (DIR* d = ::opendir(directory.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") n++;
    ::closedir(d);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: deployer WORK_DIR\n");
    return 2;
  }
  ::unsetenv("MORVEXHOME");
  TRC1_SetFlags(0);
  const std::string a = makeHome(argv[1], "a"), b = makeHome(argv[1], "b");

  AgentContext agent(a.c_str(), "ux", String());
  const std::string file = agent.configFilePath().c_str().get();
  check(agent.isInstalled(), "an agent with a descriptor is installed");
  check(agent.isSecret("db", "PASS") && !agent.isSecret("db", "PORT"),
        "PASS is secret, PORT is not");

  check(agent.change(setPort("80")).status == ChangeStatus::Changed, "a new value is Changed");
  struct stat before, after;
  check(::stat(file.c_str(), &before) == 0, "the change made " + file);
  check(agent.change(setPort("80")).status == ChangeStatus::Unchanged, "a repeat is Unchanged");
  check(::stat(file.c_str(), &after) == 0 && sameFile(before, after),
        "a repeat leaves the file untouched (inode and mtime)");

  // Taken after the repeat and compared once both the refused and the declined change have run, so
  // one comparison covers both.
  const std::string saved = readAll(file);
  ChangeResult refused = agent.change(setPort("eighty"));
  // The size is tested first because added[0] is read only if there is a finding.
  check(refused.status == ChangeStatus::Refused && refused.added.getSize() == 1 &&
            std::string(refused.added[0].code) == "not-numeric",
        "a value the metadata refuses is Refused with the finding it adds: " +
            std::string(refused.added.getSize() ? refused.added[0].toString().c_str().get() : ""));
  ChangeResult declined = agent.change([](AgentConfig&) { return false; });
  check(declined.status == ChangeStatus::Declined, "a change that says no is Declined");
  check(readAll(file) == saved, "neither wrote anything");

  const std::string config = a + "config";
  // Counted before the attempt on zz, which has no descriptor here, so any leftover file in the
  // directory would show as a higher count.
  const unsigned held = entriesIn(config);
  ChangeResult absent = AgentContext(a.c_str(), "zz", String()).change(setPort("1"));
  check(absent.status == ChangeStatus::Failed && absent.error.code == ErrorCode::NotInstalled,
        "an agent that is not installed fails with NotInstalled");
  check(entriesIn(config) == held, "and nothing was created for it");

  AgentContext other(b.c_str(), "ux", String());
  const std::string damagedFile = other.configFilePath().c_str().get();
  writeAll(damagedFile,
           "INSTANCE= [\n\tSECTION=db [ { PORT=1 }  ]\n\tSECTION=db [ { PORT }  ]\n]\n");
  ChangeResult damaged = other.change(setPort("3"));
  check(damaged.status == ChangeStatus::Failed && damaged.error.code == ErrorCode::NotAStream &&
            damaged.error.path.utf8() == damagedFile && damaged.error.line == 3 &&
            damaged.error.column == 15,
        "a damaged file fails with NotAStream, its path, line " +
            std::to_string(damaged.error.line) + " and column " +
            std::to_string(damaged.error.column));

  AgentConfig read;
  check(!ConfigParser::parseConfigFromFile((a + "config/missing.cfg").c_str(), &read) &&
            lastErrorInfo().code == ErrorCode::NoSuchFile,
        "lastErrorInfo() after reading a missing file: NoSuchFile");
  // The file is still damaged because the failed change did not rewrite it. The && order matters:
  // the parse has to run before lastErrorInfo() is asked about it.
  check(!ConfigParser::parseConfigFromFile(damagedFile.c_str(), &read) &&
            lastErrorInfo().code == ErrorCode::NotAStream && lastErrorInfo().line == 3 &&
            lastErrorInfo().column == 15,
        "lastErrorInfo() after reading the damaged file: NotAStream at line 3");

  // Two homes, one thread each, many changes each: every one saved, each in its own home.
  ::unlink(damagedFile.c_str());
  // Each thread adds to its own element, and main reads both only after the joins, so no lock is
  // needed.
  unsigned changed[2] = {0, 0};
  // Captures by reference, so both threads must be joined before main's locals go away. Thread 0
  // writes ports 0 to 39 and thread 1 writes 1000 to 1039. Each value differs from the one before
  // it, and home a starts from 80, so all 40 changes should count as Changed.
  auto serve = [&](int which) {
    AgentContext ctx((which ? b : a).c_str(), "ux", String());
    for (int i = 0; i < 40; i++)
      if (ctx.change(setPort(std::to_string(which * 1000 + i))).status == ChangeStatus::Changed)
        changed[which]++;
  };
  std::thread first(serve, 0), second(serve, 1);
  first.join();
  second.join();
  // The blank after the number makes the match exact: "PORT=39 " would not match PORT=390, nor the
  // other home's PORT=1039.
  check(changed[0] == 40 && changed[1] == 40 &&
            readAll(file).find("PORT=39 ") != std::string::npos &&
            readAll(damagedFile).find("PORT=1039 ") != std::string::npos,
        "two homes from two threads: 40 changes each, each home with its own last value");
  return failures ? 1 : 0;
}
