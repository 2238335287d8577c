// The split virtqueue (see the header).
#include "drivers/bus/virtio_ring.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"

namespace nimb {

// Runs a split virtqueue: descriptors are taken from a free list, offered to the device through
// the available ring and returned through the used ring. vring_add_buf fills a chain without
// showing it to the device, and vring_publish then moves the index over one or more chains and
// notifies. vring_get_buf may be called only after vring_more_used returns true. The free list and
// chain records live in slots, and the links in the shared descriptors are written from there but
// not read back.
FILE_NUMBER(FILENO_virtio_ring);

namespace {

// A caller broke the ring's contract: nothing sensible can follow.
[[noreturn]] void ring_bug(int line, const char* function) {
	printf("BUG: failure at %s:%d/%s()!\n", "drivers/bus/virtio-ring", line, function);
#if defined(NIMB_HOST)
	__builtin_trap();
#else
	for (;;)
		cpu_halt();
#endif
}

// align must be a power of two: with 4096, 0x1001 becomes 0x2000 and 0x1000 stays.
uintptr_t align_up(uintptr_t value, uintptr_t align) { return (value + align - 1) & ~(align - 1); }

// The volatile read makes the compiler fetch the value anew, since the device changes it behind
// the program's back.
uint16_t load16(const uint16_t* p) { return *static_cast<const volatile uint16_t*>(p); }

} // namespace

int vring_alloc(vring_queue* queue, unsigned int n, dma_device* dma, size_t header_size) {
	// Ring positions are found by masking with n - 1, which works only for a power of two.
	if (n == 0 || (n & (n - 1)) || n > 32768)
		return ERR(EINVAL);
	size_t ring = vring_size(n);
	size_t length = ring + header_size;
	auto* slots = static_cast<vring_slot*>(malloc_zeroed(n * sizeof(vring_slot)));
	if (!slots)
		return ERR(ENOMEM);
	void* memory = dma_buffer_alloc(dma, &queue->map, length, 4096);
	if (!memory) {
		free(slots);
		return ERR(ENOMEM);
	}
	memset(memory, 0, length);
	queue->queue = memory;
	queue->queue_len = length;
	queue->dma = dma;
	queue->slots = slots;

	auto base = reinterpret_cast<uintptr_t>(memory);
	// For n = 256 the table fills bytes 0 to 4095, the available ring starts at 4096 and ends
	// before 4612, and the used ring starts at 8192. A legacy device derives the same places from
	// the first page number, so this layout must not change.
	uintptr_t desc = align_up(base, 4096);
	uintptr_t avail = desc + 16 * uintptr_t{n};
	uintptr_t used = align_up(avail + 4 + 2 * uintptr_t{n}, 4096);
	queue->vring.num = n;
	queue->vring.desc = reinterpret_cast<vring_desc*>(desc);
	queue->vring.avail = reinterpret_cast<vring_avail*>(avail);
	queue->vring.used = reinterpret_cast<vring_used*>(used);
	queue->empty_header = static_cast<uint8_t*>(memory) + ring;
	for (unsigned int i = 0; i < n; i++) {
		// The last slot links back to 0, so the list has no end mark; num_free alone tells how
		// much of it may be used.
		slots[i].next = static_cast<uint16_t>(i + 1 == n ? 0 : i + 1);
		queue->vring.desc[i].next = slots[i].next;
	}
	queue->free_head = 0;
	queue->num_free = static_cast<uint16_t>(n > 0xffff ? 0xffff : n);
	queue->last_used_idx = 0;
	queue->bad_used = 0;
	queue->clamped = 0;
	return 0;
}

// Clearing the pointers makes a repeated call harmless and lets vring_more_used and the callback
// switches see an empty queue. The device must have stopped using the ring beforehand.
void vring_free(vring_queue* queue) {
	if (queue->queue)
		dma_buffer_free(&queue->map, queue->queue, queue->queue_len);
	free(queue->slots);
	queue->queue = nullptr;
	queue->slots = nullptr;
	queue->vring = {};
}

int vring_add_buf(vring_queue* queue, const vring_list* list, unsigned int out, unsigned int in, void* opaque,
	unsigned int num_added) {
	unsigned int total = out + in;
	// A null opaque marks a slot the device does not hold, so a chain carrying one could never be
	// returned.
	if (total == 0 || !opaque)
		ring_bug(__LINE__, __func__);
	if (total > queue->num_free)
		return ERR(ENOBUFS);
	vring* vr = &queue->vring;
	uint16_t head = queue->free_head;
	uint16_t i = head;
	uint16_t last = head;
	uint32_t writable = 0;
	for (unsigned int k = 0; k < total; k++) {
		vring_desc* d = &vr->desc[i];
		d->addr = list[k].addr;
		d->len = list[k].length;
		// Each descriptor gets the NEXT flag here, and the last one loses it after the loop.
		d->flags = k < out ? VRING_DESC_F_NEXT : VRING_DESC_F_NEXT | VRING_DESC_F_WRITE;
		d->next = queue->slots[i].next;
		if (k >= out)
			writable += list[k].length;
		last = i;
		i = queue->slots[i].next;
	}
	vr->desc[last].flags &= static_cast<uint16_t>(~VRING_DESC_F_NEXT);
	queue->free_head = i;
	queue->num_free = static_cast<uint16_t>(queue->num_free - total);
	queue->slots[head].opaque = opaque;
	queue->slots[head].writable = writable;
	queue->slots[head].count = static_cast<uint16_t>(total);
	// num_added counts the chains added since the last publish. With idx 7, one chain pending and
	// 8 entries, the head goes to position 8 & 7 = 0.
	uint16_t avail = static_cast<uint16_t>(vr->avail->idx + num_added);
	vr->avail->ring[avail & (vr->num - 1)] = head;
	wmb();
	return 0;
}

void vring_publish(virtio_pci_modern_device* vdev, uint16_t ioaddr, vring_queue* queue, unsigned int num_added) {
	vring* vr = &queue->vring;
	// The descriptors and ring entries must be visible before the index that covers them.
	wmb();
	*static_cast<volatile uint16_t*>(&vr->avail->idx) = static_cast<uint16_t>(vr->avail->idx + num_added);
	// The new index must be visible before the device's flag is read; otherwise the device could
	// go idle unseen and the notification be lost.
	mb();
	if (load16(&vr->used->flags) & VRING_USED_F_NO_NOTIFY)
		return;
	// A null vdev selects the legacy notify port at ioaddr.
	if (vdev)
		virtio_region_write(vdev, &queue->notification, queue->queue_index, 0, 2);
	else
		outw(queue->queue_index, static_cast<uint16_t>(ioaddr + VIRTIO_PCI_QUEUE_NOTIFY));
}

bool vring_more_used(vring_queue* queue) {
	if (!queue->vring.used)
		return false;
	rmb();
	// Both indexes run freely over 16 bits, so only inequality is tested; that holds across the
	// wrap from 65535 to 0.
	return queue->last_used_idx != load16(&queue->vring.used->idx);
}

void* vring_get_buf(vring_queue* queue, uint32_t* length) {
	if (!vring_more_used(queue))
		ring_bug(__LINE__, __func__);
	vring* vr = &queue->vring;
	const volatile vring_used_elem* elem = &vr->used->ring[queue->last_used_idx & (vr->num - 1)];
	// Each field is read once into a local, so the value checked is the value used even if the
	// device rewrites the entry.
	uint32_t id = elem->id;
	uint32_t used_len = elem->len;
	rmb();
	// Advancing before the checks consumes a refused entry too, so it is not met again.
	queue->last_used_idx++;
	// Only the head of a chain the device still holds can come back.
	if (id >= vr->num || !queue->slots[id].opaque) {
		queue->bad_used++;
		if (length)
			*length = 0;
		return nullptr;
	}
	vring_slot* head = &queue->slots[id];
	void* opaque = head->opaque;
	if (used_len > head->writable) {
		used_len = head->writable;
		queue->clamped++;
	}
	if (length)
		*length = used_len;
	// The chain goes back to the free list by the driver's own links.
	uint16_t last = static_cast<uint16_t>(id);
	// A chain of 3 follows two links to reach its tail, which then points at the old free head.
	for (unsigned int k = 1; k < head->count; k++)
		last = queue->slots[last].next;
	queue->slots[last].next = queue->free_head;
	vr->desc[last].next = queue->free_head;
	queue->free_head = static_cast<uint16_t>(id);
	queue->num_free = static_cast<uint16_t>(queue->num_free + head->count);
	// From here on a repeat of this id is refused until the slot heads a chain again.
	head->opaque = nullptr;
	head->writable = 0;
	head->count = 0;
	return opaque;
}

void vring_disable_cb(vring_queue* queue) {
	// Only a hint under the virtio specification: the device may still interrupt.
	if (queue->vring.avail)
		queue->vring.avail->flags |= VRING_AVAIL_F_NO_INTERRUPT;
}

void vring_enable_cb(vring_queue* queue) {
	if (queue->vring.avail)
		queue->vring.avail->flags &= static_cast<uint16_t>(~VRING_AVAIL_F_NO_INTERRUPT);
}

} // namespace nimb
