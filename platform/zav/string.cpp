// String and CharStar: UTF-16 text built from 8-bit text and turned back into it, byte for byte.
//
// Valid UTF-8 decodes as usual. Every byte that is not part of a valid sequence (a truncated
// sequence, an overlong form, an encoded surrogate, a value beyond U+10FFFF, a byte that can never
// start or continue one) becomes the lone low surrogate U+DC00 + byte, U+DC80..U+DCFF, and
// decoding resumes at the next byte. Such a unit never comes out of valid UTF-8, so on the way
// out it is written back as the byte it stood for: paths, file texts and command lines that are
// not UTF-8 pass through the model unchanged. Other lone surrogates, which only 16-bit input can
// hold, are written as U+FFFD.
//
// Both directions copy runs of ASCII sixteen bytes at a time where the processor has SSE2, and
// decode or encode the rest one sequence at a time.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <ostream>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/pages.h"
#include "zav.h"

namespace ZAV {

namespace {

const XMLCh REPLACEMENT = 0xFFFD;
// The unit that stands for a byte that is not part of valid UTF-8 is ESCAPE_BASE + the byte.
const XMLCh ESCAPE_BASE = 0xDC00;
// From this size on, decoded text is stored around the caches (larger than most caches hold).
const std::size_t kStreamingBytes = std::size_t(16) << 20;

bool isHighSurrogate(XMLCh c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(XMLCh c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool isEscapedByte(XMLCh c) { return c >= 0xDC80 && c <= 0xDCFF; }

bool isTrimmed(XMLCh c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void* allocateBytes(std::size_t n) {
  void* p = std::malloc(n);
  if (!p) throw std::bad_alloc();
  adviseHugePages(p, n);
  return p;
}

void* reallocateBytes(void* old, std::size_t n) {
  void* p = std::realloc(old, n);
  if (!p) throw std::bad_alloc();
  adviseHugePages(p, n);
  return p;
}

bool isUnique(const unsigned& refs) { return __atomic_load_n(&refs, __ATOMIC_ACQUIRE) == 1; }

// Decodes length bytes into d, which has room for length units (no byte gives more than one);
// returns the end of what it wrote. The bounds of the second byte of a multi-byte sequence
// exclude overlongs, surrogates and values beyond U+10FFFF, so every sequence that passes them
// decodes to a scalar value.
XMLCh* decodeUtf8(XMLCh* d, const char* text, std::size_t length) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* const end = p + length;
#if defined(__SSE2__)
  // A text far larger than the caches is stored past them: a store that goes through the cache
  // first reads the line it fills from memory, which doubles the traffic, and the line is evicted
  // long before it is read.
  const bool streaming = length >= kStreamingBytes;
#endif
  while (p < end) {
    // Most texts are ASCII: copy runs of it without decoding. A block of sixteen is widened and
    // stored whole, then the write position moves on only over its ASCII part: every unit
    // after it is rewritten, and the store stays inside the room, as no earlier byte gave more
    // than one unit. A run that fills a whole block goes on thirty-two at a time.
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (end - p >= 16 && *p < 0x80) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi8(v, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 8), _mm_unpackhi_epi8(v, zero));
      unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
      if (high) {
        unsigned ascii = static_cast<unsigned>(__builtin_ctz(high));
        p += ascii;
        d += ascii;
        break;
      }
      p += 16;
      d += 16;
      if (streaming && end - p >= 64) {
        // Up to seven units one by one, so that the rest are stored on whole, aligned blocks.
        while ((reinterpret_cast<std::uintptr_t>(d) & 15) && p < end && *p < 0x80) *d++ = *p++;
        while (end - p >= 32 && !(reinterpret_cast<std::uintptr_t>(d) & 15)) {
          __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
          __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
          if (_mm_movemask_epi8(_mm_or_si128(x, y))) break;
          _mm_stream_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi8(x, zero));
          _mm_stream_si128(reinterpret_cast<__m128i*>(d + 8), _mm_unpackhi_epi8(x, zero));
          _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), _mm_unpacklo_epi8(y, zero));
          _mm_stream_si128(reinterpret_cast<__m128i*>(d + 24), _mm_unpackhi_epi8(y, zero));
          p += 32;
          d += 32;
        }
      }
      while (end - p >= 32) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        if (_mm_movemask_epi8(_mm_or_si128(x, y))) break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi8(x, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 8), _mm_unpackhi_epi8(x, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_unpacklo_epi8(y, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 24), _mm_unpackhi_epi8(y, zero));
        p += 32;
        d += 32;
      }
    }
#endif
    while (p < end && *p < 0x80) *d++ = *p++;
    if (p == end) break;

    char32_t cp;
    p += decodeUtf8Sequence(p, end, cp);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      *d++ = static_cast<XMLCh>(0xD800 + (cp >> 10));
      *d++ = static_cast<XMLCh>(0xDC00 + (cp & 0x3FF));
    } else {
      *d++ = static_cast<XMLCh>(cp);
    }
  }
#if defined(__SSE2__)
  // Streamed stores are ordered with the ones after them only by a fence.
  if (streaming) _mm_sfence();
#endif
  return d;
}

#if defined(__SSE2__)
// Whether the sixteen units at p are all ASCII.
bool asciiBlock(const XMLCh* p) {
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
  __m128i high = _mm_and_si128(_mm_or_si128(a, b), _mm_set1_epi16(static_cast<short>(0xFF80)));
  return _mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) == 0xFFFF;
}

// The bytes that the eight units at p take beyond one each (one more from U+0080, two from
// U+0800), unless one of them is a surrogate, whose size depends on its neighbour: false then.
bool encodedBlockSize(const XMLCh* p, int& more) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i zero = _mm_setzero_si128();
  __m128i top = _mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xF800)));
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(top, _mm_set1_epi16(static_cast<short>(0xD800)))))
    return false;
  // Each unit below U+0080 gives -1 twice, each below U+0800 once: their sum is the bytes saved
  // against three for every unit.
  __m128i saved = _mm_add_epi16(
      _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xFF80))), zero),
      _mm_cmpeq_epi16(top, zero));
  __m128i sum = _mm_madd_epi16(saved, _mm_set1_epi16(1));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  more = 16 + _mm_cvtsi128_si32(sum);
  return true;
}

// Narrows the sixteen ASCII units at p to the sixteen bytes at d.
void narrowBlock(char* d, const XMLCh* p) {
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(a, b));
}
#endif

// The bytes the unit at p[i] (and, for a surrogate pair, the one after it) takes; i moves past
// what was taken.
std::size_t encodedSize(const XMLCh* p, std::size_t n, std::size_t& i) {
  XMLCh c = p[i++];
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (isHighSurrogate(c) && i < n && isLowSurrogate(p[i])) {
    ++i;
    return 4;
  }
  if (isEscapedByte(c)) return 1;
  return 3;
}

// Writes the unit at p[i] (and the second half of a pair) to d; returns the end of what it
// wrote. Inlined into the loops that call it for every unit of a text beyond ASCII, where the
// call would cost about as much as the unit.
inline __attribute__((always_inline)) char* encodeUnit(char* d, const XMLCh* p, std::size_t n,
                                                       std::size_t& i) {
  char32_t c = p[i++];
  if (c < 0x80) {
    *d++ = static_cast<char>(c);
    return d;
  }
  if (c < 0x800) {
    *d++ = static_cast<char>(0xC0 | (c >> 6));
    *d++ = static_cast<char>(0x80 | (c & 0x3F));
    return d;
  }
  if (isHighSurrogate(static_cast<XMLCh>(c)) && i < n && isLowSurrogate(p[i])) {
    c = 0x10000 + ((c - 0xD800) << 10) + (p[i] - 0xDC00);
    ++i;
    *d++ = static_cast<char>(0xF0 | (c >> 18));
    *d++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *d++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (c & 0x3F));
    return d;
  }
  if (isEscapedByte(static_cast<XMLCh>(c))) {
    *d++ = static_cast<char>(static_cast<unsigned char>(c - ESCAPE_BASE));
    return d;
  }
  if (isHighSurrogate(static_cast<XMLCh>(c)) || isLowSurrogate(static_cast<XMLCh>(c)))
    c = REPLACEMENT;
  *d++ = static_cast<char>(0xE0 | (c >> 12));
  *d++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  *d++ = static_cast<char>(0x80 | (c & 0x3F));
  return d;
}

std::size_t unitsOf(const XMLCh* text) {
  std::size_t n = 0;
  while (text[n]) ++n;
  return n;
}

}  // namespace

// The definition lets callers bind NPOS to a reference (the standard algorithms do).
const unsigned String::NPOS;
constexpr XMLCh String::kNoText[1];

String::Rep* String::allocate(std::size_t capacity) {
  if (capacity >= NPOS) throw std::bad_alloc();
  Rep* rep = static_cast<Rep*>(allocateBytes(sizeof(Rep) + (capacity + 1) * sizeof(XMLCh)));
  rep->refs = 1;
  rep->length = 0;
  rep->capacity = static_cast<unsigned>(capacity);
  rep->reserved = 0;
  rep->text()[0] = 0;
  return rep;
}

void String::release(Rep* rep) {
  if (!rep) return;
  // The last holder frees the buffer; a holder that sees itself alone needs no atomic change.
  if (isUnique(rep->refs) || __atomic_sub_fetch(&rep->refs, 1, __ATOMIC_ACQ_REL) == 0)
    std::free(rep);
}

XMLCh* String::grow(std::size_t extra) {
  std::size_t n = length();
  std::size_t need = n + extra;
  if (rep_ && isUnique(rep_->refs)) {
    if (rep_->capacity >= need) return rep_->text() + n;
    // Doubling keeps a run of appends linear.
    std::size_t capacity = std::max<std::size_t>(need, 2 * std::size_t(rep_->capacity));
    if (capacity >= NPOS) capacity = need;
    if (capacity >= NPOS) throw std::bad_alloc();
    rep_ = static_cast<Rep*>(reallocateBytes(rep_, sizeof(Rep) + (capacity + 1) * sizeof(XMLCh)));
    rep_->capacity = static_cast<unsigned>(capacity);
    return rep_->text() + n;
  }
  Rep* fresh = allocate(std::max<std::size_t>(need, 7));
  if (n) std::memcpy(fresh->text(), rep_->text(), n * sizeof(XMLCh));
  fresh->length = static_cast<unsigned>(n);
  fresh->text()[n] = 0;
  release(rep_);
  rep_ = fresh;
  return rep_->text() + n;
}

void String::setLength(std::size_t n) {
  rep_->length = static_cast<unsigned>(n);
  rep_->text()[n] = 0;
}

void String::appendUtf8(const char* utf8, std::size_t n) {
  if (n == 0) return;
  std::size_t before = length();
  XMLCh* start = grow(n);
  XMLCh* end = decodeUtf8(start, utf8, n);
  setLength(before + static_cast<std::size_t>(end - start));
}

String::String(const char* utf8) : rep_(nullptr) {
  if (utf8) appendUtf8(utf8, std::strlen(utf8));
}

// Text far from ASCII takes fewer units than bytes; the unused room is kept (it is never touched,
// so it takes no memory in use): a block given back smaller than it was taken makes glibc map
// the next one of that size afresh.
String::String(const char* utf8, std::size_t length) : rep_(nullptr) {
  if (utf8) appendUtf8(utf8, length);
}

String::String(std::string_view utf8) : String(utf8.data(), utf8.size()) {}

String::String(const XMLCh* text) : rep_(nullptr) {
  if (text) append(text, unitsOf(text));
}

String::String(const XMLCh* text, std::size_t length) : rep_(nullptr) {
  if (text) append(text, length);
}

String::String(const String& other) : rep_(other.rep_) {
  if (rep_) __atomic_fetch_add(&rep_->refs, 1, __ATOMIC_RELAXED);
}

String::~String() { release(rep_); }

String& String::operator=(const String& other) {
  if (rep_ != other.rep_) {
    if (other.rep_) __atomic_fetch_add(&other.rep_->refs, 1, __ATOMIC_RELAXED);
    release(rep_);
    rep_ = other.rep_;
  }
  return *this;
}

String& String::operator=(String&& other) noexcept {
  if (this != &other) {
    release(rep_);
    rep_ = other.rep_;
    other.rep_ = nullptr;
  }
  return *this;
}

String& String::operator=(const char* utf8) { return assign(utf8); }

String& String::assign(const String& other) { return *this = other; }

String& String::assign(const char* utf8) {
  clear();
  if (utf8) appendUtf8(utf8, std::strlen(utf8));
  return *this;
}

String& String::append(const String& other) {
  std::size_t n = other.length();
  if (n == 0) return *this;
  if (!rep_) return *this = other;
  std::size_t before = length();
  XMLCh* end = grow(n);
  // Appending a String to itself: its characters are now at the start of this buffer.
  const XMLCh* from = other.rep_ == rep_ || &other == this ? rep_->text() : other.data();
  std::memcpy(end, from, n * sizeof(XMLCh));
  setLength(before + n);
  return *this;
}

String& String::append(const char* utf8) {
  if (utf8) appendUtf8(utf8, std::strlen(utf8));
  return *this;
}

String& String::append(XMLCh c) {
  std::size_t before = length();
  *grow(1) = c;
  setLength(before + 1);
  return *this;
}

String& String::append(const XMLCh* text, std::size_t n) {
  if (!text || n == 0) return *this;
  std::size_t before = length();
  // A run of this String's own characters moves with its buffer.
  const XMLCh* own = rep_ ? rep_->text() : nullptr;
  bool inside = own && text >= own && text < own + before;
  std::size_t offset = inside ? static_cast<std::size_t>(text - own) : 0;
  XMLCh* end = grow(n);
  std::memcpy(end, inside ? rep_->text() + offset : text, n * sizeof(XMLCh));
  setLength(before + n);
  return *this;
}

void String::clear() {
  // A buffer of its own is kept for what comes next.
  if (rep_ && isUnique(rep_->refs)) {
    setLength(0);
    return;
  }
  release(rep_);
  rep_ = nullptr;
}

void String::reserve(unsigned n) {
  if (n > length() && (!rep_ || !isUnique(rep_->refs) || rep_->capacity < n)) {
    std::size_t before = length();
    Rep* fresh = allocate(n);
    if (before) std::memcpy(fresh->text(), rep_->text(), before * sizeof(XMLCh));
    fresh->length = static_cast<unsigned>(before);
    fresh->text()[before] = 0;
    release(rep_);
    rep_ = fresh;
  }
}

String String::substr(unsigned pos) const {
  if (pos >= length()) return String();
  if (pos == 0) return *this;
  return String(data() + pos, length() - pos);
}

String String::substr(unsigned pos, unsigned n) const {
  if (pos >= length()) return String();
  std::size_t rest = length() - pos;
  if (pos == 0 && n >= rest) return *this;
  return String(data() + pos, n < rest ? n : rest);
}

String& String::trim() {
  std::size_t n = length();
  const XMLCh* p = data();
  std::size_t end = n;
  while (end > 0 && isTrimmed(p[end - 1])) --end;
  std::size_t begin = 0;
  while (begin < end && isTrimmed(p[begin])) ++begin;
  if (begin == 0 && end == n) return *this;
  if (isUnique(rep_->refs)) {
    std::memmove(rep_->text(), rep_->text() + begin, (end - begin) * sizeof(XMLCh));
    setLength(end - begin);
  } else {
    *this = String(p + begin, end - begin);
  }
  return *this;
}

CharStar String::c_str() const { return CharStar(*this); }

char* encodeUtf8(char* d, const XMLCh* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    for (; n - i >= 16 && asciiBlock(p + i); i += 16, d += 16) narrowBlock(d, p + i);
#endif
    for (std::size_t end = std::min(n, i + 16); i < end;) d = encodeUnit(d, p, n, i);
  }
  return d;
}

// Through CharStar, so that both give the same bytes whatever the conversion's rules.
std::string String::utf8() const {
  CharStar bytes(*this);
  return std::string(bytes.get(), bytes.size());
}

unsigned String::find(const String& s, unsigned from) const {
  std::size_t at = view().find(s.view(), from);
  return at == std::u16string_view::npos ? NPOS : static_cast<unsigned>(at);
}

unsigned String::find(char c, unsigned from) const {
  std::size_t at = view().find(static_cast<XMLCh>(static_cast<unsigned char>(c)), from);
  return at == std::u16string_view::npos ? NPOS : static_cast<unsigned>(at);
}

unsigned String::find(XMLCh c, XMLCh esc, unsigned from) const {
  std::size_t n = length();
  if (from >= n) return NPOS;
  const XMLCh* p = data();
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
  std::u16string_view members = set.view();
  if (members.empty()) return *this;
  std::u16string_view text = view();
  std::size_t first = text.find_first_of(members);
  if (first == std::u16string_view::npos) return *this;
  std::size_t more = 0;
  for (std::size_t i = first; i < text.size(); ++i)
    if (members.find(text[i]) != std::u16string_view::npos) ++more;
  String out;
  XMLCh* d = out.grow(text.size() + more);
  std::memcpy(d, text.data(), first * sizeof(XMLCh));
  d += first;
  for (std::size_t i = first; i < text.size(); ++i) {
    XMLCh x = text[i];
    if (members.find(x) != std::u16string_view::npos) *d++ = esc;
    *d++ = x;
  }
  out.setLength(text.size() + more);
  return *this = std::move(out);
}

String& String::removeEscapes(XMLCh esc) {
  std::size_t i = view().find(esc);
  if (i == std::u16string_view::npos) return *this;
  grow(0);  // a buffer of its own, changed in place below
  XMLCh* t = rep_->text();
  // Compact in place: the write position never passes the read position.
  std::size_t w = i;
  std::size_t n = length();
  while (i < n) {
    XMLCh x = t[i];
    if (x == esc) {
      if (i + 1 < n) t[w++] = t[i + 1];
      i += 2;
    } else {
      t[w++] = x;
      ++i;
    }
  }
  setLength(w);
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

bool operator==(const String& a, const String& b) {
  std::size_t n = a.length();
  if (n != b.length()) return false;
  const XMLCh* x = a.data();
  const XMLCh* y = b.data();
  return x == y || std::memcmp(x, y, n * sizeof(XMLCh)) == 0;
}

bool operator==(const String& a, const char* b) {
  if (!b) return a.empty();
  // Compare ASCII directly; decode only when the text leaves ASCII.
  const XMLCh* t = a.data();
  std::size_t n = a.length();
  std::size_t i = 0;
  for (;; ++i) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (c == 0) return i == n;
    if (c >= 0x80) break;
    if (i >= n || t[i] != c) return false;
  }
  return a == String(b);
}

bool operator!=(const String& a, const String& b) { return !(a == b); }

bool operator!=(const String& a, const char* b) { return !(a == b); }

std::ostream& operator<<(std::ostream& out, const String& s) {
  CharStar bytes(s);
  return out << std::string_view(bytes.get(), bytes.size());
}

void CharStar::allocate(std::size_t size) {
  size_ = size;
  if (size == 0) return;
  text_.reset(static_cast<char*>(allocateBytes(size + 1)));
  text_.get()[size] = 0;
}

CharStar::CharStar(const String& s) {
  const XMLCh* p = s.data();
  std::size_t n = s.length();
  if (n == 0) return;
  // One pass into a buffer with room for every unit as one byte and an eighth more: ASCII texts
  // and texts with a few characters beyond it fit. A text that outgrows the room has the rest
  // measured and moves once into a buffer of the exact size.
  std::size_t room = n + (n >> 3) + 16;
  allocate(room);
  bool exact = false;
  char* d = text();
  const char* limit = d + room;
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    for (; n - i >= 16 && d + 16 <= limit && asciiBlock(p + i); i += 16, d += 16)
      narrowBlock(d, p + i);
    if (i == n) break;
#endif
    std::size_t end = std::min(n, i + 16);
    if (exact || d + 3 * (end - i) <= limit) {
      // Three bytes a unit at most (a pair of units takes four).
      while (i < end) d = encodeUnit(d, p, n, i);
      continue;
    }
    std::size_t used = static_cast<std::size_t>(d - text());
    std::size_t bytes = used;
    for (std::size_t j = i; j < n;) {
#if defined(__SSE2__)
      if (n - j >= 16 && asciiBlock(p + j)) {
        bytes += 16;
        j += 16;
        continue;
      }
      if (n - j >= 8) {
        int more;
        if (encodedBlockSize(p + j, more)) {
          bytes += 8 + static_cast<std::size_t>(more);
          j += 8;
          continue;
        }
      }
#endif
      // A block that holds a surrogate is taken one unit at a time to its end.
      for (std::size_t stop = std::min(n, j + 8); j < stop;) bytes += encodedSize(p, n, j);
    }
    std::unique_ptr<char, Free> first(std::move(text_));
    allocate(bytes);
    std::memcpy(text(), first.get(), used);
    d = text() + used;
    limit = text() + bytes;
    room = bytes;
    exact = true;
  }
  // The unused room stays: never touched, it takes no memory in use, and a block given back
  // smaller than it was taken makes glibc map the next one of that size afresh.
  size_ = static_cast<std::size_t>(d - text());
  *d = 0;
}

CharStar::CharStar(const CharStar& other) {
  allocate(other.size_);
  std::memcpy(text(), other.text(), size_);
}

CharStar::CharStar(CharStar&& other) noexcept : text_(std::move(other.text_)), size_(other.size_) {
  other.size_ = 0;
}

CharStar::~CharStar() = default;

}  // namespace ZAV
