// A register-level SFC9xx0 function on the fake PCI bus: the management
// controller answering commands in place in the host's command buffer
// (rung by the doorbell's two halves), and event, receive and transmit
// queues in host memory.  Device accesses to free heap memory are faults
// (heap_dma.h).
//
// Assumed where the controller's behaviour is not described: a command is
// answered as soon as the doorbell's low half is written (unless the
// script holds it back); a doorbell address below 4096 rings nothing; the
// answer's first word keeps the request's low byte; a function reset or a
// finished queue stops that queue at once; a transmit descriptor is sent
// when the write pointer passes it, with one transmit event naming the
// last one sent; a frame goes into the oldest posted receive descriptor
// behind a 14-byte prefix of zeroes, with one receive event; an event is
// written only into an empty (all-ones) entry; the link answer gives
// 10000 for the speed while the link is up.
//
// Checked: every request against the command table, length and every
// byte (ring addresses only non-zero, the filter operations told apart by
// the address they match, and a removal by the handle of the right
// filter); a request unlike it lands in `wrong` and is refused with the
// controller's code 22.  Not checked: the answers' use beyond the frames.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "harness/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

// What the controller does with the next command of a kind.
struct sfc_reply {
	enum kind_t { ERROR, BAD_SEQUENCE, SILENT, SHORT } kind = ERROR;
	uint32_t value = 0;	// ERROR: the controller's code; SHORT: the answer length
};

struct sfc_model {
	static constexpr uint64_t BAR = 0xfe500000;

	explicit sfc_model(uint16_t device = 0x0903, uint32_t busdevfn = 0x58, bool io_bar0 = false, uint64_t bar = BAR);
	sfc_model(const sfc_model&) = delete;
	sfc_model& operator=(const sfc_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	register_file regs;
	uint8_t mac[6] = { 0x00, 0x0f, 0x53, 0x01, 0x02, 0x03 };
	uint32_t function_flags = 1;
	uint32_t port = 0;
	uint32_t caps = 1u << 10;
	uint32_t answer_0117 = 0;
	uint32_t options_available = 4, options_enabled = 0;
	bool link_up = true;
	bool hold_tx = false;
	// One-shot replies by command.
	std::map<uint32_t, sfc_reply> script;

	std::vector<uint32_t> commands;	// every command taken, in order
	std::vector<std::string> wrong;	// requests unlike the documented ones
	std::vector<std::vector<uint8_t>> sent;
	uint32_t dma_faults = 0;
	uint32_t set_mac_mode = 0;
	bool attached = false;
	bool indirect_set = false;
	std::map<uint64_t, std::vector<uint8_t>> filters;	// handle -> MAC
	uint64_t ev_ring = 0, rx_ring = 0, tx_ring = 0;
	uint32_t ev_write = 0, rx_head = 0, rx_posted = 0, tx_head = 0;
	uint32_t ev_read_indirect = 0;

	bool receive(const std::vector<uint8_t>& frame);
	// An event as a hostile controller would write it.
	bool event(uint64_t value);
	// A receive event for the oldest posted descriptor, nothing written
	// to the buffer.
	bool rx_event(uint32_t length, bool continued = false);
	void transmit(uint32_t write);
	void set_link(bool up) { link_up = up; }

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

private:
	void command(uint64_t address);
	bool documented_request(uint32_t cmd, const uint8_t* req, uint32_t length, std::vector<uint8_t>& want);
	uint64_t next_handle = 0x1000;
	uint32_t tx_written = 0;
};

} // namespace hw_test
