// Writing an installed agent's configuration: to its configuration file, and through the agent's
// configuration tool for the settings the tool owns.
//
// The configuration file is the one ConfigParser reads (<host>_<product code>[_<suffix>].cfg in
// the configuration directory of the install home). A save keeps every byte of the text and what
// the file had: it is replaced whole, through a new file in the same directory that takes the old
// one's owner, group, mode and extended attributes (POSIX ACLs included), so that a reader never
// sees it half-written; a symbolic link is written through to its final target and stays a link,
// provided it belongs to the caller or to the target's owner (else the save, and updateConfig's
// read, are refused). The path is walked one component at a time, links in any component under
// that rule, and every later step (the new file, its owner, attributes and mode, the rename)
// works from the directory the walk reached, so a directory swapped meanwhile cannot send the
// save elsewhere. A save first checks the new text against the file-size limit (RLIMIT_FSIZE)
// and holds SIGXFSZ off while it writes.
// Where such a replace would lose something (an owner a non-root caller cannot give, a directory
// that takes no new file, a rename refused as on a bind-mounted file, several hard links), the
// file is rewritten in place, as a plain write would, which is not crash-atomic. Settings are
// handed to the tool (bin/MorvexConfig under the install home) as a temporary file of
// "key=value \n" lines, owner-only and removed once the tool has run; settings that would not
// stay one line each (checkSetting) are refused before anything is written or run.
// When the temporary directory takes no settings file, the file is "./.zavxatmp"; one that a
// killed earlier run left there is removed when it is provably stale (a regular file of this user,
// older than this process), any other is left alone and the last error says why. The tool runs
// for at most ZAVAGT_TOOL_TIMEOUT seconds (300 by default); a tool still running then is killed
// with its process group, which fails the call with the limit as the cause in the last error.
//
// A ConfigWriter holds only its flag, fixed at construction, so one writer can serve several
// threads. The caller owns every AgentConfig, map and FILE it passes; nothing here keeps a
// pointer after returning. Failures are a false result and error-level trace lines; nothing
// throws. The calling thread's last error (TRC1_LastError, vtb.h) holds the reason, with the
// failed step and the system's reason after "Failed to open file in write mode" and "Failed to
// write to file", and for a tool that exits with a non-zero status (which has no error line) the
// command, its status and the first lines of its standard error. writeConfig does not lock:
// callers that change a file from several threads or processes at once use updateConfig, which
// serialises read, change and save of one file. The file's path for a product code and suffix is
// ConfigParser::getConfigFilePath (cfgp.h).
#ifndef AGT_CFG_CFGWR_H
#define AGT_CFG_CFGWR_H

#include <cstdio>
#include <functional>

#include "acfg.h"
#include "zav.h"
#include "zavagt_export.h"

namespace ZAV {

class ZAVAGT_EXPORT ConfigWriter {
 public:
  // With writeSpecialSections false, the sections named "basic", "_UNIX_STARTUP_" and
  // "_WIN32_STARTUP_" are left out of the texts and files this writer makes. Mind the rewrite:
  // writeConfig replaces the whole file, so saving a configuration read from the file through a
  // writer made with false drops those sections from the file. Pass true to keep them.
  explicit ConfigWriter(bool writeSpecialSections);
  virtual ~ConfigWriter();

  // Appends config's config data stream to out (nothing is cleared). false, out unchanged, for a
  // null config; false when a section cannot be written (out then holds what was written).
  bool writeStream(AgentConfig* config, String& out);

  // Writes config's config data stream to file, byte for byte and nothing else. false, nothing
  // written, for a null config or file or a text that cannot be built; false when the file
  // takes fewer bytes than the text holds.
  bool writeStream(AgentConfig* config, FILE* file);

  // Replaces the agent's configuration file with config's config data stream. The old file
  // stays as it was until the new text is complete and synced, and is then swapped for it in one
  // step; the new file keeps the old one's owner, group, extended attributes and permission
  // bits, or gets the process's default permissions (as fopen would create it) when there was
  // none. A symbolic link (followed up to 40 deep) keeps pointing where it did, and its final
  // target is what is written. When the swap cannot keep what the file had (see the top of the
  // file), the old file is rewritten in place instead: same inode, owner, mode, ACLs and links,
  // but a crash during that rewrite can leave the file part-written. A detail line says which
  // way a save took.
  // false, no file touched, for a null config or an empty productCode; false, the old file as it
  // was and no temporary file left, when the configuration directory is unset, the old file may
  // not be written, or the text cannot be built, written, synced or put in place (a rewrite in
  // place that fails puts the old text back when the file could be read).
  // Does not lock: two saves of one file at once leave one of the two texts, whole.
  bool writeConfig(AgentConfig* config, const String& productCode, const String& suffix);

  // A change for updateConfig: it gets the configuration as the file holds it (empty, with
  // fileExisted false, when there is no file yet) and alters it in place. Returning false
  // abandons the update: nothing is saved.
  typedef std::function<bool(AgentConfig& config, bool fileExisted)> Change;

  // How long updateConfig waits, unless told otherwise, for another update of the same file,
  // when ZAVAGT_LOCK_WAIT does not say otherwise.
  static constexpr unsigned DEFAULT_LOCK_WAIT_MS = 60000;

  // updateConfig's wait when the caller gives none, in milliseconds: ZAVAGT_LOCK_WAIT from the
  // environment, read on every call, a whole number of seconds from 1 to 86400; any other value
  // (empty, 0, a sign, a fraction, trailing characters, too large) is passed over and
  // DEFAULT_LOCK_WAIT_MS applies.
  static unsigned defaultLockWaitMs();

  // Reads the agent's configuration file, lets change alter what was read and saves the result
  // as writeConfig does, holding the file's lock from before the read until the save is done.
  // Updates of one file through this call, from any threads and processes, therefore never lose
  // one another's changes. The lock is an advisory flock on "<configuration file>.lock" beside
  // the file's name, and on nothing else, so that a mere reader of the file cannot hold changes
  // off. The lock file is made owner-only (0600) when missing, given to the configuration file's
  // owner (the caller's when there is none yet) and never removed; one that is a link, no regular
  // file, or belongs to anyone but that owner, root or the caller is refused, with what to
  // remove. The wait sleeps until a holder closes the lock file. Readers and writeConfig do not
  // take it. Holding it, the update also removes the new files that killed saves of the same file
  // left behind. false, nothing saved, for an empty productCode or a null change, when the lock
  // is not had within lockWaitMs milliseconds or its file cannot be made or used ("Could not lock
  // config file %s: %s"), when an existing file cannot be read
  // (ConfigParser::parseConfigFromFile's lines), when change returns false, and when the save
  // fails (writeConfig's lines).
  bool updateConfig(const String& productCode, const String& suffix, const Change& change,
                    unsigned lockWaitMs = defaultLockWaitMs());

  // Whether key and value can stand as one line "key=value \n" of the settings file that the
  // configuration tool reads line by line: neither may hold a line break or a control character
  // other than TAB (U+0000-U+001F but TAB, DEL U+007F, the C1 controls U+0080-U+009F with NEL
  // U+0085, U+2028, U+2029), which would end the line or start another setting in it; the key
  // may neither hold '=', which would end it early, nor begin (after blanks and tabs) with '#',
  // which makes the line a comment. When not, reason says which (the key shown with such
  // characters escaped), the character as U+XXXX and where it stands (the 1-based character of
  // the key or value); else reason is left as it was. Writes no trace line.
  static bool checkSetting(const String& key, const String& value, String& reason);

  // Applies the basic section of config's default instance through the configuration tool.
  // false for a null config, a config without default instance, a setting that checkSetting
  // refuses (nothing is written or run; "Settings for %s not applied: %s" with the product code
  // and the reason), or when the tool cannot run or exits with a non-zero status; true when
  // there was nothing to apply (no or an empty basic section) and when nothing could be run (no
  // settings file, no install home, no tool).
  bool writeBasicConfig(AgentConfig* config, const String& productCode);

  // Applies settings through the configuration tool, with "-t tOption" when tOption is not
  // empty. true exactly when the tool ran and exited with status 0; false also when nothing was
  // run (a setting that checkSetting refuses, as writeBasicConfig says; no settings file, no
  // install home, no tool). An empty map is applied as an empty file.
  static bool writeSettings(const String& productCode, StrStrMap settings, const String& tOption);

  // writeSettings(productCode, a copy of settings, "").
  static bool writeSettings(const String& productCode, const StrStrMap& settings);

 private:
  bool writeSpecialSections;
};

// The configuration tool's apply command line into cmd (empty on entry):
// "<install home>bin/MorvexConfig -A [ -t <tOption>] -p <fileName> <product code>". The product
// code and tOption go in as one word each: unchanged when made of letters, digits, '_', '-' and
// '.', else single-quoted; the tool path and fileName are quoted likewise when they hold other
// characters than those and '/'. false when the install home is unset (cmd as the toolkit left
// it) or the tool does not exist (cmd then holds the tool's path).
ZAVAGT_EXPORT bool getConfigGetCommand(const String& productCode, String& cmd, const char* fileName,
                                       const String& tOption);

// Runs cmd (split into words as the POSIX shell does, no shell started) and waits for it, at
// most for the configuration tool's time limit (ZAVAGT_TOOL_TIMEOUT seconds in the environment,
// else 300): a tool still running then is killed with its process group. true exactly when it
// ran and exited with status 0. A caller that is root runs the program (the first word, which
// must then name a directory) only when it and every directory above it are root's alone, as
// getAgentDir (uutil.h) has it; otherwise false, nothing run, and the error line says why.
ZAVAGT_EXPORT bool runConfigCommand(const String& cmd);

// The same within the caller's limits.
ZAVAGT_EXPORT bool runConfigCommand(const String& cmd, const CommandLimits& limits);

}  // namespace ZAV

#endif  // AGT_CFG_CFGWR_H
