// SPDX-License-Identifier: GPL-2.0
/*
 * Ports, streams, statistics and configuration: the ioctls that change the
 * engine's state. Called under morvane_mutex.
 */
#include <linux/if_arp.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>

#include "morvane.h"
#include "morvane_compat.h"

static struct morvane_dev_state *find_port(struct morvane_state *s, u32 id)
{
	struct morvane_dev_state *port;

	list_for_each_entry(port, &s->ports, link)
		if (port->iface.port_id == id)
			return port;
	return NULL;
}

void morvane_reset_stats(struct morvane_cpu_stats *blocks)
{
	int cpu, i;

	for_each_possible_cpu(cpu) {
		struct morvane_cpu_stats *b = &blocks[cpu];

		memset(b, 0, sizeof(*b));
		for (i = 0; i < MORVANE_MAX_STREAMS; i++)
			b->streams[i].latency_min = 0xFFFFFFFF;
	}
}

/* Takes the interface of the port's record and hooks its receive path. */
static void attach_dev(struct morvane_dev_state *port)
{
	struct net_device *dev = dev_get_by_index(&init_net, port->iface.ifindex);
	int rc;

	if (!dev)
		return;
	rcu_assign_pointer(port->dev, dev);
	port->rx_hook.hook = morvane_rx_hook;
	port->rx_hook.pf = NFPROTO_NETDEV;
	port->rx_hook.hooknum = NF_NETDEV_INGRESS;
	port->rx_hook.priority = INT_MIN + 900;
	port->rx_hook.dev = dev;
	port->rx_hook.priv = port;
	rc = nf_register_net_hook(&init_net, &port->rx_hook);
	if (rc)
		pr_err("morvane_set_iface: receive hook on %s failed: %d\n", dev->name, rc);
	else
		port->hooked = true;
}

void morvane_detach_dev(struct morvane_dev_state *port)
{
	struct net_device *dev = rcu_dereference_protected(port->dev, lockdep_is_held(&morvane_mutex));

	if (!dev)
		return;
	if (port->hooked) {
		nf_unregister_net_hook(&init_net, &port->rx_hook);
		port->hooked = false;
	}
	RCU_INIT_POINTER(port->dev, NULL);
	/* Transmit passes that still see the interface end before it is let go. */
	synchronize_net();
	dev_put(dev);
	morvane_update_periods(port->state);
}

static void teardown_stream(struct morvane_stream_slot *slot)
{
	slot->valid = false;
	morvane_teardown_tx_stream(slot);
	morvane_packet_builder_cleanup(&slot->b);
	slot->rx_high_seq = 0;
}

/* Unlinks a port, tears its streams down and frees it after a grace period. */
static void remove_port(struct morvane_dev_state *port)
{
	int i;

	for (i = 0; i < MORVANE_MAX_STREAMS; i++)
		if (port->slots[i].valid)
			teardown_stream(&port->slots[i]);
	list_del_rcu(&port->link);
	morvane_detach_dev(port);
	morvane_update_periods(port->state);
	synchronize_net();
	vfree(port);
}

void morvane_free_ports(struct morvane_state *s)
{
	struct morvane_dev_state *port, *next;

	list_for_each_entry_safe(port, next, &s->ports, link)
		remove_port(port);
}

static struct morvane_dev_state *new_port(struct morvane_state *s)
{
	size_t blocks = nr_cpu_ids * sizeof(struct morvane_cpu_stats);
	struct morvane_dev_state *port;
	int i;

	port = vzalloc(sizeof(*port) + 2 * blocks);
	if (!port)
		return NULL;
	port->state = s;
	for (i = 0; i < MORVANE_MAX_STREAMS; i++) {
		port->slots[i].port = port;
		INIT_LIST_HEAD(&port->slots[i].cpu_streams);
	}
	port->area[0] = (struct morvane_cpu_stats *)(port + 1);
	port->area[1] = (struct morvane_cpu_stats *)((char *)(port + 1) + blocks);
	morvane_reset_stats(port->area[0]);
	morvane_reset_stats(port->area[1]);
	port->cur = port->area[0];
	port->done = port->area[1];
	return port;
}

long morvane_set_iface(struct morvane_state *s, void __user *arg)
{
	struct morvane_iface_parameters rec;
	struct morvane_dev_state *port;

	if (copy_from_user(&rec, arg, sizeof(rec)))
		return -EINVAL;
	port = find_port(s, rec.port_id);
	if (!rec.enable) {
		if (port)
			remove_port(port);
		return 0;
	}
	if (port) {
		morvane_detach_dev(port);
		port->iface = rec;
		attach_dev(port);
		morvane_update_periods(s);
		return 0;
	}
	port = new_port(s);
	if (!port) {
		pr_err("morvane_set_iface: kmalloc(struct morvane_dev_state) failed\n");
		return -ENOMEM;
	}
	port->iface = rec;
	list_add_rcu(&port->link, &s->ports);
	attach_dev(port);
	return 0;
}

/* The largest frame the interface takes: L2 MTU + 14, else MTU + 14 and a pool buffer. */
static u32 frame_limit(const struct net_device *dev)
{
	u32 l2 = morvane_l2mtu(dev);

	if (l2)
		return l2 + ETH_HLEN;
	return min_t(u32, dev->mtu + ETH_HLEN, MORVANE_POOL_BUF_SIZE);
}

long morvane_set_stream(struct morvane_state *s, void __user *arg)
{
	struct morvane_stream_parameters *rec;
	struct morvane_stream_slot *slot;
	struct morvane_dev_state *port;
	struct net_device *dev;
	const char *why;
	long rc = 0;

	rec = kmalloc(sizeof(*rec), GFP_KERNEL);
	if (!rec) {
		pr_err("morvane_ioctl: kmalloc(struct morvane_stream_parameters) failed\n");
		return -ENOMEM;
	}
	if (copy_from_user(rec, arg, sizeof(*rec))) {
		rc = -EINVAL;
		goto out;
	}
	port = find_port(s, rec->port_id);
	if (!port || rec->stream >= MORVANE_MAX_STREAMS) {
		rc = -EINVAL;
		goto out;
	}
	slot = &port->slots[rec->stream];
	if (!rec->valid) {
		if (slot->valid)
			teardown_stream(slot);
		goto done;
	}
	if (slot->valid) {
		pr_err("morvane_set_stream: already valid\n");
		rc = -EINVAL;
		goto out;
	}
	dev = rcu_dereference_protected(port->dev, lockdep_is_held(&morvane_mutex));
	if (!dev) {
		pr_err("morvane_set_stream: netdev gone\n");
		rc = -EINVAL;
		goto out;
	}
	if (rec->max_len > frame_limit(dev)) {
		pr_err("morvane_set_stream: too big packet for %s\n", dev->name);
		rc = -EINVAL;
		goto out;
	}
	if (morvane_stream_check(rec, frame_limit(dev), dev->hard_header_len, &why)) {
		pr_err("morvane_set_stream: invalid stream %u on port %u: %s\n",
		       rec->stream, rec->port_id, why);
		rc = -EINVAL;
		goto out;
	}
	memcpy(&slot->b.params, rec, sizeof(*rec));
	memset(&slot->b.chain, 0, sizeof(slot->b.chain));
	slot->valid = true;
	if (rec->rate_pps || rec->rate_mbps) {
		morvane_packet_builder_init(&slot->b);
		slot->b.run_id = s->config.run_id;
		slot->b.seq_check = s->config.seq_check;
		slot->b.instance = morvane_instance;
		slot->b.tx_seq = 1;
		morvane_setup_tx_stream(slot);
	}
done:
	slot->rx_high_seq = 0;
	morvane_update_periods(s);
out:
	kfree(rec);
	return rc;
}

long morvane_get(struct morvane_state *s, void __user *arg)
{
	struct morvane_port_stats *out;
	struct morvane_dev_state *port;
	long rc = 0;
	int cpu, i, k;

	out = kmalloc(sizeof(*out), GFP_KERNEL);
	if (!out) {
		pr_err("morvane_get: alloc failed\n");
		return -EINVAL;
	}
	if (copy_from_user(out, arg, sizeof(*out))) {
		pr_err("morvane_get: copy_from_user failed\n");
		rc = -EINVAL;
		goto out;
	}
	port = find_port(s, out->port_id);
	if (!port) {
		pr_err("morvane_get: cannot find port %d\n", out->port_id);
		rc = -EINVAL;
		goto out;
	}
	memset((char *)out + offsetof(struct morvane_port_stats, streams), 0,
	       sizeof(*out) - offsetof(struct morvane_port_stats, streams));
	for (i = 0; i < MORVANE_MAX_STREAMS; i++)
		out->streams[i].latency_min = 0xFFFFFFFF;
	spin_lock_bh(&s->stats_lock);
	out->port_id = port->iface.port_id;
	out->generation = s->generation;
	for_each_online_cpu(cpu) {
		const struct morvane_cpu_stats *b = &port->done[cpu];

		for (i = 0; i < MORVANE_MAX_STREAMS; i++) {
			const struct morvane_stream_stats *in = &b->streams[i];
			struct morvane_stream_stats *o = &out->streams[i];

			o->tx_packets += in->tx_packets;
			o->rx_packets += in->rx_packets;
			o->tx_bytes += in->tx_bytes;
			o->rx_bytes += in->rx_bytes;
			o->rx_out_of_order += in->rx_out_of_order;
			o->rx_bad_csum += in->rx_bad_csum;
			if (in->latency_min == 0xFFFFFFFF)
				continue;
			o->latency_min = min(o->latency_min, in->latency_min);
			o->latency_max = max(o->latency_max, in->latency_max);
			o->latency_sum += in->latency_sum;
			for (k = 0; k < MORVANE_BUCKETS; k++)
				o->latency_histogram[k] += in->latency_histogram[k];
		}
		out->other_packets += b->other_packets;
		out->other_bytes += b->other_bytes;
	}
	spin_unlock_bh(&s->stats_lock);
	if (copy_to_user(arg, out, sizeof(*out))) {
		pr_err("morvane_get: copy_to_user failed\n");
		rc = -EINVAL;
	}
out:
	kfree(out);
	return rc;
}

long morvane_config(struct morvane_state *s, void __user *arg)
{
	struct morvane_config_parameters in;

	if (copy_from_user(&in, arg, sizeof(in))) {
		pr_err("morvane_config: copy_from_user failed\n");
		return -EINVAL;
	}
	spin_lock_bh(&s->stats_lock);
	s->generation = 0;
	WRITE_ONCE(s->interval_end, get_jiffies_64() + msecs_to_jiffies(MORVANE_INTERVAL_MS));
	spin_unlock_bh(&s->stats_lock);
	WRITE_ONCE(s->config.hist_shift, in.hist_shift);
	WRITE_ONCE(s->config.run_id, in.run_id);
	WRITE_ONCE(s->config.seq_check, in.seq_check);
	if (copy_to_user(arg, &s->config, sizeof(s->config))) {
		pr_err("morvane_config: copy_to_user failed\n");
		return -EINVAL;
	}
	return 0;
}
