// The upper module's `wancfginfo` and `wanlinkinfo` messages as the daemon
// takes them: the options read into the 3G configuration and the WAN
// connection table, the backup policy they drive, and the reports of what
// was stored. The dial manager's and the link check's commands are
// recorded away, never run.
// Input: messages separated by NUL bytes; a message's first byte picks the
// command (even: wancfginfo, odd: wanlinkinfo), the rest are its options.
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "core/mngr.h"
#include "framework/cdmg.h"
#include "framework/timer.h"
#include "framework/upper.h"
#include "fuzz_root.h"
#include "lib/fmt.h"
#include "lib/path.h"
#include "modem/modem.h"
#include "wan/internal.h"

using namespace fuzzsupport;

namespace {

long g_now;
int g_notify = -1;  // the upper module's socket: what the daemon tells it is read away
long fuzz_clock() { return g_now; }
int no_run(int, char **, char *, int, int) { return 0; }

void setup_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    root();
    cdmg_init(timer_set, timer_del, timer_handler, CDMG_DAEMON_PATH);
    timer_set_clock(fuzz_clock);
    g_notify = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    lib3g_copy(a.sun_path, lib3g_path(LIB3G_NOTIFY_PATH));
    FUZZ_CHECK(g_notify >= 0 && bind(g_notify, (sockaddr *)&a, sizeof a) == 0);
    fcntl(g_notify, F_SETFL, O_NONBLOCK);
    for (int i : {CDMG_IDX_dial, CDMG_IDX_undial, CDMG_IDX_ipconn, CDMG_IDX_ping})
        g_cdmg_desc[i].handler = no_run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    cdmg_set_on_daemon(1);
    g_now = 1000000;
    timer_del_all();
    lib3g_copy(g_3g_wan_name, "ppp3g0");
    mn = mngr_new(MNGR_SUB_MDM | MNGR_SUB_WAN);
    FUZZ_CHECK(mn && mn->wan && mn->mdm);
    mn->is_daemon = 1;
    mn->mdm->status = 1;
    modem_set_reg_info(mn->mdm, MODEM_REG_HOME);

    Parts parts(data, size);
    for (int n = 0; parts.more() && n < 16; n++) {
        std::string m = parts.next();
        if (m.empty())
            continue;
        std::string text = std::string((m[0] & 1) ? " wanlinkinfo  " : " wancfginfo  ") + m.substr(1);
        Text msg(text);
        cdmg_process_cmd_msg(msg.p);
        // A pending change's resends and the manual dial run on timers; the
        // demand link's traffic probe would start a task: dropped.
        timer_del_by_token(WAN_PING_TIMER);
        g_now += 4;
        timer_handler();
        char sink[2048];
        while (recv(g_notify, sink, sizeof sink, 0) > 0) {
        }
    }

    static char out[CDMG_BUF_SIZE];
    char *argv[] = {const_cast<char *>("wandump"), nullptr};
    wan_mngr_dump(1, argv, out, sizeof out);
    FUZZ_CHECK(strnlen(out, sizeof out) < sizeof out);
    wan_show_status(mn->mdm, out, sizeof out);
    FUZZ_CHECK(strnlen(out, sizeof out) < sizeof out);
    FUZZ_CHECK(strnlen(g_3g_wan_name, sizeof g_3g_wan_name) < sizeof g_3g_wan_name);
    wan_state_t *st = wan_state();
    FUZZ_CHECK(st);
    for (const wan_conn_t *c = st->conns; c; c = c->next) {
        FUZZ_CHECK(strnlen(c->wanname, sizeof c->wanname) < sizeof c->wanname);
        FUZZ_CHECK(strnlen(c->ifname, sizeof c->ifname) < sizeof c->ifname);
        FUZZ_CHECK(strnlen(c->wanalias, sizeof c->wanalias) < sizeof c->wanalias);
        FUZZ_CHECK(strnlen(c->nexthop, sizeof c->nexthop) < sizeof c->nexthop);
        FUZZ_CHECK(strnlen(c->dns, sizeof c->dns) < sizeof c->dns);
    }

    char sink[2048];
    while (recv(g_notify, sink, sizeof sink, 0) > 0) {
    }
    timer_del_all();
    mngr_free(mn);
    mn = nullptr;
    cdmg_set_on_daemon(0);
    return 0;
}
