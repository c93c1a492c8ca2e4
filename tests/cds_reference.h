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

// The parser's steps, each as its operation of ConfigDataStreamParser describes it; what each
// would trace with entry/exit events, detail and error lines all on is appended to trace.
bool parse(const ZAV::String& text, ZAV::AgentConfig& config, Trace& trace);
bool buildInstance(const ZAV::String& block, ZAV::AgentConfig& config, Trace& trace);
bool buildSection(const ZAV::String& block, ZAV::ConfigBase* target, Trace& trace);
bool parseKeyValPairs(const ZAV::String& text, ZAV::ConfigSection* section, Trace& trace);
int findEndOfBlock(const ZAV::String& text, int start, Trace& trace);

}  // namespace reference

#endif  // ZAVAGT_TESTS_CDS_REFERENCE_H
