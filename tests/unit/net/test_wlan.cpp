// The 802.11 stack on a queue-backed test driver: link layer, receive
// path, management frames, elements, association, rate control and the
// security framework.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "core/device.h"
#include "core/heap.h"
#include "core/settings.h"
#include "core/strerror.h"
#include "core/string.h"
#include "net/wireless/net80211.h"

namespace {

using bytes = std::vector<uint8_t>;

// Tests the 802.11 stack without hardware: a fake radio copies each frame handed to it, and tests
// feed frames in through rx as if they came off the air. The base fixture describes a 2.4 GHz card
// and can either put the device straight into the joined state or leave it to the association
// fixture, which steps scanning, authentication and association on a hand-moved clock. Frames are
// built byte by byte by a few helpers, so sequence fields must differ from frame to frame or the
// duplicate check drops them. Further groups cover rate control, the reading of security elements
// and the commands.
const bytes STA = { 0x02, 0x57, 0x4c, 0x00, 0x00, 0x01 };
const bytes AP = { 0x02, 0x00, 0x00, 0x00, 0x0a, 0x01 };
const bytes OTHER = { 0x02, 0x00, 0x00, 0x00, 0x0b, 0x99 };
const bytes BCAST = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };

// Test ciphers and a negotiator, at test keys: the "encryption" flips the
// Protected bit and appends one byte, so that each path can be told.
int stub_init(nimb::wlan_cipher*, const void*, int, const void*) { return 0; }
// Returns a new buffer and leaves the input to the caller; null if there is no memory. One spare
// byte is allocated for the trailer: 33 bytes grow to 34 when protected, and the last byte is cut
// off again when the protection is removed.
nimb::io_buffer* stub_copy(nimb::io_buffer* in, bool protect) {
	size_t len = nimb::io_buffer_length(in);
	nimb::io_buffer* out = nimb::io_buffer_alloc(len + 1);
	if (!out)
		return nullptr;
	std::memcpy(nimb::io_buffer_put(out, len), in->data, len);
	uint16_t fc = nimb::wlan_get16(out->data);
	fc = protect ? (fc | nimb::WLAN_FC_PROTECTED) : (fc & ~nimb::WLAN_FC_PROTECTED);
	nimb::wlan_put16(out->data, fc);
	if (!protect)
		nimb::io_buffer_unput(out, 1);
	else
		*static_cast<uint8_t*>(nimb::io_buffer_put(out, 1)) = 0xee;
	return out;
}
nimb::io_buffer* stub_encrypt(nimb::wlan_cipher*, nimb::io_buffer* in) { return stub_copy(in, true); }
nimb::io_buffer* stub_decrypt(nimb::wlan_cipher*, nimb::io_buffer* in) { return stub_copy(in, false); }

// The size 8 matches the private bytes that install_stub allocates behind the cipher.
TABLE_ENTRY(wlan_ciphers, 90) nimb::wlan_cipher test_ciphers[] = {
	{ nimb::WLAN_CRYPT_CCMP, stub_init, stub_encrypt, stub_decrypt, 8, nullptr },
	{ nimb::WLAN_CRYPT_TKIP, stub_init, stub_encrypt, stub_decrypt, 8, nullptr },
};
// A negotiator for PSK with no routines behind it: enough to be found in the table. EAP gets no
// entry here, which the refusal test relies on.
TABLE_ENTRY(wlan_key_negotiators, 90) nimb::wlan_key_negotiator test_negotiators[] = {
	{ nimb::WLAN_SECPROT_PSK, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr },
};

// Stands for the hardware: the frames it sent, the configuration changes it was told of and the
// result its open routine gives.
struct fake_radio {
	std::vector<bytes> sent;
	std::vector<int> configs;
	int open_rc = 0;
};

// The private area holds a pointer to the fixture's radio, not the radio itself, so the records
// outlive the device.
fake_radio* radio_of(nimb::wlan_device* dev) { return *static_cast<fake_radio**>(dev->priv); }

int radio_open(nimb::wlan_device* dev) { return radio_of(dev)->open_rc; }
// The bytes are copied before the buffer is reported done, since it no longer belongs to the
// driver after that. Reporting at once means that no frame stays pending.
int radio_transmit(nimb::wlan_device* dev, nimb::io_buffer* iob) {
	auto* p = static_cast<uint8_t*>(iob->data);
	radio_of(dev)->sent.emplace_back(p, p + nimb::io_buffer_length(iob));
	nimb::wlan_tx_done(dev, iob, 0, 0);
	return 0;
}
int radio_config(nimb::wlan_device* dev, int changed) {
	radio_of(dev)->configs.push_back(changed);
	return 0;
}
constexpr nimb::wlan_driver_operations radio_ops = { radio_open, nullptr, radio_transmit, nullptr, nullptr, radio_config };
// Has no transmit routine, for the test of that failure.
constexpr nimb::wlan_driver_operations radio_ops_no_tx = { radio_open, nullptr, nullptr, nullptr, nullptr, radio_config };

// The 24-byte header in little-endian order: frame control, a duration of 0, three addresses and
// the sequence field, which holds the sequence number times 16 plus the fragment number.
bytes header(uint16_t fc, const bytes& a1, const bytes& a2, const bytes& a3, uint16_t seq) {
	bytes f = { static_cast<uint8_t>(fc), static_cast<uint8_t>(fc >> 8), 0, 0 };
	f.insert(f.end(), a1.begin(), a1.end());
	f.insert(f.end(), a2.begin(), a2.end());
	f.insert(f.end(), a3.begin(), a3.end());
	f.push_back(static_cast<uint8_t>(seq));
	f.push_back(static_cast<uint8_t>(seq >> 8));
	return f;
}

// A data frame from the access point to the station (0x0208: data, From-DS). Address 2 is the
// transmitter and address 3 the original sender. The 8-byte LLC/SNAP header carries the protocol
// in network order, unlike the fields before it.
bytes data_frame(const bytes& from, uint16_t seq, uint16_t ethertype = 0x0800, uint16_t extra_fc = 0) {
	bytes f = header(static_cast<uint16_t>(0x0208 | extra_fc), STA, from, OTHER, seq);
	bytes llc = { 0xaa, 0xaa, 0x03, 0, 0, 0, static_cast<uint8_t>(ethertype >> 8), static_cast<uint8_t>(ethertype) };
	f.insert(f.end(), llc.begin(), llc.end());
	f.insert(f.end(), { 1, 2, 3, 4 });
	return f;
}

bytes beacon(uint16_t stype, const bytes& bssid, uint16_t seq, const std::string& ssid, uint8_t channel,
	const bytes& extra = {}) {
	bytes f = header(stype, BCAST, bssid, bssid, seq);
	// Eight bytes of timestamp, a beacon interval of 100 and the capability field 0x0421, low
	// bytes first.
	bytes fixed = { 1, 2, 3, 4, 5, 6, 7, 8, 100, 0, 0x21, 0x04 };
	f.insert(f.end(), fixed.begin(), fixed.end());
	f.push_back(0);
	f.push_back(static_cast<uint8_t>(ssid.size()));
	f.insert(f.end(), ssid.begin(), ssid.end());
	// Element 1 lists 1, 2, 5.5 and 11 Mbps, each with the basic bit 0x80 set; element 3 names the
	// channel. Elements under test follow behind.
	f.insert(f.end(), { 1, 4, 0x82, 0x84, 0x8b, 0x96, 3, 1, channel });
	f.insert(f.end(), extra.begin(), extra.end());
	return f;
}

// An instance of a test cipher in a device slot (the real ciphers come
// first in the table, so installing by type would pick them).
void install_stub(nimb::wlan_cipher** slot) {
	// One block holds the cipher and its private bytes, so a single free releases both.
	auto* c = static_cast<nimb::wlan_cipher*>(nimb::malloc_zeroed(sizeof(nimb::wlan_cipher) + 8));
	ASSERT_NE(c, nullptr);
	*c = test_ciphers[0];
	c->priv = c + 1;
	*slot = c;
}

class wlan_fixture : public core_test::core_fixture {
protected:
	void SetUp() override {
		core_fixture::SetUp();
		// The private area needs room for just the pointer that radio_of reads.
		dev = nimb::wlan_device_alloc(sizeof(fake_radio*));
		ASSERT_NE(dev, nullptr);
		*static_cast<fake_radio**>(dev->priv) = &radio;
		dev->netdev->dev = &parent;
		std::memset(&hw, 0, sizeof(hw));
		std::memcpy(hw.hwaddr, STA.data(), 6);
		// Bit 0 is the 2.4 GHz band, whose rates are in the first row below.
		hw.bands = 0x1;
		hw.signal_type = nimb::WLAN_SIGNAL_DBM;
		for (int i = 0; i < 14; i++) {
			hw.channels[i].channel_nr = static_cast<uint8_t>(i + 1);
			// Channels lie 5 MHz apart from 2412, so channel 11 is at 2462; channel 14 is off that
			// grid at 2484.
			hw.channels[i].center_freq = static_cast<uint16_t>(i == 13 ? 2484 : 2412 + 5 * i);
			// An offset of 100 tells the driver's value from the index: channel 13 has index 12
			// and value 112.
			hw.channels[i].hw_value = static_cast<uint16_t>(100 + i);
		}
		hw.nr_channels = 14;
		// Rates are in units of 100 kbit/s: 10 is 1 Mbps and 540 is 54 Mbps.
		const uint16_t rates[] = { 10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540 };
		std::memcpy(hw.rates[0], rates, sizeof(rates));
		hw.nr_rates[0] = 12;
	}
	void TearDown() override {
		// A test may end without registering the device, and then there is nothing to close or
		// unregister.
		if (registered) {
			nimb::net_device_close(dev->netdev);
			nimb::wlan_device_unregister(dev);
		}
		nimb::wlan_device_free(dev);
		core_fixture::TearDown();
	}

	void register_dev(const nimb::wlan_driver_operations* ops = &radio_ops) {
		ASSERT_EQ(nimb::wlan_device_register(dev, ops, &hw), 0);
		registered = true;
	}

	// Opened without association, joined to AP by hand.
	void associate() {
		register_dev();
		// The flag keeps the open from starting a scan. It is wiped right after, since the joined
		// state is set by hand.
		dev->state |= nimb::WLAN_NO_ASSOC;
		ASSERT_EQ(nimb::net_device_open(dev->netdev), 0);
		dev->state = 0;
		// The list is emptied first because channels are added behind those present. The result is
		// channels 1 to 11, with the first one current.
		dev->nr_channels = 0;
		nimb::wlan_add_channels(dev, 1, 11, 20);
		dev->rates[0] = 10;
		dev->nr_rates = 1;
		std::memcpy(dev->bssid, AP.data(), 6);
		nimb::wlan_set_state(dev, 0, nimb::WLAN_PROBED | nimb::WLAN_AUTHENTICATED | nimb::WLAN_ASSOCIATED |
				nimb::WLAN_CRYPTO_SYNCED, 0);
	}

	// The buffer is handed over to the stack and not freed here, whatever becomes of the frame.
	void rx(const bytes& frame, int signal = -40, int rate = 10) {
		nimb::io_buffer* iob = nimb::io_buffer_alloc(frame.size());
		ASSERT_NE(iob, nullptr);
		std::memcpy(nimb::io_buffer_put(iob, frame.size()), frame.data(), frame.size());
		nimb::wlan_rx(dev, iob, signal, rate);
	}

	// Empties the receive queue, so a second call counts only what came since. The last frame is
	// kept in last_rx for comparison.
	size_t received() {
		size_t n = 0;
		while (nimb::io_buffer* iob = nimb::net_device_receive_dequeue(dev->netdev)) {
			last_rx.assign(static_cast<uint8_t*>(iob->data), static_cast<uint8_t*>(iob->data) + nimb::io_buffer_length(iob));
			nimb::io_buffer_free(iob);
			n++;
		}
		return n;
	}

	// Declared in the fixture so that it lasts as long as the device that points to it.
	nimb::device parent{};
	fake_radio radio;
	nimb::wlan_hw_caps hw{};
	nimb::wlan_device* dev = nullptr;
	bool registered = false;
	bytes last_rx;
};

constexpr int err80211(uint32_t posix, uint32_t uniq) { return nimb::make_error(posix, nimb::FILENO_net80211, uniq); }

// Each case breaks one field, and the last argument of its error number tells which check refused
// it. The header to remove is 24 + 8 = 32 bytes, so cutting one leaves 31.
TEST_F(wlan_fixture, pull_checks_each_header_field) {
	associate();
	struct {
		size_t cut;
		uint16_t fc;
		uint8_t llc0;
		int rc;
	} cases[] = {
		{ 1, 0x0208, 0xaa, err80211(nimb::POSIX_EINVAL, 1) },	// 31 bytes
		{ 0, 0x0209, 0xaa, err80211(nimb::POSIX_EINVAL, 2) },	// protocol version 1
		{ 0, 0x0288, 0xaa, err80211(nimb::POSIX_EINVAL, 3) },	// QoS data
		{ 0, 0x0108, 0xaa, err80211(nimb::POSIX_EINVAL, 4) },	// To-DS
		{ 0, 0x0208, 0xab, err80211(nimb::POSIX_EINVAL, 5) },	// not LLC/SNAP
		{ 0, 0x0208, 0xaa, 0 },
	};
	for (const auto& c : cases) {
		bytes f = header(c.fc, STA, AP, OTHER, 0x10);
		f.insert(f.end(), { c.llc0, 0xaa, 3, 0, 0, 0, 0x08, 0x06 });
		f.resize(f.size() - c.cut);
		nimb::io_buffer* iob = nimb::io_buffer_alloc(f.size());
		std::memcpy(nimb::io_buffer_put(iob, f.size()), f.data(), f.size());
		const void *dest, *src;
		uint16_t proto;
		unsigned int flags;
		EXPECT_EQ(nimb::net80211_protocol.pull(dev->netdev, iob, &dest, &src, &proto, &flags), c.rc) << c.fc;
		if (c.rc == 0) {
			// In a From-DS frame the destination is address 1 and the source is address 3; address
			// 2 is just the access point.
			EXPECT_EQ(std::memcmp(dest, STA.data(), 6), 0);
			EXPECT_EQ(std::memcmp(src, OTHER.data(), 6), 0);
			EXPECT_EQ(proto, 0x0608);	// network order of 0x0806
			EXPECT_EQ(flags, 0u);
			// The frame was nothing but headers, so an accepted one is left empty.
			EXPECT_EQ(nimb::io_buffer_length(iob), 0u);
		}
		nimb::io_buffer_free(iob);
	}
}

// Times are in microseconds. At 11 Mbps: 10 gap + 192 preamble + 12000 / 11 rounded up to 1091 =
// 1293; the short preamble takes 96 and gives 1197. At 54 Mbps: 16 + 16 + 4, then 16 + 12000 + 6
// bits in 56 symbols of 4, which is 224, so 260.
TEST_F(wlan_fixture, frame_durations) {
	register_dev();
	dev->nr_channels = 0;
	nimb::wlan_add_channels(dev, 1, 1, 20);
	EXPECT_EQ(nimb::wlan_frame_duration(dev, 1500, 110), 1293);
	EXPECT_EQ(nimb::wlan_frame_duration(dev, 1500, 540), 260);
	dev->phy_flags |= nimb::WLAN_PHY_USE_SHORT_PREAMBLE;
	EXPECT_EQ(nimb::wlan_frame_duration(dev, 1500, 110), 1197);
}

// The third hex digit from the end is the low digit of the code: 13 gives d, 40 (0x28) gives 8,
// reason 34 (0x22) gives 2. Status codes end in 90 and reason codes in 95, so equal numbers of the
// two kinds stay apart.
TEST(wlan_status, codes_map_to_error_numbers_and_texts) {
	EXPECT_EQ(nimb::wlan_status_error(13), -0x0e1f6d90);
	EXPECT_EQ(nimb::wlan_status_error(40), -0x171f6890);
	EXPECT_EQ(nimb::wlan_status_error(1 | nimb::WLAN_IS_REASON), -0x0f1f6195);
	EXPECT_EQ(nimb::wlan_status_error(34 | nimb::WLAN_IS_REASON), -0x271f6295);
	EXPECT_STREQ(nimb::strerror(nimb::wlan_status_error(13)), "Authentication algorithm unsupported (nimb.example/e/0e1f6d90)");
}

TEST_F(wlan_fixture, push_needs_an_association) {
	register_dev();
	nimb::io_buffer* iob = nimb::io_buffer_alloc(64);
	// Room for the 24-byte header and the 8 bytes of LLC/SNAP that push puts in front.
	nimb::io_buffer_reserve(iob, 32);
	EXPECT_EQ(nimb::net80211_protocol.push(dev->netdev, iob, OTHER.data(), STA.data(), 0x0008),
		err80211(nimb::POSIX_ENETUNREACH, 0));
	// The header is put on even when push fails, so it is taken off again before the buffer is
	// used for the next try.
	nimb::io_buffer_pull(iob, 32);
	// The number the 802.11 core's description gives for it.
	EXPECT_EQ(nimb::net80211_protocol.push(dev->netdev, iob, OTHER.data(), STA.data(), 0x0008), -0x281f6090);
	nimb::io_buffer_pull(iob, 32);
	// With a failure status stored, push reports that reason instead of the general "not
	// reachable" one.
	nimb::wlan_set_state(dev, 0, 0, 13);
	EXPECT_EQ(nimb::net80211_protocol.push(dev->netdev, iob, OTHER.data(), STA.data(), 0x0008), -0x0e1f6d90);
	nimb::io_buffer_free(iob);
}

TEST_F(wlan_fixture, push_builds_a_to_ds_frame) {
	associate();
	nimb::io_buffer* iob = nimb::io_buffer_alloc(64);
	nimb::io_buffer_reserve(iob, 32);
	ASSERT_EQ(nimb::net80211_protocol.push(dev->netdev, iob, OTHER.data(), STA.data(), 0x0008), 0);
	bytes f(static_cast<uint8_t*>(iob->data), static_cast<uint8_t*>(iob->data) + 32);
	// 0x0108 is data with To-DS: address 1 is the access point, address 2 the station and address
	// 3 the final destination. The sequence field 0x0010 is number 1, fragment 0.
	bytes want = header(0x0108, AP, STA, OTHER, 0x0010);
	// The duration reserves the air for the acknowledgement, ten bytes at 1 Mbps, not for the
	// frame itself.
	want[2] = static_cast<uint8_t>(nimb::wlan_frame_duration(dev, 10, 10));
	want[3] = static_cast<uint8_t>(nimb::wlan_frame_duration(dev, 10, 10) >> 8);
	want.insert(want.end(), { 0xaa, 0xaa, 3, 0, 0, 0, 0x08, 0x00 });
	EXPECT_EQ(f, want);
	nimb::io_buffer_free(iob);
}

TEST_F(wlan_fixture, transmit_without_a_driver_routine_fails) {
	register_dev(&radio_ops_no_tx);
	EXPECT_TRUE(dev->netdev->state & nimb::NETDEV_IRQ_UNSUPPORTED);
	// Without this flag the open would start to scan.
	dev->state |= nimb::WLAN_NO_ASSOC;
	ASSERT_EQ(nimb::net_device_open(dev->netdev), 0);
	nimb::io_buffer* iob = nimb::io_buffer_alloc(64);
	nimb::io_buffer_put(iob, 30);
	EXPECT_EQ(nimb::net_device_transmit(dev->netdev, iob), err80211(nimb::POSIX_ENOSYS, 0));
}

TEST_F(wlan_fixture, data_frames_are_taken_only_from_the_joined_network) {
	associate();
	rx(data_frame(AP, 0x10));
	EXPECT_EQ(received(), 1u);
	rx(data_frame(AP, 0x10));		// same sequence field: a duplicate
	EXPECT_EQ(received(), 0u);
	rx(data_frame(OTHER, 0x20));		// another transmitter
	EXPECT_EQ(received(), 0u);
	rx(data_frame(AP, 0x30, 0x0800, 0x0080)); // QoS data
	EXPECT_EQ(received(), 0u);
	for (size_t len : { 0, 1, 10, 23 }) {	// shorter than a header
		// The sequence field differs with the length, so that these frames are not refused as
		// duplicates. Below 24 bytes it is cut off anyway.
		bytes f = data_frame(AP, static_cast<uint16_t>(0x40 + len * 16));
		f.resize(len);
		rx(f);
	}
	EXPECT_EQ(received(), 0u);
	rx(data_frame(AP, 0x50));
	EXPECT_EQ(received(), 1u);
	// The arguments are the bits to clear, the bits to set and a status; here the station leaves
	// the network.
	nimb::wlan_set_state(dev, nimb::WLAN_ASSOCIATED, 0, 0);
	rx(data_frame(AP, 0x60));
	EXPECT_EQ(received(), 0u);
}

// The key exchange itself (protocol 0x888e) runs in plain frames, so it has to pass even with a
// key installed; other plain data is dropped.
TEST_F(wlan_fixture, with_a_key_installed_only_protected_frames_and_the_key_exchange_pass) {
	associate();
	install_stub(&dev->crypto);
	rx(data_frame(AP, 0x10));			// plain IP
	EXPECT_EQ(received(), 0u);
	rx(data_frame(AP, 0x20, 0x888e));		// plain EAPOL
	EXPECT_EQ(received(), 1u);
	bytes prot = data_frame(AP, 0x30, 0x0800, nimb::WLAN_FC_PROTECTED);
	// The trailer byte that the test cipher cuts off again when it decrypts.
	prot.push_back(0xee);
	rx(prot);
	ASSERT_EQ(received(), 1u);
	EXPECT_EQ(last_rx, data_frame(AP, 0x30));	// the decrypted copy
	// A protected frame with no key for it is counted as undecryptable.
	nimb::free(dev->crypto);
	// The pointer is cleared along with the free, so that the device does not keep a cipher that
	// is gone.
	dev->crypto = nullptr;
	bytes prot2 = data_frame(AP, 0x40, 0x0800, nimb::WLAN_FC_PROTECTED);
	rx(prot2);
	EXPECT_EQ(received(), 0u);
	// The receive statistics keep a count per error number, and the slot is not fixed, so they are
	// searched.
	bool counted = false;
	for (const auto& e : dev->netdev->rx_stats.errors)
		counted |= e.count == 1 && e.rc == err80211(nimb::POSIX_EINVAL, 6);
	EXPECT_TRUE(counted);
}

TEST_F(wlan_fixture, data_frames_leave_encrypted_once_after_the_plain_one_completes) {
	associate();
	install_stub(&dev->crypto);
	nimb::io_buffer* iob = nimb::io_buffer_alloc(64);
	nimb::io_buffer_reserve(iob, 32);
	*static_cast<uint8_t*>(nimb::io_buffer_put(iob, 1)) = 0x55;
	ASSERT_EQ(nimb::net80211_protocol.push(dev->netdev, iob, OTHER.data(), STA.data(), 0x0008), 0);
	EXPECT_EQ(nimb::net_device_transmit(dev->netdev, iob), 0);
	// Nothing is on the air yet: the plain buffer completes as sent, and its encrypted copy waits
	// for the next poll.
	EXPECT_TRUE(radio.sent.empty());
	EXPECT_EQ(dev->netdev->tx_stats.good, 1u);
	nimb::net_device_poll(dev->netdev);
	ASSERT_EQ(radio.sent.size(), 1u);
	EXPECT_TRUE(nimb::wlan_get16(radio.sent[0].data()) & nimb::WLAN_FC_PROTECTED);
	EXPECT_EQ(radio.sent[0].back(), 0xee);
	// 32 bytes of headers, one of payload and one of trailer.
	EXPECT_EQ(radio.sent[0].size(), 34u);
	// A second poll finds nothing left; the copy must not be encrypted or sent again.
	nimb::net_device_poll(dev->netdev);
	EXPECT_EQ(radio.sent.size(), 1u);
}

// 0x0400 is the More Fragments bit. Sequence 7, fragment 1 gives the field 0x71; fragments of one
// frame share the sequence number.
bytes fragment(uint16_t seqnr, unsigned int fragnr, bool more, const bytes& payload) {
	bytes f = header(static_cast<uint16_t>(0x0208 | (more ? 0x0400 : 0)), STA, AP, OTHER,
		static_cast<uint16_t>(seqnr << 4 | fragnr));
	f.insert(f.end(), payload.begin(), payload.end());
	return f;
}

TEST_F(wlan_fixture, fragments_are_joined_and_strays_dropped) {
	associate();
	bytes llc = { 0xaa, 0xaa, 3, 0, 0, 0, 0x08, 0x00 };
	rx(fragment(7, 0, true, llc));
	rx(fragment(7, 1, true, { 1, 2, 3 }));
	rx(fragment(7, 2, false, { 4, 5 }));
	ASSERT_EQ(received(), 1u);
	// The joined frame keeps the first fragment's header with More Fragments cleared, followed by
	// the payloads in order.
	bytes want = header(0x0208, STA, AP, OTHER, 7 << 4);
	want.insert(want.end(), llc.begin(), llc.end());
	want.insert(want.end(), { 1, 2, 3, 4, 5 });
	EXPECT_EQ(last_rx, want);

	rx(fragment(8, 1, false, { 1 }));		// no first fragment
	EXPECT_EQ(received(), 0u);
	rx(fragment(9, 0, true, llc));			// fragment 1 missing
	rx(fragment(9, 2, false, { 4 }));
	EXPECT_EQ(received(), 0u);
	// A gap gives up the whole frame, and its slot must be free again instead of waiting for the
	// time-out.
	for (auto& slot : dev->frags)
		EXPECT_FALSE(slot.in_use && slot.seqnr == 9);
}

// Three frames can be in reassembly at once. Frames 1 to 3 start 10 ticks apart; the fourth pushes
// out frame 3, the newest, so the older ones can still complete.
TEST_F(wlan_fixture, a_fourth_frame_in_reassembly_takes_the_newest_slot) {
	associate();
	bytes llc = { 0xaa, 0xaa, 3, 0, 0, 0, 0x08, 0x00 };
	for (uint16_t seqnr = 1; seqnr <= 3; seqnr++) {
		rx(fragment(seqnr, 0, true, llc));
		// Gives each frame a different starting time, from which the newest is told.
		nimb::host_clock_advance(10);
	}
	rx(fragment(4, 0, true, llc));
	for (uint16_t seqnr : { 1, 2, 4 }) {
		rx(fragment(seqnr, 1, false, { 9 }));
		EXPECT_EQ(received(), 1u) << seqnr;
	}
	// The rest of frame 3 finds no first fragment and is dropped.
	rx(fragment(3, 1, false, { 9 }));
	EXPECT_EQ(received(), 0u);
	// Past the time-out a slot is free again.
	rx(fragment(5, 0, true, llc));
	nimb::host_clock_advance(2049);
	rx(fragment(6, 0, true, llc));
	rx(fragment(6, 1, false, { 9 }));
	EXPECT_EQ(received(), 1u);
}

// A frame that ends the association counts only if both address 2 and address 3 name the joined
// network and its two-byte reason is complete.
TEST_F(wlan_fixture, teardown_and_answers_count_only_from_the_joined_network) {
	associate();
	bytes reason = { 1, 0 };
	for (uint16_t stype : { nimb::WLAN_STYPE_DEAUTH, nimb::WLAN_STYPE_DISASSOC }) {
		bytes f = header(stype, STA, OTHER, OTHER, 0x10);
		f.insert(f.end(), reason.begin(), reason.end());
		rx(f);
		EXPECT_TRUE(dev->state & nimb::WLAN_ASSOCIATED) << stype;
		bytes half = header(stype, STA, OTHER, AP, 0x20);	// address 2 forged only
		half.insert(half.end(), reason.begin(), reason.end());
		rx(half);
		EXPECT_TRUE(dev->state & nimb::WLAN_ASSOCIATED) << stype;
	}
	bytes shortf = header(nimb::WLAN_STYPE_DEAUTH, STA, AP, AP, 0x30);	// no reason
	rx(shortf);
	EXPECT_TRUE(dev->state & nimb::WLAN_ASSOCIATED);
	bytes f = header(nimb::WLAN_STYPE_DEAUTH, STA, AP, AP, 0x40);
	f.insert(f.end(), { 4, 0 });
	rx(f);
	EXPECT_FALSE(dev->state & nimb::WLAN_AUTHENTICATED);
	EXPECT_TRUE(dev->state & nimb::WLAN_WORKING);	// starting over
	// The link error carries reason 4 from the frame body, so the user sees why the connection
	// ended.
	EXPECT_EQ(dev->netdev->link_rc, -0x0f1f6495);
	EXPECT_STREQ(nimb::strerror(dev->netdev->link_rc), "Disassociated due to inactivity (nimb.example/e/0f1f6495)");
}

TEST_F(wlan_fixture, authentication_answers_are_read_within_their_length_and_from_the_network) {
	associate();
	// The state just after a request went out: not authenticated, waiting for the answer.
	nimb::wlan_set_state(dev, nimb::WLAN_AUTHENTICATED, nimb::WLAN_WAITING, 0);
	// Algorithm 0 (Open System), transaction 2, status 0, two bytes each.
	bytes body = { 0, 0, 2, 0, 0, 0 };
	bytes foreign = header(nimb::WLAN_STYPE_AUTH, STA, OTHER, OTHER, 0x10);
	foreign.insert(foreign.end(), body.begin(), body.end());
	rx(foreign);
	bytes cut = header(nimb::WLAN_STYPE_AUTH, STA, AP, AP, 0x20);
	// Five of the six bytes: the status is cut in half and must not be read.
	cut.insert(cut.end(), body.begin(), body.begin() + 5);
	rx(cut);
	// Neither frame may end the wait, whether with success or with a failure.
	EXPECT_EQ(dev->state & (nimb::WLAN_AUTHENTICATED | nimb::WLAN_WAITING), nimb::WLAN_WAITING);
	bytes good = header(nimb::WLAN_STYPE_AUTH, STA, AP, AP, 0x30);
	good.insert(good.end(), body.begin(), body.end());
	rx(good);
	EXPECT_EQ(dev->state & (nimb::WLAN_AUTHENTICATED | nimb::WLAN_WAITING), nimb::WLAN_AUTHENTICATED);
}

// The cases run one after another on the same device, so each count includes what earlier ones
// did: the third raises the channels from 11 to 13, and they stay at 13.
TEST_F(wlan_fixture, elements_are_read_within_their_lengths) {
	register_dev();
	dev->nr_channels = 0;
	nimb::wlan_add_channels(dev, 1, 11, 20);
	dev->channel = 0;
	struct {
		bytes ies;
		unsigned int channels;
		int current;
	} cases[] = {
		{ { 7, 2, 'D', 'E' }, 11, 1 },				// country too short: ignored
		{ { 3, 0 }, 11, 1 },					// DS without a channel
		{ { 7, 9, 'D', 'E', ' ', 201, 1, 0, 1, 13, 20 }, 13, 1 },	// triplet 201 skipped
		{ { 3, 1, 6, 3, 1, 11 }, 13, 6 },			// the first DS names the channel
		{ { 3, 5, 6 }, 13, 6 },					// runs past the end
	};
	for (const auto& c : cases) {
		nimb::wlan_process_ie(dev, c.ies.data(), c.ies.data() + c.ies.size());
		EXPECT_EQ(dev->nr_channels, c.channels);
		EXPECT_EQ(dev->channels[dev->channel].channel_nr, c.current);
	}
	EXPECT_EQ(dev->channels[12].channel_nr, 13);
	// 100 + 12: the hardware value follows the channel number, not the order in which the channel
	// was added.
	EXPECT_EQ(dev->channels[12].hw_value, 112);
}

TEST_F(wlan_fixture, rates_are_kept_sorted_with_their_basic_bits) {
	register_dev();
	dev->nr_channels = 0;
	nimb::wlan_add_channels(dev, 1, 1, 20);
	// 54, 1 (basic), 11 (basic), 7 (not in hardware), 6 in 500 kbit/s units.
	bytes ies = { 1, 4, 0x6c, 0x82, 0x96, 0x0e, 50, 1, 0x0c };
	nimb::wlan_process_ie(dev, ies.data(), ies.data() + ies.size());
	ASSERT_EQ(dev->nr_rates, 4);
	// In order: 1, 6, 11 and 54 Mbps. 0x6c is 108 * 500 kbit/s = 54 Mbps, and 0x96 is 22 with the
	// basic bit, 11 Mbps. The second element adds 6 Mbps to the same list.
	EXPECT_EQ(std::vector<uint16_t>(dev->rates, dev->rates + 4), (std::vector<uint16_t>{ 10, 60, 110, 540 }));
	// Bits follow the sorted list: 1 Mbps at index 0 and 11 Mbps at index 2 give binary 101. They
	// have to move along when a rate is put in between.
	EXPECT_EQ(dev->basic_rates, 0x5u);
	dev->rate = 3;
	nimb::wlan_set_rtscts_rate(dev);
	// The highest basic rate not above the current one: from 54 Mbps at index 3 down to 11 Mbps at
	// index 2.
	EXPECT_EQ(dev->rtscts_rate, 2);
}

TEST_F(wlan_fixture, hop_steps) {
	register_dev();
	for (auto [count, step] : { std::pair{ 11, 5 }, { 14, 5 }, { 10, 4 }, { 20, 3 } }) {
		dev->nr_channels = 0;
		nimb::wlan_add_channels(dev, 1, 14, 20);
		nimb::wlan_add_channels(dev, 36, count - 14 > 0 ? count - 14 : 0, 20);
		// The lists above hold at least 14 channels, so shorter counts are set by hand; for 20,
		// six channels from 36 on were added.
		dev->nr_channels = static_cast<uint8_t>(count);
		nimb::wlan_probe_ctx* ctx = nimb::wlan_probe_start(dev, "", 0);
		ASSERT_NE(ctx, nullptr);
		EXPECT_EQ(ctx->hop_step, step) << count;
		// Finishing the scan hands its results to the caller, who frees them.
		nimb::wlan_network_list_free(nimb::wlan_probe_finish_all(ctx));
	}
}

// The association process, stepped by hand on the hand clock.
class wlan_assoc_fixture : public wlan_fixture {
protected:
	void open_and_scan(const std::vector<bytes>& heard) {
		register_dev();
		ASSERT_EQ(nimb::net_device_open(dev->netdev), 0);
		ASSERT_TRUE(dev->state & nimb::WLAN_WORKING);
		// The first step starts the scan. Frames given to the device before it would not be
		// collected.
		step();				// scan set up
		for (const bytes& f : heard)
			rx(f, signal_of(f));
		// The limit on ticks ends the loop if the scan never finishes.
		while (!(dev->state & nimb::WLAN_PROBED) && ticks() < 10000) {
			nimb::host_clock_advance(50);
			step();
		}
	}
	// Byte 15 is the last byte of address 2. The network ending in 02 is heard at -60 dBm and
	// others at -40.
	int signal_of(const bytes& f) { return f[15] == 0x02 ? -60 : -40; }
	void step() { nimb::net80211_step_associate(dev); }
	// The mask keeps type and subtype and drops the version and the flag bits, so a protected
	// frame compares equal too. 0xffff matches no type.
	uint16_t last_sent_stype() {
		return radio.sent.empty() ? 0xffff : nimb::wlan_get16(radio.sent.back().data()) & 0x00fc;
	}
	// Each answer in a test needs a new sequence field, or it is dropped as a repeat.
	void answer(uint16_t stype, const bytes& body, uint16_t seq) {
		bytes f = header(stype, STA, AP, AP, seq);
		f.insert(f.end(), body.begin(), body.end());
		rx(f);
	}
};

// Walks the whole path: scan, authentication, association and link up. The test plays the access
// point and answers between the steps, as each step sends one request or takes in one answer.
TEST_F(wlan_assoc_fixture, joins_the_strongest_network_when_no_name_is_set) {
	bytes weak = { 0x02, 0, 0, 0, 0x0a, 0x02 };
	open_and_scan({ beacon(nimb::WLAN_STYPE_BEACON, weak, 0x10, "weak", 1),
		beacon(nimb::WLAN_STYPE_PROBE_RESP, AP, 0x20, "strong", 1) });
	ASSERT_TRUE(dev->state & nimb::WLAN_PROBED);
	// Marks the name as chosen by the stack, not by the user.
	EXPECT_TRUE(dev->state & nimb::WLAN_AUTO_SSID);
	ASSERT_NE(dev->associating, nullptr);
	EXPECT_STREQ(dev->associating->essid, "strong");
	step();
	EXPECT_EQ(last_sent_stype(), nimb::WLAN_STYPE_AUTH);
	EXPECT_EQ(std::memcmp(radio.sent.back().data() + 4, AP.data(), 6), 0);
	answer(nimb::WLAN_STYPE_AUTH, { 0, 0, 2, 0, 0, 0 }, 0x30);
	step();
	EXPECT_EQ(last_sent_stype(), nimb::WLAN_STYPE_ASSOC_REQ);
	// Capability 0x0001, status 0 and the association ID, stored as sent with its two top bits
	// set.
	answer(nimb::WLAN_STYPE_ASSOC_RESP, { 0x01, 0, 0, 0, 0x01, 0xc0 }, 0x40);
	step();
	step();
	EXPECT_TRUE(nimb::netdev_link_ok(dev->netdev));
	EXPECT_FALSE(dev->state & nimb::WLAN_WORKING);
	EXPECT_EQ(dev->aid, 0xc001);
	EXPECT_STREQ(dev->essid, "strong");
	// Rate control is set up on joining, since it depends on the rates of the network.
	EXPECT_NE(dev->rctl, nullptr);
}

TEST_F(wlan_assoc_fixture, an_unanswered_request_is_sent_twice_then_times_out) {
	open_and_scan({ beacon(nimb::WLAN_STYPE_BEACON, AP, 0x10, "net", 1) });
	step();
	ASSERT_EQ(last_sent_stype(), nimb::WLAN_STYPE_AUTH);
	size_t auths = radio.sent.size();
	// Long enough for one wait to run out: the first time the request is repeated, the second time
	// the attempt is given up.
	nimb::host_clock_advance(1025);
	step();
	EXPECT_EQ(radio.sent.size(), auths + 1);
	EXPECT_EQ(last_sent_stype(), nimb::WLAN_STYPE_AUTH);
	nimb::host_clock_advance(1025);
	step();
	EXPECT_EQ(dev->netdev->link_rc, err80211(nimb::POSIX_ETIMEDOUT, 0));
	EXPECT_FALSE(dev->state & nimb::WLAN_PROBED);
	EXPECT_TRUE(dev->state & nimb::WLAN_WORKING);	// a new scan
}

TEST_F(wlan_assoc_fixture, status_13_asks_for_shared_key_which_needs_a_cipher) {
	open_and_scan({ beacon(nimb::WLAN_STYPE_BEACON, AP, 0x10, "net", 1) });
	step();
	// Status 13 refuses Open System. The error is stored at once, but the next step tries the
	// other algorithm instead of giving up.
	answer(nimb::WLAN_STYPE_AUTH, { 0, 0, 2, 0, 13, 0 }, 0x20);
	EXPECT_EQ(dev->netdev->link_rc, -0x0e1f6d90);
	step();
	ASSERT_EQ(last_sent_stype(), nimb::WLAN_STYPE_AUTH);
	EXPECT_EQ(nimb::wlan_get16(radio.sent.back().data() + 24), 1);	// Shared Key
	// The access point accepts, but the exchange cannot go on without a cipher, so the error now
	// has detail 1 in place of 13.
	answer(nimb::WLAN_STYPE_AUTH, { 1, 0, 2, 0, 0, 0 }, 0x30);
	EXPECT_EQ(dev->netdev->link_rc, -0x0e1f6190);
	step();
	EXPECT_FALSE(dev->state & nimb::WLAN_PROBED);	// starting over
}

TEST_F(wlan_assoc_fixture, a_network_that_keeps_refusing_is_not_asked_for_ever) {
	register_dev();
	ASSERT_EQ(nimb::net_device_open(dev->netdev), 0);
	// Nothing is heard: every scan ends with a time-out.
	for (int i = 0; i < 2000 && (dev->state & nimb::WLAN_WORKING); i++) {
		nimb::host_clock_advance(100);
		step();
	}
	EXPECT_FALSE(dev->state & nimb::WLAN_WORKING);
	// The count of failed attempts ends the retries, and the last error stays on the link.
	EXPECT_EQ(dev->assoc_failures, nimb::WLAN_ASSOC_MAX_ATTEMPTS);
	EXPECT_EQ(dev->netdev->link_rc, err80211(nimb::POSIX_ETIMEDOUT, 0));
}

TEST_F(wlan_assoc_fixture, a_secured_network_without_a_negotiator_is_refused) {
	// RSN with 802.1X only.
	bytes rsn = { 0x30, 18, 1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 1 };
	open_and_scan({ beacon(nimb::WLAN_STYPE_BEACON, AP, 0x10, "corp", 1, rsn) });
	ASSERT_NE(dev->associating, nullptr);
	// The scan already reads the protocol from the beacon; the refusal comes on the next step,
	// when a negotiator is looked for. The protocol number is the detail in the error.
	EXPECT_EQ(dev->associating->handshaking, nimb::WLAN_SECPROT_EAP);
	step();
	EXPECT_EQ(dev->netdev->link_rc, err80211(nimb::POSIX_ENOTSUP, nimb::WLAN_SECPROT_EAP));
}

// Rate control.
class wlan_rc_fixture : public wlan_fixture {
protected:
	void SetUp() override {
		wlan_fixture::SetUp();
		associate();
		dev->nr_rates = 4;
		const uint16_t r[] = { 10, 20, 55, 110 };
		std::memcpy(dev->rates, r, sizeof(r));
		// Made after the rates are set, because the histories are kept by rate index.
		dev->rctl = nimb::wlan_rc_init(dev);
		ASSERT_NE(dev->rctl, nullptr);
	}
	// Sets rate i's transmit history to n results of value v.
	void history(int i, int n, int v) {
		for (int k = 0; k < n; k++)
			nimb::wlan_rc_update_rx(dev, v == 1, dev->rates[i]);
	}
};

TEST_F(wlan_rc_fixture, four_clean_receptions_start_at_that_rate) {
	for (int k = 0; k < 3; k++)
		nimb::wlan_rc_update_rx(dev, 0, 55);
	EXPECT_FALSE(nimb::wlan_rc_started(dev->rctl));
	nimb::wlan_rc_update_rx(dev, 0, 55);
	// A clean reception counts 3, so four of them give 12 * 33 / 4 = 99.
	EXPECT_EQ(nimb::wlan_rc_goodness(dev->rctl, 2), 99);
	EXPECT_EQ(dev->rate, 2);
	EXPECT_TRUE(nimb::wlan_rc_started(dev->rctl));
	nimb::wlan_rc_update_rx(dev, 0, 70);	// not a listed rate
	EXPECT_EQ(dev->rate, 2);
}

// Starts at the top rate, 11 Mbps. Two failures leave it alone; the third in a row moves it one
// index down.
TEST_F(wlan_rc_fixture, three_failures_in_a_row_step_down) {
	for (int k = 0; k < 4; k++)
		nimb::wlan_rc_update_rx(dev, 0, 110);
	ASSERT_EQ(dev->rate, 3);
	nimb::wlan_rc_update_tx(dev, 0, -1);
	nimb::wlan_rc_update_tx(dev, 0, -1);
	EXPECT_EQ(dev->rate, 3);
	nimb::wlan_rc_update_tx(dev, 0, -1);
	EXPECT_EQ(dev->rate, 2);
}

// In the first case 90 and 88 both pass 85, so the faster rate wins although it is slightly worse.
// In the second only the middle rate passes.
TEST_F(wlan_rc_fixture, the_best_rate_prefers_higher_rates_above_85) {
	struct {
		int g[3];
		int best;
	} cases[] = { { { 90, 50, 88 }, 2 }, { { 80, 90, 70 }, 1 } };
	for (const auto& c : cases) {
		// A new context starts with empty histories; otherwise the results of the case before
		// would be averaged in.
		nimb::wlan_rc_free(dev->rctl);
		dev->rctl = nimb::wlan_rc_init(dev);
		dev->nr_rates = 3;
		// Receive results only: goodness = R * 33 / n, so 16 results of
		// which k are retried (1) and the rest clean (3) give (48 - 2k) * 33 / 16.
		for (int i = 0; i < 3; i++) {
			int k = 0;
			// Looks for the fewest retries that bring the value down to the goal. For 50 that is k
			// = 12: 24 * 33 / 16 = 49 in whole numbers.
			while ((48 - 2 * k) * 33 / 16 > c.g[i])
				k++;
			for (int n = 0; n < 16; n++)
				nimb::wlan_rc_update_rx(dev, n < k, dev->rates[i]);
		}
		int g0 = nimb::wlan_rc_goodness(dev->rctl, 0), g1 = nimb::wlan_rc_goodness(dev->rctl, 1),
		    g2 = nimb::wlan_rc_goodness(dev->rctl, 2);
		// Sixteen results give coarse steps of about 4, so a goal can be missed by 2: 88 becomes
		// 86.
		EXPECT_TRUE(std::abs(g0 - c.g[0]) <= 2 && std::abs(g1 - c.g[1]) <= 2 && std::abs(g2 - c.g[2]) <= 2)
			<< g0 << " " << g1 << " " << g2;
		EXPECT_EQ(nimb::wlan_rc_pick_best(dev), c.best);
	}
}

// The security framework.
struct sec_case {
	bytes ies;
	int rc;
	int secprot;
	int crypt;
};

TEST(wlan_sec, elements_read_as_the_first_supported_suite) {
	// A WPA element: vendor 00:50:f2 type 1, version 1, TKIP for group and pairwise traffic, and
	// 802.1X as key management.
	bytes vendor_wpa_eap = { 0xdd, 22, 0, 0x50, 0xf2, 1, 1, 0, 0, 0x50, 0xf2, 2, 1, 0, 0, 0x50, 0xf2, 2, 1, 0, 0, 0x50, 0xf2, 1 };
	const sec_case cases[] = {
		// pairwise TKIP then CCMP: TKIP
		{ { 0x30, 16, 1, 0, 0, 0x0f, 0xac, 4, 2, 0, 0, 0x0f, 0xac, 2, 0, 0x0f, 0xac, 4 }, 0, nimb::WLAN_SECPROT_EAP,
			nimb::WLAN_CRYPT_TKIP },
		// only WEP-40: WEP
		{ { 0x30, 12, 1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 1 }, 0, nimb::WLAN_SECPROT_EAP,
			nimb::WLAN_CRYPT_WEP },
		// AKM 802.1X only; then 802.1X and PSK
		{ { 0x30, 18, 1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 1 }, 0,
			nimb::WLAN_SECPROT_EAP, nimb::WLAN_CRYPT_CCMP },
		{ { 0x30, 22, 1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 4, 2, 0, 0, 0x0f, 0xac, 1, 0, 0x0f, 0xac, 2 }, 0,
			nimb::WLAN_SECPROT_PSK, nimb::WLAN_CRYPT_CCMP },
		// ends after the group suite: EAP with CCMP (RSN) or TKIP (WPA)
		{ { 0x30, 6, 1, 0, 0, 0x0f, 0xac, 4 }, 0, nimb::WLAN_SECPROT_EAP, nimb::WLAN_CRYPT_CCMP },
		{ { 0xdd, 10, 0, 0x50, 0xf2, 1, 1, 0, 0, 0x50, 0xf2, 2 }, 0, nimb::WLAN_SECPROT_EAP, nimb::WLAN_CRYPT_TKIP },
		// RSN version 2 is passed over for the WPA element behind it
		{ [&] {
			 bytes b = { 0x30, 6, 2, 0, 0, 0x0f, 0xac, 4 };
			 b.insert(b.end(), vendor_wpa_eap.begin(), vendor_wpa_eap.end());
			 return b;
		 }(),
			0, nimb::WLAN_SECPROT_EAP, nimb::WLAN_CRYPT_TKIP },
		// a count that does not fit, and a count of 0
		{ { 0x30, 12, 1, 0, 0, 0x0f, 0xac, 4, 5, 0, 0, 0x0f, 0xac, 4 }, -0x1c236082, nimb::WLAN_SECPROT_UNKNOWN,
			nimb::WLAN_CRYPT_UNKNOWN },
		{ { 0x30, 8, 1, 0, 0, 0x0f, 0xac, 4, 0, 0 }, -0x1c236082, nimb::WLAN_SECPROT_UNKNOWN,
			nimb::WLAN_CRYPT_UNKNOWN },
		// no element, privacy bit set: WEP
		{ {}, 0, nimb::WLAN_SECPROT_NONE, nimb::WLAN_CRYPT_WEP },
	};
	for (const auto& c : cases) {
		bytes f = beacon(nimb::WLAN_STYPE_BEACON, AP, 0x10, "x", 1, c.ies);
		// The capability field follows 24 bytes of header, 8 of timestamp and 2 of interval; 0x10
		// is its privacy bit. Without it the last case would be an open network.
		f[24 + 10] |= 0x10;
		nimb::io_buffer* iob = nimb::io_buffer_alloc(f.size());
		std::memcpy(nimb::io_buffer_put(iob, f.size()), f.data(), f.size());
		// Start values that no case expects, so a result left unset shows. On a malformed element
		// both must still be written, as unknown.
		int secprot = -1, crypt = -1;
		EXPECT_EQ(nimb::wlan_sec_detect(iob, &secprot, &crypt), c.rc) << &c - cases;
		EXPECT_EQ(secprot, c.secprot);
		EXPECT_EQ(crypt, c.crypt);
		nimb::io_buffer_free(iob);
	}
}

TEST(wlan_sec, suites_and_installation) {
	// The last argument picks the vendor part: 1 gives 00:0f:ac for RSN and 0 gives 00:50:f2 for
	// WPA.
	EXPECT_EQ(nimb::wlan_sec_cipher_suite(nimb::WLAN_CRYPT_CCMP, 1), 0x000fac04u);
	EXPECT_EQ(nimb::wlan_sec_cipher_suite(nimb::WLAN_CRYPT_WEP, 0), 0x0050f201u);
	EXPECT_EQ(nimb::wlan_sec_akm_suite(nimb::WLAN_SECPROT_PSK, 1), 0x000fac02u);
	EXPECT_EQ(nimb::wlan_sec_cipher_suite(nimb::WLAN_CRYPT_UNKNOWN, 1), 0u);
	EXPECT_EQ(nimb::wlan_sec_suite_cipher(0x000fac02), nimb::WLAN_CRYPT_TKIP);
	EXPECT_EQ(nimb::wlan_sec_suite_cipher(0x000fac09), nimb::WLAN_CRYPT_UNKNOWN);
	// Compared at the end: a refused key and a removed cipher must both give back their memory.
	size_t before = nimb::heap_free_bytes();
	nimb::wlan_cipher* slot = nullptr;
	EXPECT_EQ(nimb::wlan_sec_install(&slot, nimb::WLAN_CRYPT_WEP, "k", 1, nullptr), -0x3c237183);
	// A key that is refused leaves no half-made cipher behind.
	EXPECT_EQ(slot, nullptr);
	// The TKIP key has 32 bytes. The private data then lies directly behind the cipher, in the
	// same block.
	ASSERT_EQ(nimb::wlan_sec_install(&slot, nimb::WLAN_CRYPT_TKIP, "0123456789abcdef0123456789abcdef", 32, nullptr), 0);
	ASSERT_NE(slot, nullptr);
	EXPECT_EQ(slot->priv, slot + 1);
	// Installing "none" removes the cipher and empties the slot.
	EXPECT_EQ(nimb::wlan_sec_install(&slot, nimb::WLAN_CRYPT_NONE, nullptr, 0, nullptr), 0);
	EXPECT_EQ(slot, nullptr);
	EXPECT_EQ(nimb::heap_free_bytes(), before);
}

TEST(wlan_names, ssids_are_made_printable) {
	char out[33];
	// Escape, delete and bytes from 0x80 up become question marks, so a network's name cannot
	// steer the terminal.
	nimb::wlan_printable_essid("a\x1b[2J\x7f\x80z", out, sizeof(out));
	EXPECT_STREQ(out, "a?[2J??z");
}

// The commands.
TEST_F(wlan_fixture, iwlist_with_nothing_in_range_fails_with_the_scan_time_out_and_closes_again) {
	register_dev();
	// Each reading of the clock moves it on by one, so the command's own waiting loop reaches the
	// time-out without the test's help.
	nimb::host_clock_read_step(1);
	int rc = nimb::wlan_print_scan(dev);
	EXPECT_EQ(rc, err80211(nimb::POSIX_ETIMEDOUT, 0));
	EXPECT_NE(output().find("Scanning for networks on " + std::string(dev->netdev->name) + ": Connection timed out"),
		std::string::npos) << output();
	// The command opened the device, so it closes it and takes back the flag that held off
	// association.
	EXPECT_FALSE(nimb::netdev_is_open(dev->netdev));
	EXPECT_FALSE(dev->state & nimb::WLAN_NO_ASSOC);
	EXPECT_EQ(dev->nr_channels, 14);	// every hardware channel, passively
	EXPECT_TRUE(radio.sent.empty());
}

// A scan would take over the channels of the running association, so the command refuses; the
// device, not opened by it, stays open.
TEST_F(wlan_fixture, iwlist_refuses_while_associating_and_leaves_it_running) {
	register_dev();
	ASSERT_EQ(nimb::net_device_open(dev->netdev), 0);
	ASSERT_TRUE(dev->state & nimb::WLAN_WORKING);
	EXPECT_EQ(nimb::wlan_print_scan(dev), nimb::make_error(nimb::POSIX_EINVAL, nimb::FILENO_wlan_commands, 0));
	EXPECT_TRUE(dev->state & nimb::WLAN_WORKING);
	EXPECT_TRUE(nimb::netdev_is_open(dev->netdev));
}

TEST_F(wlan_fixture, iwstat_shows_the_association) {
	associate();
	std::strcpy(dev->essid, "caf\x1b");
	dev->last_signal = -42;
	// Half the beacons sent in the interval were heard: 102400 / 204800 gives the 50% in the
	// output.
	dev->tx_beacon_interval = 102400;
	dev->rx_beacon_interval = 204800;
	output().clear();
	nimb::wlan_print_status(dev);
	EXPECT_NE(output().find("  [802.11 SSID 'caf?', Ch:1 Sig:-42 dBm, Qual:50% Rate:1 Mbps]"), std::string::npos)
		<< output();
	nimb::wlan_set_state(dev, nimb::WLAN_ASSOCIATED, 0, 0);
	// No rates are listed now, and the status has to cope with that.
	dev->nr_rates = 0;
	output().clear();
	nimb::wlan_print_status(dev);
	EXPECT_NE(output().find("  [802.11 not associated, antenna off]"), std::string::npos) << output();
}

TEST_F(wlan_fixture, settings_changes_restart_association_only_for_another_name) {
	associate();
	// As if the stack had picked this network itself; an empty setting then still agrees with it.
	dev->state |= nimb::WLAN_AUTO_SSID;
	std::strcpy(dev->essid, "strong");
	const nimb::setting* ssid = nimb::setting_find_by_name("ssid");
	ASSERT_NE(ssid, nullptr);
	nimb::settings_block* block = nimb::netdev_settings_block(dev->netdev);
	EXPECT_EQ(nimb::wlan_apply_settings(), 0);			// still empty
	EXPECT_FALSE(dev->state & nimb::WLAN_WORKING);
	ASSERT_EQ(nimb::settings_store(block, ssid, "strong", 6), 0);	// the joined name
	nimb::wlan_apply_settings();
	EXPECT_FALSE(dev->state & nimb::WLAN_WORKING);
	ASSERT_EQ(nimb::settings_store(block, ssid, "other", 5), 0);
	nimb::wlan_apply_settings();
	// The new name drops the old association and starts another one at once.
	EXPECT_TRUE(dev->state & nimb::WLAN_WORKING);
	EXPECT_STREQ(dev->essid, "other");
	EXPECT_FALSE(dev->state & nimb::WLAN_ASSOCIATED);
	// Removes the setting so that it does not reach later tests.
	nimb::settings_store(block, ssid, nullptr, 0);
}

TEST_F(wlan_fixture, scan_set_up_and_the_later_of_equal_answers) {
	register_dev();
	// Active scanning is allowed on the 2.4 GHz band alone, and a scan of no band at all is
	// refused with the same error.
	EXPECT_EQ(nimb::wlan_prepare_probe(dev, 0x3, 1), err80211(nimb::POSIX_EINVAL, 7));
	EXPECT_EQ(nimb::wlan_prepare_probe(dev, 0, 0), err80211(nimb::POSIX_EINVAL, 7));
	ASSERT_EQ(nimb::wlan_prepare_probe(dev, 0x1, 1), 0);
	// The active scan keeps to channels 1 to 11 and to the lowest rate; the passive one further
	// down also covers 12 to 14.
	EXPECT_EQ(dev->nr_channels, 11);
	EXPECT_EQ(dev->nr_rates, 1);
	EXPECT_EQ(dev->rates[0], 10);
	ASSERT_EQ(nimb::wlan_prepare_probe(dev, 0x3, 0), 0);
	EXPECT_EQ(dev->nr_channels, 14);	// the hardware has no 5 GHz channels
	// This points to the capabilities the device uses, so emptying the channel list here changes
	// the next set-up: with no list nothing is filtered out.
	nimb::wlan_hw_caps* copy = dev->hw;
	copy->nr_channels = 0;
	ASSERT_EQ(nimb::wlan_prepare_probe(dev, 0x3, 0), 0);
	EXPECT_EQ(dev->nr_channels, 22);	// unfiltered: 14 + 8

	dev->state |= nimb::WLAN_NO_ASSOC;
	ASSERT_EQ(nimb::net_device_open(dev->netdev), 0);
	nimb::wlan_probe_ctx* ctx = nimb::wlan_probe_start(dev, "", 0);
	ASSERT_NE(ctx, nullptr);
	bytes second = { 0x02, 0, 0, 0, 0x0a, 0x07 };
	rx(beacon(nimb::WLAN_STYPE_BEACON, AP, 0x10, "same", 1), -50);
	rx(beacon(nimb::WLAN_STYPE_PROBE_RESP, second, 0x20, "same", 1), -50);
	// The two before it are equally strong, so the later one has won; this third answer is weaker
	// and must not bring the first network back.
	rx(beacon(nimb::WLAN_STYPE_BEACON, AP, 0x30, "same", 1), -70);	// weaker: ignored
	EXPECT_EQ(nimb::wlan_probe_step(ctx), 0);
	nimb::wlan_network* best = nimb::wlan_probe_finish_best(ctx);
	ASSERT_NE(best, nullptr);
	EXPECT_EQ(bytes(best->bssid, best->bssid + 6), second);
	// The result keeps the frame it was heard in, here the probe response, not one of the beacons.
	EXPECT_EQ(nimb::wlan_get16(static_cast<uint8_t*>(best->beacon->data)) & 0xf0, nimb::WLAN_STYPE_PROBE_RESP);
	nimb::wlan_network_free(best);
}

} // namespace
