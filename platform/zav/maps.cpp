// StrStrMap and StrPtrMap: entries kept in first-insertion order, found through a hash index of
// their positions. Entries are never removed, so the positions stay valid.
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

void StrStrMap::put(const String& key, const String& value) {
  auto found = index_.find(key);
  if (found != index_.end()) {
    entries_[found->second].second = value;
    return;
  }
  entries_.emplace_back(key, value);
  index_.emplace(key, static_cast<unsigned>(entries_.size() - 1));
}

bool StrStrMap::get(const String& key, String& value) const {
  const String* stored = find(key);
  if (!stored) return false;
  value = *stored;
  return true;
}

const String* StrStrMap::find(const String& key) const {
  auto found = index_.find(key);
  return found == index_.end() ? nullptr : &entries_[found->second].second;
}

bool StrStrMap::contains(const String& key) const { return index_.count(key) != 0; }

Array<String> StrStrMap::getKeys() const { return keysOf(entries_); }

StrPtrMap::StrPtrMap() = default;

// Each entry owns its value once a release function is set; a null value owns nothing.
StrPtrMap::~StrPtrMap() {
  if (!free_) return;
  for (auto& entry : entries_)
    if (entry.second) free_(entry.second);
}

void StrPtrMap::setFreeValueFunc(FreeValueFunc fn) { free_ = fn; }

void StrPtrMap::put(const String& key, void* value) {
  auto found = index_.find(key);
  if (found != index_.end()) {
    void*& slot = entries_[found->second].second;
    void* old = slot;
    slot = value;
    // Putting the same value again must not release what the map still holds.
    if (free_ && old && old != value) free_(old);
    return;
  }
  entries_.emplace_back(key, value);
  index_.emplace(key, static_cast<unsigned>(entries_.size() - 1));
}

bool StrPtrMap::get(const String& key, void** value) const {
  auto found = index_.find(key);
  if (found == index_.end()) return false;
  if (value) *value = entries_[found->second].second;
  return true;
}

bool StrPtrMap::contains(const String& key) const { return index_.count(key) != 0; }

Array<String> StrPtrMap::getKeys() const { return keysOf(entries_); }

}  // namespace ZAV
