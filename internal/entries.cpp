#include "internal/entries.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/pages.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ZAV {

namespace {

// Sections of a few entries are searched in order; an index would cost more than it saves.
const std::uint32_t kUnindexed = 8;

std::uint32_t indexSize(std::uint32_t capacity) {
  if (capacity <= kUnindexed) return 0;
  std::uint64_t want = std::uint64_t(capacity) + capacity / 3 + 1;
  std::uint64_t n = 16;
  while (n < want) n *= 2;
  if (n > 0x40000000u) throw std::bad_alloc();
  return static_cast<std::uint32_t>(n);
}

std::uint32_t bytesOf(std::uint32_t units) {
  return units & kWideRun ? (units & ~kWideRun) * 2 : units;
}

std::size_t blockBytes(std::uint32_t capacity, std::uint32_t slots, std::uint32_t text) {
  return sizeof(EntryBlock) + std::size_t(capacity) * sizeof(EntryRecord) +
         std::size_t(slots) * sizeof(std::uint32_t) + text + kEntryTextSlack;
}

SectionEntries::Ptr allocateBlock(std::uint32_t capacity, std::uint64_t text,
                                  EntryArena* arena = nullptr) {
  if (text > 0xFFFFFFF0u) throw std::bad_alloc();
  std::uint32_t slots = indexSize(capacity);
  std::size_t bytes = blockBytes(capacity, slots, static_cast<std::uint32_t>(text));
  void* p = arena ? arena->allocate(bytes) : std::malloc(bytes);
  if (!p) throw std::bad_alloc();
  SectionEntries::Ptr b(static_cast<EntryBlock*>(p));
  b->flags = arena ? kArenaBlock : 0;
  b->count = 0;
  b->capacity = capacity;
  b->slots = slots;
  b->textUsed = 0;
  b->textCapacity = static_cast<std::uint32_t>(text);
  b->textGarbage = 0;
  return b;
}

void indexRecord(EntryBlock* b, std::uint32_t at) {
  std::uint32_t mask = b->slots - 1;
  std::uint32_t* index = b->index();
  std::uint32_t i = b->records()[at].hash & mask;
  while (index[i] != 0) i = (i + 1) & mask;
  index[i] = at + 1;
}

void buildIndex(EntryBlock* b) {
  if (b->slots == 0) return;
  std::memset(b->index(), 0, std::size_t(b->slots) * sizeof(std::uint32_t));
  for (std::uint32_t i = 0; i < b->count; i++) indexRecord(b, i);
}

#if defined(__SSE2__)
// Whether the sixteen units at p fit in a byte each; if so they are written to d.
inline bool narrow16(unsigned char* d, const XMLCh* p) {
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
  __m128i over = _mm_and_si128(_mm_or_si128(a, b), _mm_set1_epi16(static_cast<short>(0xFF00)));
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(over, _mm_setzero_si128())) != 0xFFFF) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(a, b));
  return true;
}

// The same for eight units.
inline bool narrow8(unsigned char* d, const XMLCh* p) {
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i over = _mm_and_si128(a, _mm_set1_epi16(static_cast<short>(0xFF00)));
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(over, _mm_setzero_si128())) != 0xFFFF) return false;
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(a, a));
  return true;
}

// The same for four units.
inline bool narrow4(unsigned char* d, const XMLCh* p) {
  __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  __m128i over = _mm_and_si128(a, _mm_set1_epi16(static_cast<short>(0xFF00)));
  if ((_mm_movemask_epi8(_mm_cmpeq_epi16(over, _mm_setzero_si128())) & 0xFF) != 0xFF) return false;
  int bytes = _mm_cvtsi128_si32(_mm_packus_epi16(a, a));
  std::memcpy(d, &bytes, 4);
  return true;
}
#endif

// Whether every unit of the wide text fits in a byte; if so they are written to d. Blocks may
// overlap at the end of the text: the units they share are written twice, alike.
inline __attribute__((always_inline)) bool narrowInto(unsigned char* d, const XMLCh* p,
                                                      std::size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    std::size_t i = 0;
    for (; n - i > 16; i += 16)
      if (!narrow16(d + i, p + i)) return false;
    return narrow16(d + n - 16, p + n - 16);
  }
  if (n >= 8) return narrow8(d, p) && narrow8(d + n - 8, p + n - 8);
  if (n >= 4) return narrow4(d, p) && narrow4(d + n - 4, p + n - 4);
#endif
  // The few left are written whatever they are; whether all fit is decided once at the end.
  unsigned all = 0;
  for (std::size_t i = 0; i < n; i++) {
    all |= p[i];
    d[i] = static_cast<unsigned char>(p[i]);
  }
  return all <= 0xFF;
}

// Writes the run at offset at of text (which has room for it, and one byte to align a wide
// run); returns where it went, its units word in units.
inline std::uint32_t writeRun(unsigned char* text, std::uint32_t at, const Run& run,
                              std::uint32_t& units) {
  if (!run.wide) {
    if (run.units) std::memcpy(text + at, run.at, run.units);
    units = run.units;
    return at;
  }
  if (narrowInto(text + at, static_cast<const XMLCh*>(run.at), run.units)) {
    units = run.units;
    return at;
  }
  at += at & 1;
  std::memcpy(text + at, run.at, std::size_t(run.units) * 2);
  units = run.units | kWideRun;
  return at;
}

// The room a run may take: its units in the widest case, and a byte of alignment.
std::uint64_t roomFor(const Run& run) {
  return run.wide ? std::uint64_t(run.units) * 2 + 1 : run.units;
}

// The bytes the runs of count records take when laid out one after the other, each wide run on
// an even offset, as copyRuns lays them out.
std::uint64_t packedBytes(const EntryRecord* records, std::uint32_t count) {
  std::uint64_t at = 0;
  for (std::uint32_t i = 0; i < count; i++) {
    for (std::uint32_t units : {records[i].keyUnits, records[i].valueUnits}) {
      if (units & kWideRun) at += at & 1;
      at += bytesOf(units);
    }
  }
  return at;
}

// Copies the runs of count records from text to b, one after the other (which leaves out the
// garbage between them); b has room for packedBytes of them.
void copyRuns(EntryBlock* b, const EntryRecord* records, std::uint32_t count,
              const unsigned char* text) {
  std::uint32_t at = 0;
  for (std::uint32_t i = 0; i < count; i++) {
    const EntryRecord& from = records[i];
    EntryRecord& to = b->records()[i];
    to.hash = from.hash;
    Run key{text + from.key, from.keyUnits & ~kWideRun, (from.keyUnits & kWideRun) != 0};
    Run value{text + from.value, from.valueUnits & ~kWideRun, (from.valueUnits & kWideRun) != 0};
    to.key = writeRun(b->text(), at, key, to.keyUnits);
    at = to.key + bytesOf(to.keyUnits);
    to.value = writeRun(b->text(), at, value, to.valueUnits);
    at = to.value + bytesOf(to.valueUnits);
  }
  b->count = count;
  b->textUsed = at;
}

// A new block for old's entries with room for capacity records and text bytes, the runs copied
// one by one (which drops the garbage); old is released.
void rebuild(SectionEntries::Ptr& block, std::uint32_t capacity, std::uint64_t text) {
  const EntryBlock* old = block.get();
  SectionEntries::Ptr b = allocateBlock(capacity, text);
  if (old) copyRuns(b.get(), old->records(), old->count, old->text());
  buildIndex(b.get());
  block = std::move(b);
}

std::uint64_t liveText(const EntryBlock* b) { return b ? packedBytes(b->records(), b->count) : 0; }

// Makes room for records more records and text more bytes.
void reserve(SectionEntries::Ptr& block, std::uint32_t records, std::uint64_t text) {
  EntryBlock* b = block.get();
  if (b && b->capacity - b->count >= records && b->textCapacity - b->textUsed >= text) return;
  std::uint64_t count = b ? b->count : 0;
  std::uint64_t capacity = b ? b->capacity : 0;
  if (capacity - count < records) capacity = std::max<std::uint64_t>(count + records, capacity * 2);
  if (capacity > 0xFFFFFFF0u) throw std::bad_alloc();
  std::uint64_t live = liveText(b);
  std::uint64_t room = std::max<std::uint64_t>(live + text, 2 * live);
  rebuild(block, static_cast<std::uint32_t>(std::max<std::uint64_t>(capacity, 4)), room);
}

}  // namespace

bool sameRun(const Run& a, const Run& b) {
  if (a.units != b.units) return false;
  if (a.wide == b.wide)
    return std::memcmp(a.at, b.at, std::size_t(a.units) * (a.wide ? 2 : 1)) == 0;
  for (std::uint32_t i = 0; i < a.units; i++)
    if (a.unit(i) != b.unit(i)) return false;
  return true;
}

const EntryRecord* findEntry(const EntryBlock* b, const Run& key, std::uint32_t hash) {
  if (!b) return nullptr;
  const EntryRecord* records = b->records();
  if (b->slots == 0) {
    for (std::uint32_t i = 0; i < b->count; i++)
      if (records[i].hash == hash && sameRun(b->keyOf(records[i]), key)) return records + i;
    return nullptr;
  }
  const std::uint32_t* index = b->index();
  std::uint32_t mask = b->slots - 1;
  for (std::uint32_t i = hash & mask;; i = (i + 1) & mask) {
    std::uint32_t v = index[i];
    if (v == 0) return nullptr;
    const EntryRecord& r = records[v - 1];
    if (r.hash == hash && sameRun(b->keyOf(r), key)) return &r;
  }
}

void putEntry(SectionEntries::Ptr& block, const Run& key, std::uint32_t hash, const Run& value) {
  const EntryRecord* found = findEntry(block.get(), key, hash);
  if (found) {
    std::uint32_t at = static_cast<std::uint32_t>(found - block->records());
    EntryRecord* r = block->records() + at;
    std::uint32_t old = bytesOf(r->valueUnits);
    std::uint32_t units;
    // The new value goes where the old one stood when it fits there, else after the rest.
    if (roomFor(value) <= old) {
      r->value = writeRun(block->text(), r->value, value, units);
      std::uint32_t now = bytesOf(units);
      if (r->value + now > block->textUsed) block->textUsed = r->value + now;
      block->textGarbage += old - std::min(old, now);
      r->valueUnits = units;
      return;
    }
    reserve(block, 0, roomFor(value));
    EntryBlock* b = block.get();
    r = b->records() + at;
    old = bytesOf(r->valueUnits);
    r->value = writeRun(b->text(), b->textUsed, value, r->valueUnits);
    b->textUsed = r->value + bytesOf(r->valueUnits);
    b->textGarbage += old;
    // Values that keep growing leave their old places behind; a block mostly made of them is
    // laid out again.
    if (b->textGarbage > 256 && b->textGarbage > b->textUsed / 2)
      rebuild(block, b->capacity, liveText(b) + liveText(b) / 2);
    return;
  }
  reserve(block, 1, roomFor(key) + roomFor(value));
  EntryBlock* b = block.get();
  EntryRecord& r = b->records()[b->count];
  r.hash = hash;
  r.key = writeRun(b->text(), b->textUsed, key, r.keyUnits);
  b->textUsed = r.key + bytesOf(r.keyUnits);
  r.value = writeRun(b->text(), b->textUsed, value, r.valueUnits);
  b->textUsed = r.value + bytesOf(r.valueUnits);
  b->count++;
  if (b->slots) indexRecord(b, b->count - 1);
}

bool removeEntry(EntryBlock* b, const Run& key, std::uint32_t hash) {
  const EntryRecord* found = findEntry(b, key, hash);
  if (!found) return false;
  EntryRecord* records = b->records();
  std::uint32_t at = static_cast<std::uint32_t>(found - records);
  b->textGarbage += bytesOf(records[at].keyUnits) + bytesOf(records[at].valueUnits);
  std::memmove(records + at, records + at + 1, (b->count - at - 1) * sizeof(EntryRecord));
  b->count--;
  // The positions after the removed one moved down by one.
  buildIndex(b);
  return true;
}

SectionEntries::Ptr copyEntries(const EntryBlock* block) {
  if (!block) return nullptr;
  if (block->textGarbage == 0 && block->capacity == block->count) {
    std::size_t n = blockBytes(block->capacity, block->slots, block->textUsed);
    SectionEntries::Ptr b(static_cast<EntryBlock*>(std::malloc(n)));
    if (!b) throw std::bad_alloc();
    std::memcpy(b.get(), block, n - kEntryTextSlack);
    b->flags = 0;
    b->textCapacity = b->textUsed;
    return b;
  }
  // Exactly as large as the entries need: a copy is seldom grown.
  SectionEntries::Ptr b = allocateBlock(block->count, liveText(block));
  copyRuns(b.get(), block->records(), block->count, block->text());
  buildIndex(b.get());
  return b;
}

void appendRun(String& out, const Run& run) {
  if (run.wide) {
    out.append(static_cast<const XMLCh*>(run.at), run.units);
    return;
  }
  const unsigned char* p = static_cast<const unsigned char*>(run.at);
  XMLCh wide[256];
  for (std::uint32_t done = 0; done < run.units;) {
    std::uint32_t n = std::min<std::uint32_t>(run.units - done, 256);
    for (std::uint32_t i = 0; i < n; i++) wide[i] = p[done + i];
    out.append(wide, n);
    done += n;
  }
}

EntryBuilder::EntryBuilder() = default;
EntryBuilder::~EntryBuilder() = default;

void EntryBuilder::growText(std::uint64_t more) {
  std::uint64_t need = textSize_ + more;
  if (need > 0xFFFFFFF0u) throw std::bad_alloc();
  std::size_t capacity = std::max<std::size_t>(static_cast<std::size_t>(need), 2 * textCapacity_);
  capacity = std::max<std::size_t>(capacity, 4096);
  void* p = std::realloc(text_.get(), capacity);
  if (!p) throw std::bad_alloc();
  (void)text_.release();
  text_.reset(static_cast<unsigned char*>(p));
  textCapacity_ = capacity;
}

inline std::uint32_t EntryBuilder::put(const XMLCh* p, std::uint32_t n, std::uint32_t& units) {
  unsigned char* text = text_.get();
  std::size_t at = textSize_;
  if (narrowInto(text + at, p, n)) {
    units = n;
    textSize_ = at + n;
    return static_cast<std::uint32_t>(at);
  }
  at += at & 1;
  std::memcpy(text + at, p, std::size_t(n) * 2);
  units = n | kWideRun;
  textSize_ = at + std::size_t(n) * 2;
  return static_cast<std::uint32_t>(at);
}

void EntryBuilder::add(const XMLCh* key, std::uint32_t keyUnits, const XMLCh* value,
                       std::uint32_t valueUnits) {
  std::uint64_t more = 2 * (std::uint64_t(keyUnits) + valueUnits) + 2;
  if (textSize_ + more > textCapacity_) growText(more);
  EntryRecord r;
  r.key = put(key, keyUnits, r.keyUnits);
  // Whether the key fits in a byte a character is known now: the hash need not find it out.
  r.hash = r.keyUnits & kWideRun ? wideHash(key, keyUnits) : narrowHash(key, keyUnits);
  r.value = put(value, valueUnits, r.valueUnits);
  records_.push_back(r);
}

// A run's bytes as the builder keeps them: narrow runs (the parser's from UTF-8 text that is all
// ASCII) as they are, wide ones in a byte a unit when they fit.
inline std::uint32_t EntryBuilder::put(const Run& run, std::uint32_t& units) {
  if (run.wide) return put(static_cast<const XMLCh*>(run.at), run.units, units);
  std::size_t at = textSize_;
  if (run.units) std::memcpy(text_.get() + at, run.at, run.units);
  units = run.units;
  textSize_ = at + run.units;
  return static_cast<std::uint32_t>(at);
}

void EntryBuilder::add(const Run& key, const Run& value) {
  std::uint64_t more = 2 * (std::uint64_t(key.units) + value.units) + 2;
  if (textSize_ + more > textCapacity_) growText(more);
  EntryRecord r;
  r.key = put(key, r.keyUnits);
  if (!key.wide)
    r.hash = bytesHash(static_cast<const unsigned char*>(key.at), key.units);
  else if (r.keyUnits & kWideRun)
    r.hash = wideHash(static_cast<const XMLCh*>(key.at), key.units);
  else
    r.hash = narrowHash(static_cast<const XMLCh*>(key.at), key.units);
  r.value = put(value, r.valueUnits);
  records_.push_back(r);
}

namespace {

const std::uint32_t kGoneKey = 0xFFFFFFFFu;  // keyUnits of a record whose key came earlier

// Indexes the block's records one by one; a key met before gives its record the later value,
// and the later record is marked gone. The number of records gone.
std::uint32_t indexMerging(EntryBlock* b) {
  EntryRecord* records = b->records();
  std::uint32_t gone = 0;
  if (b->slots == 0) {
    for (std::uint32_t i = 0; i < b->count; i++) {
      for (std::uint32_t j = 0; j < i; j++) {
        if (records[j].keyUnits == kGoneKey || records[j].hash != records[i].hash ||
            !sameRun(b->keyOf(records[j]), b->keyOf(records[i])))
          continue;
        records[j].value = records[i].value;
        records[j].valueUnits = records[i].valueUnits;
        records[i].keyUnits = kGoneKey;
        gone++;
        break;
      }
    }
    return gone;
  }
  std::uint32_t* index = b->index();
  std::memset(index, 0, std::size_t(b->slots) * sizeof(std::uint32_t));
  std::uint32_t mask = b->slots - 1;
  for (std::uint32_t i = 0; i < b->count; i++) {
    std::uint32_t at = records[i].hash & mask;
    for (;; at = (at + 1) & mask) {
      std::uint32_t v = index[at];
      if (v == 0) {
        index[at] = i + 1;
        break;
      }
      EntryRecord& first = records[v - 1];
      if (first.hash == records[i].hash && sameRun(b->keyOf(first), b->keyOf(records[i]))) {
        first.value = records[i].value;
        first.valueUnits = records[i].valueUnits;
        records[i].keyUnits = kGoneKey;
        gone++;
        break;
      }
    }
  }
  return gone;
}

}  // namespace

SectionEntries::Ptr EntryBuilder::finish(EntryArena* arena) {
  SectionEntries::Ptr b;
  std::uint32_t count = static_cast<std::uint32_t>(records_.size());
  if (count) {
    b = allocateBlock(count, textSize_, arena);
    std::memcpy(b->records(), records_.data(), count * sizeof(EntryRecord));
    if (textSize_) std::memcpy(b->text(), text_.get(), textSize_);
    b->count = count;
    b->textUsed = static_cast<std::uint32_t>(textSize_);
    // Keys given twice are found as the index is built, not while the entries come in; the
    // rare block that had one is laid out again without the records and values left behind.
    if (std::uint32_t gone = indexMerging(b.get())) {
      std::vector<EntryRecord> kept;
      kept.reserve(count - gone);
      for (std::uint32_t i = 0; i < count; i++)
        if (b->records()[i].keyUnits != kGoneKey) kept.push_back(b->records()[i]);
      std::uint32_t left = static_cast<std::uint32_t>(kept.size());
      SectionEntries::Ptr packed = allocateBlock(left, packedBytes(kept.data(), left), arena);
      copyRuns(packed.get(), kept.data(), left, b->text());
      buildIndex(packed.get());
      b = std::move(packed);
    }
  }
  discard();
  return b;
}

void EntryBuilder::discard() {
  records_.clear();
  textSize_ = 0;
}

ConfigSection* SectionEntries::addSection(ConfigBase& base, EntryArena& arena, const String& name) {
  Array<long>& list = base.sections;
  // Array grows to exactly what it is asked for; doubling here keeps appends amortised O(1).
  if (list.getSize() == list.getCapacity()) list.reserveCapacity(list.getCapacity() * 2);
  ConfigSection* section = new (arena.allocate(sizeof(ConfigSection))) ConfigSection(name);
  section->inArena = true;
  list.append(reinterpret_cast<long>(section));
  base.remember(section);
  return section;
}

void ConfigSection::FreeBlock::operator()(EntryBlock* block) const noexcept {
  if (!(block->flags & kArenaBlock)) std::free(block);
}

namespace {

// A new chunk of size bytes (a multiple of 64 KiB), mapped apart from the heap: a program's
// small objects, freed between two reads, are not placed among the kept chunks, where the next
// read's would fit less well. Large chunks start on a huge page, so that every one of their
// pages can be one.
unsigned char* newChunk(std::size_t size) {
  const std::size_t huge = std::size_t(2) << 20;
  std::size_t slack = size >= kHugePageAdvice ? huge : 0;
  void* raw =
      mmap(nullptr, size + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto at = reinterpret_cast<std::uintptr_t>(raw);
  if (slack) {
    std::uintptr_t aligned = (at + huge - 1) & ~std::uintptr_t(huge - 1);
    if (aligned > at) munmap(raw, aligned - at);
    if (aligned + size < at + size + slack)
      munmap(reinterpret_cast<void*>(aligned + size), at + size + slack - aligned - size);
    at = aligned;
  }
  adviseHugePages(reinterpret_cast<void*>(at), size);
  return reinterpret_cast<unsigned char*>(at);
}

// Chunks of arenas that went (and buffers of written texts), kept by their thread for the
// configurations it reads next: a program that reads a configuration again, or another of the
// same size, takes its pages from here instead of from the system, which on a virtual machine
// costs more than the parse itself. A thread never keeps more than the most it ever had in use at
// once, nor more than kCacheLimit; what it keeps goes with the thread.
const std::size_t kCacheLimit = std::size_t(1) << 30;

class ChunkCache {
 public:
  typedef EntryArena::Chunk Chunk;

  ChunkCache() = default;
  ChunkCache(const ChunkCache&) = delete;
  ChunkCache& operator=(const ChunkCache&) = delete;
  ~ChunkCache() {
    for (const Chunk& c : chunks_) munmap(c.at, c.size);
  }

  // A kept chunk of at least size bytes that wastes at most a quarter of itself, else a new one
  // (newChunk); got is its size. Of chunks of one size, the first kept goes first: a read like
  // the one before takes its chunks in the order that one did, so it fills them as far as that
  // one did, and touches no page that one left untouched.
  unsigned char* take(std::size_t size, std::size_t& got) {
    std::size_t best = chunks_.size();
    for (std::size_t i = 0; i < chunks_.size(); i++) {
      std::size_t s = chunks_[i].size;
      if (s >= size && s - size <= s / 4 && (best == chunks_.size() || s < chunks_[best].size)) {
        best = i;
        if (s == size) break;
      }
    }
    unsigned char* p;
    if (best == chunks_.size()) {
      p = newChunk(size);
      got = size;
    } else {
      p = chunks_[best].at;
      got = chunks_[best].size;
      chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(best));
      kept_ -= got;
    }
    inUse_ += got;
    most_ = std::max(most_, std::min(inUse_, kCacheLimit));
    return p;
  }

  // Takes a chunk that was in use, if the bounds allow, else unmaps it.
  void keep(const Chunk& c) noexcept {
    inUse_ -= std::min(inUse_, c.size);  // a chunk taken by another thread counts there
    if (kept_ + c.size <= most_) {
      try {
        chunks_.push_back(c);
        kept_ += c.size;
        return;
      } catch (const std::bad_alloc&) {
        // No room to remember it: the chunk goes back to the system.
      }
    }
    munmap(c.at, c.size);
  }

 private:
  std::vector<Chunk> chunks_;
  std::size_t kept_ = 0;
  std::size_t inUse_ = 0;
  std::size_t most_ = 0;  // the most in use at once, at most kCacheLimit
};

// Whether this thread's cache is yet to be made, alive, or gone with the thread: an arena that
// goes in a destructor run at thread exit after the cache's own frees its chunks itself. Plain
// data, valid through the thread's whole exit.
enum CacheState : unsigned char { kNoCache, kCacheAlive, kCacheGone };
thread_local CacheState cacheState = kNoCache;

struct ThreadCache {
  ChunkCache chunks;
  ThreadCache() { cacheState = kCacheAlive; }
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;
  ~ThreadCache() { cacheState = kCacheGone; }
};

ChunkCache* threadCache() {
  if (cacheState == kCacheGone) return nullptr;
  thread_local ThreadCache cache;
  return &cache.chunks;
}

}  // namespace

unsigned char* takeThreadChunk(std::size_t size, std::size_t& got) {
  const std::size_t unit = std::size_t(64) << 10;
  size = (size + unit - 1) & ~(unit - 1);
  got = size;
  ChunkCache* cache = threadCache();
  return cache ? cache->take(size, got) : newChunk(size);
}

void keepThreadChunk(unsigned char* at, std::size_t size) noexcept {
  if (ChunkCache* cache = threadCache())
    cache->keep(EntryArena::Chunk{at, size});
  else
    munmap(at, size);
}

EntryArena::EntryArena() = default;

EntryArena::~EntryArena() {
  for (const Chunk& c : chunks_) keepThreadChunk(c.at, c.size);
}

void* EntryArena::allocate(std::size_t n) {
  n = (n + 7) & ~std::size_t(7);
  if (n > left_) {
    // A block larger than a quarter of a chunk gets one of its own, in whole 64 KiB, so that a
    // kept one fits a block of about its size again; the chunk in use stays.
    const std::size_t unit = std::size_t(64) << 10;
    std::size_t size = n > next_ / 4 ? (n + unit - 1) & ~(unit - 1) : next_;
    std::size_t got = size;
    chunks_.reserve(chunks_.size() + 1);
    unsigned char* p = takeThreadChunk(size, got);
    chunks_.push_back(Chunk{p, got});
    taken_ += got;
    if (size != next_) return p;
    at_ = p;
    left_ = got;
    // Small chunks while the configuration is small. Past a few MiB, chunks large enough for
    // huge pages.
    if (taken_ >= (std::size_t(8) << 20)) next_ = std::size_t(4) << 20;
  }
  void* p = at_;
  at_ += n;
  left_ -= n;
  return p;
}

}  // namespace ZAV
