/*
 * The calls the filter's core makes outside itself.
 *
 * In the kernel they come from hostsieve_compat.h, which hides the API
 * differences between 2.6.30 and current kernels.  In user space (unit
 * tests, benchmark) user/kstub.h stands in for them.  Both provide:
 *
 *   struct sock, NF_ACCEPT, NF_DROP, EPERM, EFAULT, EINVAL, GFP_KERNEL,
 *   CAP_NET_ADMIN, kmalloc, kfree, printk, capable, strlen, strcmp, memcmp,
 *   memchr, memcpy;
 *   hs_optarg_t        the handler's user-memory argument
 *   hs_copy_optarg()   copy from it: 0 or -EFAULT; may sleep
 *   hs_lock_t, HS_LOCK_DEFINE(name)
 *   hs_lock_set()/hs_unlock_set()    handler side (bottom halves off)
 *   hs_lock_hook()/hs_unlock_hook()  packet hook side
 *   HS_MUTEX_DEFINE(name), hs_mutex_lock()/hs_mutex_unlock()
 *                      sleeping lock that serialises the handlers' list
 *                      changes (never taken by the hook)
 *   hs_alloc_big()/hs_free_big()  an allocation of any size that may not
 *                      be physically contiguous (the matcher); may sleep,
 *                      process context only
 *   hs_now_seconds()   wall clock, seconds since the epoch (UTC)
 *   hs_tz_minuteswest() the kernel time zone, minutes west of UTC
 */
#ifndef HOSTSIEVE_ENV_H
#define HOSTSIEVE_ENV_H

#ifdef __KERNEL__
#include "hostsieve_compat.h"
#else
#include "user/kstub.h"
#endif

#endif /* HOSTSIEVE_ENV_H */
