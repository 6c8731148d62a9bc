// The provider table: default APN, number, user name and password per
// operator code. User names, passwords and carrier-specific APNs are
// provisioning data, embedded at build time from the providers file
// (cmake/providers.cmake) and parsed here at compile time. The program keeps
// the rows packed (their texts back to back, 1.2 KB instead of 19 KB of
// mostly empty fields) and unpacks them on first use.
#include "param/param.h"

#include "param/providers_gen.h"

namespace {

// How a row gets its APN and credentials.
enum prov_kind_t {
    PROV_CREDS,     // built-in APN, provisioned user name and password
    PROV_APN_CREDS, // provisioned APN, user name and password
    PROV_APN,       // provisioned APN, no credentials
    PROV_NONE,      // built-in APN, no credentials
};

// Written as a loop so that it can run in constant expressions, which the standard does not
// promise for strlen.
constexpr int prov_len(const char *s)
{
    int n = 0;
    while (s[n])
        n++;
    return n;
}

// One line of the providers file: [begin, end) of the whole line.
struct prov_line_t {
    // Offsets into celld_provisions. The same type describes a single field, and a begin of -1
    // means that nothing was found.
    int begin;
    int end;
};

constexpr int prov_size = prov_len(celld_provisions);

constexpr bool prov_is_blank_or_comment(prov_line_t l)
{
    // The bound is tested before the character, so the scan stays inside the line. An indented "#"
    // still starts a comment.
    int i = l.begin;
    while (i < l.end && (celld_provisions[i] == ' ' || celld_provisions[i] == '\t' ||
                         celld_provisions[i] == '\r'))
        i++;
    return i == l.end || celld_provisions[i] == '#';
}

// Start of the line after the one that starts at pos.
constexpr prov_line_t prov_line_at(int pos)
{
    // Returns the line that starts at `pos`, without its newline and without one carriage return
    // before it: "a|b\r\n" at 0 gives {0, 3}.
    int end = pos;
    while (end < prov_size && celld_provisions[end] != '\n')
        end++;
    int e = end;
    // The `e > pos` test keeps an empty line from looking at the character before its start.
    if (e > pos && celld_provisions[e - 1] == '\r')
        e--;
    return {pos, e};
}

constexpr int prov_next_line(int pos)
{
    // The result is beyond `pos` while text remains, and equals prov_size after a last line with
    // no newline, so the loops that step with it come to an end.
    while (pos < prov_size && celld_provisions[pos] != '\n')
        pos++;
    return pos < prov_size ? pos + 1 : prov_size;
}

// Field f (0..3) of a line: [begin, end); begin = -1 when missing.
constexpr prov_line_t prov_field(prov_line_t l, int f)
{
    // In "a|b||d", field 2 skips two bars and gives {4, 4}, present but empty, while field 4 runs
    // out of bars and gives {-1, -1}. prov_check uses that index to detect a field too many.
    int start = l.begin;
    for (int i = 0; i < f; i++) {
        while (start < l.end && celld_provisions[start] != '|')
            start++;
        if (start >= l.end)
            return {-1, -1};
        start++;
    }
    int end = start;
    while (end < l.end && celld_provisions[end] != '|')
        end++;
    return {start, end};
}

constexpr bool prov_field_is(prov_line_t field, const char *s)
{
    int n = prov_len(s);
    // Lengths are compared first, so "4600" does not match "46001", and a missing field matches
    // nothing, not even an empty string.
    if (field.begin < 0 || field.end - field.begin != n)
        return false;
    for (int i = 0; i < n; i++)
        if (celld_provisions[field.begin + i] != s[i])
            return false;
    return true;
}

constexpr bool prov_fields_equal(prov_line_t a, prov_line_t b)
{
    if (a.end - a.begin != b.end - b.begin)
        return false;
    for (int i = 0; i < a.end - a.begin; i++)
        if (celld_provisions[a.begin + i] != celld_provisions[b.begin + i])
            return false;
    return true;
}

// Position of the first line whose code equals the field.
constexpr int prov_first_with(prov_line_t code)
{
    // When the field comes from the text itself, the search finds at the latest its own line; an
    // earlier position means that the code is repeated.
    for (int pos = 0; pos < prov_size; pos = prov_next_line(pos)) {
        prov_line_t l = prov_line_at(pos);
        if (!prov_is_blank_or_comment(l) && prov_fields_equal(prov_field(l, 0), code))
            return pos;
    }
    return -1;
}

// The provisioning line of an operator code, or {-1, -1}.
constexpr prov_line_t prov_find(const char *code)
{
    // The first match wins. prov_check refuses repeated codes, so the order of lines in the file
    // does not matter.
    for (int pos = 0; pos < prov_size; pos = prov_next_line(pos)) {
        prov_line_t l = prov_line_at(pos);
        if (!prov_is_blank_or_comment(l) && prov_field_is(prov_field(l, 0), code))
            return l;
    }
    return {-1, -1};
}

template <int N>
constexpr void prov_copy(char (&dst)[N], const char *src)
{
    // Longer text is cut to leave room for the NUL: an 80-byte field takes 79 characters.
    int i = 0;
    for (; src[i] && i < N - 1; i++)
        dst[i] = src[i];
    dst[i] = '\0';
}

template <int N>
constexpr void prov_copy_field(char (&dst)[N], prov_line_t field)
{
    // With a missing or empty field `i` stays 0 and the NUL lands at the start, which also clears
    // a value copied there before.
    int i = 0;
    if (field.begin >= 0)
        for (; field.begin + i < field.end && i < N - 1; i++)
            dst[i] = celld_provisions[field.begin + i];
    dst[i] = '\0';
}

constexpr provider_t row(const char *code, const char *nt, const char *carrier, const char *apn,
                         const char *number, prov_kind_t kind)
{
    // Zeroing the record leaves user name and password empty when nothing below sets them.
    provider_t r{};
    prov_copy(r.code, code);
    r.vendor_id = -1;
    r.product_id = -1;
    prov_copy(r.nt, nt);
    prov_copy(r.carrier, carrier);
    prov_copy(r.apn, apn);
    prov_copy(r.number, number);
    // A code without a line in the providers file keeps the built-in arguments, so the table also
    // builds when that file has no entries.
    prov_line_t l = prov_find(code);
    if (l.begin >= 0) {
        // `kind` decides which fields count, and the others are ignored. For the 46001 row, a line
        // "46001|x|u|p" leaves the APN at "3gnet" and sets user "u" and password "p".
        if (kind == PROV_APN_CREDS || kind == PROV_APN)
            prov_copy_field(r.apn, prov_field(l, 1));
        if (kind == PROV_APN_CREDS || kind == PROV_CREDS) {
            prov_copy_field(r.user, prov_field(l, 2));
            prov_copy_field(r.password, prov_field(l, 3));
        }
    }
    return r;
}

constexpr provider_t default_row()
{
    provider_t r = row("default", "Auto", "default", "internet", "*99#", PROV_NONE);
    // Replaces the -1 set by row(). The lookup does not search this record, it just falls back to
    // it.
    r.vendor_id = 0;
    r.product_id = 0;
    return r;
}

constexpr prov_kind_t CR = PROV_CREDS, ACR = PROV_APN_CREDS, AP = PROV_APN, NO = PROV_NONE;

constexpr provider_t g_rows[PROVIDER_COUNT] = {
    row("46001", "WCDMA", "China Unicom", "3gnet", "*99#", CR),
    row("46003", "EVDO", "China Telecom", "any", "#777", CR),
    row("46000", "GSM", "China Mobile", "cmnet", "*99***1#", CR),
    row("46007", "TD-SCDMA", "China Mobile", "cmnet", "*99***1#", CR),
    row("46002", "TD-SCDMA", "China Mobile", "cmnet", "*99***1#", CR),
    row("21401", "WCDMA", "Vodafone", "", "*99#", ACR),
    row("21403", "WCDMA", "Orange", "internet", "*99#", NO),
    row("21406", "WCDMA", "Vodafone", "", "*99#", ACR),
    row("21407", "WCDMA", "Vodafone", "", "*99#", ACR),
    row("21409", "WCDMA", "Orange ES", "internet", "*99#", CR),
    row("21404", "WCDMA", "YOIGO ES", "Internet", "*99#", CR),
    row("21408", "WCDMA", "Euskaltel ES", "", "*99#", ACR),
    row("21416", "WCDMA", "Telecable ES", "", "*99#", ACR),
    row("21417", "WCDMA", "mundo", "", "*99#", ACR),
    row("21418", "WCDMA", "Ono ES", "", "*99#", ACR),
    row("21419", "WCDMA", "Simyo ES", "", "*99#", ACR),
    row("20201", "WCDMA", "GR COSMOTE", "internet", "*99#", CR),
    row("20205", "WCDMA", "VODAFONE GR", "", "*99#", ACR),
    row("20209", "WCDMA", "WIND GR", "", "*99#", ACR),
    row("20210", "WCDMA", "WIND GR", "", "*99***1#", ACR),
    row("73001", "WCDMA", "Entel", "", "*99#", ACR),
    row("73002", "WCDMA", "Telefonica", "", "*99#", ACR),
    row("73003", "WCDMA", "Claro", "", "*99#", ACR),
    row("72405", "WCDMA", "Claro", "", "*99***1#", ACR),
    row("72407", "WCDMA", "CTBC", "", "*99#", ACR),
    row("72432", "WCDMA", "CTBC", "", "*99#", ACR),
    row("72433", "WCDMA", "CTBC", "", "*99#", ACR),
    row("72434", "WCDMA", "CTBC", "", "*99#", ACR),
    row("72402", "WCDMA", "TIM", "", "*99#", ACR),
    row("72403", "WCDMA", "TIM", "", "*99#", ACR),
    row("72404", "WCDMA", "TIM", "", "*99#", ACR),
    row("72408", "WCDMA", "TIM", "", "*99#", ACR),
    row("72431", "GSM", "Oi", "", "*99#", AP),
    row("72406", "WCDMA", "Vivo", "", "*99#", ACR),
    row("72410", "WCDMA", "Vivo", "", "*99#", ACR),
    row("72411", "WCDMA", "Vivo", "", "*99#", ACR),
    row("72423", "WCDMA", "Vivo", "", "*99#", ACR),
    row("72415", "WCDMA", "Sercomtel", "", "*99#", ACR),
    row("25001", "WCDMA", "mts", "", "*99#", ACR),
    row("41051", "EVDO", "41051", "any", "#777", CR),
    default_row(),
};

constexpr bool prov_code_known(prov_line_t field)
{
    for (int i = 0; i < PROVIDER_OPERATORS; i++)
        if (prov_field_is(field, g_rows[i].code))
            return true;
    return false;
}

// 0 when every line of the providers file is well formed, else the number of
// the first bad line (wrong field count, field over 79 characters, unknown
// operator code, code given twice, control character).
constexpr int prov_check()
{
    int n = 1;
    // The line number steps in the loop header, so blank and comment lines skipped by `continue`
    // are counted too.
    for (int pos = 0; pos < prov_size; pos = prov_next_line(pos), n++) {
        prov_line_t l = prov_line_at(pos);
        if (prov_is_blank_or_comment(l))
            continue;
        // A tab within a data line is refused as well. The carriage return of a CRLF ending is
        // already outside the line, so such files pass.
        for (int i = l.begin; i < l.end; i++)
            if (static_cast<unsigned char>(celld_provisions[i]) < 0x20)
                return n;
        // Field 3 must exist and field 4 must not, which means exactly three bars: "a|b|c" fails
        // the first test, "a|b|c|d|e" the second, and empty fields are accepted.
        if (prov_field(l, 3).begin < 0 || prov_field(l, 4).begin >= 0)
            return n;
        for (int f = 0; f < 4; f++) {
            prov_line_t fl = prov_field(l, f);
            // 79 characters and the NUL fill the 80-byte fields of provider_t, so prov_copy_field
            // does not shorten a provisioned value.
            if (fl.end - fl.begin > 79)
                return n;
        }
        prov_line_t code = prov_field(l, 0);
        // No row would look up such a code, so a mistyped one would otherwise go unnoticed.
        if (!prov_code_known(code))
            return n;
        // prov_find would take the first of two lines and silently ignore this one.
        if (prov_first_with(code) != pos)
            return n;
    }
    return 0;
}

// Evaluated during the build, so a bad providers file stops it and no check is needed at run time.
static_assert(prov_check() == 0, "malformed line in the providers file (see param/providers.conf)");

template <int N>
constexpr bool prov_text_same(const char (&a)[N], const char (&b)[N])
{
    for (int i = 0; i < N; i++)
        if (a[i] != b[i])
            return false;
    return true;
}

constexpr bool prov_fields_same(const provider_t &a, const provider_t &b)
{
    return prov_text_same(a.code, b.code) && prov_text_same(a.nt, b.nt) &&
           prov_text_same(a.carrier, b.carrier) && prov_text_same(a.apn, b.apn) &&
           prov_text_same(a.number, b.number) && prov_text_same(a.user, b.user) &&
           prov_text_same(a.password, b.password) && a.vendor_id == b.vendor_id &&
           a.product_id == b.product_id;
}

// Calls f with each text field of a row, in the packed order.
template <typename R, typename F>
constexpr void prov_texts(R &r, F f)
{
    f(r.code);
    f(r.nt);
    f(r.carrier);
    f(r.apn);
    f(r.number);
    f(r.user);
    f(r.password);
}

constexpr int prov_packed_size()
{
    int n = 0;
    for (const provider_t &r : g_rows)
        prov_texts(r, [&n](const auto &text) { n += prov_len(text) + 1; });
    return n;
}

struct prov_packed_t {
    char text[prov_packed_size()];
};

constexpr prov_packed_t prov_pack()
{
    prov_packed_t p{};
    int n = 0;
    for (const provider_t &r : g_rows)
        prov_texts(r, [&](const auto &text) {
            for (int i = 0; text[i]; i++)
                p.text[n++] = text[i];
            p.text[n++] = '\0';
        });
    return p;
}

constexpr prov_packed_t g_packed = prov_pack();

// Row i from the packed texts starting at pos; the position after it. Every
// row but the default record (the last) is for any USB ids.
constexpr int prov_unpack(int i, int pos, provider_t &r)
{
    prov_texts(r, [&](auto &text) {
        int n = 0;
        while (g_packed.text[pos])
            text[n++] = g_packed.text[pos++];
        text[n] = '\0';
        pos++;
    });
    r.vendor_id = r.product_id = i == PROVIDER_COUNT - 1 ? 0 : -1;
    return pos;
}

// The packed rows unpack to the rows, byte for byte.
constexpr bool prov_unpacks_to_rows()
{
    int pos = 0;
    for (int i = 0; i < PROVIDER_COUNT; i++) {
        provider_t r{};
        pos = prov_unpack(i, pos, r);
        if (!prov_fields_same(r, g_rows[i]))
            return false;
    }
    return pos == prov_packed_size();
}

static_assert(prov_unpacks_to_rows(), "the packed provider rows differ from the table");

provider_t g_providers[PROVIDER_COUNT];

} // namespace

const provider_t *param_provider_table(void)
{
    if (!g_providers[0].code[0])
        for (int i = 0, pos = 0; i < PROVIDER_COUNT; i++)
            pos = prov_unpack(i, pos, g_providers[i]);
    return g_providers;
}
