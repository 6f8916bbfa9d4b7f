/* SPDX-License-Identifier: GPL-2.0 */
/* fakephy: the PHY stub of the fakechip test driver. */
#ifndef OMB_FAKEPHY_H
#define OMB_FAKEPHY_H

#include "../compat/swphy.h"

extern const struct swphy_ops fakephy_ops;

#endif
