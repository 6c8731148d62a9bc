/*
 * Socket-option probe for the VM test.
 *
 *   hs_probe [-u UID] OPTION LENGTH [VALUE]
 *       one setsockopt(IPPROTO_IP, OPTION) with a LENGTH-byte argument:
 *       a rule {port 80, url "probe", sched "-1"} when LENGTH is at least
 *       a rule message, otherwise VALUE as a 32-bit integer; prints the
 *       result as 0 or -errno.  -u switches to UID first (which drops
 *       every capability).
 *   hs_probe churn SECONDS
 *       rounds of: add 8 rules, delete them (every 50th round also sets
 *       the next mode, -1, 0 or 1, which the module logs), for SECONDS
 *       seconds; prints the number of rounds; exits 1 at the first call
 *       that does not return 0.
 *   hs_probe fill N
 *       adds N rules with distinct 110-byte urls on port 80.
 *   hs_probe rules add|del N
 *       adds (or deletes) N rules on port 80, always active, with the
 *       30-byte urls "ads0000.example.net/banner.gif" ... in that order;
 *       prints how long it took; exits 1 at the first call that fails.
 */
#define _GNU_SOURCE
#define HOSTSIEVE_MSG_ONLY
#include "hostsieve_core.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int rule_call(int fd, int opt, int port, const char *url,
		     const char *sched)
{
	struct urlfilter_msg m;

	memset(&m, 0, sizeof(m));
	m.port = port;
	snprintf(m.url, sizeof(m.url), "%s", url);
	snprintf(m.sched, sizeof(m.sched), "%s", sched);
	m.end = 1439;
	m.days = URLFILTER_DAYS_ALL;
	return setsockopt(fd, IPPROTO_IP, opt, &m, sizeof(m));
}

static int churn(int fd, int seconds)
{
	time_t until = time(NULL) + seconds;
	char url[32];
	int i;

	for (i = 0; time(NULL) < until; i++) {
		for (int k = 0; k < 8; k++) {
			snprintf(url, sizeof(url), k % 2 ? "index" : "churn%d", k);
			if (rule_call(fd, URLFILTER_SO_ADD, 80, url,
				      k % 3 ? "-1" : "") < 0)
				return 1;
		}
		int32_t mode = i / 50 % 3 - 1;
		if (i % 50 == 0 && setsockopt(fd, IPPROTO_IP, URLFILTER_SO_MODE,
					      &mode, sizeof(mode)) < 0)
			return 1;
		for (int k = 7; k >= 0; k--) {
			snprintf(url, sizeof(url), k % 2 ? "index" : "churn%d", k);
			if (rule_call(fd, URLFILTER_SO_DEL, 80, url, "") < 0)
				return 1;
		}
	}
	printf("%d rounds\n", i);
	return 0;
}

static int fill(int fd, int n)
{
	char url[128];

	for (int i = 0; i < n; i++) {
		snprintf(url, sizeof(url), "leakcheck-%05d-%095d", i, 0);
		if (rule_call(fd, URLFILTER_SO_ADD, 80, url, "-1") < 0)
			return 1;
	}
	return 0;
}

static int rules(int fd, int opt, int n)
{
	struct timespec t0, t1;
	char url[40];

	clock_gettime(CLOCK_MONOTONIC, &t0);
	for (int i = 0; i < n; i++) {
		snprintf(url, sizeof(url), "ads%04d.example.net/banner.gif", i);
		if (rule_call(fd, opt, 80, url, "-1") < 0)
			return 1;
	}
	clock_gettime(CLOCK_MONOTONIC, &t1);
	printf("%d rules %s in %ld ms\n", n, opt == URLFILTER_SO_ADD ? "added" : "deleted",
	       (long)((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000));
	return 0;
}

int main(int argc, char **argv)
{
	static unsigned char buf[4096];
	int fd = socket(AF_INET, SOCK_DGRAM, 0), opt;

	if (fd < 0)
		return 2;
	if (argc == 3 && !strcmp(argv[1], "churn"))
		return churn(fd, atoi(argv[2]));
	if (argc == 3 && !strcmp(argv[1], "fill"))
		return fill(fd, atoi(argv[2]));
	if (argc == 4 && !strcmp(argv[1], "rules"))
		return rules(fd, strcmp(argv[2], "del") ? URLFILTER_SO_ADD : URLFILTER_SO_DEL,
			     atoi(argv[3]));

	while ((opt = getopt(argc, argv, "u:")) != -1) {
		if (opt != 'u')
			return 2;
		if (setresuid((uid_t)atoi(optarg), (uid_t)atoi(optarg),
			      (uid_t)atoi(optarg)) < 0)
			return 2;
	}
	if (argc - optind < 2)
		return 2;
	int option = atoi(argv[optind]);
	size_t len = (size_t)atoi(argv[optind + 1]);
	if (len > sizeof(buf))
		return 2;
	if (len >= sizeof(struct urlfilter_msg)) {
		struct urlfilter_msg *m = (struct urlfilter_msg *)buf;
		m->port = 80;
		strcpy(m->url, "probe");
		strcpy(m->sched, "-1");
	} else if (argc - optind > 2) {
		int32_t v = atoi(argv[optind + 2]);
		memcpy(buf, &v, len < sizeof(v) ? len : sizeof(v));
	}
	int r = setsockopt(fd, IPPROTO_IP, option, buf, (socklen_t)len);
	printf("%d\n", r < 0 ? -errno : 0);
	return 0;
}
