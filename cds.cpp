#include "cds.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/entries.h"
#include "internal/errinfo.h"
#include "internal/model.h"
#include "internal/streambytes.h"
#include "internal/trace.h"

ZAV_TRACE_UNIT()

namespace ZAV {

// What one parse keeps from section to section: the entries of the section being read, the
// unescaped key and value at hand, and the names and IDs of recent sections, which the sections
// that repeat them share.
// What one pass over a section block (or a text of entries) found.
struct SectionScan {
  enum Failure { kNone, kMalformed, kBlankKey };
  unsigned close = String::NPOS;    // the bracket that ends the section block
  unsigned bracket = String::NPOS;  // the '[' that ends its header
  Failure failure = kNone;
  unsigned failedAt = String::NPOS;  // the '{' of the entry that failed
  // When the brackets of the instance are counted too: the bracket that balances them, if the
  // scan met it (the section's own end, or before it).
  unsigned instanceEnd = String::NPOS;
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

struct ParseState {
  EntryBuilder entries;
  std::vector<XMLCh> key;
  std::vector<XMLCh> value;
  std::vector<XMLCh> header;
  String names[64];
};

namespace {

const XMLCh kEscape = u'\\';

const unsigned NPOS = String::NPOS;

bool needsEscape(XMLCh c) {
  return c == u'[' || c == u']' || c == u'{' || c == u'}' || c == u'=' || c == u'\\';
}

// Blank, tab, CR and LF, as one test of a bit.
bool isTrimmed(XMLCh c) {
  return c <= u' ' &&
         ((1ull << c) & ((1ull << ' ') | (1ull << '\t') | (1ull << '\r') | (1ull << '\n')));
}

// Appends the text with each member of the escape set "[]{}=\\" preceded by a backslash, as
// insertEscapes does, without building a copy first: most names, keys and values need none.
void appendEscaped(String& out, const String& text) {
  const XMLCh* p = text.data();
  unsigned n = text.length();
  unsigned i = 0;
  while (i < n && !needsEscape(p[i])) i++;
  if (i == n) {
    out.append(text);
    return;
  }
  out.append(String(p, i));
  for (; i < n; i++) {
    if (needsEscape(p[i])) out.append(kEscape);
    out.append(p[i]);
  }
}

// The steps of the parser work on a part [begin, end) of one text, so that no block is copied:
// position i of a copy made by substr(begin, end - begin) is position begin + i here, and the
// text before begin is never looked at (as it would not exist in the copy).
unsigned findIn(const XMLCh* p, unsigned begin, unsigned end, XMLCh c, unsigned from) {
  if (from >= end) return NPOS;
  unsigned run = 0;
  while (from - run > begin && p[from - 1 - run] == kEscape) ++run;
  unsigned i = from + (run & 1);
  while (i < end) {
    XMLCh x = p[i];
    if (x == c) return i;
    i += x == kEscape ? 2 : 1;
  }
  return NPOS;
}

#if defined(__SSE2__)
__m128i load8(const XMLCh* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
__m128i same(__m128i v, XMLCh c) {
  return _mm_cmpeq_epi16(v, _mm_set1_epi16(static_cast<short>(c)));
}
unsigned firstSet(int mask) {
  return static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(mask))) / 2;
}
#endif

// The first position from from on that holds c, or end.
unsigned skipTo(const XMLCh* p, unsigned from, unsigned end, XMLCh c) {
  if (from >= end) return end;
  unsigned i = from;
#if defined(__SSE2__)
  for (; end - i >= 8; i += 8)
    if (int m = _mm_movemask_epi8(same(load8(p + i), c))) return i + firstSet(m);
#endif
  while (i < end && p[i] != c) i++;
  return i;
}

// The first position from from on that holds a bracket, or end.
unsigned skipToBracket(const XMLCh* p, unsigned from, unsigned end) {
  if (from >= end) return end;
  unsigned i = from;
#if defined(__SSE2__)
  for (; end - i >= 8; i += 8) {
    __m128i v = load8(p + i);
    if (int m = _mm_movemask_epi8(_mm_or_si128(same(v, u'['), same(v, u']'))))
      return i + firstSet(m);
  }
#endif
  while (i < end && p[i] != u'[' && p[i] != u']') i++;
  return i;
}

// The first position from from on that holds one of []{}=\\ (or '|', which the callers pass
// over), or end.
inline __attribute__((always_inline)) unsigned skipToSpecial(const XMLCh* p, unsigned from,
                                                             unsigned end) {
  if (from >= end) return end;
  unsigned i = from;
#if defined(__SSE2__)
  // '[', '\\' and ']' are '{', '|' and '}' less 0x20: one OR folds them together.
  const __m128i fold = _mm_set1_epi16(0x20);
  for (; end - i >= 8; i += 8) {
    __m128i v = load8(p + i);
    __m128i f = _mm_or_si128(v, fold);
    __m128i hit = _mm_or_si128(_mm_or_si128(same(f, u'{'), same(f, u'|')),
                               _mm_or_si128(same(f, u'}'), same(v, u'=')));
    if (int m = _mm_movemask_epi8(hit)) return i + firstSet(m);
  }
#endif
  while (i < end && !needsEscape(p[i])) i++;
  return i;
}

#if defined(__SSE2__)
// All ones in each of the eight units that is one of []{}=\\ or '|'. Or-ing 0x20 folds '[', '\\'
// and ']' onto '{', '|' and '}'; those three are one range, tested as one signed comparison of
// the unit less '{', moved by 0x8000.
inline __m128i specials8(__m128i v) {
  __m128i folded = _mm_or_si128(v, _mm_set1_epi16(0x20));
  __m128i moved = _mm_xor_si128(_mm_sub_epi16(folded, _mm_set1_epi16(u'{')),
                                _mm_set1_epi16(static_cast<short>(0x8000)));
  __m128i range = _mm_cmplt_epi16(moved, _mm_set1_epi16(static_cast<short>(0x8003)));
  return _mm_or_si128(range, same(v, u'='));
}
#endif

// A bit for each of the n (at most 16) characters at p that is one of []{}=\\ (or '|').
inline unsigned specialsIn(const XMLCh* p, unsigned n) {
#if defined(__SSE2__)
  if (n >= 16) {
    __m128i a = load8(p);
    __m128i b = load8(p + 8);
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(specials8(a), specials8(b))));
  }
#endif
  unsigned mask = 0;
  for (unsigned i = 0; i < n && i < 16; i++)
    if (needsEscape(p[i]) || p[i] == u'|') mask |= 1u << i;
  return mask;
}

unsigned findKeyword(const XMLCh* p, unsigned from, unsigned end, const char16_t* kw, unsigned n) {
  if (from >= end || end - from < n) return NPOS;
  for (unsigned last = end - n + 1; from < last; from++) {
    from = skipTo(p, from, last, kw[0]);
    if (from >= last) break;
    if (std::memcmp(p + from + 1, kw + 1, (n - 1) * sizeof(XMLCh)) == 0) return from;
  }
  return NPOS;
}

String cleanedIn(const XMLCh* p, unsigned from, unsigned to) {
  String out(p + from, to - from);
  out.trim();
  out.removeEscapes(kEscape);
  return out;
}

// The text of [from, to) trimmed, then without its escapes: a run of p itself when it holds no
// escape, else of buf. The characters just before and just after the run (a '{', '=' or '['
// before, a '=', '}' or '[' after) are never trimmed, so neither trim needs a bound: the end
// stops at the one before at the latest, and the start, once the run is not empty, at its last
// character.
inline Run cleanRun(const XMLCh* p, unsigned from, unsigned to, bool escapes,
                    std::vector<XMLCh>& buf) {
  while (isTrimmed(p[to - 1])) to--;
  if (to > from)
    while (isTrimmed(p[from])) from++;
  if (!escapes) return Run::of(p + from, to - from);
  if (buf.size() < to - from) buf.resize(to - from);
  XMLCh* d = buf.data();
  for (unsigned i = from; i < to; i++) {
    if (p[i] == kEscape && ++i == to) break;
    *d++ = p[i];
  }
  return Run::of(buf.data(), static_cast<std::size_t>(d - buf.data()));
}

bool hasEscape(const XMLCh* p, unsigned from, unsigned to) {
  return skipTo(p, from, to, kEscape) < to;
}

int endOfBlockIn(const XMLCh* p, unsigned begin, unsigned end, unsigned start) {
  unsigned opening = 0;
  unsigned closing = 0;
  for (unsigned i = skipToBracket(p, start, end); i < end; i = skipToBracket(p, i + 1, end)) {
    if (i > begin && p[i - 1] == kEscape) continue;
    if (p[i] == u'[')
      opening++;
    else
      closing++;
    if (opening == closing) return static_cast<int>(i);
  }
  return -1;
}

String part(const XMLCh* p, unsigned begin, unsigned end) { return String(p + begin, end - begin); }

// Reads entries, one character at a time where it matters, skipping the rest eight at a time.
// The entries ("{", a key, "=", a value, "}", the first unescaped '=' and '}' after the '{') go
// to sink as they are found, until one is malformed or has a blank key. Two rules of escape
// meet: for the entries and the header an escape makes the next character literal; for the
// brackets that end a block only the one character before a bracket counts.
//
// With kSection, the scan starts after the keyword of a section block: it finds the header's
// '[' and counts the brackets, and ends at the one that balances them, the section block's end;
// entries are read between the two. Without, it reads entries up to end.
// The brackets of an instance block counted from its keyword, as the one pass meets them.
struct InstanceCount {
  unsigned opening = 0;
  unsigned closing = 0;
  // Counts the bracket c; whether the instance's brackets balance with it.
  bool add(XMLCh c) {
    if (c == u'[')
      opening++;
    else
      closing++;
    return opening == closing;
  }
};

template <bool kSection, class Sink, bool kInstance = false>
void scanEntries(const XMLCh* p, unsigned from, unsigned end, ParseState& st, Sink& sink,
                 SectionScan& out, InstanceCount* instance = nullptr) {
  enum { kHeader, kOutside, kKey, kValue, kStopped } state = kSection ? kHeader : kOutside;
  unsigned opening = 0, closing = 0;
  unsigned open = 0, equals = 0;
  bool keyEscapes = false, valueEscapes = false;
  unsigned literalAt = NPOS;  // the character an unescaped escape makes literal
  // Sixteen characters at a time: a bit for each that may matter, then those one by one.
  for (unsigned block = from; block < end; block += 16) {
    for (unsigned mask = specialsIn(p + block, end - block); mask; mask &= mask - 1) {
      unsigned i = block + static_cast<unsigned>(__builtin_ctz(mask));
      XMLCh c = p[i];
      bool literal = i == literalAt;
      switch (c) {
        case u'[':
        case u']':
          if (kSection) {
            if (c == u'[' && !literal && state == kHeader) {
              out.bracket = i;
              state = kOutside;
            }
            if (p[i - 1] != kEscape) {
              if (c == u'[')
                opening++;
              else
                closing++;
              bool instanceEnds = kInstance && instance->add(c);
              if (instanceEnds) out.instanceEnd = i;
              if (opening == closing) {
                out.close = i;
                if ((state == kKey || state == kValue) && out.failure == SectionScan::kNone) {
                  out.failure = SectionScan::kMalformed;
                  out.failedAt = open;
                }
                return;
              }
              // The instance block ends first: the section block does not end inside it.
              if (instanceEnds) return;
            }
          }
          break;
        case u'\\':
          if (!literal) literalAt = i + 1;
          if (state == kKey) keyEscapes = true;
          if (state == kValue) valueEscapes = true;
          break;
        case u'{':
          if (!literal && state == kOutside) {
            open = i;
            keyEscapes = false;
            state = kKey;
          }
          break;
        case u'=':
          if (!literal && state == kKey) {
            equals = i;
            valueEscapes = false;
            state = kValue;
          }
          break;
        case u'}':
          if (literal) break;
          if (state == kKey) {
            out.failure = SectionScan::kMalformed;
            out.failedAt = open;
            state = kStopped;
          } else if (state == kValue) {
            Run key = cleanRun(p, open + 1, equals, keyEscapes, st.key);
            if (key.units == 0) {
              out.failure = SectionScan::kBlankKey;
              out.failedAt = open;
              state = kStopped;
              break;
            }
            Run value = cleanRun(p, equals + 1, i, valueEscapes, st.value);
            const XMLCh* k = static_cast<const XMLCh*>(key.at);
            sink(k, key.units, static_cast<const XMLCh*>(value.at), value.units);
            state = kOutside;
          }
          break;
        default:
          break;
      }
    }
  }
  if ((state == kKey || state == kValue) && out.failure == SectionScan::kNone) {
    out.failure = SectionScan::kMalformed;
    out.failedAt = open;
  }
}

// From from on, the next "SECTION=" of the instance whose brackets inst counts, or NPOS when
// they balance first (end is then that bracket) or the text ends (end stays NPOS).
unsigned nextSectionIn(const XMLCh* p, unsigned from, unsigned n, InstanceCount& inst,
                       unsigned& end) {
  for (unsigned block = from; block < n; block += 16) {
    unsigned count = n - block < 16 ? n - block : 16;
    unsigned mask = 0;
#if defined(__SSE2__)
    if (count == 16) {
      __m128i a = load8(p + block);
      __m128i b = load8(p + block + 8);
      __m128i ha = _mm_or_si128(same(a, u'S'), _mm_or_si128(same(a, u'['), same(a, u']')));
      __m128i hb = _mm_or_si128(same(b, u'S'), _mm_or_si128(same(b, u'['), same(b, u']')));
      mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(ha, hb)));
    } else
#endif
      for (unsigned k = 0; k < count; k++)
        if (p[block + k] == u'S' || p[block + k] == u'[' || p[block + k] == u']') mask |= 1u << k;
    for (; mask; mask &= mask - 1) {
      unsigned i = block + static_cast<unsigned>(__builtin_ctz(mask));
      if (p[i] == u'S') {
        if (n - i >= 8 && std::memcmp(p + i + 1, u"ECTION=", 7 * sizeof(XMLCh)) == 0) return i;
        continue;
      }
      if (p[i - 1] == kEscape) continue;
      if (inst.add(p[i])) {
        end = i;
        return NPOS;
      }
    }
  }
  return NPOS;
}

// The bracket from from on that balances the instance's brackets, or NPOS.
unsigned finishInstance(const XMLCh* p, unsigned from, unsigned n, InstanceCount& inst) {
  for (unsigned i = skipToBracket(p, from, n); i < n; i = skipToBracket(p, i + 1, n))
    if (p[i - 1] != kEscape && inst.add(p[i])) return i;
  return NPOS;
}

// The error lines of the one pass, each written where the parse's steps write it.
void reportBlockWithoutEnd() {
  ZAV_TRACE("ConfigDataStreamParser::findEndOfBlock", TRACE_INTERNAL);
  ZAV_ERROR("Couldn't find end of block");
}

void reportInstanceWithoutEnd(const String& stream, unsigned at) {
  ZAV_TRACE("ConfigDataStreamParser::getInstanceStrings", TRACE_INTERNAL);
  ZAV_ERROR("Could not find end of INSTANCE: %s", (const char*)stream.substr(at).c_str());
}

void reportSectionWithoutEnd(const XMLCh* p, unsigned at, unsigned end) {
  ZAV_TRACE("ConfigDataStreamParser::buildInstance", TRACE_INTERNAL);
  ZAV_ERROR("Could not find end of SECTION: %s", (const char*)part(p, at, end).c_str());
}

void reportSectionName(const XMLCh* p, unsigned at, unsigned end) {
  ZAV_TRACE("ConfigDataStreamParser::buildSection", TRACE_INTERNAL);
  ZAV_ERROR("Error finding section name from: %s", (const char*)part(p, at, end).c_str());
}

// The error line of entries that failed, written on behalf of the traced step trc.
void entriesErrorLine(const TraceScope& trc, SectionScan::Failure failure, const XMLCh* p,
                      unsigned begin, unsigned end) {
  if (failure == SectionScan::kMalformed)
    ZAV_ERROR("key/value string malformed: %s", (const char*)part(p, begin, end).c_str());
  else
    ZAV_ERROR("key was blank for: %s", (const char*)part(p, begin, end).c_str());
}

void reportEntries(SectionScan::Failure failure, const XMLCh* p, unsigned begin, unsigned end) {
  ZAV_TRACE("ConfigDataStreamParser::parseKeyValPairs", TRACE_INTERNAL);
  entriesErrorLine(trc, failure, p, begin, end);
}

template <std::size_t N>
inline XMLCh* put(XMLCh* d, const char16_t (&text)[N]) {
  for (std::size_t i = 0; i + 1 < N; i++) d[i] = text[i];
  return d + N - 1;
}

// Writes the run with a backslash before each member of "[]{}=\\"; returns the end. d has room
// for sixteen characters beyond what the run can take. Runs kept in one byte per character are
// widened sixteen at a time where a block holds none of the set (a block may reach past the
// run: the block of entries has room for that, and what it writes past the run is overwritten
// or never counted).
XMLCh* putEscaped(XMLCh* d, const Run& run) {
  std::uint32_t n = run.units;
  if (run.wide) {
    const XMLCh* p = static_cast<const XMLCh*>(run.at);
    for (std::uint32_t i = 0;;) {
      std::uint32_t plain = skipToSpecial(p, i, n);
      std::memcpy(d, p + i, (plain - i) * sizeof(XMLCh));
      d += plain - i;
      if (plain == n) return d;
      if (p[plain] != u'|') *d++ = kEscape;
      *d++ = p[plain];
      i = plain + 1;
    }
  }
  const unsigned char* p = static_cast<const unsigned char*>(run.at);
  std::uint32_t i = 0;
#if defined(__SSE2__)
  // '[' and ']' or-ed with 0x20 are '{' and '}'; '\\' and '=' are taken as they are.
  const __m128i fold = _mm_set1_epi8(0x20);
  const __m128i zero = _mm_setzero_si128();
  while (i < n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i f = _mm_or_si128(v, fold);
    __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(f, _mm_set1_epi8('{')), _mm_cmpeq_epi8(f, _mm_set1_epi8('}'))),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8('='))));
    std::uint32_t left = n - i;
    std::uint32_t step = left < 16 ? left : 16;
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (left < 16) mask &= (1u << left) - 1;
    if (mask == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi8(v, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 8), _mm_unpackhi_epi8(v, zero));
      d += step;
    } else {
      // A backslash is written before every character and kept where the mask says so.
      for (std::uint32_t k = 0; k < step; k++) {
        *d = kEscape;
        d += (mask >> k) & 1;
        *d++ = p[i + k];
      }
    }
    i += step;
  }
#endif
  for (; i < n; i++) {
    if (needsEscape(p[i])) *d++ = kEscape;
    *d++ = p[i];
  }
  return d;
}

// The most characters a section's line can take, every character escaped, and sixteen more for
// the last run's block, which may reach past it. A character takes a byte of the block at least,
// so the block's bytes bound its characters.
std::size_t longestLine(const String& name, const String& id, const EntryBlock* entries,
                        int depth) {
  std::size_t most = std::size_t(depth > 0 ? depth : 0) + 8 + 2 * std::size_t(name.length()) + 1 +
                     2 * std::size_t(id.length()) + 2 + 3 + 16;
  if (entries) most += 8 * std::size_t(entries->count) + 2 * std::size_t(entries->textUsed);
  return most;
}

// Where the parse puts a new section's entries: its block, built whole.
struct BuildEntries {
  EntryBuilder& builder;
  void operator()(const XMLCh* key, std::uint32_t keyUnits, const XMLCh* value,
                  std::uint32_t valueUnits) {
    builder.add(key, keyUnits, value, valueUnits);
  }
};

// Where parseKeyValPairs puts entries: into a section that may have some already.
struct WriteEntries {
  ConfigSection& section;
  void operator()(const XMLCh* key, std::uint32_t keyUnits, const XMLCh* value,
                  std::uint32_t valueUnits) {
    putEntry(SectionEntries::ownerOf(section), Run::of(key, keyUnits), entryHash(key, keyUnits),
             Run::of(value, valueUnits));
  }
};

// The String for a section's name or ID: the one a recent section had when the text is the same.
String sharedName(ParseState& st, const XMLCh* p, std::size_t n) {
  if (n == 0) return String();
  String& slot = st.names[entryHash(p, n) & 63];
  if (slot.length() != n || std::memcmp(slot.data(), p, n * sizeof(XMLCh)) != 0)
    slot = String(p, n);
  return slot;
}

// Appends the section whose keyword is at `at` and whose header ends at the bracket: the header
// between "SECTION=" and the bracket, trimmed and unescaped as a whole, then split at its first
// colon into name and ID.
ConfigSection* addScannedSection(const XMLCh* p, unsigned at, unsigned bracket, ConfigBase* target,
                                 ParseState& state, EntryArena& arena) {
  unsigned from = at + 8;
  Run header = cleanRun(p, from, bracket, hasEscape(p, from, bracket), state.header);
  const XMLCh* h = static_cast<const XMLCh*>(header.at);
  std::uint32_t colon = 0;
  while (colon < header.units && h[colon] != u':') colon++;
  ConfigSection* section = SectionEntries::addSection(*target, arena, sharedName(state, h, colon));
  if (colon + 1 < header.units)
    section->setID(sharedName(state, h + colon + 1, header.units - colon - 1));
  return section;
}

template <std::size_t N>
inline char* putBytes(char* d, const char (&text)[N]) {
  std::memcpy(d, text, N - 1);
  return d + N - 1;
}

// putEscaped for UTF-8 bytes: the same escapes, then each character as String::c_str() gives
// it; d has room for three bytes a character. A run kept in one byte per character holds
// characters below U+0100, of one byte in UTF-8 below U+0080 and of two above; sixteen of them
// are copied at once where a block holds neither a member of the set nor one of two bytes.
char* putEscapedBytes(char* d, const Run& run) {
  std::uint32_t n = run.units;
  if (run.wide) {
    // The set is ASCII, so a part between two of its members never splits a surrogate pair.
    const XMLCh* p = static_cast<const XMLCh*>(run.at);
    for (std::uint32_t i = 0;;) {
      std::uint32_t plain = skipToSpecial(p, i, n);
      d = encodeUtf8(d, p + i, plain - i);
      if (plain == n) return d;
      if (p[plain] != u'|') *d++ = '\\';
      *d++ = static_cast<char>(p[plain]);
      i = plain + 1;
    }
  }
  const unsigned char* p = static_cast<const unsigned char*>(run.at);
  std::uint32_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    const __m128i fold = _mm_set1_epi8(0x20);
    for (; n - i >= 16; i += 16, d += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      __m128i f = _mm_or_si128(v, fold);
      __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(f, _mm_set1_epi8('{')),
                                              _mm_cmpeq_epi8(f, _mm_set1_epi8('}'))),
                                 _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')),
                                              _mm_cmpeq_epi8(v, _mm_set1_epi8('='))));
      if ((_mm_movemask_epi8(hit) | _mm_movemask_epi8(v)) != 0) break;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
    }
#endif
    for (std::uint32_t end = std::min(n, i + 16); i < end; i++) {
      unsigned char c = p[i];
      if (c < 0x80) {
        if (needsEscape(c)) *d++ = '\\';
        *d++ = static_cast<char>(c);
      } else {
        *d++ = static_cast<char>(0xC0 | (c >> 6));
        *d++ = static_cast<char>(0x80 | (c & 0x3F));
      }
    }
  }
  return d;
}

// The most bytes a section's line can take in UTF-8: three a character (an escaped one takes two,
// one beyond U+07FF three, a pair of units four).
std::size_t longestLineBytes(const String& name, const String& id, const EntryBlock* entries,
                             int depth) {
  std::size_t most = std::size_t(depth > 0 ? depth : 0) + 8 + 3 * std::size_t(name.length()) + 1 +
                     3 * std::size_t(id.length()) + 2 + 3;
  if (entries) most += 8 * std::size_t(entries->count) + 3 * std::size_t(entries->textUsed);
  return most;
}

}  // namespace

ConfigDataStreamParser::ConfigDataStreamParser(const String& text) : stream(text), errorAt(NPOS) {}

ConfigDataStreamParser::~ConfigDataStreamParser() {}

bool ConfigDataStreamParser::parse(AgentConfig& config) {
  ZAV_TRACE("ConfigDataStreamParser::parse", TRACE_API);
  ZAV_DETAIL("Parsing data stream: %s", (const char*)stream.c_str());
  errorAt = NPOS;
  // Without entry and exit events or detail lines to write in the order of the steps, and with
  // nothing in config to keep apart from what the parse adds, the text is read in one pass.
  if (!trc.flow() && !trc.detail() && SectionEntries::isEmpty(config)) {
    int result = parseInOnePass(config);
    if (result < 0) ZAV_ERROR("No instances found in data stream: %s", (const char*)stream.c_str());
    return result > 0;
  }
  std::vector<std::pair<unsigned, unsigned>> blocks;
  if (!instanceRanges(blocks)) {
    ZAV_ERROR("No instances found in data stream: %s", (const char*)stream.c_str());
    return false;
  }
  ParseState state;
  for (const auto& b : blocks)
    if (!buildInstanceIn(stream.data(), b.first, b.second, config, state)) return false;
  return true;
}

// The steps of parse in one pass over the text: each instance block's end is found as its sections
// are read, instead of by a first pass over the whole text. That pass decides whether anything is
// built at all, so what this one builds is taken out of config again when an instance block turns
// out not to end; and what went wrong while building is told only once that is known.
int ConfigDataStreamParser::parseInOnePass(AgentConfig& config) {
  const XMLCh* p = stream.data();
  unsigned n = stream.length();
  if (n > static_cast<unsigned>(INT_MAX)) n = static_cast<unsigned>(INT_MAX);
  ParseState state;
  EntryArena& arena = SectionEntries::arenaOf(config);
  OnePassFailure failure;
  bool found = false;
  for (unsigned from = 0;;) {
    unsigned at = findKeyword(p, from, n, u"INSTANCE=", 9);
    if (at == NPOS) break;
    unsigned end;
    if (failure.kind == OnePassFailure::kNone) {
      end = instanceInOnePass(p, at, n, config, state, arena, failure);
    } else {
      int e = endOfBlockIn(p, 0, n, at);
      end = e < 0 ? NPOS : static_cast<unsigned>(e);
    }
    if (end == NPOS) {
      SectionEntries::clear(config);
      reportBlockWithoutEnd();
      reportInstanceWithoutEnd(stream, at);
      errorAt = at;
      return -1;
    }
    found = true;
    from = end;
  }
  if (!found) {
    errorAt = n;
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
  errorAt = failure.position;
  return 0;
}

// Builds the instance block whose keyword is at `at` and reads on to its end: the closing
// bracket's position, or NPOS when the text ends first. The first failure stops the building
// (and is kept in failure); the brackets are counted on to the block's end all the same.
unsigned ConfigDataStreamParser::instanceInOnePass(const XMLCh* p, unsigned at, unsigned n,
                                                   AgentConfig& config, ParseState& state,
                                                   EntryArena& arena, OnePassFailure& failure) {
  // The header's bracket lies before the block's end, if the block ends: the first bracket that
  // counts is an opening one that no escape makes literal.
  unsigned bracket = findIn(p, at, n, u'[', at + 8);
  if (bracket == NPOS) return NPOS;
  InstanceConfig* instance = config.createInstance(cleanedIn(p, at + 9, bracket));
  InstanceCount count;
  unsigned end = NPOS;
  for (unsigned from = at;;) {
    unsigned keyword = nextSectionIn(p, from, n, count, end);
    if (keyword == NPOS) return end;
    SectionScan scan;
    BuildEntries sink{state.entries};
    scanEntries<true, BuildEntries, true>(p, keyword + 8, n, state, sink, scan, &count);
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
    if (failure.kind != OnePassFailure::kNone) return finishInstance(p, close + 1, n, count);
    from = close + 1;
  }
}

bool ConfigDataStreamParser::instanceRanges(std::vector<std::pair<unsigned, unsigned>>& blocks) {
  ZAV_TRACE("ConfigDataStreamParser::getInstanceStrings", TRACE_INTERNAL);
  const XMLCh* p = stream.data();
  unsigned n = stream.length();
  // Positions are handed out as int.
  if (n > static_cast<unsigned>(INT_MAX)) n = static_cast<unsigned>(INT_MAX);
  bool found = false;
  unsigned from = 0;
  for (;;) {
    unsigned at = findKeyword(p, from, n, u"INSTANCE=", 9);
    if (at == NPOS) break;
    int end = findEndOfBlockIn(p, 0, n, at);
    if (end < 0) {
      ZAV_ERROR("Could not find end of INSTANCE: %s", (const char*)stream.substr(at).c_str());
      errorAt = at;
      found = false;
      break;
    }
    unsigned close = static_cast<unsigned>(end);
    blocks.emplace_back(at, close + 1);
    found = true;
    from = close;
  }
  if (!found && errorAt == NPOS) errorAt = n;
  return found;
}

bool ConfigDataStreamParser::getInstanceStrings(Array<String>& blocks) {
  errorAt = NPOS;
  std::vector<std::pair<unsigned, unsigned>> ranges;
  bool found = instanceRanges(ranges);
  for (const auto& r : ranges) appendGrowing(blocks, part(stream.data(), r.first, r.second));
  return found;
}

int ConfigDataStreamParser::findEndOfBlockIn(const XMLCh* p, unsigned begin, unsigned end,
                                             unsigned start) {
  ZAV_TRACE("ConfigDataStreamParser::findEndOfBlock", TRACE_INTERNAL);
  int at = endOfBlockIn(p, begin, end, start);
  if (at < 0) ZAV_ERROR("Couldn't find end of block");
  return at;
}

int ConfigDataStreamParser::sectionEnd(unsigned close) {
  ZAV_TRACE("ConfigDataStreamParser::findEndOfBlock", TRACE_INTERNAL);
  if (close == NPOS || close > static_cast<unsigned>(INT_MAX)) {
    ZAV_ERROR("Couldn't find end of block");
    return -1;
  }
  return static_cast<int>(close);
}

bool ConfigDataStreamParser::buildInstance(const String& block, AgentConfig& config) {
  errorAt = NPOS;
  ParseState state;
  return buildInstanceIn(block.data(), 0, block.length(), config, state);
}

bool ConfigDataStreamParser::buildInstanceIn(const XMLCh* p, unsigned begin, unsigned end,
                                             AgentConfig& config, ParseState& state) {
  ZAV_TRACE("ConfigDataStreamParser::buildInstance", TRACE_INTERNAL);
  ZAV_DETAIL("Parsing string %s", (const char*)part(p, begin, end).c_str());
  String name;
  if (!nameIn(p, begin, end, nullptr, name)) {
    ZAV_ERROR("Error getting instance name from: %s", (const char*)part(p, begin, end).c_str());
    errorAt = begin;
    return false;
  }
  InstanceConfig* instance = config.createInstance(name);
  unsigned from = begin;
  for (;;) {
    unsigned at = findKeyword(p, from, end, u"SECTION=", 8);
    if (at == NPOS) return true;
    // One pass over the section block finds its end and reads its entries on the way; they
    // become a section only once the block is known to end.
    SectionScan scan;
    BuildEntries sink{state.entries};
    scanEntries<true>(p, at + 8, end, state, sink, scan);
    int close = sectionEnd(scan.close);
    if (close < 0) {
      state.entries.discard();
      ZAV_ERROR("Could not find end of SECTION: %s", (const char*)part(p, at, end).c_str());
      errorAt = at;
      return false;
    }
    if (!buildScannedSection(p, at, static_cast<unsigned>(close) + 1, instance, scan, state,
                             SectionEntries::arenaOf(config)))
      return false;
    from = static_cast<unsigned>(close);
  }
}

bool ConfigDataStreamParser::buildScannedSection(const XMLCh* p, unsigned begin, unsigned end,
                                                 ConfigBase* target, const SectionScan& scan,
                                                 ParseState& state, EntryArena& arena) {
  ZAV_TRACE("ConfigDataStreamParser::buildSection", TRACE_INTERNAL);
  if (scan.bracket == NPOS) {
    state.entries.discard();
    ZAV_ERROR("Error finding section name from: %s", (const char*)part(p, begin, end).c_str());
    errorAt = begin;
    return false;
  }
  ConfigSection* section = addScannedSection(p, begin, scan.bracket, target, state, arena);
  return scannedEntries(p, scan.bracket + 1, end, section, scan, state, arena);
}

bool ConfigDataStreamParser::scannedEntries(const XMLCh* p, unsigned begin, unsigned end,
                                            ConfigSection* section, const SectionScan& scan,
                                            ParseState& state, EntryArena& arena) {
  ZAV_TRACE("ConfigDataStreamParser::parseKeyValPairs", TRACE_INTERNAL);
  SectionEntries::ownerOf(*section) = state.entries.finish(&arena);
  if (scan.failure != SectionScan::kNone) {
    entriesErrorLine(trc, scan.failure, p, begin, end);
    errorAt = scan.failedAt;
    return false;
  }
  return true;
}

bool ConfigDataStreamParser::buildSection(const String& block, ConfigBase* target) {
  errorAt = NPOS;
  return buildSectionIn(block.data(), 0, block.length(), target);
}

bool ConfigDataStreamParser::buildSectionIn(const XMLCh* p, unsigned begin, unsigned end,
                                            ConfigBase* target) {
  ZAV_TRACE("ConfigDataStreamParser::buildSection", TRACE_INTERNAL);
  if (!target) return false;
  unsigned bracket = NPOS;
  String name;
  if (!nameIn(p, begin, end, &bracket, name)) {
    ZAV_ERROR("Error finding section name from: %s", (const char*)part(p, begin, end).c_str());
    errorAt = begin;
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
  return keyValPairsIn(p, bracket + 1, end, section);
}

bool ConfigDataStreamParser::parseKeyValPairs(const String& text, ConfigSection* section) {
  errorAt = NPOS;
  return keyValPairsIn(text.data(), 0, text.length(), section);
}

bool ConfigDataStreamParser::keyValPairsIn(const XMLCh* p, unsigned begin, unsigned end,
                                           ConfigSection* section) {
  ZAV_TRACE("ConfigDataStreamParser::parseKeyValPairs", TRACE_INTERNAL);
  if (!section) return false;
  ParseState state;
  SectionScan scan;
  WriteEntries sink{*section};
  scanEntries<false>(p, begin, end, state, sink, scan);
  if (scan.failure != SectionScan::kNone) {
    entriesErrorLine(trc, scan.failure, p, begin, end);
    errorAt = scan.failedAt;
    return false;
  }
  return true;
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

bool ConfigDataStreamParser::nameIn(const XMLCh* p, unsigned begin, unsigned end, unsigned* bracket,
                                    String& name) {
  unsigned equals = findIn(p, begin, end, u'=', begin);
  unsigned open = equals == NPOS ? NPOS : findIn(p, begin, end, u'[', equals);
  if (bracket) *bracket = open;
  if (equals == NPOS || open == NPOS) return false;
  name = cleanedIn(p, equals + 1, open);
  return true;
}

int ConfigDataStreamParser::getErrorPosition() const {
  return errorAt == NPOS || errorAt > static_cast<unsigned>(INT_MAX) ? -1
                                                                     : static_cast<int>(errorAt);
}

int ConfigDataStreamParser::findEndOfBlock(const String& text, int start) {
  unsigned n = text.length();
  if (n > static_cast<unsigned>(INT_MAX)) n = static_cast<unsigned>(INT_MAX);
  return findEndOfBlockIn(text.data(), 0, n, start < 0 ? n : static_cast<unsigned>(start));
}

ConfigDataStreamWriter::ConfigDataStreamWriter(const AgentConfig* agentConfig, bool special)
    : config(agentConfig), writeSpecialSections(special) {}

bool ConfigDataStreamWriter::write(String& out) {
  if (!config) return false;
  return writeInstances(out);
}

bool ConfigDataStreamWriter::writeInstances(String& out) {
  if (!config) return false;
  bool result = true;
  Array<String> names = config->getInstanceNames();
  std::vector<InstanceConfig*> instances(names.getSize());
  // Room for the longest text the configuration can give, so that out grows once, not by
  // doubling and copying; what is never written is never touched.
  std::size_t most = out.length();
  for (unsigned i = 0; i < names.getSize(); i++) {
    InstanceConfig* instance = instances[i] = config->getInstance(names[i]);
    if (!instance) continue;
    most += 16 + 2 * std::size_t(names[i].length());
    for (unsigned s = 0; s < instance->getNumSections(); s++) {
      const ConfigSection& section = *instance->getSection(s);
      most += longestLine(SectionEntries::nameOf(section), SectionEntries::idOf(section),
                          SectionEntries::blockOf(section), 1);
    }
  }
  if (most < String::NPOS) out.reserve(static_cast<unsigned>(most));
  for (unsigned i = 0; i < names.getSize() && result; i++) {
    if (!instances[i]) continue;
    out.append("INSTANCE=");
    appendEscaped(out, names[i]);
    out.append(" [\n");
    result = writeSections(instances[i], out, 1);
    out.append("]\n");
  }
  return result;
}

bool ConfigDataStreamWriter::writeSections(ConfigBase* base, String& out, int depth) {
  ZAV_TRACE("ConfigDataStreamWriter::writeSections", TRACE_INTERNAL);
  if (!base || base->getNumSections() == 0) {
    // The instance is still written, so the call succeeds: a warning, not its last error.
    ZAV_WARNING("No sections defined");
    return true;
  }
  // Each section line is written straight into out, which is given room for the line as long as
  // it can get with every character escaped (and the sixteen units a block store may pass its
  // end). The entries are read where the section keeps them, in their order, so no key or value
  // becomes a String on the way (and none can be missing its value).
  for (unsigned i = 0; i < base->getNumSections(); i++) {
    const ConfigSection& section = *base->getSection(i);
    const String& name = SectionEntries::nameOf(section);
    if (!writeSpecialSections && isSpecialSection(name)) continue;
    const String& id = SectionEntries::idOf(section);
    const EntryBlock* entries = SectionEntries::blockOf(section);
    out.appendWith(longestLine(name, id, entries, depth), [&](XMLCh* d) {
      for (int t = 0; t < depth; t++) *d++ = u'\t';
      d = put(d, u"SECTION=");
      d = putEscaped(d, Run::of(name.data(), name.length()));
      if (!id.empty()) {
        // Escaped like a name, so that brackets and backslashes in an ID read back unchanged.
        *d++ = u':';
        d = putEscaped(d, Run::of(id.data(), id.length()));
      }
      d = put(d, u" [");
      for (std::uint32_t k = 0; entries && k < entries->count; k++) {
        const EntryRecord& r = entries->records()[k];
        d = put(d, u" { ");
        d = putEscaped(d, entries->keyOf(r));
        *d++ = u'=';
        Run value = entries->valueOf(r);
        // A blank stands for the empty value, so that '=' is never directly followed by '}'.
        if (value.units == 0)
          *d++ = u' ';
        else
          d = putEscaped(d, value);
        d = put(d, u" } ");
      }
      return put(d, u" ]\n");
    });
  }
  return true;
}

void ConfigDataStreamWriter::indent(String& out, int depth) {
  for (int i = 0; i < depth; i++) out.append(XMLCh(u'\t'));
}

void StreamBytes::clear() {
  data_.reset();
  size_ = 0;
  spans_.clear();
}

void StreamBytes::write(const AgentConfig& config, bool writeSpecialSections, bool quiet) {
  clear();
  Array<String> names = config.getInstanceNames();
  std::vector<InstanceConfig*> instances(names.getSize());
  std::size_t most = 16;
  for (unsigned i = 0; i < names.getSize(); i++) {
    InstanceConfig* instance = instances[i] = config.getInstance(names[i]);
    if (!instance) continue;
    most += 16 + 3 * std::size_t(names[i].length());
    for (unsigned k = 0; k < instance->getNumSections(); k++) {
      const ConfigSection& section = *instance->getSection(k);
      most += longestLineBytes(SectionEntries::nameOf(section), SectionEntries::idOf(section),
                               SectionEntries::blockOf(section), 1);
    }
  }
  data_.reset(static_cast<char*>(std::malloc(most)));
  if (!data_) throw std::bad_alloc();
  spans_.reserve(names.getSize());
  char* const start = data_.get();
  char* d = start;
  for (unsigned i = 0; i < names.getSize(); i++) {
    if (!instances[i]) continue;
    Span span;
    span.begin = static_cast<std::size_t>(d - start);
    d = putBytes(d, "INSTANCE=");
    d = putEscapedBytes(d, Run::of(names[i].data(), names[i].length()));
    d = putBytes(d, " [\n");
    ZAV_TRACE("ConfigDataStreamWriter::writeSections", TRACE_INTERNAL);
    const InstanceConfig& instance = *instances[i];
    if (instance.getNumSections() == 0 && !quiet) ZAV_WARNING("No sections defined");
    for (unsigned k = 0; k < instance.getNumSections(); k++) {
      const ConfigSection& section = *instance.getSection(k);
      const String& name = SectionEntries::nameOf(section);
      if (!writeSpecialSections && isSpecialSection(name)) continue;
      const String& id = SectionEntries::idOf(section);
      const EntryBlock* entries = SectionEntries::blockOf(section);
      *d++ = '\t';
      d = putBytes(d, "SECTION=");
      d = putEscapedBytes(d, Run::of(name.data(), name.length()));
      if (!id.empty()) {
        *d++ = ':';
        d = putEscapedBytes(d, Run::of(id.data(), id.length()));
      }
      d = putBytes(d, " [");
      for (std::uint32_t e = 0; entries && e < entries->count; e++) {
        const EntryRecord& r = entries->records()[e];
        d = putBytes(d, " { ");
        d = putEscapedBytes(d, entries->keyOf(r));
        *d++ = '=';
        Run value = entries->valueOf(r);
        if (value.units == 0)
          *d++ = ' ';
        else
          d = putEscapedBytes(d, value);
        d = putBytes(d, " } ");
      }
      d = putBytes(d, " ]\n");
    }
    d = putBytes(d, "]\n");
    span.end = static_cast<std::size_t>(d - start);
    spans_.push_back(span);
  }
  size_ = static_cast<std::size_t>(d - start);
}

}  // namespace ZAV
