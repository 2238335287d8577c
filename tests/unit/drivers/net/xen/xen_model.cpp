/*
 * Plays the hypervisor, XenStore and network backend to a Xen guest driver, synchronously inside
 * the driver's own hypercalls. The hooks lead to `call`, which dispatches by hypercall number; an
 * event sent to the store's port answers the store requests, one sent to the vif's port runs the
 * transmit ring. Writing the frontend's state key moves the backend's state, and a connect takes
 * over the ring pages through their grants. Frame numbers times the page size are used directly as
 * host pointers. Malformed requests count in `faults`, bad grants and dead heap memory in
 * `dma_faults`.
 */
#include "xen_model.h"

#include <cstdlib>
#include <cstring>

#include "drivers/bus/pci.h"
#include "harness/heap_dma.h"

namespace hw_test {

namespace {

// The hypervisor's error numbers.
constexpr int64_t XEN_EPERM = -1, XEN_ENOMEM = -12, XEN_EINVAL = -22, XEN_ENOSYS = -38;
constexpr uint16_t DOMID_SELF = 0x7ff0;
constexpr size_t PAGE = 4096;
constexpr size_t RING_HEADER = 64;
// Entry counts are the largest power of two that fits: (4096 - 64) / 12 = 336 for transmit and
// (4096 - 64) / 8 = 504 for receive both give 256. A power of two also keeps index % 256
// continuous when a 32-bit index wraps.
constexpr uint32_t RING_ENTRIES = 256;
const char VIF_KEY[] = "device/vif/0";
const char BACKEND_KEY[] = "backend/vif/0/0";

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return get16(p) | static_cast<uint32_t>(get16(p + 2)) << 16; }
uint64_t get64(const uint8_t* p) { return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32; }
void put16(uint8_t* p, uint16_t v) {
	p[0] = static_cast<uint8_t>(v);
	p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
	put16(p, static_cast<uint16_t>(v));
	put16(p + 2, static_cast<uint16_t>(v >> 16));
}
void put64(uint8_t* p, uint64_t v) {
	put32(p, static_cast<uint32_t>(v));
	put32(p + 4, static_cast<uint32_t>(v >> 32));
}
// Ring indexes are shared with the driver, so they are loaded and stored whole and in order:
// whoever loads a new producer also sees the entries written before it.
uint32_t load32(const uint8_t* p) { return __atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_SEQ_CST); }
void store32(uint8_t* p, uint32_t v) { __atomic_store_n(reinterpret_cast<uint32_t*>(p), v, __ATOMIC_SEQ_CST); }

// `size` must be a multiple of PAGE for aligned_alloc. The alignment matters because a frame
// number drops the low 12 bits of an address.
uint8_t* page_alloc(size_t size) {
	auto* p = static_cast<uint8_t*>(std::aligned_alloc(PAGE, size));
	std::memset(p, 0, size);
	return p;
}

// Register 0 of the base leaf is the highest leaf, registers 1 to 3 hold the 12 signature bytes.
// Other leaves leave `regs` as the caller set them.
void cpuid_hook(void* context, uint32_t leaf, uint32_t regs[4]) {
	auto* m = static_cast<xen_model*>(context);
	if (leaf == m->cpuid_base) {
		regs[0] = m->cpuid_base + 4;
		std::memcpy(&regs[1], "XenVMMXenVMM", 12);
	} else if (leaf == m->cpuid_base + 2) {
		regs[0] = 1;
		regs[1] = xen_model::HYPERCALL_MSR;
	} else if (m->cpuid_base != 0x40000000 && leaf == 0x40000000) {
		// Another hypervisor's leaves in front.
		regs[0] = 0x40000001;
		std::memcpy(&regs[1], "KVMKVMKVM\0\0\0", 12);
	}
}

bool read_msr_hook(void*, uint32_t, uint64_t*) { return false; }

bool write_msr_hook(void* context, uint32_t msr, uint64_t value) {
	auto* m = static_cast<xen_model*>(context);
	if (msr != xen_model::HYPERCALL_MSR)
		return false;
	// Nothing is written to the page: its address is only remembered, and `call` then insists that
	// hypercalls go through it.
	m->hypercall_area = value;
	return true;
}

int64_t call_hook(void* context, const void* area, unsigned int number, const uint64_t args[5]) {
	return static_cast<xen_model*>(context)->call(area, number, args);
}

} // namespace

xen_model::xen_model(uint16_t device, uint32_t base) : cpuid_base(base) {
	fn = nimb::host_pci_add(BUSDEVFN, 0x5853, device, 0xff8000, nimb::PCI_HEADER_TYPE_NORMAL);
	nimb::host_pci_set_bar(fn, 0, 0xc001, 0x100);
	nimb::host_pci_set_bar(fn, 1, WINDOW, WINDOW_SIZE);
	// Bus memory past the BAR (another device's) maps as well, as on a
	// real bus: only the window's own pages may be handed to physmap.
	window = page_alloc(2 * WINDOW_SIZE);
	store_page = page_alloc(PAGE);
	nimb::host_pci_map_memory(WINDOW, window, 2 * WINDOW_SIZE);
	nimb::host_pci_map_memory(STORE_FRAME * PAGE, store_page, PAGE);
	// The seam carries `this`, so the model has to stay at its address until the destructor
	// uninstalls it.
	seam = { cpuid_hook, read_msr_hook, write_msr_hook, call_hook, nullptr, this };
	nimb::host_hypervisor_install(&seam);
	store["name"] = "guest";
	store["device/vbd/768/backend"] = "backend/vbd/0/768";
	store["device/vbd/768/backend-id"] = "0";
	store[std::string(VIF_KEY) + "/backend"] = BACKEND_KEY;
	store[std::string(VIF_KEY) + "/backend-id"] = "0";
	store[std::string(VIF_KEY) + "/mac"] = "00:16:3e:5a:01:02";
	// The frontend starts in state 1 (initialising) and the backend in 2 (init-wait), the one
	// state from which `front_state_written` lets it connect.
	store[std::string(VIF_KEY) + "/state"] = "1";
	store[std::string(BACKEND_KEY) + "/state"] = "2";
}

xen_model::~xen_model() {
	// The seam goes first, so that no hypercall can reach the pages once they are freed.
	nimb::host_hypervisor_install(nullptr);
	std::free(window);
	std::free(store_page);
}

size_t xen_model::mapped_pages() const { return mappings.size(); }

int64_t xen_model::call(const void* area, unsigned int number, const uint64_t args[5]) {
	// Until the driver has written the hypercall MSR the area is 0, and every call counts as a
	// fault.
	if (!hypercall_area || area != reinterpret_cast<const void*>(hypercall_area)) {
		faults++;
		return XEN_ENOSYS;
	}
	auto* arg = reinterpret_cast<uint8_t*>(args[1]);
	switch (number) {
	case 17:
		// The version has the major number in the upper half and the minor in the lower: 4 << 16 |
		// 17 is 4.17.
		if (args[0] == 0)
			return 4 << 16 | 17;
		if (args[0] == 1) {
			if (fail_extraversion)
				return XEN_EPERM;
			std::memset(arg, 0, 16);
			std::memcpy(arg, "-model", 6);
			return 0;
		}
		return XEN_EINVAL;
	case 12:
		return memory_op(args[0], arg);
	case 20:
		if (args[2] != 1) {
			faults++;
			return XEN_EINVAL;
		}
		return grant_op(args[0], arg);
	case 32:
		return event_op(args[0], arg);
	case 34:
		return hvm_op(args[0], arg);
	default:
		faults++;
		return XEN_ENOSYS;
	}
}

int64_t xen_model::memory_op(uint64_t cmd, uint8_t* arg) {
	if (get16(arg) != DOMID_SELF) {
		faults++;
		return XEN_EINVAL;
	}
	if (cmd == 7) {
		uint32_t space = get32(arg + 4);
		uint64_t idx = get64(arg + 8);
		uint64_t address = get64(arg + 16) * PAGE;
		auto* page = reinterpret_cast<uint8_t*>(address);
		if (page < window || page >= window + WINDOW_SIZE || mappings.count(page)) {
			faults++;
			return XEN_EINVAL;
		}
		// Only requests that passed the checks above are counted, from 1. With `fail_physmap_at`
		// 4, three pages are mapped before the refusal; 0 refuses none.
		if (++physmap_adds == fail_physmap_at)
			return XEN_ENOMEM;
		// Space 0 is the shared-info page, space 1 the grant table with `idx` as its frame. A page
		// is cleared when its area is not mapped yet, so pending bits and grant entries start at
		// zero.
		if (space == 0 && idx == 0) {
			if (!shared_info)
				std::memset(page, 0, PAGE);
			shared_info = page;
		} else if (space == 1 && idx < grant_frames) {
			if (!grant_table.count(idx))
				std::memset(page, 0, PAGE);
			grant_table[idx] = page;
		} else {
			return XEN_EINVAL;
		}
		mappings[page] = static_cast<int>(space);
		return 0;
	}
	if (cmd == 15) {
		uint64_t frame = get64(arg + 8);
		auto* page = reinterpret_cast<uint8_t*>(frame * PAGE);
		auto it = mappings.find(page);
		if (it == mappings.end()) {
			faults++;
			return XEN_EINVAL;
		}
		// Removals are kept in order, so a test can see that pages are undone newest first.
		physmap_removed.push_back(frame);
		if (page == shared_info)
			shared_info = nullptr;
		for (auto g = grant_table.begin(); g != grant_table.end(); ++g) {
			if (g->second == page) {
				// Erasing invalidates `g`, so the loop must stop here. One match is enough, since
				// a page cannot be mapped twice.
				grant_table.erase(g);
				break;
			}
		}
		mappings.erase(it);
		return 0;
	}
	faults++;
	return XEN_ENOSYS;
}

int64_t xen_model::grant_op(uint64_t cmd, uint8_t* arg) {
	switch (cmd) {
	case 6:
		if (get16(arg + 8) != DOMID_SELF) {
			faults++;
			return XEN_EINVAL;
		}
		put32(arg, grant_frames);
		put32(arg + 4, 64);
		put16(arg + 10, 0);
		return 0;
	case 8:
		return get32(arg) == 1 ? 0 : XEN_EINVAL;
	case 10:
		// Version 0 stands for a hypervisor without this call; `grant_page` then reads 8-byte
		// entries, as for version 1.
		if (grant_version == 0)
			return XEN_ENOSYS;
		put32(arg + 4, grant_version);
		return 0;
	default:
		faults++;
		return XEN_ENOSYS;
	}
}

int64_t xen_model::hvm_op(uint64_t cmd, uint8_t* arg) {
	if (cmd != 1 || get16(arg) != DOMID_SELF) {
		faults++;
		return XEN_EINVAL;
	}
	switch (get32(arg + 4)) {
	case 1:
		put64(arg + 8, STORE_FRAME);
		return 0;
	case 2:
		put64(arg + 8, STORE_PORT);
		return 0;
	default:
		return XEN_EINVAL;
	}
}

int64_t xen_model::event_op(uint64_t cmd, uint8_t* arg) {
	// For an allocation (command 6) these four bytes are two domain ids, not a port.
	uint32_t port = get32(arg);
	switch (cmd) {
	case 3:
		if (!ports.erase(port))
			return XEN_EINVAL;
		return 0;
	case 4:
		notifications++;
		// The store's port is not in `ports`. Its requests are served before the hypercall
		// returns, so the reply is already in the ring when the driver looks.
		if (port == STORE_PORT) {
			store_serve();
			return 0;
		}
		if (!ports.count(port))
			return XEN_EINVAL;
		// With `hold_tx` the requests stay in the ring, for `tx_write_back` or a later run to
		// answer.
		if (port == vif_port && connected() && !hold_tx)
			transmit();
		return 0;
	case 6:
		if (get16(arg) != DOMID_SELF) {
			faults++;
			return XEN_EINVAL;
		}
		ports[next_port] = get16(arg + 2);
		put32(arg + 4, next_port++);
		return 0;
	default:
		faults++;
		return XEN_ENOSYS;
	}
}

void xen_model::raise(uint32_t port) {
	if (!shared_info) {
		faults++;
		return;
	}
	// The pending bitmap starts 2048 bytes into the shared-info page: port 70 is bit 6 of word 1.
	// Only the bit is set; the driver has to look for it.
	auto* word = reinterpret_cast<uint64_t*>(shared_info + 2048) + port / 64;
	__atomic_fetch_or(word, uint64_t{1} << (port % 64), __ATOMIC_SEQ_CST);
}

// XenStore: every complete request in the ring is answered.
void xen_model::store_serve() {
	// Requests use bytes 0-1023 and replies 1024-2047; the indexes follow as request consumer,
	// request producer, reply consumer, reply producer.
	uint8_t* intf = store_page;
	bool answered = false;
	for (;;) {
		// Indexes run freely and are reduced only on access, so the difference holds across a
		// wrap: consumer 0xFFFFFFF8 and producer 8 give 16 bytes.
		uint32_t cons = load32(intf + 2048), prod = load32(intf + 2052);
		if (prod - cons > 1024) {
			faults++;
			return;
		}
		if (prod - cons < 16)
			break;
		uint8_t header[16];
		for (unsigned int i = 0; i < 16; i++)
			header[i] = intf[(cons + i) % 1024];
		uint32_t length = get32(header + 12);
		if (prod - cons < 16 + length)
			break;
		std::string payload;
		for (uint32_t i = 0; i < length; i++)
			payload += static_cast<char>(intf[(cons + 16 + i) % 1024]);
		// The request is consumed before it is answered, so a silent store still makes room in the
		// ring.
		store32(intf + 2048, cons + 16 + length);
		uint32_t type = get32(header);
		store_requests.push_back(type);
		if (store_silent)
			continue;
		bool error = false;
		std::string reply = store_answer(type, payload, &error);
		uint8_t rh[16];
		put32(rh, error ? 16 : type);
		put32(rh + 4, get32(header + 4) + (store_wrong_id ? 1 : 0));
		put32(rh + 8, 0);
		// A claimed length changes the header alone; the bytes that follow are still the true
		// reply.
		put32(rh + 12, store_claimed_length ? store_claimed_length : static_cast<uint32_t>(reply.size()));
		std::string out(reinterpret_cast<char*>(rh), 16);
		out += reply;
		uint32_t rprod = load32(intf + 2060);
		// A reply with its 16-byte header must fit the free space at once, so even an empty ring
		// takes at most 1008 bytes of payload.
		if (out.size() > 1024 - (rprod - load32(intf + 2056))) {
			faults++;
			return;
		}
		for (size_t i = 0; i < out.size(); i++)
			intf[1024 + (rprod + i) % 1024] = static_cast<uint8_t>(out[i]);
		store32(intf + 2060, rprod + static_cast<uint32_t>(out.size()));
		answered = true;
	}
	if (answered)
		raise(STORE_PORT);
}

std::string xen_model::store_answer(uint32_t type, const std::string& payload, bool* error) {
	std::string path = payload.substr(0, payload.find('\0'));
	switch (type) {
	case 1: {
		// Only full keys are stored, so children are cut out of them: `device/vif/0/mac` and
		// `device/vif/0/state` both give `0` under `device/vif`, and `last` drops the repeat.
		std::string out, prefix = path + "/", last;
		for (const auto& [key, value] : store) {
			if (key.compare(0, prefix.size(), prefix) != 0)
				continue;
			std::string child = key.substr(prefix.size());
			child = child.substr(0, child.find('/'));
			if (child != last)
				out += child + std::string(1, '\0');
			last = child;
		}
		if (out.empty() && !store.count(path)) {
			*error = true;
			// The length 7 takes in the terminating NUL, which is part of the error text on the
			// ring.
			return std::string("ENOENT", 7);
		}
		return out;
	}
	case 2: {
		auto it = store.find(path);
		if (it == store.end()) {
			*error = true;
			return std::string("ENOENT", 7);
		}
		return it->second;
	}
	case 11: {
		size_t nul = payload.find('\0');
		if (nul == std::string::npos) {
			*error = true;
			return std::string("EINVAL", 7);
		}
		store[path] = payload.substr(nul + 1);
		// The backend reacts before the write is acknowledged, so its new state can be read as
		// soon as the reply arrives.
		if (path == std::string(VIF_KEY) + "/state")
			front_state_written(static_cast<unsigned int>(std::atoi(store[path].c_str())));
		return std::string("OK", 3);
	}
	case 13: {
		for (auto it = store.begin(); it != store.end();) {
			// The slash keeps siblings apart: removing `device/vif/1` must not take
			// `device/vif/10` with it.
			if (it->first == path || it->first.compare(0, path.size() + 1, path + "/") == 0)
				it = store.erase(it);
			else
				++it;
		}
		return std::string("OK", 3);
	}
	default:
		*error = true;
		return std::string("EINVAL", 7);
	}
}

void xen_model::front_state_written(unsigned int state) {
	front_states.push_back(state);
	// A reset goes through two writes: 6 closes the backend and 1 brings it from 6 back to 2. With
	// `never_close` the rings stay attached and the state does not move.
	if (state == 6 || state == 5) {
		if (!never_close) {
			tx_ring = rx_ring = nullptr;
			vif_port = 0;
			backend_state = 6;
		}
	} else if (state == 1) {
		if (backend_state == 6)
			backend_state = 2;
	} else if (state == 4) {
		if (!never_connect && backend_state == 2 && backend_connect())
			backend_state = 4;
	}
	store[std::string(BACKEND_KEY) + "/state"] = std::to_string(backend_state);
}

uint8_t* xen_model::grant_page(uint32_t ref) {
	size_t entry_size = grant_version == 2 ? 16 : 8;
	// Reference 600 lies at byte 4800 with 8-byte entries, so in frame 1 at offset 704; with
	// 16-byte entries at byte 9600, in frame 2 at offset 1408.
	auto frame = grant_table.find(ref * entry_size / PAGE);
	if (frame == grant_table.end()) {
		dma_faults++;
		return nullptr;
	}
	const uint8_t* entry = frame->second + ref * entry_size % PAGE;
	uint64_t gfn = entry_size == 16 ? get64(entry + 8) : get32(entry + 4);
	auto* page = reinterpret_cast<uint8_t*>(gfn * PAGE);
	// The entry must permit access (type 1 in the low two bits) to domain 0, the backend. Callers
	// must handle the null and check that the page is live heap memory.
	if ((get16(entry) & 3) != 1 || get16(entry + 2) != 0) {
		dma_faults++;
		return nullptr;
	}
	return page;
}

bool xen_model::backend_connect() {
	auto number = [&](const char* key, uint64_t* out) {
		auto it = store.find(std::string(VIF_KEY) + "/" + key);
		if (it == store.end())
			return false;
		*out = std::strtoull(it->second.c_str(), nullptr, 10);
		return true;
	};
	uint64_t tx_ref, rx_ref, port, copy;
	if (!number("tx-ring-ref", &tx_ref) || !number("rx-ring-ref", &rx_ref) || !number("event-channel", &port) ||
		!number("request-rx-copy", &copy) || copy != 1 || !ports.count(static_cast<uint32_t>(port))) {
		faults++;
		return false;
	}
	tx_ring = grant_page(static_cast<uint32_t>(tx_ref));
	rx_ring = grant_page(static_cast<uint32_t>(rx_ref));
	if (!tx_ring || !rx_ring || !heap_range_live(tx_ring, PAGE) || !heap_range_live(rx_ring, PAGE)) {
		dma_faults++;
		return false;
	}
	vif_port = static_cast<uint32_t>(port);
	// The backend's own indexes restart with each connect, as the driver's fresh rings do.
	tx_req_cons = tx_rsp_prod = rx_req_cons = rx_rsp_prod = 0;
	return true;
}

void xen_model::transmit() {
	if (!heap_range_live(tx_ring, PAGE)) {
		dma_faults++;
		return;
	}
	bool answered = false;
	for (;;) {
		uint32_t prod = load32(tx_ring);
		if (prod - tx_req_cons > RING_ENTRIES) {
			faults++;
			return;
		}
		// A whole packet: requests up to one without the more-data flag.
		uint32_t end = tx_req_cons;
		while (end != prod && (get16(tx_ring + RING_HEADER + (end % RING_ENTRIES) * 12 + 6) & 4))
			end++;
		// A packet whose last request is not posted yet stays in the ring untouched.
		if (end == prod)
			break;
		end++;
		std::vector<tx_request> reqs;
		std::vector<const uint8_t*> pages;
		for (uint32_t r = tx_req_cons; r != end; r++) {
			const uint8_t* e = tx_ring + RING_HEADER + (r % RING_ENTRIES) * 12;
			// Responses reuse the request slots, so the whole packet is copied out and its grants
			// resolved before the first response is written.
			reqs.push_back({ get16(e + 4), get16(e + 6), get16(e + 8), get16(e + 10) });
			pages.push_back(grant_page(get32(e)));
		}
		// The first request's size is the whole packet's. With 1514 and then 418, the first page
		// carries 1514 - 418 = 1096 bytes; a `rest` above `total` would wrap below zero.
		size_t total = reqs[0].size, rest = 0;
		for (size_t i = 1; i < reqs.size(); i++)
			rest += reqs[i].size;
		std::vector<uint8_t> frame;
		bool good = rest <= total;
		for (size_t i = 0; good && i < reqs.size(); i++) {
			size_t len = i == 0 ? total - rest : reqs[i].size;
			if (!pages[i] || reqs[i].offset + len > PAGE) {
				good = false;
				break;
			}
			if (!heap_range_live(pages[i] + reqs[i].offset, len)) {
				dma_faults++;
				good = false;
				break;
			}
			frame.insert(frame.end(), pages[i] + reqs[i].offset, pages[i] + reqs[i].offset + len);
		}
		for (const auto& r : reqs) {
			tx_requests.push_back(r);
			uint8_t* rsp = tx_ring + RING_HEADER + (tx_rsp_prod++ % RING_ENTRIES) * 12;
			int16_t status = good ? 0 : -1;
			// Scripted statuses are used up one per response and change only the answer: a good
			// frame still lands in `sent`.
			if (!tx_status.empty()) {
				status = tx_status.front();
				tx_status.erase(tx_status.begin());
			}
			put16(rsp, r.id);
			put16(rsp + 2, static_cast<uint16_t>(status));
		}
		if (good)
			sent.push_back(std::move(frame));
		tx_req_cons = end;
		answered = true;
	}
	// Asks the driver to notify at the very next request.
	store32(tx_ring + 4, tx_req_cons + 1);
	if (answered) {
		store32(tx_ring + 8, tx_rsp_prod);
		raise(vif_port);
	}
}

bool xen_model::receive(const std::vector<uint8_t>& frame) {
	// False means too few posted buffers; a frame for an unconnected backend is lost but counts as
	// taken.
	if (!connected())
		return true;
	if (!heap_range_live(rx_ring, PAGE)) {
		dma_faults++;
		return true;
	}
	// With `rx_fragment` 1000 and `rx_offset` 100 a 1514-byte frame needs two buffers, of 1000 and
	// 514 bytes.
	size_t room = std::min(rx_fragment, PAGE - rx_offset);
	size_t needed = (frame.size() + room - 1) / room;
	uint32_t prod = load32(rx_ring);
	if (prod - rx_req_cons > RING_ENTRIES) {
		faults++;
		return true;
	}
	if (prod - rx_req_cons < needed)
		return false;
	size_t done = 0;
	for (size_t i = 0; i < needed; i++) {
		uint8_t* e = rx_ring + RING_HEADER + (rx_req_cons++ % RING_ENTRIES) * 8;
		uint16_t id = get16(e);
		uint8_t* page = grant_page(get32(e + 4));
		size_t len = std::min(room, frame.size() - done);
		if (page && !heap_range_live(page + rx_offset, len)) {
			dma_faults++;
			page = nullptr;
		}
		if (page)
			std::memcpy(page + rx_offset, frame.data() + done, len);
		done += len;
		uint8_t* rsp = rx_ring + RING_HEADER + (rx_rsp_prod++ % RING_ENTRIES) * 8;
		put16(rsp, id);
		put16(rsp + 2, rx_offset);
		put16(rsp + 4, i + 1 < needed ? 4 : 0);
		// A buffer that could not be written is answered with -1, and the remaining fragments
		// still use up theirs.
		put16(rsp + 6, page ? static_cast<uint16_t>(len) : static_cast<uint16_t>(-1));
	}
	store32(rx_ring + 8, rx_rsp_prod);
	raise(vif_port);
	return true;
}

bool xen_model::rx_write_back(int id, uint16_t offset, uint16_t flags, int16_t status) {
	// The ring must be connected. The oldest request is used up whatever id is answered, a
	// negative `id` echoes its own, and no event is raised, so the caller has to poll.
	if (load32(rx_ring) == rx_req_cons)
		return false;
	uint16_t rid = get16(rx_ring + RING_HEADER + (rx_req_cons++ % RING_ENTRIES) * 8);
	uint8_t* rsp = rx_ring + RING_HEADER + (rx_rsp_prod++ % RING_ENTRIES) * 8;
	put16(rsp, id < 0 ? rid : static_cast<uint16_t>(id));
	put16(rsp + 2, offset);
	put16(rsp + 4, flags);
	put16(rsp + 6, static_cast<uint16_t>(status));
	store32(rx_ring + 8, rx_rsp_prod);
	return true;
}

bool xen_model::tx_write_back(int id, int16_t status) {
	// As for receive: one request is used up, and its data is neither read nor added to `sent`.
	if (load32(tx_ring) == tx_req_cons)
		return false;
	uint16_t rid = get16(tx_ring + RING_HEADER + (tx_req_cons++ % RING_ENTRIES) * 12 + 8);
	uint8_t* rsp = tx_ring + RING_HEADER + (tx_rsp_prod++ % RING_ENTRIES) * 12;
	put16(rsp, id < 0 ? rid : static_cast<uint16_t>(id));
	put16(rsp + 2, static_cast<uint16_t>(status));
	store32(tx_ring + 4, tx_req_cons + 1);
	store32(tx_ring + 8, tx_rsp_prod);
	return true;
}

void xen_model::push_producer(bool tx, uint32_t ahead) {
	uint8_t* ring = tx ? tx_ring : rx_ring;
	// Only the shared producer moves, with no entries behind it. Adding -300u takes back an
	// earlier 300 by wrapping.
	store32(ring + 8, load32(ring + 8) + ahead);
}

} // namespace hw_test
