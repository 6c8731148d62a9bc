/*
 * hostsieve - URL filter for forwarded HTTP requests.
 *
 * The filter's core: the mode, the rule list, the packet decision and the
 * socket-option handler.  It works on plain buffers and knows nothing of the
 * kernel it runs in; the calls it needs come from hostsieve_env.h (the kernel
 * compatibility layer, or a user-space stand-in for tests and benchmarks).
 *
 * This header is also the message layout shared with user space
 * (kmod/tools/hostsievectl.c includes it).
 */
#ifndef HOSTSIEVE_CORE_H
#define HOSTSIEVE_CORE_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdint.h>
#endif

/* Socket options, level IPPROTO_IP, on any IPv4 socket. */
#define URLFILTER_SO_BASE	85
#define URLFILTER_SO_ADD	85	/* struct urlfilter_msg: append a rule */
#define URLFILTER_SO_MODE	86	/* int32_t: set the mode */
#define URLFILTER_SO_DEL	87	/* struct urlfilter_msg: delete a rule */
#define URLFILTER_SO_MAX	88	/* exclusive */

/* Values of the mode. */
#define URLFILTER_MODE_OFF	(-1)	/* pass everything (state at load) */
#define URLFILTER_MODE_BLACK	0	/* drop requests that match a rule */
#define URLFILTER_MODE_WHITE	1	/* drop requests that match no rule */

/* Schedule texts with a fixed meaning; any other text means "by days/window". */
#define URLFILTER_SCHED_ALWAYS	"-1"
#define URLFILTER_SCHED_NEVER	"-2"

/* Day mask bits: bit 0 Monday ... bit 6 Sunday. */
#define URLFILTER_DAY_MON	0x01
#define URLFILTER_DAY_SUN	0x40
#define URLFILTER_DAYS_ALL	0x7f

#define URLFILTER_TEXT_LEN	128
#define URLFILTER_MSG_LEN	272
#define URLFILTER_MODE_MSG_LEN	4

/*
 * Rule message, host byte order, fields back to back (no padding: every
 * field sits on its natural alignment).
 */
struct urlfilter_msg {
	int32_t port;				/*   0: TCP destination port, >= 0 */
	char url[URLFILTER_TEXT_LEN];		/*   4: text to find, not empty */
	char sched[URLFILTER_TEXT_LEN];		/* 132: "-1", "-2" or other */
	uint32_t start;				/* 260: first minute of the day */
	uint32_t end;				/* 264: last minute (inclusive) */
	uint32_t days;				/* 268: day mask */
};

typedef char urlfilter_msg_size_check[
	sizeof(struct urlfilter_msg) == URLFILTER_MSG_LEN ? 1 : -1];

/* A rule in the list; the strings are owned by the rule. */
struct urlfilter_rule {
	uint32_t port;
	char *url;
	char *sched;		/* NULL when the message's sched was empty */
	uint32_t start;
	uint32_t end;
	uint32_t days;
	struct urlfilter_rule *next;
};

struct urlfilter_matcher;

/* Local time as the schedule sees it. */
struct urlfilter_tm {
	unsigned int wday;	/* 0 Sunday ... 6 Saturday */
	unsigned int hour;
	unsigned int min;
};

/* The clock of one packet decision, read at most once and only if needed. */
struct urlfilter_clock {
	int have;
	struct urlfilter_tm tm;
};

#ifndef HOSTSIEVE_MSG_ONLY

#include "hostsieve_env.h"

/* Copy of s in a new allocation, or NULL for NULL, "" or no memory. */
char *url_strdup(const char *s);

/* Socket-option handler: 0, -EPERM, -EFAULT or -EINVAL. */
int nf_ip_urlfilter_set(struct sock *sk, int optval, hs_optarg_t arg,
			unsigned int len);

/*
 * Decision for one IPv4 packet that starts at ip and of which avail bytes
 * are readable: NF_ACCEPT or NF_DROP.  Takes the list lock itself.
 */
unsigned int urlfilter_decide(const unsigned char *ip, unsigned int avail);

/* Local time from seconds since the epoch (UTC) and minutes west of UTC. */
void urlfilter_localtime(unsigned long secs, int minuteswest,
			 struct urlfilter_tm *tm);

/* Whether a rule's schedule makes it active at tm. */
int urlfilter_rule_active(const struct urlfilter_rule *r,
			  const struct urlfilter_tm *tm);

/* Whether r is active now (reads the clock on the first call for clk). */
int urlfilter_clock_active(const struct urlfilter_rule *r,
			   struct urlfilter_clock *clk);

/*
 * The reference search: the first rule in list order whose port is dport,
 * whose schedule is active and whose url occurs in pl[0..plen), found by
 * one bounded search per rule.  The matcher must find the same rule.
 */
const struct urlfilter_rule *
urlfilter_find_plain(unsigned int dport, const unsigned char *pl,
		     unsigned int plen, struct urlfilter_clock *clk);

/* urlfilter_decide() with the reference search (tests, benchmark). */
unsigned int urlfilter_decide_plain(const unsigned char *ip, unsigned int avail);

/* Bounded search for a needle of nlen bytes in hay of hlen bytes. */
const unsigned char *urlfilter_memmem(const unsigned char *hay,
				      unsigned int hlen,
				      const char *needle, unsigned int nlen);

/* State at load: mode off, list empty, the drop line's rate limit afresh. */
void urlfilter_reset(void);
/* The drop line's rate limit afresh (its next window starts with it). */
void urlfilter_log_reset(void);

/* Release every rule, empty the list, mode off (after unregistration). */
void urlfilter_flush(void);

/* Read access for tests and diagnostics (no locking). */
int urlfilter_mode(void);
const struct urlfilter_rule *urlfilter_rules(void);
const struct urlfilter_matcher *urlfilter_current_matcher(void);

#endif /* HOSTSIEVE_MSG_ONLY */

#endif /* HOSTSIEVE_CORE_H */
