// SPDX-License-Identifier: GPL-2.0
/*
 * Switch framework: the registry of switch types and the life of a switch
 * device (allocation, port creation, start, stop, clean-up).
 */
#include <linux/module.h>
#include <linux/etherdevice.h>
#include <linux/rtnetlink.h>
#include <linux/io.h>
#include <linux/if_arp.h>
#include <linux/log2.h>
#include "swpriv.h"

// Keeps the list of chip types and drives a switch device through its life. A driver registers a
// type and allocates a device with alloc_switchdev; switch_init_add_overhead then finds the type
// by its id and builds rings, ports and type data. switch_pre_start and switch_post_start, or
// switch_start for both, bring the chip and its ports up, switch_stop halts them, and
// switch_cleanup tears down what initialization built. mac->type marks an initialized switch: it
// is set during initialization and cleared on failure or clean-up.
static LIST_HEAD(switch_types);
static DEFINE_MUTEX(switch_types_lock);
// Initialized switches. Entries are added and removed under RTNL, and mac->listed prevents a
// second insertion or removal.
LIST_HEAD(switch_macs);

DEFINE_PER_CPU(u32, per_cpu_xmit_switched);
EXPORT_PER_CPU_SYMBOL(per_cpu_xmit_switched);

void register_switch_type(struct switch_type *t)
{
	mutex_lock(&switch_types_lock);
	// New types go to the head, so of two with the same id the one registered later is found
	// first.
	list_add(&t->list, &switch_types);
	mutex_unlock(&switch_types_lock);
}
EXPORT_SYMBOL(register_switch_type);

void unregister_switch_type(struct switch_type *t)
{
	mutex_lock(&switch_types_lock);
	list_del(&t->list);
	mutex_unlock(&switch_types_lock);
}
EXPORT_SYMBOL(unregister_switch_type);

static const struct switch_type *sw_lookup_type(u32 type_id)
{
	const struct switch_type *t, *found = NULL;

	mutex_lock(&switch_types_lock);
	list_for_each_entry(t, &switch_types, list) {
		if (t->type_id == type_id) {
			found = t;
			break;
		}
	}
	mutex_unlock(&switch_types_lock);
	return found;
}

// Compares ids and not pointers, so a different type registered under the same id also counts as
// found.
int switch_find_type(const struct switch_type *t)
{
	return sw_lookup_type(t->type_id) ? 1 : 0;
}
EXPORT_SYMBOL(switch_find_type);

static void sw_switch_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->mtu = ETH_DATA_LEN;
	dev->type = ARPHRD_VOID;
	dev->flags |= IFF_NOARP;
}

static void sw_switch_free_priv(struct net_device *dev)
{
	struct switch_mac *mac = netdev_priv(dev);

	free_percpu(mac->pcpu);
	mac->pcpu = NULL;
}

// A non-negative index gives a fixed name, such as "switch2" for 2, and the switch-specific setup;
// a negative one gives an ordinary Ethernet device. The same queue count is used for sending and
// receiving. Returns NULL on bad sizes or lack of memory.
struct net_device *alloc_switchdev(int index, int priv_size, int queues)
{
	struct net_device *dev;
	struct switch_mac *mac;

	// struct switch_mac sits at the start of the private area, so a driver's own structure has to
	// begin with it and be at least as large.
	if (priv_size < (int)sizeof(struct switch_mac) || queues < 1)
		return NULL;
	if (index >= 0) {
		char name[IFNAMSIZ];

		snprintf(name, sizeof(name), "switch%d", index);
		dev = alloc_netdev_mqs(priv_size, name, NET_NAME_PREDICTABLE,
				       sw_switch_setup, queues, queues);
	} else {
		dev = alloc_etherdev_mqs(priv_size, queues, queues);
	}
	if (!dev)
		return NULL;
	// Frames go to the driver without a queueing discipline in between.
	dev->priv_flags |= IFF_NO_QUEUE;
	mac = netdev_priv(dev);
	mac->dev = dev;
	mac->index = index;
	mac->cpu_port_count = 1;
	mac->chip_id1 = 0xFFFFFFFF;
	mac->chip_id2 = 0xFFFFFFFF;
	INIT_LIST_HEAD(&mac->list);
	spin_lock_init(&mac->bond_lock);
	spin_lock_init(&mac->ext_lock);
	INIT_LIST_HEAD(&mac->ext_links);
	INIT_WORK(&mac->restart_work, sw_restart_task);
	INIT_DELAYED_WORK(&mac->mc_flood_work, sw_mc_flood_work);
	mutex_init(&mac->fdb_mutex);
	mac->pcpu = netdev_alloc_pcpu_stats(struct switch_pcpu_stats);
	// The destructor is not set yet, so the bare device is freed directly.
	if (!mac->pcpu) {
		free_netdev(dev);
		return NULL;
	}
	/* Once registered, unregistering the device frees it. */
	dev->priv_destructor = sw_switch_free_priv;
	dev->needs_free_netdev = true;
	return dev;
}
EXPORT_SYMBOL(alloc_switchdev);

// For a device that was never registered. After registration, unregistering frees it and a call
// here would free it twice.
void free_switchdev(struct net_device *dev)
{
	sw_switch_free_priv(dev);
	free_netdev(dev);
}
EXPORT_SYMBOL(free_switchdev);

static void sw_free_rings(struct switch_mac *mac)
{
	unsigned int q;

	if (!mac->rings)
		return;
	// Also handles a half-built array: it was allocated zeroed, and kfree accepts NULL for queues
	// that never got a ring.
	for (q = 0; q < mac->dev->num_tx_queues; q++)
		kfree(mac->rings[q].ring);
	kfree(mac->rings);
	mac->rings = NULL;
}

static void sw_free_ext(struct switch_mac *mac)
{
	kfree(mac->ext);
	mac->ext = NULL;
	kfree(mac->bond_dev);
	mac->bond_dev = NULL;
	kfree(mac->bond_mask);
	mac->bond_mask = NULL;
}

/* Removes every port made so far, newest first. The count drops before a
 * port goes, so that what runs meanwhile (statistics of the other ports)
 * sees only live ones.
 */
static void sw_destroy_ports(struct switch_mac *mac)
{
	while (mac->port_count) {
		u32 i = --mac->port_count;
		struct switch_port *p = mac->order[i];

		mac->order[i] = NULL;
		// The port number is read while the port still exists; swport_destroy comes last.
		mac->ports[p->port_num] = NULL;
		clear_bit(p->port_num, mac->port_mask);
		swport_destroy(p);
	}
}

static void sw_undo_init(struct switch_mac *mac)
{
	sw_free_rings(mac);
	sw_destroy_ports(mac);
	sw_free_ext(mac);
}

// Creates ports from a list that ends with SWITCH_PORT_END. On an error the ports made so far stay
// in place, and switch_init_add_overhead removes them through sw_undo_init. An empty list is
// refused, which also keeps port_count from being zero in later divisions.
int switch_init_ports(struct switch_mac *mac, const u32 *ports,
		      const u8 *mac_addr, unsigned int headroom)
{
	u8 addr[ETH_ALEN];
	int err;

	ether_addr_copy(addr, mac_addr);
	for (; *ports != SWITCH_PORT_END; ports++) {
		struct switch_port *p;

		if (mac->port_count >= SWITCH_MAX_PORTS) {
			netdev_err(mac->dev, "switch: too many ports\n");
			return -EINVAL;
		}
		err = swport_create(mac, *ports, addr, headroom, &p);
		if (err)
			return err;
		// Two views of the same ports: ports[] is indexed by port number and may have gaps, while
		// order[] is dense and keeps creation order for loops and for removal.
		mac->ports[p->port_num] = p;
		mac->order[mac->port_count++] = p;
		set_bit(p->port_num, mac->port_mask);
	}
	if (!mac->port_count) {
		pr_err("switch: no ports\n");
		return -EINVAL;
	}
	return 0;
}
EXPORT_SYMBOL(switch_init_ports);

static void sw_setup_lanes(struct switch_mac *mac)
{
	const struct swphy_ops *phy = swphy_ops_of(mac);
	u32 i;

	for (i = 0; i < mac->port_count; i++) {
		struct switch_port *p = mac->order[i];
		struct switch_port *lead;

		if (!(p->flags & SWITCH_PORT_F_LANES))
			continue;
		// Lanes come in groups of four led by the port whose number is a multiple of four. Port 6
		// belongs to port 4, since 6 & ~3 = 4, and gets lane 6 % 4 = 2.
		if (p->port_num % 4 == 0) {
			p->phy.group = phy && phy->group_alloc ?
				       phy->group_alloc(&p->phy) : NULL;
			p->phy.group_lane = 0;
			continue;
		}
		// The leader's group is read as it stands, so the leader must come earlier in the port
		// list than its followers. Without a leader the group is NULL.
		lead = mac->ports[p->port_num & ~3u];
		p->phy.group = lead ? lead->phy.group : NULL;
		p->phy.group_lane = p->port_num % 4;
	}
}

// Needs RTNL, with type_id and tx_buffer_count filled in beforehand. Returns -ENOENT for an
// unknown type; on later failures the partial state is freed and the type cleared, so that the
// call can be repeated.
int switch_init_add_overhead(struct switch_mac *mac, const u32 *ports,
			     const u8 *mac_addr, unsigned int headroom)
{
	const struct swphy_ops *phy;
	const struct switch_type *t;
	unsigned int q;
	u32 i, u;
	int err;

	ASSERT_RTNL();
	if (!mac->type) {
		t = sw_lookup_type(mac->type_id);
		if (!t)
			return -ENOENT;
		// Zero is refused as well, since it is not a power of two.
		if (!is_power_of_2(mac->tx_buffer_count)) {
			pr_err("switch: tx_buffer_count must be power of 2\n");
			return -EINVAL;
		}
		mac->type = t;
		mac->chip_id1 = 0xFFFFFFFF;
		mac->chip_id2 = 0xFFFFFFFF;
		mac->cpu_port_count = 1;
		mac->rings = kcalloc(mac->dev->num_tx_queues,
				     sizeof(*mac->rings), GFP_KERNEL);
		if (!mac->rings)
			goto nomem;
		for (q = 0; q < mac->dev->num_tx_queues; q++) {
			mac->rings[q].ring = kzalloc(mac->tx_buffer_count,
						     GFP_KERNEL);
			if (!mac->rings[q].ring)
				goto nomem;
		}
	}
	t = mac->type;
	if (t->ext_size) {
		mac->ext = kzalloc(t->ext_size, GFP_KERNEL);
		if (!mac->ext)
			goto nomem;
	}
	if (t->bond_groups) {
		mac->bond_dev = kcalloc(t->bond_groups, sizeof(*mac->bond_dev),
					GFP_KERNEL);
		mac->bond_mask = kcalloc(t->bond_groups,
					 sizeof(*mac->bond_mask), GFP_KERNEL);
		if (!mac->bond_dev || !mac->bond_mask)
			goto nomem;
	}
	err = switch_init_ports(mac, ports, mac_addr, headroom);
	if (err)
		goto undo;
	sw_setup_lanes(mac);
	// The ports exist by now, so init may use them. When it fails, the type's cleanup hook is not
	// called, so init has to release its own resources.
	if (t->init) {
		err = t->init(mac);
		if (err)
			goto undo;
	}
	if (t->prepare)
		t->prepare(mac);
	// Evaluated after init and prepare, which lets a type set either count there; otherwise there
	// is one statistics unit per CPU port.
	if (!mac->stat_count)
		mac->stat_count = mac->cpu_port_count;
	if (mac->stat_count > SWITCH_MAX_STAT_UNITS)
		mac->stat_count = SWITCH_MAX_STAT_UNITS;
	for (u = 0; u < mac->stat_count; u++) {
		struct switch_stats_block *b = &mac->units[u].set[1];
		const struct switch_stat_entry *e;

		b->flags[0] = 0;
		b->flags[1] = 0;
		// Marks the counters this type provides: an entry with index 5 sets bit 5. The table ends
		// at a first value of 0xFFFF, and indexes beyond the counter range are skipped.
		for (e = t->stat_table; e && e->first != 0xFFFF; e++)
			if (e->index < SWITCH_STAT_COUNTERS)
				__set_bit(e->index, (unsigned long *)b->flags);
	}
	phy = swphy_ops_of(mac);
	for (i = 0; i < mac->port_count && phy && phy->setup; i++)
		phy->setup(&mac->order[i]->phy, mac->order[i]->dev);
	// An equal share of the ring less one pack in reserve: 1024 buffers, 8 ports and a pack of 16
	// give 1024 / 8 - 16 = 112.
	mac->max_tx_buffers_per_port = mac->tx_buffer_count / mac->port_count -
				       t->max_tx_buffers_per_pack;
	netdev_info(mac->dev,
		    "max_tx_buffers_per_port=%d, tx_buffer_count=%d, cpu_port_count=%d, stat_count=%d, port_count=%d, max_tx_buffers_per_pack=%d, num_tx_queues:%d\n",
		    mac->max_tx_buffers_per_port, mac->tx_buffer_count,
		    mac->cpu_port_count, mac->stat_count, mac->port_count,
		    t->max_tx_buffers_per_pack, mac->dev->num_tx_queues);
	if (!mac->listed) {
		list_add(&mac->list, &switch_macs);
		mac->listed = true;
	}
	INIT_LIST_HEAD(&mac->ext_links);
	return 0;
nomem:
	err = -ENOMEM;
undo:
	// Works from any point of failure, because each release step accepts state that was not built
	// yet.
	sw_undo_init(mac);
	mac->type = NULL;
	return err;
}
EXPORT_SYMBOL(switch_init_add_overhead);

int switch_pre_start(struct switch_mac *mac)
{
	const struct switch_type *t = mac->type;
	unsigned int q;
	u32 i;
	int err;

	if (!t)
		return -EINVAL;
	// A type that declares extra data must have it allocated, and one that declares none must not.
	if (WARN_ON(!!t->ext_size != !!mac->ext))
		return -EBUSY;
	if (t->prepare)
		t->prepare(mac);
	if (t->start) {
		err = t->start(mac);
		if (err)
			return err;
	}
	if (t->l2mtu_hook)
		t->l2mtu_hook(mac, mac->l2mtu);
	for (i = 0; i < mac->port_count; i++) {
		struct switch_port *p = mac->order[i];

		// The isolation masks are zeroed below, so the record of what was applied is dropped too
		// and switch_post_start applies it afresh.
		p->isolation_applied = 0;
		if (p->txq)
			for (q = 0; q < p->dev->num_tx_queues; q++)
				p->txq[q].in_flight = 0;
	}
	// Head and tail start equal, so each ring is empty, matching the in-flight counts cleared
	// above.
	for (q = 0; q < mac->dev->num_tx_queues; q++) {
		mac->rings[q].head = 0;
		mac->rings[q].tail = 0;
	}
	memset(mac->isol, 0, sizeof(mac->isol));
	/* With its workqueue the switch takes bridge offload events. */
	mac->wq = alloc_ordered_workqueue("%s_ordered", 0, mac->dev->name);
	if (!mac->wq)
		return -ENOMEM;
	return 0;
}
EXPORT_SYMBOL(switch_pre_start);

// Call only after switch_pre_start has succeeded, since the type pointer is used unchecked.
void switch_post_start(struct switch_mac *mac)
{
	const struct switch_type *t = mac->type;
	unsigned int q;
	u32 i;

	for (i = 0; i < mac->port_count; i++) {
		struct switch_port *p = mac->order[i];

		if (t->port_config)
			t->port_config(p, p->cfg_a, p->cfg_b);
		sw_apply_isolation(p);
		// A port without a network device has no open call to wait for, so its PHY is enabled at
		// once. The others are started only if their device is already running.
		if (!p->dev) {
			swport_phy_enable(p);
			continue;
		}
		swport_stamp_queues(p->dev);
		if (netif_running(p->dev)) {
			t->port_state(mac, p, 2);
			swport_phy_enable(p);
			for (q = 0; q < p->dev->num_tx_queues; q++) {
				struct netdev_queue *txq =
					netdev_get_tx_queue(p->dev, q);

				// Byte queue limits may have stopped the queue for frames whose completion will
				// not come after a restart. Waking clears only the driver's stop bit, so this one
				// is cleared by hand.
				clear_bit(__QUEUE_STATE_STACK_XOFF,
					  &txq->state);
				netif_tx_wake_queue(txq);
			}
		}
	}
	sw_watchdog_schedule();
}
EXPORT_SYMBOL(switch_post_start);

int switch_start(struct switch_mac *mac)
{
	int err = switch_pre_start(mac);

	if (!err)
		switch_post_start(mac);
	return err;
}
EXPORT_SYMBOL(switch_start);

// Ports stop first and the chip last, so the type's stop hook finds them quiet. Without a type
// there is nothing to stop.
void switch_stop(struct switch_mac *mac)
{
	if (!mac->type)
		return;
	switch_stop_ports(mac);
	if (mac->wq) {
		struct workqueue_struct *wq = mac->wq;

		/* No new offload work; queued work holds device references. */
		mac->wq = NULL;
		// Waits for RCU readers that fetched the old pointer, so that they are done before the
		// queue is destroyed.
		synchronize_net();
		destroy_workqueue(wq);
	}
	if (mac->type->stop)
		mac->type->stop(mac);
}
EXPORT_SYMBOL(switch_stop);

void switch_cleanup(struct switch_mac *mac)
{
	const struct swphy_ops *phy = swphy_ops_of(mac);
	const struct switch_type *t = mac->type;
	u32 i;

	if (!t)
		return;
	ASSERT_RTNL();
	// External links go first: removing them calls hooks through mac->type and unhooks handlers
	// from port devices, and both disappear further down.
	exteth_unload_all(mac);
	switch_stop_ports(mac);
	// The work items use the switch, so they must have finished before its ports and rings are
	// freed.
	cancel_work_sync(&mac->restart_work);
	cancel_delayed_work_sync(&mac->mc_flood_work);
	if (mac->listed) {
		list_del_init(&mac->list);
		mac->listed = false;
	}
	for (i = 0; i < mac->port_count; i++) {
		struct net_device *dev = mac->order[i]->dev;

		if (!dev)
			continue;
		if (!list_empty(&dev->unreg_list)) {
			netdev_warn(dev, "switch_cleanup: skip close for %s, because on unreg_list and will be closed by __dev_close_many\n",
				    dev->name);
			WARN_ON(1);
			continue;
		}
		dev_close(dev);
	}
	// PHY state lives inside the ports, so it is released before they are destroyed.
	for (i = 0; i < mac->port_count && phy && phy->cleanup; i++)
		phy->cleanup(&mac->order[i]->phy);
	// Runs while the ports and the type's extra data still exist, so the hook can use both.
	if (t->cleanup)
		t->cleanup(mac);
	sw_destroy_ports(mac);
	sw_free_ext(mac);
	mac->type = NULL;
	sw_free_rings(mac);
}
EXPORT_SYMBOL(switch_cleanup);

// Changes bits in one 32-bit register and returns the resulting value. Set wins over clear: 0xF5
// with clear 0xF0 and set 0x30 becomes 0x35. A failed mapping returns 0, which a caller cannot
// tell from a register that holds 0.
u32 ioremap_reg(phys_addr_t phys, u32 clear, u32 set)
{
	void __iomem *reg = ioremap(phys, 4);
	u32 val, nval;

	if (!reg)
		return 0;
	val = readl(reg);
	pr_info("%08x = %08x\n", (u32)phys, val);
	nval = (val & ~clear) | set;
	// An unchanged value is not written back, since a register write can have effects of its own.
	if (nval != val) {
		writel(nval, reg);
		pr_info("%08x = %08x\n", (u32)phys, nval);
	}
	iounmap(reg);
	return nval;
}
EXPORT_SYMBOL(ioremap_reg);

static int __init switch_module_init(void)
{
	int err = sw_offload_load();

	if (err)
		return err;
	/* The control socket is optional: drivers work without it. */
	sw_netlink_load();
	return 0;
}

static void __exit switch_module_exit(void)
{
	// Stopped first, because switch_post_start may have left it scheduled and it must not fire
	// once the module's code is gone.
	sw_watchdog_cancel();
	sw_netlink_unload();
	sw_offload_unload();
}

module_init(switch_module_init);
module_exit(switch_module_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Switch-chip port framework");
