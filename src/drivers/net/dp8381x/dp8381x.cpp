// The DP8381x driver (see the header).  Both rings lie in one coherent
// block; receive buffers are mapped for the chip one by one, and the core
// maps the frames sent.  The DP83815 takes 32-bit addresses only.
#include "drivers/net/dp8381x/dp8381x.h"

#include "core/errno.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pci_io.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace nimb {

// Runs both chips through memory-mapped registers and two rings of four descriptors. Probe maps
// the registers, resets the chip, takes the station address from the EEPROM and registers the
// device. Open then builds the rings and posts receive buffers, transmit queues a frame, and poll
// reaps both rings and posts fresh buffers. Flags from the matched PCI id choose the descriptor
// layout and the EEPROM format. Ring memory is freed only after a reset that completed; if the one
// at close times out, the stuck flag keeps the memory until open or remove manages a reset.
FILE_NUMBER(FILENO_dp8381x);

namespace {

constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;
constexpr unsigned int WAIT_POLLS = 100;
constexpr size_t EEPROM_READ_BYTES = 64;

dp8381x_private* priv_of(net_device* netdev) { return static_cast<dp8381x_private*>(netdev->priv); }

uint32_t reg(const dp8381x_private* p, uint32_t offset) { return readl(p->regs + offset); }
void set_reg(dp8381x_private* p, uint32_t offset, uint32_t value) { writel(value, p->regs + offset); }

bool wide(const dp8381x_private* p) { return p->flags & DP8381X_64BIT; }

// Subtracting from 4 GiB avoids a sum that could wrap. For 1522 bytes the highest address accepted
// is 0xfffffa0e, where the buffer ends exactly at 4 GiB.
bool reachable(const dp8381x_private* p, uint64_t address, size_t length) {
	return wide(p) || (address < FOUR_GIB && FOUR_GIB - address >= length);
}

// The chip rewrites word 4 by DMA, so the volatile access makes the compiler load it afresh on
// each call.
uint32_t volatile_cmdsts(const dp8381x_desc* desc) { return reinterpret_cast<const volatile uint32_t&>(desc->w[4]); }

// The EEPROM lines in register 0x08, by SPI line.
uint32_t line_bit(unsigned int line) {
	switch (line) {
	case SPI_BIT_SCLK:
		return 0x04;
	case SPI_BIT_MOSI:
		return 0x01;
	case SPI_BIT_MISO:
		return 0x02;
	case SPI_BIT_SS(0):
		return 0x08;
	default:
		// An unknown line has no bit: writing it puts the register back unchanged, and reading it
		// gives 0.
		return 0;
	}
}

dp8381x_private* priv_of(bitbash_device* basher) { return container_of(basher, dp8381x_private, spi.basher); }

void line_write(bitbash_device* basher, unsigned int line, uint32_t value) {
	dp8381x_private* p = priv_of(basher);
	uint32_t bit = line_bit(line), v = reg(p, DP8381X_MEAR);
	set_reg(p, DP8381X_MEAR, value ? v | bit : v & ~bit);
}

int line_read(bitbash_device* basher, unsigned int line) {
	return (reg(priv_of(basher), DP8381X_MEAR) & line_bit(line)) != 0;
}

constinit const bitbash_operations dp8381x_lines = { nullptr, nullptr, line_write, line_read };

// Tests before each delay, so bits already clear cost no wait; gives up after about 100 ms.
bool wait_clear(dp8381x_private* p, uint32_t offset, uint32_t bits) {
	for (unsigned int i = 0; i < WAIT_POLLS; i++) {
		if (!(reg(p, offset) & bits))
			return true;
		timer_delay_ms(1);
	}
	return false;
}

// The soft reset has to finish before the reload is asked for, and CFG is read only after both. On
// a timeout last_cfg stays as it was and the caller must assume the chip is still running.
int reset(dp8381x_private* p) {
	set_reg(p, DP8381X_CR, DP8381X_CR_RESET);
	if (!wait_clear(p, DP8381X_CR, DP8381X_CR_RESET))
		return ERR(ETIMEDOUT, 1);
	set_reg(p, DP8381X_PTSCR, DP8381X_PTSCR_RELOAD);
	if (!wait_clear(p, DP8381X_PTSCR, DP8381X_PTSCR_RELOAD))
		return ERR(ETIMEDOUT, 2);
	uint32_t cfg = reg(p, DP8381X_CFG);
	if (wide(p)) {
		// Bit 12 survives only together with bit 13, while bits 8 and 11 are set regardless:
		// 0x1000 becomes 0x0900.
		if (!(cfg & (1u << 13)))
			cfg &= ~(1u << 12);
		cfg |= 1u << 8 | 1u << 11;
	}
	set_reg(p, DP8381X_CFG, cfg);
	// So that the next link check reports.
	p->last_cfg = ~cfg;
	return 0;
}

void check_link(net_device* netdev, dp8381x_private* p) {
	uint32_t cfg = reg(p, DP8381X_CFG);
	// The whole register is compared, so a change in another bit also makes the link state be
	// reported again.
	if (cfg == p->last_cfg)
		return;
	if (p->flags & DP8381X_CFG_BIT22) {
		// Bit 22 is made the inverse of bit 30. The value written is also the one remembered
		// below, so a register that reads back as written does not look changed at the next poll.
		cfg = (cfg & ~(1u << 22)) | ((cfg & (1u << 30)) ? 0 : 1u << 22);
		set_reg(p, DP8381X_CFG, cfg);
	}
	p->last_cfg = cfg;
	if (cfg & DP8381X_CFG_LINK)
		net_device_link_error(netdev, 0);
	else
		net_device_link_down(netdev);
}

// Where the chip finds a record: 12 bytes in for the 32-bit layout.
uint64_t chip_address(const dp8381x_private* p, const dp8381x_desc* desc) {
	// With the 12 bytes added, words 3, 4 and 5 become the first three words the 32-bit chip sees:
	// link, command/status and buffer.
	return dma_address(&p->shared_map, desc) + (wide(p) ? 0 : DP8381X_LAYOUT32_OFFSET);
}

void set_link(const dp8381x_private* p, dp8381x_desc* desc, uint64_t address) {
	if (wide(p)) {
		desc->w[0] = static_cast<uint32_t>(address);
		desc->w[1] = static_cast<uint32_t>(address >> 32);
	} else {
		desc->w[3] = static_cast<uint32_t>(address);
	}
}

// Word 3 is the upper half of the buffer address in one layout and the link in the other, so a
// record can serve only one layout at a time.
void set_buffer(const dp8381x_private* p, dp8381x_desc* desc, uint64_t address) {
	if (wide(p)) {
		desc->w[2] = static_cast<uint32_t>(address);
		desc->w[3] = static_cast<uint32_t>(address >> 32);
	} else {
		desc->w[5] = static_cast<uint32_t>(address);
	}
}

// The 64-bit chip takes the upper half in the next register, which is why its configuration
// registers sit 4 bytes higher in open.
void write_pointer(dp8381x_private* p, uint32_t reg_offset, uint64_t address) {
	set_reg(p, reg_offset, static_cast<uint32_t>(address));
	if (wide(p))
		set_reg(p, reg_offset + 4, static_cast<uint32_t>(address >> 32));
}

// The links close the ring (record 3 points back to record 0), so the chip needs no ring length.
// The counters restart at 0 to match the pointer written last.
void ring_init(dp8381x_private* p, dp8381x_ring* ring, dp8381x_desc* desc) {
	for (unsigned int i = 0; i < DP8381X_RING; i++)
		set_link(p, &desc[i], chip_address(p, &desc[(i + 1) % DP8381X_RING]));
	ring->desc = desc;
	ring->producer = ring->consumer = 0;
	write_pointer(p, ring->reg, chip_address(p, desc));
}

void ring_destroy(dp8381x_private* p, dp8381x_ring* ring) {
	write_pointer(p, ring->reg, 0);
	ring->desc = nullptr;
	ring->producer = ring->consumer = 0;
}

void refill(net_device* netdev, dp8381x_private* p) {
	// Unsigned subtraction stays right when the counters wrap: producer 1 and consumer 0xffffffff
	// give 2 posted buffers. Since 4 divides 2^32, the slots also stay in sequence.
	while (p->rx.producer - p->rx.consumer < DP8381X_RING) {
		io_buffer* iobuf = io_buffer_alloc_rx(DP8381X_RX_BUFFER, p->dma);
		if (!iobuf)
			return;
		uint64_t address = dma_address(&iobuf->map, iobuf->data);
		// The producer has not moved yet, so giving up here leaves the slot free for a later call.
		if (!reachable(p, address, DP8381X_RX_BUFFER)) {
			net_device_receive_failed(netdev, iobuf, ERR(ENOTSUP, 1));
			return;
		}
		unsigned int slot = p->rx.producer++ % DP8381X_RING;
		dp8381x_desc* desc = &p->rx.desc[slot];
		set_buffer(p, desc, address);
		// The buffer address must be visible before word 4, which hands the record to the chip.
		wmb();
		// On the receive ring a clear OWN bit gives the record to the chip, and poll takes a set
		// one as filled; the transmit ring uses the opposite sense.
		desc->w[4] = DP8381X_INTR | DP8381X_RX_BUFFER;
		wmb();
		p->rx_buf[slot] = iobuf;
		set_reg(p, DP8381X_CR, DP8381X_CR_RXE);
	}
}

// Call only once the chip is known to be quiet, and while the registers are still mapped, since
// the ring pointers are cleared through them.
void release(dp8381x_private* p) {
	for (auto& iobuf : p->rx_buf) {
		if (iobuf)
			io_buffer_free_rx(iobuf);
		iobuf = nullptr;
	}
	ring_destroy(p, &p->rx);
	ring_destroy(p, &p->tx);
	if (p->shared)
		dma_buffer_free(&p->shared_map, p->shared, sizeof(dp8381x_shared));
	p->shared = nullptr;
}

// Both units disabled and the chip reset: only a reset that completes says
// it reaches no memory any more.
bool stop(dp8381x_private* p) {
	set_reg(p, DP8381X_IMR, 0);
	set_reg(p, DP8381X_CR, DP8381X_CR_DISABLE);
	return reset(p) == 0;
}

// True means that nothing of an earlier close is left. Otherwise the reset is tried again, and the
// kept memory goes only if it completes.
bool release_stuck(dp8381x_private* p) {
	if (!p->stuck)
		return true;
	if (!stop(p))
		return false;
	p->stuck = false;
	release(p);
	return true;
}

int dp8381x_open(net_device* netdev) {
	dp8381x_private* p = priv_of(netdev);
	// This must come first: a new block would overwrite the only record of the one the chip may
	// still be using.
	if (!release_stuck(p))
		return ERR(EBUSY);
	const uint8_t* mac = netdev->ll_addr;
	// The address goes in as three 16-bit words at filter offsets 0, 2 and 4, low byte first:
	// bytes 0x12, 0x34 are written as 0x33412. RFCR gets its operating value only afterwards.
	for (unsigned int k = 0; k < ETH_ALEN; k += 2) {
		set_reg(p, DP8381X_RFCR, (reg(p, DP8381X_RFCR) & 0xfffffc00) | k);
		set_reg(p, DP8381X_RFDR, (mac[k] | mac[k + 1] << 8) | 0x30000);
	}
	auto* shared =
		static_cast<dp8381x_shared*>(dma_buffer_alloc(p->dma, &p->shared_map, sizeof(dp8381x_shared), 128));
	if (!shared)
		return ERR(ENOMEM);
	if (!reachable(p, dma_address(&p->shared_map, shared), sizeof(*shared))) {
		// Freed directly, because p->shared is not set yet and close would therefore do nothing.
		dma_buffer_free(&p->shared_map, shared, sizeof(*shared));
		return ERR(ENOTSUP, 2);
	}
	memset(shared, 0, sizeof(*shared));
	p->shared = shared;
	ring_init(p, &p->tx, shared->tx);
	// On the 32-bit chip 0x24 is the configuration register, but on the other it holds the upper
	// half of the ring pointer just written.
	set_reg(p, wide(p) ? 0x28 : 0x24, DP8381X_TX_CONFIG);
	ring_init(p, &p->rx, shared->rx);
	set_reg(p, wide(p) ? 0x38 : 0x34, DP8381X_RX_CONFIG);
	set_reg(p, DP8381X_RFCR, DP8381X_RFCR_OPEN);
	refill(netdev, p);
	set_reg(p, DP8381X_IMR, DP8381X_IMR_OPEN);
	check_link(netdev, p);
	return 0;
}

void dp8381x_close(net_device* netdev) {
	dp8381x_private* p = priv_of(netdev);
	if (!p->shared)
		return;
	if (stop(p))
		release(p);
	else
		p->stuck = true;
}

int dp8381x_transmit(net_device* netdev, io_buffer* iobuf) {
	dp8381x_private* p = priv_of(netdev);
	size_t length = io_buffer_length(iobuf);
	uint64_t address = dma_address(&iobuf->map, iobuf->data);
	if (!reachable(p, address, length))
		return ERR(ENOTSUP, 3);
	// Free-running counters let all four slots be used: a difference of 0 is empty and 4 is full.
	// The errors up to here leave the ring untouched.
	if (p->tx.producer - p->tx.consumer >= DP8381X_RING)
		return ERR(ENOBUFS);
	unsigned int slot = p->tx.producer++ % DP8381X_RING;
	dp8381x_desc* desc = &p->tx.desc[slot];
	set_buffer(p, desc, address);
	wmb();
	desc->w[4] = static_cast<uint32_t>(length) | DP8381X_OWN | DP8381X_INTR;
	wmb();
	set_reg(p, DP8381X_CR, DP8381X_CR_TXE);
	return 0;
}

void dp8381x_poll(net_device* netdev) {
	dp8381x_private* p = priv_of(netdev);
	// After a failed close the block is still there, so the pointer alone would not stop poll from
	// touching the rings.
	if (!p->shared || p->stuck)
		return;
	check_link(netdev, p);
	// Reading the register also acknowledges the events, so the value is kept and both tests below
	// use it.
	uint32_t status = reg(p, DP8381X_ISR);
	if (!status)
		return;
	if (status & DP8381X_ISR_TX) {
		while (p->tx.consumer != p->tx.producer) {
			uint32_t cmdsts = volatile_cmdsts(&p->tx.desc[p->tx.consumer % DP8381X_RING]);
			// Stopping at the first record the chip still owns keeps completions in the order of
			// sending, which the call below relies on, as it names no buffer.
			if (cmdsts & DP8381X_OWN)
				break;
			p->tx.consumer++;
			net_device_transmit_complete_next(netdev, (cmdsts & DP8381X_OK) ? 0 : ERR(EIO, 1));
		}
	}
	if (status & DP8381X_ISR_RX) {
		while (p->rx.consumer != p->rx.producer) {
			unsigned int slot = p->rx.consumer % DP8381X_RING;
			uint32_t cmdsts = volatile_cmdsts(&p->rx.desc[slot]);
			if (!(cmdsts & DP8381X_OWN))
				break;
			// The status must be read before the frame's data, or stale contents could be passed
			// on.
			rmb();
			io_buffer* iobuf = p->rx_buf[slot];
			p->rx_buf[slot] = nullptr;
			p->rx.consumer++;
			if (!iobuf)
				continue;
			// The length counts the CRC; the buffer holds at most its size.
			uint32_t length = cmdsts & DP8381X_SIZE_MASK;
			if (!(cmdsts & DP8381X_OK)) {
				net_device_receive_failed(netdev, iobuf, ERR(EIO, 2));
			} else if (length < ETH_HLEN + 4 || length > DP8381X_RX_BUFFER) {
				// Counts only frames marked good whose length lies outside 18 to 1522. The upper
				// limit keeps the put below inside the buffer.
				p->rx_bad_length++;
				net_device_receive_failed(netdev, iobuf, ERR(EINVAL));
			} else {
				// The 4 CRC bytes are cut off: a length of 64 delivers 60 bytes.
				io_buffer_put(iobuf, length - 4);
				net_device_receive(netdev, iobuf);
			}
		}
	}
	refill(netdev, p);
}

// Switches the chip's interrupt output as a whole; which events may raise it is set by IMR in
// open.
void dp8381x_irq(net_device* netdev, int enable) { set_reg(priv_of(netdev), DP8381X_IER, enable ? 1 : 0); }

constinit const net_device_operations dp8381x_operations = {
	dp8381x_open, dp8381x_close, dp8381x_transmit, dp8381x_poll, dp8381x_irq,
};

void dp8381x_release(pci_device* pci, net_device* netdev) {
	dp8381x_private* p = priv_of(netdev);
	// The registers are missing when probe failed to map them. The private data belongs to the net
	// device, so nothing may use p after the final put.
	if (p->regs)
		pci_platform_iounmap(const_cast<uint8_t*>(p->regs));
	p->regs = nullptr;
	pci_set_drvdata(pci, nullptr);
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

void set_mac(dp8381x_private* p, const uint16_t* words, uint8_t* hw_addr) {
	uint16_t address[3];
	for (unsigned int k = 0; k < 3; k++) {
		// The shifted format starts one bit early: words[6] = 0x8000 and words[7] = 0x0123 give
		// 0x0247, stored as bytes 0x47, 0x02. The other format has the words in reverse order,
		// from 12 down to 10.
		if (p->flags & DP8381X_MAC_SHIFTED)
			address[k] = static_cast<uint16_t>(words[7 + k] << 1 | words[6 + k] >> 15);
		else
			address[k] = words[12 - k];
	}
	for (unsigned int k = 0; k < 3; k++) {
		hw_addr[2 * k] = static_cast<uint8_t>(address[k]);
		hw_addr[2 * k + 1] = static_cast<uint8_t>(address[k] >> 8);
	}
}

} // namespace

int dp8381x_probe(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(dp8381x_private));
	if (!netdev)
		return ERR(ENOMEM);
	netdev_init(netdev, &dp8381x_operations);
	netdev->dev = &pci->dev;
	netdev->dma = &pci->dma;
	pci_set_drvdata(pci, netdev);
	dp8381x_private* p = priv_of(netdev);
	// The flags must be set before the address mask and the reset, which both depend on them.
	p->flags = static_cast<uint32_t>(pci->id->driver_data);
	p->dma = &pci->dma;
	p->tx.count = p->rx.count = DP8381X_RING;
	p->tx.reg = DP8381X_TXDP;
	p->rx.reg = DP8381X_RXDP;

	pci_enable_device(pci);
	dma_set_address_mask(p->dma, wide(p) ? ~uint64_t{0} : 0xffffffffull);
	int rc;
	p->regs = pci->membase ? static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, pci->membase, DP8381X_REGS))
			       : nullptr;
	if (!p->regs) {
		rc = ERR(ENODEV);
		goto err;
	}
	rc = reset(p);
	if (rc != 0)
		goto err;
	{
		// The inner block ends the scope of ee before the err label, since a goto may not jump
		// over its initialisation.
		p->spi.basher.op = &dp8381x_lines;
		p->spi.bus.mode = SPI_MODE_SSPOL | SPI_MODE_0;
		p->spi.endianness = (p->flags & DP8381X_EEPROM_LSB_FIRST) ? SPI_BIT_LITTLE_ENDIAN : SPI_BIT_BIG_ENDIAN;
		spi_bitbash_setup(&p->spi);
		spi_eeprom* ee = &p->eeprom;
		// Six address bits: a part of 64 words.
		ee->nvs = { 1, 64, 1, eeprom3w_read, eeprom3w_write };
		ee->bus = &p->spi.bus;
		ee->slave = 0;
		ee->command_len = 3;
		ee->address_len = 6;
		uint16_t words[EEPROM_READ_BYTES / 2];
		rc = nvs_device_read(&ee->nvs, 0, words, sizeof(words));
		if (rc == 0) {
			set_mac(p, words, netdev->hw_addr);
			rc = net_device_register(netdev);
		}
		// A failed EEPROM read and a failed registration both end here, and the chip is reset
		// before its registers are unmapped.
		if (rc != 0) {
			(void)reset(p);
			goto err;
		}
	}
	check_link(netdev, p);
	return 0;
err:
	dp8381x_release(pci, netdev);
	return rc;
}

void dp8381x_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	dp8381x_private* p = priv_of(netdev);
	// Unregistering comes before the reset and the release, so that the core is done with the
	// device before its registers and memory go.
	net_device_unregister(netdev);
	(void)reset(p);
	// A chip whose reset never completed keeps its memory for good.
	if (!release_stuck(p)) {
		p->shared = nullptr;
		for (auto& iobuf : p->rx_buf)
			iobuf = nullptr;
	}
	dp8381x_release(pci, netdev);
}

namespace {

constinit const pci_device_id dp8381x_ids[] = {
	PCI_ROM(0x100b, 0x0020, "dp83815", "DP83815", 0x3),
	PCI_ROM(0x100b, 0x0022, "dp83820", "DP83820", 0xc),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver dp8381x_driver = {
	dp8381x_ids, sizeof(dp8381x_ids) / sizeof(dp8381x_ids[0]), 0, 0, dp8381x_probe, dp8381x_remove,
};

} // namespace nimb
