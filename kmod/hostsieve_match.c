/*
 * hostsieve matcher: a sampled q-gram filter over all the rules' urls,
 * with exact verification (see hostsieve_match.h).
 *
 * Plain C over buffers, like the core; the only outside calls are the big
 * allocation and its release (hostsieve_env.h).
 */
#include "hostsieve_match.h"

/* Schedule kinds, decided once at build from the rule's text. */
enum { HS_ALWAYS, HS_WINDOW, HS_NEVER };

/*
 * A rule as the matcher sees it, in list order.  Rules with the same url
 * are chained in list order from the first of them, the leader; only the
 * leader's url is indexed, and one check of the text serves the chain.
 */
struct hs_mrule {
	const struct urlfilter_rule *rule;	/* NULL: unlinked since the build */
	const char *url;	/* leader: the chain's text (NULL: chain gone) */
	uint32_t port;
	uint32_t same;		/* next rule with the same url, or HS_NONE */
	uint32_t ports;		/* leader: one bit per port of its chain */
	uint8_t len;
	uint8_t kind;
	uint8_t lead;
	uint8_t at;		/* offset of the url's first indexed gram */
};

#define HS_NONE		0xffffffffu

/* ref: rule index << HS_OFF_BITS | offset of the gram in the url */
struct hs_gent {
	uint32_t gram;
	uint32_t ref;
};

#define HS_OFF_BITS	7		/* urls are at most 127 bytes */
#define HS_OFF_MASK	((1u << HS_OFF_BITS) - 1)
/*
 * More rules than this (far more than a router has memory for) are refused
 * as if memory had run out, which keeps every size below 2^32.
 */
#define HS_MAX_RULES	(1u << 20)

/*
 * One gram table.  A gram hashes to hbits bits: they pick one bit of the
 * bitmap, and without their last 3 the bucket, so bits[b] holds 8 bits for
 * bucket b.  Entries of bucket b are ents[starts[b] .. starts[b + 1]).
 */
struct hs_gtab {
	uint32_t nents;
	uint32_t nbuckets;
	unsigned int shift;	/* 32 - hbits */
	uint8_t *bits;
	uint32_t *starts;
	struct hs_gent *ents;
};

struct urlfilter_matcher {
	size_t bytes;
	uint32_t nrules;
	struct hs_mrule *rules;
	struct hs_gtab wide;		/* probed every URLFILTER_STRIDE bytes */
	struct hs_gtab narrow;		/* probed at every byte */
	uint32_t nshort;		/* urls of 1 to 3 bytes, by first byte */
	uint32_t *short_starts;		/* 257 */
	uint32_t *short_ents;		/* rule indexes */
	uint8_t short_bits[32];
};

#define HS_WIDE_MIN	(URLFILTER_GRAM + URLFILTER_STRIDE - 1)

static inline uint32_t hs_load32(const unsigned char *p)
{
	uint32_t v;

	__builtin_memcpy(&v, p, sizeof(v));	/* one unaligned load */
	return v;
}

static inline uint32_t hs_hash(uint32_t gram, unsigned int shift)
{
	return (gram * 0x9E3779B1u) >> shift;
}

static inline uint32_t hs_portbit(uint32_t port)
{
	return 1u << hs_hash(port, 27);
}

static uint32_t hs_strhash(const char *s)
{
	uint32_t h = 2166136261u;

	while (*s)
		h = (h ^ (unsigned char)*s++) * 16777619u;
	return h;
}

/* ------------------------------------------------------------------ */
/* build                                                              */

/* The rules of a build: the list without `skip`, then `extra`. */
struct hs_walk {
	const struct urlfilter_rule *next, *skip, *extra;
};

static const struct urlfilter_rule *hs_walk_next(struct hs_walk *w)
{
	const struct urlfilter_rule *r;

	for (;;) {
		r = w->next;
		if (!r) {
			r = w->extra;
			w->extra = NULL;
			return r;
		}
		w->next = r->next;
		if (r != w->skip)
			return r;
	}
}

static void hs_walk_start(struct hs_walk *w, const struct urlfilter_rule *head,
			  const struct urlfilter_rule *skip,
			  const struct urlfilter_rule *extra)
{
	w->next = head;
	w->skip = skip;
	w->extra = extra;
}

static int hs_kind(const struct urlfilter_rule *r)
{
	if (r->sched && !strcmp(r->sched, URLFILTER_SCHED_ALWAYS))
		return HS_ALWAYS;
	if (r->sched && !strcmp(r->sched, URLFILTER_SCHED_NEVER))
		return HS_NEVER;
	return HS_WINDOW;
}

static uint32_t hs_nbuckets(uint32_t nents)
{
	uint32_t nb = 16;

	while (nb < nents)
		nb <<= 1;
	return nb;
}

static unsigned int hs_log2(uint32_t v)
{
	unsigned int l = 0;

	while (v >>= 1)
		l++;
	return l;
}

static size_t hs_align(size_t n)
{
	return (n + 7) & ~(size_t)7;
}

static size_t hs_gtab_size(uint32_t nents)
{
	uint32_t nb;

	if (!nents)
		return 0;
	nb = hs_nbuckets(nents);
	return hs_align(nb) + hs_align((nb + 1) * sizeof(uint32_t)) +
	       hs_align(nents * sizeof(struct hs_gent));
}

static unsigned char *hs_gtab_carve(struct hs_gtab *t, uint32_t nents,
				    unsigned char *p)
{
	t->nents = nents;
	if (!nents)
		return p;
	t->nbuckets = hs_nbuckets(nents);
	t->shift = 32 - (hs_log2(t->nbuckets) + 3);
	t->bits = p;
	p += hs_align(t->nbuckets);
	t->starts = (uint32_t *)p;
	p += hs_align((t->nbuckets + 1) * sizeof(uint32_t));
	t->ents = (struct hs_gent *)p;
	return p + hs_align(nents * sizeof(struct hs_gent));
}

static uint32_t hs_bucket(const struct hs_gtab *t, const char *s)
{
	return hs_hash(hs_load32((const unsigned char *)s), t->shift) >> 3;
}

/*
 * Build-time gram statistics: how many urls of the table have a gram, by a
 * hash of 2 bits more than the bucket's (so four counters a bucket).
 */
static uint32_t *hs_df(const struct hs_gtab *t, uint32_t *df, const char *s)
{
	return &df[hs_hash(hs_load32((const unsigned char *)s), t->shift + 1)];
}

static void hs_count_grams(const struct hs_gtab *t, uint32_t *df,
			   const char *url, unsigned int len)
{
	unsigned int k;

	for (k = 0; k + URLFILTER_GRAM <= len; k++)
		(*hs_df(t, df, url + k))++;
}

/*
 * What indexing the gram at s costs: the urls that have it (text many urls
 * share, like "www." or a site's name, is likely in requests too, and each
 * time it is, every url indexed by it must be compared) plus the entries
 * its bucket already holds (while choosing, starts[b + 1] counts them).
 */
static uint32_t hs_gcost(const struct hs_gtab *t, uint32_t *df, const char *s)
{
	return *hs_df(t, df, s) + t->starts[hs_bucket(t, s) + 1];
}

/*
 * Choose the run of `run` consecutive grams of the url that costs least,
 * and count them in.
 */
static uint8_t hs_choose(struct hs_gtab *t, uint32_t *df, const char *url,
			 unsigned int len, unsigned int run)
{
	unsigned int ngrams = len - URLFILTER_GRAM + 1, o, k, best = 0;
	uint32_t cost = 0, best_cost;

	for (k = 0; k < run; k++)
		cost += hs_gcost(t, df, url + k);
	best_cost = cost;
	for (o = 1; o + run <= ngrams; o++) {
		cost -= hs_gcost(t, df, url + o - 1);
		cost += hs_gcost(t, df, url + o + run - 1);
		if (cost < best_cost) {
			best_cost = cost;
			best = o;
		}
	}
	for (k = best; k < best + run; k++)
		t->starts[hs_bucket(t, url + k) + 1]++;
	return (uint8_t)best;
}

/* Counts to bucket starts (starts[b] = first entry of bucket b). */
static void hs_prefix(uint32_t *starts, uint32_t nb)
{
	uint32_t b;

	for (b = 1; b <= nb; b++)
		starts[b] += starts[b - 1];
}

/* After placing with starts[b]++ as cursor: shift back to bucket starts. */
static void hs_unshift(uint32_t *starts, uint32_t nb)
{
	uint32_t b;

	for (b = nb; b > 0; b--)
		starts[b] = starts[b - 1];
	starts[0] = 0;
}

static void hs_place(struct hs_gtab *t, const char *url, unsigned int k,
		     uint32_t idx)
{
	uint32_t gram = hs_load32((const unsigned char *)url + k);
	uint32_t h = hs_hash(gram, t->shift);
	struct hs_gent *e = &t->ents[t->starts[h >> 3]++];

	t->bits[h >> 3] |= (uint8_t)(1u << (h & 7));
	e->gram = gram;
	e->ref = idx << HS_OFF_BITS | k;
}

int urlfilter_matcher_build(const struct urlfilter_rule *head,
			    const struct urlfilter_rule *skip,
			    const struct urlfilter_rule *extra,
			    struct urlfilter_matcher **out)
{
	uint32_t n = 0, nwide = 0, nnarrow = 0, nshort = 0, i, k, h, nslots;
	const struct urlfilter_rule *r;
	struct urlfilter_matcher *m;
	uint32_t *urls;		/* build only: url hash slots (leader + 1, tail) */
	uint32_t *dfw, *dfn;	/* build only: gram statistics (hs_df) */
	uint32_t nbw, nbn;
	size_t tmp;
	struct hs_walk w;
	unsigned char *p;
	size_t size, len;

	hs_walk_start(&w, head, skip, extra);
	while ((r = hs_walk_next(&w))) {
		n++;
		if (hs_kind(r) == HS_NEVER)
			continue;
		len = strlen(r->url);
		if (len >= HS_WIDE_MIN)
			nwide++;
		else if (len >= URLFILTER_GRAM)
			nnarrow++;
		else
			nshort++;
	}
	if (!n) {
		*out = NULL;
		return 0;
	}
	if (n > HS_MAX_RULES)
		return -ENOMEM;

	size = hs_align(sizeof(*m)) + hs_align(n * sizeof(struct hs_mrule)) +
	       hs_gtab_size(nwide * URLFILTER_STRIDE) + hs_gtab_size(nnarrow);
	if (nshort)
		size += hs_align(257 * sizeof(uint32_t)) +
			hs_align(nshort * sizeof(uint32_t));
	m = hs_alloc_big(size);
	if (!m)
		return -ENOMEM;
	for (nslots = 16; nslots < 2 * n; nslots <<= 1)
		;
	nbw = nwide ? hs_nbuckets(nwide * URLFILTER_STRIDE) : 0;
	nbn = nnarrow ? hs_nbuckets(nnarrow) : 0;
	tmp = (2 * (size_t)nslots + 4 * (size_t)nbw + 4 * (size_t)nbn) *
	      sizeof(uint32_t);
	urls = hs_alloc_big(tmp);
	if (!urls) {
		hs_free_big(m);
		return -ENOMEM;
	}
	memset(urls, 0, tmp);
	dfw = urls + 2 * nslots;
	dfn = dfw + 4 * nbw;
	memset(m, 0, size);
	m->bytes = size;
	m->nrules = n;
	p = (unsigned char *)m + hs_align(sizeof(*m));
	m->rules = (struct hs_mrule *)p;
	p += hs_align(n * sizeof(struct hs_mrule));
	p = hs_gtab_carve(&m->wide, nwide * URLFILTER_STRIDE, p);
	p = hs_gtab_carve(&m->narrow, nnarrow, p);
	m->nshort = nshort;
	if (nshort) {
		m->short_starts = (uint32_t *)p;
		p += hs_align(257 * sizeof(uint32_t));
		m->short_ents = (uint32_t *)p;
	}

	hs_walk_start(&w, head, skip, extra);
	while ((r = hs_walk_next(&w))) {
		len = strlen(r->url);
		if (hs_kind(r) == HS_NEVER || len < URLFILTER_GRAM)
			continue;
		if (len >= HS_WIDE_MIN)
			hs_count_grams(&m->wide, dfw, r->url, (unsigned int)len);
		else
			hs_count_grams(&m->narrow, dfn, r->url, (unsigned int)len);
	}

	/*
	 * The rules in list order: chain equal urls, then choose the grams of
	 * each leader and count them in.  (The tables were sized as if every
	 * url led; followers leave some entries unused.)
	 */
	hs_walk_start(&w, head, skip, extra);
	for (i = 0; (r = hs_walk_next(&w)); i++) {
		struct hs_mrule *mr = &m->rules[i];

		mr->rule = r;
		mr->url = r->url;
		mr->port = r->port;
		mr->same = HS_NONE;
		mr->len = (uint8_t)strlen(r->url);
		mr->kind = (uint8_t)hs_kind(r);
		if (mr->kind == HS_NEVER)
			continue;
		for (h = hs_strhash(r->url) & (nslots - 1); urls[2 * h];
		     h = (h + 1) & (nslots - 1)) {
			if (!strcmp(m->rules[urls[2 * h] - 1].url, r->url))
				break;
		}
		if (urls[2 * h]) {
			m->rules[urls[2 * h + 1]].same = i;
			urls[2 * h + 1] = i;
			m->rules[urls[2 * h] - 1].ports |= hs_portbit(r->port);
			continue;
		}
		urls[2 * h] = i + 1;
		urls[2 * h + 1] = i;
		mr->lead = 1;
		mr->ports = hs_portbit(r->port);
		if (mr->len >= HS_WIDE_MIN)
			mr->at = hs_choose(&m->wide, dfw, mr->url, mr->len,
					   URLFILTER_STRIDE);
		else if (mr->len >= URLFILTER_GRAM)
			mr->at = hs_choose(&m->narrow, dfn, mr->url, mr->len, 1);
		else
			m->short_starts[(unsigned char)mr->url[0] + 1]++;
	}

	/* Place the entries, bucket by bucket in rule order. */
	if (m->wide.nents)
		hs_prefix(m->wide.starts, m->wide.nbuckets);
	if (m->narrow.nents)
		hs_prefix(m->narrow.starts, m->narrow.nbuckets);
	if (nshort)
		hs_prefix(m->short_starts, 256);
	for (i = 0; i < n; i++) {
		const struct hs_mrule *mr = &m->rules[i];
		unsigned char c = (unsigned char)mr->url[0];

		if (!mr->lead)
			continue;
		if (mr->len >= HS_WIDE_MIN) {
			for (k = mr->at; k < mr->at + URLFILTER_STRIDE + 0u; k++)
				hs_place(&m->wide, mr->url, k, i);
		} else if (mr->len >= URLFILTER_GRAM) {
			hs_place(&m->narrow, mr->url, mr->at, i);
		} else {
			m->short_ents[m->short_starts[c]++] = i;
			m->short_bits[c >> 3] |= (uint8_t)(1u << (c & 7));
		}
	}
	if (m->wide.nents)
		hs_unshift(m->wide.starts, m->wide.nbuckets);
	if (m->narrow.nents)
		hs_unshift(m->narrow.starts, m->narrow.nbuckets);
	if (nshort)
		hs_unshift(m->short_starts, 256);

	hs_free_big(urls);
	*out = m;
	return 0;
}

void urlfilter_matcher_free(struct urlfilter_matcher *m)
{
	hs_free_big(m);
}

/*
 * The rule's url text goes with it, so a leader that reads its chain's
 * text from r takes it from a rule of the chain that stays, or stops
 * matching when none does.
 */
void urlfilter_matcher_forget(struct urlfilter_matcher *m,
			      const struct urlfilter_rule *r)
{
	uint32_t i, k;

	if (!m)
		return;
	for (i = 0; i < m->nrules; i++)
		if (m->rules[i].rule == r)
			m->rules[i].rule = NULL;
	for (i = 0; i < m->nrules; i++) {
		struct hs_mrule *lead = &m->rules[i];

		if (!lead->lead || lead->url != r->url)
			continue;
		lead->url = NULL;
		for (k = i; k != HS_NONE; k = m->rules[k].same) {
			if (m->rules[k].rule) {
				lead->url = m->rules[k].rule->url;
				break;
			}
		}
	}
}

size_t urlfilter_matcher_bytes(const struct urlfilter_matcher *m)
{
	return m ? m->bytes : 0;
}

/* ------------------------------------------------------------------ */
/* search                                                             */

struct hs_find {
	const struct urlfilter_matcher *m;
	unsigned int dport;
	const unsigned char *pl;
	unsigned int plen;
	uint32_t best;			/* index of the best rule so far */
	struct urlfilter_clock *clk;
};

/*
 * Whether the url of leader idx starts at pl[start] and a rule of its
 * chain, before the best so far, has the port and is active.
 */
static int hs_try(struct hs_find *f, uint32_t idx, unsigned int start)
{
	const struct hs_mrule *mr = &f->m->rules[idx];

	if (idx >= f->best || !(mr->ports & hs_portbit(f->dport)) || !mr->url)
		return 0;
	if (mr->len > f->plen - start || memcmp(f->pl + start, mr->url, mr->len))
		return 0;
	for (; idx < f->best; idx = f->m->rules[idx].same) {	/* HS_NONE ends it */
		mr = &f->m->rules[idx];
		if (!mr->rule || mr->port != f->dport)
			continue;
		if (mr->kind == HS_WINDOW &&
		    !urlfilter_clock_active(mr->rule, f->clk))
			continue;
		f->best = idx;
		return 1;
	}
	return 0;
}

/* Whether the bitmap has the gram at p (the cheap test of a probe). */
static inline unsigned int hs_bit(const struct hs_gtab *t,
				  const unsigned char *p)
{
	uint32_t h = hs_hash(hs_load32(p), t->shift);

	return t->bits[h >> 3] & (1u << (h & 7));
}

/* Probe the gram at pos; 1 when a rule matched and any rule will do. */
static inline int hs_probe(struct hs_find *f, const struct hs_gtab *t,
			   unsigned int pos, int first)
{
	uint32_t gram = hs_load32(f->pl + pos);
	uint32_t h = hs_hash(gram, t->shift), e, end, off;

	if (!(t->bits[h >> 3] & (1u << (h & 7))))
		return 0;
	for (e = t->starts[h >> 3], end = t->starts[(h >> 3) + 1]; e < end; e++) {
		if (t->ents[e].gram != gram)
			continue;
		off = t->ents[e].ref & HS_OFF_MASK;
		if (off <= pos && hs_try(f, t->ents[e].ref >> HS_OFF_BITS,
					 pos - off) && !first)
			return 1;
	}
	return 0;
}

const struct urlfilter_rule *
urlfilter_matcher_find(const struct urlfilter_matcher *m, unsigned int dport,
		       const unsigned char *pl, unsigned int plen, int first,
		       struct urlfilter_clock *clk)
{
	struct hs_find f;
	unsigned int pos, e;

	if (!m)
		return NULL;
	f.m = m;
	f.dport = dport;
	f.pl = pl;
	f.plen = plen;
	f.best = m->nrules;
	f.clk = clk;

	if (m->wide.nents && plen >= URLFILTER_GRAM) {
		const struct hs_gtab *t = &m->wide;
		const unsigned int last = plen - URLFILTER_GRAM, s = URLFILTER_STRIDE;

		/* Four probes at a time: their bitmap tests do not wait on each other. */
		for (pos = 0; pos + 3 * s <= last; pos += 4 * s) {
			if (!(hs_bit(t, pl + pos) | hs_bit(t, pl + pos + s) |
			      hs_bit(t, pl + pos + 2 * s) | hs_bit(t, pl + pos + 3 * s)))
				continue;
			for (e = 0; e < 4; e++)
				if (hs_probe(&f, t, pos + e * s, first))
					goto done;
		}
		for (; pos <= last; pos += s)
			if (hs_probe(&f, t, pos, first))
				goto done;
	}
	if (m->narrow.nents && plen >= URLFILTER_GRAM) {
		for (pos = 0; pos <= plen - URLFILTER_GRAM; pos++)
			if (hs_probe(&f, &m->narrow, pos, first))
				goto done;
	}
	if (m->nshort) {
		for (pos = 0; pos < plen; pos++) {
			unsigned char c = pl[pos];

			if (!(m->short_bits[c >> 3] & (1u << (c & 7))))
				continue;
			for (e = m->short_starts[c]; e < m->short_starts[c + 1]; e++)
				if (hs_try(&f, m->short_ents[e], pos) && !first)
					goto done;
		}
	}
done:
	return f.best < m->nrules ? m->rules[f.best].rule : NULL;
}
