// SPDX-License-Identifier: GPL-2.0
/*
 * Switch framework: bridge offload through switchdev. FDB entries go to the
 * chip on the switch's ordered workqueue; multicast router and MDB objects
 * are handed to the chip directly from the blocking chain.
 */
#include <linux/etherdevice.h>
#include <linux/if_bridge.h>
#include <linux/netdevice.h>
#include <linux/rtnetlink.h>
#include <net/switchdev.h>
#include "swpriv.h"

struct sw_fdb_work {
	struct work_struct work;
	struct switch_mac *mac;
	struct net_device *dev;
	struct switch_fdb_entry e;
	u32 port_or_group;
	int bond;
};

static void sw_fdb_work_fn(struct work_struct *work)
{
	struct sw_fdb_work *w = container_of(work, struct sw_fdb_work, work);
	struct switch_mac *mac = w->mac;

	mutex_lock(&mac->fdb_mutex);
	if (mac->type && mac->type->fdb)
		mac->type->fdb(mac, w->port_or_group, w->bond, &w->e);
	mutex_unlock(&mac->fdb_mutex);
	dev_put(w->dev);
	kfree(w);
}

/* The switch port behind dev: a port itself, or the first slave of a bond
 * master that sits in a hardware bond group of its switch.
 */
static struct switch_mac *sw_fdb_target(struct net_device *dev, u32 *num,
					int *bond)
{
	struct net_device *lower;
	struct list_head *iter;

	if (switch_is_port(dev)) {
		*num = swport_of(dev)->port_num;
		*bond = 0;
		return swport_of(dev)->mac;
	}
	if (!netif_is_bond_master(dev))
		return NULL;
	netdev_for_each_lower_dev(dev, lower, iter) {
		struct switch_port *p;

		if (!switch_is_port(lower))
			continue;
		p = swport_of(lower);
		if (p->bond_id) {
			*num = p->bond_id;
			*bond = 1;
			return p->mac;
		}
	}
	return NULL;
}

static int sw_switchdev_event(struct notifier_block *nb, unsigned long event,
			      void *ptr)
{
	struct net_device *dev = switchdev_notifier_info_to_dev(ptr);
	struct switchdev_notifier_fdb_info *fi;
	struct workqueue_struct *wq;
	struct switch_mac *mac;
	struct sw_fdb_work *w;
	u32 num;
	int bond;

	if (event != SWITCHDEV_FDB_ADD_TO_DEVICE &&
	    event != SWITCHDEV_FDB_DEL_TO_DEVICE)
		return NOTIFY_DONE;
	fi = container_of(ptr, struct switchdev_notifier_fdb_info, info);
	if (event == SWITCHDEV_FDB_ADD_TO_DEVICE && !fi->added_by_user)
		return NOTIFY_DONE;
	/* The atomic chain runs under RCU, which switch_stop() waits for. */
	mac = sw_fdb_target(dev, &num, &bond);
	wq = mac ? READ_ONCE(mac->wq) : NULL;
	/* Switches not started (no workqueue) or without FDB ignore it. */
	if (!wq || !mac->type || !mac->type->fdb)
		return NOTIFY_DONE;
	w = kzalloc(sizeof(*w), GFP_ATOMIC);
	if (!w)
		return NOTIFY_BAD;
	INIT_WORK(&w->work, sw_fdb_work_fn);
	w->mac = mac;
	w->dev = dev;
	dev_hold(dev);
	w->e.vid = fi->vid ? fi->vid : 1;
	ether_addr_copy(w->e.addr, fi->addr);
	w->e.add = event == SWITCHDEV_FDB_ADD_TO_DEVICE;
	w->e.second = fi->is_local;
	w->port_or_group = num;
	w->bond = bond;
	queue_work(wq, &w->work);
	return NOTIFY_DONE;
}

static void sw_mdb_entry(const struct switchdev_obj_port_mdb *mdb,
			 struct switch_mdb_entry *e)
{
	memset(e, 0, sizeof(*e));
	/* The stock bridge hands over the group's MAC address only. */
	ether_addr_copy(e->addr, mdb->addr);
	e->proto = (mdb->addr[0] == 0x33 && mdb->addr[1] == 0x33) ?
		   ETH_P_IPV6 : ETH_P_IP;
	e->vid = mdb->vid;
}

static int sw_obj(struct switch_mac *mac, struct net_device *dev,
		  struct switchdev_notifier_port_obj_info *oi, int add)
{
	const struct switchdev_obj *obj = oi->obj;
	struct switch_mdb_entry e;
	struct switch_port *p;

	if (obj->id != SWITCHDEV_OBJ_ID_PORT_MDB &&
	    obj->id != SWITCHDEV_OBJ_ID_HOST_MDB)
		return -EOPNOTSUPP;
	p = swport_of(dev);
	oi->handled = true;
	if (!mac->type->mdb)
		return 0;
	sw_mdb_entry(SWITCHDEV_OBJ_PORT_MDB(obj), &e);
	mac->type->mdb(mac, obj->orig_dev == dev ? p : NULL, &e, add);
	return 0;
}

static int sw_attr(struct switch_mac *mac, struct net_device *dev,
		   struct switchdev_notifier_port_attr_info *ai)
{
	const struct switchdev_attr *attr = ai->attr;
	struct switch_port *p = swport_of(dev);

	if (attr->id != SWITCHDEV_ATTR_ID_PORT_MROUTER)
		return -EOPNOTSUPP;
	ai->handled = true;
	if (mac->type->mrouter)
		mac->type->mrouter(p, attr->u.mrouter);
	return 0;
}

static int sw_switchdev_blocking_event(struct notifier_block *nb,
				       unsigned long event, void *ptr)
{
	struct net_device *dev = switchdev_notifier_info_to_dev(ptr);
	struct switch_mac *mac;
	int err;

	if (!switch_is_port(dev))
		return NOTIFY_DONE;
	mac = swport_of(dev)->mac;
	if (!mac->type || !mac->wq)
		return NOTIFY_DONE;
	switch (event) {
	case SWITCHDEV_PORT_OBJ_ADD:
		err = sw_obj(mac, dev, ptr, 1);
		break;
	case SWITCHDEV_PORT_OBJ_DEL:
		err = sw_obj(mac, dev, ptr, 0);
		break;
	case SWITCHDEV_PORT_ATTR_SET:
		err = sw_attr(mac, dev, ptr);
		break;
	default:
		return NOTIFY_DONE;
	}
	/* Objects and attributes this framework does not offload stay with
	 * the bridge's software path.
	 */
	if (err == -EOPNOTSUPP)
		return NOTIFY_DONE;
	return notifier_from_errno(err);
}

/*
 * One pair of notifiers for the module: the stock kernel's blocking chain
 * takes RTNL to register, and switches start under RTNL. A switch takes
 * events from switch_pre_start() (its workqueue exists) to switch_stop().
 */
static struct notifier_block sw_sd_nb = {
	.notifier_call = sw_switchdev_event,
};

static struct notifier_block sw_sd_blk_nb = {
	.notifier_call = sw_switchdev_blocking_event,
};

int sw_offload_load(void)
{
	int err;

	err = register_switchdev_notifier(&sw_sd_nb);
	if (err) {
		pr_err("switch: Failed to register switchdev notifier\n");
		return err;
	}
	err = register_switchdev_blocking_notifier(&sw_sd_blk_nb);
	if (err) {
		pr_err("switch: Failed to register switchdev blk notifier\n");
		unregister_switchdev_notifier(&sw_sd_nb);
	}
	return err;
}

void sw_offload_unload(void)
{
	unregister_switchdev_blocking_notifier(&sw_sd_blk_nb);
	unregister_switchdev_notifier(&sw_sd_nb);
}
