// A register-level ENA virtual function on the fake PCI bus: the reset
// handshake, the admin queue in host memory answered by a scripted command
// responder, and transmit and receive queue pairs that follow the phase
// bits of their descriptors.  The device reaches host addresses directly,
// and every access is checked against the heap: memory in a free heap
// block is a fault.
//
// Assumed where the device's behaviour is not described: the reset bit of
// the status register shows as soon as reset is asserted and clears as
// soon as it is released (unless `reset_sticks`); a command is taken only
// when its phase is the one the device expects, and each one is answered
// at once unless the script says otherwise; submission doorbells sit at
// 0x1000 + 4 x queue id and completion head doorbells at 0x2000 + 4 x id;
// a queue pair holds as many entries as created; a transmit descriptor is
// sent as it is taken and a frame is received into the oldest posted
// descriptor whose buffer length holds it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "harness/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

// What the responder does with the next admin command.
struct ena_reply {
	enum kind_t { NORMAL, ERROR, WRONG_ID, SILENT } kind = NORMAL;
	uint8_t status = 1;	// for ERROR
};

struct ena_model {
	static constexpr uint64_t BAR = 0xfe400000;

	explicit ena_model(uint16_t device = 0xec20);
	ena_model(const ena_model&) = delete;
	ena_model& operator=(const ena_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	register_file regs;
	uint8_t mac[6] = { 0x02, 0x1d, 0x0f, 0xec, 0x20, 0x01 };
	uint32_t max_mtu = 1514;
	// The count create-CQ answers (0: the count asked for).
	uint8_t cq_actual = 0;
	bool reset_sticks = false;
	bool hold_tx = false;
	bool link_up = true;
	// Scripted replies, one per command from the front; empty: normal.
	std::deque<ena_reply> script;
	// A reply held back (SILENT), to be delivered late.
	bool late_pending = false;

	struct queue {
		uint64_t ring = 0;
		uint32_t entries = 0;
		uint8_t direction = 0;	// SQ: 0x20 / 0x40; CQ: 0
		uint16_t cq = 0;	// SQ: its completion queue
		uint32_t head = 0;	// SQ: next descriptor the device takes; CQ: next entry it writes
		uint8_t entry_words = 0;
	};
	std::map<uint16_t, queue> sqs, cqs;
	uint16_t next_id = 1;

	std::vector<std::vector<uint8_t>> sent;
	std::vector<uint8_t> opcodes;	// every admin command taken, in order
	uint32_t dma_faults = 0;
	uint32_t admin_sq_head = 0, admin_cq_tail = 0;

	// A frame from the wire: false when no descriptor is posted.
	bool receive(const std::vector<uint8_t>& frame);
	// A raw receive completion as a hostile device would write it, for
	// the oldest posted descriptor (nothing is written to the buffer).
	bool write_back(uint16_t length);
	// A transmit completion without a descriptor taken (the device ahead).
	void stray_tx_completion();
	void transmit();
	void deliver_late();
	void set_link(bool up) { link_up = up; }
	uint16_t rx_sq_id() const;

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

private:
	void admin_doorbell(uint32_t producer);
	void admin_complete(const uint8_t* cmd, uint8_t status, const uint8_t* result, size_t result_len,
		bool wrong_id);
	void execute(const uint8_t* cmd);
	bool cq_write(uint16_t cq, const void* entry, size_t length);
	uint8_t late_cmd[64] = {};
};

} // namespace hw_test
