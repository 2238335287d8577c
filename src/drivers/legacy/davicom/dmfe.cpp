// The dmfe driver: serial ROM and PHY access, the probe's chip mode,
// media and tuning, the setup frame, and the data path.
#include "drivers/legacy/davicom/dmfe.h"

#include "core/format.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/legacy/davicom/davicom.h"
#include "drivers/legacy/dma32.h"
#include "drivers/legacy/legacy_pci.h"
#include "net/ethernet.h"

namespace nimb {

// Drives the same Davicom chips as davicom.cpp, also by polling, but with chip modes and PHY
// tuning. The probe reads the PCI configuration and serial ROM into the static board record,
// resets the chip, tunes the PHY, chooses the media, and then builds the rings and starts both
// directions. Poll and transmit follow the rings through rx_index and tx_index, guided by the
// ownership bit. Each transmit descriptor has its own buffer, so a send returns without waiting
// for completion. The tuning value and the media default live outside the record and survive its
// clearing at each probe.
constinit dmfe_board dmfe_static = {};
constinit uint16_t dmfe_tuning = 0;
constinit uint8_t dmfe_media_mode = DMFE_AUTO;

// Puts both values back to their defaults, so the next tune_phy picks a starting value by PHY type
// instead of keeping the earlier one.
void dmfe_forget_tuning() {
	dmfe_tuning = 0;
	dmfe_media_mode = DMFE_AUTO;
}

namespace {

constexpr uint32_t ID_DM9009 = 0x1282 | 0x9009u << 16, ID_DM9102 = 0x1282 | 0x9102u << 16,
		   ID_DM9132 = 0x1282 | 0x9132u << 16;

uint32_t cr(dmfe_board* db, uint16_t reg) { return inl(static_cast<uint16_t>(db->io_base + reg)); }
void cr_set(dmfe_board* db, uint32_t value, uint16_t reg) { outl(value, static_cast<uint16_t>(db->io_base + reg)); }

dmfe_board* board_of(legacy_nic* nic) { return static_cast<dmfe_board*>(nic->driver_priv); }

uint32_t device_address(dmfe_board* db, const void* p) { return static_cast<uint32_t>(dma_address(&db->area_map, p)); }

void update_cr6(dmfe_board* db, uint32_t value) {
	// The new mode is written with both start bits off and then with those asked for, so the mode
	// never changes under a running process. db->cr6 is not updated here, which lets a caller pass
	// a temporary value.
	cr_set(db, value & ~(DAVICOM_CR6_RX_START | DAVICOM_CR6_TX_START), DAVICOM_CR6);
	timer_delay_us(5);
	cr_set(db, value, DAVICOM_CR6);
	timer_delay_us(5);
}

constexpr uint32_t MDIO_CLK = 0x10000, MDIO_OUT = 0x20000, MDIO_READ = 0x40000, MDIO_IN = 0x80000;

void phy_bit(dmfe_board* db, uint32_t value) {
	// Data stays the same while the clock goes low, high, low, with 1 us for each level.
	const uint32_t steps[3] = { value, value | MDIO_CLK, value };
	for (uint32_t v : steps) {
		cr_set(db, v, DAVICOM_CR9);
		timer_delay_us(1);
	}
}

void phy_send(dmfe_board* db, uint32_t bits, unsigned int count) {
	for (int i = static_cast<int>(count) - 1; i >= 0; i--)
		phy_bit(db, (bits >> i) & 1 ? MDIO_OUT : 0);
}

void phy_frame_head(dmfe_board* db, uint32_t op, unsigned int reg) {
	// The run of ones lets the PHY find the start of a frame. Reads and writes share this head and
	// differ in op, 0x2 for a read and 0x1 for a write.
	for (unsigned int i = 0; i < 35; i++)
		phy_bit(db, MDIO_OUT);
	phy_send(db, 0x1, 2);
	phy_send(db, op, 2);
	phy_send(db, db->phy_address, 5);
	phy_send(db, reg & 0x1f, 5);
}

uint32_t phy_read_bit(dmfe_board* db) {
	cr_set(db, MDIO_READ | MDIO_CLK, DAVICOM_CR9);
	timer_delay_us(1);
	// Sampled while the clock is high, before the write that lowers it.
	uint32_t bit = (cr(db, DAVICOM_CR9) & MDIO_IN) ? 1 : 0;
	cr_set(db, MDIO_READ, DAVICOM_CR9);
	timer_delay_us(1);
	return bit;
}

uint16_t srom_read(dmfe_board* db, unsigned int word) {
	auto out = [db](uint32_t v) {
		cr_set(db, v, DAVICOM_CR9);
		timer_delay_us(5);
	};
	auto bit = [&out](bool one) {
		// 0x4801 keeps the ROM selected, 0x4 adds a one on the data line, and 0x2 is the clock
		// raised in the middle step.
		uint32_t v = one ? 0x4805 : 0x4801;
		out(v);
		out(v | 0x2);
		out(v);
	};
	out(0x4800);
	out(0x4801);
	// The read command 110, followed by six address bits, highest first, which limits word to 0
	// through 63.
	bit(true);
	bit(true);
	bit(false);
	for (int i = 5; i >= 0; i--)
		bit((word >> i) & 1);
	uint16_t value = 0;
	for (unsigned int i = 0; i < 16; i++) {
		out(0x4803);
		value = static_cast<uint16_t>(value << 1 | ((cr(db, DAVICOM_CR9) & 0x8) ? 1 : 0));
		out(0x4801);
	}
	out(0x4800);
	return value;
}

uint8_t srom_byte(const dmfe_board* db, unsigned int at) {
	// Even offsets are the low byte of a word: byte 18 is the low half of word 9, byte 43 the high
	// half of word 21.
	return static_cast<uint8_t>(db->srom[at / 2] >> (8 * (at & 1)));
}
// Bytes past the 64 words read are none (0).
uint32_t srom_dword(const dmfe_board* db, unsigned int at) {
	if (at / 2 + 1 >= sizeof(db->srom) / sizeof(db->srom[0]))
		return 0;
	return static_cast<uint32_t>(db->srom[at / 2] | db->srom[at / 2 + 1] << 16);
}

void parse_srom(dmfe_board* db) {
	// Other ROM layouts are left unread, so the probe's defaults for the media mode and CR15
	// stand.
	if (srom_byte(db, 18) != 0x14)
		return;
	uint8_t media = srom_byte(db, 34);
	static const uint16_t bits[4] = { 0x20, 0x40, 0x80, 0x100 };
	// The low four bits of the media byte become PHY ability bits: 0x05 adds 0x20 and 0x80.
	for (unsigned int i = 0; i < 4; i++)
		if (media & (1u << i))
			db->advertisement |= bits[i];
	switch (srom_dword(db, 136) & srom_dword(db, 144)) {
	case 8:
		db->media_mode = DMFE_100MFD;
		break;
	case 2:
		db->media_mode = DMFE_10MFD;
		break;
	case 4:
		db->media_mode = DMFE_100MHF;
		break;
	case 0x100:
	case 0x200:
		db->media_mode = DMFE_1M_HPNA;
		break;
	default:
		break;
	}
	// This replaces the CR15 default and so must come before the bits added below. With all the
	// conditions met, the result is 0x46 | 0x400 | 0x9800 = 0x9c46.
	if (srom_byte(db, 43) & 0x80)
		db->cr15 = 0x46;
	uint8_t b40 = srom_byte(db, 40);
	if (b40 & 0x1)
		db->cr15 |= 0x400;
	if (b40 & 0xe)
		db->cr15 |= 0x9800;
}

// Needs phy_address and phy_reg10 set beforehand. It records the PHY type and settles the shared
// tuning value; a PHY outside ids 0xb900 to 0xb90f is left alone.
void tune_phy(dmfe_board* db) {
	uint16_t id = dmfe_phy_read(db, 3);
	if ((id & 0xfff0) != 0xb900)
		return;
	if (dmfe_phy_read(db, 0x1f) == 0x4404) {
		db->phy_type = 1;
		// A value from an earlier probe is kept; 8 is the start for this PHY type and 5 for the
		// other.
		if (!dmfe_tuning)
			dmfe_tuning = 8;
		if (id == 0xb900) {
			db->phy_reg10 |= 0x1000;
			// Only the low byte of the sum is used: tuning 8 and a reading of 0x20 write 0xf028.
			dmfe_phy_write(db, 0x19, static_cast<uint16_t>(((dmfe_tuning + dmfe_phy_read(db, 0x18)) & 0xff) | 0xf000));
			dmfe_phy_write(db, 0x11, dmfe_phy_read(db, 0x11));
		} else if (id == 0xb901) {
			dmfe_phy_write(db, 0x19, static_cast<uint16_t>(dmfe_tuning + (dmfe_phy_read(db, 0x19) & 0xff00)));
			// The tuning goes into the low four bits and the rest is kept: with tuning 8 those
			// bits become 11.
			dmfe_phy_write(db, 0x11, static_cast<uint16_t>(dmfe_tuning + 3 + (dmfe_phy_read(db, 0x11) & 0xfff0)));
		} else {
			db->phy_reg10 |= 0x1000;
			dmfe_phy_write(db, 0x19, static_cast<uint16_t>(dmfe_tuning - 5 + (dmfe_phy_read(db, 0x19) & 0xff00)));
			dmfe_phy_write(db, 0x11, static_cast<uint16_t>(dmfe_tuning + (dmfe_phy_read(db, 0x11) & 0xfff0)));
		}
		// phy_reg10 starts as 0x8005 in the probe and is 0x9005 here, except for id 0xb901, which
		// does not add 0x1000.
		dmfe_phy_write(db, 0x10, db->phy_reg10);
	} else {
		db->phy_type = 2;
		if (!dmfe_tuning)
			dmfe_tuning = 5;
		dmfe_phy_write(db, 0x10, db->phy_reg10);
		dmfe_phy_write(db, 0x19, static_cast<uint16_t>(dmfe_tuning + (dmfe_phy_read(db, 0x19) & 0xff00)));
	}
}

void set_media(dmfe_board* db) {
	cr_set(db, 0x180, DAVICOM_CR12);
	if (db->chip_id == ID_DM9009) {
		cr_set(db, 0x80, DAVICOM_CR12);
		timer_delay_us(10);
	}
	cr_set(db, 0, DAVICOM_CR12);
	// In this mode the PHY's advertisement and control registers are not touched, and CR6 keeps
	// its value.
	if (db->media_mode & DMFE_1M_HPNA)
		return;
	db->cr6 &= ~DAVICOM_CR6_NO_LINK;
	update_cr6(db, db->cr6);
	if (db->chip_id == ID_DM9009)
		dmfe_phy_write(db, 0x12, static_cast<uint16_t>(dmfe_phy_read(db, 0x12) & 0xefff));
	// The mask clears the four ability bits, 0x20 to 0x100, so that just those chosen below are
	// advertised.
	uint16_t adv = static_cast<uint16_t>(dmfe_phy_read(db, 4) & 0xfe1f);
	switch (db->media_mode) {
	case DMFE_100MHF:
		adv |= 0x80;
		break;
	case DMFE_10MHF:
		adv |= 0x20;
		break;
	case DMFE_10MFD:
		adv |= 0x40;
		break;
	case DMFE_100MFD:
		adv |= 0x100;
		break;
	default:
		break;
	}
	// Automatic mode adds the abilities found in the ROM. A forced mode on a DM9009 keeps no more
	// than the two 10 Mbit bits, 0x20 and 0x40.
	if (db->media_mode & DMFE_AUTO)
		adv |= db->advertisement;
	else if (db->chip_id == ID_DM9009)
		adv &= 0x61;
	// Nothing left to advertise falls back to the ROM's abilities and automatic mode: 100 Mbit
	// full duplex forced on a DM9009 leaves 0x100 & 0x61 = 0 and ends here.
	if (!(adv & 0x1e0)) {
		adv |= db->advertisement;
		db->media_mode = DMFE_AUTO;
	}
	// Written before register 0, because 0x1200 there enables and restarts negotiation, which then
	// offers these abilities.
	dmfe_phy_write(db, 4, adv);
	if (db->chip_id == ID_DM9102 && db->function_mode)
		dmfe_phy_write(db, 0, 0x1800);
	else
		dmfe_phy_write(db, 0, 0x1200);
}

void next_tx(dmfe_board* db) { db->tx_index = static_cast<uint8_t>((db->tx_index + 1) % DMFE_TX_RING); }

} // namespace

uint16_t dmfe_phy_read(dmfe_board* db, unsigned int reg) {
	// The DM9132 maps its PHY registers into I/O space, four bytes apart: register 4 is at offset
	// 0x90. The other chips use the serial line.
	if (db->chip_id == ID_DM9132)
		return inw(static_cast<uint16_t>(db->io_base + 0x80 + 4 * (reg & 0x1f)));
	phy_frame_head(db, 0x2, reg);
	// The turnaround bit is clocked in and dropped; counting it as data would shift the value by
	// one.
	phy_read_bit(db);
	uint16_t value = 0;
	for (unsigned int i = 0; i < 16; i++)
		value = static_cast<uint16_t>(value << 1 | phy_read_bit(db));
	return value;
}

void dmfe_phy_write(dmfe_board* db, unsigned int reg, uint16_t value) {
	if (db->chip_id == ID_DM9132) {
		outw(value, static_cast<uint16_t>(db->io_base + 0x80 + 4 * (reg & 0x1f)));
		return;
	}
	phy_frame_head(db, 0x1, reg);
	phy_send(db, 0x2, 2);
	phy_send(db, value, 16);
}

int dmfe_poll(legacy_nic* nic, int retrieve) {
	dmfe_board* db = board_of(nic);
	dmfe_desc* d = &db->area->rx[db->rx_index];
	uint32_t status = d->status;
	if (status & DAVICOM_OWNED)
		return 0;
	// A peek changes nothing, so the frame stays for the call that retrieves it.
	if (!retrieve)
		return 1;
	int delivered = 0;
	uint32_t length = (status >> 16) & 0x3fff;
	if ((status & DAVICOM_RX_FIRST_LAST) != DAVICOM_RX_FIRST_LAST) {
		printf("strange Packet\n");
		db->rx_strange++;
	} else if (status & DAVICOM_RX_ERROR_SUMMARY) {
		printf("Error\n");
		db->rx_errors++;
	} else if (length < ETH_HLEN + DMFE_CRC_LEN || length > DMFE_BUFFER_SIZE ||
		   length - DMFE_CRC_LEN > LEGACY_PACKET_MAX) {
		// Would underflow, or longer than the buffer or a frame: given
		// back unread.
		db->rx_bad_length++;
	} else {
		if (db->check_mode & 1)
			printf("Silly check mode\n");
		nic->packet_len = length - DMFE_CRC_LEN;
		memcpy(nic->packet, db->area->rx_buffer[db->rx_index], nic->packet_len);
		delivered = 1;
	}
	// Whatever became of the frame, its descriptor returns to the adapter and the index moves on,
	// after the copy because the buffer may then be overwritten.
	d->status = DAVICOM_OWNED;
	db->rx_index = static_cast<uint8_t>((db->rx_index + 1) % DMFE_RX_RING);
	return delivered;
}

void dmfe_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size, const uint8_t* data) {
	dmfe_board* db = board_of(nic);
	dmfe_desc* d = &db->area->tx[db->tx_index];
	// A descriptor the adapter still holds is not rewritten.
	bool free = false;
	// A full ring is waited for, one millisecond at a time; if the descriptor does not come free,
	// the frame is counted and dropped.
	for (unsigned int i = 0; i <= DMFE_TX_FREE_WAIT_MS; i++) {
		if (!(d->status & DAVICOM_OWNED)) {
			free = true;
			break;
		}
		timer_delay_ms(1);
	}
	if (!free || size > DMFE_BUFFER_SIZE - ETH_HLEN) {
		db->tx_dropped++;
		return;
	}
	// The interrupt enables are off while the frame is built and handed over; db->cr7 holds the
	// value put back afterwards.
	cr_set(db, 0, DAVICOM_CR7);
	uint8_t* frame = db->area->tx_buffer[db->tx_index];
	uint32_t length = legacy_build_frame(frame, destination, nic->hw_addr, type, size, data);
	// 0xe1000000 is the interrupt, first, last and chained bits, so a 60-byte frame gives
	// 0xe100003c. Ownership passes in the next write, once the descriptor is complete.
	d->control = 0xe1000000 | length;
	d->status = DAVICOM_OWNED;
	cr_set(db, 1, DAVICOM_CR1);
	cr_set(db, db->cr7, DAVICOM_CR7);
	next_tx(db);
}

namespace {

constinit legacy_dma_keep dmfe_kept = {};

} // namespace

void dmfe_disable(legacy_nic* nic, void*) {
	dmfe_board* db = board_of(nic);
	// Resets the chip first and then the PHY, whose register 0 takes 0x8000 as its reset bit,
	// before the rings are released under the davicom_stopped test.
	cr_set(db, 1, DAVICOM_CR0);
	timer_delay_us(5);
	dmfe_phy_write(db, 0, 0x8000);
	void* area = db->area;
	legacy_dma_release(&dmfe_kept, &area, &db->area_map, sizeof(*db->area), db->io_base, davicom_stopped);
	db->area = nullptr;
}

namespace {

constinit const legacy_nic_operations dmfe_operations = {
	legacy_nic_connect_stub, dmfe_poll, dmfe_transmit, legacy_nic_irq_stub,
};

void set_up_rings(dmfe_board* db) {
	dmfe_dma_area* a = db->area;
	// The ring addresses can be set before the descriptors are filled because the probe's CR6
	// values so far have neither start bit.
	cr_set(db, device_address(db, &a->tx[0]), DAVICOM_CR4);
	cr_set(db, device_address(db, &a->rx[0]), DAVICOM_CR3);
	for (unsigned int i = 0; i < DMFE_TX_RING; i++)
		a->tx[i] = { 0, 0x81000000, device_address(db, a->tx_buffer[i]),
			device_address(db, &a->tx[(i + 1) % DMFE_TX_RING]) };
	// Receive descriptors begin with the adapter, transmit ones with the driver; both rings close
	// by linking the last entry to the first.
	for (unsigned int i = 0; i < DMFE_RX_RING; i++)
		a->rx[i] = { DAVICOM_OWNED, 0x01000600, device_address(db, a->rx_buffer[i]),
			device_address(db, &a->rx[(i + 1) % DMFE_RX_RING]) };
	db->tx_index = db->rx_index = 0;
	update_cr6(db, db->cr6);
}

void send_setup_frame(dmfe_board* db) {
	// Nothing is queued for this chip, so tx_index stays where it was.
	if (db->chip_id == ID_DM9132) {
		printf("dmfe: the DM9132 receive filter set-up is not supported\n");
		return;
	}
	uint8_t* setup = db->area->tx_buffer[db->tx_index];
	memset(setup, 0xff, DAVICOM_SETUP_LEN);
	for (unsigned int i = 0; i < 3; i++) {
		setup[4 * i] = db->mac[2 * i];
		setup[4 * i + 1] = db->mac[2 * i + 1];
	}
	dmfe_desc* d = &db->area->tx[db->tx_index];
	// 0xc0 is the 192 bytes of the setup frame, combined with the interrupt, setup and chained
	// bits.
	d->control = 0x890000c0;
	d->status = DAVICOM_OWNED;
	// The transmitter runs for this one frame: the start bit is not stored in db->cr6, and the
	// second update returns to the stored value.
	update_cr6(db, db->cr6 | DAVICOM_CR6_TX_START);
	cr_set(db, 1, DAVICOM_CR1);
	update_cr6(db, db->cr6);
	next_tx(db);
}

int dmfe_legacy_probe(legacy_nic* nic, void* hwdev) {
	auto* pci = static_cast<pci_device*>(hwdev);
	dmfe_board* db = &dmfe_static;
	*db = dmfe_board{};
	uint64_t base = pci_bar_base(pci, PCI_BASE_ADDRESS_0);
	if (!pci->ioaddr || !base || base > 0xffff || !legacy_dma_keep_clear(&dmfe_kept))
		return 0;
	printf("dmfe: Found %s Vendor=0x%hX Device=0x%hX\n", pci->id ? pci->id->name : "dmfe", pci->vendor,
		pci->device_id);
	// Vendor in the low half and device in the high half, matching the ID_ constants: a DM9102 is
	// 0x91021282.
	db->chip_id = pci->vendor | static_cast<uint32_t>(pci->device_id) << 16;
	db->io_base = static_cast<uint16_t>(base);
	nic->driver_priv = db;
	pci_read_config_dword(pci, 8, &db->revision);
	uint32_t config50 = 0;
	pci_read_config_dword(pci, 0x50, &config50);
	db->function_mode = (config50 & 0x70000) == 0x10000 && db->revision == 0x02000031;

	for (unsigned int i = 0; i < 64; i++)
		db->srom[i] = srom_read(db, i);
	// Bytes 20 to 25 of the ROM, which are words 10 to 12 with the low byte first.
	for (unsigned int i = 0; i < ETH_ALEN; i++)
		db->mac[i] = srom_byte(db, 20 + i);
	pci_enable_device(pci);

	db->cr6 = 0x80000;
	// The DM9132 and later revisions get one set of modes, the older chips another; check_mode 1
	// also makes poll print a notice for each delivered frame.
	if (db->chip_id == ID_DM9132 || db->revision > 0x0200002f) {
		db->check_mode = 4;
		db->cr0 = 0x00e00000;
		db->cr6 = 0x84000;
	} else {
		db->check_mode = 1;
		db->cr0 = 0;
		db->cr6 = 0x280000;
	}
	cr_set(db, 1, DAVICOM_CR0);
	timer_delay_us(100);
	cr_set(db, db->cr0, DAVICOM_CR0);
	timer_delay_us(100);

	db->phy_address = 1;
	// The defaults precede parse_srom, which may replace or extend them, and the PHY address must
	// be set before the first serial PHY access.
	db->cr15 = 6;
	db->media_mode = dmfe_media_mode;
	parse_srom(db);
	db->phy_reg10 = 0x8005;
	update_cr6(db, db->cr6);
	tune_phy(db);
	set_media(db);

	// The rings, where the adapter's 32-bit addresses reach.
	db->area = static_cast<dmfe_dma_area*>(legacy_dma_alloc32(pci, &db->area_map, sizeof(dmfe_dma_area), 16));
	// The failure leaves before nic->ops is set, with no rings given to the chip.
	if (!db->area)
		return 0;
	set_up_rings(db);
	send_setup_frame(db);
	db->cr7 = 0x180c1;
	cr_set(db, db->cr7, DAVICOM_CR7);
	cr_set(db, db->cr15, DAVICOM_CR15);
	// Adds both start bits and DAVICOM_CR6_NO_LINK to the stored mode, so from here on both
	// directions run.
	db->cr6 |= 0x42002;
	update_cr6(db, db->cr6);
	memcpy(nic->hw_addr, db->mac, ETH_ALEN);
	nic->irq = 0;
	nic->io_base = db->io_base;
	nic->ops = &dmfe_operations;
	return 1;
}

constinit const pci_device_id dmfe_pci_ids[] = {
	PCI_ROM(0x1282, 0x9100, "dmfe9100", "DM9100", 0),
	PCI_ROM(0x1282, 0x9102, "dmfe9102", "DM9102", 0),
	PCI_ROM(0x1282, 0x9009, "dmfe9009", "DM9009", 0),
	PCI_ROM(0x1282, 0x9132, "dmfe9132", "DM9132", 0),
};

} // namespace

int dmfe_pci_probe(pci_device* pci) {
	return legacy_nic_attach(pci, legacy_pci_set_drvdata, &pci->dev, dmfe_legacy_probe, dmfe_disable);
}

void dmfe_pci_remove(pci_device* pci) {
	legacy_nic_detach(pci, legacy_pci_get_drvdata, dmfe_disable);
}

// After the Davicom driver's entry, which is offered these devices first.
TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver dmfe_driver = {
	dmfe_pci_ids, sizeof(dmfe_pci_ids) / sizeof(dmfe_pci_ids[0]), 0, 0, dmfe_pci_probe, dmfe_pci_remove,
};

} // namespace nimb
