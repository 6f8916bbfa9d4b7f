/* SPDX-License-Identifier: GPL-2.0 */
/* Switch framework: what its files share and chip drivers do not see. */
#ifndef OMB_SWPRIV_H
#define OMB_SWPRIV_H

#include "switch.h"
#include "../compat/swcompat.h"
#include "../compat/swphy.h"

/* The durations of the framework, in real time. */
#define SW_QUIET_MS		10000	/* transmit time-out kept quiet */
#define SW_STOPPED_MS		1000
#define SW_WATCHDOG_MS		1000

extern struct list_head switch_macs;

/* The port record lives in the private area allocated together with the net_device, so it needs no
   lookup and its memory goes away with the device. Nothing is checked here: dev must be a device
   whose private area holds a struct switch_port, otherwise the result points at another driver's
   data. */
static inline struct switch_port *swport_of(const struct net_device *dev)
{
	return netdev_priv(dev);
}

/* NULL comes back both for a switch without a type and for a type without PHY operations, so a
   caller has to test the result before calling through it. The switch itself must not be NULL, as
   m is dereferenced first. */
static inline const struct swphy_ops *swphy_ops_of(const struct switch_mac *m)
{
	return m->type ? m->type->phy_ops : NULL;
}

/* switch_port.c */
int swport_create(struct switch_mac *mac, u32 spec, u8 *addr,
		  unsigned int headroom, struct switch_port **out);
void swport_destroy(struct switch_port *p);
void swport_stamp_queues(struct net_device *dev);
void swport_phy_enable(struct switch_port *p);
void swport_phy_disable_managed(struct switch_port *p);
void swport_log_tx_timeout(struct net_device *dev);
void sw_watchdog_schedule(void);
void sw_watchdog_cancel(void);
void sw_restart_task(struct work_struct *work);
void swport_stats_sum(const struct switch_port *p, u64 *rx_pk, u64 *rx_by,
		      u64 *tx_pk, u64 *tx_by);
/* The counters are passed as a per-CPU base pointer, which has to go through the per-CPU accessors
   and cannot be dereferenced directly. */
void sw_pcpu_sum(struct switch_pcpu_stats __percpu *pcpu,
		 const struct cpumask *cpus, u64 *rx_by, u64 *tx_by);
int swport_ops_slot(const struct net_device_ops *ops);

/* switch_ethtool.c */
extern const struct ethtool_ops swport_ethtool_ops;
void swport_build_mask(struct switch_port *p, const struct switch_type *t);
void swport_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *s);

/* switch_offload.c */
int sw_offload_load(void);
void sw_offload_unload(void);

/* switch_ctl.c */
int switch_port_ioctl(struct net_device *dev, struct ifreq *ifr,
		      void __user *data, int cmd);
int switch_port_eth_ioctl(struct net_device *dev, struct ifreq *ifr, int cmd);
void sw_mc_flood_work(struct work_struct *work);
void sw_apply_isolation(struct switch_port *p);

/* switch_netlink.c */
int sw_netlink_load(void);
void sw_netlink_unload(void);

#endif
