/* User-space stand-in for the kernel calls of the hostsieve core. */
#include "kstub.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

struct kstub kstub;

void kstub_reset(void)
{
	/* Zeroing also empties the log, so the next printk starts at its beginning. The held counts
	   inside the lock and mutex objects are not part of this struct and stay as they are. */
	memset(&kstub, 0, sizeof(kstub));
	kstub.cap_net_admin = 1;
}

/* Looks at spinlocks only: sleeping with a mutex held is legal and is not counted. */
static void kstub_may_sleep(void)
{
	if (kstub.locks_held)
		kstub.sleeps_locked++;
}

void *kmalloc(size_t size, int flags)
{
	void *p;

	(void)flags;
	kstub_may_sleep();
	/* Set to 3, two calls go through, the third fails, and the counter rests at 0, so later calls
	   succeed again. */
	if (kstub.fail_alloc_at > 0 && --kstub.fail_alloc_at == 0)
		return NULL;
	p = malloc(size);
	if (p)
		kstub.allocs++;
	return p;
}

void kfree(const void *p)
{
	if (!p)
		return;
	kstub.allocs--;
	free((void *)p);
}

void *hs_alloc_big(size_t size)
{
	return kmalloc(size, GFP_KERNEL);
}

void hs_free_big(const void *p)
{
	kfree(p);
}

int printk(const char *fmt, ...)
{
	size_t used = strlen(kstub.log);
	va_list ap;
	int n;

	if (kstub.locks_held)
		kstub.logs_locked++;
	va_start(ap, fmt);
	/* The NUL is kept inside the log, so at least one byte remains here; text that no longer fits
	   is cut. */
	n = vsnprintf(kstub.log + used, sizeof(kstub.log) - used, fmt, ap);
	va_end(ap);
	return n;
}

int capable(int cap)
{
	return cap == CAP_NET_ADMIN && kstub.cap_net_admin;
}

int hs_copy_optarg(void *dst, hs_optarg_t src, unsigned int len)
{
	kstub_may_sleep();
	if (kstub.fault_copy || !src)
		return -EFAULT;
	memcpy(dst, src, len);
	return 0;
}

static void kstub_lock(hs_lock_t *l)
{
	l->held++;
	kstub.locks_held++;
}

static void kstub_unlock(hs_lock_t *l)
{
	/* A stray unlock is recorded but changes neither depth, so it cannot hide a lock held
	   elsewhere. */
	if (l->held <= 0) {
		kstub.lock_faults++;
		return;
	}
	l->held--;
	kstub.locks_held--;
}

void hs_lock_set(hs_lock_t *l) { kstub_lock(l); }
void hs_unlock_set(hs_lock_t *l) { kstub_unlock(l); }
void hs_lock_hook(hs_lock_t *l) { kstub_lock(l); }
void hs_unlock_hook(hs_lock_t *l) { kstub_unlock(l); }

void hs_mutex_lock(hs_mutex_t *m)
{
	kstub_may_sleep();
	if (m->held)
		kstub.lock_faults++;	/* would deadlock */
	m->held++;
	kstub.mutexes_held++;
}

void hs_mutex_unlock(hs_mutex_t *m)
{
	if (m->held <= 0) {
		kstub.lock_faults++;
		return;
	}
	m->held--;
	kstub.mutexes_held--;
}

unsigned long hs_now_seconds(void)
{
	kstub.clock_reads++;
	return kstub.now;
}

int hs_tz_minuteswest(void)
{
	return kstub.minuteswest;
}
