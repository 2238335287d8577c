// The Hyper-V root device: detection, the hypercall page, the synthetic
// interrupt controller's message slots, the reference-counter tick source
// and the quiescer that hands the hypervisor interface back around a
// hand-over.
#include "drivers/net/hyperv/hyperv.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/init.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/hypervisor.h"
#include "drivers/net/hyperv/hyperv_cpu.h"

namespace nimb {

// Brings the interface up in hyperv_root_probe by allocating the buffers, enabling the hypercall
// page and then the interrupt controller's pages, and starting VMBus on top; removal undoes this
// in reverse. While that state stands, `current` points to it, and the sleep pair uses it to take
// the hypervisor off the pages and later put it back on the same ones. Posting and receiving share
// one message buffer, so a received message has to be consumed before the next post or wait. The
// clock functions need neither the record nor the pages, only the counter register.
FILE_NUMBER(FILENO_hyperv);

namespace {

struct cpuid_leaf {
	uint32_t eax, ebx, ecx, edx;
};

cpuid_leaf hyperv_cpuid(uint32_t leaf) {
	cpuid_leaf r{};
	hypervisor_cpuid(leaf, &r.eax, &r.ebx, &r.ecx, &r.edx);
	return r;
}

} // namespace

namespace {

constexpr uint64_t MSR_ENABLE = 1;
constexpr uint64_t MSR_KEEP = 0xfff;
constexpr unsigned int MESSAGE_TRIES = 1000;
// The longest busy-wait on the reference counter in one go: its low 32 bits
// wrap after about seven minutes.
constexpr uint64_t DELAY_CHUNK_US = 100000;

constinit hyperv_hv* current;

// The pointer value goes to the hypervisor as a guest physical address, so this relies on memory
// being mapped one to one.
uint64_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A status of the hypervisor as an error number: the platform code with the
// status's low byte.
int status_error(uint64_t result) {
	// Only the low 16 bits of the result are the status. The error keeps just the low byte of
	// that, so 0x0111 and 0x0011 give the same number.
	uint32_t status = static_cast<uint32_t>(result & 0xffff);
	if (status == 0)
		return 0;
	return -static_cast<int>((static_cast<uint32_t>(POSIX_EPLATFORM) << 24) | nimb_file_number | (status & 0xff));
}

void* page_alloc() {
	void* page = heap_alloc_block(HV_PAGE_SIZE, HV_PAGE_SIZE, 0);
	if (page)
		memset(page, 0, HV_PAGE_SIZE);
	return page;
}

void page_free(void* page) {
	if (page)
		heap_free_block(page, HV_PAGE_SIZE);
}

void hv_free(hyperv_hv* hv) {
	page_free(hv->hypercall_page);
	page_free(hv->message_page);
	page_free(hv->event_page);
	if (hv->message)
		heap_free_block(hv->message, HV_MESSAGE_SIZE);
	free(hv);
}

// The page is 4096-aligned, so its address leaves the low 12 bits free for the register's own
// flags, which are kept. A page at 0x5000 with no old flags is written as 0x5001.
void msr_enable_page(uint32_t msr, const void* page) {
	uint64_t old = cpu_read_msr(msr);
	cpu_write_msr(msr, (old & MSR_KEEP) | address_of(page) | MSR_ENABLE);
}

void msr_disable_page(uint32_t msr) {
	uint64_t old = cpu_read_msr(msr);
	cpu_write_msr(msr, old & MSR_KEEP & ~MSR_ENABLE);
}

// The guest id has to be set first: the hypervisor does not enable the hypercall page while the id
// is zero.
void hypercall_enable(hyperv_hv* hv) {
	cpu_write_msr(HV_MSR_GUEST_OS_ID, HV_GUEST_OS_ID);
	// The vendor leaf is read as the interface expects; nothing uses it.
	(void)hyperv_cpuid(HV_CPUID_VENDOR);
	msr_enable_page(HV_MSR_HYPERCALL, hv->hypercall_page);
}

// Reverse order of hypercall_enable: the page goes off while the guest id is still set.
void hypercall_disable() {
	msr_disable_page(HV_MSR_HYPERCALL);
	cpu_write_msr(HV_MSR_GUEST_OS_ID, 0);
}

// The pages are cleared before the hypervisor gets them, because hyperv_message_wait takes any
// nonzero type as a new message. After a sleep this also drops what the slots held before.
void synic_enable(hyperv_hv* hv) {
	memset(hv->message_page, 0, HV_PAGE_SIZE);
	memset(hv->event_page, 0, HV_PAGE_SIZE);
	msr_enable_page(HV_MSR_SIMP, hv->message_page);
	msr_enable_page(HV_MSR_SIEFP, hv->event_page);
	cpu_write_msr(HV_MSR_SCONTROL, cpu_read_msr(HV_MSR_SCONTROL) | 1);
}

void synic_pages_disable() {
	msr_disable_page(HV_MSR_SIMP);
	msr_disable_page(HV_MSR_SIEFP);
}

void synic_disable() {
	cpu_write_msr(HV_MSR_SCONTROL, cpu_read_msr(HV_MSR_SCONTROL) & ~uint64_t{1});
	synic_pages_disable();
}

uint64_t reference_count() { return cpu_read_msr(HV_MSR_REFERENCE_COUNT); }

} // namespace

hyperv_hv* hyperv_current() { return current; }

int hyperv_detect() {
	if (!(hyperv_cpuid(1).ecx & HV_CPUID1_HYPERVISOR))
		return ERR(ENODEV);
	if (hyperv_cpuid(HV_CPUID_INTERFACE).eax != HV_INTERFACE_SIGNATURE)
		return ERR(ENODEV, 1);
	return 0;
}

void hyperv_source_unmask(unsigned int source) {
	uint32_t msr = HV_MSR_SINT0 + source;
	uint64_t old = cpu_read_msr(msr);
	// The mask clears the old vector (bits 0-7) and the masked bit (16) and keeps the other bits
	// of the low half.
	cpu_write_msr(msr, (old & 0xfffeff00ull) | HV_SINT_AUTO_EOI | HV_SINT_VECTOR);
}

void hyperv_source_mask(unsigned int source) {
	uint32_t msr = HV_MSR_SINT0 + source;
	uint64_t old = cpu_read_msr(msr);
	if (!(old & HV_SINT_MASKED))
		cpu_write_msr(msr, (old & ~HV_SINT_AUTO_EOI) | HV_SINT_MASKED);
}

// Builds the message in hv->message, overwriting any message received there. The limit is 240
// bytes of payload: with the 16-byte header that fills the 256-byte buffer exactly.
int hyperv_message_post(hyperv_hv* hv, uint32_t connection, uint32_t type, const void* payload, size_t length) {
	if (length > HV_MESSAGE_PAYLOAD_MAX)
		return ERR(EMSGSIZE);
	uint8_t* m = hv->message;
	memset(m, 0, HV_MESSAGE_SIZE);
	uint32_t size = static_cast<uint32_t>(length);
	memcpy(m + 0, &connection, 4);
	memcpy(m + 8, &type, 4);
	memcpy(m + 12, &size, 4);
	memcpy(m + HV_MESSAGE_HEADER, payload, length);
	return status_error(hyperv_hypercall(hv->hypercall_page, HV_CALL_POST_MESSAGE, address_of(m), 0));
}

int hyperv_signal_event(hyperv_hv* hv, uint32_t connection, uint16_t flag) {
	// The connection sits in the low 32 bits and the flag above it: connection 2 with flag 5 gives
	// 0x500000002.
	hv->signal_input = connection | (static_cast<uint64_t>(flag) << 32);
	return status_error(hyperv_hypercall(hv->hypercall_page, HV_CALL_SIGNAL_EVENT, address_of(&hv->signal_input), 0));
}

// Polls the source's 256-byte slot; 16 slots fill the page, so `source` must be below 16. A
// nonzero type marks a full slot. Taking a message only empties the slot: the end-of-message write
// that lets a queued one in comes from the next call, once it finds the slot empty.
int hyperv_message_wait(hyperv_hv* hv, unsigned int source) {
	uint8_t* slot = hv->message_page + source * HV_MESSAGE_SIZE;
	auto* type = reinterpret_cast<volatile uint32_t*>(slot);
	for (unsigned int i = 0; i < MESSAGE_TRIES; i++) {
		if (*type) {
			// The type is read before the rest of the slot, so the copy cannot pick up contents
			// older than the type that announced them.
			rmb();
			// The size byte can say 255: no more than the slot holds is taken.
			size_t size = *reinterpret_cast<volatile uint8_t*>(slot + 4);
			if (size > HV_MESSAGE_PAYLOAD_MAX)
				size = HV_MESSAGE_PAYLOAD_MAX;
			memset(hv->message, 0, HV_MESSAGE_SIZE);
			memcpy(hv->message, slot, HV_MESSAGE_HEADER + size);
			hv->message[4] = static_cast<uint8_t>(size);
			// The copy must be finished before the type is cleared, since a cleared type lets the
			// hypervisor reuse the slot.
			mb();
			*type = 0;
			mb();
			return 0;
		}
		// A message queued behind the slot is delivered after this.
		cpu_write_msr(HV_MSR_EOM, 0);
		timer_delay_ms(1);
	}
	return ERR(ETIMEDOUT);
}

int hyperv_clock_probe() {
	int rc = hyperv_detect();
	if (rc != 0)
		return rc;
	if (!(hyperv_cpuid(HV_CPUID_FEATURES).eax & HV_FEATURE_REFERENCE_COUNTER))
		return ERR(ENODEV, 2);
	return 0;
}

// The counter runs in units of 100 ns, so 2^18 of them are about 26.2 ms, counted as 26. The value
// therefore moves in steps of 26 rather than by single ticks.
uint64_t hyperv_clock_ticks() { return (reference_count() >> 18) * 26; }

// Waits in chunks: 250000 us becomes 100000, 100000 and 50000, each turned into counter units by
// the factor 10.
void hyperv_clock_delay_us(uint64_t microseconds) {
	while (microseconds) {
		uint64_t part = microseconds < DELAY_CHUNK_US ? microseconds : DELAY_CHUNK_US;
		uint32_t start = static_cast<uint32_t>(reference_count());
		uint32_t wanted = static_cast<uint32_t>(part * 10);
		// The unsigned 32-bit difference stays right across a wrap: from 0xffffff00 to 0x100 is
		// 0x200 units.
		while (static_cast<uint32_t>(static_cast<uint32_t>(reference_count()) - start) < wanted) {
		}
		microseconds -= part;
	}
}

int hyperv_root_probe(root_device* rootdev) {
	int rc = hyperv_detect();
	if (rc != 0)
		return rc;
	auto* hv = static_cast<hyperv_hv*>(malloc_zeroed(sizeof(hyperv_hv)));
	if (!hv)
		return ERR(ENOMEM);
	cpuid_leaf features = hyperv_cpuid(HV_CPUID_FEATURES);
	// Both bits are required, so the masked value is compared with the whole mask; a plain nonzero
	// test would accept either one.
	if ((features.eax & (HV_FEATURE_HYPERCALL | HV_FEATURE_SYNIC)) != (HV_FEATURE_HYPERCALL | HV_FEATURE_SYNIC)) {
		rc = ERR(ENODEV, 3);
		goto fail;
	}
	if ((features.ebx & (HV_FEATURE_POST_MESSAGES | HV_FEATURE_SIGNAL_EVENTS)) !=
	    (HV_FEATURE_POST_MESSAGES | HV_FEATURE_SIGNAL_EVENTS)) {
		rc = ERR(EACCES);
		goto fail;
	}
	if (cpu_read_msr(HV_MSR_GUEST_OS_ID) == HV_GUEST_OS_ID_FOREIGN) {
		rc = ERR(ENOTSUP);
		goto fail;
	}
	hv->hypercall_page = page_alloc();
	hv->message_page = static_cast<uint8_t*>(page_alloc());
	hv->event_page = static_cast<uint8_t*>(page_alloc());
	hv->message = static_cast<uint8_t*>(heap_alloc_block(HV_MESSAGE_SIZE, HV_MESSAGE_SIZE, 0));
	// The four allocations are checked together. The record was zeroed, so hv_free can skip
	// whichever are missing.
	if (!hv->hypercall_page || !hv->message_page || !hv->event_page || !hv->message) {
		rc = ERR(ENOMEM, 1);
		goto fail;
	}
	memset(hv->message, 0, HV_MESSAGE_SIZE);
	hypercall_enable(hv);
	synic_enable(hv);
	current = hv;
	rc = vmbus_bus_probe(hv, &rootdev->dev);
	if (rc != 0) {
		// Both interfaces are switched off before `fail` frees the pages; otherwise the hypervisor
		// would go on using memory returned to the heap.
		current = nullptr;
		synic_disable();
		hypercall_disable();
		goto fail;
	}
	rootdev->priv = hv;
	return 0;
fail:
	hv_free(hv);
	return rc;
}

// The bus goes first, while messages and hypercalls still work, and the memory last, when the
// hypervisor no longer has the pages. A null priv makes a repeated call harmless.
void hyperv_root_remove(root_device* rootdev) {
	auto* hv = static_cast<hyperv_hv*>(rootdev->priv);
	if (!hv)
		return;
	vmbus_bus_remove(hv);
	synic_disable();
	hypercall_disable();
	current = nullptr;
	rootdev->priv = nullptr;
	hv_free(hv);
}

// Gives up the pages but keeps `current` and all buffers, which hyperv_sleep_resume enables again.
void hyperv_sleep_prepare() {
	if (!current)
		return;
	for (unsigned int i = 0; i < HV_SINT_COUNT; i++)
		hyperv_source_mask(i);
	synic_pages_disable();
	hypercall_disable();
}

void hyperv_sleep_resume() {
	hyperv_hv* hv = current;
	// A message page that is still enabled means the interface was not handed back; setting it up
	// again would wipe live slots and reset a working bus.
	if (!hv || (cpu_read_msr(HV_MSR_SIMP) & MSR_ENABLE))
		return;
	hypercall_enable(hv);
	synic_enable(hv);
	vmbus_bus_reset(hv);
}

namespace {

constinit const root_driver hyperv_root_driver = { hyperv_root_probe, hyperv_root_remove };

} // namespace

ROOT_DEVICE(hyperv_root, ROOT_KEY_HYPERV, "Hyper-V", &hyperv_root_driver);

TABLE_ENTRY(timer_sources, TIMER_KEY_HYPERV) timer_source hyperv_timer_source = {
	"Hyper-V", hyperv_clock_probe, hyperv_clock_ticks, hyperv_clock_delay_us,
};

TABLE_ENTRY(quiescers, QUIESCER_KEY_HYPERV) quiescer hyperv_quiescer = { hyperv_sleep_prepare, hyperv_sleep_resume };

} // namespace nimb
