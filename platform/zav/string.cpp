// String and CharStar: UTF-16 text built from 8-bit text and turned back into it, byte for byte.
//
// Valid UTF-8 decodes as usual. Every byte that is not part of a valid sequence (a truncated
// sequence, an overlong form, an encoded surrogate, a value beyond U+10FFFF, a byte that can never
// start or continue one) becomes the lone low surrogate U+DC00 + byte, U+DC80..U+DCFF, and
// decoding resumes at the next byte. Such a unit never comes out of valid UTF-8, so on the way
// out it is written back as the byte it stood for: paths, file texts and command lines that are
// not UTF-8 pass through the model unchanged. Other lone surrogates, which only 16-bit input can
// hold, are written as U+FFFD.
#include <cstring>
#include <ostream>

#include "zav.h"

namespace ZAV {

namespace {

const XMLCh REPLACEMENT = 0xFFFD;
// The unit that stands for a byte that is not part of valid UTF-8 is ESCAPE_BASE + the byte.
const XMLCh ESCAPE_BASE = 0xDC00;

bool isHighSurrogate(XMLCh c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(XMLCh c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool isEscapedByte(XMLCh c) { return c >= 0xDC80 && c <= 0xDCFF; }

// The bounds of the second byte of a multi-byte sequence exclude overlongs, surrogates and
// values beyond U+10FFFF, so every sequence that passes them decodes to a scalar value.
void appendUtf8(std::u16string& out, const char* text, std::size_t length) {
  if (length == 0) return;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* const end = p + length;
  // No byte gives more than one UTF-16 unit, so one resize covers the whole text; the unused
  // tail is cut off at the end.
  const std::size_t base = out.size();
  out.resize(base + length);
  XMLCh* const start = &out[base];
  XMLCh* d = start;

  while (p < end) {
    // Most texts are ASCII: copy runs of it without decoding.
    while (p < end && *p < 0x80) *d++ = *p++;
    if (p == end) break;

    unsigned b = *p;
    unsigned need;
    unsigned lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      *d++ = static_cast<XMLCh>(ESCAPE_BASE + b);
      ++p;
      continue;
    }
    const unsigned char* q = p + 1;
    unsigned got = 0;
    while (got < need && q < end) {
      unsigned c = *q;
      if (c < lo || c > hi) break;
      cp = (cp << 6) | (c & 0x3F);
      ++q;
      ++got;
      lo = 0x80;
      hi = 0xBF;
    }
    if (got < need) {
      // Only the lead byte is taken: the continuation bytes it had gathered can start no
      // sequence, so each becomes an escape of its own on the next rounds.
      *d++ = static_cast<XMLCh>(ESCAPE_BASE + b);
      ++p;
      continue;
    }
    p = q;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      *d++ = static_cast<XMLCh>(0xD800 + (cp >> 10));
      *d++ = static_cast<XMLCh>(0xDC00 + (cp & 0x3FF));
    } else {
      *d++ = static_cast<XMLCh>(cp);
    }
  }
  out.resize(base + static_cast<std::size_t>(d - start));
}

bool isTrimmed(XMLCh c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// The definition lets callers bind NPOS to a reference (the standard algorithms do).
const unsigned String::NPOS;

String::String() = default;

String::String(const char* utf8) {
  if (utf8) appendUtf8(text_, utf8, std::strlen(utf8));
}

String::String(const char* utf8, std::size_t length) {
  if (utf8) appendUtf8(text_, utf8, length);
}

String::String(std::string_view utf8) : String(utf8.data(), utf8.size()) {}

String::String(const XMLCh* text) {
  if (text) text_ = text;
}

String::String(const XMLCh* text, std::size_t length) {
  if (text) text_.assign(text, length);
}

String::String(const String& other) = default;
String::String(String&& other) noexcept = default;
String::~String() = default;

String& String::operator=(const String& other) = default;
String& String::operator=(String&& other) noexcept = default;

String& String::operator=(const char* utf8) { return assign(utf8); }

String& String::assign(const String& other) {
  text_ = other.text_;
  return *this;
}

String& String::assign(const char* utf8) {
  text_.clear();
  if (utf8) appendUtf8(text_, utf8, std::strlen(utf8));
  return *this;
}

String& String::append(const String& other) {
  text_ += other.text_;
  return *this;
}

String& String::append(const char* utf8) {
  if (utf8) appendUtf8(text_, utf8, std::strlen(utf8));
  return *this;
}

String& String::append(XMLCh c) {
  text_.push_back(c);
  return *this;
}

void String::clear() { text_.clear(); }

void String::reserve(unsigned n) { text_.reserve(n); }

String String::substr(unsigned pos) const {
  if (pos >= text_.size()) return String();
  return String(text_.data() + pos, text_.size() - pos);
}

String String::substr(unsigned pos, unsigned n) const {
  if (pos >= text_.size()) return String();
  std::size_t rest = text_.size() - pos;
  return String(text_.data() + pos, n < rest ? n : rest);
}

String& String::trim() {
  std::size_t end = text_.size();
  while (end > 0 && isTrimmed(text_[end - 1])) --end;
  std::size_t begin = 0;
  while (begin < end && isTrimmed(text_[begin])) ++begin;
  text_.erase(end);
  text_.erase(0, begin);
  return *this;
}

CharStar String::c_str() const { return CharStar(*this); }

// Through CharStar, so that both give the same bytes whatever the conversion's rules.
std::string String::utf8() const {
  CharStar bytes(*this);
  return std::string(bytes.get(), bytes.size());
}

unsigned String::find(const String& s, unsigned from) const {
  std::size_t at = text_.find(s.text_, from);
  return at == std::u16string::npos ? NPOS : static_cast<unsigned>(at);
}

unsigned String::find(char c, unsigned from) const {
  std::size_t at = text_.find(static_cast<XMLCh>(static_cast<unsigned char>(c)), from);
  return at == std::u16string::npos ? NPOS : static_cast<unsigned>(at);
}

unsigned String::find(XMLCh c, XMLCh esc, unsigned from) const {
  std::size_t n = text_.size();
  if (from >= n) return NPOS;
  const XMLCh* p = text_.data();
  // Whether the character at from is literal depends only on the run of escapes just before it:
  // an odd run ends with an escape that is itself unescaped.
  std::size_t run = 0;
  while (run < from && p[from - 1 - run] == esc) ++run;
  std::size_t i = from + (run & 1);
  while (i < n) {
    XMLCh x = p[i];
    if (x == c) return static_cast<unsigned>(i);
    i += x == esc ? 2 : 1;
  }
  return NPOS;
}

String& String::insertEscapes(XMLCh esc, const String& set) {
  const std::u16string& members = set.text_;
  if (members.empty()) return *this;
  std::size_t first = text_.find_first_of(members);
  if (first == std::u16string::npos) return *this;
  std::u16string out;
  out.reserve(text_.size() + text_.size() / 4 + 1);
  out.append(text_, 0, first);
  for (std::size_t i = first; i < text_.size(); ++i) {
    XMLCh x = text_[i];
    if (members.find(x) != std::u16string::npos) out.push_back(esc);
    out.push_back(x);
  }
  text_.swap(out);
  return *this;
}

String& String::removeEscapes(XMLCh esc) {
  std::size_t i = text_.find(esc);
  if (i == std::u16string::npos) return *this;
  // Compact in place: the write position never passes the read position.
  std::size_t w = i;
  std::size_t n = text_.size();
  while (i < n) {
    XMLCh x = text_[i];
    if (x == esc) {
      if (i + 1 < n) text_[w++] = text_[i + 1];
      i += 2;
    } else {
      text_[w++] = x;
      ++i;
    }
  }
  text_.resize(w);
  return *this;
}

int String::compare(const XMLCh* a, const XMLCh* b) {
  static const XMLCh empty = 0;
  if (!a) a = &empty;
  if (!b) b = &empty;
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  if (*a == *b) return 0;
  return *a < *b ? -1 : 1;
}

bool operator==(const String& a, const String& b) { return a.str() == b.str(); }

bool operator==(const String& a, const char* b) {
  if (!b) return a.empty();
  // Compare ASCII directly; decode only when the text leaves ASCII.
  const std::u16string& t = a.str();
  std::size_t i = 0;
  for (;; ++i) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (c == 0) return i == t.size();
    if (c >= 0x80) break;
    if (i >= t.size() || t[i] != c) return false;
  }
  return a == String(b);
}

bool operator!=(const String& a, const String& b) { return !(a == b); }

bool operator!=(const String& a, const char* b) { return !(a == b); }

std::ostream& operator<<(std::ostream& out, const String& s) {
  CharStar bytes(s);
  return out << std::string_view(bytes.get(), bytes.size());
}

CharStar::CharStar(const String& s) {
  const XMLCh* p = s.data();
  std::size_t n = s.length();
  std::size_t bytes = 0;
  bool plain = true;  // every unit is ASCII
  for (std::size_t i = 0; i < n; ++i) {
    XMLCh c = p[i];
    if (c < 0x80) {
      bytes += 1;
    } else if (c < 0x800) {
      bytes += 2;
      plain = false;
    } else if (isHighSurrogate(c) && i + 1 < n && isLowSurrogate(p[i + 1])) {
      bytes += 4;
      plain = false;
      ++i;
    } else if (isEscapedByte(c)) {
      bytes += 1;
      plain = false;
    } else {
      bytes += 3;
      plain = false;
    }
  }
  text_.resize(bytes);
  char* d = &text_[0];
  if (plain) {
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<char>(p[i]);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = p[i];
    if (c < 0x80) {
      *d++ = static_cast<char>(c);
      continue;
    }
    if (c < 0x800) {
      *d++ = static_cast<char>(0xC0 | (c >> 6));
      *d++ = static_cast<char>(0x80 | (c & 0x3F));
      continue;
    }
    if (isHighSurrogate(static_cast<XMLCh>(c)) && i + 1 < n && isLowSurrogate(p[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
      ++i;
      *d++ = static_cast<char>(0xF0 | (c >> 18));
      *d++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *d++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *d++ = static_cast<char>(0x80 | (c & 0x3F));
      continue;
    }
    if (isEscapedByte(static_cast<XMLCh>(c))) {
      *d++ = static_cast<char>(static_cast<unsigned char>(c - ESCAPE_BASE));
      continue;
    }
    if (isHighSurrogate(static_cast<XMLCh>(c)) || isLowSurrogate(static_cast<XMLCh>(c)))
      c = REPLACEMENT;
    *d++ = static_cast<char>(0xE0 | (c >> 12));
    *d++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (c & 0x3F));
  }
}

CharStar::CharStar(const CharStar& other) = default;
CharStar::CharStar(CharStar&& other) noexcept = default;
CharStar::~CharStar() = default;

}  // namespace ZAV
