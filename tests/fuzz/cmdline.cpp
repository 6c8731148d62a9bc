// Command texts: what arrives on the daemon's socket or on the command line
// is split into words (cdmg_cmd_to_argv), options are read from the words
// (cdmg_get_arg), words are joined again (cdmg_argv_to_cmd) and texts are
// masked for diagnostics (cdmg_mask_secrets). The same text also serves as
// a help text (cdmg_help_entry) to check its line cutting.
#include <cstring>

#include "framework/cdmg.h"
#include "fuzz_root.h"

using namespace fuzzsupport;

namespace {
// Keys the handlers ask for, and a few edge cases.
const char *const g_keys[] = {"rpath", "rlen", "action", "pid", "sleep", "s", "asynch", "deamon",
                              "token", "time", "help", "all", "show", "ids", "provider", "nettype",
                              "apn", "password", "pin", "tty", "file", "x", "--", "="};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    root();
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();  // a datagram is used up to its first NUL
    if (text.size() > CDMG_CMD_MAX)
        text.resize(CDMG_CMD_MAX);

    // The daemon's shape: a line of CDMG_CMD_MAX + 1 bytes split in place.
    Buf line(CDMG_CMD_MAX + 1);
    memcpy(line.p, text.c_str(), text.size() + 1);
    char *argv[CDMG_ARGV_SIZE];
    int argc = -1;
    int n = cdmg_cmd_to_argv(line.p, &argc, argv);
    FUZZ_CHECK(n == argc || (n == -1 && argc == 0));
    FUZZ_CHECK(argc >= 0 && argc < CDMG_ARGV_SIZE);
    FUZZ_CHECK(argv[argc] == nullptr);

    if (n > 0) {
        for (const char *key : g_keys) {
            for (int vsize : {1, 2, 16, 128}) {
                Buf val(vsize);
                cdmg_get_arg(argv, key, val.p, vsize);
                FUZZ_CHECK(strnlen(val.p, vsize) < (size_t)vsize);
            }
            cdmg_get_arg(argv, key, nullptr, 0);
        }
        for (int bsize : {1, 8, CDMG_CMD_MAX + 1}) {
            Buf buf(bsize);
            cdmg_argv_to_cmd(argc, argv, buf.p, bsize);
            FUZZ_CHECK(strnlen(buf.p, bsize) < (size_t)bsize);
        }
    }

    for (int msize : {1, 5, 32, CDMG_CMD_MAX + 1}) {
        Buf shown(msize);
        cdmg_mask_secrets(text.c_str(), shown.p, msize);
        FUZZ_CHECK(strnlen(shown.p, msize) < (size_t)msize);
    }

    cdmg_desc_t desc;
    memset(&desc, 0, sizeof desc);
    desc.name = "fuzz";
    desc.help = text.c_str();
    desc.is_get = desc.is_asynch = desc.inner = 1;
    for (int hsize : {2, 40, CDMG_HELP_ENTRY_SIZE}) {
        Buf entry(hsize);
        int len = cdmg_help_entry(&desc, 1, entry.p, hsize);
        FUZZ_CHECK(len >= 0 && len < hsize && entry.p[len] == '\0');
    }
    return 0;
}
