// The bnxt driver against the simulated function: the id table, the step
// lists of both chip generations on physical and virtual functions, the
// firmware channel (short form, matching of answers, lengths, time-outs on
// the virtual clock), the link set-up from NVM, the VLAN rules, frames
// both ways across ring laps and reopens, link events, split receive
// completions, hostile write-backs, and close keeping what the firmware
// still holds.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "drivers/net/bnxt/bnxt.h"
#include "drivers/net/bnxt/bnxt_model.h"
#include "harness/hw_fixture.h"
#include "net/netdevice.h"

namespace {

using hw_test::bnxt_model;
using hw_test::bnxt_reply;
using hw_test::bytes;
using types = std::vector<uint16_t>;

// Equal to the default `mac` of the model. The driver is expected to read this address during the
// probe, and frame_in and frame_out build both directions around it, so a change here needs the
// same change in bnxt_model.
const uint8_t OUR_MAC[6] = { 0x00, 0x10, 0x18, 0x0b, 0x0c, 0x0d };
const uint8_t PEER_MAC[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x09 };

// An expected code holds the source file and a number within it as well as the POSIX code. A
// refusal by the ring code (ring_err) therefore never passes for one by the channel or set-up
// code, even when both are EINVAL.
constexpr int err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_bnxt, uniq); }
constexpr int ring_err(uint32_t posix, uint32_t uniq = 0) {
	return nimb::make_error(posix, nimb::FILENO_bnxt_ring, uniq);
}

// A frame to us from the peer, `length` bytes counting up from `seed`.
bytes frame_in(size_t length, uint8_t seed) {
	// frame_to sets the destination only. The source at bytes 6 to 11 has to be overwritten,
	// because the driver looks at it: a frame that comes back with our own source address can be
	// dropped as loopback.
	bytes f = hw_test::frame_to(OUR_MAC, length, seed);
	std::copy(PEER_MAC, PEER_MAC + 6, f.begin() + 6);
	return f;
}

// The reverse direction of frame_in. Handing its result to the model's receive makes a looped-back
// frame, as the loopback test does.
bytes frame_out(size_t length, uint8_t seed) {
	bytes f = hw_test::frame_to(PEER_MAC, length, seed);
	std::copy(OUR_MAC, OUR_MAC + 6, f.begin() + 6);
	return f;
}

// Inserts the four VLAN bytes after the two addresses, so the old type field moves from offset 12
// to 16 and the frame grows by 4. Tag 100 gives 81 00 00 64 and tag 0x123 gives 81 00 01 23.
bytes tagged(bytes f, uint16_t tag) {
	const uint8_t t[4] = { 0x81, 0x00, static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag) };
	f.insert(f.begin() + 12, t, t + 4);
	return f;
}

// The form in which a short frame is expected on the wire: zeros up to 60 bytes, the Ethernet
// minimum without the checksum. Longer frames pass unchanged.
bytes padded(bytes f) {
	if (f.size() < 60)
		f.resize(60, 0);
	return f;
}

// The fixture behind all the tests that need a device. A test calls probe, which builds the model
// and attaches the driver, then drives the network device on one side and the model on the other.
// What the driver did is read back from the model's records or straight from the adapter
// structure.
class bnxt_bench : public hw_test::nic_bench<bnxt_model> {
protected:
	// The order matters: removing the adapter still sends requests, so the model has to be alive
	// then, and its counters are final only afterwards. Tests that removed the adapter themselves
	// or whose probe failed pass through here too, and a test that never probed has no model.
	void TearDown() override {
		remove_adapter(nimb::bnxt_remove);
		if (model) {
			EXPECT_EQ(model->protocol_errors, 0u) << "the driver broke the channel's rules";
			EXPECT_FALSE(model->registered) << "the function was left registered";
		}
		release_model("the adapter");
		hw_fixture::TearDown();
	}
	// `setup` runs once the model exists but before the driver sends its first request, so even
	// the answer to request 0x0000 can be scripted. `device` is the PCI id and `chip` decides the
	// generation; they differ on virtual functions, for example 0x1806 on chip 0x1750.
	template <typename Setup> int probe(Setup setup, uint16_t device = 0x16d7, uint16_t chip = 0x16d7) {
		model = std::make_unique<bnxt_model>(device, chip);
		setup();
		return probe_pci(nimb::PCI_BUSDEVFN(0, 0, 10, 0), nimb::bnxt_probe, true, false);
	}
	int probe() {
		return probe([] {});
	}
	int probe_device(uint16_t device, uint16_t chip) {
		return probe([] {}, device, chip);
	}
	// Usable only between a successful probe and the removal; after a failed probe `netdev` is
	// null.
	nimb::bnxt_adapter* adapter() { return static_cast<nimb::bnxt_adapter*>(netdev->priv); }
	void poll() { nimb::net_device_poll(netdev); }
	// A type that was never sent makes `at` throw, which fails the test. The reference is to the
	// model's own record, so fetch it again after a step that may send the same type.
	const std::vector<uint8_t>& last(uint16_t type) { return model->last.at(type); }
	// Request fields are little-endian: bytes 38 01 read as 0x0138. The offset is not checked
	// against the length of the request.
	static uint16_t at16(const std::vector<uint8_t>& b, size_t at) {
		return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
	}
	static uint32_t at32(const std::vector<uint8_t>& b, size_t at) {
		// The low half comes first, so 38 01 08 00 reads as 0x80138. The upper half is made
		// unsigned before the shift, since shifting it as an int could reach the sign bit.
		return at16(b, at) | static_cast<uint32_t>(at16(b, at + 2)) << 16;
	}
	// Sends and receives `count` frames in turn, with one poll for each pair that takes both the
	// transmit and the receive completion. A failed ASSERT leaves only this helper, and the
	// calling test runs on.
	void exchange(unsigned int count, uint8_t seed) {
		for (unsigned int i = 0; i < count; i++) {
			// Lengths sweep from 60 to 1514 bytes: i = 1 gives 157, and the largest remainder,
			// 1454, gives 1514.
			bytes out = frame_out(60 + (i * 97) % 1455, static_cast<uint8_t>(seed + i));
			ASSERT_EQ(send(out), 0);
			ASSERT_EQ(last_sent(), out);
			// Every fifth frame has the full 1514 bytes and the others stay below 1460. The fill
			// differs by one from the frame just sent, so returning the wrong buffer shows up in
			// the comparison.
			bytes in = frame_in(i % 5 == 0 ? 1514 : 60 + (i * 31) % 1400, static_cast<uint8_t>(seed + i + 1));
			ASSERT_TRUE(model->receive(in));
			poll();
			auto got = take_received();
			ASSERT_EQ(got.size(), 1u);
			ASSERT_EQ(got[0], in);
		}
	}
	// The frame the adapter sent last (none: a failure).
	bytes last_sent() {
		// An EXPECT, because ASSERT can only be used in functions returning void. The empty result
		// then fails the caller's comparison as well.
		EXPECT_FALSE(model->sent.empty()) << "nothing sent";
		return model->sent.empty() ? bytes{} : model->sent.back();
	}
	// The requests taken after the first `from`. Callers note the size of the list before a step
	// and so get just the requests of that step, in order.
	types since(size_t from) const { return types(model->requests.begin() + static_cast<long>(from), model->requests.end()); }
};

TEST(bnxt_ids, table_is_the_documented_one) {
	const uint16_t devices[] = { 0x16C0, 0x16C1, 0x16C8, 0x16C9, 0x16CA, 0x16CC, 0x16CD, 0x16CE, 0x16CF, 0x16D0,
		0x16D1, 0x16D2, 0x16D4, 0x16D5, 0x16D6, 0x16D7, 0x16D8, 0x16D9, 0x16DA, 0x16DB, 0x16DC, 0x16DE, 0x16DF,
		0x16E0, 0x16E2, 0x16E3, 0x16E4, 0x16E7, 0x16E8, 0x16E9, 0x16EA, 0x16EB, 0x16EC, 0x16ED, 0x16EE, 0x16EF,
		0x16F0, 0x16F1, 0x1604, 0x1605, 0x1606, 0x1609, 0x1614, 0xD802, 0xD804, 0x1750, 0x1802, 0x1805, 0x1751,
		0x1801, 0x1804, 0x1752, 0x1800, 0x1803, 0x1806, 0x1807, 0x1808, 0x1809 };
	// Matched to `devices` by position: entry i names device i, so both arrays must be changed
	// together.
	const char* names[] = { "14e4-16C0", "14e4-16C1", "14e4-16C8", "14e4-16C9", "14e4-16CA", "14e4-16CC",
		"14e4-16CD", "14e4-16CE", "14e4-16CF", "14e4-16D0", "14e4-16D1", "14e4-16D2", "14e4-16D4", "14e4-16D5",
		"14e4-16D6", "14e4-16D7", "14e4-16D8", "14e4-16D9", "14e4-16DA", "14e4-16DB", "14e4-16DC", "14e4-16DE",
		"14e4-16DF", "14e4-16E0", "14e4-16E2", "14e4-16E3", "14e4-16E4", "14e4-16E7", "14e4-16E8", "14e4-16E9",
		"14e4-16EA", "14e4-16EB", "14e4-16EC", "14e4-16ED", "14e4-16EE", "14e4-16EF", "14e4-16F0", "14e4-16F1",
		"14e4-1604", "14e4-1605", "14e4-1606", "14e4-1609", "14e4-1614", "14e4-D802", "14e4-D804", "14e4-1750",
		"14e4-1802", "14e4-1805", "14e4-1751", "14e4-1801", "14e4-1804", "14e4-1752", "14e4-1800", "14e4-1803",
		"14e4-1806", "14e4-1807", "14e4-1808", "14e4-1809" };
	// The ids of virtual functions. They are expected to carry 0x40 in the table, the others 0;
	// for example 0x16C1 carries 0x40 and 0x16C0 does not.
	const uint16_t vfs[] = { 0x16C1, 0x16DC, 0x1806, 0x1807, 0x1808, 0x1809 };
	static_assert(sizeof(devices) / sizeof(devices[0]) == 58);
	std::vector<hw_test::documented_id> documented;
	for (size_t i = 0; i < 58; i++) {
		bool vf = std::find(std::begin(vfs), std::end(vfs), devices[i]) != std::end(vfs);
		documented.push_back({ 0x14e4, devices[i], names[i], vf ? 0x40u : 0u });
	}
	hw_test::expect_pci_ids(nimb::bnxt_probe, documented);
}

// One chip generation on one kind of function, with the request types expected from probe, open
// and close. The lists are compared whole, so an extra, missing or reordered request fails.
struct generation_case {
	const char* name;
	uint16_t device, chip;
	types probe, open, close;
};

class bnxt_generations : public bnxt_bench, public ::testing::WithParamInterface<generation_case> {};

// Runs open, traffic and close twice on one probe. The second round shows that close left nothing
// behind that changes the next open and that ring positions start afresh.
TEST_P(bnxt_generations, step_lists_run_in_order_and_frames_pass_across_laps_and_a_reopen) {
	const generation_case& c = GetParam();
	ASSERT_EQ(probe([&] { model->link_up = true; }, c.device, c.chip), 0);
	EXPECT_EQ(model->requests, c.probe);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, OUR_MAC, 6), 0);
	EXPECT_TRUE(model->registered);
	// The probe registers the function but creates no rings; those belong to open.
	EXPECT_TRUE(model->rings.empty());
	EXPECT_EQ(adapter()->newer, c.chip == 0x1750);
	for (int round = 0; round < 2; round++) {
		size_t from = model->requests.size();
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		EXPECT_EQ(since(from), c.open);
		EXPECT_EQ(model->rx_mask, 0x0eu);
		EXPECT_TRUE(nimb::netdev_link_ok(netdev));
		// Three completion entries a frame pair: several laps of the
		// completion ring, with its valid bit flipping each time.
		exchange(50, static_cast<uint8_t>(round));
		// The statistics outlive a close: 50 after the first round, 100 after the second.
		EXPECT_EQ(netdev->tx_stats.good, 50u * (round + 1));
		EXPECT_EQ(netdev->rx_stats.bad, 0u);
		from = model->requests.size();
		nimb::net_device_close(netdev);
		EXPECT_EQ(since(from), c.close);
		EXPECT_TRUE(model->rings.empty());
		EXPECT_TRUE(model->vnics.empty() && model->filters.empty() && model->stats.empty());
		// The whole state is compared, not one bit: after close just the registration may remain,
		// with no ring or other object still marked as held.
		EXPECT_EQ(adapter()->state, nimb::BNXT_REGISTERED);
	}
}

// Compared with the full request log, so this starts at the very first request. The two 0xfff1 are
// the NVM reads for the VLAN. With the link already up, no link configuration (0x0020) follows the
// last query.
const types OLDER_PF_PROBE = { 0x0000, 0x0011, 0x001d, 0x0015, 0x0190, 0x0016, 0xfff1, 0xfff1, 0x0021, 0x0017, 0x0027 };
// Three rings are allocated with 0x0050, and OLDER_CLOSE has three matching frees with 0x0051. The
// newer lists have four of each.
const types OLDER_OPEN = { 0x00b0, 0x0050, 0x0050, 0x0050, 0x0060, 0x0040, 0x0017, 0x0042, 0x0090, 0x0027, 0x0093 };
const types OLDER_CLOSE = { 0x0091, 0x0093, 0x0042, 0x0041, 0x0061, 0x0051, 0x0051, 0x00b1, 0x0051 };
const types NEWER_OPEN = { 0x00b0, 0x0030, 0x0050, 0x0050, 0x0050, 0x0050, 0x0040, 0x0017, 0x0042, 0x0090, 0x0027, 0x0093 };
const types NEWER_CLOSE = { 0x0091, 0x0093, 0x0042, 0x0041, 0x0051, 0x0051, 0x00b1, 0x0051, 0x0051 };

// Virtual functions leave out 0x0015, the NVM reads, 0x0021 and 0x0017 in the probe, and send
// 0x000f in open where physical ones send 0x0017. Newer chips put 0x0193 and 0x0194 before 0x0190.
// Close depends on the generation only.
INSTANTIATE_TEST_SUITE_P(table, bnxt_generations,
	::testing::Values(generation_case{ "older_pf", 0x16d7, 0x16d7, OLDER_PF_PROBE, OLDER_OPEN, OLDER_CLOSE },
		generation_case{ "newer_pf", 0x1750, 0x1750,
			{ 0x0000, 0x0011, 0x001d, 0x0015, 0x0193, 0x0194, 0x0190, 0x0016, 0xfff1, 0xfff1, 0x0021, 0x0017,
				0x0027 },
			NEWER_OPEN, NEWER_CLOSE },
		generation_case{ "older_vf", 0x16c1, 0x16d7, { 0x0000, 0x0011, 0x001d, 0x0190, 0x0016, 0x0027 },
			{ 0x00b0, 0x0050, 0x0050, 0x0050, 0x0060, 0x0040, 0x000f, 0x0042, 0x0090, 0x0027, 0x0093 },
			OLDER_CLOSE },
		generation_case{ "newer_vf", 0x1806, 0x1750,
			{ 0x0000, 0x0011, 0x001d, 0x0193, 0x0194, 0x0190, 0x0016, 0x0027 },
			{ 0x00b0, 0x0030, 0x0050, 0x0050, 0x0050, 0x0050, 0x0040, 0x000f, 0x0042, 0x0090, 0x0027, 0x0093 },
			NEWER_CLOSE }),
	[](const ::testing::TestParamInfo<generation_case>& info) { return info.param.name; });

TEST_F(bnxt_bench, requests_carry_the_fields_of_each_generation) {
	ASSERT_EQ(probe_device(0x1750, 0x1750), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	const auto& version = last(0x0000);
	EXPECT_EQ(version[16], 1);
	EXPECT_EQ(version[17], 10);
	EXPECT_EQ(last(0x0011)[22], 1);
	const auto& reg = last(0x001d);
	EXPECT_EQ(at32(reg, 20), 0x13u);
	EXPECT_EQ(at16(reg, 24), 1u);
	EXPECT_EQ(reg[72] & 1, 1);
	EXPECT_EQ(at32(reg, 104), 1u);
	// Resources 0, 1, 5, 0 and 9 at bytes 18, 22, 26, 38, 42 ask for 0, 1,
	// 1, 0, 1.
	const uint16_t counts[5] = { 0, 1, 1, 0, 1 };
	// The driver takes at most one of each resource: the 5 and the 9 on offer become 1, and a
	// resource offered as 0 stays 0.
	EXPECT_EQ(std::memcmp(adapter()->counts, counts, sizeof(counts)), 0);
	const auto& cfg = last(0x0017);	// the event ring's, sent last
	EXPECT_EQ(at32(cfg, 24), 0x4000u);
	// On this generation the event ring is the notification queue, so its id goes into the request
	// and not that of the completion ring.
	EXPECT_EQ(at16(cfg, 80), adapter()->nq_id);
	const auto& vnic = last(0x0042);
	EXPECT_EQ(at32(vnic, 20), 0x70u);
	EXPECT_EQ(at16(vnic, 34), 1536u);
	// Here the request names the receive and completion rings by their ids, so both must have been
	// allocated before it is sent.
	EXPECT_EQ(at16(vnic, 36), adapter()->rx_id);
	EXPECT_EQ(at16(vnic, 38), adapter()->cq_id);
	const auto& filter = last(0x0090);
	EXPECT_EQ(at32(filter, 16), 1u);
	EXPECT_EQ(at32(filter, 20), 0x8003u);
	EXPECT_EQ(std::memcmp(filter.data() + 24, OUR_MAC, 6), 0);
	EXPECT_EQ(std::memcmp(filter.data() + 48, OUR_MAC, 6), 0);
	EXPECT_EQ(at16(filter, 72), model->port);
	EXPECT_EQ(at16(filter, 78), adapter()->vnic_id);
	// The receive ring, allocated last of the rings.
	const auto& rx = last(0x0050);
	// Type 2 confirms that the last allocation was the receive ring. It has to follow the
	// completion ring, whose id it carries at byte 46.
	EXPECT_EQ(rx[20], 2);
	EXPECT_EQ(at32(rx, 16), 0x100u);
	EXPECT_EQ(at16(rx, 48), model->queue_id);
	EXPECT_EQ(at16(rx, 50), 1536u);
	EXPECT_EQ(at16(rx, 46), adapter()->cq_id);
	EXPECT_EQ(adapter()->nvm_index, 2u);
}

TEST_F(bnxt_bench, function_configuration_asks_for_the_counts_the_resources_allow) {
	ASSERT_EQ(probe(), 0);
	// Read before any open: open sends a 0x0017 of its own, which would replace this one in the
	// model's record.
	const auto& cfg = last(0x0017);
	EXPECT_EQ(at32(cfg, 24), 0x80138u);
	const uint16_t want[5] = { 0, 1, 1, 0, 1 };
	// Byte offsets of the five counts, in the order of `want`. Counts of 0 are checked too, so a
	// driver asking for more than is on offer fails here.
	const size_t at[5] = { 34, 36, 38, 44, 46 };
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(at16(cfg, at[i]), want[i]) << at[i];
}

TEST_F(bnxt_bench, newer_chips_add_their_enables_to_the_function_configuration) {
	ASSERT_EQ(probe_device(0x1750, 0x1750), 0);
	const auto& cfg = last(0x0017);
	// Added to the older enables, not in their place: together they make 0x2a01b8.
	EXPECT_EQ(at32(cfg, 24), 0x80138u | 0x220080u);
	EXPECT_EQ(at16(cfg, 18), 1u);
	EXPECT_EQ(at16(cfg, 42), 1u);
}

TEST_F(bnxt_bench, failed_resource_capabilities_leave_the_enables_empty) {
	// A short answer is a failure, and that failure is ignored.
	ASSERT_EQ(probe([&] { model->script[0x0190] = { bnxt_reply::SHORT, 16 }; }), 0);
	// The probe goes on without the capabilities: the flag stays clear and the configuration is
	// still sent, but with no enables and no counts. The same short answer to 0x0015 makes the
	// probe fail.
	EXPECT_FALSE(adapter()->caps & nimb::BNXT_RESOURCES_KNOWN);
	const auto& cfg = last(0x0017);
	EXPECT_EQ(at32(cfg, 24), 0u);
	EXPECT_EQ(at16(cfg, 34), 0u);
}

// The limits the firmware reports and the request types expected in short form, in the order sent.
struct short_case {
	const char* name;
	uint8_t major;
	uint16_t max_request;
	types short_forms;
};

class bnxt_short_form : public bnxt_bench, public ::testing::WithParamInterface<short_case> {};

TEST_P(bnxt_short_form, long_requests_go_in_short_form_a_tenth_of_a_second_later) {
	const short_case& c = GetParam();
	ASSERT_EQ(probe([&] {
		model->major = c.major;
		model->max_request = c.max_request;
	}, 0x1750, 0x1750), 0);
	// Checked before the open, which sends 0x0017 again and could add to the list.
	EXPECT_EQ(model->short_forms, c.short_forms);
	auto& r = model->requests;
	size_t i = static_cast<size_t>(std::find(r.begin(), r.end(), 0x0193) - r.begin());
	ASSERT_LT(i, r.size());
	// The time since the request before it, as both lists share their index. 0x0193 is never the
	// first request, so i - 1 exists. A tick clock of 1.024 per millisecond turns the 100 ms wait
	// into 102.4; a request sent directly follows within a tick or so.
	uint64_t gap = model->request_ticks[i] - model->request_ticks[i - 1];
	if (!c.short_forms.empty())
		EXPECT_NEAR(static_cast<double>(gap), 102.4, 2.0);
	else
		EXPECT_LT(gap, 2u);
	// The shorter requests of open and close go directly (the model counts
	// any that break the rule).
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// A request in the wrong form shows only in the model's protocol_errors, which TearDown
	// compares with 0.
	nimb::net_device_close(netdev);
}

// The reported limit counts only from major version 1 on: major 0 with 512 still sends 0x0193 in
// short form, while major 1 with 512 sends it directly.
INSTANTIATE_TEST_SUITE_P(table, bnxt_short_form,
	::testing::Values(short_case{ "default_128", 1, 128, { 0x0193 } }, short_case{ "firmware_allows_512", 1, 512, {} },
		short_case{ "major_0_keeps_128", 0, 512, { 0x0193 } },
		short_case{ "firmware_allows_64", 1, 64, { 0x001d, 0x0193, 0x0017 } }),
	[](const ::testing::TestParamInfo<short_case>& info) { return info.param.name; });

struct answer_case {
	const char* name;
	uint16_t type;
	bnxt_reply reply;
	int rc;
	// Virtual milliseconds the request waits (0: no check).
	unsigned int waited_ms;
};

class bnxt_answers : public bnxt_bench, public ::testing::WithParamInterface<answer_case> {};

// The scripted reply is used once, so the clean-up requests after the failure are answered
// normally and the function can be unregistered.
TEST_P(bnxt_answers, probe_fails_with_the_request_s_error_and_gives_everything_back) {
	const answer_case& c = GetParam();
	EXPECT_EQ(probe([&] { model->script[c.type] = c.reply; }), c.rc);
	EXPECT_EQ(netdev, nullptr);
	// Registered functions are unregistered again.
	EXPECT_FALSE(model->registered);
	if (c.waited_ms) {
		auto& r = model->requests;
		// Finds the last request of the type, not the first: when the second NVM read is the one
		// left hanging, the wait has to be measured from that read.
		size_t i = static_cast<size_t>(std::find_end(r.begin(), r.end(), &c.type, &c.type + 1) - r.begin());
		ASSERT_LT(i, r.size());
		double waited = static_cast<double>(nimb::timer_ticks() - model->request_ticks[i]);
		// In ticks: 500 ms are 512, accepted within 7, and 2000 ms are 2048, accepted within 22.
		// The margin leaves room for the polling steps and for the clean-up after the time-out.
		EXPECT_NEAR(waited, c.waited_ms * 1.024, 2.0 + c.waited_ms * 0.01);
	}
}

// Answers that cannot be matched to the request, or that never become complete, count as no answer
// and end in a time-out. A matched answer fails at once: EPROTO when too short for its fields, EIO
// when it carries an error. The third value of a reply lets that many requests of the type pass
// first.
INSTANTIATE_TEST_SUITE_P(table, bnxt_answers,
	::testing::Values(
		// Before the version answer the time-out is 500 ms.
		answer_case{ "version_silent", 0x0000, { bnxt_reply::SILENT }, err(nimb::POSIX_ETIMEDOUT, 1), 500 },
		answer_case{ "version_stale", 0x0000, { bnxt_reply::STALE }, err(nimb::POSIX_ETIMEDOUT, 1), 500 },
		answer_case{ "version_wrong_type", 0x0000, { bnxt_reply::WRONG_TYPE }, err(nimb::POSIX_ETIMEDOUT, 1), 500 },
		answer_case{ "version_overlong", 0x0000, { bnxt_reply::OVERLONG }, err(nimb::POSIX_ETIMEDOUT, 1), 500 },
		answer_case{ "version_short", 0x0000, { bnxt_reply::SHORT, 64 }, err(nimb::POSIX_EPROTO, 1), 0 },
		answer_case{ "version_error", 0x0000, { bnxt_reply::ERROR, 2 }, err(nimb::POSIX_EIO, 1), 0 },
		// Then the firmware's 20 ms, six times for the reset, a hundred
		// times for NVM variables.
		answer_case{ "reset_silent", 0x0011, { bnxt_reply::SILENT }, err(nimb::POSIX_ETIMEDOUT, 1), 120 },
		answer_case{ "register_stale", 0x001d, { bnxt_reply::STALE }, err(nimb::POSIX_ETIMEDOUT, 1), 20 },
		answer_case{ "caps_short", 0x0015, { bnxt_reply::SHORT, 16 }, err(nimb::POSIX_EPROTO, 2), 0 },
		answer_case{ "query_error", 0x0016, { bnxt_reply::ERROR, 3 }, err(nimb::POSIX_EIO, 1), 0 },
		answer_case{ "nvm_silent", 0xfff1, { bnxt_reply::SILENT }, err(nimb::POSIX_ETIMEDOUT, 1), 2000 },
		answer_case{ "second_nvm_error", 0xfff1, { bnxt_reply::ERROR, 2, 1 }, err(nimb::POSIX_EIO, 1), 0 },
		// The first read's answer had the same length: its valid byte
		// must not complete the second's header.
		answer_case{ "second_nvm_header_only", 0xfff1, { bnxt_reply::HEADER_ONLY, 0, 1 }, err(nimb::POSIX_ETIMEDOUT, 1),
			2000 },
		answer_case{ "phy_query_error", 0x0027, { bnxt_reply::ERROR, 2 }, err(nimb::POSIX_EIO, 1), 0 }),
	[](const ::testing::TestParamInfo<answer_case>& info) { return info.param.name; });

struct mac_case {
	const char* name;
	uint8_t mac[6];
};

class bnxt_macs : public bnxt_bench, public ::testing::WithParamInterface<mac_case> {};

// An address is refused when the lowest bit of its first byte is set, which marks a group (0x01 in
// the first row), or when it is all zeros. TearDown also checks that this failure leaves nothing
// registered.
TEST_P(bnxt_macs, invalid_address_fails_the_probe) {
	EXPECT_EQ(probe([&] { std::memcpy(model->mac, GetParam().mac, 6); }), err(nimb::POSIX_EINVAL, 1));
}

INSTANTIATE_TEST_SUITE_P(table, bnxt_macs,
	::testing::Values(mac_case{ "group", { 0x01, 0x10, 0x18, 0, 0, 1 } }, mac_case{ "zero", { 0, 0, 0, 0, 0, 0 } }),
	[](const ::testing::TestParamInfo<mac_case>& info) { return info.param.name; });

// `selector` is the value stored in NVM. `forced` is the speed expected in the request in units of
// 100 Mbit/s, so 10 is 1G; 0 means that the link is negotiated.
struct speed_case {
	const char* name;
	uint32_t selector;
	uint32_t flags;
	uint16_t forced;
};

class bnxt_link_config : public bnxt_bench, public ::testing::WithParamInterface<speed_case> {};

TEST_P(bnxt_link_config, nvm_speed_selector_forces_a_speed_or_negotiates) {
	const speed_case& c = GetParam();
	ASSERT_EQ(probe([&] {
		// Needed for the test: with the link already up, the probe stops after its first query and
		// sends no configuration.
		model->link_up = false;
		// The link options are stored under index 1, the port, whereas the VLAN options in the
		// later tests use 2, the function's NVM index.
		model->nvm[{ 0xcb, 1 }] = c.selector;
		model->nvm[{ 0xcd, 1 }] = 0xf;
		model->nvm[{ 0xd2, 1 }] = 0x3;
		model->nvm[{ 0xd5, 1 }] = 1;
	}), 0);
	const auto& phy = last(0x0020);
	EXPECT_EQ(at32(phy, 16), c.flags);
	EXPECT_EQ(at16(phy, 24), 1u);
	if (c.forced) {
		// A forced speed goes without enables; negotiation sets 0x17 and offers the speeds the
		// model reports as supported, 0x1ff.
		EXPECT_EQ(at32(phy, 20), 0u);
		EXPECT_EQ(at16(phy, 26), c.forced);
	} else {
		EXPECT_EQ(at32(phy, 20), 0x17u);
		EXPECT_EQ(phy[28], 4);
		EXPECT_EQ(phy[29], 2);
		EXPECT_EQ(phy[30], 3);
		EXPECT_EQ(at16(phy, 34), 0x1ffu);
	}
	// The four options are packed into one word: the selector lowest, then from bits 7, 16 and 25.
	// With selector 1 the word is 0x2030781.
	EXPECT_EQ(adapter()->nvm_link, c.selector | 0xfu << 7 | 0x3u << 16 | 1u << 25);
	// Four NVM reads at the port index, then the configuration and a query.
	types tail(model->requests.end() - 7, model->requests.end());
	// The first query finds the link down and starts the set-up; the last one reads the state
	// after the configuration.
	EXPECT_EQ(tail, (types{ 0x0027, 0xfff1, 0xfff1, 0xfff1, 0xfff1, 0x0020, 0x0027 }));
	EXPECT_EQ(at16(last(0xfff1), 30), 1u);
}

INSTANTIATE_TEST_SUITE_P(table, bnxt_link_config,
	::testing::Values(speed_case{ "selector_1_forces_1g", 1, 5, 10 }, speed_case{ "selector_2_forces_10g", 2, 5, 100 },
		speed_case{ "selector_6_forces_100g", 6, 5, 1000 }, speed_case{ "selector_7_forces_200g", 7, 5, 2000 },
		speed_case{ "selector_14_negotiates", 14, 1, 0 }, speed_case{ "selector_9_negotiates", 9, 1, 0 },
		speed_case{ "selector_0_negotiates", 0, 1, 0 }),
	[](const ::testing::TestParamInfo<speed_case>& info) { return info.param.name; });

TEST_F(bnxt_bench, link_managed_elsewhere_is_left_alone) {
	ASSERT_EQ(probe([&] {
		model->link_up = false;
		model->link_elsewhere = true;
	}), 0);
	// The query is the end of the probe: neither the NVM link options nor the configuration
	// follow, although the link is down.
	EXPECT_EQ(model->requests.back(), 0x0027);
	EXPECT_EQ(model->last.count(0x0020), 0u);
}

TEST_F(bnxt_bench, open_waits_a_second_for_the_link_and_events_follow_it) {
	ASSERT_EQ(probe([&] { model->link_up = false; }), 0);
	uint64_t start = ticks();
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// 1000 ms are 1024 ticks. A missing link does not fail the open; it only uses up the whole
	// wait.
	EXPECT_NEAR(static_cast<double>(ticks() - start), 1024.0, 16.0);
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	model->set_link(true);
	poll();
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	model->set_link(false);
	poll();
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	nimb::net_device_close(netdev);
	// The link shows on the third query of the open: two waits of 100 ms.
	model->link_up = true;
	// The model counts its PHY queries from the start, so those already made have to be added.
	// With 2 on top, the first two queries of this open say down and the third says up.
	size_t queries = static_cast<size_t>(std::count(model->requests.begin(), model->requests.end(), 0x0027));
	model->link_after_queries = static_cast<unsigned int>(queries + 2);
	start = ticks();
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_NEAR(static_cast<double>(ticks() - start), 204.8, 4.0);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
}

TEST_F(bnxt_bench, newer_chips_take_link_events_from_the_notification_queue) {
	ASSERT_EQ(probe_device(0x1750, 0x1750), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	for (int i = 0; i < 70; i++) {
		// Starts with down and changes on every pass, so one lost or repeated event shows in that
		// same pass.
		bool up = i % 2;
		model->set_link(up);
		poll();
		ASSERT_EQ(nimb::netdev_link_ok(netdev), up) << i;
	}
	// Past a lap of the queue.
	EXPECT_EQ(adapter()->nq_consumer, 70u - 64u);
	// The queue has 64 entries, so 70 events end at entry 6 of the second lap, where the expected
	// valid bit has turned to 0.
	EXPECT_EQ(adapter()->nq_valid, 0u);
}

TEST_F(bnxt_bench, vlan_from_nvm_tags_what_is_sent_and_filters_what_comes) {
	ASSERT_EQ(probe([&] {
		// 0x166 switches the VLAN on and 0x165 gives its number; both are stored under the
		// function's NVM index.
		model->nvm[{ 0x166, 2 }] = 1;
		model->nvm[{ 0x165, 2 }] = 100;
	}), 0);
	EXPECT_EQ(adapter()->vlan, 100u);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	bytes out = frame_out(100, 1);
	ASSERT_EQ(send(out), 0);
	EXPECT_EQ(last_sent(), tagged(out, 100));
	// Untagged and other tags are dropped; the adapter's own tag comes
	// back into the frame.
	ASSERT_TRUE(model->receive(frame_in(80, 2)));
	ASSERT_TRUE(model->receive(tagged(frame_in(80, 3), 200)));
	bytes mine = tagged(frame_in(80, 4), 100);
	ASSERT_TRUE(model->receive(mine));
	poll();
	auto got = take_received();
	// Three frames came in but only the one tagged 100 gets through. The model strips the tag into
	// the completion, so an equal frame means that the driver put it back.
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], mine);
	EXPECT_EQ(adapter()->rx_vlan_drops, 2u);
	// After a frame tagged 200, only 200 passes, until an untagged one.
	bytes other = tagged(frame_out(100, 5), 200);
	// A frame that already has a tag is sent as it is, not tagged twice, and its tag replaces 100
	// as the one that received frames must carry.
	ASSERT_EQ(send(other), 0);
	EXPECT_EQ(last_sent(), other);
	ASSERT_TRUE(model->receive(mine));
	bytes theirs = tagged(frame_in(90, 6), 200);
	ASSERT_TRUE(model->receive(theirs));
	poll();
	got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], theirs);
	ASSERT_EQ(send(frame_out(40, 7)), 0);
	// The tag goes in before the padding: 40 bytes become 44 and are then filled up to 60. Padding
	// first would give 64.
	EXPECT_EQ(last_sent(), padded(tagged(frame_out(40, 7), 100)));
	ASSERT_TRUE(model->receive(mine));
	poll();
	EXPECT_EQ(take_received().size(), 1u);
	EXPECT_EQ(adapter()->rx_vlan_drops, 3u);
	// A frame dropped for its tag is a receive error as well: two from the first batch and one
	// tagged 100 while 200 was in force.
	EXPECT_EQ(hw_test::error_count(netdev->rx_stats, ring_err(nimb::POSIX_EINVAL, 1)), 3u);
}

TEST_F(bnxt_bench, vlan_insertion_uses_headroom_and_refuses_a_buffer_without_room) {
	ASSERT_EQ(probe([&] {
		model->nvm[{ 0x166, 2 }] = 1;
		model->nvm[{ 0x165, 2 }] = 0x123;
	}), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// 200 bytes fill their block exactly: no room either side.
	bytes out = frame_out(200, 1);
	// The tag needs four more bytes and the driver does not move the frame to a larger buffer, so
	// the send is refused.
	EXPECT_EQ(send(out), ring_err(nimb::POSIX_ENOBUFS, 2));
	nimb::io_buffer* iobuf = nimb::io_buffer_alloc(208);
	// Leaves 8 bytes in front and, once 200 bytes are put in, none behind, so the tag can only fit
	// by moving the two addresses forward into the headroom.
	nimb::io_buffer_reserve(iobuf, 8);
	std::memcpy(nimb::io_buffer_put(iobuf, out.size()), out.data(), out.size());
	ASSERT_EQ(nimb::io_buffer_tailroom(iobuf), 0u);
	ASSERT_EQ(nimb::net_device_transmit(netdev, iobuf), 0);
	EXPECT_EQ(last_sent(), tagged(out, 0x123));
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 1u);
}

TEST_F(bnxt_bench, without_an_nvm_vlan_loopback_is_dropped_and_the_last_sent_tag_filters) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_TRUE(model->receive(frame_out(100, 1)));	// our own source address
	bytes tag5 = tagged(frame_in(100, 2), 5);
	ASSERT_TRUE(model->receive(tag5));			// kept: no VLAN in force
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], tag5);
	EXPECT_EQ(adapter()->rx_loopback_drops, 1u);
	// Once a frame tagged 5 is sent, only frames tagged 5 pass, until an
	// untagged one is sent.
	ASSERT_EQ(send(tagged(frame_out(100, 3), 5)), 0);
	ASSERT_TRUE(model->receive(frame_in(100, 4)));
	ASSERT_TRUE(model->receive(tagged(frame_in(100, 5), 7)));
	ASSERT_TRUE(model->receive(tag5));
	poll();
	got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], tag5);
	// The untagged frame and the one tagged 7. The earlier loopback frame has a counter of its
	// own.
	EXPECT_EQ(adapter()->rx_vlan_drops, 2u);
	ASSERT_EQ(send(frame_out(100, 6)), 0);
	EXPECT_EQ(last_sent(), frame_out(100, 6));
	bytes plain = frame_in(100, 7);
	ASSERT_TRUE(model->receive(plain));
	poll();
	got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], plain);
}

TEST_F(bnxt_bench, receive_completion_waits_for_its_second_entry) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Across the wrap: the second entry is entry 0 of the next lap.
	exchange(20, 1);	// 60 entries
	// Nothing is in flight under 99, so these three only use up entries 60 to 62 and bring the
	// consumer to 63, the last entry of the ring.
	ASSERT_TRUE(model->tx_write_back(99));	// a stray (entry 60)
	ASSERT_TRUE(model->tx_write_back(99));
	ASSERT_TRUE(model->tx_write_back(99));
	poll();
	EXPECT_EQ(adapter()->cq_consumer, 63u);
	bytes in = frame_in(200, 3);
	ASSERT_TRUE(model->receive_split(in));
	poll();
	EXPECT_TRUE(take_received().empty());
	// The first half must not be consumed alone: the consumer stays on it, so that the next poll
	// finds both entries together.
	EXPECT_EQ(adapter()->cq_consumer, 63u);
	model->finish_split();
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], in);
	// Two entries on from 63 is 65, which is entry 1 of the next lap. The valid bit has to change
	// between the halves, as the first ends one lap and the second begins the next.
	EXPECT_EQ(adapter()->cq_consumer, 1u);
	EXPECT_EQ(adapter()->cq_valid, 0u);
	exchange(3, 9);
}

struct rx_case {
	const char* name;
	uint16_t length;
	uint16_t errors;
	int rc;		// 0: the frame is taken
};

class bnxt_hostile : public bnxt_bench, public ::testing::WithParamInterface<rx_case> {};

// Each pass puts a good frame behind the bad completion. A driver that lost a buffer with each
// drop would run out after eight passes, well short of thirty.
TEST_P(bnxt_hostile, receive_write_back_is_dropped_and_counted_and_the_ring_goes_on) {
	const rx_case& c = GetParam();
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	for (unsigned int lap = 0; lap < 30; lap++) {
		ASSERT_TRUE(model->rx_write_back(c.length, std::nullopt, c.errors));
		poll();
		auto got = take_received();
		if (c.rc) {
			EXPECT_TRUE(got.empty());
			EXPECT_EQ(hw_test::error_count(netdev->rx_stats, c.rc), lap + 1);
		} else {
			// Only the number of frames is checked, because the model writes the completion but
			// nothing into the buffer.
			EXPECT_EQ(got.size(), 1u);
		}
		bytes good = frame_in(300, static_cast<uint8_t>(lap));
		ASSERT_TRUE(model->receive(good));
		poll();
		got = take_received();
		ASSERT_EQ(got.size(), 1u) << lap;
		EXPECT_EQ(got[0], good);
	}
	EXPECT_EQ(adapter()->rx_posted, 8u);
}

// The lengths lie just outside the allowed range: 13 is one less than an Ethernet header and 1537
// one more than the posted 1536. Not every error bit rejects a frame: 0x04 does, 0x21 does not.
INSTANTIATE_TEST_SUITE_P(table, bnxt_hostile,
	::testing::Values(rx_case{ "zero", 0, 0, ring_err(nimb::POSIX_EINVAL, 2) },
		rx_case{ "below_a_header", 13, 0, ring_err(nimb::POSIX_EINVAL, 2) },
		rx_case{ "past_the_posted_length", 1537, 0, ring_err(nimb::POSIX_EINVAL, 2) },
		rx_case{ "largest", 0xffff, 0, ring_err(nimb::POSIX_EINVAL, 2) },
		rx_case{ "error_code", 200, 0x04, ring_err(nimb::POSIX_EINVAL, 1) },
		rx_case{ "errors_0x21_accepted", 200, 0x21, 0 }),
	[](const ::testing::TestParamInfo<rx_case>& info) { return info.param.name; });

TEST_F(bnxt_bench, receive_completions_naming_no_posted_buffer_take_nothing) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	bytes first = frame_in(100, 1);
	ASSERT_TRUE(model->receive(first));
	poll();
	ASSERT_EQ(take_received().size(), 1u);
	// Slot 0 was taken and posted again; slots past the eight, and all ones.
	for (uint32_t slot : { 8u, 16u, 0xffffffffu }) {
		ASSERT_TRUE(model->rx_write_back(100, slot, 0));
		poll();
		EXPECT_TRUE(take_received().empty()) << slot;
	}
	EXPECT_EQ(adapter()->rx_stray, 3u);
	// A stray completion is no receive error: it has its own counter, and no buffer is given up
	// for it.
	EXPECT_EQ(netdev->rx_stats.bad, 0u);
	// Every posted buffer still arrives once.
	for (uint8_t i = 0; i < 5; i++)
		ASSERT_TRUE(model->receive(frame_in(100, i)));
	poll();
	EXPECT_EQ(take_received().size(), 5u);
}

TEST_F(bnxt_bench, transmit_ring_holds_fifteen_and_completions_are_checked) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// The model leaves the descriptors alone, so the ring fills and the only completions are those
	// written by the test.
	model->hold_tx = true;
	for (uint8_t i = 0; i < 15; i++)
		ASSERT_EQ(hw_test::send_filled(netdev, 64, i), 0);
	// Slots 0 to 14 are in use and the sixteenth frame is refused. That refusal counts as a bad
	// transmit in the total at the end.
	EXPECT_EQ(hw_test::send_filled(netdev, 64, 15), ring_err(nimb::POSIX_ENOBUFS, 1));
	// Opaque values naming no slot in flight take nothing.
	for (uint32_t opaque : { 15u, 16u, 0xffffffffu }) {
		ASSERT_TRUE(model->tx_write_back(opaque));
		poll();
	}
	EXPECT_EQ(adapter()->tx_stray, 3u);
	EXPECT_EQ(netdev->tx_stats.good, 0u);
	// A completion for slot 2 finishes 0 to 2; the same one again is stray.
	ASSERT_TRUE(model->tx_write_back(2));
	ASSERT_TRUE(model->tx_write_back(2));
	poll();
	// A completion covers everything up to the slot it names, so one for slot 2 finishes three
	// frames. The consumer is then at 3, and the repeated one no longer names a slot in flight.
	EXPECT_EQ(netdev->tx_stats.good, 3u);
	EXPECT_EQ(adapter()->tx_stray, 4u);
	EXPECT_EQ(adapter()->tx_consumer, 3u);
	nimb::net_device_close(netdev);
	// The twelve never completed are cancelled by the core, not sent.
	EXPECT_EQ(netdev->tx_stats.good, 3u);
	// Twelve cancelled by the close and the one refused when the ring was full.
	EXPECT_EQ(netdev->tx_stats.bad, 13u);
}

TEST_F(bnxt_bench, close_keeps_what_the_firmware_did_not_free_and_open_answers_ebusy) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	nimb::io_buffer* posted[8];
	// The pointers are copied before the close, so that the test can later look into the very
	// buffers the model was given.
	std::memcpy(posted, adapter()->rx_buf, sizeof(posted));
	// Used up by the first ring free, so the failure has to be scripted again before the open
	// below.
	model->script[0x0051] = { bnxt_reply::ERROR, 2 };
	nimb::net_device_close(netdev);
	EXPECT_TRUE(adapter()->state & nimb::BNXT_RX_RING);
	// The adapter still writes into the buffers it holds.
	for (uint8_t i = 0; i < 3; i++)
		ASSERT_TRUE(model->receive(frame_in(100, i)));
	EXPECT_EQ(model->dma_faults, 0u);
	// No frame came in before the close, so the first buffer posted takes the first frame, and
	// buffer 1 holds the frame with fill 1.
	EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(posted[1]->data), frame_in(100, 1).data(), 100), 0);
	model->script[0x0051] = { bnxt_reply::ERROR, 2 };
	// Open first tries to free what the last close left. While that fails it must not set up new
	// rings, as the old ones still point into the driver's memory.
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EBUSY, 1));
	// Once the firmware frees the rings, the open goes ahead.
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Three, not four: the leftover ring was freed before the new set was allocated.
	EXPECT_EQ(model->rings.size(), 3u);
	exchange(3, 1);
}

TEST_F(bnxt_bench, remove_keeps_the_memory_of_rings_the_firmware_still_holds) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// A copy of the whole structure: the adapter itself goes away in the removal, and these
	// pointers are then the only way to the memory left behind.
	nimb::bnxt_adapter held = *adapter();
	// A lasting refusal, unlike a scripted reply, which a second attempt during the removal would
	// get past.
	model->refuse_ring_free = true;
	remove_adapter(nimb::bnxt_remove);
	EXPECT_FALSE(model->registered);
	// The adapter still completes into its rings and buffers.
	bytes in = frame_in(120, 3);
	ASSERT_TRUE(model->receive(in));
	// The model counts access to freed memory as a fault, so 0 shows that the rings and buffers
	// were left allocated.
	EXPECT_EQ(model->dma_faults, 0u);
	EXPECT_EQ(std::memcmp(held.rx_buf[0]->data, in.data(), in.size()), 0);
	// What the driver left for good, given back by hand.
	model->rings.clear();
	// The model's rings are forgotten first, so it has no ring left through which it could reach
	// this memory once it is freed.
	for (auto* iobuf : held.rx_buf)
		nimb::io_buffer_free(iobuf);
	uint8_t* buffers[] = { held.request, held.response, held.data, held.cq, held.nq };
	for (uint8_t* b : buffers)
		nimb::heap_free_block(b, nimb::BNXT_BUFFER);
	nimb::heap_free_block(held.tx_ring, nimb::BNXT_RING_BYTES);
	nimb::heap_free_block(held.rx_ring, nimb::BNXT_RING_BYTES);
}

TEST_F(bnxt_bench, failed_open_leaves_objects_that_the_next_open_frees_first) {
	ASSERT_EQ(probe(), 0);
	// The filter request comes late in the open, after the rings and the vnic exist, so its
	// failure leaves a nearly complete set of objects.
	model->script[0x0090] = { bnxt_reply::ERROR, 5 };
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EIO, 1));
	EXPECT_EQ(model->rings.size(), 3u);
	EXPECT_EQ(model->vnics.size(), 1u);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// One set of objects, not two: the leftovers of the failed open were freed before new ones
	// were made.
	EXPECT_EQ(model->rings.size(), 3u);
	EXPECT_EQ(model->vnics.size(), 1u);
	EXPECT_EQ(model->stats.size(), 1u);
	exchange(3, 1);
	nimb::net_device_close(netdev);
	// Set only after the close, because close sends 0x0042 too and would use up the scripted
	// error.
	model->script[0x0042] = { bnxt_reply::ERROR, 5 };
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EIO, 1));
	// Remove gives the objects back too.
	remove_adapter(nimb::bnxt_remove);
	// The removal has to clean up after an open that failed, with no close in between.
	EXPECT_TRUE(model->rings.empty());
	EXPECT_TRUE(model->stats.empty());
}

} // namespace
