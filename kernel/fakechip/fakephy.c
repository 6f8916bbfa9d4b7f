// SPDX-License-Identifier: GPL-2.0
/*
 * fakephy: a PHY that is always there. Its link follows the carrier of the
 * interface the port is wired to (phy->priv), or is up for an unwired port;
 * enabling it turns the port's carrier on.
 */
#include <linux/ethtool.h>
#include <linux/netdevice.h>
#include "../switch/switch.h"
#include "fakephy.h"

static int fakephy_setup(struct switch_phy *phy, struct net_device *dev)
{
	phy->dev = dev;
	phy->flags |= SWITCH_PHY_MANAGED;
	return 0;
}

static int fakephy_get_link(struct switch_phy *phy)
{
	struct net_device *link = phy->priv;

	return link ? netif_carrier_ok(link) : 1;
}

static void fakephy_enable(struct switch_phy *phy)
{
	if (phy->dev && fakephy_get_link(phy))
		netif_carrier_on(phy->dev);
}

static void fakephy_disable(struct switch_phy *phy)
{
	if (phy->dev)
		netif_carrier_off(phy->dev);
}

static void fakephy_cleanup(struct switch_phy *phy)
{
	phy->dev = NULL;
}

static int fakephy_get_settings(struct switch_phy *phy,
				struct ethtool_link_ksettings *ks)
{
	ethtool_link_ksettings_zero_link_mode(ks, supported);
	ethtool_link_ksettings_add_link_mode(ks, supported, 1000baseT_Full);
	ethtool_link_ksettings_zero_link_mode(ks, advertising);
	ethtool_link_ksettings_add_link_mode(ks, advertising, 1000baseT_Full);
	ks->base.speed = SPEED_1000;
	ks->base.duplex = DUPLEX_FULL;
	ks->base.port = PORT_TP;
	ks->base.autoneg = AUTONEG_ENABLE;
	return 0;
}

static void fakephy_dump(struct switch_phy *phy)
{
	pr_info("fakephy_dump: %s flags %02x\n",
		phy->dev ? phy->dev->name : "-", phy->flags);
}

const struct swphy_ops fakephy_ops = {
	.setup = fakephy_setup,
	.enable = fakephy_enable,
	.disable = fakephy_disable,
	.cleanup = fakephy_cleanup,
	.get_link = fakephy_get_link,
	.get_settings = fakephy_get_settings,
	.dump = fakephy_dump,
};
