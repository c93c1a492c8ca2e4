// Internal to libzavagt: reading an agent's configuration file from an entry already walked to
// (internal/walk.h), so that the reader of a read-modify-write reads the file its lock and its
// save work on, found through the same descriptors.
#ifndef ZAVAGT_INTERNAL_CONFIGREAD_H
#define ZAVAGT_INTERNAL_CONFIGREAD_H

#include <string>

#include "acfg.h"
#include "internal/walk.h"

namespace ZAV {

// Reads and parses the file at entry into config as ConfigParser::parseConfigFromFile does for
// a path, under its traced name and with its lines (shown names the file in them).
bool parseConfigFromEntry(const WalkedPath& entry, const std::string& shown, AgentConfig* config);

}  // namespace ZAV

#endif  // ZAVAGT_INTERNAL_CONFIGREAD_H
