// A register-level NetXtreme II on the fake PCI bus, standing in for the
// chip and its on-chip processors: the direct registers in a register
// file, the indirect space behind the window (0x78 address, 0x80 data)
// with the bootcode's shared memory and mailbox, the receive-buffer unit,
// the six processors' loading, the context window, the MDIO register in
// front of a PHY, and one transmit and one receive ring run through device
// addresses (see low_dma.h) with the status block written back.
//
// Written out here, as the adapter documents them: BAR 0 of 0x11100
// bytes; 0x68 core reset request (bits 8-9, cleared when done), 0x6c bus
// status (bit 1 32-bit, bit 2 66 MHz, bit 3 PCI-X), 0x70 PCI-X clock code,
// 0x418 endian word 0x01020304, 0x808 chip id, 0x88/0x8c set/clear the
// acknowledged attention bit 0, 0x1404 EMAC status (bit 11 link, bit 12
// link change), 0x14ac MDIO (bit 29 busy, 0x64000000 write, 0x68000000
// read, PHY address bits 21-25, register bits 16-20), 0x1010/0x1014 the
// context address and data, 0x2830/0x2834 an RV2P instruction's high and
// low word, 0x2838/0x283c processor 1/2 address (bit 31 write), 0x2800
// bits 16/17 end of processor 1/2 loading, 0x6810 status block address,
// 0x10004/0x10008 receive producer (16-bit) and byte sequence,
// 0x11088/0x11090 the same for transmit.  Indirect: the shared-memory
// header 0x160000 (0x5353 in bits 16-31) with the base at 0x160004, else
// shared memory at 0x167c00; 0x04 driver mailbox, 0x08 bootcode mailbox
// (sequence in bits 0-15, status in bits 16-23), 0x20 device-info
// signature 0x44564900; the receive-buffer unit's free count 0x200004
// (bits 0-9), allocate 0x200000 ← 0x20, the block 0x200010 (bits 7-15, bit
// 9 bad), free 0x200014.  Processors at register bases 0xc5000, 0x45000,
// 0x85000, 0x105000 (mode +0, state +4, PC +0x1c, instruction +0x20; halt
// 0x400) with scratchpads 0xe0000, 0x60000, 0xa0000, 0x120000 for the
// view at 0x08000000.  Descriptors {address high, address low, length,
// flags}, descriptor 255 the chain; received buffers {status word (bits
// 17-21 errors), length with CRC at byte 10, frame at byte 18}; status
// block {attention bits, acknowledged bits, transmit consumer at byte 10,
// receive consumer at byte 18}.
//
// Checked (in `violations`): every processor image word by word against
// the bundle the test hands in (text and read-only data from it, sbss and
// bss zero, nothing else written to a scratchpad, loaded only while
// halted, PC at the table's start, instruction word 0, both RV2P images
// whole before their loading ends); the rings used only once all six
// processors were loaded and the status block placed; the transmit and
// receive contexts' words; every transmit descriptor (high word 0, flags
// 0xc0, length 14 to 1514, never the chain slot) and the byte sequence;
// every posted receive descriptor (high word 0, length 1540, flags 0xc)
// and the receive byte sequence.  Not checked: the coalescing,
// DMA-configuration, queue and filter register values (the bench reads
// them from the register file), and the PHY's vendor registers beyond
// recording their writes.
//
// Assumed where the documents say nothing: the bootcode answers a message
// at once; a core reset finishes after `reset_polls` reads of 0x68 and
// stops the rings; the MDIO busy bit clears after one read; the PHY's
// autonegotiation completes at once against `partner` (register 5) and
// `partner_1000` (register 10) when the cable is in; the chip pads a
// short frame to 60 bytes and counts a 4-byte CRC in the length.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "harness/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct bnx2_model {
	static constexpr uint64_t BAR = 0xf4000000;
	static constexpr uint32_t BAR_SIZE = 0x20000;

	// A 5708 copper by default (PCI Express: no PCI-X capability).
	explicit bnx2_model(uint16_t device = 0x164c, uint32_t chip_id = 0x57081000, bool pcix_capability = false,
		uint32_t busdevfn = 0);
	~bnx2_model();
	bnx2_model(const bnx2_model&) = delete;
	bnx2_model& operator=(const bnx2_model&) = delete;

	// A bundle of processor images in the layout the build takes, filled
	// with a pattern of its own (no maker's code).
	static std::vector<uint8_t> test_bundle();

	nimb::host_pci_function* fn = nullptr;
	register_file regs;
	uint8_t mac[6] = { 0x00, 0x10, 0x18, 0x5e, 0x07, 0x21 };
	uint32_t chip_id;
	// The images the loader must write (empty: nothing loads correctly).
	std::vector<uint8_t> bundle;

	// Bootcode and shared memory.
	enum class reply { answer, silent, other_sequence, error };
	reply mailbox = reply::answer;
	bool bootcode = true;
	bool shmem_header = true;
	uint32_t shmem_base = 0x165000;
	std::vector<uint32_t> messages;	// what the driver posted
	unsigned int reset_polls = 2;
	bool reset_hangs = false;
	bool wrong_endian = false;
	unsigned int core_resets = 0;

	// Receive-buffer unit: blocks handed out in order, and what is freed.
	std::vector<uint32_t> rbuf_blocks;
	std::vector<uint32_t> rbuf_freed;
	unsigned int rbuf_allocations = 0;

	// PHY.
	uint16_t phy[32] = {};
	uint16_t phy_page5[32] = {};
	uint16_t partner = 0x05e1;	// 10/100 half and full, pause
	uint16_t partner_1000 = 0x0800;	// 1000 full
	bool cable = true;
	bool mdio_stuck = false;
	struct mdio_write {
		uint32_t reg, value;
		bool operator==(const mdio_write&) const = default;
	};
	std::vector<mdio_write> mdio_writes;
	void set_link(bool up);

	// Processors.
	bool rv2p_loaded[2] = {};
	bool cpu_started[4] = {};
	bool running() const;

	// Rings.
	std::map<uint32_t, uint32_t> context;
	bool hold_tx = false;
	uint16_t tx_cons = 0, rx_cons = 0;
	uint16_t tx_prod_host = 0, rx_prod_host = 0;
	std::vector<std::vector<uint8_t>> sent;
	std::vector<std::string> violations;
	uint32_t dma_faults = 0;

	bool receive(const std::vector<uint8_t>& frame);
	// A raw length word and status word written into the next posted
	// buffer (the hostile write-backs), its index then reported.
	bool write_back(uint16_t length, uint32_t status);
	// A raw receive or transmit consumer index in the status block.
	void report_rx_index(uint16_t index);
	void report_tx_index(uint16_t index);
	void resume();

	uint32_t reg(uint32_t offset) const { return static_cast<uint32_t>(regs.peek(offset)); }
	uint32_t ind(uint32_t address) const;
	void set_ind(uint32_t address, uint32_t value) { indirect[address] = value; }
	uint32_t shmem(uint32_t offset) const { return ind(effective_shmem() + offset); }
	void set_shmem(uint32_t offset, uint32_t value) { indirect[effective_shmem() + offset] = value; }
	uint32_t effective_shmem() const { return shmem_header ? shmem_base : 0x167c00; }

private:
	std::map<uint32_t, uint32_t> indirect;
	uint32_t mdio_comm = 0;
	uint32_t emac_change = 0;
	unsigned int mdio_left = 0;
	unsigned int reset_left = 0;
	unsigned int phy_page = 0;
	uint32_t rbuf_current = 0;
	uint32_t status_addr = 0;
	uint32_t attn = 0, attn_ack = 0;
	uint32_t tx_bseq = 0, rx_posted = 0;
	std::map<uint32_t, std::pair<uint32_t, uint32_t>> rv2p[2];
	struct cpu_track {
		bool halted = false;
		bool state_cleared = false;
		std::map<uint32_t, uint32_t> written;	// scratchpad offset → word
	} cpus[4];

	void on_write(uint32_t offset, uint64_t value);
	bool on_read(uint32_t offset, uint64_t* value);
	void ind_write(uint32_t address, uint32_t value);
	uint32_t ind_read(uint32_t address);
	void mdio(uint32_t command);
	void phy_write(uint32_t r, uint32_t value);
	uint16_t phy_read(uint32_t r);
	void cpu_start(unsigned int k);
	void rv2p_done(unsigned int k);
	void transmit();
	void push_status();
	bool next_rx_buffer(uint32_t* buffer);
	void violation(const std::string& what) { violations.push_back(what); }
};

} // namespace hw_test
