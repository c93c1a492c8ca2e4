// Internal to libzavagt: the scanners of the config data stream, shared by its parser (cds.cpp)
// and its writers (cdswr.cpp). Each works on a part of one text held elsewhere (the parser's copy
// of its stream, or an entry block's run) and owns nothing; positions are indexes into that text.
// The format is described in docs/config-data-stream.md.
//
// The fast paths here rest on rules a change could break without a test noticing at once; each
// is kept where its number stands:
//
// (1) Each bracket is counted once. An instance block's brackets are counted by three loops in
//     turn (nextSectionIn between sections, scanEntries<true, ..., true> inside a section block,
//     finishInstance after a failure), all on one InstanceCount. Each hands over at the position
//     after the last one it looked at (the caller resumes at close + 1, never at close), so no
//     bracket is counted twice or skipped; resuming at close would count the section's closing
//     bracket a second time and end the instance early.
// (2) The slack a block keeps. Loads of sixteen characters start only where sixteen remain before
//     the end of the part scanned (specialsIn, nextSectionIn; the eight-unit loops likewise), so
//     the parser never reads past its text. An entry block keeps kEntryTextSlack bytes after its
//     text (internal/entries.h), so the writers may load sixteen bytes from the start of any run
//     and store sixteen units past the run's end (the output is given that much room beyond the
//     longest line); what is stored past the run is overwritten or never counted.
// (3) Which neighbours are never trimmed. cleanRun trims a key, value or header without bounds:
//     the character before the run (the '{', '=' or the keyword's '=') and after it (the '=', '}'
//     or '[') are never blank, tab, CR or LF, so the trims stop at them. A caller that hands
//     cleanRun a run without such neighbours must bound the trims itself.
// (4) One hash for a key whatever its width. A key is hashed over its bytes when all its
//     characters fit in one (narrowHash), else over its 16-bit characters (wideHash); the parser
//     picks by how it stores the key, a look-up by testing (entryHash). Both must give one key one
//     hash, and every character must reach the hash's low bits, which pick the index slot
//     (tests/entries_test.cpp holds both).
// (5) A bracket never stands first in what is scanned. The bracket tests read the character
//     before the bracket (p[i - 1]); every scan that counts brackets starts after a keyword, so
//     that character is in the text.
#ifndef ZAVAGT_INTERNAL_CDSSCAN_H
#define ZAVAGT_INTERNAL_CDSSCAN_H

#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/entries.h"
#include "zav.h"

namespace ZAV {
namespace cdsscan {

const XMLCh kEscape = u'\\';

const unsigned NPOS = String::NPOS;

inline bool needsEscape(unsigned c) {
  return c == u'[' || c == u']' || c == u'{' || c == u'}' || c == u'=' || c == u'\\';
}

// Blank, tab, CR and LF, as one test of a bit.
inline bool isTrimmed(unsigned c) {
  return c <= u' ' &&
         ((1ull << c) & ((1ull << ' ') | (1ull << '\t') | (1ull << '\r') | (1ull << '\n')));
}

// The parser reads a text of 16-bit characters (XMLCh) or its UTF-8 bytes (unsigned char), with
// one scanner for both: every character the format gives a meaning to is ASCII, and in UTF-8 an
// ASCII byte is always that character (the bytes of a longer sequence are 0x80 and above), so a
// byte stands where its character stands and the one before a bracket is an escape in both or
// in neither. Positions are then byte offsets; a run of bytes holds UTF-8 still.
//
// The steps of the parser work on a part [begin, end) of one text, so that no block is copied:
// position i of a copy made by substr(begin, end - begin) is position begin + i here, and the
// text before begin is never looked at (as it would not exist in the copy).
template <class Ch>
inline unsigned findIn(const Ch* p, unsigned begin, unsigned end, XMLCh c, unsigned from) {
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
inline __m128i load8(const XMLCh* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline __m128i same(__m128i v, XMLCh c) {
  return _mm_cmpeq_epi16(v, _mm_set1_epi16(static_cast<short>(c)));
}
inline unsigned firstSet(int mask) {
  return static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(mask))) / 2;
}
inline __m128i load16(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline __m128i sameByte(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }
inline unsigned firstByte(int mask) {
  return static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(mask)));
}
#endif

// The first position from from on that holds c, or end.
inline unsigned skipTo(const XMLCh* p, unsigned from, unsigned end, XMLCh c) {
  if (from >= end) return end;
  unsigned i = from;
#if defined(__SSE2__)
  for (; end - i >= 8; i += 8)
    if (int m = _mm_movemask_epi8(same(load8(p + i), c))) return i + firstSet(m);
#endif
  while (i < end && p[i] != c) i++;
  return i;
}

// The same over bytes; c is ASCII.
inline unsigned skipTo(const unsigned char* p, unsigned from, unsigned end, XMLCh c) {
  if (from >= end) return end;
  unsigned i = from;
#if defined(__SSE2__)
  for (; end - i >= 16; i += 16)
    if (int m = _mm_movemask_epi8(sameByte(load16(p + i), static_cast<char>(c))))
      return i + firstByte(m);
#endif
  while (i < end && p[i] != c) i++;
  return i;
}

// The first position from from on that holds a bracket, or end.
inline unsigned skipToBracket(const XMLCh* p, unsigned from, unsigned end) {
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

inline unsigned skipToBracket(const unsigned char* p, unsigned from, unsigned end) {
  if (from >= end) return end;
  unsigned i = from;
#if defined(__SSE2__)
  for (; end - i >= 16; i += 16) {
    __m128i v = load16(p + i);
    if (int m = _mm_movemask_epi8(_mm_or_si128(sameByte(v, '['), sameByte(v, ']'))))
      return i + firstByte(m);
  }
#endif
  while (i < end && p[i] != '[' && p[i] != ']') i++;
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

// The same over bytes, and each byte beyond ASCII, so that a run of bytes is known to need its
// decoding without a second look: one load of sixteen, the range test as above on bytes moved by
// 0x80, and the bytes' own high bits.
inline unsigned specialsIn(const unsigned char* p, unsigned n) {
#if defined(__SSE2__)
  if (n >= 16) {
    __m128i v = load16(p);
    __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
    __m128i moved = _mm_xor_si128(_mm_sub_epi8(folded, _mm_set1_epi8('{')),
                                  _mm_set1_epi8(static_cast<char>(0x80)));
    __m128i range = _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(0x83)));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(range, sameByte(v, '='))) |
                                 _mm_movemask_epi8(v));
  }
#endif
  unsigned mask = 0;
  for (unsigned i = 0; i < n && i < 16; i++)
    if (needsEscape(p[i]) || p[i] == '|' || p[i] >= 0x80) mask |= 1u << i;
  return mask;
}

template <class Ch>
inline unsigned findKeyword(const Ch* p, unsigned from, unsigned end, const Ch* kw, unsigned n) {
  if (from >= end || end - from < n) return NPOS;
  for (unsigned last = end - n + 1; from < last; from++) {
    from = skipTo(p, from, last, kw[0]);
    if (from >= last) break;
    if (std::memcmp(p + from + 1, kw + 1, (n - 1) * sizeof(Ch)) == 0) return from;
  }
  return NPOS;
}

// A run of the text scanned: characters, or UTF-8 bytes. A run of bytes may keep its escapes
// (escaped), which are then removed from its characters: String's conversion makes the bytes on
// either side of a removed escape two characters, which side by side might read as one.
template <class Ch>
struct Piece {
  const Ch* at;
  std::uint32_t units;
  bool escaped;
  bool high;  // a run of bytes: it holds one beyond ASCII
};

// The text of [from, to) trimmed, then without its escapes: a run of p itself when it holds no
// escape, else of buf. Neither trim has a bound (invariant 3): the end stops at the character
// before the run at the latest, and the start, once the run is not empty, at its last character.
// A run of bytes is only trimmed: its escapes go once it is decoded (Piece).
template <class Ch>
inline Piece<Ch> cleanRun(const Ch* p, unsigned from, unsigned to, bool escapes,
                          std::vector<Ch>& buf, bool high = true) {
  while (isTrimmed(p[to - 1])) to--;
  if (to > from)
    while (isTrimmed(p[from])) from++;
  if (!escapes || sizeof(Ch) == 1) return Piece<Ch>{p + from, to - from, escapes, high};
  if (buf.size() < to - from) buf.resize(to - from);
  Ch* d = buf.data();
  for (unsigned i = from; i < to; i++) {
    if (p[i] == kEscape && ++i == to) break;
    *d++ = p[i];
  }
  return Piece<Ch>{buf.data(), static_cast<std::uint32_t>(d - buf.data()), false, high};
}

// Whether a run cleaned by cleanRun holds no character once without its escapes: a trimmed run
// that keeps them loses only an escape at its end, so only a lone '\\' goes.
template <class Ch>
inline bool isBlank(const Piece<Ch>& run) {
  return run.units == 0 || (run.escaped && run.units == 1);
}

template <class Ch>
inline bool hasEscape(const Ch* p, unsigned from, unsigned to) {
  return skipTo(p, from, to, kEscape) < to;
}

template <class Ch>
inline int endOfBlockIn(const Ch* p, unsigned begin, unsigned end, unsigned start) {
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

// Where cleanRun puts a key or a value that holds escapes; kept from section to section, so that
// they are allocated once per parse.
template <class Ch>
struct ScanBuffers {
  std::vector<Ch> key;
  std::vector<Ch> value;
};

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

// Reads entries, one character at a time where it matters, skipping the rest sixteen at a time.
// The entries ("{", a key, "=", a value, "}", the first unescaped '=' and '}' after the '{') go
// to sink as they are found, until one is malformed or has a blank key. Two rules of escape
// meet: for the entries and the header an escape makes the next character literal; for the
// brackets that end a block only the one character before a bracket counts.
//
// With kSection, the scan starts after the keyword of a section block: it finds the header's
// '[' and counts the brackets, and ends at the one that balances them, the section block's end;
// entries are read between the two. Without, it reads entries up to end.
template <bool kSection, class Sink, bool kInstance = false, class Ch>
void scanEntries(const Ch* p, unsigned from, unsigned end, ScanBuffers<Ch>& st, Sink& sink,
                 SectionScan& out, InstanceCount* instance = nullptr) {
  enum { kHeader, kOutside, kKey, kValue, kStopped } state = kSection ? kHeader : kOutside;
  unsigned opening = 0, closing = 0;
  unsigned open = 0, equals = 0;
  bool keyEscapes = false, valueEscapes = false;
  bool keyHigh = false, valueHigh = false;  // over bytes: one beyond ASCII met
  unsigned literalAt = NPOS;                // the character an unescaped escape makes literal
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
            keyHigh = false;
            state = kKey;
          }
          break;
        case u'=':
          if (!literal && state == kKey) {
            equals = i;
            valueEscapes = false;
            valueHigh = false;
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
            Piece<Ch> key = cleanRun(p, open + 1, equals, keyEscapes, st.key, keyHigh);
            if (isBlank(key)) {
              out.failure = SectionScan::kBlankKey;
              out.failedAt = open;
              state = kStopped;
              break;
            }
            Piece<Ch> value = cleanRun(p, equals + 1, i, valueEscapes, st.value, valueHigh);
            sink(key, value);
            state = kOutside;
          }
          break;
        default:
          // '|', or over bytes one beyond ASCII (specialsIn).
          if (c < 0x80) break;
          if (state == kKey) keyHigh = true;
          if (state == kValue) valueHigh = true;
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
template <class Ch>
inline unsigned nextSectionIn(const Ch* p, unsigned from, unsigned n, InstanceCount& inst,
                              unsigned& end) {
  for (unsigned block = from; block < n; block += 16) {
    unsigned count = n - block < 16 ? n - block : 16;
    unsigned mask = 0;
#if defined(__SSE2__)
    if (sizeof(Ch) == 1 && count == 16) {
      const unsigned char* b = reinterpret_cast<const unsigned char*>(p + block);
      __m128i v = load16(b);
      mask = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_or_si128(sameByte(v, 'S'), _mm_or_si128(sameByte(v, '['), sameByte(v, ']')))));
    } else if (sizeof(Ch) == 2 && count == 16) {
      const XMLCh* w = reinterpret_cast<const XMLCh*>(p + block);
      __m128i a = load8(w);
      __m128i b = load8(w + 8);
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
        const void* rest = sizeof(Ch) == 2 ? static_cast<const void*>(u"ECTION=") : "ECTION=";
        if (n - i >= 8 && std::memcmp(p + i + 1, rest, 7 * sizeof(Ch)) == 0) return i;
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
template <class Ch>
inline unsigned finishInstance(const Ch* p, unsigned from, unsigned n, InstanceCount& inst) {
  for (unsigned i = skipToBracket(p, from, n); i < n; i = skipToBracket(p, i + 1, n))
    if (p[i - 1] != kEscape && inst.add(p[i])) return i;
  return NPOS;
}

}  // namespace cdsscan
}  // namespace ZAV

#endif  // ZAVAGT_INTERNAL_CDSSCAN_H
