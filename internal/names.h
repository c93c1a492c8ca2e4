// Internal to libzavagt and the zavagt tool: how outside values (product codes, suffixes, -t
// options, paths) go into the file names and command lines the library builds.
//
// Util::runCommand splits its command line as the POSIX shell does, and /bin/sh -c scripts are
// read by the shell itself; both read a single-quoted word literally. Plain values go in unchanged,
// so the command lines that callers see for ordinary product codes and paths stay as they were.
#ifndef ZAVAGT_NAMES_H
#define ZAVAGT_NAMES_H

#include "internal/trace.h"
#include "zav.h"

namespace ZAV {

// The value as one shell word: unchanged when it is a plain word, else in single quotes with
// each embedded quote written as '\''.
String quoteWord(const String& value);

// A path as one shell word: as quoteWord, but '/' also counts as plain.
String quotePath(const String& path);

// The name of an agent's configuration file inside the configuration directory: the host name,
// "_", the product code, then "_" and the suffix when there is one, and ".cfg".
String configFileName(const String& productCode, const String& suffix);

// Puts the configuration tool (install home + "bin/MorvexConfig") into cmd as the first word of
// its command line. false, with its error line, when there is no install home (cmd untouched) or
// no tool (cmd then holds the tool's path).
bool configToolWord(const TraceScope& trc, String& cmd);

// The same under the install home given (ending with '/'): false, with its error line, when
// there is no tool (cmd then holds the tool's path).
bool configToolWord(const TraceScope& trc, const String& home, String& cmd);

// Whether a product code or suffix may become part of a file name: it holds no '/' (which would
// lead out of the directory the name is meant for) and no NUL (which would cut the name short).
bool isFileNameWord(const String& value);

// Whether a product code or suffix may become part of a file name: a '/' would lead out of the
// directory the name is meant for, and a NUL would cut the name short when it reaches the system.
// When it may not, the error line names the operation and the refused value (NUL shown as \0).
bool acceptFileNameWord(const TraceScope& trc, const char* operation, const char* what,
                        const String& value);

// Whether the value is a plain word: not empty, made only of ASCII letters, digits, '_', '-' and
// '.'. Such a word needs no quoting in a command line.
bool isPlainWord(const String& value);

}  // namespace ZAV

#endif  // ZAVAGT_NAMES_H
