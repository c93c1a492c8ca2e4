// A second reader of the config data stream, written for plainness rather than speed: each step
// of the parser done literally on copies of the text (find with escapes, substr, trim,
// removeEscapes), with the trace records the parser is expected to write. The tests and the fuzz
// target hold the parser to it on any text.
#ifndef ZAVAGT_TESTS_CDS_REFERENCE_H
#define ZAVAGT_TESTS_CDS_REFERENCE_H

#include <string>
#include <vector>

#include "acfg.h"
#include "zav.h"

namespace reference {

// One trace record: an entry (kind 0) or exit (kind 2) event of the named operation, or a text
// line (kind -1) written under it.
struct TraceRecord {
  std::string name;
  int kind;
  std::string text;
  bool operator==(const TraceRecord& o) const {
    return name == o.name && kind == o.kind && text == o.text;
  }
};

typedef std::vector<TraceRecord> Trace;

// What the steps leave behind: the trace records they would write with entry/exit events,
// detail and error lines all on, and where the last step called from outside failed (-1: it did
// not), as getErrorPosition reports it.
struct Outcome {
  Trace trace;
  int errorAt = -1;
};

// The parser's steps, each as its operation of ConfigDataStreamParser describes it.
bool parse(const ZAV::String& text, ZAV::AgentConfig& config, Outcome& out);
bool buildInstance(const ZAV::String& block, ZAV::AgentConfig& config, Outcome& out);
bool buildSection(const ZAV::String& block, ZAV::ConfigBase* target, Outcome& out);
bool parseKeyValPairs(const ZAV::String& text, ZAV::ConfigSection* section, Outcome& out);
int findEndOfBlock(const ZAV::String& text, int start, Outcome& out);

}  // namespace reference

#endif  // ZAVAGT_TESTS_CDS_REFERENCE_H
