// Internal to libzavagt: how long the programs that the library runs may take, and running them
// within that time.
//
// The configuration tool may take minutes (it may restart the agent); the product-information
// tool and the grep of config/env.config answer at once. Each bound can be set in the
// environment, read on every call like the install home: ZAVAGT_TOOL_TIMEOUT and
// ZAVAGT_QUERY_TIMEOUT, in seconds (a decimal number, fractions down to milliseconds). A value
// that is not a positive number leaves the default. Nothing here keeps state.
#ifndef ZAVAGT_INTERNAL_CHILDREN_H
#define ZAVAGT_INTERNAL_CHILDREN_H

#include <string>

#include "internal/trace.h"
#include "zav.h"

namespace ZAV {

inline constexpr char kToolTimeoutVariable[] = "ZAVAGT_TOOL_TIMEOUT";
inline constexpr char kQueryTimeoutVariable[] = "ZAVAGT_QUERY_TIMEOUT";
inline constexpr unsigned kToolTimeoutMs = 300 * 1000;
inline constexpr unsigned kQueryTimeoutMs = 10 * 1000;

// The limits for the configuration tool: ZAVAGT_TOOL_TIMEOUT, else 300 seconds.
CommandLimits configToolLimits();

// The limits for the product-information tool and the grep steps: ZAVAGT_QUERY_TIMEOUT, else 10
// seconds.
CommandLimits queryLimits();

// Util::runCommand within limits (as the toolkit's runCommand with an empty input, replacing
// out and err). When the time limit ends the command, the result is false and killed says so,
// naming the limit and the variable that sets it, for the caller to add as the cause of its error
// line; otherwise killed is emptied. Both that and a command that left its output open are detail
// lines.
bool runWithin(const TraceScope& trc, const CommandLimits& limits, const char* variable,
               const String& command, int& exitStatus, String& out, String& err,
               std::string& killed);

}  // namespace ZAV

#endif  // ZAVAGT_INTERNAL_CHILDREN_H
