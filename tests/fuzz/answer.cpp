// Modem answers: the end-marker test on raw bytes, the chat interpreter's
// stop and abort tests, the answer patterns of every query key applied with
// the callers' field sizes, the values the queries read from the answer lines,
// the CME error extraction, the SIM state from an error answer and the signal
// texts.
// Input: answer NUL expect-word NUL abort-list (the last two optional; they
// come from the device reference files through the chat script).
#include <cstring>

#include "at/at.h"
#include "core/mngr.h"
#include "fuzz_root.h"
#include "lib/chat.h"
#include "lib/reg.h"
#include "lib/serial.h"
#include "lib/util.h"
#include "modem/modem.h"
#include "modem/internal.h"

using namespace fuzzsupport;

namespace {

mngr_t *g_root;

mngr_t *fuzz_root_obj()
{
    if (!g_root) {
        g_root = mngr_new(MNGR_SUB_MDM | MNGR_SUB_AT);
        if (!g_root || !g_root->mdm || !g_root->at)
            abort();
        g_root->mdm->status = 1;  // found: no discovery
        g_root->mdm->idVendor = 0x12d1;
        g_root->mdm->idProduct = 0x1001;
    }
    return g_root;
}

// Pattern keys with the field size their callers hand to at_do_cmd/at_parse
// (the number of characters; the buffer is one larger).
const struct {
    int key;
    int chars;
} g_patterns[] = {
    {AT_GET_PRVDR_PATTN, 31},       {AT_GET_REG_PATTN, 3},         {AT_GET_CSQ_RSSI_PATTN, 80},
    {AT_GET_CSQ_BER_PATTN, 32},     {AT_GET_ID_PATTN, 31},         {AT_GET_IMEI_PATTN, 79},
    {AT_GET_CHARGE_PATTN, 11},      {AT_GET_PIN_PATTN, 80},        {AT_SET_PIN_RETRY_T_PATTN, 10},
    {AT_CHG_RETRY_T_PATTN, 10},     {AT_SET_PUK_RETRY_T_PATTN, 10}, {AT_SET_LOCK_RETRY_T_PATTN, 10},
    {AT_GET_LOCK_PATTN, 3},         {AT_GET_IMSI_PATTN, 15},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    root();
    mngr_t *r = fuzz_root_obj();
    Parts parts(data, size);
    std::string answer = parts.next();
    std::string expect = parts.more() ? parts.next() : "OK";
    std::string aborts = parts.more() ? parts.next() : "BUSY,NO ANSWER,ERROR";

    // Raw bytes as the serial reader sees them: not terminated.
    {
        Buf raw(size);
        memcpy(raw.p, data, size);
        lib3g_at_is_end(raw.p, (int)size);
    }

    // The AT engine's answer area: AT_CMD_LEN characters.
    Buf area(AT_CMD_LEN + 1);
    memset(area.p, 0, area.size);
    memcpy(area.p, answer.c_str(), answer.size() < AT_CMD_LEN ? answer.size() : AT_CMD_LEN);
    lib3g_at_is_end(area.p, AT_CMD_LEN);
    // The reports set apart: the answer only shrinks and stays terminated.
    {
        Buf kept(area.size);
        memcpy(kept.p, area.p, area.size);
        lib3g_at_set_apart(kept.p, expect.c_str());
        FUZZ_CHECK(strlen(kept.p) <= strlen(area.p));
    }

    for (const auto &pt : g_patterns) {
        Buf out(pt.chars + 1);
        memset(out.p, 0, out.size);
        at_parse(r->at, pt.key, area.p, out.p, pt.chars);
        FUZZ_CHECK(out.p[pt.chars] == '\0');
    }
    Buf code(12);
    memset(code.p, 0, code.size);
    lib3g_reg_exec(area.p, "s/.*CME *ERROR:[ \t]*//, s/[\n\r]*//, /[0-9]*/", code.p, 9);

    // SIM state and error lookup from a pattern result (80 characters).
    Buf w(81);
    memset(w.p, 0, w.size);
    memcpy(w.p, area.p, strnlen(area.p, 80));
    modem_proccess_at_error(r->mdm, w.p);
    FUZZ_CHECK(strnlen(r->mdm->priv->pininfo, sizeof r->mdm->priv->pininfo) < sizeof r->mdm->priv->pininfo);
    int err = 0;
    lib3g_at_strerror(w.p, &err);

    // Signal texts from the two halves of the answer.
    Buf rssi(81), ber(33);
    memset(rssi.p, 0, rssi.size);
    memset(ber.p, 0, ber.size);
    at_parse(r->at, AT_GET_CSQ_RSSI_PATTN, area.p, rssi.p, 80);
    at_parse(r->at, AT_GET_CSQ_BER_PATTN, area.p, ber.p, 32);
    modem_csq_t csq;
    modem_csq_texts(rssi.p, ber.p, &csq);
    modem_csq_texts(w.p, area.p, &csq);
    FUZZ_CHECK(strnlen(csq.rssi, sizeof csq.rssi) < sizeof csq.rssi);

    // The values the queries read from the answer lines, for the built-in
    // commands and for a command text from the device files, into fields of
    // exactly the size given.
    for (const char *cmds : {"AT+CREG=0;AT+CREG?", "AT+CPIN?", "AT+CGMM", "AT+CGSN", "AT+COPS=0,2;AT+COPS?",
                             "AT+CSQ", "AT+CIMI", expect.c_str()}) {
        modem_answer_reg(area.p, cmds);
        for (size_t n : {1, 6, 16, 32, 80}) {
            Buf f(n), g(n);
            if (modem_answer_text(area.p, cmds, f.p, n) == 0)
                FUZZ_CHECK(strnlen(f.p, n) < n);
            if (modem_answer_ident(area.p, cmds, f.p, n) == 0)
                FUZZ_CHECK(strnlen(f.p, n) < n);
            if (modem_answer_pin(area.p, cmds, f.p, n) == 0)
                FUZZ_CHECK(strnlen(f.p, n) < n);
            if (modem_answer_operator(area.p, cmds, f.p, n) == 0)
                FUZZ_CHECK(strnlen(f.p, n) < n);
            if (modem_answer_csq(area.p, cmds, f.p, n, g.p, n) == 0)
                FUZZ_CHECK(strnlen(f.p, n) < n && strnlen(g.p, n) < n);
        }
    }

    // The chat interpreter: 63 characters of answer.
    Buf chat(64);
    memset(chat.p, 0, chat.size);
    memcpy(chat.p, answer.c_str(), answer.size() < 63 ? answer.size() : 63);
    Text exp(expect), ab(aborts);
    lib3g_chat_exit_condition(chat.p, (int)strlen(chat.p), exp.p);
    lib3g_chat_exit_condition(chat.p, (int)strlen(chat.p), nullptr);
    lib3g_reg_exec(chat.p, "/[\n\r][^\n\r]{1,}[\n\r]/, /[^\n\r]{1,}/", chat.p, 63);
    FUZZ_CHECK(chat.p[63] == '\0');
    lib3g_chat_check_rcvd(chat.p, ab.p);
    return 0;
}
