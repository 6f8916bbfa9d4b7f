// SPDX-License-Identifier: GPL-2.0
/*
 * Switch framework: the port network devices (open/stop, transmit through
 * the chip with a per-port buffer budget, receive demultiplexing, MTU and
 * MAC rules, transmit time-out, restart) and the hang watchdog.
 */
#include <linux/etherdevice.h>
#include <linux/rtnetlink.h>
#include <linux/netdev_features.h>
#include "swpriv.h"

/* Features a port takes over from its switch device. */
#define SWPORT_FEATURES (NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | \
			 NETIF_F_HIGHDMA | NETIF_F_IPV6_CSUM | NETIF_F_TSO | \
			 NETIF_F_TSO6 | NETIF_F_RXCSUM)

// The quiet time in jiffies. Added to a queue's time stamp, it puts the stamp in the future and so
// delays the kernel's transmit time-out by that much.
static unsigned long sw_quiet(void)
{
	return msecs_to_jiffies(SW_QUIET_MS);
}

/* Queue 0 stamped now, every queue now + the quiet time. */
void swport_stamp_queues(struct net_device *dev)
{
	unsigned int q;

	for (q = 0; q < dev->num_tx_queues; q++)
		WRITE_ONCE(netdev_get_tx_queue(dev, q)->trans_start,
			   jiffies + sw_quiet());
	// Must come after the loop, which also gives queue 0 a future stamp.
	WRITE_ONCE(netdev_get_tx_queue(dev, 0)->trans_start, jiffies);
}

void swport_phy_enable(struct switch_port *p)
{
	const struct swphy_ops *phy = swphy_ops_of(p->mac);

	if (phy && phy->enable)
		phy->enable(&p->phy);
}

// Powers off only a PHY flagged SWITCH_PHY_MANAGED; swport_phy_enable() makes no such distinction.
void swport_phy_disable_managed(struct switch_port *p)
{
	const struct swphy_ops *phy = swphy_ops_of(p->mac);

	if ((p->phy.flags & SWITCH_PHY_MANAGED) && phy && phy->disable)
		phy->disable(&p->phy);
}

// The first port to open also opens the switch device beneath it; swport_stop() closes that device
// again with the last port. The count rises only after dev_open() succeeded, so a failed open
// leaves it untouched.
static int swport_open(struct net_device *dev)
{
	struct switch_port *p = swport_of(dev);
	struct switch_mac *mac = p->mac;
	unsigned int q;
	int err;

	if (!mac->open_count) {
		err = dev_open(mac->dev, NULL);
		if (err)
			return err;
	}
	mac->open_count++;
	for (q = 0; q < dev->num_tx_queues; q++)
		p->txq[q].in_flight = 0;
	mac->type->port_state(mac, p, 1);
	swport_phy_enable(p);
	if (mac->type->port_config)
		mac->type->port_config(p, p->cfg_a, p->cfg_b);
	// Stamped before the wake, so that a time-out is measured from now and not from the last time
	// the port was up.
	swport_stamp_queues(dev);
	netif_tx_wake_all_queues(dev);
	return 0;
}

/*
 * A port going down: its queues stopped, the chip's port disabled, its STP
 * state forgotten and a managed PHY powered off.
 */
static void swport_down(struct switch_port *p)
{
	netif_tx_stop_all_queues(p->dev);
	p->mac->type->port_state(p->mac, p, 0);
	p->stp_state = 0;
	p->stp_override = 0;
	swport_phy_disable_managed(p);
}

static int swport_stop(struct net_device *dev)
{
	struct switch_port *p = swport_of(dev);
	struct switch_mac *mac = p->mac;

	swport_down(p);
	// The test for a nonzero count keeps an unmatched stop from wrapping it below zero.
	if (mac->open_count && --mac->open_count == 0) {
		// A switch device already queued for unregistering is closed by that path, so the close is
		// skipped here and a stack trace logged.
		if (!list_empty(&mac->dev->unreg_list)) {
			netdev_warn(dev, "switch_port_stop: skip close for %s, because on unreg_list and will be closed by __dev_close_many\n",
				    mac->dev->name);
			WARN_ON(1);
		} else {
			dev_close(mac->dev);
		}
	}
	return 0;
}

// Takes all ports down while leaving their net devices marked running and open_count unchanged. A
// port without a net device has no queues to stop; only its managed PHY is powered off.
void switch_stop_ports(struct switch_mac *mac)
{
	unsigned int q;
	u32 i;

	for (i = 0; i < mac->port_count; i++) {
		struct switch_port *p = mac->order[i];
		struct net_device *dev = p->dev;

		if (!dev) {
			swport_phy_disable_managed(p);
			continue;
		}
		if (!netif_running(dev))
			continue;
		for (q = 0; q < dev->num_tx_queues; q++) {
			struct netdev_queue *txq = netdev_get_tx_queue(dev, q);

			set_bit(__QUEUE_STATE_STACK_XOFF, &txq->state);
			// The stamp lies in the future so that the stopped queue is not soon reported as a
			// transmit time-out.
			WRITE_ONCE(txq->trans_start, jiffies +
				   msecs_to_jiffies(SW_STOPPED_MS));
		}
		swport_down(p);
	}
	// A second pass, after every port is down, replaces those stamps; it covers net devices that
	// were not running too.
	for (i = 0; i < mac->port_count; i++)
		if (mac->order[i]->dev)
			swport_stamp_queues(mac->order[i]->dev);
}
EXPORT_SYMBOL(switch_stop_ports);

// Builds the set of destination ports for one frame. The per-CPU mark is good for a single frame
// and is cleared as it is read. Only a marked frame on a port with an isolation group gets that
// group's bitmap; otherwise the set holds just the port itself.
static void swport_dst_set(struct switch_port *p, unsigned long *dst)
{
	bitmap_zero(dst, SWITCH_MAX_PORTS);
	if (this_cpu_read(per_cpu_xmit_switched)) {
		this_cpu_write(per_cpu_xmit_switched, 0);
		if (p->isolation)
			bitmap_copy(dst, p->mac->isol[p->isolation],
				    SWITCH_MAX_PORTS);
		else
			__set_bit(p->port_num, dst);
	} else {
		__set_bit(p->port_num, dst);
	}
}

// The syncp section lets readers on 32-bit machines detect a half-written 64-bit counter and
// retry. It must run where the task cannot move to another CPU.
static void swport_count_tx(struct switch_port *p, unsigned int len)
{
	struct switch_pcpu_stats *s = this_cpu_ptr(p->pcpu);

	u64_stats_update_begin(&s->syncp);
	s->tx_packets++;
	s->tx_bytes += len;
	u64_stats_update_end(&s->syncp);
}

// Sends one frame through the chip and charges the buffers it used to this port. The ring
// remembers the port of each buffer, which is how switch_tx() later knows whom to credit. The skb
// is consumed on every path, so the result is NETDEV_TX_OK even for a drop.
static netdev_tx_t swport_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct switch_port *p = swport_of(dev);
	struct switch_mac *mac = p->mac;
	const struct switch_type *t = mac->type;
	unsigned int q = skb_get_queue_mapping(skb);
	DECLARE_BITMAP(dst, SWITCH_MAX_PORTS);
	struct netdev_queue *txq;
	struct switch_txring *r;
	int n, i;

	// Done before anything can fail: a mark left behind on this CPU would be applied to the next
	// frame.
	swport_dst_set(p, dst);
	// The chip driver may write its tag into the headroom, so the header must be private and have
	// tx_overhead bytes in front.
	if (skb_header_cloned(skb) || skb_headroom(skb) < t->tx_overhead) {
		unsigned int need = 0;

		// Only the shortfall is added, rounded up to 64: with an overhead of 8 and 2 bytes free, 6
		// are missing and 64 are added. A header that is merely shared gets a private copy with no
		// extra room.
		if (skb_headroom(skb) < t->tx_overhead)
			need = ALIGN(t->tx_overhead - skb_headroom(skb), 64);
		if (pskb_expand_head(skb, need, 0, GFP_ATOMIC))
			goto drop;
	}
	if (eth_skb_pad(skb))
		goto dropped;		/* eth_skb_pad frees on failure */
	// Counted after padding, so short frames count at their padded length, and before the chip
	// driver takes the skb over.
	swport_count_tx(p, skb->len);
	n = t->xmit(p, skb, smp_processor_id(), dst);
	// The port's queue number indexes the switch's rings, so one beyond the switch's queues falls
	// back to 0.
	if (q >= mac->dev->num_tx_queues)
		q = 0;
	r = &mac->rings[q];
	txq = netdev_get_tx_queue(dev, q);
	// One slot per buffer used, all naming this port. head runs freely and is masked on use, which
	// needs tx_buffer_count to be a power of two: with 256 slots, head 257 lands in slot 1.
	for (i = 0; i < n; i++)
		r->ring[r->head++ & (mac->tx_buffer_count - 1)] = p->port_num;
	p->txq[q].in_flight += n;
	// Stops this port's queue once its budget is used up, leaving other ports free to send. With a
	// budget of 4, a frame that lifts the count from 3 to 6 stops the queue; the second completion
	// leaves 4, and switch_tx() wakes it.
	if (n > 0 && p->txq[q].in_flight >= (int)mac->max_tx_buffers_per_port) {
		if (netif_tx_queue_stopped(txq)) {
			net_warn_ratelimited("%s: xmit with stopped queue %d\n",
					     dev->name, p->txq[q].in_flight);
			WARN_ON_ONCE(1);
		}
		netif_tx_stop_queue(txq);
	}
	txq_trans_cond_update(txq);
	return NETDEV_TX_OK;
drop:
	dev_kfree_skb_any(skb);
dropped:
	dev->stats.tx_dropped++;
	return NETDEV_TX_OK;
}

// Called by the chip driver when count buffers of a queue have completed. Ring entries are taken
// in the order they were written, so completions must be reported in transmit order and in exact
// number, or credits go to the wrong ports.
void switch_tx(struct switch_mac *mac, unsigned int queue, unsigned int count)
{
	struct switch_txring *r;

	if (queue >= mac->dev->num_tx_queues || !mac->rings)
		return;
	r = &mac->rings[queue];
	while (count--) {
		// tail advances even when the port no longer exists; otherwise every later completion
		// would be matched with the wrong entry.
		u8 num = r->ring[r->tail++ & (mac->tx_buffer_count - 1)];
		struct switch_port *p = mac->ports[num & 0x7F];
		struct netdev_queue *txq;

		if (!p || !p->dev)
			continue;
		p->txq[queue].in_flight--;
		txq = netdev_get_tx_queue(p->dev, queue);
		if (netif_tx_queue_stopped(txq) &&
		    p->txq[queue].in_flight <= (int)mac->max_tx_buffers_per_port)
			netif_tx_wake_queue(txq);
	}
}
EXPORT_SYMBOL(switch_tx);

/*
 * The port a received frame of len bytes goes to, with the frame counted, or
 * NULL when it names no port or its port is down (the caller frees it).
 */
static struct switch_port *swport_rx_port(struct switch_mac *mac, u32 num,
					  unsigned int len)
{
	struct switch_pcpu_stats *s;
	struct switch_port *p;

	/* The table has 128 entries: the low 7 bits name the port. */
	num &= 0x7F;
	p = mac->ports[num];
	if (!p || !p->dev) {
		net_warn_ratelimited("%s: invalid switch port num %u\n",
				     mac->dev->name, num);
		return NULL;
	}
	// Frames for a port that is down are dropped without a log line, unlike those naming an
	// unknown port.
	if (!netif_running(p->dev))
		return NULL;
	s = this_cpu_ptr(p->pcpu);
	u64_stats_update_begin(&s->syncp);
	s->rx_packets++;
	s->rx_bytes += len;
	u64_stats_update_end(&s->syncp);
	return p;
}

// Takes ownership of the skb: it is either passed up the stack on the port's device or freed here.
void switch_rx(struct switch_mac *mac, struct sk_buff *skb)
{
	struct switch_port *p;
	u32 num;

	num = mac->type->rx_demux(mac, skb);
	// The length is read after demultiplexing but before eth_type_trans() pulls the header, so the
	// byte counter includes the 14-byte Ethernet header.
	p = num == SWITCH_RX_DROP ? NULL : swport_rx_port(mac, num, skb->len);
	if (!p) {
		kfree_skb(skb);
		return;
	}
	skb->dev = p->dev;
	skb->protocol = eth_type_trans(skb, p->dev);
	netif_receive_skb(skb);
}
EXPORT_SYMBOL(switch_rx);

/* Pool-buffer transmit, also used by external links. */
int switch_port_xmit_fast_raw(struct net_device *dev, struct sk_buff *buf,
			      const unsigned long *mask)
{
	struct switch_port *p = swport_of(dev);
	struct switch_mac *mac = p->mac;
	const struct switch_type *t = mac->type;
	unsigned int q = smp_processor_id() % dev->real_num_tx_queues;
	struct switch_txring *r;
	int n;

	if (!mac->fast_xmit) {
		compat_pool_free(buf);
		return 0;
	}
	// A buffer with too little headroom is replaced by a copy from the pool, and the old one goes
	// back to the pool. If no copy can be had, the frame is dropped and 0 returned.
	if (skb_headroom(buf) < t->tx_overhead) {
		struct sk_buff *nb = compat_pool_alloc(buf->len, GFP_ATOMIC);

		if (!nb) {
			compat_pool_free(buf);
			return 0;
		}
		skb_put_data(nb, buf->data, buf->len);
		compat_pool_free(buf);
		buf = nb;
	}
	swport_count_tx(p, buf->len);
	if (t->fast_prepare)
		t->fast_prepare(p, buf, mask);
	n = mac->fast_xmit(mac, buf);
	// A fast frame is booked as a single ring slot, whatever positive value n has. The budget is
	// the one swport_xmit() uses, so either path can stop the queue for both.
	if (n > 0 && q < mac->dev->num_tx_queues) {
		r = &mac->rings[q];
		r->ring[r->head++ & (mac->tx_buffer_count - 1)] = p->port_num;
		if (++p->txq[q].in_flight >= (int)mac->max_tx_buffers_per_port)
			netif_tx_stop_queue(netdev_get_tx_queue(dev, q));
	}
	return n;
}
EXPORT_SYMBOL(switch_port_xmit_fast_raw);

// Follows the drop rules of switch_rx(), but buffers go back to the pool. Without a fast
// demultiplexer in the chip type, every buffer is dropped.
void switch_rx_fast(struct switch_mac *mac, struct sk_buff *buf)
{
	struct switch_port *p = NULL;
	u32 num;

	if (mac->type->rx_demux_fast) {
		num = mac->type->rx_demux_fast(mac, buf);
		if (num != SWITCH_RX_DROP)
			p = swport_rx_port(mac, num, buf->len);
	}
	if (!p) {
		compat_pool_free(buf);
		return;
	}
	compat_fast_path_rx(p->dev, buf);
}
EXPORT_SYMBOL(switch_rx_fast);

// Stops or wakes one queue, or all of them, on each running port. With all set, the queue argument
// is ignored.
static void sw_for_up_ports(struct switch_mac *mac, unsigned int queue,
			    bool all, bool wake)
{
	u32 n = mac->port_count, start = 0, i;

	if (!n)
		return;
	// Each wake starts one port further on, so the same port is not always first to refill the
	// chip's ring. With 4 ports and a counter of 6 the order is 2, 3, 0, 1. The cast keeps the
	// remainder in range once the counter turns negative.
	if (wake)
		start = (u32)atomic_inc_return(&mac->wake_start) % n;
	for (i = 0; i < n; i++) {
		struct switch_port *p = mac->order[(start + i) % n];
		struct net_device *dev = p->dev;
		unsigned int q;

		if (!dev || !netif_running(dev))
			continue;
		for (q = 0; q < dev->num_tx_queues; q++) {
			struct netdev_queue *txq;

			if (!all && q != queue)
				continue;
			txq = netdev_get_tx_queue(dev, q);
			if (wake) {
				netif_tx_wake_queue(txq);
			} else {
				// Stamped before the stop, so the time-out counts from the moment the queue was
				// stopped.
				WRITE_ONCE(txq->trans_start, jiffies);
				netif_tx_stop_queue(txq);
			}
		}
	}
}

void switch_stop_all_port_queue(struct switch_mac *mac, unsigned int queue)
{
	sw_for_up_ports(mac, queue, false, false);
}
EXPORT_SYMBOL(switch_stop_all_port_queue);

void switch_stop_all_port_queues(struct switch_mac *mac)
{
	sw_for_up_ports(mac, 0, true, false);
}
EXPORT_SYMBOL(switch_stop_all_port_queues);

void switch_wake_all_port_queue(struct switch_mac *mac, unsigned int queue)
{
	sw_for_up_ports(mac, queue, false, true);
}
EXPORT_SYMBOL(switch_wake_all_port_queue);

void switch_wake_all_port_queues(struct switch_mac *mac)
{
	sw_for_up_ports(mac, 0, true, true);
}
EXPORT_SYMBOL(switch_wake_all_port_queues);

/* Change MTU of the switch device: 68 up to its L2 MTU. */
int switch_change_mtu(struct net_device *dev, int mtu)
{
	struct switch_mac *mac = switch_mac_of(dev);

	if (mtu < 68 || mtu > (int)mac->l2mtu)
		return -EINVAL;
	dev->mtu = mtu;
	return 0;
}
EXPORT_SYMBOL(switch_change_mtu);

// Sets the largest frame the switch device handles. Growing it on a running device goes through a
// close and reopen, so that the driver's open path runs with the new size. Shrinking takes effect
// without a restart.
int switch_change_l2mtu(struct net_device *dev, int l2mtu)
{
	struct switch_mac *mac = switch_mac_of(dev);

	if (l2mtu < 68 || l2mtu > (int)mac->max_frame)
		return -EINVAL;
	if (l2mtu == (int)mac->l2mtu)
		return 0;
	if (l2mtu > (int)mac->l2mtu) {
		pr_info( "%s: update l2mtu %d -> %d\n", dev->name,
			    mac->l2mtu, l2mtu);
		if (netif_running(dev)) {
			dev_close(dev);
			mac->l2mtu = l2mtu;
			dev->max_mtu = l2mtu;
			// The new value stays in place even if the reopen fails; the caller gets that error.
			return dev_open(dev, NULL);
		}
	}
	mac->l2mtu = l2mtu;
	dev->max_mtu = l2mtu;
	return 0;
}
EXPORT_SYMBOL(switch_change_l2mtu);

static int swport_change_mtu(struct net_device *dev, int mtu)
{
	struct switch_port *p = swport_of(dev);

	if (mtu < 68 || mtu > (int)p->l2mtu)
		return -EINVAL;
	dev->mtu = mtu;
	return 0;
}

// All ports share the switch device's L2 MTU, which has to fit the largest port value plus the
// chip's tag. With an overhead of 8 and another port at 2000, raising this one from 1500 to 1600
// still needs 2008, so the switch is left alone.
int switch_port_change_l2mtu(struct net_device *dev, int l2mtu)
{
	struct switch_port *p = swport_of(dev);
	struct switch_mac *mac = p->mac;
	const struct switch_type *t = mac->type;
	u32 want = l2mtu, i;

	if (!mac->change_l2mtu || l2mtu < 68 ||
	    l2mtu > (int)(mac->max_frame - t->tx_overhead) ||
	    l2mtu > (int)t->l2mtu_max)
		return -EINVAL;
	for (i = 0; i < mac->port_count; i++) {
		struct switch_port *o = mac->order[i];

		if (o != p && o->dev && o->l2mtu > want)
			want = o->l2mtu;
	}
	want += t->tx_overhead;
	if (want != mac->l2mtu) {
		int err = mac->change_l2mtu(mac->dev, want);

		if (err)
			return err;
		if (netif_running(mac->dev) && t->l2mtu_hook)
			t->l2mtu_hook(mac, mac->l2mtu);
	}
	// Stored only after the switch accepted the size, so a failure leaves the port as it was.
	p->l2mtu = l2mtu;
	dev->max_mtu = l2mtu;
	return 0;
}
EXPORT_SYMBOL(switch_port_change_l2mtu);

int switch_set_mac_address(struct net_device *dev, void *addr)
{
	struct sockaddr *sa = addr;

	if (!is_valid_ether_addr(sa->sa_data))
		return -EADDRNOTAVAIL;
	eth_hw_addr_set(dev, sa->sa_data);
	return 0;
}
EXPORT_SYMBOL(switch_set_mac_address);

static int swport_set_mac(struct net_device *dev, void *addr)
{
	struct switch_port *p = swport_of(dev);
	struct sockaddr *sa = addr;

	if (!is_valid_ether_addr(sa->sa_data))
		return -EADDRNOTAVAIL;
	// The chip's own copy of the address is updated along with the device's, where the chip type
	// keeps one.
	if (p->mac->type->set_mac)
		p->mac->type->set_mac(p, sa->sa_data);
	eth_hw_addr_set(dev, sa->sa_data);
	return 0;
}

// Only queues the restart. The caller may be in timer context, or may be the watchdog holding
// RTNL, which sw_restart_task() has to take itself.
void switch_tx_timeout(struct net_device *dev, unsigned int queue)
{
	struct switch_mac *mac = switch_mac_of(dev);

	pr_warn( "%s: tx timeout @%ld\n", dev->name, (long)jiffies);
	schedule_work(&mac->restart_work);
}
EXPORT_SYMBOL(switch_tx_timeout);

void sw_restart_task(struct work_struct *work)
{
	struct switch_mac *mac = container_of(work, struct switch_mac,
					      restart_work);
	struct net_device *dev = mac->dev;

	pr_info( "%s: restart_task\n", dev->name);
	rtnl_lock();
	// The device may have been closed between the time-out and this work; then it stays closed.
	if (netif_running(dev)) {
		dev_close(dev);
		dev_open(dev, NULL);
	}
	rtnl_unlock();
}

void swport_log_tx_timeout(struct net_device *dev)
{
	struct switch_port *p = swport_of(dev);
	unsigned int q;

	pr_warn( "%s: tx timeout dev->trans_start=%d jiffies=%d\n",
		    dev->name, (int)dev_trans_start(dev), (int)jiffies);
	for (q = 0; q < dev->num_tx_queues; q++) {
		struct netdev_queue *txq = netdev_get_tx_queue(dev, q);

		pr_warn( "%s: queue%u->trans_start=%d stopped:%u in_transmit:%d\n",
			    dev->name, q, (int)READ_ONCE(txq->trans_start),
			    netif_tx_queue_stopped(txq) ? 1 : 0,
			    p->txq[q].in_flight);
	}
}

// Ports send through the switch device's rings, so a stuck port is handed on as a time-out of the
// whole switch, on queue 0.
static void swport_tx_timeout(struct net_device *dev, unsigned int txqueue)
{
	struct switch_port *p = swport_of(dev);
	struct net_device *sw = p->mac->dev;

	swport_log_tx_timeout(dev);
	if (sw->netdev_ops->ndo_tx_timeout)
		sw->netdev_ops->ndo_tx_timeout(sw, 0);
}

// Picks the queue by CPU, the same rule switch_port_xmit_fast_raw() uses, so both paths on a CPU
// share a queue.
u16 switch_select_queue(struct net_device *dev, struct sk_buff *skb,
			struct net_device *sb_dev)
{
	return smp_processor_id() % dev->real_num_tx_queues;
}
EXPORT_SYMBOL(switch_select_queue);

static netdev_features_t swport_features_check(struct sk_buff *skb,
					       struct net_device *dev,
					       netdev_features_t features)
{
	struct net_device *sw = swport_of(dev)->mac->dev;

	// Called without a test because swport_ops_for() installs this function only when the switch
	// device has the operation.
	return sw->netdev_ops->ndo_features_check(skb, sw, features);
}

void switch_port_link_changed(struct switch_port *p)
{
	if (p->mac->type && p->mac->type->link_change)
		p->mac->type->link_change(p);
}
EXPORT_SYMBOL(switch_port_link_changed);

// Flushes learned addresses for a span of VLANs, both ends included. range holds the first VID in
// bits 0-11 and the last in bits 12-23: 0x00A005 covers 5 to 10. If the last is below the first,
// nothing is flushed. A bonded port flushes its group where the chip can.
void switch_port_flush(struct switch_port *p, u32 range)
{
	const struct switch_type *t = p->mac->type;
	u32 first = range & 0xFFF, last = (range >> 12) & 0xFFF, vid, n = 0;

	for (vid = first; vid <= last; vid++) {
		if (p->bond_id && t->bond_flush)
			t->bond_flush(p->mac, p->bond_id, vid);
		else if (t->port_flush)
			t->port_flush(p, vid);
		// A full range means 4096 chip operations, so the CPU is offered up every ten; callers
		// must be able to sleep.
		if (++n % 10 == 0)
			cond_resched();
	}
}
EXPORT_SYMBOL(switch_port_flush);

void swport_stats_sum(const struct switch_port *p, u64 *rx_pk, u64 *rx_by,
		      u64 *tx_pk, u64 *tx_by)
{
	int cpu;

	*rx_pk = *rx_by = *tx_pk = *tx_by = 0;
	for_each_possible_cpu(cpu) {
		const struct switch_pcpu_stats *s = per_cpu_ptr(p->pcpu, cpu);
		u64 a, b, c, d;
		unsigned int start;

		// Repeats the read if a writer was active, so the four values belong together.
		do {
			start = u64_stats_fetch_begin(&s->syncp);
			a = s->rx_packets;
			b = s->rx_bytes;
			c = s->tx_packets;
			d = s->tx_bytes;
		} while (u64_stats_fetch_retry(&s->syncp, start));
		*rx_pk += a;
		*rx_by += b;
		*tx_pk += c;
		*tx_by += d;
	}
}

// Adds to rx_by and tx_by instead of setting them, so callers zero them first and can sum several
// sources.
void sw_pcpu_sum(struct switch_pcpu_stats __percpu *pcpu,
		 const struct cpumask *cpus, u64 *rx_by, u64 *tx_by)
{
	int cpu;

	for_each_cpu(cpu, cpus) {
		const struct switch_pcpu_stats *s = per_cpu_ptr(pcpu, cpu);
		unsigned int start;
		u64 a, b;

		do {
			start = u64_stats_fetch_begin(&s->syncp);
			a = s->rx_bytes;
			b = s->tx_bytes;
		} while (u64_stats_fetch_retry(&s->syncp, start));
		*rx_by += a;
		*tx_by += b;
	}
}

/* The tailored operation tables: one per (queues, fast path, check). */
static struct net_device_ops swport_ops_cache[8];
static DEFINE_MUTEX(swport_ops_lock);

// Maps an operations pointer to its index in the cache, or -1 if it lies outside. switch_is_port()
// relies on this: a device is a port exactly when it uses one of these tables.
int swport_ops_slot(const struct net_device_ops *ops)
{
	if (ops < swport_ops_cache || ops >= swport_ops_cache + 8)
		return -1;
	return ops - swport_ops_cache;
}

// Picks the table for a switch's capabilities and fills it on first use; ports of all switches
// with the same key share it. Several queues and a features check without the fast path give 1 | 0
// | 4 = 5.
static const struct net_device_ops *swport_ops_for(struct switch_mac *mac)
{
	bool mq = mac->dev->num_tx_queues > 1;
	bool fp = compat_dev_has_fast_path(mac->dev) &&
		  mac->type->fast_prepare;
	bool fc = mac->dev->netdev_ops &&
		  mac->dev->netdev_ops->ndo_features_check;
	unsigned int key = mq | fp << 1 | fc << 2;
	struct net_device_ops *o = &swport_ops_cache[key];

	mutex_lock(&swport_ops_lock);
	// ndo_open doubles as the mark of a filled table, so it is written last.
	if (!o->ndo_open) {
		o->ndo_stop = swport_stop;
		o->ndo_start_xmit = swport_xmit;
		if (fc)
			o->ndo_features_check = swport_features_check;
		if (mq)
			o->ndo_select_queue = switch_select_queue;
		o->ndo_set_mac_address = swport_set_mac;
		o->ndo_siocdevprivate = switch_port_ioctl;
		o->ndo_eth_ioctl = switch_port_eth_ioctl;
		o->ndo_change_mtu = swport_change_mtu;
		o->ndo_tx_timeout = swport_tx_timeout;
		o->ndo_get_stats64 = swport_get_stats64;
		o->ndo_validate_addr = eth_validate_addr;
		// Keeps the other pointers from becoming visible after ndo_open.
		smp_wmb();
		o->ndo_open = swport_open;
	}
	mutex_unlock(&swport_ops_lock);
	return o;
}

bool switch_is_port(const struct net_device *dev)
{
	return swport_ops_slot(dev->netdev_ops) >= 0;
}
EXPORT_SYMBOL(switch_is_port);

// Forwards to the switch's MDIO bus. With no read function the result is -1 as an int, distinct
// from the 0xFFFF a silent bus gives.
static int swport_mdio_read(struct net_device *dev, int phy_id, int reg)
{
	struct switch_mac *mac = swport_of(dev)->mac;
	int val;

	if (WARN_ON_ONCE(!mac->mii.mdio_read))
		return 0xFFFFFFFF;
	val = mac->mii.mdio_read(mac->dev, phy_id, reg);
	if (val == 0xFFFF && netif_running(dev))
		net_info_ratelimited("%s: mdio read %02d:%02d = 0xffff\n",
				     dev->name, phy_id, reg);
	return val;
}

static void swport_mdio_write(struct net_device *dev, int phy_id, int reg,
			      int val)
{
	struct switch_mac *mac = swport_of(dev)->mac;

	if (WARN_ON_ONCE(!mac->mii.mdio_write))
		return;
	mac->mii.mdio_write(mac->dev, phy_id, reg, val);
}

// Either pointer may be NULL, which lets swport_create() call this after only one of the
// allocations succeeded.
static void swport_free_priv(struct net_device *dev)
{
	struct switch_port *p = swport_of(dev);

	kfree(p->txq);
	free_percpu(p->pcpu);
}

/* Known chip types; types 4-8 and 22 number their ports from 1. */
static int sw_type_offset(u32 type_id)
{
	switch (type_id) {
	case 1: case 2: case 3: case 9: case 14: case 15: case 16: case 17:
	case 24: case 28: case 33: case 34: case 35: case 36: case 37:
		return 0;
	case 4: case 5: case 6: case 7: case 8: case 22:
		return 1;
	default:
		return -1;
	}
}

// Adds one to the address as a big-endian number: the loop goes on only while a byte wraps to 0,
// so an ending of 01:ff becomes 02:00.
static void sw_addr_inc(u8 *addr)
{
	int i;

	for (i = ETH_ALEN - 1; i >= 0; i--)
		if (++addr[i])
			break;
}

// Creates a port from spec, whose low 16 bits are the number and high 16 bits the flags:
// 0x00010003 is port 3 with flags 1. Must run under RTNL, as register_netdevice() requires.
// mac->ports is checked for a clash but not filled in here.
int swport_create(struct switch_mac *mac, u32 spec, u8 *addr,
		  unsigned int headroom, struct switch_port **out)
{
	const struct switch_type *t = mac->type;
	u32 num = spec & 0xFFFF, flags = spec >> 16, q;
	struct net_device *dev;
	struct switch_port *p;
	int off, err;

	// A port without a net device is a bare allocation, and its number is used as given, with no
	// offset for the chip type.
	if (flags & SWITCH_PORT_F_NODEV) {
		if (num >= SWITCH_MAX_PORTS || mac->ports[num]) {
			netdev_err(mac->dev, "switch: bad port number %u\n",
				   num);
			return -EINVAL;
		}
		p = kzalloc(sizeof(*p), GFP_KERNEL);
		if (!p)
			return -ENOMEM;
		p->flags = flags;
		p->port_num = num;
		p->mac = mac;
		bitmap_fill(p->fwd_mask, SWITCH_MAX_PORTS);
		p->mii.phy_id = -1;
		*out = p;
		return 0;
	}
	off = sw_type_offset(t->type_id);
	if (off < 0) {
		netdev_err(mac->dev, "unknown switch type %d\n", t->type_id);
		return -EINVAL;
	}
	// The offset comes before the range check: on a type numbering from 1, port 0 becomes 1, and
	// the highest number must still fit the table.
	num += off;
	if (num >= SWITCH_MAX_PORTS || mac->ports[num]) {
		netdev_err(mac->dev, "switch: bad port number %u\n", num);
		return -EINVAL;
	}
	dev = alloc_etherdev_mqs(sizeof(*p), mac->dev->num_tx_queues,
				 mac->dev->num_rx_queues);
	if (!dev)
		return -ENOMEM;
	p = netdev_priv(dev);
	p->dev = dev;
	p->mac = mac;
	p->flags = flags;
	p->port_num = num;
	p->txq = kcalloc(dev->num_tx_queues, sizeof(*p->txq), GFP_KERNEL);
	p->pcpu = netdev_alloc_pcpu_stats(struct switch_pcpu_stats);
	if (!p->txq || !p->pcpu) {
		swport_free_priv(dev);
		free_netdev(dev);
		return -ENOMEM;
	}
	for (q = 0; q < dev->num_tx_queues; q++)
		p->txq[q].queue = q;
	p->mii.phy_id = num;
	p->mii.phy_id_mask = 0x1F;
	p->mii.reg_num_mask = 0x1F;
	p->mii.mdio_read = swport_mdio_read;
	p->mii.mdio_write = swport_mdio_write;
	p->mii.dev = dev;
	p->mii.supports_gmii = t->mii_gmii & 1;
	bitmap_fill(p->fwd_mask, SWITCH_MAX_PORTS);
	p->lanes = (flags & SWITCH_PORT_F_LANES) ? 4 : 1;
	swport_build_mask(p, t);
	dev->netdev_ops = swport_ops_for(mac);
	dev->ethtool_ops = &swport_ethtool_ops;
	// Asks the stack to leave room for the tag up front, which spares swport_xmit() most
	// reallocations.
	dev->needed_headroom += headroom + t->tx_overhead;
	eth_hw_addr_set(dev, addr);
	// Advances the caller's buffer, so the next port created with it gets the next address.
	sw_addr_inc(addr);
	// A switch L2 MTU of 1600 with an overhead of 8 leaves the port 1592, unless the chip type's
	// own limit is lower.
	p->l2mtu = min(mac->l2mtu - t->tx_overhead, t->l2mtu_max);
	dev->min_mtu = 68;
	dev->max_mtu = p->l2mtu;
	dev->features = mac->dev->features & SWPORT_FEATURES;
	dev->hw_features = mac->dev->hw_features & SWPORT_FEATURES;
	dev->vlan_features = mac->dev->vlan_features & SWPORT_FEATURES;
	dev->gso_max_size = mac->dev->gso_max_size;
	dev->gso_max_segs = mac->dev->gso_max_segs;
	// No queueing discipline: frames go straight to swport_xmit(), as queueing belongs to the
	// switch device below.
	dev->priv_flags |= IFF_NO_QUEUE;
	dev->watchdog_timeo = 5 * HZ;
	dev->priv_destructor = swport_free_priv;
	// After unregistering, the core runs the destructor and then frees the device, with the port
	// structure inside it.
	dev->needs_free_netdev = true;
	netif_carrier_off(dev);
	err = register_netdevice(dev);
	if (err) {
		netdev_err(mac->dev, "register port failed %d\n", err);
		swport_free_priv(dev);
		free_netdev(dev);
		return err;
	}
	*out = p;
	return 0;
}

void swport_destroy(struct switch_port *p)
{
	const struct swphy_ops *phy = swphy_ops_of(p->mac);

	// Lanes of one PHY share the group, so only lane 0 frees it; the others just drop their
	// pointer.
	if (p->phy.group && p->phy.group_lane == 0 && phy && phy->group_free)
		phy->group_free(p->phy.group);
	p->phy.group = NULL;
	if (!p->dev) {
		kfree(p);
		return;
	}
	// Needs RTNL. The port lives in the device's private area and goes away with it, so p must not
	// be used once RTNL is released.
	unregister_netdevice(p->dev);
}

/* The hang watchdog: one check of four byte counters per unit. */
static void sw_watchdog_fn(struct work_struct *work);
static DECLARE_DELAYED_WORK(sw_watchdog, sw_watchdog_fn);
static bool sw_watchdog_stopping;

void sw_watchdog_schedule(void)
{
	if (!READ_ONCE(sw_watchdog_stopping))
		schedule_delayed_work(&sw_watchdog,
				      msecs_to_jiffies(SW_WATCHDOG_MS));
}

// The flag is set before the cancel so that a running check cannot arm the next one; it is never
// cleared, so the watchdog stays off afterwards. Must not be called with RTNL held: the work takes
// RTNL, and waiting for it would deadlock.
void sw_watchdog_cancel(void)
{
	WRITE_ONCE(sw_watchdog_stopping, true);
	cancel_delayed_work_sync(&sw_watchdog);
}

// Compares four byte counters with the previous check. Movement in T is expected to show in Q, and
// movement in K to show in R; each check where the source moves adds to a stall count, and
// movement on the far side resets it. Only inequality matters, so 32-bit wrap does no harm.
static bool sw_check(struct switch_mac *mac, u32 u, u32 T, u32 R, u32 K,
		     u32 Q)
{
	struct switch_stat_unit *s = &mac->units[u];
	bool t_moved = T != s->last[0], r_moved = R != s->last[1];
	bool k_moved = K != s->last[2], q_moved = Q != s->last[3];
	bool fired = false;

	s->last[0] = T;
	s->last[1] = R;
	s->last[2] = K;
	s->last[3] = Q;
	if (t_moved)
		s->tx_stall++;
	if (k_moved)
		s->rx_stall++;
	if (q_moved)
		s->tx_stall = 0;
	if (r_moved)
		s->rx_stall = 0;
	if (!k_moved && !q_moved) {
		s->idle++;
		// With K and Q both frozen for a third check while R still moves, the frozen Q is not
		// taken as proof of a transmit hang.
		if (r_moved && s->idle > 2)
			s->tx_stall = 0;
	} else {
		s->idle = 0;
	}
	// Fires at the fifth count: T moving against a fixed Q gives 1, 2, 3, 4, 5. A check in which T
	// rests keeps the count.
	if (s->tx_stall > 4) {
		pr_warn( "%s: mac:%d seems like tx hangup for %us\n",
			    mac->dev->name, u, s->tx_stall);
		fired = true;
	}
	if (s->rx_stall > 4) {
		pr_warn( "%s: mac:%d seems like rx hangup for %us\n",
			    mac->dev->name, u, s->rx_stall);
		fired = true;
	}
	if (fired) {
		// Cleared so that the restart gets a fresh run of checks before it can fire again.
		s->tx_stall = 0;
		s->rx_stall = 0;
		pr_warn( "%s: mac:%d initiates tx timeout\n",
			    mac->dev->name, u);
		if (mac->dev->netdev_ops->ndo_tx_timeout)
			mac->dev->netdev_ops->ndo_tx_timeout(mac->dev, 0);
	}
	return fired;
}

static void sw_watch_one(struct switch_mac *mac)
{
	// Flags of unit 0 stand for all units: without both byte counters from the chip there is
	// nothing to compare.
	const unsigned long *m = (const unsigned long *)mac->units[0].set[1].flags;
	u32 u;

	if (!netif_running(mac->dev) || mac->hang_exclude ||
	    !mac->dev->netdev_ops->ndo_get_stats64 ||
	    !test_bit(SW_STAT_RX_BYTE, m) || !test_bit(SW_STAT_TX_BYTE, m))
		return;
	// No buffers are passed and no result is read, so a driver's handler has to accept NULL for
	// both.
	if (mac->dev->ethtool_ops && mac->dev->ethtool_ops->get_ethtool_stats)
		mac->dev->ethtool_ops->get_ethtool_stats(mac->dev, NULL, NULL);
	if (mac->hang_per_unit) {
		for (u = 0; u < mac->stat_count; u++) {
			const struct cpumask *cpus = &mac->units[u].cpus;
			u64 rx = 0, tx = 0, prx, ptx;
			u32 i;

			sw_pcpu_sum(mac->pcpu, cpus, &rx, &tx);
			for (i = 0; i < mac->port_count; i++) {
				if (!mac->order[i]->dev)
					continue;
				prx = 0;
				ptx = 0;
				sw_pcpu_sum(mac->order[i]->pcpu, cpus, &prx,
					    &ptx);
				rx += prx;
			}
			// The pairing is crossed: sent bytes are checked against RX_BYTE of set 1, received
			// bytes against its TX_BYTE.
			sw_check(mac, u, (u32)tx, (u32)rx,
				 (u32)mac->units[u].set[1].ctr[SW_STAT_TX_BYTE],
				 (u32)mac->units[u].set[1].ctr[SW_STAT_RX_BYTE]);
		}
	} else {
		// Here the units are summed and unit 0 keeps the history, so a stall in one unit stays
		// hidden while others move the totals.
		u64 T = 0, R = 0, K = 0, Q = 0;

		for (u = 0; u < mac->stat_count; u++) {
			const struct switch_stat_unit *s = &mac->units[u];

			T += s->set[0].ctr[SW_STAT_DRV_TX_BYTE];
			R += s->set[0].ctr[SW_STAT_RX_BYTE] +
			     s->set[0].ctr[SW_STAT_DRV_RX_BYTE];
			K += s->set[1].ctr[SW_STAT_TX_BYTE];
			Q += s->set[1].ctr[SW_STAT_RX_BYTE];
		}
		sw_check(mac, 0, (u32)T, (u32)R, (u32)K, (u32)Q);
	}
}

// RTNL keeps the switch list and the devices' state steady during the checks.
static void sw_watchdog_fn(struct work_struct *work)
{
	struct switch_mac *mac;

	rtnl_lock();
	if (list_empty(&switch_macs)) {
		rtnl_unlock();
		// With no switch left the work does not arm itself again; sw_watchdog_schedule() has to be
		// called to restart it.
		return;
	}
	sw_watchdog_schedule();
	list_for_each_entry(mac, &switch_macs, list)
		sw_watch_one(mac);
	rtnl_unlock();
}
