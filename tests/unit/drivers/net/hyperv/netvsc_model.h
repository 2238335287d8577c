// The host side of a Hyper-V synthetic network adapter, as a service on a
// channel of the fake VMBus host (hyperv_model.h): the network virtual
// service's init, NDIS version and receive-buffer messages, RNDIS requests
// carried in GPA-direct packets, frames out to a wire, and frames and
// status indications in through the guest's receive buffer.
//
// Assumed where the protocol leaves the host's behaviour open: every
// request is answered at once, each in-band request by a completion packet
// carrying the reply; a GPA-direct packet is completed at once unless
// `hold_tx`; the receive buffer is cut into 32 sections of 2048 bytes, one
// message per section, a section reused once the guest completed the
// transfer-page packet that named it; messages for the guest wait in a
// queue of at most 64 while no section or no ring room is free (the
// oldest then dropped); nothing reaches the guest while the receive buffer
// is not established or the cable is out; the permanent and current
// addresses are the same six bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "drivers/net/hyperv/hyperv_model.h"

namespace hw_test {

inline constexpr uint8_t NETVSC_TYPE[16] = { 0x63, 0x51, 0x61, 0xf8, 0x3e, 0xdf, 0xc5, 0x46,
					     0x91, 0x3f, 0xf2, 0xd2, 0xf9, 0x65, 0xed, 0x0e };

struct netvsc_model : vmbus_service {
	static constexpr uint32_t CHANNEL = 9;
	static constexpr size_t SECTIONS = 32;
	static constexpr size_t SECTION = 2048;

	// Adds its offer to the host.
	explicit netvsc_model(hyperv_model& host);

	hyperv_model& hv;
	uint8_t mac[6] = { 0x00, 0x15, 0x5d, 0x2a, 0x0b, 0x01 };
	size_t mac_len = 6;
	bool link_up = true;
	bool hold_tx = false;
	uint32_t init_status = 1;
	uint32_t rx_buffer_status = 1;
	uint32_t rndis_status = 0;
	// NVSP message types and RNDIS request types left unanswered.
	std::vector<uint32_t> silent_nvsp;
	std::vector<uint32_t> silent_rndis;

	std::vector<hv_bytes> sent;		// frames put on the wire
	std::vector<uint32_t> nvsp_log;		// NVSP types taken
	std::vector<uint32_t> rndis_log;	// RNDIS types taken
	std::vector<uint64_t> held;		// GPA-direct transactions not completed
	std::vector<uint64_t> cancelled;
	uint32_t filter = 0xffffffff;
	bool rx_established = false;
	uint32_t rx_gpadl = 0;
	uint64_t rx_base = 0;

	// A frame from the wire: false when nothing can take it.
	bool receive(const hv_bytes& frame);
	// A raw RNDIS message for the guest, through the receive buffer.
	void deliver_message(const hv_bytes& message);
	// A transfer-page packet as a hostile host writes it: the range as given.
	bool deliver_raw_range(uint32_t offset, uint32_t length, uint32_t nvsp_type = 107);
	void set_link(bool up);
	void complete_held();
	// Moves queued messages into free sections.
	void pump();

	void on_packet(hv_channel& ch, const hv_packet& p) override;
	void on_open(hv_channel& ch) override;
	void on_close(hv_channel& ch) override;

private:
	std::deque<hv_bytes> to_guest_;
	std::map<uint64_t, unsigned int> section_of_;
	bool section_busy_[SECTIONS] = {};
	uint64_t next_xid_ = 0x1000;
	hv_channel* ch_ = nullptr;

	void complete(uint64_t xid, const hv_bytes& reply);
	void on_rndis(const uint8_t* message, size_t length);
	bool send_section(const hv_bytes& message);
};

} // namespace hw_test
