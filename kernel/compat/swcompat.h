/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Stand-ins for the router kernel's own pieces that a stock Debian kernel
 * lacks. The switch framework and the packet engine are written against
 * these names; on the stock kernel:
 *   - a pool buffer is an ordinary socket buffer made with build_skb() over a
 *     kmalloc'd head (the router kernel recycles them through per-CPU lists);
 *   - a net_device carries no L2 MTU, so a foreign device reports 0;
 *   - there is no fast path: no device offers the platform's fast-path
 *     operations, nothing can be hooked in front of the receive path (a
 *     receive handler stands in), a pool buffer is delivered through the
 *     ordinary receive path, and the fast-path statistics helpers leave
 *     their records as they are. A chip driver may still hand the switch
 *     device a fast-path transmit hook of its own.
 */
#ifndef OMB_SWCOMPAT_H
#define OMB_SWCOMPAT_H

#include <linux/etherdevice.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>
#include <linux/slab.h>

/* Room a pool buffer keeps in front of the frame. */
#define COMPAT_POOL_HEADROOM 64

static inline struct sk_buff *compat_pool_alloc(unsigned int size, gfp_t gfp)
{
	unsigned int len = SKB_DATA_ALIGN(COMPAT_POOL_HEADROOM + size) +
			   SKB_DATA_ALIGN(sizeof(struct skb_shared_info));
	void *data = kmalloc(len, gfp);
	struct sk_buff *skb;

	if (!data)
		return NULL;
	/* frag_size 0: the head is a kmalloc'd area, freed with the skb. */
	skb = build_skb(data, 0);
	if (!skb) {
		kfree(data);
		return NULL;
	}
	skb_reserve(skb, COMPAT_POOL_HEADROOM);
	return skb;
}

static inline void compat_pool_free(struct sk_buff *skb)
{
	kfree_skb(skb);
}

/* The L2 MTU of a device the caller does not own. */
static inline unsigned int compat_dev_l2mtu(const struct net_device *dev)
{
	return 0;
}

/* Whether a device offers the fast-path transmit or flush operation. */
static inline bool compat_dev_has_fast_path(const struct net_device *dev)
{
	return false;
}

/* Delivery of a pool buffer to a device's receive path. */
static inline void compat_fast_path_rx(struct net_device *dev,
				       struct sk_buff *buf)
{
	buf->dev = dev;
	buf->protocol = eth_type_trans(buf, dev);
	netif_receive_skb(buf);
}

/* Fast-path statistics: nothing to add on the stock kernel. */
static inline void compat_fast_path_get_eth_stats(struct net_device *dev,
						  void *block)
{
}

static inline void compat_fast_path_get_stats64(struct net_device *dev,
						struct rtnl_link_stats64 *s)
{
}

#endif
