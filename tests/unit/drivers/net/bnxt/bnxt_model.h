// A register-level bnxt function on the fake PCI bus: the firmware answering
// requests from the BAR 0 window (or, in short form, from host memory)
// into the response buffer the request names, the firmware objects it
// hands out, and the transmit, receive, completion and notification rings
// in host memory behind the BAR 2 doorbells.  Device accesses to free heap
// memory are faults (heap_dma.h); requests that break the channel's rules
// (short form used or not used against the maximum request length, a
// doorbell of the wrong generation or naming another ring) are counted in
// `protocol_errors`.
//
// Assumed where the firmware's behaviour is not described: every request
// is answered as soon as the channel doorbell is written (unless the
// script says otherwise), body first, header next, the valid byte last; a
// request answered with an error, a stale or foreign header or not at all
// is not carried out;
// response lengths are multiples of 8 that place the valid byte past every
// field; a function reset forgets every object but the registration; a
// ring the firmware has freed is never touched again; a transmit
// descriptor is sent when the producer passes it, with one completion
// each; a frame goes into the buffer of the oldest posted receive
// descriptor, up to its 1536 bytes (longer frames are dropped), with a VLAN
// tag stripped into the metadata where `strip_vlan` asks; an entry is
// written to the completion ring (and a notice to the notification queue
// of the newer chips) only while the ring has room by the consumer its
// doorbell last gave; link changes go to the ring named as event ring.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "harness/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

// What the firmware does with the next request of a type.
struct bnxt_reply {
	// HEADER_ONLY: the header written, the rest never (an answer the
	// firmware is still writing).
	enum kind_t { ERROR, STALE, WRONG_TYPE, SILENT, SHORT, OVERLONG, HEADER_ONLY } kind = ERROR;
	uint16_t value = 2;	// ERROR: the error code; SHORT: the response length
	unsigned int skip = 0;	// requests of the type answered normally first
};

struct bnxt_model {
	static constexpr uint64_t BAR0 = 0xfe600000, BAR2 = 0xfe700000, BAR4 = 0xfe680000;
	static constexpr size_t BAR0_SIZE = 0x1000, BAR2_SIZE = 0x20000, BAR4_SIZE = 0x1000;

	explicit bnxt_model(uint16_t device = 0x16d7, uint16_t chip = 0x16d7);
	bnxt_model(const bnxt_model&) = delete;
	bnxt_model& operator=(const bnxt_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	register_file bar0, bar2, bar4;
	bool vf = false;
	uint16_t chip;
	uint8_t major = 1;
	uint16_t max_request = 128;
	uint16_t timeout_ms = 20;
	uint8_t mac[6] = { 0x00, 0x10, 0x18, 0x0b, 0x0c, 0x0d };
	uint16_t fid = 7, vf_vlan = 0;
	uint8_t port = 1, nvm_index = 2, queue_id = 3;
	uint16_t resources[19] = { 8, 8, 8, 8, 8, 0, 8, 1, 8, 5, 8, 8, 8, 8, 8, 0, 8, 9, 8 };
	bool link_elsewhere = false;
	bool link_up = true;
	// PHY queries answered "down" before the link shows up (with link_up).
	unsigned int link_after_queries = 0;
	uint16_t speed = 100, supported_speeds = 0x1ff;
	uint8_t media = 1;
	// NVM variables by (option, index).
	std::map<std::pair<uint16_t, uint16_t>, uint32_t> nvm;
	bool strip_vlan = true;
	// Ring frees fail (error 2) for as long as this is set.
	bool refuse_ring_free = false;
	bool hold_tx = false;
	// One-shot replies by request type.
	std::map<uint16_t, bnxt_reply> script;

	// What the driver did.
	std::vector<uint16_t> requests;		// every request taken, in order
	std::map<uint16_t, std::vector<uint8_t>> last;	// the last request of each type
	std::vector<uint16_t> short_forms;	// types that came in short form
	std::vector<uint64_t> request_ticks;	// when each request was taken
	std::vector<std::vector<uint8_t>> sent;
	uint32_t dma_faults = 0, protocol_errors = 0;
	uint32_t rx_mask = 0;

	// Firmware objects.
	struct ring {
		uint8_t type;
		uint64_t base;
		uint32_t entries;
		uint16_t cq;
	};
	bool registered = false;
	std::map<uint16_t, ring> rings;
	std::set<uint16_t> stats, groups, vnics;
	std::set<uint64_t> filters;
	uint16_t event_ring = 0;
	bool event_ring_set = false;

	// A frame from the wire: false when no buffer is posted or the
	// completion ring has no room.
	bool receive(const std::vector<uint8_t>& frame);
	// A receive completion as a hostile adapter would write it, for the
	// oldest posted descriptor (nothing written to the buffer), naming
	// that descriptor's slot unless `slot` gives another.
	bool rx_write_back(uint16_t length, std::optional<uint32_t> slot, uint16_t errors = 0);
	// Writes only the first entry of the next receive completion; the
	// second follows with finish_split.
	bool receive_split(const std::vector<uint8_t>& frame);
	void finish_split();
	// A transmit completion naming this opaque value.
	bool tx_write_back(uint32_t opaque);
	// Any completion entry (its valid bit set by the model).
	bool cq_entry(const uint8_t (&entry)[16]);
	void transmit();
	void set_link(bool up);

	uint16_t ring_of(uint8_t type) const;
	bool newer() const { return chip == 0x1750; }
	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

private:
	void channel();
	std::vector<uint8_t> execute(const std::vector<uint8_t>& req, uint16_t* error);
	void doorbell(uint32_t type, uint16_t id, uint32_t index);
	bool ring_write(uint16_t id, uint64_t* produced, uint64_t consumed, const uint8_t* entry, bool valid_last = true);
	bool room(uint16_t id, uint64_t produced, uint64_t consumed, unsigned int n) const;
	void consumer(uint64_t* consumed, uint64_t produced, uint32_t index, uint32_t entries);
	bool rx_take(uint32_t* slot, uint64_t* address);
	uint16_t driver_max = 128;
	uint16_t next_id = 0x20;
	uint64_t next_filter = 0x1234000000000001ull;
	unsigned int phy_queries = 0;
	uint32_t tx_taken = 0, tx_producer = 0, rx_taken = 0, rx_producer = 0;
	uint64_t cq_produced = 0, cq_consumed = 0, nq_produced = 0, nq_consumed = 0;
	uint8_t split_second[16] = {};
	bool split_pending = false;
};

} // namespace hw_test
