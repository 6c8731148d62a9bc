/*
 * hostsieve module shell: registration, the packet hook, load and unload.
 * The decision and the socket options live in hostsieve_core.c; what
 * differs between kernel versions lives in hostsieve_compat.h.
 */
#include <linux/module.h>
#include <linux/skbuff.h>

#include "hostsieve_core.h"

MODULE_ALIAS("ip_hostsieve");
MODULE_DESCRIPTION("URL Filter");
MODULE_LICENSE("Proprietary");

/*
 * The decision reads the packet as one buffer.  A paged packet is made
 * linear first; if that cannot be done it is passed untouched.
 */
static unsigned int nf_ip_urlfilter_hookfn(HS_HOOKFN_ARGS)
{
	unsigned char *ip;

	if (skb_linearize(skb))
		return NF_ACCEPT;
	ip = skb_network_header(skb);
	return urlfilter_decide(ip, (unsigned int)(skb_tail_pointer(skb) - ip));
}

static struct nf_hook_ops urlfilter_hook_ops = {
	.hook		= nf_ip_urlfilter_hookfn,
	HS_HOOK_OWNER
	.pf		= PF_INET,
	.hooknum	= NF_INET_FORWARD,
	.priority	= NF_IP_PRI_CONNTRACK - 1,
};

static struct nf_sockopt_ops urlfilter_sockopts = {
	.pf		= PF_INET,
	.set_optmin	= URLFILTER_SO_BASE,
	.set_optmax	= URLFILTER_SO_MAX,
	.set		= nf_ip_urlfilter_set,
	.get_optmin	= 0,
	.get_optmax	= 0,
	.get		= NULL,
	.owner		= THIS_MODULE,
};

static int __init ip_urlfilter_init(void)
{
	int err;

	urlfilter_reset();
	err = hs_register_hook(&urlfilter_hook_ops);
	if (err)
		goto out;
	err = nf_register_sockopt(&urlfilter_sockopts);
	if (err)
		goto out_hook;
	return 0;

out_hook:
	hs_unregister_hook(&urlfilter_hook_ops);
out:
	return err;
}

static void __exit ip_urlfilter_finit(void)
{
	hs_unregister_hook(&urlfilter_hook_ops);
	nf_unregister_sockopt(&urlfilter_sockopts);
	urlfilter_flush();
}

module_init(ip_urlfilter_init);
module_exit(ip_urlfilter_finit);
