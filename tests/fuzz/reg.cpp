// Pattern expressions (lib3g_reg_exec): the working text and the program
// both come from outside (modem answers, patterns of the device reference
// files). Input: text NUL program; without a NUL the whole input is the
// program, run over a typical answer.
#include <cstring>

#include "fuzz_root.h"
#include "lib/reg.h"

using namespace fuzzsupport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    root();
    Parts parts(data, size);
    std::string first = parts.next();
    std::string text, program;
    if (parts.more() || (size && data[size - 1] == 0)) {
        text = first;
        program = parts.next();
    } else {
        text = "\r\n+CSQ: 21,99\r\n\r\nOK\r\n";
        program = first;
    }
    Text in(text), prog(program);

    // The callers' shape: a cleared buffer, one less than its size.
    Buf out(LIB3G_REG_MAX + 1);
    memset(out.p, 0, out.size);
    lib3g_reg_exec(in.p, prog.p, out.p, LIB3G_REG_MAX);
    FUZZ_CHECK(strnlen(out.p, out.size) <= LIB3G_REG_MAX);

    // Small fields (a registration digit, a retry count).
    for (int n : {1, 3, 10}) {
        Buf small(n + 1);
        memset(small.p, 0, small.size);
        lib3g_reg_exec(in.p, prog.p, small.p, n);
        FUZZ_CHECK(small.p[n] == '\0');
    }

    // In place over the text, as the chat answer and the placeholders do.
    Buf work(LIB3G_REG_MAX + 1);
    memset(work.p, 0, work.size);
    memcpy(work.p, text.c_str(), text.size() < LIB3G_REG_MAX ? text.size() : LIB3G_REG_MAX);
    lib3g_reg_exec(work.p, prog.p, work.p, LIB3G_REG_MAX);
    FUZZ_CHECK(work.p[LIB3G_REG_MAX] == '\0');

    // outsize 0: the whole result with its terminator.
    Buf whole(LIB3G_REG_MAX + 1);
    lib3g_reg_exec(in.p, prog.p, whole.p, 0);
    return 0;
}
