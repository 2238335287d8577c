// The Falcon driver (see the header).  What the controller writes back is
// checked before use: received lengths against the buffer, receive events
// against the buffers posted, and a transmit event's index against the
// descriptors in flight; those are dropped and counted.  Frames still
// queued at close end with ECANCELED, not as sent.
#include "drivers/net/falcon/falcon.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pci_io.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace nimb {

FILE_NUMBER(FILENO_falcon);

namespace {

constexpr size_t PAGE = 4096;
constexpr uint64_t EMPTY = ~uint64_t{0};

enum : uint32_t {
	R_ADR = 0x000,
	R_INT_ENABLE = 0x010,
	R_INT_ADDRESS = 0x030,
	R_INT_ACK = 0x050,
	R_INT_ACK_READ = 0x070,
	R_INT_ACK_B0 = 0x090,
	R_SPI_COMMAND = 0x100,
	R_SPI_ADDRESS = 0x110,
	R_SPI_DATA = 0x120,
	R_SPI_CONFIG = 0x140,
	R_STRAPS = 0x200,
	R_GPIO = 0x210,
	R_GLOBAL_RESET = 0x220,
	R_CHIP = 0x300,
	R_EVQ_CONTROL = 0x420,
	R_RX_DOORBELL = 0x83c,
	R_TX_DOORBELL = 0xa1c,
	R_MDIO_WRITE = 0xc00,
	R_MDIO_READ = 0xc10,
	R_MDIO_COMMAND = 0xc20,
	R_MDIO_ADDRESS = 0xc30,
	R_MDIO_ID = 0xc40,
	R_MDIO_STATUS = 0xc50,
	R_MAC_SPEED = 0xc80,
	R_GMAC = 0xe00,
	R_XMAC = 0x1200,
};

struct revision_regs {
	uint32_t evq, tx_table, rx_table, evq_read, buffer_table;
};
constexpr revision_regs B0_REGS = { 0xf60000, 0xf50000, 0xf40000, 0xfa0000, 0x800000 };
constexpr revision_regs OLD_REGS = { 0x11a00, 0x11900, 0x11800, 0x11b00, 0x18000 };

falcon_private* priv_of(net_device* netdev) { return static_cast<falcon_private*>(netdev->priv); }
bool is_b0(const falcon_private* p) { return p->revision >= 2; }
const revision_regs& rr(const falcon_private* p) { return is_b0(p) ? B0_REGS : OLD_REGS; }

struct oword {
	uint32_t w[4];
};

void write_oword(falcon_private* p, uint32_t offset, const oword& v) {
	writel(v.w[0], p->regs + offset);
	writel(v.w[1], p->regs + offset + 4);
	writel(v.w[2], p->regs + offset + 8);
	mb();
	writel(v.w[3], p->regs + offset + 12);
	mb();
}

oword read_oword(falcon_private* p, uint32_t offset) {
	oword v;
	v.w[0] = readl(p->regs + offset);
	rmb();
	v.w[1] = readl(p->regs + offset + 4);
	v.w[2] = readl(p->regs + offset + 8);
	v.w[3] = readl(p->regs + offset + 12);
	return v;
}

void set_word0(falcon_private* p, uint32_t offset, uint32_t value) { write_oword(p, offset, { { value, 0, 0, 0 } }); }
uint32_t word0(falcon_private* p, uint32_t offset) { return read_oword(p, offset).w[0]; }
void or_word0(falcon_private* p, uint32_t offset, uint32_t bits) {
	oword v = read_oword(p, offset);
	v.w[0] |= bits;
	write_oword(p, offset, v);
}

void gmac_write(falcon_private* p, unsigned int n, uint32_t v) { set_word0(p, R_GMAC + 16 * n, v); }
void xmac_write(falcon_private* p, unsigned int n, uint32_t v) { set_word0(p, R_XMAC + 16 * n, v); }
uint32_t xmac_read(falcon_private* p, unsigned int n) { return word0(p, R_XMAC + 16 * n); }

uint64_t host_address(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// Polls `offset`'s word 0 until `bit` clears: `polls` times, `us` apart.
int wait_clear(falcon_private* p, uint32_t offset, uint32_t bit, unsigned int polls, unsigned int us, int rc) {
	for (unsigned int i = 0; i < polls; i++) {
		if (!(word0(p, offset) & bit))
			return 0;
		timer_delay_us(us);
	}
	return rc;
}

// ---- MDIO

int mdio_wait(falcon_private* p) {
	for (unsigned int i = 0; i < 1000; i++) {
		uint32_t status = word0(p, R_MDIO_STATUS);
		if (!(status & 1))
			return (status & 6) ? ERR(EIO, 1) : 0;
		timer_delay_us(10);
	}
	return ERR(ETIMEDOUT, 1);
}

void mdio_select(falcon_private* p, unsigned int device, unsigned int reg) {
	if (p->ten_g) {
		set_word0(p, R_MDIO_ADDRESS, reg);
		set_word0(p, R_MDIO_ID, p->phy_address << 11 | device << 6);
	} else {
		set_word0(p, R_MDIO_ID, p->phy_address << 11 | reg << 6);
	}
}

void mdio_abort(falcon_private* p) {
	set_word0(p, R_MDIO_COMMAND, 0x10);
	timer_delay_us(10);
}

// ---- SPI storage

void spi_device_setup(falcon_private* p, spi_eeprom* device, uint32_t size, uint32_t block, unsigned int address_len,
	bool munge) {
	device->nvs = { 0, size, block, spi_eeprom_read, spi_eeprom_write };
	device->bus = &p->spi;
	device->slave = 0;
	device->command_len = 8;
	device->address_len = address_len;
	device->munge_address = munge;
}

falcon_private* priv_of_bus(spi_master* bus) {
	return reinterpret_cast<falcon_private*>(reinterpret_cast<uint8_t*>(bus) - offsetof(falcon_private, spi));
}

// ---- PHYs

int mmd_reset(falcon_private* p, unsigned int mmd) {
	falcon_mdio_write(p, mmd, 0, 0x8000);
	for (unsigned int i = 0; i < 100; i++) {
		timer_delay_ms(10);
		int v = falcon_mdio_read(p, mmd, 0);
		if (v >= 0 && !(v & 0x8000))
			return 0;
	}
	return ERR(ETIMEDOUT, 2);
}

int mmd_check(falcon_private* p) {
	int present = falcon_mdio_read(p, 4, 5);
	if (present < 0 || (static_cast<uint32_t>(present) & p->mmd_mask) != p->mmd_mask)
		return ERR(EIO, 2);
	for (unsigned int mmd = 0; mmd < 32; mmd++) {
		if (!(p->mmd_mask & (1u << mmd)))
			continue;
		int v = falcon_mdio_read(p, mmd, 8);
		if (v < 0 || ((v >> 14) & 3) != 2)
			return ERR(EIO, 3);
	}
	return 0;
}

int phy_clause22(falcon_private* p) {
	(void)falcon_mdio_read(p, 0, 1);
	int status = falcon_mdio_read(p, 0, 1);
	int specific = falcon_mdio_read(p, 0, 0x11);
	if (status < 0 || specific < 0 || !(status & 4) || !(specific & 0x400)) {
		p->link = false;
		return ERR(EIO, 4);
	}
	int r4 = falcon_mdio_read(p, 0, 4), r9 = falcon_mdio_read(p, 0, 9);
	int r5 = falcon_mdio_read(p, 0, 5), r10 = falcon_mdio_read(p, 0, 10);
	if (r4 < 0 || r9 < 0 || r5 < 0 || r10 < 0)
		return ERR(EIO, 5);
	uint32_t common = (static_cast<uint32_t>(r4) | ((static_cast<uint32_t>(r9) << 8) & 0x30000)) &
			  (static_cast<uint32_t>(r5) | ((static_cast<uint32_t>(r10) << 6) & 0x30000));
	constexpr uint32_t order[] = { FALCON_LINK_1000FD, FALCON_LINK_1000HD, FALCON_LINK_100FD, FALCON_LINK_100T4,
		FALCON_LINK_100HD, FALCON_LINK_10FD };
	uint32_t speeds = FALCON_LINK_1000FD | FALCON_LINK_1000HD | FALCON_LINK_100FD | FALCON_LINK_100T4 |
			  FALCON_LINK_100HD | FALCON_LINK_10FD | FALCON_LINK_10HD;
	uint32_t best = FALCON_LINK_10HD;
	for (uint32_t s : order) {
		if (common & s) {
			best = s;
			break;
		}
	}
	p->link_mode = (common & ~speeds) | best;
	p->link = true;
	return 0;
}

int phy_init(falcon_private* p) {
	int rc;
	switch (p->phy_type) {
	case 1:
		p->link_mode = FALCON_LINK_10G;
		if ((rc = mmd_reset(p, 1)) != 0 || (rc = mmd_check(p)) != 0)
			return rc;
		falcon_mdio_write(p, 4, 0xc043, 0);
		falcon_mdio_write(p, 4, 0xc044, 0);
		falcon_mdio_write(p, 4, 0xc041, 0xc8c8);
		falcon_mdio_write(p, 4, 0xc042, 0xc8c8);
		falcon_mdio_write(p, 1, 0xc043, 0x1010);
		falcon_mdio_write(p, 1, 0xc044, 0x1010);
		falcon_mdio_write(p, 1, 0xc041, 0x6060);
		falcon_mdio_write(p, 1, 0xc042, 0x6060);
		{
			int v = falcon_mdio_read(p, 3, 0xc004);
			falcon_mdio_write(p, 3, 0xc004, static_cast<unsigned int>(v < 0 ? 0 : v) | 0x4000);
			for (unsigned int i = 0; i < 50; i++) {
				v = falcon_mdio_read(p, 3, 0xc004);
				if (v >= 0 && !(v & 0x4000))
					return 0;
				timer_delay_us(1);
			}
		}
		return ERR(ETIMEDOUT, 3);
	case 2:
		return phy_clause22(p);
	case 3:
		p->link_mode = FALCON_LINK_10G;
		for (unsigned int attempt = 0;; attempt++) {
			bool ready = true;
			for (unsigned int mmd = 0; mmd < 32 && ready; mmd++) {
				if (!(p->mmd_mask & (1u << mmd)))
					continue;
				int v = falcon_mdio_read(p, mmd, 0);
				ready = v >= 0 && !(v & 0x8000);
			}
			if (ready)
				break;
			if (attempt == 99)
				return ERR(ETIMEDOUT, 4);
			timer_delay_ms(10);
		}
		if ((rc = mmd_check(p)) != 0)
			return rc;
		falcon_mdio_write(p, 3, 0xd807, 8);
		timer_delay_ms(200);
		for (unsigned int i = 0; i < 10; i++) {
			int v = falcon_mdio_read(p, 3, 0xd000);
			if (v >= 0 && (v & 8))
				return 0;
			timer_delay_us(10);
		}
		return ERR(ETIMEDOUT, 5);
	case 4:
		p->link_mode = FALCON_LINK_10G;
		return mmd_reset(p, 4);
	case 5:
		p->link_mode = FALCON_LINK_10G;
		return 0;
	case 6: {
		p->link_mode = FALCON_LINK_10G;
		// Device 0x20 spills past the identity's device field into the
		// port field; it is written as the register layout makes it.
		if ((rc = mmd_reset(p, 0x20)) != 0)
			return rc;
		auto modify = [p](unsigned int reg, unsigned int clear, unsigned int set) {
			int v = falcon_mdio_read(p, 5, reg);
			falcon_mdio_write(p, 5, reg, (static_cast<unsigned int>(v < 0 ? 0 : v) & ~clear) | set);
		};
		modify(0xd000, 0, 0x800);
		modify(0xd025, 0x300, 0x200);
		modify(0xd02d, 0x300, 0x200);
		modify(0xd035, 0x300, 0x200);
		modify(0xd002, 0xc, 0x4);
		return 0;
	}
	default:
		return ERR(EINVAL, 1);
	}
}

// ---- MACs

void speed_register(falcon_private* p) {
	uint32_t code = 0;
	if (p->link_mode & 0xc0000)
		code = 3;
	else if (p->link_mode & 0x30000)
		code = 2;
	else if (p->link_mode & 0x380)
		code = 1;
	set_word0(p, R_MAC_SPEED, 0xffff0014 | code);
}

uint32_t mac_word(const uint8_t* b) { return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24; }

int gmac_init(falcon_private* p) {
	gmac_write(p, 0, 0x80000000);
	timer_delay_ms(1);
	gmac_write(p, 0, 0);
	timer_delay_ms(1);
	gmac_write(p, 8, 4);
	(void)phy_init(p);
	if (!p->link)
		return ERR(EAGAIN);
	bool fd = p->link_mode & FALCON_LINK_FD_MASK;
	bool gig = p->link_mode & FALCON_LINK_GIG_MASK;
	uint32_t flow = fd ? (p->link_mode >> 10) & 1 : 1;
	auto w = [p](unsigned int n, uint32_t v) {
		gmac_write(p, n, v);
		timer_delay_us(10);
	};
	w(0, 0x25 | flow << 4);
	w(1, 0x7004 | (fd ? 1 : 0) | (gig ? 2u : 1u) << 8);
	w(4, 0x5f0);
	w(0x12, 0x1f00);
	w(0x13, 0x12ffff);
	w(0x14, 0x3f000a);
	w(0x15, 0x1c0008);
	w(0x16, 0x1000);
	uint32_t hd = fd ? 0 : 1;
	w(0x17, (word0(p, 0xf70) & ~(1u << 22 | 1u << 19 | 1u << 18 | 1u << 12)) | (gig ? 1u : 0u) << 19 | hd << 22 |
			hd << 18);
	w(0x10, mac_word(p->mac + 2));
	w(0x11, static_cast<uint32_t>(p->mac[1]) << 24 | p->mac[0] << 16);
	speed_register(p);
	timer_delay_us(10);
	return 0;
}

int xmac_core_reset(falcon_private* p) {
	if (!p->asic)
		return 0;
	xmac_write(p, 0x10, 1);
	int rc = wait_clear(p, R_XMAC + 16 * 0x10, 1, 1000, 10, ERR(ETIMEDOUT, 6));
	if (rc != 0)
		return rc;
	xmac_write(p, 0x11, xmac_read(p, 0x11) & 0xffff00ff);
	xmac_write(p, 0x12, 0xeeee5555);
	return 0;
}

int xmac_init(falcon_private* p) {
	if (is_b0(p))
		(void)xmac_read(p, 5);
	int rc = phy_init(p);
	if (rc != 0)
		return rc;
	if ((rc = xmac_core_reset(p)) != 0)
		return rc;
	timer_delay_ms(100);
	xmac_write(p, 2, 1);
	if ((rc = wait_clear(p, R_XMAC + 16 * 2, 1, 1000, 10, ERR(ETIMEDOUT, 7))) != 0)
		return rc;
	xmac_write(p, 2, 0xc40);
	xmac_write(p, 3, 0x30526);
	xmac_write(p, 4, 0x02000802);
	xmac_write(p, 0xe, 0x5f0);
	xmac_write(p, 0xd, 0x85f00000);
	xmac_write(p, 7, 0xfffe0000);
	xmac_write(p, 0, mac_word(p->mac));
	xmac_write(p, 1, p->mac[4] | p->mac[5] << 8);
	speed_register(p);
	for (unsigned int attempt = 0; attempt < 50; attempt++) {
		if (attempt % 5 == 0)
			printf(".");
		bool link = true;
		for (unsigned int mmd = 0; mmd < 32 && link; mmd++) {
			if (!(p->mmd_mask & (1u << mmd)))
				continue;
			(void)falcon_mdio_read(p, mmd, 1);
			int v = falcon_mdio_read(p, mmd, 1);
			link = v >= 0 && (v & 4);
		}
		if (link && p->asic) {
			uint32_t status = xmac_read(p, 0x16);
			link = (status & 0xf0000) == 0xf0000 && (status & 0x100000);
			if (link)
				xmac_write(p, 0x16, status | 0xf0ff);
		}
		if (p->mmd_mask & (1u << 4)) {
			int v = falcon_mdio_read(p, 4, 0x18);
			link = v >= 0 && (v & 0x1000);
		}
		if (!link) {
			(void)xmac_core_reset(p);
			p->link = false;
		} else if (!is_b0(p)) {
			p->link = true;
			return 0;
		} else {
			(void)xmac_read(p, 0xf);
			if (!(xmac_read(p, 0xf) & 3)) {
				(void)xmac_read(p, 0xf);
				(void)xmac_read(p, 5);
				p->link = true;
				return 0;
			}
		}
		timer_delay_ms(100);
	}
	return ERR(ETIMEDOUT, 8);
}

int mac_init(falcon_private* p) { return p->ten_g ? xmac_init(p) : gmac_init(p); }

// ---- board

// The GPIO lines of the I2C bus: each is driven low by its own bit and
// released (pulled high) by clearing it.
falcon_private* priv_of_basher(bitbash_device* basher) {
	return reinterpret_cast<falcon_private*>(reinterpret_cast<uint8_t*>(basher) -
						 offsetof(falcon_private, i2c.basher));
}

void i2c_line_write(bitbash_device* basher, unsigned int line, uint32_t value) {
	falcon_private* p = priv_of_basher(basher);
	uint32_t drive = line == I2C_BIT_SCL ? 1u << 24 : 1u << 27;
	uint32_t gpio = word0(p, R_GPIO);
	set_word0(p, R_GPIO, value ? gpio & ~drive : gpio | drive);
}

int i2c_line_read(bitbash_device* basher, unsigned int line) {
	falcon_private* p = priv_of_basher(basher);
	return (word0(p, R_GPIO) & (line == I2C_BIT_SCL ? 1u << 8 : 1u << 11)) != 0;
}

constinit const bitbash_operations i2c_lines = { nullptr, nullptr, i2c_line_write, i2c_line_read };

// The board's power control on its I2C bus: a monitor at 0x4e and an I/O
// expander at 0x74 (input port 1 at register 1, output port 0 at register
// 2, configuration registers 6 and 7).
constexpr i2c_target board_monitor = { 0x4e, 1, 1 };
constexpr i2c_target board_expander = { 0x74, 1, 1 };

int i2c_put(falcon_private* p, const i2c_target& target, unsigned int reg, uint8_t value) {
	return p->i2c.i2c.write(&p->i2c.i2c, &target, reg, &value, 1);
}

int i2c_get(falcon_private* p, const i2c_target& target, unsigned int reg, uint8_t* value) {
	return p->i2c.i2c.read(&p->i2c.i2c, &target, reg, value, 1);
}

int board1_power_up(falcon_private* p) {
	set_word0(p, 0x1300, 0x3136);
	timer_delay_us(10);
	uint8_t value = 0;
	int rc = i2c_put(p, board_monitor, 0x0b, 0x5a);
	if (rc == 0)
		rc = i2c_get(p, board_monitor, 5, &value);
	if (rc == 0 && value != 0x5a)
		rc = ERR(EIO, 9);
	if (rc == 0)
		rc = i2c_get(p, board_monitor, 2, &value);
	if (rc == 0)
		rc = i2c_put(p, board_expander, 6, 0x00);
	if (rc == 0)
		rc = i2c_put(p, board_expander, 7, 0xef);
	if (rc == 0)
		rc = i2c_put(p, board_expander, 2, 0xff);
	if (rc == 0) {
		timer_delay_ms(1000);
		rc = ERR(ETIMEDOUT, 14);
		for (unsigned int i = 0; i < 20; i++) {
			int io = i2c_put(p, board_expander, 2, 0xa1);
			timer_delay_ms(10);
			if (io == 0)
				io = i2c_put(p, board_expander, 2, 0xa0);
			timer_delay_ms(1000);
			if (io == 0)
				io = i2c_get(p, board_expander, 1, &value);
			if (io != 0) {
				rc = io;
				break;
			}
			if (value & 1) {
				rc = 0;
				break;
			}
		}
	}
	if (rc != 0) {
		(void)i2c_put(p, board_expander, 2, 0xff);
		(void)i2c_put(p, board_expander, 7, 0xff);
	}
	return rc;
}

void board1_power_down(falcon_private* p) {
	uint8_t value = 0;
	(void)i2c_put(p, board_expander, 2, 0xff);
	(void)i2c_put(p, board_expander, 7, 0xff);
	(void)i2c_put(p, board_expander, 6, 0xff);
	(void)i2c_get(p, board_monitor, 2, &value);
}

int board_init(falcon_private* p) {
	switch (p->board_type) {
	case 2:
	case 3:
		return 0;
	case 1:
		return board1_power_up(p);
	default:
		return ERR(EINVAL, 2);
	}
}

void board_fini(falcon_private* p) {
	if (p->board_type == 1)
		board1_power_down(p);
}

// ---- reset

int falcon_reset(falcon_private* p) {
	write_oword(p, R_GLOBAL_RESET, { { 0xf, 0x26020000, 0, 0 } });
	timer_delay_ms(50);
	if (word0(p, R_GLOBAL_RESET) & 1)
		return ERR(ETIMEDOUT, 9);
	if (is_b0(p)) {
		write_oword(p, R_ADR, { { 0, 0x00010000, 0x00020000, 0x00030000 } });
		// The tables are cleared in bursts with a short pause between.
		for (uint32_t offset = 0xf00000; offset <= 0xfb07f0; offset += 16) {
			write_oword(p, offset, { { 0, 0, 0, 0 } });
			if ((offset & 0x3fff0) == 0)
				timer_delay_us(1);
		}
		for (uint32_t offset = 0x2800000; offset <= 0x2fffff8; offset += 8) {
			writel(0, p->regs + offset);
			writel(0, p->regs + offset + 4);
			if ((offset & 0x3fff8) == 0)
				timer_delay_us(1);
		}
		mb();
	}
	return 0;
}

// ---- rings

uint64_t* ring_create(falcon_private* p, unsigned int* index, uint8_t fill) {
	auto* ring = static_cast<uint64_t*>(heap_alloc_block(PAGE, PAGE, 0));
	if (!ring)
		return nullptr;
	memset(ring, fill, PAGE);
	*index = p->buffer_index++;
	uint64_t address = host_address(ring);
	uint32_t entry = rr(p).buffer_table + 8 * *index;
	writel(static_cast<uint32_t>((address >> 12) << 14), p->regs + entry);
	writel(static_cast<uint32_t>(address >> 30), p->regs + entry + 4);
	mb();
	return ring;
}

void ring_free(uint64_t*& ring) {
	if (ring)
		heap_free_block(ring, PAGE);
	ring = nullptr;
}

void free_rings(falcon_private* p) {
	ring_free(p->ev_ring);
	ring_free(p->tx_ring);
	ring_free(p->rx_ring);
	p->buffer_index = 0;
}

void write_evq_read(falcon_private* p) { set_word0(p, rr(p).evq_read, p->ev_read); }

void refill(falcon_private* p) {
	bool added = false;
	while (p->rx_write - p->rx_read < FALCON_RX_FILL) {
		io_buffer* iobuf = io_buffer_alloc(FALCON_RX_BUFFER);
		if (!iobuf)
			break;
		p->rx_buf[p->rx_write & (FALCON_RX_SLOTS - 1)] = iobuf;
		p->rx_ring[p->rx_write & (FALCON_RING - 1)] =
			uint64_t{FALCON_RX_BUFFER} << 48 | host_address(iobuf->data);
		p->rx_write++;
		added = true;
	}
	if (added) {
		wmb();
		writel(p->rx_write & (FALCON_RING - 1), p->regs + R_RX_DOORBELL);
	}
}

void release_buffers(falcon_private* p) {
	for (auto& iobuf : p->rx_buf) {
		if (iobuf)
			io_buffer_free(iobuf);
		iobuf = nullptr;
	}
	p->rx_write = p->rx_read = 0;
	for (; p->tx_read != p->tx_write; p->tx_read++) {
		io_buffer* iobuf = p->tx_buf[p->tx_read & (FALCON_RING - 1)];
		p->tx_buf[p->tx_read & (FALCON_RING - 1)] = nullptr;
		if (iobuf)
			net_device_transmit_complete(p->netdev, iobuf, ERR(ECANCELED));
	}
	p->tx_write = p->tx_read = 0;
}

// Stops the queues: flush both, give the controller time, then clear the
// queue tables so that nothing refers to the pages any more.
void stop_queues(falcon_private* p) {
	set_word0(p, R_INT_ENABLE, 0);
	write_oword(p, rr(p).tx_table, { { 0x1000, 0, 0, 0 } });
	write_oword(p, rr(p).rx_table, { { 0x1000000, 0, 0, 0 } });
	timer_delay_ms(100);
	write_oword(p, rr(p).tx_table, { { 0, 0, 0, 0 } });
	write_oword(p, rr(p).rx_table, { { 0, 0, 0, 0 } });
	write_oword(p, rr(p).evq, { { 0, 0, 0, 0 } });
}

void rx_configure(falcon_private* p) {
	or_word0(p, 0xa80, 0x20000);
	uint32_t xon, xoff, flag;
	if (is_b0(p)) {
		xon = 0x6c00, xoff = 0xd400, flag = 1;
	} else if (p->ten_g) {
		xon = 0, xoff = 0, flag = 0;
	} else {
		xon = 0x200, xoff = 0x800, flag = 1;
	}
	oword v = read_oword(p, 0x800);
	uint32_t w = v.w[0];
	if (is_b0(p)) {
		w = (w & 0xf00003ff) | (xon >> 8) << 10 | 0x0c000000;
		v.w[1] |= 1u << 15;
		w = (w & ~0x3feu) | ((xoff >> 8) << 1 & 0x3fe);
	} else {
		w = (w & 0xfff0003f) | (xon >> 8) << 6 | 0xc0000;
		w = (w & ~0x3eu) | ((xoff >> 8) << 1 & 0x3e);
	}
	v.w[0] = (w & ~1u) | flag;
	write_oword(p, 0x800, v);
}

int falcon_open(net_device* netdev) {
	falcon_private* p = priv_of(netdev);
	int rc = falcon_reset(p);
	if (rc != 0)
		return rc;
	if ((rc = board_init(p)) != 0)
		goto fail_reset;
	or_word0(p, R_STRAPS, 0x10000);
	set_word0(p, R_GPIO, 0x2020000);
	set_word0(p, 0x630, 8);
	for (unsigned int i = 0;; i++) {
		if (!(word0(p, 0x630) & 8))
			break;
		if (i == 19) {
			rc = ERR(ETIMEDOUT, 10);
			board_fini(p);
			goto fail_reset;
		}
		timer_delay_ms(20);
	}
	{
		oword v = read_oword(p, 0x310);
		v.w[2] &= 0xfffffcff;
		write_oword(p, 0x310, v);
	}
	set_word0(p, 0x620, 0x130000);
	set_word0(p, 0xa20, 1);
	set_word0(p, 0x610, 0x100000);
	set_word0(p, 0x840, 2);
	write_oword(p, 0x810, { { 0x00080808, 0x8, 0, 0 } });
	timer_delay_ms(1);
	or_word0(p, 0x890, 0x20300);
	rx_configure(p);
	set_word0(p, R_EVQ_CONTROL, 0);
	p->ev_ring = ring_create(p, &p->ev_index, 0xff);
	p->tx_ring = ring_create(p, &p->tx_index, 0);
	p->rx_ring = ring_create(p, &p->rx_index, 0);
	if (!p->ev_ring || !p->tx_ring || !p->rx_ring) {
		rc = ERR(ENOMEM, 1);
		goto fail;
	}
	p->ev_read = p->rx_write = p->rx_read = p->tx_write = p->tx_read = 0;
	write_oword(p, rr(p).evq, { { p->ev_index | 0x800000, 0, 0, 0 } });
	write_oword(p, rr(p).tx_table, { { 0, p->tx_index << 4, 0x9000000, 0 } });
	write_oword(p, rr(p).rx_table, { { 1u | (is_b0(p) ? 0u : 2u), p->rx_index << 4, 0, 0 } });
	{
		uint64_t address = host_address(p->int_status);
		write_oword(p, R_INT_ADDRESS,
			{ { static_cast<uint32_t>(address), static_cast<uint32_t>(address >> 32), 0, 0 } });
	}
	write_evq_read(p);
	refill(p);
	if (p->rx_write == p->rx_read) {
		rc = ERR(ENOMEM, 2);
		goto fail_queues;
	}
	for (unsigned int attempt = 0; attempt < 5; attempt++) {
		rc = mac_init(p);
		if (rc != 0)
			goto fail_queues;
		timer_delay_ms(2000);
		if (p->link) {
			net_device_link_up(netdev);
			return 0;
		}
	}
	rc = ERR(ETIMEDOUT, 11);
fail_queues:
	stop_queues(p);
fail:
	release_buffers(p);
	free_rings(p);
	board_fini(p);
fail_reset:
	(void)falcon_reset(p);
	return rc;
}

void falcon_close(net_device* netdev) {
	falcon_private* p = priv_of(netdev);
	stop_queues(p);
	release_buffers(p);
	free_rings(p);
	board_fini(p);
	(void)falcon_reset(p);
}

int falcon_transmit(net_device* netdev, io_buffer* iobuf) {
	falcon_private* p = priv_of(netdev);
	if (p->tx_write - p->tx_read >= FALCON_RING - 1)
		return ERR(ENOBUFS);
	unsigned int index = p->tx_write & (FALCON_RING - 1);
	p->tx_buf[index] = iobuf;
	p->tx_ring[index] = static_cast<uint64_t>(io_buffer_length(iobuf)) << 48 | host_address(iobuf->data);
	p->tx_write++;
	wmb();
	writel(p->tx_write & (FALCON_RING - 1), p->regs + R_TX_DOORBELL);
	return 0;
}

void rx_event(falcon_private* p, uint64_t event) {
	if (p->rx_read == p->rx_write) {
		p->rx_stray++;
		return;
	}
	unsigned int slot = p->rx_read & (FALCON_RX_SLOTS - 1);
	io_buffer* iobuf = p->rx_buf[slot];
	p->rx_buf[slot] = nullptr;
	p->rx_read++;
	if (!iobuf) {
		p->rx_stray++;
		return;
	}
	if (!((event >> 56) & 1)) {
		io_buffer_free(iobuf);
		return;
	}
	size_t length = (event >> 16) & 0x3fff;
	if (length < ETH_HLEN || length > FALCON_RX_BUFFER) {
		p->rx_bad_length++;
		net_device_receive_failed(p->netdev, iobuf, ERR(EINVAL, 3));
		return;
	}
	io_buffer_put(iobuf, length);
	net_device_receive(p->netdev, iobuf);
}

void tx_event(falcon_private* p, uint64_t event) {
	uint32_t last = static_cast<uint32_t>(event) & 0xffffffff;
	uint32_t count = ((last - p->tx_read) & (FALCON_RING - 1)) + 1;
	if (last >= FALCON_RING || count > p->tx_write - p->tx_read) {
		p->tx_stray++;
		return;
	}
	for (; count; count--, p->tx_read++) {
		unsigned int index = p->tx_read & (FALCON_RING - 1);
		io_buffer* iobuf = p->tx_buf[index];
		p->tx_buf[index] = nullptr;
		if (iobuf)
			net_device_transmit_complete(p->netdev, iobuf, 0);
	}
}

void falcon_poll(net_device* netdev) {
	falcon_private* p = priv_of(netdev);
	for (unsigned int n = 0; n < FALCON_RING; n++) {
		volatile uint64_t* slot = &p->ev_ring[p->ev_read];
		uint64_t event = *slot;
		if (event == EMPTY)
			break;
		rmb();
		unsigned int code = static_cast<unsigned int>(event >> 60);
		if (code == 0)
			rx_event(p, event);
		else if (code == 2)
			tx_event(p, event);
		*slot = EMPTY;
		p->ev_read = (p->ev_read + 1) & (FALCON_RING - 1);
	}
	refill(p);
	if (is_b0(p)) {
		(void)word0(p, R_INT_ACK_B0);
	} else {
		set_word0(p, R_INT_ACK, 0);
		mb();
		(void)word0(p, R_INT_ACK_READ);
	}
	write_evq_read(p);
}

void falcon_irq(net_device* netdev, int enable) {
	falcon_private* p = priv_of(netdev);
	if (enable) {
		set_word0(p, R_INT_ENABLE, 1);
		write_evq_read(p);
	} else {
		set_word0(p, R_INT_ENABLE, 0);
	}
}

constinit const net_device_operations falcon_operations = {
	falcon_open, falcon_close, falcon_transmit, falcon_poll, falcon_irq,
};

void release(pci_device* pci, net_device* netdev) {
	falcon_private* p = priv_of(netdev);
	if (p->regs)
		pci_platform_iounmap(const_cast<uint8_t*>(p->regs));
	p->regs = nullptr;
	pci_set_drvdata(pci, nullptr);
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

uint16_t get16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }

int read_config(falcon_private* p, net_device* netdev) {
	bool b0_or_asic = is_b0(p) || p->asic;
	uint32_t presence = b0_or_asic ? word0(p, R_STRAPS) : word0(p, R_GPIO);
	p->has_eeprom = presence & (b0_or_asic ? 0x100 : 0x40);
	p->has_flash = presence & (b0_or_asic ? 0x200 : 0x80);
	if (p->has_flash)
		spi_device_setup(p, &p->flash, 128 * 1024, 16, 3, false);
	if (p->has_eeprom) {
		if ((word0(p, R_SPI_CONFIG) & 2) && p->has_flash)
			spi_device_setup(p, &p->eeprom, 512, 8, 1, true);
		else
			spi_device_setup(p, &p->eeprom, 8 * 1024, 16, 2, false);
	}
	p->config = p->has_flash ? &p->flash : p->has_eeprom ? &p->eeprom : nullptr;
	if (!p->config)
		return ERR(EIO, 6);
	uint8_t record[18];
	if (nvs_device_read(&p->config->nvs, 0x310, p->mac, sizeof(p->mac)) != 0 ||
	    nvs_device_read(&p->config->nvs, 0x3a0, record, sizeof(record)) != 0)
		return ERR(EINVAL, 4);
	if (get16(record) != 0xfa1c || get16(record + 2) < 2)
		return ERR(EINVAL, 5);
	p->phy_address = record[8];
	p->phy_type = record[9];
	p->board_type = record[15];
	switch (p->phy_type) {
	case 1:
	case 3:
	case 4: p->mmd_mask = 0x1a; break;
	case 6: p->mmd_mask = 0x20; break;
	default: p->mmd_mask = 0; break;
	}
	memcpy(netdev->hw_addr, p->mac, ETH_ALEN);
	return 0;
}

} // namespace

int falcon_mdio_read(falcon_private* p, unsigned int device, unsigned int reg) {
	if (mdio_wait(p) != 0)
		return -1;
	mdio_select(p, device, reg);
	set_word0(p, R_MDIO_COMMAND, p->ten_g ? 2 : 0x14);
	if (mdio_wait(p) != 0) {
		mdio_abort(p);
		return -1;
	}
	return static_cast<int>(word0(p, R_MDIO_READ) & 0xffff);
}

void falcon_mdio_write(falcon_private* p, unsigned int device, unsigned int reg, unsigned int value) {
	if (mdio_wait(p) != 0)
		return;
	mdio_select(p, device, reg);
	set_word0(p, R_MDIO_WRITE, value);
	set_word0(p, R_MDIO_COMMAND, p->ten_g ? 1 : 0x11);
	if (mdio_wait(p) != 0)
		mdio_abort(p);
}

int falcon_spi_rw(spi_master* bus, spi_eeprom* device, unsigned int command, int address, const void* data_out,
	void* data_in, size_t len) {
	falcon_private* p = priv_of_bus(bus);
	if ((device != &p->flash || !p->has_flash) && (device != &p->eeprom || !p->has_eeprom))
		return ERR(EINVAL, 6);
	// The data register holds 16 bytes.
	if (len > 16)
		return ERR(EINVAL, 7);
	int rc = wait_clear(p, R_SPI_COMMAND, 1u << 31, 1000, 100, ERR(ETIMEDOUT, 12));
	if (rc != 0)
		return rc;
	if (data_out) {
		uint8_t bytes[16] = {};
		memcpy(bytes, data_out, len);
		oword v;
		memcpy(v.w, bytes, 16);
		write_oword(p, R_SPI_DATA, v);
	}
	unsigned int address_len = 0;
	if (address >= 0) {
		set_word0(p, R_SPI_ADDRESS, static_cast<uint32_t>(address));
		address_len = device->address_len;
	}
	uint32_t word = 1u << 31 | (device == &p->flash ? 1u << 24 : 0) | static_cast<uint32_t>(len) << 16 |
			(data_in ? 1u << 15 : 0) | address_len << 8 | (command & 0xff);
	set_word0(p, R_SPI_COMMAND, word);
	if ((rc = wait_clear(p, R_SPI_COMMAND, 1u << 31, 1000, 100, ERR(ETIMEDOUT, 13))) != 0)
		return rc;
	if (data_in) {
		oword v = read_oword(p, R_SPI_DATA);
		uint8_t bytes[16];
		memcpy(bytes, v.w, 16);
		memcpy(data_in, bytes, len);
	}
	return 0;
}

int falcon_probe(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(falcon_private));
	if (!netdev)
		return ERR(ENOMEM, 3);
	netdev_init(netdev, &falcon_operations);
	pci_set_drvdata(pci, netdev);
	netdev->dev = &pci->dev;
	falcon_private* p = priv_of(netdev);
	memset(p, 0, sizeof(*p));
	p->netdev = netdev;
	p->spi.mode = SPI_MODE_0;
	p->spi.rw = falcon_spi_rw;
	uint32_t bar = PCI_BASE_ADDRESS(2);
	uint64_t base = pci_bar_base(pci, bar);
	uint32_t length = pci_bar_length(pci, bar);
	pci_enable_device(pci);
	int rc;
	p->regs = base && length >= 0x3000000
			  ? static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, base, length))
			  : nullptr;
	if (!p->regs) {
		rc = ERR(ENODEV);
		goto err;
	}
	pci_read_config_byte(pci, PCI_REVISION, &p->revision);
	{
		oword chip = read_oword(p, R_CHIP);
		p->asic = chip.w[0] == 0;
		if (is_b0(p) || p->asic)
			p->ten_g = word0(p, R_STRAPS) & 4;
		else
			p->ten_g = ((chip.w[0] >> 16) & 0xff) == 0x14;
	}
	// A stuck bus matters only to a board that powers up over it, and
	// that board's power-up then fails.
	(void)i2c_bitbash_setup(&p->i2c, &i2c_lines);
	if ((rc = read_config(p, netdev)) != 0)
		goto err;
	if (p->board_type < 1 || p->board_type > 3) {
		rc = ERR(EINVAL, 8);
		goto err;
	}
	if ((rc = net_device_register(netdev)) != 0)
		goto err;
	net_device_link_up(netdev);
	if (p->has_eeprom) {
		nvo_block_init(&p->nvo, &p->eeprom.nvs, FALCON_NVO_START, FALCON_NVO_LENGTH, nullptr, &netdev->refcnt);
		if ((rc = nvo_block_register(&p->nvo, netdev_settings_block(netdev))) != 0) {
			net_device_unregister(netdev);
			goto err;
		}
		p->nvo_registered = true;
	}
	return 0;
err:
	release(pci, netdev);
	return rc;
}

void falcon_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	falcon_private* p = priv_of(netdev);
	(void)falcon_reset(p);
	if (p->nvo_registered)
		nvo_block_unregister(&p->nvo);
	p->nvo_registered = false;
	net_device_unregister(netdev);
	release(pci, netdev);
}

namespace {

constinit const pci_device_id falcon_ids[] = {
	PCI_ROM(0x1924, 0x0703, "falcon", "falcon", 0),
	PCI_ROM(0x1924, 0x0710, "falconb0", "falconb0", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver falcon_driver = {
	falcon_ids, sizeof(falcon_ids) / sizeof(falcon_ids[0]), 0, 0, falcon_probe, falcon_remove,
};

} // namespace nimb
