// The bash completion of zavagt: a script made from the command table (commands()) and the
// option tables of the parse (scannedOptions), so that it offers the commands, options and
// operands the tool takes and no others. The build writes it with `zavagt --bash-completion`
// and installs it as share/bash-completion/completions/zavagt.
//
// The script is plain bash (4.0 and later) and needs nothing from the bash-completion package.
// Nothing here owns anything; the text is made anew on each call.
#ifndef ZAVAGT_TOOL_COMPLETION_H
#define ZAVAGT_TOOL_COMPLETION_H

#include <string>

namespace zavagt {

// The script, which defines the function _zavagt and registers it (complete -F) for zavagt.
// It completes the command groups and words; each command's options, long and short, and the
// global options before the command word; and operands and option values by what they name: PC
// by the product codes of the deployment descriptors in the install home's config/ directory
// (the home of --home on the line, else $MORVEXHOME), FILE by file names, DIR by directory names.
std::string bashCompletionScript();

}  // namespace zavagt

#endif  // ZAVAGT_TOOL_COMPLETION_H
