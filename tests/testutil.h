// Shared test helpers: a temporary directory removed with everything in it, a capture of the
// trace records, a scoped environment variable and working directory, an install home with
// stand-in tools that note how they were run, and small file helpers. Each helper owns what it
// makes and undoes it on destruction.
#ifndef ZAVAGT_TESTUTIL_H
#define ZAVAGT_TESTUTIL_H

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "acfg.h"
#include "vtb.h"

namespace testutil {

// A fresh directory under $TMPDIR (else /tmp), removed recursively on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The directory, without a trailing '/'.
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct Record {
  std::string name;
  int kind;  // 0 entry, 2 exit, -1 a text line
  unsigned classWord;
  std::string text;
};

// Routes trace records into memory and sets the flag word while it lives; restores the default
// sink and the previous flag word afterwards.
class TraceCapture {
 public:
  explicit TraceCapture(unsigned flags = TRC1_FLOW | TRC1_DETAIL | TRC1_ERROR);
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::vector<Record> records() const;
  // The texts of the TRC1_Printf lines, in order.
  std::vector<std::string> lines() const;
  // Whether some text line equals text exactly.
  bool hasLine(const std::string& text) const;
  // Event records of the given traced name and kind.
  int countEvents(const std::string& name, int kind) const;
  void clear();

 private:
  static void sink(const TRC1_Record* record, void* context);
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  unsigned previous_;
};

// The text lines that begin with prefix, in order.
std::vector<std::string> linesStartingWith(const TraceCapture& trace, const std::string& prefix);

// Checks that each name wrote an entry event, as many exit events, and only records with the
// class word given for it.
void expectTracedNames(const TraceCapture& trace,
                       const std::map<std::string, unsigned>& classWords);

// Sets (or, with a null value, unsets) an environment variable while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

// Changes the working directory while it lives.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string old_;
};

// The names of the stand-in tools the library runs from an install home's bin/.
inline constexpr char kConfigTool[] = "MorvexConfig";
inline constexpr char kProductTool[] = "prodq";

// What a stand-in tool does once it has noted its run.
struct StandIn {
  StandIn(std::string output_ = "", int status_ = 0, std::string errors_ = "", int mode_ = 0755)
      : output(std::move(output_)), status(status_), errors(std::move(errors_)), mode(mode_) {}
  std::string output;  // written to standard output as it stands
  int status;          // the exit status
  std::string errors;  // written to standard error
  int mode;            // the file's permission bits: without an execute bit it cannot be run
};

// The arguments of each run of a stand-in tool, in order.
typedef std::vector<std::vector<std::string>> Runs;

// An install home <root>/<name> with bin/ and config/, named by MORVEXHOME while it lives, and a
// temporary directory of its own, <root>/<tmpName>, named by TMPDIR; ZAVT_MARK names the marker
// file <root>/injected, which a hostile text can create without writing a '/'. The variables are
// restored and the root removed on destruction. Stand-in tools note their runs under the root,
// beside the home, so that nothing they write shows inside it. The home, bin/ and config/ are
// made 0755 and the root is mkdtemp's 0700, all root's when the tests run as root, under the
// sticky /tmp (or $TMPDIR): a chain through which root may run the stand-in tools.
class InstallHome {
 public:
  explicit InstallHome(const std::string& name = "home", const std::string& tmpName = "tmp");
  InstallHome(const InstallHome&) = delete;
  InstallHome& operator=(const InstallHome&) = delete;

  // As the library gives it, with its trailing '/'.
  const std::string& home() const { return home_; }
  // home() + relative
  std::string file(const std::string& relative) const { return home_ + relative; }
  std::string configDir() const { return home_ + "config/"; }
  // config/<host>_<productCode>[_<suffix>].cfg
  std::string configFile(const std::string& productCode, const std::string& suffix = "") const;
  // The directory holding the home and the temporary directory, without a trailing '/'.
  const std::string& root() const { return root_.path(); }
  const std::string& tmp() const { return tmp_; }
  bool injected() const;

  // Writes a file under the home, with the directories leading to it; returns its path.
  std::string writeFile(const std::string& relative, const std::string& content,
                        int mode = 0644) const;

  // Writes bin/<name> as a stand-in tool. On each run it notes its arguments and, when an
  // argument follows -p and names a file, that file's content and permission bits; then it does
  // what standIn says. Writing it again changes what later runs do.
  void writeTool(const std::string& name, const StandIn& standIn = StandIn()) const;
  std::string toolPath(const std::string& name) const { return home_ + "bin/" + name; }
  bool ran(const std::string& name) const;
  Runs runs(const std::string& name) const;
  // The file given after -p in the last run that had one, as the tool found it, and its
  // permission bits in octal with a line end ("600\n").
  std::string settingsSeen(const std::string& name) const;
  std::string settingsModeSeen(const std::string& name) const;
  // Forgets the runs so far.
  void forgetRuns(const std::string& name) const;

 private:
  std::string record(const std::string& name, const std::string& what) const;

  TempDir root_;
  std::string home_;
  std::string tmp_;
  ScopedEnv morvexHome_;
  ScopedEnv tmpDir_;
  ScopedEnv marker_;
};

// One way an agent user (nobody) could change what root runs as the stand-in tool bin/<name> of
// an install home written with writeTool: make changes the home, and refusal is the error line
// root then writes instead of running it.
struct UntrustedTool {
  std::string what;
  std::function<void(const InstallHome& h, const std::string& name)> make;
  std::function<std::string(const InstallHome& h, const std::string& name)> refusal;
};

// The tool owned by the agent user, writable by its group, in a bin directory the agent user
// owns, and reached through the agent user's link. Empty when the tests do not run as root or
// there is no user nobody: only root refuses.
std::vector<UntrustedTool> untrustedTools();

// A configuration written as data, for building one in a line and comparing two.
struct Sec {
  std::string name;
  std::string id;
  std::vector<std::pair<std::string, std::string>> entries;
};
struct Inst {
  std::string name;
  std::vector<Sec> sections;
};
std::string text(const ZAV::String& s);
// The entries of a section or of a map, by key.
typedef std::map<std::string, std::string> Entries;
Entries entriesOf(const ZAV::ConfigSection& section);
Entries entriesOf(const ZAV::StrStrMap& map);
// Adds the instances, sections and entries to config.
void fill(ZAV::AgentConfig& config, const std::vector<Inst>& instances);
// One line per instance ("I:name") and per section ("S:name|id|key=value|..."), in model order.
std::string dump(const ZAV::AgentConfig& config);

void writeFile(const std::string& path, const std::string& content, int mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
void makeDirs(const std::string& path);

}  // namespace testutil

#endif  // ZAVAGT_TESTUTIL_H
