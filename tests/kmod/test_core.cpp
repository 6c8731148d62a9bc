// Unit tests of the hostsieve core, built in user space over kmod/user/kstub.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include "hostsieve_core.h"
#include "user/kstub.h"
}

namespace {

constexpr unsigned kAccept = NF_ACCEPT;
constexpr unsigned kDrop = NF_DROP;

// 2023-11-13 00:00:00 UTC, a Monday.
constexpr unsigned long kMonday = 1699833600UL;
constexpr unsigned long kDay = 86400;

// Builds a rule message the way a caller of the option interface would send it. The default
// schedule "-1" makes a rule active whatever its days and window, so a test that cares about those
// must pass another text, usually "".
urlfilter_msg Msg(int32_t port, const std::string &url, const std::string &sched = "-1",
                  uint32_t start = 0, uint32_t end = 1439, uint32_t days = 0x7f) {
  urlfilter_msg m;
  // The clearing also ends the texts: a url or sched shorter than its 128-byte field is followed
  // by NULs. A text that fills its field gets no terminator.
  std::memset(&m, 0, sizeof(m));
  m.port = port;
  std::memcpy(m.url, url.data(), std::min(url.size(), sizeof(m.url)));
  std::memcpy(m.sched, sched.data(), std::min(sched.size(), sizeof(m.sched)));
  m.start = start;
  m.end = end;
  m.days = days;
  return m;
}

// The length goes through unchecked, so a test can claim a size other than that of the object
// behind arg.
int Set(int opt, const void *arg, unsigned len) { return nf_ip_urlfilter_set(nullptr, opt, arg, len); }
int Add(const urlfilter_msg &m) { return Set(URLFILTER_SO_ADD, &m, sizeof(m)); }
int Del(const urlfilter_msg &m) { return Set(URLFILTER_SO_DEL, &m, sizeof(m)); }
int Mode(int32_t mode) { return Set(URLFILTER_SO_MODE, &mode, sizeof(mode)); }

// Describes one packet by what differs from a plain TCP segment to port 80. The three overrides
// change only the header field and not the real layout, so a header can be made to lie about its
// packet; -1 keeps the true value, and 0 counts as an override.
struct PacketShape {
  uint8_t proto = 6;
  uint16_t dport = 80;
  std::string payload;
  unsigned ip_opts = 0;   // extra 32-bit words of IP options
  unsigned tcp_opts = 0;  // extra 32-bit words of TCP options
  std::string trailer;    // bytes after the IP total length (link padding)
  int ihl = -1;           // override of the IP header length field
  int doff = -1;          // override of the TCP data offset field
  int total = -1;         // override of the IP total length field
};

// An IPv4 packet as the hook sees it.
std::vector<unsigned char> Packet(const PacketShape &s) {
  // Both lengths are in bytes: ip_opts = 2 gives 28 and tcp_opts = 3 gives 32. The transport
  // header has the TCP layout even when proto says UDP or ICMP.
  const unsigned iphl = 20 + 4 * s.ip_opts, l4hl = 20 + 4 * s.tcp_opts;
  std::vector<unsigned char> p(iphl + l4hl, 0);
  p.insert(p.end(), s.payload.begin(), s.payload.end());
  // Must be taken before the trailer is appended, so that the padding lies beyond the IP total
  // length yet still inside the buffer.
  const unsigned total = s.total >= 0 ? unsigned(s.total) : unsigned(p.size());
  p.insert(p.end(), s.trailer.begin(), s.trailer.end());
  // Version 4 goes in the high half and the header length in 32-bit words in the low half: 20
  // bytes give 0x45, 28 bytes give 0x47.
  p[0] = uint8_t(0x40 | (s.ihl >= 0 ? s.ihl : int(iphl / 4)));
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[8] = 64;
  p[9] = s.proto;
  // Placed by the real header length, even when ihl is overridden.
  p[iphl + 2] = uint8_t(s.dport >> 8);
  p[iphl + 3] = uint8_t(s.dport);
  // The TCP data offset is counted in words in the high half of the byte: 20 bytes give 0x50, an
  // override of 15 gives 0xf0.
  p[iphl + 12] = uint8_t((s.doff >= 0 ? s.doff : int(l4hl / 4)) << 4);
  return p;
}

// The length handed over includes any trailer, so the decision has to rely on the IP total length
// to leave the padding out.
unsigned Decide(const std::vector<unsigned char> &p) {
  return urlfilter_decide(p.data(), unsigned(p.size()));
}

// Copies the urls in list order, so the result stays valid after rules are deleted.
std::vector<std::string> Urls() {
  std::vector<std::string> v;
  for (const urlfilter_rule *r = urlfilter_rules(); r; r = r->next) v.push_back(r->url);
  return v;
}

// Fixture for tests that use the rule list, the mode or the stub kernel. These are globals shared
// by all tests, so each test starts from a reset and ends with the stub's counters checked.
class Core : public ::testing::Test {
 protected:
  void SetUp() override {
    kstub_reset();
    urlfilter_reset();
    // Monday 12:00 UTC. Decision cases rely on it: a 13:00-14:00 window is closed, and days 0x7e
    // lacks Monday's bit 0x01.
    kstub.now = kMonday + 12 * 3600;
  }
  // Every test leaves the lock free, never slept or logged under it, and
  // frees all.
  void TearDown() override {
    EXPECT_EQ(kstub.locks_held, 0);
    EXPECT_EQ(kstub.lock_faults, 0);
    EXPECT_EQ(kstub.sleeps_locked, 0);
    EXPECT_EQ(kstub.logs_locked, 0);
    // Rules a test left behind still own memory, so the flush has to come before the allocation
    // count is compared with 0. The lock counters above are read earlier and therefore cover the
    // test body, not this flush.
    urlfilter_flush();
    EXPECT_EQ(kstub.allocs, 0);
  }
};

// Contains both "index" and "html", so two different rules can match it.
const std::string kGet = "GET /index.html HTTP/1.1\r\nHost: example\r\n\r\n";
// Contains "html" but not "index": a request that the usual rule misses.
const std::string kGetOther = "GET /other.html HTTP/1.1\r\nHost: example\r\n\r\n";
const std::string kPost = "POST /form HTTP/1.1\r\nContent-Length: 0\r\n\r\n";

// ------------------------------------------------------------ decision

struct DecisionCase {
  const char *name;
  // 0 drops requests that match a rule, 1 drops requests that match none as long as the list is
  // not empty, -1 passes everything.
  int mode;
  // Added in this order before the mode is set.
  std::vector<urlfilter_msg> rules;
  PacketShape pkt;
  unsigned want;
};

// Takes the reset and the closing checks from Core, so each table row runs on its own empty list.
class Decision : public Core, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(Decision, Verdict) {
  const DecisionCase &c = GetParam();
  for (const auto &r : c.rules) ASSERT_EQ(Add(r), 0);
  ASSERT_EQ(Mode(c.mode), 0);
  EXPECT_EQ(Decide(Packet(c.pkt)), c.want);
}

PacketShape Tcp(uint16_t port, std::string payload) {
  PacketShape s;
  s.dport = port;
  s.payload = std::move(payload);
  return s;
}

// Works on a copy and returns it. The plain function pointer means that only lambdas without
// captures fit.
PacketShape With(PacketShape s, void (*f)(PacketShape &)) {
  f(s);
  return s;
}

const std::vector<urlfilter_msg> kIndex = {Msg(80, "index")};

// Some rows need their numbers. TotalCutsPayload claims 48 bytes, 40 of headers and 8 of payload,
// which leaves "GET /ind" and no match. DoffBeyondPacketPasses claims a 60-byte TCP header, ending
// at byte 80 of a 45-byte packet. SchedNeverSkippedWhite drops because a "-2" rule matches nothing
// but still makes the list non-empty, unlike WhiteEmptyListPasses. The last argument turns the row
// name into the test name, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Steps, Decision,
    ::testing::Values(
        DecisionCase{"BlackDropsMatch", 0, kIndex, Tcp(80, kGet), kDrop},
        DecisionCase{"BlackPassesOther", 0, kIndex, Tcp(80, kGetOther), kAccept},
        DecisionCase{"WhitePassesMatch", 1, kIndex, Tcp(80, kGet), kAccept},
        DecisionCase{"WhiteDropsOther", 1, kIndex, Tcp(80, kGetOther), kDrop},
        DecisionCase{"OffPassesMatch", -1, kIndex, Tcp(80, kGet), kAccept},
        DecisionCase{"OffPassesOther", -1, kIndex, Tcp(80, kGetOther), kAccept},
        DecisionCase{"WhiteEmptyListPasses", 1, {}, Tcp(80, kGetOther), kAccept},
        DecisionCase{"WhiteDropsPostAnyPort", 1, kIndex, Tcp(8080, kPost), kDrop},
        DecisionCase{"BlackDropsPostMatch", 0, {Msg(80, "form")}, Tcp(80, kPost), kDrop},
        DecisionCase{"WhitePassesNoRequest", 1, kIndex,
                     Tcp(443, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)), kAccept},
        DecisionCase{"WhitePassesLowerCaseGet", 1, kIndex, Tcp(80, "get /x http/1.0\r\n"), kAccept},
        DecisionCase{"WhitePassesPureAck", 1, kIndex, Tcp(80, ""), kAccept},
        DecisionCase{"WhitePassesUdp", 1, kIndex, With(Tcp(80, kGetOther), [](PacketShape &s) { s.proto = 17; }), kAccept},
        DecisionCase{"WhitePassesIcmp", 1, kIndex, With(Tcp(0, "GET"), [](PacketShape &s) { s.proto = 1; }), kAccept},
        DecisionCase{"GetAnywhereInPayload", 1, kIndex, Tcp(80, "xxxxGETyyyy"), kDrop},
        DecisionCase{"PostAnywhereInPayload", 1, kIndex, Tcp(80, "body...POST"), kDrop},
        DecisionCase{"GetOnlyInLinkPadding", 1, kIndex,
                     With(Tcp(80, "xxxxGE"), [](PacketShape &s) { s.trailer = "T /index"; }), kAccept},
        DecisionCase{"UrlOnlyInLinkPadding", 0, kIndex,
                     With(Tcp(80, "GET /ind"), [](PacketShape &s) { s.trailer = "ex.html"; }), kAccept},
        DecisionCase{"UrlAtPayloadEnd", 0, kIndex, Tcp(80, "GET /index"), kDrop},
        DecisionCase{"PortZeroWhiteDrops", 1, kIndex, Tcp(0, kGet), kDrop},
        DecisionCase{"PortZeroBlackPassesEvenWithRule", 0, {Msg(0, "index")}, Tcp(0, kGet), kAccept},
        DecisionCase{"RulePortMustEqual", 0, kIndex, Tcp(8080, kGet), kAccept},
        DecisionCase{"SchedNeverSkippedBlack", 0, {Msg(80, "index", "-2")}, Tcp(80, kGet), kAccept},
        DecisionCase{"SchedNeverSkippedWhite", 1, {Msg(80, "index", "-2")}, Tcp(80, kGet), kDrop},
        DecisionCase{"EmptySchedAllDayMatches", 0, {Msg(80, "index", "", 0, 1439, 0x7f)}, Tcp(80, kGet), kDrop},
        DecisionCase{"WindowOutsideNoMatch", 0, {Msg(80, "index", "", 13 * 60, 14 * 60, 0x7f)}, Tcp(80, kGet), kAccept},
        DecisionCase{"WrongDayNoMatch", 0, {Msg(80, "index", "", 0, 1439, 0x7e)}, Tcp(80, kGet), kAccept},
        DecisionCase{"LaterRuleMatches", 0, {Msg(80, "nothere"), Msg(80, "index", "-2"), Msg(80, "html")},
                     Tcp(80, kGet), kDrop},
        DecisionCase{"HeaderOptionsSkipped", 0, kIndex,
                     With(Tcp(80, kGet), [](PacketShape &s) { s.ip_opts = 2; s.tcp_opts = 3; }), kDrop},
        DecisionCase{"IhlBelowMinimumPasses", 1, kIndex, With(Tcp(80, kGet), [](PacketShape &s) { s.ihl = 4; }), kAccept},
        DecisionCase{"DoffBelowMinimumPasses", 1, kIndex, With(Tcp(80, kGet), [](PacketShape &s) { s.doff = 2; }), kAccept},
        DecisionCase{"DoffBeyondPacketPasses", 1, kIndex, With(Tcp(80, "GET /"), [](PacketShape &s) { s.doff = 15; }), kAccept},
        DecisionCase{"TotalBeyondBufferIsClamped", 0, kIndex,
                     With(Tcp(80, kGet), [](PacketShape &s) { s.total = 60000; }), kDrop},
        DecisionCase{"TotalCutsPayload", 0, kIndex,
                     With(Tcp(80, kGet), [](PacketShape &s) { s.total = 40 + 8; }), kAccept}),
    [](const auto &info) { return std::string(info.param.name); });

// Both rules match the request; the line must name the one added first.
TEST_F(Core, BlackDropLogsFirstMatchingRule) {
  ASSERT_EQ(Add(Msg(80, "index")), 0);
  ASSERT_EQ(Add(Msg(80, "html")), 0);
  ASSERT_EQ(Mode(0), 0);
  // Setting the mode writes a log line of its own, so the log is cleared before the part that is
  // compared.
  kstub.log[0] = '\0';
  EXPECT_EQ(Decide(Packet(Tcp(80, kGet))), kDrop);
  EXPECT_STREQ(kstub.log, "find out and mode is black, drop it. port=80, url=index.\n");
}

// A LAN host cannot flood the log: 10 drop lines in 5 s at most, then the
// count of those left out with the next one written.
TEST_F(Core, DropLinesAreRateLimited) {
  ASSERT_EQ(Add(Msg(80, "index")), 0);
  ASSERT_EQ(Mode(0), 0);
  kstub.log[0] = '\0';
  const std::string line = "find out and mode is black, drop it. port=80, url=index.\n";
  std::string want;
  // All 25 packets are dropped, but only the first 10 are logged, which leaves 15 uncounted in the
  // log so far.
  for (int i = 0; i < 25; i++) {
    EXPECT_EQ(Decide(Packet(Tcp(80, kGet))), kDrop);
    if (i < 10)
      want += line;
  }
  // Four seconds on, the 5-second span is still running, so this drop is the 16th left out.
  kstub.now += 4;
  EXPECT_EQ(Decide(Packet(Tcp(80, kGet))), kDrop);
  EXPECT_EQ(std::string(kstub.log), want);
  // Five seconds after the first line a new span begins: the count of 16 is written first, then
  // the line for this drop.
  kstub.now += 1;
  EXPECT_EQ(Decide(Packet(Tcp(80, kGet))), kDrop);
  EXPECT_EQ(std::string(kstub.log), want + "hostsieve: 16 drop lines left out\n" + line);
  EXPECT_EQ(kstub.logs_locked, 0);
}

TEST_F(Core, PassesAndWhiteDropsAreNotLogged) {
  ASSERT_EQ(Add(Msg(80, "index")), 0);
  ASSERT_EQ(Mode(1), 0);
  kstub.log[0] = '\0';
  EXPECT_EQ(Decide(Packet(Tcp(80, kGet))), kAccept);
  EXPECT_EQ(Decide(Packet(Tcp(80, kGetOther))), kDrop);
  EXPECT_STREQ(kstub.log, "");
}

// White mode with a request that no rule matches would drop the full packet, so an accept here can
// only come from the cut length.
TEST_F(Core, ShortBuffersPass) {
  ASSERT_EQ(Add(Msg(80, "index")), 0);
  ASSERT_EQ(Mode(1), 0);
  const auto p = Packet(Tcp(80, kGetOther));
  // 0 to 19 bytes cut the IP header, 20 leaves no TCP header, 39 is one byte short of it, and 40
  // holds both headers with an empty payload. The total length field still gives the full size
  // each time.
  for (unsigned len : {0u, 10u, 19u, 20u, 39u, 40u})
    EXPECT_EQ(urlfilter_decide(p.data(), len), kAccept) << len;
}

// ------------------------------------------------------------ schedule

struct SchedCase {
  const char *sched;  // nullptr: absent
  // start and end are minutes of the day, both included: 545 is 09:05. In days, Monday is 0x01 and
  // Saturday 0x20.
  uint32_t start, end, days;
  // wday counts from Sunday as 0.
  unsigned wday, hour, min;
  bool active;
};

class Schedule : public Core, public ::testing::WithParamInterface<SchedCase> {};

// Calls the schedule check directly with a given time, so neither the stub clock nor the rule list
// plays a part.
TEST_P(Schedule, Active) {
  const SchedCase &c = GetParam();
  // Lives on the stack and is not put on the list, so the flush in TearDown does not try to free
  // it or its literal schedule text.
  urlfilter_rule r{};
  r.sched = const_cast<char *>(c.sched);
  r.start = c.start;
  r.end = c.end;
  r.days = c.days;
  const urlfilter_tm tm{c.wday, c.hour, c.min};
  EXPECT_EQ(urlfilter_rule_active(&r, &tm) != 0, c.active)
      << (c.sched ? c.sched : "(absent)") << " " << c.start << "-" << c.end << " days " << c.days
      << " at wday " << c.wday << " " << c.hour << ":" << c.min;
}

// For Monday to Saturday the day bit is 1 << (wday - 1), so 0x20 fits wday 6 and not 5. The "-10"
// row shows that the special texts are compared whole and not by prefix. In the one-hour rows
// 550-560 is 09:10-09:20, so 09:15 (555) is inside and 09:21 (561) is outside.
INSTANTIATE_TEST_SUITE_P(
    Rules, Schedule,
    ::testing::Values(
        // "-1" and "-2" ignore days and window.
        SchedCase{"-1", 600, 500, 0, 0, 3, 0, true}, SchedCase{"-2", 0, 1439, 0x7f, 1, 12, 0, false},
        // Any other text, or none, means days and window.
        SchedCase{"", 0, 1439, 0x7f, 0, 0, 0, true}, SchedCase{"", 0, 1439, 0x7f, 6, 23, 59, true},
        SchedCase{nullptr, 0, 1439, 0x7f, 3, 12, 0, true}, SchedCase{"weekdays", 0, 1439, 0x1f, 6, 12, 0, false},
        SchedCase{"-10", 0, 1439, 0x7f, 3, 12, 0, true},
        // Sunday needs days >= 0x40; Monday..Saturday their own bit.
        SchedCase{"", 0, 1439, 0x3f, 0, 12, 0, false}, SchedCase{"", 0, 1439, 0x40, 0, 12, 0, true},
        SchedCase{"", 0, 1439, 0x80, 0, 12, 0, true}, SchedCase{"", 0, 1439, 0x40, 1, 12, 0, false},
        SchedCase{"", 0, 1439, 0x01, 1, 12, 0, true}, SchedCase{"", 0, 1439, 0x20, 6, 12, 0, true},
        SchedCase{"", 0, 1439, 0x20, 5, 12, 0, false},
        // Window edges, 09:05-17:30 inclusive.
        SchedCase{"", 545, 1050, 0x7f, 2, 8, 59, false}, SchedCase{"", 545, 1050, 0x7f, 2, 9, 4, false},
        SchedCase{"", 545, 1050, 0x7f, 2, 9, 5, true}, SchedCase{"", 545, 1050, 0x7f, 2, 12, 0, true},
        SchedCase{"", 545, 1050, 0x7f, 2, 17, 30, true}, SchedCase{"", 545, 1050, 0x7f, 2, 17, 31, false},
        SchedCase{"", 545, 1050, 0x7f, 2, 18, 0, false},
        // Within one hour.
        SchedCase{"", 550, 560, 0x7f, 2, 9, 15, true}, SchedCase{"", 550, 560, 0x7f, 2, 9, 21, false},
        // No wrap over midnight: 22:00-06:00 never matches, nor does a reversed hour.
        SchedCase{"", 1320, 360, 0x7f, 2, 23, 0, false}, SchedCase{"", 1320, 360, 0x7f, 2, 3, 0, false},
        SchedCase{"", 1320, 360, 0x7f, 2, 22, 0, false}, SchedCase{"", 560, 550, 0x7f, 2, 9, 15, false}));

struct ClockCase {
  unsigned long secs;
  // Minutes to subtract from UTC, so zones east of it are negative: 22:13 with -120 becomes 00:13
  // on the next day.
  int minuteswest;
  unsigned wday, hour, min;
};

TEST(LocalTime, FromSecondsAndZone) {
  const ClockCase cases[] = {
      {0, 0, 4, 0, 0},                          // the epoch was a Thursday
      {1700000000UL, 0, 2, 22, 13},             // Tue 22:13:20 UTC
      {1700000000UL, -60, 2, 23, 13},           // UTC+1
      {1700000000UL, -120, 3, 0, 13},           // UTC+2: already Wednesday
      {1700000000UL, 23 * 60, 1, 23, 13},       // UTC-23: still Monday
      {kMonday + 6 * kDay + 5 * 3600, 0, 0, 5, 0},  // Sunday 05:00
  };
  for (const auto &c : cases) {
    urlfilter_tm tm{};
    urlfilter_localtime(c.secs, c.minuteswest, &tm);
    EXPECT_EQ(tm.wday, c.wday) << c.secs << " " << c.minuteswest;
    EXPECT_EQ(tm.hour, c.hour) << c.secs << " " << c.minuteswest;
    EXPECT_EQ(tm.min, c.min) << c.secs << " " << c.minuteswest;
  }
}

TEST_F(Core, DecisionUsesKernelClockAndZone) {
  // The empty schedule text is needed here; with the default "-1" the days and the window would be
  // ignored.
  ASSERT_EQ(Add(Msg(80, "index", "", 9 * 60, 10 * 60, 0x40)), 0);  // Sundays 09:00-10:00
  ASSERT_EQ(Mode(0), 0);
  const auto p = Packet(Tcp(80, kGet));
  kstub.now = kMonday + 6 * kDay + 9 * 3600 + 30 * 60;  // Sunday 09:30 UTC
  EXPECT_EQ(Decide(p), kDrop);
  kstub.minuteswest = 60;  // local 08:30
  EXPECT_EQ(Decide(p), kAccept);
  // 09:30 plus 30 minutes is 600, exactly the end of the window, which still counts as inside.
  kstub.minuteswest = -30;  // local 10:00
  EXPECT_EQ(Decide(p), kDrop);
  // Local time is still 10:00, so only the day bit can change the verdict.
  kstub.now += kDay;  // Monday
  EXPECT_EQ(Decide(p), kAccept);
}

// ------------------------------------------------------------ options

struct OptCase {
  const char *name;
  int opt;
  // Claimed length; the message behind it is always a full 272-byte one.
  unsigned len;
  bool cap;
  // Called for every row, so it must not be null; rows without a change use NoEdit.
  void (*edit)(urlfilter_msg &);  // applied to a valid rule message
  int want;
};

void NoEdit(urlfilter_msg &) {}

// The rows share one list and run in order; "add port 0" leaves a rule that TearDown frees. The
// last row expects -EPERM for an unknown option, so the capability is checked before the option
// number. The mode row likewise sends the message's first four bytes, the port 80, and must fail
// on the capability rather than on the value.
TEST_F(Core, OptionResults) {
  const OptCase cases[] = {
      {"add", URLFILTER_SO_ADD, 272, true, NoEdit, 0},
      {"delete", URLFILTER_SO_DEL, 272, true, NoEdit, 0},
      {"add 271 bytes", URLFILTER_SO_ADD, 271, true, NoEdit, -EFAULT},
      {"add 273 bytes", URLFILTER_SO_ADD, 273, true, NoEdit, -EFAULT},
      {"add 0 bytes", URLFILTER_SO_ADD, 0, true, NoEdit, -EFAULT},
      {"delete 271 bytes", URLFILTER_SO_DEL, 271, true, NoEdit, -EFAULT},
      {"add negative port", URLFILTER_SO_ADD, 272, true, [](urlfilter_msg &m) { m.port = -1; }, -EFAULT},
      {"delete negative port", URLFILTER_SO_DEL, 272, true, [](urlfilter_msg &m) { m.port = -80; }, -EFAULT},
      {"add empty url", URLFILTER_SO_ADD, 272, true, [](urlfilter_msg &m) { m.url[0] = 0; }, -EFAULT},
      {"delete empty url", URLFILTER_SO_DEL, 272, true, [](urlfilter_msg &m) { m.url[0] = 0; }, -EFAULT},
      {"add port 0", URLFILTER_SO_ADD, 272, true, [](urlfilter_msg &m) { m.port = 0; }, 0},
      {"option 84", 84, 272, true, NoEdit, -EINVAL},
      {"option 88", 88, 4, true, NoEdit, -EINVAL},
      {"add without capability", URLFILTER_SO_ADD, 272, false, NoEdit, -EPERM},
      {"delete without capability", URLFILTER_SO_DEL, 272, false, NoEdit, -EPERM},
      {"mode without capability", URLFILTER_SO_MODE, 4, false, NoEdit, -EPERM},
      {"option 88 without capability", 88, 4, false, NoEdit, -EPERM},
  };
  for (const auto &c : cases) {
    // Set for every row, since a row without the capability would otherwise affect those after it.
    kstub.cap_net_admin = c.cap;
    urlfilter_msg m = Msg(80, "index");
    c.edit(m);
    EXPECT_EQ(Set(c.opt, &m, c.len), c.want) << c.name;
  }
}

// Starts from one rule and black mode, then makes calls that must all fail. The checks at the end
// would show a rule added or removed, a changed mode or a log line from any of them.
TEST_F(Core, FailedCallsChangeNothing) {
  ASSERT_EQ(Add(Msg(80, "index")), 0);
  ASSERT_EQ(Mode(0), 0);
  kstub.log[0] = '\0';

  for (int32_t bad : {2, -2, 100}) EXPECT_EQ(Mode(bad), -EFAULT) << bad;
  const int32_t one = 1;
  EXPECT_EQ(Set(URLFILTER_SO_MODE, &one, 3), -EFAULT);
  EXPECT_EQ(Set(URLFILTER_SO_MODE, &one, 8), -EFAULT);
  kstub.cap_net_admin = 0;
  EXPECT_EQ(Mode(1), -EPERM);
  EXPECT_EQ(Del(Msg(80, "index")), -EPERM);
  // The capability is given back first, so the failures that follow come from the copy and not
  // from the permission check.
  kstub.cap_net_admin = 1;
  // From here the stub fails the copy of the caller's data, although the arguments themselves are
  // valid.
  kstub.fault_copy = 1;
  EXPECT_EQ(Mode(1), -EFAULT);
  EXPECT_EQ(Add(Msg(80, "more")), -EFAULT);
  EXPECT_EQ(Del(Msg(80, "index")), -EFAULT);
  kstub.fault_copy = 0;

  EXPECT_EQ(urlfilter_mode(), 0);
  EXPECT_EQ(Urls(), std::vector<std::string>{"index"});
  EXPECT_STREQ(kstub.log, "");
}

TEST_F(Core, ModeValuesAreLogged) {
  for (int32_t m : {0, 1, -1}) {
    // The stub log grows with each message, so it is emptied for every mode to compare a single
    // line.
    kstub.log[0] = '\0';
    ASSERT_EQ(Mode(m), 0);
    EXPECT_EQ(urlfilter_mode(), m);
    EXPECT_EQ(std::string(kstub.log), "set a mode, mode=" + std::to_string(m) + "\n");
  }
}

// ------------------------------------------------------------ rule list

TEST_F(Core, AddAppendsACompleteCopy) {
  ASSERT_EQ(Add(Msg(80, "a", "-1")), 0);
  ASSERT_EQ(Add(Msg(8080, "b", "", 60, 120, 0x41)), 0);
  ASSERT_EQ(Add(Msg(80, "c", "-2")), 0);
  EXPECT_EQ(Urls(), (std::vector<std::string>{"a", "b", "c"}));
  const urlfilter_rule *b = urlfilter_rules()->next;
  EXPECT_EQ(b->port, 8080u);
  EXPECT_EQ(b->sched, nullptr);  // empty schedule is stored as absent
  EXPECT_EQ(b->start, 60u);
  EXPECT_EQ(b->end, 120u);
  EXPECT_EQ(b->days, 0x41u);
  EXPECT_STREQ(urlfilter_rules()->sched, "-1");
}

// Both fields are filled to all 128 bytes without a NUL. The stored texts keep 127, and a delete
// must cut its url in the same way or the comparison with the stored one would fail.
TEST_F(Core, TextsAreCutAt127Bytes) {
  urlfilter_msg m = Msg(80, "");
  std::memset(m.url, 'u', sizeof(m.url));
  std::memset(m.sched, 's', sizeof(m.sched));
  ASSERT_EQ(Add(m), 0);
  const urlfilter_rule *r = urlfilter_rules();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r->url), std::string(127, 'u'));
  EXPECT_EQ(std::string(r->sched), std::string(127, 's'));
  // The same unterminated message deletes it.
  ASSERT_EQ(Del(m), 0);
  EXPECT_EQ(urlfilter_rules(), nullptr);
}

TEST_F(Core, AddWithoutMemoryAddsNothing) {
  // With 3, for example, the rule and the url copy succeed and the schedule copy fails, so the
  // first two must be released again. The call still returns 0, which means a caller cannot tell
  // from the result that the rule is absent.
  for (int fail_at : {1, 2, 3, 4, 5}) {
    kstub.fail_alloc_at = fail_at;  // rule, url copy, sched copy, matcher, its build table
    // The schedule must not be empty: an empty one is stored as absent and needs no allocation,
    // which would shift the later steps.
    EXPECT_EQ(Add(Msg(80, "index", "-1")), 0) << fail_at;
    EXPECT_EQ(urlfilter_rules(), nullptr) << fail_at;
    EXPECT_EQ(kstub.allocs, 0) << fail_at;
  }
}

// Only port and url decide a match, and the url must be equal in full: "b" and "bcd" both leave
// "bc" alone.
TEST_F(Core, DeleteRemovesFirstExactMatch) {
  const struct {
    const char *name;
    urlfilter_msg del;
    std::vector<std::string> left;
  } cases[] = {
      {"first", Msg(80, "a"), {"bc", "d"}},
      {"middle", Msg(80, "bc"), {"a", "d"}},
      {"last", Msg(80, "d"), {"a", "bc"}},
      {"sched, window and days ignored", Msg(80, "bc", "other", 5, 6, 1), {"a", "d"}},
      {"url prefix", Msg(80, "b"), {"a", "bc", "d"}},
      {"url longer", Msg(80, "bcd"), {"a", "bc", "d"}},
      {"other port", Msg(81, "bc"), {"a", "bc", "d"}},
  };
  for (const auto &c : cases) {
    // Each case needs the full list a, bc, d again, since the case before may have removed a rule.
    urlfilter_flush();
    for (const char *u : {"a", "bc", "d"}) ASSERT_EQ(Add(Msg(80, u)), 0);
    // The result is 0 even when nothing matched, so only the list comparison tells whether a rule
    // went.
    EXPECT_EQ(Del(c.del), 0) << c.name;
    EXPECT_EQ(Urls(), c.left) << c.name;
  }
}

// The two equal rules differ in their schedule, which shows which one is left: "-2" belongs to the
// one added later.
TEST_F(Core, DeleteTakesOnlyTheFirstOfEqualRules) {
  ASSERT_EQ(Add(Msg(80, "dup", "-1")), 0);
  ASSERT_EQ(Add(Msg(80, "other")), 0);
  ASSERT_EQ(Add(Msg(80, "dup", "-2")), 0);
  ASSERT_EQ(Del(Msg(80, "dup")), 0);
  ASSERT_EQ(Urls(), (std::vector<std::string>{"other", "dup"}));
  EXPECT_STREQ(urlfilter_rules()->next->sched, "-2");
  ASSERT_EQ(Del(Msg(80, "dup")), 0);
  ASSERT_EQ(Del(Msg(80, "other")), 0);
  EXPECT_EQ(urlfilter_rules(), nullptr);
  EXPECT_EQ(Del(Msg(80, "other")), 0);  // nothing left: still 0
}

TEST_F(Core, FlushReleasesEverything) {
  // Odd rules carry a schedule text and even ones have none, so the flush has to release both
  // kinds.
  for (int i = 0; i < 50; i++) ASSERT_EQ(Add(Msg(80, "u" + std::to_string(i), i % 2 ? "-1" : "")), 0);
  ASSERT_EQ(Mode(1), 0);
  urlfilter_flush();
  EXPECT_EQ(urlfilter_rules(), nullptr);
  // A flush also switches filtering off, not just empties the list.
  EXPECT_EQ(urlfilter_mode(), -1);
  EXPECT_EQ(kstub.allocs, 0);
}

TEST(UrlStrdup, CopiesNonEmptyStrings) {
  // This test has no fixture, so it clears the stub's counters itself before comparing the
  // allocation count with 0.
  kstub_reset();
  EXPECT_EQ(url_strdup(nullptr), nullptr);
  // An empty text gives null just as a missing one does, so null alone does not mean that memory
  // ran out.
  EXPECT_EQ(url_strdup(""), nullptr);
  const char *src = "index.html";
  char *copy = url_strdup(src);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, src);
  EXPECT_STREQ(copy, src);
  // The copy belongs to the caller; without this the count at the end would be 1.
  kfree(copy);
  kstub.fail_alloc_at = 1;
  EXPECT_EQ(url_strdup("x"), nullptr);
  EXPECT_EQ(kstub.allocs, 0);
}

// ------------------------------------------------------------ message layout

TEST(Message, LayoutIsFixed) {
  // 4 bytes of port, two 128-byte texts and three 4-byte numbers, with no padding. Add and delete
  // accept exactly this size, so changing a field would make senders built with the old layout
  // fail or be misread.
  EXPECT_EQ(sizeof(urlfilter_msg), 272u);
  EXPECT_EQ(offsetof(urlfilter_msg, port), 0u);
  EXPECT_EQ(offsetof(urlfilter_msg, url), 4u);
  EXPECT_EQ(offsetof(urlfilter_msg, sched), 132u);
  EXPECT_EQ(offsetof(urlfilter_msg, start), 260u);
  EXPECT_EQ(offsetof(urlfilter_msg, end), 264u);
  EXPECT_EQ(offsetof(urlfilter_msg, days), 268u);
}

// ------------------------------------------------------------ search

TEST(Memmem, BoundedSearch) {
  const struct {
    const char *hay;
    // Given apart from the text because the search must go by length: "xxGET" with 4 is not found
    // although the T follows in memory, and "ab\0cd" is searched past its NUL.
    unsigned hlen;
    const char *needle;
    int at;  // -1: not found
  } cases[] = {
      {"GET /", 5, "GET", 0},   {"xxGET", 5, "GET", 2},   {"xxGET", 4, "GET", -1},
      {"GGGET", 5, "GET", 2},   {"GE", 2, "GET", -1},     {"", 0, "G", -1},
      {"abcabd", 6, "abd", 3},  {"abc", 3, "abc", 0},     {"ab\0cd", 5, "cd", 3},
  };
  // "GGGET" checks that a failed partial match moves the start on by one byte only, so that the
  // match at 2 is not skipped.
  for (const auto &c : cases) {
    auto hay = reinterpret_cast<const unsigned char *>(c.hay);
    const unsigned char *p = urlfilter_memmem(hay, c.hlen, c.needle, unsigned(std::strlen(c.needle)));
    EXPECT_EQ(p ? int(p - hay) : -1, c.at) << c.hay << " / " << c.needle << " in " << c.hlen;
  }
}

}  // namespace
