// SPDX-License-Identifier: GPL-2.0
/* Route lookups and frame injection: ioctls that need no port. */
#include <linux/etherdevice.h>
#include <linux/if_arp.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/route.h>
#include <net/xfrm.h>

#include "morvane.h"
#include "morvane_compat.h"

/* IPv6's output route lookup, taken by symbol: absent without IPv6. */
static struct dst_entry *(*route6_lookup)(struct net *net, const struct sock *sk,
					  struct flowi6 *fl6, int flags);

int morvane_route6_init(void)
{
	route6_lookup = symbol_get(ip6_route_output_flags);
	return 0;
}

void morvane_route6_exit(void)
{
	if (route6_lookup)
		symbol_put(ip6_route_output_flags);
	route6_lookup = NULL;
}

long morvane_route(void __user *arg)
{
	struct morvane_route_parameters r;
	struct flowi4 fl4;
	struct rtable *rt;

	if (copy_from_user(&r, arg, sizeof(r))) {
		pr_err("morvane_route: copy_from_user failed\n");
		return -EINVAL;
	}
	memset(&fl4, 0, sizeof(fl4));
	fl4.daddr = r.dst;
	fl4.saddr = r.src;
	fl4.flowi4_proto = IPPROTO_UDP;
	rt = ip_route_output_key(&init_net, &fl4);
	if (IS_ERR(rt))
		return -EINVAL;
	r.src = fl4.saddr;
	r.nexthop = rt->rt_gw_family == AF_INET ? rt->rt_gw4 : r.dst;
	r.ifindex = rt->dst.dev->ifindex;
	r.mtu = dst_mtu(&rt->dst);
	ip_rt_put(rt);
	if (copy_to_user(arg, &r, sizeof(r))) {
		pr_err("morvane_route: copy_to_user failed\n");
		return -EINVAL;
	}
	return 0;
}

long morvane_route6(void __user *arg)
{
	struct morvane_route6_parameters r;
	struct dst_entry *dst;
	struct rt6_info *rt;
	struct flowi6 fl6;

	if (copy_from_user(&r, arg, sizeof(r))) {
		pr_err("morvane_route6: copy_from_user failed\n");
		return -EINVAL;
	}
	if (!route6_lookup)
		return -EINVAL;
	memset(&fl6, 0, sizeof(fl6));
	memcpy(&fl6.daddr, r.dst, 16);
	memcpy(&fl6.saddr, r.src, 16);
	fl6.flowi6_proto = IPPROTO_UDP;
	dst = route6_lookup(&init_net, NULL, &fl6, 0);
	if (dst->error) {
		dst_release(dst);
		return -EINVAL;
	}
	dst = xfrm_lookup(&init_net, dst, flowi6_to_flowi(&fl6), NULL, 0);
	if (IS_ERR(dst)) {
		pr_err("morvane_route6: failed to xfrm_lookup %pI6c->%pI6c\n", r.src, r.dst);
		return -EINVAL;
	}
	rt = (struct rt6_info *)dst;
	memcpy(r.dst, &rt->rt6i_dst.addr, 16);
	memcpy(r.src, &rt->rt6i_src.addr, 16);
	memcpy(r.gateway, &rt->rt6i_gateway, 16);
	r.ifindex = dst->dev->ifindex;
	r.mtu = dst_mtu(dst);
	dst_release(dst);
	if (copy_to_user(arg, &r, sizeof(r))) {
		pr_err("morvane_route6: copy_to_user failed\n");
		return -EINVAL;
	}
	return 0;
}

long morvane_inject(void __user *arg)
{
	struct morvane_inject *rec;
	struct net_device *dev;
	struct sk_buff *skb;
	u32 limit, len;
	bool ether;
	long rc = -EINVAL;
	int sent;

	rec = kmalloc(sizeof(*rec), GFP_KERNEL);
	if (!rec) {
		pr_err("morvane_inject: kmalloc(struct morvane_inject) failed\n");
		return -EINVAL;
	}
	/* The record's head first: the frame's bytes are read only up to its
	 * length, once that length is known to fit (a 64-byte frame must not
	 * cost a copy of the whole record, nor need it mapped). */
	if (copy_from_user(rec, arg, offsetof(struct morvane_inject, frame))) {
		pr_err("morvane_inject: copy_from_user failed\n");
		goto out;
	}
	dev = dev_get_by_index(&init_net, rec->ifindex);
	if (!dev) {
		pr_err("morvane_inject: could not find ifindex: %d\n", rec->ifindex);
		goto out;
	}
	len = rec->len;
	ether = dev->type == ARPHRD_ETHER;
	if (len > MORVANE_INJECT_MAX) {
		pr_err("morvane_inject: too long %u < %u buffer\n", MORVANE_INJECT_MAX, len);
		goto put;
	}
	if (morvane_l2mtu(dev)) {
		limit = morvane_l2mtu(dev) + ETH_HLEN;
		if (len > limit) {
			pr_err("morvane_inject: too long %u < %u l2mtu\n", limit, len);
			goto put;
		}
	} else {
		limit = dev->mtu + ETH_HLEN;
		if (len > limit || len + (ether ? 0 : ETH_HLEN) > MORVANE_POOL_BUF_SIZE) {
			pr_err("morvane_inject: too long %u < %u mtu\n", limit, len);
			goto put;
		}
	}
	if (ether ? len < ETH_HLEN : len < sizeof(struct iphdr)) {
		pr_err("morvane_inject: too short %u\n", len);
		goto put;
	}
	if (copy_from_user(rec->frame, (const u8 __user *)arg + offsetof(struct morvane_inject, frame), len)) {
		pr_err("morvane_inject: copy_from_user failed\n");
		goto put;
	}
	local_bh_disable();
	skb = morvane_pool_skb();
	if (!skb) {
		local_bh_enable();
		pr_err("morvane: get fpb failed\n");
		goto put;
	}
	skb_put_data(skb, rec->frame, len);
	skb->dev = dev;
	if (ether) {
		skb_reset_mac_header(skb);
		skb->protocol = eth_hdr(skb)->h_proto;
		skb_set_network_header(skb, ETH_HLEN);
	} else {
		/* Other interfaces take the IPv4 packet as it is. */
		skb_reset_mac_header(skb);
		skb_reset_network_header(skb);
		skb->protocol = htons(ETH_P_IP);
	}
	sent = dev_queue_xmit(skb);
	local_bh_enable();
	if (sent < 0) {
		pr_err("morvane_inject: %s fast path tx len:%d ret:%d\n", dev->name, len, sent);
		goto put;
	}
	rc = 0;
put:
	dev_put(dev);
out:
	kfree(rec);
	return rc;
}
