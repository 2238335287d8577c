// The Davicom driver: serial ROM and MII on CR9, the reset with its link
// wait, PHY tuning and setup frame, and the Tulip-style data path.
#include "drivers/legacy/davicom/davicom.h"

#include "core/format.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/legacy/dma32.h"
#include "drivers/legacy/legacy_pci.h"
#include "net/ethernet.h"

namespace nimb {

// Runs a Davicom adapter by polling two descriptor rings in memory shared with it. The probe reads
// the station address from the serial ROM, allocates the DMA area and calls the reset, which
// builds the rings, settles the link mode, sends the setup frame and starts the receiver. Poll and
// transmit then walk the rings by rx_index and tx_index, and the DAVICOM_OWNED bit in a
// descriptor's status says whether the adapter or the driver may touch it. All transmit
// descriptors point at one buffer, so a send waits for its descriptor to come back before
// returning.
constinit davicom_state davicom_static = {};

namespace {

uint32_t cr_read(uint16_t io_base, uint16_t reg) { return inl(static_cast<uint16_t>(io_base + reg)); }
void cr_write(uint16_t io_base, uint32_t value, uint16_t reg) { outl(value, static_cast<uint16_t>(io_base + reg)); }
uint32_t cr(davicom_state* dp, uint16_t reg) { return cr_read(dp->io_base, reg); }
void cr_set(davicom_state* dp, uint32_t value, uint16_t reg) { cr_write(dp->io_base, value, reg); }

davicom_state* state_of(legacy_nic* nic) { return static_cast<davicom_state*>(nic->driver_priv); }

uint32_t device_address(davicom_state* dp, const void* p) {
	return static_cast<uint32_t>(dma_address(&dp->area_map, p));
}

constexpr uint32_t MDIO_OUT = 0x20000, MDIO_CLK = 0x10000, MDIO_READ = 0x40000, MDIO_IN = 0x80000;

// One MII bit: value, value | clock, value, reading CR9 after each.
void mii_bit(uint16_t io_base, uint32_t value) {
	// The clock bit rises and falls around an unchanged data bit, so the PHY sees stable data at
	// the edge. The read after each write makes sure the write has reached the chip and spaces the
	// steps.
	const uint32_t steps[3] = { value, value | MDIO_CLK, value };
	for (uint32_t v : steps) {
		cr_write(io_base, v, DAVICOM_CR9);
		cr_read(io_base, DAVICOM_CR9);
	}
}

void mii_send(uint16_t io_base, uint32_t bits, unsigned int count) {
	// Highest bit first: the value 0x6 with a count of 4 goes out as 0, 1, 1, 0.
	for (int i = static_cast<int>(count) - 1; i >= 0; i--)
		mii_bit(io_base, (bits >> i) & 1 ? MDIO_OUT : 0);
}

constexpr unsigned int PHY = 1;

// Counted waits: the tick count may not run while devices are probed.
template <typename Done> bool wait_ms(unsigned int ms, Done done) {
	// The condition is tested once before any delay and once more after ms delays, so a wait of
	// 100 makes up to 101 tests.
	for (unsigned int i = 0; i <= ms; i++) {
		if (done())
			return true;
		timer_delay_ms(1);
	}
	return false;
}

} // namespace

uint16_t davicom_srom_read(uint16_t io_base, unsigned int word) {
	constexpr uint32_t READ = 0x4800, CS = 0x1, CLK = 0x2, DATA_IN = 0x4, DATA_OUT = 0x8;
	cr_write(io_base, READ, DAVICOM_CR9);
	cr_write(io_base, READ | CS, DAVICOM_CR9);
	// Eleven bits are sent, highest first: two zeros, the read command 110, then six address bits.
	// Word 10 gives 0x18a, sent as 00110001010.
	uint32_t command = (word & 0x3f) | 6u << 6;
	for (int i = 10; i >= 0; i--) {
		uint32_t bit = (command >> i) & 1 ? DATA_IN : 0;
		cr_write(io_base, READ | CS | bit, DAVICOM_CR9);
		cr_read(io_base, DAVICOM_CR9);
		cr_write(io_base, READ | CS | bit | CLK, DAVICOM_CR9);
		cr_read(io_base, DAVICOM_CR9);
	}
	cr_write(io_base, READ | CS, DAVICOM_CR9);
	uint16_t value = 0;
	for (unsigned int i = 0; i < 16; i++) {
		cr_write(io_base, READ | CS | CLK, DAVICOM_CR9);
		cr_read(io_base, DAVICOM_CR9);
		// The data bit is sampled while the clock is high and shifted in from the right, so the
		// first bit received ends up as bit 15.
		value = static_cast<uint16_t>(value << 1 | ((cr_read(io_base, DAVICOM_CR9) & DATA_OUT) ? 1 : 0));
		cr_write(io_base, READ | CS, DAVICOM_CR9);
		cr_read(io_base, DAVICOM_CR9);
	}
	// Dropping chip select ends the command, so the next read starts from a fresh selection.
	cr_write(io_base, READ, DAVICOM_CR9);
	return value;
}

uint16_t davicom_mii_read(uint16_t io_base, unsigned int reg) {
	mii_send(io_base, 0xffffffff, 32);
	mii_send(io_base, 0x3, 2);
	// After the run of ones come the start bits 01 and the read code 10; the write below sends 0x5
	// instead, which is 01 and 01.
	mii_send(io_base, 0x6, 4);
	mii_send(io_base, PHY, 5);
	mii_send(io_base, reg & 0x1f, 5);
	// One clock with the data line released: the PHY takes over the line here, before its 16 data
	// bits.
	cr_write(io_base, MDIO_READ | MDIO_CLK, DAVICOM_CR9);
	cr_read(io_base, DAVICOM_CR9);
	cr_read(io_base, DAVICOM_CR9);
	cr_write(io_base, MDIO_READ, DAVICOM_CR9);
	uint16_t value = 0;
	for (unsigned int i = 0; i < 16; i++) {
		cr_write(io_base, MDIO_READ | MDIO_CLK, DAVICOM_CR9);
		cr_read(io_base, DAVICOM_CR9);
		value = static_cast<uint16_t>(value << 1 | ((cr_read(io_base, DAVICOM_CR9) & MDIO_IN) ? 1 : 0));
		cr_write(io_base, MDIO_READ, DAVICOM_CR9);
	}
	return value;
}

void davicom_mii_write(uint16_t io_base, unsigned int reg, uint16_t value) {
	mii_send(io_base, 0xffffffff, 32);
	mii_send(io_base, 0x3, 2);
	mii_send(io_base, 0x5, 4);
	mii_send(io_base, PHY, 5);
	mii_send(io_base, reg & 0x1f, 5);
	// On a write the driver keeps the line and sends the turnaround bits 10 itself.
	mii_send(io_base, 0x2, 2);
	mii_send(io_base, value, 16);
}

// Given to legacy_dma_release as the test that the adapter no longer works on the rings; false
// means the bound ran out.
bool davicom_stopped(uint16_t io_base) {
	return wait_ms(DAVICOM_STOP_WAIT_MS, [io_base] { return !(cr_read(io_base, DAVICOM_CR5) & DAVICOM_CR5_STATES); });
}

namespace {

// The PHY tuning for a PHY of id 0xb900 without link.
void tune_phy(uint16_t io_base) {
	uint16_t id = davicom_mii_read(io_base, 3);
	// The low four bits are the model revision, so ids 0xb900 to 0xb90f pass and other PHYs are
	// left untouched.
	if ((id & 0xfff0) != 0xb900)
		return;
	if (davicom_mii_read(io_base, 0x1f) == 0x4404) {
		davicom_mii_write(io_base, 0x10, id == 0xb901 ? 0x0005 : 0x1005);
		// The low byte of register 0x18 plus 3, under a fixed 0xf0 high byte: a reading of 0x10
		// writes 0xf013.
		davicom_mii_write(io_base, 0x19,
			static_cast<uint16_t>(((davicom_mii_read(io_base, 0x18) + 3) & 0xff) | 0xf000));
	} else {
		davicom_mii_write(io_base, 0x10, 5);
		davicom_mii_write(io_base, 0x19, static_cast<uint16_t>((davicom_mii_read(io_base, 0x19) & 0xff00) + 2));
	}
}

bool wait_tx(davicom_desc* d) {
	return wait_ms(DAVICOM_TX_WAIT_MS, [d] { return !(d->status & DAVICOM_OWNED); });
}

// A descriptor never given back: the transmitter stops, the descriptor
// is taken back and the transmitter starts again at the next one, so the
// shared buffer is not read while the next frame is built in it.
void tx_recover(davicom_state* dp, davicom_desc* d) {
	dp->tx_timeouts++;
	cr_set(dp, cr(dp, DAVICOM_CR6) & ~DAVICOM_CR6_TX_START, DAVICOM_CR6);
	d->status = 0;
	// The adapter resumes at the descriptor after the failed one. Callers advance tx_index right
	// after this, so both sides agree again; from index 1 that is descriptor 0.
	cr_set(dp, device_address(dp, &dp->area->tx[(dp->tx_index + 1) % DAVICOM_TX_RING]), DAVICOM_CR4);
	cr_set(dp, cr(dp, DAVICOM_CR6) | DAVICOM_CR6_TX_START, DAVICOM_CR6);
}

void next_tx(davicom_state* dp) { dp->tx_index = static_cast<uint8_t>((dp->tx_index + 1) % DAVICOM_TX_RING); }

} // namespace

// Needs io_base, mac, area and the device ids in the record. It blocks for the reset delay of 1000
// ms, and then for the link and setup frame waits if those do not finish early.
void davicom_reset(legacy_nic* nic) {
	davicom_state* dp = state_of(nic);
	uint16_t io = dp->io_base;
	cr_set(dp, cr(dp, DAVICOM_CR6) & ~(DAVICOM_CR6_RX_START | DAVICOM_CR6_TX_START), DAVICOM_CR6);
	cr_set(dp, 1, DAVICOM_CR0);
	timer_delay_ms(DAVICOM_RESET_WAIT_MS);
	cr_set(dp, 0x00c00000, DAVICOM_CR0);

	davicom_dma_area* a = dp->area;
	// The last descriptor links back to the first, and 0x61000000 marks a whole frame in one
	// chained descriptor.
	for (unsigned int i = 0; i < DAVICOM_TX_RING; i++)
		a->tx[i] = { 0, 0x61000000, device_address(dp, a->tx_buffer),
			device_address(dp, &a->tx[(i + 1) % DAVICOM_TX_RING]) };
	// The setup frame takes two address bytes at the start of each four-byte group, so the station
	// address lands at offsets 0, 1, 4, 5, 8 and 9. The 0xff left elsewhere reads as the broadcast
	// address.
	memset(a->tx_buffer, 0xff, DAVICOM_SETUP_LEN);
	for (unsigned int i = 0; i < 3; i++) {
		a->tx_buffer[4 * i] = dp->mac[2 * i];
		a->tx_buffer[4 * i + 1] = dp->mac[2 * i + 1];
	}
	dp->rx_index = dp->tx_index = 0;
	// The receive descriptors start out owned by the adapter, each with room for 0x600 (1536)
	// bytes, the size of its buffer.
	for (unsigned int i = 0; i < DAVICOM_RX_RING; i++)
		a->rx[i] = { DAVICOM_OWNED, 0x01000600, device_address(dp, a->rx_buffer[i]),
			device_address(dp, &a->rx[(i + 1) % DAVICOM_RX_RING]) };
	cr_set(dp, device_address(dp, &a->rx[0]), DAVICOM_CR3);
	cr_set(dp, device_address(dp, &a->tx[0]), DAVICOM_CR4);
	cr_set(dp, 0x00200000, DAVICOM_CR6);

	uint32_t value = 0x00200000;
	// The DM9009 skips the link wait and keeps the default mode.
	if (dp->vendor == 0x1282 && dp->device == 0x9009) {
		davicom_mii_write(io, 0, 0);
	} else {
		// Link and autonegotiation complete, or no link after 2 s.
		bool link = wait_ms(DAVICOM_LINK_WAIT_MS, [io] { return (davicom_mii_read(io, 1) & 0x24) == 0x24; });
		// No link sets DAVICOM_CR6_NO_LINK, which also triggers the PHY tuning below; with a link,
		// either bit of 0xa000 in PHY register 0x11 selects full duplex.
		if (!link)
			value = 0x00240000;
		else if (davicom_mii_read(io, 0x11) & 0xa000)
			value = 0x00200200;
	}
	dp->cr6 = value;
	cr_set(dp, value, DAVICOM_CR6);
	if (value & DAVICOM_CR6_NO_LINK)
		tune_phy(io);

	davicom_desc* d = &a->tx[dp->tx_index];
	// 0xc0 is the setup frame's 192 bytes. The status is written after the control word, so the
	// adapter does not take a half-built descriptor.
	d->control = (d->control & 0x3ff800) | 0x090000c0;
	d->status = DAVICOM_OWNED;
	cr_set(dp, cr(dp, DAVICOM_CR6) | DAVICOM_CR6_TX_START, DAVICOM_CR6);
	cr_set(dp, 0, DAVICOM_CR1);
	// Waits because transmit builds its frames in the buffer that still holds the setup frame.
	if (!wait_tx(d))
		tx_recover(dp, d);
	next_tx(dp);
	// The receiver starts once the setup frame is dealt with, so the address filter is loaded
	// before frames arrive.
	cr_set(dp, cr(dp, DAVICOM_CR6) | DAVICOM_CR6_RX_START, DAVICOM_CR6);
	cr_set(dp, 0, DAVICOM_CR2);
}

int davicom_poll(legacy_nic* nic, int retrieve) {
	davicom_state* dp = state_of(nic);
	davicom_desc* d = &dp->area->rx[dp->rx_index];
	uint32_t status = d->status;
	if (status & DAVICOM_OWNED)
		return 0;
	// A peek leaves the descriptor and the index alone, so the next call finds the same frame.
	if (!retrieve)
		return 1;
	// The length counts the CRC: a status of 0x00400300 is a 64-byte whole frame, delivered as 60
	// bytes.
	uint32_t length = (status >> 16) & 0x3fff;
	int delivered = 0;
	if (status & DAVICOM_RX_ERROR_SUMMARY) {
		dp->rx_errors++;
	} else if ((status & DAVICOM_RX_FIRST_LAST) != DAVICOM_RX_FIRST_LAST || length < ETH_HLEN + DAVICOM_CRC_LEN ||
		   length > DAVICOM_BUFFER_SIZE || length - DAVICOM_CRC_LEN > LEGACY_PACKET_MAX) {
		// Not one whole frame with its CRC within the buffer: given back
		// unread.
		dp->rx_bad_length++;
	} else {
		nic->packet_len = length - DAVICOM_CRC_LEN;
		memcpy(nic->packet, dp->area->rx_buffer[dp->rx_index], nic->packet_len);
		delivered = 1;
	}
	// Bad frames go back too, or the ring would stall on them. This must follow the copy, since
	// the adapter may refill the buffer at once.
	d->status = DAVICOM_OWNED;
	dp->rx_index = static_cast<uint8_t>((dp->rx_index + 1) % DAVICOM_RX_RING);
	return delivered;
}

void davicom_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size,
	const uint8_t* data) {
	davicom_state* dp = state_of(nic);
	// At most 1536 - 14 = 1522 bytes of data fit behind the header; more is counted and dropped.
	if (size > DAVICOM_BUFFER_SIZE - ETH_HLEN) {
		dp->tx_dropped++;
		return;
	}
	davicom_dma_area* a = dp->area;
	uint8_t* frame = a->tx_buffer;
	uint32_t length = legacy_build_frame(frame, destination, nic->hw_addr, type, size, data, false) & 0x7ff;
	davicom_desc* d = &a->tx[dp->tx_index];
	// The old length is cleared and the new one put in the low 11 bits: a 60-byte frame after the
	// reset gives 0x6100003c.
	d->control = (d->control & 0x003ff800) | 0x61000000 | length;
	d->status = DAVICOM_OWNED;
	cr_set(dp, 0, DAVICOM_CR1);
	if (!wait_tx(d))
		tx_recover(dp, d);
	next_tx(dp);
}

namespace {

constinit legacy_dma_keep davicom_kept = {};

} // namespace

void davicom_disable(legacy_nic* nic, void*) {
	davicom_state* dp = state_of(nic);
	// The reset still uses the DMA area and ends with both processes running, so they are stopped
	// again below before the area is released.
	davicom_reset(nic);
	cr_set(dp, 0, DAVICOM_CR7);
	cr_set(dp, cr(dp, DAVICOM_CR6) & ~(DAVICOM_CR6_RX_START | DAVICOM_CR6_TX_START), DAVICOM_CR6);
	cr(dp, DAVICOM_CR8);
	void* area = dp->area;
	legacy_dma_release(&davicom_kept, &area, &dp->area_map, sizeof(*dp->area), dp->io_base, davicom_stopped);
	dp->area = nullptr;
}

namespace {

constinit const legacy_nic_operations davicom_operations = {
	legacy_nic_connect_stub, davicom_poll, davicom_transmit, legacy_nic_irq_stub,
};

int davicom_legacy_probe(legacy_nic* nic, void* hwdev) {
	auto* pci = static_cast<pci_device*>(hwdev);
	davicom_state* dp = &davicom_static;
	*dp = davicom_state{};
	// io_base has 16 bits, so a higher port address is refused, as is a start while
	// legacy_dma_keep_clear reports the kept area not clear.
	if (!pci->ioaddr || pci->ioaddr > 0xffff || !legacy_dma_keep_clear(&davicom_kept))
		return 0;
	dp->vendor = pci->vendor;
	dp->device = pci->device_id;
	dp->io_base = static_cast<uint16_t>(pci->ioaddr & ~3ull);
	nic->io_base = dp->io_base;
	nic->irq = 0;
	nic->driver_priv = dp;
	pci_write_config_dword(pci, 0x40, 0);
	cr_set(dp, cr(dp, DAVICOM_CR6) & ~(DAVICOM_CR6_RX_START | DAVICOM_CR6_TX_START), DAVICOM_CR6);
	cr(dp, DAVICOM_CR8);
	for (unsigned int i = 0; i < 16; i++)
		dp->srom[i] = davicom_srom_read(dp->io_base, i);
	for (unsigned int i = 0; i < 3; i++) {
		// ROM words 10 to 12 hold the address, low byte first: 0x2211 gives the bytes 0x11, 0x22.
		dp->mac[2 * i] = static_cast<uint8_t>(dp->srom[10 + i]);
		dp->mac[2 * i + 1] = static_cast<uint8_t>(dp->srom[10 + i] >> 8);
	}
	// The rings, where the adapter's 32-bit addresses reach.
	dp->area = static_cast<davicom_dma_area*>(legacy_dma_alloc32(pci, &dp->area_map, sizeof(davicom_dma_area), 16));
	if (!dp->area)
		return 0;
	memcpy(nic->hw_addr, dp->mac, ETH_ALEN);
	// Comes after the address and the area are in place; the operations are set once the rings are
	// running.
	davicom_reset(nic);
	nic->ops = &davicom_operations;
	return 1;
}

constinit const pci_device_id davicom_pci_ids[] = {
	PCI_ROM(0x1282, 0x9100, "davicom9100", "Davicom 9100", 0),
	PCI_ROM(0x1282, 0x9102, "davicom9102", "Davicom 9102", 0),
	PCI_ROM(0x1282, 0x9009, "davicom9009", "Davicom 9009", 0),
	PCI_ROM(0x1282, 0x9132, "davicom9132", "Davicom 9132", 0),
};

} // namespace

int davicom_pci_probe(pci_device* pci) {
	return legacy_nic_attach(pci, legacy_pci_set_drvdata, &pci->dev, davicom_legacy_probe, davicom_disable);
}

void davicom_pci_remove(pci_device* pci) {
	legacy_nic_detach(pci, legacy_pci_get_drvdata, davicom_disable);
}

// Offered these devices before the dmfe driver (dmfe.cpp, later in the
// link) and the Tulip driver.
TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver davicom_driver = {
	davicom_pci_ids, sizeof(davicom_pci_ids) / sizeof(davicom_pci_ids[0]), 0, 0, davicom_pci_probe,
	davicom_pci_remove,
};

} // namespace nimb
