/*
 * Rewrites control characters in a byte string as visible escapes and lets other text through.
 * ASCII bytes are settled one by one, while a higher byte is first decoded as UTF-8, so that a
 * whole character is escaped or copied as a unit. cutAndEscaped() shortens the text first and
 * escapes what is left.
 */
#include "internal/escape.h"

#include <cstddef>

namespace ZAV {

namespace {

// The length of the UTF-8 sequence at text[i] and the character it encodes; 0 when the bytes
// there are no valid UTF-8 (overlong, a surrogate, past U+10FFFF, cut short).
std::size_t utf8Sequence(const std::string& text, std::size_t i, unsigned& c) {
  unsigned char b = static_cast<unsigned char>(text[i]);
  std::size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > text.size()) return 0;
  // Keeps the lead byte's payload: five bits for a sequence of two, four for three, three for
  // four. E2 80 A8 starts as 2, becomes 0x80, then 0x2028.
  c = b & (0x3F >> (n - 1));
  for (std::size_t k = 1; k < n; k++) {
    unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    c = (c << 6) | (next & 0x3F);
  }
  if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
      (c >= 0xD800 && c < 0xE000))
    return 0;
  return n;
}

void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  static const char hex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

}  // namespace

std::string escapeControls(const std::string& text, bool keepLayout) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); i++) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x20) {
      if (keepLayout && (b == '\n' || b == '\t'))
        out += static_cast<char>(b);
      else if (b == '\n')
        out += "\\n";
      else if (b == '\t')
        out += "\\t";
      else if (b == '\r')
        out += "\\r";
      else
        appendHex(out, "\\x", b, 2);
    } else if (b == 0x7F) {
      appendHex(out, "\\u", b, 4);
    } else if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      unsigned c = 0;
      std::size_t n = utf8Sequence(text, i, c);
      if (n == 0) {
        // A byte that starts no accepted sequence is handled alone, and the bytes after it are
        // tried afresh. From 0xA0 up it is copied unchanged.
        if (b <= 0x9F)
          appendHex(out, "\\x", b, 2);
        else
          out += static_cast<char>(b);
      } else {
        if (c <= 0x9F || c == 0x2028 || c == 0x2029)
          appendHex(out, "\\u", c, 4);
        else
          out.append(text, i, n);
        i += n - 1;
      }
    }
  }
  return out;
}

// limit counts bytes before escaping, so the result may be longer. With limit 2, the three bytes
// of "a" and U+00E9 are cut back to "a", followed by " [... 2 more bytes]".
std::string cutAndEscaped(const std::string& text, std::size_t limit) {
  std::size_t cut = text.size() <= limit ? text.size() : limit;
  // Back to the start of the UTF-8 character the cut falls into.
  if (cut < text.size())
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  std::string out = escapeControls(text.substr(0, cut), false);
  if (cut < text.size()) out += " [... " + std::to_string(text.size() - cut) + " more bytes]";
  return out;
}

}  // namespace ZAV
