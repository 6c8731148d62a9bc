#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "lib/serial.h"
#include "support/pty_peer.h"
#include "support/sandbox.h"

namespace {

// Uses the monotonic clock, so setting the system time cannot disturb it. The nanosecond part may
// be negative and the sum is still right: from 1.9 s to 3.1 s gives 2 - 0.8 = 1.2.
double seconds_since(const timespec &t0)
{
    timespec t1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    return (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
}

// The result is the length of the last chunk when something ended the exchange, 0 after a time-out
// and -1 on failure; the answer is the whole text collected.
struct Exchange {
    int result;
    std::string answer;
};

// One exchange by path with a 2048-byte answer area, size as given.
Exchange exchange(const char *path, const char *cmd, int size, int tmo_s, int tmo_us,
                  int delay_s = 0, int delay_us = 0, lib3g_serial_stop_t stop = nullptr,
                  const char *arg = nullptr)
{
    char ans[2048];
    memset(ans, 0, sizeof ans);
    int r = lib3g_serial_send_recv(path, cmd, cmd ? (int)strlen(cmd) : 0, ans, size, tmo_s, tmo_us,
                                   delay_s, delay_us, stop, arg);
    // The string is built up to the first NUL, so an answer with a stray NUL can only be judged by
    // its result. Sizes passed in must stay below 2048 to keep the zero fill at the end.
    return {r, ans};
}

}  // namespace

// Markers are upper case and may stand anywhere within the first len bytes. CONNECT is not one of
// them, which is why dialling passes a stop test of its own.
TEST(Serial, EndMarkers)
{
    struct {
        const char *text;
        int len;
        int want;
    } cases[] = {
        {"\r\nOK\r\n", 6, 1},         {"\r\nERROR\r\n", 9, 1},
        {"\r\n+CME ERROR: 10\r\n", 18, 1}, {"NO CARRIER", 10, 1},
        {"NO ANSWER", 9, 1},          {"\r\nok\r\n", 6, 0},
        {"\r\n+CSQ: 17,99\r\n", 15, 0}, {"\r\nOK", 2, 0},  // only the first len bytes count
        {"CONNECT 7200000", 15, 0},  {"", 0, 0},
        {"\0\r\nOK\r\n", 7, 1},      {"OK", 2, 1},  // a stray NUL does not hide the marker
        {"ERR", 3, 0},               {"\r\nNO\0CARRIER", 13, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(lib3g_at_is_end(c.text, c.len), c.want) << c.text;
}

TEST(Serial, StrayNulBeforeOkEndsTheExchange)
{
    PtyPeer m;
    ASSERT_TRUE(m.ok());
    // The length is given because a string built from the bare literal would end at its leading
    // NUL and be empty.
    m.start({wait_input(), send(std::string("\0\r\nOK\r\n", 7))});
    Exchange e = exchange(m.slave(), "AT\r\n", 127, 5, 0);
    EXPECT_GT(e.result, 0);  // ended by the marker: a time-out gives 0
}

TEST(Serial, AnswerInChunksEndsAtOkWithLastChunkLength)
{
    PtyPeer m;
    ASSERT_TRUE(m.ok());
    m.start({wait_input(), send("\r\n+CSQ: 17,99\r\n"), sleep_ms(100), send("\r\nOK\r\n")});
    Exchange e = exchange(m.slave(), "AT+CSQ\r\n", 127, 2, 0);
    // Six is the length of the final "\r\nOK\r\n" alone; the whole answer has 21 bytes. The pause
    // in the script keeps the two parts from being read as one chunk.
    EXPECT_EQ(e.result, 6);
    EXPECT_EQ(e.answer, "\r\n+CSQ: 17,99\r\n\r\nOK\r\n");
}

TEST(Serial, CmeErrorEndsTheExchange)
{
    PtyPeer m;
    ASSERT_TRUE(m.ok());
    m.start({wait_input(), send("\r\n+CME ERROR: 10\r\n")});
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    Exchange e = exchange(m.slave(), "AT+CPIN?\r\n", 127, 5, 0);
    EXPECT_EQ(e.result, 18);
    EXPECT_EQ(e.answer, "\r\n+CME ERROR: 10\r\n");
    EXPECT_LT(seconds_since(t0), 4.0);  // ended by the marker, not by the 5 s time-out
}

TEST(Serial, TimeOutDeliversPartialAnswer)
{
    PtyPeer m;
    ASSERT_TRUE(m.ok());
    m.start({wait_input(), send("\r\n+CSQ: 1")});
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    Exchange e = exchange(m.slave(), "AT+CSQ\r\n", 127, 0, 300000);
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(e.answer, "\r\n+CSQ: 1");
    // The time-out is 300000 microseconds; the bound sits slightly below 0.3 s to leave room for
    // timer rounding.
    EXPECT_GE(seconds_since(t0), 0.29);
}

// The delay of 800 ms is longer than the 500 ms time-out. Text that came in meanwhile is still
// read, and without an end marker the result is 0.
TEST(Serial, DelayAsLongAsTimeOutLeavesOneWait)
{
    PtyPeer m;
    ASSERT_TRUE(m.ok());
    m.start({wait_input(), send("\r\n+CSQ: 17,99\r\n")});
    Exchange e = exchange(m.slave(), "AT+CSQ\r\n", 127, 0, 500000, 0, 800000);
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(e.answer, "\r\n+CSQ: 17,99\r\n");

    PtyPeer m2;
    m2.start({wait_input(), send("\r\nOK\r\n")});
    e = exchange(m2.slave(), "AT\r\n", 127, 0, 500000, 0, 800000);
    EXPECT_EQ(e.result, 6);  // an end marker after the delay still ends it
}

TEST(Serial, FullAnswerStopsAtSizeAndDeliversExactly)
{
    PtyPeer m;
    ASSERT_TRUE(m.ok());
    std::string hundred(100, 'x');
    m.start({wait_input(), send(hundred)});
    Exchange e = exchange(m.slave(), "ATI\r\n", 80, 2, 0);
    // How the terminal splits the 100 bytes into chunks is not fixed, so the result is only
    // checked to be no time-out.
    EXPECT_GT(e.result, 0);
    EXPECT_EQ(e.answer, std::string(80, 'x'));
}

TEST(Serial, AccumulationStopsAt1023Bytes)
{
    PtyPeer m;
    ASSERT_TRUE(m.ok());
    std::string lots(1500, 'y');
    // The limit is noticed when a chunk arrives with no room left.
    m.start({wait_input(), send(lots.substr(0, 700)), sleep_ms(50), send(lots.substr(700, 400)),
             sleep_ms(50), send(lots.substr(1100))});
    Exchange e = exchange(m.slave(), "ATI\r\n", 2000, 2, 0);
    EXPECT_GT(e.result, 0);
    // The caller offers 2000 bytes, so this limit is the function's own: 700 bytes of the first
    // part and 323 of the second.
    EXPECT_EQ(e.answer.size(), 1023u);
}

TEST(Serial, WriteOnlyReturnsBytesWritten)
{
    PtyPeer m;
    ASSERT_TRUE(m.ok());
    // A null answer area makes the call write-only; with a null command as well, nothing is done
    // and the result is 0.
    int r = lib3g_serial_send_recv(m.slave(), "ATH\r\n", 5, nullptr, 0, 1, 0, 0, 0, nullptr, nullptr);
    EXPECT_EQ(r, 5);
    EXPECT_EQ(m.drain(), "ATH\r\n");
    EXPECT_EQ(lib3g_serial_send_recv(m.slave(), nullptr, 0, nullptr, 0, 1, 0, 0, 0, nullptr, nullptr), 0);
}

TEST(Serial, ReadOnlyCollectsWithoutWriting)
{
    PtyPeer m;
    ASSERT_TRUE(m.ok());
    // The script does not begin with wait_input, since a null command sends nothing and that step
    // would have nothing to wait for.
    m.start({sleep_ms(300), send("\r\nRING\r\n"), sleep_ms(50), send("\r\nOK\r\n")});
    Exchange e = exchange(m.slave(), nullptr, 127, 3, 0);
    EXPECT_EQ(e.result, 6);
    EXPECT_EQ(e.answer, "\r\nRING\r\n\r\nOK\r\n");
}

TEST(Serial, StopTestEndsTheExchange)
{
    PtyPeer m;
    ASSERT_TRUE(m.ok());
    m.start({wait_input(), send("\r\nCONNECT 7200000\r\n")});
    // Without captures the lambda converts to the plain function pointer the library takes. It
    // uses strstr, so it depends on the text being NUL-terminated when the test is called.
    auto stop = [](const char *ans, int len, const char *arg) -> int {
        return len > 0 && strstr(ans, arg) != nullptr;
    };
    Exchange e = exchange(m.slave(), "ATD*99#\r\n", 63, 3, 0, 0, 0, stop, "CONNECT");
    EXPECT_EQ(e.result, 19);
    EXPECT_EQ(e.answer, "\r\nCONNECT 7200000\r\n");
}

TEST(Serial, OpenFailureAndWriteFailure)
{
    char ans[16] = "keep";
    EXPECT_EQ(lib3g_serial_send_recv("/nonexistent/tty", "AT\r\n", 4, ans, 15, 0, 1000, 0, 0, nullptr,
                                     nullptr),
              -1);
    int fd = open("/dev/null", O_RDONLY);  // writes fail on a read-only descriptor
    ASSERT_GE(fd, 0);
    EXPECT_EQ(__lib3g_serial_send_recv(fd, 1, "AT\r\n", 4, ans, 15, 0, 1000, 0, 0, nullptr, nullptr), -1);
    // Neither a failed open nor a failed write touches the caller's buffer.
    EXPECT_STREQ(ans, "keep");
    close(fd);
}

TEST(Serial, RawModeIsRestoredAfterTheExchange)
{
    PtyPeer m;
    ASSERT_TRUE(m.ok());
    // Terminal settings belong to the device and not to a descriptor, so this second one sees what
    // an exchange by path changes and restores.
    int fd = open(m.slave(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios before, during, after;
    ASSERT_EQ(tcgetattr(fd, &before), 0);
    // Second argument 0 sets raw mode and 1 puts the earlier settings back.
    ASSERT_EQ(lib3g_serial_attr_change_for_dongle(fd, 0), 0);
    tcgetattr(fd, &during);
    EXPECT_EQ(during.c_lflag, 0u);
    EXPECT_EQ(during.c_oflag, 0u);
    EXPECT_EQ(during.c_iflag, before.c_iflag | IGNBRK | IGNPAR | ISTRIP);
    EXPECT_EQ(during.c_cflag, before.c_cflag);
    EXPECT_EQ(during.c_cc[VMIN], 1);
    EXPECT_EQ(during.c_cc[VTIME], 0);
    ASSERT_EQ(lib3g_serial_attr_change_for_dongle(fd, 1), 0);

    m.start({wait_input(), send("\r\nOK\r\n")});
    Exchange e = exchange(m.slave(), "AT\r\n", 127, 2, 0);
    EXPECT_EQ(e.result, 6);
    tcgetattr(fd, &after);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    close(fd);
}

// Sixteen rounds of waiting and answering, so a probe that tries more than once is answered again.
static std::vector<PeerStep> always(const char *answer)
{
    std::vector<PeerStep> v;
    for (int i = 0; i < 16; i++) {
        v.push_back(wait_input());
        v.push_back(send(answer));
    }
    return v;
}

TEST(Serial, AtProbe)
{
    PtyPeer ok;
    ASSERT_TRUE(ok.ok());
    ok.start(always("\r\nOK\r\n"));
    EXPECT_EQ(lib3g_is_support_at_cmd(ok.slave()), 1);

    PtyPeer echo;  // a port that only echoes the command
    // The echo holds no end marker, yet the probe accepts it: a port that sends the command back
    // counts as one that takes AT commands.
    echo.start(always("AT\r"));
    EXPECT_EQ(lib3g_is_support_at_cmd(echo.slave()), 1);

    // A modem on a busy router: the answer comes 150 ms after the command.
    PtyPeer late;
    late.start({wait_input(), sleep_ms(150), send("\r\nOK\r\n")});
    EXPECT_EQ(lib3g_is_support_at_cmd(late.slave()), 1);
    EXPECT_EQ(late.received(), "AT\r\n");  // the first try was enough

    PtyPeer silent;
    // No script was started for this peer, so nothing answers; drain then shows what the probe
    // wrote.
    EXPECT_EQ(lib3g_is_support_at_cmd(silent.slave()), 0);
    EXPECT_EQ(silent.drain(), "AT\r\nAT\r\n");  // tried twice

    EXPECT_EQ(lib3g_is_support_at_cmd("/nonexistent/tty"), 0);
}

// A USB serial port whose last close the kernel is still finishing answers an
// open with EAGAIN for a moment (seen on a real ttyUSB right after a probe
// closed it): the open waits that out, and gives up on a port that stays so.
namespace {
// Above 0 it is the number of refusals left, 0 opens for real, and below 0 it refuses for good.
int g_refusals;
int g_opens;
int open_refused_at_first(const char *path, int flags)
{
    g_opens++;
    if (g_refusals > 0) {
        g_refusals--;
        errno = EAGAIN;
        return -1;
    }
    // The comma expression sets errno first and then yields -1, as a failing open would.
    return g_refusals < 0 ? (errno = EAGAIN, -1) : open(path, flags);
}
}  // namespace

TEST(TtyOpen, WaitsOutAPortTheKernelIsStillClosing)
{
    char *root = getenv("CELLD_ROOT");
    // Copied because the pointer from getenv may no longer be valid after unsetenv; root is later
    // only tested for null.
    std::string saved = root ? root : "";
    unsetenv("CELLD_ROOT");
    auto *orig = lib3g_tty_open_hook;
    lib3g_tty_open_hook = open_refused_at_first;

    g_opens = 0;
    g_refusals = 3;
    int fd = lib3g_tty_open("/dev/null");
    EXPECT_GE(fd, 0);
    EXPECT_EQ(g_opens, 4);
    if (fd >= 0)
        close(fd);

    g_opens = 0;
    g_refusals = -1;  // refuses for good
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    EXPECT_EQ(lib3g_tty_open("/dev/null"), -1);
    EXPECT_EQ(errno, EAGAIN);
    // One first try and 30 repeats.
    EXPECT_EQ(g_opens, 31);
    EXPECT_LT(seconds_since(t0), 10.0);

    g_opens = 0;
    g_refusals = 0;
    EXPECT_EQ(lib3g_tty_open("/nonexistent/ttyUSB9"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(g_opens, 1) << "only EAGAIN is waited out";

    // The hook and the environment are process-wide, so later tests need them back. The checks
    // above are EXPECT and not ASSERT, so a failed one does not skip this.
    lib3g_tty_open_hook = orig;
    if (root)
        setenv("CELLD_ROOT", saved.c_str(), 1);
}

// A modem node is opened only when it is the character device sysfs names
// for that tty: a node that leads to another user's pty, one sysfs does not
// name, or a plain file is refused.
TEST(TtyOpen, OpensOnlyTheNodeSysfsNames)
{
    Sandbox sb;
    Pty ours, theirs;
    ASSERT_TRUE(ours.ok() && theirs.ok());
    const std::string node = "/var/dev/ttyUSB0", dev = "/sys/class/tty/ttyUSB0/dev";
    sb.tty_node(node, ours.slave());
    int fd = lib3g_tty_open(node.c_str());
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close(fd);
    const std::string numbers = sb.read(dev);
    struct Case {
        const char *what, *target;  // target: a link to it, or nullptr: a plain file
        bool named;                 // sysfs names ttyUSB0
    } cases[] = {
        {"another pty", theirs.slave(), true},
        {"a tty sysfs does not name", ours.slave(), false},
        {"a plain file", nullptr, true},
    };
    for (const Case &c : cases) {
        unlink(sb.path(node).c_str());
        if (c.target)
            sb.link(node, c.target);
        else
            sb.write(node, "x");
        unlink(sb.path(dev).c_str());
        if (c.named)
            sb.write(dev, numbers);
        errno = 0;
        EXPECT_EQ(-1, lib3g_tty_open(node.c_str())) << c.what;
        EXPECT_EQ(ENODEV, errno) << c.what;
    }
}
