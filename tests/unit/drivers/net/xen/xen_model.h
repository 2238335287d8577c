// A Xen HVM host as a guest's drivers meet it: the platform PCI device (its
// memory window in BAR 1), a fake hypervisor behind the CPUID, MSR and
// hypercall seam (version, physmap, grant table, HVM parameters, event
// channels), a XenStore peer on the store ring, and one network backend
// ("vif" 0 in domain 0) whose rings carry frames to and from the wire.
//
// Assumed where the hypervisor's or the backend's behaviour is left open:
// - The hypercall area is installed by one MSR (0x40000000, one page) and
//   every hypercall is answered at once, on the call.
// - add-to-physmap puts the hypervisor's page (shared info, grant frame i)
//   at the guest frame given, zeroed when first mapped; the guest frame
//   must lie in the platform device's window.  The grant table has
//   `grant_frames` frames and the version get-version answers.
// - XenStore answers every complete request when its port is signalled,
//   and then sets the port's pending bit; a missing key is the error
//   reply "ENOENT".  A write to the front end's "state" key is seen by the
//   backend at once, as a watch would tell it.
// - The backend: closed (6) when the front end says closed, init-wait (2)
//   when it then says initialising, connected (4) when it says connected
//   and its keys name granted ring pages and an event channel.  It takes
//   transmit requests when the event channel is signalled (and asks for
//   the next signal with the request event), answers each with status
//   0, and copies a frame from the wire into the oldest posted receive
//   buffers (`rx_fragment` bytes per buffer at most).
// - Every page the backend reaches through a grant must be live heap
//   memory granted to domain 0; anything else is counted in dma_faults.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/host/host_hypervisor.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct xen_model {
	static constexpr uint64_t WINDOW = 0xf1000000;
	static constexpr size_t WINDOW_SIZE = 0x100000;
	static constexpr uint64_t STORE_FRAME = 0xfeffc;
	static constexpr uint32_t STORE_PORT = 1;
	static constexpr uint32_t HYPERCALL_MSR = 0x40000000;
	static constexpr uint32_t BUSDEVFN = 0x98;

	explicit xen_model(uint16_t device = 0x0001, uint32_t cpuid_base = 0x40000000);
	~xen_model();
	xen_model(const xen_model&) = delete;
	xen_model& operator=(const xen_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	uint32_t cpuid_base;
	uint32_t grant_frames = 4;
	// What get-version answers; 0: the call fails (an older hypervisor).
	uint32_t grant_version = 2;
	bool fail_extraversion = false;
	// The add-to-physmap call (counted from 1) that fails; 0: none.
	unsigned int fail_physmap_at = 0;

	// XenStore, and a misbehaving store: replies with another request id.
	std::map<std::string, std::string> store;
	bool store_wrong_id = false;
	// A store that takes requests and never answers, or whose reply
	// claims this payload length (0: the true one).
	bool store_silent = false;
	uint32_t store_claimed_length = 0;
	// Requests taken, by type.
	std::vector<uint32_t> store_requests;
	// The front end's states as written.
	std::vector<unsigned int> front_states;

	// The backend.
	bool never_connect = false;
	bool never_close = false;
	// Transmit requests are left alone until cleared.
	bool hold_tx = false;
	unsigned int backend_state = 2;
	size_t rx_fragment = 4096;
	uint16_t rx_offset = 0;
	// Transmit status answered to the next requests (then 0).
	std::vector<int16_t> tx_status;
	std::vector<std::vector<uint8_t>> sent;
	// Transmit requests as taken: size and flags, for the split checks.
	struct tx_request {
		uint16_t offset, flags, id, size;
	};
	std::vector<tx_request> tx_requests;

	uint64_t hypercall_area = 0;
	uint32_t faults = 0;
	uint32_t dma_faults = 0;
	uint32_t notifications = 0;
	std::vector<uint64_t> physmap_removed;

	// A frame from the wire: false while too few buffers are posted.
	bool receive(const std::vector<uint8_t>& frame);
	void set_link(bool) {}
	// Raw responses as a hostile backend writes them, each taking the
	// oldest request (false when none is pending) and naming its id
	// unless another is given (-1: the request's); nothing is written
	// into the buffer and no frame is sent.
	bool rx_write_back(int id, uint16_t offset, uint16_t flags, int16_t status);
	bool tx_write_back(int id, int16_t status);
	// The backend gets round to the transmit ring (after hold_tx).
	void kick() {
		if (connected())
			transmit();
	}
	// Moves a ring's response producer by `ahead` without a response.
	void push_producer(bool tx, uint32_t ahead);
	bool connected() const { return backend_state == 4; }
	// Physmap pages still mapped, and event channels still open.
	size_t mapped_pages() const;
	size_t open_ports() const { return ports.size(); }
	bool shared_info_mapped() const { return shared_info != nullptr; }

	int64_t call(const void* area, unsigned int number, const uint64_t args[5]);

private:
	uint8_t* window = nullptr;
	uint8_t* store_page = nullptr;
	uint8_t* shared_info = nullptr;
	std::map<uint64_t, uint8_t*> grant_table;
	std::map<uint8_t*, int> mappings;	// page -> map space
	unsigned int physmap_adds = 0;
	std::map<uint32_t, uint16_t> ports;	// port -> remote domain
	uint32_t next_port = 5;
	nimb::host_hypervisor seam{};

	// The backend's view of the connection.
	uint8_t* tx_ring = nullptr;
	uint8_t* rx_ring = nullptr;
	uint32_t vif_port = 0;
	uint32_t tx_req_cons = 0, tx_rsp_prod = 0, rx_req_cons = 0, rx_rsp_prod = 0;

	int64_t memory_op(uint64_t cmd, uint8_t* arg);
	int64_t grant_op(uint64_t cmd, uint8_t* arg);
	int64_t event_op(uint64_t cmd, uint8_t* arg);
	int64_t hvm_op(uint64_t cmd, uint8_t* arg);
	void raise(uint32_t port);
	void store_serve();
	std::string store_answer(uint32_t type, const std::string& payload, bool* error);
	void front_state_written(unsigned int state);
	bool backend_connect();
	uint8_t* grant_page(uint32_t ref);
	void transmit();
};

} // namespace hw_test
