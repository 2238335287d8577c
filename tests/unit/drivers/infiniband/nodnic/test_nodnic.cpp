// The NODNIC path on the adapter model: the gateway's capability walk,
// semaphore and space select, the ICMD mailbox and its register frame, the
// status codes and their error numbers, the port field table, the device's
// switch into NODNIC mode and back, and the Ethernet layer's probe, open,
// frames both ways across ring laps, close, and what it makes of a
// hostile adapter.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/infiniband/connectib/connectib.h"
#include "drivers/infiniband/nodnic/mlx_utils.h"
#include "drivers/infiniband/nodnic/nodnic_eth.h"
#include "drivers/infiniband/nodnic/nodnic_model.h"
#include "harness/hw_fixture.h"
#include "harness/model_wrong.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::nodnic_model;
using strings = std::vector<std::string>;

// Runs the NODNIC driver code against a simulated adapter and checks its results together with the
// accesses it made. A test builds the model with make(), turns its knobs, then enters at one of
// two levels: open_gateway() and start_device() fill the fixture's own context, device and port
// records, while probe() and probe_and_open() go through the driver and work on its record. The
// model logs configuration and gateway accesses, and tests clear those logs just before the step
// they examine. Knobs that shape start-up have to be set before the gateway opens or the probe
// runs.
constexpr uint32_t BUSDEVFN = nimb::PCI_BUSDEVFN(0, 0, 0x0c, 0);
constexpr uint32_t AREA = 0x1000;	// where the model puts the NODNIC area (word 0x240)
constexpr uint32_t PORT1 = AREA + 0x100;

// Frames from frame_of() are addressed here, and the address the driver reads from the adapter is
// compared with it.
const uint8_t MODEL_MAC[6] = { 0x02, 0x15, 0xb3, 0x10, 0x15, 0x01 };

// What the console showed, lines ending in a bare newline.
std::string console(const std::string& text) {
	// Dropping the carriage returns lets the expected messages be written with a plain newline.
	std::string out;
	for (char c : text)
		if (c != '\r')
			out += c;
	return out;
}

// The error number sits in the top byte of the negated code, so the shift by 24 drops the file and
// detail bits below it; a return code of 0 gives 0.
uint32_t posix_of(int rc) { return static_cast<uint32_t>(-rc) >> 24; }

// Eight zero-padded lower-case digits match the traces' own form, so 0x100004 becomes "00100004".
std::string hexword(uint32_t v) {
	char text[16];
	std::snprintf(text, sizeof(text), "%08x", v);
	return text;
}

// Binds the Connect-IB callbacks so that the probe fits the one-argument shape probe_pci() takes.
int bench_probe(nimb::pci_device* pci) {
	return nimb::tarnwick_nodnic_probe(pci, &nimb::connectib_nodnic_callbacks, nullptr);
}

// Fixture for both levels of entry. ctx_open and netdev record which of them is live, and TearDown
// undoes just that one. A test that closes or removes things itself must reset the matching
// member, or the teardown would do it a second time.
class nodnic_bench : public hw_test::nic_bench<nodnic_model> {
protected:
	// The driver side is shut down first because closing and removing still talk to the model. The
	// model's complaints are collected next, while it exists, and then it is released before the
	// base class finishes.
	void TearDown() override {
		if (ctx_open) {
			nimb::mlx_gateway_close(&ctx);
			ctx_open = false;
		}
		if (netdev) {
			// A test may end with the device registered but closed, so the close is conditional
			// while the removal is not.
			if (nimb::netdev_is_open(netdev))
				nimb::net_device_close(netdev);
			nimb::tarnwick_nodnic_remove(&pci);
			netdev = nullptr;
		}
		hw_test::report_wrong(model.get());
		release_model("the adapter");
		hw_fixture::TearDown();
	}
	nodnic_model& make() {
		// The new model is constructed before the assignment destroys the old one, so a test that
		// loops resets the host's PCI state before calling this again.
		model = std::make_unique<nodnic_model>(BUSDEVFN);
		return *model;
	}
	// The utility layer on its own, on a record of the test's.
	void open_gateway() {
		// Both records are cleared first because looping tests come through here more than once.
		pci = nimb::pci_device{};
		pci.busdevfn = BUSDEVFN;
		ASSERT_EQ(nimb::pci_device_load(&pci), 0);
		ctx = nimb::mlx_util_ctx{};
		ASSERT_EQ(nimb::mlx_utils_setup(&ctx, &pci), 0);
		ASSERT_EQ(nimb::mlx_gateway_open(&ctx), 0);
		// Reached only when the assertions above passed. A fatal assertion leaves this helper but
		// not the calling test, so the flag stays false and TearDown does not close a gateway that
		// was not opened.
		ctx_open = true;
	}
	// The device and port layers on the test's records, in NODNIC mode.
	void start_device() {
		open_gateway();
		device = nimb::nodnic_device{};
		// The device reaches the adapter through this context, so it has to be in place before the
		// init call. Init switches the adapter into NODNIC mode, the capabilities are read after
		// that, and port index 0 is set up last.
		device.utils = &ctx;
		ASSERT_EQ(nimb::nodnic_device_init(&device), 0);
		ASSERT_EQ(nimb::nodnic_device_get_cap(&device), 0);
		port = nimb::nodnic_port{};
		ASSERT_EQ(nimb::nodnic_port_priv_init(&device, &port, 0), 0);
	}
	int probe() {
		int rc = probe_pci(BUSDEVFN, bench_probe, false, false);
		// A failed probe leaves no driver record to follow, so netdev stays null and TearDown
		// skips the removal.
		if (rc == 0)
			netdev = record()->ports[0].netdev;
		return rc;
	}
	void probe_and_open() {
		ASSERT_EQ(probe(), 0);
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
	}
	nimb::tarnwick_nodnic* record() { return static_cast<nimb::tarnwick_nodnic*>(nimb::pci_get_drvdata(&pci)); }
	nimb::tarnwick_nodnic_port* tport() { return &record()->ports[0]; }
	void poll() { nimb::net_device_poll(netdev); }
	bytes frame_of(size_t length, uint8_t seed) { return hw_test::frame_to(MODEL_MAC, length, seed); }

	nimb::mlx_util_ctx ctx{};
	bool ctx_open = false;
	nimb::nodnic_device device{};
	nimb::nodnic_port port{};
};

// ---- gateway

TEST_F(nodnic_bench, gateway_open_walks_to_the_vendor_capability_and_takes_the_semaphore_with_a_ticket) {
	make();
	open_gateway();
	// A trace entry is R or W, the offset from the capability in hex, the access width in bits,
	// and the value where one is logged.
	EXPECT_EQ(ctx.gateway_offset, model->cap);
	// The identifier byte, then: semaphore free, a ticket from the
	// counter written to the semaphore and read back.
	EXPECT_EQ(model->config_trace,
		(strings{ "R+00/8", "R+0c/32=00000000", "R+08/32=00000101", "W+0c/32=00000101", "R+0c/32=00000101" }));
	model->config_trace.clear();
	EXPECT_EQ(nimb::mlx_gateway_close(&ctx), 0);
	// The gateway is closed already, so TearDown must not write the semaphore again.
	ctx_open = false;
	EXPECT_EQ(model->config_trace, (strings{ "W+0c/32=00000000" }));
}

TEST_F(nodnic_bench, a_gateway_held_by_another_agent_is_polled_until_free) {
	// Three reads answer with another holder's value and the fourth with zero; the ticket counter
	// is read only after that zero.
	make().gateway_busy_reads = 3;
	open_gateway();
	EXPECT_EQ(model->config_trace, (strings{ "R+00/8", "R+0c/32=00005eed", "R+0c/32=00005eed", "R+0c/32=00005eed",
					       "R+0c/32=00000000", "R+08/32=00000101", "W+0c/32=00000101",
					       "R+0c/32=00000101" }));
}

TEST_F(nodnic_bench, a_read_and_a_write_select_their_space_once_and_follow_the_flag) {
	make();
	open_gateway();
	// Removes the opening handshake, so the comparison below starts at the first space select.
	model->config_trace.clear();
	uint32_t value = 0;
	ASSERT_EQ(nimb::mlx_gateway_read(&ctx, 4, 0x240, &value), 0);
	EXPECT_EQ(value, AREA);
	// Repeats the same space on purpose: the context remembers the selected space, so the select
	// sequence must not appear again.
	ASSERT_EQ(nimb::mlx_gateway_read(&ctx, 4, 0x240, &value), 0);
	ASSERT_EQ(nimb::mlx_gateway_write(&ctx, 4, 0x100c, 1), 0);
	EXPECT_EQ(model->config_trace, (strings{
		// space 4 selected and accepted (bit 5)
		"W+04/16=0004", "R+07/8=20",
		// address with flag 0, flag 1 seen, data
		"W+10/32=00000240", "R+10/32=80000240", "R+14/32=00001000",
		// the same space again: no select
		"W+10/32=00000240", "R+10/32=80000240", "R+14/32=00001000",
		// data first, then the address with flag 1, flag 0 seen
		"W+14/32=00000001", "W+10/32=8000100c", "R+10/32=0000100c" }));
}

TEST_F(nodnic_bench, a_space_the_adapter_refuses_fails_and_a_capability_less_function_offers_no_nodnic) {
	make();
	open_gateway();
	EXPECT_EQ(nimb::mlx_gateway_select_space(&ctx, 7), nimb::MLX_FAILED);

	// A second function is added in slot 0x0d without a model behind it, so the capability walk
	// finds no vendor capability. Opening reports that as not found, while the support query turns
	// it into a plain 0.
	nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 0x0d, 0), 0x15b3, 0x1015, 0x020000, 0);
	nimb::pci_device plain{};
	plain.busdevfn = nimb::PCI_BUSDEVFN(0, 0, 0x0d, 0);
	ASSERT_EQ(nimb::pci_device_load(&plain), 0);
	nimb::mlx_util_ctx other{};
	ASSERT_EQ(nimb::mlx_utils_setup(&other, &plain), 0);
	EXPECT_EQ(nimb::mlx_gateway_open(&other), nimb::MLX_NOT_FOUND);
	EXPECT_EQ(nimb::nodnic_support_query(&plain), 0);
}

TEST_F(nodnic_bench, support_query_takes_bit_26_of_word_0x1fc_and_leaves_the_gateway_free) {
	for (bool supported : { true, false }) {
		SCOPED_TRACE(supported);
		// The second pass starts while the first pass's model is still alive, so the host's PCI
		// state is emptied before another model takes the same address.
		nimb::host_pci_reset();
		make().nodnic_supported = supported;
		pci = nimb::pci_device{};
		pci.busdevfn = BUSDEVFN;
		ASSERT_EQ(nimb::pci_device_load(&pci), 0);
		EXPECT_EQ(nimb::nodnic_support_query(&pci), supported ? 1 : 0);
		// The query opens and closes a gateway of its own; its last access is the zero that frees
		// the semaphore, which is why ctx_open stays false here.
		EXPECT_EQ(model->config_trace.back(), "W+0c/32=00000000");
	}
}

// ---- ICMD

TEST_F(nodnic_bench, port_mtu_goes_through_the_icmd_mailbox_under_its_semaphore) {
	make();
	open_gateway();
	// 0x5f2 is 1522 bytes, and it shows up in the frame as the word 05f20000: the field at 0x0a is
	// the upper half of the little-endian word at 0x08.
	ASSERT_EQ(nimb::mlx_port_mtu_set(&ctx, 1, 0x5f2), 0);
	EXPECT_EQ(model->mtu_port, 1);
	EXPECT_EQ(model->mtu, 0x5f2u);
	const strings& t = model->gateway_trace;
	// The third entry is indexed next, so a short trace has to stop the test here.
	ASSERT_GE(t.size(), 5u);
	// The ticket: whatever the semaphore was given, non-zero.
	std::string ticket = t[2].substr(t[2].find('=') + 1);
	// Zero is the value of a free semaphore, so a zero ticket would not mark it as taken.
	EXPECT_NE(ticket, "00000000");
	// The frame: operation header (0x04 0x08 | class 1, method 2, id 0x5003),
	// register header 0x1800 | (16 + 7) >> 2, port 1, MTU at 0x0a; words
	// in the processor's byte order.
	strings frame = { "08040000", "50030201", "00000000", "00000000", "18050000", "00010000", "00000000",
		"05f20000", "00000000" };
	// Entries name the space, the address and the value. In space 10 the semaphore is seen free,
	// given the ticket and read back; then the control word in space 3 is prepared before the
	// mailbox is filled.
	strings expected = { "R3:00001000=00000340", "R10:00000000=00000000", "W10:00000000=" + ticket,
		"R10:00000000=" + ticket, "R3:00000000=00000000", "W3:00000000=90010000" };
	// The nine words go to consecutive addresses from 0x100000, the last at 0x100020.
	for (size_t i = 0; i < frame.size(); i++)
		expected.push_back("W3:" + hexword(0x100000 + 4 * static_cast<uint32_t>(i)) + "=" + frame[i]);
	// Setting bit 0 of the control word starts the command, and reading it back clear means the
	// adapter has finished, so the reply may be fetched from the same addresses.
	expected.insert(expected.end(), { "R3:00000000=90010000", "W3:00000000=90010001", "R3:00000000=90010000" });
	for (size_t i = 0; i < frame.size(); i++)
		expected.push_back("R3:" + hexword(0x100000 + 4 * static_cast<uint32_t>(i)) + "=" + frame[i]);
	expected.push_back("W10:00000000=00000000");
	// Comparing the whole list also catches an extra access or a changed order, with the semaphore
	// released last.
	EXPECT_EQ(t, expected);
}

TEST_F(nodnic_bench, an_icmd_semaphore_held_elsewhere_is_retried_every_10_ms) {
	make().icmd_busy_reads = 2;
	open_gateway();
	uint64_t start = ticks();
	uint8_t mac[20] = {};
	ASSERT_EQ(nimb::mlx_virtual_mac_query(&ctx, mac), 0);
	// Entry 0 is the mailbox lookup in space 3, so the semaphore reads are entries 1 to 3: two
	// held, one free.
	strings reads(model->gateway_trace.begin() + 1, model->gateway_trace.begin() + 4);
	EXPECT_EQ(reads, (strings{ "R10:00000000=00005eed", "R10:00000000=00005eed", "R10:00000000=00000000" }));
	// Two refusals mean two waits of 10 ms, hence at least 20 ticks.
	EXPECT_GE(ticks() - start, 20u);
	// The address starts at byte 2 of the returned data.
	EXPECT_EQ(std::memcmp(mac + 2, MODEL_MAC, 6), 0);
}

TEST_F(nodnic_bench, port_speed_writes_back_what_the_selector_takes_from_the_capabilities) {
	make();
	open_gateway();
	// Type 0, selector 4: the 16-bit field at 0x1c = capability word 0x10 & 1.
	ASSERT_EQ(nimb::mlx_port_speed_set(&ctx, 1, 0, 4), 0);
	ASSERT_EQ(model->speed_written.size(), 64u);
	EXPECT_EQ(model->speed_written[0x00] & 7, 1);
	EXPECT_EQ(model->speed_written[0x02], 1);
	// The field is put together low byte first, which also avoids an unaligned 16-bit read.
	EXPECT_EQ(model->speed_written[0x1c] | model->speed_written[0x1d] << 8, 1);
	// Type 1, selector 0: word 0x18 = word 0x0c & 0x3000003.
	ASSERT_EQ(nimb::mlx_port_speed_set(&ctx, 2, 1, 0), 0);
	uint32_t word18 = 0;
	std::memcpy(&word18, model->speed_written.data() + 0x18, 4);
	EXPECT_EQ(word18, 0x03000003u);	// capability word 0x0f0f70ff, masked
	EXPECT_EQ(model->speed_written[0x00] & 7, 2);
}

TEST_F(nodnic_bench, icmd_refusals_release_the_semaphore) {
	struct row {
		const char* what;
		bool busy;
		uint8_t status;
	};
	// One row fails before the command is started and the other after it completed, so both ways
	// out have to free the semaphore.
	for (const row& r : { row{ "busy before the start", true, 0 }, row{ "a bad status", false, 3 } }) {
		SCOPED_TRACE(r.what);
		make();
		model->icmd_busy = r.busy;
		model->icmd_status = r.status;
		open_gateway();
		uint8_t mac[20] = {};
		EXPECT_EQ(nimb::mlx_virtual_mac_query(&ctx, mac), nimb::MLX_FAILED);
		EXPECT_EQ(model->gateway_trace.back(), "W10:00000000=00000000");
		// The context keeps its own note of holding the semaphore; left set, it would disagree
		// with the adapter.
		EXPECT_EQ(ctx.icmd_semaphore_held, 0);
		// The gateway closes while this row's model is still there, and the PCI state is reset
		// last so that the next row can build its own.
		nimb::mlx_gateway_close(&ctx);
		ctx_open = false;
		hw_test::report_wrong(model.get());
		nimb::host_pci_reset();
	}
}

TEST_F(nodnic_bench, register_data_beyond_236_bytes_is_refused_without_touching_the_adapter) {
	make();
	open_gateway();
	model->gateway_trace.clear();
	model->config_trace.clear();
	// One byte over the limit of 236.
	uint8_t data[237] = {};
	uint32_t status = 0;
	EXPECT_EQ(nimb::mlx_register_access(&ctx, 0x5003, 2, data, sizeof(data), &status), nimb::MLX_INVALID_PARAMETER);
	// Gateway commands travel through configuration space, so an empty configuration trace shows
	// that the refusal came before the semaphore was touched.
	EXPECT_TRUE(model->config_trace.empty());
}

TEST(mlx_utils, wrappers_map_dma_to_the_address_itself_and_take_floor_logarithms) {
	int object = 0;
	uint64_t bus = 0;
	EXPECT_EQ(nimb::mlx_dma_map(nullptr, &object, sizeof(object), &bus, nullptr), 0);
	EXPECT_EQ(bus, reinterpret_cast<uintptr_t>(&object));
	struct row {
		uint64_t value;
		int log;
	};
	for (const row& r : { row{ 0, -1 }, row{ 1, 0 }, row{ 1024, 10 }, row{ 4095, 11 }, row{ 4096, 12 } }) {
		// The start value 7 is no row's answer, so an output left unwritten would show. Zero has
		// no logarithm and gives -1 with a success status; 4095 rounds down to 11.
		int log = 7;
		EXPECT_EQ(nimb::mlx_log2(r.value, &log), 0);
		EXPECT_EQ(log, r.log) << r.value;
	}
}

TEST(mlx_utils, each_status_becomes_one_error_number) {
	struct row {
		int status;
		uint32_t posix;
	};
	for (const row& r : { row{ -1, nimb::POSIX_ENOMEM }, row{ -2, nimb::POSIX_EINVAL }, row{ -3, nimb::POSIX_ENOTSUP },
		     row{ -4, nimb::POSIX_ENOENT }, row{ -5, nimb::POSIX_EIO } })
		EXPECT_EQ(posix_of(nimb::mlx_status_rc(r.status)), r.posix) << r.status;
	EXPECT_EQ(nimb::mlx_status_rc(0), 0);
	// A code that already carries an error number must pass through unchanged, so that a lower
	// layer's detail survives the conversion.
	int already = nimb::make_error(nimb::POSIX_ENOBUFS, nimb::FILENO_nodnic_eth, 2);
	EXPECT_EQ(nimb::mlx_status_rc(already), already);
}

// ---- device layer

TEST_F(nodnic_bench, an_adapter_without_nodnic_is_left_alone) {
	make().nodnic_supported = false;
	open_gateway();
	device.utils = &ctx;
	EXPECT_EQ(nimb::nodnic_device_init(&device), nimb::MLX_UNSUPPORTED);
	// The refusal comes before the mode switch, so the adapter has seen no write to its interface
	// word.
	EXPECT_TRUE(model->interface_writes.empty());
	EXPECT_EQ(console(output()), "nodnic_device_init: nodnic_device_start_nodnic failed (Status = -3)\n");
}

TEST_F(nodnic_bench, a_second_revision_is_refused_and_nodnic_switched_off_again) {
	make().revision = 2;
	open_gateway();
	device.utils = &ctx;
	EXPECT_EQ(nimb::nodnic_device_init(&device), nimb::MLX_UNSUPPORTED);
	// 0x200 switches NODNIC mode on and 0x100 switches it off. The revision can be read only once
	// the mode is on, so a refusal has to undo the switch.
	EXPECT_EQ(model->interface_writes, (std::vector<uint32_t>{ 0x200, 0x100 }));
	EXPECT_EQ(console(output()), "nodnic_device_init: nodnic_device_get_nodnic_data failed (Status = -3)\n");
}

TEST_F(nodnic_bench, capabilities_are_read_in_order_and_bit_0_gives_the_second_port) {
	for (uint8_t ports : { 1, 2 }) {
		SCOPED_TRACE(static_cast<int>(ports));
		make().num_ports = ports;
		open_gateway();
		device = nimb::nodnic_device{};
		device.utils = &ctx;
		ASSERT_EQ(nimb::nodnic_device_init(&device), 0);
		// Drops the accesses made by the init call, so that just the capability reads remain.
		model->gateway_trace.clear();
		ASSERT_EQ(nimb::nodnic_device_get_cap(&device), 0);
		EXPECT_EQ(device.num_ports, ports);
		// Values differ with the port count, so each entry is cut at the equals sign and only
		// space and address are compared.
		strings reads;
		for (const std::string& s : model->gateway_trace)
			reads.push_back(s.substr(0, s.find('=')));
		EXPECT_EQ(reads, (strings{ "R4:00001000", "R4:00001004", "R4:00001008", "R4:00001010", "R4:00001014",
					 "R4:0000101c", "R4:00001020" }));
		EXPECT_EQ(device.lkey, model->lkey);
		EXPECT_EQ(device.device_guid, model->guid);
		EXPECT_EQ(device.log_max_ring_size, 16);
		EXPECT_EQ(device.promisc_supported, 1);
		nimb::mlx_gateway_close(&ctx);
		ctx_open = false;
		hw_test::report_wrong(model.get());
		nimb::host_pci_reset();
	}
}

// ---- port field table

// The port area's fields {number, offset, shift, mask} as documented.
struct field_row {
	// The offset counts from the start of the port area, and the mask applies after the shift.
	// Field 11, for example, is bits 12 to 31 of the word at 0x6c, whose low six bits are field 3.
	uint32_t field, offset, shift, mask;
};
// A row's position equals its field number, and the write test below indexes the table by it.
const field_row FIELDS[] = {
	{ 0, 0x00, 4, 0x1 }, { 1, 0x0c, 0, 0xffffffff }, { 2, 0x08, 0, 0xffff }, { 3, 0x6c, 0, 0x3f },
	{ 4, 0x00, 31, 0x1 }, { 5, 0x04, 0, 0x1f }, { 6, 0x00, 0, 0xf }, { 7, 0x04, 31, 0x1 }, { 8, 0x04, 30, 0x1 },
	{ 9, 0x74, 0, 0xffffffff }, { 10, 0x70, 0, 0xffffffff }, { 11, 0x6c, 12, 0xfffff },
	{ 12, 0x68, 0, 0xffffffff }, { 13, 0x00, 30, 0x1 }, { 14, 0x04, 29, 0x1 }, { 15, 0x78, 8, 0xffffff },
	{ 16, 0x04, 28, 0x1 }, { 17, 0x108, 0, 0xffffffff }, { 18, 0x10c, 0, 0xffffffff }, { 19, 0x118, 0, 0xffffff },
};

TEST_F(nodnic_bench, every_field_reads_as_its_word_shifted_and_masked) {
	make();
	start_device();
	for (const field_row& f : FIELDS) {
		SCOPED_TRACE(f.field);
		// Several fields share a word, so the original is put back before the next field is tried.
		uint32_t saved = model->word(PORT1 + f.offset);
		model->set_word(PORT1 + f.offset, 0x9e3779b9);
		uint32_t value = 0;
		ASSERT_EQ(nimb::nodnic_port_query(&port, f.field, &value), 0);
		// For field 11 this is 0x9e3779b9 >> 12 = 0x9e377, and for field 3 it is 0xb9 & 0x3f =
		// 0x39.
		EXPECT_EQ(value, (0x9e3779b9u >> f.shift) & f.mask);
		model->set_word(PORT1 + f.offset, saved);
	}
}

TEST_F(nodnic_bench, setting_a_field_changes_only_its_bits) {
	make();
	start_device();
	// The fields the host writes; their words hold other fields' bits.
	for (uint32_t field : { 5u, 7u, 8u, 9u, 10u, 11u, 12u, 14u, 15u }) {
		const field_row& f = FIELDS[field];
		SCOPED_TRACE(field);
		// The word at 0x04 gets bits 1, 3, 28 and 29 set beforehand, so that a write which wiped
		// its neighbours would be noticed.
		uint32_t before = model->word(PORT1 + f.offset) | (f.offset == 0x04 ? 0x3000000au : 0);
		model->set_word(PORT1 + f.offset, before);
		// Field 5 gets 0x1a this way, while the one-bit fields get 0, so field 14 sees its bit go
		// from 1 to 0.
		uint32_t value = 0x5a5a5a5a & f.mask;
		ASSERT_EQ(nimb::nodnic_port_set(&port, field, value), 0);
		EXPECT_EQ(model->word(PORT1 + f.offset), (before & ~(f.mask << f.shift)) | (value << f.shift));
	}
}

TEST_F(nodnic_bench, a_value_above_the_mask_is_refused_and_nothing_written) {
	make();
	start_device();
	model->gateway_trace.clear();
	// Field 3 is six bits wide, so 64 is the first value that does not fit.
	EXPECT_EQ(nimb::nodnic_port_set(&port, 3, 64), nimb::MLX_INVALID_PARAMETER);
	EXPECT_EQ(console(output()), "nodnic_port_set: in > data_entry->mask (64 > 63)\n");
	// Setting a field reads its word before writing it; an empty trace shows the range check comes
	// ahead of both.
	EXPECT_TRUE(model->gateway_trace.empty());
}

TEST_F(nodnic_bench, the_type_is_read_once_and_dma_switched_only_when_it_changes) {
	make();
	start_device();
	model->gateway_trace.clear();
	uint32_t type = 0;
	ASSERT_EQ(nimb::nodnic_port_get_type(&port, &type), 0);
	ASSERT_EQ(nimb::nodnic_port_get_type(&port, &type), 0);
	EXPECT_EQ(type, 1u);
	// The first call reads the adapter and the second answers from the port record.
	EXPECT_EQ(model->gateway_trace.size(), 1u);
	// The flag is set by hand, so enabling DMA finds nothing to change and leaves the gateway
	// alone.
	port.dma_on = 1;
	model->gateway_trace.clear();
	EXPECT_EQ(nimb::nodnic_port_enable_dma(&port), 0);
	EXPECT_TRUE(model->gateway_trace.empty());
}

TEST_F(nodnic_bench, only_the_ethernet_queue_pair_has_rings) {
	make();
	start_device();
	nimb::nodnic_qp* qp = nullptr;
	EXPECT_EQ(nimb::nodnic_port_create_qp(&port, 2, 4096, 64, 1024, 64, &qp), nimb::MLX_INVALID_PARAMETER);
	EXPECT_EQ(qp, nullptr);
	// Rings above the adapter's largest are refused too.
	device.log_max_ring_size = 11;
	EXPECT_EQ(nimb::nodnic_port_create_qp(&port, 4, 4096, 64, 1024, 64, &qp), nimb::MLX_INVALID_PARAMETER);
}

TEST_F(nodnic_bench, five_mac_filters_fit_and_a_sixth_or_a_repeat_does_not) {
	make();
	start_device();
	uint8_t values[6][8] = {};
	// The values differ in their sixth byte alone, so telling them apart takes the whole address.
	for (uint8_t i = 0; i < 6; i++) {
		values[i][0] = 0x01;
		values[i][5] = i;
	}
	for (unsigned int i = 0; i < 5; i++)
		ASSERT_EQ(nimb::nodnic_port_add_mac_filter(&port, values[i]), 0) << i;
	// One enable bit per filter: five filters give 0x1f.
	EXPECT_EQ(model->port_word(0, 0x04) & 0x1f, 0x1fu);
	uint32_t low = 0;
	std::memcpy(&low, values[4], 4);
	// Filter entries are 8 bytes apart starting at 0x14, so the fifth lies at 0x34.
	EXPECT_EQ(model->port_word(0, 0x14 + 8 * 4), low);
	EXPECT_EQ(nimb::nodnic_port_add_mac_filter(&port, values[5]), nimb::MLX_FAILED);
	EXPECT_EQ(nimb::nodnic_port_remove_mac_filter(&port, values[2]), 0);
	// Removing the third filter clears bit 2, which turns 0x1f into 0x1b and leaves the others in
	// their slots.
	EXPECT_EQ(model->port_word(0, 0x04) & 0x1f, 0x1bu);
	// A slot is free now, so this refusal is due to the repeat and not to a full table.
	EXPECT_EQ(nimb::nodnic_port_add_mac_filter(&port, values[0]), nimb::MLX_FAILED);
	EXPECT_EQ(nimb::nodnic_port_remove_mac_filter(&port, values[2]), nimb::MLX_FAILED);
}

// ---- Ethernet layer

TEST_F(nodnic_bench, probe_registers_the_port_with_its_mac_and_sets_the_port_mtu) {
	make();
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, MODEL_MAC, 6), 0);
	EXPECT_EQ(model->mtu_port, 1);
	EXPECT_EQ(model->mtu, 0x5f2u);
	EXPECT_EQ(model->interface_writes, (std::vector<uint32_t>{ 0x200 }));
	EXPECT_EQ(record()->port_mask, 1u);
	EXPECT_EQ(console(output()), "");
}

TEST_F(nodnic_bench, frames_pass_both_ways_across_ring_and_queue_laps_and_a_reopen) {
	// Runs the whole exchange with the receive doorbell record off and then on, each time with a
	// new model and a new probe.
	for (bool record_doorbell : { false, true }) {
		SCOPED_TRACE(record_doorbell);
		make().rx_pi_dma = record_doorbell;
		probe_and_open();
		EXPECT_TRUE(nimb::netdev_link_ok(netdev));
		for (int round = 0; round < 2; round++) {
			for (unsigned int i = 0; i < 300; i++) {
				// Lengths step by 97 and return to 60 after fifteen frames: i = 14 gives 1418 and
				// i = 15 gives 60 again.
				bytes out = frame_of(60 + (i * 97) % 1455, static_cast<uint8_t>(i));
				ASSERT_EQ(send(out), 0) << i;
				ASSERT_EQ(model->sent.size(), 1u);
				ASSERT_EQ(model->sent.back(), out);
				model->sent.clear();
				// A step of 31 gives 300 different lengths between 60 and 1514; i = 47 gives 1457
				// % 1455 + 60 = 62.
				bytes in = frame_of(60 + (i * 31) % 1455, static_cast<uint8_t>(i + 1));
				ASSERT_TRUE(model->receive(in)) << i;
				poll();
				auto got = take_received();
				ASSERT_EQ(got.size(), 1u) << i;
				ASSERT_EQ(got[0], in);
			}
			nimb::net_device_close(netdev);
			// Bits 31 and 30 of this word are fields 7 and 8, the two enables, and both must be
			// clear after a close.
			EXPECT_EQ(model->port_word(0, 0x04) >> 30, 0u) << "network and DMA off";
			ASSERT_EQ(nimb::net_device_open(netdev), 0);
		}
		// Each round ends with a reopen, so one more close is needed before the removal.
		nimb::net_device_close(netdev);
		nimb::tarnwick_nodnic_remove(&pci);
		netdev = nullptr;
		EXPECT_EQ(model->interface_writes.back(), 0x100u);
		hw_test::report_wrong(model.get());
		release_model("the adapter");
		nimb::host_pci_reset();
	}
}

TEST_F(nodnic_bench, a_frame_shorter_than_the_inline_header_is_padded_to_it) {
	make();
	probe_and_open();
	bytes header = frame_of(14, 0x40);
	ASSERT_EQ(send(header), 0);
	ASSERT_EQ(model->sent.size(), 1u);
	bytes padded = header;
	// Four zero bytes bring the 14-byte frame to the 18 bytes the send path places inline.
	padded.resize(18, 0);
	EXPECT_EQ(model->sent[0], padded);
}

TEST_F(nodnic_bench, an_infiniband_port_fails_the_probe_and_leaves_nodnic_disabled) {
	make().link_type = 0;
	EXPECT_EQ(posix_of(probe()), nimb::POSIX_ENOTSUP);
	// The link type can be read only in NODNIC mode, so the mode goes on before the port is
	// rejected and off again afterwards.
	EXPECT_EQ(model->interface_writes, (std::vector<uint32_t>{ 0x200, 0x100 }));
	EXPECT_EQ(nimb::pci_get_drvdata(&pci), nullptr);
}

TEST_F(nodnic_bench, opening_an_open_port_changes_nothing) {
	make();
	probe_and_open();
	model->gateway_trace.clear();
	// Calls the driver's own operation, so the check for an open port is the driver's and not the
	// network core's.
	EXPECT_EQ(nimb::tarnwick_nodnic_eth_operations.open(netdev), 0);
	EXPECT_TRUE(model->gateway_trace.empty());
}

TEST_F(nodnic_bench, sending_while_the_port_closes_fails_with_enetdown) {
	make();
	probe_and_open();
	// Sets the closing flag by hand to hold the port in a state that a normal close passes
	// through.
	tport()->port.state |= nimb::NODNIC_PORT_CLOSING;
	nimb::io_buffer* iobuf = nimb::io_buffer_alloc(60);
	std::memset(nimb::io_buffer_put(iobuf, 60), 0, 60);
	EXPECT_EQ(posix_of(nimb::tarnwick_nodnic_eth_operations.transmit(netdev, iobuf)), nimb::POSIX_ENETDOWN);
	// The refused transmit leaves the buffer with the caller, which has to free it.
	nimb::io_buffer_free(iobuf);
	tport()->port.state &= static_cast<uint8_t>(~nimb::NODNIC_PORT_CLOSING);
	EXPECT_TRUE(model->sent.empty());
}

TEST_F(nodnic_bench, a_completion_for_an_unknown_queue_pair_is_consumed_and_the_next_one_taken) {
	make();
	probe_and_open();
	model->stray_completion();
	bytes in = frame_of(100, 7);
	ASSERT_TRUE(model->receive(in));
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], in);
	// Both completions were consumed in one poll: the stray one at index 0 and the frame's at
	// index 1.
	EXPECT_EQ(tport()->eth_cq->next_idx, 2u);
}

TEST_F(nodnic_bench, a_byte_count_beyond_the_buffer_is_a_receive_error) {
	make();
	probe_and_open();
	model->forged_byte_count = 100000;
	ASSERT_TRUE(model->receive(frame_of(64, 1)));
	poll();
	EXPECT_TRUE(take_received().empty());
	// The frame is not delivered but counted in the receive statistics under the driver's own
	// error code.
	EXPECT_EQ(hw_test::error_count(netdev->rx_stats, nimb::make_error(nimb::POSIX_EPROTO, nimb::FILENO_nodnic_eth, 6)),
		1u);
	// The next frame is taken as usual.
	bytes in = frame_of(64, 2);
	ASSERT_TRUE(model->receive(in));
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], in);
}

TEST_F(nodnic_bench, arming_without_the_uar_writes_the_consumer_index_to_field_15) {
	make();
	probe_and_open();
	for (unsigned int i = 0; i < 3; i++) {
		ASSERT_TRUE(model->receive(frame_of(60, static_cast<uint8_t>(i))));
		poll();
	}
	take_received();
	nimb::tarnwick_nodnic_eth_irq(netdev, 1);
	// Three frames were consumed, and field 15 starts at bit 8, so the word reads 0x300.
	EXPECT_EQ(model->port_word(0, 0x78), 3u << 8);
}

TEST_F(nodnic_bench, a_completion_queue_size_out_of_bounds_fails_the_open) {
	struct row {
		uint8_t log;
	};
	// 63 is the largest value the six-bit field can hold, and 6 would mean 64 entries.
	for (const row& r : { row{ 63 }, row{ 6 } }) {
		SCOPED_TRACE(static_cast<int>(r.log));
		make().log_cq_size = r.log;
		// The probe succeeds because the queue size is read at open.
		ASSERT_EQ(probe(), 0);
		output().clear();
		EXPECT_EQ(posix_of(nimb::net_device_open(netdev)), nimb::POSIX_EINVAL);
		EXPECT_EQ(console(output()), "tarnwick_nodnic_eth_open: nodnic_port_get_cq_size failed (Status = -2)\n");
		EXPECT_EQ(model->port_word(0, 0x04) >> 30, 0u);
		nimb::tarnwick_nodnic_remove(&pci);
		netdev = nullptr;
		hw_test::report_wrong(model.get());
		release_model("the adapter");
		nimb::host_pci_reset();
	}
}

TEST_F(nodnic_bench, a_command_that_never_completes_prints_each_step_with_its_status) {
	struct row {
		uint32_t address;
		bool at_open;
		const char* messages;
	};
	// Messages run from the innermost function outwards, since each caller adds its own line with
	// the same status.
	const row rows[] = {
		{ 0x240, false,
			"nodnic_device_get_nodnic_data: failed to read nodnic offset (Status = -5)\n"
			"nodnic_device_init: nodnic_device_get_nodnic_data failed (Status = -5)\n"
			"tarnwick_nodnic_probe: nodnic_device_init failed (Status = -5)\n" },
		{ AREA + 0x1c, false,
			"nodnic_device_get_cap: failed to read nodnic support_rx_pi_dma (Status = -5)\n"
			"tarnwick_nodnic_probe: nodnic_device_get_cap failed (Status = -5)\n" },
		{ PORT1 + 0x6c, true,
			"nodnic_port_get_cq_size: nodnic_port_query failed (Status = -5)\n"
			"tarnwick_nodnic_eth_open: nodnic_port_get_cq_size failed (Status = -5)\n" },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.address);
		// Each gateway wait is 30 s of the hand clock: a budget per row.
		nimb::host_io_watchdog(100000, 60 * 1024);
		make();
		// A stuck command is polled for its whole timeout, which would fill the traces with
		// repeats.
		model->tracing = false;
		model->stuck_address = r.address;
		if (r.at_open) {
			// The probe has to pass first, so the stuck address is set only for the open.
			model->stuck_address = 0;
			ASSERT_EQ(probe(), 0);
			model->stuck_address = r.address;
			EXPECT_EQ(posix_of(nimb::net_device_open(netdev)), nimb::POSIX_EIO);
			nimb::tarnwick_nodnic_remove(&pci);
			netdev = nullptr;
		} else {
			EXPECT_EQ(posix_of(probe()), nimb::POSIX_EIO);
		}
		// For the open row the removal has already run, so the comparison also requires it to
		// print nothing.
		EXPECT_EQ(console(output()), r.messages);
		output().clear();
		hw_test::report_wrong(model.get());
		release_model("the adapter");
		nimb::host_pci_reset();
	}
}

} // namespace
