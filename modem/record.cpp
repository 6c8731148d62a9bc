// Saved record files: a task saves the root's hotplug result and its modem
// record into three files under /var/3gppp; the daemon loads them when the
// task's end command arrives.
//
// The images are built field by field at fixed offsets, integers as 32 bits
// in the machine's byte order, texts NUL-padded in their fields. Link fields
// (memory addresses in an in-memory image) are written as 0: they mean
// nothing to the reader, and a 64-bit host could not store them in 4 bytes.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/mngr.h"
#include "at/at.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/path.h"
#include "lib/util.h"
#include "modem/modem.h"

static const char CELLD_UNIT[] = "celld-modem";

namespace {

enum field_kind_t { FIELD_TEXT, FIELD_INT };

struct field_t {
    size_t off;   // offset in the image and in modem_priv_t
    size_t size;
    field_kind_t kind;
};

#define PRIV_TEXT(f) {offsetof(modem_priv_t, f), sizeof(((modem_priv_t *)0)->f), FIELD_TEXT}
#define PRIV_INT(f) {offsetof(modem_priv_t, f), sizeof(int32_t), FIELD_INT}

// The ".__mdm" layout, in file order.
constexpr field_t priv_fields[] = {
    {0, MODEM_TTY_CACHE_NUM * MODEM_TTY_LEN, FIELD_TEXT},  // 16 texts, each NUL-padded
    PRIV_TEXT(dev_path),     PRIV_TEXT(ctrl_tty),   PRIV_TEXT(ip_tty),
    PRIV_INT(major),         PRIV_INT(minor),       PRIV_TEXT(manufacturer),
    PRIV_TEXT(product),      PRIV_TEXT(nt),         PRIV_TEXT(provider_code),
    PRIV_TEXT(identify),     PRIV_TEXT(imei),       PRIV_TEXT(imsi),
    PRIV_TEXT(charge),       PRIV_TEXT(csq.rssi),   PRIV_TEXT(csq.ber),
    PRIV_TEXT(reginfo),      PRIV_TEXT(pininfo),    PRIV_TEXT(lockinfo),
    PRIV_TEXT(connect_rate), PRIV_INT(struct_time), PRIV_INT(pin_retry),
    PRIV_INT(puk_retry),     PRIV_INT(chg_pin_retry), PRIV_INT(lock_retry),
    PRIV_INT(hangup_busy),
};

constexpr bool fields_cover_block()
{
    size_t at = 0;
    for (const field_t &f : priv_fields) {
        if (f.off != at)
            return false;
        at += f.size;
    }
    return at == MODEM_PRIV_SIZE;
}
static_assert(fields_cover_block(), "the field table must describe the whole block, in order");

// The daemon's own fields, never taken from a task's record: the hang-up
// flag (set and cleared by the daemon around its hang-up task; a copy saved
// while a hang-up ran would mark the modem busy for good) and the data rate
// (every chat trial reports it to the daemon with tty_chat_result as it is
// measured, so the daemon's value is the newest).
constexpr field_t daemon_fields[] = {PRIV_TEXT(connect_rate), PRIV_INT(hangup_busy)};

constexpr bool is_daemon_field(size_t off)
{
    for (const field_t &f : daemon_fields)
        if (f.off == off)
            return true;
    return false;
}

void put_i32(unsigned char *p, int32_t v) { memcpy(p, &v, sizeof v); }

int32_t get_i32(const unsigned char *p)
{
    int32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// A text field of the file keeps its NUL inside the field, whatever the file holds.
void terminate_texts(modem_priv_t *priv)
{
    for (char *t : priv->tty_cache)
        t[MODEM_TTY_LEN - 1] = '\0';
    unsigned char *b = (unsigned char *)priv;
    for (const field_t &f : priv_fields)
        if (f.kind == FIELD_TEXT)
            b[f.off + f.size - 1] = '\0';
}

// Writes the image whole: into a temporary file of this process, renamed
// over the old file only when every byte went out, so that a reader never
// loads half an image. A file that cannot be written is skipped.
void write_image(const char *abs, const unsigned char *img, size_t size)
{
    lib3g_path_t tmp = lib3g_pathf("%s.%d.tmp", abs, (int)getpid());
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    size_t done = 0;
    while (done < size) {
        ssize_t w = write(fd, img + done, size - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            DBG3G("write %s failed: %s\n", abs, strerror(errno));
            break;
        }
        done += (size_t)w;
    }
    if (close(fd) != 0 || done != size || rename(tmp, lib3g_path(abs)) != 0)
        unlink(tmp);
}

// Reads up to size bytes into the zeroed image, then deletes the file unless
// the debug flag file keeps it for inspection. False when there is no file.
bool read_image(const char *abs, unsigned char *img, size_t size)
{
    memset(img, 0, size);
    if (lib3g_read_file(abs, (char *)img, (int)size) < 0)
        return false;
    if (!lib3g_debug_on(LIB3G_DEBUG_3G))
        unlink(lib3g_path(abs));
    return true;
}

}  // namespace

void modem_pack_priv(const modem_priv_t *priv, unsigned char out[MODEM_PRIV_SIZE])
{
    const unsigned char *b = (const unsigned char *)priv;
    for (const field_t &f : priv_fields) {
        if (f.kind == FIELD_INT)
            put_i32(out + f.off, get_i32(b + f.off));
        else
            memcpy(out + f.off, b + f.off, f.size);
    }
}

void modem_unpack_priv(modem_priv_t *priv, const unsigned char in[MODEM_PRIV_SIZE])
{
    unsigned char *b = (unsigned char *)priv;
    for (const field_t &f : priv_fields) {
        if (f.kind == FIELD_INT)
            put_i32(b + f.off, get_i32(in + f.off));
        else
            memcpy(b + f.off, in + f.off, f.size);
    }
    terminate_texts(priv);
}

void modem_pack_hdr(const modem_t *mdm, unsigned char out[MODEM_MDM_IMAGE_SIZE])
{
    memset(out, 0, MODEM_MDM_IMAGE_SIZE);
    put_i32(out + 4, mdm->idProduct);
    put_i32(out + 8, mdm->idVendor);
    put_i32(out + 12, mdm->status);
}

void modem_unpack_hdr(modem_t *mdm, const unsigned char in[MODEM_MDM_IMAGE_SIZE])
{
    mdm->idProduct = get_i32(in + 4);
    mdm->idVendor = get_i32(in + 8);
    mdm->status = get_i32(in + 12);
}

// The root image: eight links (0), then the root's integers in record order,
// and hotplug_result at bytes 96-175. Only hotplug_result is read back.
void modem_pack_mn(const mngr_t *mn_, unsigned char out[MODEM_MN_IMAGE_SIZE])
{
    memset(out, 0, MODEM_MN_IMAGE_SIZE);
    if (!mn_)
        return;
    const int32_t ints[] = {
        (int32_t)mn_->subs_mask,  mn_->unplug_done,   mn_->is_daemon,     mn_->subs_created,
        mn_->do_switch_end,       mn_->self_pid,      mn_->daemon_pid,    mn_->do_hotplug,
        mn_->do_switch,           mn_->do_get_struct, mn_->do_get_status, mn_->do_demand_wait,
    };
    static_assert(32 + sizeof ints <= MODEM_MN_RESULT_OFF, "integers fit before hotplug_result");
    for (size_t i = 0; i < sizeof ints / sizeof ints[0]; i++)
        put_i32(out + 32 + 4 * i, ints[i]);
    memcpy(out + MODEM_MN_RESULT_OFF, mn_->hotplug_result,
           strnlen(mn_->hotplug_result, MODEM_MN_RESULT_LEN - 1));
}

void modem_write_info(void)
{
    if (!mn)
        return;
    unsigned char img_mn[MODEM_MN_IMAGE_SIZE];
    modem_pack_mn(mn, img_mn);
    write_image(MODEM_MN_FILE, img_mn, sizeof img_mn);
    if (!mn->mdm)
        return;
    unsigned char img_hdr[MODEM_MDM_IMAGE_SIZE];
    modem_pack_hdr(mn->mdm, img_hdr);
    write_image(MODEM_MDM_FILE, img_hdr, sizeof img_hdr);
    static unsigned char img_priv[MODEM_PRIV_SIZE];
    modem_pack_priv(mn->mdm->priv, img_priv);
    write_image(MODEM_PRIV_FILE, img_priv, sizeof img_priv);
}

// Only what a task saved is loaded, and of the modem's block only the fields
// a task owns (not the daemon's, above). A part with no file (the task could not
// write it, or the end command came from no task at all) leaves the daemon's
// copy as it is: loading nothing would make a ready modem look gone. The
// modem's header and block go together.
int modem_read_info(mngr_t *mngr)
{
    unsigned char img_mn[MODEM_MN_IMAGE_SIZE];
    unsigned char img_hdr[MODEM_MDM_IMAGE_SIZE];
    static unsigned char img_priv[MODEM_PRIV_SIZE];
    bool have_mn = read_image(MODEM_MN_FILE, img_mn, sizeof img_mn);
    bool have_hdr = read_image(MODEM_MDM_FILE, img_hdr, sizeof img_hdr);
    bool have_priv = read_image(MODEM_PRIV_FILE, img_priv, sizeof img_priv);
    if (!mngr)
        return -1;
    if (have_mn) {
        char result[MODEM_MN_RESULT_LEN + 1];
        memcpy(result, img_mn + MODEM_MN_RESULT_OFF, MODEM_MN_RESULT_LEN);
        result[MODEM_MN_RESULT_LEN] = '\0';
        lib3g_copy(mngr->hotplug_result, sizeof mngr->hotplug_result, result);
    }
    modem_t *mdm = mngr->mdm;
    if (!mdm)
        return -1;
    if (!have_hdr || !have_priv) {
        DBG3G("no saved modem record: the modem is kept as it is\n");
        return -1;
    }
    modem_unpack_hdr(mdm, img_hdr);
    unsigned char *b = (unsigned char *)mdm->priv;
    for (const field_t &f : priv_fields)
        if (!is_daemon_field(f.off))
            memcpy(b + f.off, img_priv + f.off, f.size);
    terminate_texts(mdm->priv);
    if (mdm->status == 1 && mngr->at)
        at_set_tty(mngr->at, mdm->priv->ctrl_tty);
    return 0;
}
