// Winbond 840: the EEPROM and MII on the access register, the rings and
// the data path.
#include "drivers/legacy/w840/w840.h"

#include "core/format.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/legacy/dma32.h"
#include "drivers/legacy/legacy_pci.h"
#include "net/ethernet.h"

namespace nimb {

// Drives the NIC by polling: frames are sent and received through descriptor rings in one DMA
// block, with no interrupt handling. The probe clears the single static record, reads the station
// address, looks for PHYs, allocates the block and then runs w840_init, which needs both the block
// and the address. That same routine restarts the chip after a receive error or a transmit timeout
// and during shutdown, so it rebuilds both rings and their software positions together. Poll and
// transmit use the block until w840_disable gives it up.
constinit w840_state w840_static = {};

namespace {

uint32_t rd(w840_state* wp, uint16_t reg) { return inl(static_cast<uint16_t>(wp->io_base + reg)); }
void wr(w840_state* wp, uint32_t value, uint16_t reg) { outl(value, static_cast<uint16_t>(wp->io_base + reg)); }

w840_state* state_of(legacy_nic* nic) { return static_cast<w840_state*>(nic->driver_priv); }

// The cast loses nothing only because the block comes from the 32-bit allocator; a pointer outside
// wp->area has no address in this mapping.
uint32_t device_address(w840_state* wp, const void* p) {
	return static_cast<uint32_t>(dma_address(&wp->area_map, p));
}

// The EEPROM and the MII lines share one register and each write sets all of them, so chip select
// must be repeated in every EEPROM write until the word is complete.
constexpr uint32_t EE_ENABLE_CS = 0x801, EE_CLK = 0x2, EE_DATA_IN = 0x4, EE_DATA_OUT = 0x8;
constexpr uint32_t MDIO_CLK = 0x10000, MDIO_OUT = 0x20000, MDIO_WRITE = 0x40000, MDIO_IN = 0x80000;

// Rings the adapter may still write: given back after a reset.
constinit legacy_dma_keep w840_kept = {};

// The bus-mode reset stops both DMA engines; the registers offer no stop
// status, so the reset (and a millisecond for it to take) is the
// confirmation.
bool reset_stops(uint16_t io_base) {
	outl(W840_BUS_RESET, static_cast<uint16_t>(io_base + W840_BUS_MODE));
	timer_delay_ms(1);
	return true;
}

} // namespace

uint16_t w840_eeprom_read(w840_state* wp, unsigned int word) {
	wr(wp, EE_ENABLE_CS, W840_MII_EEPROM);
	// Eleven bits go out, high bit first: two zeros, the start bit 1, the read opcode 10 and six
	// address bits. Word 5 gives 0x185, sent as 00 1 10 000101.
	uint32_t command = 0x180 | (word & 0x3f);
	for (int i = 10; i >= 0; i--) {
		uint32_t out = (command >> i) & 1 ? EE_ENABLE_CS | EE_DATA_IN : EE_ENABLE_CS;
		wr(wp, out, W840_MII_EEPROM);
		wr(wp, out | EE_CLK, W840_MII_EEPROM);
	}
	// The clock falls before the data: the first rise after the command
	// would otherwise be missed and the dummy zero read as data.
	wr(wp, EE_ENABLE_CS, W840_MII_EEPROM);
	uint16_t value = 0;
	for (unsigned int i = 0; i < 16; i++) {
		wr(wp, EE_ENABLE_CS | EE_CLK, W840_MII_EEPROM);
		value = static_cast<uint16_t>(value << 1 | ((rd(wp, W840_MII_EEPROM) & EE_DATA_OUT) ? 1 : 0));
		wr(wp, EE_ENABLE_CS, W840_MII_EEPROM);
	}
	wr(wp, 0, W840_MII_EEPROM);
	return value;
}

uint16_t w840_mdio_read(w840_state* wp, unsigned int phy, unsigned int reg) {
	// Thirty-two clocked ones form the MDIO preamble, which brings the PHY's serial interface into
	// step before the command.
	for (unsigned int i = 0; i < 32; i++) {
		wr(wp, MDIO_WRITE | MDIO_OUT, W840_MII_EEPROM);
		wr(wp, MDIO_WRITE | MDIO_OUT | MDIO_CLK, W840_MII_EEPROM);
	}
	// Only the low 16 bits are sent: two more ones, start 01, read 10, then five bits each of PHY
	// and register. PHY 1, register 5 sends 0xd825.
	uint32_t command = 0xf6u << 10 | (phy & 0x1f) << 5 | (reg & 0x1f);
	for (int i = 15; i >= 0; i--) {
		uint32_t out = (command >> i) & 1 ? MDIO_WRITE | MDIO_OUT : MDIO_WRITE;
		wr(wp, out, W840_MII_EEPROM);
		wr(wp, out | MDIO_CLK, W840_MII_EEPROM);
	}
	uint32_t bits = 0;
	// MDIO_WRITE is now off, so the PHY can drive the line. Of the 20 samples, the first three
	// fall outside the 16-bit mask and the shift drops the last, leaving samples 4 to 19 as the
	// value.
	for (unsigned int i = 0; i < 20; i++) {
		wr(wp, 0, W840_MII_EEPROM);
		rd(wp, W840_MII_EEPROM);
		bits = bits << 1 | ((rd(wp, W840_MII_EEPROM) & MDIO_IN) ? 1 : 0);
		wr(wp, MDIO_CLK, W840_MII_EEPROM);
	}
	return static_cast<uint16_t>((bits >> 1) & 0xffff);
}

// Discards any frames still waiting in the rings. The order matters: reset, build descriptors,
// load ring addresses and station address, and write the operating mode last.
void w840_init(w840_state* wp) {
	wr(wp, W840_BUS_RESET, W840_BUS_MODE);
	wp->rx_index = 0;
	wp->rx_buf_size = W840_BUFFER_SIZE;
	w840_dma_area* a = wp->area;
	// Each receive descriptor starts out owned by the adapter and links to the next, the last one
	// back to the first. Transmit descriptors start unowned and all share one buffer, so only one
	// frame can be in flight.
	for (unsigned int i = 0; i < W840_RX_RING_SIZE; i++) {
		uint32_t control = wp->rx_buf_size | (i == W840_RX_RING_SIZE - 1 ? W840_END_OF_RING : 0);
		a->rx[i] = { W840_OWNED, control, device_address(wp, a->rx_buffer[i]),
			device_address(wp, &a->rx[(i + 1) % W840_RX_RING_SIZE]) };
	}
	wp->rx_current = &a->rx[0];
	for (unsigned int i = 0; i < W840_TX_RING_SIZE; i++)
		a->tx[i] = { 0, 0, device_address(wp, a->tx_buffer), device_address(wp, &a->tx[(i + 1) % W840_TX_RING_SIZE]) };
	// The ring restarts at its first descriptor, and so does the counter.
	wp->tx_counter = 0;
	wr(wp, device_address(wp, &a->rx[0]), W840_RX_RING);
	wr(wp, device_address(wp, &a->tx[0]), W840_TX_RING);
	for (unsigned int i = 0; i < ETH_ALEN; i++)
		outb(wp->mac[i], static_cast<uint16_t>(wp->io_base + W840_STATION + i));
	wr(wp, W840_BUS_RUN, W840_BUS_MODE);
	wr(wp, 0, W840_RX_POLL);
	wp->op_mode = W840_OP_INITIAL;
	if (wp->phy_count && !wp->duplex_lock) {
		// Register 5 holds the link partner's abilities; 0xffff means no PHY answered, and the
		// former duplex setting then stays.
		uint16_t partner = w840_mdio_read(wp, wp->phys[0], 5);
		if (partner != 0xffff) {
			uint16_t common = static_cast<uint16_t>(partner & wp->advertising);
			// Full duplex needs 100 full in common, or 10 full with no 100 mode shared. Common
			// bits 0x40 give full, but 0xc0 gives half because 100 half ranks higher.
			bool full = (common & 0x100) || (common & 0x1c0) == 0x40;
			if (full != wp->full_duplex)
				wp->full_duplex = full;
		}
	}
	if (wp->full_duplex)
		wp->op_mode |= W840_OP_FULL_DUPLEX;
	else
		wp->op_mode &= ~W840_OP_FULL_DUPLEX;
	// With all hash bits set, the multicast filter rejects no group address.
	wr(wp, 0xffffffff, W840_MC_FILTER0);
	wr(wp, 0xffffffff, W840_MC_FILTER1);
	wp->op_mode = (wp->op_mode & ~0xf8u) | 0x32;
	wr(wp, wp->op_mode, W840_OP_MODE);
}

int w840_poll(legacy_nic* nic, int retrieve) {
	w840_state* wp = state_of(nic);
	w840_desc* d = wp->rx_current;
	uint32_t status = d->status;
	if (status & W840_OWNED)
		return 0;
	// A mere check leaves the descriptor alone, so the next retrieving call finds the same frame.
	if (!retrieve)
		return 1;
	int delivered = 0;
	if ((status & W840_RX_SINGLE_MASK) == W840_RX_SINGLE) {
		// The length sits in status bits 16 to 26 and includes the CRC. The lower bound checked
		// first keeps the subtraction from wrapping; a 64-byte frame is delivered as 60 bytes if
		// the CRC takes four.
		uint32_t length = (status >> 16) & 0x7ff;
		if (length < ETH_HLEN + W840_CRC_LEN || length > wp->rx_buf_size ||
			length - W840_CRC_LEN > LEGACY_PACKET_MAX) {
			// Shorter than a header and CRC, or longer than the buffer
			// or a frame: given back unread.
			wp->rx_bad_length++;
		} else {
			nic->packet_len = length - W840_CRC_LEN;
			memcpy(nic->packet, wp->area->rx_buffer[wp->rx_index], nic->packet_len);
			delivered = 1;
		}
	} else if ((status & W840_RX_FIRST_LAST) != W840_RX_FIRST_LAST) {
		// The status value 0x7fff silences only the message; the descriptor is still counted and
		// recycled.
		if ((status & 0xffff) != 0x7fff)
			printf("winbond-840 : Oversized Ethernet frame spanned multiple buffers, entry %d status %X !\n",
				wp->rx_index, status);
		wp->rx_multi_buffer++;
	} else if (status & W840_RX_ERROR_SUMMARY) {
		wp->rx_errors++;
		// The restart has already put rx_index and rx_current back at the first descriptor, so
		// this path must return before the advance below.
		w840_init(wp);
		return 0;
	} else {
		wp->rx_errors++;
	}
	// Every descriptor passed goes back to the adapter.
	d->status = W840_OWNED;
	// The index selects the buffer and the pointer selects the descriptor, so the two must move
	// together.
	wp->rx_index = static_cast<uint8_t>((wp->rx_index + 1) % W840_RX_RING_SIZE);
	wp->rx_current = &wp->area->rx[wp->rx_index];
	return delivered;
}

void w840_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size, const uint8_t* data) {
	w840_state* wp = state_of(nic);
	// Refusing oversized payloads here keeps the header and data within the shared transmit
	// buffer.
	if (size > W840_BUFFER_SIZE - ETH_HLEN) {
		wp->tx_dropped++;
		return;
	}
	w840_dma_area* a = wp->area;
	// The low bit alternates between entries 0 and 1, which ties this to a two-entry ring; entry 1
	// therefore carries the end-of-ring mark.
	unsigned int entry = wp->tx_counter & 1;
	w840_desc* d = &a->tx[entry];
	uint8_t* frame = a->tx_buffer;
	uint32_t length = legacy_build_frame(frame, destination, nic->hw_addr, type, size, data);
	d->buffer = device_address(wp, frame);
	d->control = length | (entry ? W840_TX_INTERRUPT | W840_TX_FIRST_LAST | W840_END_OF_RING : W840_TX_FIRST_LAST);
	wp->tx_counter++;
	// Ownership is handed over last, once buffer and control are filled in; the poll write then
	// makes the adapter look at the ring.
	d->status = W840_OWNED;
	wr(wp, 0, W840_TX_POLL);
	// Waiting for the adapter to clear ownership is what lets the next call reuse the one buffer.
	for (unsigned int i = 0; i <= W840_TX_WAIT_MS; i++) {
		if (!(d->status & W840_OWNED))
			return;
		timer_delay_ms(1);
	}
	printf("winbond-840 : transmission TIMEOUT : status %X\n", d->status);
	wp->tx_timeouts++;
	// Reset and set up again, so that the buffer is not read while the
	// next frame is built in it.
	w840_init(wp);
}

// After this, wp->area is null, so poll and transmit must not run until another probe has
// succeeded.
void w840_disable(legacy_nic* nic, void*) {
	w840_state* wp = state_of(nic);
	w840_init(wp);
	wr(wp, wp->op_mode & W840_OP_STOP_MASK, W840_OP_MODE);
	void* area = wp->area;
	legacy_dma_release(&w840_kept, &area, &wp->area_map, sizeof(*wp->area), wp->io_base, reset_stops);
	wp->area = nullptr;
}

namespace {

constinit const legacy_nic_operations w840_operations = {
	legacy_nic_connect_stub, w840_poll, w840_transmit, legacy_nic_irq_stub,
};

// Returns 1 once the adapter is running and 0 when it is refused or memory is lacking; nic->ops is
// set only on the success path.
int w840_legacy_probe(legacy_nic* nic, void* hwdev) {
	auto* pci = static_cast<pci_device*>(hwdev);
	w840_state* wp = &w840_static;
	*wp = w840_state{};
	// The port base must fit in 16 bits, and rings kept from an earlier run must be cleared before
	// new ones are set up.
	if (!pci->ioaddr || pci->ioaddr > 0xffff || !legacy_dma_keep_clear(&w840_kept))
		return 0;
	nic->irq = 0;
	// The low two bits are not part of the port address: 0xe001 becomes 0xe000.
	wp->io_base = static_cast<uint16_t>(pci->ioaddr & ~3ull);
	nic->io_base = wp->io_base;
	nic->driver_priv = wp;
	bool accepted = (pci->vendor == 0x11f6 && pci->device_id == 0x2011) ||
			(pci->vendor == 0x1050 && pci->device_id == 0x0840);
	if (!accepted) {
		printf("device ID : %X - is not a Compex RL100ATX NIC.\n", pci->device_id);
		return 0;
	}
	printf(" %s\n", "driver Version 0.94 - December 12, 2003");
	pci_enable_device(pci);
	uint16_t eeprom[64];
	for (unsigned int i = 0; i < 64; i++)
		eeprom[i] = w840_eeprom_read(wp, i);
	// Each word holds two address bytes, low byte first: 0x1234 yields 0x34, then 0x12.
	for (unsigned int i = 0; i < 3; i++) {
		wp->mac[2 * i] = static_cast<uint8_t>(eeprom[i]);
		wp->mac[2 * i + 1] = static_cast<uint8_t>(eeprom[i] >> 8);
	}
	wr(wp, W840_BUS_RESET, W840_BUS_MODE);
	// Address 0 is skipped. A status of all zeros or all ones counts as no PHY, and the first one
	// found supplies the advertisement that w840_init compares with the partner's.
	for (unsigned int phy = 1; phy < 32 && wp->phy_count < W840_MAX_PHYS; phy++) {
		uint16_t status = w840_mdio_read(wp, phy, 1);
		if (status == 0 || status == 0xffff)
			continue;
		uint16_t advertising = w840_mdio_read(wp, phy, 4);
		if (wp->phy_count == 0)
			wp->advertising = advertising;
		wp->phys[wp->phy_count++] = static_cast<uint8_t>(phy);
	}
	if (!wp->phy_count)
		printf("winbond-840 : MII PHY not found -- this device may not operate correctly.\n");

	// The rings, where the adapter's 32-bit addresses reach.
	wp->area = static_cast<w840_dma_area*>(legacy_dma_alloc32(pci, &wp->area_map, sizeof(w840_dma_area), 16));
	if (!wp->area)
		return 0;
	memcpy(nic->hw_addr, wp->mac, ETH_ALEN);
	nic->ops = &w840_operations;
	w840_init(wp);
	return 1;
}

// These IDs must match the vendor and device test in the probe; an entry added only here would be
// turned away there.
constinit const pci_device_id w840_pci_ids[] = {
	PCI_ROM(0x1050, 0x0840, "winbond840", "Winbond W89C840F", 0),
	PCI_ROM(0x11f6, 0x2011, "compexrl100atx", "Compex RL100ATX", 0),
};

} // namespace

// The disable routine is passed along with the probe, and removal passes the same one, so both
// paths shut the adapter down alike.
int w840_pci_probe(pci_device* pci) {
	return legacy_nic_attach(pci, legacy_pci_set_drvdata, &pci->dev, w840_legacy_probe, w840_disable);
}

void w840_pci_remove(pci_device* pci) {
	legacy_nic_detach(pci, legacy_pci_get_drvdata, w840_disable);
}

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver w840_driver = {
	w840_pci_ids, sizeof(w840_pci_ids) / sizeof(w840_pci_ids[0]), 0, 0, w840_pci_probe, w840_pci_remove,
};

} // namespace nimb
