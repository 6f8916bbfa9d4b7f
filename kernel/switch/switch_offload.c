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

/* The port of this switch behind dev: a port itself, or the first slave of
 * a bond master that sits in a hardware bond group of this switch.
 */
static bool sw_fdb_target(struct switch_mac *mac, struct net_device *dev,
			  u32 *num, int *bond)
{
	struct net_device *lower;
	struct list_head *iter;

	if (switch_is_port(dev)) {
		if (swport_of(dev)->mac != mac)
			return false;
		*num = swport_of(dev)->port_num;
		*bond = 0;
		return true;
	}
	if (!netif_is_bond_master(dev))
		return false;
	netdev_for_each_lower_dev(dev, lower, iter) {
		struct switch_port *p;

		if (!switch_is_port(lower))
			continue;
		p = swport_of(lower);
		if (p->mac == mac && p->bond_id) {
			*num = p->bond_id;
			*bond = 1;
			return true;
		}
	}
	return false;
}

static int sw_switchdev_event(struct notifier_block *nb, unsigned long event,
			      void *ptr)
{
	struct switch_mac *mac = container_of(nb, struct switch_mac, sd_nb);
	struct net_device *dev = switchdev_notifier_info_to_dev(ptr);
	struct switchdev_notifier_fdb_info *fi;
	struct sw_fdb_work *w;
	u32 num;
	int bond;

	if (event != SWITCHDEV_FDB_ADD_TO_DEVICE &&
	    event != SWITCHDEV_FDB_DEL_TO_DEVICE)
		return NOTIFY_DONE;
	fi = container_of(ptr, struct switchdev_notifier_fdb_info, info);
	if (event == SWITCHDEV_FDB_ADD_TO_DEVICE && !fi->added_by_user)
		return NOTIFY_DONE;
	if (!mac->type || !mac->type->fdb || !mac->wq)
		return NOTIFY_DONE;
	rcu_read_lock();
	if (!sw_fdb_target(mac, dev, &num, &bond)) {
		rcu_read_unlock();
		return NOTIFY_DONE;
	}
	rcu_read_unlock();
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
	queue_work(mac->wq, &w->work);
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
	struct switch_mac *mac = container_of(nb, struct switch_mac, sd_blk_nb);
	struct net_device *dev = switchdev_notifier_info_to_dev(ptr);
	int err;

	if (!switch_is_port(dev) || swport_of(dev)->mac != mac || !mac->type)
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

int sw_offload_register(struct switch_mac *mac)
{
	int err;

	mac->sd_nb.notifier_call = sw_switchdev_event;
	err = register_switchdev_notifier(&mac->sd_nb);
	if (err) {
		netdev_err(mac->dev, "Failed to register switchdev notifier\n");
		return err;
	}
	mac->sd_blk_nb.notifier_call = sw_switchdev_blocking_event;
	err = register_switchdev_blocking_notifier(&mac->sd_blk_nb);
	if (err) {
		netdev_err(mac->dev, "Failed to register switchdev blk notifier\n");
		unregister_switchdev_notifier(&mac->sd_nb);
	}
	return err;
}

void sw_offload_unregister(struct switch_mac *mac)
{
	unregister_switchdev_blocking_notifier(&mac->sd_blk_nb);
	unregister_switchdev_notifier(&mac->sd_nb);
	/* Queued FDB work holds device references: let it finish. */
	flush_workqueue(mac->wq);
}
