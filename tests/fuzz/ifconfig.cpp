// busybox's `ifconfig <if>` text as the daemon reads it: the UP flag (the
// dial wait, the dial state fix, `status`) and the addresses of `localip`
// and `remoteip`.
#include <cstring>

#include "fuzz_root.h"
#include "lib/util.h"

using namespace fuzzsupport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    root();
    // The reader hands over at most 2048 bytes, cut at the first NUL.
    std::string s(reinterpret_cast<const char *>(data), size < 2048 ? size : 2048);
    Text text(s.c_str());
    int up = lib3g_if_is_up(text.p);
    FUZZ_CHECK(up == 0 || up == 1);
    for (const char *key : {"inet addr:", "P-t-P:"}) {
        for (size_t n : {(size_t)1, (size_t)16, (size_t)64}) {
            Buf out(n);
            int r = lib3g_if_addr(text.p, key, out.p, out.size);
            size_t len = strnlen(out.p, out.size);
            FUZZ_CHECK(len < out.size);
            FUZZ_CHECK(r == 0 ? len > 0 || n == 1 : len == 0);
            FUZZ_CHECK(!strpbrk(out.p, " \t\r\n"));
        }
    }
    return 0;
}
