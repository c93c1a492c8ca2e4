// Internal to libzavagt: the steps of the install-home operations that take the install home as
// a parameter instead of reading the process-wide one (Util::getMorvexHomeDir), so that an
// AgentContext (agtctx.h) works on its own home beside others on other homes at the same time.
// The public operations reach the same steps with the process's home. home always ends with '/'.
//
// Nothing here keeps state; the caller owns every map, section and agent it passes.
#ifndef ZAVAGT_INTERNAL_HOME_H
#define ZAVAGT_INTERNAL_HOME_H

#include "acfg.h"
#include "meta.h"
#include "zav.h"

namespace ZAV {

// The architecture name under home that bin/prodq gives for productCode (as getAgentDir,
// uutil.h, finds the agent directory <home><architecture>/<productCode>/), run under the same
// trust check and time limit. false, with getAgentDir's error lines, when it cannot be had.
bool agentArchitectureUnder(const String& home, const String& productCode, String& architecture);

// Runs the configuration tool under home ("-A -g") and writes into section each constant and
// property of agent's "basic" section that it printed, as ConfigParser::getBasicConfig does.
// true, section untouched, when agent has no "basic" section (nothing is run). false when the
// tool is missing, cannot run or exits with a non-zero status (the last error says why).
bool readBasicSettingsUnder(const String& home, const String& productCode, Agent& agent,
                            ConfigSection& section);

// Applies settings through the configuration tool under home, as ConfigWriter::writeSettings
// does: true exactly when the tool ran and exited with status 0.
bool writeSettingsUnder(const String& home, const String& productCode, const StrStrMap& settings,
                        const String& tOption);

}  // namespace ZAV

#endif  // ZAVAGT_INTERNAL_HOME_H
