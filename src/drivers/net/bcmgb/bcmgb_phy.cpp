// The PHY side of the Broadcom gigabit driver: MDIO through the MAC's
// command register, the PHY flags of each chip family, identification
// (from the PHY, the board configuration or the subsystem table), the
// reset with the fixes each PHY revision needs, the advertisement and the
// flow-control resolution.
#include "core/errno.h"
#include "core/timer.h"
#include "drivers/bus/pci.h"
#include "drivers/net/bcmgb/bcmgb.h"
#include "net/netdevice.h"

namespace nimb {

// Every PHY access here ends in mdio(), which runs one transaction through the MAC; the aux and
// DSP helpers add indirect addressing on top of it. bcmgb_phy_probe settles the PHY id, fills in
// p->link, and resets a copper PHY that shows no link. bcmgb_phy_reset takes either the
// pattern-test path or a plain MII reset, then applies the fixes that p->phy_flags asks for. Those
// flags are the shared state: bcmgb_family_phy_flags has to run before a reset for its fixes to
// take effect, and copper() follows whatever the flags say at that moment.
FILE_NUMBER(FILENO_bcmgb_phy);

namespace {

constexpr uint32_t MDIO_COMMAND = 0x44c, MDIO_MODE = 0x454;
// The read and write commands both contain the busy bit, so writing a command sets it and mdio()
// only has to wait for it to clear.
constexpr uint32_t MDIO_BUSY = 0x20000000, MDIO_READ = 0x28000000, MDIO_WRITE = 0x24000000;
constexpr uint32_t MDIO_AUTO_POLL = 0x10;
// With 10 us between polls this gives a transaction about 50 ms before it fails with EBUSY.
constexpr unsigned int MDIO_POLLS = 5000;
constexpr uint16_t BMSR_LINK = 0x4;
constexpr uint32_t TBI_PHY_ID = 0x60010140;

// N is deduced from the argument, so callers can pass either a named table or a braced list.
template <size_t N> bool one_of(uint32_t value, const uint32_t (&set)[N]) {
	for (uint32_t v : set) {
		if (v == value)
			return true;
	}
	return false;
}

struct subsystem_phy {
	uint16_t vendor, device;
	uint32_t phy_id;	// 0: a TBI SerDes
};

// Consulted by bcmgb_phy_probe only when the PHY gave no known id and p->phy_id still holds
// 0xffffffff.
constexpr subsystem_phy SUBSYSTEM_PHYS[] = {
	{ 0x14e4, 0x1644, 0x60008050 }, { 0x14e4, 0x0001, 0x60008110 }, { 0x14e4, 0x0002, 0x60010140 },
	{ 0x14e4, 0x0003, 0 }, { 0x14e4, 0x0005, 0x60008110 }, { 0x14e4, 0x0006, 0x60008110 },
	{ 0x14e4, 0x0007, 0 }, { 0x14e4, 0x0008, 0x60008110 }, { 0x14e4, 0x8008, 0x60008110 },
	{ 0x14e4, 0x0009, 0x60008160 }, { 0x14e4, 0x8009, 0x60008160 }, { 0x10b7, 0x1000, 0x60008050 },
	{ 0x10b7, 0x1006, 0x60008110 }, { 0x10b7, 0x1004, 0 }, { 0x10b7, 0x1007, 0x60008110 },
	{ 0x10b7, 0x1008, 0x60008110 }, { 0x1028, 0x00d1, 0x60008050 }, { 0x1028, 0x0106, 0x60008050 },
	{ 0x1028, 0x0109, 0x60008070 }, { 0x1028, 0x010a, 0x60008070 }, { 0x0e11, 0x007c, 0x60008110 },
	{ 0x0e11, 0x009a, 0x60008110 }, { 0x0e11, 0x007d, 0 }, { 0x0e11, 0x0085, 0x60008110 },
	{ 0x0e11, 0x0099, 0x60008110 }, { 0x1014, 0x0281, 0 },
};

// The entries have a zero low nibble because known_phy() masks the revision off before comparing;
// an entry with a non-zero nibble could never match.
constexpr uint32_t KNOWN_PHYS[] = {
	0x60008040, 0x60008050, 0x60008070, 0x60008100, 0x60008110, 0x60008160, 0x60008180,
	0x60008190, 0x600081a0, 0x60008340, 0x60008350, 0xbc050cc0, 0xbc050ce0, 0xbc050ed0,
	0xbc050fd0, 0xbc050ff0, 0xdc00ac40, 0x5c0d8a00, 0x5c0d8a20, 0x5c0d8a40, 0x60010140,
};

// The low four bits are the revision: 0x60008053 is looked up as 0x60008050.
bool known_phy(uint32_t id) { return one_of(id & ~0xfu, KNOWN_PHYS); }

// Depends on flags that bcmgb_phy_probe may still change, so ask only after the PHY has been
// identified.
bool copper(const bcmgb_private* p) { return !(p->phy_flags & (BCMGB_PHY_TBI_SERDES | BCMGB_PHY_MII_SERDES)); }

// Runs one MDIO transaction. On a time-out *result is left as it was, so callers preset their
// variables; writes pass a null result.
int mdio(bcmgb_private* p, uint32_t reg, uint32_t command, uint16_t* result) {
	bool auto_poll = (p->mdio_mode & MDIO_AUTO_POLL) != 0;
	if (auto_poll) {
		// Auto-polling shares the MDIO interface and is paused for the transaction. p->mdio_mode
		// itself keeps the bit, which is how the original mode is restored below.
		bcmgb_write_reg(p, MDIO_MODE, p->mdio_mode & ~MDIO_AUTO_POLL);
		timer_delay_us(80);
	}
	// The PHY address goes to bits 21-25 and the register to bits 16-20, five bits each; a write
	// carries its data in the low 16 bits. Reading register 4 of PHY 1 gives 0x28000000 | 0x200000
	// | 0x40000 = 0x28240000.
	command |= (uint32_t{ p->phy_addr } << 21 & 0x3e00000) | (reg << 16 & 0x1f0000);
	bcmgb_write_reg(p, MDIO_COMMAND, command);
	timer_delay_us(10);
	int rc = ERR(EBUSY);
	for (unsigned int i = 0; i < MDIO_POLLS; i++) {
		uint32_t value = bcmgb_read_reg(p, MDIO_COMMAND);
		if (!(value & MDIO_BUSY)) {
			timer_delay_us(5);
			// The data is taken from this second read, after the busy bit has cleared and a short
			// settling time.
			value = bcmgb_read_reg(p, MDIO_COMMAND);
			if (result)
				*result = static_cast<uint16_t>(value);
			rc = 0;
			break;
		}
		timer_delay_us(10);
	}
	// Reached on success and on time-out alike, because the loop breaks instead of returning; an
	// early return would leave auto-polling off.
	if (auto_poll) {
		bcmgb_write_reg(p, MDIO_MODE, p->mdio_mode);
		timer_delay_us(80);
	}
	return rc;
}

// MII status twice: the link bit latches low.
int read_status(bcmgb_private* p, uint16_t* status) {
	// The first value is discarded: it may still report an earlier loss of link. The second one is
	// what the caller gets.
	int rc = bcmgb_mdio_read(p, 1, status);
	if (rc == 0)
		rc = bcmgb_mdio_read(p, 1, status);
	return rc;
}

// Waits until bit 0x1000 of register 0x16 clears. A failed read counts as still busy, and the MDIO
// transactions are the only pacing between tries.
int macro_wait(bcmgb_private* p) {
	for (unsigned int i = 0; i < 100; i++) {
		uint16_t value = 0;
		if (bcmgb_mdio_read(p, 0x16, &value) == 0 && !(value & 0x1000))
			return 0;
	}
	return ERR(EBUSY, 1);
}

// Sets the MII reset bit, which the PHY clears itself when the reset is finished. A failed read
// during the wait counts as not finished, so polling goes on.
int mii_reset(bcmgb_private* p) {
	int rc = bcmgb_mdio_write(p, 0, 0x8000);
	if (rc != 0)
		return rc;
	for (unsigned int i = 0; i < 5000; i++) {
		uint16_t control = 0;
		if (bcmgb_mdio_read(p, 0, &control) == 0 && !(control & 0x8000)) {
			timer_delay_us(40);
			return 0;
		}
		timer_delay_us(10);
	}
	return ERR(EBUSY, 2);
}

// Bit 0 of the command is written as 1 and then as 0, after which the status register gets 100
// polls of 10 us, about 1 ms, to report completion.
int otp_command(bcmgb_private* p, uint32_t command) {
	bcmgb_write_reg(p, 0x7504, command | 1);
	bcmgb_write_reg(p, 0x7504, command);
	for (unsigned int i = 0; i < 100; i++) {
		if (bcmgb_read_reg(p, 0x7508) & 1)
			return 0;
		timer_delay_us(10);
	}
	return ERR(EBUSY, 3);
}

// One row for each of the four blocks, as three pairs: a low word of at most 15 bits and a high
// word of at most 4 bits. The read-back masks with 0x7fff and 0xf, so larger values could never
// verify.
constexpr uint16_t PATTERNS[4][6] = {
	{ 0x5555, 0x0005, 0x2aaa, 0x000a, 0x3456, 0x0003 },
	{ 0x2aaa, 0x000a, 0x3333, 0x0003, 0x789a, 0x0005 },
	{ 0x5a5a, 0x0005, 0x2a6a, 0x000a, 0x1bcd, 0x0003 },
	{ 0x2a5a, 0x000a, 0x33c3, 0x0003, 0x2ef1, 0x0005 },
};

// Writes the patterns and reads them back: 0 when all match; a
// mismatch or a macro time-out asks for another MII reset.
int write_verify_patterns(bcmgb_private* p) {
	// The block address is 0x0200, 0x2200, 0x4200 and 0x6200 for c = 0 to 3.
	for (uint16_t c = 0; c < 4; c++) {
		if (bcmgb_mdio_write(p, 0x17, static_cast<uint16_t>(c * 0x2000 | 0x200)) != 0 ||
		    bcmgb_mdio_write(p, 0x16, 2) != 0)
			return ERR(EBUSY, 4);
		for (uint16_t word : PATTERNS[c]) {
			if (bcmgb_mdio_write(p, 0x15, word) != 0)
				return ERR(EBUSY, 4);
		}
		if (bcmgb_mdio_write(p, 0x16, 0x202) != 0 || macro_wait(p) != 0)
			return ERR(EBUSY, 4);
	}
	// Reading starts only after all four blocks have been written, so a block disturbed by writing
	// a later one is noticed too.
	for (uint16_t c = 0; c < 4; c++) {
		if (bcmgb_mdio_write(p, 0x17, static_cast<uint16_t>(c * 0x2000 | 0x200)) != 0 ||
		    bcmgb_mdio_write(p, 0x16, 0x82) != 0 || macro_wait(p) != 0 || bcmgb_mdio_write(p, 0x16, 0x802) != 0 ||
		    macro_wait(p) != 0)
			return ERR(EBUSY, 4);
		for (unsigned int i = 0; i < 6; i += 2) {
			uint16_t low = 0, high = 0;
			if (bcmgb_mdio_read(p, 0x15, &low) != 0 || bcmgb_mdio_read(p, 0x15, &high) != 0)
				return ERR(EBUSY, 4);
			// Only the bits that the patterns use are compared; the upper bits of both words are
			// ignored.
			if ((low & 0x7fff) != PATTERNS[c][i] || (high & 0xf) != PATTERNS[c][i + 1]) {
				(void)bcmgb_mdio_write(p, 0x17, 0x000b);
				(void)bcmgb_mdio_write(p, 0x15, 0x4001);
				(void)bcmgb_mdio_write(p, 0x15, 0x4005);
				// The caller treats EIO and EBUSY alike: either one makes it reset the PHY and try
				// again.
				return ERR(EIO, 5);
			}
		}
	}
	return 0;
}

// Writes zeros over the same six words of each block that write_verify_patterns filled, using the
// same command sequence.
int clear_patterns(bcmgb_private* p) {
	for (uint16_t c = 0; c < 4; c++) {
		if (bcmgb_mdio_write(p, 0x17, static_cast<uint16_t>(c * 0x2000 | 0x200)) != 0 ||
		    bcmgb_mdio_write(p, 0x16, 2) != 0)
			return ERR(EBUSY, 6);
		for (unsigned int i = 0; i < 6; i++) {
			if (bcmgb_mdio_write(p, 0x15, 0) != 0)
				return ERR(EBUSY, 6);
		}
		if (bcmgb_mdio_write(p, 0x16, 0x202) != 0 || macro_wait(p) != 0)
			return ERR(EBUSY, 6);
	}
	return 0;
}

// Register 9 is saved once, before the first attempt: an attempt after a
// mismatch would otherwise save the test value of the one before it.
int test_pattern_reset(bcmgb_private* p) {
	// reset asks for an MII reset at the start of an attempt. It is set for the first attempt and
	// after a failed verification, but not after a failed set-up access, which is simply retried.
	bool reset = true, saved = false;
	uint16_t saved9 = 0;
	for (unsigned int attempt = 0; attempt < 10; attempt++) {
		if (reset) {
			int rc = mii_reset(p);
			if (rc != 0)
				return rc;
		}
		reset = false;
		uint16_t value = 0;
		// The 0x3000 bits set here stay on through the test and are cleared at the very end.
		// Writing 0x0140 to the control register selects 1000 Mb/s full duplex without
		// auto-negotiation.
		if (bcmgb_mdio_read(p, 0x10, &value) != 0 || bcmgb_mdio_write(p, 0x10, value | 0x3000) != 0 ||
		    bcmgb_mdio_write(p, 0, 0x0140) != 0)
			continue;
		if (!saved) {
			if (bcmgb_mdio_read(p, 9, &saved9) != 0)
				continue;
			saved = true;
		}
		// In register 9, 0x1800 forces the 1000BASE-T master role by hand; the saved value is
		// written back after the test.
		if (bcmgb_mdio_write(p, 9, 0x1800) != 0 || bcmgb_aux_write(p, 0, 0x0c00) != 0 ||
		    bcmgb_dsp_write(p, 0x8005, 0x0800) != 0)
			continue;
		int rc = write_verify_patterns(p);
		if (rc == 0)
			break;
		reset = true;
	}
	int rc = clear_patterns(p);
	if (rc != 0)
		return rc;
	// Takes back the test set-up: the DSP register, the block address, the macro control, the aux
	// control and register 9.
	if (bcmgb_dsp_write(p, 0x8005, 0) != 0 || bcmgb_mdio_write(p, 0x17, 0x8200) != 0 ||
	    bcmgb_mdio_write(p, 0x16, 0) != 0 || bcmgb_aux_write(p, 0, 0x0400) != 0 ||
	    bcmgb_mdio_write(p, 9, saved9) != 0)
		return ERR(EBUSY, 7);
	uint16_t value = 0;
	if (bcmgb_mdio_read(p, 0x10, &value) != 0 || bcmgb_mdio_write(p, 0x10, value & ~0x3000u) != 0)
		return ERR(EBUSY, 7);
	return 0;
}

// Spreads the fields of the OTP word over six DSP registers. A zero word, which is also what
// bcmgb_read_otp returns on failure, means that nothing is written.
int otp_fix(bcmgb_private* p) {
	uint32_t w = p->phy_otp;
	if (!w)
		return 0;
	// Here and in dsp_fixes each group of DSP writes sits between aux writes of 0x0c00 and 0x0400,
	// which differ only in bit 0x0800. A new DSP write belongs between the two.
	int rc = bcmgb_aux_write(p, 0, 0x0c00);
	if (rc == 0)
		rc = bcmgb_dsp_write(p, 0x0001, static_cast<uint16_t>(((w >> 1) & 0x70) | 7));
	if (rc == 0)
		rc = bcmgb_dsp_write(p, 0x001f, static_cast<uint16_t>((w >> 1) & 0x380));
	if (rc == 0)
		rc = bcmgb_dsp_write(p, 0x601f, static_cast<uint16_t>(((w >> 11) & 1) | 2));
	if (rc == 0)
		rc = bcmgb_dsp_write(p, 0x0f75, static_cast<uint16_t>(w >> 24));
	if (rc == 0)
		rc = bcmgb_dsp_write(p, 0x0f96, static_cast<uint16_t>((w >> 8) & 0xf0));
	// For w = 0x12345678 this writes 0x14 | 0x0400 = 0x0414; the writes before it send 0x37,
	// 0x300, 0x2, 0x12 and 0x50.
	if (rc == 0)
		rc = bcmgb_dsp_write(p, 0x0f97, static_cast<uint16_t>(((w >> 16) & 0x1c) | ((w >> 11) & 0x1c00)));
	if (rc == 0)
		rc = bcmgb_aux_write(p, 0, 0x0400);
	return rc;
}

// Applies the register fixes selected by the flags, each group only if the ones before it
// succeeded. Fix C takes precedence over fix A; bcmgb_family_phy_flags sets at most one of them.
int dsp_fixes(bcmgb_private* p) {
	int rc = 0;
	uint32_t f = p->phy_flags;
	if (f & BCMGB_PHY_DSP_FIX_B) {
		rc = bcmgb_aux_write(p, 0, 0x0c00);
		if (rc == 0)
			rc = bcmgb_dsp_write(p, 0x201f, 0x2aaa);
		if (rc == 0)
			rc = bcmgb_dsp_write(p, 0x000a, 0x0323);
		if (rc == 0)
			rc = bcmgb_aux_write(p, 0, 0x0400);
	}
	if (rc == 0 && (f & BCMGB_PHY_REG_1C_FIX)) {
		rc = bcmgb_mdio_write(p, 0x1c, 0x8d68);
		if (rc == 0)
			rc = bcmgb_mdio_write(p, 0x1c, 0x8d68);
	}
	if (rc == 0 && (f & BCMGB_PHY_DSP_FIX_C)) {
		rc = bcmgb_aux_write(p, 0, 0x0c00);
		if (rc == 0)
			rc = bcmgb_dsp_write(p, 0x000a, 0x310b);
		if (rc == 0)
			rc = bcmgb_dsp_write(p, 0x201f, 0x9506);
		if (rc == 0)
			rc = bcmgb_dsp_write(p, 0x401f, 0x14e2);
		if (rc == 0)
			rc = bcmgb_aux_write(p, 0, 0x0400);
	} else if (rc == 0 && (f & BCMGB_PHY_DSP_FIX_A)) {
		rc = bcmgb_aux_write(p, 0, 0x0c00);
		if (rc == 0)
			rc = bcmgb_mdio_write(p, 0x17, 0x000a);
		// The trim variant differs from the plain one in bit 0x1000 of the data word and in the
		// extra write to register 0x1e.
		if (rc == 0 && (f & BCMGB_PHY_DSP_FIX_A_TRIM)) {
			rc = bcmgb_mdio_write(p, 0x15, 0x110b);
			if (rc == 0)
				rc = bcmgb_mdio_write(p, 0x1e, 0x14);
		} else if (rc == 0) {
			rc = bcmgb_mdio_write(p, 0x15, 0x010b);
		}
		if (rc == 0)
			rc = bcmgb_aux_write(p, 0, 0x0400);
	}
	return rc;
}

// Automatic MDI crossover and speed fallback of the newer copper PHYs.
int crossover_and_fallback(bcmgb_private* p) {
	// Chips without the GEN1 flag and SerDes PHYs have nothing to set up here, which counts as
	// success.
	if (!bcmgb_flag(p, BCMGB_FLAG_GEN1) || !copper(p))
		return 0;
	uint16_t value = 0;
	int rc = 0;
	// Fast Ethernet PHYs cannot take the aux path below, since bcmgb_mdio_write drops their writes
	// to register 0x18. Bit 0x80 of register 0x1f is set around the change to register 0x10, and
	// the old value is put back afterwards.
	if (p->phy_flags & BCMGB_PHY_FAST_ETHERNET) {
		uint16_t saved = 0;
		rc = bcmgb_mdio_read(p, 0x1f, &saved);
		if (rc == 0)
			rc = bcmgb_mdio_write(p, 0x1f, saved | 0x80);
		if (rc == 0)
			rc = bcmgb_mdio_read(p, 0x10, &value);
		if (rc == 0)
			rc = bcmgb_mdio_write(p, 0x10, value | 0x4000);
		if (rc == 0)
			rc = bcmgb_mdio_write(p, 0x1f, saved);
	} else {
		rc = bcmgb_aux_read(p, 7, &value);
		if (rc == 0)
			rc = bcmgb_aux_write(p, 7, value | 0x200);
	}
	// Register 7 is read again so that the 0x200 bit set just above is kept.
	if (rc == 0 && !(p->phy_flags & BCMGB_PHY_NO_FALLBACK)) {
		rc = bcmgb_aux_read(p, 7, &value);
		if (rc == 0)
			rc = bcmgb_aux_write(p, 7, value | 0x10);
	}
	return rc;
}

} // namespace

int bcmgb_mdio_read(bcmgb_private* p, uint32_t reg, uint16_t* value) { return mdio(p, reg, MDIO_READ, value); }

// Writes to registers 9 and 0x18 are dropped on Fast Ethernet PHYs yet report success, so shared
// sequences need no special case for them.
int bcmgb_mdio_write(bcmgb_private* p, uint32_t reg, uint16_t value) {
	if ((p->phy_flags & BCMGB_PHY_FAST_ETHERNET) && (reg == 9 || reg == 0x18))
		return 0;
	return mdio(p, reg, MDIO_WRITE | value, nullptr);
}

// The shadow number occupies the low bits, and shadow 7 also needs 0x8000 to accept a write: value
// 0x210 for shadow 7 goes out as 0x8217.
int bcmgb_aux_write(bcmgb_private* p, uint16_t shadow, uint16_t value) {
	return bcmgb_mdio_write(p, 0x18, static_cast<uint16_t>(value | shadow | (shadow == 7 ? 0x8000 : 0)));
}

// First selects the shadow, 0x7007 for shadow 7, then reads it back through the same register. No
// other write to 0x18 may come between the two.
int bcmgb_aux_read(bcmgb_private* p, uint16_t shadow, uint16_t* value) {
	int rc = bcmgb_mdio_write(p, 0x18, static_cast<uint16_t>(shadow << 12 | 7));
	if (rc == 0)
		rc = bcmgb_mdio_read(p, 0x18, value);
	return rc;
}

// Register 0x17 takes the address and 0x15 the data, so the two writes must stay together and in
// this order.
int bcmgb_dsp_write(bcmgb_private* p, uint16_t address, uint16_t value) {
	int rc = bcmgb_mdio_write(p, 0x17, address);
	if (rc == 0)
		rc = bcmgb_mdio_write(p, 0x15, value);
	return rc;
}

// The order of the steps matters: 0x8006 is written twice with different values. The final delay
// runs even when a step failed.
int bcmgb_dsp_init(bcmgb_private* p) {
	static constexpr uint16_t steps[][2] = {
		{ 0x0012, 0x1804 }, { 0x0013, 0x1204 }, { 0x8006, 0x0132 }, { 0x8006, 0x0232 }, { 0x201f, 0x0a20 },
	};
	int rc = bcmgb_aux_write(p, 0, 0x4c20);
	for (const auto& step : steps) {
		if (rc == 0)
			rc = bcmgb_dsp_write(p, step[0], step[1]);
	}
	timer_delay_us(40);
	return rc;
}

// Reads two OTP words and joins the low half of the first with the high half of the second:
// 0x1111abcd and 0x5678eeee give 0xabcd5678. A time-out gives 0, which otp_fix takes as nothing to
// apply.
uint32_t bcmgb_read_otp(bcmgb_private* p) {
	bcmgb_write_reg(p, 0x7500, 1);
	if (otp_command(p, 8) != 0)
		return 0;
	bcmgb_write_reg(p, 0x750c, 0xa0);
	if (otp_command(p, 0) != 0)
		return 0;
	uint32_t high = bcmgb_read_reg(p, 0x7514);
	bcmgb_write_reg(p, 0x750c, 0x80);
	if (otp_command(p, 0) != 0)
		return 0;
	uint32_t low = bcmgb_read_reg(p, 0x7514) >> 16;
	return high << 16 | (low & 0xffff);
}

// Only adds flags. It reads the SerDes flags, so those must be set beforehand, and it sets the
// Fast Ethernet flag before the conditions that depend on it.
void bcmgb_family_phy_flags(bcmgb_private* p) {
	uint32_t asic = bcmgb_asic_rev(p);
	uint16_t device = p->pci->device_id;
	if (asic == 0x07 && !(p->phy_flags & BCMGB_PHY_TBI_SERDES))
		p->phy_flags |= BCMGB_PHY_INTERRUPT;
	if (asic == BCMGB_ASIC_5700_BX)
		p->phy_flags |= BCMGB_PHY_FAST_ETHERNET;
	if (asic == 0x07 || (asic == 0x03 && p->chip_id != 0x3000 && p->chip_id != 0x3001) ||
	    (p->phy_flags & (BCMGB_PHY_TBI_SERDES | BCMGB_PHY_MII_SERDES | BCMGB_PHY_FAST_ETHERNET)))
		p->phy_flags |= BCMGB_PHY_NO_FALLBACK;
	if (bcmgb_flag(p, BCMGB_FLAG_GEN1) && !(p->phy_flags & BCMGB_PHY_FAST_ETHERNET) && asic != 0x5785 &&
	    asic != 0x57780 && !bcmgb_flag(p, BCMGB_FLAG_GEN4)) {
		// These four revisions take fix A, except for two devices that take neither A nor C;
		// device 0x1673 adds the trim variant. The other chips that get this far take fix C.
		if (one_of(asic, { 0x5761, 0x5784, 0x0a, 0x0b })) {
			if (device != 0x1674 && device != 0x165a) {
				p->phy_flags |= BCMGB_PHY_DSP_FIX_A;
				if (device == 0x1673)
					p->phy_flags |= BCMGB_PHY_DSP_FIX_A_TRIM;
			}
		} else {
			p->phy_flags |= BCMGB_PHY_DSP_FIX_C;
		}
	}
	if (bcmgb_rev_group(p) == 0x10 || bcmgb_rev_group(p) == 0x20)
		p->phy_flags |= BCMGB_PHY_DSP_FIX_B;
	if (p->chip_id == 0x2000)
		p->phy_flags |= BCMGB_PHY_REG_1C_FIX;
}

// Bit 0x80 is pause and 0x100 asymmetric pause. Receive-only offers both, because a partner that
// offers only the asymmetric bit then resolves to receive on this side.
uint32_t bcmgb_1000x_pause(uint8_t flow_control) {
	switch (flow_control) {
	case BCMGB_FLOW_TX | BCMGB_FLOW_RX:
		return 0x80;
	case BCMGB_FLOW_TX:
		return 0x100;
	case BCMGB_FLOW_RX:
		return 0x180;
	default:
		return 0;
	}
}

// Translates a 1000BASE-X word into advertising flags and ignores other bits: 0x1a0 becomes full
// duplex, pause and asymmetric pause.
uint32_t bcmgb_1000x_to_advertising(uint32_t word) {
	uint32_t mask = 0;
	if (word & 0x20)
		mask |= BCMGB_ADV_1000_FULL;
	if (word & 0x40)
		mask |= BCMGB_ADV_1000_HALF;
	if (word & 0x80)
		mask |= BCMGB_ADV_PAUSE;
	if (word & 0x100)
		mask |= BCMGB_ADV_ASYM_PAUSE;
	return mask;
}

int bcmgb_write_advertisement(bcmgb_private* p, uint32_t m, uint8_t f) {
	// The 1 is the IEEE 802.3 selector. All four 10/100 modes with flow control both ways give
	// 0x5e1.
	uint16_t reg4 = 1;
	if (m & BCMGB_ADV_10_HALF)
		reg4 |= 0x20;
	if (m & BCMGB_ADV_10_FULL)
		reg4 |= 0x40;
	if (m & BCMGB_ADV_100_HALF)
		reg4 |= 0x80;
	if (m & BCMGB_ADV_100_FULL)
		reg4 |= 0x100;
	if (f == (BCMGB_FLOW_TX | BCMGB_FLOW_RX))
		reg4 |= 0x400;
	else if (f == BCMGB_FLOW_TX)
		reg4 |= 0x800;
	else if (f == BCMGB_FLOW_RX)
		reg4 |= 0xc00;
	int rc = bcmgb_mdio_write(p, 4, reg4);
	if (rc != 0 || (p->phy_flags & BCMGB_PHY_10_100_ONLY))
		return rc;
	uint16_t reg9 = 0;
	if (m & BCMGB_ADV_1000_HALF)
		reg9 |= 0x100;
	if (m & BCMGB_ADV_1000_FULL)
		reg9 |= 0x200;
	// These two chip ids are additionally forced into the master role, with the same bits that the
	// pattern test uses.
	if (p->chip_id == 0x0000 || p->chip_id == 0x0100)
		reg9 |= 0x1800;
	return bcmgb_mdio_write(p, 9, reg9);
}

// True when the registers hold at least the wanted speed bits. Extra bits and the pause bits are
// not compared, and a failed read counts as not advertised, which makes the caller write the
// registers again.
bool bcmgb_advertises_all(bcmgb_private* p, uint32_t m) {
	uint16_t want4 = 0, reg4 = 0;
	if (m & BCMGB_ADV_10_HALF)
		want4 |= 0x20;
	if (m & BCMGB_ADV_10_FULL)
		want4 |= 0x40;
	if (m & BCMGB_ADV_100_HALF)
		want4 |= 0x80;
	if (m & BCMGB_ADV_100_FULL)
		want4 |= 0x100;
	if (bcmgb_mdio_read(p, 4, &reg4) != 0 || (reg4 & want4) != want4)
		return false;
	if (p->phy_flags & BCMGB_PHY_10_100_ONLY)
		return true;
	uint16_t want9 = 0, reg9 = 0;
	if (m & BCMGB_ADV_1000_HALF)
		want9 |= 0x100;
	if (m & BCMGB_ADV_1000_FULL)
		want9 |= 0x200;
	return bcmgb_mdio_read(p, 9, &reg9) == 0 && (reg9 & want9) == want9;
}

namespace {

// Annex 28B on a pause bit and an asymmetric-pause bit.
uint8_t resolve(uint32_t local, uint32_t remote, uint32_t pause, uint32_t asym) {
	// Symmetric pause wins when both sides offer it. Otherwise both must offer the asymmetric bit,
	// and the side that also offers pause is the one that receives: local 0xc00 with remote 0x800
	// gives receive only.
	if ((local & pause) && (remote & pause))
		return BCMGB_FLOW_TX | BCMGB_FLOW_RX;
	if ((local & asym) && (remote & asym)) {
		if (local & pause)
			return BCMGB_FLOW_RX;
		if (remote & pause)
			return BCMGB_FLOW_TX;
	}
	return 0;
}

} // namespace

// local and remote are raw register words, in the layout of register 4 for copper and of the
// 1000BASE-X word otherwise. Without pause auto-negotiation the configured setting is used
// unchanged.
void bcmgb_apply_flow_control(bcmgb_private* p, uint32_t local, uint32_t remote) {
	uint8_t flow = p->link.flow_control;
	if (bcmgb_flag(p, BCMGB_FLAG_PAUSE_AUTONEG)) {
		flow = copper(p) ? resolve(local, remote, 0x400, 0x800) : resolve(local, remote, 0x80, 0x100);
	}
	p->link.active_flow_control = flow;
	uint32_t rx_mode = (p->rx_mode & ~0x4u) | ((flow & BCMGB_FLOW_RX) ? 0x4 : 0);
	// The registers are written only on a change, so the copies in p must follow every write to
	// them.
	if (rx_mode != p->rx_mode) {
		p->rx_mode = rx_mode;
		bcmgb_write_reg(p, 0x468, rx_mode);
	}
	uint32_t tx_mode = (p->tx_mode & ~0x10u) | ((flow & BCMGB_FLOW_TX) ? 0x10 : 0);
	if (tx_mode != p->tx_mode) {
		p->tx_mode = tx_mode;
		bcmgb_write_reg_wait(p, 0x45c, tx_mode, 0);
	}
}

int bcmgb_phy_probe(bcmgb_private* p) {
	p->link.flow_control = BCMGB_FLOW_TX | BCMGB_FLOW_RX;
	bcmgb_set_flag(p, BCMGB_FLAG_PAUSE_AUTONEG);
	// When firmware owns the PHY, its id registers are not read and it is not reset; the id then
	// comes from p->phy_id or the subsystem table.
	bool firmware_owns = bcmgb_flag(p, BCMGB_FLAG_MGMT_FIRMWARE) || bcmgb_flag(p, BCMGB_FLAG_MGMT_PROCESSOR);
	bool found = false;
	if (!firmware_owns) {
		uint16_t r2 = 0, r3 = 0;
		if (bcmgb_mdio_read(p, 2, &r2) == 0 && bcmgb_mdio_read(p, 3, &r3) == 0) {
			// Packs both id registers into one word: r2 = 0x0020 and r3 = 0x6053 give 0x8000 |
			// 0x60000000 | 0x53 = 0x60008053.
			uint32_t id = (uint32_t{ r2 } << 10 & 0x3fffc00) | (uint32_t{ r3 } << 16 & 0xfc000000) | (r3 & 0x3ffu);
			if (known_phy(id)) {
				found = true;
				p->phy_id = id;
				if ((id & ~0xfu) == TBI_PHY_ID)
					p->phy_flags |= BCMGB_PHY_TBI_SERDES;
				else
					p->phy_flags &= ~BCMGB_PHY_TBI_SERDES;
			}
		}
	}
	// An id that is already in p->phy_id is kept; 0xffffffff means there is none.
	if (!found && p->phy_id == 0xffffffff) {
		const subsystem_phy* entry = nullptr;
		for (const auto& e : SUBSYSTEM_PHYS) {
			if (e.vendor == p->subsystem_vendor && e.device == p->subsystem_device)
				entry = &e;
		}
		if (!entry)
			return ERR(ENODEV, 8);
		p->phy_id = entry->phy_id;
		if (entry->phy_id == 0 || entry->phy_id == TBI_PHY_ID)
			p->phy_flags |= BCMGB_PHY_TBI_SERDES;
	}

	// Built only now because copper() needs the final SerDes flag.
	uint32_t adv = BCMGB_ADV_PAUSE | BCMGB_ADV_AUTONEG;
	if (!(p->phy_flags & BCMGB_PHY_10_100_ONLY))
		adv |= BCMGB_ADV_1000_HALF | BCMGB_ADV_1000_FULL;
	adv |= copper(p) ? BCMGB_ADV_TP | 0xf : BCMGB_ADV_FIBRE;
	p->link.advertising = adv;
	p->link.speed = BCMGB_SPEED_UNKNOWN;
	p->link.duplex = BCMGB_DUPLEX_UNKNOWN;
	p->link.autoneg = 1;
	p->link.active_flow_control = 0;
	p->link.active_duplex = BCMGB_DUPLEX_UNKNOWN;
	p->link.active_speed = BCMGB_SPEED_UNKNOWN;

	if (copper(p) && !firmware_owns) {
		uint16_t status = 0;
		int rc = read_status(p, &status);
		if (rc != 0)
			return rc;
		// A link that is already up is left alone, since a reset would drop it.
		if (!(status & BMSR_LINK)) {
			rc = bcmgb_phy_reset(p);
			if (rc != 0)
				return rc;
			uint16_t aux = 0;
			rc = bcmgb_aux_read(p, 7, &aux);
			if (rc == 0)
				rc = bcmgb_aux_write(p, 7, aux | 0x10);
			// Auto-negotiation is enabled and restarted (0x1200) only when the PHY does not
			// already offer the wanted speeds.
			if (rc == 0 && !bcmgb_advertises_all(p, adv & 0x3f)) {
				rc = bcmgb_write_advertisement(p, adv, p->link.flow_control);
				if (rc == 0)
					rc = bcmgb_mdio_write(p, 0, 0x1200);
			}
			if (rc != 0)
				return rc;
		}
	}
	if ((p->phy_id & ~0xfu) == 0x60008050) {
		int rc = bcmgb_dsp_init(p);
		if (rc == 0)
			rc = bcmgb_dsp_init(p);
		return rc;
	}
	return 0;
}

int bcmgb_phy_reset(bcmgb_private* p) {
	uint32_t asic = bcmgb_asic_rev(p);
	if (asic == BCMGB_ASIC_5700_BX) {
		bcmgb_write_reg(p, 0x6804, bcmgb_read_reg(p, 0x6804) & ~0x200000u);
		timer_delay_us(40);
	}
	uint16_t status = 0;
	// Also proves that the PHY answers; if it does not, the link state stays untouched.
	if (read_status(p, &status) != 0)
		return ERR(EBUSY, 9);
	net_device_link_down(p->netdev);

	int rc = 0;
	// These revisions get their MII reset inside the pattern test and skip the OTP and DSP fixes
	// below.
	if (asic == 0x01 || asic == 0x02 || asic == 0x03) {
		rc = test_pattern_reset(p);
		if (rc != 0)
			return rc;
		return crossover_and_fallback(p);
	}
	bool otp_chip = asic == 0x5784 && bcmgb_rev_group(p) != 0x57840;
	uint32_t saved = 0;
	if (otp_chip) {
		saved = bcmgb_read_reg(p, 0x3600);
		// Bit 0x10000 is held clear across the reset and the DSP write that follows it.
		bcmgb_write_reg(p, 0x3600, saved & ~0x10000u);
	}
	rc = mii_reset(p);
	if (rc != 0)
		return rc;
	if (otp_chip) {
		rc = bcmgb_dsp_write(p, 0x0f08, 0x0201);
		// Restored before rc is examined, so a failed DSP write leaves the register as it was
		// found.
		bcmgb_write_reg(p, 0x3600, saved);
		if (rc != 0)
			return rc;
	}
	if (bcmgb_rev_group(p) == 0x57840 || bcmgb_rev_group(p) == 0x57610) {
		uint32_t v = bcmgb_read_reg(p, 0x360c);
		// The field is cleared only when it holds exactly 0x11; other values are left alone.
		if ((v & 0x1f0000) == 0x110000) {
			timer_delay_us(40);
			bcmgb_write_reg(p, 0x360c, v & ~0x1f0000u);
		}
	}
	if (bcmgb_flag(p, BCMGB_FLAG_GEN5) && (p->phy_flags & BCMGB_PHY_MII_SERDES))
		return 0;
	rc = otp_fix(p);
	if (rc == 0)
		rc = dsp_fixes(p);
	if (rc == 0 && (p->phy_id & ~0xfu) == 0x60008050)
		rc = bcmgb_aux_write(p, 0, 0x4c20);
	if (rc == 0 && asic == BCMGB_ASIC_5700_BX)
		rc = bcmgb_mdio_write(p, 0x17, 0x12);
	if (rc != 0)
		return rc;
	return crossover_and_fallback(p);
}

} // namespace nimb
