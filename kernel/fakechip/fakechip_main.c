// SPDX-License-Identifier: GPL-2.0
/*
 * fakechip: a test chip driver for the switch framework.
 *
 * Each switch is made by writing "TYPE[/BUFFERS] SPEC[:IFNAME] ..." to
 * /sys/kernel/debug/fakechip/probe (SPEC: the port number, flags in the
 * high 16 bits; "mac=ADDR" sets the first port's address). A port given an interface name (a veth
 * end, say) sends its frames out of that interface, and frames arriving on
 * it come back through switch_rx() as received on the port. Chip buffers
 * complete in a per-CPU tasklet after the transmit returns. The chip also
 * offers the switch device a fast-path transmit hook (used by external
 * links), and "fast_rx" sends received frames through switch_rx_fast().
 *
 * Per switch, /sys/kernel/debug/fakechip/switchN/ counts the bridge offload
 * events the framework hands over and has knobs: "stall" keeps every buffer
 * in flight (the ring hangs until the switch device restarts), "hang"
 * completes buffers but freezes the chip's CPU-to-chip byte counter (what
 * the hang watchdog looks at), "rx_force"/"rx_force_on" override the port
 * number the receive demultiplexer reports.
 */
#include <linux/module.h>
#include <linux/debugfs.h>
#include <linux/etherdevice.h>
#include <linux/if_arp.h>
#include <linux/interrupt.h>
#include <linux/netdevice.h>
#include <linux/rtnetlink.h>
#include <linux/uaccess.h>
#include <net/dst.h>
#include "../switch/switch.h"
#include "../compat/swphy.h"
#include "fakephy.h"

#define FC_MAX_SWITCHES		8
#define FC_TX_BUFFERS		64
#define FC_TX_OVERHEAD		4
#define FC_MAX_FRAME		1600
#define FC_L2MTU_MAX		1580
#define FC_TYPE_NETLINK_CLASS	3

struct fc_switch;

// One of these exists for each port that was given an interface name. It owns a reference on the
// link device and is that device's rx_handler_data, so it may be freed only once the handler is
// gone and running receives have finished; fc_unbind_links keeps that order.
struct fc_link {
	struct fc_switch *sw;
	struct net_device *link;
	u32 num;
};

// Completion state of one CPU. The transmit paths raise done and schedule the tasklet, and fc_done
// turns the count into one switch_tx() call. While the switch is stalled the buffers go to pending
// instead, which fc_sw_stop reports.
struct fc_pcpu {
	struct tasklet_struct done_tl;
	struct fc_switch *sw;
	unsigned int queue;
	u32 done;
	u32 pending;			/* buffers held while stalled */
};

// Lives in the private area of the switch's net_device, so it is gone once that device is freed.
// links, port_rx and port_tx are indexed by port number, not by the port's position in mac.order.
struct fc_switch {
	struct switch_mac mac;		/* first: the framework's area */
	int idx;
	struct dentry *dir;
	struct fc_link *links[SWITCH_MAX_PORTS];
	struct fc_pcpu __percpu *pcpu;
	atomic64_t chip_rx_from_cpu;	/* bytes the chip took from the CPU */
	atomic64_t chip_tx_to_cpu;	/* bytes the chip gave the CPU */
	atomic64_t port_rx[SWITCH_MAX_PORTS][2];	/* packets, bytes */
	atomic64_t port_tx[SWITCH_MAX_PORTS][2];
	bool stall;
	bool hang;
	bool rx_force_on;
	bool fast_rx;			/* receive through switch_rx_fast() */
	u32 rx_force;
	u32 fdb_add, fdb_del, fdb_last_port, fdb_last_vid;
	u32 mdb_add, mdb_del, mdb_last_proto, mdb_host;
	u32 mrouter_calls, mrouter_last;
	u32 netlink_msgs;
	u32 opens, stops;
	u32 headroom_faults;
	u32 state_calls;
	u32 ext_next, ext_add, ext_del, ext_set, ext_unset;
	u32 fast_tx, fast_rx_count;
	u16 mdio[32][32];
};

static struct dentry *fc_root;
// A NULL slot is free. Slots are read and changed with fc_lock held, and the slot index is also
// the switch's number in debugfs.
static struct fc_switch *fc_switches[FC_MAX_SWITCHES];
static DEFINE_MUTEX(fc_lock);

static struct fc_switch *fc_of(struct switch_mac *mac)
{
	return container_of(mac, struct fc_switch, mac);
}

/* Switch type operations. */

static void fc_port_state(struct switch_mac *mac, struct switch_port *p,
			  int state)
{
	fc_of(mac)->state_calls++;
}

// Consumes the frame on every path and returns 1. Each frame is credited once, either to pending
// (stalled) or to done, so the framework eventually hears of one completion per buffer.
static int fc_xmit(struct switch_port *p, struct sk_buff *skb, int cpu,
		   const unsigned long *dst)
{
	struct fc_switch *sw = fc_of(p->mac);
	struct fc_pcpu *pc = this_cpu_ptr(sw->pcpu);
	struct fc_link *l = sw->links[p->port_num];
	unsigned int len = skb->len;

	// fc_fill_type asks the framework for FC_TX_OVERHEAD bytes in front of each frame. A frame
	// with less, say 2 bytes where 4 were asked for, is only counted and still sent.
	if (skb_headroom(skb) < FC_TX_OVERHEAD)
		sw->headroom_faults++;
	if (READ_ONCE(sw->stall)) {
		// The frame itself is dropped here, but its buffer is not reported as complete, so to the
		// framework it stays in flight until the switch device is stopped.
		pc->pending++;
		kfree_skb(skb);
		return 1;
	}
	// Only this counter freezes under hang. The port counters and the completions below carry on,
	// so the ring keeps moving while the chip appears to take nothing from the CPU.
	if (!READ_ONCE(sw->hang))
		atomic64_add(len, &sw->chip_rx_from_cpu);
	atomic64_inc(&sw->port_tx[p->port_num][0]);
	atomic64_add(len, &sw->port_tx[p->port_num][1]);
	if (l) {
		skb->dev = l->link;
		dev_queue_xmit(skb);
	} else {
		kfree_skb(skb);
	}
	// A tasklet runs on the CPU that scheduled it, so fc_done finds this count in the same per-CPU
	// record. Scheduling it again before it has run adds no second run: three frames sent by then
	// give done = 3 and one switch_tx() call for 3.
	pc->done++;
	tasklet_schedule(&pc->done_tl);
	return 1;
}

/* The fast path: the prepare step leaves the port number in the buffer,
 * as a chip header would.
 */
static void fc_fast_prepare(struct switch_port *p, struct sk_buff *buf,
			    const unsigned long *dst)
{
	*(u32 *)buf->cb = p->port_num;
}

static int fc_fast_xmit(struct switch_mac *mac, struct sk_buff *buf)
{
	struct fc_switch *sw = fc_of(mac);
	struct fc_pcpu *pc = this_cpu_ptr(sw->pcpu);
	// Keeps the low seven bits of what fc_fast_prepare stored, giving an index from 0 to 127; a
	// stored 0x10005 would select port 5.
	u32 num = *(u32 *)buf->cb & 0x7F;
	struct fc_link *l = sw->links[num];

	atomic64_add(buf->len, &sw->chip_rx_from_cpu);
	atomic64_inc(&sw->port_tx[num][0]);
	atomic64_add(buf->len, &sw->port_tx[num][1]);
	sw->fast_tx++;
	if (l) {
		buf->dev = l->link;
		dev_queue_xmit(buf);
	} else {
		kfree_skb(buf);
	}
	pc->done++;
	tasklet_schedule(&pc->done_tl);
	return 1;
}

static void fc_done(struct tasklet_struct *t)
{
	struct fc_pcpu *pc = from_tasklet(pc, t, done_tl);
	u32 n = pc->done;

	// Cleared before the call, so that a frame sent while switch_tx() runs counts towards the next
	// batch instead of being wiped out afterwards.
	pc->done = 0;
	switch_tx(&pc->sw->mac, pc->queue, n);
}

// Serves both the ordinary and the fast receive path. The number comes from the control buffer,
// where fc_link_rx leaves it just before handing the frame over; the override lets a test report a
// port number that no link has.
static u32 fc_rx_demux(struct switch_mac *mac, struct sk_buff *skb)
{
	struct fc_switch *sw = fc_of(mac);

	if (READ_ONCE(sw->rx_force_on))
		return READ_ONCE(sw->rx_force);
	return *(u32 *)skb->cb;
}

static void fc_fdb(struct switch_mac *mac, u32 port, int bond,
		   const struct switch_fdb_entry *e)
{
	struct fc_switch *sw = fc_of(mac);

	if (e->add)
		sw->fdb_add++;
	else
		sw->fdb_del++;
	// Set for additions and deletions alike, so the last port and VLAN describe the latest event
	// of either kind.
	sw->fdb_last_port = port;
	sw->fdb_last_vid = e->vid;
}

static void fc_mdb(struct switch_mac *mac, struct switch_port *p,
		   const struct switch_mdb_entry *e, int add)
{
	struct fc_switch *sw = fc_of(mac);

	if (add)
		sw->mdb_add++;
	else
		sw->mdb_del++;
	sw->mdb_last_proto = e->proto;
	// An entry without a port is counted here in addition to mdb_add or mdb_del, not instead of
	// them.
	if (!p)
		sw->mdb_host++;
}

static void fc_mrouter(struct switch_port *p, u32 value)
{
	struct fc_switch *sw = fc_of(p->mac);

	sw->mrouter_calls++;
	sw->mrouter_last = value;
}

// Copies the per-port atomics into the framework's counters, then fills two sets that describe the
// same CPU traffic from both ends. The directions cross over: what software transmits is what the
// chip receives. With hang set, sending 1500 more bytes raises DRV_TX_BYTE in set 0 by 1500 while
// RX_BYTE in set 1 stays where it was.
static void fc_stats_refresh(struct switch_mac *mac)
{
	struct fc_switch *sw = fc_of(mac);
	struct switch_stat_unit *u = &mac->units[0];
	u64 sw_tx = 0, sw_rx = 0;
	u32 i;

	for (i = 0; i < mac->port_count; i++) {
		struct switch_port *p = mac->order[i];
		u32 n = p->port_num;

		p->stats.ctr[SW_STAT_RX_PACKET] = atomic64_read(&sw->port_rx[n][0]);
		p->stats.ctr[SW_STAT_RX_BYTE] = atomic64_read(&sw->port_rx[n][1]);
		p->stats.ctr[SW_STAT_TX_PACKET] = atomic64_read(&sw->port_tx[n][0]);
		p->stats.ctr[SW_STAT_TX_BYTE] = atomic64_read(&sw->port_tx[n][1]);
		// Only ports with a net_device add to the software totals; the chip counters above are
		// filled for the others too.
		if (p->dev) {
			u64 rp = 0, rb = 0, tp = 0, tb = 0;
			int cpu;

			for_each_possible_cpu(cpu) {
				const struct switch_pcpu_stats *s =
					per_cpu_ptr(p->pcpu, cpu);

				rp += s->rx_packets;
				rb += s->rx_bytes;
				tp += s->tx_packets;
				tb += s->tx_bytes;
			}
			sw_rx += rb;
			sw_tx += tb;
		}
	}
	/* First set: what software sent and took; second: the chip's. */
	u->set[0].ctr[SW_STAT_DRV_TX_BYTE] = sw_tx;
	u->set[0].ctr[SW_STAT_DRV_RX_BYTE] = sw_rx;
	u->set[1].ctr[SW_STAT_TX_BYTE] = atomic64_read(&sw->chip_tx_to_cpu);
	u->set[1].ctr[SW_STAT_RX_BYTE] = atomic64_read(&sw->chip_rx_from_cpu);
}

static void fc_netlink(struct switch_mac *mac, struct sk_buff *skb,
		       const struct nlmsghdr *nlh)
{
	struct fc_switch *sw = fc_of(mac);

	sw->netlink_msgs++;
	// Answers the sender with its own sequence number. The message type is split into its high and
	// low byte: type 0x0312 is answered as 3 and 0x12. The reply carries the switch's index, port
	// count and type.
	switch_netlink_unicast_ex(NETLINK_CB(skb).portid, nlh->nlmsg_type >> 8,
				  nlh->nlmsg_type & 0xFF, nlh->nlmsg_seq, 0,
				  mac->index, mac->port_count, mac->type_id,
				  NULL, NULL);
}

static u32 fc_mdio_read_op(struct switch_port *p, u16 addr, u16 reg)
{
	// The masks keep any address inside the 32 by 32 table, so address 33 reads the registers of
	// address 1. The MII callbacks of the switch device use the same table, and a value written
	// through one interface is read back through the other.
	return fc_of(p->mac)->mdio[addr & 31][reg & 31];
}

static void fc_mdio_write_op(struct switch_port *p, u16 addr, u16 reg, u32 v)
{
	fc_of(p->mac)->mdio[addr & 31][reg & 31] = v;
}

/* External links: numbered by the chip from 1. */
static int fc_ext_add(struct switch_mac *mac, const u8 *addr)
{
	struct fc_switch *sw = fc_of(mac);

	sw->ext_add++;
	// The increment comes first, so the first link gets 1. fc_ext_del does not lower the counter,
	// so numbers are not handed out again during the switch's life.
	return ++sw->ext_next;
}

static void fc_ext_del(struct switch_mac *mac, struct switch_port *link)
{
	fc_of(mac)->ext_del++;
}

static void fc_ext_set(struct switch_port *p, struct switch_port *link,
		       u16 number)
{
	fc_of(p->mac)->ext_set++;
}

static void fc_ext_unset(struct switch_port *link, u16 number)
{
	fc_of(link->mac)->ext_unset++;
}

/* Chip registers read back as a pattern of their address. */
static u32 fc_reg_read(struct switch_mac *mac, u32 reg)
{
	// A test can tell from the value which register was asked for: 0x100 reads as 0x5A5A0100.
	return reg ^ 0x5A5A0000;
}

static int fc_self_test(struct switch_mac *mac, u32 flags, u32 w0, u32 w1,
			u32 w2)
{
	netdev_info(mac->dev, "fakechip self test %x\n", flags);
	return 0;
}

// Handed over without a length, so the entry whose first is 0xFFFF marks the end; new counters go
// before it.
static const struct switch_stat_entry fc_stat_table[] = {
	{ .first = 0, .index = SW_STAT_RX_BYTE },
	{ .first = 1, .index = SW_STAT_TX_BYTE },
	{ .first = 2, .index = SW_STAT_RX_PACKET },
	{ .first = 3, .index = SW_STAT_TX_PACKET },
	{ .first = 0xFFFF },
};

// The three types differ only in their number. The rest is filled in by fc_fill_type, which has to
// run before a type is registered.
static struct switch_type fc_types[] = {
	{ .type_id = 1 }, { .type_id = 5 }, { .type_id = 40 },
};

static void fc_fill_type(struct switch_type *t)
{
	t->max_tx_buffers_per_pack = 0;
	t->tx_overhead = FC_TX_OVERHEAD;
	t->mii_gmii = 1;
	t->l2mtu_max = FC_L2MTU_MAX;
	t->stat_table = fc_stat_table;
	t->phy_ops = &fakephy_ops;
	t->port_state = fc_port_state;
	t->xmit = fc_xmit;
	t->rx_demux = fc_rx_demux;
	t->rx_demux_fast = fc_rx_demux;
	t->fast_prepare = fc_fast_prepare;
	t->fdb = fc_fdb;
	t->mdb = fc_mdb;
	t->mrouter = fc_mrouter;
	t->stats_refresh = fc_stats_refresh;
	t->netlink = fc_netlink;
	t->mdio_read = fc_mdio_read_op;
	t->mdio_write = fc_mdio_write_op;
	t->self_test = fc_self_test;
	t->reg_read = fc_reg_read;
	t->ext_add = fc_ext_add;
	t->ext_del = fc_ext_del;
	t->ext_set = fc_ext_set;
	t->ext_unset = fc_ext_unset;
}

/* The switch device. */

static int fc_sw_open(struct net_device *dev)
{
	fc_of(switch_mac_of(dev))->opens++;
	netif_carrier_on(dev);
	return 0;
}

/* Closing the switch device resets the chip: held buffers complete. */
static int fc_sw_stop(struct net_device *dev)
{
	struct fc_switch *sw = fc_of(switch_mac_of(dev));
	int cpu;

	// The knobs are cleared before the held buffers are reported, so a frame sent from now on
	// completes through the tasklet instead of joining pending again.
	sw->stops++;
	WRITE_ONCE(sw->stall, false);
	WRITE_ONCE(sw->hang, false);
	// fc_done calls switch_tx() from a tasklet; with bottom halves off, the calls made here run
	// under similar conditions.
	local_bh_disable();
	for_each_possible_cpu(cpu) {
		struct fc_pcpu *pc = per_cpu_ptr(sw->pcpu, cpu);
		u32 n = pc->pending;

		// Taken and zeroed before reporting, so each held buffer completes once. If a CPU held 3,
		// its queue gets one call for 3.
		pc->pending = 0;
		if (n)
			switch_tx(&sw->mac, pc->queue, n);
	}
	local_bh_enable();
	return 0;
}

static netdev_tx_t fc_sw_xmit(struct sk_buff *skb, struct net_device *dev)
{
	// Frames sent on the switch device itself are dropped and reported as sent; port traffic goes
	// through fc_xmit.
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

static void fc_sw_stats64(struct net_device *dev, struct rtnl_link_stats64 *s)
{
	struct fc_switch *sw = fc_of(switch_mac_of(dev));

	// Directions are the chip's own: transmit is what it gave the CPU, as in the second set of
	// fc_stats_refresh.
	s->tx_bytes = atomic64_read(&sw->chip_tx_to_cpu);
	s->rx_bytes = atomic64_read(&sw->chip_rx_from_cpu);
}

static int fc_mii_read(struct net_device *dev, int addr, int reg)
{
	return fc_of(switch_mac_of(dev))->mdio[addr & 31][reg & 31];
}

static void fc_mii_write(struct net_device *dev, int addr, int reg, int val)
{
	fc_of(switch_mac_of(dev))->mdio[addr & 31][reg & 31] = val;
}

static const struct net_device_ops fc_sw_ops = {
	.ndo_open = fc_sw_open,
	.ndo_stop = fc_sw_stop,
	.ndo_start_xmit = fc_sw_xmit,
	.ndo_tx_timeout = switch_tx_timeout,
	.ndo_select_queue = switch_select_queue,
	.ndo_get_stats64 = fc_sw_stats64,
	.ndo_change_mtu = switch_change_mtu,
	.ndo_set_mac_address = switch_set_mac_address,
	.ndo_siocdevprivate = switch_ioctl,
	.ndo_eth_ioctl = switch_eth_ioctl,
};

/* Frames arriving on a port's link come back through the framework. */
static rx_handler_result_t fc_link_rx(struct sk_buff **pskb)
{
	struct sk_buff *skb = *pskb;
	struct fc_link *l = rcu_dereference(skb->dev->rx_handler_data);
	struct fc_switch *sw = l->sw;

	// The frame is about to be modified, so a shared one is replaced by a private clone. On
	// failure the original has already been released, and there is nothing left to free.
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb)
		return RX_HANDLER_CONSUMED;
	/* As from the wire: the frame was classified for the link device. */
	skb_push(skb, ETH_HLEN);
	// The link device judged the destination against its own address, so a frame meant for the
	// port may be marked as for another host. After the push above, skb->len includes the Ethernet
	// header again: 100 bytes of payload count as 114 below.
	skb->pkt_type = PACKET_HOST;
	skb_dst_drop(skb);
	atomic64_add(skb->len, &sw->chip_tx_to_cpu);
	atomic64_inc(&sw->port_rx[l->num][0]);
	atomic64_add(skb->len, &sw->port_rx[l->num][1]);
	*(u32 *)skb->cb = l->num;
	if (READ_ONCE(sw->fast_rx)) {
		sw->fast_rx_count++;
		switch_rx_fast(&sw->mac, skb);
	} else {
		switch_rx(&sw->mac, skb);
	}
	return RX_HANDLER_CONSUMED;
}

// Needs RTNL for the handler's removal. The handler is unregistered and the table entry cleared
// before synchronize_net(), so a receive or transmit that already picked up the link finishes
// before it is freed.
static void fc_unbind_links(struct fc_switch *sw)
{
	int i;

	for (i = 0; i < SWITCH_MAX_PORTS; i++) {
		struct fc_link *l = sw->links[i];

		if (!l)
			continue;
		netdev_rx_handler_unregister(l->link);
		dev_put(l->link);
		sw->links[i] = NULL;
		synchronize_net();
		kfree(l);
	}
}

static int fc_ports_show(struct seq_file *m, void *v)
{
	struct fc_switch *sw = m->private;
	u32 i;

	// Keeps the port list and the device names still while they are printed.
	rtnl_lock();
	for (i = 0; i < sw->mac.port_count; i++) {
		struct switch_port *p = sw->mac.order[i];

		seq_printf(m, "%u %s\n", p->port_num,
			   p->dev ? p->dev->name : "-");
	}
	rtnl_unlock();
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(fc_ports);

/* "NUM VALUE": the L2 MTU of port NUM, as the platform's ip tool sets it. */
static ssize_t fc_l2mtu_write(struct file *f, const char __user *ubuf,
			      size_t len, loff_t *ppos)
{
	struct fc_switch *sw = file_inode(f)->i_private;
	unsigned int num;
	char buf[32];
	int val, err;

	// Strictly less than the buffer size, which leaves a byte for the terminator: at most 31
	// characters are accepted.
	if (len >= sizeof(buf))
		return -EINVAL;
	if (copy_from_user(buf, ubuf, len))
		return -EFAULT;
	buf[len] = 0;
	if (sscanf(buf, "%u %d", &num, &val) != 2 || num >= SWITCH_MAX_PORTS)
		return -EINVAL;
	rtnl_lock();
	if (sw->mac.ports[num] && sw->mac.ports[num]->dev)
		err = switch_port_change_l2mtu(sw->mac.ports[num]->dev, val);
	else
		err = -ENODEV;
	rtnl_unlock();
	return err ? err : len;
}

static const struct file_operations fc_l2mtu_fops = {
	.owner = THIS_MODULE,
	.write = fc_l2mtu_write,
};

// The files keep plain pointers into sw, so whatever they show must live as long as the switch.
// Creation results are not checked, as is usual for debugfs; a failure costs only the files.
static void fc_debugfs(struct fc_switch *sw)
{
	char name[16];

	snprintf(name, sizeof(name), "switch%d", sw->idx);
	sw->dir = debugfs_create_dir(name, fc_root);
	debugfs_create_file("ports", 0444, sw->dir, sw, &fc_ports_fops);
	debugfs_create_file("port_l2mtu", 0200, sw->dir, sw, &fc_l2mtu_fops);
	debugfs_create_bool("stall", 0644, sw->dir, &sw->stall);
	debugfs_create_bool("hang", 0644, sw->dir, &sw->hang);
	debugfs_create_bool("hang_exclude", 0644, sw->dir,
			    &sw->mac.hang_exclude);
	debugfs_create_bool("rx_force_on", 0644, sw->dir, &sw->rx_force_on);
	debugfs_create_x32("rx_force", 0644, sw->dir, &sw->rx_force);
	debugfs_create_bool("fast_rx", 0644, sw->dir, &sw->fast_rx);
	debugfs_create_u32("fast_rx_count", 0444, sw->dir, &sw->fast_rx_count);
	debugfs_create_u32("fast_tx", 0444, sw->dir, &sw->fast_tx);
	debugfs_create_u32("fdb_add", 0444, sw->dir, &sw->fdb_add);
	debugfs_create_u32("fdb_del", 0444, sw->dir, &sw->fdb_del);
	debugfs_create_u32("fdb_last_port", 0444, sw->dir, &sw->fdb_last_port);
	debugfs_create_u32("fdb_last_vid", 0444, sw->dir, &sw->fdb_last_vid);
	debugfs_create_u32("mdb_add", 0444, sw->dir, &sw->mdb_add);
	debugfs_create_u32("mdb_del", 0444, sw->dir, &sw->mdb_del);
	debugfs_create_x32("mdb_last_proto", 0444, sw->dir, &sw->mdb_last_proto);
	debugfs_create_u32("mrouter_calls", 0444, sw->dir, &sw->mrouter_calls);
	debugfs_create_u32("mrouter_last", 0444, sw->dir, &sw->mrouter_last);
	debugfs_create_u32("netlink_msgs", 0444, sw->dir, &sw->netlink_msgs);
	debugfs_create_u32("opens", 0444, sw->dir, &sw->opens);
	debugfs_create_u32("stops", 0444, sw->dir, &sw->stops);
	debugfs_create_u32("ext_add", 0444, sw->dir, &sw->ext_add);
	debugfs_create_u32("ext_del", 0444, sw->dir, &sw->ext_del);
	debugfs_create_u32("ext_set", 0444, sw->dir, &sw->ext_set);
	debugfs_create_u32("ext_unset", 0444, sw->dir, &sw->ext_unset);
	debugfs_create_u32("headroom_faults", 0444, sw->dir,
			   &sw->headroom_faults);
}

static void fc_kill_tasklets(struct fc_switch *sw)
{
	int cpu;

	if (!sw->pcpu)
		return;
	// Lets transmits already under way finish, so that none schedules a tasklet again after it has
	// been killed. The function may be called more than once, and does nothing before the per-CPU
	// block exists.
	synchronize_net();
	for_each_possible_cpu(cpu)
		tasklet_kill(&per_cpu_ptr(sw->pcpu, cpu)->done_tl);
}

static void fc_free(struct fc_switch *sw, bool registered)
{
	// The tasklets go first because fc_done reads the per-CPU block. sw must not be touched after
	// this function, as it is part of the net_device being given up; registered tells which way
	// that device has to go.
	fc_kill_tasklets(sw);
	free_percpu(sw->pcpu);
	sw->pcpu = NULL;
	if (registered)
		unregister_netdevice(sw->mac.dev);
	else
		free_switchdev(sw->mac.dev);
}

/* Called with RTNL and fc_lock held. */
static void fc_remove(struct fc_switch *sw)
{
	debugfs_remove_recursive(sw->dir);
	switch_stop(&sw->mac);
	/* Queues are stopped: let completions drain before the rings go. */
	fc_kill_tasklets(sw);
	switch_cleanup(&sw->mac);
	// The ports' phy.priv points at the link device, so its reference is kept until
	// switch_cleanup() has returned.
	fc_unbind_links(sw);
	fc_switches[sw->idx] = NULL;
	fc_free(sw, true);
}

// Splits the token in place at its first colon. "0x10003:veth1" gives the spec 0x10003 and the
// name "veth1"; without a colon the name is empty and fc_probe leaves the port unlinked. Names are
// cut to fit IFNAMSIZ.
static int fc_parse_port(char *tok, u32 *spec, char *ifname)
{
	char *colon = strchr(tok, ':');
	u32 num;

	ifname[0] = 0;
	if (colon) {
		*colon = 0;
		strscpy(ifname, colon + 1, IFNAMSIZ);
	}
	if (kstrtou32(tok, 0, &num))
		return -EINVAL;
	*spec = num;
	return 0;
}

#define FC_MAX_SPEC 16

// Called with fc_lock held for the slot search and RTNL held for registration. "5/128 1:veth0 2"
// makes a type 5 switch with 128 transmit buffers and ports 1 and 2, of which port 1 is tied to
// veth0. The line is cut up in place. Returns 0 or a negative error, with what was built taken
// down again.
static int fc_probe(char *line)
{
	char ifnames[FC_MAX_SPEC][IFNAMSIZ];
	// One entry more than the ports allowed, so the end marker still fits after 16 of them.
	u32 specs[FC_MAX_SPEC + 1], type_id;
	u8 addr[ETH_ALEN] = { 0x02, 0xfc, 0x00, 0x00, 0x00, 0x00 };
	struct net_device *dev;
	struct fc_switch *sw;
	int n = 0, idx, err, cpu, i;
	u32 bufs = FC_TX_BUFFERS;
	u8 first[ETH_ALEN];
	bool have_first = false;
	char *tok, *bufs_tok;

	/* TYPE or TYPE/BUFFERS (the chip's transmit buffers per queue). */
	tok = strsep(&line, " \t\n");
	if (!tok)
		return -EINVAL;
	bufs_tok = strchr(tok, '/');
	if (bufs_tok) {
		*bufs_tok++ = 0;
		if (kstrtou32(bufs_tok, 0, &bufs))
			return -EINVAL;
	}
	if (kstrtou32(tok, 0, &type_id))
		return -EINVAL;
	while ((tok = strsep(&line, " \t\n")) != NULL) {
		// strsep() yields an empty token between adjacent separators and after a trailing newline,
		// as echo writes one.
		if (!*tok)
			continue;
		/* mac=XX:..: the first port's address (default 02:fc:..:01). */
		if (!strncmp(tok, "mac=", 4)) {
			if (!mac_pton(tok + 4, first))
				return -EINVAL;
			have_first = true;
			continue;
		}
		if (n >= FC_MAX_SPEC || fc_parse_port(tok, &specs[n], ifnames[n]))
			return -EINVAL;
		n++;
	}
	specs[n] = SWITCH_PORT_END;
	for (idx = 0; idx < FC_MAX_SWITCHES && fc_switches[idx]; idx++)
		;
	if (idx == FC_MAX_SWITCHES)
		return -ENOSPC;
	dev = alloc_switchdev(idx, sizeof(*sw), num_possible_cpus());
	if (!dev)
		return -ENOMEM;
	sw = netdev_priv(dev);
	sw->idx = idx;
	sw->mac.type_id = type_id;
	sw->mac.tx_buffer_count = bufs;
	sw->mac.max_frame = FC_MAX_FRAME;
	sw->mac.l2mtu = FC_MAX_FRAME;
	sw->mac.change_l2mtu = switch_change_l2mtu;
	sw->mac.fast_xmit = fc_fast_xmit;
	sw->mac.mii.mdio_read = fc_mii_read;
	sw->mac.mii.mdio_write = fc_mii_write;
	sw->mac.mii.dev = dev;
	sw->mac.mii.phy_id_mask = 0x1F;
	sw->mac.mii.reg_num_mask = 0x1F;
	dev->netdev_ops = &fc_sw_ops;
	dev->ethtool_ops = &switch_ethtool_ops;
	dev->max_mtu = FC_MAX_FRAME;
	// Derived from the slot: switch 2 gets 02:fc:00:00:02:20, and its ports by default start at
	// 02:fc:00:00:02:01, set further down.
	addr[5] = idx << 4;
	addr[4] = idx;
	eth_hw_addr_set(dev, addr);
	sw->pcpu = alloc_percpu(struct fc_pcpu);
	if (!sw->pcpu) {
		fc_free(sw, false);
		return -ENOMEM;
	}
	for_each_possible_cpu(cpu) {
		struct fc_pcpu *pc = per_cpu_ptr(sw->pcpu, cpu);

		pc->sw = sw;
		// Folds the CPU number into the queue range: with 4 queues, CPU 5 reports to queue 1.
		pc->queue = cpu % dev->num_tx_queues;
		tasklet_setup(&pc->done_tl, fc_done);
	}
	for (i = 0; i < SWITCH_MAX_PORTS; i++) {
		atomic64_set(&sw->port_rx[i][0], 0);
		atomic64_set(&sw->port_rx[i][1], 0);
		atomic64_set(&sw->port_tx[i][0], 0);
		atomic64_set(&sw->port_tx[i][1], 0);
	}
	// Comes after the per-CPU state and the operations are in place, since the device can be used
	// through them once registered. From here on, failures must unregister rather than just free.
	err = register_netdevice(dev);
	if (err) {
		fc_free(sw, false);
		return err;
	}
	addr[5] = 0x01;
	err = switch_init_add_overhead(&sw->mac, specs,
				       have_first ? first : addr, 0);
	if (err)
		goto unreg;
	for (i = 0; i < n; i++) {
		struct net_device *link;
		struct switch_port *p;
		struct fc_link *l;

		if (!ifnames[i][0])
			continue;
		// The name at i was read together with the spec at i, so this relies on mac.order keeping
		// the ports in the order of the probe line.
		p = sw->mac.order[i];
		// Set beforehand, because a failed lookup returns only NULL and no error code; the same
		// goes for the allocation below.
		err = -ENODEV;
		link = dev_get_by_name(&init_net, ifnames[i]);
		if (!link)
			goto cleanup;
		l = kzalloc(sizeof(*l), GFP_KERNEL);
		err = -ENOMEM;
		if (!l) {
			dev_put(link);
			goto cleanup;
		}
		l->sw = sw;
		l->link = link;
		l->num = p->port_num;
		// Frames can arrive as soon as this succeeds, so the link is filled in first. It fails if
		// the interface already has a receive handler, for instance as a bridge port.
		err = netdev_rx_handler_register(link, fc_link_rx, l);
		if (err) {
			dev_put(link);
			kfree(l);
			goto cleanup;
		}
		// From here fc_unbind_links releases the link. The failures above happen before this entry
		// exists, which is why they drop the reference and the memory themselves.
		sw->links[p->port_num] = l;
		p->phy.priv = link;
	}
	err = switch_start(&sw->mac);
	if (err)
		goto cleanup;
	// Published only after a successful start, so a failed probe leaves the slot free.
	fc_switches[idx] = sw;
	fc_debugfs(sw);
	return 0;
cleanup:
	fc_kill_tasklets(sw);
	switch_cleanup(&sw->mac);
	fc_unbind_links(sw);
unreg:
	fc_free(sw, true);
	return err;
}

static ssize_t fc_probe_write(struct file *f, const char __user *ubuf,
			      size_t len, loff_t *ppos)
{
	char buf[256];
	int err;

	if (len >= sizeof(buf))
		return -EINVAL;
	if (copy_from_user(buf, ubuf, len))
		return -EFAULT;
	buf[len] = 0;
	// fc_lock is taken before RTNL here, in fc_remove_write and in fc_exit; the opposite order
	// anywhere could deadlock.
	mutex_lock(&fc_lock);
	rtnl_lock();
	err = fc_probe(buf);
	rtnl_unlock();
	mutex_unlock(&fc_lock);
	return err ? err : len;
}

static ssize_t fc_remove_write(struct file *f, const char __user *ubuf,
			       size_t len, loff_t *ppos)
{
	unsigned int idx;
	int err;

	err = kstrtouint_from_user(ubuf, len, 0, &idx);
	if (err)
		return err;
	if (idx >= FC_MAX_SWITCHES)
		return -EINVAL;
	mutex_lock(&fc_lock);
	rtnl_lock();
	// err is still 0 from the parse, so only an empty slot changes the result.
	if (fc_switches[idx])
		fc_remove(fc_switches[idx]);
	else
		err = -ENOENT;
	rtnl_unlock();
	mutex_unlock(&fc_lock);
	return err ? err : len;
}

static const struct file_operations fc_probe_fops = {
	.owner = THIS_MODULE,
	.write = fc_probe_write,
};

static const struct file_operations fc_remove_fops = {
	.owner = THIS_MODULE,
	.write = fc_remove_write,
};

static int __init fc_init(void)
{
	int i;

	// The types are registered before the probe file appears, so the first switch requested can
	// already find its type.
	for (i = 0; i < ARRAY_SIZE(fc_types); i++) {
		fc_fill_type(&fc_types[i]);
		register_switch_type(&fc_types[i]);
	}
	fc_root = debugfs_create_dir("fakechip", NULL);
	debugfs_create_file("probe", 0200, fc_root, NULL, &fc_probe_fops);
	debugfs_create_file("remove", 0200, fc_root, NULL, &fc_remove_fops);
	return 0;
}

static void __exit fc_exit(void)
{
	int i;

	mutex_lock(&fc_lock);
	rtnl_lock();
	// Switches go before their types are unregistered, because tearing one down still calls the
	// type's operations.
	for (i = 0; i < FC_MAX_SWITCHES; i++)
		if (fc_switches[i])
			fc_remove(fc_switches[i]);
	rtnl_unlock();
	mutex_unlock(&fc_lock);
	debugfs_remove_recursive(fc_root);
	for (i = 0; i < ARRAY_SIZE(fc_types); i++)
		unregister_switch_type(&fc_types[i]);
}

module_init(fc_init);
module_exit(fc_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Test chip driver for the switch framework");
