// The matcher against the per-rule search it replaces: crafted cases, a
// differential run over random rule sets and requests, and the matcher's
// life across adds and deletes that run out of memory.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include "hostsieve_core.h"
#include "hostsieve_match.h"
#include "user/kstub.h"
}

namespace {

// 2023-11-13 00:00:00 UTC, a Monday.
constexpr unsigned long kMonday = 1699833600UL;

struct Rule {
  int32_t port;
  std::string url;
  std::string sched = "-1";
  uint32_t start = 0, end = 1439, days = 0x7f;
};

urlfilter_msg ToMsg(const Rule &r) {
  urlfilter_msg m;
  std::memset(&m, 0, sizeof(m));
  m.port = r.port;
  std::memcpy(m.url, r.url.data(), std::min(r.url.size(), sizeof(m.url) - 1));
  std::memcpy(m.sched, r.sched.data(), std::min(r.sched.size(), sizeof(m.sched) - 1));
  m.start = r.start;
  m.end = r.end;
  m.days = r.days;
  return m;
}

int Add(const Rule &r) {
  urlfilter_msg m = ToMsg(r);
  return nf_ip_urlfilter_set(nullptr, URLFILTER_SO_ADD, &m, sizeof(m));
}
int Del(const Rule &r) {
  urlfilter_msg m = ToMsg(r);
  return nf_ip_urlfilter_set(nullptr, URLFILTER_SO_DEL, &m, sizeof(m));
}
int Mode(int32_t mode) { return nf_ip_urlfilter_set(nullptr, URLFILTER_SO_MODE, &mode, sizeof(mode)); }

std::vector<std::string> Urls() {
  std::vector<std::string> v;
  for (const urlfilter_rule *r = urlfilter_rules(); r; r = r->next) v.push_back(r->url);
  return v;
}

// Both searches over a payload of exactly its own size (ASan sees any read
// past it); they must name the same rule, and "any rule" must agree on
// whether there is one.
const urlfilter_rule *FindBoth(unsigned dport, const std::string &payload, bool *agree) {
  std::vector<unsigned char> pl(payload.begin(), payload.end());
  const unsigned char *p = pl.empty() ? nullptr : pl.data();
  urlfilter_clock c1{}, c2{}, c3{};
  const urlfilter_rule *plain = urlfilter_find_plain(dport, p, unsigned(pl.size()), &c1);
  const urlfilter_rule *first =
      urlfilter_matcher_find(urlfilter_current_matcher(), dport, p, unsigned(pl.size()), 1, &c2);
  const urlfilter_rule *any =
      urlfilter_matcher_find(urlfilter_current_matcher(), dport, p, unsigned(pl.size()), 0, &c3);
  *agree = plain == first && (plain == nullptr) == (any == nullptr);
  return first;
}

// The whole decision, both ways, on an IPv4/TCP packet whose payload may be
// followed by bytes beyond the IP total length; verdict and log must agree.
void DecideBoth(unsigned dport, const std::string &payload, const std::string &trailer,
                const std::string &ctx) {
  std::vector<unsigned char> p(40, 0);
  p.insert(p.end(), payload.begin(), payload.end());
  const unsigned total = unsigned(p.size());
  p.insert(p.end(), trailer.begin(), trailer.end());
  p[0] = 0x45;
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[9] = 6;
  p[22] = uint8_t(dport >> 8);
  p[23] = uint8_t(dport);
  p[32] = 5 << 4;
  kstub.log[0] = '\0';
  urlfilter_log_reset();
  const unsigned fast = urlfilter_decide(p.data(), unsigned(p.size()));
  const std::string fast_log = kstub.log;
  kstub.log[0] = '\0';
  urlfilter_log_reset();
  const unsigned plain = urlfilter_decide_plain(p.data(), unsigned(p.size()));
  ASSERT_EQ(fast, plain) << ctx;
  ASSERT_EQ(fast_log, std::string(kstub.log)) << ctx;
}

class Match : public ::testing::Test {
 protected:
  void SetUp() override {
    kstub_reset();
    urlfilter_reset();
    kstub.now = kMonday + 12 * 3600;
  }
  void TearDown() override {
    EXPECT_EQ(kstub.locks_held, 0);
    EXPECT_EQ(kstub.mutexes_held, 0);
    EXPECT_EQ(kstub.lock_faults, 0);
    EXPECT_EQ(kstub.sleeps_locked, 0);
    urlfilter_flush();
    EXPECT_EQ(urlfilter_current_matcher(), nullptr);
    EXPECT_EQ(kstub.allocs, 0);
  }
};

// ------------------------------------------------------------ crafted

TEST_F(Match, CraftedCases) {
  const std::string tail(200, 'z');
  const struct {
    const char *name;
    std::vector<Rule> rules;
    unsigned dport;
    std::string payload;
    int want;  // index of the rule found, -1 none
  } cases[] = {
      {"first in list order, not first in the request",
       {{80, "ads.example.net/banner"}, {80, "GET /ads"}},
       80, "GET /ads.example.net/banner HTTP/1.1", 0},
      {"nested: the inner url is an earlier rule",
       {{80, "track"}, {80, "cdn.tracker.example.com/pixel.gif"}},
       80, "GET /x?u=cdn.tracker.example.com/pixel.gif", 0},
      {"nested: the outer url is an earlier rule",
       {{80, "cdn.tracker.example.com/pixel.gif"}, {80, "tracker"}},
       80, "GET /x?u=cdn.tracker.example.com/pixel.gif", 0},
      {"overlapping urls, the later one in the request first in the list",
       {{80, "abcdefghijklmnop"}, {80, "mnopqrstuvwxyz0123"}},
       80, "GET abcdefghijklmnopqrstuvwxyz0123", 0},
      {"same url: the rule for another port is passed over",
       {{8080, "ads.example.net/banner"}, {80, "ads.example.net/banner"}},
       80, "GET /ads.example.net/banner", 1},
      {"same url: the rule outside its window is passed over",
       {{80, "ads.example.net/banner", "", 0, 60}, {80, "ads.example.net/banner", "", 600, 800}},
       80, "GET /ads.example.net/banner", 1},
      {"schedule -2 never matches", {{80, "ads.example.net/banner", "-2"}}, 80, "GET /ads.example.net/banner", -1},
      {"wide url at the very end", {{80, "ads.example.net/banner"}}, 80, "GET /" + tail + "ads.example.net/banner", 0},
      {"wide url cut by the end", {{80, "ads.example.net/banner"}}, 80, "GET /" + tail + "ads.example.net/banne", -1},
      {"wide url at the start", {{80, "GET /ads.example"}}, 80, "GET /ads.example", 0},
      {"narrow url (4 bytes) at the end", {{80, "ads."}}, 80, "GET /" + tail + "ads.", 0},
      {"narrow url cut by the end", {{80, "ads.x"}}, 80, "GET /" + tail + "ads.", -1},
      {"one-byte url", {{80, "~"}}, 80, "GET /~", 0},
      {"three-byte url at the start", {{80, "GET"}}, 80, "GET /", 0},
      {"url longer than the request", {{80, "GET /index.html"}}, 80, "GET /", -1},
      {"every url kind, the short one first", {{80, "q="}, {80, "pixel"}, {80, "tracker.example"}},
       80, "GET /tracker.example/pixel?q=1", 0},
      {"every url kind, only the wide one", {{80, "q=="}, {80, "pixels"}, {80, "tracker.example"}},
       80, "GET /tracker.example/pixel?q=1", 2},
      {"repeated text before the match", {{80, "aaaaaaaaaaab"}}, 80, "GET " + std::string(300, 'a') + "b", 0},
      {"binary bytes in url and request", {{80, std::string("\x01\xff\x80zzzzzzzzzz", 13)}},
       80, std::string("GET \x01\xff\x80zzzzzzzzzz", 17), 0},
  };
  for (const auto &c : cases) {
    urlfilter_flush();
    for (const Rule &r : c.rules) ASSERT_EQ(Add(r), 0) << c.name;
    bool agree = false;
    const urlfilter_rule *got = FindBoth(c.dport, c.payload, &agree);
    EXPECT_TRUE(agree) << c.name;
    int idx = -1, i = 0;
    for (const urlfilter_rule *r = urlfilter_rules(); r; r = r->next, i++)
      if (r == got) idx = i;
    EXPECT_EQ(idx, c.want) << c.name;
  }
}

// Urls of each kind's lengths at the start and at the end of requests of
// every length modulo the probe stride, whole and short of one byte.
TEST_F(Match, EveryAlignment) {
  const std::string text = "tracker.example.com/pixel.gif?id=0123456789";
  for (unsigned len : {1u, 3u, 4u, 7u, 10u, 11u, 12u, 18u, 19u, 30u}) {
    const std::string url = text.substr(0, len);
    urlfilter_flush();
    ASSERT_EQ(Add({80, url}), 0);
    for (unsigned pad = 0; pad < 2 * URLFILTER_STRIDE; pad++) {
      const std::string fill(pad, 'z'), ctx = "url " + url + " pad " + std::to_string(pad);
      bool agree = false;
      EXPECT_NE(FindBoth(80, fill + "GET " + url, &agree), nullptr) << ctx << " at the end";
      EXPECT_TRUE(agree) << ctx;
      EXPECT_NE(FindBoth(80, url + " GET" + fill, &agree), nullptr) << ctx << " at the start";
      EXPECT_TRUE(agree) << ctx;
      EXPECT_EQ(FindBoth(80, fill + "GET " + url.substr(0, len - 1), &agree), nullptr) << ctx << " cut";
      EXPECT_TRUE(agree) << ctx;
    }
  }
}

// ------------------------------------------------------------ differential

// Urls over a small alphabet so that they overlap, nest and repeat; their
// lengths cover the short, narrow and wide kinds and the longest url.
std::string RandomUrl(std::mt19937 &rng) {
  static const char alpha[] = "ab./";
  const unsigned kinds[] = {1, 2, 3, 4, 5, 7, 10, 11, 12, 16, 24, 30, 60, 127};
  unsigned len = kinds[rng() % (sizeof(kinds) / sizeof(kinds[0]))];
  if (rng() % 4 == 0) len = 1 + rng() % 127;
  std::string s;
  for (unsigned i = 0; i < len; i++) s += rng() % 50 ? alpha[rng() % 4] : char(1 + rng() % 255);
  return s;
}

Rule RandomRule(std::mt19937 &rng) {
  static const int32_t ports[] = {80, 80, 80, 8080, 0};
  static const char *const scheds[] = {"-1", "-1", "-2", "", "window", "-10"};
  Rule r;
  r.port = ports[rng() % 5];
  r.url = RandomUrl(rng);
  r.sched = scheds[rng() % 6];
  r.start = rng() % 1440;
  r.end = rng() % 3 ? rng() % 1440 : 1439;
  if (rng() % 3 == 0) r.start = 0;
  r.days = rng() % 4 ? rng() % 0x80 : (rng() % 2 ? 0x7f : 0xff);
  return r;
}

// A request: random text over the same alphabet with rule urls written
// into it, whole, cut, overlapping or back to back, and usually a GET or
// POST somewhere.
std::string RandomPayload(std::mt19937 &rng, const std::vector<Rule> &rules) {
  static const char alpha[] = "ab./GETPOS";
  const unsigned sizes[] = {0, 3, 20, 64, 200, 1400, 1460};
  std::string s;
  const unsigned len = rng() % 3 ? sizes[rng() % 7] : rng() % 1500;
  for (unsigned i = 0; i < len; i++) s += alpha[rng() % (rng() % 2 ? 4 : 10)];
  const unsigned inserts = rules.empty() ? 0 : rng() % 4;
  for (unsigned k = 0; k < inserts; k++) {
    std::string u = rules[rng() % rules.size()].url;
    if (rng() % 4 == 0 && u.size() > 1) u.resize(u.size() - 1 - rng() % (u.size() - 1));
    unsigned at = s.empty() ? 0 : rng() % (s.size() + 1);
    if (rng() % 4 == 0) at = unsigned(s.size() >= u.size() ? s.size() - u.size() : 0);
    s.replace(std::min<size_t>(at, s.size()), std::min(u.size(), s.size() - std::min<size_t>(at, s.size())), u);
  }
  if (rng() % 5) {
    const char *verb = rng() % 2 ? "GET" : "POST";
    unsigned at = s.empty() ? 0 : rng() % (s.size() + 1);
    if (rng() % 2) at = 0;
    s.insert(at, verb);
  }
  return s;
}

TEST_F(Match, SameVerdictAsPerRuleSearch) {
  const unsigned seed = 20231113;
  std::mt19937 rng(seed);
  std::vector<Rule> added;  // what was asked for, so requests can carry urls
  unsigned decisions = 0, drops = 0;

  for (int round = 0; round < 400; round++) {
    const std::string where = "seed " + std::to_string(seed) + " round " + std::to_string(round);
    // Change the list: mostly adds, some deletes of rules that exist or
    // not, a few with the allocator failing at some point.
    if (round % 50 == 0) {
      urlfilter_flush();
      added.clear();
    }
    const unsigned changes = 1 + rng() % (round % 7 == 0 ? 60 : 6);
    for (unsigned k = 0; k < changes; k++) {
      const bool del = !added.empty() && rng() % 3 == 0;
      Rule r = del ? added[rng() % added.size()] : RandomRule(rng);
      if (del && rng() % 5 == 0) r.port = 81;  // no such rule
      const std::vector<std::string> before = Urls();
      const bool fail = rng() % 8 == 0;
      if (fail) kstub.fail_alloc_at = 1 + rng() % 4;
      ASSERT_EQ(del ? Del(r) : Add(r), 0) << where;
      const bool failed = fail && kstub.fail_alloc_at == 0;
      kstub.fail_alloc_at = 0;
      if (!del && failed) {
        ASSERT_EQ(Urls(), before) << where << ": an add without memory added";
      } else if (!del) {
        added.push_back(r);
      }
    }
    ASSERT_EQ(Mode(int32_t(rng() % 3) - 1), 0);
    kstub.now = kMonday + rng() % (7 * 86400);
    kstub.minuteswest = int(rng() % 1441) - 720;

    std::vector<Rule> urls = added;
    for (int q = 0; q < 25; q++) {
      const std::string pl = RandomPayload(rng, urls);
      const unsigned dport = rng() % 6 ? 80 : (rng() % 2 ? 8080 : 0);
      const std::string ctx = where + " request " + std::to_string(q);
      bool agree = false;
      if (FindBoth(dport, pl, &agree)) drops++;
      ASSERT_TRUE(agree) << ctx << " payload \"" << pl << "\"";
      std::string trailer = urls.empty() || rng() % 2 ? "" : urls[rng() % urls.size()].url;
      DecideBoth(dport, pl, trailer, ctx);
      if (HasFatalFailure()) return;
      decisions++;
    }
  }
  // The run must have met both answers often enough to mean something.
  EXPECT_GT(drops, decisions / 20);
  EXPECT_LT(drops, decisions - decisions / 20);
}

// ------------------------------------------------------------ memory

TEST_F(Match, AddWithoutMemoryForTheMatcherKeepsListAndMatcher) {
  ASSERT_EQ(Add({80, "ads.example.net/banner"}), 0);
  const urlfilter_matcher *m = urlfilter_current_matcher();
  ASSERT_NE(m, nullptr);
  for (int fail_at : {4, 5}) {  // rule, url, sched, then the matcher and its build table
    kstub.fail_alloc_at = fail_at;
    EXPECT_EQ(Add({80, "tracker.example.com/pixel"}), 0);
    EXPECT_EQ(kstub.fail_alloc_at, 0);
    EXPECT_EQ(Urls(), std::vector<std::string>{"ads.example.net/banner"});
    EXPECT_EQ(urlfilter_current_matcher(), m);
    bool agree = false;
    EXPECT_EQ(FindBoth(80, "GET /tracker.example.com/pixel", &agree), nullptr);
    EXPECT_TRUE(agree);
    EXPECT_NE(FindBoth(80, "GET /ads.example.net/banner", &agree), nullptr);
    EXPECT_TRUE(agree);
  }
}

// Rules with equal urls share one indexed text, read from the first of
// them; deleting that one without memory must leave the others working.
TEST_F(Match, DeleteWithoutMemoryKeepsRulesWithTheSameUrl) {
  const std::string u = "dup.example.com/track";
  ASSERT_EQ(Add({80, u}), 0);
  ASSERT_EQ(Add({8080, u}), 0);
  ASSERT_EQ(Add({8080, u, "-2"}), 0);
  ASSERT_EQ(Add({443, u}), 0);
  const std::string req = "GET /" + u;
  bool agree = false;
  for (unsigned port : {80u, 8080u, 443u}) {
    EXPECT_NE(FindBoth(port, req, &agree), nullptr) << port;
    EXPECT_TRUE(agree) << port;
  }
  kstub.fail_alloc_at = 1;
  ASSERT_EQ(Del({80, u}), 0);
  EXPECT_EQ(kstub.fail_alloc_at, 0);
  EXPECT_EQ(FindBoth(80, req, &agree), nullptr);
  EXPECT_TRUE(agree);
  for (unsigned port : {8080u, 443u}) {
    const urlfilter_rule *r = FindBoth(port, req, &agree);
    ASSERT_NE(r, nullptr) << port;
    EXPECT_EQ(r->port, port);
    EXPECT_TRUE(agree) << port;
  }
  kstub.fail_alloc_at = 2;  // the build table this time
  ASSERT_EQ(Del({8080, u}), 0);
  kstub.fail_alloc_at = 1;
  ASSERT_EQ(Del({443, u}), 0);
  for (unsigned port : {80u, 8080u, 443u}) {
    EXPECT_EQ(FindBoth(port, req, &agree), nullptr) << port;
    EXPECT_TRUE(agree) << port;
  }
  EXPECT_EQ(Urls(), std::vector<std::string>{u});  // the "-2" rule
}

TEST_F(Match, DeleteWithoutMemoryStillDeletes) {
  for (const char *u : {"first.example/a", "second.example/b", "third.example/c"})
    ASSERT_EQ(Add({80, u}), 0);
  const urlfilter_matcher *m = urlfilter_current_matcher();
  kstub.fail_alloc_at = 1;  // the new matcher
  EXPECT_EQ(Del({80, "second.example/b"}), 0);
  EXPECT_EQ(kstub.fail_alloc_at, 0);
  EXPECT_EQ(Urls(), (std::vector<std::string>{"first.example/a", "third.example/c"}));
  EXPECT_EQ(urlfilter_current_matcher(), m);  // kept, told to ignore the rule
  bool agree = false;
  EXPECT_EQ(FindBoth(80, "GET /second.example/b", &agree), nullptr);
  EXPECT_TRUE(agree);
  EXPECT_STREQ(FindBoth(80, "GET /second.example/b third.example/c", &agree)->url, "third.example/c");
  EXPECT_TRUE(agree);
  // The next change that has memory builds a matcher without it.
  ASSERT_EQ(Add({80, "fourth.example/d"}), 0);
  EXPECT_NE(urlfilter_current_matcher(), m);
  EXPECT_EQ(FindBoth(80, "GET /second.example/b", &agree), nullptr);
  EXPECT_TRUE(agree);
  // Deleting the last rules leaves no matcher.
  for (const char *u : {"first.example/a", "third.example/c", "fourth.example/d"}) ASSERT_EQ(Del({80, u}), 0);
  EXPECT_EQ(urlfilter_current_matcher(), nullptr);
}

TEST_F(Match, MemoryGrowsWithTheRules) {
  size_t last = 0;
  char url[40];
  for (int i = 0; i < 1000; i++) {
    std::snprintf(url, sizeof(url), "ads%04d.example.net/banner/x.gif", i);  // 31 bytes
    ASSERT_EQ(Add({80, url}), 0);
    const size_t bytes = urlfilter_matcher_bytes(urlfilter_current_matcher());
    ASSERT_GE(bytes, last);
    last = bytes;
  }
  // Linear in the rules: under 160 bytes a rule of this size.
  EXPECT_LT(last, 1000u * 160);
}

}  // namespace
