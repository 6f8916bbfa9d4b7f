// SPDX-License-Identifier: GPL-2.0
/*
 * The packet engine's module: /dev/morvane, its open and release, the ioctl
 * entry and the network-device notifier.
 */
#include <linux/capability.h>
#include <linux/compat.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/random.h>
#include <linux/slab.h>

#include "morvane.h"

DEFINE_MUTEX(morvane_mutex);
u16 morvane_instance;
DEFINE_PER_CPU(struct morvane_cpu_worker, morvane_workers);
DEFINE_PER_CPU(struct rnd_state, morvane_rnd);

/* The one shared state, from the first open to the last release. */
static struct morvane_state *morvane_shared;

static int morvane_open(struct inode *inode, struct file *file)
{
	struct morvane_state *s;

	if (!capable(CAP_SYS_ADMIN))
		return -EBUSY;
	mutex_lock(&morvane_mutex);
	s = morvane_shared;
	if (s) {
		s->refs++;
	} else {
		s = kzalloc(sizeof(*s), GFP_KERNEL);
		if (!s) {
			mutex_unlock(&morvane_mutex);
			pr_err("morvane_open: kmalloc(struct morvane_state) failed\n");
			return -ENOMEM;
		}
		s->refs = 1;
		INIT_LIST_HEAD(&s->ports);
		spin_lock_init(&s->stats_lock);
		s->config.clock_rate = MORVANE_CLOCK_RATE;
		s->config.buckets = MORVANE_BUCKETS;
		s->config.hist_shift = 10;
		s->interval_end = get_jiffies_64() + msecs_to_jiffies(MORVANE_INTERVAL_MS);
		morvane_workers_prepare(s);
		morvane_shared = s;
	}
	file->private_data = s;
	mutex_unlock(&morvane_mutex);
	return 0;
}

static int morvane_release(struct inode *inode, struct file *file)
{
	struct morvane_state *s = file->private_data;

	/* Receive processing still running on another CPU ends first. */
	synchronize_net();
	mutex_lock(&morvane_mutex);
	if (--s->refs == 0) {
		morvane_workers_stop(s);
		morvane_free_ports(s);
		morvane_shared = NULL;
		kfree(s);
	}
	mutex_unlock(&morvane_mutex);
	return 0;
}

static long morvane_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct morvane_state *s = file->private_data;
	void __user *p = (void __user *)arg;
	long rc;

	switch (cmd) {
	case MORVANE_IOCTL_ROUTE:
		return morvane_route(p);
	case MORVANE_IOCTL_ROUTE6:
		return morvane_route6(p);
	case MORVANE_IOCTL_INJECT:
		return morvane_inject(p);
	case MORVANE_IOCTL_SET_IFACE:
	case MORVANE_IOCTL_SET_STREAM:
	case MORVANE_IOCTL_GET:
	case MORVANE_IOCTL_CONFIG:
		break;
	default:
		return -ENOTTY;
	}
	/* Several processes may share the state: one change at a time. */
	mutex_lock(&morvane_mutex);
	switch (cmd) {
	case MORVANE_IOCTL_SET_IFACE:
		rc = morvane_set_iface(s, p);
		break;
	case MORVANE_IOCTL_SET_STREAM:
		rc = morvane_set_stream(s, p);
		break;
	case MORVANE_IOCTL_GET:
		rc = morvane_get(s, p);
		break;
	default:
		rc = morvane_config(s, p);
		break;
	}
	mutex_unlock(&morvane_mutex);
	return rc;
}

#ifdef CONFIG_COMPAT
/* The records have the same layout for 32-bit callers. */
static long morvane_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return morvane_ioctl(file, cmd, (unsigned long)compat_ptr(arg));
}
#endif

static const struct file_operations morvane_fops = {
	.owner = THIS_MODULE,
	.open = morvane_open,
	.release = morvane_release,
	.unlocked_ioctl = morvane_ioctl,
#ifdef CONFIG_COMPAT
	.compat_ioctl = morvane_compat_ioctl,
#endif
	.llseek = noop_llseek,
};

static struct miscdevice morvane_misc = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "morvane",
	.fops = &morvane_fops,
};

/* An interface going away detaches every port that sends on it. */
static int morvane_netdev_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct morvane_dev_state *port;
	struct morvane_state *s;

	if (event != NETDEV_UNREGISTER)
		return NOTIFY_DONE;
	mutex_lock(&morvane_mutex);
	s = morvane_shared;
	if (s) {
		list_for_each_entry(port, &s->ports, link) {
			if (rcu_access_pointer(port->dev) != dev)
				continue;
			pr_info("morvane: unregister device: %s\n", dev->name);
			morvane_detach_dev(port);
		}
	}
	mutex_unlock(&morvane_mutex);
	return NOTIFY_DONE;
}

static struct notifier_block morvane_notifier = {
	.notifier_call = morvane_netdev_event,
	.priority = 1000,
};

static int __init morvane_init(void)
{
	int rc;

	get_random_bytes(&morvane_instance, sizeof(morvane_instance));
	morvane_route6_init();
	rc = register_netdevice_notifier(&morvane_notifier);
	if (rc) {
		pr_err("morvane: register_netdevice_notifier failed\n");
		morvane_route6_exit();
		return rc;
	}
	rc = misc_register(&morvane_misc);
	if (rc) {
		pr_err("morvane: failed to register char device\n");
		unregister_netdevice_notifier(&morvane_notifier);
		morvane_route6_exit();
		return rc;
	}
	return 0;
}

static void __exit morvane_exit(void)
{
	unregister_netdevice_notifier(&morvane_notifier);
	misc_deregister(&morvane_misc);
	morvane_route6_exit();
}

module_init(morvane_init);
module_exit(morvane_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Packet engine of the traffic generator");
