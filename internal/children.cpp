/*
 * Turns an environment setting into a time limit and runs a command under it. The limits are
 * parsed afresh on each call, with a default for unusable text. The caller passes them to
 * runWithin with the variable's name, which serves only the message, so the two must belong
 * together.
 */
#include "internal/children.h"

#include <cstdlib>
#include <string>

namespace ZAV {

namespace {

// Seconds as written in the environment ("30", "0.25") in milliseconds; false for anything that
// is not a positive number of at most a day's seconds and three decimals.
bool parseSeconds(const char* text, unsigned& ms) {
  if (text == nullptr || *text == '\0') return false;
  unsigned long long whole = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; p++) {
    whole = whole * 10 + static_cast<unsigned>(*p - '0');
    // Stopping here keeps whole small however many digits follow, so the multiplication cannot
    // overflow.
    if (whole > 86400) return false;
  }
  bool digits = p != text;
  unsigned long long fraction = 0;
  if (*p == '.') {
    p++;
    int places = 0;
    for (; *p >= '0' && *p <= '9'; p++, places++) {
      if (places >= 3) return false;
      fraction = fraction * 10 + static_cast<unsigned>(*p - '0');
      digits = true;
    }
    // Scales to thousandths: "0.25" leaves 25 after two places, and one more step makes 250.
    for (; places < 3; places++) fraction *= 10;
  }
  if (!digits || *p != '\0') return false;
  unsigned long long total = whole * 1000 + fraction;
  // The bound is checked again with the fraction: 86400.5 gets past the loop but not this.
  if (total == 0 || total > 86400ull * 1000) return false;
  ms = static_cast<unsigned>(total);
  return true;
}

CommandLimits limitsFrom(const char* variable, unsigned defaultMs) {
  CommandLimits limits;
  // secure_getenv also returns null when the process runs with raised privileges, so the default
  // applies there.
  if (!parseSeconds(secure_getenv(variable), limits.timeLimitMs)) limits.timeLimitMs = defaultMs;
  return limits;
}

// Milliseconds as seconds, without trailing zeros: 300000 as "300", 250 as "0.25".
std::string secondsText(unsigned ms) {
  std::string text = std::to_string(ms / 1000);
  unsigned rest = ms % 1000;
  if (rest != 0) {
    // Adding 1000 keeps leading zeros: 50 gives "1050", then "050", trimmed to "05".
    std::string decimals = std::to_string(1000 + rest).substr(1);
    while (decimals.back() == '0') decimals.pop_back();
    text += "." + decimals;
  }
  return text;
}

}  // namespace

CommandLimits configToolLimits() { return limitsFrom(kToolTimeoutVariable, kToolTimeoutMs); }

CommandLimits queryLimits() { return limitsFrom(kQueryTimeoutVariable, kQueryTimeoutMs); }

bool runWithin(const TraceScope& trc, const CommandLimits& limits, const char* variable,
               const String& command, int& exitStatus, String& out, String& err,
               std::string& killed) {
  CommandOutcome outcome;
  bool ran = Util::runCommand(command, exitStatus, out, err, String(), false, limits, outcome);
  killed.clear();
  if (outcome.timedOut) {
    killed = "killed with its process group after the time limit of " +
             secondsText(limits.timeLimitMs) + " seconds, set by " + variable;
    ZAV_DETAIL("Command %s: %s", killed.c_str(), (const char*)command.c_str());
  }
  if (outcome.outputLeftOpen)
    ZAV_DETAIL("Command ended but left its output open; stopped reading after %s seconds: %s",
               secondsText(limits.graceMs).c_str(), (const char*)command.c_str());
  return ran;
}

}  // namespace ZAV
