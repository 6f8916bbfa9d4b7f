// SPDX-License-Identifier: GPL-2.0
/*
 * Switch framework: external Ethernet links. An "exteth%d" device stands
 * for a segment reached through switch ports by frames carrying an 8-byte
 * tag (EtherType 0x893F, 12-bit link number) after the MAC addresses.
 *
 * On the router kernel the tag is handled on the fast path with pool
 * buffers. On the stock kernel a receive handler on the bound port stands
 * for the fast-path hook, and tagged frames leave through the port's own
 * transmit path as socket buffers.
 */
#include <linux/etherdevice.h>
#include <linux/netdevice.h>
#include <linux/rtnetlink.h>
#include "swpriv.h"

// Carries traffic between extra network devices and the switch ports bound to them, adding a tag
// on the way out and taking it off on the way in. exteth_add_link makes an unbound device;
// exteth_set_link gives it a number and a port and hooks that port's receive path;
// exteth_unset_link and exteth_del_link undo the binding. exteth_rx finds the link by number and
// arrival port, and exteth_xmit hands tagged frames to one bound port. The links of a switch share
// mac->ext_links, guarded like their numbers and port bitmaps by mac->ext_lock; binding and
// removal also need RTNL.
#define EXTETH_TAG_LEN		8
#define EXTETH_ETHERTYPE	0x893F
// Two addresses, the tag and the inner EtherType: 12 + 8 + 2 = 22 bytes.
#define EXTETH_MIN_FRAME	22

/* Under mac->ext_lock. */
static struct switch_port *exteth_find(struct switch_mac *mac, int ifindex)
{
	struct switch_port *l;

	list_for_each_entry(l, &mac->ext_links, ext_list)
		if (l->dev->ifindex == ifindex)
			return l;
	return NULL;
}

/* Whether any link of the switch other than `skip` binds the port. */
static bool exteth_port_bound(struct switch_mac *mac, u16 num,
			      const struct switch_port *skip)
{
	struct switch_port *l;
	bool bound = false;

	// The _bh form is needed because exteth_rx takes the same lock in softirq context and could
	// otherwise deadlock on this CPU.
	spin_lock_bh(&mac->ext_lock);
	list_for_each_entry(l, &mac->ext_links, ext_list)
		if (l != skip && test_bit(num, l->ext_ports))
			bound = true;
	spin_unlock_bh(&mac->ext_lock);
	return bound;
}

static rx_handler_result_t exteth_rx(struct sk_buff **pskb)
{
	struct sk_buff *skb = *pskb;
	struct switch_port *p = swport_of(skb->dev);
	struct switch_mac *mac = p->mac;
	struct switch_port *l, *found = NULL;
	struct switch_pcpu_stats *s;
	u16 num;
	u8 *f;

	if (skb->protocol != htons(EXTETH_ETHERTYPE) ||
	    skb->len + ETH_HLEN < EXTETH_MIN_FRAME)
		return RX_HANDLER_PASS;
	// Header bytes are rewritten below, so a shared buffer is cloned first. The caller goes on
	// with *pskb, which therefore has to follow the new pointer.
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb)
		return RX_HANDLER_CONSUMED;
	*pskb = skb;
	// The data starts behind the 14-byte Ethernet header here, so 8 more bytes reach frame offset
	// 21. That covers the number at offsets 16 and 17 and the inner EtherType at 20.
	if (!pskb_may_pull(skb, EXTETH_TAG_LEN) ||
	    skb_ensure_writable(skb, EXTETH_TAG_LEN))
		return RX_HANDLER_PASS;
	skb_push(skb, ETH_HLEN);
	f = skb->data;
	// The low four bits of byte 16 are the top of the number: 0x01 and 0x23 give 0x123.
	num = ((f[16] & 0x0F) << 8) | f[17];
	/* The tag goes: the addresses move forward over it. */
	memmove(f + EXTETH_TAG_LEN, f, 2 * ETH_ALEN);
	skb_pull(skb, EXTETH_TAG_LEN);
	skb_reset_mac_header(skb);
	spin_lock(&mac->ext_lock);
	list_for_each_entry(l, &mac->ext_links, ext_list) {
		// The arrival port has to be bound as well, so a known number coming in on a foreign port
		// does not reach the link.
		if (l->ext_number == num && test_bit(p->port_num, l->ext_ports)) {
			found = l;
			break;
		}
	}
	if (found)
		dev_hold(found->dev);
	spin_unlock(&mac->ext_lock);
	// eth_type_trans leaves the packet type alone when the destination is the device's own
	// address, so a verdict made earlier for the port's address must be reset first.
	skb->pkt_type = PACKET_HOST;
		if (!found) {
		/* No link under that number: the frame goes on untagged. */
		skb->protocol = eth_type_trans(skb, skb->dev);
		return RX_HANDLER_PASS;
	}
	s = this_cpu_ptr(found->pcpu);
	u64_stats_update_begin(&s->syncp);
	s->rx_packets++;
	s->rx_bytes += skb->len;
	u64_stats_update_end(&s->syncp);
	skb->dev = found->dev;
	skb->protocol = eth_type_trans(skb, found->dev);
	dev_put(found->dev);
	// Makes the core run its receive steps again for the link's device, now set in skb->dev.
	return RX_HANDLER_ANOTHER;
}

// Drops also return NETDEV_TX_OK, because the buffer has been freed by then and the core must not
// send it again.
static netdev_tx_t exteth_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct switch_port *l = swport_of(dev);
	struct switch_mac *mac = l->mac;
	struct switch_pcpu_stats *s;
	struct switch_port *port;
	u16 number;
	int num;
	u8 *f;

	spin_lock_bh(&mac->ext_lock);
	number = l->ext_number;
	// Only the lowest bound port sends: with ports 3 and 5 bound, frames leave through 3. A link
	// without a number or port drops its frames.
	num = find_first_bit(l->ext_ports, SWITCH_MAX_PORTS);
	port = number != SWITCH_EXT_UNBOUND && num < SWITCH_MAX_PORTS ?
	       mac->ports[num] : NULL;
	if (port && port->dev)
		dev_hold(port->dev);
	spin_unlock_bh(&mac->ext_lock);
	if (!port || !port->dev)
		goto drop;
	// Makes the header private and leaves room for the tag and for the overhead the chip's own
	// transmit path may add. The length check ensures that both addresses exist before they are
	// moved.
	if (skb_cow_head(skb, mac->type->tx_overhead + EXTETH_TAG_LEN) ||
	    skb->len < 2 * ETH_ALEN)
		goto drop_port;
	f = skb_push(skb, EXTETH_TAG_LEN);
	// Source and destination overlap, 12 bytes moved by 8, so memcpy would not do.
	memmove(f, f + EXTETH_TAG_LEN, 2 * ETH_ALEN);
	f[12] = EXTETH_ETHERTYPE >> 8;
	f[13] = EXTETH_ETHERTYPE & 0xFF;
	memset(f + 14, 0, 6);
	f[16] = number >> 8;
	f[17] = number & 0xFF;
	skb_reset_mac_header(skb);
	s = this_cpu_ptr(l->pcpu);
	u64_stats_update_begin(&s->syncp);
	s->tx_packets++;
	// Counted after the push, so sent bytes include the tag, while exteth_rx counts after removing
	// it.
	s->tx_bytes += skb->len;
	u64_stats_update_end(&s->syncp);
	if (mac->fast_xmit) {
		/* The chip's fast path: straight to the switch device. */
		const unsigned long *mask = l->isolation ?
					    mac->isol[l->isolation] : NULL;

		switch_port_xmit_fast_raw(port->dev, skb, mask);
	} else {
		skb->dev = port->dev;
		dev_queue_xmit(skb);
	}
	dev_put(port->dev);
	return NETDEV_TX_OK;
drop_port:
	dev_put(port->dev);
drop:
	dev_kfree_skb_any(skb);
	dev->stats.tx_dropped++;
	return NETDEV_TX_OK;
}

static int exteth_open(struct net_device *dev)
{
	// The carrier follows the link state stored in the port structure, so opening the device does
	// not by itself bring the link up.
	if (swport_of(dev)->link)
		netif_carrier_on(dev);
	else
		netif_carrier_off(dev);
	return 0;
}

static int exteth_stop(struct net_device *dev)
{
	netif_carrier_off(dev);
	return 0;
}

static int exteth_set_mac(struct net_device *dev, void *addr)
{
	struct sockaddr *sa = addr;

	eth_hw_addr_set(dev, sa->sa_data);
	return 0;
}

static void exteth_stats64(struct net_device *dev, struct rtnl_link_stats64 *s)
{
	struct switch_port *l = swport_of(dev);
	const u64 *c = l->stats.ctr;
	u64 rp, rb, tp, tb;

	swport_stats_sum(l, &rp, &rb, &tp, &tb);
	/* The catalogue counters, where set; else what passed here. */
	s->rx_packets = c[SW_STAT_RX_PACKET] ? c[SW_STAT_RX_PACKET] : rp;
	s->tx_packets = c[SW_STAT_TX_PACKET] ? c[SW_STAT_TX_PACKET] : tp;
	s->rx_bytes = c[SW_STAT_RX_BYTE] ? c[SW_STAT_RX_BYTE] : rb;
	s->tx_bytes = c[SW_STAT_TX_BYTE] ? c[SW_STAT_TX_BYTE] : tb;
	s->tx_dropped = dev->stats.tx_dropped;
}

static const struct net_device_ops exteth_ops = {
	.ndo_open = exteth_open,
	.ndo_stop = exteth_stop,
	.ndo_start_xmit = exteth_xmit,
	.ndo_set_mac_address = exteth_set_mac,
	.ndo_siocdevprivate = switch_port_ioctl,
	.ndo_get_stats64 = exteth_stats64,
};

static int exteth_get_ks(struct net_device *dev,
			 struct ethtool_link_ksettings *ks)
{
	ethtool_link_ksettings_zero_link_mode(ks, supported);
	ethtool_link_ksettings_zero_link_mode(ks, advertising);
	ks->base.speed = SPEED_10000;
	ks->base.duplex = DUPLEX_FULL;
	return 0;
}

static const struct ethtool_ops exteth_ethtool_ops = {
	.get_link = ethtool_op_get_link,
	.get_link_ksettings = exteth_get_ks,
};

static void exteth_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->needed_tailroom = EXTETH_TAG_LEN;
	dev->netdev_ops = &exteth_ops;
	dev->ethtool_ops = &exteth_ethtool_ops;
}

static void exteth_free_priv(struct net_device *dev)
{
	free_percpu(swport_of(dev)->pcpu);
}

// Returns the interface index of the new device, which the other link calls take as its handle, or
// a negative error. RTNL must be held for register_netdevice.
int exteth_add_link(struct switch_mac *mac, const u8 *addr)
{
	const struct switch_type *t = mac->type;
	struct net_device *dev;
	struct switch_port *l;
	int num, err;

	if (!t || !t->ext_add)
		return -EINVAL;
	// Zero means that the type could not provide a port number.
	num = t->ext_add(mac, addr);
	if (!num)
		return -ENOMEM;
	dev = alloc_netdev(sizeof(*l), "exteth%d", NET_NAME_ENUM, exteth_setup);
	if (!dev)
		return -ENOMEM;
	l = netdev_priv(dev);
	l->dev = dev;
	l->mac = mac;
	l->port_num = num;
	l->external = true;
	// The private area starts zeroed, so the port bitmap is empty too, and the link passes no
	// traffic until exteth_set_link.
	l->ext_number = SWITCH_EXT_UNBOUND;
	l->mii.phy_id = -1;
	INIT_LIST_HEAD(&l->ext_list);
	swport_build_mask(l, t);
	l->pcpu = netdev_alloc_pcpu_stats(struct switch_pcpu_stats);
	if (!l->pcpu) {
		free_netdev(dev);
		return -ENOMEM;
	}
	// Asking for the headroom up front spares exteth_xmit from reallocating the header of most
	// locally built frames.
	dev->needed_headroom += t->tx_overhead + EXTETH_TAG_LEN;
	eth_hw_addr_set(dev, addr);
	l->l2mtu = min(mac->l2mtu - t->tx_overhead, t->l2mtu_max);
	if (mac->dev->features & NETIF_F_LLTX)
		dev->features |= NETIF_F_LLTX;
	dev->priv_destructor = exteth_free_priv;
	dev->needs_free_netdev = true;
	netif_carrier_off(dev);
	err = register_netdevice(dev);
	if (err) {
		netdev_err(mac->dev, "register exteth failed\n");
		exteth_free_priv(dev);
		free_netdev(dev);
		return err;
	}
	spin_lock_bh(&mac->ext_lock);
	// Listed only after registration, since exteth_find compares the interface index that
	// registration assigns.
	list_add(&l->ext_list, &mac->ext_links);
	spin_unlock_bh(&mac->ext_lock);
	return dev->ifindex;
}
EXPORT_SYMBOL(exteth_add_link);

/* Unbinding a link; RTNL held (receive handlers change). */
static void exteth_unbind(struct switch_mac *mac, struct switch_port *l)
{
	DECLARE_BITMAP(ports, SWITCH_MAX_PORTS);
	u16 number;
	int num;

	// The binding is copied and cleared in one locked step, so the data path sees it whole or not
	// at all. The rest runs unlocked because unregistering a receive handler can sleep.
	spin_lock_bh(&mac->ext_lock);
	number = l->ext_number;
	bitmap_copy(ports, l->ext_ports, SWITCH_MAX_PORTS);
	bitmap_zero(l->ext_ports, SWITCH_MAX_PORTS);
	l->ext_number = SWITCH_EXT_UNBOUND;
	spin_unlock_bh(&mac->ext_lock);
	if (number == SWITCH_EXT_UNBOUND)
		return;
	if (mac->type->ext_unset)
		mac->type->ext_unset(l, number);
	// A port keeps its handler while another link uses it. If this link had ports 2 and 3 and
	// another has 3, only port 2 is unhooked.
	for_each_set_bit(num, ports, SWITCH_MAX_PORTS) {
		struct switch_port *p = mac->ports[num];

		if (!p || !p->dev || exteth_port_bound(mac, num, l))
			continue;
		netdev_info(p->dev, "[exteth] UNREGISTER fast_path from %s\n",
			    p->dev->name);
		netdev_rx_handler_unregister(p->dev);
	}
}

// The caller must have taken the link off the list already, so that no lookup finds it while it is
// torn down. The device, and the link inside it, must not be touched after unregistering.
static void exteth_remove(struct switch_mac *mac, struct switch_port *l)
{
	pr_info("[exteth] del exteth %s\n", l->dev->name);
	if (mac->type->ext_del)
		mac->type->ext_del(mac, l);
	exteth_unbind(mac, l);
	unregister_netdevice(l->dev);
}

// An unknown index is not an error: the call returns 0 and changes nothing.
int exteth_del_link(struct switch_mac *mac, int ifindex)
{
	struct switch_port *l;

	ASSERT_RTNL();
	spin_lock_bh(&mac->ext_lock);
	l = exteth_find(mac, ifindex);
	if (l)
		list_del_init(&l->ext_list);
	spin_unlock_bh(&mac->ext_lock);
	if (l)
		exteth_remove(mac, l);
	return 0;
}
EXPORT_SYMBOL(exteth_del_link);

void exteth_unload_all(struct switch_mac *mac)
{
	ASSERT_RTNL();
	// Takes one link per round, because the lock cannot be held across exteth_remove, which may
	// sleep.
	for (;;) {
		struct switch_port *l;

		spin_lock_bh(&mac->ext_lock);
		l = list_first_entry_or_null(&mac->ext_links, struct switch_port,
					     ext_list);
		if (l)
			list_del_init(&l->ext_list);
		spin_unlock_bh(&mac->ext_lock);
		if (!l)
			return;
		exteth_remove(mac, l);
	}
}
EXPORT_SYMBOL(exteth_unload_all);

int exteth_set_link(struct switch_mac *mac, struct switch_port *port,
		    int ifindex, u16 number)
{
	struct switch_port *l;
	bool was_unbound, port_new;
	int err;

	ASSERT_RTNL();
	if (!port->dev)
		return -EINVAL;
	// One handler serves all links on a port, so it is registered only for the first binding.
	// Asking before the bit is set below keeps this link from counting itself.
	port_new = !exteth_port_bound(mac, port->port_num, NULL);
	if (port_new) {
		/* The receive hook first: it may be refused (port in use). */
		err = netdev_rx_handler_register(port->dev, exteth_rx, mac);
		if (err)
			return err;
		netdev_info(port->dev, "[exteth] REGISTER fast_path for %s\n",
			    port->dev->name);
	}
	spin_lock_bh(&mac->ext_lock);
	l = exteth_find(mac, ifindex);
	if (l) {
		was_unbound = l->ext_number == SWITCH_EXT_UNBOUND;
		l->ext_number = number;
		set_bit(port->port_num, l->ext_ports);
	}
	spin_unlock_bh(&mac->ext_lock);
	if (!l) {
		pr_err("[exteth][ERR] no exteth found lidx %d.\n", ifindex);
		// Only a handler registered by this call is taken back; an older one still serves other
		// links.
		if (port_new)
			netdev_rx_handler_unregister(port->dev);
		return -EINVAL;
	}
	// Called on the change from unbound to bound, the counterpart of ext_unset in exteth_unbind.
	if (was_unbound && mac->type->ext_set)
		mac->type->ext_set(port, l, number);
	return 0;
}
EXPORT_SYMBOL(exteth_set_link);

int exteth_unset_link(struct switch_mac *mac, int ifindex)
{
	struct switch_port *l;

	ASSERT_RTNL();
	spin_lock_bh(&mac->ext_lock);
	l = exteth_find(mac, ifindex);
	// The link stays valid after the unlock because removal needs RTNL, which is held here.
	spin_unlock_bh(&mac->ext_lock);
	if (!l) {
		pr_err("[exteth][ERR] no exteth found lidx %d.\n", ifindex);
		return -EINVAL;
	}
	exteth_unbind(mac, l);
	return 0;
}
EXPORT_SYMBOL(exteth_unset_link);
