// SPDX-License-Identifier: GPL-2.0
/*
 * Transmit: per-CPU workers paced by high-resolution timers, the split of a
 * stream over its CPUs, the transmit pass and the statistics interval switch.
 */
#include <linux/cpumask.h>
#include <linux/math64.h>
#include <linux/netdevice.h>
#include <linux/random.h>
#include <linux/slab.h>

#include "morvane.h"
#include "morvane_compat.h"

// Paces frame sending with one worker per CPU: the timer callback only queues the CPU's work, the
// work runs a transmit pass, and the pass either queues itself again or restarts the timer.
// morvane_workers_prepare has to run first, because it sets up the timers, work items and stream
// lists used here. A stream is split into per-CPU entries, each linked both on its slot and on its
// CPU's worker, whose list the pass walks under RCU. The passes also swap the statistics blocks
// when an interval ends.
static enum hrtimer_restart morvane_timer_fn(struct hrtimer *t)
{
	struct morvane_cpu_worker *w = container_of(t, struct morvane_cpu_worker, timer);

	queue_work_on(w->cpu, system_wq, &w->work);
	return HRTIMER_NORESTART;
}

static void morvane_pass(struct work_struct *work);

void morvane_workers_prepare(struct morvane_state *s)
{
	int cpu;

	// Possible CPUs are covered, not just online ones, because morvane_workers_stop cancels the
	// timer and work of each possible CPU and needs them initialised.
	for_each_possible_cpu(cpu) {
		struct morvane_cpu_worker *w = per_cpu_ptr(&morvane_workers, cpu);
		u64 seed;

		memset(w, 0, sizeof(*w));
		w->state = s;
		w->cpu = cpu;
		INIT_LIST_HEAD(&w->streams);
		INIT_WORK(&w->work, morvane_pass);
		hrtimer_init(&w->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED);
		w->timer.function = morvane_timer_fn;
		get_random_bytes(&seed, sizeof(seed));
		prandom_seed_state(per_cpu_ptr(&morvane_rnd, cpu), seed);
	}
}

void morvane_workers_stop(struct morvane_state *s)
{
	int cpu;

	// The flag goes up before the cancels, so a pass that starts later returns at once. One
	// already beyond its last check can still arm the timer, which the second round catches.
	WRITE_ONCE(s->stopping, true);
	for_each_possible_cpu(cpu) {
		struct morvane_cpu_worker *w = per_cpu_ptr(&morvane_workers, cpu);

		WRITE_ONCE(w->period_ns, 0);
		/* The timer queues the work and the work starts the timer: stop both twice. */
		hrtimer_cancel(&w->timer);
		cancel_work_sync(&w->work);
		hrtimer_cancel(&w->timer);
		cancel_work_sync(&w->work);
	}
}

// A worker's period is the shortest interval among its rated streams: 8000 ns and 5000 ns give
// 5000, and run_stream skips the slower stream until it is due. Period 0 means that no timer is
// started. The list walk is not an RCU one, so streams must not be added or removed meanwhile.
void morvane_update_periods(struct morvane_state *s)
{
	int cpu;

	for_each_online_cpu(cpu) {
		struct morvane_cpu_worker *w = per_cpu_ptr(&morvane_workers, cpu);
		struct morvane_cpu_stream *cs;
		u64 period = 0;

		list_for_each_entry(cs, &w->streams, cpu_link) {
			const struct morvane_stream_parameters *p = &cs->slot->b.params;

			if (!p->rate_pps && !p->rate_mbps)
				continue;
			if (!period || cs->interval_ns < period)
				period = cs->interval_ns;
		}
		WRITE_ONCE(w->period_ns, period);
	}
	for_each_online_cpu(cpu) {
		struct morvane_cpu_worker *w = per_cpu_ptr(&morvane_workers, cpu);

		if (READ_ONCE(w->period_ns))
			queue_work_on(cpu, system_wq, &w->work);
	}
}

/* Interval in ns between frames of average length a at a byte rate of f. */
static u64 interval_for(u32 a, u64 f)
{
	// 1000 bytes at 125000 bytes per second (1 Mbit/s) give 8000000 ns. The result is kept at 1 or
	// more because morvane_update_periods takes 0 for no period.
	u64 ns = div64_u64((u64)a * NSEC_PER_SEC, f);

	return ns ? ns : 1;
}

// Hands the byte rate out to the online CPUs of the stream's range. It returns 0 with nothing
// linked when none is online or the rate is zero. After -ENOMEM the entries made so far stay
// linked until morvane_teardown_tx_stream removes them.
int morvane_setup_tx_stream(struct morvane_stream_slot *slot)
{
	const struct morvane_stream_parameters *p = &slot->b.params;
	u32 a = (p->min_len + p->max_len) / 2, q, rest, m = 0;
	unsigned int last = min_t(u32, p->last_cpu, MORVANE_MAX_CPUS - 1);
	u64 rate, cap, now = ktime_get_ns();
	unsigned int cpu;

	if (!a)
		a = 1;
	for (cpu = p->first_cpu; cpu <= last && cpu < nr_cpu_ids; cpu++)
		if (cpu_online(cpu))
			m++;
	if (!m)
		return 0;
	if (p->rate_pps)
		rate = (u64)p->rate_pps * a;
	else
		rate = div_u64((u64)p->rate_mbps * 1000000, 8);
	if (!rate)
		return 0;
	// With sequence checking the first online CPU takes the whole rate, so a single worker sends
	// the frames. Otherwise cap is at least MORVANE_MIN_CPU_PPS average frames per second, which
	// keeps a slow stream on fewer CPUs.
	if (slot->b.seq_check)
		cap = rate;
	else
		cap = max_t(u64, (u64)a * MORVANE_MIN_CPU_PPS, div_u64(rate, m));
	if (!p->count) {
		q = 0xFFFFFFFF;
	} else {
		q = (u32)min_t(u64, mul_u64_u64_div_u64(p->count, cap, rate), 0xFFFFFFFEu);
		if ((u64)m * q != p->count)
			q++;
	}
	rest = p->count;
	for (cpu = p->first_cpu; cpu <= last && cpu < nr_cpu_ids && rate; cpu++) {
		struct morvane_cpu_worker *w;
		struct morvane_cpu_stream *cs;
		u64 share;

		if (!cpu_online(cpu))
			continue;
		cs = kzalloc(sizeof(*cs), GFP_KERNEL);
		if (!cs) {
			pr_err("morvane_setup_tx_stream: kmalloc(struct morvane_cpu_stream) failed\n");
			return -ENOMEM;
		}
		share = min(rate, cap);
		cs->slot = slot;
		cs->cpu = cpu;
		cs->interval_ns = interval_for(a, share);
		cs->next_ns = now;
		cs->left = q;
		if (q != 0xFFFFFFFF) {
			// The last CPU gets what remains: 10 frames on 3 CPUs with a q of 4 become 4, 4 and 2.
			if (q > rest)
				cs->left = rest;
			rest -= cs->left;
		}
		list_add_tail(&cs->slot_link, &slot->cpu_streams);
		w = per_cpu_ptr(&morvane_workers, cpu);
		list_add_rcu(&cs->cpu_link, &w->streams);
		rate -= share;
	}
	return 0;
}

void morvane_teardown_tx_stream(struct morvane_stream_slot *slot)
{
	struct morvane_cpu_stream *cs, *next;

	if (list_empty(&slot->cpu_streams))
		return;
	// Entries leave the workers' lists first; the slot's list still finds them for freeing after
	// the grace period.
	list_for_each_entry(cs, &slot->cpu_streams, slot_link)
		list_del_rcu(&cs->cpu_link);
	/* A pass on another CPU may still be sending one of them. */
	synchronize_net();
	list_for_each_entry_safe(cs, next, &slot->cpu_streams, slot_link) {
		list_del(&cs->slot_link);
		kfree(cs);
	}
}

/* Every interval one pass closes it: the completed and current areas change places. */
static void interval_switch(struct morvane_state *s)
{
	u64 end = READ_ONCE(s->interval_end);
	struct morvane_dev_state *port;
	int cpu, i;

	if (time_before64(get_jiffies_64(), end))
		return;
	// Several CPUs can see the same expired end, and the exchange lets one of them through. The
	// new end is counted from the old one, so a late pass does not shift the interval grid.
	if (cmpxchg64(&s->interval_end, end, end + msecs_to_jiffies(MORVANE_INTERVAL_MS)) != end)
		return;
	spin_lock_bh(&s->stats_lock);
	s->generation++;
	rcu_read_lock();
	list_for_each_entry_rcu(port, &s->ports, link) {
		struct morvane_cpu_stats *done = port->done;

		for_each_online_cpu(cpu) {
			// The old completed block is wiped before it becomes current. latency_min starts at
			// the largest value so that a measured delay can replace it.
			memset(&done[cpu], 0, sizeof(done[cpu]));
			for (i = 0; i < MORVANE_MAX_STREAMS; i++)
				done[cpu].streams[i].latency_min = 0xFFFFFFFF;
		}
		port->done = port->cur;
		WRITE_ONCE(port->cur, done);
	}
	rcu_read_unlock();
	spin_unlock_bh(&s->stats_lock);
}

/* Builds one frame as a socket buffer for dev; NULL when no buffer was had. */
static struct sk_buff *build_skb_frame(struct morvane_stream_slot *slot, struct net_device *dev,
				       struct rnd_state *rng)
{
	const struct morvane_stream_parameters *p = &slot->b.params;
	struct sk_buff *skb = morvane_pool_skb();
	u32 len;

	if (!skb) {
		net_warn_ratelimited("morvane: get skb failed\n");
		return NULL;
	}
	len = morvane_frame_len(&slot->b, rng);
	skb_reset_mac_header(skb);
	skb_put(skb, len);
	morvane_write_frame(&slot->b, rng, skb->data, len);
	skb_reset_network_header(skb);
	if (p->ip4_a_off != MORVANE_NO_OFFSET) {
		skb->protocol = htons(ETH_P_IP);
		skb_set_network_header(skb, p->ip4_a_off);
	} else if (p->ip6_a_off != MORVANE_NO_OFFSET) {
		skb->protocol = htons(ETH_P_IPV6);
		skb_set_network_header(skb, p->ip6_a_off);
	} else if (len >= ETH_HLEN && dev->type == ARPHRD_ETHER) {
		skb->protocol = ((struct ethhdr *)skb->data)->h_proto;
	}
	skb->dev = dev;
	skb->ip_summed = CHECKSUM_NONE;
	return skb;
}

// SEND_FAILED_STOP ends the stream's burst. The due time is not advanced for the failed frame, so
// a later pass tries that time again.
enum { SENT, SEND_FAILED_STOP };

/* Sends one frame of the stream on dev through its transmit operation. */
static int send_one(struct morvane_cpu_stream *cs, struct net_device *dev,
		    struct morvane_cpu_stats *stats, struct rnd_state *rng, bool more)
{
	struct morvane_stream_slot *slot = cs->slot;
	struct morvane_stream_stats *st = &stats->streams[slot->b.params.stream];
	int cpu = smp_processor_id();
	struct netdev_queue *txq;
	struct sk_buff *skb;
	netdev_tx_t rc;
	u32 len;

	skb = build_skb_frame(slot, dev, rng);
	if (!skb)
		return SEND_FAILED_STOP;
#ifdef CONFIG_XPS
	// XPS reads sender_cpu as the CPU number plus one, so it has to be valid before netdev_pick_tx
	// chooses the queue.
	if (skb->sender_cpu < 1 || skb->sender_cpu > MORVANE_MAX_CPUS)
		skb->sender_cpu = cpu + 1;
#endif
	skb_set_queue_mapping(skb, netdev_pick_tx(dev, skb, NULL));
	txq = skb_get_tx_queue(dev, skb);
	// The length is read now because the driver may free the buffer once it has accepted it.
	len = skb->len;
	if (!(dev->features & NETIF_F_LLTX))
		__netif_tx_lock(txq, cpu);
	if (netif_xmit_frozen_or_stopped(txq)) {
		if (!(dev->features & NETIF_F_LLTX))
			__netif_tx_unlock(txq);
		kfree_skb(skb);
		return SEND_FAILED_STOP;
	}
	txq_trans_cond_update(txq);
	rc = netdev_start_xmit(skb, dev, txq, more);
	if (!(dev->features & NETIF_F_LLTX))
		__netif_tx_unlock(txq);
	if (rc == NETDEV_TX_OK) {
		st->tx_packets++;
		st->tx_bytes += len;
		if (cs->left != 0xFFFFFFFF)
			cs->left--;
		return SENT;
	}
	// On busy the driver has not taken the buffer, so it is still ours to free.
	if (rc == NETDEV_TX_BUSY)
		kfree_skb(skb);
	return SEND_FAILED_STOP;
}

/* Sends what is due of one per-CPU stream; returns the frames counted. */
static u32 run_stream(struct morvane_cpu_stream *cs, u64 now, struct rnd_state *rng)
{
	struct morvane_dev_state *port = cs->slot->port;
	struct morvane_cpu_stats *stats;
	struct net_device *dev;
	u32 limit = min_t(u32, cs->left, MORVANE_BURST), n = 0;
	u64 t;

	dev = rcu_dereference(port->dev);
	if (!dev || !netif_running(dev) || !netif_carrier_ok(dev)) {
		cs->next_ns = now;
		return 0;
	}
	if (now < cs->next_ns)
		return 0;
	// A stream that is a second or more behind drops its backlog instead of sending it all.
	if (now - cs->next_ns >= NSEC_PER_SEC)
		cs->next_ns = now;
	stats = &READ_ONCE(port->cur)[smp_processor_id()];
	t = cs->next_ns;
	while (n < limit) {
		s64 late = (s64)(now - t);
		bool more = late >= 0 && n + 1 < limit;

		if (send_one(cs, dev, stats, rng, more) != SENT)
			break;
		t += cs->interval_ns;
		// A frame sent ahead of its time ends the loop uncounted. With now and next_ns at 100, an
		// interval of 10 and a limit above 1, the frames for 100 and 110 go out, next_ns becomes
		// 120 and 1 is returned.
		if (late < 0)
			break;
		n++;
	}
	cs->next_ns = t;
	return n;
}

static void morvane_pass(struct work_struct *work)
{
	struct morvane_cpu_worker *w = container_of(work, struct morvane_cpu_worker, work);
	struct morvane_state *s = w->state;
	struct morvane_cpu_stream *cs;
	struct rnd_state *rng;
	u32 burst = 0, n;
	u64 now, period;

	if (READ_ONCE(s->stopping))
		return;
	interval_switch(s);
	local_bh_disable();
	rcu_read_lock();
	rng = this_cpu_ptr(&morvane_rnd);
	now = ktime_get_ns();
	list_for_each_entry_rcu(cs, &w->streams, cpu_link) {
		n = run_stream(cs, now, rng);
		if (n > burst)
			burst = n;
	}
	rcu_read_unlock();
	local_bh_enable();
	if (++w->passes % 100 == 0)
		cond_resched();
	if (READ_ONCE(s->stopping))
		return;
	// More than one due frame means that a stream was behind, so the work runs again without
	// waiting for the timer.
	if (burst > 1) {
		queue_work_on(w->cpu, system_wq, &w->work);
		return;
	}
	period = READ_ONCE(w->period_ns);
	if (period)
		hrtimer_start(&w->timer, ns_to_ktime(period), HRTIMER_MODE_REL_PINNED);
}
