// SPDX-License-Identifier: GPL-2.0
/*
 * Receive: an ingress hook on each port's interface recognises generated
 * frames by their footer and accounts them in this CPU's current block.
 */
#include <linux/netdevice.h>
#include <linux/skbuff.h>
#include <net/checksum.h>
#include <asm/unaligned.h>

#include "morvane.h"

/* Frames shorter than this are never read for a footer. */
#define MORVANE_RX_MIN 32

/* The first port (newest first) whose interface is dev, or NULL. */
static struct morvane_dev_state *port_of(struct morvane_state *s, const struct net_device *dev)
{
	struct morvane_dev_state *port;

	list_for_each_entry_rcu(port, &s->ports, link)
		if (rcu_access_pointer(port->dev) == dev)
			return port;
	return NULL;
}

static void count_other(struct morvane_cpu_stats *b, u32 len)
{
	b->other_packets++;
	b->other_bytes += len;
}

/*
 * Footer checksum of the covered tail (frame bytes from -mac_off relative to
 * skb->data), the checksum field taken as zero, 0 stored as 0xFFFF.
 */
static u16 tail_csum(const struct sk_buff *skb, int frame_off, u32 len, u32 covered)
{
	int start = frame_off + (int)(len - covered);
	int field = frame_off + (int)(len - MORVANE_FOOTER_LEN + MORVANE_FOOTER_CSUM);
	int end = frame_off + (int)len;
	__wsum sum;
	u16 c;

	if (field >= start) {
		sum = skb_checksum(skb, start, field - start, 0);
		sum = csum_block_add(sum, skb_checksum(skb, field + 2, end - field - 2, 0),
				     field + 2 - start);
	} else {
		sum = skb_checksum(skb, start, end - start, 0);
	}
	c = (__force u16)csum_fold(sum);
	return c ? c : 0xFFFF;
}

/* Returns true when the frame was one of ours and is consumed. */
static bool account(struct morvane_dev_state *port, const struct sk_buff *skb,
		    int frame_off, u32 len)
{
	struct morvane_state *s = port->state;
	struct morvane_cpu_stats *b = &READ_ONCE(port->cur)[smp_processor_id()];
	struct morvane_stream_stats *st;
	struct morvane_stream_slot *slot;
	u8 f[MORVANE_FOOTER_LEN];
	u16 stored, instance;
	u32 covered, seq, d, bucket;

	if (len < MORVANE_RX_MIN ||
	    skb_copy_bits(skb, frame_off + (int)len - MORVANE_FOOTER_LEN, f, sizeof(f)) < 0) {
		count_other(b, len);
		return false;
	}
	if (f[0] != MORVANE_FOOTER_MAGIC0 || f[1] != MORVANE_FOOTER_MAGIC1) {
		count_other(b, len);
		return false;
	}
	if (f[MORVANE_FOOTER_STREAM] >= MORVANE_MAX_STREAMS)
		return false;
	if (f[MORVANE_FOOTER_RUN_ID] != READ_ONCE(s->config.run_id)) {
		count_other(b, len);
		return false;
	}
	st = &b->streams[f[MORVANE_FOOTER_STREAM]];
	slot = &port->slots[f[MORVANE_FOOTER_STREAM]];
	memcpy(&stored, f + MORVANE_FOOTER_CSUM, 2);
	if (stored) {
		covered = get_unaligned_be16(f + MORVANE_FOOTER_CSUM_LEN);
		if (covered > len || tail_csum(skb, frame_off, len, covered) != stored) {
			st->rx_bad_csum++;
			return true;
		}
	}
	st->rx_packets++;
	st->rx_bytes += len;
	if (READ_ONCE(s->config.seq_check)) {
		seq = get_unaligned_be32(f + MORVANE_FOOTER_SEQ);
		if ((s32)(seq - slot->rx_high_seq) > 0)
			slot->rx_high_seq = seq;
		else
			st->rx_out_of_order++;
	}
	memcpy(&instance, f + MORVANE_FOOTER_INSTANCE, 2);
	if (instance != morvane_instance)
		return true;
	d = (u32)ktime_get_ns() - get_unaligned_be32(f + MORVANE_FOOTER_TIME);
	if (d < st->latency_min)
		st->latency_min = d;
	if (d > st->latency_max)
		st->latency_max = d;
	st->latency_sum += d;
	bucket = d >> (READ_ONCE(s->config.hist_shift) % 32);
	if (bucket < MORVANE_BUCKETS)
		st->latency_histogram[bucket]++;
	return true;
}

unsigned int morvane_rx_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *st)
{
	struct morvane_dev_state *port = priv;
	int frame_off;
	u32 len;

	/* With two ports on one interface the first one in the list accounts. */
	if (port_of(port->state, skb->dev) != port)
		return NF_ACCEPT;
	if (!skb_mac_header_was_set(skb))
		return NF_ACCEPT;
	frame_off = skb_mac_header(skb) - skb->data;	/* <= 0 */
	len = skb->len - frame_off;
	if (!account(port, skb, frame_off, len))
		return NF_ACCEPT;
	consume_skb(skb);
	return NF_STOLEN;
}
