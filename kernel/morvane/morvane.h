/* SPDX-License-Identifier: GPL-2.0 */
/* The packet engine's state: ports, stream slots, per-CPU streams and workers. */
#ifndef MORVANE_H
#define MORVANE_H

#include <linux/hrtimer.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/netdevice.h>
#include <linux/netfilter.h>
#include <linux/spinlock.h>
#include <linux/workqueue.h>

#include "morvane_ioctl.h"
#include "morvane_build.h"

#define MORVANE_INTERVAL_MS 1000	/* one statistics interval */
#define MORVANE_BURST 64		/* frames per stream and pass */
#define MORVANE_MIN_CPU_PPS 10000	/* each CPU used takes at least this rate */

struct morvane_state;

/* Counters of one CPU for one port and interval. */
struct morvane_cpu_stats {
	struct morvane_stream_stats streams[MORVANE_MAX_STREAMS];
	__u32 other_packets;
	__u32 other_bytes;
	__u8 reserved[8];
};

struct morvane_cpu_stream {
	struct morvane_stream_slot *slot;
	struct list_head slot_link;	/* in the slot's list (control path) */
	struct list_head cpu_link;	/* in the CPU's list (RCU) */
	int cpu;
	u64 interval_ns;
	u64 next_ns;
	u32 left;			/* 0xFFFFFFFF = without end */
};

struct morvane_stream_slot {
	struct morvane_build_stream b;	/* record, writer chain, run id, sequence */
	struct morvane_dev_state *port;
	bool valid;
	u32 rx_high_seq;
	struct list_head cpu_streams;
};

struct morvane_dev_state {
	struct morvane_state *state;
	struct list_head link;		/* in the state's port list (RCU) */
	struct morvane_iface_parameters iface;
	struct net_device __rcu *dev;	/* counted reference; NULL = none */
	struct nf_hook_ops rx_hook;	/* ingress hook on dev, when registered */
	bool hooked;
	struct morvane_stream_slot slots[MORVANE_MAX_STREAMS];
	struct morvane_cpu_stats *area[2];
	struct morvane_cpu_stats *cur;	/* written by transmit and receive */
	struct morvane_cpu_stats *done;	/* the last completed interval */
};

struct morvane_cpu_worker {
	struct morvane_state *state;
	int cpu;
	struct list_head streams;	/* morvane_cpu_stream.cpu_link, RCU */
	struct work_struct work;
	struct hrtimer timer;
	u64 period_ns;			/* 0 = idle */
	u32 passes;
};

struct morvane_state {
	int refs;
	bool stopping;
	struct list_head ports;		/* newest first, RCU */
	/* Laid out as MORVANE_IOCTL_CONFIG returns it. */
	struct morvane_config_parameters config;
	u64 interval_end;		/* jiffies */
	u32 generation;
	spinlock_t stats_lock;
};

extern struct mutex morvane_mutex;
extern u16 morvane_instance;
DECLARE_PER_CPU(struct morvane_cpu_worker, morvane_workers);
DECLARE_PER_CPU(struct rnd_state, morvane_rnd);

/* morvane_ctl.c: the port, stream, statistics and configuration ioctls. */
long morvane_set_iface(struct morvane_state *s, void __user *arg);
long morvane_set_stream(struct morvane_state *s, void __user *arg);
long morvane_get(struct morvane_state *s, void __user *arg);
long morvane_config(struct morvane_state *s, void __user *arg);
void morvane_detach_dev(struct morvane_dev_state *port);
void morvane_free_ports(struct morvane_state *s);
void morvane_reset_stats(struct morvane_cpu_stats *blocks);

/* morvane_route.c */
long morvane_route(void __user *arg);
long morvane_route6(void __user *arg);
long morvane_inject(void __user *arg);
int morvane_route6_init(void);
void morvane_route6_exit(void);

/* morvane_tx.c */
void morvane_workers_prepare(struct morvane_state *s);
void morvane_workers_stop(struct morvane_state *s);
void morvane_update_periods(struct morvane_state *s);
int morvane_setup_tx_stream(struct morvane_stream_slot *slot);
void morvane_teardown_tx_stream(struct morvane_stream_slot *slot);

/* morvane_rx.c */
unsigned int morvane_rx_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *st);

#endif /* MORVANE_H */
