// Reading an installed agent's configuration: from its configuration file, and its basic and
// management-server settings from the agent's configuration tool.
//
// The configuration file lies in the configuration directory of the install home and is named
// <host>_<product code>[_<suffix>].cfg; it holds a config data stream (docs/config-data-stream.md).
// An agent whose deployment descriptor describes only a "basic" section has no such file: the
// configuration tool (bin/MorvexConfig under the install home) keeps its settings, and prints
// them as key=value lines for "-A -g <product code>". The tool runs for at most
// ZAVAGT_TOOL_TIMEOUT seconds (300 when the environment does not say); a tool still running then
// is killed with its process group and counts as one that cannot run.
//
// ConfigParser has no state; every operation is static. The caller owns every AgentConfig,
// ConfigSection, Agent and map it passes in; the operations only add to them. Failures are a
// false result and an error-level trace line; nothing throws. The calling thread's last error
// (TRC1_LastError, vtb.h) holds the reason, with what the line does not say added after it: "no
// such file" for a missing configuration file, "not a valid config data stream" for a corrupt one,
// a tool's exit status and the first lines of its standard error.
#ifndef CFGP_H
#define CFGP_H

#include "acfg.h"
#include "meta.h"
#include "zav.h"
#include "zavagt_export.h"

namespace ZAV {

class ZAVAGT_EXPORT ConfigParser {
 public:
  ConfigParser();
  virtual ~ConfigParser();

  // Reads the agent's configuration file (named by productCode and, when not empty, suffix)
  // into config. When the file does not exist, true exactly when the agent's latest descriptor
  // holds one section, named "basic"; config is then left as it was. false at once, with nothing
  // traced, for a null config or an empty productCode. The path is walked one component at a
  // time and the file read through what the walk found: a symbolic link, in any component, is
  // followed only when it belongs to the caller or to the owner of what it leads to, and a name
  // swapped for a link after the walk fails the read. A path that cannot be walked for another
  // reason than a missing entry fails with "Error reading file: %s: %s".
  static bool parseConfig(const String& productCode, const String& suffix, AgentConfig* config);

  // Reads the file at path whole and parses it into config, reaching it as parseConfig does (links
  // under the same rule; an empty path or one ending with '/' names no file). false when it
  // cannot be read, holds
  // a NUL byte (refused before parsing, with the byte's offset in the error line; config
  // untouched), is not a complete config data stream (config keeps what was parsed before the
  // fault), or config is null. Bytes that are not UTF-8 are kept (see String).
  static bool parseConfigFromFile(const char* path, AgentConfig* config);

  // Parses text into config, adding to the instances config already holds. false on a fault in
  // the text (config keeps what was parsed before it) or a null config.
  static bool parseConfigFromStream(const String& text, AgentConfig* config);

  // The path of the configuration file that parseConfig reads and ConfigWriter::writeConfig
  // writes for productCode and suffix: the configuration directory, the host name, "_",
  // productCode, "_" and suffix when suffix is not empty, and ".cfg". false, path untouched and
  // the reason in the last error, for an empty productCode, a productCode or suffix holding '/'
  // or a NUL character, or no install home. Writes no trace line.
  static bool getConfigFilePath(const String& productCode, const String& suffix, String& path);

  // Loads the latest deployment descriptor of productCode, from the configuration directory,
  // into agent. false when there is no configuration directory, no descriptor, or the
  // descriptor cannot be loaded (agent may then be partly filled).
  static bool getAgentMetaData(const String& productCode, Agent& agent);

  // Runs the configuration tool and writes into section each constant and property of the
  // metadata's "basic" section that the tool printed (other keys are not written; entries of
  // section that the metadata names are replaced). false for a null section, metadata that
  // cannot be loaded, or when a constant or a required property was not printed (every value
  // found is written all the same). true, section untouched, when the metadata has no "basic"
  // section (the tool is not run) or when the tool is missing, cannot run or fails: a true
  // result with an untouched section is no proof that the tool ran. Clear the last error before
  // the call (TRC1_ClearLastError) and read it after: after a tool failure it says why (the
  // tool's error line, or its exit status and standard error).
  static bool getBasicConfig(const String& productCode, ConfigSection* section);

  // Runs the configuration tool and puts the management-server connection settings it printed
  // (the 25 ZEL keys, compared exactly) into settings, replacing the values of those keys and
  // keeping every other entry. false, settings untouched, when the tool is missing, cannot run
  // or exits with a non-zero status.
  static bool getZELSettings(const String& productCode, StrStrMap& settings);
};

// The configuration tool's read command line, "<install home>bin/MorvexConfig -A -g <product
// code>", into cmd (empty on entry). The product code goes in as one word: unchanged when made of
// letters, digits, '_', '-' and '.', else single-quoted; a tool path with other characters than
// those and '/' is quoted likewise. false when the install home is unset (cmd as the toolkit
// left it) or the tool does not exist (cmd then holds the tool's path).
ZAVAGT_EXPORT bool getConfigGetCommand(const String& productCode, String& cmd);

}  // namespace ZAV

#endif  // CFGP_H
