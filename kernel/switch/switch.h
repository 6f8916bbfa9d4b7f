/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Switch-chip port framework: the interface for chip drivers.
 *
 * A driver registers a struct switch_type, allocates one switch device per
 * chip with alloc_switchdev(), sets mac->type_id and the chip limits, and
 * calls switch_init_add_overhead() with its port list. The framework makes
 * one network device per front port.
 */
#ifndef OMB_SWITCH_H
#define OMB_SWITCH_H

#include <linux/types.h>
#include <linux/list.h>
#include <linux/mii.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/workqueue.h>
#include <linux/netdevice.h>
#include <linux/ethtool.h>
#include <linux/skbuff.h>
#include <linux/u64_stats_sync.h>
#include <linux/notifier.h>
#include <linux/netlink.h>

/* Sets the contract between the port framework and a chip driver. A switch_type holds the driver's
   callbacks, which act on a whole chip through switch_mac or on one port through switch_port. The
   mac points to its type and its ports, and each port points back to the mac, so either record
   leads to the rest. Sets of ports are kept as bitmaps of SWITCH_MAX_PORTS bits, and the mac also
   holds the locks, work items and counters kept once per chip. */
#define SWITCH_MAX_PORTS	128
/* Neither this nor SWITCH_RX_DROP can be mistaken for an index into ports[], which stays below
   128. Both have the same value, so the meaning depends on where it appears. */
#define SWITCH_PORT_END		0xFFFFFFFFu
#define SWITCH_RX_DROP		0xFFFFFFFFu
/* Sizes isol[] in switch_mac, so a group number used as its index has to lie between 0 and 31. */
#define SWITCH_ISOL_GROUPS	32
#define SWITCH_MAX_STAT_UNITS	4
#define SWITCH_STAT_COUNTERS	108
/* 108 counters plus the two flag words make 110 u64 slots, or 880 bytes, the size of
   switch_stats_block. */
#define SWITCH_STAT_SLOTS	(SWITCH_STAT_COUNTERS + 2)

/* Port flags (high 16 bits of a port list entry). */
#define SWITCH_PORT_F_NODEV	0x100	/* internal or CPU-side port */
/* Three bits (6, 9 and 12), so a plain AND is already non-zero when one of them is set; compare
   with the whole mask to require all three. */
#define SWITCH_PORT_F_LANES	0x1240	/* port made of four lanes */
#define SWITCH_PORT_F_CAP200	0x8	/* reported as capability 0x200 */

/* Catalogue indices the framework itself reads or writes. */
enum {
	/* The values are positions in ctr[] and must stay below SWITCH_STAT_COUNTERS. The numbering
	   has gaps, so each value is spelled out; changing one moves its counter to another slot. */
	SW_STAT_RX_BROADCAST = 0,
	SW_STAT_RX_MULTICAST = 2,
	SW_STAT_RX_TOO_SHORT = 5,
	SW_STAT_RX_64 = 7,
	SW_STAT_RX_1519_MAX = 13,
	SW_STAT_RX_BYTE = 16,
	SW_STAT_TX_BROADCAST = 17,
	SW_STAT_TX_MULTICAST = 19,
	SW_STAT_TX_64 = 21,
	SW_STAT_TX_TOO_LONG = 28,
	SW_STAT_TX_BYTE = 29,
	SW_STAT_RX_PACKET = 44,
	SW_STAT_TX_PACKET = 52,
	SW_STAT_DRV_RX_PACKET = 61,
	SW_STAT_DRV_RX_BYTE = 62,
	SW_STAT_DRV_TX_PACKET = 63,
	SW_STAT_DRV_TX_BYTE = 64,
	SW_STAT_RX_UNICAST = 95,
	SW_STAT_TX_UNICAST = 96,
};

/* The 880-byte ethtool statistics block. */
struct switch_stats_block {
	/* Two words give 128 bits for 108 counters. Counter 96, for example, falls on bit 32 of
	   flags[1]. */
	u64 flags[2];			/* bit i: counter i is supported */
	u64 ctr[SWITCH_STAT_COUNTERS];
};

/* One entry of a type's statistics table. */
struct switch_stat_entry {
	u16 first;			/* 0xFFFF ends the table */
	u16 index;			/* ethtool catalogue index */
	u16 unused[6];
};

struct switch_mac;
struct switch_port;

struct switch_mdb_entry {
	u8 addr[16];			/* group: the 6-byte MAC on stock bridges */
	u16 proto;			/* ETH_P_IP or ETH_P_IPV6 */
	u16 vid;
};

struct switch_fdb_entry {
	u16 vid;
	u8 addr[ETH_ALEN];
	u8 add;
	u8 second;
};

/* Several macs can share one record, which they reach through a const pointer, so the state of a
   single chip belongs in switch_mac and its drv. The embedded list node means the record must stay
   in memory while it is registered. Callbacks that return void cannot report a failure to the
   framework. */
struct switch_type {
	struct list_head list;
	u32 type_id;
	u32 max_tx_buffers_per_pack;
	u32 tx_overhead;
	u32 mii_gmii;
	u32 l2mtu_max;
	u32 ext_size;
	u32 reserved;
	u32 bond_groups;
	const struct switch_stat_entry *stat_table;
	const void *phy_ops;

	void (*port_config)(struct switch_port *p, u32 a, u32 b);
	void (*fwd_mask)(struct switch_port *p, const unsigned long *a,
			 const unsigned long *b);
	/* Both groups are passed, so a driver can take the port out of the old one and put it into the
	   new one in a single call. */
	void (*isolation)(struct switch_port *p, u32 old_group, u32 group);
	void (*port_state)(struct switch_mac *mac, struct switch_port *p,
			   int state);
	void (*set_mac)(struct switch_port *p, const u8 *addr);
	int (*xmit)(struct switch_port *p, struct sk_buff *skb, int cpu,
		    const unsigned long *dst);
	void (*fast_prepare)(struct switch_port *p, struct sk_buff *buf,
			     const unsigned long *dst);
	void (*link_change)(struct switch_port *p);
	void (*drvinfo)(struct switch_port *p, u8 *reserved);
	void (*stp)(struct switch_port *p, u32 bits, u32 state);
	void (*switch_opt_m)(struct switch_mac *mac, void *rec);
	void (*switch_op_n)(struct switch_mac *mac, u32 val);
	void (*flag_op_b)(struct switch_port *p, int b0, int b1, int b2,
			  int b3);
	void (*port_flush)(struct switch_port *p, u16 vid);
	void (*vlan_op1)(struct switch_mac *mac, struct switch_port *p,
			 u16 vid, u8 extra);
	void (*vlan_op2)(struct switch_mac *mac, struct switch_port *p,
			 u16 vid);
	void (*flag_op_a)(struct switch_port *p, u32 two, int b6, int b7,
			  u32 shifted);
	void (*vlan_op3)(struct switch_mac *mac, u8 extra, u16 vid);
	void (*mdb)(struct switch_mac *mac, struct switch_port *p,
		    const struct switch_mdb_entry *e, int add);
	void (*mrouter)(struct switch_port *p, u32 value);
	void (*mc_flood)(struct switch_mac *mac);
	int (*mpls_add)(struct switch_port *p, u32 a, u32 b, u32 c, u32 d,
			u32 e, u32 f);
	int (*mpls_del)(struct switch_port *p, u32 a, u32 b);
	int (*mpls_stats)(struct switch_port *p, u32 a, u32 b, u32 c);
	void (*bond_flush)(struct switch_mac *mac, u16 group, u16 vid);
	void (*bond_member)(struct switch_port *p, u32 group, int add);
	void (*bond_state)(struct switch_port *p, u32 group, int active);
	/* bond tells how to read port_or_group: the same number can be a port or a bond group. */
	void (*fdb)(struct switch_mac *mac, u32 port_or_group, int bond,
		    const struct switch_fdb_entry *e);
	int (*fdb_lookup)(struct switch_mac *mac, const u8 *req9, u8 *ans24);
	void (*opt64)(struct switch_port *p, u64 val);
	void (*switch_op_p)(struct switch_mac *mac, int on);
	void (*port_op_c)(struct switch_port *p);
	void (*port_op_d)(struct switch_port *p);
	void (*port_op_f)(struct switch_port *p, u32 val);
	void (*port_op_e)(struct switch_port *p);
	void (*port_op_g)(struct switch_port *p, u32 vlan, int flag, u32 upper);
	u32 (*mdio_read)(struct switch_port *p, u16 addr, u16 reg);
	void (*mdio_write)(struct switch_port *p, u16 addr, u16 reg, u32 val);
	void (*switch_op_q)(struct switch_mac *mac, int on);
	void (*port_op_h)(struct switch_port *p, int on);
	int (*ext_add)(struct switch_mac *mac, const u8 *addr);
	void (*ext_del)(struct switch_mac *mac, struct switch_port *link);
	void (*ext_set)(struct switch_port *p, struct switch_port *link,
			u16 number);
	void (*ext_unset)(struct switch_port *link, u16 number);
	int (*init)(struct switch_mac *mac);
	void (*cleanup)(struct switch_mac *mac);
	void (*prepare)(struct switch_mac *mac);
	int (*start)(struct switch_mac *mac);
	void (*stop)(struct switch_mac *mac);
	u32 (*rx_demux)(struct switch_mac *mac, struct sk_buff *skb);
	u32 (*rx_demux_fast)(struct switch_mac *mac, struct sk_buff *buf);
	void (*l2mtu_hook)(struct switch_mac *mac, u32 l2mtu);
	void (*switch_config_a)(struct switch_mac *mac);
	void (*switch_config_b)(struct switch_mac *mac, u32 val);
	void (*port_option)(struct switch_port *p, int b0, int b1, u32 val);
	u32 (*reg_read)(struct switch_mac *mac, u32 reg);
	void (*reg_write)(struct switch_mac *mac, u32 reg, u32 val);
	void (*stats_refresh)(struct switch_mac *mac);
	/* rec is a user-space pointer here, so the driver has to go through copy_from_user() and
	   copy_to_user(). switch_opt_m above gets its rec as a kernel pointer. */
	int (*chip_op_a)(struct switch_mac *mac, void __user *rec);
	int (*chip_op_b)(struct switch_mac *mac, void __user *rec);
	int (*self_test)(struct switch_mac *mac, u32 flags, u32 w0, u32 w1,
			 u32 w2);
	int (*mmd)(struct switch_port *p, u32 mmd, u32 reg, u32 a, u32 b);
	void (*netlink)(struct switch_mac *mac, struct sk_buff *skb,
			const struct nlmsghdr *nlh);
};

/* The PHY stand-in record each port carries; bit 2 of flags: managed. */
struct switch_phy {
	struct net_device *dev;		/* the port device, set by setup */
	u8 flags;
	u8 group_lane;
	void *group;
	void *priv;
};

#define SWITCH_PHY_MANAGED	0x04
#define SWITCH_PHY_DUMPFLAG	0x08

struct switch_pcpu_stats {
	u64 rx_packets;
	u64 rx_bytes;
	u64 tx_packets;
	u64 tx_bytes;
	/* On 32-bit machines a u64 is read in two halves. Writers wrap updates in
	   u64_stats_update_begin() and u64_stats_update_end(), and readers retry when the sequence
	   changed; otherwise a total could mix old and new halves. */
	struct u64_stats_sync syncp;
};

/* Each record starts on its own cache line, so CPUs that update different queues do not slow each
   other by sharing one. */
struct switch_txq_rec {
	u32 queue;
	int in_flight;
} ____cacheline_aligned;

/* State of one port. The same record serves front ports and external links, told apart by the
   external member. */
struct switch_port {
	struct net_device *dev;
	struct switch_phy phy;
	struct mii_if_info mii;
	/* As wide as the flag half of a port list entry: 0x01000005 carries flags 0x100
	   (SWITCH_PORT_F_NODEV) and 5 in the low half. */
	u16 flags;
	u16 port_num;
	struct switch_mac *mac;
	u32 cfg_a;
	u32 cfg_b;
	u32 isolation;
	u32 isolation_applied;
	/* 128 bits take two longs on 64-bit machines and four on 32-bit ones, so use the bitmap
	   helpers rather than a single word. */
	DECLARE_BITMAP(fwd_mask, SWITCH_MAX_PORTS);
	u16 bond_id;
	u32 lanes;
	u32 l2mtu;
	struct switch_txq_rec *txq;	/* one per transmit queue */
	struct switch_pcpu_stats __percpu *pcpu;
	struct switch_stats_block stats;
	u8 link;
	u8 stp_state;
	u8 stp_override;
	u8 flag_byte;
	/* 0x85 reads as active with saved group 5: 0x85 & 0x80 is set and 0x85 & 0x1F is 5. */
	u8 bond_flags;			/* bit 7 active, bits 0-4 saved group */
	/* The five group bits use 0 to 31 in full, so "nothing saved" needs a field of its own. */
	u8 bond_saved_valid;
	/* External links (the record of an "exteth%d" device). */
	bool external;
	u16 ext_number;			/* 0xFFFF: unbound */
	DECLARE_BITMAP(ext_ports, SWITCH_MAX_PORTS);	/* bound ports */
	struct list_head ext_list;
};

#define SWITCH_EXT_UNBOUND	0xFFFF

#define SWITCH_BOND_ACTIVE	0x80
#define SWITCH_BOND_GROUP_MASK	0x1F

/* Statistics and stall state of one unit, held by value in switch_mac: four units with two
   880-byte blocks each take 7040 bytes before the other members. */
struct switch_stat_unit {
	struct switch_stats_block set[2];
	struct cpumask cpus;
	u32 last[4];			/* T, R, K, Q */
	u32 idle;
	u32 tx_stall;
	u32 rx_stall;
};

struct switch_txring {
	u8 *ring;
	u32 head;
	u32 tail;
};

/* State of one chip. It lives in the private area of the switch's net_device, so it is freed with
   that device, and pointers to it, such as p->mac, must not outlast it. */
struct switch_mac {
	struct net_device *dev;
	u32 type_id;
	u32 index;
	u32 tx_buffer_count;
	u32 max_frame;
	u32 l2mtu;			/* the switch device's L2 MTU */
	/* The switch device's fast-path transmit hook, set by the driver:
	 * takes a pool buffer, answers the buffers used (0: dropped).
	 */
	int (*fast_xmit)(struct switch_mac *mac, struct sk_buff *buf);
	/* The switch device's L2 MTU operation, set by the driver. */
	int (*change_l2mtu)(struct net_device *dev, int l2mtu);
	struct mii_if_info mii;
	const struct switch_type *type;
	u32 cpu_port_count;
	u32 chip_id1;
	u32 chip_id2;
	void *ext;
	struct list_head list;
	bool listed;
	u32 port_count;
	struct switch_port *ports[SWITCH_MAX_PORTS];
	struct switch_port *order[SWITCH_MAX_PORTS];
	DECLARE_BITMAP(port_mask, SWITCH_MAX_PORTS);
	u32 max_tx_buffers_per_port;
	struct switch_txring *rings;
	u32 open_count;
	/* One port bitmap per isolation group; isol[g] can be passed straight to the bitmap helpers. */
	unsigned long isol[SWITCH_ISOL_GROUPS][BITS_TO_LONGS(SWITCH_MAX_PORTS)];
	struct net_device **bond_dev;
	/* A pointer to whole bitmaps: bond_mask[g] steps by a full row and is the port set of group g.
	   The number of rows is a run-time matter, since bond_groups is a value in the type and no
	   constant. */
	unsigned long (*bond_mask)[BITS_TO_LONGS(SWITCH_MAX_PORTS)];
	spinlock_t bond_lock;
	u32 stat_count;
	struct switch_stat_unit units[SWITCH_MAX_STAT_UNITS];
	bool hang_exclude;
	bool hang_per_unit;
	u32 querier4;
	u32 querier6;
	u32 applied4;
	u32 applied6;
	u64 config_value;
	u16 opt_value;
	u8 opt_flags;
	atomic_t wake_start;
	/* This work item and the delayed one below are part of the mac's memory, so both must be
	   cancelled or finished before the device is freed. */
	struct work_struct restart_work;
	struct delayed_work mc_flood_work;
	/* A mutex, so its holder may sleep, but it cannot be taken in softirq context or while
	   bond_lock or ext_lock, which are spinlocks, is held. */
	struct mutex fdb_mutex;
	struct workqueue_struct *wq;
	struct switch_pcpu_stats __percpu *pcpu;
	struct switch_phy phy;
	struct list_head ext_links;
	spinlock_t ext_lock;
	void *drv;			/* the driver's own data */
};

/* netdev_priv() returns the private area of whatever device it is given, with no check of its
   type, so dev must be a switch device. */
static inline struct switch_mac *switch_mac_of(struct net_device *dev)
{
	return netdev_priv(dev);
}

/* Registry and switch devices. */
void register_switch_type(struct switch_type *t);
void unregister_switch_type(struct switch_type *t);
int switch_find_type(const struct switch_type *t);
struct net_device *alloc_switchdev(int index, int priv_size, int queues);
/* Frees a switch device that was never registered. */
void free_switchdev(struct net_device *dev);
int switch_init_add_overhead(struct switch_mac *mac, const u32 *ports,
			     const u8 *mac_addr, unsigned int headroom);
int switch_init_ports(struct switch_mac *mac, const u32 *ports,
		      const u8 *mac_addr, unsigned int headroom);
int switch_pre_start(struct switch_mac *mac);
void switch_post_start(struct switch_mac *mac);
int switch_start(struct switch_mac *mac);
void switch_stop(struct switch_mac *mac);
void switch_cleanup(struct switch_mac *mac);
u32 ioremap_reg(phys_addr_t phys, u32 clear, u32 set);

/* Ports: transmit completion, receive, queues. */
void switch_rx(struct switch_mac *mac, struct sk_buff *skb);
/* Pool buffers: socket buffers made by compat_pool_alloc() here. */
void switch_rx_fast(struct switch_mac *mac, struct sk_buff *buf);
int switch_port_xmit_fast_raw(struct net_device *dev, struct sk_buff *buf,
			      const unsigned long *mask);
void switch_tx(struct switch_mac *mac, unsigned int queue, unsigned int count);
/* The _queue calls take one queue index and the _queues calls take none; the names differ by one
   letter, so check which is meant. */
void switch_stop_all_port_queue(struct switch_mac *mac, unsigned int queue);
void switch_stop_all_port_queues(struct switch_mac *mac);
void switch_wake_all_port_queue(struct switch_mac *mac, unsigned int queue);
void switch_wake_all_port_queues(struct switch_mac *mac);
int switch_change_mtu(struct net_device *dev, int mtu);
int switch_change_l2mtu(struct net_device *dev, int l2mtu);
int switch_port_change_l2mtu(struct net_device *dev, int l2mtu);
int switch_set_mac_address(struct net_device *dev, void *addr);
void switch_tx_timeout(struct net_device *dev, unsigned int queue);
u16 switch_select_queue(struct net_device *dev, struct sk_buff *skb,
			struct net_device *sb_dev);
void switch_port_link_changed(struct switch_port *p);
void switch_port_flush(struct switch_port *p, u32 range);
void switch_stop_ports(struct switch_mac *mac);

/* ethtool of the switch device. */
extern const struct ethtool_ops switch_ethtool_ops;
int switch_get_sset_count(struct net_device *dev, int set);
void switch_get_strings(struct net_device *dev, u32 set, u8 *data);
void switch_get_ethtool_stats(struct net_device *dev,
			      struct ethtool_stats *stats, u64 *data);
void switch_self_test(struct net_device *dev, struct ethtool_test *test,
		      u64 *data);
u32 switch_get_link(struct net_device *dev);
int switch_get_settings(struct net_device *dev,
			struct ethtool_link_ksettings *ks);
int switch_set_settings(struct net_device *dev,
			const struct ethtool_link_ksettings *ks);
void switch_get_pauseparam(struct net_device *dev,
			   struct ethtool_pauseparam *pp);
int switch_set_pauseparam(struct net_device *dev,
			  struct ethtool_pauseparam *pp);
int switch_get_eeprom(struct net_device *dev, struct ethtool_eeprom *ee,
		      u8 *data);
int switch_set_eeprom(struct net_device *dev, struct ethtool_eeprom *ee,
		      u8 *data);
int switch_get_fecparam(struct net_device *dev, struct ethtool_fecparam *fp);
int switch_set_fecparam(struct net_device *dev, struct ethtool_fecparam *fp);
int switch_get_eeprom_len(struct net_device *dev);

/* Control interfaces. */
int switch_ioctl(struct net_device *dev, struct ifreq *ifr,
		 void __user *data, int cmd);
int switch_eth_ioctl(struct net_device *dev, struct ifreq *ifr, int cmd);
int switch_set_isolation(struct switch_port *p, u32 group);
void switch_bond_add(struct net_device *bond, struct net_device *port);
void switch_bond_del(struct net_device *bond, struct net_device *port);
void switch_bond_set_state(struct net_device *bond, struct net_device *port,
			   int active);
void switch_sched_mc_flood_update(struct net_device *dev, int ipv4,
				  int present, unsigned long delay);
int switch_port_add_mpls(struct net_device *dev, u32 a, u32 b, u32 c, u32 d,
			 u32 e, u32 f);
int switch_port_del_mpls(struct net_device *dev, u32 a, u32 b);
int switch_port_get_mpls_stats(struct net_device *dev, u32 a, u32 b, u32 c);
int switch_netlink_init(void);
void switch_netlink_cleanup(void);
/* arg carries the caller's context through to the callback, which has no other parameter for it.
   The callback receives the skb and the header of the message being built. */
typedef int (*switch_nl_fill_t)(struct sk_buff *skb, struct nlmsghdr *nlh,
				void *arg);
int switch_netlink_unicast_ex(u32 dst_portid, u8 class, u8 command, u32 seq,
			      u16 flags, u32 w1, u32 w2, u32 w3,
			      switch_nl_fill_t fill, void *arg);
/* Takes a group where the unicast call takes a port id, and has no class argument, so the two
   parameter lists do not line up. */
int switch_netlink_multicast_ex(u32 group, u8 command, u32 seq, u16 flags,
				u32 w1, u32 w2, u32 w3, switch_nl_fill_t fill,
				void *arg);

/* External links. */
int exteth_add_link(struct switch_mac *mac, const u8 *addr);
/* Links are named by ifindex here and in the set and unset calls below, so a caller needs no
   pointer to the link's port record. */
int exteth_del_link(struct switch_mac *mac, int ifindex);
void exteth_unload_all(struct switch_mac *mac);
int exteth_set_link(struct switch_mac *mac, struct switch_port *port,
		    int ifindex, u16 number);
int exteth_unset_link(struct switch_mac *mac, int ifindex);

/* Whether a device is a port of this framework. */
bool switch_is_port(const struct net_device *dev);

/* A declaration alone: one C file has to define the variable. Each CPU has its own copy, so use
   the this_cpu operations, or keep preemption off while working on it. */
DECLARE_PER_CPU(u32, per_cpu_xmit_switched);

#endif
