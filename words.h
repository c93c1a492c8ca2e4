// Internal to libzavagt: putting an outside value into a command line as exactly one word.
//
// Util::runCommand splits its command line as the POSIX shell does, and /bin/sh -c scripts are
// read by the shell itself; both read a single-quoted word literally. A value made only of
// letters, digits, '_', '-' and '.' (and not empty) needs no quoting and goes in unchanged, so the
// command lines that callers see for ordinary product codes stay as they always were.
#ifndef ZAVAGT_WORDS_H
#define ZAVAGT_WORDS_H

#include "zav.h"

namespace ZAV {

// The value as one shell word: unchanged when it is plain, else in single quotes with each
// embedded quote written as '\''.
String quoteWord(const String& value);

}  // namespace ZAV

#endif  // ZAVAGT_WORDS_H
