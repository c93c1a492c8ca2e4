/*
 * Keeps an agent's configuration in memory, as named instances that own ordered sections of
 * key/value entries, and merges one configuration into another. A section hands entry reads and
 * writes to the entry block functions together with a hash of the key. The section list holds
 * plain addresses, so its owner destroys the sections itself, and adding, copying or removing one
 * also updates the remembered basic and start-up sections. The merge finds its targets through an
 * index that must see the same additions and removals as the list.
 */
#include "acfg.h"

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/entries.h"
#include "internal/model.h"
#include "internal/trace.h"

ZAV_TRACE_UNIT()

namespace ZAV {

namespace {

// The list stores addresses as long values, so it does not free the sections itself; i must be
// below its size.
inline ConfigSection* sectionAt(const Array<long>& sections, unsigned i) {
  return reinterpret_cast<ConfigSection*>(sections[i]);
}

// The map's release function: the map owns its instances.
void freeInstanceConfig(void* p) { delete static_cast<InstanceConfig*>(p); }

// The target's sections by name and ID, each list in list order, kept in step with the merge's
// own changes, so that finding "the first section with that name and ID" does not walk the list.
class SectionIndex {
 public:
  // Walking the list from the front makes each deque's front the section that ConfigBase::find
  // would return.
  explicit SectionIndex(const ConfigBase& base) {
    for (unsigned i = 0; i < base.getNumSections(); i++) {
      ConfigSection* s = base.getSection(i);
      index_[key(s->getName(), s->getID())].push_back(s);
    }
  }
  ConfigSection* first(const String& name, const String& id) const {
    auto it = index_.find(key(name, id));
    return it == index_.end() || it->second.empty() ? nullptr : it->second.front();
  }
  // Goes with the target's removeSection for the same name and ID, which destroys the section at
  // the front here; without the pop, first would hand out a dangling pointer. An emptied deque
  // stays in the map, hence the empty() tests.
  void removedFirst(const String& name, const String& id) {
    auto it = index_.find(key(name, id));
    if (it != index_.end() && !it->second.empty()) it->second.pop_front();
  }
  void added(ConfigSection* s, const String& name, const String& id) {
    index_[key(name, id)].push_back(s);
  }

 private:
  typedef std::pair<std::u16string, std::u16string> Key;
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      std::hash<std::u16string> h;
      // The factor makes the order count: part hashes 2 and 3 give 2 * 31 + 3 = 65, swapped ones 3
      // * 31 + 2 = 95.
      return h(k.first) * 31 + h(k.second);
    }
  };
  static Key key(const String& name, const String& id) { return Key(name.str(), id.str()); }
  std::unordered_map<Key, std::deque<ConfigSection*>, KeyHash> index_;
};

}  // namespace

ConfigSection::ConfigSection(const String& sectionName) : name(sectionName) {}

// inArena is not copied and takes its default, false: the copy does not live in the arena that
// other may live in.
ConfigSection::ConfigSection(const ConfigSection& other)
    : name(other.name), id(other.id), entries(copyEntries(other.entries.get())) {}

ConfigSection::~ConfigSection() {}

Array<String> ConfigSection::getEntryNames() const {
  Array<String> keys;
  const EntryBlock* b = entries.get();
  if (!b) return keys;
  keys.reserveCapacity(b->count);
  String key;
  for (std::uint32_t i = 0; i < b->count; i++) {
    // appendRun adds to what key already holds, so without a fresh String the keys "a" and "b"
    // would come out as "a" and "ab".
    key = String();
    appendRun(key, b->keyOf(b->records()[i]));
    keys.append(key);
  }
  return keys;
}

bool ConfigSection::getEntryValue(const String& key, String& value) const {
  const EntryRecord* r = findEntry(entries.get(), Run::of(key.data(), key.length()),
                                   entryHash(key.data(), key.length()));
  if (!r) return false;
  // Cleared only after the lookup succeeded, which leaves the caller's value alone on a miss.
  value.clear();
  appendRun(value, entries->valueOf(*r));
  return true;
}

bool ConfigSection::removeEntry(const String& key) {
  // The qualifier is needed: inside the class, the member of the same name hides the free
  // function.
  return ZAV::removeEntry(entries.get(), Run::of(key.data(), key.length()),
                          entryHash(key.data(), key.length()));
}

void ConfigSection::writeEntry(const String& key, const String& value) {
  putEntry(entries, Run::of(key.data(), key.length()), entryHash(key.data(), key.length()),
           Run::of(value.data(), value.length()));
}

ConfigBase::ConfigBase() : basicSection(nullptr), startUpSection(nullptr) {}

// The remembered pointers start null and are set by remember to the new copies; taking over
// other's pointers would tie this object to sections that other owns.
ConfigBase::ConfigBase(const ConfigBase& other) : basicSection(nullptr), startUpSection(nullptr) {
  sections.reserveCapacity(other.sections.getSize());
  for (unsigned i = 0; i < other.sections.getSize(); i++) {
    ConfigSection* copy = new ConfigSection(*sectionAt(other.sections, i));
    sections.append(reinterpret_cast<long>(copy));
    remember(copy);
  }
}

ConfigBase::~ConfigBase() {
  for (unsigned i = 0; i < sections.getSize(); i++) destroy(sectionAt(sections, i));
}

// A section in an arena was not allocated on its own, so only its destructor may run; delete would
// try to free memory inside the arena.
void ConfigBase::destroy(ConfigSection* section) {
  if (section->inArena)
    section->~ConfigSection();
  else
    delete section;
}

// A later section of the same kind replaces the earlier one, so the last in list order is
// remembered.
void ConfigBase::remember(ConfigSection* section) {
  const String& name = section->name;
  if (isBasicSection(name))
    basicSection = section;
  else if (isStartUpSection(name))
    startUpSection = section;
}

ConfigSection* ConfigBase::addSection(const String& name) {
  // Array grows to exactly what it is asked for; doubling here keeps appends amortised O(1).
  if (sections.getSize() == sections.getCapacity())
    sections.reserveCapacity(sections.getCapacity() * 2);
  ConfigSection* section = new ConfigSection(name);
  // The section list owns the section from here on; a failed append must not leak it.
  try {
    sections.append(reinterpret_cast<long>(section));
  } catch (...) {
    delete section;
    throw;
  }
  // Comes after the append, so a failed one leaves no remembered pointer to the deleted section.
  remember(section);
  return section;
}

ConfigSection* ConfigBase::getSection(unsigned index) const {
  return index < sections.getSize() ? sectionAt(sections, index) : nullptr;
}

int ConfigBase::find(const String& name, const String& id) const {
  for (unsigned i = 0; i < sections.getSize(); i++) {
    ConfigSection* s = sectionAt(sections, i);
    if (s->name == name && s->id == id) return static_cast<int>(i);
  }
  return -1;
}

ConfigSection* ConfigBase::getSection(const String& name, const String& id) const {
  int i = find(name, id);
  return i < 0 ? nullptr : sectionAt(sections, static_cast<unsigned>(i));
}

void ConfigBase::removeSection(const String& name, const String& id) {
  int i = find(name, id);
  if (i < 0) return;
  ConfigSection* gone = sectionAt(sections, static_cast<unsigned>(i));
  sections.remove(static_cast<unsigned>(i));
  // Both comparisons come before destroy, while gone is still a valid pointer.
  bool wasBasic = gone == basicSection;
  bool wasStartUp = gone == startUpSection;
  destroy(gone);
  if (!wasBasic && !wasStartUp) return;
  // The remembered section is again the last of its kind, as a copy of the list would have it.
  if (wasBasic) basicSection = nullptr;
  if (wasStartUp) startUpSection = nullptr;
  // Runs from the end so that the first match is the last of its kind. With basic/"a", net,
  // basic/"b", removing basic/"b" leaves two sections: k = 2 looks at net, k = 1 finds basic/"a".
  // Counting k one above the index lets the unsigned loop end at 0.
  for (unsigned k = sections.getSize(); k > 0; k--) {
    ConfigSection* s = sectionAt(sections, k - 1);
    String sname = s->getName();
    if (wasBasic && !basicSection && sname == kBasicSection) basicSection = s;
    if (wasStartUp && !startUpSection && isStartUpSection(sname)) startUpSection = s;
    // Stops once each pointer that was lost has been found again; one that was not lost does not
    // hold up the loop.
    if ((!wasBasic || basicSection) && (!wasStartUp || startUpSection)) break;
  }
}

InstanceConfig::InstanceConfig(const String& instanceName) : name(instanceName) {}

InstanceConfig::InstanceConfig(const InstanceConfig& other) : ConfigBase(other), name(other.name) {}

InstanceConfig::~InstanceConfig() {}

AgentConfig::AgentConfig() { instances.setFreeValueFunc(freeInstanceConfig); }

AgentConfig::AgentConfig(const AgentConfig& other) {
  // Set before the first put, so the map can release the copies even if a later one throws.
  instances.setFreeValueFunc(freeInstanceConfig);
  Array<String> names = other.getInstanceNames();
  for (unsigned i = 0; i < names.getSize(); i++) {
    InstanceConfig* source = other.getInstance(names[i]);
    if (source) instances.put(names[i], new InstanceConfig(*source));
  }
}

AgentConfig::~AgentConfig() {}

InstanceConfig* AgentConfig::createInstance(const String& name) {
  InstanceConfig* instance = getInstance(name);
  if (instance) return instance;
  std::unique_ptr<InstanceConfig> fresh(new InstanceConfig(name));
  // fresh keeps ownership until put has returned, so an exception there does not leak the
  // instance.
  instances.put(name, fresh.get());
  return fresh.release();
}

InstanceConfig* AgentConfig::getInstance(const String& name) const {
  void* p = nullptr;
  return instances.get(name, &p) ? static_cast<InstanceConfig*>(p) : nullptr;
}

void AgentConfig::updateConfiguration(AgentConfig& orig, AgentConfig& update) {
  // Merging a configuration into itself would walk a section list while it changes.
  if (&orig == &update) {
    // The copy has its own sections, and the nested call sees two different objects, so it does
    // not recurse again.
    AgentConfig copy(update);
    updateConfiguration(orig, copy);
    return;
  }
  ZAV_TRACE("AgentConfig::updateConfiguration", TRACE_INTERNAL);
  Array<String> names = update.getInstanceNames();
  // An update without instances throws here, before orig is touched.
  const String& instanceName = names[0];
  InstanceConfig* source = update.getInstance(instanceName);
  InstanceConfig* target = orig.createInstance(instanceName);
  if (!source) return;
  // Valid only while every change to target's list below is repeated in the index.
  SectionIndex index(*target);
  for (unsigned i = 0; i < source->getNumSections(); i++) {
    ConfigSection* section = source->getSection(i);
    String name = section->getName();
    String id = section->getID();
    const EntryBlock* entries = SectionEntries::blockOf(*section);
    // Sections are applied in the update's order, each to the target as the earlier ones left it.
    // If orig has two sections A with the same ID, an update with an empty A and then A with x=1
    // removes the first and writes x into the second.
    if (!entries || entries->count == 0) {
      ZAV_DETAIL("Removing section from orig: %s %s", (const char*)name.c_str(),
                 (const char*)id.c_str());
      if (index.first(name, id)) {
        target->removeSection(name, id);
        index.removedFirst(name, id);
      }
      continue;
    }
    ConfigSection* into = index.first(name, id);
    if (!into) {
      ZAV_DETAIL("Adding section to orig: %s %s", (const char*)name.c_str(),
                 (const char*)id.c_str());
      into = target->addSection(name);
      into->setID(id);
      index.added(into, name, id);
    }
    ZAV_DETAIL("Merging properties");
    // Entry by entry in the update's order, from block to block: no key or value becomes a
    // String on the way.
    SectionEntries::Ptr& to = SectionEntries::ownerOf(*into);
    for (std::uint32_t k = 0; k < entries->count; k++) {
      const EntryRecord& r = entries->records()[k];
      // Reuses the hash stored in the update's record instead of computing it again. The owner is
      // passed, not the block, because a section just added has no block yet.
      putEntry(to, entries->keyOf(r), r.hash, entries->valueOf(r));
    }
  }
}

}  // namespace ZAV
