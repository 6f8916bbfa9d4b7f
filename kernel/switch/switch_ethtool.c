// SPDX-License-Identifier: GPL-2.0
/*
 * Switch framework: ethtool operations of the ports and of the switch
 * device, the 108-counter catalogue and the 64-bit interface statistics.
 */
#include <linux/etherdevice.h>
#include <linux/rtnetlink.h>
#include "swpriv.h"

// Answers ethtool and interface statistics requests for the ports and for the switch device.
// Statistics travel as fixed-size blocks of two flag words followed by one slot for each counter.
// Names and values are written block by block in the same order, so a name and its value meet at
// the same index. A counter's flag bit, set for ports by swport_build_mask, decides whether its
// name is shown and whether the interface statistics use it. PHY requests go to the swphy
// operations, with the port's own PHY for a port and the switch's PHY for the switch device.
#define SW_DRVINFO_MARKER	0xAFAF4554u
#define SW_DRVINFO_CAP200	0x200u
#define SW_EEPROM_LEN		256

// Indexed by counter number, the same number used for the flag bits and for ctr[]. An entry added
// or moved here has to move in the SW_STAT_ constants too, or values would appear under the wrong
// names.
static const char *const sw_stat_names[SWITCH_STAT_COUNTERS] = {
	"rx broadcast", "rx pause", "rx multicast", "rx fcs err",
	"rx align err", "rx too short", "rx fragment", "rx 64", "rx 65-127",
	"rx 128-255", "rx 256-511", "rx 512-1023", "rx 1024-1518",
	"rx 1519-max", "rx too long", "rx overrun", "rx byte",
	"tx broadcast", "tx pause", "tx multicast", "tx underrun", "tx 64",
	"tx 65-127", "tx 128-255", "tx 256-511", "tx 512-1023",
	"tx 1024-1518", "tx 1519-max", "tx too long", "tx byte",
	"tx collison", "tx excessive col", "tx multi col", "tx single col",
	"tx excessive deferred", "tx deferred", "tx late col", "tx/rx 64",
	"tx/rx 65-127", "tx/rx 128-255", "tx/rx 256-511", "tx/rx 512-1023",
	"tx/rx 1024-1518", "tx/rx 1519-max", "rx packet", "rx control",
	"rx unknown op", "rx length err", "rx code err", "rx carrier err",
	"rx jabber", "rx drop", "tx packet", "tx total col",
	"tx pause honored", "tx drop", "tx jabber", "tx fcs err",
	"tx control", "tx too short", "tx fragment", "driver rx packet",
	"driver rx byte", "driver tx packet", "driver tx byte",
	"tx carrier sense err", "rx ip hdr csum err", "rx tcp csum err",
	"rx udp csum err", "tx queue0 packet", "tx queue0 byte",
	"tx queue1 packet", "tx queue1 byte", "tx queue2 packet",
	"tx queue2 byte", "tx queue3 packet", "tx queue3 byte",
	"tx queue4 packet", "tx queue4 byte", "tx queue5 packet",
	"tx queue5 byte", "tx queue6 packet", "tx queue6 byte",
	"tx queue7 packet", "tx queue7 byte", "tx queue all drop packet",
	"tx queue all drop byte", "tx queue custom0 drop packet",
	"tx queue custom0 drop byte", "tx queue custom1 drop packet",
	"tx queue custom1 drop byte", "policy drop packet",
	"custom drop packet", "current learned count", "learn failed count",
	"rx unicast", "tx unicast", "rx error events", "tx/rx 1024-max",
	"rx 1024-max", "tx 1024-max", "rs-fec corrected codeword",
	"rs-fec uncorrected codeword", "rs-fec sym err", "fc-fec rx block",
	"fc-fec rx block corrected", "fc-fec rx block uncorrected",
	"rs-fec correct codeword",
};

// Reads the two flag words as one bitmap: counters 0-63 sit in flags[0] and the rest in flags[1].
// Counter 70, for example, is bit 6 of flags[1].
static bool sw_has(const struct switch_stats_block *b, unsigned int i)
{
	return test_bit(i, (const unsigned long *)b->flags);
}

// Builds the port's flag bits afresh from the chip's counter table. A type without a table is
// allowed, and entries whose index lies outside the catalogue are skipped.
void swport_build_mask(struct switch_port *p, const struct switch_type *t)
{
	const struct switch_stat_entry *e;
	unsigned long *m = (unsigned long *)p->stats.flags;
	unsigned int i;

	p->stats.flags[0] = 0;
	p->stats.flags[1] = 0;
	// The table has no length field; an entry with first equal to 0xFFFF ends it, so every table
	// needs that last entry.
	for (e = t->stat_table; e && e->first != 0xFFFF; e++)
		if (e->index < SWITCH_STAT_COUNTERS)
			__set_bit(e->index, m);
	// The four driver counters are counted in software and so are present whatever the chip
	// supports. The loop relies on their numbers being consecutive.
	for (i = SW_STAT_DRV_RX_PACKET; i <= SW_STAT_DRV_TX_BYTE; i++)
		__set_bit(i, m);
}

/* One block of names: two flag words, then the masked catalogue. */
static u8 *sw_block_strings(u8 *data, const struct switch_stats_block *b)
{
	unsigned int i;

	// Clearing the whole block first gives each unsupported counter an empty name.
	memset(data, 0, SWITCH_STAT_SLOTS * ETH_GSTRING_LEN);
	strscpy(data, "flags_0", ETH_GSTRING_LEN);
	strscpy(data + ETH_GSTRING_LEN, "flags_1", ETH_GSTRING_LEN);
	data += 2 * ETH_GSTRING_LEN;
	// The pointer moves on for unsupported counters as well. Skipping their slots would shift the
	// later names away from their values, since the value side copies whole blocks.
	for (i = 0; i < SWITCH_STAT_COUNTERS; i++, data += ETH_GSTRING_LEN)
		if (sw_has(b, i))
			strscpy(data, sw_stat_names[i], ETH_GSTRING_LEN);
	// Points just behind this block, which lets switch_get_strings chain blocks without working
	// out offsets.
	return data;
}

/* The router kernel's fast path keeps the four driver counters; here the
 * framework's own per-CPU counters stand for them.
 */
static void swport_driver_counters(struct switch_port *p)
{
	u64 rp, rb, tp, tb;

	swport_stats_sum(p, &rp, &rb, &tp, &tb);
	p->stats.ctr[SW_STAT_DRV_RX_PACKET] = rp;
	p->stats.ctr[SW_STAT_DRV_RX_BYTE] = rb;
	p->stats.ctr[SW_STAT_DRV_TX_PACKET] = tp;
	p->stats.ctr[SW_STAT_DRV_TX_BYTE] = tb;
}

// Brings the port's block up to date before it is copied out. The software sums are written after
// the compat call, so they are what stays in the driver counters at that point. The chip hook
// takes the whole switch, not just this port.
static void swport_refresh(struct switch_port *p)
{
	compat_fast_path_get_eth_stats(p->dev, &p->stats);
	swport_driver_counters(p);
	if (p->mac->type && p->mac->type->stats_refresh)
		p->mac->type->stats_refresh(p->mac);
}

static void swport_get_drvinfo(struct net_device *dev,
			       struct ethtool_drvinfo *info)
{
	struct switch_port *p = swport_of(dev);
	struct switch_mac *mac = p->mac;
	u32 words[3];

	strscpy(info->driver, "switch", sizeof(info->driver));
	strscpy(info->version, "1.0", sizeof(info->version));
	snprintf(info->bus_info, sizeof(info->bus_info), "00:00.0 %s %d",
		 mac->dev->name, p->port_num);
	// Three words are placed in the otherwise unused reserved2 area: a marker, a capability bit
	// and the largest L2 MTU.
	words[0] = SW_DRVINFO_MARKER;
	words[1] = (p->flags & SWITCH_PORT_F_CAP200) ? SW_DRVINFO_CAP200 : 0;
	// The smaller of what the frame limit leaves after the transmit overhead and the type's own
	// maximum. Example: a frame limit of 2000 with overhead 8 and a maximum of 1900 gives 1900;
	// with a maximum of 4000 it gives 1992.
	words[2] = min(mac->max_frame - mac->type->tx_overhead,
		       mac->type->l2mtu_max);
	memcpy(info->reserved2, words, sizeof(words));
	// Runs after the words are in place, so a chip hook can change them.
	if (mac->type->drvinfo)
		mac->type->drvinfo(p, (u8 *)info->reserved2);
}

// More than a query: the PHY's answer is stored in p->link, and if the carrier state disagrees, it
// is changed to match. A port that is down reports no link without asking the PHY, and without a
// PHY hook the carrier state is the answer.
static u32 swport_get_link(struct net_device *dev)
{
	struct switch_port *p = swport_of(dev);
	const struct swphy_ops *phy = swphy_ops_of(p->mac);
	int link;

	if (!netif_running(dev))
		return 0;
	if (!phy || !phy->get_link)
		return netif_carrier_ok(dev) ? 1 : 0;
	link = phy->get_link(&p->phy) ? 1 : 0;
	p->link = link;
	if (link != (netif_carrier_ok(dev) ? 1 : 0)) {
		pr_info( "%s-%s: override link %s\n",
			    p->mac->dev->name, dev->name,
			    link ? "up" : "down");
		if (link)
			netif_carrier_on(dev);
		else
			netif_carrier_off(dev);
	}
	return link;
}

static int swport_get_eeprom_len(struct net_device *dev)
{
	return SW_EEPROM_LEN;
}

// Calls a PHY operation on the port's PHY and yields -EOPNOTSUPP if the PHY has no operations or
// lacks this one. It suits only operations that return a value. The port argument is expanded
// twice, so it must have no side effects.
#define SW_PHY_CALL(p, op, ...)						\
	({								\
		const struct swphy_ops *__o = swphy_ops_of((p)->mac);	\
		(__o && __o->op) ? __o->op(&(p)->phy, ##__VA_ARGS__)	\
				 : -EOPNOTSUPP;				\
	})

static int swport_get_eeprom(struct net_device *dev,
			     struct ethtool_eeprom *ee, u8 *data)
{
	return SW_PHY_CALL(swport_of(dev), read_eeprom, ee, data);
}

static int swport_set_eeprom(struct net_device *dev,
			     struct ethtool_eeprom *ee, u8 *data)
{
	return SW_PHY_CALL(swport_of(dev), write_eeprom, ee, data);
}

static void swport_get_pause(struct net_device *dev,
			     struct ethtool_pauseparam *pp)
{
	const struct switch_port *p = swport_of(dev);
	const struct swphy_ops *o = swphy_ops_of(p->mac);

	// The ethtool callback returns nothing, so SW_PHY_CALL does not fit. Without the hook pp is
	// left as the caller passed it.
	if (o && o->get_pauseparam)
		o->get_pauseparam((struct switch_phy *)&p->phy, pp);
}

static int swport_set_pause(struct net_device *dev,
			    struct ethtool_pauseparam *pp)
{
	return SW_PHY_CALL(swport_of(dev), set_pauseparam, pp);
}

static int swport_get_ks(struct net_device *dev,
			 struct ethtool_link_ksettings *ks)
{
	return SW_PHY_CALL(swport_of(dev), get_settings, ks);
}

static int swport_set_ks(struct net_device *dev,
			 const struct ethtool_link_ksettings *ks)
{
	return SW_PHY_CALL(swport_of(dev), set_settings, ks);
}

static int swport_get_fec(struct net_device *dev, struct ethtool_fecparam *fp)
{
	return SW_PHY_CALL(swport_of(dev), get_fecparam, fp);
}

static int swport_set_fec(struct net_device *dev, struct ethtool_fecparam *fp)
{
	return SW_PHY_CALL(swport_of(dev), set_fecparam, fp);
}

static int swport_get_sset_count(struct net_device *dev, int set)
{
	switch (set) {
	case ETH_SS_TEST:
		// One test result slot. swport_self_test reads data[0], so this must not drop to 0.
		return 1;
	case ETH_SS_STATS:
		return SWITCH_STAT_SLOTS;
	default:
		/* No private flags or other string sets on a port. */
		return -EOPNOTSUPP;
	}
}

// The names depend on the port's flag bits, while the number of slots does not: a port with few
// counters still fills SWITCH_STAT_SLOTS entries, many of them empty.
static void swport_get_strings(struct net_device *dev, u32 set, u8 *data)
{
	if (set == ETH_SS_STATS)
		sw_block_strings(data, &swport_of(dev)->stats);
	else if (set == ETH_SS_TEST)
		memset(data, 0, ETH_GSTRING_LEN);
}

static void swport_get_stats(struct net_device *dev,
			     struct ethtool_stats *stats, u64 *data)
{
	struct switch_port *p = swport_of(dev);

	swport_refresh(p);
	// Copies the block as it stands, flag words first. Its size has to equal SWITCH_STAT_SLOTS
	// 64-bit values, the count given to ethtool.
	memcpy(data, &p->stats, sizeof(p->stats));
}

// Does not test mdio_read, unlike the write helper below, so callers have to check it first.
static int sw_mdio_rd(struct switch_mac *mac, int addr, int reg)
{
	return mac->mii.mdio_read(mac->dev, addr, reg);
}

static void sw_mdio_wr(struct switch_mac *mac, int addr, int reg, int val)
{
	if (mac->mii.mdio_write)
		mac->mii.mdio_write(mac->dev, addr, reg, val);
}

// Used as a debugging entry, not as a pass or fail test. It logs the state of the device and its
// queues, then does at most one action picked by the flag bits. The tests are chained, so with
// several bits set the first match wins, in the order 0x80, 0x2000, 0x4000, 0x1000, 0x40.
static void swport_self_test(struct net_device *dev,
			     struct ethtool_test *test, u64 *data)
{
	struct switch_port *p = swport_of(dev);
	struct switch_mac *mac = p->mac;
	u32 F = test->flags, R = test->reserved, L = test->len;
	u32 D = (u32)data[0];
	int addr = p->mii.phy_id;
	unsigned int q;

	netdev_info(dev, "port self test %s %u\n", dev->name, F);
	netdev_info(dev, "present: %d\n", netif_device_present(dev));
	netdev_info(dev, "running: %d\n", netif_running(dev));
	netdev_info(dev, "carrier: %d\n", netif_carrier_ok(dev));
	netdev_info(dev, "queue_stopped: %d\n", netif_queue_stopped(dev));
	netdev_info(dev, "tx_queues: %d\n", dev->real_num_tx_queues);
	// Goes through all allocated queues, which may be more than the number in use logged above.
	for (q = 0; q < dev->num_tx_queues; q++) {
		netdev_info(dev, "q#%u in_transmit: %d\n", q,
			    p->txq[q].in_flight);
		netdev_info(dev, "q#%u stopped: %d\n", q,
			    netif_tx_queue_stopped(netdev_get_tx_queue(dev, q)));
	}
	if (F & 0x80) {
		if (mac->mii.mdio_read)
			netdev_info(dev, "rd reg %08x: %08x\n", R,
				    sw_mdio_rd(mac, addr, R));
	} else if (F & 0x2000) {
		if (mac->mii.mdio_read) {
			// The page is in the bits above 7 and the register in the low five. Example: R =
			// 0x0312 means page 3, register 18.
			u32 page = R >> 8, reg = R & 31, v;

			sw_mdio_wr(mac, addr, 22, page);
			v = sw_mdio_rd(mac, addr, reg);
			// D is the mask of bits to change and L holds their new value; a zero D only reads.
			// Example: v = 0x1234, D = 0x00F0 and L = 0x0050 give 0x1254. Bits of L outside D are
			// set as well, since L is not masked.
			if (D) {
				u32 nv = (v & ~D) | L;

				sw_mdio_wr(mac, addr, reg, nv);
				netdev_info(dev, "wr reg %d.%08x: %08x -> %08x\n",
					    page, reg, v, nv);
			} else {
				netdev_info(dev, "rd reg %d.%08x: %08x\n", page,
					    reg, v);
			}
			// Puts the PHY back on page 0. Other code that reads registers without selecting a
			// page would otherwise reach the page chosen here.
			sw_mdio_wr(mac, addr, 22, 0);
		}
	} else if (F & 0x4000) {
		if (mac->mii.mdio_read) {
			u32 mmd = R >> 16, reg = R & 0xFFFF;

			pr_info( "%s: wr mmd%u %04x = %04x\n", dev->name,
				    mmd, reg, L);
			// Indirect MMD access through registers 13 and 14. The device is selected, then the
			// register address is written to 14; 0x4000 switches 14 from address to data, and the
			// last write stores L. The order is fixed, as the meaning of register 14 depends on
			// the last write to 13. Example: R = 0x0007003C is device 7, register 0x3C.
			sw_mdio_wr(mac, addr, 13, mmd);
			sw_mdio_wr(mac, addr, 14, reg);
			sw_mdio_wr(mac, addr, 13, 0x4000 | mmd);
			sw_mdio_rd(mac, addr, 14);
			sw_mdio_wr(mac, addr, 14, L);
		}
	} else if (F & 0x1000) {
		// Toggles the flag, so sending the same request twice restores the earlier state.
		p->phy.flags ^= SWITCH_PHY_DUMPFLAG;
	} else if (F & 0x40) {
		// Logs the port's transmit state, then calls the switch device's own timeout handler for
		// queue 0, as if a timeout had happened.
		swport_log_tx_timeout(dev);
		if (mac->dev->netdev_ops->ndo_tx_timeout)
			mac->dev->netdev_ops->ndo_tx_timeout(mac->dev, 0);
	} else if (p->phy.flags & SWITCH_PHY_MANAGED) {
		const struct swphy_ops *o = swphy_ops_of(mac);

		if (o && o->dump)
			o->dump(&p->phy);
	}
}

const struct ethtool_ops swport_ethtool_ops = {
	.get_drvinfo = swport_get_drvinfo,
	.get_link = swport_get_link,
	.get_eeprom_len = swport_get_eeprom_len,
	.get_eeprom = swport_get_eeprom,
	.set_eeprom = swport_set_eeprom,
	.get_pauseparam = swport_get_pause,
	.set_pauseparam = swport_set_pause,
	.get_link_ksettings = swport_get_ks,
	.set_link_ksettings = swport_set_ks,
	.get_fecparam = swport_get_fec,
	.set_fecparam = swport_set_fec,
	.self_test = swport_self_test,
	.get_sset_count = swport_get_sset_count,
	.get_strings = swport_get_strings,
	.get_ethtool_stats = swport_get_stats,
};

// True only when every counter from the first to the last, both included, is supported. Callers
// test this before sw_sum, which adds the slots without looking at the flags.
static bool sw_all(const struct switch_stats_block *b, unsigned int from,
		   unsigned int to)
{
	for (; from <= to; from++)
		if (!sw_has(b, from))
			return false;
	return true;
}

static u64 sw_sum(const struct switch_stats_block *b, unsigned int from,
		  unsigned int to)
{
	u64 s = 0;

	for (; from <= to; from++)
		s += b->ctr[from];
	return s;
}

/* The framework's own counters, where the fast path would fill them. */
static void swport_fill_stats64(struct switch_port *p,
				struct rtnl_link_stats64 *s)
{
	u64 rp, rb, tp, tb;

	compat_fast_path_get_stats64(p->dev, s);
	swport_stats_sum(p, &rp, &rb, &tp, &tb);
	// Only fields that are still zero take the software sums, so values already found in the
	// chip's counters are not replaced.
	if (!s->rx_packets)
		s->rx_packets = rp;
	if (!s->rx_bytes)
		s->rx_bytes = rb;
	if (!s->tx_packets)
		s->tx_packets = tp;
	if (!s->tx_bytes)
		s->tx_bytes = tb;
	s->tx_dropped = p->dev->stats.tx_dropped;
}

// Prefers chip counters on a switch with more than one port and falls back on the framework's
// software counters. On a single-port switch the chip counters are not consulted at all.
void swport_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *s)
{
	struct switch_port *p = swport_of(dev);
	const struct switch_stats_block *b = &p->stats;
	bool rxp = false, rxb = false, txb = false;

	memset(s, 0, sizeof(*s));
	if (p->mac->port_count > 1) {
		if (p->mac->type && p->mac->type->stats_refresh)
			p->mac->type->stats_refresh(p->mac);
		// Three ways to get received packets, tried in turn: a direct counter, the sum of the size
		// classes, or unicast plus broadcast plus multicast. A sum is used only if all its parts
		// are supported, as a missing part would make the total too low.
		if (sw_has(b, SW_STAT_RX_PACKET)) {
			s->rx_packets = b->ctr[SW_STAT_RX_PACKET];
			rxp = true;
		} else if (sw_has(b, SW_STAT_RX_TOO_SHORT) &&
			   sw_all(b, SW_STAT_RX_64, SW_STAT_RX_1519_MAX + 1)) {
			// The range ends one past the 1519-max class, which in the name table is "rx too
			// long". Together with the too short counter it covers frames of every length.
			s->rx_packets = b->ctr[SW_STAT_RX_TOO_SHORT] +
				sw_sum(b, SW_STAT_RX_64, SW_STAT_RX_1519_MAX + 1);
			rxp = true;
		} else if (sw_has(b, SW_STAT_RX_UNICAST) &&
			   sw_has(b, SW_STAT_RX_BROADCAST) &&
			   sw_has(b, SW_STAT_RX_MULTICAST)) {
			s->rx_packets = b->ctr[SW_STAT_RX_UNICAST] +
					b->ctr[SW_STAT_RX_BROADCAST] +
					b->ctr[SW_STAT_RX_MULTICAST];
			rxp = true;
		}
		if (sw_has(b, SW_STAT_RX_BYTE)) {
			s->rx_bytes = b->ctr[SW_STAT_RX_BYTE];
			rxb = true;
		}
		if (sw_has(b, SW_STAT_TX_PACKET))
			s->tx_packets = b->ctr[SW_STAT_TX_PACKET];
		else if (sw_all(b, SW_STAT_TX_64, SW_STAT_TX_TOO_LONG))
			s->tx_packets = sw_sum(b, SW_STAT_TX_64,
					       SW_STAT_TX_TOO_LONG);
		else if (sw_has(b, SW_STAT_TX_UNICAST) &&
			 sw_has(b, SW_STAT_TX_BROADCAST) &&
			 sw_has(b, SW_STAT_TX_MULTICAST))
			s->tx_packets = b->ctr[SW_STAT_TX_UNICAST] +
					b->ctr[SW_STAT_TX_BROADCAST] +
					b->ctr[SW_STAT_TX_MULTICAST];
		if (sw_has(b, SW_STAT_TX_BYTE)) {
			s->tx_bytes = b->ctr[SW_STAT_TX_BYTE];
			txb = true;
		}
		// The software fallback is skipped only if received packets, received bytes and sent bytes
		// all came from the chip.
		if (rxp && rxb && txb)
			return;
	}
	swport_fill_stats64(p, s);
}

/* Operations of the switch device, installed by the chip driver. */
int switch_get_sset_count(struct net_device *dev, int set)
{
	struct switch_mac *mac = switch_mac_of(dev);

	switch (set) {
	case ETH_SS_TEST:
		return 1;
	case ETH_SS_STATS:
		// Each unit has two sets of one block each, so a stat_count of 2 gives four blocks. With
		// no type, a single block is reported. The names and values functions below must write
		// exactly this much, because the caller sizes its buffers from this count.
		return mac->type ? mac->stat_count * 2 * SWITCH_STAT_SLOTS :
				   SWITCH_STAT_SLOTS;
	default:
		return -EINVAL;
	}
}
EXPORT_SYMBOL(switch_get_sset_count);

void switch_get_strings(struct net_device *dev, u32 set, u8 *data)
{
	struct switch_mac *mac = switch_mac_of(dev);
	u32 u, s;

	if (set == ETH_SS_TEST) {
		memset(data, 0, ETH_GSTRING_LEN);
		return;
	}
	if (set != ETH_SS_STATS)
		return;
	if (!mac->type) {
		// Uses the first unit's block even though no chip type is set, so units[0] has to exist by
		// then.
		sw_block_strings(data, &mac->units[0].set[0]);
		return;
	}
	// All units of set 0 come first, then all units of set 1. With two units the order is unit 0
	// set 0, unit 1 set 0, unit 0 set 1, unit 1 set 1. switch_get_ethtool_stats uses the same
	// nesting; change both together.
	for (s = 0; s < 2; s++)
		for (u = 0; u < mac->stat_count; u++)
			data = sw_block_strings(data, &mac->units[u].set[s]);
}
EXPORT_SYMBOL(switch_get_strings);

void switch_get_ethtool_stats(struct net_device *dev,
			      struct ethtool_stats *stats, u64 *data)
{
	struct switch_mac *mac = switch_mac_of(dev);
	u32 u, s;

	// The refresh comes before the NULL test, so a call without a buffer still updates the
	// counters.
	if (mac->type && mac->type->stats_refresh)
		mac->type->stats_refresh(mac);
	if (!data)
		return;
	if (!mac->type) {
		memcpy(data, &mac->units[0].set[0], sizeof(struct switch_stats_block));
		return;
	}
	for (s = 0; s < 2; s++)
		for (u = 0; u < mac->stat_count; u++) {
			memcpy(data, &mac->units[u].set[s],
			       sizeof(struct switch_stats_block));
			data += SWITCH_STAT_SLOTS;
		}
}
EXPORT_SYMBOL(switch_get_ethtool_stats);

// Prints the high word first, so the mask reads as one long hexadecimal number. It reads exactly
// two longs and needs a bitmap at least that large.
static void sw_log_mask(const unsigned long *m)
{
	pr_cont(" %016lx %016lx", m[1], m[0]);
}

// Flag 0x8 adds a dump of isolation groups and bonds to the kernel log; the chip's own test then
// runs with the raw request values. A type without a self_test hook gets neither.
void switch_self_test(struct net_device *dev, struct ethtool_test *test,
		      u64 *data)
{
	struct switch_mac *mac = switch_mac_of(dev);
	const struct switch_type *t = mac->type;
	u32 i, g;

	if (!t || !t->self_test)
		return;
	if (test->flags & 0x8) {
		for (i = 0; i < mac->port_count; i++) {
			struct switch_port *p = mac->order[i];

			if (!p->isolation)
				continue;
			pr_info("%2d: isol %d fwd_mask", p->port_num,
				p->isolation);
			sw_log_mask(p->fwd_mask);
			pr_cont("\n");
		}
		for (g = 0; g < SWITCH_ISOL_GROUPS; g++) {
			if (bitmap_empty(mac->isol[g], SWITCH_MAX_PORTS))
				continue;
			pr_info("%2d:", g);
			sw_log_mask(mac->isol[g]);
			pr_cont("\n");
		}
		// Holds off the bond jobs while the slots and the ports' bond_id values are printed, so
		// the listing does not mix two states.
		spin_lock_bh(&mac->bond_lock);
		for (g = 1; g < t->bond_groups; g++) {
			if (!mac->bond_dev || !mac->bond_dev[g])
				continue;
			pr_info("%2d: bond ", g);
			for (i = 0; i < mac->port_count; i++)
				if (mac->order[i]->bond_id == g &&
				    mac->order[i]->dev)
					pr_cont(" %s", mac->order[i]->dev->name);
			pr_cont("\n");
		}
		spin_unlock_bh(&mac->bond_lock);
	}
	// data may be NULL here; the last argument is then 0.
	t->self_test(mac, test->flags, test->reserved, test->len,
		     data ? (u32)data[0] : 0);
}
EXPORT_SYMBOL(switch_self_test);

/* The switch device's own PHY, for the operations below. */
#define SW_DEV_PHY_CALL(dev, op, ...)					\
	({								\
		struct switch_mac *__m = switch_mac_of(dev);		\
		const struct swphy_ops *__o = swphy_ops_of(__m);	\
		(__o && __o->op) ? __o->op(&__m->phy, ##__VA_ARGS__)	\
				 : -EOPNOTSUPP;				\
	})

// This and the similar operations below act on the PHY of the switch device itself, not on that of
// a port, and return -EOPNOTSUPP when the operation is absent.
int switch_get_settings(struct net_device *dev,
			struct ethtool_link_ksettings *ks)
{
	return SW_DEV_PHY_CALL(dev, get_settings, ks);
}
EXPORT_SYMBOL(switch_get_settings);

int switch_set_settings(struct net_device *dev,
			const struct ethtool_link_ksettings *ks)
{
	return SW_DEV_PHY_CALL(dev, set_settings, ks);
}
EXPORT_SYMBOL(switch_set_settings);

void switch_get_pauseparam(struct net_device *dev,
			   struct ethtool_pauseparam *pp)
{
	struct switch_mac *mac = switch_mac_of(dev);
	const struct swphy_ops *o = swphy_ops_of(mac);

	if (o && o->get_pauseparam)
		o->get_pauseparam(&mac->phy, pp);
}
EXPORT_SYMBOL(switch_get_pauseparam);

int switch_set_pauseparam(struct net_device *dev,
			  struct ethtool_pauseparam *pp)
{
	return SW_DEV_PHY_CALL(dev, set_pauseparam, pp);
}
EXPORT_SYMBOL(switch_set_pauseparam);

int switch_get_eeprom(struct net_device *dev, struct ethtool_eeprom *ee,
		      u8 *data)
{
	return SW_DEV_PHY_CALL(dev, read_eeprom, ee, data);
}
EXPORT_SYMBOL(switch_get_eeprom);

int switch_set_eeprom(struct net_device *dev, struct ethtool_eeprom *ee,
		      u8 *data)
{
	return SW_DEV_PHY_CALL(dev, write_eeprom, ee, data);
}
EXPORT_SYMBOL(switch_set_eeprom);

int switch_get_fecparam(struct net_device *dev, struct ethtool_fecparam *fp)
{
	return SW_DEV_PHY_CALL(dev, get_fecparam, fp);
}
EXPORT_SYMBOL(switch_get_fecparam);

int switch_set_fecparam(struct net_device *dev, struct ethtool_fecparam *fp)
{
	return SW_DEV_PHY_CALL(dev, set_fecparam, fp);
}
EXPORT_SYMBOL(switch_set_fecparam);

// Unlike swport_get_link, this only reports. It asks the PHY whether or not the device is running
// and does not adjust the carrier state.
u32 switch_get_link(struct net_device *dev)
{
	struct switch_mac *mac = switch_mac_of(dev);
	const struct swphy_ops *o = swphy_ops_of(mac);

	if (o && o->get_link)
		return o->get_link(&mac->phy) ? 1 : 0;
	return netif_carrier_ok(dev) ? 1 : 0;
}
EXPORT_SYMBOL(switch_get_link);

int switch_get_eeprom_len(struct net_device *dev)
{
	return SW_EEPROM_LEN;
}
EXPORT_SYMBOL(switch_get_eeprom_len);

// Operations for the switch device, exported so that a driver in another module can install them.
// The functions are exported one by one too, which lets a driver build its own table from them.
const struct ethtool_ops switch_ethtool_ops = {
	.get_link_ksettings = switch_get_settings,
	.set_link_ksettings = switch_set_settings,
	.get_pauseparam = switch_get_pauseparam,
	.set_pauseparam = switch_set_pauseparam,
	.get_eeprom = switch_get_eeprom,
	.set_eeprom = switch_set_eeprom,
	.get_fecparam = switch_get_fecparam,
	.set_fecparam = switch_set_fecparam,
	.get_link = switch_get_link,
	.get_eeprom_len = switch_get_eeprom_len,
	.get_sset_count = switch_get_sset_count,
	.get_strings = switch_get_strings,
	.get_ethtool_stats = switch_get_ethtool_stats,
	.self_test = switch_self_test,
};
EXPORT_SYMBOL(switch_ethtool_ops);
