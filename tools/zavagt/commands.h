// The subcommands of zavagt. Each runs one library operation (or a few) on the parsed
// arguments, writes its result to standard output and returns the exit status; on failure the
// library's error lines are already on standard error and the subcommand adds one line of its
// own (cli.h, failure).
#ifndef ZAVAGT_TOOL_COMMANDS_H
#define ZAVAGT_TOOL_COMMANDS_H

#include <vector>

#include "cli.h"

namespace zavagt {

int runConfigShow(const Invocation& inv);
int runConfigSet(const Invocation& inv);
int runConfigDelete(const Invocation& inv);
int runConfigValidate(const Invocation& inv);
int runConfigCheck(const Invocation& inv);
int runMeta(const Invocation& inv);
int runBasicGet(const Invocation& inv);
int runBasicSet(const Invocation& inv);
int runZel(const Invocation& inv);
int runDirs(const Invocation& inv);
int runAgents(const Invocation& inv);
int runRunAsGet(const Invocation& inv);
int runRunAsSet(const Invocation& inv);

// Every subcommand, in the order --help lists them.
const std::vector<CommandSpec>& commands();

}  // namespace zavagt

#endif  // ZAVAGT_TOOL_COMMANDS_H
