/* SPDX-License-Identifier: GPL-2.0 */
/*
 * What the engine takes from a kernel without the router's buffer pool and
 * fast path: interfaces have no L2 MTU (0), frames are socket buffers built
 * over page fragments (build_skb) of one pool buffer size, and nothing is
 * sent or received on a fast path.
 */
#ifndef MORVANE_COMPAT_H
#define MORVANE_COMPAT_H

#include <linux/netdevice.h>
#include <linux/skbuff.h>

/* Bytes of frame one pool buffer holds (behind its 64 bytes of headroom). */
#define MORVANE_POOL_BUF_SIZE 2048
#define MORVANE_POOL_HEADROOM 64

static inline unsigned int morvane_l2mtu(const struct net_device *dev)
{
	return 0;
}

/* A socket buffer over a fresh pool-sized fragment, 64 bytes reserved. */
static inline struct sk_buff *morvane_pool_skb(void)
{
	unsigned int size = SKB_DATA_ALIGN(MORVANE_POOL_HEADROOM + MORVANE_POOL_BUF_SIZE) +
			    SKB_DATA_ALIGN(sizeof(struct skb_shared_info));
	struct sk_buff *skb;
	void *data;

	data = netdev_alloc_frag(size);
	if (!data)
		return NULL;
	skb = build_skb(data, size);
	if (!skb) {
		skb_free_frag(data);
		return NULL;
	}
	skb_reserve(skb, MORVANE_POOL_HEADROOM);
	return skb;
}

#endif /* MORVANE_COMPAT_H */
