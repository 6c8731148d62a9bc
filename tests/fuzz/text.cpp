// Text helpers of lib/util.h over outside texts (modem answers, options):
// in-place blank, line-end and case changes, the bounded copy, and the
// mobile-equipment error lookup.
#include <cstring>

#include "fuzz_root.h"
#include "lib/util.h"

using namespace fuzzsupport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    root();
    std::string s(reinterpret_cast<const char *>(data), size);
    s = s.c_str();

    Text a(s);
    lib3g_strdelblank(a.p);
    FUZZ_CHECK(!strchr(a.p, ' ') && !strchr(a.p, '\t'));
    Text b(s);
    lib3g_strdelCR(b.p);
    FUZZ_CHECK(!strchr(b.p, '\r') && !strchr(b.p, '\n'));
    Text c(s);
    lib3g_strl2u(c.p);
    FUZZ_CHECK(strlen(c.p) == s.size());
    for (const char *q = c.p; *q; q++)
        FUZZ_CHECK(*q < 'a' || *q > 'z');

    for (int dsize : {1, 2, 10, 80}) {
        for (int srclen : {0, 1, 5, (int)s.size()}) {
            Buf d(dsize);
            lib3g_strncpy(d.p, dsize, s.c_str(), srclen);
            FUZZ_CHECK(strnlen(d.p, dsize) < (size_t)dsize);
        }
    }

    int code = -2;
    const char *e = lib3g_at_strerror(s.c_str(), &code);
    FUZZ_CHECK(e != nullptr && code >= 0);
    return 0;
}
