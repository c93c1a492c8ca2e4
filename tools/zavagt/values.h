// The settings of config set and basic set: KEY=VALUE operands on top of the lines of
// --values-from FILE (- for standard input), for values that must not be on a command line,
// where every local user can read them. The lines are read and split by the library
// (ZAV::readSettingsFile, ZAV::parseSettingsText); what a line or a value held is never part of
// a message. Nothing here owns library objects.
#ifndef ZAVAGT_TOOL_VALUES_H
#define ZAVAGT_TOOL_VALUES_H

#include <string>
#include <utility>
#include <vector>

#include "cli.h"

namespace zavagt {

// The settings of the run: those of --values-from first (when given), then the KEY=VALUE
// operands from operands[first] on, a key given twice taking the last value in its first place;
// each checked as parseSettings checks operands (with lineBased, as one line of the
// configuration tool's settings file). At least one setting must be given. false with the exit
// status in status: a usage error, the message already written, for a line or a value refused
// or no setting at all; a failure for a file that cannot be read (the library's lines written).
bool settingsOf(const Invocation& inv, size_t first, bool lineBased,
                std::vector<std::pair<std::string, std::string>>& settings, int& status);

}  // namespace zavagt

#endif  // ZAVAGT_TOOL_VALUES_H
