/* Aho-Corasick over the rules' urls, for comparison in the benchmark. */
#ifndef HOSTSIEVE_BENCH_AC_DFA_H
#define HOSTSIEVE_BENCH_AC_DFA_H

#include <stddef.h>

#include "hostsieve_core.h"

struct ac;

/* Automaton over the current rule list (built in user space, unlocked). */
struct ac *ac_build(void);
void ac_free(struct ac *a);
size_t ac_bytes(const struct ac *a);

/* First rule in list order for dport whose url occurs in pl, or NULL. */
const struct urlfilter_rule *ac_find(const struct ac *a, unsigned dport,
				     const unsigned char *pl, unsigned plen);

#endif
