// Shared test helpers: a temporary directory removed with everything in it, a capture of the
// trace records, a scoped environment variable, and small file helpers.
#ifndef ZAVAGT_TESTUTIL_H
#define ZAVAGT_TESTUTIL_H

#include <mutex>
#include <string>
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
