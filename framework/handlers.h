// Handler signature shared by every command.
//
//   argc, argv: the words; argv[0] is the command word.
//   reply, rsize: the reply buffer of a get action (none and 0 otherwise).
//   is_get: 1 only when the daemon runs the handler as a get action.
//
// A command's home folder defines its handler with CDMG_HANDLER(name). Until
// it does, the framework's stand-in answers that the command is not built yet.
#pragma once

#include "framework/cmdlist.h"

typedef int (*cdmg_handler_t)(int argc, char **argv, char *reply, int rsize, int is_get);

#define CDMG_HANDLER(name) int __cdmg_cmd_##name(int argc, char **argv, char *reply, int rsize, int is_get)

#define CDMG_DECLARE_HANDLER(name, d, i, u, g, a, t, home, help) CDMG_HANDLER(name);
CDMG_COMMANDS(CDMG_DECLARE_HANDLER)
#undef CDMG_DECLARE_HANDLER
