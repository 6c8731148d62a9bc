#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/reg.h"

namespace {

const char CSQ[] = "\r\n+CSQ: 17,99\r\n\r\nOK\r\n";
const char RSSI[] = "/[\n\r][^\n\r]{1,}[\n\r]/, s/[^0-9]*//,s/,.*//";
const char BER[] = "/[\n\r][^\n\r]{1,}[\n\r]/, s/[^0-9]*//, s/.*,//, /[0-9]{1,}/";
const char REG[] = "/[:\n\r ][^,]*,[^,\n\r]*/,/,[^,]*/, /[^ \t,]{1,}/, s/[^0-9]/9/, s/[0-9]{2,}/9/";
const char CPIN_HW[] = "\r\n^CPIN: READY,,10,3,10,3\r\n\r\nOK\r\n";
const char CME[] = "s/.*CME *ERROR:[ \t]*//, s/[\n\r]*//, /[0-9]*/";
const char UNTOUCHED[] = "<untouched>";

struct Case {
    const char *input;
    const char *program;
    const char *want;  // UNTOUCHED: the output buffer keeps its content
};

const Case kCases[] = {
    // Modem answers through the patterns the AT sets use.
    {CSQ, RSSI, "17"},
    {CSQ, BER, "99"},
    {"AT+CSQ\r\r\n+CSQ: 17,99\r\n\r\nOK\r\n", RSSI, "17"},
    {"AT+CREG?\r\r\n+CREG: 0,5\r\n\r\nOK\r\n", REG, "5"},
    {"AT+CREG?\r\r\n+CREG: 0,X\r\n\r\nOK\r\n", REG, "9"},
    {"\r\n+CREG: 0,12\r\n\r\nOK\r\n", REG, "9"},
    {"\r\n+COPS: 0,2,\"46001\",2\r\n\r\nOK\r\n", "/[0-9]{5}/", "46001"},
    {"\r\nABC123\r\n\r\nOK\r\n", "/[\r\n][a-zA-Z0-9]{1,}[\r\n]/,/[^\n\r]{1,}/", "ABC123"},
    {"\r\n+CPIN: READY\r\n\r\nOK\r\n", "s/.*:[ ]*//, /[^ ][^\n\r]*/", "READY"},
    {CPIN_HW, "/,[^\n]*[\n]/, s/,,/,3,/,  s/,//,   s/,.*//", "3"},
    {CPIN_HW, "/,[^\n]*[\n]/, s/,[^,]*,[^,]*,//,   s/,.*//", "3"},
    {CPIN_HW, "/,[^\n]*[\n]/,  s/,[^,]*,//,   s/,.*//", "10"},
    {"\r\n+CME ERROR: 10\r\n", CME, "10"},
    {"\r\nOK\r\n", CME, UNTOUCHED},
    {"ATDT@number@", "s/@number@/*99#/", "ATDT*99#"},
    // Format errors deliver the text as transformed so far.
    {"any text", "", "any text"},
    {"any text", "  \t ", "any text"},
    {"abc", "s/b/", "abc"},
    {"abc", "s/b", "abc"},
    {"abc", "s/b/X/, /", "aXc"},
    {"abc", "x/b/", "abc"},
    {"abc", "m-b-", "abc"},
    {"abc", "/b/ junk", "abc"},
    {"ATDT@apn@", "s/@apn@/my/apn/", "ATDT@apn@"},  // a "/" in the value breaks the step
    {"abc", "s/a/X/,s/c/Y/ ;", "Xbc"},
    // Match and substitution rules.
    {"x123", "/[0-9]*/", UNTOUCHED},  // leftmost match is the empty one
    {"\r\n\r17", "s/[\n\r]*//", "17"},
    {"a\r\n", "s/[\n\r]*//", "a\r\n"},
    {"abc", "m/b/, ", "b"},
    {"abc", "/b/ , \t", "b"},
    {"abcdef", "/b.*e/,/d/", "d"},
    {"abcdef", "/b.*e/,/f/", UNTOUCHED},
    {"a\nb", "/a.b/", "a\nb"},
    {"a\nb", "/^b/", UNTOUCHED},
    {"xabababy", "/(ab)+/", "ababab"},
    {"abc", "s/b//", "ac"},
    {"abc", "s/z/Y/,/c/", "c"},
    {"aaa", "s/a/b/", "baa"},
    {"ABC", "/abc/", UNTOUCHED},
};

std::string run(const Case &c)
{
    char out[2048];
    strcpy(out, UNTOUCHED);
    EXPECT_EQ(lib3g_reg_exec(c.input, c.program, out, sizeof out - 1), 0) << c.program;
    return out;
}

}  // namespace

TEST(Reg, TableOfPrograms)
{
    for (const Case &c : kCases)
        EXPECT_EQ(run(c), c.want) << "input [" << c.input << "] program [" << c.program << "]";
}

TEST(Reg, BadExpressionFailsAndLeavesOutput)
{
    char out[32] = "keep";
    EXPECT_EQ(lib3g_reg_exec("abc", "/a/,/(b/", out, 31), -1);
    EXPECT_STREQ(out, "keep");
    EXPECT_EQ(lib3g_reg_exec("abc", "s/[z/", out, 31), 0);  // malformed before compiling: no error
    EXPECT_STREQ(out, "abc");
}

TEST(Reg, OutputSizeAndInPlace)
{
    char out[16];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(lib3g_reg_exec("abcdef", "/b.*/", out, 3), 0);
    EXPECT_EQ(std::string(out, 4), "bcdx");  // full length: no terminator
    EXPECT_EQ(lib3g_reg_exec("abcdef", "/b.*/", out, 0), 0);
    EXPECT_STREQ(out, "bcdef");

    char cmd[128] = "AT+CGDCONT=1,\"IP\",\"@apn@\";@apn@";
    EXPECT_EQ(lib3g_reg_exec(cmd, "s/@apn@/cmnet/", cmd, 127), 0);
    EXPECT_STREQ(cmd, "AT+CGDCONT=1,\"IP\",\"cmnet\";@apn@");
    EXPECT_EQ(lib3g_reg_exec(cmd, "s/@apn@//", cmd, 127), 0);
    EXPECT_STREQ(cmd, "AT+CGDCONT=1,\"IP\",\"cmnet\";");
}

TEST(Reg, LongTextsAreCutTo2047)
{
    std::string big(3000, 'a');
    static char out[4096];
    memset(out, 0, sizeof out);
    EXPECT_EQ(lib3g_reg_exec(big.c_str(), "s/a/bb/", out, 0), 0);
    EXPECT_EQ(strlen(out), 2047u);
    EXPECT_EQ(out[0], 'b');
    EXPECT_EQ(out[1], 'b');

    std::string prog = "s/" + std::string(3000, 'a') + "/x/";  // expression cut to 2047 a's
    memset(out, 0, sizeof out);
    EXPECT_EQ(lib3g_reg_exec(big.c_str(), prog.c_str(), out, 0), 0);
    EXPECT_EQ(strlen(out), 1u);
    EXPECT_STREQ(out, "x");
}

// Shapes the regular expression library cannot compile or search in bounded
// time: refused as a bad expression is, before the library sees them.
TEST(Reg, ExpressionsTooHardForTheLibraryAreRefused)
{
    const std::string rep = std::string(33, 'a') + "\\1";
    std::string anchors, empty_nest = "()";
    for (int i = 0; i < 17; i++)
        anchors += "a*\\b";
    for (int i = 0; i < 7; i++)
        empty_nest = "(" + empty_nest + "+)";
    const std::string kRefused[] = {
        // Adjacent repetition operators, after an escaped character, an
        // anchor group and empty groups: the 33-byte program the fuzzer
        // found, which kept regcomp busy for minutes.
        "/]\xb5\\+++($)+++++\\++@+()++++\xff\xff\xff()h/",
        "/\\+++/", "/a()++++b/", "/a**/", "/a+?/", "/a{2}{3}/", "/a{,}*/",
        "/a++++++++++++++++/",  // sixteen would ask for 65536 copies
        // Anchors in repeated parts that can match the empty text, and too many.
        "/($)+/", "/(\\b|a)*/", "/(a*\\b){2}/", "/((\\<)?)+/", "/x(^|$){1,3}/", "/" + anchors + "/",
        // Back-references: the search backtracks.
        "/(a*)\\1b/", "/" + rep + "/",
        // Repetitions of repetitions.
        "/((a{100}){100})?b/", "/" + empty_nest + "/",
    };
    for (const std::string &prog : kRefused) {
        char out[32] = "keep";
        EXPECT_EQ(lib3g_reg_exec("aaa", prog.c_str(), out, 31), -1) << prog;
        EXPECT_STREQ(out, "keep") << prog;
    }

    // Plain, long and a few nested repetitions, anchors where patterns put
    // them, and escaped operators still run.
    const Case kAccepted[] = {
        {"x123y", "/[0-9]{1,2047}/", "123"},
        {"xaaay", "/(a+)+/,/a{3}/", "aaa"},
        {"x[:a]y", "/[[:alpha:]:]{1,}]*/", "x"},
        {"x++y", "/\\+\\+/", "++"},
        {"aaaa", "/a{,3}/", "aaa"},
        {"ab ab", "/(\\ba)+b$/", "ab"},
        {"1,22,333", "/(^|,)[0-9]{3}$/", ",333"},
        {"  # comment", "/^[ \t]*#/", "  #"},
    };
    for (const Case &c : kAccepted)
        EXPECT_EQ(run(c), c.want) << c.program;
}

// The switch records' patterns over lines as the device reference files hold
// them.
TEST(Reg, SwitchRecordPatterns)
{
    const Case kCases[] = {
        {"DefaultVendor= 0x12d1", "/.*DefaultVendor[ \t]*=[^\n]*/, s/.*= *// , s/0x//, s/[ \t]*//", "12d1"},
        {"DefaultProduct=0x1446\n", "/.*DefaultProduct[ \t]*=[^\n]*/, s/.*= *// , s/0x//, s/[ \t]*//", "1446"},
        {" ;TargetVendor=  0x12d1\n", "s/[ \t]*;//", "TargetVendor=  0x12d1\n"},
        {"TargetVendor=  0x12d1\n", "s/.*=[ ]{1,}0x//, s/[\n\r]*//, /[0-9a-fA-F]*/", "12d1"},
        {"TargetProductList=\"1001,1003\"\n", "/\".*\"/, /[0-9a-zA-Z].*[0-9a-zA-Z]/, s/[\n\r]*//", "1001,1003"},
        {"Do_eject = 1\n", "/Do_eject[ \t]*=.*/, s/Do_eject[ \t]*=//, /[0-9]{1,}/", "1"},
        {"SwitchMode = sg\n", "/SwitchMode[ \t]*=.*/, s/SwitchMode[ \t]*=//, /[^ \t\r\n]{1,}/", "sg"},
    };
    for (const Case &c : kCases)
        EXPECT_EQ(run(c), c.want) << "input [" << c.input << "] program [" << c.program << "]";
}
