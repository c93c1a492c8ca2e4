// StrStrMap and StrPtrMap: entries kept in first-insertion order, found through a hash index of
// their positions. A StrStrMap removal closes the gap in the entries and rebuilds the index, so
// every position the index holds stays valid; StrPtrMap entries are never removed.
#include "zav.h"

namespace ZAV {

namespace {

template <class Entries>
Array<String> keysOf(const Entries& entries) {
  Array<String> keys;
  keys.reserveCapacity(static_cast<unsigned>(entries.size()));
  for (const auto& entry : entries) keys.append(entry.first);
  return keys;
}

}  // namespace

StrStrMap::StrStrMap() = default;
StrStrMap::StrStrMap(const StrStrMap& other) = default;
StrStrMap& StrStrMap::operator=(const StrStrMap& other) = default;
StrStrMap::~StrStrMap() = default;

namespace {

unsigned hashOf(const String& s) {
  return static_cast<unsigned>(std::hash<std::u16string_view>()(s.view()));
}

// The index of both maps: slots holding an entry's position + 1 (0: empty), a power of two in
// number, at most half full, probed in order from the key's hash; each entry's hash kept beside
// it. The position of the key's entry or ~0u, and in *slot where it is or would go.
template <class Entries>
unsigned lookupIn(const Entries& entries, const std::vector<unsigned>& hashes,
                  const std::vector<unsigned>& slots, const String& key, unsigned hash,
                  std::size_t* slot) {
  if (slots.empty()) return ~0u;
  std::size_t mask = slots.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    unsigned v = slots[i];
    if (v == 0) {
      if (slot) *slot = i;
      return ~0u;
    }
    if (hashes[v - 1] == hash && entries[v - 1].first == key) {
      if (slot) *slot = i;
      return v - 1;
    }
  }
}

void rehashInto(const std::vector<unsigned>& hashes, std::vector<unsigned>& slots, std::size_t n) {
  slots.assign(n, 0);
  std::size_t mask = n - 1;
  for (unsigned e = 0; e < hashes.size(); e++) {
    std::size_t i = hashes[e] & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = e + 1;
  }
}

}  // namespace

unsigned StrStrMap::lookup(const String& key, unsigned hash, std::size_t* slot) const {
  return lookupIn(entries_, hashes_, slots_, key, hash, slot);
}

void StrStrMap::rehash(std::size_t n) { rehashInto(hashes_, slots_, n); }

void StrStrMap::put(const String& key, const String& value) {
  unsigned h = hashOf(key);
  std::size_t slot = 0;
  unsigned at = lookup(key, h, &slot);
  if (at != ~0u) {
    entries_[at].second = value;
    return;
  }
  if ((entries_.size() + 1) * 2 > slots_.size()) {
    rehash(slots_.empty() ? 16 : slots_.size() * 2);
    lookup(key, h, &slot);
  }
  entries_.emplace_back(key, value);
  hashes_.push_back(h);
  slots_[slot] = static_cast<unsigned>(entries_.size());
}

bool StrStrMap::get(const String& key, String& value) const {
  const String* stored = find(key);
  if (!stored) return false;
  value = *stored;
  return true;
}

const String* StrStrMap::find(const String& key) const {
  unsigned at = lookup(key, hashOf(key), nullptr);
  return at == ~0u ? nullptr : &entries_[at].second;
}

bool StrStrMap::contains(const String& key) const { return find(key) != nullptr; }

bool StrStrMap::remove(const String& key) {
  unsigned at = lookup(key, hashOf(key), nullptr);
  if (at == ~0u) return false;
  entries_.erase(entries_.begin() + at);
  hashes_.erase(hashes_.begin() + at);
  // Every later entry moved down by one; open addressing cannot simply empty the slot either,
  // since that would cut the probe chains that pass through it.
  rehash(slots_.size());
  return true;
}

Array<String> StrStrMap::getKeys() const { return keysOf(entries_); }

StrPtrMap::StrPtrMap() = default;

// Each entry owns its value once a release function is set; a null value owns nothing.
StrPtrMap::~StrPtrMap() {
  if (!free_) return;
  for (auto& entry : entries_)
    if (entry.second) free_(entry.second);
}

void StrPtrMap::setFreeValueFunc(FreeValueFunc fn) { free_ = fn; }

void StrPtrMap::clear() {
  std::vector<std::pair<String, void*>> gone;
  gone.swap(entries_);
  hashes_.clear();
  slots_.clear();
  if (free_)
    for (auto& entry : gone)
      if (entry.second) free_(entry.second);
}

void StrPtrMap::put(const String& key, void* value) {
  unsigned h = hashOf(key);
  std::size_t slot = 0;
  unsigned at = lookupIn(entries_, hashes_, slots_, key, h, &slot);
  if (at != ~0u) {
    void*& stored = entries_[at].second;
    void* old = stored;
    stored = value;
    // Putting the same value again must not release what the map still holds.
    if (free_ && old && old != value) free_(old);
    return;
  }
  if ((entries_.size() + 1) * 2 > slots_.size()) {
    rehashInto(hashes_, slots_, slots_.empty() ? 16 : slots_.size() * 2);
    lookupIn(entries_, hashes_, slots_, key, h, &slot);
  }
  entries_.emplace_back(key, value);
  hashes_.push_back(h);
  slots_[slot] = static_cast<unsigned>(entries_.size());
}

bool StrPtrMap::get(const String& key, void** value) const {
  unsigned at = lookupIn(entries_, hashes_, slots_, key, hashOf(key), nullptr);
  if (at == ~0u) return false;
  if (value) *value = entries_[at].second;
  return true;
}

bool StrPtrMap::contains(const String& key) const {
  return lookupIn(entries_, hashes_, slots_, key, hashOf(key), nullptr) != ~0u;
}

Array<String> StrPtrMap::getKeys() const { return keysOf(entries_); }

}  // namespace ZAV
