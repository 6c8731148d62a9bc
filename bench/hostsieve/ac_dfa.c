/*
 * Aho-Corasick over the rules' urls, for comparison only (the module does
 * not use it): the fastest compact layout, a full automaton over byte
 * classes (bytes that occur in no url share one class), 32-bit transitions
 * that hold the target row's offset (state times classes, so the scan needs
 * no multiplication) with the top bit set when some url ends there.  Rules are kept in list order;
 * a hit checks port and schedule like the module and keeps the first rule.
 */
#include "ac_dfa.h"

#include <stdlib.h>
#include <string.h>

#define AC_OUT 0x80000000u

struct ac {
	uint32_t nstates, nclasses;
	uint8_t cls[256];
	uint32_t *next;		/* nstates * nclasses, target | AC_OUT */
	int32_t *pat;		/* rule index ending exactly here, -1 none */
	uint32_t *dict;		/* next state on the suffix chain with a url, 0 none */
	int32_t *pat_next;	/* next rule with the same url, -1 none */
	const struct urlfilter_rule **rules;
	uint32_t nrules;
};

struct ac *ac_build(void)
{
	const struct urlfilter_rule *r;
	uint32_t n = 0, total = 1, i, c;
	struct ac *a = calloc(1, sizeof(*a));

	for (r = urlfilter_rules(); r; r = r->next) {
		n++;
		total += (uint32_t)strlen(r->url);
		for (const char *p = r->url; *p; p++)
			a->cls[(unsigned char)*p] = 1;
	}
	a->nclasses = 1;
	for (c = 0; c < 256; c++)
		if (a->cls[c])
			a->cls[c] = (uint8_t)a->nclasses++;
	a->nrules = n;
	a->rules = calloc(n ? n : 1, sizeof(*a->rules));
	a->pat_next = malloc((n ? n : 1) * sizeof(int32_t));
	a->next = calloc((size_t)total * a->nclasses, sizeof(uint32_t));
	a->pat = malloc(total * sizeof(int32_t));
	a->dict = calloc(total, sizeof(uint32_t));
	uint32_t *fail = calloc(total, sizeof(uint32_t)), *queue = malloc(total * sizeof(uint32_t));
	memset(a->pat, 0xff, total * sizeof(int32_t));

	/* trie; 0 in next means "no child" while building (the root is 0) */
	a->nstates = 1;
	for (i = 0, r = urlfilter_rules(); r; r = r->next, i++) {
		uint32_t s = 0;

		a->rules[i] = r;
		a->pat_next[i] = -1;
		for (const char *p = r->url; *p; p++) {
			uint32_t *t = &a->next[(size_t)s * a->nclasses + a->cls[(unsigned char)*p]];

			if (!*t)
				*t = a->nstates++;
			s = *t;
		}
		if (a->pat[s] < 0) {
			a->pat[s] = (int32_t)i;
		} else {	/* same url: chain in list order */
			int32_t k = a->pat[s];

			while (a->pat_next[k] >= 0)
				k = a->pat_next[k];
			a->pat_next[k] = (int32_t)i;
		}
	}

	/* breadth first: failure links, dictionary links, full transitions */
	uint32_t head = 0, tail = 0;

	for (c = 0; c < a->nclasses; c++)
		if (a->next[c])
			queue[tail++] = a->next[c];
	while (head < tail) {
		uint32_t s = queue[head++];

		a->dict[s] = a->pat[fail[s]] >= 0 ? fail[s] : a->dict[fail[s]];
		for (c = 0; c < a->nclasses; c++) {
			uint32_t *t = &a->next[(size_t)s * a->nclasses + c];
			uint32_t f = a->next[(size_t)fail[s] * a->nclasses + c] & ~AC_OUT;

			if (*t) {
				fail[*t] = f;
				queue[tail++] = *t;
			} else {
				*t = f;
			}
		}
	}
	for (size_t k = 0; k < (size_t)a->nstates * a->nclasses; k++) {
		uint32_t t = a->next[k] & ~AC_OUT;

		a->next[k] = t * a->nclasses;
		if (a->pat[t] >= 0 || a->dict[t])
			a->next[k] |= AC_OUT;
	}
	free(fail);
	free(queue);
	return a;
}

size_t ac_bytes(const struct ac *a)
{
	return (size_t)a->nstates * a->nclasses * sizeof(uint32_t) +
	       a->nstates * (sizeof(int32_t) + sizeof(uint32_t)) +
	       a->nrules * (sizeof(int32_t) + sizeof(void *)) + sizeof(*a);
}

void ac_free(struct ac *a)
{
	if (!a)
		return;
	free(a->next);
	free(a->pat);
	free(a->dict);
	free(a->pat_next);
	free(a->rules);
	free(a);
}

const struct urlfilter_rule *ac_find(const struct ac *a, unsigned dport,
				     const unsigned char *pl, unsigned plen)
{
	struct urlfilter_clock clk;
	uint32_t row = 0, s, best = a->nrules;

	clk.have = 0;
	for (unsigned i = 0; i < plen; i++) {
		uint32_t t = a->next[row + a->cls[pl[i]]];

		row = t & ~AC_OUT;
		if (!(t & AC_OUT))
			continue;
		s = row / a->nclasses;
		for (uint32_t o = a->pat[s] >= 0 ? s : a->dict[s]; o; o = a->dict[o]) {
			for (int32_t k = a->pat[o]; k >= 0 && (uint32_t)k < best; k = a->pat_next[k]) {
				const struct urlfilter_rule *r = a->rules[k];

				if (r->port != dport ||
				    (r->sched && !strcmp(r->sched, URLFILTER_SCHED_NEVER)))
					continue;
				if (!(r->sched && !strcmp(r->sched, URLFILTER_SCHED_ALWAYS)) &&
				    !urlfilter_clock_active(r, &clk))
					continue;
				best = (uint32_t)k;
				break;
			}
		}
	}
	return best < a->nrules ? a->rules[best] : NULL;
}
