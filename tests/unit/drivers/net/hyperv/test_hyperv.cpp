// Hyper-V and VMBus against the fake hypervisor: detection and its
// refusals, the register set-up and take-down, version negotiation, offers
// into devices, GPADLs, channel rings both ways, hostile inbound packets,
// the quiescer's sleep and resume, and the reference-counter tick source.
#include <gtest/gtest.h>

#include <cstring>

#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/net/hyperv/hyperv.h"
#include "core/heap.h"
#include "harness/heap_dma.h"
#include "harness/hw_fixture.h"
#include "drivers/net/hyperv/hyperv_model.h"

namespace {

using hw_test::hv_bytes;
using hw_test::hv_channel;
using hw_test::hv_packet;
using hw_test::hyperv_model;

constexpr int hv_err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_hyperv, uniq); }
constexpr int vmbus_err(uint32_t posix, uint32_t uniq = 0) {
	return nimb::make_error(posix, nimb::FILENO_vmbus, uniq);
}

// A channel type only these tests drive.
constexpr uint8_t ECHO_TYPE[16] = { 0xe1, 0xc0, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
				    0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd };
// A synthetic disk: no driver in this build.
constexpr uint8_t DISK_TYPE[16] = { 0xd9, 0x63, 0x61, 0xba, 0xa1, 0x04, 0x29, 0x4d,
				    0xb6, 0x05, 0x72, 0xe2, 0xff, 0xb1, 0xdc, 0x7f };

struct echo_log {
	std::vector<nimb::vmbus_child*> probed;
	std::vector<nimb::vmbus_child*> removed;
	std::vector<nimb::vmbus_child*> reset;
	int fail_probe_at = -1;
	std::vector<std::pair<char, uint64_t>> calls;	// handler kind and transaction
	std::vector<hv_bytes> data;
	size_t buffers = 0;
};
echo_log* echo;

int echo_probe(nimb::vmbus_child* child) {
	if (echo->fail_probe_at == static_cast<int>(echo->probed.size()))
		return vmbus_err(nimb::POSIX_EIO, 31);
	echo->probed.push_back(child);
	return 0;
}
int echo_reset(nimb::vmbus_child* child) {
	echo->reset.push_back(child);
	return 0;
}
void echo_remove(nimb::vmbus_child* child) { echo->removed.push_back(child); }

TABLE_ENTRY(vmbus_drivers, 02) nimb::vmbus_child_driver echo_driver = {
	"echo", { 0xe1, 0xc0, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd },
	echo_probe, echo_reset, echo_remove,
};

int on_control(nimb::vmbus_child*, uint64_t xid, const void* data, size_t length) {
	echo->calls.push_back({ 'i', xid });
	echo->data.emplace_back(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
	return 0;
}
int on_data(nimb::vmbus_child*, uint64_t xid, const void*, size_t, nimb::list_head* iobufs) {
	echo->calls.push_back({ 'd', xid });
	list_for_each_entry_safe(iobuf, tmp, iobufs, nimb::io_buffer, list) {
		auto* p = static_cast<uint8_t*>(iobuf->data);
		echo->data.emplace_back(p, p + nimb::io_buffer_length(iobuf));
		echo->buffers++;
		nimb::list_del(&iobuf->list);
		nimb::io_buffer_free(iobuf);
	}
	return 0;
}
int on_completion(nimb::vmbus_child*, uint64_t xid, const void*, size_t) {
	echo->calls.push_back({ 'c', xid });
	return 0;
}
int on_cancel(nimb::vmbus_child*, uint64_t xid) {
	echo->calls.push_back({ 'x', xid });
	return 0;
}
constinit const nimb::vmbus_channel_handlers echo_handlers = { on_control, on_data, on_completion, on_cancel };

// A page set over a 256-byte area.
uint8_t pages_area[256];
int pages_copy(nimb::vmbus_page_set*, void* dest, size_t offset, size_t length) {
	if (offset > sizeof(pages_area) || length > sizeof(pages_area) - offset)
		return vmbus_err(nimb::POSIX_ERANGE, 30);
	std::memcpy(dest, pages_area + offset, length);
	return 0;
}
constinit const nimb::vmbus_page_set_operations pages_ops = { pages_copy };

struct channel_echo : hw_test::vmbus_service {
	std::vector<hv_packet> got;
	void on_packet(hv_channel&, const hv_packet& p) override { got.push_back(p); }
};

hw_test::hv_offer offer_of(const uint8_t* type, uint32_t channel, uint8_t seed, hw_test::vmbus_service* service) {
	hw_test::hv_offer o;
	std::memcpy(o.type, type, 16);
	for (unsigned int i = 0; i < 16; i++)
		o.instance[i] = static_cast<uint8_t>(seed + i);
	o.channel = channel;
	o.service = service;
	return o;
}

class hyperv_bench : public hw_test::hw_fixture {
protected:
	void SetUp() override {
		hw_fixture::SetUp();
		echo = &log;
		nimb::vmbus_gpadl_counter_reset();
		std::strcpy(root.dev.name, "Hyper-V");
		nimb::list_init(&root.dev.children);
		nimb::list_init(&root.dev.siblings);
	}
	void TearDown() override {
		if (root.priv)
			nimb::hyperv_root_remove(&root);
		if (hv) {
			EXPECT_EQ(hv->faults, 0u) << "the host reached memory it does not hold";
			EXPECT_TRUE(hv->gpadls.empty()) << "a GPADL left behind";
		}
		hv.reset();
		nimb::vmbus_gpadl_counter_reset();
		echo = nullptr;
		hw_fixture::TearDown();
	}
	// A new host: the old one is checked and taken away first.
	void fresh_model() {
		if (hv)
			EXPECT_EQ(hv->faults, 0u);
		hv.reset();
		hv = std::make_unique<hyperv_model>();
	}
	hyperv_model& model() {
		if (!hv)
			fresh_model();
		return *hv;
	}
	int probe() { return nimb::hyperv_root_probe(&root); }
	nimb::hyperv_hv* hvp() { return static_cast<nimb::hyperv_hv*>(root.priv); }
	// The bus with one echo channel (id 7) and a disk offer before it.
	nimb::vmbus_child* bus_with_echo(bool monitor = false) {
		model().offers.push_back(offer_of(DISK_TYPE, 3, 0x40, nullptr));
		auto o = offer_of(ECHO_TYPE, 7, 0x10, &service);
		o.monitor_allocated = monitor;
		o.monitor = 37;
		model().offers.push_back(o);
		EXPECT_EQ(probe(), 0);
		EXPECT_EQ(log.probed.size(), 1u);
		return log.probed.empty() ? nullptr : log.probed[0];
	}
	nimb::vmbus_child* open_echo(bool monitor = false) {
		nimb::vmbus_child* child = bus_with_echo(monitor);
		if (child)
			EXPECT_EQ(nimb::vmbus_channel_open(child, &echo_handlers, 4096, 4096, 512), 0);
		return child;
	}
	hv_channel& channel() { return model().channels[7]; }
	static uint32_t index(uint8_t* control, unsigned int which) {
		uint32_t v;
		std::memcpy(&v, control + 4 * which, 4);
		return v;
	}

	std::unique_ptr<hyperv_model> hv;
	nimb::root_device root{};
	echo_log log;
	channel_echo service;
};

TEST_F(hyperv_bench, detection_and_refusals) {
	struct row {
		const char* what;
		void (*setup)(hyperv_model&);
		int rc;
	} rows[] = {
		{ "bare hardware", [](hyperv_model& m) { m.hypervisor_bit = false; }, hv_err(nimb::POSIX_ENODEV) },
		{ "another hypervisor", [](hyperv_model& m) { m.signature = 0x12345678; }, hv_err(nimb::POSIX_ENODEV, 1) },
		{ "no SynIC", [](hyperv_model& m) { m.features_eax &= ~(1u << 2); }, hv_err(nimb::POSIX_ENODEV, 3) },
		{ "no hypercalls", [](hyperv_model& m) { m.features_eax &= ~(1u << 5); }, hv_err(nimb::POSIX_ENODEV, 3) },
		{ "no post messages", [](hyperv_model& m) { m.features_ebx &= ~(1u << 4); }, hv_err(nimb::POSIX_EACCES) },
		{ "no signal events", [](hyperv_model& m) { m.features_ebx &= ~(1u << 5); }, hv_err(nimb::POSIX_EACCES) },
		{ "interface owned by another loader",
		  [](hyperv_model& m) { m.msrs[nimb::HV_MSR_GUEST_OS_ID] = 0x0000010000000000ull; },
		  hv_err(nimb::POSIX_ENOTSUP) },
	};
	for (const row& r : rows) {
		fresh_model();
		r.setup(*hv);
		EXPECT_EQ(probe(), r.rc) << r.what;
		EXPECT_EQ(hv->posted.size(), 0u) << r.what;
		EXPECT_EQ(hv->msrs[nimb::HV_MSR_HYPERCALL], 0u) << r.what;
		EXPECT_EQ(root.priv, nullptr) << r.what;
	}
	// Without the reference counter the tick source stands aside too.
	hv->signature = 0x31237648;
	hv->features_eax = (1u << 2) | (1u << 5);
	EXPECT_EQ(nimb::hyperv_clock_probe(), hv_err(nimb::POSIX_ENODEV, 2));
	hv->features_eax |= 1u << 1;
	EXPECT_EQ(nimb::hyperv_clock_probe(), 0);
}

TEST_F(hyperv_bench, setup_negotiation_offers_and_take_down) {
	model().msrs[nimb::HV_MSR_HYPERCALL] = 0x0000000000000a00ull;	// reserved bits kept
	nimb::vmbus_child* child = bus_with_echo();
	ASSERT_NE(child, nullptr);
	nimb::hyperv_hv* h = hvp();
	auto& msrs = model().msrs;
	EXPECT_EQ(msrs[nimb::HV_MSR_GUEST_OS_ID], 0x98ae000000000000ull);
	EXPECT_EQ(msrs[nimb::HV_MSR_HYPERCALL], reinterpret_cast<uintptr_t>(h->hypercall_page) | 0xa01);
	EXPECT_EQ(msrs[nimb::HV_MSR_SIMP], reinterpret_cast<uintptr_t>(h->message_page) | 1);
	EXPECT_EQ(msrs[nimb::HV_MSR_SIEFP], reinterpret_cast<uintptr_t>(h->event_page) | 1);
	EXPECT_EQ(msrs[nimb::HV_MSR_SCONTROL] & 1, 1u);
	EXPECT_EQ(msrs[nimb::HV_MSR_SINT0 + 2], 0x20075u);
	// Contact at 3.0, unload, contact at version 13, then the offers.
	std::vector<uint32_t> types;
	for (const auto& m : model().posted)
		types.push_back(m[0]);
	EXPECT_EQ(types, (std::vector<uint32_t>{ 14, 16, 14, 3 }));
	EXPECT_EQ(model().version, 13u);
	// The disk offer is skipped; the echo device is named by its instance.
	EXPECT_STREQ(child->dev.name, "{13121110-1514-1716-1819-1a1b1c1d1e1f}");
	EXPECT_EQ(child->channel, 7u);
	EXPECT_EQ(child->dev.desc.bus_type, nimb::BUS_TYPE_HV);
	EXPECT_STREQ(child->dev.driver_name, "echo");
	EXPECT_EQ(child->dev.parent, &root.dev);

	nimb::hyperv_root_remove(&root);
	EXPECT_EQ(log.removed, log.probed);
	EXPECT_EQ(model().posted_count(16), 2u);
	EXPECT_EQ(msrs[nimb::HV_MSR_SINT0 + 2] & (1u << 16), 1u << 16);
	EXPECT_EQ(msrs[nimb::HV_MSR_SCONTROL] & 1, 0u);
	EXPECT_EQ(msrs[nimb::HV_MSR_SIMP], 0u);
	EXPECT_EQ(msrs[nimb::HV_MSR_HYPERCALL], 0xa00u);
	EXPECT_EQ(msrs[nimb::HV_MSR_GUEST_OS_ID], 0u);
	EXPECT_EQ(nimb::hyperv_current(), nullptr);
}

TEST_F(hyperv_bench, bus_failures_undo_everything) {
	// The 3.0 contact refused.
	model().accept_version_probe = false;
	model().offers.push_back(offer_of(ECHO_TYPE, 7, 0x10, &service));
	EXPECT_EQ(probe(), vmbus_err(nimb::POSIX_ENOTSUP));
	EXPECT_EQ(model().msrs[nimb::HV_MSR_SIMP], 0u);
	EXPECT_EQ(model().msrs[nimb::HV_MSR_SINT0 + 2] & (1u << 16), 1u << 16);

	// A silent host: a second of waiting, then ETIMEDOUT.
	fresh_model();
	hv->silent_types = { 14 };
	uint64_t before = ticks();
	EXPECT_EQ(probe(), hv_err(nimb::POSIX_ETIMEDOUT));
	EXPECT_GE(ticks() - before, 1000u);
	EXPECT_LT(ticks() - before, 1100u);

	// The second driver probe fails: the first is removed again.
	fresh_model();
	hv->offers.push_back(offer_of(ECHO_TYPE, 7, 0x10, &service));
	hv->offers.push_back(offer_of(ECHO_TYPE, 8, 0x20, &service));
	log.fail_probe_at = 1;
	EXPECT_EQ(probe(), vmbus_err(nimb::POSIX_EIO, 31));
	ASSERT_EQ(log.probed.size(), 1u);
	EXPECT_EQ(log.removed, log.probed);
	EXPECT_TRUE(nimb::list_empty(&root.dev.children));

	// A host that never stops sending other messages, while awaiting the
	// version response and among the offers.
	fresh_model();
	hv->silent_types = { 14 };
	hv->flood = hv_bytes(8);
	hv->flood[0] = 99;
	EXPECT_EQ(probe(), vmbus_err(nimb::POSIX_ETIMEDOUT));
	EXPECT_LT(hv->floods, 1100u);
	fresh_model();
	hv->offers.push_back(offer_of(DISK_TYPE, 3, 0x40, nullptr));
	hv->silent_types = { 3 };
	hv->flood = hv_bytes(196);
	hv->flood[0] = 1;
	EXPECT_EQ(probe(), vmbus_err(nimb::POSIX_ETIMEDOUT, 1));
	EXPECT_LT(hv->floods, 1100u);
	hv->flood.clear();

	// A message that is no VMBus message, and an unexpected type among
	// the offers.
	fresh_model();
	hv->silent_types = { 14 };
	hv->inject(2, 8, hv_bytes(8));
	EXPECT_EQ(probe(), vmbus_err(nimb::POSIX_EINVAL));
	fresh_model();
	hv->among_offers = hv_bytes(8);
	hv->among_offers[0] = 12;
	EXPECT_EQ(probe(), vmbus_err(nimb::POSIX_EPROTO));
}

TEST_F(hyperv_bench, oversized_slot_is_cut_to_the_slot) {
	ASSERT_NE(bus_with_echo(), nullptr);
	// A slot whose size byte says 255: no more than the slot's 240 payload
	// bytes are copied, and the size seen says so.
	hv_bytes big(240, 0xee);
	model().inject(1, 255, big);
	ASSERT_EQ(nimb::hyperv_message_wait(hvp(), 2), 0);
	EXPECT_EQ(hvp()->message[4], 240u);
	EXPECT_EQ(hvp()->message[16 + 239], 0xeeu);
	// Nothing else arrives: a second of waiting, then ETIMEDOUT.
	uint64_t before = ticks();
	EXPECT_EQ(nimb::hyperv_message_wait(hvp(), 2), hv_err(nimb::POSIX_ETIMEDOUT));
	EXPECT_GE(ticks() - before, 1000u);
}

TEST_F(hyperv_bench, gpadl_ids_limits_and_teardown_after_resume) {
	nimb::vmbus_child* child = bus_with_echo();
	ASSERT_NE(child, nullptr);
	static uint8_t area[27 * 4096] __attribute__((aligned(4096)));
	EXPECT_EQ(nimb::vmbus_gpadl_create(child, area, 100), 0x18ae0001);
	EXPECT_EQ(nimb::vmbus_gpadl_create(child, area + 4000, 200), 0x18ae0002);
	EXPECT_EQ(model().gpadls[0x18ae0002].pages, 2u);
	size_t posted = model().posted.size();
	// 26 pages fit one message, 27 do not.
	EXPECT_EQ(nimb::vmbus_gpadl_create(child, area, 27 * 4096), vmbus_err(nimb::POSIX_EMSGSIZE));
	EXPECT_EQ(model().posted.size(), posted);
	EXPECT_EQ(nimb::vmbus_gpadl_create(child, area, 26 * 4096), 0x18ae0003);
	EXPECT_EQ(nimb::vmbus_gpadl_destroy(child, 0x18ae0003), 0);
	EXPECT_EQ(model().gpadls.count(0x18ae0003), 0u);
	// A refused GPADL.
	model().gpadl_status = 0xc0000001;
	EXPECT_EQ(nimb::vmbus_gpadl_create(child, area, 64), vmbus_err(nimb::POSIX_EPROTO, 3));
	model().gpadl_status = 0;

	// Sleep and resume: the host forgets the GPADLs; their teardown posts
	// nothing.
	nimb::hyperv_sleep_prepare();
	for (unsigned int i = 0; i < 16; i++)
		EXPECT_NE(model().msrs[nimb::HV_MSR_SINT0 + i] & (1u << 16), 0u) << i;
	EXPECT_EQ(model().msrs[nimb::HV_MSR_SIMP] & 1, 0u);
	EXPECT_EQ(model().msrs[nimb::HV_MSR_HYPERCALL] & 1, 0u);
	EXPECT_EQ(model().msrs[nimb::HV_MSR_SCONTROL] & 1, 1u);
	model().gpadls.clear();	// what a hand-over does to the host's state
	nimb::hyperv_sleep_resume();
	EXPECT_EQ(model().msrs[nimb::HV_MSR_SIMP] & 1, 1u);
	EXPECT_EQ(model().posted_count(14), 4u);
	EXPECT_EQ(log.reset.size(), 1u);
	posted = model().posted.size();
	EXPECT_EQ(nimb::vmbus_gpadl_destroy(child, 0x18ae0001), 0);
	EXPECT_EQ(nimb::vmbus_gpadl_destroy(child, 0x18ae0002), 0);
	EXPECT_EQ(model().posted.size(), posted);
	// A resume with the SynIC still on does nothing.
	nimb::hyperv_sleep_resume();
	EXPECT_EQ(log.reset.size(), 1u);
}

TEST_F(hyperv_bench, ring_sizes_signals_and_full_ring) {
	nimb::vmbus_child* child = open_echo();
	ASSERT_NE(child, nullptr);
	hv_channel& ch = channel();
	ASSERT_TRUE(ch.open);
	EXPECT_EQ(ch.out_len, 4096u);
	EXPECT_EQ(ch.in_len, 4096u);
	EXPECT_EQ(ch.out, child->ring);

	// 16 + 5 + 3 + 8 = 32 bytes of ring; the ring was empty, so the host
	// is signalled (event, and the channel's bit in the guest-to-host half).
	uint32_t events = model().signal_events;
	EXPECT_EQ(nimb::vmbus_send_inband(child, 0x55, "hello", 5), 0);
	EXPECT_EQ(index(child->ring, 0), 32u);
	EXPECT_EQ(model().signal_events, events + 1);
	auto* irq = reinterpret_cast<uint8_t*>(model().interrupt_page);
	EXPECT_EQ(irq[2048 + 7 / 8] & (1u << 7), 1u << 7);
	ASSERT_EQ(service.got.size(), 1u);
	EXPECT_EQ(service.got[0].type, 6);
	EXPECT_EQ(service.got[0].flags, 1);
	EXPECT_EQ(service.got[0].xid, 0x55u);
	EXPECT_EQ(service.got[0].data, (hv_bytes{ 'h', 'e', 'l', 'l', 'o', 0, 0, 0 }));

	// With the host not reading: a packet that would leave fewer than 8
	// bytes free is refused, one that leaves exactly 8 is taken.
	ch.open = false;
	uint8_t block[4096] = {};
	uint32_t used = 0;
	// 4096 - 32 (already read by the host) -> fill from index 32.
	EXPECT_EQ(nimb::vmbus_send_inband(child, 0, block, 4096 - 16 - 8 - 8 + 1), vmbus_err(nimb::POSIX_ENOBUFS));
	EXPECT_EQ(nimb::vmbus_send_inband(child, 0, block, 4096 - 16 - 8 - 8 - 8), 0);
	used = 4096 - 16;
	EXPECT_EQ(index(child->ring, 0), (32 + used) % 4096);
	EXPECT_EQ(nimb::vmbus_send_cancel(child, 9), vmbus_err(nimb::POSIX_ENOBUFS));
	ch.open = true;
	model().service_channels();
	ASSERT_EQ(service.got.size(), 2u);
	EXPECT_EQ(service.got[1].data.size(), 4096u - 40);
	// A wrapped packet comes out whole.
	EXPECT_EQ(nimb::vmbus_send_done(child, 0x77, block, 64), 0);
	ASSERT_EQ(service.got.size(), 3u);
	EXPECT_EQ(service.got[2].type, 11);
	EXPECT_EQ(service.got[2].flags, 0);

	// A GPA-direct packet lists the buffer's pages.
	nimb::io_buffer* iobuf = nimb::io_buffer_alloc(3000);
	std::memset(nimb::io_buffer_put(iobuf, 3000), 0x5a, 3000);
	uint8_t small[32] = { 107 };
	EXPECT_EQ(nimb::vmbus_send_gpa_direct(child, 0x18ae0003, small, sizeof(small), iobuf), 0);
	ASSERT_EQ(service.got.size(), 4u);
	const hv_packet& g = service.got[3];
	EXPECT_EQ(g.type, 9);
	EXPECT_EQ(g.flags, 1);
	uint64_t start = reinterpret_cast<uintptr_t>(iobuf->data);
	size_t pages = (start + 3000 - 1) / 4096 - start / 4096 + 1;
	ASSERT_EQ(g.header.size(), 16 + 8 * pages);
	uint32_t count, len, off;
	uint64_t pfn;
	std::memcpy(&count, g.header.data() + 4, 4);
	std::memcpy(&len, g.header.data() + 8, 4);
	std::memcpy(&off, g.header.data() + 12, 4);
	std::memcpy(&pfn, g.header.data() + 16, 8);
	EXPECT_EQ(count, 1u);
	EXPECT_EQ(len, 3000u);
	EXPECT_EQ(off, start % 4096);
	EXPECT_EQ(pfn, start / 4096);
	EXPECT_EQ(g.data, hv_bytes(small, small + 32));
	nimb::io_buffer_free(iobuf);

	nimb::vmbus_channel_close(child);
	EXPECT_FALSE(ch.open);
	EXPECT_EQ(child->ring, nullptr);
}

TEST_F(hyperv_bench, monitor_signalling) {
	nimb::vmbus_child* child = open_echo(true);
	ASSERT_NE(child, nullptr);
	uint32_t events = model().signal_events;
	EXPECT_EQ(nimb::vmbus_send_inband(child, 1, "x", 1), 0);
	EXPECT_EQ(model().signal_events, events);
	// Monitor id 37: group 1, bit 5 of its pending word.
	auto* page = reinterpret_cast<uint8_t*>(model().monitor_out);
	uint32_t pending;
	std::memcpy(&pending, page + 8 + 8 * 1, 4);
	EXPECT_EQ(pending, 1u << 5);
	model().service_channels();
	nimb::vmbus_channel_close(child);
}

TEST_F(hyperv_bench, inbound_packets_reach_their_handlers) {
	nimb::vmbus_child* child = open_echo();
	ASSERT_NE(child, nullptr);
	nimb::vmbus_page_set set{};
	set.id = 0xbead;
	set.op = &pages_ops;
	nimb::vmbus_page_set_register(child, &set);
	for (unsigned int i = 0; i < sizeof(pages_area); i++)
		pages_area[i] = static_cast<uint8_t>(i);
	hv_channel& ch = channel();
	EXPECT_EQ(nimb::vmbus_channel_poll(child), 0);	// empty
	ASSERT_TRUE(ch.put(6, 0, 0x11, {}, { 1, 2, 3, 4, 5, 6, 7, 8 }));
	ASSERT_TRUE(ch.put(11, 0, 0x22, {}, {}));
	ASSERT_TRUE(ch.put(10, 0, 0x33, {}, {}));
	// Page set 0xbead, two ranges: 16 bytes at 8, 4 bytes at 250.
	hv_bytes xfer = { 0xad, 0xbe, 0, 0, 2, 0, 0, 0, 16, 0, 0, 0, 8, 0, 0, 0, 4, 0, 0, 0, 250, 0, 0, 0 };
	ASSERT_TRUE(ch.put(7, 1, 0x44, xfer, { 107, 0, 0, 0 }));
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(nimb::vmbus_channel_poll(child), 0);
	EXPECT_FALSE(nimb::vmbus_channel_has_input(child));
	ASSERT_EQ(log.calls.size(), 4u);
	EXPECT_EQ(log.calls[0], (std::pair<char, uint64_t>{ 'i', 0x11 }));
	EXPECT_EQ(log.calls[1], (std::pair<char, uint64_t>{ 'c', 0x22 }));
	EXPECT_EQ(log.calls[2], (std::pair<char, uint64_t>{ 'x', 0x33 }));
	EXPECT_EQ(log.calls[3], (std::pair<char, uint64_t>{ 'd', 0x44 }));
	ASSERT_EQ(log.data.size(), 3u);
	EXPECT_EQ(log.data[0], (hv_bytes{ 1, 2, 3, 4, 5, 6, 7, 8 }));
	EXPECT_EQ(log.data[1], hv_bytes(pages_area + 8, pages_area + 24));
	EXPECT_EQ(log.data[2], hv_bytes(pages_area + 250, pages_area + 254));
	nimb::vmbus_page_set_unregister(&set);
	nimb::vmbus_channel_close(child);
}

// Hostile packets on the inbound ring: each is refused with its error, the
// ring is left readable (nothing pending that a poll loop would spin on)
// and no handler runs.
TEST_F(hyperv_bench, hostile_inbound_packets) {
	nimb::vmbus_child* child = open_echo();
	ASSERT_NE(child, nullptr);
	nimb::vmbus_page_set set{};
	set.id = 0xbead;
	set.op = &pages_ops;
	nimb::vmbus_page_set_register(child, &set);
	hv_channel& ch = channel();
	auto desc = [](uint16_t type, uint16_t hlen8, uint16_t total8) {
		hv_bytes d(16);
		std::memcpy(d.data(), &type, 2);
		std::memcpy(d.data() + 2, &hlen8, 2);
		std::memcpy(d.data() + 4, &total8, 2);
		return d;
	};
	struct row {
		const char* what;
		std::function<void()> write;
		int rc;
	} rows[] = {
		{ "write index off the ring", [&] { ch.put_raw({}, 8192); }, vmbus_err(nimb::POSIX_EPROTO, 6) },
		{ "write index off a packet boundary", [&] { ch.put_raw(hv_bytes(24), 20); },
		  vmbus_err(nimb::POSIX_EPROTO, 6) },
		{ "less than a descriptor written", [&] { ch.put_raw(hv_bytes(16), 16); },
		  vmbus_err(nimb::POSIX_EPROTO, 7) },
		{ "total beyond what was written", [&] { ch.put_raw(desc(6, 2, 8), 32); },
		  vmbus_err(nimb::POSIX_EPROTO, 8) },
		{ "header shorter than a descriptor", [&] { ch.put_raw(desc(6, 1, 2), 24); },
		  vmbus_err(nimb::POSIX_EINVAL) },
		{ "header longer than the packet", [&] { ch.put_raw(desc(6, 4, 2), 24); }, vmbus_err(nimb::POSIX_EINVAL) },
		{ "larger than the packet buffer", [&] { ch.put(6, 0, 1, {}, hv_bytes(512)); },
		  vmbus_err(nimb::POSIX_ERANGE) },
		{ "more ranges than the header holds",
		  [&] { ch.put(7, 0, 1, { 0xad, 0xbe, 0, 0, 9, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0 }, {}); },
		  vmbus_err(nimb::POSIX_EINVAL, 1) },
		{ "unknown page set", [&] { ch.put(7, 0, 1, { 0x01, 0x00, 0, 0, 0, 0, 0, 0 }, {}); },
		  vmbus_err(nimb::POSIX_ENOENT) },
		{ "range outside the page set",
		  [&] { ch.put(7, 0, 1, { 0xad, 0xbe, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0xfc, 0xff, 0xff, 0xff }, {}); },
		  vmbus_err(nimb::POSIX_ERANGE, 30) },
		{ "unknown packet type", [&] { ch.put(9, 0, 1, {}, {}); }, vmbus_err(nimb::POSIX_ENOTSUP) },
	};
	for (const row& r : rows) {
		r.write();
		EXPECT_EQ(nimb::vmbus_channel_poll(child), r.rc) << r.what;
		EXPECT_FALSE(nimb::vmbus_channel_has_input(child)) << r.what;
		// The ring starts afresh for the next row.
		uint32_t* w = reinterpret_cast<uint32_t*>(child->inbound);
		w[0] = w[1] = 0;
	}
	EXPECT_TRUE(log.calls.empty());
	// Then an honest packet still gets through.
	ASSERT_TRUE(ch.put(6, 0, 0x99, {}, { 1 }));
	EXPECT_EQ(nimb::vmbus_channel_poll(child), 0);
	ASSERT_EQ(log.calls.size(), 1u);
	nimb::vmbus_page_set_unregister(&set);
	nimb::vmbus_channel_close(child);
}

TEST_F(hyperv_bench, open_failures_release_the_ring) {
	nimb::vmbus_child* child = bus_with_echo();
	ASSERT_NE(child, nullptr);
	model().open_status = 0xc0000001;
	EXPECT_EQ(nimb::vmbus_channel_open(child, &echo_handlers, 4096, 4096, 512), vmbus_err(nimb::POSIX_EPROTO, 5));
	EXPECT_EQ(child->ring, nullptr);
	EXPECT_TRUE(model().gpadls.empty());
	model().open_status = 0;
	EXPECT_EQ(nimb::vmbus_channel_open(child, &echo_handlers, 4096, 3000, 512), vmbus_err(nimb::POSIX_EINVAL));
	ASSERT_EQ(nimb::vmbus_channel_open(child, &echo_handlers, 8192, 4096, 512), 0);
	EXPECT_EQ(channel().out_len, 8192u);
	EXPECT_EQ(channel().in_len, 4096u);
	nimb::vmbus_channel_close(child);
}

TEST_F(hyperv_bench, unconfirmed_teardown_keeps_the_ring) {
	nimb::vmbus_child* child = open_echo();
	ASSERT_NE(child, nullptr);
	uint8_t* ring = child->ring;
	uint32_t gpadl = child->gpadl;
	// The host never confirms the teardown: after a second the ring is
	// given up by the channel but stays allocated, since the host may still
	// write it.
	model().silent_types = { 11 };
	uint64_t before = ticks();
	nimb::vmbus_channel_close(child);
	EXPECT_GE(ticks() - before, 1000u);
	EXPECT_EQ(child->ring, nullptr);
	EXPECT_TRUE(model().reachable(ring, 4096 * 4));
	bool kept = hw_test::heap_range_live(ring, 4096 * 4);
	EXPECT_TRUE(kept);
	// What a later confirmation would allow: the host lets go, the memory
	// goes back.
	model().gpadls.erase(gpadl);
	if (kept)
		nimb::heap_free_block(ring, 4096 * 4);
	model().silent_types.clear();
}

TEST_F(hyperv_bench, reference_counter_ticks_and_delays) {
	hyperv_model& m = model();
	m.reference = uint64_t{1000} << 18;
	m.reference_step = 0;
	EXPECT_EQ(nimb::hyperv_clock_ticks(), 26000u);
	// A delay lasts until the counter's low 32 bits moved 10 per
	// microsecond, across their wrap.
	m.reference = 0xffffff00ull;
	m.reference_step = 7;
	nimb::hyperv_clock_delay_us(1000);
	uint64_t moved = m.reference - 0xffffff00ull;
	EXPECT_GE(moved, 10000u + 7);
	EXPECT_LE(moved, 10000u + 3 * 7);
}

} // namespace
