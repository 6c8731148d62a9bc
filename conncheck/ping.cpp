// `ping`: ICMP echo probes towards an address through an interface and a
// next hop, with a raw socket bound to the interface.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "conncheck/icmp.h"
#include "framework/cdmg.h"
#include "framework/handlers.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/util.h"

// Sends ICMP echo requests and decides whether the target answered. ping_run reads the options,
// opens a raw socket, adds a host route if one is wanted, then alternates send_ping and wait_reply
// until a first reply, the last attempt or g_ping_stop. The process id ties replies to this
// process, while the sequence counter and the bit table, both shared by send and receive, single
// out duplicates. The packet helpers at the top do no I/O, and the send time travels inside the
// packet, so no table of pending requests is kept.
static const char CELLD_UNIT[] = "celld-connect-check";

// Has the type a signal handler may write. No code here clears it: once set, a later probe in the
// same process sends no request and returns -1.
volatile sig_atomic_t g_ping_stop;

uint16_t icmp_cksum(const unsigned char *buf, size_t len)
{
    // Bytes 01 02 03 add up as 0x0102 + 0x0300 = 0x0402, and the complement is 0xfbfd.
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < len; i += 2)
        sum += (uint32_t)(buf[i] << 8 | buf[i + 1]);
    if (i < len)
        sum += (uint32_t)buf[i] << 8;
    // One fold can carry again, hence the loop: 0x1ffff becomes 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return htons((uint16_t)~sum);
}

void icmp_build_request(unsigned char pkt[ICMP_PKT_SIZE], uint16_t id, uint16_t seq, long sec, long usec)
{
    // The checksum field has to be zero while the sum is taken, and the padding has to be defined
    // since it is summed and sent.
    memset(pkt, 0, ICMP_PKT_SIZE);
    pkt[0] = 8;
    uint16_t nid = htons(id), nseq = htons(seq);
    memcpy(pkt + 4, &nid, 2);
    memcpy(pkt + 6, &nseq, 2);
    // The send time comes back in the reply to this process only: machine order.
    int32_t t[2] = {(int32_t)sec, (int32_t)usec};
    memcpy(pkt + 8, t, sizeof t);
    // Must stay the last step: the sum covers the identifier, the sequence and the send time, so a
    // field changed after it would make the packet invalid.
    uint16_t ck = icmp_cksum(pkt, ICMP_PKT_SIZE);
    memcpy(pkt + 2, &ck, 2);
}

int icmp_check_reply(const unsigned char *buf, size_t len, uint16_t id, icmp_reply_t *out)
{
    if (!buf || len < 20)
        return ICMP_REPLY_FOREIGN;
    // The low four bits of the first byte give the IP header length in 32-bit words: 0x45 means 5
    // * 4 = 20 bytes, so the datagram then needs at least 36.
    size_t hlen = (size_t)(buf[0] & 0x0f) * 4;
    // An IP header shorter than its minimum, or an ICMP part that cannot hold
    // the header and the send time, is not a reply of ours.
    if (hlen < 20 || len < hlen + 16)
        return ICMP_REPLY_FOREIGN;
    const unsigned char *icmp = buf + hlen;
    uint16_t nid;
    memcpy(&nid, icmp + 4, 2);
    if (ntohs(nid) != id)
        return ICMP_REPLY_FOREIGN;
    icmp_reply_t r{};
    r.type = icmp[0];
    uint16_t nseq;
    memcpy(&nseq, icmp + 6, 2);
    r.seq = ntohs(nseq);
    r.ttl = buf[8];
    r.icmp_len = (int)(len - hlen);
    // Mirrors the two 32-bit machine-order values icmp_build_request wrote; both sides must change
    // together. memcpy is used because the header length decides where they lie.
    int32_t t[2];
    memcpy(t, icmp + 8, sizeof t);
    r.sec = t[0];
    r.usec = t[1];
    // Filled for OURS and OTHER alike, but left untouched on FOREIGN, so a caller must look at the
    // result before reading it.
    if (out)
        *out = r;
    return r.type == 0 ? ICMP_REPLY_OURS : ICMP_REPLY_OTHER;
}

long icmp_trip_tenths(const icmp_reply_t *r, long now_sec, long now_usec)
{
    // Sent at 10 s 999500 us and received at 11 s 700 us: 1000000 - 998800 = 1200 us, which gives
    // 12 tenths, printed as 1.2 ms.
    int64_t us = ((int64_t)now_sec - r->sec) * 1000000 + ((int64_t)now_usec - r->usec);
    if (us < 0)
        return 0;
    // More than a day is no round trip of ours: shown as that at most.
    const int64_t day_tenths = 864000000;
    int64_t tenths = lldiv(us, 100).quot;  // the C library's 64-bit division
    return tenths > day_tenths ? (long)day_tenths : (long)tenths;
}

int ping_intf_is_valid(const char *name)
{
    // A leading '-' is refused so that `route` cannot take the name for an option.
    if (!name || !name[0] || name[0] == '-')
        return 0;
    size_t n = 0;
    for (const char *p = name; *p; p++, n++) {
        char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_' || c == ':'))
            return 0;
    }
    return n <= 15;
}

namespace {

// Sequence counter and received-sequence table of this process.
uint16_t g_seq;
unsigned char g_rcvd[ICMP_SEQ_BITS / 8];

// The bit of sequence 1030 is 1030 % 1024 = 6, so byte 0, bit 6. Sequence 6 has the same bit,
// which is why send_ping clears it before each use.
int seq_bit(uint16_t seq) { return g_rcvd[(seq % ICMP_SEQ_BITS) / 8] >> (seq % 8) & 1; }
void seq_set(uint16_t seq, int on)
{
    unsigned char &b = g_rcvd[(seq % ICMP_SEQ_BITS) / 8];
    b = (unsigned char)(on ? b | 1u << (seq % 8) : b & ~(1u << (seq % 8)));
}

double mono_now(void)
{
    // Monotonic time, so setting the wall clock neither stretches nor cuts short a wait.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// Sleeps s seconds unless the probe is told to stop.
void nap(double s)
{
    // Sleeps towards a fixed end: a signal cuts nanosleep short, the loop looks at g_ping_stop
    // again and then sleeps only what is left.
    double end = mono_now() + s;
    while (!g_ping_stop) {
        double left = end - mono_now();
        if (left <= 0)
            break;
        struct timespec ts = {(time_t)left, (long)((left - (double)(time_t)left) * 1e9)};
        nanosleep(&ts, nullptr);
    }
}

// A verbose or duplicate line: standard output, or the console while the
// debug flag file exists.
void ping_print(const char *text)
{
    if (lib3g_debug_on(LIB3G_DEBUG_3G)) {
        int fd = lib3g_console_fd();
        if (fd >= 0 && write(fd, text, strlen(text)) < 0)
            return;
        return;
    }
    fputs(text, stdout);
    fflush(stdout);
}

int create_icmp_socket(const char *intf)
{
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) {
        if (errno == EPERM)
            DBG3G("Not allow to create socket");
        return -1;
    }
    if (intf && intf[0] &&
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, intf, (socklen_t)strlen(intf) + 1) < 0) {
        DBG3G("can not bind to %s: %s", intf, strerror(errno));
        close(fd);
        return -1;
    }
    // Comes after the socket and the bind because opening a raw socket needs privilege; from here
    // on the effective user is the real one. A failure is only logged.
    if (setuid(getuid()) < 0)
        DBG3G("setuid: %s", strerror(errno));
    int on = 1, rcvbuf = 49152;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    return fd;
}

// "route add|delete -net <addr> netmask 255.255.255.255 dev <intf> gw <hop>",
// as an argument vector, output discarded.
void host_route(const char *verb, const char *addr, const char *intf, const char *hop)
{
    const char *argv[] = {"route", verb, "-net", addr, "netmask", "255.255.255.255",
                          "dev", intf, "gw", hop, nullptr};
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int pid = lib3g_spawn(argv, null_fd, 1);
    if (null_fd >= 0)
        close(null_fd);
    // The result is only logged: the probe goes ahead even when the route could not be set.
    int r = pid < 0 ? -1 : lib3g_wait(pid);
    DBG3G("route %s %s dev %s gw %s: %d", verb, addr, intf, hop, r);
}

int send_ping(int fd, const struct sockaddr_in *to, uint16_t id)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    unsigned char pkt[ICMP_PKT_SIZE];
    uint16_t seq = g_seq++;
    seq_set(seq, 0);
    icmp_build_request(pkt, id, seq, (long)tv.tv_sec, (long)tv.tv_usec);
    ssize_t n = sendto(fd, pkt, sizeof pkt, 0, (const struct sockaddr *)to, sizeof *to);
    if (n != (ssize_t)sizeof pkt) {
        DBG3G("sendto: %s", n < 0 ? strerror(errno) : "short");
        return -1;
    }
    return 0;
}

// Waits up to timeout seconds for our echo reply. 1 got it, 0 not.
int wait_reply(int fd, uint16_t id, int timeout, int verbose)
{
    // The deadline is fixed once, so a stream of foreign datagrams cannot prolong the wait; each
    // pass gives select only the time left.
    double end = mono_now() + timeout;
    for (;;) {
        if (g_ping_stop)
            return 0;
        double left = end - mono_now();
        if (left <= 0)
            return 0;
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        struct timeval tv = {(time_t)left, (suseconds_t)((left - (double)(time_t)left) * 1e6)};
        int s = select(fd + 1, &rd, nullptr, nullptr, &tv);
        if (s < 0 && errno == EINTR)
            continue;
        if (s <= 0)
            return 0;
        // Raw sockets deliver the IP header too: a plain reply to our request is 20 + 64 = 84
        // bytes.
        unsigned char buf[256];
        struct sockaddr_in from;
        socklen_t flen = sizeof from;
        ssize_t n;
        do {
            n = recvfrom(fd, buf, sizeof buf, 0, (struct sockaddr *)&from, &flen);
        } while (n < 0 && errno == EINTR && !g_ping_stop);
        if (n < 0)
            return 0;
        icmp_reply_t r;
        int kind = icmp_check_reply(buf, (size_t)n, id, &r);
        if (kind == ICMP_REPLY_FOREIGN)
            continue;  // another prober's reply, or our own request seen on the way out
        if (kind == ICMP_REPLY_OTHER) {
            DBG3G("Warning: Got ICMP %d ", r.type);
            return 0;
        }
        struct timeval now;
        gettimeofday(&now, nullptr);
        long trip = icmp_trip_tenths(&r, (long)now.tv_sec, (long)now.tv_usec);
        // Read before it is set: the first reply to a sequence finds 0, a second one finds 1 and
        // is marked. The sequence need not be that of the latest request, so a late reply to an
        // earlier one also counts as an answer.
        int dup = seq_bit(r.seq);
        seq_set(r.seq, 1);
        char line[160] = "";
        if (verbose) {
            char ip[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
            lib3g_fmt(line, sizeof line, "%d data bytes from %s: icmp_seq=%u ttl=%d time=%ld.%ld ms",
                      r.icmp_len - 8, ip, (unsigned)r.seq, r.ttl, trip / 10, trip % 10);
        }
        if (dup)
            lib3g_fmt_append(line, sizeof line, " (DUP!)");
        if (verbose || dup) {
            lib3g_fmt_append(line, sizeof line, "\n");
            ping_print(line);
        }
        return 1;
    }
}

// A two-character decimal option; at least 1.
int small_opt(char **argv, const char *key, int dflt)
{
    char v[3];
    if (!cdmg_get_arg(argv, key, v, sizeof v) || !v[0])
        return dflt;
    // Zero or text without digits also becomes 1, so a "--timeout=0" from the check task waits one
    // second.
    int n = atoi(v);
    return n < 1 ? 1 : n;
}

}  // namespace

// Returns 0 when a reply came, -1 when none did and -2 when the probe could not be made (bad
// address, no socket). The check task relies on the difference: after -2 it waits a period itself,
// after -1 it probes again at once because the attempts here have already taken their time.
static int ping_run(char **argv)
{
    int outside = !cdmg_is_on_daemon();
    char addr[32], intf[32], hop[24];
    if (!cdmg_get_arg(argv, "addr", addr, sizeof addr) || !addr[0]) {
        printf("No address\n");
        fflush(stdout);
        return -2;
    }
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    if (inet_pton(AF_INET, addr, &to.sin_addr) != 1) {
        printf("Addr Error\n");
        fflush(stdout);
        return -2;
    }
    int timeout = small_opt(argv, "timeout", 1);
    int times = small_opt(argv, "times", 3);
    int period = small_opt(argv, "period", 1);
    cdmg_get_arg(argv, "intf", intf, sizeof intf);
    cdmg_get_arg(argv, "nexthop", hop, sizeof hop);
    int verbose = cdmg_get_arg(argv, "v", nullptr, 0);
    // The low 16 bits of the pid, the width of the ICMP field: pid 70000 gives 4464.
    uint16_t id = (uint16_t)(getpid() & 0xffff);

    int fd = create_icmp_socket(intf);
    if (fd < 0) {
        printf("Can not create  socket");
        fflush(stdout);
        return -2;
    }
    // A host route through the next hop for links other than PPP. The
    // interface and the next hop come from the upper module: both must be
    // plain values before they reach `route`.
    struct in_addr hop_addr;
    int route = intf[0] && !strstr(intf, "ppp") && hop[0];
    if (route && (!ping_intf_is_valid(intf) || inet_pton(AF_INET, hop, &hop_addr) != 1)) {
        DBG3G("no host route: bad interface or next hop");
        route = 0;
    }
    if (route)
        host_route("add", addr, intf, hop);

    int ok = 0;
    for (int i = 0; i < times && !g_ping_stop; i++) {
        double start = mono_now();
        if (verbose) {
            printf("Start at:%d for No.%d\n", (int)time(nullptr), i);
            fflush(stdout);
        }
        if (send_ping(fd, &to, id) == 0 && wait_reply(fd, id, timeout, verbose)) {
            if (outside) {
                printf("OK at  No.%d time\n", i);
                fflush(stdout);
            }
            ok = 1;
            break;
        }
        // Whole seconds, rounded down: with a period of 5, a wait of 2 s leaves 3 to sleep. A
        // failed send takes almost no time and so sleeps the full period. The last failed attempt
        // sleeps too, which paces the check task's next probe.
        int pass = (int)(mono_now() - start);
        int need = period > pass ? period - pass : 0;
        if (verbose) {
            printf("End at %d, pass:%d, need to sleep:%d\n", (int)time(nullptr), pass, need);
            fflush(stdout);
        }
        nap(need);
    }
    if (!ok && outside) {
        printf("Fail try %d time(s)\n", times);
        fflush(stdout);
    }
    // Reached on success, failure and stop alike, since SIGTERM in the check task only sets a
    // flag; leaving the loop with a return would leave the host route behind.
    close(fd);
    if (route)
        host_route("delete", addr, intf, hop);
    return ok ? 0 : -1;
}

CDMG_HANDLER(ping)
{
    (void)reply; (void)rsize;
    char *got = nullptr;
    int glen = 0;
    int r = __cdmg_fork(argc, argv, 0, &got, &glen, is_get);
    // Freed before the result is looked at, so no path leaks it.
    free(got);
    if (r != CDMG_FORK_LOCAL && r != CDMG_FORK_DAEMON)
        return 0;
    return ping_run(argv);
}
