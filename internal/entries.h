// Internal to libzavagt: how a ConfigSection keeps its entries, and the parts of it the parser,
// the writer and the merge work on directly.
//
// A section's entries live in one block of memory: a header, one record per entry in
// first-insertion order (where its key and its value stand, the key's hash), an index of the
// records by hash once there are more than a few (open addressing, at most three quarters full),
// and the characters of the keys and values. Each key and each value is a run of characters kept
// in one byte per character when every one of them is below U+0100, else in two, so a section of
// ordinary text takes about its own size in the config data stream.
//
// The block is owned by its section (ConfigSection::entries); a section without entries has
// none. Parsing builds each section's block whole, exactly as large as it needs (EntryBuilder),
// in the configuration's EntryArena (kArenaBlock: the block's memory goes with the arena, never
// on its own); writeEntry and a copy take their blocks with malloc, released with free, and
// writeEntry grows a block by doubling.
#ifndef ZAVAGT_INTERNAL_ENTRIES_H
#define ZAVAGT_INTERNAL_ENTRIES_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "acfg.h"
#include "zav.h"

namespace ZAV {

// A run of characters: units of one byte each (narrow) or of two (wide, XMLCh).
struct Run {
  const void* at = nullptr;
  std::uint32_t units = 0;
  bool wide = false;

  static Run of(const XMLCh* text, std::size_t n) {
    return Run{text, static_cast<std::uint32_t>(n), true};
  }
  XMLCh unit(std::uint32_t i) const {
    return wide ? static_cast<const XMLCh*>(at)[i] : static_cast<const unsigned char*>(at)[i];
  }
};

struct EntryRecord {
  std::uint32_t key;       // byte offset of the key's characters
  std::uint32_t keyUnits;  // number of characters, with kWideRun when they take two bytes
  std::uint32_t value;
  std::uint32_t valueUnits;
  std::uint32_t hash;  // of the key, as entryHash gives it
};

const std::uint32_t kWideRun = 0x80000000u;

const std::uint32_t kArenaBlock = 1;

// Bytes a block has beyond its text: a reader may load sixteen bytes from the start of any run
// without leaving the block.
const std::size_t kEntryTextSlack = 16;

struct EntryBlock {
  std::uint32_t flags;     // kArenaBlock when an arena holds the block
  std::uint32_t count;     // records in use
  std::uint32_t capacity;  // records there is room for
  std::uint32_t slots;     // size of the index, a power of two; 0: no index, records searched
  std::uint32_t textUsed;  // bytes of characters in use, garbage included
  std::uint32_t textCapacity;
  std::uint32_t textGarbage;  // bytes of replaced values that no record refers to any more

  EntryRecord* records() { return reinterpret_cast<EntryRecord*>(this + 1); }
  const EntryRecord* records() const { return reinterpret_cast<const EntryRecord*>(this + 1); }
  // Slot values: the record's position + 1, or 0 for an empty slot.
  std::uint32_t* index() { return reinterpret_cast<std::uint32_t*>(records() + capacity); }
  const std::uint32_t* index() const {
    return reinterpret_cast<const std::uint32_t*>(records() + capacity);
  }
  unsigned char* text() { return reinterpret_cast<unsigned char*>(index() + slots); }
  const unsigned char* text() const {
    return reinterpret_cast<const unsigned char*>(index() + slots);
  }

  Run keyOf(const EntryRecord& r) const {
    return Run{text() + r.key, r.keyUnits & ~kWideRun, (r.keyUnits & kWideRun) != 0};
  }
  Run valueOf(const EntryRecord& r) const {
    return Run{text() + r.value, r.valueUnits & ~kWideRun, (r.valueUnits & kWideRun) != 0};
  }
};

// Memory for the entry blocks and sections the parser builds for one configuration: taken in
// chunks of 64 KiB, of 4 MiB once the arena holds 8 MiB, never given back one block at a time (a
// block that grows or goes leaves its place unused), all given back when the arena goes. Large
// chunks are asked for huge pages. The chunks of an arena that goes are kept by its thread for
// the next arenas (bounded; see entries.cpp) and freed when the thread ends.
class EntryArena {
 public:
  EntryArena();
  EntryArena(const EntryArena&) = delete;
  EntryArena& operator=(const EntryArena&) = delete;
  ~EntryArena();
  // n bytes, aligned for any block and any section (8 bytes).
  void* allocate(std::size_t n);

  struct Chunk {
    unsigned char* at;  // mapped; its holder unmaps it or hands it on
    std::size_t size;
  };

 private:
  std::vector<Chunk> chunks_;
  unsigned char* at_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_ = std::size_t(64) << 10;
  std::size_t taken_ = 0;
};

// A mapped block of at least size bytes for a passing use in this thread (the text a writer
// builds), from the chunks arenas left when one fits; got is its size. Throws std::bad_alloc.
unsigned char* takeThreadChunk(std::size_t size, std::size_t& got);
// Gives a block takeThreadChunk handed out back, to be kept for the thread's next use as far as
// its cache's bounds allow, else unmapped.
void keepThreadChunk(unsigned char* at, std::size_t size) noexcept;

// What the parser, the writer and the merge reach inside a ConfigSection and an AgentConfig.
struct SectionEntries {
  typedef std::unique_ptr<EntryBlock, ConfigSection::FreeBlock> Ptr;
  static const EntryBlock* blockOf(const ConfigSection& s) { return s.entries.get(); }
  // The section's name and ID without a copy of either (a copy counts its sharers atomically).
  static const String& nameOf(const ConfigSection& s) { return s.name; }
  static const String& idOf(const ConfigSection& s) { return s.id; }
  static Ptr& ownerOf(ConfigSection& s) { return s.entries; }
  static EntryArena& arenaOf(AgentConfig& config) {
    if (!config.arena) config.arena.reset(new EntryArena);
    return *config.arena;
  }
  static bool isEmpty(const AgentConfig& config) { return config.instances.getSize() == 0; }
  // Appends a new section named name to base, placed in arena, which must outlive base (the
  // arena of the configuration that holds base).
  static ConfigSection* addSection(ConfigBase& base, EntryArena& arena, const String& name);
  // Destroys every instance of config and gives their entries' memory back.
  static void clear(AgentConfig& config) {
    config.instances.clear();
    config.arena.reset();
  }
};

// The hash of a key (invariant 4 of internal/cdsscan.h). A key whose characters all fit in a
// byte is hashed over those bytes, eight at a time; any other key over its 16-bit characters. A
// key is always the one or the other, wherever it is held, so the parser, which knows which it is
// from storing it, and a look-up, which tests, give one key one hash.
namespace hashing {

const std::uint64_t kSeed = 0x9E3779B97F4A7C15ull;
const std::uint64_t kLength = 0xFF51AFD7ED558CCDull;
const std::uint64_t kRound = 0xBF58476D1CE4E5B9ull;
const std::uint64_t kLast = 0x94D049BB133111EBull;

inline std::uint64_t round(std::uint64_t h, std::uint64_t w) {
  h = (h ^ w) * kRound;
  return h ^ (h >> 29);
}

// The high half of a product depends on every bit below it; folded first, so does every bit of
// the word: keys that differ in their last character only still differ in the hash's low bits,
// which place them in the index.
inline std::uint32_t last(std::uint64_t h, std::uint64_t w) {
  h ^= w;
  h ^= h >> 32;
  return static_cast<std::uint32_t>((h * kLast) >> 32);
}

// word(i): the characters i to i + 7 as eight bytes, the first lowest. Eight or more characters
// end with the last eight, which may overlap the word before: no branch on the length's rest.
template <class Word>
inline std::uint32_t ofBytes(std::size_t n, std::uint64_t head, Word word) {
  std::uint64_t h = kSeed ^ (n * kLength);
  if (n < 8) return last(h, head);
  std::size_t i = 0;
  for (; n - i > 8; i += 8) h = round(h, word(i));
  return last(h, word(n - 8));
}

}  // namespace hashing

// The hash of a key with a character beyond a byte, over its 16-bit characters.
inline std::uint32_t wideHash(const XMLCh* text, std::size_t n) {
  std::uint64_t h = hashing::kSeed ^ (n * hashing::kLength) ^ 1;
  std::size_t i = 0;
  for (; n - i >= 4; i += 4) {
    std::uint64_t w;
    std::memcpy(&w, text + i, sizeof w);
    h = hashing::round(h, w);
  }
  std::uint64_t w = 0;
  for (std::size_t k = 0; i + k < n; k++) w |= std::uint64_t(text[i + k]) << (16 * k);
  return hashing::last(h, w);
}

// The hash of a key whose characters all fit in a byte, from its 16-bit characters. The bytes are
// packed in registers, not read back from where the parser has just stored them: a load that
// spans two recent stores waits for both to reach the cache.
inline std::uint32_t narrowHash(const XMLCh* text, std::size_t n) {
  std::uint64_t head = 0;
  if (n < 8) {
#if defined(__SSE2__)
    if (n >= 4) {
      // The first four and the last four, which overlap by 8 - n characters, the same bytes.
      __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(text));
      __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(text + n - 4));
      auto low = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(a, a)));
      auto high = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(b, b)));
      head = low | (std::uint64_t(high) << (8 * (n - 4)));
    } else
#endif
      for (std::size_t k = 0; k < n; k++) head |= std::uint64_t(text[k]) << (8 * k);
  }
  return hashing::ofBytes(n, head, [text](std::size_t at) {
#if defined(__SSE2__)
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
    std::uint64_t w;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&w), _mm_packus_epi16(v, v));
    return w;
#else
    std::uint64_t w = 0;
    for (unsigned k = 0; k < 8; k++) w |= std::uint64_t(text[at + k]) << (8 * k);
    return w;
#endif
  });
}

// The hash narrowHash gives a key, from its characters kept one a byte.
inline std::uint32_t bytesHash(const unsigned char* text, std::size_t n) {
  std::uint64_t head = 0;
  if (n < 8)
    for (std::size_t k = 0; k < n; k++) head |= std::uint64_t(text[k]) << (8 * k);
  return hashing::ofBytes(n, head, [text](std::size_t at) {
    std::uint64_t w = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(&w, text + at, sizeof w);  // the first byte lowest, as below
#else
    for (unsigned k = 0; k < 8; k++) w |= std::uint64_t(text[at + k]) << (8 * k);
#endif
    return w;
  });
}

// The hash of any key.
inline std::uint32_t entryHash(const XMLCh* text, std::size_t n) {
  std::size_t i = 0;
  XMLCh all = 0;
#if defined(__SSE2__)
  __m128i high = _mm_setzero_si128();
  for (; n - i >= 8; i += 8)
    high = _mm_or_si128(high, _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i)));
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_srli_epi16(high, 8), _mm_setzero_si128())) != 0xFFFF)
    all = 0x100;
#endif
  for (; i < n; i++) all |= text[i];
  return all > 0xFF ? wideHash(text, n) : narrowHash(text, n);
}

// Whether the runs hold the same characters, whatever their widths.
bool sameRun(const Run& a, const Run& b);

// The record of the key (whose hash is given), or null.
const EntryRecord* findEntry(const EntryBlock* block, const Run& key, std::uint32_t hash);

// Adds the key with the value, or gives an existing key the value; the key keeps its place.
void putEntry(SectionEntries::Ptr& block, const Run& key, std::uint32_t hash, const Run& value);

// Takes the key's entry out, the others keeping their order; false when there is none.
bool removeEntry(EntryBlock* block, const Run& key, std::uint32_t hash);

// The block's copy, exactly as large as its entries need; null for null.
SectionEntries::Ptr copyEntries(const EntryBlock* block);

// Appends the run's characters to out.
void appendRun(String& out, const Run& run);

// Collects one section's entries as the parser reads them, then hands them over as one block.
// Kept by the parser from section to section, so its buffers are allocated once per parse.
class EntryBuilder {
 public:
  EntryBuilder();
  EntryBuilder(const EntryBuilder&) = delete;
  EntryBuilder& operator=(const EntryBuilder&) = delete;
  ~EntryBuilder();

  // Adds an entry; a key given before gets the value and keeps its place.
  void add(const XMLCh* key, std::uint32_t keyUnits, const XMLCh* value, std::uint32_t valueUnits);
  // The same for runs of either width (the parser of UTF-8 text hands ASCII runs over narrow).
  void add(const Run& key, const Run& value);
  // The entries added since the last finish or discard, as a block (null when there are none),
  // taken from arena when one is given; the builder starts empty again.
  SectionEntries::Ptr finish(EntryArena* arena = nullptr);
  void discard();

 private:
  void growText(std::uint64_t more);
  std::uint32_t put(const XMLCh* text, std::uint32_t n, std::uint32_t& units);
  std::uint32_t put(const Run& run, std::uint32_t& units);
  struct Free {
    void operator()(unsigned char* p) const noexcept { std::free(p); }
  };
  std::vector<EntryRecord> records_;
  std::unique_ptr<unsigned char, Free> text_;
  std::size_t textSize_ = 0;
  std::size_t textCapacity_ = 0;
};

}  // namespace ZAV

#endif  // ZAVAGT_INTERNAL_ENTRIES_H
