// The ICMP echo probe behind `ping` (conncheck/ only, and its tests).
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#define ICMP_PKT_SIZE 64    // echo request: 8-byte header, 8-byte send time, 48 zero bytes
#define ICMP_SEQ_BITS 1024  // received-sequence table

// Internet checksum (RFC 1071) over len bytes; an odd final byte counts as the
// high byte of a 16-bit word. The result is in network byte order.
uint16_t icmp_cksum(const unsigned char *buf, size_t len);
// Fills an echo request with identifier id, sequence seq and the send time.
void icmp_build_request(unsigned char pkt[ICMP_PKT_SIZE], uint16_t id, uint16_t seq, long sec, long usec);

// What one received datagram (IP header + ICMP message) is to a probe.
enum {
    ICMP_REPLY_OURS = 0,     // an echo reply to our identifier
    ICMP_REPLY_FOREIGN = 1,  // too short, malformed, or another identifier: keep waiting
    ICMP_REPLY_OTHER = 2,    // an ICMP message of another type for our identifier
};
struct icmp_reply_t {
    int type;                // ICMP type
    uint16_t seq;            // sequence number
    int ttl;                 // the IP header's time to live
    int icmp_len;            // bytes of the ICMP message
    long sec, usec;          // send time carried back by the reply
};
// Checks a datagram of len bytes; every read stays inside those bytes,
// whatever its IP header claims.
int icmp_check_reply(const unsigned char *buf, size_t len, uint16_t id, icmp_reply_t *out);

// The round trip of a reply received at now_sec/now_usec, in tenths of a
// millisecond, from the send time it carries back. The peer can put any
// send time there: computed in 64 bits (the router's long has 32), and 0
// when the time lies ahead (a clock set back, a forged reply).
long icmp_trip_tenths(const icmp_reply_t *r, long now_sec, long now_usec);

// Set by the check task's SIGTERM handler: a running probe stops waiting,
// removes its host route and returns -1.
extern volatile sig_atomic_t g_ping_stop;

// 1 when name can be a network interface name handed to `route` (1 to 15
// characters of letters, digits, '.', '-', '_', ':' not starting with '-').
int ping_intf_is_valid(const char *name);
