// Status and information texts of the modem. The daemon never queries the
// modem while it answers: it answers from its own copy and, when that copy
// looks stale, forks a short refresh task that saves the record to the files
// and sends an end command, on which the daemon loads them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "at/at.h"
#include "core/mngr.h"
#include "core/proc.h"
#include "framework/cdmg.h"
#include "framework/handlers.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/util.h"
#include "modem/internal.h"
#include "modem/modem.h"
#include "param/param.h"
#include "switch/switch.h"
#include "wan/wan.h"

// Answers status and record requests about the modem from the copy in memory and brings that copy
// up to date. In the daemon the querying is done by a forked child, whose changes to memory the
// daemon cannot see. The child therefore saves its record with modem_write_info and sends an end
// command, and the handlers at the bottom load the files. The pids in do_get_status and
// do_get_struct mark a running task and hold back a second one of the same kind until its handler
// clears them. Outside the daemon the record refresh queries the modem directly.
static const char CELLD_UNIT[] = "celld-modem";

// ---------------------------------------------------------------------------
// Is the 3G interface up? Its UP flag, the one `ifconfig <if>` shows among the
// interface's flags, means the link carries traffic. It is read with one
// ioctl, so answering a status costs the daemon no process; an interface that
// does not exist is not up.

int modem_interface_is_up(const char *ifname)
{
    struct ifreq ifr;
    // The name must leave room for its NUL: with the 16-byte ifr_name of Linux, 15 characters pass
    // and 16 are refused. The memset below supplies that NUL, since memcpy copies only the
    // characters.
    if (!ifname || strlen(ifname) >= sizeof ifr.ifr_name)
        return 0;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return 0;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, ifname, strlen(ifname));
    int up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP);
    close(fd);
    return up;
}

// ---------------------------------------------------------------------------
// Status text.

static int copy_text(char *buf, int size, const char *text)
{
    lib3g_copy(buf, (size_t)size, text);
    return (int)strlen(buf) + 1;
}

// The daemon's copy needs a refresh when the SIM or the registration state
// is unknown or not final.
static bool status_is_stale(const modem_priv_t *p)
{
    // A PIN state other than ready counts as stale however recent it is, so a locked SIM is asked
    // again on later status requests, one task at a time.
    return !p->pininfo[0] || !p->reginfo[0] || !strcmp(p->reginfo, MODEM_REG_SEARCHING) ||
           strcmp(p->pininfo, MODEM_PIN_READY) != 0;
}

static void status_task(modem_t *mdm)
{
    if (mdm_at(mdm))
        at_set_tty(mdm_at(mdm), mdm->priv->ctrl_tty);
    modem_get_pin_info(mdm, nullptr);
    if (modem_pin_is_ready(mdm))
        modem_get_reg_info(mdm, nullptr);
    modem_write_info();
    mngr_task_end("getstatusend", "");
}

static void status_refresh(modem_t *mdm)
{
    mngr_t *root = mdm->mngr;
    if (!root || !root->is_daemon)
        return;
    if (root->do_get_status || root->do_hotplug || root->do_switch || root->do_get_struct)
        return;
    if (!status_is_stale(mdm->priv))
        return;
    if (mngr_task_start(&root->do_get_status) == 0)
        status_task(mdm);
}

int modem_show_status(modem_t *mdm, char *buf, int size)
{
    if (!mdm || !buf || size <= 0)
        return 0;
    mngr_t *root = mdm->mngr;
    if (modem_interface_is_up(g_3g_ifname)) {
        copy_text(buf, size, "CONNECTTED");
        return 0;
    }
    if (mdm->status != 1) {
        if (root && root->do_hotplug)
            copy_text(buf, size, "init modem... please wait for serval minutes!");
        else if (switch_loop_stopped())
            copy_text(buf, size, "SWITCH STOPPED: the dongle falls back to storage after every switch");
        else if (root && (root->do_switch || root->do_switch_end))
            copy_text(buf, size, "switching... please wait for serval minutes!");
        else
            copy_text(buf, size, "NO USB CARD");
        return 0;
    }
    status_refresh(mdm);
    const modem_priv_t *p = mdm->priv;
    if (!modem_pin_is_ready(mdm))
        return copy_text(buf, size, p->pininfo);
    if (!p->reginfo[0] || strstr(p->reginfo, MODEM_REG_HOME) || strstr(p->reginfo, MODEM_REG_IGNORE))
        return copy_text(buf, size, "DISCONNECT");
    if (strstr(p->reginfo, MODEM_REG_ROAMING)) {
        lib3g_fmt(buf, (size_t)size, "DISCONNECT;%s", p->reginfo);
        return (int)strlen(buf) + 1;
    }
    return copy_text(buf, size, p->reginfo);
}

// ---------------------------------------------------------------------------
// Record refresh and text.

void modem_search_info(modem_t *mdm)
{
    // The IMEI is asked before the PIN check, so it is tried with a locked SIM too; the queries
    // after the check are skipped then.
    modem_get_imei(mdm, nullptr);
    if (!modem_pin_is_ready(mdm))
        return;
    modem_get_prd(mdm, nullptr);
    modem_get_id(mdm, nullptr);
    modem_get_imsi(mdm, nullptr);
    modem_get_csq(mdm, nullptr);
}

// Refreshes the root's record if it is due and copies it into mdm when that is a different object.
// Type 1 leaves the tty as it is, type 2 fills in only a missing PIN or registration state, and
// other types also run modem_search_info. The return value is the size of modem_t, or 0 for a null
// mdm.
int modem_get_struct(modem_t *mdm, int type)
{
    if (!mdm)
        return 0;
    modem_t *rm = mdm->mngr && mdm->mngr->mdm ? mdm->mngr->mdm : mdm;
    modem_priv_t *p = rm->priv;
    long now = (long)time(nullptr);
    long last = (long)p->struct_time;
    // With last = 1000, a call at 1059 uses the record as it is and one at 1060 queries again. The
    // first test covers a clock that was set back: last = 5000 and now = 4000 would otherwise
    // block refreshes until the clock caught up.
    bool refresh = last >= now || now - last >= 60;
    if (refresh) {
        if (type != 1 && mdm_at(rm))
            at_set_tty(mdm_at(rm), p->ctrl_tty);
        if (type == 2) {
            if (!p->pininfo[0])
                modem_get_pin_info(rm, nullptr);
            if (!p->reginfo[0])
                modem_get_reg_info(rm, nullptr);
        } else {
            if (!p->pininfo[0])
                modem_get_pin_info(rm, nullptr);
            if (modem_pin_is_ready(rm) && !p->reginfo[0])
                modem_get_reg_info(rm, nullptr);
            modem_search_info(rm);
        }
    }
    if (mdm != rm) {
        mdm->idProduct = rm->idProduct;
        mdm->idVendor = rm->idVendor;
        mdm->status = rm->status;
        // Copies the contents of the block; mdm keeps its own priv pointer and its link to the
        // root.
        memcpy(mdm->priv, rm->priv, sizeof *mdm->priv);
    }
    // Stamped after the queries, so the time they take does not count towards the 60 seconds. The
    // copy above was made before this, hence both records are set.
    if (refresh)
        rm->priv->struct_time = mdm->priv->struct_time = (int32_t)time(nullptr);
    return (int)sizeof(modem_t);
}

static void struct_refresh(modem_t *mdm)
{
    mngr_t *root = mdm->mngr;
    if (!root || !root->is_daemon) {
        modem_get_struct(root && root->mdm ? root->mdm : mdm, 3);
        return;
    }
    if (root->do_get_struct || mdm->status != 1)
        return;
    if (mngr_task_start(&root->do_get_struct) == 0) {
        modem_get_struct(root->mdm, 3);
        modem_write_info();
        mngr_task_end("getmodemstructend", "");
    }
}

// Starts the refresh first, even without a buffer. In the daemon the text therefore shows the
// record from before the refresh, in other processes the one after it.
void modem_show(modem_t *mdm, char *buf, int size)
{
    if (!mdm)
        return;
    struct_refresh(mdm);
    if (!buf || size <= 0)
        return;
    const modem_priv_t *p = mdm->priv;
    size_t n = (size_t)size;
    // The appends below continue at the end of the string in buf, so it has to start empty.
    buf[0] = '\0';
    lib3g_fmt_append(buf, n, "Product Name:%s\n", p->product);
    lib3g_fmt_append(buf, n, "Product Type:%s\n", p->identify);
    lib3g_fmt_append(buf, n, "Product IMEI:%s\n", p->imei);
    lib3g_fmt_append(buf, n, "Manufacturer:%s\n", p->manufacturer);
    lib3g_fmt_append(buf, n, "USIM IMSI:%s\n", p->imsi);
    lib3g_fmt_append(buf, n, "Vendor  Id:%04x\n", (unsigned)mdm->idVendor);
    lib3g_fmt_append(buf, n, "Product Id:%04x\n", (unsigned)mdm->idProduct);
    lib3g_fmt_append(buf, n, "Down Stream Rate(bps):%s\n", p->connect_rate[0] ? p->connect_rate : "unkown");
    lib3g_fmt_append(buf, n, "Up Stream Rate(bps):unkown\n");
    // Without a provider code the line is left out; with a code that finds no table row it is
    // printed with an empty value.
    if (p->provider_code[0]) {
        char value[32] = "";
        const provider_t *row = nullptr;
        modem_search_provider(mdm, &row);
        if (row && row->code[0])
            lib3g_fmt(value, sizeof value, "%s(%s)", row->code, row->carrier[0] ? row->carrier : "none");
        lib3g_fmt_append(buf, n, "Service Provider Code:%s\n", value);
    }
    // Shared by the two signal lines. The rssi suffix takes 16 characters, which leaves 15 for the
    // value and one byte for the NUL.
    char v[32];
    if (p->csq.rssi[0])
        lib3g_fmt(v, sizeof v, "%s(-113dBm - 0dBm)", p->csq.rssi);
    else
        lib3g_copy(v, "unkown(-113dBm - 0dBm)");
    lib3g_fmt_append(buf, n, "Singal Intensity:%s\n", v);
    if (p->csq.ber[0])
        lib3g_fmt(v, sizeof v, "%s(level:0-7)", p->csq.ber);
    else
        lib3g_copy(v, "unkown(level:0-7)");
    lib3g_fmt_append(buf, n, "Singal Ber(RXQUAL):%s\n", v);
}

// ---------------------------------------------------------------------------
// Information dump of the `info` command, in the calling process.

void modem_info(modem_t *mdm)
{
    if (!mdm || modem_valid_check(mdm) < 0)
        return;
    // Needs a modem linked to a root: mngr is used without a check.
    param_t *par = mdm->mngr->par;
    param_init(par);
    if (modem_search(mdm) < 0)
        return;
    at_set_tty(mdm_at(mdm), mdm->priv->ctrl_tty);
    modem_set_network_mode(mdm);
    modem_get_pin_info(mdm, nullptr);
    modem_get_reg_info(mdm, nullptr);
    modem_get_csq(mdm, nullptr);
    modem_get_id(mdm, nullptr);
    modem_get_prd(mdm, nullptr);
    modem_get_imei(mdm, nullptr);
    modem_get_lock_info(mdm, nullptr);
    modem_get_imsi(mdm, nullptr);
    modem_get_charge(mdm, nullptr);
    const modem_priv_t *p = mdm->priv;
    // Goes into par ahead of param_get; an empty nt leaves the value already there.
    if (p->nt[0])
        lib3g_copy(par->nt, p->nt);
    param_get(par);

    printf("ctrl_tty=%s\n", p->ctrl_tty);
    // Empty slots are skipped but the numbering stays: with slots 0 and 3 filled, the output names
    // tty_cache[0] and tty_cache[3].
    for (int i = 0; i < MODEM_TTY_CACHE_NUM; i++)
        if (p->tty_cache[i][0])
            printf("tty_cache[%d]=%s\n", i, p->tty_cache[i]);
    printf("dev_path=%s\n", p->dev_path);
    printf("major=%d\n", (int)p->major);
    printf("minor=%d\n", (int)p->minor);
    printf("manufacturer=%s\n", p->manufacturer);
    printf("product=%s\n", p->product);
    printf("idProduct=0x%04x\n", (unsigned)mdm->idProduct);
    printf("idVendor=0x%04x\n", (unsigned)mdm->idVendor);
    printf("nt=%s\n", p->nt);
    printf("identify=%s\n", p->identify);
    printf("imei=%s\n", p->imei);
    printf("imsi=%s\n", p->imsi);
    printf("provider_code=%s\n", p->provider_code);
    printf("csq.rssi=%s\n", p->csq.rssi);
    printf("csq.ber=%s\n", p->csq.ber);
    printf("pininfo=%s\n", p->pininfo);
    printf("reginfo=%s\n", p->reginfo);
    printf("lockinfo=%s\n", p->lockinfo);
    printf("charge=%s\n", p->charge);
    printf("pin retry time:%d\n", modem_set_pin_retry_t(mdm));
    printf("puk retry time:%d\n", modem_set_puk_retry_t(mdm));
    printf("chang pin  retry time:%d\n", modem_chg_pin_retry_t(mdm));
    printf("enable/disable lock  retry time:%d\n", modem_set_lock_retry_t(mdm));
    printf("phonenuber=\n");
    fflush(stdout);
    param_show(par);
}

// ---------------------------------------------------------------------------
// End commands of the refresh tasks (daemon).

CDMG_HANDLER(getstatusend)
{
    if (!modem_cmd_on_daemon(argc, argv, reply, rsize, is_get))
        return 0;
    if (mn) {
        modem_read_info(mn);
        mngr_task_clear(&mn->do_get_status);
    }
    return 0;
}

CDMG_HANDLER(getmodemstructend)
{
    if (!modem_cmd_on_daemon(argc, argv, reply, rsize, is_get))
        return 0;
    if (mn) {
        modem_read_info(mn);
        mngr_task_clear(&mn->do_get_struct);
    }
    return 0;
}
