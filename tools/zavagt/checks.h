// What zavagt checks against an agent's metadata and how it shows the outcome: the agent's
// context in the install home the tool resolved, a validator for the commands that check a whole
// configuration, findings as lines or JSON, and the findings a change adds beside the count of
// those it kept.
//
// The validator is the caller's, held by a unique_ptr; an AgentContext is the caller's too and
// lives for one run of one subcommand. Findings are copies in the library's arrays.
#ifndef ZAVAGT_TOOL_CHECKS_H
#define ZAVAGT_TOOL_CHECKS_H

#include <memory>
#include <string>

#include "agtctx.h"
#include "cfgv.h"
#include "cli.h"

namespace zavagt {

// What a secret's value is shown as.
inline constexpr const char* kMasked = "********";

// The install home the tool resolved (--home, else MORVEXHOME), or empty.
ZAV::String installHome();

// The agent's latest metadata, loaded once through context, and from it a validator with the
// host's architecture as context names it. false with the library's error lines written when the
// metadata cannot be loaded.
bool loadValidator(const ZAV::AgentContext& context, const std::string& productCode,
                   std::unique_ptr<ZAV::ConfigValidator>& validator);

// Whether the finding is an error.
inline bool isError(const ZAV::ConfigFinding& f) { return f.severity == ZAV::ConfigFinding::ERROR; }
unsigned countErrors(const ZAV::Array<ZAV::ConfigFinding>& findings);

// One line a finding, as the library formats it (ConfigFinding::toString).
std::string findingLines(const ZAV::Array<ZAV::ConfigFinding>& findings);

// The findings as a JSON array of objects (severity, code, instance, section, id, key, message).
Json findingsJson(const ZAV::Array<ZAV::ConfigFinding>& findings);

// Writes to standard error the findings a change adds and, for those it kept (that were there
// before), one line counting them; with --all-findings those are listed instead of counted (the
// change must then have asked for them: ChangeOptions::wantKept).
void printChangeFindings(const Invocation& inv, const ZAV::ChangeResult& result);

// "1 error" or "3 errors".
std::string errorCount(unsigned errors);

}  // namespace zavagt

#endif  // ZAVAGT_TOOL_CHECKS_H
