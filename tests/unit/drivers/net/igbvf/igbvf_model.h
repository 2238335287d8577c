// A register-level 82576/I350 virtual function on the fake PCI bus, with
// the physical function's side of the mailbox: control register bits that
// clear on read, sixteen words of mailbox memory, and the answers to the
// reset, set-address and largest-frame messages.  Queue 0 of each
// direction runs over advanced descriptors through device addresses (see
// low_dma.h).
//
// Assumed where the hardware's behaviour is not described (all here):
// - A function reset (control bit 26) clears both queues' enable bits
//   (unless `reset_sticks`) and the mailbox ownership, shows "reset in
//   progress" for `reset_reads` reads of the mailbox control register and
//   then "reset done" once; the control bit reads back clear.
// - Writing the control register sets ownership to its bit 2 (refused
//   while `pf_owns`); a request is answered at once: acknowledge and the
//   reply in mailbox memory with "message posted".  Reset: `reset_reply`
//   and the permanent address (bytes in order, words 1-2 from their low
//   byte); set address: ACK (or NACK when `nack_set_address`) with the
//   clear-to-send bit; largest frame: ACK.  `pf_silent`: no answer at all.
// - The transmit queue sends while its enable bit and the transmitter
//   enable of transmit control are set, from head up to the tail, and
//   writes "done" into the status word (byte 12).
// - The receive queue owns the descriptors from its head up to the one
//   before the tail (taken modulo the ring length: head equal to tail is
//   an empty ring); it writes length and status "done, end of packet" and
//   takes frames up to the split receive control's buffer size (longer
//   ones are dropped).
// - The status register reads full duplex, 1000 Mb/s and the link bit.
#pragma once

#include <cstdint>
#include <vector>

#include "harness/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct igbvf_model {
	static constexpr uint64_t BAR = 0xfe400000;
	static constexpr uint32_t BAR_SIZE = 0x4000;

	explicit igbvf_model(uint16_t device = 0x10ca);
	igbvf_model(const igbvf_model&) = delete;
	igbvf_model& operator=(const igbvf_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	register_file regs;
	uint8_t perm[6] = { 0x02, 0x1b, 0x21, 0x76, 0x00, 0x01 };

	// Behaviour a test asks for.
	bool pf_silent = false;
	bool pf_owns = false;
	bool nack_set_address = false;
	bool reset_sticks = false;
	bool hold_tx = false;
	unsigned int reset_reads = 3;	// reads showing "reset in progress"; ~0u: for ever
	uint32_t reset_reply = 0x80000001;

	// What the physical function saw: every message (word 0 onwards, as
	// far as its type's length), the address filter and largest frame.
	std::vector<std::vector<uint32_t>> messages;
	uint8_t filter[6] = {};
	uint32_t max_frame = 0;
	uint32_t resets = 0;

	std::vector<std::vector<uint8_t>> sent;
	uint32_t dma_faults = 0;

	bool rx_running() const;
	bool tx_running() const;
	void set_link(bool up);
	// A frame into the receive queue: false when it owns no descriptor.
	bool receive(const std::vector<uint8_t>& frame);
	// A raw status and length into the head descriptor, as a hostile
	// device would write them; the queue moves on.
	void write_back(uint32_t status, uint16_t length);
	void transmit();
	// Device address of a queue's ring (receive 0x2800, transmit 0x3800).
	uint64_t ring(uint32_t block) const;

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

private:
	bool owned = false;
	uint32_t pending = 0;
	unsigned int rsti_left = 0;
	bool link = true;
	void reset();
	void request();
	uint32_t mailbox_read();
};

} // namespace hw_test
