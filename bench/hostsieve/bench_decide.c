/*
 * Per-packet cost of the hostsieve decision (user-space build of the core).
 *
 * For 1, 10, 100 and 1000 rules on port 80 and payloads of 200 and 1400
 * bytes it times the decision for a request that matches none, three ways:
 * the per-rule search (the reference), a Boyer-Moore-Horspool search per
 * rule, and the matcher the module ships; then a request that matches the
 * last rule, a TCP segment that is not an HTTP request, and one memmem()
 * of one url over the same payload.  A second table shows what the cheap
 * per-rule checks (port, schedule) save when most rules cannot apply; a
 * third the memory of the list and of the matcher.  It ends with one
 * "summary" line per size for the matcher, for tracking across changes.
 *
 * Figures only: nothing here passes or fails.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "hostsieve_core.h"
#include "hostsieve_match.h"
#include "ac_dfa.h"
#include "user/kstub.h"

/*
 * Each figure is the best of ROUNDS rounds of at least MIN_NS each: the
 * machine is shared, and the best round is the one least disturbed.
 */
#define MIN_NS 8000000.0
#define ROUNDS 7

static volatile unsigned sink;

/* This thread's CPU time: what other processes take does not count. */
static double now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return ts.tv_sec * 1e9 + ts.tv_nsec;
}

/* An IPv4/TCP packet to port 80 whose payload is exactly plen bytes. */
static unsigned build(unsigned char *p, unsigned plen, int http, const char *url)
{
	static const char filler[] =
		"Accept: text/html,application/xhtml+xml;q=0.9\r\n"
		"Accept-Language: en-US,en;q=0.8\r\nUser-Agent: Mozilla/5.0 "
		"(X11; Linux x86_64) Gecko/20100101 Firefox/115.0\r\n";
	unsigned char *pl = p + 40;
	unsigned total = 40 + plen, off;

	memset(p, 0, 40);
	p[0] = 0x45;
	p[2] = (unsigned char)(total >> 8);
	p[3] = (unsigned char)total;
	p[9] = 6;
	p[22] = 0;
	p[23] = 80;
	p[32] = 5 << 4;
	if (http)
		off = (unsigned)snprintf((char *)pl, plen, "GET /%s HTTP/1.1\r\n"
					 "Host: www.example.org\r\n", url);
	else
		off = 0;
	for (; off < plen; off++)
		pl[off] = http ? (unsigned char)filler[off % (sizeof(filler) - 1)]
			       : (unsigned char)(off * 131 + 7);
	if (!http)
		pl[0] = 0x17, pl[1] = 0x03, pl[2] = 0x03;	/* TLS record */
	return total;
}

typedef unsigned int (*decide_fn)(const unsigned char *, unsigned int);

static double time_decide(decide_fn decide, const unsigned char *p, unsigned len)
{
	double best = 1e18;

	for (int r = 0; r < ROUNDS; r++) {
		double t0 = now_ns(), t;
		long n = 0, batch = 16;

		do {
			for (long i = 0; i < batch; i++)
				sink += decide(p, len);
			n += batch;
			batch *= 2;
			t = now_ns() - t0;
		} while (t < MIN_NS);
		if (t / (double)n < best)
			best = t / (double)n;
	}
	return best;
}

static double time_memmem(const unsigned char *p, unsigned len, const char *needle)
{
	size_t nl = strlen(needle);
	double best = 1e18;

	for (int r = 0; r < ROUNDS; r++) {
		double t0 = now_ns(), t;
		long n = 0, batch = 16;

		do {
			for (long i = 0; i < batch; i++)
				sink += memmem(p + 40, len - 40, needle, nl) != NULL;
			n += batch;
			batch *= 2;
			t = now_ns() - t0;
		} while (t < MIN_NS);
		if (t / (double)n < best)
			best = t / (double)n;
	}
	return best;
}

/*
 * The per-rule search with Boyer-Moore-Horspool, as a peer: the same walk
 * (port, schedule, url) with a skip table per rule, made when the rules
 * are loaded.  It decides white-list mode only, which is all it is timed in.
 */
struct bmh {
	unsigned len;
	unsigned char skip[256];
};

static struct bmh *bmh_tab;
static struct ac *ac_cur;	/* Aho-Corasick over the same rules */

static void bmh_load(void)
{
	const struct urlfilter_rule *r;
	unsigned n = 0, i = 0;

	for (r = urlfilter_rules(); r; r = r->next)
		n++;
	free(bmh_tab);
	bmh_tab = calloc(n ? n : 1, sizeof(*bmh_tab));
	ac_free(ac_cur);
	ac_cur = ac_build();
	for (r = urlfilter_rules(); r; r = r->next, i++) {
		struct bmh *b = &bmh_tab[i];

		b->len = (unsigned)strlen(r->url);
		memset(b->skip, b->len, sizeof(b->skip));
		for (unsigned k = 0; k + 1 < b->len; k++)
			b->skip[(unsigned char)r->url[k]] = (unsigned char)(b->len - 1 - k);
	}
}

static int bmh_has(const struct bmh *b, const char *pat,
		   const unsigned char *hay, unsigned hlen)
{
	unsigned i = 0, m = b->len;

	while (i + m <= hlen) {
		unsigned char last = hay[i + m - 1];

		if (last == (unsigned char)pat[m - 1] && !memcmp(hay + i, pat, m - 1))
			return 1;
		i += b->skip[last];
	}
	return 0;
}

static unsigned int decide_bmh(const unsigned char *ip, unsigned int len)
{
	const unsigned char *pl = ip + 40;
	unsigned plen = len - 40, dport = (unsigned)ip[22] << 8 | ip[23], i = 0;
	const struct urlfilter_rule *r;
	struct urlfilter_clock clk;

	if (!urlfilter_memmem(pl, plen, "GET", 3) && !urlfilter_memmem(pl, plen, "POST", 4))
		return NF_ACCEPT;
	clk.have = 0;
	for (r = urlfilter_rules(); r; r = r->next, i++) {
		if (r->port != dport)
			continue;
		if (r->sched && !strcmp(r->sched, URLFILTER_SCHED_NEVER))
			continue;
		if (!(r->sched && !strcmp(r->sched, URLFILTER_SCHED_ALWAYS)) &&
		    !urlfilter_clock_active(r, &clk))
			continue;
		if (bmh_has(&bmh_tab[i], r->url, pl, plen))
			return NF_ACCEPT;
	}
	return NF_DROP;
}

/* The same steps with the Aho-Corasick automaton (white list). */
static unsigned int decide_ac(const unsigned char *ip, unsigned int len)
{
	const unsigned char *pl = ip + 40;
	unsigned plen = len - 40, dport = (unsigned)ip[22] << 8 | ip[23];

	if (!urlfilter_memmem(pl, plen, "GET", 3) && !urlfilter_memmem(pl, plen, "POST", 4))
		return NF_ACCEPT;
	return ac_find(ac_cur, dport, pl, plen) ? NF_ACCEPT : NF_DROP;
}

/* The four ways must agree, or their figures mean nothing. */
static void check_same(const unsigned char *p, unsigned len)
{
	unsigned v = urlfilter_decide_plain(p, len);

	if (urlfilter_decide(p, len) != v || decide_bmh(p, len) != v ||
	    decide_ac(p, len) != v) {
		fprintf(stderr, "bench: the searches disagree\n");
		exit(1);
	}
}

static void add_rule(int port, const char *url, const char *sched)
{
	struct urlfilter_msg m;

	memset(&m, 0, sizeof(m));
	m.port = port;
	snprintf(m.url, sizeof(m.url), "%s", url);
	snprintf(m.sched, sizeof(m.sched), "%s", sched);
	m.end = 1439;
	m.days = URLFILTER_DAYS_ALL;
	nf_ip_urlfilter_set(NULL, URLFILTER_SO_ADD, &m, sizeof(m));
}

/* A 30-byte url. */
static void rule_url(char *buf, size_t sz, int i)
{
	snprintf(buf, sz, "ads%04d.example.net/banner.gif", i);
}

/* n rules; all but the last on other_port with other_sched. */
static void load_rules(int n, int other_port, const char *other_sched)
{
	char url[64];
	int32_t white = URLFILTER_MODE_WHITE;

	urlfilter_flush();
	for (int i = 0; i < n; i++) {
		rule_url(url, sizeof(url), i);
		if (i == n - 1)
			add_rule(80, url, "-1");
		else
			add_rule(other_port, url, other_sched);
	}
	/* White list: a match is accepted, so no log line is written. */
	nf_ip_urlfilter_set(NULL, URLFILTER_SO_MODE, &white, sizeof(white));
	bmh_load();
}

int main(void)
{
	static const int counts[] = { 1, 10, 100, 1000 };
	static const unsigned sizes[] = { 200, 1400 };
	unsigned char pkt[1500];
	char last[64];
	struct {
		int rules;
		unsigned payload;
		double nomatch, memmem;
	} sum[8];
	unsigned nsum = 0;

	kstub_reset();
	urlfilter_reset();
	kstub.now = 1699833600UL + 12 * 3600;

	printf("hostsieve decision, ns per packet (white list, every rule on port 80,\n"
	       "30-byte urls; \"match\" matches the last rule)\n\n");
	printf("%6s %7s | %9s %9s %9s %9s | %9s %9s | %8s | %7s | %8s\n", "", "",
	       "no match", "", "", "", "match", "", "not HTTP", "memmem", "matcher");
	printf("%6s %7s | %9s %9s %9s %9s | %9s %9s | %8s | %7s | %8s\n", "rules",
	       "payload", "per-rule", "BMH/rule", "AC", "matcher", "per-rule", "matcher",
	       "matcher", "1 url", "/memmem");
	for (unsigned c = 0; c < sizeof(counts) / sizeof(counts[0]); c++) {
		load_rules(counts[c], 80, "-1");
		rule_url(last, sizeof(last), counts[c] - 1);
		for (unsigned s = 0; s < sizeof(sizes) / sizeof(sizes[0]); s++) {
			unsigned len;
			double mp, mm, np, nb, na, nm, nh, one;

			len = build(pkt, sizes[s], 1, last);
			check_same(pkt, len);
			mp = time_decide(urlfilter_decide_plain, pkt, len);
			mm = time_decide(urlfilter_decide, pkt, len);
			len = build(pkt, sizes[s], 1, "index.html");
			check_same(pkt, len);
			np = time_decide(urlfilter_decide_plain, pkt, len);
			nb = time_decide(decide_bmh, pkt, len);
			na = time_decide(decide_ac, pkt, len);
			nm = time_decide(urlfilter_decide, pkt, len);
			one = time_memmem(pkt, len, last);
			len = build(pkt, sizes[s], 0, "");
			nh = time_decide(urlfilter_decide, pkt, len);
			printf("%6d %7u | %9.0f %9.0f %9.0f %9.0f | %9.0f %9.0f | %8.0f | %7.0f | %7.1fx\n",
			       counts[c], sizes[s], np, nb, na, nm, mp, mm, nh, one, nm / one);
			sum[nsum].rules = counts[c];
			sum[nsum].payload = sizes[s];
			sum[nsum].nomatch = nm;
			sum[nsum].memmem = one;
			nsum++;
		}
	}

	printf("\n1000 rules, 1400-byte request matching none: what the cheap\n"
	       "checks save when most rules cannot apply (ns per packet)\n\n");
	printf("  %-28s %9s %9s\n", "", "per-rule", "matcher");
	struct {
		const char *what;
		int port;
		const char *sched;
	} mixes[] = {
		{ "all on port 80, always", 80, "-1" },
		{ "999 on port 443", 443, "-1" },
		{ "999 with schedule -2", 80, "-2" },
		{ "999 outside their window", 80, "" },
	};
	for (unsigned i = 0; i < sizeof(mixes) / sizeof(mixes[0]); i++) {
		unsigned len;

		load_rules(1000, mixes[i].port, mixes[i].sched);
		if (mixes[i].sched[0] == '\0') {
			/* rules active 00:00-23:59 on Sunday only; today is Monday */
			for (struct urlfilter_rule *r = (struct urlfilter_rule *)urlfilter_rules();
			     r; r = r->next)
				if (!r->sched)
					r->days = URLFILTER_DAY_SUN;
		}
		len = build(pkt, 1400, 1, "index.html");
		printf("  %-28s %9.0f %9.0f\n", mixes[i].what,
		       time_decide(urlfilter_decide_plain, pkt, len),
		       time_decide(urlfilter_decide, pkt, len));
	}

	/*
	 * Requests made to cost: text the urls share, and near misses (every
	 * url written out with its last byte changed), so that most probes
	 * and most per-rule searches find something to compare.
	 */
	printf("\n1000 rules, 1400-byte requests made to cost (ns per packet)\n\n");
	printf("  %-34s %9s %9s %9s\n", "", "per-rule", "AC", "matcher");
	load_rules(1000, 80, "-1");
	for (int kind = 0; kind < 3; kind++) {
		static const char *const what[] = {
			"the urls' common text, repeated",
			"near misses of every url",
			"near misses of the first 10 urls",
		};
		unsigned char *pl = pkt + 40;
		unsigned len = build(pkt, 1400, 1, "x"), off = 5, i = 0;
		char u[64];

		while (off < 1400) {
			if (kind == 0)
				snprintf(u, sizeof(u), ".example.net/banner.gif ads");
			else
				rule_url(u, sizeof(u), kind == 1 ? (int)(i % 1000) : (int)(i % 10));
			if (kind)
				u[strlen(u) - 1] = 'X';
			for (unsigned k = 0; u[k] && off < 1400; k++)
				pl[off++] = (unsigned char)u[k];
			i++;
		}
		check_same(pkt, len);
		printf("  %-34s %9.0f %9.0f %9.0f\n", what[kind],
		       time_decide(urlfilter_decide_plain, pkt, len),
		       time_decide(decide_ac, pkt, len),
		       time_decide(urlfilter_decide, pkt, len));
	}

	printf("\nmemory for rules of 30-byte urls (this build, %u-bit pointers)\n\n",
	       (unsigned)(8 * sizeof(void *)));
	printf("%6s %12s %12s %14s %12s\n", "rules", "rule list", "matcher",
	       "add (build) us", "AC");
	for (unsigned c = 2; c < sizeof(counts) / sizeof(counts[0]); c++) {
		size_t list = 0;
		double t0;

		load_rules(counts[c] - 1, 80, "-1");
		t0 = now_ns();
		add_rule(80, "ads9999.example.net/banner.gif", "-1");
		t0 = now_ns() - t0;
		for (const struct urlfilter_rule *r = urlfilter_rules(); r; r = r->next)
			list += sizeof(*r) + strlen(r->url) + 1 +
				(r->sched ? strlen(r->sched) + 1 : 0);
		ac_free(ac_cur);
		ac_cur = ac_build();
		printf("%6d %12zu %12zu %14.0f %12zu\n", counts[c], list,
		       urlfilter_matcher_bytes(urlfilter_current_matcher()), t0 / 1e3,
		       ac_bytes(ac_cur));
	}

	printf("\n");
	for (unsigned i = 0; i < nsum; i++)
		printf("summary rules=%d payload=%u nomatch_ns=%.0f memmem_ns=%.0f\n",
		       sum[i].rules, sum[i].payload, sum[i].nomatch, sum[i].memmem);
	urlfilter_flush();
	free(bmh_tab);
	ac_free(ac_cur);
	return sink == 0xdeadbeef;
}
