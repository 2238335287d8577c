// The Intel 8255x driver (see the header).  Everything the controller
// reaches lies in one coherent block below 4 GiB: the receive descriptors
// with their data areas, the transmit command blocks, the set-up blocks and
// the statistics area.  Received frames are copied out of the descriptors.
#include "drivers/net/eepro100/eepro100.h"

#include "core/errno.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace nimb {

// Drives the controller through I/O ports and a single shared DMA block that open allocates. Probe
// resets the controller, reads the station address and PHY word from the EEPROM and registers the
// device. Open links the descriptor rings, has the controller run the address and configuration
// blocks, and only then starts receiving. Transmit appends a command block and starts or resumes
// the command unit, while poll completes sent frames, copies out received ones and restarts a
// stalled receive unit. The block is freed only after a reset that leaves both units idle;
// otherwise the stuck flag keeps it for a later attempt in open or remove.
FILE_NUMBER(FILENO_eepro100);

namespace {

constexpr unsigned int SCB_WAIT_POLLS = 1000;
constexpr unsigned int MDI_WAIT_POLLS = 257;
constexpr unsigned int CONFIG_WAIT_MS = 10;
constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;

constexpr uint8_t CONFIG_BYTES[24] = {
	0x16, 0x88, 0x00, 0x00, 0x00, 0x80, 0x32, 0x03, 0x01, 0x00, 0x2e, 0x00,
	0x60, 0x00, 0xf2, 0x48, 0x00, 0x40, 0xf2, 0x80, 0x3f, 0x0d, 0x00, 0x00,
};

eepro100_adapter* priv_of(net_device* netdev) { return static_cast<eepro100_adapter*>(netdev->priv); }

uint16_t port(const eepro100_adapter* nic, uint16_t reg) { return static_cast<uint16_t>(nic->ioaddr + reg); }

// Valid only for addresses inside the shared block. The cast loses nothing, because open refuses a
// block that reaches beyond 4 GiB.
uint32_t bus_address(const eepro100_adapter* nic, const void* address) {
	return static_cast<uint32_t>(dma_address(&nic->shared_map, address));
}

// 0 once the controller has taken the previous command.
uint8_t scb_wait(eepro100_adapter* nic) {
	// The command byte reads non-zero until the controller accepts it. The wait lasts about 1 ms
	// at most, and a non-zero result means it ran out.
	uint8_t command = inb(port(nic, EEPRO100_SCB_COMMAND));
	for (unsigned int i = 0; command && i < SCB_WAIT_POLLS; i++) {
		timer_delay_us(1);
		command = inb(port(nic, EEPRO100_SCB_COMMAND));
	}
	return command;
}

// The pointer goes first because writing the command byte sets the controller to work on it. If
// the previous command is never taken, nothing is written and the non-zero byte is returned.
uint8_t scb_command(eepro100_adapter* nic, uint32_t pointer, uint8_t command) {
	uint8_t rc = scb_wait(nic);
	if (rc == 0) {
		outl(pointer, port(nic, EEPRO100_SCB_POINTER));
		outb(command, port(nic, EEPRO100_SCB_COMMAND));
	}
	return rc;
}

// This is a 16-bit write at the command byte's address, so it covers that byte and the interrupt
// mask byte after it.
void mask_irqs(eepro100_adapter* nic) { outw(EEPRO100_IRQ_DISABLE, port(nic, EEPRO100_SCB_COMMAND)); }

// Selective, then software reset; true when the controller then reports
// both units idle, so that it writes no memory any more.
bool reset(eepro100_adapter* nic) {
	// Writing 2 asks for the selective reset, which quiets the units before the full reset that
	// writing 0 brings about.
	outl(2, port(nic, EEPRO100_PORT));
	(void)inw(port(nic, EEPRO100_SCB_STATUS));
	timer_delay_us(20);
	outl(0, port(nic, EEPRO100_PORT));
	(void)inw(port(nic, EEPRO100_SCB_STATUS));
	timer_delay_us(20);
	// The reset drops the interrupt mask, so it has to be set again.
	mask_irqs(nic);
	uint16_t status = inw(port(nic, EEPRO100_SCB_STATUS));
	// Bits 2 to 5 hold the state of the receive unit and bits 6 and 7 that of the command unit;
	// zero in both means idle.
	return (status & 0x00fc) == 0;
}

// The EEPROM lines, by the bit-bash line number.
constexpr uint16_t EE_LINES[] = { EEPRO100_EE_CLOCK, EEPRO100_EE_DATA_OUT, EEPRO100_EE_DATA_IN,
				  EEPRO100_EE_SELECT };

eepro100_adapter* adapter_of(bitbash_device* basher) {
	// Two steps lead outwards: from the bit-bash member to the SPI master, then from the master to
	// the adapter that holds it.
	return container_of(container_of(basher, spi_bitbash_master, basher), eepro100_adapter, master);
}

void ee_write(bitbash_device* basher, unsigned int bit_id, uint32_t value) {
	eepro100_adapter* nic = adapter_of(basher);
	// The line number indexes the table, so one beyond its end is ignored instead of reading past
	// it.
	if (bit_id >= sizeof(EE_LINES) / sizeof(EE_LINES[0]))
		return;
	uint16_t mask = EE_LINES[bit_id];
	// Reading the register first keeps the other lines at their level while one of them changes.
	uint16_t reg = inw(port(nic, EEPRO100_EEPROM));
	reg = static_cast<uint16_t>((reg & ~mask) | (value ? mask : 0));
	outw(reg, port(nic, EEPRO100_EEPROM));
}

int ee_read(bitbash_device* basher, unsigned int bit_id) {
	eepro100_adapter* nic = adapter_of(basher);
	if (bit_id >= sizeof(EE_LINES) / sizeof(EE_LINES[0]))
		return 0;
	return (inw(port(nic, EEPRO100_EEPROM)) & EE_LINES[bit_id]) ? 1 : 0;
}

constinit const bitbash_operations ee_operations = { nullptr, nullptr, ee_write, ee_read };

void eeprom_init(eepro100_adapter* nic) {
	nic->master.bus.mode = SPI_MODE_SSPOL;
	nic->master.basher.op = &ee_operations;
	nic->master.endianness = SPI_BIT_BIG_ENDIAN;
	spi_bitbash_setup(&nic->master);
	spi_eeprom* ee = &nic->eeprom;
	// The part is taken as 64 words with 6 address bits until detection says otherwise.
	ee->bus = &nic->master.bus;
	ee->nvs.word_len_log2 = 1;
	ee->nvs.size = 64;
	ee->nvs.block_size = 1;
	ee->nvs.read = eeprom3w_read;
	ee->nvs.write = eeprom3w_write;
	ee->command_len = 3;
	ee->address_len = 6;
	// Only a successful detection of 8 bits selects 256 words. The other branch sets the length
	// again, since detection may have altered it.
	if (eeprom3w_detect_addrlen(ee) == 0 && ee->address_len == 8) {
		ee->nvs.size = 256;
	} else {
		ee->address_len = 6;
	}
}

// MDI: true once the ready bit came, the register in *value.
bool mdi(eepro100_adapter* nic, uint32_t command, uint16_t* value) {
	// One write starts the transfer, and the ready bit is then polled every 16 us for about 4 ms.
	// On a timeout *value is left as it was.
	outl(command, port(nic, EEPRO100_MDI));
	for (unsigned int i = 0; i < MDI_WAIT_POLLS; i++) {
		timer_delay_us(16);
		uint32_t reg = inl(port(nic, EEPRO100_MDI));
		if (reg & 0x10000000) {
			if (value)
				*value = static_cast<uint16_t>(reg);
			return true;
		}
	}
	return false;
}

void phy_setup(eepro100_adapter* nic) {
	// Bits 8 to 13 of the EEPROM's PHY word give the type and the low five bits the address. Types
	// other than 4 and 10 are left alone.
	unsigned int type = (nic->phy >> 8) & 0x3f;
	if (type != 4 && type != 10)
		return;
	// The address goes to bits 21 to 25 of the MDI command: PHY word 0x0401 is type 4 at address
	// 1, so the read command becomes 0x08370000.
	uint32_t address = static_cast<uint32_t>(nic->phy & 0x1f) << 21;
	uint16_t value = 0;
	// The write below sets bits on top of the value just read, so without a good read it is
	// skipped.
	if (!mdi(nic, 0x08170000 | address, &value))
		return;
	(void)mdi(nic, 0x04170000 | address | static_cast<uint16_t>(value | 0x0422), nullptr);
}

// Makes the slot an empty descriptor that ends the list. The caller has to clear the end mark on
// the one before it, or the controller stops there.
void rx_arm(eepro100_adapter* nic, unsigned int slot) {
	eepro100_rfd* rfd = &nic->shared->rx[slot];
	rfd->count = 0;
	rfd->size = EEPRO100_RX_FRAME;
	rfd->buffer = 0xffffffff;
	rfd->link = bus_address(nic, &nic->shared->rx[(slot + 1) % EEPRO100_RX_RING]);
	rfd->command = EEPRO100_RX_LAST;
	// A zero status marks the descriptor as free, both for poll and for the search in ru_check, so
	// it is written after the other fields.
	rfd->status = 0;
}

// A receive unit that stopped for want of descriptors is restarted at the
// first free descriptor from the current one: frames not yet taken lie
// before it (a start on one of them would overwrite it), and the unit,
// stopped, writes nothing while they are looked at.
void ru_check(eepro100_adapter* nic, uint16_t status) {
	// The state is a four-bit field: status 0x0008 gives state 2, which is restarted, and 0x0010
	// gives state 4, which is left running.
	unsigned int state = (status >> 2) & 15;
	if (state != 1 && state != 2 && state != 9 && state != 10 && state != 12)
		return;
	// If every descriptor still holds a frame, nothing is started; a later poll can do so once
	// some have been taken.
	for (unsigned int n = 0; n < EEPRO100_RX_RING; n++) {
		eepro100_rfd* rfd = &nic->shared->rx[(nic->rx_current + n) % EEPRO100_RX_RING];
		if (!reinterpret_cast<volatile uint16_t&>(rfd->status)) {
			(void)scb_command(nic, bus_address(nic, rfd), EEPRO100_RU_START);
			(void)scb_wait(nic);
			return;
		}
	}
}

// The shared block and the frames on it, once the controller is idle.
void release(eepro100_adapter* nic) {
	for (auto& iobuf : nic->tx_buf) {
		// The core completes what is still queued when the device closes.
		iobuf = nullptr;
	}
	if (nic->shared) {
		dma_buffer_free(&nic->shared_map, nic->shared, sizeof(eepro100_shared));
		// The null pointer is what makes poll and close return early on a device that is not open.
		nic->shared = nullptr;
	}
}

// True means no block is left over from an earlier close. Otherwise the reset is tried once more,
// and the block is freed only if the units are then idle.
bool release_stuck(eepro100_adapter* nic) {
	if (!nic->stuck)
		return true;
	if (!reset(nic))
		return false;
	nic->stuck = false;
	release(nic);
	return true;
}

void stop(eepro100_adapter* nic) {
	if (reset(nic)) {
		release(nic);
	} else {
		nic->stuck = true;
	}
}

int eepro100_open(net_device* netdev) {
	eepro100_adapter* nic = priv_of(netdev);
	// Must precede the allocation, which would overwrite the pointer and mapping of a block the
	// controller may still write to.
	if (!release_stuck(nic))
		return ERR(EBUSY);
	auto* shared = static_cast<eepro100_shared*>(dma_buffer_alloc(nic->dma, &nic->shared_map,
		sizeof(eepro100_shared), 16));
	if (!shared)
		return ERR(ENOMEM);
	// A block that ends exactly at 4 GiB is still accepted.
	if (dma_address(&nic->shared_map, shared) + sizeof(*shared) > FOUR_GIB) {
		// The controller takes 32-bit addresses only.
		dma_buffer_free(&nic->shared_map, shared, sizeof(*shared));
		return ERR(ERANGE);
	}
	// The zeroes matter: transmit takes a zero status as a free block, and the wait below takes a
	// non-zero configuration status as done.
	memset(shared, 0, sizeof(*shared));
	nic->shared = shared;

	// Both units then get a base of zero, so that the pointers passed later are plain bus
	// addresses.
	mask_irqs(nic);
	(void)scb_command(nic, 0, EEPRO100_RU_LOAD_BASE);
	(void)scb_command(nic, bus_address(nic, shared->statistics), EEPRO100_CU_DUMP_ADDRESS);
	(void)scb_command(nic, 0, EEPRO100_CU_LOAD_BASE);

	// Receive: a closed list, the last one suspending.
	nic->rx_current = 0;
	for (unsigned int i = 0; i < EEPRO100_RX_RING; i++) {
		rx_arm(nic, i);
		// rx_arm marks each descriptor as the end, so the mark is taken off again from all but the
		// last.
		if (i + 1 < EEPRO100_RX_RING)
			shared->rx[i].command = 0;
	}

	for (unsigned int i = 0; i < EEPRO100_TX_RING; i++) {
		eepro100_tcb* tcb = &shared->tx[i];
		tcb->count = 0x01208000;
		// The buffer address and size lie in the command block itself, so the array pointer leads
		// back into the same block.
		tcb->tbd_array = bus_address(nic, &tcb->buffer);
		tcb->link = bus_address(nic, &shared->tx[(i + 1) % EEPRO100_TX_RING]);
		nic->tx_buf[i] = nullptr;
	}
	// The slot after the last one is 0, so the first frame goes into the block that the
	// configuration block links to, where reaping starts too.
	nic->tx_last = EEPRO100_TX_RING - 1;
	nic->tx_oldest = 0;

	phy_setup(nic);

	// The two set-up blocks run as one chain: the address block links to the configuration block,
	// whose command 0x4002 also asks the unit to suspend, so it does not run on into the still
	// empty tx[0].
	shared->ias.command = 0x0001;
	shared->ias.link = bus_address(nic, &shared->config);
	memcpy(shared->ias.address, netdev->ll_addr, ETH_ALEN);
	shared->config.command = 0x4002;
	shared->config.link = bus_address(nic, &shared->tx[0]);
	memcpy(shared->config.bytes, CONFIG_BYTES, sizeof(CONFIG_BYTES));
	// The blocks must be complete in memory before the controller is told to fetch them.
	wmb();
	(void)scb_command(nic, bus_address(nic, &shared->ias), EEPRO100_CU_START);
	(void)scb_wait(nic);
	// Tells the first transmit to start the unit at its own block instead of resuming it.
	nic->configured = true;

	bool done = false;
	// Waits up to 10 ms in steps of 1 ms. Receiving is started only after the configuration has
	// been reported complete.
	for (unsigned int i = 0; i < CONFIG_WAIT_MS && !done; i++) {
		timer_delay_ms(1);
		done = reinterpret_cast<volatile uint16_t&>(shared->config.status) != 0;
	}
	if (!done) {
		// stop frees the block or marks it stuck, so a failed open neither loses it nor frees it
		// under a running controller.
		stop(nic);
		return ERR(ETIMEDOUT);
	}
	(void)scb_command(nic, bus_address(nic, &shared->rx[0]), EEPRO100_RU_START);
	(void)scb_wait(nic);
	return 0;
}

void eepro100_close(net_device* netdev) {
	eepro100_adapter* nic = priv_of(netdev);
	if (!nic->shared)
		return;
	mask_irqs(nic);
	// Writing the status back acknowledges the events that are pending.
	outw(inw(port(nic, EEPRO100_SCB_STATUS)), port(nic, EEPRO100_SCB_STATUS));
	stop(nic);
}

// Needs an open device, since the shared block is used without a test. The error returns come
// before anything is changed, so the slot can be tried again.
int eepro100_transmit(net_device* netdev, io_buffer* iobuf) {
	eepro100_adapter* nic = priv_of(netdev);
	unsigned int slot = (nic->tx_last + 1) % EEPRO100_TX_RING;
	eepro100_tcb* tcb = &nic->shared->tx[slot];
	// A kept buffer means the frame has not been completed yet, and a non-zero status means poll
	// has not cleared the block. Either one makes the slot unusable.
	if (tcb->status || nic->tx_buf[slot])
		return ERR(ENOBUFS);
	size_t length = io_buffer_length(iobuf);
	uint64_t address = dma_address(&iobuf->map, iobuf->data);
	if (address + length > FOUR_GIB)
		return ERR(ERANGE);
	tcb->command = EEPRO100_TX_COMMAND;
	tcb->buffer = static_cast<uint32_t>(address);
	tcb->size = static_cast<uint16_t>(length & 0x3fff);
	tcb->count = 0x01208000;
	nic->tx_buf[slot] = iobuf;
	// The block must be complete before the controller can reach it, which may happen as soon as
	// the suspend bit before it is cleared.
	wmb();
	if (nic->configured) {
		nic->configured = false;
		(void)scb_command(nic, bus_address(nic, tcb), EEPRO100_CU_START);
	} else {
		uint16_t status = inw(port(nic, EEPRO100_SCB_STATUS));
		// With both command unit bits clear the unit is idle and has no place to resume from, so
		// it is started at this block.
		if (!(status & 0x00c0)) {
			(void)scb_command(nic, bus_address(nic, tcb), EEPRO100_CU_START);
		} else {
			(void)scb_wait(nic);
			outl(0, port(nic, EEPRO100_SCB_POINTER));
			// Otherwise the unit is suspended at, or still working towards, the previous block.
			// Clearing that block's suspend bit lets it follow the link to the new one.
			eepro100_tcb* last = &nic->shared->tx[nic->tx_last];
			last->command = static_cast<uint16_t>(last->command & ~EEPRO100_SUSPEND);
			// The cleared bit must be visible before the resume command, or the unit could suspend
			// again on the old value.
			wmb();
			// Written directly, as the wait for the command byte has already been done above.
			outb(EEPRO100_CU_RESUME, port(nic, EEPRO100_SCB_COMMAND));
		}
	}
	(void)scb_wait(nic);
	nic->tx_last = slot;
	return 0;
}

void process_tx(net_device* netdev) {
	eepro100_adapter* nic = priv_of(netdev);
	// Takes at most one round of the ring and stops at the first unfinished block, so frames are
	// completed in the order they were queued.
	for (unsigned int n = 0; n < EEPRO100_TX_RING; n++) {
		eepro100_tcb* tcb = &nic->shared->tx[nic->tx_oldest];
		uint16_t status = reinterpret_cast<volatile uint16_t&>(tcb->status);
		io_buffer* iobuf = nic->tx_buf[nic->tx_oldest];
		if (!status || !iobuf)
			break;
		rmb();
		nic->tx_buf[nic->tx_oldest] = nullptr;
		// The slot is free and tx_oldest moved on before the core is called, so the ring is
		// consistent if that call leads to another transmit.
		tcb->status = 0;
		nic->tx_oldest = (nic->tx_oldest + 1) % EEPRO100_TX_RING;
		net_device_transmit_complete(netdev, iobuf, (status & EEPRO100_TX_UNDERRUN) ? ERR(EINVAL) : 0);
	}
}

void process_rx(net_device* netdev) {
	eepro100_adapter* nic = priv_of(netdev);
	// Bounded, so a steady stream of frames cannot hold the caller here; the rest waits for the
	// next poll.
	for (unsigned int n = 0; n < EEPRO100_RX_PER_POLL; n++) {
		unsigned int slot = nic->rx_current;
		eepro100_rfd* rfd = &nic->shared->rx[slot];
		uint16_t status = reinterpret_cast<volatile uint16_t&>(rfd->status);
		if (!status)
			break;
		// The status must be read before the count and the data it vouches for.
		rmb();
		// The length is in the low 14 bits, with flags above: 0xc040 means 64 bytes.
		size_t length = rfd->count & 0x3fff;
		if ((status & EEPRO100_RX_MASK) != EEPRO100_RX_OK) {
			net_device_receive_failed(netdev, nullptr, ERR(EINVAL, 1));
		} else if (length > EEPRO100_RX_FRAME) {
			// A longer count would make the copy below read past the descriptor's data area.
			nic->rx_oversized++;
			net_device_receive_failed(netdev, nullptr, ERR(EINVAL, 2));
		} else {
			io_buffer* iobuf = io_buffer_alloc(length);
			if (iobuf) {
				// Copying frees the descriptor for reuse at once. When no buffer can be had the
				// frame is dropped, but its descriptor still goes back.
				memcpy(io_buffer_put(iobuf, length), rfd->data, length);
				net_device_receive(netdev, iobuf);
			} else {
				net_device_receive_failed(netdev, nullptr, ERR(ENOMEM));
			}
		}
		// Back on the list as its new end; the one before it links on.
		rx_arm(nic, slot);
		// Adding the ring size first keeps the subtraction from going below zero: slot 0 has the
		// last slot before it.
		eepro100_rfd* prev = &nic->shared->rx[(slot + EEPRO100_RX_RING - 1) % EEPRO100_RX_RING];
		// The new end must be in place before the old end mark goes, or the controller could run
		// past it into a descriptor that is not ready.
		wmb();
		prev->command = 0;
		nic->rx_current = (slot + 1) % EEPRO100_RX_RING;
	}
}

void eepro100_poll(net_device* netdev) {
	eepro100_adapter* nic = priv_of(netdev);
	if (!nic->shared || nic->stuck)
		return;
	// Events are acknowledged before the rings are examined, so one that arrives during the work
	// is raised again rather than lost. The second read shows what remains.
	uint16_t status = inw(port(nic, EEPRO100_SCB_STATUS));
	outw(status, port(nic, EEPRO100_SCB_STATUS));
	status = inw(port(nic, EEPRO100_SCB_STATUS));
	// The unit states count here as well as the events: a receive unit in state 4 reads as 0x0010,
	// and the rings are examined even with no event left.
	if (!(status & 0xf3ff))
		return;
	process_tx(netdev);
	process_rx(netdev);
	// Only a status read after the descriptors went back: the one read
	// before may say "suspended" of a unit restarted since, which must not
	// be started again while it receives.
	ru_check(nic, inw(port(nic, EEPRO100_SCB_STATUS)));
}

void eepro100_irq(net_device* netdev, int enable) {
	eepro100_adapter* nic = priv_of(netdev);
	outw(enable ? EEPRO100_IRQ_ENABLE : EEPRO100_IRQ_DISABLE, port(nic, EEPRO100_SCB_COMMAND));
}

constinit const net_device_operations eepro100_operations = {
	eepro100_open, eepro100_close, eepro100_transmit, eepro100_poll, eepro100_irq,
};

// Used by a failed probe and by remove. The null operations keep a holder of another reference
// from calling into the driver, and the put comes last because the adapter data belongs to the net
// device.
void eepro100_release(pci_device* pci, net_device* netdev) {
	pci_set_drvdata(pci, nullptr);
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

} // namespace

int eepro100_probe(pci_device* pci) {
	// The registers are reached through I/O ports only, so a device without them is refused before
	// anything is allocated.
	if (!pci->ioaddr)
		return ERR(EINVAL, 3);
	net_device* netdev = ethernet_device_alloc(sizeof(eepro100_adapter));
	if (!netdev)
		return ERR(ENOMEM);
	netdev_init(netdev, &eepro100_operations);
	netdev->dev = &pci->dev;
	netdev->dma = &pci->dma;
	pci_set_drvdata(pci, netdev);
	pci_enable_device(pci);
	eepro100_adapter* nic = priv_of(netdev);
	nic->ioaddr = static_cast<uint16_t>(pci->ioaddr);
	nic->dma = &pci->dma;
	// The mask is set before open allocates the block, as the controller takes 32-bit addresses.
	dma_set_address_mask(nic->dma, 0xffffffffull);
	(void)reset(nic);

	eeprom_init(nic);
	// Read results are ignored here, so the zeroes keep a failed read from putting indeterminate
	// bytes into the address.
	uint16_t words[3] = {};
	for (unsigned int i = 0; i < 3; i++)
		(void)nvs_device_read(&nic->eeprom.nvs, i, &words[i], 2);
	for (unsigned int i = 0; i < 3; i++) {
		// The low byte comes first: word 0xa000 gives the bytes 0x00, 0xa0.
		netdev->hw_addr[2 * i] = static_cast<uint8_t>(words[i]);
		netdev->hw_addr[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
	}
	(void)nvs_device_read(&nic->eeprom.nvs, 6, &nic->phy, 2);

	// The PHY word read just above is kept for phy_setup, which uses it at each open.
	int rc = net_device_register(netdev);
	if (rc != 0) {
		(void)reset(nic);
		eepro100_release(pci, netdev);
		return rc;
	}
	// The driver never checks the link, so it is reported as up once and for all.
	net_device_link_up(netdev);
	return 0;
}

void eepro100_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	eepro100_adapter* nic = priv_of(netdev);
	// Unregistering comes first, so the core is done with the device before its memory is dealt
	// with. The attempt that follows does something only if a close had left the controller stuck.
	net_device_unregister(netdev);
	// A controller that never came back idle keeps its block for good.
	if (!release_stuck(nic))
		nic->shared = nullptr;
	eepro100_release(pci, netdev);
}

namespace {

// The driver data is 0 throughout, and nothing in the driver reads it: all these controllers are
// handled alike.
constinit const pci_device_id eepro100_ids[] = {
	PCI_ROM(0x8086, 0x1029, "id1029", "Intel EtherExpressPro100 ID1029", 0),
	PCI_ROM(0x8086, 0x1030, "id1030", "Intel EtherExpressPro100 ID1030", 0),
	PCI_ROM(0x8086, 0x1031, "82801cam", "Intel 82801CAM (ICH3) Chipset Ethernet Controller", 0),
	PCI_ROM(0x8086, 0x1032, "eepro100-1032", "Intel PRO/100 VE Network Connection", 0),
	PCI_ROM(0x8086, 0x1033, "eepro100-1033", "Intel PRO/100 VM Network Connection", 0),
	PCI_ROM(0x8086, 0x1034, "eepro100-1034", "Intel PRO/100 VM Network Connection", 0),
	PCI_ROM(0x8086, 0x1035, "eepro100-1035", "Intel 82801CAM (ICH3) Chipset Ethernet Controller", 0),
	PCI_ROM(0x8086, 0x1036, "eepro100-1036", "Intel 82801CAM (ICH3) Chipset Ethernet Controller", 0),
	PCI_ROM(0x8086, 0x1037, "eepro100-1037", "Intel 82801CAM (ICH3) Chipset Ethernet Controller", 0),
	PCI_ROM(0x8086, 0x1038, "id1038", "Intel PRO/100 VM Network Connection", 0),
	PCI_ROM(0x8086, 0x1039, "82562et", "Intel PRO100 VE 82562ET", 0),
	PCI_ROM(0x8086, 0x103a, "id103a", "Intel Corporation 82559 InBusiness 10/100", 0),
	PCI_ROM(0x8086, 0x103b, "82562etb", "Intel PRO100 VE 82562ETB", 0),
	PCI_ROM(0x8086, 0x103c, "eepro100-103c", "Intel PRO/100 VM Network Connection", 0),
	PCI_ROM(0x8086, 0x103d, "eepro100-103d", "Intel PRO/100 VE Network Connection", 0),
	PCI_ROM(0x8086, 0x103e, "eepro100-103e", "Intel PRO/100 VM Network Connection", 0),
	PCI_ROM(0x8086, 0x1051, "prove", "Intel PRO/100 VE Network Connection", 0),
	PCI_ROM(0x8086, 0x1059, "82551qm", "Intel PRO/100 M Mobile Connection", 0),
	PCI_ROM(0x8086, 0x1209, "82559er", "Intel EtherExpressPro100 82559ER", 0),
	PCI_ROM(0x8086, 0x1227, "82865", "Intel 82865 EtherExpress PRO/100A", 0),
	PCI_ROM(0x8086, 0x1228, "82556", "Intel 82556 EtherExpress PRO/100 Smart", 0),
	PCI_ROM(0x8086, 0x1229, "eepro100", "Intel EtherExpressPro100", 0),
	PCI_ROM(0x8086, 0x2449, "82562em", "Intel EtherExpressPro100 82562EM", 0),
	PCI_ROM(0x8086, 0x2459, "82562-1", "Intel 82562 based Fast Ethernet Connection", 0),
	PCI_ROM(0x8086, 0x245d, "82562-2", "Intel 82562 based Fast Ethernet Connection", 0),
	PCI_ROM(0x8086, 0x1050, "82562ez", "Intel 82562EZ Network Connection", 0),
	PCI_ROM(0x8086, 0x1065, "82562-3", "Intel 82562 based Fast Ethernet Connection", 0),
	PCI_ROM(0x8086, 0x5200, "eepro100-5200", "Intel EtherExpress PRO/100 Intelligent Server", 0),
	PCI_ROM(0x8086, 0x5201, "eepro100-5201", "Intel EtherExpress PRO/100 Intelligent Server", 0),
	PCI_ROM(0x8086, 0x1092, "82562-3", "Intel Pro/100 VE Network", 0),
	PCI_ROM(0x8086, 0x27dc, "eepro100-27dc", "Intel 82801G (ICH7) Chipset Ethernet Controller", 0),
	PCI_ROM(0x8086, 0x10fe, "82552", "Intel 82552 10/100 Network Connection", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver eepro100_driver = {
	eepro100_ids, sizeof(eepro100_ids) / sizeof(eepro100_ids[0]), 0, 0, eepro100_probe, eepro100_remove,
};

} // namespace nimb
