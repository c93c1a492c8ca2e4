// What the subcommands that change something share (config set, config delete, basic set, runas
// set): the options --dry-run, --diff and --missing-ok, the report of whether anything changed (a
// line, or a JSON object with "changed"), and the unified diff of the state before and after.
//
// Nothing here owns library objects. A ChangeReport holds copies of the texts and JSON values it
// reports and lives for one run of one subcommand.
#ifndef ZAVAGT_TOOL_CHANGE_H
#define ZAVAGT_TOOL_CHANGE_H

#include <getopt.h>

#include <string>
#include <vector>

#include "cli.h"

namespace zavagt {

// Whether the subcommand changes something, and so takes --dry-run and --diff (and --json).
bool takesChangeOptions(const CommandSpec& def);

// Adds the change options that def takes to getopt_long's table (before its terminating entry is
// appended).
void appendChangeOptions(const CommandSpec& def, std::vector<option>& longOptions);
// Records the option when code is one of the change options' codes; false otherwise.
bool applyChangeOption(int code, ChangeOptions& change);
// " [--dry-run] [--diff]" and the like for the synopsis; empty for the other subcommands.
std::string changeOptionsSynopsis(const CommandSpec& def);
// The lines the change options add to the --help text.
std::string changeOptionsHelp(const CommandSpec& def);

// One change, computed: what it concerns, whether the state after differs from the state before,
// and both states as text (for the unified diff) and as JSON.
struct ChangeReport {
  std::string subject;  // the file changed, or "basic settings of ux"
  bool changed = false;
  Json fields = Json::object();    // what the JSON object adds after "changed" and "dryRun"
  std::vector<std::string> notes;  // the text's lines after the status line (not in JSON)
  std::string beforeText, afterText;
  std::string beforeLabel, afterLabel;  // the file names of the diff's header lines
  Json before, after;
};

// Writes the report: with --json one object {"changed", "dryRun", the fields, and with --diff
// "diff": {"before", "after"}}; else the line "<subject>: changed" (or "unchanged", with
// " (dry run, nothing written)" after a dry run), then with --diff the unified diff when there is
// a change.
void printChange(const Invocation& inv, const ChangeReport& report);

// The unified diff of the two texts, line by line, with context lines of each change around it;
// empty when they are equal. A text that does not end with a line end gets the usual "\ No
// newline at end of file" marker. When the texts differ in more than a few thousand lines the
// diff is still correct but no longer the shortest.
std::string unifiedDiff(const std::string& before, const std::string& after,
                        const std::string& beforeLabel, const std::string& afterLabel,
                        int context = 3);

// What a secret's value is shown as in a diff: "********", with a note when it differs from the
// value before, so that a changed secret still shows as a changed line.
std::string maskedValue(bool differsFromBefore);

}  // namespace zavagt

#endif  // ZAVAGT_TOOL_CHANGE_H
