// The echo request and the checks of a received datagram.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "conncheck/icmp.h"

TEST(Icmp, ChecksumOfRfc1071Example)
{
    // RFC 1071's example words 0001 f203 f4f5 f6f7: sum ddf2, checksum 220d.
    const unsigned char words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(ntohs(icmp_cksum(words, sizeof words)), 0x220d);
    // An odd final byte is the high byte of a word.
    const unsigned char odd[] = {0x00, 0x01, 0xf2};
    EXPECT_EQ(ntohs(icmp_cksum(odd, sizeof odd)), (uint16_t)~(0x0001 + 0xf200));
}

TEST(Icmp, RequestLayout)
{
    unsigned char pkt[ICMP_PKT_SIZE];
    icmp_build_request(pkt, 0x1234, 0xfffe, 1000, 999999);
    EXPECT_EQ(pkt[0], 8);
    EXPECT_EQ(pkt[1], 0);
    EXPECT_EQ(pkt[4], 0x12);  // identifier and sequence in network order
    EXPECT_EQ(pkt[5], 0x34);
    EXPECT_EQ(pkt[6], 0xff);
    EXPECT_EQ(pkt[7], 0xfe);
    for (int i = 16; i < ICMP_PKT_SIZE; i++)
        EXPECT_EQ(pkt[i], 0) << i;
    EXPECT_EQ(icmp_cksum(pkt, sizeof pkt), 0);  // a correct checksum sums to zero
}

namespace {
// An IP header of ihl words, then an echo reply built from a request.
std::vector<unsigned char> datagram(int ihl, int type, uint16_t id, size_t cut = 0)
{
    std::vector<unsigned char> d((size_t)ihl * 4 + ICMP_PKT_SIZE, 0);
    d[0] = (unsigned char)(0x40 | ihl);
    d[8] = 63;
    icmp_build_request(&d[(size_t)ihl * 4], id, 7, 11, 22);
    d[(size_t)ihl * 4] = (unsigned char)type;
    if (cut)
        d.resize(cut);
    return d;
}
}  // namespace

TEST(Icmp, RepliesAreReadOnlyWithinTheBytesReceived)
{
    struct {
        const char *what;
        std::vector<unsigned char> d;
        int kind;
    } cases[] = {
        {"echo reply", datagram(5, 0, 42), ICMP_REPLY_OURS},
        {"with IP options", datagram(15, 0, 42), ICMP_REPLY_OURS},
        {"another identifier", datagram(5, 0, 43), ICMP_REPLY_FOREIGN},
        {"our own request", datagram(5, 8, 42), ICMP_REPLY_OTHER},
        {"header length below 20", datagram(4, 0, 42), ICMP_REPLY_FOREIGN},
        {"header claims more than arrived", datagram(15, 0, 42, 70), ICMP_REPLY_FOREIGN},
        {"cut before the send time", datagram(5, 0, 42, 35), ICMP_REPLY_FOREIGN},
        {"ten bytes", datagram(5, 0, 42, 10), ICMP_REPLY_FOREIGN},
    };
    for (auto &c : cases) {
        // Copy into an exact-size heap block so that the sanitizer build sees
        // any read past the bytes received.
        unsigned char *buf = new unsigned char[c.d.size()];
        memcpy(buf, c.d.data(), c.d.size());
        icmp_reply_t r{};
        EXPECT_EQ(icmp_check_reply(buf, c.d.size(), 42, &r), c.kind) << c.what;
        if (c.kind == ICMP_REPLY_OURS) {
            EXPECT_EQ(r.seq, 7) << c.what;
            EXPECT_EQ(r.ttl, 63) << c.what;
            EXPECT_EQ(r.icmp_len, ICMP_PKT_SIZE) << c.what;
            EXPECT_EQ(r.sec, 11) << c.what;
            EXPECT_EQ(r.usec, 22) << c.what;
        }
        delete[] buf;
    }
}

TEST(Icmp, InterfaceNamesForRoute)
{
    for (const char *ok : {"dsl0", "eth0.2", "nas_0-1", "br:1", "abcdefghijklmno"})
        EXPECT_TRUE(ping_intf_is_valid(ok)) << ok;
    for (const char *bad : {"", "-net", "eth0 gw", "a;b", "a/b", "abcdefghijklmnop"})
        EXPECT_FALSE(ping_intf_is_valid(bad)) << bad;
}

TEST(Icmp, RoundTripOfAnySendTimeTheReplyCarries)
{
    // The send time comes back from the peer: a forged reply, or a clock set
    // by NTP between request and reply (a router boots in 1970), must not
    // overflow the router's 32-bit long.
    struct {
        long sent_sec, sent_usec, now_sec, now_usec, tenths;
    } cases[] = {
        {100, 0, 100, 12345, 123},                         // 12.3 ms
        {100, 999900, 101, 100, 2},                         // across a second
        {5, 0, 1765000000, 0, 864000000},                   // clock jumped from 1970: a day at most
        {-2147483647 - 1, 0, 2147483647, 999999, 864000000}, // the widest send times
        {2147483647, 0, 1765000000, 0, 0},                  // ahead of now
        {100, 500, 100, 400, 0},
    };
    for (auto &c : cases) {
        icmp_reply_t r{};
        r.sec = c.sent_sec;
        r.usec = c.sent_usec;
        EXPECT_EQ(icmp_trip_tenths(&r, c.now_sec, c.now_usec), c.tenths) << c.sent_sec << " " << c.now_sec;
    }
}
