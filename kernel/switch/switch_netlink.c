// SPDX-License-Identifier: GPL-2.0
/*
 * Switch framework: the control socket, netlink protocol 31. Requests are
 * handed to the chip drivers' netlink handlers; drivers answer with
 * switch_netlink_unicast_ex() and send events with
 * switch_netlink_multicast_ex().
 */
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/sock.h>
#include "swpriv.h"
#include "sw_nlparse.h"

// Carries control messages between user space and the chip drivers over one kernel socket, which
// init creates and cleanup clears. Incoming buffers are split into single requests, each checked
// for privilege and then offered to the matching switches under RTNL. Outgoing messages share one
// builder, which lays down three fixed words, lets a callback append the rest and refuses with
// -ENODEV while there is no socket.
static struct sock *sw_nl_sock;
static DEFINE_MUTEX(sw_nl_mutex);

// Lock order is sw_nl_mutex first, then RTNL. More than one switch can match a request, and each
// match gets it in list order.
static void sw_nl_dispatch(struct sk_buff *skb, const struct sw_nlreq *r)
{
	const struct nlmsghdr *nlh = (const void *)(skb->data + r->offset);
	bool own_mutex = r->cls == 1 || r->cls == 2;
	struct switch_mac *mac;

	if (own_mutex)
		mutex_lock(&sw_nl_mutex);
	rtnl_lock();
	list_for_each_entry(mac, &switch_macs, list) {
		if (!mac->type || !mac->type->netlink)
			continue;
		if (sw_nl_for_switch(r, mac->index))
			mac->type->netlink(mac, skb, nlh);
	}
	rtnl_unlock();
	if (own_mutex)
		mutex_unlock(&sw_nl_mutex);
}

static void sw_nl_input(struct sk_buff *skb)
{
	struct sw_nlreq r;
	size_t off = 0;

	// One skb may hold several requests; off keeps the position between calls, and any result but
	// 1 ends the walk.
	while (sw_nl_next(skb->data, skb->len, &off, &r) == 1) {
		/* Every request reaches chip hardware: administrators only. */
		if (!netlink_capable(skb, CAP_NET_ADMIN)) {
			netlink_ack(skb, (struct nlmsghdr *)(skb->data + r.offset),
				    -EPERM, NULL);
			continue;
		}
		sw_nl_dispatch(skb, &r);
	}
}

int switch_netlink_init(void)
{
	struct netlink_kernel_cfg cfg = {
		.groups = 32,
		.input = sw_nl_input,
	};

	if (sw_nl_sock)
		return -EEXIST;
	sw_nl_sock = netlink_kernel_create(&init_net, SW_NL_PROTO, &cfg);
	return sw_nl_sock ? 0 : -EFAULT;
}
EXPORT_SYMBOL(switch_netlink_init);

void switch_netlink_cleanup(void)
{
	if (sw_nl_sock) {
		netlink_kernel_release(sw_nl_sock);
		sw_nl_sock = NULL;
	}
}
EXPORT_SYMBOL(switch_netlink_cleanup);

int sw_netlink_load(void)
{
	return switch_netlink_init();
}

void sw_netlink_unload(void)
{
	switch_netlink_cleanup();
}

// Returns NULL on failure with the reason in err, which is preset before the steps that can fail.
// Class goes in the high byte of the message type: class 2, command 5 gives 0x0205.
static struct sk_buff *sw_nl_build(u8 class, u8 command, u32 seq, u16 flags,
				   u32 w1, u32 w2, u32 w3,
				   switch_nl_fill_t fill, void *arg,
				   gfp_t gfp, int *err)
{
	struct nlmsghdr *nlh;
	struct sk_buff *skb;
	u32 *w;

	*err = -ENODEV;
	if (!sw_nl_sock)
		return NULL;
	*err = -ENOMEM;
	skb = alloc_skb(SW_NL_BUF, gfp);
	if (!skb)
		return NULL;
	if (skb_tailroom(skb) < SW_NL_MIN)
		goto free;
	nlh = nlmsg_put(skb, 0, seq, (class << 8) | command, 12, flags);
	if (!nlh)
		goto free;
	w = nlmsg_data(nlh);
	w[0] = w1;
	w[1] = w2;
	w[2] = w3;
	if (fill) {
		*err = fill(skb, nlh, arg);
		if (*err)
			goto free;
	}
	// Sets the final length, so it must follow fill() to cover what that appended.
	nlmsg_end(skb, nlh);
	*err = 0;
	return skb;
free:
	kfree_skb(skb);
	return NULL;
}

int switch_netlink_unicast_ex(u32 dst_portid, u8 class, u8 command, u32 seq,
			      u16 flags, u32 w1, u32 w2, u32 w3,
			      switch_nl_fill_t fill, void *arg)
{
	struct sk_buff *skb;
	int err;

	skb = sw_nl_build(class, command, seq, flags, w1, w2, w3, fill, arg,
			  GFP_ATOMIC, &err);
	if (!skb)
		return err;
	// Consumes the skb even on failure; success returns a length, folded to 0 below.
	err = netlink_unicast(sw_nl_sock, skb, dst_portid, MSG_DONTWAIT);
	return err < 0 ? err : 0;
}
EXPORT_SYMBOL(switch_netlink_unicast_ex);

int switch_netlink_multicast_ex(u32 group, u8 command, u32 seq, u16 flags,
				u32 w1, u32 w2, u32 w3, switch_nl_fill_t fill,
				void *arg)
{
	struct sk_buff *skb;
	int err;

	// The group number doubles as the message class. GFP_KERNEL may sleep, so callers need process
	// context.
	skb = sw_nl_build(group, command, seq, flags, w1, w2, w3, fill, arg,
			  GFP_KERNEL, &err);
	if (!skb)
		return err;
	NETLINK_CB(skb).dst_group = group;
	return netlink_broadcast(sw_nl_sock, skb, 0, group, GFP_KERNEL);
}
EXPORT_SYMBOL(switch_netlink_multicast_ex);
