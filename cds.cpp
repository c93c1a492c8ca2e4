// The config data stream parser: ConfigDataStreamParser's operations and the steps behind them,
// each step a function of this file working on a part [begin, end) of one text, so that no block
// is copied. The scanners they share with the writers are in internal/cdsscan.h, with the rules
// the fast paths rest on.
//
// Two paths read a whole stream, and they stay two. The steps (getInstanceStrings first, over the
// whole text, then buildInstance for each block it found) are what the format describes, and what
// the entry and exit events and the detail lines follow: every instance block's end is found, and
// its findEndOfBlock events written, before the first buildInstance event, and "Parsing string %s"
// quotes a whole block before its first section is read. The one pass (parseInOnePass) finds each
// instance block's end while it reads the block's sections, so those events and lines cannot come
// from it in that order without keeping a record of every step and writing it out afterwards,
// which would cost the untraced parse a test and a store per section; and it reads a text in one
// pass only because it may throw away everything it built (a later block without its end makes
// the parse build nothing), which is why it is taken for an empty configuration alone. So parse
// takes the one pass when nothing is traced but error lines and the configuration is empty, and
// the steps otherwise. What differs is only the driver of the sections: both read a section with
// the same scan (scanEntries), add it with the same function (addScannedSection), build its
// entries with the same EntryBuilder and write their error lines with the same functions.
// tests/cds_test.cpp and fuzz/fuzz_cds.cpp hold both to one plain reader of the steps
// (tests/cds_reference.cpp): the same result, configuration, error position and trace records.
//
// Every step reads 16-bit characters (parse, on the String) or UTF-8 bytes (parseBytes, on a
// file's bytes, so that a reader holds no 16-bit copy of the whole text), one template for both:
// positions are then byte offsets, turned into characters only where one is reported, and keys,
// values and headers beyond ASCII are decoded one run at a time as String's conversion decodes
// them. tests/cds_test.cpp and fuzz/fuzz_cds.cpp hold parseBytes to parse on the same input.
#include "cds.h"

#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/cdsread.h"
#include "internal/cdsscan.h"
#include "internal/entries.h"
#include "internal/model.h"
#include "internal/trace.h"

ZAV_TRACE_UNIT()

namespace ZAV {

namespace {

using namespace cdsscan;

// The traced names of parse and its steps.
constexpr char kTraceParse[] = "ConfigDataStreamParser::parse";
constexpr char kTraceInstanceStrings[] = "ConfigDataStreamParser::getInstanceStrings";
constexpr char kTraceBuildInstance[] = "ConfigDataStreamParser::buildInstance";
constexpr char kTraceBuildSection[] = "ConfigDataStreamParser::buildSection";
constexpr char kTraceKeyValPairs[] = "ConfigDataStreamParser::parseKeyValPairs";
constexpr char kTraceEndOfBlock[] = "ConfigDataStreamParser::findEndOfBlock";

const unsigned kInstanceKeywordLength = 9;
const unsigned kSectionKeywordLength = 8;

// The keywords in the text's own characters (the argument gives only the type).
const XMLCh* instanceKeyword(const XMLCh*) { return u"INSTANCE="; }
const XMLCh* sectionKeyword(const XMLCh*) { return u"SECTION="; }
const unsigned char* instanceKeyword(const unsigned char*) {
  return reinterpret_cast<const unsigned char*>("INSTANCE=");
}
const unsigned char* sectionKeyword(const unsigned char*) {
  return reinterpret_cast<const unsigned char*>("SECTION=");
}

// The rules of String's conversion from UTF-8 (include/zav.h), over n bytes that start and end
// on a character: each character's units go to out, one or two (a pair beyond U+FFFF); a byte
// that is no part of valid UTF-8 becomes U+DC00 + byte.
template <class Out>
void decodeEach(const unsigned char* p, std::size_t n, Out out) {
  const unsigned char* const end = p + n;
  while (p < end) {
    unsigned b = *p;
    if (b < 0x80) {
      out(static_cast<XMLCh>(b));
      ++p;
      continue;
    }
    char32_t cp;
    p += decodeUtf8Sequence(p, end, cp);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out(static_cast<XMLCh>(0xD800 + (cp >> 10)));
      out(static_cast<XMLCh>(0xDC00 + (cp & 0x3FF)));
    } else {
      out(static_cast<XMLCh>(cp));
    }
  }
}

// The units String's conversion makes of the n bytes at p.
unsigned unitsOf(const unsigned char* p, std::size_t n) {
  unsigned units = 0;
  decodeEach(p, n, [&units](XMLCh) { units++; });
  return units;
}

// The characters of a run of bytes, decoded into buf, then without their escapes.
Piece<XMLCh> decoded(Piece<unsigned char> run, std::vector<XMLCh>& buf) {
  if (buf.size() < run.units) buf.resize(run.units);
  XMLCh* d = buf.data();
  // Mostly ASCII: widened as it is, up to the first byte beyond it.
  std::uint32_t ascii = 0;
  while (ascii < run.units && run.at[ascii] < 0x80) *d++ = run.at[ascii++];
  decodeEach(run.at + ascii, run.units - ascii, [&d](XMLCh c) { *d++ = c; });
  XMLCh* end = d;
  if (run.escaped) {
    d = buf.data();
    for (const XMLCh* q = buf.data(); q < end; q++) {
      if (*q == kEscape && ++q == end) break;
      *d++ = *q;
    }
  }
  return Piece<XMLCh>{buf.data(), static_cast<std::uint32_t>(d - buf.data()), false, true};
}

// runOf for a run that holds escapes or characters beyond ASCII, kept out of line so that the
// common run's test stays in the scan's loop.
__attribute__((noinline)) Run cleanedRunOf(Piece<unsigned char> run,
                                           std::vector<unsigned char>& bytes,
                                           std::vector<XMLCh>& wide) {
  if (!run.high) {
    if (bytes.size() < run.units) bytes.resize(run.units);
    unsigned char* d = bytes.data();
    for (const unsigned char *q = run.at, *end = q + run.units; q < end; q++) {
      if (*q == kEscape && ++q == end) break;
      *d++ = *q;
    }
    return Run{bytes.data(), static_cast<std::uint32_t>(d - bytes.data()), false};
  }
  Piece<XMLCh> units = decoded(run, wide);
  return Run::of(units.at, units.units);
}

// A key or value read from UTF-8 bytes as the model keeps it: when they are ASCII (as the scan
// found), the bytes themselves (one a character), without their escapes in bytes (no character
// beyond ASCII can form around a removed one); else its characters, decoded into wide.
inline Run runOf(Piece<unsigned char> run, std::vector<unsigned char>& bytes,
                 std::vector<XMLCh>& wide) {
  if (!run.high && !run.escaped) return Run{run.at, run.units, false};
  return cleanedRunOf(run, bytes, wide);
}

// What one parse keeps from section to section: the entries of the section being read, the
// unescaped key, value and header at hand, and the names and IDs of recent sections, which the
// sections that repeat them share.
template <class Ch>
struct ParseState {
  EntryBuilder entries;
  ScanBuffers<Ch> buffers;
  std::vector<Ch> header;
  std::vector<XMLCh> wideHeader, wideKey, wideValue;  // decoded from bytes
  String names[64];
};

// The first failure the one pass met while it built, written out only once the rest of the text
// is known to hold no instance block without its end (which would make the parse build nothing
// and say only that).
struct OnePassFailure {
  enum Kind { kNone, kSectionWithoutEnd, kSectionName, kEntries } kind = kNone;
  unsigned at = 0;     // the section's keyword
  unsigned end = 0;    // the end of the text the line quotes
  unsigned begin = 0;  // the start of the entries' text
  SectionScan::Failure entries = SectionScan::kNone;
  unsigned position = 0;  // what getErrorPosition reports
};

// One call of parse or of a public step: the text it reads (the parser's own, or the step's
// argument; 16-bit characters or UTF-8 bytes), where it reports that text went wrong (an index
// into it), and what it keeps from section to section.
template <class Ch>
struct Parse {
  Parse(const Ch* read, unsigned units, unsigned& errorPosition)
      : p(read),
        length(units),
        n(units > static_cast<unsigned>(INT_MAX) ? static_cast<unsigned>(INT_MAX) : units),
        errorAt(errorPosition) {}
  const Ch* p;
  unsigned length;  // the whole text's
  unsigned n;       // what the steps read: positions are handed out as int
  unsigned& errorAt;
  ParseState<Ch> state;
  OnePassFailure failure;  // the one pass's only
  // Told of the text the one pass has built and will not read again, while it meets no failure;
  // then the failure is not reported but left to a parse of the whole text (again).
  ReadPast* past = nullptr;
  unsigned toldUpTo = 0;
  bool again = false;
};

template <class Ch>
void tellPast(Parse<Ch>& ps, unsigned at) {
  if (!ps.past || ps.failure.kind != OnePassFailure::kNone || at - ps.toldUpTo < ps.past->step)
    return;
  ps.past->upTo(at * sizeof(Ch));
  ps.toldUpTo = at;
}

Parse<XMLCh> parseOf(const String& text, unsigned& errorPosition) {
  return Parse<XMLCh>(text.data(), text.length(), errorPosition);
}

// The UTF-8 text of a part, for a line: String's bytes for its characters are the file's own.
std::string quoted(const XMLCh* p, unsigned begin, unsigned end) {
  return String(p + begin, end - begin).utf8();
}
std::string quoted(const unsigned char* p, unsigned begin, unsigned end) {
  return std::string(reinterpret_cast<const char*>(p) + begin, end - begin);
}

String cleanedIn(const XMLCh* p, unsigned from, unsigned to) {
  String out(p + from, to - from);
  out.trim();
  out.removeEscapes(kEscape);
  return out;
}

String cleanedIn(const unsigned char* p, unsigned from, unsigned to) {
  String out(reinterpret_cast<const char*>(p) + from, to - from);
  out.trim();
  out.removeEscapes(kEscape);
  return out;
}

// The error lines, each written by one function on behalf of the traced step trc, whichever path
// met the failure.
void blockWithoutEndLine(const TraceScope& trc) { ZAV_ERROR("Couldn't find end of block"); }

template <class Ch>
void instanceWithoutEndLine(const TraceScope& trc, const Ch* p, unsigned at, unsigned length) {
  ZAV_ERROR("Could not find end of INSTANCE: %s", quoted(p, at, length).c_str());
}

template <class Ch>
void noInstancesLine(const TraceScope& trc, const Ch* p, unsigned length) {
  ZAV_ERROR("No instances found in data stream: %s", quoted(p, 0, length).c_str());
}

template <class Ch>
void instanceNameLine(const TraceScope& trc, const Ch* p, unsigned begin, unsigned end) {
  ZAV_ERROR("Error getting instance name from: %s", quoted(p, begin, end).c_str());
}

template <class Ch>
void sectionWithoutEndLine(const TraceScope& trc, const Ch* p, unsigned at, unsigned end) {
  ZAV_ERROR("Could not find end of SECTION: %s", quoted(p, at, end).c_str());
}

template <class Ch>
void sectionNameLine(const TraceScope& trc, const Ch* p, unsigned begin, unsigned end) {
  ZAV_ERROR("Error finding section name from: %s", quoted(p, begin, end).c_str());
}

template <class Ch>
void entriesLine(const TraceScope& trc, SectionScan::Failure failure, const Ch* p, unsigned begin,
                 unsigned end) {
  if (failure == SectionScan::kMalformed)
    ZAV_ERROR("key/value string malformed: %s", quoted(p, begin, end).c_str());
  else
    ZAV_ERROR("key was blank for: %s", quoted(p, begin, end).c_str());
}

// The one pass's failures, each written under the step that meets it on the other path.
void reportBlockWithoutEnd() {
  ZAV_TRACE(kTraceEndOfBlock, TRACE_INTERNAL);
  blockWithoutEndLine(trc);
}

template <class Ch>
void reportInstanceWithoutEnd(const Ch* p, unsigned at, unsigned length) {
  ZAV_TRACE(kTraceInstanceStrings, TRACE_INTERNAL);
  instanceWithoutEndLine(trc, p, at, length);
}

template <class Ch>
void reportSectionWithoutEnd(const Ch* p, unsigned at, unsigned end) {
  ZAV_TRACE(kTraceBuildInstance, TRACE_INTERNAL);
  sectionWithoutEndLine(trc, p, at, end);
}

template <class Ch>
void reportSectionName(const Ch* p, unsigned at, unsigned end) {
  ZAV_TRACE(kTraceBuildSection, TRACE_INTERNAL);
  sectionNameLine(trc, p, at, end);
}

template <class Ch>
void reportEntries(SectionScan::Failure failure, const Ch* p, unsigned begin, unsigned end) {
  ZAV_TRACE(kTraceKeyValPairs, TRACE_INTERNAL);
  entriesLine(trc, failure, p, begin, end);
}

// Where the parse puts a new section's entries: its block, built whole.
struct BuildEntries {
  EntryBuilder& builder;
  void operator()(Piece<XMLCh> key, Piece<XMLCh> value) {
    builder.add(key.at, key.units, value.at, value.units);
  }
};

// The same from UTF-8 bytes: each key and value as the model keeps it (runOf), unescaped into
// the scan's buffers, which cleanRun leaves to them over bytes.
struct BuildEntriesFromBytes {
  EntryBuilder& builder;
  ParseState<unsigned char>& st;
  void operator()(Piece<unsigned char> k, Piece<unsigned char> v) {
    builder.add(runOf(k, st.buffers.key, st.wideKey), runOf(v, st.buffers.value, st.wideValue));
  }
};

BuildEntries sinkOf(ParseState<XMLCh>& st) { return BuildEntries{st.entries}; }
BuildEntriesFromBytes sinkOf(ParseState<unsigned char>& st) {
  return BuildEntriesFromBytes{st.entries, st};
}

// Where parseKeyValPairs puts entries: into a section that may have some already.
struct WriteEntries {
  ConfigSection& section;
  void operator()(Piece<XMLCh> key, Piece<XMLCh> value) {
    putEntry(SectionEntries::ownerOf(section), Run::of(key.at, key.units),
             entryHash(key.at, key.units), Run::of(value.at, value.units));
  }
};

// The String for a section's name or ID: the one a recent section had when the text is the same.
template <class Ch>
String sharedName(ParseState<Ch>& st, const XMLCh* p, std::size_t n) {
  if (n == 0) return String();
  String& slot = st.names[entryHash(p, n) & 63];
  if (slot.length() != n || std::memcmp(slot.data(), p, n * sizeof(XMLCh)) != 0)
    slot = String(p, n);
  return slot;
}

// Appends the section whose keyword is at `at` and whose header ends at the bracket: the header
// between "SECTION=" and the bracket, trimmed and unescaped as a whole, then split at its first
// colon into name and ID.
Piece<XMLCh> widened(Piece<XMLCh> header, ParseState<XMLCh>&) { return header; }
Piece<XMLCh> widened(Piece<unsigned char> header, ParseState<unsigned char>& state) {
  return decoded(header, state.wideHeader);
}

template <class Ch>
ConfigSection* addScannedSection(const Ch* p, unsigned at, unsigned bracket, ConfigBase* target,
                                 ParseState<Ch>& state, EntryArena& arena) {
  unsigned from = at + kSectionKeywordLength;
  Piece<XMLCh> header =
      widened(cleanRun(p, from, bracket, hasEscape(p, from, bracket), state.header), state);
  const XMLCh* h = header.at;
  std::uint32_t colon = 0;
  while (colon < header.units && h[colon] != u':') colon++;
  ConfigSection* section = SectionEntries::addSection(*target, arena, sharedName(state, h, colon));
  if (colon + 1 < header.units)
    section->setID(sharedName(state, h + colon + 1, header.units - colon - 1));
  return section;
}

// The length of a text as the steps read it: positions are handed out as int.
unsigned readable(const String& text) {
  unsigned n = text.length();
  return n > static_cast<unsigned>(INT_MAX) ? static_cast<unsigned>(INT_MAX) : n;
}

template <class Ch>
bool nameIn(const Ch* p, unsigned begin, unsigned end, unsigned* bracket, String& name) {
  unsigned equals = findIn(p, begin, end, u'=', begin);
  unsigned open = equals == NPOS ? NPOS : findIn(p, begin, end, u'[', equals);
  if (bracket) *bracket = open;
  if (equals == NPOS || open == NPOS) return false;
  name = cleanedIn(p, equals + 1, open);
  return true;
}

template <class Ch>
int findEndOfBlockIn(const Ch* p, unsigned begin, unsigned end, unsigned start) {
  ZAV_TRACE(kTraceEndOfBlock, TRACE_INTERNAL);
  int at = endOfBlockIn(p, begin, end, start);
  if (at < 0) blockWithoutEndLine(trc);
  return at;
}

// findEndOfBlock's events and line for a section block whose end the scan of its entries found.
int sectionEnd(unsigned close) {
  ZAV_TRACE(kTraceEndOfBlock, TRACE_INTERNAL);
  if (close == NPOS || close > static_cast<unsigned>(INT_MAX)) {
    blockWithoutEndLine(trc);
    return -1;
  }
  return static_cast<int>(close);
}

template <class Ch>
bool instanceRanges(Parse<Ch>& ps, std::vector<std::pair<unsigned, unsigned>>& blocks) {
  ZAV_TRACE(kTraceInstanceStrings, TRACE_INTERNAL);
  const Ch* p = ps.p;
  unsigned n = ps.n;
  bool found = false;
  unsigned from = 0;
  for (;;) {
    unsigned at = findKeyword(p, from, n, instanceKeyword(p), kInstanceKeywordLength);
    if (at == NPOS) break;
    int end = findEndOfBlockIn(p, 0, n, at);
    if (end < 0) {
      instanceWithoutEndLine(trc, p, at, ps.length);
      ps.errorAt = at;
      found = false;
      break;
    }
    unsigned close = static_cast<unsigned>(end);
    blocks.emplace_back(at, close + 1);
    found = true;
    from = close;
  }
  if (!found && ps.errorAt == NPOS) ps.errorAt = n;
  return found;
}

bool keyValPairsIn(Parse<XMLCh>& ps, unsigned begin, unsigned end, ConfigSection* section) {
  ZAV_TRACE(kTraceKeyValPairs, TRACE_INTERNAL);
  if (!section) return false;
  SectionScan scan;
  WriteEntries sink{*section};
  scanEntries<false>(ps.p, begin, end, ps.state.buffers, sink, scan);
  if (scan.failure != SectionScan::kNone) {
    entriesLine(trc, scan.failure, ps.p, begin, end);
    ps.errorAt = scan.failedAt;
    return false;
  }
  return true;
}

bool buildSectionIn(Parse<XMLCh>& ps, unsigned begin, unsigned end, ConfigBase* target) {
  ZAV_TRACE(kTraceBuildSection, TRACE_INTERNAL);
  if (!target) return false;
  unsigned bracket = NPOS;
  String name;
  if (!nameIn(ps.p, begin, end, &bracket, name)) {
    sectionNameLine(trc, ps.p, begin, end);
    ps.errorAt = begin;
    return false;
  }
  String id;
  unsigned colon = name.find(':', 0);
  if (colon != NPOS) {
    id = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  ConfigSection* section = target->addSection(name);
  if (!id.empty()) section->setID(id);
  return keyValPairsIn(ps, bracket + 1, end, section);
}

// parseKeyValPairs for entries that the scan of their section block has read already.
template <class Ch>
bool scannedEntries(Parse<Ch>& ps, unsigned begin, unsigned end, ConfigSection* section,
                    const SectionScan& scan, EntryArena& arena) {
  ZAV_TRACE(kTraceKeyValPairs, TRACE_INTERNAL);
  SectionEntries::ownerOf(*section) = ps.state.entries.finish(&arena);
  if (scan.failure != SectionScan::kNone) {
    entriesLine(trc, scan.failure, ps.p, begin, end);
    ps.errorAt = scan.failedAt;
    return false;
  }
  return true;
}

// buildSection for a section block already scanned.
template <class Ch>
bool buildScannedSection(Parse<Ch>& ps, unsigned begin, unsigned end, ConfigBase* target,
                         const SectionScan& scan, EntryArena& arena) {
  ZAV_TRACE(kTraceBuildSection, TRACE_INTERNAL);
  if (scan.bracket == NPOS) {
    ps.state.entries.discard();
    sectionNameLine(trc, ps.p, begin, end);
    ps.errorAt = begin;
    return false;
  }
  ConfigSection* section = addScannedSection(ps.p, begin, scan.bracket, target, ps.state, arena);
  return scannedEntries(ps, scan.bracket + 1, end, section, scan, arena);
}

template <class Ch>
bool buildInstanceIn(Parse<Ch>& ps, unsigned begin, unsigned end, AgentConfig& config) {
  ZAV_TRACE(kTraceBuildInstance, TRACE_INTERNAL);
  const Ch* p = ps.p;
  ZAV_DETAIL("Parsing string %s", quoted(p, begin, end).c_str());
  String name;
  if (!nameIn(p, begin, end, nullptr, name)) {
    instanceNameLine(trc, p, begin, end);
    ps.errorAt = begin;
    return false;
  }
  InstanceConfig* instance = config.createInstance(name);
  unsigned from = begin;
  for (;;) {
    unsigned at = findKeyword(p, from, end, sectionKeyword(p), kSectionKeywordLength);
    if (at == NPOS) return true;
    // One pass over the section block finds its end and reads its entries on the way; they
    // become a section only once the block is known to end.
    SectionScan scan;
    auto sink = sinkOf(ps.state);
    scanEntries<true>(p, at + kSectionKeywordLength, end, ps.state.buffers, sink, scan);
    int close = sectionEnd(scan.close);
    if (close < 0) {
      ps.state.entries.discard();
      sectionWithoutEndLine(trc, p, at, end);
      ps.errorAt = at;
      return false;
    }
    if (!buildScannedSection(ps, at, static_cast<unsigned>(close) + 1, instance, scan,
                             SectionEntries::arenaOf(config)))
      return false;
    from = static_cast<unsigned>(close);
  }
}

// Builds the instance block whose keyword is at `at` and reads on to its end: the closing
// bracket's position, or NPOS when the text ends first. The first failure stops the building
// (and is kept in ps.failure); the brackets are counted on to the block's end all the same. Kept
// out of line: inlined into parse, its loop shares the registers with parse's and takes about 4 %
// more instructions.
template <class Ch>
__attribute__((noinline)) unsigned instanceInOnePass(Parse<Ch>& ps, unsigned at, unsigned n,
                                                     AgentConfig& config, EntryArena& arena) {
  const Ch* p = ps.p;
  ParseState<Ch>& state = ps.state;
  OnePassFailure& failure = ps.failure;
  // The header's bracket lies before the block's end, if the block ends: the first bracket that
  // counts is an opening one that no escape makes literal.
  unsigned bracket = findIn(p, at, n, u'[', at + kInstanceKeywordLength - 1);
  if (bracket == NPOS) return NPOS;
  InstanceConfig* instance =
      config.createInstance(cleanedIn(p, at + kInstanceKeywordLength, bracket));
  InstanceCount count;
  unsigned end = NPOS;
  for (unsigned from = at;;) {
    unsigned keyword = nextSectionIn(p, from, n, count, end);
    if (keyword == NPOS) return end;
    SectionScan scan;
    auto sink = sinkOf(state);
    scanEntries<true, decltype(sink), true>(p, keyword + kSectionKeywordLength, n, state.buffers,
                                            sink, scan, &count);
    if (scan.close == NPOS) {
      state.entries.discard();
      if (scan.instanceEnd == NPOS) return NPOS;
      failure.kind = OnePassFailure::kSectionWithoutEnd;
      failure.at = keyword;
      failure.end = scan.instanceEnd + 1;
      failure.position = keyword;
      return scan.instanceEnd;
    }
    unsigned close = scan.close;
    if (scan.bracket == NPOS) {
      state.entries.discard();
      failure.kind = OnePassFailure::kSectionName;
      failure.at = keyword;
      failure.end = close + 1;
      failure.position = keyword;
    } else {
      ConfigSection* section = addScannedSection(p, keyword, scan.bracket, instance, state, arena);
      SectionEntries::ownerOf(*section) = state.entries.finish(&arena);
      if (scan.failure != SectionScan::kNone) {
        failure.kind = OnePassFailure::kEntries;
        failure.entries = scan.failure;
        failure.begin = scan.bracket + 1;
        failure.end = close + 1;
        failure.position = scan.failedAt;
      }
    }
    if (scan.instanceEnd != NPOS) return scan.instanceEnd;
    // Invariant 1 of internal/cdsscan.h: the count resumes after the section's closing bracket.
    if (failure.kind != OnePassFailure::kNone) return finishInstance(p, close + 1, n, count);
    from = close + 1;
    tellPast(ps, from);
  }
}

// The steps of parse in one pass over the text: each instance block's end is found as its sections
// are read, instead of by a first pass over the whole text. That pass decides whether anything is
// built at all, so what this one builds is taken out of config again when an instance block turns
// out not to end; and what went wrong while building is told only once that is known. 1 when
// every block parsed, 0 after a failure inside a block, -1 when no block is built.
template <class Ch>
int parseInOnePass(Parse<Ch>& ps, AgentConfig& config) {
  const Ch* p = ps.p;
  unsigned n = ps.n;
  EntryArena& arena = SectionEntries::arenaOf(config);
  OnePassFailure& failure = ps.failure;
  bool found = false;
  for (unsigned from = 0;;) {
    unsigned at = findKeyword(p, from, n, instanceKeyword(p), kInstanceKeywordLength);
    if (at == NPOS) break;
    unsigned end;
    if (failure.kind == OnePassFailure::kNone) {
      end = instanceInOnePass(ps, at, n, config, arena);
    } else {
      int e = endOfBlockIn(p, 0, n, at);
      end = e < 0 ? NPOS : static_cast<unsigned>(e);
    }
    if (end == NPOS) {
      SectionEntries::clear(config);
      if (ps.toldUpTo) {
        ps.again = true;
        return -1;
      }
      reportBlockWithoutEnd();
      reportInstanceWithoutEnd(p, at, ps.length);
      ps.errorAt = at;
      return -1;
    }
    found = true;
    from = end;
    tellPast(ps, from);
  }
  if (!found) {
    ps.errorAt = n;
    return -1;
  }
  if (failure.kind != OnePassFailure::kNone && ps.toldUpTo) {
    SectionEntries::clear(config);
    ps.again = true;
    return -1;
  }
  switch (failure.kind) {
    case OnePassFailure::kNone:
      return 1;
    case OnePassFailure::kSectionWithoutEnd:
      reportBlockWithoutEnd();
      reportSectionWithoutEnd(p, failure.at, failure.end);
      break;
    case OnePassFailure::kSectionName:
      reportSectionName(p, failure.at, failure.end);
      break;
    case OnePassFailure::kEntries:
      reportEntries(failure.entries, p, failure.begin, failure.end);
      break;
  }
  ps.errorAt = failure.position;
  return 0;
}

// What parse does after its entry event and detail line, for either kind of text.
template <class Ch>
bool parseWhole(const TraceScope& trc, Parse<Ch>& ps, AgentConfig& config) {
  // See the top of this file for why these are two paths.
  if (!trc.flow() && !trc.detail() && SectionEntries::isEmpty(config)) {
    int result = parseInOnePass(ps, config);
    if (result < 0 && !ps.again) noInstancesLine(trc, ps.p, ps.length);
    return result > 0;
  }
  std::vector<std::pair<unsigned, unsigned>> blocks;
  if (!instanceRanges(ps, blocks)) {
    noInstancesLine(trc, ps.p, ps.length);
    return false;
  }
  for (const auto& b : blocks)
    if (!buildInstanceIn(ps, b.first, b.second, config)) return false;
  return true;
}

}  // namespace

ConfigDataStreamParser::ConfigDataStreamParser(const String& text) : stream(text), errorAt(NPOS) {}

ConfigDataStreamParser::~ConfigDataStreamParser() {}

bool ConfigDataStreamParser::parse(AgentConfig& config) {
  ZAV_TRACE(kTraceParse, TRACE_API);
  ZAV_DETAIL("Parsing data stream: %s", (const char*)stream.c_str());
  errorAt = NPOS;
  Parse<XMLCh> ps = parseOf(stream, errorAt);
  return parseWhole(trc, ps, config);
}

bool ConfigDataStreamParser::parseBytes(const char* text, std::size_t length, AgentConfig& config,
                                        int& errorPosition) {
  // Untold, the parse never answers again.
  return parseBytesTelling(text, length, config, errorPosition, nullptr) == BytesParse::kParsed;
}

BytesParse parseBytesTelling(const char* text, std::size_t length, AgentConfig& config,
                             int& errorPosition, ReadPast* past) {
  errorPosition = -1;
  if (length > static_cast<std::size_t>(INT_MAX)) {
    // Beyond what a position can name in bytes, though not always in characters: the steps read
    // the characters, as the String entry does.
    ConfigDataStreamParser parser(String(text, length));
    bool ok = parser.parse(config);
    errorPosition = parser.getErrorPosition();
    return ok ? BytesParse::kParsed : BytesParse::kFailed;
  }
  ZAV_TRACE(kTraceParse, TRACE_API);
  ZAV_DETAIL("Parsing data stream: %s", std::string(text, length).c_str());
  unsigned at = NPOS;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  Parse<unsigned char> ps(p, static_cast<unsigned>(length), at);
  ps.past = past;
  bool ok = parseWhole(trc, ps, config);
  if (ps.again) return BytesParse::kAgain;
  // A position in characters, as String counts them: the bytes before it decoded.
  if (at != NPOS) errorPosition = static_cast<int>(unitsOf(p, at));
  return ok ? BytesParse::kParsed : BytesParse::kFailed;
}

bool ConfigDataStreamParser::getInstanceStrings(Array<String>& blocks) {
  errorAt = NPOS;
  Parse<XMLCh> ps = parseOf(stream, errorAt);
  std::vector<std::pair<unsigned, unsigned>> ranges;
  bool found = instanceRanges(ps, ranges);
  for (const auto& r : ranges)
    appendGrowing(blocks, String(stream.data() + r.first, r.second - r.first));
  return found;
}

bool ConfigDataStreamParser::buildInstance(const String& block, AgentConfig& config) {
  errorAt = NPOS;
  Parse<XMLCh> ps = parseOf(block, errorAt);
  return buildInstanceIn(ps, 0, block.length(), config);
}

bool ConfigDataStreamParser::buildSection(const String& block, ConfigBase* target) {
  errorAt = NPOS;
  Parse<XMLCh> ps = parseOf(block, errorAt);
  return buildSectionIn(ps, 0, block.length(), target);
}

bool ConfigDataStreamParser::parseKeyValPairs(const String& text, ConfigSection* section) {
  errorAt = NPOS;
  Parse<XMLCh> ps = parseOf(text, errorAt);
  return keyValPairsIn(ps, 0, text.length(), section);
}

bool ConfigDataStreamParser::parseName(const String& text, String& name) {
  return parseName(text, nullptr, name);
}

bool ConfigDataStreamParser::parseName(const String& text, int* bracket, String& name) {
  unsigned open = NPOS;
  bool ok = nameIn(text.data(), 0, text.length(), &open, name);
  if (bracket) *bracket = open == NPOS || open > INT_MAX ? -1 : static_cast<int>(open);
  return ok;
}

int ConfigDataStreamParser::getErrorPosition() const {
  return errorAt == NPOS || errorAt > static_cast<unsigned>(INT_MAX) ? -1
                                                                     : static_cast<int>(errorAt);
}

int ConfigDataStreamParser::findEndOfBlock(const String& text, int start) {
  unsigned n = readable(text);
  return findEndOfBlockIn(text.data(), 0, n, start < 0 ? n : static_cast<unsigned>(start));
}

}  // namespace ZAV
