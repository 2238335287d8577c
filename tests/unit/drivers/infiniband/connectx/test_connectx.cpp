// The ConnectX driver on its register model: the command register, the
// chunk mapping, the bring-up and how each failing step is unwound, the
// port modes and their sensing, descriptors and completions, events,
// multicast, the Ethernet mode and the per-port options.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "connectx_model.h"
#include "core/heap.h"
#include "core/settings.h"
#include "core/timer.h"
#include "drivers/infiniband/connectx/connectx.h"
#include "harness/hw_fixture.h"
#include "harness/model_wrong.h"
#include "net/ethernet.h"
#include "net/infiniband/ib_headers.h"
#include "net/vlan.h"
#include "platform/host/host_pages.h"

namespace {

using hw_test::bytes;
using hw_test::connectx_model;

// Drives the ConnectX driver against a software model of the adapter and compares what the model
// recorded with what the driver should have issued. A fixture builds one model per test, binds the
// driver through the PCI layer and keeps the pointer to its device. Tests then act through the
// InfiniBand, network or settings calls and read back the model's command log, mappings, queue
// contexts and packets. A successful probe leaves the adapter reset, so a test that needs commands
// or queues opens a port first. The driver has to be removed before the model is destroyed,
// because closing and removing still reach the adapter.
constexpr uint32_t BUSDEVFN = 0x0060;

// The file identifier is part of the error value, so a comparison against this also proves that
// the connectx driver itself raised the error. Errors expected from another layer, such as the
// VLAN code, are spelled out with that layer's identifier.
int err(uint32_t posix) { return nimb::make_error(posix, nimb::FILENO_connectx); }

// Opcodes as the adapter documents them.
enum : uint16_t {
	// Written out here and not taken from the driver's own CX_ constants, so a wrong opcode in the
	// driver shows as a mismatch in the model's log. The same values index the model's table of
	// failures to inject.
	QUERY_DEV_CAP = 0x003, QUERY_FW = 0x004, INIT_HCA = 0x007, CLOSE_HCA = 0x008, INIT_PORT = 0x009,
	CLOSE_PORT = 0x00a, SET_PORT = 0x00c, SW2HW_MPT = 0x00d, HW2SW_MPT = 0x00f, WRITE_MTT = 0x011,
	MAP_EQ = 0x012, SW2HW_EQ = 0x013, HW2SW_EQ = 0x014, SW2HW_CQ = 0x016, HW2SW_CQ = 0x017,
	RST2INIT_QP = 0x019, CONF_SPECIAL_QP = 0x023, MAD_IFC = 0x024, QUERY_PORT = 0x043, SENSE_PORT = 0x04d,
	RUN_FW = 0xff6, UNMAP_ICM = 0xff9, MAP_ICM = 0xffa, UNMAP_ICM_AUX = 0xffb, MAP_ICM_AUX = 0xffc,
	SET_ICM_SIZE = 0xffd, UNMAP_FA = 0xffe, MAP_FA = 0xfff,
};

// Assembles the word byte by byte, so the result does not depend on host byte order or on the
// alignment of p. The caller must have four readable bytes from the offset: 00 05 00 00 reads as
// 0x00050000.
uint32_t be_at(const uint8_t* p, size_t at) {
	return uint32_t{ p[at] } << 24 | uint32_t{ p[at + 1] } << 16 | uint32_t{ p[at + 2] } << 8 | p[at + 3];
}

// Owns the model and the PCI device and borrows the driver's structure. The helpers assume at most
// one bound driver at a time, and cx tells whether there is one.
class connectx_bench : public hw_test::hw_fixture {
protected:
	void SetUp() override {
		hw_fixture::SetUp();
		model = std::make_unique<connectx_model>();
	}
	void TearDown() override {
		// Must come before the checks: closing ports and removing the driver still send commands
		// and end DMA, and faults in that phase have to be counted too. It also ensures that the
		// driver never outlives the model.
		remove();
		hw_test::report_wrong(model.get());
		EXPECT_EQ(model->dma_faults, 0u) << "the adapter reached memory it did not own";
		EXPECT_EQ(model->toggle_errors, 0u);
		model.reset();
		hw_fixture::TearDown();
	}
	// Leaves cx null on failure, which makes a later remove() a no-op, so tests of failing probes
	// need no clean-up of their own. The checks inside are EXPECT because ASSERT cannot be used in
	// a function that returns a value.
	int probe() {
		// Some tests probe several times, so nothing from an earlier binding may remain in the
		// structure.
		pci = nimb::pci_device{};
		pci.busdevfn = BUSDEVFN;
		EXPECT_EQ(nimb::pci_device_load(&pci), 0);
		EXPECT_EQ(nimb::pci_driver_match(&pci), 0);
		int rc = nimb::connectx_probe(&pci);
		cx = rc == 0 ? static_cast<nimb::connectx_device*>(nimb::pci_get_drvdata(&pci)) : nullptr;
		return rc;
	}
	// May be called at any time and more than once: tests call it between cases and TearDown calls
	// it again. A test that calls connectx_remove itself must clear cx, or the driver would be
	// removed twice.
	void remove() {
		if (!cx)
			return;
		for (unsigned int i = 0; i < cx->num_ports; i++) {
			nimb::net_device* netdev = cx->ports[i].netdev;
			// The kind is tested first because it decides which of the two device pointers is in
			// use. The other one must not be handed to an open test.
			if (cx->ports[i].kind == &nimb::connectx_port_kind_eth && nimb::netdev_is_open(netdev))
				nimb::net_device_close(netdev);
			nimb::ib_port* ibdev = cx->ports[i].ibdev;
			// Repeats until the port reports closed, since one close need not be the last when a
			// test opened the port more than once or stopped halfway through.
			while (cx->ports[i].kind == &nimb::connectx_port_kind_ib && nimb::ib_port_is_open(ibdev))
				nimb::ib_port_close(ibdev);
		}
		nimb::connectx_remove(&pci);
		cx = nullptr;
	}
	nimb::ib_port* ibdev(unsigned int i = 0) { return cx->ports[i].ibdev; }
	nimb::net_device* netdev(unsigned int i = 0) { return cx->ports[i].netdev; }
	// A position in the model's command log. Taken before a step and given to opcodes_since(), it
	// isolates that step's commands; being an index, it stays valid while the log grows.
	size_t mark() const { return model->commands.size(); }
	std::vector<uint16_t> opcodes_since(size_t from) const {
		std::vector<uint16_t> out;
		for (size_t i = from; i < model->commands.size(); i++)
			out.push_back(model->commands[i].opcode);
		return out;
	}
	static size_t count(const std::vector<uint16_t>& ops, uint16_t op) {
		return static_cast<size_t>(std::count(ops.begin(), ops.end(), op));
	}
	// A model of its own for each case of a table.
	void fresh_model() {
		// Assigning the new model directly would construct it while the old one still existed.
		// Dropping the old one and resetting the host's PCI state first keeps the two apart. The
		// caller must have no driver bound at this point, through remove() or a failed probe.
		model.reset();
		nimb::host_pci_reset();
		model = std::make_unique<connectx_model>();
	}
	// Relies on a list node that is in no list testing as empty, so it works on a device that
	// exists but was never registered or has been taken off the list.
	static bool registered(const nimb::net_device* netdev) { return !list_empty(&netdev->list); }
	// Has to run before probe(), which reads the capabilities to choose each port's mode. It
	// changes every port of the model, including those above the count, so a port can take only
	// the Ethernet mode and no sensing is needed.
	void ethernet_only(unsigned int ports = 1) {
		model->num_ports = static_cast<uint8_t>(ports);
		for (auto& p : model->ports) {
			p.ib_capable = false;
			p.eth_capable = true;
		}
	}

	std::unique_ptr<connectx_model> model;
	nimb::pci_device pci{};
	// Borrowed from the PCI device's driver data. Null means that no driver is bound.
	nimb::connectx_device* cx = nullptr;
};

TEST_F(connectx_bench, id_table_lists_the_documented_adapters) {
	hw_test::expect_pci_ids(nimb::connectx_probe,
		{ { 0x15b3, 0x6340, "mt25408", 0 }, { 0x15b3, 0x634a, "mt25418", 0 }, { 0x15b3, 0x6368, "mt25448", 0 },
			{ 0x15b3, 0x6372, "mt25458", 0 }, { 0x15b3, 0x6732, "mt26418", 0 }, { 0x15b3, 0x673c, "mt26428", 0 },
			{ 0x15b3, 0x6746, "mt26438", 0 }, { 0x15b3, 0x6778, "mt26488", 0 }, { 0x15b3, 0x6750, "mt26448", 0 },
			{ 0x15b3, 0x675a, "mt26458", 0 }, { 0x15b3, 0x6764, "mt26468", 0 }, { 0x15b3, 0x676e, "mt26478", 0 },
			{ 0x15b3, 0x1003, "mt4099", 0 }, { 0x15b3, 0x1007, "mt4103", 0 } });
}

// ---- the command register

TEST_F(connectx_bench, commands_flip_the_toggle_write_go_last_and_fail_on_status) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::ib_port_open(ibdev()), 0);
	// Drops the register accesses of the probe and the open, so that the seven writes counted
	// below belong to one command.
	model->bar0.trace.clear();
	uint8_t out[8];
	// A fill pattern that the command would not produce by itself, used to tell written output
	// from untouched output.
	std::memset(out, 0xaa, sizeof(out));
	uint32_t toggle_before = cx->toggle;
	ASSERT_EQ(nimb::connectx_command(cx, nimb::CX_SENSE_PORT, 0, nullptr, 1, out), 0);
	EXPECT_EQ(cx->toggle, 1 - toggle_before);
	// Seven words in order, word 6 (go) last.
	std::vector<hw_test::reg_access> writes;
	for (const auto& a : model->bar0.trace)
		if (a.write)
			writes.push_back(a);
	// ASSERT and not EXPECT, because the fixed indexes below would run past a shorter list.
	ASSERT_EQ(writes.size(), 7u);
	for (uint32_t i = 0; i < 7; i++)
		EXPECT_EQ(writes[i].offset, 0x80680u + 4 * i);
	// The command words are big-endian in the register, so the traced value is swapped before it
	// is compared. The toggle in it is the one already flipped: with toggle 1 the word is 0x04d |
	// 0x800000 | 0x200000 = 0xa0004d, with toggle 0 it is 0x80004d.
	uint32_t word6 = __builtin_bswap32(static_cast<uint32_t>(writes[6].value));
	EXPECT_EQ(word6, 0x04du | 1u << 23 | cx->toggle << 21);
	EXPECT_EQ(be_at(out, 4), 1u) << "the sensed type from the output parameter's low word";

	// The first number is the status to return, the second how many commands of this opcode
	// succeed before one fails. Zero makes the very next one fail.
	model->fail[SENSE_PORT] = { 0x05, 0 };
	std::memset(out, 0xaa, sizeof(out));
	EXPECT_EQ(nimb::connectx_command(cx, nimb::CX_SENSE_PORT, 0, nullptr, 1, out), err(nimb::POSIX_EIO));
	for (uint8_t b : out)
		EXPECT_EQ(b, 0xaa) << "output left alone on a failed command";
}

// ---- chunk mapping

TEST_F(connectx_bench, areas_map_as_chunks_taken_outward_from_the_middle) {
	struct chunk {
		uint64_t virt, phys, size;
	};
	struct row {
		uint64_t start, end;
		std::vector<chunk> chunks;
	};
	// The first row covers 0xd000 bytes. The largest aligned piece is 0x8000 bytes at 0x8000; then
	// come 0x2000 below it at 0x6000, 0x2000 above it at 0x10000, and the last 0x1000 at 0x5000.
	// Taking large pieces first keeps each virtual offset (0, 0x8000, 0xa000, 0xc000) a multiple
	// of its chunk's size, as the physical addresses are.
	const row rows[] = {
		{ 0x5000, 0x12000, { { 0x0, 0x8000, 0x8000 }, { 0x8000, 0x6000, 0x2000 }, { 0xa000, 0x10000, 0x2000 },
			{ 0xc000, 0x5000, 0x1000 } } },
		{ 0x100000, 0x103000, { { 0x0, 0x100000, 0x2000 }, { 0x2000, 0x102000, 0x1000 } } },
	};
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::ib_port_open(ibdev()), 0);
	for (const row& r : rows) {
		SCOPED_TRACE(r.start);
		model->chunks.clear();
		// The model takes ICM chunks at any time; their virtual addresses
		// stand apart from the adapter's tables.
		ASSERT_EQ(nimb::connectx_map_area(cx, nimb::CX_MAP_ICM, 0x7000000000, r.start, r.end - r.start), 0);
		ASSERT_EQ(model->chunks.size(), r.chunks.size());
		for (size_t i = 0; i < r.chunks.size(); i++) {
			EXPECT_EQ(model->chunks[i].virt, 0x7000000000 + r.chunks[i].virt) << i;
			EXPECT_EQ(model->chunks[i].phys, r.chunks[i].phys) << i;
			EXPECT_EQ(model->chunks[i].size, r.chunks[i].size) << i;
		}
		// The next row maps at the same virtual base, so this row's entries have to go. Erasing
		// from that base upwards leaves the adapter's own tables, which lie below it, mapped for
		// the shutdown.
		model->icm_mapped.erase(model->icm_mapped.lower_bound(0x7000000000), model->icm_mapped.end());
	}
}

// ---- capabilities and allocators

TEST_F(connectx_bench, capabilities_take_the_eq_count_or_its_log_and_at_most_two_ports) {
	struct row {
		uint8_t eq_count, log_eqs, ports;
		uint32_t reserved_eqs, num_ports;
	};
	// A non-zero count is taken as it stands, even with a log beside it: 5 and 3 give 5. With a
	// zero count the log decides, so 3 gives 1 << 3 = 8 and 2 gives 4. Three reported ports are
	// cut to two.
	for (const row& r : { row{ 0, 3, 3, 8, 2 }, row{ 5, 3, 1, 5, 1 }, row{ 0, 2, 2, 4, 2 } }) {
		// Parsing needs only a zeroed device and this buffer, so no adapter is started. Fields not
		// set below read as zero.
		uint8_t out[256] = {};
		out[0x18] = r.eq_count;
		out[0x1e] = r.log_eqs;
		out[0x37] = r.ports;
		out[0x12] = 0x06;	// 64 reserved QPs
		out[0x46] = 0x10;	// port sensing
		out[0x48] = 0x30;	// 3 reserved UARs
		nimb::connectx_device d{};
		nimb::connectx_parse_dev_cap(&d, out);
		EXPECT_EQ(d.reserved_eqs, r.reserved_eqs);
		EXPECT_EQ(d.num_ports, r.num_ports);
		EXPECT_EQ(d.reserved_qps, 64u);
		EXPECT_EQ(d.port_sensing, 1u);
		EXPECT_EQ(d.reserved_uars, 3u);
	}
}

TEST(connectx_bits, runs_of_clear_bits_are_taken_first_fit_and_a_full_map_is_enfile) {
	uint32_t bits[2] = { 0x00000005, 0 };
	// Bits 0 and 2 are set: a run of 2 starts at 3, then one bit fits at 1.
	EXPECT_EQ(nimb::connectx_bits_alloc(bits, 64, 2), 3);
	// Bit 1 was too short for the run of two but serves a single bit, which shows that the search
	// starts from the bottom again on each call. The low word is then 0x05 | 0x18 | 0x02 = 0x1f.
	EXPECT_EQ(nimb::connectx_bits_alloc(bits, 64, 1), 1);
	EXPECT_EQ(bits[0], 0x1fu);
	// Bits 5 to 63 are exactly 59, so this run crosses from one word into the next and ends on the
	// last bit of the map.
	EXPECT_EQ(nimb::connectx_bits_alloc(bits, 64, 59), 5);
	EXPECT_EQ(nimb::connectx_bits_alloc(bits, 64, 1), err(nimb::POSIX_ENFILE));
	// Frees across the word boundary: bits 30 and 31 leave the first word, bits 0 and 1 the
	// second. The allocation that follows must find the same four bits as one run.
	nimb::connectx_bits_free(bits, 30, 4);
	EXPECT_EQ(bits[0], 0x3fffffffu);
	EXPECT_EQ(bits[1], 0xfffffffcu);
	EXPECT_EQ(nimb::connectx_bits_alloc(bits, 64, 4), 30);
}

TEST_F(connectx_bench, a_buffer_across_a_page_boundary_takes_two_translation_entries) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::ib_port_open(ibdev()), 0);
	void* block = nimb::heap_alloc_block(8192, 4096, 0);
	ASSERT_NE(block, nullptr);
	// Starts 96 bytes before the page's end, so 100 bytes reach 4 bytes into the second page.
	// Length alone would suggest a single entry.
	auto* buffer = static_cast<uint8_t*>(block) + 4000;
	size_t from = mark();
	nimb::connectx_mtt mtt{};
	ASSERT_EQ(nimb::connectx_mtt_alloc(cx, buffer, 100, &mtt), 0);
	EXPECT_EQ(mtt.pages, 2u);
	EXPECT_EQ(mtt.page_offset, 4000u);
	// Entries are 8 bytes wide and the index counts from the seventeenth: an index of 1 gives (16
	// + 1) * 8 = 136. The driver's bitmap covers only the entries after those 16.
	EXPECT_EQ(mtt.base_addr, (16 + mtt.first) * 8u);
	EXPECT_EQ(opcodes_since(from), (std::vector<uint16_t>{ WRITE_MTT, WRITE_MTT }));
	auto page = reinterpret_cast<uint64_t>(block);
	// The entries hold page addresses. The offset of 4000 travels separately in page_offset, so
	// the buffer's own address appears in neither entry.
	EXPECT_EQ(model->mtt[mtt.base_addr], page);
	EXPECT_EQ(model->mtt[mtt.base_addr + 8], page + 4096);
	nimb::connectx_mtt_free(cx, &mtt);
	// Every free entry taken, the next page has none.
	std::vector<nimb::connectx_mtt> taken;
	nimb::connectx_mtt one{};
	// The loop stops at any error, so the call after it pins down which one. The direct request on
	// the bitmap then shows that the entries really ran out and that nothing else refused.
	while (nimb::connectx_mtt_alloc(cx, block, 1, &one) == 0)
		taken.push_back(one);
	EXPECT_EQ(nimb::connectx_mtt_alloc(cx, block, 1, &one), err(nimb::POSIX_ENFILE));
	EXPECT_EQ(nimb::connectx_bits_alloc(cx->mtt_inuse, 64, 1), err(nimb::POSIX_ENFILE));
	// Returned before the port closes, so that the bitmap matches what the driver itself holds
	// when it shuts down.
	for (auto& m : taken)
		nimb::connectx_mtt_free(cx, &m);
	nimb::heap_free_block(block, 8192);
}

// ---- bring-up, openers and the unwinding of each step

TEST_F(connectx_bench, probe_leaves_the_adapter_reset_until_the_first_open_runs_the_full_start) {
	ASSERT_EQ(probe(), 0);
	EXPECT_STREQ(ibdev()->name, "inf0");
	EXPECT_EQ(model->resets, 2u) << "reset at probe and again after it";
	EXPECT_FALSE(model->fw_running);
	size_t from = mark();
	ASSERT_EQ(nimb::ib_port_open(ibdev()), 0);
	std::vector<uint16_t> ops = opcodes_since(from);
	ASSERT_GE(ops.size(), 3u);
	EXPECT_EQ(ops[0], QUERY_FW) << "no command between the probe and the first open";
	// The order of the start.
	std::vector<uint16_t> firsts;
	// Folds runs of one opcode into a single entry, because the number of chunks or pages mapped
	// does not matter here. WRITE_MTT, WRITE_MTT, SW2HW_EQ becomes WRITE_MTT, SW2HW_EQ.
	for (uint16_t op : ops)
		if (firsts.empty() || firsts.back() != op)
			firsts.push_back(op);
	std::vector<uint16_t> want = { QUERY_FW, MAP_FA, RUN_FW, SET_ICM_SIZE, MAP_ICM_AUX, MAP_ICM, INIT_HCA,
		SW2HW_MPT, WRITE_MTT, SW2HW_EQ, MAP_EQ, CONF_SPECIAL_QP, SET_PORT, INIT_PORT, MAD_IFC };
	ASSERT_GE(firsts.size(), want.size());
	// Only the leading part is compared. Commands after the first MAD_IFC may vary without
	// breaking the test.
	EXPECT_EQ(std::vector<uint16_t>(firsts.begin(), firsts.begin() + static_cast<long>(want.size())), want);
	EXPECT_TRUE(model->hca_initialised && model->mpt && model->events_mapped && model->eq.live);
	EXPECT_EQ(model->eq.eqn, 8u) << "4 x 2 reserved UARs, above the 4 reserved EQs";
	EXPECT_EQ(cx->lkey, 0x277u);
	EXPECT_EQ(ibdev()->rdma_key, 0x277u);
	EXPECT_EQ(cx->special_qpn_base, 64u);
	// Eight numbers lie between the two bases, 64 + 8 = 72. The completion test relies on this for
	// the number of its first queue pair.
	EXPECT_EQ(cx->qpn_base, 72u);
	EXPECT_EQ(ibdev()->port_state, 2u) << "the link trained at the port's initialisation: Init";
	nimb::ib_port_close(ibdev());
	EXPECT_FALSE(model->fw_running);
	EXPECT_EQ(model->resets, 3u);
}

TEST_F(connectx_bench, two_ports_start_the_adapter_once_and_the_last_close_stops_it) {
	model->num_ports = 2;
	ASSERT_EQ(probe(), 0);
	EXPECT_STREQ(ibdev(1)->name, "inf1");
	size_t from = mark();
	ASSERT_EQ(nimb::ib_port_open(ibdev(0)), 0);
	ASSERT_EQ(nimb::ib_port_open(ibdev(1)), 0);
	EXPECT_EQ(count(opcodes_since(from), RUN_FW), 1u);
	EXPECT_EQ(cx->open_count, 2u);
	nimb::ib_port_close(ibdev(0));
	EXPECT_TRUE(model->fw_running);
	EXPECT_EQ(model->resets, 2u);
	// Both pointers are kept while the adapter still runs, to be compared after it has stopped and
	// started again.
	void* area = cx->firmware_area;
	void* icm = cx->icm;
	nimb::ib_port_close(ibdev(1));
	EXPECT_FALSE(model->fw_running);
	EXPECT_EQ(model->resets, 3u);
	// A second start reuses both memories.
	uint64_t blocks = nimb::host_page_blocks;
	// Opens the second port alone, so the restart does not depend on which port came first. The
	// count of page blocks was taken while the adapter was stopped, and an unchanged count shows
	// that the start allocated no new ones.
	ASSERT_EQ(nimb::ib_port_open(ibdev(1)), 0);
	EXPECT_EQ(nimb::host_page_blocks, blocks);
	EXPECT_EQ(cx->firmware_area, area);
	EXPECT_EQ(cx->icm, icm);
	nimb::ib_port_close(ibdev(1));
}

// What each failing step of the start leaves undone, in order: the
// teardown commands that follow the failure.
TEST_F(connectx_bench, each_failing_start_step_unwinds_what_came_before_it) {
	// The end of the teardown once the adapter's context memory is fully mapped: five areas, then
	// the auxiliary area that backs them.
	const std::vector<uint16_t> icm_unmap = { UNMAP_ICM, UNMAP_ICM, UNMAP_ICM, UNMAP_ICM, UNMAP_ICM, UNMAP_ICM_AUX };
	auto join = [](std::vector<uint16_t> a, const std::vector<uint16_t>& b) {
		a.insert(a.end(), b.begin(), b.end());
		return a;
	};
	struct row {
		uint16_t opcode;
		unsigned int skip;
		std::vector<uint16_t> after;
	};
	const std::vector<uint16_t> from_init = join(icm_unmap, { UNMAP_FA });
	// Each list is what must follow the failing command. A failed MAP_FA or MAP_ICM_AUX still
	// unmaps its own area, since an area can take several commands and some may have succeeded.
	// WRITE_MTT and SW2HW_EQ share a list because in both cases no event queue is live yet. The
	// MAP_EQ in the last list is itself a teardown step: the same opcode also ends the event
	// mapping.
	const row rows[] = {
		{ QUERY_FW, 0, {} },
		{ MAP_FA, 0, { UNMAP_FA } },
		{ RUN_FW, 0, { UNMAP_FA } },
		{ SET_ICM_SIZE, 0, { UNMAP_FA } },
		{ MAP_ICM_AUX, 0, { UNMAP_ICM_AUX, UNMAP_FA } },
		{ MAP_ICM, 1, { UNMAP_ICM_AUX, UNMAP_FA } },
		{ INIT_HCA, 0, from_init },
		{ SW2HW_MPT, 0, join({ CLOSE_HCA }, from_init) },
		{ WRITE_MTT, 0, join({ HW2SW_MPT, CLOSE_HCA }, from_init) },
		{ SW2HW_EQ, 0, join({ HW2SW_MPT, CLOSE_HCA }, from_init) },
		{ MAP_EQ, 0, join({ HW2SW_EQ, HW2SW_MPT, CLOSE_HCA }, from_init) },
		{ CONF_SPECIAL_QP, 0, join({ MAP_EQ, HW2SW_EQ, HW2SW_MPT, CLOSE_HCA }, from_init) },
	};
	ASSERT_EQ(probe(), 0);
	void* area = cx->firmware_area;
	for (const row& r : rows) {
		SCOPED_TRACE(r.opcode);
		// Nothing in the loop clears this entry, so the later rows and the final open depend on an
		// injected failure firing only once.
		model->fail[r.opcode] = { 0x01, r.skip };
		size_t from = mark();
		EXPECT_EQ(nimb::ib_port_open(ibdev()), err(nimb::POSIX_EIO));
		std::vector<uint16_t> ops = opcodes_since(from);
		size_t failed = from;
		// Finds the first command with a non-zero status, as an index into the whole log. The
		// opcodes taken above start at the mark, hence the subtraction below, and the extra one
		// steps over the failing command itself.
		while (failed < model->commands.size() && model->commands[failed].status == 0)
			failed++;
		ASSERT_LT(failed, model->commands.size());
		EXPECT_EQ(model->commands[failed].opcode, r.opcode);
		EXPECT_EQ(std::vector<uint16_t>(ops.begin() + static_cast<long>(failed - from) + 1, ops.end()), r.after);
		EXPECT_EQ(cx->open_count, 0u);
		EXPECT_FALSE(model->fw_running);
		EXPECT_FALSE(model->hca_initialised);
		EXPECT_FALSE(model->mpt);
		EXPECT_FALSE(model->eq.live);
		EXPECT_EQ(cx->eq.entries, nullptr) << "the event queue's memory went with it";
		// Either word being non-zero would mean that a translation entry was left allocated. The
		// next start would then have fewer to use, and repeated failures would exhaust them.
		EXPECT_EQ(cx->mtt_inuse[0] | cx->mtt_inuse[1], 0u);
		EXPECT_EQ(cx->firmware_area, area) << "the firmware area is kept";
		// Empties the model's record of mapped context memory, so that each row starts from the
		// same state whatever the failure before it left there.
		model->icm_mapped.clear();
	}
	// After all that, the adapter still starts.
	ASSERT_EQ(nimb::ib_port_open(ibdev()), 0);
	nimb::ib_port_close(ibdev());
}

TEST_F(connectx_bench, a_failing_probe_undoes_what_it_did) {
	struct row {
		const char* what;
		std::function<void(connectx_model&)> arrange;
		int rc;
	};
	const row rows[] = {
		{ "reset never ends", [](connectx_model& m) { m.reset_reads = 2000; }, err(nimb::POSIX_ETIMEDOUT) },
		{ "firmware start", [](connectx_model& m) { m.fail[RUN_FW] = {}; }, err(nimb::POSIX_EIO) },
		{ "capabilities", [](connectx_model& m) { m.fail[QUERY_DEV_CAP] = {}; }, err(nimb::POSIX_EIO) },
		{ "adapter start", [](connectx_model& m) { m.fail[INIT_HCA] = {}; }, err(nimb::POSIX_EIO) },
		{ "port query", [](connectx_model& m) { m.fail[QUERY_PORT] = {}; }, err(nimb::POSIX_EIO) },
		{ "second port's agent", [](connectx_model& m) {
			 // Reading a port's state takes four MAD_IFC commands. Letting four through spends
			 // them on the first port, so the fifth fails for the second port while the first is
			 // already set up and has to be undone.
			 m.num_ports = 2;
			 m.fail[MAD_IFC] = { 0x01, 4 };
		 }, err(nimb::POSIX_EIO) },
	};
	uint64_t blocks = nimb::host_page_blocks;
	for (const row& r : rows) {
		SCOPED_TRACE(r.what);
		fresh_model();
		r.arrange(*model);
		// EXPECT lets the leak checks below run even when the code differs. No remove() follows,
		// because a failed probe leaves cx null and must have cleaned up by itself.
		EXPECT_EQ(probe(), r.rc);
		EXPECT_EQ(nimb::host_page_blocks, blocks) << "page memory freed";
		EXPECT_TRUE(list_empty(nimb::ib_ports_list())) << "no port left registered";
		EXPECT_FALSE(model->fw_running);
		// TearDown sees only the last model, so each one is reported before it is replaced.
		hw_test::report_wrong(model.get());
	}
}

// ---- port modes

TEST_F(connectx_bench, port_mode_follows_capabilities_and_the_sensed_type) {
	struct row {
		const char* what;
		bool ib, eth, sensing;
		std::vector<uint32_t> sensed;
		int rc;
		bool ethernet;
		unsigned int senses;
	};
	// A sensed 1 means InfiniBand, 2 means Ethernet and 0 asks the driver to sense again. The
	// first three rows offer the type opposite to the expected mode, so a driver that sensed
	// without need would choose wrongly as well as miscount. In the last row 0 is retried, but 3
	// ends the probe at the second sense.
	const row rows[] = {
		{ "InfiniBand only", true, false, true, { 2 }, 0, false, 0 },
		{ "Ethernet only", false, true, true, { 1 }, 0, true, 0 },
		{ "dual, no sensing", true, true, false, { 2 }, 0, false, 0 },
		{ "dual, sensed InfiniBand", true, true, true, { 1 }, 0, false, 1 },
		{ "dual, sensed Ethernet after two unknowns", true, true, true, { 0, 0, 2 }, 0, true, 3 },
		{ "dual, an unknown type", true, true, true, { 0, 3 }, err(nimb::POSIX_EINVAL), false, 2 },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.what);
		fresh_model();
		model->ports[0].ib_capable = r.ib;
		model->ports[0].eth_capable = r.eth;
		model->port_sensing = r.sensing;
		model->ports[0].sensed = r.sensed;
		ASSERT_EQ(probe(), r.rc);
		EXPECT_EQ(model->ports[0].senses, r.senses);
		if (r.rc == 0) {
			EXPECT_EQ(cx->ports[0].kind, r.ethernet ? &nimb::connectx_port_kind_eth : &nimb::connectx_port_kind_ib);
			// The port must appear in exactly one of the two device lists, so both comparisons use
			// the same flag.
			EXPECT_EQ(list_empty(nimb::ib_ports_list()), r.ethernet);
			EXPECT_EQ(registered(netdev()), r.ethernet);
			remove();
		}
		hw_test::report_wrong(model.get());
	}
}

TEST_F(connectx_bench, a_port_still_unknown_after_512_ticks_is_driven_as_infiniband) {
	model->ports[0].eth_capable = true;
	// The single value has to answer every sense, so the port stays unknown for as long as the
	// driver keeps asking.
	model->ports[0].sensed = { 0 };
	uint64_t start = nimb::timer_ticks();
	ASSERT_EQ(probe(), 0);
	uint64_t spent = nimb::timer_ticks() - start;
	EXPECT_EQ(cx->ports[0].kind, &nimb::connectx_port_kind_ib);
	// One sense every 50 ms until 512 ticks have passed.
	EXPECT_GE(spent, 512u);
	// A range, because whether an eleventh sense falls inside the 512 ticks depends on how a 50 ms
	// wait rounds to ticks.
	EXPECT_GE(model->ports[0].senses, 10u);
	EXPECT_LE(model->ports[0].senses, 11u);
}


// ---- descriptors

TEST(connectx_rate, static_rate_is_the_rate_plus_5_between_2_and_10) {
	struct row {
		uint32_t rate, code;
	};
	// Both edges and their neighbours: 2 gives 7 and 10 gives 15, while 1 and 11 fall outside and
	// give 0, as does an unset rate.
	for (const row& r : { row{ 0, 0 }, row{ 1, 0 }, row{ 2, 7 }, row{ 3, 8 }, row{ 10, 15 }, row{ 11, 0 } }) {
		nimb::ib_path_address av{};
		av.rate = r.rate;
		EXPECT_EQ(nimb::connectx_static_rate(&av), r.code) << r.rate;
	}
}

TEST_F(connectx_bench, send_descriptors_carry_the_documented_words_by_queue_pair_type) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::ib_port_open(ibdev()), 0);
	ibdev()->lid = 0x0022;
	uint8_t gid[16];
	// Every byte differs, so a GID copied in the wrong order or from the wrong offset shows at
	// once: bytes f0 to f3 must land at 0x20 and fc to ff at 0x2c.
	for (int i = 0; i < 16; i++)
		gid[i] = static_cast<uint8_t>(0xf0 + i);
	struct row {
		const char* what;
		nimb::ib_qp_type type;
		unsigned long ext_qpn;
		int gid_present;
		// Words 0x04 to 0x3c (the gather entries' address words aside).
		std::map<size_t, uint32_t> words;
		size_t gather;	// offset of the payload's gather entry
	};
	// Word 0x04 counts 16-byte units up to the end of the payload's gather entry: (0x40 + 0x10) /
	// 16 = 5 for UD, 3 for management and 2 for RC and Ethernet. The address fields follow from
	// the values set below: rate 2 gives 7, stored as 0x700; service level 3 gives 0x30000000; LID
	// 5 with a GID gives 0x800005. For management the LID sits in the upper half of word 0x0c.
	const row rows[] = {
		{ "SMI", nimb::IB_QPT_SMI, 0, 0, { { 0x04, 3 }, { 0x08, 0x2700c }, { 0x0c, 0x00050000 } }, 0x20 },
		{ "GSI", nimb::IB_QPT_GSI, 1, 0, { { 0x04, 3 }, { 0x08, 0x700c }, { 0x0c, 0x00050000 } }, 0x20 },
		{ "UD", nimb::IB_QPT_UD, 0x49, 0,
			{ { 0x04, 5 }, { 0x08, 0xc }, { 0x0c, 0 }, { 0x10, 0x01123456 }, { 0x14, 5 }, { 0x18, 0x700 },
				{ 0x1c, 0x30000000 }, { 0x30, 0x48 }, { 0x34, 0x11111111 } },
			0x40 },
		{ "UD with GID", nimb::IB_QPT_UD, 0x49, 1,
			{ { 0x04, 5 }, { 0x08, 0xc }, { 0x14, 0x800005 }, { 0x20, 0xf0f1f2f3 }, { 0x2c, 0xfcfdfeff },
				{ 0x30, 0x48 } },
			0x40 },
		{ "RC", nimb::IB_QPT_RC, 0x4a, 0, { { 0x04, 2 }, { 0x08, 0xc }, { 0x0c, 0 }, { 0x20, 0 } }, 0x10 },
		{ "Ethernet", nimb::IB_QPT_ETH, 0x4b, 0, { { 0x04, 2 }, { 0x08, 0xe }, { 0x0c, 0 }, { 0x20, 0 } }, 0x10 },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.what);
		nimb::ib_qpair qp{};
		qp.port = ibdev();
		qp.type = r.type;
		qp.qpn = r.ext_qpn;
		qp.ext_qpn = r.ext_qpn;
		qp.qkey = 0x11111111;
		nimb::ib_path_address dest{};
		dest.lid = 5;
		dest.sl = 3;
		dest.rate = 2;
		dest.qpn = 0x48;
		dest.qkey = 0x11111111;
		dest.gid_present = r.gid_present;
		std::memcpy(dest.gid, gid, 16);
		// Larger than the 100 bytes used, which leaves room for the four CRC bytes that management
		// packets count beyond the payload.
		nimb::io_buffer* iobuf = nimb::io_buffer_alloc(256);
		std::memset(nimb::io_buffer_put(iobuf, 100), 0x5a, 100);
		alignas(128) uint8_t wqe[128] = {};
		// Builds into a local buffer and sends nothing, so the queue pair needs only the fields
		// set above and never has to exist on the adapter.
		ASSERT_EQ(nimb::connectx_send_wqe_build(ibdev(), &qp, &dest, iobuf, wqe), 0x0a);
		for (const auto& [at, value] : r.words)
			EXPECT_EQ(be_at(wqe, at), value) << "word " << at;
		auto data = reinterpret_cast<uint64_t>(iobuf->data);
		bool mgmt = r.type == nimb::IB_QPT_SMI || r.type == nimb::IB_QPT_GSI;
		EXPECT_EQ(be_at(wqe, r.gather), mgmt ? 104u : 100u) << "payload length, with 4 CRC bytes for management";
		EXPECT_EQ(be_at(wqe, r.gather + 4), 0x277u);
		EXPECT_EQ(be_at(wqe, r.gather + 8), static_cast<uint32_t>(data >> 32));
		EXPECT_EQ(be_at(wqe, r.gather + 12), static_cast<uint32_t>(data));
		if (mgmt) {
			// Route, transport and datagram headers (28 bytes) end at 0x74.
			auto headers = reinterpret_cast<uint64_t>(wqe + 0x74 - 28);
			EXPECT_EQ(be_at(wqe, 0x10), 28u);
			EXPECT_EQ(be_at(wqe, 0x14), 0x277u);
			EXPECT_EQ(be_at(wqe, 0x18), static_cast<uint32_t>(headers >> 32));
			EXPECT_EQ(be_at(wqe, 0x1c), static_cast<uint32_t>(headers));
			// The headers are built inside the descriptor, 28 bytes from 0x58 to 0x74, and the
			// first gather entry points back at them. They are 8 bytes of route header, 12 of
			// transport header and 8 of datagram header, so lrh[8] is the transport opcode.
			const uint8_t* lrh = wqe + 0x74 - 28;
			EXPECT_EQ(lrh[0] >> 4, r.ext_qpn == 0 ? 15 : 0) << "virtual lane";
			EXPECT_EQ(lrh[2] << 8 | lrh[3], 5) << "destination LID";
			EXPECT_EQ(lrh[6] << 8 | lrh[7], 0x22) << "source LID";
			EXPECT_EQ(lrh[8], 0x64) << "UD SEND Only";
		}
		// Building a descriptor does not take the buffer over, so the test still has to free it.
		nimb::io_buffer_free(iobuf);
	}
}

// ---- completions

struct recorded {
	// Starts at 1, which is neither success nor one of the expected errors, so a completion that
	// never arrived cannot pass for a good one.
	int rc = 1;
	size_t len = 0;
	nimb::ib_path_address dest{}, source{};
	bool addresses = false;
	unsigned int sends = 0, receives = 0;
};
recorded& record() {
	// The handlers are plain functions with no context argument, so they report through this one
	// shared object. It carries over from one test to the next: reset it before each poll whose
	// result matters.
	static recorded r;
	return r;
}

void on_send(nimb::ib_port*, nimb::ib_qpair*, nimb::io_buffer* iobuf, int) {
	// The completion hands the buffer over, so the handler has to free it. The receive handler
	// does the same, for failed completions too.
	record().sends++;
	nimb::io_buffer_free(iobuf);
}
void on_recv(nimb::ib_port*, nimb::ib_qpair*, const nimb::ib_path_address* dest, const nimb::ib_path_address* source,
	nimb::io_buffer* iobuf, int rc) {
	recorded& r = record();
	r.receives++;
	r.rc = rc;
	r.len = nimb::io_buffer_length(iobuf);
	// True only when both addresses came with the packet. Either may be null, which is why each is
	// tested before it is copied.
	r.addresses = dest && source;
	if (dest)
		r.dest = *dest;
	if (source)
		r.source = *source;
	nimb::io_buffer_free(iobuf);
}
constexpr nimb::ib_cqueue_handlers recording = { on_send, on_recv };
constexpr nimb::ib_qpair_handlers allocating = { nimb::io_buffer_alloc };

TEST_F(connectx_bench, completions_decode_and_hostile_ones_are_checked_before_use) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::ib_port_open(ibdev()), 0);
	nimb::ib_cqueue* cq = nullptr;
	ASSERT_EQ(nimb::ib_cq_create(ibdev(), 8, &recording, &cq), 0);
	nimb::ib_qpair* qp = nullptr;
	ASSERT_EQ(nimb::ib_qp_create(ibdev(), nimb::IB_QPT_UD, 4, cq, 4, cq, &allocating, "test", &qp), 0);
	// Only the low twelve bits are compared, so the rest of the number may differ from the base.
	EXPECT_EQ(qp->qpn & 0xfff, 72u) << "first ordinary QPN at qpn_base";
	ASSERT_EQ(nimb::ib_qp_modify(ibdev(), qp), 0);
	auto qpn = static_cast<uint32_t>(qp->qpn);
	auto post = [&] { nimb::ib_qp_replenish_recv(ibdev(), qp); };
	auto poll = [&] {
		// Cleared before each poll, so the returned copy describes that poll alone.
		record() = recorded{};
		nimb::ib_cq_poll(ibdev(), cq);
		return record();
	};
	post();
	// A datagram of 100 bytes: 140 with its route header.
	uint8_t grh[40] = {};
	for (int i = 0; i < 16; i++) {
		// The route header holds the source GID at byte 8 and the destination GID at byte 24. The
		// first source byte is therefore 0x10 and the last destination byte 0x30 + 15 = 0x3f.
		grh[8 + i] = static_cast<uint8_t>(0x10 + i);
		grh[24 + i] = static_cast<uint8_t>(0x30 + i);
	}
	ASSERT_TRUE(model->receive_ud(qpn, grh, bytes(100, 0x77), 0x51, 0x0007, 9, true));
	recorded r = poll();
	EXPECT_EQ(r.receives, 1u);
	EXPECT_EQ(r.rc, 0);
	// The 40 bytes of route header are removed before delivery: 140 - 40 = 100.
	EXPECT_EQ(r.len, 100u);
	EXPECT_EQ(r.dest.qpn, qpn);
	EXPECT_EQ(r.source.qpn, 0x51u);
	EXPECT_EQ(r.source.lid, 7u);
	EXPECT_EQ(r.source.sl, 9u);
	EXPECT_EQ(r.source.gid_present, 1);
	EXPECT_EQ(r.dest.gid_present, 1);
	EXPECT_EQ(r.source.gid[0], 0x10);
	EXPECT_EQ(r.dest.gid[15], 0x3f);

	// Hostile completions, each for the next posted slot.
	struct row {
		const char* what;
		uint32_t qpn, byte_count;
		bool delivered;
		int rc;
	};
	// A count below 40 cannot hold the route header, and 5040 exceeds the posted buffer; both
	// still hand the buffer back, with an error. An unknown queue pair has no buffer to give back,
	// so nothing is delivered. Exactly 40 is valid and means an empty payload.
	const row rows[] = {
		{ "shorter than the route header", qpn, 30, true, err(nimb::POSIX_EPROTO) },
		{ "longer than the buffer", qpn, 40 + 5000, true, err(nimb::POSIX_EPROTO) },
		{ "a queue pair not on this queue", qpn + 1, 140, false, 0 },
		{ "exactly the route header", qpn, 40, true, 0 },
	};
	for (const row& h : rows) {
		SCOPED_TRACE(h.what);
		uint32_t slot = 0;
		// Finds a slot that still holds a buffer. The loop has no bound and depends on one being
		// left: the datagram used one and only three rows deliver, so four slots are enough.
		while (!qp->recv.iobufs[slot])
			slot++;
		// Word 0 names the queue pair, word 5 is the byte count, and the upper half of word 6 is
		// the index of the receive slot.
		uint32_t words[8] = { h.qpn, 0, 0, 0, 0, h.byte_count, (slot & 0xffff) << 16, 0 };
		ASSERT_TRUE(model->cq_write(static_cast<uint32_t>(cq->cqn), words));
		unsigned long before = cq->next_idx;
		r = poll();
		// Holds for the undelivered row as well. An entry that was not consumed would be read
		// again on each poll and block those behind it.
		EXPECT_EQ(cq->next_idx, before + 1) << "the entry is consumed";
		EXPECT_EQ(r.receives, h.delivered ? 1u : 0u);
		if (h.delivered) {
			EXPECT_EQ(r.rc, h.rc);
			EXPECT_EQ(r.addresses, h.rc == 0);
		}
	}
	// A completion for an empty slot only consumes the entry.
	uint32_t empty_slot = static_cast<uint32_t>(qp->recv.next_idx);
	uint32_t words[8] = { qpn, 0, 0, 0, 0, 140, (empty_slot & 0xffff) << 16, 0 };
	// The replacement queue pair never has receives posted, so any slot named for it is empty. Its
	// number goes into the prepared entry below, since the old one is no longer on the queue.
	nimb::ib_qp_destroy(ibdev(), qp);
	ASSERT_EQ(nimb::ib_qp_create(ibdev(), nimb::IB_QPT_UD, 4, cq, 4, cq, &allocating, "test", &qp), 0);
	words[0] = static_cast<uint32_t>(qp->qpn);
	ASSERT_TRUE(model->cq_write(static_cast<uint32_t>(cq->cqn), words));
	r = poll();
	EXPECT_EQ(r.receives, 0u);
	// Both numbers are saved before the structures go away, as the model is asked about them at
	// the end.
	auto second = static_cast<uint32_t>(qp->qpn);
	nimb::ib_qp_destroy(ibdev(), qp);
	auto cqn = static_cast<uint32_t>(cq->cqn);
	nimb::ib_cq_destroy(ibdev(), cq);
	EXPECT_EQ(model->cqs.count(cqn), 0u);
	EXPECT_EQ(model->qps.count(qpn) + model->qps.count(second), 0u) << "both queue pairs back in reset";
}

TEST_F(connectx_bench, send_rings_are_sized_from_the_slots_and_a_busy_slot_refuses) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::ib_port_open(ibdev()), 0);
	nimb::ib_cqueue* cq = nullptr;
	ASSERT_EQ(nimb::ib_cq_create(ibdev(), 8, &recording, &cq), 0);
	struct row {
		uint32_t slots, ring_log;
	};
	// The sizes are logarithms: 16 slots need a ring of 1 << 6 = 64 units and 8 slots one of 32,
	// so halving the slots halves the ring.
	for (const row& s : { row{ 16, 6 }, row{ 8, 5 } }) {
		nimb::ib_qpair* qp = nullptr;
		ASSERT_EQ(nimb::ib_qp_create(ibdev(), nimb::IB_QPT_UD, s.slots, cq, 2, cq, &allocating, "ring", &qp), 0);
		EXPECT_EQ(model->qps[static_cast<uint32_t>(qp->qpn)].log_sq, s.ring_log) << s.slots;
		nimb::ib_qp_destroy(ibdev(), qp);
	}
	nimb::ib_qpair* qp = nullptr;
	ASSERT_EQ(nimb::ib_qp_create(ibdev(), nimb::IB_QPT_UD, 2, cq, 2, cq, &allocating, "busy", &qp), 0);
	ASSERT_EQ(nimb::ib_qp_modify(ibdev(), qp), 0);
	nimb::ib_path_address dest{};
	dest.lid = 3;
	dest.qpn = 0x50;
	// Hold the first send's completion: the model's completion queue full.
	auto send = [&] {
		nimb::io_buffer* iobuf = nimb::io_buffer_alloc(64);
		nimb::io_buffer_put(iobuf, 64);
		// Calls the port's own operation and not ib_qp_post_send, so the refusal tested below
		// comes from the driver. A refused buffer stays with the caller, which is why it is freed
		// here.
		int rc = qp->port->op->post_send(ibdev(), qp, &dest, iobuf);
		if (rc != 0)
			nimb::io_buffer_free(iobuf);
		return rc;
	};
	// With two slots and no poll in between, these two sends fill the ring. The third is refused
	// because a slot is released only when its completion is polled, even though the model has
	// already sent both packets.
	ASSERT_EQ(send(), 0);
	ASSERT_EQ(send(), 0);
	EXPECT_EQ(send(), err(nimb::POSIX_ENOBUFS)) << "slot 0 still holds the first buffer";
	EXPECT_EQ(model->sent.size(), 2u);
	record() = recorded{};
	nimb::ib_cq_poll(ibdev(), cq);
	EXPECT_EQ(record().sends, 2u);
	EXPECT_EQ(send(), 0);
	// Collects the last completion, whose handler frees the buffer, before the queue pair is
	// destroyed.
	nimb::ib_cq_poll(ibdev(), cq);
	nimb::ib_qp_destroy(ibdev(), qp);
	nimb::ib_cq_destroy(ibdev(), cq);
}

// ---- events and multicast

TEST_F(connectx_bench, events_name_a_port_before_it_is_used_and_a_down_port_is_refreshed_at_most_every_512_ticks) {
	model->num_ports = 2;
	model->ports[0].link = false;
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::ib_port_open(ibdev(0)), 0);
	// Counts over the whole log, so the checks compare differences. Reading one port's state costs
	// four of these commands, which makes every expected step a multiple of four.
	auto mads = [&] { return count(model->opcodes(), MAD_IFC); };
	// The first poll refreshes the Down port.
	nimb::ib_eq_poll(ibdev(0));
	// Port 3 does not exist: ignored.
	size_t before = mads();
	ASSERT_TRUE(model->port_event(3, true));
	nimb::ib_eq_poll(ibdev(0));
	EXPECT_EQ(mads(), before);
	// A state change of port 2 re-reads port 2 (four attributes).
	ASSERT_TRUE(model->port_event(2, true));
	nimb::ib_eq_poll(ibdev(0));
	EXPECT_EQ(mads(), before + 4);
	// A management change of port 1.
	uint32_t change[8] = { 0x1du << 16, 1, 0, 0, 0, 0, 0, 0 };
	ASSERT_TRUE(model->eq_write(change));
	nimb::ib_eq_poll(ibdev(0));
	EXPECT_EQ(mads(), before + 8);
	// More events than the queue holds, across its wrap.
	for (int round = 0; round < 3; round++) {
		// Eight events fill the queue and the ninth is refused until a poll makes room. Three
		// rounds pass 24 events, so the indexes wrap more than once; port 3 keeps them from
		// causing any commands.
		for (int i = 0; i < 8; i++)
			ASSERT_TRUE(model->port_event(3, false));
		EXPECT_FALSE(model->port_event(3, false)) << "the queue is full";
		nimb::ib_eq_poll(ibdev(0));
	}
	EXPECT_EQ(model->eq.consumed, model->eq.produced);
	// Port 1 is Down and open: a refresh once 512 ticks have passed.
	nimb::host_clock_advance(600);
	before = mads();
	nimb::ib_eq_poll(ibdev(0));
	EXPECT_EQ(mads(), before + 4);
	// The clock restarts at the refresh just made. After 500 ticks nothing happens, and the 12
	// that follow bring the total to exactly 512, which is already enough.
	nimb::host_clock_advance(500);
	nimb::ib_eq_poll(ibdev(0));
	EXPECT_EQ(mads(), before + 4);
	nimb::host_clock_advance(12);
	nimb::ib_eq_poll(ibdev(0));
	EXPECT_EQ(mads(), before + 8);
}

TEST_F(connectx_bench, a_multicast_entry_holds_one_group_and_a_second_with_its_hash_is_ebusy) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::ib_port_open(ibdev()), 0);
	uint8_t a[16] = { 0xff, 0x12, 0x40, 0x1b, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff };
	uint8_t b[16];
	std::memcpy(b, a, 16);
	// Another GID with the same hash.
	for (unsigned int v = 0; v < 0x10000; v++) {
		b[10] = static_cast<uint8_t>(v >> 8);
		b[11] = static_cast<uint8_t>(v);
		// The first value tried leaves the copy equal to the original group, so the comparison
		// excludes it. The loop can also run out without a match, which the ASSERT after it
		// catches.
		if (std::memcmp(a, b, 16) && connectx_model::mgid_hash(a) == connectx_model::mgid_hash(b))
			break;
	}
	ASSERT_EQ(connectx_model::mgid_hash(a), connectx_model::mgid_hash(b));
	uint32_t index = connectx_model::mgid_hash(a);
	nimb::ib_qpair qp{};
	// The attach operation needs only the number, so this queue pair is never created on the
	// adapter.
	qp.qpn = 0x123048;
	const nimb::ib_port_operations* op = ibdev()->op;
	ASSERT_EQ(op->mcast_attach(ibdev(), &qp, a), 0);
	// The low 24 bits of word 4 count the members. The GID follows at 0x10 and the first member's
	// number at 0x20.
	EXPECT_EQ(be_at(model->mcg[index], 4) & 0xffffff, 1u);
	EXPECT_EQ(std::memcmp(model->mcg[index] + 0x10, a, 16), 0);
	EXPECT_EQ(be_at(model->mcg[index], 0x20), 0x123048u);
	EXPECT_EQ(op->mcast_attach(ibdev(), &qp, b), err(nimb::POSIX_EBUSY));
	op->mcast_detach(ibdev(), &qp, a);
	// The whole entry has to be cleared, GID included, so that the slot is free for another group
	// with the same hash.
	for (uint8_t byte : model->mcg[index])
		EXPECT_EQ(byte, 0);
}

// ---- Ethernet mode

const uint8_t PORT_MAC[6] = { 0x00, 0x02, 0xc9, 0x11, 0x22, 0x33 };

// A negative vlan gives an untagged frame. The same length and seed give the same contents with or
// without a tag, so a test can compare a received frame, its tag removed, with the untagged form.
bytes frame(size_t len, uint8_t seed, int vlan = -1) {
	bytes f = hw_test::frame_to(PORT_MAC, len, seed);
	f[12] = 0x08;
	f[13] = 0x00;
	if (vlan >= 0) {
		// Inserted between the addresses and the type, which moves the type from byte 12 to byte
		// 16. VLAN 5 becomes 81 00 00 05.
		uint8_t tag[4] = { 0x81, 0x00, static_cast<uint8_t>(vlan >> 8), static_cast<uint8_t>(vlan) };
		f.insert(f.begin() + 12, tag, tag + 4);
	}
	return f;
}

TEST_F(connectx_bench, ethernet_port_sends_receives_follows_link_events_and_tags_vlans) {
	ethernet_only();
	ASSERT_EQ(probe(), 0);
	ASSERT_TRUE(registered(netdev()));
	EXPECT_EQ(std::memcmp(netdev()->hw_addr, PORT_MAC, 6), 0);
	EXPECT_FALSE(model->fw_running) << "stopped after the probe";
	ASSERT_EQ(nimb::net_device_open(netdev()), 0);
	EXPECT_TRUE(model->ports[0].eth_general && model->ports[0].eth_steering && model->ports[0].initialised);
	// Steering must point at the queue pair the driver created for this port, or received frames
	// would go elsewhere.
	EXPECT_EQ(model->ports[0].steering_qpn, cx->ports[0].eth_qp->qpn);
	// Link follows the port's events.
	ASSERT_TRUE(model->port_event(1, true));
	nimb::net_device_poll(netdev());
	EXPECT_EQ(netdev()->link_rc, 0);
	// Send.
	bytes out = frame(200, 3);
	ASSERT_EQ(hw_test::send_frame(netdev(), out), 0);
	std::vector<bytes> wire = model->take_frames();
	ASSERT_EQ(wire.size(), 1u);
	EXPECT_EQ(wire[0], out);
	nimb::net_device_poll(netdev());
	EXPECT_EQ(netdev()->tx_stats.good, 1u);
	// Receive, untagged and tagged.
	ASSERT_EQ(nimb::vlan_device_create(netdev(), 5, 0), 0);
	nimb::net_device* vlan5 = nimb::vlan_device_find(netdev(), 5);
	ASSERT_NE(vlan5, nullptr);
	ASSERT_EQ(nimb::net_device_open(vlan5), 0);
	bytes plain = frame(300, 9);
	ASSERT_TRUE(model->receive_eth(1, plain));
	// The tagged frame must reach only the VLAN device, without its tag. The one for VLAN 7
	// reaches neither device and is counted as an error on the port itself.
	ASSERT_TRUE(model->receive_eth(1, frame(300, 11, 5)));
	ASSERT_TRUE(model->receive_eth(1, frame(300, 13, 7)));
	nimb::net_device_poll(netdev());
	std::vector<bytes> got = hw_test::take_received(netdev());
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], plain);
	std::vector<bytes> tagged = hw_test::take_received(vlan5);
	ASSERT_EQ(tagged.size(), 1u);
	EXPECT_EQ(tagged[0], frame(300, 11));
	EXPECT_EQ(hw_test::error_count(netdev()->rx_stats, nimb::make_error(nimb::POSIX_ENODEV, nimb::FILENO_vlan)), 1u)
		<< "tag 7 has no VLAN device";
	ASSERT_TRUE(model->port_event(1, false));
	nimb::net_device_poll(netdev());
	EXPECT_NE(netdev()->link_rc, 0);
	// Closing cancels the posted receives, reported untagged.
	nimb::vlan_device_destroy(vlan5);
	nimb::net_device_close(netdev());
	// Eight receives are still posted although three frames arrived, so the used buffers were
	// replaced before the close.
	EXPECT_EQ(hw_test::error_count(netdev()->rx_stats, nimb::make_error(nimb::POSIX_ECANCELED, nimb::FILENO_infiniband)),
		8u);
	EXPECT_FALSE(model->fw_running);
	EXPECT_TRUE(model->qps.empty() && model->cqs.empty());
}

const nimb::setting hostname_setting = { "hostname", "Host name", nullptr, 12, nullptr };

TEST_F(connectx_bench, each_ports_options_live_under_its_own_vpd_keyword) {
	ethernet_only(2);
	ASSERT_EQ(probe(), 0);
	// The second port is stored first, so storing the first port's options afterwards also shows
	// that it leaves the other field intact.
	ASSERT_EQ(nimb::settings_store(&cx->ports[1].nvo.settings, &hostname_setting, "port-two", 8), 0);
	ASSERT_EQ(nimb::settings_store(&cx->ports[0].nvo.settings, &hostname_setting, "port-one", 8), 0);
	// Walks the VPD by hand, so the check does not rely on the driver's own parser. A section
	// starts with 0x91 and a 16-bit little-endian length; each field in it has a two-letter
	// keyword, a length byte and its data, so the step is 3 plus that length. An empty string
	// means that the keyword was not found.
	auto field = [&](char second) {
		const uint8_t* v = model->fn->vpd;
		for (size_t i = 0; i + 3 < 0x8000; i++)
			if (v[i] == 0x91) {
				size_t len = v[i + 1] | v[i + 2] << 8;
				for (size_t k = i + 3; k < i + 3 + len;) {
					if (v[k] == 'V' && v[k + 1] == second)
						return std::string(reinterpret_cast<const char*>(v + k + 3), v[k + 2]);
					k += 3 + v[k + 2];
				}
			}
		return std::string();
	};
	EXPECT_NE(field('6').find("port-two"), std::string::npos);
	EXPECT_EQ(field('6').find("port-one"), std::string::npos);
	EXPECT_NE(field('5').find("port-one"), std::string::npos);
	// A fresh probe reads them back.
	remove();
	ASSERT_EQ(probe(), 0);
	char buf[16] = {};
	int len = nimb::settings_fetch_raw(&cx->ports[1].nvo.settings, &hostname_setting, buf, sizeof(buf));
	// The fetch may return an error in place of a length, so the result is tested before it
	// becomes a string size.
	EXPECT_EQ(std::string(buf, len > 0 ? static_cast<size_t>(len) : 0), "port-two");
}


// ---- the InfiniBand side on the firmware's port

// A SubnSet(PortInfo) through the adapter's agent: LID 2, SM LID 1, state.
void set_port_state(nimb::ib_port* port, uint8_t state) {
	// Offsets follow the management datagram format: the method at byte 3, the attribute number
	// 0x0015 at 16, and the port number in the last byte of the modifier at 23. The attribute's
	// data starts at 64. Every call sends the LIDs and the GID prefix again, so a state change
	// does not reset them.
	uint8_t mad[256] = {};
	mad[0] = 1;
	mad[1] = 0x01;
	mad[2] = 1;
	mad[3] = 0x02;
	mad[16] = 0x00;
	mad[17] = 0x15;
	mad[23] = 1;
	uint8_t* data = mad + 64;
	data[8] = 0xfe;
	data[9] = 0x80;
	data[17] = 2;
	data[19] = 1;
	data[32] = state;
	// ASSERT leaves only this helper, so a failed change shows in the caller through the state it
	// checks next.
	ASSERT_EQ(nimb::connectx_local_mad(port, mad), 0);
}

// A packet from LID 4 to LID 2 on a connection: LRH, BTH, extension,
// payload, pad, ICRC and VCRC.
bytes rc_packet(uint8_t opcode, uint32_t dqp, uint32_t psn, const bytes& ext, const bytes& payload) {
	// Unsigned negation gives the bytes missing to a multiple of four: 5 gives 3, 36 gives 0.
	size_t pad = -payload.size() & 3;
	// The length field counts four-byte words from the route header through the ICRC and leaves
	// out the 2-byte VCRC. A 36-byte SEND gives (8 + 12 + 36 + 4) / 4 = 15.
	size_t words = (8 + 12 + ext.size() + payload.size() + pad + 4) / 4;
	bytes p = { 0x00, 0x02, 0x00, 0x02, static_cast<uint8_t>(words >> 8), static_cast<uint8_t>(words), 0x00, 0x04 };
	bytes bth = { opcode, static_cast<uint8_t>(pad << 4), 0xff, 0xff, 0, static_cast<uint8_t>(dqp >> 16),
		static_cast<uint8_t>(dqp >> 8), static_cast<uint8_t>(dqp), 0, static_cast<uint8_t>(psn >> 16),
		static_cast<uint8_t>(psn >> 8), static_cast<uint8_t>(psn) };
	p.insert(p.end(), bth.begin(), bth.end());
	p.insert(p.end(), ext.begin(), ext.end());
	p.insert(p.end(), payload.begin(), payload.end());
	// The padding, 4 bytes of ICRC and 2 of VCRC, all zero.
	p.insert(p.end(), pad + 6, 0);
	return p;
}

TEST_F(connectx_bench, a_reliable_connection_sends_receives_and_takes_rdma_with_the_region_key) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::ib_port_open(ibdev()), 0);
	// The port goes through Armed (3) to Active (4), since a port in Init cannot be made Active
	// directly.
	set_port_state(ibdev(), 3);
	set_port_state(ibdev(), 4);
	nimb::ib_eq_poll(ibdev());
	EXPECT_EQ(ibdev()->port_state, 4u) << "the agent's change reached the driver as an event";
	EXPECT_EQ(ibdev()->lid, 2u);
	nimb::ib_cqueue* cq = nullptr;
	ASSERT_EQ(nimb::ib_cq_create(ibdev(), 8, &recording, &cq), 0);
	nimb::ib_qpair* qp = nullptr;
	ASSERT_EQ(nimb::ib_qp_create(ibdev(), nimb::IB_QPT_RC, 4, cq, 4, cq, &allocating, "rc", &qp), 0);
	// The peer's address and both sequence numbers have to be set before the modify call, which
	// connects the queue pair with them. The first packet out must then carry 0x10 and the first
	// one in 0x20.
	qp->av.lid = 4;
	qp->av.qpn = 0x60;
	qp->send.psn = 0x10;
	qp->recv.psn = 0x20;
	ASSERT_EQ(nimb::ib_qp_modify(ibdev(), qp), 0);
	auto qpn = static_cast<uint32_t>(qp->qpn);
	ASSERT_TRUE(model->ib(1).rc_connected(qpn));
	(void)model->ib(1).take_sent();
	// Out: one SEND Only to the peer.
	nimb::io_buffer* iobuf = nimb::io_buffer_alloc(64);
	std::memset(nimb::io_buffer_put(iobuf, 48), 0x33, 48);
	ASSERT_EQ(nimb::ib_qp_post_send(ibdev(), qp, nullptr, iobuf), 0);
	std::vector<bytes> wire = model->ib(1).take_sent();
	ASSERT_EQ(wire.size(), 1u);
	EXPECT_EQ(wire[0][2] << 8 | wire[0][3], 4) << "to the peer's LID";
	EXPECT_EQ(wire[0][8], 0x04) << "SEND Only";
	EXPECT_EQ(be_at(wire[0].data(), 12) & 0xffffff, 0x60u);
	EXPECT_EQ(be_at(wire[0].data(), 16) & 0xffffff, 0x10u);
	// In: a SEND, and an RDMA WRITE into host memory with the region's key.
	nimb::ib_qp_replenish_recv(ibdev(), qp);
	// The length is 62 bytes: 8 and 12 of headers, 36 of payload and 6 of CRCs. The temporary
	// packet lives until the call has returned.
	model->ib(1).receive(rc_packet(0x04, qpn, 0x20, {}, bytes(36, 0x44)).data(), 8 + 12 + 36 + 6);
	void* target = nimb::malloc(64);
	std::memset(target, 0, 64);
	auto va = reinterpret_cast<uint64_t>(target);
	// The extended header of an RDMA WRITE: eight bytes of address, four of key (0x277, the
	// region's key) and four of length, all big-endian.
	bytes reth(16);
	for (int i = 0; i < 8; i++)
		reth[i] = static_cast<uint8_t>(va >> (56 - 8 * i));
	reth[10] = 0x02;
	reth[11] = 0x77;
	reth[15] = 16;
	bytes write = rc_packet(0x0a, qpn, 0x21, reth, bytes(16, 0x55));
	model->ib(1).receive(write.data(), write.size());
	record() = recorded{};
	nimb::ib_cq_poll(ibdev(), cq);
	EXPECT_EQ(record().sends, 1u);
	// One receive for two packets: the RDMA WRITE goes straight to memory and makes no completion.
	// Byte 15 is the last one written, and byte 16 shows that the write stopped there.
	EXPECT_EQ(record().receives, 1u);
	EXPECT_EQ(record().len, 36u);
	EXPECT_EQ(static_cast<uint8_t*>(target)[15], 0x55);
	EXPECT_EQ(static_cast<uint8_t*>(target)[16], 0x00);
	nimb::free(target);
	nimb::ib_qp_destroy(ibdev(), qp);
	EXPECT_FALSE(model->ib(1).rc_connected(qpn));
	nimb::ib_cq_destroy(ibdev(), cq);
}


TEST_F(connectx_bench, a_port_held_open_past_remove_reaches_nothing_and_leaks_nothing) {
	ASSERT_EQ(probe(), 0);
	nimb::ib_port* port = ibdev();
	ASSERT_EQ(nimb::ib_port_open(port), 0);
	nimb::ib_cqueue* cq = nullptr;
	ASSERT_EQ(nimb::ib_cq_create(port, 8, &recording, &cq), 0);
	nimb::ib_qpair* qp = nullptr;
	ASSERT_EQ(nimb::ib_qp_create(port, nimb::IB_QPT_RC, 4, cq, 4, cq, &allocating, "held", &qp), 0);
	nimb::ib_qp_replenish_recv(port, qp);
	// Keeps the port's memory alive through the removal, so that the calls below still have a
	// valid port to work on.
	nimb::ref_get(port);
	// Called directly, because the fixture's remove() would close the port first. Clearing cx
	// afterwards stops TearDown from removing the driver again.
	nimb::connectx_remove(&pci);
	cx = nullptr;
	EXPECT_FALSE(model->fw_running) << "the adapter stopped at remove";
	size_t from = mark();
	// The holder lets go afterwards.
	nimb::io_buffer* iobuf = nimb::io_buffer_alloc(16);
	// The refusal names the connectx driver, and the buffer stays with the caller to be freed.
	EXPECT_EQ(nimb::ib_qp_post_send(port, qp, nullptr, iobuf), nimb::make_error(nimb::POSIX_ENODEV, nimb::FILENO_connectx));
	nimb::io_buffer_free(iobuf);
	nimb::ib_eq_poll(port);
	// These calls still free the memory of the queues and posted buffers, but must do so without
	// talking to the adapter. The reference is dropped last, since each call before it uses the
	// port.
	nimb::ib_qp_destroy(port, qp);
	nimb::ib_cq_destroy(port, cq);
	nimb::ib_port_close(port);
	nimb::ref_put(port);
	EXPECT_EQ(mark(), from) << "no command after remove";
}

} // namespace
