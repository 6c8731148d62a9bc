// The link check's reading of a received datagram (IP header, ICMP
// message): anything may arrive on the raw socket, and an echo reply carries
// back whatever send time its sender put there.
// Input: the probe's 16-bit identifier (big-endian), then the datagram.
#include <cstring>

#include "conncheck/icmp.h"
#include "fuzz_root.h"

using namespace fuzzsupport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    uint16_t id = (uint16_t)(data[0] << 8 | data[1]);
    // An exact-size copy, as recvfrom leaves it (at most 256 bytes).
    size_t len = size - 2 < 256 ? size - 2 : 256;
    Buf dgram(len);
    memcpy(dgram.p, data + 2, len);
    const unsigned char *buf = reinterpret_cast<const unsigned char *>(dgram.p);
    icmp_reply_t r{};
    int kind = icmp_check_reply(buf, len, id, &r);
    FUZZ_CHECK(kind == ICMP_REPLY_OURS || kind == ICMP_REPLY_FOREIGN || kind == ICMP_REPLY_OTHER);
    if (kind != ICMP_REPLY_FOREIGN) {
        FUZZ_CHECK(r.icmp_len >= 16 && (size_t)r.icmp_len <= len - 20);
        FUZZ_CHECK((kind == ICMP_REPLY_OURS) == (r.type == 0));
        // The round trip at a few clock readings, the router's boot time too.
        for (long now : {0L, 100L, 1765000000L, 2147483647L}) {
            long t = icmp_trip_tenths(&r, now, 999999);
            FUZZ_CHECK(t >= 0 && t <= 864000000L);
        }
    }
    icmp_cksum(buf, len);
    return 0;
}
