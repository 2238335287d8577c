// Intel gigabit adapters (see the header): MAC reset and the adapter's own
// auto-negotiation, the address from the receive-address registers or the
// EEPROM, and the descriptor rings shared with the 10 GbE drivers.
#include "drivers/net/intel/intel.h"

#include "core/errno.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace nimb {

// Drives the gigabit adapters and supplies the ring routines that other drivers can share through
// `intel_desc_ring` and its `describe` callback. Probe resets the MAC, finds an address and
// registers; open creates both rings, enables the two directions and posts receive buffers; poll
// acts on the interrupt causes it reads and then refills. In each ring `prod` counts descriptors
// handed to the device and `cons` those taken back, and their remainder by `INTEL_NUM_DESC` is the
// slot. A queue that does not confirm being disabled is marked `stuck`, and its memory is kept
// until a later attempt succeeds.
FILE_NUMBER(FILENO_intel);

namespace {

intel_adapter* priv_of(net_device* netdev) { return static_cast<intel_adapter*>(netdev->priv); }

uint32_t rd(intel_adapter* intel, uint32_t reg) { return readl(intel->regs + reg); }
void wr(intel_adapter* intel, uint32_t reg, uint32_t value) { writel(value, intel->regs + reg); }

// Polled once per millisecond, so an EEPROM word may take up to about 100 ms before the read is
// given up.
constexpr unsigned int INTEL_EERD_ATTEMPTS = 100;
constexpr unsigned int INTEL_EEPROM_WORDS = 64;

// Reads 16-bit words through the EERD register, each stored low byte first. `address` counts words
// while `len` counts bytes, so the 6 bytes of a MAC address at 0 come from words 0, 1 and 2.
int intel_eeprom_read_word(nvs_device* nvs, unsigned int address, void* data, size_t len) {
	intel_adapter* intel = container_of(nvs, intel_adapter, eeprom);
	auto* out = static_cast<uint8_t*>(data);
	for (size_t done = 0; done < len; done += 2, address++) {
		// Bit 0 starts the read, and the address sits above it at a place that depends on the
		// adapter. Word 2 is written as 0x201 with a shift of 8 and as 0x9 with a shift of 2.
		// `intel_eeprom_detect` must have chosen the shift and the done bit first.
		wr(intel, INTEL_EERD, (address << intel->eerd_shift) | 1);
		unsigned int i;
		uint32_t value = 0;
		for (i = 0; i < INTEL_EERD_ATTEMPTS; i++) {
			timer_delay_ms(1);
			value = rd(intel, INTEL_EERD);
			if (value & intel->eerd_done)
				break;
		}
		// The loop counter reaches the limit only if the done bit never showed. Bytes stored
		// before the timeout remain in the caller's buffer.
		if (i == INTEL_EERD_ATTEMPTS)
			return ERR(ETIMEDOUT);
		uint16_t word = static_cast<uint16_t>(value >> 16);
		out[done] = static_cast<uint8_t>(word);
		// With an odd length the high byte of the last word is dropped rather than written past
		// the end.
		if (done + 1 < len)
			out[done + 1] = static_cast<uint8_t>(word >> 8);
	}
	return 0;
}

int intel_eeprom_write_word(nvs_device*, unsigned int, const void*, size_t) { return ERR(ENOTSUP); }

// Which of the two EEPROM-read layouts the adapter has.
int intel_eeprom_detect(intel_adapter* intel) {
	// Starts a read of word 0, whose command is 1 in both layouts because a zero address is the
	// same under either shift. The bit that then reports completion, 0x02 or 0x10, shows which
	// layout is present.
	wr(intel, INTEL_EERD, 1);
	for (unsigned int i = 0; i < INTEL_EERD_ATTEMPTS; i++) {
		timer_delay_ms(1);
		uint32_t value = rd(intel, INTEL_EERD);
		if (value & 0x02) {
			intel->eerd_done = 0x02;
			intel->eerd_shift = 2;
			return 0;
		}
		if (value & 0x10) {
			intel->eerd_done = 0x10;
			intel->eerd_shift = 8;
			return 0;
		}
	}
	return ERR(ETIMEDOUT, 2);
}

// Takes the address already in the receive-address registers when it is usable and turns to the
// EEPROM otherwise. `mac` is overwritten by the first attempt even when that is rejected.
int intel_fetch_mac(intel_adapter* intel, uint8_t* mac) {
	intel_read_address(intel, INTEL_RAL0, INTEL_RAH0, mac);
	if (intel_address_usable(mac))
		return 0;
	// Words of 2 to the power 1, or two bytes, to match the step of `intel_eeprom_read_word`.
	intel->eeprom.word_len_log2 = 1;
	intel->eeprom.size = INTEL_EEPROM_WORDS;
	intel->eeprom.block_size = 1;
	intel->eeprom.read = intel_eeprom_read_word;
	intel->eeprom.write = intel_eeprom_write_word;
	if (intel_eeprom_detect(intel) != 0)
		return ERR(ENOENT, 1);
	if (nvs_device_read(&intel->eeprom, 0, mac, ETH_ALEN) != 0)
		return ERR(ENOENT, 2);
	// The ports of one adapter share the EEPROM address and differ by the PCI function number:
	// with a last byte of 0x10, function 0 keeps 0x10 and function 1 gets 0x11.
	mac[5] ^= static_cast<uint8_t>(intel->port);
	return 0;
}

// Resets the MAC and sets it up for auto-negotiation, then resets the PHY too unless the link is
// already up or a flag forbids it. It sleeps for 40 ms, or 80 ms with the PHY reset.
void intel_reset(intel_adapter* intel) {
	// Read before the reset so that the settings can be written back afterwards. The reset bits
	// are only ever added in the write itself and not stored in `ctrl`.
	uint32_t ctrl = rd(intel, INTEL_CTRL);
	(void)rd(intel, INTEL_STATUS);
	if (intel->flags & INTEL_PBS_ERRATA) {
		(void)rd(intel, INTEL_PBA);
		(void)rd(intel, INTEL_PBS);
		// On flagged adapters the packet buffer sizes are written before the reset below.
		wr(intel, INTEL_PBA, 8);
		wr(intel, INTEL_PBS, 16);
	}
	wr(intel, INTEL_CTRL, ctrl | INTEL_CTRL_RST);
	timer_delay_ms(20);
	if (!(intel->flags & INTEL_NO_ASDE))
		ctrl |= INTEL_CTRL_ASDE;
	// The forced speed and duplex bits must be off for the negotiated values to apply.
	ctrl &= ~(INTEL_CTRL_LRST | INTEL_CTRL_FRCSPD | INTEL_CTRL_FRCDPLX);
	ctrl |= INTEL_CTRL_SLU;
	wr(intel, INTEL_CTRL, ctrl);
	timer_delay_ms(20);
	if ((intel->flags & INTEL_NO_PHY_RST) || (rd(intel, INTEL_STATUS) & INTEL_STATUS_LU))
		return;
	// The MAC is reset along with the PHY, so CTRL has to be written again afterwards.
	wr(intel, INTEL_CTRL, ctrl | INTEL_CTRL_PHY_RST | INTEL_CTRL_RST);
	timer_delay_ms(20);
	wr(intel, INTEL_CTRL, ctrl);
	timer_delay_ms(20);
}

void intel_check_link(net_device* netdev) {
	if (rd(priv_of(netdev), INTEL_STATUS) & INTEL_STATUS_LU)
		net_device_link_up(netdev);
	else
		net_device_link_down(netdev);
}

// Brings the adapter up in a fixed order: memory from a stuck queue goes first, then the rings are
// created, then the two directions are enabled, and last the receive buffers are posted. A
// shortage of buffers does not fail the open, as poll refills later.
int intel_open(net_device* netdev) {
	intel_adapter* intel = priv_of(netdev);
	// A ring still in the device's hands cannot be replaced, because creating a new one would lose
	// the pointer to the old memory.
	if (!intel_release_stuck(intel))
		return ERR(EBUSY);
	if (intel->flags & INTEL_RST_HANG)
		wr(intel, INTEL_RESET_HANG, rd(intel, INTEL_RESET_HANG) | 0x2000);
	int rc = intel_rings_create(intel);
	if (rc != 0)
		return rc;
	intel_write_address(intel, INTEL_RAL0, INTEL_RAH0, netdev->ll_addr);
	uint32_t tctl = rd(intel, INTEL_TCTL);
	wr(intel, INTEL_TCTL, (tctl & 0xffc0000f) | 0x000400fa);
	uint32_t rctl = rd(intel, INTEL_RCTL);
	wr(intel, INTEL_RCTL, (rctl & ~uint32_t{0x02030000}) | 0x0400801a);
	intel_rx_refill(intel);
	intel_check_link(netdev);
	// Where interrupts are flagged as unusable, poll is made to see a receive cause every time, so
	// reception does not depend on ICR.
	if (intel->flags & INTEL_NO_INTERRUPTS)
		intel->force_icr = INTEL_IRQ_RXT0;
	return 0;
}

void intel_close(net_device* netdev) {
	intel_adapter* intel = priv_of(netdev);
	// Both directions are switched off before the reset, so no new work starts while it is under
	// way.
	wr(intel, INTEL_RCTL, 0);
	wr(intel, INTEL_TCTL, 0);
	// The MAC reset stops both queues' DMA before their memory goes.
	intel_reset(intel);
	intel_rings_destroy(intel);
	intel->force_icr = 0;
}

void intel_poll(net_device* netdev) {
	intel_adapter* intel = priv_of(netdev);
	// Both rings must exist: open may have failed or not been called yet.
	if (!intel->tx.desc || !intel->rx.desc)
		return;
	// Reading ICR clears the causes it reports, so every bit of interest has to be handled from
	// this one value.
	uint32_t icr = rd(intel, INTEL_ICR) | intel->force_icr;
	if (!icr)
		return;
	if (icr & INTEL_IRQ_TXDW)
		intel_tx_poll(netdev);
	// An overrun also means that finished frames are waiting, so it drains the ring just like a
	// normal receive cause.
	if (icr & (INTEL_IRQ_RXT0 | INTEL_IRQ_RXO))
		intel_rx_poll(netdev);
	// The frames lost to the overrun never had a buffer here, so the error is reported without
	// one.
	if (icr & INTEL_IRQ_RXO)
		net_device_receive_failed(netdev, nullptr, ERR(ENOBUFS, 1));
	if (icr & INTEL_IRQ_LSC)
		intel_check_link(netdev);
	if (icr & INTEL_IRQ_UNKNOWN)
		net_device_transmit_failed(netdev, nullptr, ERR(ENOTSUP, 1));
	// Comes after the receive poll so that the slots it just emptied are filled in the same pass.
	intel_rx_refill(intel);
}

// IMS sets and IMC clears mask bits for the ones written, so the same list serves both directions.
void intel_irq(net_device* netdev, int enable) {
	intel_adapter* intel = priv_of(netdev);
	wr(intel, enable ? INTEL_IMS : INTEL_IMC, INTEL_IRQ_TXDW | INTEL_IRQ_LSC | INTEL_IRQ_RXT0);
}

constinit const net_device_operations intel_operations = {
	intel_open, intel_close, intel_ring_transmit, intel_poll, intel_irq,
};

} // namespace

// Either both rings exist afterwards or, on failure, the transmit ring made first is torn down
// again. The transmit ring is the one to undo because the receive ring comes second.
int intel_rings_create(intel_adapter* intel) {
	int rc = intel_ring_create(intel, &intel->tx);
	if (rc != 0)
		return rc;
	rc = intel_ring_create(intel, &intel->rx);
	if (rc != 0)
		intel_ring_destroy(intel, &intel->tx);
	return rc;
}

// Receive buffers are freed only once their queue has stopped; a stuck queue may still write into
// them. Transmit frames are not freed here, as this code does not keep track of them.
void intel_rings_destroy(intel_adapter* intel) {
	intel_ring_destroy(intel, &intel->rx);
	if (!intel->rx.stuck)
		intel_rx_discard(intel);
	intel_ring_destroy(intel, &intel->tx);
}

// Memory a queue that never stopped may still write: freed once it does.
bool intel_release_stuck(intel_adapter* intel) {
	// Remembered because `intel_ring_destroy` clears the flag on success. The buffers are
	// discarded just when the receive ring goes from stuck to released in this call.
	bool rx_was_stuck = intel->rx.stuck;
	if (intel->tx.stuck)
		intel_ring_destroy(intel, &intel->tx);
	if (intel->rx.stuck)
		intel_ring_destroy(intel, &intel->rx);
	if (rx_was_stuck && !intel->rx.stuck)
		intel_rx_discard(intel);
	return !intel->tx.stuck && !intel->rx.stuck;
}

// Last resort when a queue will not stop: the pointers are dropped and the memory is left
// allocated for good, so that nothing else can be given memory the device may still write.
void intel_rings_abandon(intel_adapter* intel) {
	if (intel_release_stuck(intel))
		return;
	intel->tx.desc = intel->rx.desc = nullptr;
	for (auto& iobuf : intel->rx_iobuf)
		iobuf = nullptr;
}

// Takes down what probe set up, including a probe that failed to map the registers. The null
// operations are installed before the reference is dropped, so a remaining holder of the device
// cannot reach this driver.
void intel_release(pci_device* pci, net_device* netdev) {
	intel_adapter* intel = priv_of(netdev);
	if (intel->regs)
		pci_platform_iounmap(const_cast<uint8_t*>(intel->regs));
	intel->regs = nullptr;
	pci_set_drvdata(pci, nullptr);
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

// The first four bytes come from the low register, lowest byte first, and the last two from the
// bottom of the high one. With low 0x33221102 and high 0x5544 the address is 02:11:22:33:44:55.
// Higher bits of the second register are ignored.
void intel_read_address(intel_adapter* intel, uint32_t low_reg, uint32_t high_reg, uint8_t* mac) {
	uint32_t low = rd(intel, low_reg), high = rd(intel, high_reg);
	for (unsigned int i = 0; i < 4; i++)
		mac[i] = static_cast<uint8_t>(low >> (8 * i));
	mac[4] = static_cast<uint8_t>(high);
	mac[5] = static_cast<uint8_t>(high >> 8);
}

// Inverse of `intel_read_address`. The flag `INTEL_RAH_AV` goes in with the second write, when the
// low half is already there. The cast keeps a byte of 0x80 or more from overflowing a signed int
// in the shift by 24.
void intel_write_address(intel_adapter* intel, uint32_t low_reg, uint32_t high_reg, const uint8_t* mac) {
	wr(intel, low_reg, mac[0] | (mac[1] << 8) | (mac[2] << 16) | (uint32_t{mac[3]} << 24));
	wr(intel, high_reg, mac[4] | (mac[5] << 8) | INTEL_RAH_AV);
}

// Usable means neither all zero nor a group address; broadcast fails the second test as its first
// byte is odd.
bool intel_address_usable(const uint8_t* mac) {
	bool zero = true;
	for (unsigned int i = 0; i < ETH_ALEN; i++)
		zero = zero && mac[i] == 0;
	return !zero && !(mac[0] & 0x01);
}

// Fills a transmit descriptor in the legacy format. Clearing `status` matters when a slot is
// reused, since its old done bit would make `intel_tx_poll` complete the new frame at once.
void intel_tx_describe_legacy(intel_descriptor* desc, uint64_t address, size_t len) {
	desc->address = address;
	desc->length = static_cast<uint16_t>(len);
	desc->cso = 0;
	desc->command = INTEL_TX_CMD;
	desc->status = 0;
	desc->css = 0;
	desc->special = 0;
}

// Same role as the legacy version for adapters with advanced descriptors; which one runs depends
// on what was given to `intel_ring_init`.
void intel_tx_describe_advanced(intel_descriptor* desc, uint64_t address, size_t len) {
	desc->address = address;
	// The length appears twice: in the low 16 bits of the first word, below the command bits, and
	// shifted by 14 in the second. For 60 bytes the second word is 0x000f0000.
	uint32_t words[2] = { static_cast<uint32_t>(len & 0xffff) | (uint32_t{INTEL_TX_ADVANCED} << 16),
		static_cast<uint32_t>(len << 14) };
	// The two words overlay the eight bytes that start at `length`, replacing all legacy fields
	// from there on, the status included.
	memcpy(&desc->length, words, sizeof(words));
}

// The length parameter is there to fit the callback type and is not used, as this format has no
// place for a buffer size. The cleared status removes the done bit of the slot's previous frame.
void intel_rx_describe(intel_descriptor* desc, uint64_t address, size_t) {
	auto* rx = reinterpret_cast<intel_rx_descriptor*>(desc);
	rx->address = address;
	rx->length = 0;
	rx->checksum = 0;
	rx->status = 0;
}

// Only records the ring's shape; `intel_ring_create` allocates. It must run first, since creation
// needs the length and the register block, and filling a slot needs the callback.
void intel_ring_init(intel_desc_ring* ring, size_t len, uint32_t reg,
	void (*describe)(intel_descriptor*, uint64_t, size_t)) {
	ring->len = len;
	ring->reg = reg;
	ring->describe = describe;
}

int intel_ring_create(intel_adapter* intel, intel_desc_ring* ring) {
	// The ring is aligned to its own length.
	void* area = dma_buffer_alloc(intel->dma, &ring->map, ring->len, ring->len);
	if (!area)
		return ERR(ENOMEM);
	// Zeroed before the device learns of it, so no descriptor starts with a done bit.
	memset(area, 0, ring->len);
	ring->desc = static_cast<intel_descriptor*>(area);
	ring->prod = 0;
	ring->cons = 0;
	uint64_t bus = dma_address(&ring->map, area);
	wr(intel, ring->reg + INTEL_xDBAL, static_cast<uint32_t>(bus));
	wr(intel, ring->reg + INTEL_xDBAH, static_cast<uint32_t>(bus >> 32));
	wr(intel, ring->reg + INTEL_xDLEN, static_cast<uint32_t>(ring->len));
	// Head equal to tail means an empty ring, so the queue can be enabled below without fetching
	// anything. The registers agree with `prod` and `cons`, both 0.
	wr(intel, ring->reg + INTEL_xDH, 0);
	wr(intel, ring->reg + INTEL_xDT, 0);
	wr(intel, ring->reg + INTEL_xDCTL, rd(intel, ring->reg + INTEL_xDCTL) | INTEL_xDCTL_ENABLE);
	return 0;
}

// Asks the queue to stop and waits up to about 100 ms for the enable bit to clear. The ring
// registers are zeroed in either case, but the result still reports a timeout, and the caller must
// then keep the memory.
int intel_ring_disable(intel_adapter* intel, uint32_t reg) {
	wr(intel, reg + INTEL_xDCTL, 0);
	int rc = ERR(ETIMEDOUT, 1);
	for (unsigned int i = 0; i < 100; i++) {
		if (!(rd(intel, reg + INTEL_xDCTL) & INTEL_xDCTL_ENABLE)) {
			rc = 0;
			break;
		}
		timer_delay_ms(1);
	}
	wr(intel, reg + INTEL_xDLEN, 0);
	wr(intel, reg + INTEL_xDBAH, 0);
	wr(intel, reg + INTEL_xDBAL, 0);
	wr(intel, reg + INTEL_xDH, 0);
	wr(intel, reg + INTEL_xDT, 0);
	return rc;
}

void intel_ring_destroy(intel_adapter* intel, intel_desc_ring* ring) {
	// Makes a repeated call harmless, for instance for a ring that was never created.
	if (!ring->desc)
		return;
	if (intel_ring_disable(intel, ring->reg) != 0) {
		// Still enabled: the device may yet write the descriptors.
		ring->stuck = true;
		return;
	}
	// Reached on a retry as well: a stuck ring keeps its `desc`, so calling this again tries the
	// disable once more and frees the memory when it works.
	ring->stuck = false;
	dma_buffer_free(&ring->map, ring->desc, ring->len);
	ring->desc = nullptr;
	ring->prod = 0;
	ring->cons = 0;
}

// Tops the receive ring up to `INTEL_RX_FILL` buffers. The counters run freely and their unsigned
// difference is the number posted, so `prod` at 5 with `cons` at 3 means two. When memory runs out
// it stops, and buffers already placed are still announced.
void intel_rx_refill(intel_adapter* intel) {
	intel_desc_ring* ring = &intel->rx;
	unsigned int posted = 0;
	while (ring->prod - ring->cons < INTEL_RX_FILL) {
		io_buffer* iobuf = io_buffer_alloc_rx(INTEL_RX_MAX_LEN, intel->dma);
		if (!iobuf)
			break;
		unsigned int slot = ring->prod++ % INTEL_NUM_DESC;
		ring->describe(&ring->desc[slot], dma_address(&iobuf->map, iobuf->data), INTEL_RX_MAX_LEN);
		intel->rx_iobuf[slot] = iobuf;
		posted++;
	}
	// One tail write announces the whole batch. The barrier makes sure the device cannot see the
	// new tail before the descriptors.
	if (posted) {
		wmb();
		wr(intel, ring->reg + INTEL_xDT, ring->prod % INTEL_NUM_DESC);
	}
}

void intel_rx_discard(intel_adapter* intel) {
	for (auto& iobuf : intel->rx_iobuf) {
		if (iobuf)
			io_buffer_free_rx(iobuf);
		iobuf = nullptr;
	}
}

// Queues one frame, or returns ENOBUFS without touching the ring when `INTEL_TX_FILL` are
// outstanding. The buffer is not remembered here: completion depends on the core keeping its
// frames in the order they were sent.
int intel_ring_transmit(net_device* netdev, io_buffer* iobuf) {
	intel_adapter* intel = priv_of(netdev);
	intel_desc_ring* ring = &intel->tx;
	if (ring->prod - ring->cons >= INTEL_TX_FILL)
		return ERR(ENOBUFS);
	unsigned int slot = ring->prod++ % INTEL_NUM_DESC;
	ring->describe(&ring->desc[slot], dma_address(&iobuf->map, iobuf->data), io_buffer_length(iobuf));
	// Orders the descriptor ahead of the tail write that hands it to the device.
	wmb();
	wr(intel, ring->reg + INTEL_xDT, ring->prod % INTEL_NUM_DESC);
	return 0;
}

void intel_tx_poll(net_device* netdev) {
	intel_adapter* intel = priv_of(netdev);
	intel_desc_ring* ring = &intel->tx;
	// Only slots between `cons` and `prod` are looked at. Each of them was rewritten by `describe`
	// when queued, so an old done bit is not mistaken for a new one.
	while (ring->cons != ring->prod) {
		intel_descriptor* desc = &ring->desc[ring->cons % INTEL_NUM_DESC];
		if (!(desc->status & INTEL_DESC_STATUS_DD))
			break;
		rmb();
		// Completes the oldest outstanding frame, which matches because descriptors are taken in
		// ring order.
		net_device_transmit_complete_next(netdev, 0);
		ring->cons++;
	}
}

void intel_rx_poll(net_device* netdev) {
	intel_adapter* intel = priv_of(netdev);
	intel_desc_ring* ring = &intel->rx;
	while (ring->cons != ring->prod) {
		unsigned int slot = ring->cons % INTEL_NUM_DESC;
		auto* desc = reinterpret_cast<intel_rx_descriptor*>(&ring->desc[slot]);
		if (!(desc->status & INTEL_DESC_STATUS_DD))
			break;
		// Keeps the length from being read ahead of the done bit that makes it valid.
		rmb();
		// The slot is given up and its pointer cleared before the buffer goes to the core, so
		// `intel_rx_discard` cannot free it a second time.
		ring->cons++;
		io_buffer* iobuf = intel->rx_iobuf[slot];
		intel->rx_iobuf[slot] = nullptr;
		if (!iobuf)
			continue;
		// A length the device wrote is at most what the buffer holds and
		// at least an Ethernet header.
		size_t len = desc->length;
		// Checked before `io_buffer_put` extends the data by this length. A rejected buffer is
		// still handed to the core, with an error, and does not return to the ring.
		if (len < ETH_HLEN || len > INTEL_RX_MAX_LEN) {
			intel->rx_bad_length++;
			net_device_receive_failed(netdev, iobuf, ERR(EINVAL));
			continue;
		}
		io_buffer_put(iobuf, len);
		if (desc->status & INTEL_RX_STATUS_ERROR)
			net_device_receive_failed(netdev, iobuf, ERR(EIO));
		else
			net_device_receive(netdev, iobuf);
	}
}

// Sets up one adapter. After the registers are mapped, every failure goes through a reset and then
// `intel_release`, so the device is left quiet and nothing stays allocated.
int intel_probe(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(intel_adapter));
	if (!netdev)
		return ERR(ENOMEM);
	netdev_init(netdev, &intel_operations);
	pci_set_drvdata(pci, netdev);
	netdev->dev = &pci->dev;
	intel_adapter* intel = priv_of(netdev);
	// Zeroing makes both `desc` pointers null and clears the `stuck` flags, which the ring
	// routines and poll depend on.
	memset(intel, 0, sizeof(*intel));
	intel->port = PCI_FUNC(pci->busdevfn);
	// The workaround flags come from the matching entry of `intel_ids`. They combine as bits: the
	// i219 entries carry 0x14, which is 0x10 and 0x04 together.
	intel->flags = pci->id ? pci->id->driver_data : 0;
	// These adapters use the legacy transmit format; the ring code itself does not depend on it.
	intel_ring_init(&intel->tx, INTEL_RING_LEN, INTEL_TD, intel_tx_describe_legacy);
	intel_ring_init(&intel->rx, INTEL_RING_LEN, INTEL_RD, intel_rx_describe);
	pci_enable_device(pci);
	intel->regs = static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, pci->membase, INTEL_BAR_SIZE));
	if (!intel->regs) {
		intel_release(pci, netdev);
		return ERR(ENODEV);
	}
	intel->dma = &pci->dma;
	dma_set_address_mask(intel->dma, ~uint64_t{0});
	netdev->dma = &pci->dma;
	// Precedes the address lookup, so the receive-address registers are read as they stand after
	// the reset.
	intel_reset(intel);
	int rc = intel_fetch_mac(intel, netdev->hw_addr);
	if (rc == 0)
		rc = net_device_register(netdev);
	if (rc != 0) {
		intel_reset(intel);
		intel_release(pci, netdev);
		return rc;
	}
	// Done after registration so that the device starts with its actual link state; later changes
	// arrive through poll.
	intel_check_link(netdev);
	return 0;
}

void intel_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	// Unregistering comes first, while the registers are still mapped. The reset then quiets the
	// adapter before `intel_release` unmaps them.
	net_device_unregister(netdev);
	intel_reset(priv_of(netdev));
	intel_release(pci, netdev);
}

namespace {

// Driver data: the workaround flags of the header.
constinit const pci_device_id intel_ids[] = {
	PCI_ROM(0x8086, 0x0438, "dh8900cc", "dh8900cc", 0x00),
	PCI_ROM(0x8086, 0x043a, "dh8900cc-f", "dh8900cc-f", 0x00),
	PCI_ROM(0x8086, 0x043c, "dh8900cc-b", "dh8900cc-b", 0x00),
	PCI_ROM(0x8086, 0x0440, "dh8900cc-s", "dh8900cc-s", 0x00),
	PCI_ROM(0x8086, 0x0d4c, "i219lm-11", "i219lm-11", 0x14),
	PCI_ROM(0x8086, 0x0d4d, "i219v-11", "i219v-11", 0x14),
	PCI_ROM(0x8086, 0x0d4e, "i219lm-10", "i219lm-10", 0x14),
	PCI_ROM(0x8086, 0x0d4f, "i219v-10", "i219v-10", 0x14),
	PCI_ROM(0x8086, 0x0d53, "i219lm-12", "i219lm-12", 0x14),
	PCI_ROM(0x8086, 0x0d55, "i219v-12", "i219v-12", 0x14),
	PCI_ROM(0x8086, 0x1000, "82542-f", "82542-f", 0x00),
	PCI_ROM(0x8086, 0x1001, "82543gc-f", "82543gc-f", 0x00),
	PCI_ROM(0x8086, 0x1004, "82543gc", "82543gc", 0x00),
	PCI_ROM(0x8086, 0x1008, "82544ei", "82544ei", 0x00),
	PCI_ROM(0x8086, 0x1009, "82544ei-f", "82544ei-f", 0x00),
	PCI_ROM(0x8086, 0x100c, "82544gc", "82544gc", 0x00),
	PCI_ROM(0x8086, 0x100d, "82544gc-l", "82544gc-l", 0x00),
	PCI_ROM(0x8086, 0x100e, "82540em", "82540em", 0x00),
	PCI_ROM(0x8086, 0x100f, "82545em", "82545em", 0x02),
	PCI_ROM(0x8086, 0x1010, "82546eb", "82546eb", 0x00),
	PCI_ROM(0x8086, 0x1011, "82545em-f", "82545em-f", 0x00),
	PCI_ROM(0x8086, 0x1012, "82546eb-f", "82546eb-f", 0x00),
	PCI_ROM(0x8086, 0x1013, "82541ei", "82541ei", 0x00),
	PCI_ROM(0x8086, 0x1014, "82541er", "82541er", 0x00),
	PCI_ROM(0x8086, 0x1015, "82540em-l", "82540em-l", 0x00),
	PCI_ROM(0x8086, 0x1016, "82540ep-m", "82540ep-m", 0x00),
	PCI_ROM(0x8086, 0x1017, "82540ep", "82540ep", 0x00),
	PCI_ROM(0x8086, 0x1018, "82541ei", "82541ei", 0x00),
	PCI_ROM(0x8086, 0x1019, "82547ei", "82547ei", 0x00),
	PCI_ROM(0x8086, 0x101a, "82547ei-m", "82547ei-m", 0x00),
	PCI_ROM(0x8086, 0x101d, "82546eb", "82546eb", 0x00),
	PCI_ROM(0x8086, 0x101e, "82540ep-m", "82540ep-m", 0x00),
	PCI_ROM(0x8086, 0x1026, "82545gm", "82545gm", 0x00),
	PCI_ROM(0x8086, 0x1027, "82545gm-1", "82545gm-1", 0x00),
	PCI_ROM(0x8086, 0x1028, "82545gm-2", "82545gm-2", 0x00),
	PCI_ROM(0x8086, 0x1049, "82566mm", "82566mm", 0x01),
	PCI_ROM(0x8086, 0x104a, "82566dm", "82566dm", 0x01),
	PCI_ROM(0x8086, 0x104b, "82566dc", "82566dc", 0x01),
	PCI_ROM(0x8086, 0x104c, "82562v", "82562v", 0x01),
	PCI_ROM(0x8086, 0x104d, "82566mc", "82566mc", 0x01),
	PCI_ROM(0x8086, 0x105e, "82571eb", "82571eb", 0x00),
	PCI_ROM(0x8086, 0x105f, "82571eb-1", "82571eb-1", 0x00),
	PCI_ROM(0x8086, 0x1060, "82571eb-2", "82571eb-2", 0x00),
	PCI_ROM(0x8086, 0x1075, "82547gi", "82547gi", 0x00),
	PCI_ROM(0x8086, 0x1076, "82541gi", "82541gi", 0x00),
	PCI_ROM(0x8086, 0x1077, "82541gi-1", "82541gi-1", 0x00),
	PCI_ROM(0x8086, 0x1078, "82541er", "82541er", 0x00),
	PCI_ROM(0x8086, 0x1079, "82546gb", "82546gb", 0x00),
	PCI_ROM(0x8086, 0x107a, "82546gb-1", "82546gb-1", 0x00),
	PCI_ROM(0x8086, 0x107b, "82546gb-2", "82546gb-2", 0x00),
	PCI_ROM(0x8086, 0x107c, "82541pi", "82541pi", 0x00),
	PCI_ROM(0x8086, 0x107d, "82572ei", "82572ei", 0x00),
	PCI_ROM(0x8086, 0x107e, "82572ei-f", "82572ei-f", 0x00),
	PCI_ROM(0x8086, 0x107f, "82572ei", "82572ei", 0x00),
	PCI_ROM(0x8086, 0x108a, "82546gb-3", "82546gb-3", 0x00),
	PCI_ROM(0x8086, 0x108b, "82573v", "82573v", 0x00),
	PCI_ROM(0x8086, 0x108c, "82573e", "82573e", 0x00),
	PCI_ROM(0x8086, 0x1096, "80003es2lan", "80003es2lan", 0x00),
	PCI_ROM(0x8086, 0x1098, "80003es2lan-s", "80003es2lan-s", 0x00),
	PCI_ROM(0x8086, 0x1099, "82546gb-4", "82546gb-4", 0x00),
	PCI_ROM(0x8086, 0x109a, "82573l", "82573l", 0x00),
	PCI_ROM(0x8086, 0x10a4, "82571eb", "82571eb", 0x00),
	PCI_ROM(0x8086, 0x10a5, "82571eb", "82571eb", 0x00),
	PCI_ROM(0x8086, 0x10a7, "82575eb", "82575eb", 0x00),
	PCI_ROM(0x8086, 0x10a9, "82575eb", "82575eb", 0x00),
	PCI_ROM(0x8086, 0x10b5, "82546gb", "82546gb", 0x00),
	PCI_ROM(0x8086, 0x10b9, "82572ei", "82572ei", 0x00),
	PCI_ROM(0x8086, 0x10ba, "80003es2lan", "80003es2lan", 0x00),
	PCI_ROM(0x8086, 0x10bb, "80003es2lan", "80003es2lan", 0x00),
	PCI_ROM(0x8086, 0x10bc, "82571eb", "82571eb", 0x00),
	PCI_ROM(0x8086, 0x10bd, "82566dm-2", "82566dm-2", 0x00),
	PCI_ROM(0x8086, 0x10bf, "82567lf", "82567lf", 0x00),
	PCI_ROM(0x8086, 0x10c0, "82562v-2", "82562v-2", 0x00),
	PCI_ROM(0x8086, 0x10c2, "82562g-2", "82562g-2", 0x00),
	PCI_ROM(0x8086, 0x10c3, "82562gt-2", "82562gt-2", 0x00),
	PCI_ROM(0x8086, 0x10c4, "82562gt", "82562gt", 0x01),
	PCI_ROM(0x8086, 0x10c5, "82562g", "82562g", 0x01),
	PCI_ROM(0x8086, 0x10c9, "82576", "82576", 0x00),
	PCI_ROM(0x8086, 0x10cb, "82567v", "82567v", 0x00),
	PCI_ROM(0x8086, 0x10cc, "82567lm-2", "82567lm-2", 0x00),
	PCI_ROM(0x8086, 0x10cd, "82567lf-2", "82567lf-2", 0x00),
	PCI_ROM(0x8086, 0x10ce, "82567v-2", "82567v-2", 0x00),
	PCI_ROM(0x8086, 0x10d3, "82574l", "82574l", 0x00),
	PCI_ROM(0x8086, 0x10d5, "82571pt", "82571pt", 0x00),
	PCI_ROM(0x8086, 0x10d6, "82575gb", "82575gb", 0x00),
	PCI_ROM(0x8086, 0x10d9, "82571eb-d", "82571eb-d", 0x00),
	PCI_ROM(0x8086, 0x10da, "82571eb-q", "82571eb-q", 0x00),
	PCI_ROM(0x8086, 0x10de, "82567lm-3", "82567lm-3", 0x00),
	PCI_ROM(0x8086, 0x10df, "82567lf-3", "82567lf-3", 0x00),
	PCI_ROM(0x8086, 0x10e5, "82567lm-4", "82567lm-4", 0x00),
	PCI_ROM(0x8086, 0x10e6, "82576", "82576", 0x00),
	PCI_ROM(0x8086, 0x10e7, "82576-2", "82576-2", 0x00),
	PCI_ROM(0x8086, 0x10e8, "82576-3", "82576-3", 0x00),
	PCI_ROM(0x8086, 0x10ea, "82577lm", "82577lm", 0x00),
	PCI_ROM(0x8086, 0x10eb, "82577lc", "82577lc", 0x00),
	PCI_ROM(0x8086, 0x10ef, "82578dm", "82578dm", 0x00),
	PCI_ROM(0x8086, 0x10f0, "82578dc", "82578dc", 0x00),
	PCI_ROM(0x8086, 0x10f5, "82567lm", "82567lm", 0x00),
	PCI_ROM(0x8086, 0x10f6, "82574l", "82574l", 0x00),
	PCI_ROM(0x8086, 0x1501, "82567v-3", "82567v-3", 0x01),
	PCI_ROM(0x8086, 0x1502, "82579lm", "82579lm", 0x04),
	PCI_ROM(0x8086, 0x1503, "82579v", "82579v", 0x00),
	PCI_ROM(0x8086, 0x150a, "82576ns", "82576ns", 0x00),
	PCI_ROM(0x8086, 0x150c, "82583v", "82583v", 0x00),
	PCI_ROM(0x8086, 0x150d, "82576-4", "82576-4", 0x00),
	PCI_ROM(0x8086, 0x150e, "82580", "82580", 0x00),
	PCI_ROM(0x8086, 0x150f, "82580-f", "82580-f", 0x00),
	PCI_ROM(0x8086, 0x1510, "82580-b", "82580-b", 0x00),
	PCI_ROM(0x8086, 0x1511, "82580-s", "82580-s", 0x00),
	PCI_ROM(0x8086, 0x1516, "82580-2", "82580-2", 0x00),
	PCI_ROM(0x8086, 0x1518, "82576ns", "82576ns", 0x00),
	PCI_ROM(0x8086, 0x1521, "i350", "i350", 0x00),
	PCI_ROM(0x8086, 0x1522, "i350-f", "i350-f", 0x00),
	PCI_ROM(0x8086, 0x1523, "i350-b", "i350-b", 0x08),
	PCI_ROM(0x8086, 0x1524, "i350-2", "i350-2", 0x00),
	PCI_ROM(0x8086, 0x1525, "82567v-4", "82567v-4", 0x00),
	PCI_ROM(0x8086, 0x1526, "82576-5", "82576-5", 0x00),
	PCI_ROM(0x8086, 0x1527, "82580-f2", "82580-f2", 0x00),
	PCI_ROM(0x8086, 0x1533, "i210", "i210", 0x00),
	PCI_ROM(0x8086, 0x1539, "i211", "i211", 0x00),
	PCI_ROM(0x8086, 0x153a, "i217lm", "i217lm", 0x04),
	PCI_ROM(0x8086, 0x153b, "i217v", "i217v", 0x00),
	PCI_ROM(0x8086, 0x1559, "i218v", "i218v", 0x04),
	PCI_ROM(0x8086, 0x155a, "i218lm", "i218lm", 0x04),
	PCI_ROM(0x8086, 0x156f, "i219lm", "i219lm", 0x14),
	PCI_ROM(0x8086, 0x1570, "i219v", "i219v", 0x14),
	PCI_ROM(0x8086, 0x157b, "i210-2", "i210-2", 0x00),
	PCI_ROM(0x8086, 0x15a0, "i218lm-2", "i218lm-2", 0x04),
	PCI_ROM(0x8086, 0x15a1, "i218v-2", "i218v-2", 0x00),
	PCI_ROM(0x8086, 0x15a2, "i218lm-3", "i218lm-3", 0x04),
	PCI_ROM(0x8086, 0x15a3, "i218v-3", "i218v-3", 0x04),
	PCI_ROM(0x8086, 0x15b7, "i219lm-2", "i219lm-2", 0x14),
	PCI_ROM(0x8086, 0x15b8, "i219v-2", "i219v-2", 0x14),
	PCI_ROM(0x8086, 0x15b9, "i219lm-3", "i219lm-3", 0x14),
	PCI_ROM(0x8086, 0x15bb, "i219lm-7", "i219lm-7", 0x14),
	PCI_ROM(0x8086, 0x15bc, "i219v-7", "i219v-7", 0x14),
	PCI_ROM(0x8086, 0x15bd, "i219lm-6", "i219lm-6", 0x14),
	PCI_ROM(0x8086, 0x15be, "i219v-6", "i219v-6", 0x14),
	PCI_ROM(0x8086, 0x15d6, "i219v-5", "i219v-5", 0x14),
	PCI_ROM(0x8086, 0x15d7, "i219lm-4", "i219lm-4", 0x14),
	PCI_ROM(0x8086, 0x15d8, "i219v-4", "i219v-4", 0x14),
	PCI_ROM(0x8086, 0x15df, "i219lm-8", "i219lm-8", 0x14),
	PCI_ROM(0x8086, 0x15e0, "i219v-8", "i219v-8", 0x14),
	PCI_ROM(0x8086, 0x15e1, "i219lm-9", "i219lm-9", 0x14),
	PCI_ROM(0x8086, 0x15e2, "i219v-9", "i219v-9", 0x14),
	PCI_ROM(0x8086, 0x15e3, "i219lm-5", "i219lm-5", 0x14),
	PCI_ROM(0x8086, 0x15f4, "i219lm-15", "i219lm-15", 0x14),
	PCI_ROM(0x8086, 0x15f5, "i219v-15", "i219v-15", 0x14),
	PCI_ROM(0x8086, 0x15f9, "i219lm-14", "i219lm-14", 0x14),
	PCI_ROM(0x8086, 0x15fa, "i219v-14", "i219v-14", 0x14),
	PCI_ROM(0x8086, 0x15fb, "i219lm-13", "i219lm-13", 0x14),
	PCI_ROM(0x8086, 0x15fc, "i219v-13", "i219v-13", 0x14),
	PCI_ROM(0x8086, 0x1f41, "i354", "i354", 0x08),
	PCI_ROM(0x8086, 0x294c, "82566dc-2", "82566dc-2", 0x00),
	PCI_ROM(0x8086, 0x2e6e, "cemedia", "cemedia", 0x00),
};

} // namespace

// Places the driver in the table of PCI drivers. The entry count is computed from the array, so a
// new adapter needs just a line in `intel_ids`.
TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver intel_driver = {
	intel_ids, sizeof(intel_ids) / sizeof(intel_ids[0]), 0, 0, intel_probe, intel_remove,
};

} // namespace nimb
