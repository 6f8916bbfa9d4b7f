/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The PHY layer the switch framework drives, as a table of operations that
 * the chip driver hands over in its switch type (phy_ops). The router
 * kernel has a PHY layer of its own; on the stock kernel the chip driver (or
 * a test stub) supplies these. The names carry the swphy_ prefix because
 * phy_* belongs to the kernel's phylib.
 */
#ifndef OMB_SWPHY_H
#define OMB_SWPHY_H

#include <linux/ethtool.h>
#include <linux/netdevice.h>

struct switch_phy;

struct swphy_ops {
	int (*setup)(struct switch_phy *phy, struct net_device *dev);
	void (*enable)(struct switch_phy *phy);
	void (*disable)(struct switch_phy *phy);
	void (*cleanup)(struct switch_phy *phy);
	void *(*group_alloc)(struct switch_phy *phy);
	void (*group_free)(void *group);
	int (*get_link)(struct switch_phy *phy);
	int (*get_settings)(struct switch_phy *phy,
			    struct ethtool_link_ksettings *ks);
	int (*set_settings)(struct switch_phy *phy,
			    const struct ethtool_link_ksettings *ks);
	void (*get_pauseparam)(struct switch_phy *phy,
			       struct ethtool_pauseparam *pp);
	int (*set_pauseparam)(struct switch_phy *phy,
			      struct ethtool_pauseparam *pp);
	int (*read_eeprom)(struct switch_phy *phy, struct ethtool_eeprom *ee,
			   u8 *data);
	int (*write_eeprom)(struct switch_phy *phy, struct ethtool_eeprom *ee,
			    u8 *data);
	int (*get_fecparam)(struct switch_phy *phy, struct ethtool_fecparam *fp);
	int (*set_fecparam)(struct switch_phy *phy, struct ethtool_fecparam *fp);
	void (*dump)(struct switch_phy *phy);
	int (*hwtstamp)(struct switch_phy *phy, struct ifreq *ifr);
};

#endif
