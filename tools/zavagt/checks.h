// What zavagt checks against an agent's metadata and how it shows the outcome: the agent's
// validator (with this host's architecture), findings as lines or JSON, which errors a change
// adds to those already there, and password values kept off the screen.
//
// The validator is the caller's, held by a unique_ptr; findings are copies in the library's
// arrays. Nothing here writes to standard output; findingLines only builds text.
#ifndef ZAVAGT_TOOL_CHECKS_H
#define ZAVAGT_TOOL_CHECKS_H

#include <memory>
#include <string>
#include <vector>

#include "cfgv.h"
#include "cli.h"
#include "meta.h"

namespace zavagt {

// What a password value is shown as.
inline constexpr const char* kMasked = "********";

// The name of this host's architecture as the agent's installation names it (the directory the
// product-information tool gives for the agent), or empty when it cannot be found; no error
// lines are written for that.
std::string hostArchitecture(const std::string& productCode);

// The agent's metadata and, from it, a validator. false with the library's error lines written
// when the metadata cannot be loaded.
bool loadValidator(const std::string& productCode,
                   std::unique_ptr<ZAV::ConfigValidator>& validator);

// Whether the finding is an error.
inline bool isError(const ZAV::ConfigFinding& f) { return f.severity == ZAV::ConfigFinding::ERROR; }
unsigned countErrors(const ZAV::Array<ZAV::ConfigFinding>& findings);

// For each finding of after, whether it is an error that before does not hold already: equal in
// every field, each finding of before standing for one of after.
std::vector<bool> addedErrors(const ZAV::Array<ZAV::ConfigFinding>& before,
                              const ZAV::Array<ZAV::ConfigFinding>& after);

// One line a finding: "error CODE: PLACE: MESSAGE" or "warning ...", PLACE naming the instance
// and the section. An error marked in preexisting (when given; one flag a finding) is shown as a
// warning that says it was there before.
std::string findingLines(const ZAV::Array<ZAV::ConfigFinding>& findings,
                         const std::vector<bool>* preexisting = nullptr);

// The findings as a JSON array of objects (severity, code, instance, section, id, key, message).
Json findingsJson(const ZAV::Array<ZAV::ConfigFinding>& findings);

// "1 error" or "3 errors".
std::string errorCount(unsigned errors);

}  // namespace zavagt

#endif  // ZAVAGT_TOOL_CHECKS_H
