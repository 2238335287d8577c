// MII PHY helpers and the bit-bashed MDIO master (see the header).
#include "drivers/net/mii.h"

#include "core/errno.h"
#include "core/timer.h"
#include "net/netdevice.h"

namespace nimb {

// Runs PHY reset, autonegotiation, link check and address search over whatever MDIO master the
// mii_phy points to, and supplies one that shifts management frames over bit-bashed lines. The
// helpers reach registers through the interface's operations, so mdio_bitbash_setup must have
// installed them before a bit-bashed master is used. The address mii_phy_find leaves in the
// mii_phy is the one later calls use.
FILE_NUMBER(FILENO_mii);

namespace {

constexpr unsigned int MII_RESET_MAX_WAIT_MS = 500;

int mii_read(mii_phy* mii, unsigned int reg) { return mii->mdio->op->read(mii->mdio, mii->address, reg); }
int mii_write(mii_phy* mii, unsigned int reg, unsigned int data) {
	return mii->mdio->op->write(mii->mdio, mii->address, reg, data);
}

} // namespace

int mii_phy_restart_autoneg(mii_phy* mii) {
	// Read first, so that the other control bits survive the restart.
	int bmcr = mii_read(mii, MII_BMCR);
	if (bmcr < 0)
		return bmcr;
	return mii_write(mii, MII_BMCR, static_cast<unsigned int>(bmcr) | BMCR_ANENABLE | BMCR_ANRESTART);
}

int mii_phy_reset(mii_phy* mii) {
	int rc = mii_write(mii, MII_BMCR, BMCR_RESET | BMCR_ANENABLE);
	if (rc != 0)
		return rc;
	for (unsigned int i = 0; i < MII_RESET_MAX_WAIT_MS; i++) {
		// The PHY clears the bit itself when done; 500 polls, 1 ms apart, end the wait.
		int bmcr = mii_read(mii, MII_BMCR);
		if (bmcr < 0)
			return bmcr;
		if (!(bmcr & BMCR_RESET))
			return mii_phy_restart_autoneg(mii);
		timer_delay_ms(1);
	}
	return ERR(ETIMEDOUT);
}

int mii_phy_check_link(mii_phy* mii, net_device* netdev) {
	int bmsr = mii_read(mii, MII_BMSR);
	if (bmsr < 0)
		return bmsr;
	if (bmsr & BMSR_LSTATUS)
		net_device_link_up(netdev);
	else
		net_device_link_down(netdev);
	return 0;
}

// A PHY that is absent reads as 0 or 0xffff, and a read error is passed over too. The failed loop
// ends at 32, so the address is pulled back to 31, the last valid one.
int mii_phy_find(mii_phy* mii) {
	for (mii->address = 0; mii->address < MII_MAX_PHYS; mii->address++) {
		int id = mii_read(mii, MII_PHYSID1);
		if (id > 0 && id != 0xffff)
			return 0;
	}
	mii->address = MII_MAX_PHYS - 1;
	return ERR(ENOENT);
}

namespace {

bitbash_device* basher_of(mdio_interface* mdio) { return &container_of(mdio, mdio_bitbash_master, mdio)->basher; }

uint32_t bits(bitbash_device* b, uint32_t value, unsigned int count) {
	uint32_t got = 0;
	// Most significant bit first: 0x6 in four bits goes out as 0, 1, 1, 0. The line is sampled
	// before the clock rises.
	for (int i = static_cast<int>(count) - 1; i >= 0; i--) {
		timer_delay_us(1);
		bitbash_write_bit(b, MII_BIT_MDIO, (value >> i) & 1);
		got = got << 1 | (bitbash_read_bit(b, MII_BIT_MDIO) ? 1 : 0);
		bitbash_write_bit(b, MII_BIT_MDC, 1);
		timer_delay_us(1);
		bitbash_write_bit(b, MII_BIT_MDC, 0);
	}
	return got;
}

// Code 0x6 reads and 0x5 writes, so bit 0 tells whether the line stays driven after the register
// number.
uint32_t mdio_bitbash_rw(bitbash_device* b, unsigned int phy, unsigned int reg, unsigned int data,
	unsigned int code) {
	bitbash_write_bit(b, MII_BIT_DRIVE, 1);
	bits(b, 0xffffffff, 32);
	bits(b, code, 4);
	bits(b, phy, 5);
	bits(b, reg, 5);
	// A read lets go of the line for the PHY's turnaround and data.
	bitbash_write_bit(b, MII_BIT_DRIVE, code & 1);
	bits(b, 0x2, 2);
	uint32_t got = bits(b, data, 16);
	bitbash_write_bit(b, MII_BIT_DRIVE, 0);
	return got & 0xffff;
}

int mdio_bitbash_read(mdio_interface* mdio, unsigned int phy, unsigned int reg) {
	return static_cast<int>(mdio_bitbash_rw(basher_of(mdio), phy, reg, 0, 0x6));
}

int mdio_bitbash_write(mdio_interface* mdio, unsigned int phy, unsigned int reg, unsigned int data) {
	mdio_bitbash_rw(basher_of(mdio), phy, reg, data, 0x5);
	return 0;
}

constinit const mii_phy_operations mdio_bitbash_operations = { mdio_bitbash_read, mdio_bitbash_write };

} // namespace

void mdio_bitbash_setup(mdio_bitbash_master* master) { master->mdio.op = &mdio_bitbash_operations; }

} // namespace nimb
