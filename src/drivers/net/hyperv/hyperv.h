// Hyper-V guest support: the hypervisor's interface (hypercall page,
// synthetic interrupt controller, reference counter) and VMBus, the
// message-and-ring bus its synthetic devices sit on.
#pragma once

#include "core/device.h"
#include "core/iobuf.h"
#include "core/list.h"
#include "core/table.h"

namespace nimb {

// CPUID leaves and what they hold.
inline constexpr uint32_t HV_CPUID_VENDOR = 0x40000000;
inline constexpr uint32_t HV_CPUID_INTERFACE = 0x40000001;
inline constexpr uint32_t HV_CPUID_FEATURES = 0x40000003;
inline constexpr uint32_t HV_INTERFACE_SIGNATURE = 0x31237648;
inline constexpr uint32_t HV_CPUID1_HYPERVISOR = 1u << 31;
inline constexpr uint32_t HV_FEATURE_REFERENCE_COUNTER = 1u << 1;
inline constexpr uint32_t HV_FEATURE_SYNIC = 1u << 2;
inline constexpr uint32_t HV_FEATURE_HYPERCALL = 1u << 5;
inline constexpr uint32_t HV_FEATURE_POST_MESSAGES = 1u << 4;	 // EBX
inline constexpr uint32_t HV_FEATURE_SIGNAL_EVENTS = 1u << 5;	 // EBX

// Model specific registers.
inline constexpr uint32_t HV_MSR_GUEST_OS_ID = 0x40000000;
inline constexpr uint32_t HV_MSR_HYPERCALL = 0x40000001;
inline constexpr uint32_t HV_MSR_REFERENCE_COUNT = 0x40000020;
inline constexpr uint32_t HV_MSR_SCONTROL = 0x40000080;
inline constexpr uint32_t HV_MSR_SIEFP = 0x40000082;
inline constexpr uint32_t HV_MSR_SIMP = 0x40000083;
inline constexpr uint32_t HV_MSR_EOM = 0x40000084;
inline constexpr uint32_t HV_MSR_SINT0 = 0x40000090;
inline constexpr unsigned int HV_SINT_COUNT = 16;
inline constexpr uint64_t HV_GUEST_OS_ID = 0x98ae000000000000ull;
// What another loader that owns the hypervisor interface leaves there.
inline constexpr uint64_t HV_GUEST_OS_ID_FOREIGN = 0x0000010000000000ull;
inline constexpr uint64_t HV_SINT_MASKED = 1ull << 16;
inline constexpr uint64_t HV_SINT_AUTO_EOI = 1ull << 17;
inline constexpr uint64_t HV_SINT_VECTOR = 0x75;

inline constexpr uint16_t HV_CALL_POST_MESSAGE = 0x5c;
inline constexpr uint16_t HV_CALL_SIGNAL_EVENT = 0x5d;

inline constexpr size_t HV_PAGE_SIZE = 4096;
inline constexpr size_t HV_MESSAGE_SIZE = 256;
inline constexpr size_t HV_MESSAGE_HEADER = 16;
// The most a message carries, after its header.
inline constexpr size_t HV_MESSAGE_PAYLOAD_MAX = HV_MESSAGE_SIZE - HV_MESSAGE_HEADER;
inline constexpr uint32_t HV_MESSAGE_VMBUS = 1;
inline constexpr uint32_t HV_CONNECTION_VMBUS = 1;
inline constexpr uint32_t HV_CONNECTION_EVENT = 2;
inline constexpr unsigned int HV_SINT_VMBUS = 2;

struct vmbus_state;

struct hyperv_hv {
	void* hypercall_page;
	uint8_t* message_page;
	uint8_t* event_page;
	// 256 bytes, 256-aligned: the message being posted or the one received.
	uint8_t* message;
	vmbus_state* vmbus;
	// The signal-event hypercall's input: 8-byte aligned, so on one page.
	uint64_t signal_input;
};

// ENODEV unless a Hyper-V hypervisor is there.
int hyperv_detect();
// Posts a message; 0 or the hypercall's status as an error.
int hyperv_message_post(hyperv_hv* hv, uint32_t connection, uint32_t type, const void* payload, size_t length);
// The next message on a synthetic interrupt source, copied into the message
// buffer; ETIMEDOUT after 1000 tries a millisecond apart.
int hyperv_message_wait(hyperv_hv* hv, unsigned int source);
int hyperv_signal_event(hyperv_hv* hv, uint32_t connection, uint16_t flag);
void hyperv_source_unmask(unsigned int source);
void hyperv_source_mask(unsigned int source);

int hyperv_clock_probe();
uint64_t hyperv_clock_ticks();
void hyperv_clock_delay_us(uint64_t microseconds);

int hyperv_root_probe(root_device* rootdev);
void hyperv_root_remove(root_device* rootdev);
void hyperv_sleep_prepare();
void hyperv_sleep_resume();
// The root device's record while the hypervisor is set up, else none.
hyperv_hv* hyperv_current();

// VMBus message types.
enum : uint32_t {
	VMBUS_OFFER = 1,
	VMBUS_REQUEST_OFFERS = 3,
	VMBUS_ALL_OFFERS = 4,
	VMBUS_OPEN = 5,
	VMBUS_OPEN_RESULT = 6,
	VMBUS_CLOSE = 7,
	VMBUS_GPADL_HEADER = 8,
	VMBUS_GPADL_CREATED = 10,
	VMBUS_GPADL_TEARDOWN = 11,
	VMBUS_GPADL_TORNDOWN = 12,
	VMBUS_INITIATE_CONTACT = 14,
	VMBUS_VERSION_RESPONSE = 15,
	VMBUS_UNLOAD = 16,
	VMBUS_UNLOAD_RESPONSE = 17,
};
inline constexpr uint32_t VMBUS_VERSION_PROBE = 0x30000;
inline constexpr uint32_t VMBUS_VERSION = 13;
inline constexpr uint32_t VMBUS_GPADL_FIRST = 0x18ae0000;
// Pages one GPADL header message can list.
inline constexpr size_t VMBUS_GPADL_PAGES_MAX = 26;

// Ring packet types and flags.
enum : uint16_t {
	VMBUS_PACKET_INBAND = 6,
	VMBUS_PACKET_XFER_PAGES = 7,
	VMBUS_PACKET_GPA_DIRECT = 9,
	VMBUS_PACKET_CANCEL = 10,
	VMBUS_PACKET_COMPLETION = 11,
};
inline constexpr uint16_t VMBUS_PACKET_COMPLETION_REQUESTED = 1;

struct vmbus_state {
	uint8_t* interrupt_page;
	uint8_t* monitor_in;
	uint8_t* monitor_out;
	// The received VMBus message inside the message buffer, and its size.
	const uint8_t* payload;
	size_t payload_length;
	// The root device the children hang from.
	device* parent;
};

struct vmbus_child;

struct vmbus_channel_handlers {
	int (*control)(vmbus_child* child, uint64_t xid, const void* data, size_t length);
	// Takes the buffers of `iobufs` (each unlinked and freed by it).
	int (*data)(vmbus_child* child, uint64_t xid, const void* data, size_t length, list_head* iobufs);
	int (*completion)(vmbus_child* child, uint64_t xid, const void* data, size_t length);
	int (*cancellation)(vmbus_child* child, uint64_t xid);
};

struct vmbus_page_set;
struct vmbus_page_set_operations {
	int (*copy)(vmbus_page_set* pages, void* dest, size_t offset, size_t length);
};

struct vmbus_page_set {
	list_head list;
	uint16_t id;
	const vmbus_page_set_operations* op;
};

struct vmbus_child_driver {
	const char* name;
	uint8_t type[16];
	int (*probe)(vmbus_child* child);
	int (*reset)(vmbus_child* child);
	void (*remove)(vmbus_child* child);
};
TABLE_DECLARE(vmbus_child_driver, vmbus_drivers);
static_assert(sizeof(vmbus_child_driver) == 48);

#define VMBUS_DRIVER_KEY 01

struct vmbus_child {
	device dev;
	hyperv_hv* hv;
	uint8_t instance[16];
	uint32_t channel;
	uint8_t monitor;
	int (*signal)(vmbus_child* child);
	size_t out_len;
	size_t in_len;
	// out_len + in_len + two control pages; none while closed.
	uint8_t* ring;
	uint8_t* inbound;
	uint32_t gpadl;
	const vmbus_channel_handlers* handlers;
	size_t mtu;
	uint8_t* packet;
	list_head pages;
	const vmbus_child_driver* driver;
	void* priv;
};

int vmbus_bus_probe(hyperv_hv* hv, device* parent);
void vmbus_bus_remove(hyperv_hv* hv);
int vmbus_bus_reset(hyperv_hv* hv);
int vmbus_version_select(hyperv_hv* hv);

int vmbus_channel_open(vmbus_child* child, const vmbus_channel_handlers* handlers, size_t out_len,
		       size_t in_len, size_t mtu);
void vmbus_channel_close(vmbus_child* child);
// A positive GPADL id or an error.
int64_t vmbus_gpadl_create(vmbus_child* child, const void* address, size_t length);
int vmbus_gpadl_destroy(vmbus_child* child, uint32_t gpadl);
// True for an id issued before the last bus reset: the host has forgotten it.
bool vmbus_gpadl_is_obsolete(uint32_t gpadl);
int vmbus_send_inband(vmbus_child* child, uint64_t xid, const void* data, size_t length);
int vmbus_send_gpa_direct(vmbus_child* child, uint64_t xid, const void* data, size_t length, io_buffer* iobuf);
int vmbus_send_done(vmbus_child* child, uint64_t xid, const void* data, size_t length);
int vmbus_send_cancel(vmbus_child* child, uint64_t xid);
int vmbus_channel_poll(vmbus_child* child);
bool vmbus_channel_has_input(vmbus_child* child);
void vmbus_page_set_register(vmbus_child* child, vmbus_page_set* pages);
void vmbus_page_set_unregister(vmbus_page_set* pages);

// The GPADL counter and obsolete mark, for tests that start the bus afresh.
void vmbus_gpadl_counter_reset();

} // namespace nimb
