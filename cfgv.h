// Checking a configuration against the agent's own metadata: which sections, IDs, instances, keys
// and values the agent's descriptor allows.
//
// A ConfigValidator is built once from an Agent: it keeps its own copy of the agent and indexes
// its sections and items, so that each check afterwards costs time linear in the size of what is
// checked, however large the descriptor. It does no I/O and keeps nothing between checks; one
// validator may serve many checks, also from several threads at once. The checks append
// ConfigFindings to the caller's array and never change the configuration they read.
//
// The rules, each with the stable code of its finding (E error, W warning):
// - unknown-section (E): the descriptor declares no section of that name. A start-up section
//   ("_UNIX_STARTUP_", "_WIN32_STARTUP_") that the descriptor does not declare is accepted with
//   any keys: its settings are the agent's own, which no descriptor describes. A "basic" section
//   is unknown when the descriptor declares none: the agent then has no basic configuration, and
//   its settings are never read back.
// - missing-id (E): a repeatable section (one the descriptor marks "repeatable") without an ID.
// - unexpected-id (E): a section that is not repeatable, with an ID. This holds for the basic and
//   start-up sections as well: an instance has one of each, found by name alone.
// - duplicate-section (E): a second section of one name in one instance when the section is not
//   repeatable, or a second one of the same name and ID when it is; the library looks a section
//   up by name and ID and finds one of them only. An undeclared start-up section counts as not
//   repeatable.
// - startup-shadowed (W): an instance holds both start-up sections; the later one is the
//   instance's start-up section and the earlier one is passed over.
// - default-instance-not-allowed (E): a section whose key property does not allow a default
//   instance, in the default instance (the one named ""). A section without a key property may
//   stand in any instance.
// - basic-not-applied (W): a "basic" section in an instance other than the default one; only the
//   default instance's basic section is ever applied through the configuration tool.
// - missing-constant (E), missing-required (E): a constant, a required property or a required key
//   property of the section that the section does not hold. Not checked for a "basic" section in
//   a configuration: it is applied through the configuration tool as a merge (the tool keeps the
//   settings it does not name) and read back from the tool, not from the file; see
//   checkBasicSettings for a replacing change.
// - constant-mismatch (E): a constant with any other value than the descriptor's.
// - not-numeric (E): a NUMERIC property whose value is not a decimal integer: an optional '+' or
//   '-' and at least one digit 0-9, nothing else (no blanks, no empty value).
// - not-allowed-value (E): a RESTRICTED property whose value is none of its allowed values' names
//   (compared exactly). A RESTRICTED property without allowed values takes any value.
// - unknown-key (E): a key that a declared section does not declare (as a constant, a property or
//   its key property).
// - platform-mismatch (W): a property given whose platforms do not include the host's
//   architecture. Such a property is not demanded either when it is required. Neither applies
//   when the validator was built without an architecture or the property lists no platforms.
// Messages quote values only for constants and NUMERIC and RESTRICTED properties; a PASSWORD
// property's value never appears in a finding. Quoted names and values are cut to a few dozen
// characters, control characters written as escapes, so that one finding stays one short line.
#ifndef CFGV_H
#define CFGV_H

#include <memory>

#include "acfg.h"
#include "arryi.h"
#include "meta.h"
#include "zav.h"
#include "zavagt_export.h"

namespace ZAV {

// One finding of a check: what is wrong, where, and a message a person can act on. The texts are
// copies; code points to a string literal that lives as long as the program.
struct ZAVAGT_EXPORT ConfigFinding {
  enum Severity { ERROR = 0, WARNING = 1 };

  ConfigFinding();

  Severity severity;
  const char* code;  // "unknown-section", "missing-required", ... (see above)
  String instance;   // the instance; "" for the default instance
  String section;    // the section's name; empty only for a finding on a whole instance
  String id;         // the section's ID, or empty
  String key;        // the key the finding concerns, or empty
  String message;    // e.g. PORTNUMBER must be a number, not "19x"

  // The finding as one line, without a line end: "error CODE: PLACE: MESSAGE" ("warning ..." for
  // a warning), PLACE being "default instance" or instance "NAME", then ", section NAME" and
  // ":ID" when there are. Names and IDs are quoted up to 60 bytes (a longer one ends with
  // " [... N more bytes]"), their control characters, line breaks among them, escaped (\n, \t,
  // \r, \xNN, \uXXXX), so that a name cannot break the line or reach a terminal raw.
  String toString() const;
};

class ZAVAGT_EXPORT ConfigValidator {
 public:
  // Copies agent and indexes it. architecture is the name of this host's platform, as the
  // descriptor's "arch" elements name platforms; empty when it is not known, which turns the
  // platform rule off.
  explicit ConfigValidator(const Agent& agent, const String& architecture = String());
  ConfigValidator(const ConfigValidator&) = delete;
  ConfigValidator& operator=(const ConfigValidator&) = delete;
  virtual ~ConfigValidator();

  // Every rule on every instance of config, instances in the configuration's order, sections in
  // list order. true when no error was added (warnings may have been).
  bool checkConfig(const AgentConfig& config, Array<ConfigFinding>& findings) const;

  // Every rule on one instance.
  bool checkInstance(const InstanceConfig& instance, Array<ConfigFinding>& findings) const;

  // The rules on one section standing in the instance named instanceName: all but
  // duplicate-section and startup-shadowed, which need the whole instance.
  bool checkSection(const String& instanceName, const ConfigSection& section,
                    Array<ConfigFinding>& findings) const;

  // The settings of a change to be applied through the configuration tool (its entries; name and
  // ID are not looked at), against the descriptor's "basic" section, reported as in the default
  // instance's basic section: unknown-key, constant-mismatch, not-numeric, not-allowed-value,
  // platform-mismatch; with complete set (a change that replaces every setting the tool keeps)
  // also missing-constant and missing-required. Without a "basic" section in the descriptor one
  // unknown-section error.
  bool checkBasicSettings(const ConfigSection& settings, bool complete,
                          Array<ConfigFinding>& findings) const;

  // Whether the descriptor declares key in the section named sectionName as a PASSWORD property
  // (an item or the key property), whose value callers should not show.
  bool isPassword(const String& sectionName, const String& key) const;

 private:
  class Index;
  std::unique_ptr<Index> index;
};

}  // namespace ZAV

#endif  // CFGV_H
