// The Prism2 driver in both builds against the register-level card:
// bring-up with its command and record sequence, the join and its
// failures, frames both ways as Ethernet, hostile lengths, the buffer
// access path's edges, command time-outs, transmit exceptions, the PLX
// card information structure walk and both builds' identifier tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/legacy/legacy.h"
#include "drivers/legacy/prism2/prism2.h"
#include "drivers/legacy/prism2/prism2_model.h"
#include "harness/hw_fixture.h"
#include "net/netdevice.h"
#include "platform/host/host_wlan.h"

namespace {

using hw_test::bytes;
using hw_test::prism2_model;

// What was printed, without the console's carriage returns.
std::string text() {
	// Expected strings that span two lines, such as "done\nLink not connected", could not match
	// while a carriage return stands before each newline. The result is a copy, so clearing the
	// captured output later does not change it.
	std::string s;
	for (char c : core_test::capture().output)
		if (c != '\r')
			s += c;
	return s;
}

// A version 1 tuple (code 0x15) with two strings, then the end tuple.
bytes version_cis(const std::string& first, const std::string& second) {
	// The two leading bytes come before the strings, and the additional zero at the end stands for
	// an empty third string. For "Acme" and "WLAN Card" the data is 2 + 5 + 10 + 1 = 18 bytes,
	// which becomes the link byte. The link is a single byte, so the strings must keep the total
	// below 256.
	bytes data = { 0x04, 0x01 };
	data.insert(data.end(), first.begin(), first.end());
	data.push_back(0);
	data.insert(data.end(), second.begin(), second.end());
	data.push_back(0);
	data.push_back(0);
	// The version tuple sits behind this one, so a walk finds it only by following the link: two
	// bytes of code and link plus two of data put the next tuple at byte 4.
	bytes cis = { 0x01, 0x02, 0xdf, 0xff };	// a device tuple first
	cis.push_back(0x15);
	cis.push_back(static_cast<uint8_t>(data.size()));
	cis.insert(cis.end(), data.begin(), data.end());
	cis.push_back(0xff);
	return cis;
}

// One driver build as a test parameter: the card model to make, the entry points to call and the
// driver's state object, from which the tests read the BSSID and the drop count.
struct build {
	const char* name;
	prism2_model::bus kind;
	int (*attach)(nimb::pci_device*);
	void (*remove)(nimb::pci_device*);
	nimb::prism2_hw* hw;
	// The event status register's byte address from the window or I/O base.
	uint32_t ev_stat_at;
};

// The last column is register 0x30 as each bus reaches it: 2 x 0x30 = 0x60 in the PCI memory
// window, 0x30 from the PLX card's I/O base.
const build BUILDS[] = {
	{ "pci", prism2_model::bus::pci, nimb::prism2_pci_attach, nimb::prism2_pci_remove, &nimb::prism2_pci_hw, 0x60 },
	{ "plx", prism2_model::bus::plx, nimb::prism2_plx_attach, nimb::prism2_plx_remove, &nimb::prism2_plx_hw, 0x30 },
};

// Runs each test once per build. A test makes the card first, may then change the model's
// behaviour, and only then probes, because bring-up and the join both happen inside the probe.
class prism2_bench : public hw_test::nic_bench<prism2_model>, public ::testing::WithParamInterface<build> {
protected:
	void TearDown() override {
		// The driver is removed while the model still exists, so that register accesses made on
		// the way out are answered and checked too. Tests that loop over several cards have
		// already checked and dropped their model, hence the null test.
		remove_adapter(GetParam().remove);
		if (model)
			EXPECT_EQ(model->violations, std::vector<std::string>{});
		model.reset();
		hw_fixture::TearDown();
	}
	void make_card() {
		// The identifier matters to the PLX build, where it is one of the bridges in the driver's
		// table; the model's PCI card has a fixed identifier of its own.
		model = std::make_unique<prism2_model>(GetParam().kind, 0x1638, 0x1100);
		if (GetParam().kind == prism2_model::bus::plx)
			model->load_cis(version_cis("Acme", "WLAN Card"));
	}
	int probe() { return probe_pci(prism2_model::BUSDEVFN, GetParam().attach, true, false); }
	nimb::legacy_nic* nic() { return static_cast<nimb::legacy_nic*>(netdev->priv); }
	std::string& out() { return output(); }
};

TEST_P(prism2_bench, comes_up_as_an_ethernet_device_with_the_configuration_the_card_needs) {
	make_card();
	ASSERT_EQ(probe(), 0) << out();
	EXPECT_EQ(std::memcmp(netdev->hw_addr, model->mac, 6), 0);
	EXPECT_EQ(std::memcmp(GetParam().hw->bssid, model->bssid, 6), 0);
	// Commands: initialise, read own address, five record writes, enable,
	// read the BSSID.
	const std::vector<std::pair<uint16_t, uint16_t>> commands = {
		{ 0x0000, 0 }, { 0x0021, 0xfc01 }, { 0x0121, 0xfc07 }, { 0x0121, 0xfc84 }, { 0x0121, 0xfc2a },
		{ 0x0121, 0xfc02 }, { 0x0121, 0xfc00 }, { 0x0001, 0 }, { 0x0021, 0xfd42 },
	};
	// This has to be an assertion that stops the test, since the loop below indexes both lists by
	// the expected count.
	ASSERT_EQ(model->commands.size(), commands.size());
	for (size_t i = 0; i < commands.size(); i++) {
		EXPECT_EQ(model->commands[i].code, commands[i].first) << i;
		EXPECT_EQ(model->commands[i].param0, commands[i].second) << i;
	}
	// The model does not check the order of the records against each other, so this comparison is
	// what pins it. Data is listed as bytes in card memory, low byte first: 0x0f, 0x00 is the word
	// 0x000f.
	const std::vector<std::pair<uint16_t, bytes>> records = {
		{ 0xfc07, { 0x08, 0x09 } }, { 0xfc84, { 0x0f, 0x00 } }, { 0xfc2a, { 0x01, 0x00 } },
		{ 0xfc02, bytes(34, 0) }, { 0xfc00, { 0x01, 0x00 } },
	};
	EXPECT_EQ(model->records, records);
	// The model starts this register at 0xffff, so zero shows that the driver really wrote it and
	// did not merely leave it alone.
	EXPECT_EQ(model->int_enable, 0u);
	EXPECT_NE(text().find("Attempting to autojoin to any available access point (attempt 1)...done\n"),
		std::string::npos);
	// The model's default script reports link status 1 in its first information frame, so a second
	// attempt would mean that a good answer was missed.
	EXPECT_EQ(text().find("(attempt 2)"), std::string::npos);
	EXPECT_NE(text().find("open wireless network"), std::string::npos) << "the open join is announced";
	// The event status is reached where the build puts register 0x30.
	bool at_ev_stat = false;
	for (const auto& a : model->trace)
		at_ev_stat |= !a.write && a.offset == GetParam().ev_stat_at;
	EXPECT_TRUE(at_ev_stat);
	EXPECT_GT(model->ev_stat_reads, 0u);
}

TEST_P(prism2_bench, frames_travel_both_ways_as_ethernet_with_rfc1042_bodies) {
	make_card();
	ASSERT_EQ(probe(), 0) << out();
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	const uint8_t peer[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
	// Payload lengths: padded short, odd, full size.
	for (size_t payload : { size_t{ 10 }, size_t{ 47 }, size_t{ 333 }, size_t{ 1500 } }) {
		bytes frame(14 + payload);
		// The pattern depends on both position and payload length, so a shifted byte or data left
		// over from the previous size shows up in the comparison. The first 14 bytes are then
		// overwritten with a proper Ethernet header.
		for (size_t i = 0; i < frame.size(); i++)
			frame[i] = static_cast<uint8_t>(i * 7 + payload);
		std::memcpy(&frame[0], peer, 6);
		std::memcpy(&frame[6], netdev->hw_addr, 6);
		frame[12] = 0x08;
		frame[13] = 0x00;
		ASSERT_EQ(send(frame), 0);
		ASSERT_FALSE(model->sent.empty());
		const auto& f = model->sent.back();
		// Only the third address holds the final destination; the first two are the BSSID and the
		// station, which the model checks itself.
		EXPECT_EQ(std::memcmp(f.addr3, peer, 6), 0);
		// Ethernet's minimum payload is 46 bytes. A payload of 10 therefore goes out as an 8-byte
		// header plus 46 bytes, 54 in all, and the resize below demands that the 36 bytes of
		// padding are zero. A payload of 47 gives an odd body of 55 bytes, which needs the
		// odd-length copy into card memory.
		size_t padded = payload < 46 ? 46 : payload;
		bytes body = { 0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00 };
		body.insert(body.end(), frame.begin() + 14, frame.end());
		body.resize(8 + padded, 0);
		EXPECT_EQ(f.body, body) << payload;

		// The same frame back from the access point.
		model->receive(netdev->hw_addr, peer, body);
		nimb::net_device_poll(netdev);
		auto got = take_received();
		ASSERT_EQ(got.size(), 1u) << payload;
		// The driver has to rebuild the Ethernet header: the type comes from the last two bytes of
		// the RFC 1042 header, and the rest of the body follows from byte 8. Padding is kept, so
		// the payload of 10 returns as a frame of 14 + 46 = 60 bytes.
		bytes expect(netdev->hw_addr, netdev->hw_addr + 6);
		expect.insert(expect.end(), peer, peer + 6);
		expect.push_back(0x08);
		expect.push_back(0x00);
		expect.insert(expect.end(), body.begin() + 8, body.end());
		EXPECT_EQ(got[0], expect) << payload;
	}
	EXPECT_EQ(model->sent.size(), 4u);
}

TEST_P(prism2_bench, hostile_receive_lengths_and_bodies_are_dropped_unread) {
	struct hostile {
		const char* name;
		size_t body;
		int length;
		bool snap;
		size_t delivered;	// 0: nothing
	};
	// The limit follows from swapping the 8-byte RFC 1042 header for a 14-byte Ethernet one: 1508
	// - 8 + 14 = 1514, the largest Ethernet frame without its checksum. A length of 1509 would
	// give 1515 and must be dropped. In the last case the length is fine and only the header is
	// wrong.
	const hostile cases[] = {
		{ "zero data length", 64, 0, true, 0 },
		{ "shorter than the header", 64, 7, true, 0 },
		{ "largest that fits the buffer", 1508, 1508, true, 1514 },
		{ "one byte beyond", 1509, 1509, true, 0 },
		{ "largest length field", 2000, 0xffff, true, 0 },
		{ "no RFC 1042 header", 100, 100, false, 0 },
	};
	make_card();
	ASSERT_EQ(probe(), 0) << out();
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	const uint8_t peer[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
	uint32_t dropped = 0;
	for (const auto& c : cases) {
		bytes body(c.body, 0x5c);
		if (c.snap) {
			const uint8_t snap[8] = { 0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00 };
			std::copy(snap, snap + 8, body.begin());
		}
		// The length given here replaces the one in the descriptor, so it can disagree with the
		// body: 0xffff is claimed for a body of 2000 bytes.
		model->receive(netdev->hw_addr, peer, body, c.length);
		nimb::net_device_poll(netdev);
		std::vector<size_t> lengths;
		hw_test::drop_received(netdev, &lengths);
		if (c.delivered) {
			ASSERT_EQ(lengths.size(), 1u) << c.name;
			EXPECT_EQ(lengths[0], c.delivered) << c.name;
		} else {
			EXPECT_TRUE(lengths.empty()) << c.name;
			dropped++;
		}
		// The count is cumulative and compared after every case, so a delivered frame must leave
		// it as it was: it is 2 after the second case, still 2 after the third, and 5 at the end.
		EXPECT_EQ(GetParam().hw->rx_dropped, dropped) << c.name;
	}
}

// One set of answers from the card during the join: the link status words in order, the type and
// length of the information frames carrying them, and what the probe must return and print.
struct join_case {
	const char* name;
	std::deque<uint16_t> script;
	uint16_t type;
	uint16_t length;
	bool joins;
	std::vector<std::string> lines;
};

TEST_P(prism2_bench, the_join_reports_and_fails_as_the_card_answers) {
	// The length is in words and counts the type word: 2 is a type and a status, 1 leaves no
	// status to read, and 0x7fff must not make the driver read more than it needs. With the script
	// 2, 1 the first attempt fails and the second succeeds; with 2, 2 the driver gives up.
	const join_case cases[] = {
		{ "connected at once", { 1 }, 0xf200, 2, true, { "(attempt 1)...done\n" } },
		{ "connected on the second attempt", { 2, 1 }, 0xf200, 2, true,
			{ "Link not connected (status 0x2)\n", "(attempt 2)...done\n" } },
		{ "not connected twice", { 2, 2 }, 0xf200, 2, false,
			{ "(attempt 1)...done\nLink not connected (status 0x2)\n",
				"(attempt 2)...done\nLink not connected (status 0x2)\n",
				"Too many failed attempts - aborting\n" } },
		{ "another information type", { 1 }, 0xf201, 2, false,
			{ "Unexpected info frame type 0xf201 (not LinkStatus type)\n" } },
		{ "no information frame", {}, 0xf200, 2, false, { "hfa384x: Timed out waiting for Info event\n" } },
		{ "a frame far longer than link status", { 1 }, 0xf200, 0x7fff, true, { "(attempt 1)...done\n" } },
		{ "a frame without a status word", { 1 }, 0xf200, 1, false, { "(not LinkStatus type)\n" } },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		out().clear();
		make_card();
		model->link_script = c.script;
		model->info_type = c.type;
		model->info_length = c.length;
		int rc = probe();
		if (c.joins) {
			EXPECT_EQ(rc, 0) << out();
		} else {
			EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_ENODEV)) << out();
			// After a refused attach there is no device to use, so the pointer is cleared before
			// the removal below and before the fixture's teardown.
			netdev = nullptr;
		}
		for (const auto& line : c.lines)
			EXPECT_NE(text().find(line), std::string::npos) << line << "\n" << out();
		remove_adapter(GetParam().remove);
		// The violations are checked in each round because the model is dropped right after, and
		// the teardown would find nothing left to check.
		EXPECT_EQ(model->violations, std::vector<std::string>{});
		model.reset();
		// Every round puts a new card at the same bus address, so the host's PCI state is reset in
		// between.
		nimb::host_pci_reset();
	}
}

TEST_P(prism2_bench, a_transmit_exception_prints_each_error_bit) {
	make_card();
	ASSERT_EQ(probe(), 0) << out();
	// 0x2f is 0x01 + 0x02 + 0x04 + 0x08 + 0x20, five bits, and each must print one line in the
	// order expected below. The status is set after the probe, so it meets the transmit alone. The
	// send still returns 0: the exception is reported on the console and not to the caller.
	model->tx_error_status = 0x2f;
	out().clear();
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	bytes frame(60, 0x11);
	ASSERT_EQ(send(frame), 0);
	EXPECT_NE(text().find("Tx exception occurred with fid 0x"), std::string::npos) << out();
	EXPECT_NE(text().find("hfa384x: Tx error occurred (status 0x2f):\n ...acknowledgement error\n ...format error\n"
			     " ...disconnected error\n ...AGED error\n ...retry error\n"),
		std::string::npos)
		<< out();
}

// The model's firmware on the scripted access points' air (the host
// build's own access-point code): it passes over a protected network and
// joins the open one, or reports "not connected" after each scan that
// finds none; joined, a frame goes on the air as an 802.11 data frame.
TEST_P(prism2_bench, the_firmware_joins_the_first_open_network_on_the_air) {
	struct air_case {
		const char* name;
		const char* script;
		bool joins;
		std::vector<std::string> lines;
	};
	// In the first case the protected network is listed first and sits on channel 1, which the
	// scan reaches before channel 6. Ending up on channel 6 therefore shows that it was passed
	// over for being protected.
	const air_case cases[] = {
		{ "a protected network, then an open one",
			"ap 02:00:00:00:0b:02 1 -30 wpa2-psk locked\npassphrase not for this card\n"
			"ap 02:00:00:00:0b:01 6 -40 open free\n",
			true, { "(attempt 1)...done\n" } },
		{ "only a protected network", "ap 02:00:00:00:0b:02 1 -30 wpa2-psk locked\npassphrase not for this card\n",
			false,
			{ "(attempt 1)...done\nLink not connected (status 0x2)\n",
				"(attempt 2)...done\nLink not connected (status 0x2)\n",
				"Too many failed attempts - aborting\n" } },
	};
	const uint8_t open_bssid[6] = { 0x02, 0, 0, 0, 0x0b, 0x01 };
	// The build's name is part of the path, so the two builds do not write to the same script file
	// if they run at once.
	const std::string path = ::testing::TempDir() + "prism2_air_" + GetParam().name;
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		FILE* f = std::fopen(path.c_str(), "w");
		ASSERT_NE(f, nullptr);
		std::fputs(c.script, f);
		std::fclose(f);
		int rc = 0;
		nimb::host_air* air = nimb::host_air_create(path.c_str(), &rc);
		ASSERT_NE(air, nullptr) << rc;
		out().clear();
		make_card();
		model->on_air = true;
		// The default script would report a link whatever the air holds. Emptied, it leaves the
		// firmware's own join as the source of link status.
		model->link_script.clear();
		// One exchange, run from inside the driver's busy wait. The air is tuned before anything
		// is sent, so the queued frames go out on the channel the firmware is scanning. The queue
		// is emptied before incoming frames are heard, or an answer queued while hearing one would
		// be lost.
		model->air_exchange = [this, air] {
			nimb::host_air_tune(air, static_cast<int>(model->channel));
			for (const auto& frame : model->air_sent)
				nimb::host_air_transmit(air, frame.data(), frame.size());
			model->air_sent.clear();
			nimb::host_air_step(air, model->mac);
			int signal;
			while (nimb::io_buffer* iob = nimb::host_air_next(air, &signal)) {
				const auto* d = static_cast<const uint8_t*>(iob->data);
				// The frame is copied into a vector of its own, since the buffer is freed on the
				// next line.
				model->hear(bytes(d, d + nimb::io_buffer_length(iob)));
				nimb::io_buffer_free(iob);
			}
		};
		rc = probe();
		if (c.joins) {
			EXPECT_EQ(rc, 0) << out();
			EXPECT_EQ(model->channel, 6u);
			EXPECT_EQ(std::memcmp(GetParam().hw->bssid, open_bssid, 6), 0);
			ASSERT_EQ(nimb::net_device_open(netdev), 0);
			// Frames left over from the join are thrown away, so the count of one below means
			// exactly the data frame sent here.
			model->air_sent.clear();
			bytes frame(60, 0x5a);
			std::memset(&frame[0], 0xff, 6);
			std::memcpy(&frame[6], netdev->hw_addr, 6);
			frame[12] = 0x08;
			frame[13] = 0x06;
			ASSERT_EQ(send(frame), 0);
			ASSERT_EQ(model->air_sent.size(), 1u);
			const bytes& air_frame = model->air_sent[0];
			// Data to the distribution system: BSSID, station, destination.
			ASSERT_EQ(air_frame.size(), 24u + 8 + 46);
			// In 802.11 frame control, 0x08 is a plain data frame and 0x01 in the second byte is
			// the "to distribution system" flag alone. The whole frame is 24 bytes of header, 8 of
			// RFC 1042 header and the 46 bytes after the Ethernet header, 78 in all.
			EXPECT_EQ(air_frame[0], 0x08);
			EXPECT_EQ(air_frame[1], 0x01);
			EXPECT_EQ(std::memcmp(&air_frame[4], open_bssid, 6), 0);
			EXPECT_EQ(std::memcmp(&air_frame[10], model->mac, 6), 0);
			EXPECT_EQ(std::memcmp(&air_frame[16], &frame[0], 6), 0);
			EXPECT_EQ(bytes(air_frame.begin() + 24, air_frame.begin() + 32),
				(bytes{ 0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x06 }));
		} else {
			EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_ENODEV)) << out();
			netdev = nullptr;
		}
		for (const auto& line : c.lines)
			EXPECT_NE(text().find(line), std::string::npos) << line << "\n" << out();
		remove_adapter(GetParam().remove);
		EXPECT_EQ(model->violations, std::vector<std::string>{});
		// The model goes before the air, because its exchange callback holds a bare pointer to the
		// air.
		model.reset();
		nimb::host_air_free(air);
		std::remove(path.c_str());
		nimb::host_pci_reset();
	}
}

// The build's name becomes the suffix of each test's name, so a failure tells which of the two
// drivers it concerns.
INSTANTIATE_TEST_SUITE_P(builds, prism2_bench, ::testing::ValuesIn(BUILDS),
	[](const ::testing::TestParamInfo<build>& info) { return std::string(info.param.name); });

// The shared routines on a PCI card, without the wrapper.
class prism2_path : public hw_test::hw_fixture {
protected:
	// The driver's hardware structure is filled in by hand with just the window's address, so the
	// routines can be called without attaching a device. The 256 bytes mapped cover registers 0 to
	// 0x7f at two bytes each; the data register 0x36, for example, is at 0x6c.
	void SetUp() override {
		hw_fixture::SetUp();
		model = std::make_unique<prism2_model>(prism2_model::bus::pci);
		pci.busdevfn = prism2_model::BUSDEVFN;
		window = static_cast<volatile uint8_t*>(nimb::pci_platform_ioremap(&pci, prism2_model::MEM_BAR, 256));
		hw.membase = window;
	}
	void TearDown() override {
		// The window is unmapped while the model behind it still exists. Violations are not
		// checked here; the tests that need it do so themselves.
		nimb::pci_platform_iounmap(const_cast<uint8_t*>(window));
		model.reset();
		hw_fixture::TearDown();
	}
	std::unique_ptr<prism2_model> model;
	nimb::pci_device pci{};
	volatile uint8_t* window = nullptr;
	nimb::prism2_hw hw{};
};

TEST_F(prism2_path, an_odd_copy_to_the_card_rewrites_only_the_low_byte_of_its_last_word) {
	model->memory[0x0400] = bytes(16, 0xee);
	const uint8_t data[5] = { 1, 2, 3, 4, 5 };
	model->trace.clear();
	// Bytes 2 to 6 are written. The last word, at offset 6, is read as 0xeeee and written back as
	// 0xee05, which keeps byte 7. The read moves the path on by a word, so the offset has to be
	// set again before that write.
	ASSERT_EQ(nimb::copy_to_bap(&hw, 0x0400, 2, data, 5), 0);
	EXPECT_EQ(model->memory[0x0400], (bytes{ 0xee, 0xee, 1, 2, 3, 4, 5, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee,
						 0xee, 0xee }));
	// Two data words, one read, the path again at offset 2 + 4, one word.
	std::vector<std::pair<uint32_t, bool>> data_and_offset;
	// Data accesses are noted as 0x10000, which no 16-bit offset can equal. Reads of the offset
	// register are left out because they only poll for readiness.
	for (const auto& a : model->trace)
		if (a.offset == 2 * 0x36 || (a.offset == 2 * 0x1c && a.write))
			data_and_offset.emplace_back(a.offset == 2 * 0x1c ? a.value : 0x10000u, a.write);
	const std::vector<std::pair<uint32_t, bool>> want = {
		{ 2, true }, { 0x10000, true }, { 0x10000, true }, { 0x10000, false }, { 6, true }, { 0x10000, true },
	};
	EXPECT_EQ(data_and_offset, want);
	EXPECT_EQ(model->violations, std::vector<std::string>{});
}

TEST_F(prism2_path, offsets_beyond_the_path_or_odd_are_refused_before_any_register) {
	// The values separate the two rules: 3 is only odd, 0x1002 is only too large and 0x1001 is
	// both. The last offset allowed, 0x1000, is tried afterwards on a buffer with exactly one word
	// left there.
	for (uint16_t offset : { uint16_t{ 0x1001 }, uint16_t{ 3 }, uint16_t{ 0x1002 } }) {
		model->trace.clear();
		EXPECT_TRUE(nimb::error_is(nimb::prism2_bap_prepare(&hw, 0x0400, offset), nimb::POSIX_EINVAL)) << offset;
		EXPECT_TRUE(model->trace.empty()) << offset;
	}
	model->memory[0x0400] = bytes(0x1002, 0);
	EXPECT_EQ(nimb::prism2_bap_prepare(&hw, 0x0400, 0x1000), 0);
}

TEST_F(prism2_path, a_path_that_stays_busy_or_errs_returns_the_offset_register) {
	model->memory[0x0400] = bytes(16, 0);
	// The driver gives up after 5000 reads, so 5000 busy answers fail and 4999 succeed. The
	// failure returns the register as last read: busy bit 0x8000 plus offset 2.
	model->bap_busy_reads = 5000;
	uint8_t buf[4];
	EXPECT_EQ(nimb::copy_from_bap(&hw, 0x0400, 2, buf, 4), 0x8002);
	EXPECT_NE(text().find("copy_from_bap(0x400, 0x2, 4) failed, result=0x8002\n"), std::string::npos) << output();
	model->bap_busy_reads = 4999;
	EXPECT_EQ(nimb::copy_from_bap(&hw, 0x0400, 2, buf, 4), 0) << "ready on the last read";
	model->bap_busy_reads = 0;
	// A 16-byte buffer ends at offset 15, so offset 16 is refused with error bit 0x4000 plus 0x10,
	// giving 0x4010.
	EXPECT_EQ(nimb::copy_to_bap(&hw, 0x0400, 16, buf, 4), 0x4010) << "beyond the buffer";
	EXPECT_NE(text().find("copy_to_bap(0x400, 0x10, 4) failed, result=0x4010\n"), std::string::npos) << output();
}

TEST_F(prism2_path, commands_time_out_with_their_messages) {
	// There are two waits, told apart by the number in the message. Here the busy bit never
	// clears, so the first wait fails before the command is written and the model records none.
	// Below, the command is accepted but its completion never shows.
	model->cmd_stuck_busy = true;
	EXPECT_TRUE(nimb::error_is(nimb::hfa384x_cmd(&hw, 0x0000, 0), nimb::POSIX_ETIMEDOUT));
	EXPECT_NE(text().find("hfa384x_cmd timeout(1), reg=0x8000.\n"), std::string::npos) << output();
	EXPECT_TRUE(model->commands.empty());
	model->cmd_stuck_busy = false;
	model->cmd_never_done = true;
	EXPECT_TRUE(nimb::error_is(nimb::hfa384x_cmd(&hw, 0x0000, 0), nimb::POSIX_ETIMEDOUT));
	EXPECT_NE(text().find("hfa384x_cmd timeout(2), reg=0x0.\n"), std::string::npos) << output();
	model->cmd_never_done = false;
	// A refused command's result code comes from status bits 8-14.
	EXPECT_EQ(nimb::hfa384x_cmd(&hw, 0x0021, 0xfc99), 0x7f);
}

TEST_F(prism2_path, a_record_of_the_wrong_length_is_refused) {
	ASSERT_EQ(nimb::hfa384x_cmd(&hw, 0x0000, 0), 0);
	// The length word counts words including the identifier. Six bytes of address need 3 + 1 = 4;
	// a value of 5 means (5 - 1) x 2 = 8 bytes, the fwlen printed against the 6 expected.
	model->own_mac_length = 5;
	uint8_t mac[6] = {};
	EXPECT_EQ(nimb::prism2_rid_read(&hw, 0xfc01, mac), -1);
	EXPECT_NE(text().find("RID len mismatch, rid=0xfc01 hlen=6 fwlen=8\n"), std::string::npos) << output();
	model->own_mac_length = 4;
	EXPECT_EQ(nimb::prism2_rid_read(&hw, 0xfc01, mac), 0);
	EXPECT_EQ(std::memcmp(mac, model->mac, 6), 0);
}

TEST_F(prism2_path, an_event_seen_only_on_the_last_read_is_a_time_out) {
	// Nothing pending: every read is made, then the time-out.
	EXPECT_EQ(nimb::prism2_wait_event(&hw, 0x80, 0, 10, 3, "Info event"), 0);
	EXPECT_EQ(model->ev_stat_reads, 3u);
	EXPECT_NE(text().find("hfa384x: Timed out waiting for Info event\n"), std::string::npos);
	// Pending from the start: seen on the first of one read counts as the
	// last read.
	model->receive(model->mac, model->bssid, bytes(8, 0));
	EXPECT_EQ(nimb::prism2_wait_event(&hw, 0x01, 0, 10, 1, "rx"), 0);
	// The previous call returned 0 but left the event pending, so this one, allowed two reads,
	// sees it on the first and returns the status. It also acknowledges the event, which is why
	// the next call finds nothing.
	uint16_t status = nimb::prism2_wait_event(&hw, 0x01, 0x80, 10, 2, "rx");
	EXPECT_EQ(status & 0x01, 0x01);
	EXPECT_EQ(nimb::prism2_wait_event(&hw, 0x01, 0, 10, 2, "rx"), 0) << "acknowledged";
}

// The PLX build's walk of the card information structure.
class prism2_cis : public hw_test::nic_bench<prism2_model> {
protected:
	void TearDown() override {
		remove_adapter(nimb::prism2_plx_remove);
		if (model)
			EXPECT_EQ(model->violations, std::vector<std::string>{});
		model.reset();
		hw_fixture::TearDown();
	}
};

TEST_F(prism2_cis, the_walk_finds_version_strings_and_stays_inside_attribute_memory) {
	struct cis_case {
		const char* name;
		bytes cis;
		int fill;	// the rest of attribute memory (-1: end tuples)
		bool found;
		const char* printed;
	};
	// The second case checks that an empty second string adds no trailing space. The fill cases
	// hold no end tuple at all, so only the walk's own bound can stop it.
	const cis_case cases[] = {
		{ "two strings", version_cis("Acme", "WLAN Card"), -1, true, "...found Acme WLAN Card\n" },
		{ "one string", version_cis("Solo", ""), -1, true, "...found Solo\n" },
		{ "no version tuple", { 0x01, 0x02, 0xdf, 0xff, 0x21, 0x02, 0x06, 0x00, 0xff }, -1, false,
			"...nothing found\n" },
		{ "no end tuple", {}, 0x00, false, "...nothing found\n" },
		{ "links that run off the end", {}, 0x7f, false, "...nothing found\n" },
		{ "a version tuple whose strings never end", {}, 0x15, true, "...found " },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		output().clear();
		model = std::make_unique<prism2_model>(prism2_model::bus::plx, 0x16ab, 0x1102);
		// The fill comes first because it covers all of attribute memory; the card's tuples are
		// then laid over its start.
		if (c.fill >= 0)
			model->fill_attribute(static_cast<uint8_t>(c.fill));
		model->load_cis(c.cis);
		if (!c.found)
			model->link_script.clear();
		int rc = probe_pci(prism2_model::BUSDEVFN, nimb::prism2_plx_attach, true, false);
		EXPECT_NE(text().find("Searching for PCMCIA card...\n"), std::string::npos);
		EXPECT_NE(text().find(c.printed), std::string::npos) << output();
		EXPECT_EQ(model->cor, 0x41) << "the option register is written either way";
		EXPECT_EQ(model->cor_writes, 1u);
		if (c.found) {
			EXPECT_EQ(rc, 0) << output();
		} else {
			EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_ENODEV));
			EXPECT_TRUE(model->commands.empty()) << "no card, no commands";
			netdev = nullptr;
		}
		// A walk that went round in circles or left the memory would make more reads than this.
		// The limit is generous, since the model keeps the tuples at even addresses only.
		EXPECT_LE(model->attr_reads, prism2_model::ATTR_SIZE);
		remove_adapter(nimb::prism2_plx_remove);
		EXPECT_EQ(model->violations, std::vector<std::string>{});
		model.reset();
		nimb::host_pci_reset();
	}
}

TEST_F(prism2_cis, the_plx_probe_reports_the_bridge_windows) {
	model = std::make_unique<prism2_model>(prism2_model::bus::plx, 0x10b7, 0x7770);
	model->load_cis(version_cis("Acme", "WLAN Card"));
	ASSERT_EQ(probe_pci(prism2_model::BUSDEVFN, nimb::prism2_plx_attach, true, false), 0);
	EXPECT_NE(text().find("PLX9052 has local config registers at 0xc000\n"), std::string::npos) << output();
	EXPECT_NE(text().find("Prism2 has attribute memory at 0xfe100000 and I/O base at 0xc100\n"), std::string::npos);
	// The card's registers are behind the second I/O window and not the bridge's own at 0xc000, so
	// the event status register, for example, is at 0xc100 + 0x30 = 0xc130.
	EXPECT_EQ(static_cast<nimb::legacy_nic*>(netdev->priv)->io_base, 0xc100u);
}

TEST(prism2_ids, both_builds_list_the_documented_identifiers) {
	// The lists are written out here and not taken from the driver, so a change to a driver's
	// table has to be repeated on purpose. Three of the PLX entries, 1638:1100, 16ab:1102 and
	// 10b7:7770, are also the cards the tests above are built with.
	hw_test::expect_pci_ids(nimb::prism2_pci_attach, { { 0x1260, 0x3873, "prism2_pci", 0 } });
	hw_test::expect_pci_ids(nimb::prism2_plx_attach, {
		{ 0x1385, 0x4100, "ma301", 0 }, { 0x10b7, 0x7770, "3c-airconnect", 0 }, { 0x111a, 0x1023, "ss1023", 0 },
		{ 0x15e8, 0x0130, "correga", 0 }, { 0x1638, 0x1100, "smc2602w", 0 }, { 0x16ab, 0x1100, "gl24110p", 0 },
		{ 0x16ab, 0x1101, "16ab-1101", 0 }, { 0x16ab, 0x1102, "wdt11", 0 }, { 0x16ec, 0x3685, "usr2415", 0 },
		{ 0xec80, 0xec00, "f5d6000", 0 }, { 0x126c, 0x8030, "emobility", 0 },
	});
}

} // namespace
