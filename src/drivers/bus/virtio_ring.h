// The split virtqueue: descriptor table, available ring and used ring in
// one DMA block, with the driver's own record of what each descriptor
// chain carries.  Every id and length the device writes back is checked
// against that record before use.
#pragma once

#include "core/dma.h"
#include "drivers/bus/virtio_pci.h"

namespace nimb {

enum : uint16_t {
	VRING_DESC_F_NEXT = 1,
	VRING_DESC_F_WRITE = 2,
	VRING_AVAIL_F_NO_INTERRUPT = 1,
	VRING_USED_F_NO_NOTIFY = 1,
};

struct vring_desc {
	uint64_t addr;
	uint32_t len;
	uint16_t flags;
	uint16_t next;
};
static_assert(sizeof(vring_desc) == 16);

struct vring_avail {
	uint16_t flags;
	uint16_t idx;
	uint16_t ring[];
};

struct vring_used_elem {
	uint32_t id;
	uint32_t len;
};

struct vring_used {
	uint16_t flags;
	uint16_t idx;
	vring_used_elem ring[];
};

struct vring {
	unsigned int num;
	vring_desc* desc;
	vring_avail* avail;
	vring_used* used;
};

// What the driver knows of a descriptor: kept in its own memory, out of
// the device's reach.
struct vring_slot {
	// Under a chain's head while the device holds the chain.
	void* opaque;
	// At a head: the bytes the device may write, and the chain's length.
	uint32_t writable;
	uint16_t count;
	uint16_t next;
};

struct vring_queue {
	void* queue;
	size_t queue_len;
	dma_mapping map;
	dma_device* dma;
	vring vring;
	uint16_t free_head;
	uint16_t last_used_idx;
	uint16_t num_free;
	vring_slot* slots;
	// Zeroed, shared by every packet of the queue.
	void* empty_header;
	uint16_t queue_index;
	virtio_region notification;
	// Used entries refused: an id that is no chain the device holds.
	uint32_t bad_used;
	// Used lengths cut down to what the chain could take.
	uint32_t clamped;
};

struct vring_list {
	uint64_t addr;
	uint32_t length;
};

// The ring's bytes for n entries, including the slack that lets the table
// start on a 4096-byte boundary of any block.
constexpr size_t vring_size(unsigned int n) {
	return 4095 + (18 * size_t{n} + 4 + 4095) / 4096 * 4096 + 4 + 8 * size_t{n};
}

// Allocates, clears and lays out the queue memory of n entries.
[[nodiscard]] int vring_alloc(vring_queue* queue, unsigned int n, dma_device* dma, size_t header_size);
void vring_free(vring_queue* queue);

// out device-read entries followed by in device-written entries; ENOBUFS
// when the ring lacks free descriptors.
[[nodiscard]] int vring_add_buf(vring_queue* queue, const vring_list* list, unsigned int out, unsigned int in,
	void* opaque, unsigned int num_added);
void vring_publish(virtio_pci_modern_device* vdev, uint16_t ioaddr, vring_queue* queue, unsigned int num_added);
bool vring_more_used(vring_queue* queue);
// The next used chain's opaque value, none when the device named no chain
// it holds (the entry is consumed and counted); the length is the used
// length, at most what the chain could take.
void* vring_get_buf(vring_queue* queue, uint32_t* length);
void vring_disable_cb(vring_queue* queue);
void vring_enable_cb(vring_queue* queue);

} // namespace nimb
