/*
 * Kernel compatibility layer for hostsieve.
 *
 * Two API families are supported:
 *   HS_API_LEGACY   the 2.6.30 family (before 3.13): hook callback with the
 *                   hook number and devices, global nf_register_hook(),
 *                   socket options copied with copy_from_user(),
 *                   get_seconds() as the clock;
 *   HS_API_CURRENT  4.13 and later: hook callback with priv and
 *                   nf_hook_state, per-namespace nf_register_net_hook(),
 *                   sockptr_t arguments from 5.9, 64-bit time from 4.18.
 * Kernels in between have neither shape of the hook API and are refused.
 */
#ifndef HOSTSIEVE_COMPAT_H
#define HOSTSIEVE_COMPAT_H

#include <linux/version.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/capability.h>
#include <linux/spinlock.h>
#include <linux/mutex.h>
#include <linux/mm.h>
#include <linux/vmalloc.h>
#include <linux/time.h>
#include <linux/uaccess.h>
#include <linux/netfilter.h>
#include <linux/netfilter_ipv4.h>
#include <net/sock.h>

#if LINUX_VERSION_CODE < KERNEL_VERSION(3, 13, 0)
#define HS_API_LEGACY 1
#elif LINUX_VERSION_CODE >= KERNEL_VERSION(4, 13, 0)
#define HS_API_CURRENT 1
#include <net/net_namespace.h>
#else
#error "hostsieve: no compatibility branch for kernels 3.13 to 4.12"
#endif

/* ---- socket-option argument ---- */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 9, 0)
#include <linux/sockptr.h>
typedef sockptr_t hs_optarg_t;

static inline int hs_copy_optarg(void *dst, hs_optarg_t src, unsigned int len)
{
	return copy_from_sockptr(dst, src, len) ? -EFAULT : 0;
}
#else
typedef void __user *hs_optarg_t;

static inline int hs_copy_optarg(void *dst, hs_optarg_t src, unsigned int len)
{
	return copy_from_user(dst, src, len) ? -EFAULT : 0;
}
#endif

/* ---- clock ---- */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 18, 0)
static inline unsigned long hs_now_seconds(void)
{
	struct timespec64 ts;

	ktime_get_coarse_real_ts64(&ts);
	return (unsigned long)ts.tv_sec;
}
#else
static inline unsigned long hs_now_seconds(void)
{
	return get_seconds();
}
#endif

static inline int hs_tz_minuteswest(void)
{
	return sys_tz.tz_minuteswest;
}

/*
 * ---- locking ----
 * One spinlock guards the mode and the rule list.  The handler takes it
 * with bottom halves disabled, so the hook (softirq) cannot spin on it on
 * the same CPU; the hook takes it the same way, which also covers the rare
 * callers that run the forward path from process context.
 */
typedef spinlock_t hs_lock_t;
#define HS_LOCK_DEFINE(name) static DEFINE_SPINLOCK(name)
#define hs_lock_set(l)		spin_lock_bh(l)
#define hs_unlock_set(l)	spin_unlock_bh(l)
#define hs_lock_hook(l)		spin_lock_bh(l)
#define hs_unlock_hook(l)	spin_unlock_bh(l)

/* The handlers' list changes are serialised by a mutex (process context). */
#define HS_MUTEX_DEFINE(name)	static DEFINE_MUTEX(name)
#define hs_mutex_lock(m)	mutex_lock(m)
#define hs_mutex_unlock(m)	mutex_unlock(m)

/*
 * ---- big allocations (the matcher) ----
 * Physically contiguous when that is cheap to get, otherwise vmalloc.
 * Both are called only from the option handler and unload.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 12, 0)
static inline void *hs_alloc_big(size_t size)
{
	return kvmalloc(size, GFP_KERNEL);
}

static inline void hs_free_big(const void *p)
{
	kvfree(p);
}
#else
static inline void *hs_alloc_big(size_t size)
{
	void *p = NULL;

	if (size <= 8 * PAGE_SIZE)
		p = kmalloc(size, GFP_KERNEL | __GFP_NOWARN);
	return p ? p : vmalloc(size);
}

static inline void hs_free_big(const void *p)
{
	if (is_vmalloc_addr(p))
		vfree(p);
	else
		kfree(p);
}
#endif

/* ---- hook and socket-option registration ---- */
#ifdef HS_API_LEGACY
#define HS_HOOKFN_ARGS unsigned int hooknum, struct sk_buff *skb, \
	const struct net_device *in, const struct net_device *out, \
	int (*okfn)(struct sk_buff *)
#define HS_HOOK_OWNER .owner = THIS_MODULE,

static inline int hs_register_hook(struct nf_hook_ops *ops)
{
	return nf_register_hook(ops);
}

static inline void hs_unregister_hook(struct nf_hook_ops *ops)
{
	nf_unregister_hook(ops);
}
#else
#define HS_HOOKFN_ARGS void *priv, struct sk_buff *skb, \
	const struct nf_hook_state *state
#define HS_HOOK_OWNER

/*
 * Hooks are per network namespace here.  The per-namespace registration
 * service is exported to GPL modules only, so the hook goes into the
 * initial namespace: the one in which the router forwards.
 */
static inline int hs_register_hook(struct nf_hook_ops *ops)
{
	return nf_register_net_hook(&init_net, ops);
}

static inline void hs_unregister_hook(struct nf_hook_ops *ops)
{
	nf_unregister_net_hook(&init_net, ops);
}
#endif

#endif /* HOSTSIEVE_COMPAT_H */
