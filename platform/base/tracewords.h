// Internal: how a list of trace flag words reads as a flag word (VTB_TRACE, the tool's --trace).
//
// A list is comma-separated items, each a decimal number, a 0x (or 0X) hex number, or one of the
// words error, detail, flow, all and none in any case, with blanks and tabs around it allowed. A
// number above 0xFFFFFFFF, a sign, an empty item or any other text is not understood. Header-only,
// so that libvtb and the tool each hold their own hidden copy.
#ifndef ZAVAGT_BASE_TRACEWORDS_H
#define ZAVAGT_BASE_TRACEWORDS_H

#include <cstddef>
#include <cstring>

#include "vtb.h"

namespace ZAV {

namespace tracewords {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the n characters at p are the lower-case word, letters compared in any case.
inline bool equalsWord(const char* p, std::size_t n, const char* word) {
  if (n != std::strlen(word)) return false;
  for (std::size_t i = 0; i < n; i++) {
    char c = p[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// One item (the n characters at p) as flag bits; false when it is not understood.
inline bool parseItem(const char* p, std::size_t n, unsigned& bits) {
  const unsigned long long allFlags = 0xFFFFFFFFu;
  while (n > 0 && (*p == ' ' || *p == '\t')) p++, n--;
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t')) n--;
  if (n == 0) return false;

  if (isDigit(p[0])) {
    unsigned base = 10;
    std::size_t first = 0;
    if (n > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
      base = 16;
      first = 2;
    }
    unsigned long long value = 0;
    for (std::size_t i = first; i < n; i++) {
      char c = p[i];
      unsigned d;
      if (isDigit(c))
        d = static_cast<unsigned>(c - '0');
      else if (base == 16 && c >= 'a' && c <= 'f')
        d = static_cast<unsigned>(c - 'a' + 10);
      else if (base == 16 && c >= 'A' && c <= 'F')
        d = static_cast<unsigned>(c - 'A' + 10);
      else
        return false;
      // Checked at each digit, so that the value never grows past what it can hold.
      value = value * base + d;
      if (value > allFlags) return false;
    }
    bits = static_cast<unsigned>(value);
    return true;
  }

  static const struct {
    const char* word;
    unsigned bits;
  } words[] = {{"error", TRC1_ERROR},
               {"detail", TRC1_DETAIL},
               {"flow", TRC1_FLOW},
               {"all", static_cast<unsigned>(allFlags)},
               {"none", 0}};
  for (const auto& w : words) {
    if (equalsWord(p, n, w.word)) {
      bits = w.bits;
      return true;
    }
  }
  return false;
}

}  // namespace tracewords

// Reads the NUL-terminated list. flags receives the bits of the items understood, or'ed together
// (0 when there are none), and anyKnown whether there was at least one. true when every item was
// understood; the empty list is one empty item, which is not.
inline bool parseTraceWords(const char* list, unsigned& flags, bool& anyKnown) {
  flags = 0;
  anyKnown = false;
  bool allKnown = true;
  const char* item = list;
  for (;;) {
    const char* end = std::strchr(item, ',');
    std::size_t n = end ? static_cast<std::size_t>(end - item) : std::strlen(item);
    unsigned bits = 0;
    if (tracewords::parseItem(item, n, bits)) {
      flags |= bits;
      anyKnown = true;
    } else {
      allKnown = false;
    }
    if (!end) return allKnown;
    item = end + 1;
  }
}

}  // namespace ZAV

#endif  // ZAVAGT_BASE_TRACEWORDS_H
