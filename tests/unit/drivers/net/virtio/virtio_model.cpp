// The simulated virtio network device (see the header).
#include "virtio_model.h"

#include <cstring>

#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

// Plays the device side of a virtio network card: register accesses from the driver come in
// through four callbacks, change the model's queue and feature state, and drive split rings kept
// in the driver's own memory. A doorbell write makes the model walk the transmit chains into
// `sent`, while a test calls `receive` to fill a posted buffer. Both directions end in
// `push_used`. Ring traffic passes through `dma_read` and `dma_write`, which refuse memory the
// driver has not handed over. A test sets its options and then calls `build`, before the driver
// probes.
constexpr uint64_t bit(unsigned int n) { return uint64_t{1} << n; }

// Offered: checksum offload and merged buffers too, which the driver must
// leave alone.
constexpr uint64_t LOW_FEATURES = bit(0) | bit(3) | bit(5) | bit(15) | bit(16) | bit(27);

// Copies the bytes out instead of casting the pointer, so a field need not be aligned.
template <typename T> T get(const uint8_t* p) {
	T v;
	std::memcpy(&v, p, sizeof(v));
	return v;
}

uint64_t mem_read(void* context, uint64_t offset, unsigned int width) {
	auto* m = static_cast<virtio_model*>(context);
	auto off = static_cast<uint32_t>(offset);
	if (off < virtio_model::ISR)
		return m->common_read(off, width);
	if (off < virtio_model::DEVICE) {
		// Reading the interrupt status acknowledges it: the pending bits are returned once and
		// cleared.
		uint8_t isr = m->isr;
		m->isr = 0;
		return isr;
	}
	if (off < virtio_model::NOTIFY) {
		// A byte image serves reads of different widths and offsets. Four bytes at offset 4 give
		// the last two address bytes and the link word, 0x00015634 with the defaults; bytes past
		// the twelfth read as 0.
		uint8_t config[12] = {};
		std::memcpy(config, m->mac, 6);
		std::memcpy(config + 6, &m->link, 2);
		std::memcpy(config + 10, &m->mtu, 2);
		uint64_t v = 0;
		uint32_t at = off - virtio_model::DEVICE;
		for (unsigned int i = 0; i < width && at + i < sizeof(config); i++)
			v |= uint64_t{config[at + i]} << (8 * i);
		return v;
	}
	return 0;
}

// The doorbell is decoded by its value, not its address. Writes to the interrupt status and device
// configuration blocks are dropped.
void mem_write(void* context, uint64_t offset, unsigned int width, uint64_t value) {
	auto* m = static_cast<virtio_model*>(context);
	auto off = static_cast<uint32_t>(offset);
	if (off < virtio_model::ISR)
		m->common_write(off, width, value);
	else if (off >= virtio_model::NOTIFY)
		m->notify(static_cast<unsigned int>(value));
}

uint64_t port_read(void* context, uint64_t offset, unsigned int width) {
	return static_cast<virtio_model*>(context)->legacy_read(static_cast<uint32_t>(offset), width);
}

void port_write(void* context, uint64_t offset, unsigned int width, uint64_t value) {
	static_cast<virtio_model*>(context)->legacy_write(static_cast<uint32_t>(offset), width, value);
}

// `body` starts after the capability's ID and next-pointer bytes, so its first byte, the total
// length, is two more than what is passed on: 16 for 14, or 20 for 18 with the extra word.
// Likewise the offset field, at byte 8 of the capability, is at 6 here.
void add_cap(nimb::host_pci_function* fn, uint8_t type, uint8_t bar, uint32_t offset, uint32_t length,
	const uint32_t* extra = nullptr) {
	uint8_t body[18] = {};
	body[0] = extra ? 20 : 16;
	body[1] = type;
	body[2] = bar;
	std::memcpy(body + 6, &offset, 4);
	std::memcpy(body + 10, &length, 4);
	if (extra)
		std::memcpy(body + 14, extra, 4);
	nimb::host_pci_add_capability(fn, nimb::PCI_CAP_ID_VNDR, body, extra ? 18 : 14);
}

} // namespace

virtio_model::virtio_model(kind k, uint64_t offset, uint32_t busdevfn) : type(k), dma_offset(offset) {
	features = LOW_FEATURES | (k == kind::legacy ? 0 : bit(32) | bit(33));
	fn = nimb::host_pci_add(busdevfn, 0x1af4, k == kind::modern ? 0x1041 : 0x1000, 0x020000, 0);
	mem_handler = { mem_read, mem_write, this };
	port_handler = { port_read, port_write, this };
	// A transitional device passes both tests and gets both register windows.
	if (k != kind::modern) {
		nimb::host_pci_set_bar(fn, 0, IO_BASE | nimb::PCI_BASE_ADDRESS_SPACE_IO, 0x20);
		nimb::host_io_map_ports(IO_BASE, 0x20, &port_handler);
	}
	if (k != kind::legacy) {
		nimb::host_pci_set_bar(fn, 4, BAR_ADDRESS | nimb::PCI_BASE_ADDRESS_MEM_TYPE_64, sizeof(mmio));
		nimb::host_pci_map_memory(BAR_ADDRESS, mmio, sizeof(mmio));
		nimb::host_io_map_memory(mmio, sizeof(mmio), &mem_handler);
	}
}

// Kept apart from the constructor because `no_device_cap` must be set before the capability list
// is written.
void virtio_model::build() {
	if (type == kind::legacy)
		return;
	uint32_t mult = NOTIFY_MULT;
	uint32_t window = 0;
	add_cap(fn, 1, 4, COMMON, 56);
	add_cap(fn, 2, 4, NOTIFY, 0x1000, &mult);
	add_cap(fn, 3, 4, ISR, 1);
	if (!no_device_cap)
		add_cap(fn, 4, 4, DEVICE, 12);
	add_cap(fn, 5, 0, 0, 0, &window);
}

virtio_model::~virtio_model() {
	nimb::host_io_unmap(&mem_handler);
	nimb::host_io_unmap(&port_handler);
}

// Follows the features the driver accepted, not the device kind, so a transitional device driven
// through its legacy registers uses 10 bytes. A completed reset also brings it back to 10.
size_t virtio_model::header_len() const { return (driver_features & bit(32)) ? 12 : 10; }

bool virtio_model::dma_read(uint64_t address, void* out, size_t length) {
	auto* host = reinterpret_cast<void*>(static_cast<uintptr_t>(address - dma_offset));
	if (!nimb::host_dma_owned(host, length)) {
		dma_faults++;
		// Zeros keep the caller from working on stale bytes after a refused read.
		std::memset(out, 0, length);
		return false;
	}
	std::memcpy(out, host, length);
	return true;
}

bool virtio_model::dma_write(uint64_t address, const void* in, size_t length) {
	auto* host = reinterpret_cast<void*>(static_cast<uintptr_t>(address - dma_offset));
	if (!nimb::host_dma_owned(host, length)) {
		dma_faults++;
		return false;
	}
	std::memcpy(host, in, length);
	return true;
}

// A nonzero page frame selects the legacy layout, where one address fixes all three parts. With
// frame 0x10 and 256 entries the descriptors are at 0x10000, the avail ring at 0x11000, and the
// used ring at 0x11206 rounded up to 0x12000. Otherwise the three addresses written separately
// apply.
uint64_t virtio_model::ring_base(unsigned int q, int which) {
	queue& qu = queues[q];
	if (qu.pfn) {
		uint64_t desc = uint64_t{qu.pfn} << 12;
		uint64_t avail = desc + 16 * uint64_t{qu.max_size};
		uint64_t used = (avail + 6 + 2 * uint64_t{qu.max_size} + 4095) & ~uint64_t{4095};
		return which == 0 ? desc : which == 1 ? avail : used;
	}
	return which == 0 ? qu.desc : which == 1 ? qu.avail : qu.used;
}

namespace {
// A legacy driver cannot choose the size. The modern size is 0 until written, so callers check for
// 0 before taking a remainder.
uint16_t ring_size(const virtio_model::queue& q) { return q.pfn ? q.max_size : q.size; }
} // namespace

unsigned int virtio_model::posted(unsigned int q) {
	uint16_t idx = 0;
	dma_read(ring_base(q, 1) + 2, &idx, 2);
	// Both indices run freely through 16 bits, and the cast keeps the difference right across the
	// wrap: 3 minus 65534 gives 5.
	return static_cast<uint16_t>(idx - queues[q].last_avail);
}

// Neither `id` nor `len` is checked, and `last_avail` is left alone, so a test forging an entry
// must account for the avail entry itself. The ring size must not be 0.
void virtio_model::push_used(unsigned int q, uint32_t id, uint32_t len) {
	queue& qu = queues[q];
	uint64_t used = ring_base(q, 2);
	uint32_t elem[2] = { id, len };
	dma_write(used + 4 + 8 * uint64_t(qu.used_idx % ring_size(qu)), elem, 8);
	qu.used_idx++;
	// The index is published after the entry, so it does not cover a slot still unwritten.
	dma_write(used + 2, &qu.used_idx, 2);
	isr |= 1;
}

void virtio_model::notify(unsigned int q) {
	if (q > 1)
		return;
	notifies[q]++;
	// Receive doorbells are only counted, since `receive` looks for buffers itself. Held transmit
	// chains stay in the avail ring until a later notify finds `hold_tx` cleared.
	if (q != 1 || hold_tx)
		return;
	queue& qu = queues[q];
	uint16_t n = ring_size(qu);
	if (!n)
		return;
	while (posted(1)) {
		uint16_t head = 0;
		dma_read(ring_base(1, 1) + 4 + 2 * uint64_t(qu.last_avail % n), &head, 2);
		qu.last_avail++;
		bytes data;
		uint16_t i = head;
		// At most `n` descriptors are followed, so a chain that loops back on itself still ends.
		for (unsigned int k = 0; k < n; k++) {
			uint8_t d[16];
			if (!dma_read(ring_base(1, 0) + 16 * uint64_t(i % n), d, 16))
				break;
			uint64_t addr = get<uint64_t>(d);
			uint32_t len = get<uint32_t>(d + 8);
			uint16_t flags = get<uint16_t>(d + 12);
			bytes chunk(len);
			dma_read(addr, chunk.data(), len);
			data.insert(data.end(), chunk.begin(), chunk.end());
			if (!(flags & 1))
				break;
			i = get<uint16_t>(d + 14);
		}
		// A chain shorter than the header is not recorded as a frame, but it is still completed
		// below.
		if (data.size() >= header_len())
			sent.emplace_back(data.begin() + static_cast<long>(header_len()), data.end());
		// The entry names the chain's head, not its last descriptor; the length is 0 because the
		// device wrote nothing into it.
		push_used(1, head, 0);
	}
}

// True means a posted chain was consumed, even if its memory was refused; that shows in
// `dma_faults`. A frame longer than the chain is cut, and the used length reports what fitted,
// header included.
bool virtio_model::receive(const bytes& frame) {
	queue& qu = queues[0];
	uint16_t n = ring_size(qu);
	if (!n || !posted(0))
		return false;
	uint16_t head = 0;
	dma_read(ring_base(0, 1) + 4 + 2 * uint64_t(qu.last_avail % n), &head, 2);
	qu.last_avail++;
	bytes data(header_len(), 0);
	data.insert(data.end(), frame.begin(), frame.end());
	size_t done = 0;
	uint16_t i = head;
	for (unsigned int k = 0; k < n && done < data.size(); k++) {
		uint8_t d[16];
		if (!dma_read(ring_base(0, 0) + 16 * uint64_t(i % n), d, 16))
			break;
		uint64_t addr = get<uint64_t>(d);
		uint32_t len = get<uint32_t>(d + 8);
		uint16_t flags = get<uint16_t>(d + 12);
		size_t take = std::min<size_t>(len, data.size() - done);
		if (flags & 2)
			dma_write(addr, data.data() + done, take);
		done += take;
		if (!(flags & 1))
			break;
		i = get<uint16_t>(d + 14);
	}
	push_used(0, head, static_cast<uint32_t>(done));
	return true;
}

void virtio_model::set_link(bool up) {
	link = up ? 1 : 0;
	isr |= 2;
}

void virtio_model::reset() {
	// Counted before the test, so an attempt that does not take effect shows too. In that case the
	// rings and status stay, and the device can go on writing to posted buffers.
	resets++;
	if (reset_sticks)
		return;
	status = 0;
	driver_features = 0;
	// Only the size limit survives; addresses and both running indices return to 0, to match
	// freshly built rings.
	for (queue& q : queues)
		q = queue{ q.max_size };
}

uint64_t virtio_model::common_read(uint32_t offset, unsigned int width) {
	queue& q = selected_queue();
	switch (offset) {
	case 0x00:
		return dfselect;
	case 0x04:
		return dfselect == 0 ? features & 0xffffffff : dfselect == 1 ? features >> 32 : 0;
	case 0x12:
		return 2;
	case 0x14:
		return status;
	case 0x16:
		return queue_select;
	case 0x18:
		// Shows the driver's chosen size once written, the limit before that, and 0 for a queue
		// that does not exist.
		return queue_select < 2 ? (q.size ? q.size : q.max_size) : 0;
	case 0x1c:
		return q.enabled;
	case 0x1e:
		// The notify offset is the queue number; times the multiplier of 4, queue 1 rings at
		// 0x3004.
		return queue_select;
	default:
		(void)width;
		return 0;
	}
}

void virtio_model::common_write(uint32_t offset, unsigned int, uint64_t value) {
	queue& q = selected_queue();
	auto v = static_cast<uint32_t>(value);
	switch (offset) {
	case 0x00:
		dfselect = v;
		break;
	case 0x08:
		gfselect = v;
		break;
	case 0x0c:
		if (gfselect == 0)
			set_half(driver_features, false, v);
		else if (gfselect == 1)
			set_half(driver_features, true, v);
		break;
	case 0x14:
		if (v == 0) {
			reset();
			break;
		}
		// Dropping this bit lets the driver learn of the refusal when it reads the status back.
		if (refuse_features)
			v &= ~uint32_t{0x08};
		status = static_cast<uint8_t>(v);
		break;
	case 0x16:
		queue_select = static_cast<uint16_t>(v);
		break;
	case 0x18:
		q.size = static_cast<uint16_t>(v);
		break;
	case 0x1c:
		q.enabled = static_cast<uint16_t>(v);
		break;
	case 0x20: set_half(q.desc, false, v); break;
	case 0x24: set_half(q.desc, true, v); break;
	case 0x28: set_half(q.avail, false, v); break;
	case 0x2c: set_half(q.avail, true, v); break;
	case 0x30: set_half(q.used, false, v); break;
	case 0x34: set_half(q.used, true, v); break;
	default:
		break;
	}
}

uint64_t virtio_model::legacy_read(uint32_t offset, unsigned int width) {
	queue& q = selected_queue();
	// Device configuration starts at 0x14 here and is handled first, because it is read by byte
	// range rather than by register.
	if (offset >= 0x14) {
		uint8_t config[12] = {};
		std::memcpy(config, mac, 6);
		std::memcpy(config + 6, &link, 2);
		std::memcpy(config + 10, &mtu, 2);
		uint64_t v = 0;
		for (unsigned int i = 0; i < width && offset - 0x14 + i < sizeof(config); i++)
			v |= uint64_t{config[offset - 0x14 + i]} << (8 * i);
		return v;
	}
	switch (offset) {
	case 0x00:
		return features & 0xffffffff;
	case 0x04:
		return driver_features & 0xffffffff;
	case 0x08:
		return q.pfn;
	case 0x0c:
		return queue_select < 2 ? q.max_size : 0;
	case 0x0e:
		return queue_select;
	case 0x12:
		return status;
	case 0x13: {
		uint8_t v = isr;
		isr = 0;
		return v;
	}
	default:
		return 0;
	}
}

void virtio_model::legacy_write(uint32_t offset, unsigned int, uint64_t value) {
	queue& q = selected_queue();
	auto v = static_cast<uint32_t>(value);
	switch (offset) {
	case 0x04:
		// Replaces all 64 bits, so bit 32 is clear and the 10-byte header applies.
		driver_features = v;
		break;
	case 0x08:
		// Writing 0 takes the queue out of the legacy layout, and its ring size falls back to
		// `size`.
		q.pfn = v;
		break;
	case 0x0e:
		queue_select = static_cast<uint16_t>(v);
		break;
	case 0x10:
		notify(v);
		break;
	case 0x12:
		if (v == 0)
			reset();
		else
			status = static_cast<uint8_t>(v);
		break;
	default:
		break;
	}
}

} // namespace hw_test
