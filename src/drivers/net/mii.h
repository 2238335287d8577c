// Clause-22 MII PHY helpers: reset, auto-negotiation, finding the PHY and
// turning its link bit into the device's link state; and an MDIO master
// over bit-bashed lines.
#pragma once

#include "drivers/net/bitbash.h"

namespace nimb {

struct net_device;
struct mdio_interface;

enum : unsigned int {
	MII_BMCR = 0x00,
	MII_BMSR = 0x01,
	MII_PHYSID1 = 0x02,
	BMCR_RESET = 0x8000,
	BMCR_ANENABLE = 0x1000,
	BMCR_ANRESTART = 0x0200,
	BMSR_LSTATUS = 0x0004,
	MII_MAX_PHYS = 32,
};

struct mii_phy_operations {
	// The 16-bit value, or a negative error.
	int (*read)(mdio_interface* mdio, unsigned int phy, unsigned int reg);
	int (*write)(mdio_interface* mdio, unsigned int phy, unsigned int reg, unsigned int data);
};

struct mdio_interface {
	const mii_phy_operations* op;
};

struct mii_phy {
	mdio_interface* mdio;
	unsigned int address;
};

int mii_phy_restart_autoneg(mii_phy* mii);
int mii_phy_reset(mii_phy* mii);
int mii_phy_check_link(mii_phy* mii, net_device* netdev);
int mii_phy_find(mii_phy* mii);

enum : unsigned int {
	MII_BIT_MDC = 0,
	MII_BIT_MDIO = 1,
	MII_BIT_DRIVE = 2,
};

struct mdio_bitbash_master {
	mdio_interface mdio;
	bitbash_device basher;
};

void mdio_bitbash_setup(mdio_bitbash_master* master);

} // namespace nimb
