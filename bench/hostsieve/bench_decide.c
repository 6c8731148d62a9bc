/*
 * Per-packet cost of the hostsieve decision (user-space build of the core).
 *
 * For 1, 10, 100 and 1000 rules on port 80 and payloads of 200 and 1400
 * bytes it times the decision for a request that matches the last rule
 * (the whole list is walked), a request that matches none, and a TCP
 * segment that is not an HTTP request, beside the cost of one memmem() of
 * a rule's url over the same payload.  A second table shows what the
 * cheap per-rule checks (port, schedule) save when most rules cannot apply.
 *
 * Figures only: nothing here passes or fails.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "hostsieve_core.h"
#include "user/kstub.h"

#define MIN_NS 40000000.0	/* time each figure for at least 40 ms */

static volatile unsigned sink;

static double now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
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

static double time_decide(const unsigned char *p, unsigned len)
{
	double t0 = now_ns(), t;
	long n = 0, batch = 64;

	do {
		for (long i = 0; i < batch; i++)
			sink += urlfilter_decide(p, len);
		n += batch;
		batch *= 2;
		t = now_ns() - t0;
	} while (t < MIN_NS);
	return t / (double)n;
}

static double time_memmem(const unsigned char *p, unsigned len, const char *needle)
{
	size_t nl = strlen(needle);
	double t0 = now_ns(), t;
	long n = 0, batch = 64;

	do {
		for (long i = 0; i < batch; i++)
			sink += memmem(p + 40, len - 40, needle, nl) != NULL;
		n += batch;
		batch *= 2;
		t = now_ns() - t0;
	} while (t < MIN_NS);
	return t / (double)n;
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

static void rule_url(char *buf, size_t sz, int i)
{
	snprintf(buf, sz, "ads%04d.example.net/banner", i);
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
}

int main(void)
{
	static const int counts[] = { 1, 10, 100, 1000 };
	static const unsigned sizes[] = { 200, 1400 };
	unsigned char pkt[1500];
	char last[64];

	kstub_reset();
	urlfilter_reset();
	kstub.now = 1699833600UL + 12 * 3600;

	printf("hostsieve decision, ns per packet (white list, every rule on port 80;\n"
	       "the matching request matches the last rule)\n\n");
	printf("%6s %8s %12s %12s %12s %12s\n", "rules", "payload", "match",
	       "no match", "not HTTP", "memmem");
	for (unsigned c = 0; c < sizeof(counts) / sizeof(counts[0]); c++) {
		load_rules(counts[c], 80, "-1");
		rule_url(last, sizeof(last), counts[c] - 1);
		for (unsigned s = 0; s < sizeof(sizes) / sizeof(sizes[0]); s++) {
			unsigned len;
			double m, nm, nh, mm;

			len = build(pkt, sizes[s], 1, last);
			m = time_decide(pkt, len);
			len = build(pkt, sizes[s], 1, "index.html");
			nm = time_decide(pkt, len);
			mm = time_memmem(pkt, len, last);
			len = build(pkt, sizes[s], 0, "");
			nh = time_decide(pkt, len);
			printf("%6d %8u %12.0f %12.0f %12.0f %12.0f\n", counts[c],
			       sizes[s], m, nm, nh, mm);
		}
	}

	printf("\n1000 rules, 1400-byte request matching none: what the cheap\n"
	       "checks save when most rules cannot apply (ns per packet)\n\n");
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
		printf("  %-28s %8.0f\n", mixes[i].what, time_decide(pkt, len));
	}
	urlfilter_flush();
	return sink == 0xdeadbeef;
}
