// The daemon's WAN manager in a test: a root with a ready modem, the upper
// module's notify socket read back, the dial manager's and the link check's
// commands recorded instead of run, and a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/mngr.h"
#include "framework/cdmg.h"
#include "framework/upper.h"
#include "lib/fmt.h"
#include "lib/path.h"
#include "modem/modem.h"
#include "support/sandbox.h"
#include "wan/internal.h"

class WanTest : public ::testing::Test {
public:
    static std::vector<std::string> calls;  // "dial --delay=5 ...", "undial", "ipconn ..."
    static long now;

protected:
    Sandbox sb;
    int notify = -1;
    cdmg_handler_t saved[3] = {};
    static constexpr int idx[3] = {CDMG_IDX_dial, CDMG_IDX_undial, CDMG_IDX_ipconn};

    static long clock() { return now; }
    static int record(int argc, char **argv, char *, int, int)
    {
        std::string s = argv[0];
        for (int i = 1; i < argc; i++)
            s += std::string(" ") + argv[i];
        calls.push_back(s);
        return 0;
    }

    void SetUp() override
    {
        cdmg_init(timer_set, timer_del, timer_handler, CDMG_DAEMON_PATH);
        cdmg_set_on_daemon(1);
        now = 1000000;
        timer_set_clock(clock);
        timer_del_all();
        calls.clear();
        for (int i = 0; i < 3; i++) {
            saved[i] = g_cdmg_desc[idx[i]].handler;
            g_cdmg_desc[idx[i]].handler = record;
        }
        lib3g_copy(g_3g_wan_name, "ppp3g0");
        notify = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        lib3g_copy(a.sun_path, lib3g_path(LIB3G_NOTIFY_PATH));
        ASSERT_EQ(bind(notify, (sockaddr *)&a, sizeof a), 0);
        fcntl(notify, F_SETFL, O_NONBLOCK);
        mn = mngr_new(MNGR_SUB_MDM | MNGR_SUB_WAN | MNGR_SUB_DIAL);
        ASSERT_TRUE(mn && mn->wan && mn->mdm);
        mn->is_daemon = 1;
        ready(true);
    }
    void TearDown() override
    {
        timer_del_all();
        timer_set_clock(nullptr);
        mngr_free(mn);
        mn = nullptr;
        for (int i = 0; i < 3; i++)
            g_cdmg_desc[idx[i]].handler = saved[i];
        cdmg_set_on_daemon(0);
        close(notify);
    }

public:
    wan_state_t *st() { return mn->wan->st; }
    void ready(bool on)
    {
        mn->mdm->status = on ? 1 : 0;
        modem_set_reg_info(mn->mdm, MODEM_REG_HOME);
    }
    // A command text as the daemon receives it on its socket.
    void upper(const std::string &text) { cdmg_process_cmd_msg(const_cast<char *>(text.c_str())); }
    // Texts sent to the upper module since the last call.
    std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        char buf[2048];
        ssize_t n;
        while ((n = recv(notify, buf, sizeof buf, 0)) > 0)
            out.emplace_back(buf, (size_t)n);
        return out;
    }
    std::vector<std::string> take_calls()
    {
        std::vector<std::string> c = calls;
        calls.clear();
        return c;
    }
    void advance(int s)
    {
        for (int i = 0; i < s; i++) {
            now++;
            timer_handler();
        }
    }
    wan_conn_t *conn(const char *name) { return wan_mngr_find_conn(st(), name); }
    // 3G enabled, one 3G connection and the DSL connections given (all down),
    // notifications read away.
    void setup(const std::string &cfg, std::initializer_list<const char *> dsl)
    {
        upper(" wancfginfo  --enable=1 " + cfg);
        upper(" wanlinkinfo  --act=add --wanname=ppp3g0 --ifname=ppp3g0 --wanalias=3G");
        for (const char *d : dsl)
            upper(std::string(" wanlinkinfo  --act=add --wanname=") + d + " --ifname=" + d);
        texts();
        take_calls();
    }
    void link(const char *name, int l, const std::string &more = "")
    {
        upper(std::string(" wanlinkinfo  --act=set --wanname=") + name + " --link=" + std::to_string(l) + more);
    }
    // The dial manager's report of the 3G link.
    void link3g(int l) { wan_mngr_set_3g_link_info(l); }
};
