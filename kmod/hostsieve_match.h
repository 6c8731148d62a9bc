/*
 * hostsieve matcher: one pass over a request for all the rules' urls.
 *
 * A matcher is built from the rule list whenever the list changes and is
 * read by the packet decision.  It is one allocation that points at the
 * rules it was built from (their url, port and schedule), so it is only
 * ever used together with that list: the option handler builds a new one
 * outside the list lock and swaps it in under the lock, in the same step
 * that links or unlinks the rule.
 *
 * How it finds urls (a sampled q-gram filter with verification):
 *  - urls of URLFILTER_GRAM + URLFILTER_STRIDE - 1 bytes or more put
 *    URLFILTER_STRIDE consecutive 4-byte grams of their text in the "wide"
 *    table; the request is probed only every URLFILTER_STRIDE bytes, and
 *    any occurrence of such a url covers exactly one probed position with
 *    one of its grams;
 *  - shorter urls of 4 bytes or more put one gram in the "narrow" table,
 *    probed at every byte;
 *  - urls of 1 to 3 bytes are found by their first byte.
 * Each table is a bitmap (is anything here?) over buckets of entries; a
 * probe that hits the bitmap compares the grams in its bucket, and an
 * equal gram is verified by comparing the whole url at its place, then
 * the rule's port, then its schedule.  The grams of a url are chosen at
 * build time away from text many urls share and from crowded buckets.
 * Rules with the same url share one indexed text.
 */
#ifndef HOSTSIEVE_MATCH_H
#define HOSTSIEVE_MATCH_H

#include "hostsieve_core.h"

#define URLFILTER_GRAM		4
#define URLFILTER_STRIDE	4

struct urlfilter_matcher;

/*
 * Build a matcher for the list at head, leaving out `skip` (may be NULL)
 * and with `extra` (may be NULL) as if appended at the tail.  The list must
 * not change meanwhile.  Returns 0 with *out set (NULL when there is no
 * rule), or -ENOMEM with *out untouched.  Allocates; may sleep.
 */
int urlfilter_matcher_build(const struct urlfilter_rule *head,
			    const struct urlfilter_rule *skip,
			    const struct urlfilter_rule *extra,
			    struct urlfilter_matcher **out);

void urlfilter_matcher_free(struct urlfilter_matcher *m);

/*
 * Make m ignore rule r from now on (r is being unlinked and no new matcher
 * could be had).  Needs no memory; runs under the list lock.
 */
void urlfilter_matcher_forget(struct urlfilter_matcher *m,
			      const struct urlfilter_rule *r);

/*
 * The rule among those of m, in list order, whose port is dport, whose
 * schedule is active and whose url occurs in pl[0..plen): the first such
 * rule when `first` is set, otherwise any of them.  NULL when none.
 */
const struct urlfilter_rule *
urlfilter_matcher_find(const struct urlfilter_matcher *m, unsigned int dport,
		       const unsigned char *pl, unsigned int plen, int first,
		       struct urlfilter_clock *clk);

/* Bytes m takes (0 for NULL). */
size_t urlfilter_matcher_bytes(const struct urlfilter_matcher *m);

#endif /* HOSTSIEVE_MATCH_H */
