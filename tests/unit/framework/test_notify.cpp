// The texts to the upper module: each name has its own text, a name is found
// again from its text, and a text goes out whole, with its value, as one
// datagram on the notify socket.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "framework/notify.h"
#include "lib/fmt.h"
#include "support/sandbox.h"

TEST(Notify, EveryNameHasItsOwnTextAndIsFoundFromIt)
{
    std::set<std::string> seen;
    // The loop needs the enum to run without gaps from NOTIFY_READY to NOTIFY_NTWCHANGE; a name
    // placed outside that range would go untested.
    for (int i = NOTIFY_READY; i <= NOTIFY_NTWCHANGE; i++) {
        notify_text_t t = (notify_text_t)i;
        ASSERT_NE(notify_text(t), nullptr);
        EXPECT_TRUE(seen.insert(notify_text(t)).second) << notify_text(t);
        notify_text_t back;
        ASSERT_EQ(notify_text_of(notify_text(t), &back), 0) << notify_text(t);
        EXPECT_EQ(back, t);
    }
    notify_text_t t;
    // The lookup is exact: case and a trailing blank count, and "linkup" alone fails because the
    // text sent for it goes on with " dnsserver=".
    const char *unknowns[] = {"", "Ready", "ready ", "linkup", nullptr};
    for (const char *unknown : unknowns)
        EXPECT_EQ(notify_text_of(unknown, &t), -1) << (unknown ? unknown : "(null)");
}

TEST(Notify, TextsGoOutWholeWithTheirValues)
{
    Sandbox sb;
    // Non-blocking, so a text that was never sent makes recv fail at once instead of hanging the
    // test.
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(s, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // notify_send is given no address, so the socket has to be bound at this sandbox path before
    // the first send.
    lib3g_copy(a.sun_path, sizeof a.sun_path, sb.path("/var/3gppp/unix_socket_3g_msg_notify").c_str());
    ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a));
    struct { notify_text_t t; const char *value; const char *want; } cases[] = {
        {NOTIFY_READY, nullptr, "ready"},
        {NOTIFY_NEEDPINCODE, nullptr, "needpincode"},
        {NOTIFY_IPCONECT, "1", "ipconect=1"},
        {NOTIFY_LINKUP, "10.0.0.1,10.0.0.2", "linkup dnsserver=10.0.0.1,10.0.0.2"},
        {NOTIFY_DIAL_WAITING, nullptr, "dial waiting..."},
        {NOTIFY_NTWCHANGE, "wan3g", "ntwchange=wan3g"},
    };
    for (const auto &c : cases) {
        notify_send(c.t, c.value);
        char buf[256];
        // One recv takes one whole datagram, without a terminator, so the string is built from the
        // returned length. For NOTIFY_IPCONECT with "1" that is the 10 bytes of "ipconect=1".
        ssize_t n = recv(s, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << c.want;
        EXPECT_EQ(std::string(buf, (size_t)n), c.want);
    }
    close(s);
}
