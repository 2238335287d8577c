// A register-level Intel 10 GbE virtual function on the fake PCI bus, with
// the physical function's side of its mailbox (five words of memory and a
// control register) and queue 0 of each direction: advanced transmit
// descriptors, legacy receive descriptors, through device addresses (see
// low_dma.h).  Queues 1 to 7 have registers but never run.
//
// Assumed where the hardware's behaviour is not described (all here):
// - A function reset (control bit 26) completes at once and clears every
//   queue's enable bit (unless `reset_sticks`) and the mailbox state.
// - Mailbox control: bit 2 reads back as written (the function owns the
//   memory); "message posted" (0x10) and "acknowledged" (0x20) clear on
//   read; 0x40 shows while `pf_resetting`.  A request (bit 0) is answered
//   at once, both bits together, the reply in mailbox memory: reset with
//   ACK and the address (bytes in order from word 1's low byte), set
//   address / largest frame / API revision with ACK, queue layout with ACK
//   and `queue_word3` in word 3.  `nack` and `silent` name message types
//   answered with NACK or not at all; `wrong_type` one answered with
//   another type.
// - The transmit queue sends while its enable bit is set, from head up to
//   the tail, writes "done" at byte 12 and raises cause bit 1; the
//   receive queue owns descriptors from head up to the one before the
//   tail, writes length and "done, end of packet" and raises bit 0.
// - The link status register's bit 30 follows the cable; a change raises
//   the mailbox cause (bit 2).
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "harness/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct intel10g_vf_model {
	static constexpr uint64_t BAR = 0xfe700000;
	static constexpr uint32_t BAR_SIZE = 0x4000;

	explicit intel10g_vf_model(uint16_t device = 0x10ed);
	intel10g_vf_model(const intel10g_vf_model&) = delete;
	intel10g_vf_model& operator=(const intel10g_vf_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	register_file regs;
	uint8_t mac[6] = { 0x02, 0x09, 0xc0, 0x10, 0xed, 0x01 };

	bool reset_sticks = false;
	bool pf_resetting = false;
	std::set<uint32_t> nack, silent;
	uint32_t wrong_type = 0;
	uint32_t queue_word3 = 0;

	std::vector<std::vector<uint32_t>> messages;
	uint8_t filter[6] = {};
	uint32_t max_frame = 0;
	uint32_t resets = 0;
	uint32_t acks = 0;

	std::vector<std::vector<uint8_t>> sent;
	uint32_t dma_faults = 0;

	bool rx_running() const;
	bool tx_running() const;
	void set_link(bool up);
	// A message the physical function posts unasked.
	void post(uint32_t word0);
	bool receive(const std::vector<uint8_t>& frame);
	void write_back(uint32_t status, uint16_t length);
	void transmit();
	uint64_t ring(uint32_t block) const;

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

private:
	bool owned = false;
	uint32_t pending = 0;
	void reset();
	void request();
};

} // namespace hw_test
