// Switch configuration files: records in usb_modeswitch's device reference
// format, looked up by the dongle's default ids.
//
//   # Huawei E1750
//   ;DefaultVendor=  0x12d1
//   ;DefaultProduct= 0x1446
//   ;TargetVendor=   0x12d1
//   ;TargetProductList="1001,1003"
//   ;MessageContent="55534243123456780000000000000011062000000100000000000000000000"
//
// The chosen record becomes the switch file that usb_modeswitch reads:
// "DefaultVendor=0x12d1", "DefaultProduct=0x1446", then the record's lines
// without their ";".
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/path.h"
#include "lib/reg.h"
#include "lib/util.h"
#include "switch/internal.h"

// Finds a dongle's record in a configuration file, copies it into the switch file, and later reads
// from that file which method to use. usb_search_and_product_cfg drives
// get_next_recorder_from_cfg_file, which has each line sorted by sw_classify_line and writes
// through out_open and out_close. The reader keeps a line read too far and the record's variant
// between calls, so the reads of one lookup belong between one sw_cfg_open and its sw_cfg_close.
static const char CELLD_UNIT[] = "celld-switch";

namespace {

// The first match of a pattern expression, "" when it finds nothing.
void reg_value(const char *line, const char *pattern, char *out, int size)
{
    memset(out, 0, size);
    if (lib3g_reg_exec(line, pattern, out, size - 1) != 0)
        out[0] = '\0';
}

int is_blank(const char *text)
{
    return text[strspn(text, " \t")] == '\0';
}

// A switch file written whole: a temporary file renamed over the old one, so
// that a reader never sees half a record.
struct sw_out_t {
    FILE *f;
    lib3g_path_t tmp;
    lib3g_path_t real;
};

// A null abs means that nothing is to be written: the result is 0 with f null, so a caller tests f
// as well before it prints.
int out_open(sw_out_t *o, const char *abs)
{
    o->f = nullptr;
    if (!abs)
        return 0;
    o->real = lib3g_path(abs);
    o->tmp = lib3g_pathf("%s.tmp", abs);
    o->f = fopen(o->tmp, "w");
    if (!o->f)
        DBG3G("can not write %s", abs);
    return o->f ? 0 : -1;
}

// Without keep, or when fclose or rename fails, the temporary file goes and the old switch file
// stays. With no open file it does nothing.
void out_close(sw_out_t *o, int keep)
{
    if (!o->f)
        return;
    int bad = fclose(o->f) != 0;
    o->f = nullptr;
    if (keep && !bad && rename(o->tmp, o->real) == 0)
        return;
    unlink(o->tmp);
}

}  // namespace

// value must hold SW_LINE_SIZE bytes, as a config line may need them; ids are cut to SW_ID_SIZE.
// ";DefaultVendor=  0x12d1" gives SW_LINE_VENDOR and "12d1": first all up to the "=" and its
// blanks goes, then the "0x".
sw_line_t sw_classify_line(const char *line, char *value)
{
    value[0] = '\0';
    char probe[8];
    reg_value(line, "/^[ \t]*#/", probe, sizeof probe);
    if (probe[0])
        return SW_LINE_OTHER;
    // The id tests must come before the config test, since an id line with its ";" would pass for
    // a config line too.
    reg_value(line, "/.*DefaultVendor[ \t]*=[^\n]*/, s/.*= *// , s/0x//, s/[ \t]*//", value,
              SW_ID_SIZE);
    if (value[0])
        return SW_LINE_VENDOR;
    reg_value(line, "/.*DefaultProduct[ \t]*=[^\n]*/, s/.*= *// , s/0x//, s/[ \t]*//", value,
              SW_ID_SIZE);
    if (value[0])
        return SW_LINE_PRODUCT;
    reg_value(line, "s/[ \t]*;//", value, SW_LINE_SIZE);
    if (value[0] && !is_blank(value))
        return SW_LINE_CONFIG;
    value[0] = '\0';
    return SW_LINE_OTHER;
}

int sw_cfg_open(sw_cfg_reader_t *rd, const char *cfg_file)
{
    memset(rd, 0, sizeof *rd);
    rd->f = fopen(lib3g_path(cfg_file), "r");
    return rd->f ? 0 : -1;
}

void sw_cfg_close(sw_cfg_reader_t *rd)
{
    if (rd->f)
        fclose(rd->f);
    rd->f = nullptr;
}

// Returns 1 for a whole record, 0 when the file ends before both ids are seen, and -1 when one id
// comes twice before the other. The ids may come in either order. A null switch_file just steps
// over the record. The static buffers rule out overlapping calls.
int get_next_recorder_from_cfg_file(sw_cfg_reader_t *rd, const char *switch_file, char *vendor,
                                    char *product)
{
    static char line[SW_LINE_SIZE];
    static char value[SW_LINE_SIZE];
    vendor[0] = product[0] = '\0';
    int have_v = 0, have_p = 0;
    sw_out_t out;
    out.f = nullptr;
    for (;;) {
        if (rd->has_pending) {
            lib3g_copy(line, rd->pending);
            rd->has_pending = 0;
        } else if (!rd->f || !lib3g_getline(rd->f, line, sizeof line)) {
            break;
        }
        sw_line_t kind = sw_classify_line(line, value);
        if (kind == SW_LINE_VENDOR || kind == SW_LINE_PRODUCT) {
            // A record has no end mark; the next id line shows that it is over. That line waits in
            // rd->pending, or the following record would lack its first id. rd->variant is not yet
            // cleared here, so the caller can still read it.
            if (have_v && have_p) {
                lib3g_copy(rd->pending, line);
                rd->has_pending = 1;
                break;
            }
            int &have = kind == SW_LINE_VENDOR ? have_v : have_p;
            if (have) {
                DBG3G("record format error at [%s]", line);
                out_close(&out, 0);
                return -1;
            }
            have = 1;
            rd->variant[0] = '\0';
            lib3g_copy(kind == SW_LINE_VENDOR ? vendor : product, SW_ID_SIZE, value);
            if (have_v && have_p && out_open(&out, switch_file) == 0 && out.f)
                fprintf(out.f, "DefaultVendor=0x%s\nDefaultProduct=0x%s\n", vendor, product);
        } else if (kind == SW_LINE_CONFIG && have_v && have_p) {
            if (!strncmp(value, "Variant=", 8)) {
                lib3g_copy(rd->variant, value + 8 + strspn(value + 8, " \t"));
                lib3g_strdelblank(rd->variant);
            } else if (out.f) {
                fprintf(out.f, "%s\n", value);
            }
        }
    }
    int complete = have_v && have_p;
    out_close(&out, complete);
    return complete ? 1 : 0;
}

int usb_search_and_product_cfg(const char *cfg_file, const char *switch_file, const char *vendor,
                               const char *product)
{
    if (!vendor || !product || !vendor[0] || !product[0] || !strcmp(vendor, "0000") ||
        !strcmp(product, "0000"))
        return 0;
    // Find the record first, then read it again into the switch file, so
    // that the file is written once per lookup.
    sw_cfg_reader_t rd;
    char v[SW_ID_SIZE], p[SW_ID_SIZE];
    int index = -1, r;
    if (sw_cfg_open(&rd, cfg_file) < 0)
        return 0;
    // i counts calls, those with -1 included, because the second pass has to repeat the same
    // number. A match in the third call gives index 2; the second pass then calls three times and
    // passes switch_file only in the last.
    for (int i = 0; index < 0 && (r = get_next_recorder_from_cfg_file(&rd, nullptr, v, p)) != 0; i++)
        if (r == 1 && !strcmp(v, vendor) && !strcmp(p, product) &&
            sw_variant_fits(rd.variant, vendor, product))
            index = i;
    sw_cfg_close(&rd);
    if (index < 0 || sw_cfg_open(&rd, cfg_file) < 0)
        return 0;
    r = 0;
    for (int i = 0; i <= index; i++)
        r = get_next_recorder_from_cfg_file(&rd, i == index ? switch_file : nullptr, v, p);
    sw_cfg_close(&rd);
    // The ids are compared again because the file was opened anew and may have changed between the
    // passes.
    return r == 1 && !strcmp(v, vendor) && !strcmp(p, product);
}

int switch_mngr_str_to_m(const char *name)
{
    static constexpr struct {
        const char *name;
        int mode;
    } modes[] = {
        {"SWITCH_MODE_NORMAL", SWITCH_MODE_NORMAL},
        {"SWITCH_MODE_EJECT", SWITCH_MODE_EJECT},
        {"SWITCH_MODE_SG", SWITCH_MODE_SG},
    };
    for (const auto &m : modes)
        if (name && !strcmp(name, m.name))
            return m.mode;
    DBG3G("Mode:[%s] not define", name ? name : "");
    return SWITCH_MODE_NORMAL;
}

// Do_eject=1 beats SwitchMode wherever it stands, so the reading goes on until it turns up or the
// file ends. Of several SwitchMode lines the first counts. A missing file means
// SWITCH_MODE_NORMAL.
int switch_mngr_get_switch_mode(switch_mngr_t *sw, const char *switch_file)
{
    (void)sw;
    FILE *f = fopen(lib3g_path(switch_file), "r");
    if (!f)
        return SWITCH_MODE_NORMAL;
    char line[SW_LINE_SIZE], value[SW_ID_SIZE];
    char mode_name[SW_ID_SIZE] = "";
    int eject = 0;
    while (!eject && lib3g_getline(f, line, sizeof line)) {
        reg_value(line, "/Do_eject[ \t]*=.*/, s/Do_eject[ \t]*=//, /[0-9]{1,}/", value,
                  sizeof value);
        if (value[0] == '1')
            eject = 1;
        if (!mode_name[0])
            reg_value(line, "/SwitchMode[ \t]*=.*/, s/SwitchMode[ \t]*=//, /[^ \t\r\n]{1,}/",
                      mode_name, sizeof mode_name);
    }
    fclose(f);
    if (eject)
        return SWITCH_MODE_EJECT;
    return mode_name[0] ? switch_mngr_str_to_m(mode_name) : SWITCH_MODE_NORMAL;
}
