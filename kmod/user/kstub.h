/*
 * User-space stand-in for the kernel calls the hostsieve core makes.
 *
 * It lets tests steer the outside world (capability, clock, time zone,
 * failing allocations or user copies) and watch the core's manners
 * (lock balance, sleeping calls made under the lock, allocations not
 * released, log lines).
 */
#ifndef HOSTSIEVE_KSTUB_H
#define HOSTSIEVE_KSTUB_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sock;

#define NF_DROP		0
#define NF_ACCEPT	1
#define GFP_KERNEL	0
#define CAP_NET_ADMIN	12

typedef const void *hs_optarg_t;

typedef struct {
	int held;
} hs_lock_t;
#define HS_LOCK_DEFINE(name) static hs_lock_t name

typedef struct {
	int held;
} hs_mutex_t;
#define HS_MUTEX_DEFINE(name) static hs_mutex_t name

struct kstub {
	int cap_net_admin;	/* capable(CAP_NET_ADMIN) answers this */
	unsigned long now;	/* wall clock, seconds since the epoch */
	int minuteswest;	/* kernel time zone */
	int fail_alloc_at;	/* > 0: the n-th kmalloc from now fails */
	int fault_copy;		/* hs_copy_optarg fails */

	long allocs;		/* live allocations */
	int locks_held;		/* spinlock depth right now */
	int mutexes_held;	/* mutex depth right now */
	int lock_faults;	/* unbalanced unlock, or mutex taken twice */
	int sleeps_locked;	/* sleeping calls made under the lock */
	int logs_locked;	/* printk calls made under the lock */
	int clock_reads;
	char log[4096];		/* printk output, appended */
};

extern struct kstub kstub;

/* Back to a clean world: privileged, clock at the epoch, no faults. */
void kstub_reset(void);

void *kmalloc(size_t size, int flags);
void kfree(const void *p);
void *hs_alloc_big(size_t size);	/* counted and failed like kmalloc */
void hs_free_big(const void *p);
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int capable(int cap);

int hs_copy_optarg(void *dst, hs_optarg_t src, unsigned int len);
void hs_lock_set(hs_lock_t *l);
void hs_unlock_set(hs_lock_t *l);
void hs_lock_hook(hs_lock_t *l);
void hs_unlock_hook(hs_lock_t *l);
void hs_mutex_lock(hs_mutex_t *m);
void hs_mutex_unlock(hs_mutex_t *m);
unsigned long hs_now_seconds(void);
int hs_tz_minuteswest(void);

#ifdef __cplusplus
}
#endif

#endif /* HOSTSIEVE_KSTUB_H */
