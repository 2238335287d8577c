// A register-level Marvell descriptor-ring adapter on the fake PCI bus: a
// 16 KiB memory BAR, one or two ports, family A (chip id 0x0A: PHY access
// through MAC registers 0x34/0x38, busy bit 11 and read-valid bit 12 of
// MAC register 0) or family B (chip ids 0xB0 to 0xB2: PHY access through
// MAC registers 0x80/0x84, busy bit 3 and read-valid bit 4 of 0x80), a
// clause-22 PHY per port, and each port's receive and transmit queues that
// follow the descriptors' next fields through device addresses (see
// low_dma.h).
//
// Assumed where the chip's behaviour is not described:
// - every offset of the BAR reads back what was last written there (at
//   any width, little-endian bytes) unless named here; the identification
//   registers 0x119 to 0x11D and the MAC addresses hold what the model
//   was made with;
// - PHY commands complete as they are written (unless `phy_busy`, which
//   keeps the busy bit set, or `phy_read_stuck`, which never shows the
//   read-valid bit); a PHY address other than the port's (0 inside, 1 for
//   family A's external PHY, 0 on family B) reads 0xFFFF, takes no write
//   and is counted; the reset bit 15 of PHY register 0 clears at once;
//   family B's PHY register 0x13 and family A's external PHY register 0x1A
//   (interrupt status) clear when read; a write of PHY register 0 with
//   bit 9 (restart autonegotiation) or 15 while the cable is in completes
//   autonegotiation at once and raises a PHY event (family B register 0x13
//   bit 11, the external PHY's register 0x1A bit 1);
// - bit 23 of the special interrupt source (0x018) is set by a PHY event
//   (`set_link`) and clears when read; with family A's internal PHY it is
//   also set at every read while the timer runs (timer control last
//   written 1), the timer standing for the link timer;
// - a queue's control/status register holds what was written; a 32-bit
//   write with the set-reset bits 0x155500 stops the queue and forgets
//   where it was, one with 0x2AAA00 takes it out of reset; a byte write
//   with 0x20 stops it, with 0x10 starts it (from the descriptor address
//   registers when it has no place yet), which on a transmit queue sends
//   every owned descriptor in turn; with `stop_sticks` the queue keeps
//   running and its control/status reads without the set-reset bits;
// - the receive queue writes a frame into the owned descriptor it is at
//   when the buffer (control bits 0-15) holds it, writes the status
//   (family A: length in bits 18-31; family B: length in bits 16-31 and
//   0x0100), then the control with the owned bit clear and the length in
//   bits 0-15; a frame the buffer does not hold is lost and the
//   descriptor handed back with an error status (family A bit 1, family B
//   0) and length 0; a frame finding no owned descriptor waits on the wire.
//
// Checked: the control word of every descriptor the chip takes (receive
// 0xC8560600 with a buffer, 0xC8560000 without, with checksum starts 14
// and sums 0; transmit 0xE9550000 OR the length); one unlike them lands
// in `wrong` and the queue stops there.  The board set-up is checked by
// the tests through `trace`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "harness/regfile.h"
#include "platform/host/host_io.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct mvge_chip {
	uint16_t vendor = 0x11ab, device = 0x4320;
	uint8_t chip_id = 0xb0;
	uint8_t phy_type = 0x00;	// register 0x11D
	char pmd = 'T';			// register 0x119
	uint8_t mac_config = 0x01;	// register 0x11A: bit 0 single port, bits 4-7 revision
	uint8_t ram_code = 0;		// register 0x11C
};

struct mvge_model {
	static constexpr uint64_t BAR = 0xfe600000;
	static constexpr uint32_t ADAPTER = 10 << 3;
	static constexpr size_t SIZE = 16 * 1024;

	explicit mvge_model(const mvge_chip& chip = {});
	~mvge_model();
	mvge_model(const mvge_model&) = delete;
	mvge_model& operator=(const mvge_model&) = delete;

	mvge_chip chip;
	nimb::host_pci_function* fn = nullptr;
	uint8_t mac[2][6] = { { 0x00, 0x00, 0x5a, 0x11, 0x22, 0x30 }, { 0x00, 0x00, 0x5a, 0x11, 0x22, 0x31 } };
	// Each port's PHY and the writes it took (register << 16 | value).
	uint16_t phy[2][32] = {};
	std::vector<uint32_t> phy_writes[2];
	uint32_t phy_wrong_address = 0;

	bool phy_busy = false;
	// The busy bit comes on once a family-A data word is written.
	bool phy_busy_on_data = false;
	bool phy_read_stuck = false;
	bool stop_sticks = false;
	bool hold_tx = false;
	bool reg123_zero = false;

	std::vector<std::vector<uint8_t>> sent[2];
	uint32_t dma_faults = 0;
	std::vector<std::string> wrong;	// descriptors unlike the documented ones
	uint32_t board_resets = 0;

	std::vector<reg_access> trace;
	bool tracing = true;
	bool trace_has(const std::vector<reg_access>& wanted) const;

	uint64_t peek(uint32_t offset, unsigned int width) const;
	void poke(uint32_t offset, unsigned int width, uint64_t value);

	bool family_a() const { return chip.chip_id == 0x0a; }
	// The cable of a port, shown in its PHY's registers with a PHY event.
	void set_link(uint32_t port, bool up);
	void raise_phy_event() { phy_event = true; }
	// A frame from the wire; false while no descriptor is owned.
	bool receive(uint32_t port, const std::vector<uint8_t>& frame);
	// The receive queue's owned descriptor written back as a hostile chip
	// would: this status and control length, nothing in the buffer.
	bool write_back(uint32_t port, uint32_t status, uint32_t length);
	void transmit(uint32_t port);
	// Where a queue is (its next descriptor's device address), 0 when
	// it has no place.
	uint64_t queue_place(uint32_t q) const;
	bool queue_running(uint32_t q) const;
	// A chip that kept running after its stop (`stop_sticks`) takes the
	// reset its queues were last given.
	void finish_stop();

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

private:
	struct queue {
		uint32_t base;
		uint64_t current = 0;
		bool running = false;
		bool in_reset = true;
	};
	std::vector<uint8_t> mem;
	nimb::host_io_handler handler{};
	queue queues[4];
	bool phy_event = false;
	bool read_valid[2] = {};
	queue* find_queue(uint32_t offset);
	const queue* find_queue_at(uint32_t q) const;
	uint32_t phy_address(uint32_t port) const;
	uint16_t phy_read(uint32_t port, uint32_t address, uint32_t reg);
	void phy_write(uint32_t port, uint32_t address, uint32_t reg, uint16_t value);
	uint64_t read(uint32_t offset, unsigned int width);
	void write(uint32_t offset, unsigned int width, uint64_t value);
	void queue_write(queue* q, uint32_t port, bool tx, unsigned int width, uint32_t value);
	static uint64_t io_read(void* context, uint64_t offset, unsigned int width);
	static void io_write(void* context, uint64_t offset, unsigned int width, uint64_t value);
};

} // namespace hw_test
