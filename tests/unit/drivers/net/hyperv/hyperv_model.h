// A fake Hyper-V hypervisor behind the host build's CPUID, MSR and
// hypercall seam, with a VMBus host: it answers the guest's CPUID leaves
// and registers, keeps the synthetic interrupt controller's message slot of
// source 2 filled from a queue, takes posted VMBus messages (contact,
// offers, GPADLs, open and close, unload) and reads and writes the rings of
// open channels for the services attached to its offers.
//
// Assumed where the interface leaves the host's behaviour open: every
// posted message is answered at once (its reply queued behind those
// already waiting), unless a test holds replies back; a message waits in
// the queue until the guest has emptied the slot and written end of
// message (or posted, or signalled); a signal event or a posted message
// makes the host read every open channel's outbound ring; the host answers
// version 13 always and version 3.0 unless told not to; a GPADL's pages are
// contiguous in the guest's memory (a non-contiguous list is a fault); the
// host touches guest memory only through GPADLs it holds and counts any
// other access (a torn-down GPADL, memory back in the heap) as a fault
// without making it; guest physical addresses are host addresses; the
// reference counter moves by `reference_step` on every read (or follows the
// monotonic clock); the guest's interrupt-mask word of the inbound ring is
// ignored and the host never masks its own.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "platform/host/host_hypervisor.h"

namespace hw_test {

using hv_bytes = std::vector<uint8_t>;

struct hv_packet {
	uint16_t type = 0;
	uint16_t flags = 0;
	uint64_t xid = 0;
	// The header after the 16-byte descriptor, and the data after the header.
	hv_bytes header;
	hv_bytes data;
};

struct hyperv_model;
struct hv_channel;

// What sits behind an offered channel.
struct vmbus_service {
	virtual ~vmbus_service() = default;
	virtual void on_packet(hv_channel& ch, const hv_packet& p) = 0;
	virtual void on_open(hv_channel& ch) { (void)ch; }
	virtual void on_close(hv_channel& ch) { (void)ch; }
};

struct hv_gpadl {
	uint32_t channel = 0;
	uint64_t base = 0;	// guest address of the first byte
	uint32_t length = 0;
	size_t pages = 0;
};

struct hv_channel {
	hyperv_model* hv = nullptr;
	uint32_t id = 0;
	vmbus_service* service = nullptr;
	bool open = false;
	uint32_t gpadl = 0;
	uint8_t* out = nullptr;	 // guest to host: control page, then data
	size_t out_len = 0;
	uint8_t* in = nullptr;	// host to guest
	size_t in_len = 0;
	uint32_t signals = 0;

	// Packets the guest put on the outbound ring (malformed ones counted
	// as faults, the ring then dropped).
	std::vector<hv_packet> take();
	// A packet on the inbound ring; false when it does not fit.
	bool put(uint16_t type, uint16_t flags, uint64_t xid, const hv_bytes& header_rest, const hv_bytes& data);
	// Raw bytes at the inbound write index, and the index moved by `advance`
	// (a hostile host); false without a live ring.
	bool put_raw(const hv_bytes& raw, uint32_t advance);
	bool live() const;
};

struct hv_offer {
	uint8_t type[16] = {};
	uint8_t instance[16] = {};
	uint32_t channel = 0;
	uint8_t monitor = 0;
	bool monitor_allocated = false;
	vmbus_service* service = nullptr;
};

struct hyperv_model {
	hyperv_model();
	~hyperv_model();
	hyperv_model(const hyperv_model&) = delete;
	hyperv_model& operator=(const hyperv_model&) = delete;

	bool hypervisor_bit = true;
	uint32_t signature = 0x31237648;
	uint32_t features_eax = (1u << 1) | (1u << 2) | (1u << 5);
	uint32_t features_ebx = (1u << 4) | (1u << 5);
	bool accept_version_probe = true;
	bool monotonic_reference = false;
	uint64_t reference = 0;
	uint64_t reference_step = 10;
	// Status of the next GPADL-created / open result (0 success).
	uint32_t gpadl_status = 0;
	uint32_t open_status = 0;
	// Replies to posted messages of these VMBus types are not sent.
	std::vector<uint32_t> silent_types;
	std::vector<hv_offer> offers;
	// Sent among the offers, before all-offers-delivered, when not empty.
	hv_bytes among_offers;
	// When not empty: sent again each time the slot is free and nothing
	// else waits (a host that never stops talking).
	hv_bytes flood;

	std::map<uint32_t, uint64_t> msrs;
	std::deque<hv_bytes> pending;	// 256-byte hypervisor messages
	std::vector<hv_bytes> posted;	// VMBus payloads the guest posted
	std::map<uint32_t, hv_gpadl> gpadls;
	std::map<uint32_t, hv_channel> channels;
	uint32_t contacts = 0;
	uint32_t version = 0;
	uint32_t signal_events = 0;
	uint32_t floods = 0;
	uint32_t faults = 0;
	uint64_t interrupt_page = 0, monitor_out = 0;

	// A raw hypervisor message for slot 2: its type and size byte as given.
	void inject(uint32_t type, uint8_t size, const hv_bytes& payload);
	void reply(const hv_bytes& payload);
	// Reads every open channel's outbound ring for its service.
	void service_channels();
	// Whether the guest may be reached here: under a live GPADL and not in
	// a free heap block.
	bool reachable(const void* address, size_t length) const;
	// The number of posted messages of a VMBus type.
	size_t posted_count(uint32_t type) const;
	void deliver();

private:
	nimb::host_hypervisor handler_{};
};

} // namespace hw_test
