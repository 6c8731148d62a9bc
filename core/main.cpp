// Process entry: the command line, the daemon's monitor and the daemon itself
// all start here.
#include <cstdio>
#include <cstring>

#include "framework/handlers.h"

struct entry { const char *name; cdmg_handler_t handler; };
#define CDMG_ENTRY(name, d, i, u, g, a, t, home, help) {#name, __cdmg_cmd_##name},
static const entry g_entries[] = { CDMG_COMMANDS(CDMG_ENTRY) };

int main(int argc, char **argv)
{
    if (argc < 2)
        return 0;
    for (const entry &e : g_entries)
        if (strcmp(e.name, argv[1]) == 0)
            e.handler(argc - 1, argv + 1, nullptr, 0, 0);
    return 0;
}
