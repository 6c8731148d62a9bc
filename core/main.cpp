// Process entry: the command line, the daemon's monitor and the daemon itself
// all start here.
#include "core/proc.h"
#include "framework/cdmg.h"
#include "lib/path.h"
#include "lib/signal.h"

int main(int argc, char **argv)
{
    cdmg_private_dir(lib3g_path("/var/dev"));
    cdmg_private_dir(lib3g_path("/var/3gppp/"));
    signal_init();
    celld_set_self(argc > 0 ? argv[0] : nullptr);
    cdmg_init(timer_set, timer_del, timer_handler, CDMG_DAEMON_PATH);
    cdmg_shell(argc, argv);
    return 0;
}
