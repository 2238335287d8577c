// A register-level virtio network device on the fake PCI bus: the legacy
// block in an I/O BAR and the modern blocks in a memory BAR found through
// vendor capabilities, split rings read and written through device
// addresses only.  Every device access to memory that is not mapped for
// it (freed, or never handed over) is counted as a DMA fault and skipped.
// Tests steer it: frames to receive, and raw used-ring write-backs.
#pragma once

#include <cstdint>
#include <vector>

#include "drivers/bus/pci.h"
#include "platform/host/host_io.h"
#include "platform/host/host_pci.h"

namespace hw_test {

using bytes = std::vector<uint8_t>;

struct virtio_model {
	enum class kind { transitional, legacy, modern };

	// Layout of the memory BAR.
	static constexpr uint32_t COMMON = 0x0000, ISR = 0x1000, DEVICE = 0x2000, NOTIFY = 0x3000;
	static constexpr uint32_t NOTIFY_MULT = 4;
	static constexpr uint64_t BAR_ADDRESS = 0xfe000000;
	static constexpr uint16_t IO_BASE = 0xc000;

	struct queue {
		uint16_t max_size = 256;
		uint16_t size = 0;
		uint16_t enabled = 0;
		uint64_t desc = 0, avail = 0, used = 0;
		uint32_t pfn = 0;
		uint16_t last_avail = 0;
		uint16_t used_idx = 0;
	};

	virtio_model(kind k, uint64_t dma_offset, uint32_t busdevfn = nimb::PCI_BUSDEVFN(0, 0, 3, 0));
	~virtio_model();
	virtio_model(const virtio_model&) = delete;
	virtio_model& operator=(const virtio_model&) = delete;

	kind type;
	uint64_t dma_offset;
	nimb::host_pci_function* fn = nullptr;
	uint8_t mmio[0x4000] = {};
	nimb::host_io_handler mem_handler{};
	nimb::host_io_handler port_handler{};

	// Device state.
	uint64_t features = 0;
	uint64_t driver_features = 0;
	uint32_t dfselect = 0, gfselect = 0;
	uint16_t queue_select = 0;
	uint8_t status = 0;
	uint8_t isr = 0;
	uint8_t mac[6] = { 0x52, 0x54, 0x00, 0x12, 0x34, 0x56 };
	uint16_t mtu = 1500;
	uint16_t link = 1;
	queue queues[2];
	// Behaviour a test asks for.
	bool refuse_features = false;	// FEATURES_OK never sticks
	bool reset_sticks = false;	// status never reads back 0
	bool no_device_cap = false;	// set before the capabilities are built
	bool hold_tx = false;		// transmitted chains are never used

	// What happened.
	std::vector<bytes> sent;	// transmitted frames, without the header
	uint32_t dma_faults = 0;
	uint32_t notifies[2] = {};
	uint32_t resets = 0;

	size_t header_len() const;
	void build();

	// A frame into the next posted receive buffer: false when none is posted.
	bool receive(const bytes& frame);
	// A raw used entry as a hostile device would write it.
	void push_used(unsigned int q, uint32_t id, uint32_t len);
	// Number of buffers posted and not yet used.
	unsigned int posted(unsigned int q);
	void set_link(bool up);

	// Device memory access through device addresses.
	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

	// The queue the select register names; past the two it has, the
	// first (reads of its size answer 0 instead).
	queue& selected_queue() { return queues[queue_select < 2 ? queue_select : 0]; }
	// One 32-bit half of a 64-bit register, the upper where `high`.
	static void set_half(uint64_t& reg, bool high, uint32_t v) {
		reg = high ? (reg & 0xffffffff) | uint64_t{v} << 32 : (reg & ~uint64_t{0xffffffff}) | v;
	}
	uint64_t common_read(uint32_t offset, unsigned int width);
	void common_write(uint32_t offset, unsigned int width, uint64_t value);
	uint64_t legacy_read(uint32_t offset, unsigned int width);
	void legacy_write(uint32_t offset, unsigned int width, uint64_t value);
	void notify(unsigned int q);
	void reset();
	uint64_t ring_base(unsigned int q, int which);
};

} // namespace hw_test
