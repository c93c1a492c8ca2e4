// The in-memory configuration of one installed agent, and its merge.
//
// An AgentConfig maps instance names to InstanceConfigs (the empty name is the default instance);
// an InstanceConfig is a named ConfigBase, an ordered list of ConfigSections; a ConfigSection has
// a name, an ID (empty unless set) and key/value entries. Each container owns what it holds:
// pointers handed out by createInstance, getInstance, addSection, getSection, getBasicSection
// and getStartUpSection stay owned by it and live until that section is removed or its owner is
// destroyed. Nothing here does I/O; only the merge traces.
#ifndef ACFG_H
#define ACFG_H

#include <cstdlib>
#include <memory>

#include "arryi.h"
#include "zav.h"
#include "zavagt_export.h"

namespace ZAV {

struct EntryBlock;
class EntryArena;

class ZAVAGT_EXPORT ConfigSection {
 public:
  explicit ConfigSection(const String& name);
  ConfigSection(const ConfigSection& other);
  ConfigSection& operator=(const ConfigSection&) = delete;
  virtual ~ConfigSection();

  String getName() const { return name; }
  String getID() const { return id; }
  void setID(const String& newID) { id = newID; }
  // Every key, in the order the keys were first written.
  Array<String> getEntryNames() const;
  // true and value set when the key exists; false and value untouched otherwise.
  bool getEntryValue(const String& key, String& value) const;
  // Adds the key or replaces its value; a key keeps the place it was first written in.
  void writeEntry(const String& key, const String& value);
  // Takes the entry out, keeping the order of the others; false when there is no such key.
  bool removeEntry(const String& key);

 private:
  friend class ConfigBase;       // looks sections up by name and ID without copying either
  friend struct SectionEntries;  // the parser, the writer and the merge reach the entries
  struct FreeBlock {
    void operator()(EntryBlock* block) const noexcept;
  };
  String name;
  String id;
  // Every entry in one block: keys, values, their order and an index of the keys (laid out in
  // internal/entries.h); null while there are none.
  std::unique_ptr<EntryBlock, FreeBlock> entries;
  // Whether the section lives in the arena of its configuration (then it is destroyed in place
  // and its memory goes with the arena) rather than on its own.
  bool inArena = false;
};

class ZAVAGT_EXPORT ConfigBase {
 public:
  ConfigBase();
  ConfigBase(const ConfigBase& other);
  ConfigBase& operator=(const ConfigBase&) = delete;
  virtual ~ConfigBase();

  // Appends a new empty section (empty ID) and returns it. A section named "basic" becomes the
  // basic section, one named "_UNIX_STARTUP_" or "_WIN32_STARTUP_" the start-up section.
  ConfigSection* addSection(const String& name);
  unsigned getNumSections() const { return sections.getSize(); }
  // The section at that position, or null when there is none.
  ConfigSection* getSection(unsigned index) const;
  // The first section with exactly that name and ID, or null.
  ConfigSection* getSection(const String& name, const String& id) const;
  // Destroys the first section with that name and ID, if any. A remembered section that goes
  // becomes the last remaining section of its kind, or null.
  void removeSection(const String& name, const String& id);
  ConfigSection* getBasicSection() const { return basicSection; }
  ConfigSection* getStartUpSection() const { return startUpSection; }

 private:
  friend struct SectionEntries;  // the parser appends sections it places in an arena
  void remember(ConfigSection* section);
  int find(const String& name, const String& id) const;
  static void destroy(ConfigSection* section);

  Array<long> sections;  // each element the address of an owned ConfigSection
  ConfigSection* basicSection;
  ConfigSection* startUpSection;
};

class ZAVAGT_EXPORT InstanceConfig : public ConfigBase {
 public:
  explicit InstanceConfig(const String& name);
  InstanceConfig(const InstanceConfig& other);
  ~InstanceConfig() override;
  String getName() const { return name; }

 private:
  String name;
};

class ZAVAGT_EXPORT AgentConfig {
 public:
  AgentConfig();
  AgentConfig(const AgentConfig& other);
  AgentConfig& operator=(const AgentConfig&) = delete;
  ~AgentConfig();

  // The instance of that name, created empty when there is none.
  InstanceConfig* createInstance(const String& name);
  // Every instance name, in first-creation order.
  Array<String> getInstanceNames() const { return instances.getKeys(); }
  bool containsInstance(const String& name) const { return instances.contains(name); }
  // The instance or null.
  InstanceConfig* getInstance(const String& name) const;

  // Merges update's first instance into orig: an update section with entries adds or overwrites
  // those entries in the first orig section of the same name and ID (appended when missing); an
  // update section without entries removes that section. update is only read. Throws
  // IndexOutOfBoundsException, orig unchanged, when update holds no instance.
  static void updateConfiguration(AgentConfig& orig, AgentConfig& update);

 private:
  friend struct SectionEntries;  // the parser puts the entries it reads in arena
  // Memory for the entries of the sections that the parser reads into this configuration, given
  // back in a few large pieces when the configuration goes (declared before instances, so it
  // outlives them); null until a parse needs it.
  std::unique_ptr<EntryArena> arena;
  StrPtrMap instances;  // name -> InstanceConfig*, owned
};

}  // namespace ZAV

#endif  // ACFG_H
