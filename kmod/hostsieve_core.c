/*
 * hostsieve core: mode, rule list, packet decision, socket options.
 *
 * Plain C over buffers; every call outside this file goes through
 * hostsieve_env.h, so the same file builds into the module and into the
 * user-space tests and benchmark.
 *
 * The decision finds urls with the matcher (hostsieve_match.c), built from
 * the list each time it changes; the per-rule search beside it is the
 * reference the matcher is tested against.
 *
 * Locking: `mode`, the list and the matcher are changed only under
 * urlfilter_lock, and the packet decision reads them under it.  Option
 * handlers that change the list also hold urlfilter_cfg from start to end,
 * so the list is stable while a new matcher is built from it outside the
 * spinlock.  The handler copies from user space, allocates and builds
 * before it takes the spinlock, and frees after it has dropped it; nothing
 * under the spinlock can sleep.  Log lines are written outside the lock,
 * so a slow console does not hold it.
 */
#include "hostsieve_core.h"
#include "hostsieve_match.h"

#define IPPROTO_TCP_NUM		6
#define IP_MIN_HLEN		20
#define TCP_MIN_HLEN		20

static int32_t mode = URLFILTER_MODE_OFF;
static struct urlfilter_rule *urlfilter_head;
static struct urlfilter_matcher *urlfilter_cur;	/* built from the list */
HS_LOCK_DEFINE(urlfilter_lock);

/*
 * The drop line is rate-limited as net_ratelimit() limits network messages,
 * so that a LAN host cannot flood the kernel log: at most HS_LOG_BURST lines
 * in each HS_LOG_WINDOW seconds; the next line written after some were left
 * out is preceded by their number.  Under urlfilter_lock.
 */
#define HS_LOG_BURST		10
#define HS_LOG_WINDOW		5
static unsigned long log_window_start;
static unsigned int log_in_window, log_missed;

/* 1 when the drop line may be written; *missed: the lines left out before. */
static int urlfilter_log_allowed_locked(unsigned int *missed)
{
	unsigned long now = hs_now_seconds();

	if (now - log_window_start >= HS_LOG_WINDOW || now < log_window_start) {
		log_window_start = now;
		log_in_window = 0;
	}
	if (log_in_window >= HS_LOG_BURST) {
		log_missed++;
		return 0;
	}
	log_in_window++;
	*missed = log_missed;
	log_missed = 0;
	return 1;
}
HS_MUTEX_DEFINE(urlfilter_cfg);

/* ------------------------------------------------------------------ */
/* strings and rules                                                  */

char *url_strdup(const char *s)
{
	size_t len;
	char *copy;

	if (!s || !*s)
		return NULL;
	len = strlen(s);
	copy = kmalloc(len + 1, GFP_KERNEL);
	if (copy)
		memcpy(copy, s, len + 1);
	return copy;
}

static void urlfilter_rule_free(struct urlfilter_rule *r)
{
	kfree(r->url);
	kfree(r->sched);
	kfree(r);
}

/* ------------------------------------------------------------------ */
/* time and schedule                                                  */

void urlfilter_localtime(unsigned long secs, int minuteswest,
			 struct urlfilter_tm *tm)
{
	unsigned long local = secs - (unsigned long)((long)minuteswest * 60);
	unsigned long days = local / 86400;
	unsigned long rem = local % 86400;

	tm->wday = (unsigned int)((days + 4) % 7);
	tm->hour = (unsigned int)(rem / 3600);
	tm->min = (unsigned int)(rem % 3600 / 60);
}

static int urlfilter_day_set(uint32_t days, unsigned int wday)
{
	if (wday == 0)		/* Sunday */
		return days >= URLFILTER_DAY_SUN;
	return (days >> (wday - 1)) & 1;
}

static int urlfilter_in_window(uint32_t start, uint32_t end,
			       const struct urlfilter_tm *tm)
{
	uint32_t sh = start / 60, eh = end / 60;

	if (tm->hour < sh || tm->hour > eh)
		return 0;
	if (tm->hour == sh && tm->min < start % 60)
		return 0;
	if (tm->hour == eh && tm->min > end % 60)
		return 0;
	return 1;
}

int urlfilter_rule_active(const struct urlfilter_rule *r,
			  const struct urlfilter_tm *tm)
{
	if (r->sched && !strcmp(r->sched, URLFILTER_SCHED_ALWAYS))
		return 1;
	if (r->sched && !strcmp(r->sched, URLFILTER_SCHED_NEVER))
		return 0;
	return urlfilter_day_set(r->days, tm->wday) &&
	       urlfilter_in_window(r->start, r->end, tm);
}

int urlfilter_clock_active(const struct urlfilter_rule *r,
			   struct urlfilter_clock *clk)
{
	if (!clk->have) {
		urlfilter_localtime(hs_now_seconds(), hs_tz_minuteswest(),
				    &clk->tm);
		clk->have = 1;
	}
	return urlfilter_rule_active(r, &clk->tm);
}

/* ------------------------------------------------------------------ */
/* packet decision                                                    */

const unsigned char *urlfilter_memmem(const unsigned char *hay,
				      unsigned int hlen,
				      const char *needle, unsigned int nlen)
{
	const unsigned char *p = hay, *last;

	if (nlen == 0)
		return hay;
	if (nlen > hlen)
		return NULL;
	last = hay + (hlen - nlen);
	while (p <= last) {
		p = memchr(p, (unsigned char)needle[0], (size_t)(last - p) + 1);
		if (!p)
			return NULL;
		if (p[nlen - 1] == (unsigned char)needle[nlen - 1] &&
		    !memcmp(p + 1, needle + 1, nlen - 1))
			return p;
		p++;
	}
	return NULL;
}

static int urlfilter_has(const unsigned char *pl, unsigned int plen,
			 const char *text)
{
	return urlfilter_memmem(pl, plen, text, (unsigned int)strlen(text)) != NULL;
}

/*
 * The reference walk.  For each rule the port is compared first, then the
 * schedule, then the url is searched: all three must hold, so the order
 * changes only the cost.  The clock is read once, at the first rule whose
 * schedule needs it.
 */
const struct urlfilter_rule *
urlfilter_find_plain(unsigned int dport, const unsigned char *pl,
		     unsigned int plen, struct urlfilter_clock *clk)
{
	const struct urlfilter_rule *r;

	for (r = urlfilter_head; r; r = r->next) {
		if (r->port != dport)
			continue;
		if (r->sched && !strcmp(r->sched, URLFILTER_SCHED_NEVER))
			continue;
		if (!(r->sched && !strcmp(r->sched, URLFILTER_SCHED_ALWAYS)) &&
		    !urlfilter_clock_active(r, clk))
			continue;
		if (urlfilter_has(pl, plen, r->url))
			return r;
	}
	return NULL;
}

/* What a black-list drop logs, copied out so that it is logged unlocked. */
struct urlfilter_hit {
	int port;
	char url[URLFILTER_TEXT_LEN];
};

/* Steps under the lock: mode, list, request check, port 0, rule walk. */
static unsigned int urlfilter_decide_locked(unsigned int dport,
					    const unsigned char *pl,
					    unsigned int plen, int plain,
					    struct urlfilter_hit *hit)
{
	const struct urlfilter_rule *r;
	struct urlfilter_clock clk;
	size_t len;

	if (!urlfilter_head || mode < 0)
		return NF_ACCEPT;
	if (!urlfilter_has(pl, plen, "GET") && !urlfilter_has(pl, plen, "POST"))
		return NF_ACCEPT;
	if (dport == 0)
		return mode == URLFILTER_MODE_WHITE ? NF_DROP : NF_ACCEPT;

	/*
	 * In black-list mode the first matching rule is logged; in white-list
	 * mode any match passes the request.
	 */
	clk.have = 0;
	if (plain || !urlfilter_head->next)	/* one rule: search it directly */
		r = urlfilter_find_plain(dport, pl, plen, &clk);
	else
		r = urlfilter_matcher_find(urlfilter_cur, dport, pl, plen,
					   mode == URLFILTER_MODE_BLACK, &clk);
	if (r) {
		if (mode != URLFILTER_MODE_BLACK)
			return NF_ACCEPT;
		len = strlen(r->url);	/* < URLFILTER_TEXT_LEN by construction */
		memcpy(hit->url, r->url, len + 1);
		hit->port = (int)r->port;
		return NF_DROP;
	}
	return mode == URLFILTER_MODE_WHITE ? NF_DROP : NF_ACCEPT;
}

static unsigned int urlfilter_decide_with(const unsigned char *ip,
					  unsigned int avail, int plain)
{
	unsigned int iphl, tothl, total, dport, verdict, missed = 0;
	const unsigned char *tcp;
	struct urlfilter_hit hit;

	if (avail < IP_MIN_HLEN || ip[9] != IPPROTO_TCP_NUM)
		return NF_ACCEPT;

	/* Header lengths are checked against what is really there. */
	iphl = (ip[0] & 0x0f) * 4u;
	total = ((unsigned int)ip[2] << 8) | ip[3];
	if (total > avail)
		total = avail;
	if (iphl < IP_MIN_HLEN || iphl + TCP_MIN_HLEN > total)
		return NF_ACCEPT;
	tcp = ip + iphl;
	tothl = iphl + (tcp[12] >> 4) * 4u;
	if (tothl < iphl + TCP_MIN_HLEN || tothl >= total)
		return NF_ACCEPT;	/* malformed, or no payload */
	dport = ((unsigned int)tcp[2] << 8) | tcp[3];

	hit.url[0] = '\0';
	hs_lock_hook(&urlfilter_lock);
	verdict = urlfilter_decide_locked(dport, ip + tothl, total - tothl,
					  plain, &hit);
	if (hit.url[0] && !urlfilter_log_allowed_locked(&missed))
		hit.url[0] = '\0';
	hs_unlock_hook(&urlfilter_lock);
	if (hit.url[0] && missed)
		printk("hostsieve: %u drop lines left out\n", missed);
	if (hit.url[0])
		printk("find out and mode is black, drop it. port=%d, url=%s.\n",
		       hit.port, hit.url);
	return verdict;
}

unsigned int urlfilter_decide(const unsigned char *ip, unsigned int avail)
{
	return urlfilter_decide_with(ip, avail, 0);
}

unsigned int urlfilter_decide_plain(const unsigned char *ip, unsigned int avail)
{
	return urlfilter_decide_with(ip, avail, 1);
}

/* ------------------------------------------------------------------ */
/* socket options                                                     */

/* Copy and check a rule message: 0 or -EFAULT. */
static int urlfilter_read_msg(struct urlfilter_msg *m, hs_optarg_t arg,
			      unsigned int len)
{
	if (len != sizeof(*m) || hs_copy_optarg(m, arg, sizeof(*m)))
		return -EFAULT;
	if (m->port < 0)
		return -EFAULT;
	m->url[URLFILTER_TEXT_LEN - 1] = '\0';
	m->sched[URLFILTER_TEXT_LEN - 1] = '\0';
	if (!m->url[0])
		return -EFAULT;
	return 0;
}

/*
 * Add and delete hold urlfilter_cfg throughout, so the list they read and
 * build from does not change under them; the new list and its matcher go
 * in together under the spinlock.
 */
static int urlfilter_add(hs_optarg_t arg, unsigned int len)
{
	struct urlfilter_msg m;
	struct urlfilter_rule *r, **tail;
	struct urlfilter_matcher *nm, *old;
	int err = urlfilter_read_msg(&m, arg, len);

	if (err)
		return err;
	r = kmalloc(sizeof(*r), GFP_KERNEL);
	if (!r)
		return 0;
	r->url = url_strdup(m.url);
	r->sched = url_strdup(m.sched);
	if (!r->url || (m.sched[0] && !r->sched)) {
		urlfilter_rule_free(r);
		return 0;
	}
	r->port = (uint32_t)m.port;
	r->start = m.start;
	r->end = m.end;
	r->days = m.days;
	r->next = NULL;

	hs_mutex_lock(&urlfilter_cfg);
	if (urlfilter_matcher_build(urlfilter_head, NULL, r, &nm)) {
		/* No memory for the matcher: add nothing. */
		hs_mutex_unlock(&urlfilter_cfg);
		urlfilter_rule_free(r);
		return 0;
	}
	hs_lock_set(&urlfilter_lock);
	for (tail = &urlfilter_head; *tail; tail = &(*tail)->next)
		;
	*tail = r;
	old = urlfilter_cur;
	urlfilter_cur = nm;
	hs_unlock_set(&urlfilter_lock);
	hs_mutex_unlock(&urlfilter_cfg);
	urlfilter_matcher_free(old);
	return 0;
}

static int urlfilter_del(hs_optarg_t arg, unsigned int len)
{
	struct urlfilter_msg m;
	struct urlfilter_rule *r, **link;
	struct urlfilter_matcher *nm, *old = NULL;
	int err = urlfilter_read_msg(&m, arg, len);

	if (err)
		return err;
	hs_mutex_lock(&urlfilter_cfg);
	for (link = &urlfilter_head; *link; link = &(*link)->next)
		if ((*link)->port == (uint32_t)m.port &&
		    !strcmp((*link)->url, m.url))
			break;
	r = *link;
	if (!r) {
		hs_mutex_unlock(&urlfilter_cfg);
		return 0;
	}
	/*
	 * Without memory for a new matcher the rule is still deleted: the
	 * current matcher is told to ignore it, which needs no memory.
	 */
	err = urlfilter_matcher_build(urlfilter_head, r, NULL, &nm);
	hs_lock_set(&urlfilter_lock);
	*link = r->next;
	if (err) {
		urlfilter_matcher_forget(urlfilter_cur, r);
	} else {
		old = urlfilter_cur;
		urlfilter_cur = nm;
	}
	hs_unlock_set(&urlfilter_lock);
	hs_mutex_unlock(&urlfilter_cfg);
	urlfilter_matcher_free(old);
	urlfilter_rule_free(r);
	return 0;
}

static int urlfilter_set_mode(hs_optarg_t arg, unsigned int len)
{
	int32_t m;

	if (len != sizeof(m) || hs_copy_optarg(&m, arg, sizeof(m)))
		return -EFAULT;
	if (m != URLFILTER_MODE_OFF && m != URLFILTER_MODE_BLACK &&
	    m != URLFILTER_MODE_WHITE)
		return -EFAULT;
	printk("set a mode, mode=%d\n", (int)m);
	hs_lock_set(&urlfilter_lock);
	mode = m;
	hs_unlock_set(&urlfilter_lock);
	return 0;
}

int nf_ip_urlfilter_set(struct sock *sk, int optval, hs_optarg_t arg,
			unsigned int len)
{
	(void)sk;
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	switch (optval) {
	case URLFILTER_SO_ADD:
		return urlfilter_add(arg, len);
	case URLFILTER_SO_MODE:
		return urlfilter_set_mode(arg, len);
	case URLFILTER_SO_DEL:
		return urlfilter_del(arg, len);
	}
	return -EINVAL;
}

/* ------------------------------------------------------------------ */
/* lifecycle                                                          */

void urlfilter_reset(void)
{
	mode = URLFILTER_MODE_OFF;
	urlfilter_head = NULL;
	urlfilter_cur = NULL;
	urlfilter_log_reset();
}

void urlfilter_log_reset(void)
{
	log_window_start = 0;
	log_in_window = 0;
	log_missed = 0;
}

void urlfilter_flush(void)
{
	struct urlfilter_rule *r, *next;
	struct urlfilter_matcher *m;

	hs_mutex_lock(&urlfilter_cfg);
	hs_lock_set(&urlfilter_lock);
	r = urlfilter_head;
	m = urlfilter_cur;
	urlfilter_head = NULL;
	urlfilter_cur = NULL;
	mode = URLFILTER_MODE_OFF;
	hs_unlock_set(&urlfilter_lock);
	hs_mutex_unlock(&urlfilter_cfg);

	urlfilter_matcher_free(m);
	for (; r; r = next) {
		next = r->next;
		urlfilter_rule_free(r);
	}
}

int urlfilter_mode(void)
{
	return mode;
}

const struct urlfilter_rule *urlfilter_rules(void)
{
	return urlfilter_head;
}

const struct urlfilter_matcher *urlfilter_current_matcher(void)
{
	return urlfilter_cur;
}
