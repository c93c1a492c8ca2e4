// The config data stream writers: ConfigDataStreamWriter, which appends the stream to a String,
// and StreamBytes (internal/streambytes.h), which writes the same text as the UTF-8 bytes a file
// holds, straight from the model. Both lay a configuration out in the one form the parser reads
// back: one block per instance, one line per section, names, keys, values and IDs escaped. Each
// reads an entry's key and value where its section keeps them (internal/entries.h), so nothing
// becomes a String on the way; both give their output room for the longest text the
// configuration can give first, so that it is never copied to grow.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cds.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/cdsscan.h"
#include "internal/entries.h"
#include "internal/errinfo.h"
#include "internal/model.h"
#include "internal/streambytes.h"
#include "internal/trace.h"

ZAV_TRACE_UNIT()

namespace ZAV {

namespace {

using cdsscan::kEscape;
using cdsscan::needsEscape;
using cdsscan::skipToSpecial;

// The one traced operation of the writers; StreamBytes writes its events and lines under it too.
constexpr char kTraceWriteSections[] = "ConfigDataStreamWriter::writeSections";

// The line of an instance without sections: a warning, not the last error, since the instance is
// still written and the write succeeds.
void noSectionsLine(const TraceScope& trc) { ZAV_WARNING("No sections defined"); }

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

// Writes an ASCII literal; returns the end.
template <std::size_t N>
inline XMLCh* put(XMLCh* d, const char (&text)[N]) {
  for (std::size_t i = 0; i + 1 < N; i++) d[i] = static_cast<unsigned char>(text[i]);
  return d + N - 1;
}

template <std::size_t N>
inline char* put(char* d, const char (&text)[N]) {
  std::memcpy(d, text, N - 1);
  return d + N - 1;
}

#if defined(__SSE2__)
// A bit for each of the sixteen bytes of v that is a member of "[]{}=\\": '[' and ']' or-ed with
// 0x20 are '{' and '}'; '\\' and '=' are taken as they are.
inline unsigned escapedIn(__m128i v) {
  __m128i f = _mm_or_si128(v, _mm_set1_epi8(0x20));
  __m128i hit = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(f, _mm_set1_epi8('{')), _mm_cmpeq_epi8(f, _mm_set1_epi8('}'))),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(v, _mm_set1_epi8('='))));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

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
  const __m128i zero = _mm_setzero_si128();
  while (i < n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    std::uint32_t left = n - i;
    std::uint32_t step = left < 16 ? left : 16;
    unsigned mask = escapedIn(v);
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

// putEscaped for UTF-8 bytes: the same escapes, then each character as String::c_str() gives
// it; d has room for three bytes a character and sixteen more. A run kept in one byte per
// character holds characters below U+0100, of one byte in UTF-8 below U+0080 and of two above.
inline __attribute__((always_inline)) char* putEscaped(char* d, const Run& run) {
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
#if defined(__SSE2__)
  // Sixteen bytes are copied at a time up to the next character that is escaped or takes two
  // bytes; the copy may reach past the run (the block of entries has room to read, d to write),
  // and what it writes there is overwritten or never counted.
  while (i < n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    unsigned mask = escapedIn(v) | static_cast<unsigned>(_mm_movemask_epi8(v));
    std::uint32_t left = n - i;
    // Bit 16 stands for the run's end: a block that holds neither the end nor a character to
    // write apart is copied whole.
    if (left < 16) mask = (mask & ((1u << left) - 1)) | (1u << left);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
    if (mask == 0) {
      d += 16;
      i += 16;
      continue;
    }
    std::uint32_t plain = static_cast<std::uint32_t>(__builtin_ctz(mask));
    d += plain;
    i += plain;
    if (i == n) return d;
    unsigned char c = p[i++];
    if (c < 0x80) {
      *d++ = '\\';
      *d++ = static_cast<char>(c);
    } else {
      *d++ = static_cast<char>(0xC0 | (c >> 6));
      *d++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
#else
  for (; i < n; i++) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (needsEscape(c)) *d++ = '\\';
      *d++ = static_cast<char>(c);
    } else {
      *d++ = static_cast<char>(0xC0 | (c >> 6));
      *d++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
#endif
  return d;
}

// The most bytes a section's line can take in UTF-8: three a character of a name or ID (an escaped
// one takes two, one beyond U+07FF three, a pair of units four), twice the bytes an entry's run
// takes in its block (a character kept in one byte takes at most two, escaped or beyond ASCII; a
// unit kept in two at most three, a pair of them four), and sixteen more for the last run's copy,
// which may reach past it.
std::size_t longestLineBytes(const String& name, const String& id, const EntryBlock* entries,
                             int depth) {
  std::size_t most = std::size_t(depth > 0 ? depth : 0) + 8 + 3 * std::size_t(name.length()) + 1 +
                     3 * std::size_t(id.length()) + 2 + 3 + 16;
  if (entries) most += 8 * std::size_t(entries->count) + 2 * std::size_t(entries->textUsed);
  return most;
}

// A section's line, as both writers lay it out: depth tabs, "SECTION=", the escaped name, ':'
// and the escaped ID when there is one (escaped like a name, so that brackets and backslashes in
// an ID read back unchanged), " [", each entry as " { ", key, '=', value and " } ", then " ]" and
// the line end. A blank stands for the empty value, so that '=' is never directly followed by
// '}'. The entries are read where the section keeps them, in their order, so no key or value
// becomes a String on the way. Unit is XMLCh for the String writer, char for the UTF-8 bytes;
// d has the room longestLine or longestLineBytes gives the section.
template <class Unit>
inline Unit* putSectionLine(Unit* d, const ConfigSection& section, int depth) {
  const String& name = SectionEntries::nameOf(section);
  const String& id = SectionEntries::idOf(section);
  const EntryBlock* entries = SectionEntries::blockOf(section);
  for (int t = 0; t < depth; t++) *d++ = Unit('\t');
  d = put(d, "SECTION=");
  d = putEscaped(d, Run::of(name.data(), name.length()));
  if (!id.empty()) {
    *d++ = Unit(':');
    d = putEscaped(d, Run::of(id.data(), id.length()));
  }
  d = put(d, " [");
  for (std::uint32_t k = 0; entries && k < entries->count; k++) {
    const EntryRecord& r = entries->records()[k];
    d = put(d, " { ");
    d = putEscaped(d, entries->keyOf(r));
    *d++ = Unit('=');
    Run value = entries->valueOf(r);
    if (value.units == 0)
      *d++ = Unit(' ');
    else
      d = putEscaped(d, value);
    d = put(d, " } ");
  }
  return put(d, " ]\n");
}

}  // namespace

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
  ZAV_TRACE(kTraceWriteSections, TRACE_INTERNAL);
  if (!base || base->getNumSections() == 0) {
    noSectionsLine(trc);
    return true;
  }
  // Each section line is written straight into out, which is given room for the line as long as
  // it can get with every character escaped (and the sixteen units a block store may pass its
  // end); none can be missing its value.
  for (unsigned i = 0; i < base->getNumSections(); i++) {
    const ConfigSection& section = *base->getSection(i);
    if (!writeSpecialSections && isSpecialSection(SectionEntries::nameOf(section))) continue;
    out.appendWith(longestLine(SectionEntries::nameOf(section), SectionEntries::idOf(section),
                               SectionEntries::blockOf(section), depth),
                   [&](XMLCh* d) { return putSectionLine(d, section, depth); });
  }
  return true;
}

void ConfigDataStreamWriter::indent(String& out, int depth) {
  for (int i = 0; i < depth; i++) out.append(XMLCh(u'\t'));
}

void StreamBytes::Buffer::reset() noexcept {
  if (at) keepThreadChunk(reinterpret_cast<unsigned char*>(at), room);
  at = nullptr;
  room = 0;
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
  data_.at = reinterpret_cast<char*>(takeThreadChunk(most, data_.room));
  spans_.reserve(names.getSize());
  char* const start = data_.get();
  char* d = start;
  for (unsigned i = 0; i < names.getSize(); i++) {
    if (!instances[i]) continue;
    Span span;
    span.begin = static_cast<std::size_t>(d - start);
    d = put(d, "INSTANCE=");
    d = putEscaped(d, Run::of(names[i].data(), names[i].length()));
    d = put(d, " [\n");
    ZAV_TRACE(kTraceWriteSections, TRACE_INTERNAL);
    const InstanceConfig& instance = *instances[i];
    if (instance.getNumSections() == 0 && !quiet) noSectionsLine(trc);
    for (unsigned k = 0; k < instance.getNumSections(); k++) {
      const ConfigSection& section = *instance.getSection(k);
      if (!writeSpecialSections && isSpecialSection(SectionEntries::nameOf(section))) continue;
      d = putSectionLine(d, section, 1);
    }
    d = put(d, "]\n");
    span.end = static_cast<std::size_t>(d - start);
    spans_.push_back(span);
  }
  size_ = static_cast<std::size_t>(d - start);
  assert(size_ <= most);  // else the room above was reckoned short, and a text overran it
}

}  // namespace ZAV
