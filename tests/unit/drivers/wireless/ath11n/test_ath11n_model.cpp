// The frame-carrying Atheros 802.11n chip model on its own: descriptors,
// buffers and the status ring are laid out here from the chips'
// documentation (no driver code), and the model is expected to walk them
// as the chips do.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/crc32.h"
#include "core/dma.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "ath11n_model.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"

namespace {

using hw_test::ath11n_model;

constexpr size_t MEM = 0x10000;
// Where the test lays things out in its DMA block.
constexpr size_t RX_DESC = 0x0000, RX_BUF = 0x1000, BUF_STEP = 0x800, TX_DESC = 0x9000, TX_BUF = 0xa000,
		 RING = 0xe000;

class ath11n_model_test : public hw_test::hw_fixture {
protected:
	void SetUp() override {
		hw_fixture::SetUp();
		hw_test::low_dma_device_init(&dma, &dma_state);
	}
	void TearDown() override {
		if (mem)
			nimb::dma_buffer_free(&map, mem, MEM);
		model.reset();
		hw_fixture::TearDown();
	}
	void make(const hw_test::ath11n_model_chip& chip) {
		model = std::make_unique<ath11n_model>(chip);
		model->set_tracing(false);
		mem = static_cast<uint8_t*>(nimb::dma_buffer_alloc(&dma, &map, MEM, 64));
		ASSERT_NE(mem, nullptr);
		std::memset(mem, 0, MEM);
	}
	void w(uint32_t reg, uint32_t v) { nimb::writel(v, model->window() + reg); }
	uint32_t r(uint32_t reg) { return nimb::readl(model->window() + reg); }
	uint32_t bus(size_t off) { return static_cast<uint32_t>(nimb::dma_address(&map, mem + off)); }
	uint32_t* words(size_t off) { return reinterpret_cast<uint32_t*>(mem + off); }
	std::vector<uint8_t> bytes_at(size_t off, size_t n) { return { mem + off, mem + off + n }; }

	// An AR5416 receive descriptor: word 0 link, word 1 buffer, word 3
	// buffer size (bits 0-11), status words 4-23 clear.
	void arm_rx(unsigned int i, uint32_t link) {
		uint32_t* d = words(RX_DESC + 96 * i);
		std::memset(d, 0, 96);
		d[0] = link;
		d[1] = bus(RX_BUF + BUF_STEP * i);
		d[3] = 1926;
	}
	uint32_t rx_desc_bus(unsigned int i) { return bus(RX_DESC + 96 * i); }

	// An AR5416 transmit descriptor of one frame in one buffer: frame
	// length with FCS, power 63, clear destination mask, interrupt
	// request; 13 tries on series 0 at rate code 0x1b (1 Mbit/s).
	void tx_ar5416(unsigned int i, uint32_t link, const std::vector<uint8_t>& frame) {
		uint32_t* d = words(TX_DESC + 96 * i);
		std::memset(d, 0, 96);
		std::memcpy(mem + TX_BUF + BUF_STEP * i, frame.data(), frame.size());
		d[0] = link;
		d[1] = bus(TX_BUF + BUF_STEP * i);
		d[2] = static_cast<uint32_t>(frame.size() + 4) | 63u << 16 | 1u << 24 | 1u << 29;
		d[3] = static_cast<uint32_t>(frame.size());
		d[4] = 13u << 16;
		d[5] = 0x1b;
	}
	uint32_t tx_desc_bus(unsigned int i, size_t len = 96) { return bus(TX_DESC + len * i); }

	// An AR9003 transmit descriptor (128 bytes apart): word 0 signature,
	// word 1 link, word 2 buffer, word 3 length << 16, word 10 checksum,
	// word 11 frame length | power 63 | clear destination mask, word 13
	// tries, word 14 rates, word 19 0x20000000.
	void tx_ar9003(unsigned int i, uint32_t link, const std::vector<uint8_t>& frame) {
		uint32_t* d = words(TX_DESC + 128 * i);
		std::memset(d, 0, 128);
		std::memcpy(mem + TX_BUF + BUF_STEP * i, frame.data(), frame.size());
		d[0] = 0x168cc017;
		d[1] = link;
		d[2] = bus(TX_BUF + BUF_STEP * i);
		d[3] = static_cast<uint32_t>(frame.size()) << 16;
		d[11] = static_cast<uint32_t>(frame.size() + 4) | 63u << 16 | 1u << 24;
		d[13] = 13u << 16;
		d[14] = 0x1b;
		d[19] = 0x20000000;
		checksum(d);
	}
	static void checksum(uint32_t* d) {
		uint32_t s = 0;
		for (int k = 0; k < 10; k++)
			s += d[k];
		d[10] = (d[10] & 0xffff0000) | ((s + (s >> 16)) & 0xffff);
	}

	static std::vector<uint8_t> frame(size_t n, uint8_t seed) {
		std::vector<uint8_t> f(n);
		for (size_t i = 0; i < n; i++)
			f[i] = static_cast<uint8_t>(seed + i);
		return f;
	}
	static std::vector<uint8_t> with_fcs(std::vector<uint8_t> f) {
		uint32_t fcs = ~nimb::crc32_reflected_update(~0u, f.data(), f.size());
		for (int i = 0; i < 4; i++)
			f.push_back(static_cast<uint8_t>(fcs >> (8 * i)));
		return f;
	}

	std::unique_ptr<ath11n_model> model;
	nimb::dma_mapping map{};
	uint8_t* mem = nullptr;
};

// Below 0x1c0: the chip fills the chain in order, status in words 4-12
// (rate in word 4's top byte, length in word 5, combined RSSI in word 8's
// top byte, done and OK in word 12), raises receive, and end-of-list when
// the last descriptor (link 0) is used; relinking it and enabling receive
// again goes on at the next descriptor.
TEST_F(ath11n_model_test, ar9002_receive_chain) {
	make(hw_test::ath11n_chip_ar9280());
	arm_rx(0, rx_desc_bus(1));
	arm_rx(1, 0);
	w(0x000c, rx_desc_bus(0));
	w(0x0008, 0x4);
	w(0x00a0, 0x1);
	w(0x0024, 0x1);
	EXPECT_EQ(r(0x4038) & 0x2, 0u);
	ASSERT_TRUE(model->receive(frame(100, 1), 0x1b, 30));
	EXPECT_EQ(r(0x4038) & 0x2, 0x2u);
	ASSERT_TRUE(model->receive(frame(60, 2), 0x0b, 25, 1));
	for (unsigned int i = 0; i < 2; i++) {
		const uint32_t* d = words(RX_DESC + 96 * i);
		size_t len = i ? 60 : 100;
		EXPECT_EQ(d[5] & 0xfff, len + 4);
		EXPECT_EQ(d[4] >> 24, i ? 0x0bu : 0x1bu);
		EXPECT_EQ(d[8] >> 24, i ? 25u : 30u);
		EXPECT_EQ((d[7] >> 8) & 0xff, i);
		EXPECT_EQ(d[12] & 0x3, 0x3u);
		EXPECT_EQ(bytes_at(RX_BUF + BUF_STEP * i, len + 4), with_fcs(frame(len, static_cast<uint8_t>(i + 1))));
	}
	uint32_t status = r(0x00c0);
	EXPECT_EQ(status & 0x11, 0x11u);
	EXPECT_EQ(r(0x00c0), 0u) << "read-and-clear";
	EXPECT_FALSE(model->receive(frame(10, 3), 0x1b, 30)) << "no descriptor armed";
	// Descriptor 0 re-armed behind descriptor 1.
	arm_rx(0, 0);
	words(RX_DESC + 96)[0] = rx_desc_bus(0);
	w(0x0008, 0x4);
	ASSERT_TRUE(model->receive(frame(10, 4), 0x1b, 30));
	EXPECT_EQ(words(RX_DESC)[5] & 0xfff, 14u);
	// The PCU's receive disable (0x8048 bit 5) holds frames back; the stop
	// (0x20) ends receive.
	arm_rx(1, 0);
	words(RX_DESC)[0] = rx_desc_bus(1);
	w(0x0008, 0x4);
	w(0x8048, 0x20);
	EXPECT_FALSE(model->receive(frame(10, 5), 0x1b, 30));
	w(0x8048, 0);
	w(0x0008, 0x20);
	EXPECT_FALSE(model->receive(frame(10, 5), 0x1b, 30));
	EXPECT_TRUE(model->violations.empty()) << model->violations.front();
}

// The model's checks of an armed receive descriptor.
TEST_F(ath11n_model_test, ar9002_receive_descriptor_checks) {
	struct rx_case {
		const char* what;
		void (*spoil)(uint32_t* d);
	};
	const rx_case cases[] = {
		{ "receive descriptor size below 1926 bytes", [](uint32_t* d) { d[3] = 1925; } },
		{ "receive descriptor size does not fit 12 bits", [](uint32_t* d) { d[3] = 1926 + 4096; } },
		{ "receive buffer outside the driver's DMA memory", [](uint32_t* d) { d[1] = 0x10; } },
		{ "receive descriptor armed with its done bit set", [](uint32_t* d) { d[12] = 1; } },
	};
	make(hw_test::ath11n_chip_ar9280());
	for (const rx_case& c : cases) {
		model->violations.clear();
		arm_rx(0, 0);
		c.spoil(words(RX_DESC));
		w(0x000c, rx_desc_bus(0));
		w(0x0008, 0x4);
		model->receive(frame(10, 1), 0x1b, 30);
		EXPECT_TRUE(model->violated(c.what)) << c.what;
		w(0x0008, 0x20);
	}
}

// Below 0x1c0: queue 0 walks from its descriptor pointer when started; a
// frame may span descriptors (word 3 bit 12); the status goes into words
// 14-23 of the frame's last descriptor, done (word 23 bit 0) last; the
// completion raises TX OK and TX descriptor (queue bits 0 and 16 of S0,
// shown in 0xc4 after 0xc0 is read) and the end of the chain TX
// end-of-list (S1 bit 16).  Appending to the last link and starting again
// goes on from there.
TEST_F(ath11n_model_test, ar9002_transmit_chain) {
	make(hw_test::ath11n_chip_ar9280());
	auto a = frame(80, 0x10), b = frame(120, 0x40);
	tx_ar5416(0, tx_desc_bus(1), a);
	// Frame b in descriptors 1 (first 50 bytes, more) and 2 (the rest).
	tx_ar5416(1, tx_desc_bus(2), b);
	uint32_t* d1 = words(TX_DESC + 96);
	d1[3] = 50 | 0x1000;
	tx_ar5416(2, 0, std::vector<uint8_t>(b.begin() + 50, b.end()));
	uint32_t* d2 = words(TX_DESC + 192);
	d2[2] = 0;
	w(0x0800, tx_desc_bus(0));
	w(0x0840, 1);
	ASSERT_EQ(model->sent.size(), 2u);
	EXPECT_EQ(model->sent[0].data, a);
	EXPECT_EQ(model->sent[1].data, b);
	EXPECT_EQ(model->sent[1].descriptors, 2u);
	EXPECT_EQ(words(TX_DESC)[23] & 1, 1u);
	EXPECT_EQ(words(TX_DESC)[15] & 1, 1u);
	EXPECT_EQ(d1[23] & 1, 0u) << "status only in the frame's last descriptor";
	EXPECT_EQ(d2[23] & 1, 1u);
	EXPECT_EQ(r(0x0840) & 1, 0u);
	uint32_t status = r(0x00c0);
	EXPECT_EQ(status & 0x4c0, 0x4c0u);
	EXPECT_EQ(r(0x00c4), 0x10001u);
	EXPECT_EQ(r(0x00c8), 0x10000u);
	// A third frame linked behind the last descriptor.
	tx_ar5416(3, 0, frame(30, 0x70));
	d2[0] = tx_desc_bus(3);
	w(0x0840, 1);
	ASSERT_EQ(model->sent.size(), 3u);
	EXPECT_EQ(words(TX_DESC + 288)[23] & 1, 1u);
	// A held queue counts its frame pending (0x0a00) until kicked.
	tx_ar5416(4, 0, frame(30, 0x71));
	words(TX_DESC + 288)[0] = tx_desc_bus(4);
	model->tx_hold = true;
	w(0x0840, 1);
	EXPECT_EQ(r(0x0a00) & 3, 1u);
	EXPECT_EQ(r(0x0840) & 1, 1u);
	model->kick_tx();
	EXPECT_EQ(model->sent.size(), 4u);
	EXPECT_EQ(r(0x0a00) & 3, 0u);
	EXPECT_TRUE(model->violations.empty()) << model->violations.front();
}

// The model's checks of a transmit descriptor (AR5416 layout).
TEST_F(ath11n_model_test, ar9002_transmit_descriptor_checks) {
	struct tx_case {
		const char* what;
		void (*spoil)(uint32_t* d);
	};
	const tx_case cases[] = {
		{ "transmit frame length is not the buffer length + 4", [](uint32_t* d) { d[2] = (d[2] & ~0xfffu) | 40; } },
		{ "transmit without the clear-destination-mask bit", [](uint32_t* d) { d[2] &= ~(1u << 24); } },
		{ "transmit without the interrupt request", [](uint32_t* d) { d[2] &= ~(1u << 29); } },
		{ "transmit series 0 tries are not 13", [](uint32_t* d) { d[4] = 8u << 16; } },
		{ "transmit rate code not in the rate table", [](uint32_t* d) { d[5] = 0x07; } },
	};
	make(hw_test::ath11n_chip_ar9280());
	for (const tx_case& c : cases) {
		model->violations.clear();
		tx_ar5416(0, 0, frame(40, 1));
		c.spoil(words(TX_DESC));
		w(0x0800, tx_desc_bus(0));
		w(0x0840, 1);
		EXPECT_EQ(model->violations, std::vector<std::string>{ c.what });
	}
	// Short-preamble codes pass.
	model->violations.clear();
	tx_ar5416(0, 0, frame(40, 1));
	words(TX_DESC)[5] = 0x1e;
	w(0x0800, tx_desc_bus(0));
	w(0x0840, 1);
	EXPECT_TRUE(model->violations.empty());
}

// The asynchronous cause reads bit 1 only while a masked status bit is
// raised and the interrupt enable is on; the synchronous cause clears by
// writing ones; S2 bits come with the S2 summary.
TEST_F(ath11n_model_test, interrupt_status) {
	struct irq_case {
		uint32_t raised, mask, enable, async;
	};
	const irq_case cases[] = {
		{ 0x1, 0x1, 1, 0x2 },
		{ 0x1, 0x1, 0, 0 },
		{ 0x1, 0x40, 1, 0 },
		{ 0x80, 0x80, 1, 0x2 },
		{ 0, 0xffffffff, 1, 0 },
	};
	make(hw_test::ath11n_chip_ar9280());
	for (const irq_case& c : cases) {
		w(0x00a0, c.mask);
		w(0x0024, c.enable);
		model->raise(c.raised);
		EXPECT_EQ(r(0x4038), c.async) << std::hex << c.raised << " " << c.mask;
		EXPECT_EQ(r(0x0080), c.raised) << "0x80 does not clear";
		EXPECT_EQ(r(0x00c0), c.raised);
		EXPECT_EQ(r(0x0080), 0u);
	}
	model->raise_s2(0x1000000);
	EXPECT_EQ(r(0x0080), 0x800000u);
	EXPECT_EQ(r(0x008c), 0x1000000u);
	model->raise_sync(0x60);
	EXPECT_EQ(r(0x4028), 0x60u);
	w(0x4028, 0x20);
	EXPECT_EQ(r(0x4028), 0x40u);
	model->interrupt_storm = true;
	model->raise(0x1);
	r(0x00c0);
	EXPECT_EQ(r(0x00c0) & 1, 1u);
	model->interrupt_storm = false;
}

// From 0x1c0 the transmit descriptor's word 10 carries the checksum of
// words 0-9 ((s + (s >> 16)) & 0xffff of their 32-bit sum); a descriptor
// changed after it, or without the signature, is refused (configuration
// error in the ring entry, not on the air); relinked with the checksum
// recomputed it passes.
TEST_F(ath11n_model_test, ar9003_checksum_rule) {
	struct sum_case {
		const char* what;
		void (*spoil)(uint32_t* d);
		bool on_air;
	};
	const sum_case cases[] = {
		{ nullptr, [](uint32_t*) {}, true },
		{ "transmit descriptor checksum wrong", [](uint32_t* d) { d[1] = 0x1000; }, false },
		{ "transmit descriptor word 0 lacks the signature and length 0x17",
			[](uint32_t* d) { d[0] = 0x168cc016; checksum(d); }, false },
		{ "transmit descriptor word 19 is not 0x20000000", [](uint32_t* d) { d[19] = 0; }, true },
		{ "transmit descriptor names a queue other than 0",
			[](uint32_t* d) { d[0] |= 1u << 8; checksum(d); }, true },
	};
	make(hw_test::ath11n_chip_ar9300());
	w(0x0830, bus(RING));
	w(0x0834, bus(RING) + 32 * 36);
	for (const sum_case& c : cases) {
		model->violations.clear();
		model->sent.clear();
		std::memset(mem + RING, 0, 32 * 36);
		w(0x0830, bus(RING));
		tx_ar9003(0, 0, frame(40, 1));
		c.spoil(words(TX_DESC));
		w(0x0800, tx_desc_bus(0, 128));
		w(0x0840, 1);
		EXPECT_EQ(model->sent.size(), c.on_air ? 1u : 0u) << (c.what ? c.what : "valid");
		if (c.what)
			EXPECT_TRUE(model->violated(c.what)) << c.what;
		else
			EXPECT_TRUE(model->violations.empty()) << model->violations.front();
		const uint32_t* e = words(RING);
		EXPECT_EQ(e[8] & 1, 1u);
		EXPECT_EQ((e[3] >> 18) & 1, c.on_air ? 0u : 1u);
	}
}

// The status ring: entry i at start + 36 i, word 0 0x168c8000 | queue << 8,
// done (word 8 bit 0) last; the index wraps at the end address; an entry
// still done holds the completion back (counted) until the driver clears
// it; a completion before the ring is programmed is a violation.
TEST_F(ath11n_model_test, ar9003_status_ring_wrap) {
	make(hw_test::ath11n_chip_ar9300());
	w(0x0830, bus(RING));
	w(0x0834, bus(RING) + 3 * 36);
	for (unsigned int i = 0; i < 3; i++) {
		tx_ar9003(i, 0, frame(20, static_cast<uint8_t>(i)));
		w(0x0800, tx_desc_bus(i, 128));
		w(0x0840, 1);
		const uint32_t* e = words(RING + 36 * i);
		EXPECT_EQ(e[0], 0x168c8000u);
		EXPECT_EQ(e[8] & 1, 1u);
	}
	EXPECT_EQ(model->ts_index(), 0u) << "wrapped at the end";
	// Entry 0 is still done: the fourth completion waits.
	tx_ar9003(3, 0, frame(20, 3));
	w(0x0800, tx_desc_bus(3, 128));
	w(0x0840, 1);
	EXPECT_EQ(model->ts_stalls, 1u);
	EXPECT_EQ(model->ts_pending(), 1u);
	r(0x0080);
	EXPECT_EQ(model->ts_stalls, 1u) << "one wait, counted once";
	std::memset(mem + RING, 0, 36);
	r(0x0080);
	EXPECT_EQ(model->ts_pending(), 0u);
	EXPECT_EQ(words(RING)[8] & 1, 1u);
	EXPECT_EQ(words(RING)[4], words(RING + 72)[4] + 1) << "the fourth completion's time stamp";
	EXPECT_TRUE(model->violations.empty()) << model->violations.front();
	// A chip reset forgets the ring: the next completion is due too early.
	w(model->rtc_base, 1);
	w(model->rtc_base, 0);
	tx_ar9003(0, 0, frame(20, 9));
	w(0x0800, tx_desc_bus(0, 128));
	w(0x0840, 1);
	EXPECT_TRUE(model->violated("transmit completion due before the status ring was programmed"));
}

// From 0x1c0 receive buffers posted at 0x000c fill in the order posted:
// the frame with FCS at offset 48, the status words at 0-47 (word 0
// 0x168c000c, word 1 RSSI and rate, word 2 length, word 9 done last); at
// most 0x0060 bytes of frame; the receive stop empties the FIFO.
TEST_F(ath11n_model_test, ar9003_receive_fifo_order) {
	make(hw_test::ath11n_chip_ar9300());
	w(0x0060, 1926);
	for (unsigned int i = 0; i < 3; i++)
		w(0x000c, bus(RX_BUF + BUF_STEP * (2 - i)));
	EXPECT_EQ(model->rx_fifo_depth(), 3u);
	for (unsigned int i = 0; i < 3; i++)
		ASSERT_TRUE(model->receive(frame(50 + i, static_cast<uint8_t>(i)), 0x1b, 30));
	for (unsigned int i = 0; i < 3; i++) {
		size_t at = RX_BUF + BUF_STEP * (2 - i);
		const uint32_t* s = words(at);
		EXPECT_EQ(s[0], 0x168c000cu);
		EXPECT_EQ(s[1] >> 24, 0x1bu);
		EXPECT_EQ(s[2] & 0xfff, 54 + i);
		EXPECT_EQ(s[9] & 0x3, 0x3u);
		EXPECT_EQ(bytes_at(at + 48, 54 + i), with_fcs(frame(50 + i, static_cast<uint8_t>(i))));
	}
	EXPECT_FALSE(model->receive(frame(10, 0), 0x1b, 30));
	EXPECT_EQ(r(0x00c0) & 1, 1u);
	// A frame longer than 0x0060 allows is dropped and the buffer kept.
	std::memset(mem + RX_BUF, 0, 48);
	w(0x000c, bus(RX_BUF));
	w(0x0060, 100);
	EXPECT_TRUE(model->receive(frame(100, 0), 0x1b, 30));
	EXPECT_EQ(model->rx_dropped, 1u);
	EXPECT_EQ(model->rx_fifo_depth(), 1u);
	EXPECT_TRUE(model->violated("receive data buffer size (0x0060) is not 1926"));
	w(0x0008, 0x20);
	EXPECT_EQ(model->rx_fifo_depth(), 0u);
}

// The synthesizer words decode back to the frequency: AR9002 0x9874
// (B-mode, fractional, (f << 16) / 15), AR9003 0x16098 (word << 2 with bits
// 30-31, the band in 0xa340 bit 29): 2412 MHz is word 10538188 on the
// 2.4 GHz band, 5180 MHz word 5657941 on the 5 GHz band.
TEST_F(ath11n_model_test, synthesizer_channel) {
	struct synth_case {
		bool ar9003;
		uint32_t band, word;
		unsigned int mhz, channel;
	};
	const synth_case cases[] = {
		{ false, 0, (1u << 29) | (1u << 28) | ((2412u << 16) / 15), 2412, 1 },
		{ false, 0, (1u << 29) | (1u << 28) | ((2484u << 16) / 15), 2484, 14 },
		{ false, 0, (1u << 28) | ((5180u << 15) / 15), 5180, 0 },
		{ true, 1, 10538188, 2412, 1 },
		{ true, 1, (2437u << 16) / 15, 2437, 6 },
		{ true, 0, 5657941, 5180, 0 },
	};
	for (const synth_case& c : cases) {
		make(c.ar9003 ? hw_test::ath11n_chip_ar9300() : hw_test::ath11n_chip_ar9280());
		if (c.ar9003) {
			w(0xa340, c.band << 29);
			w(0x16098, (c.word << 2) | 0x40000000);
			w(0x16098, (c.word << 2) | 0xc0000000);
		} else {
			w(0x9874, 0xc0000000 | c.word);
		}
		EXPECT_EQ(model->frequency, c.mhz);
		EXPECT_EQ(model->channel, c.channel);
		EXPECT_TRUE(model->violations.empty());
		nimb::dma_buffer_free(&map, mem, MEM);
		mem = nullptr;
	}
}

// The EEPROM word read through the PCI window: the read of 0x2000 + 4 x
// offset starts it, the status register (0x407c; 0x4084 from 0x1c0) then
// has bits 16 and 18 clear and the word in its low half.
TEST_F(ath11n_model_test, eeprom_word_read) {
	for (bool ar9003 : { false, true }) {
		make(ar9003 ? hw_test::ath11n_chip_ar9300() : hw_test::ath11n_chip_ar9280());
		model->eeprom_words = { 0xa55a, 0x1234, 0xbeef };
		r(0x2000 + 4 * 2);
		uint32_t status = r(ar9003 ? 0x4084 : 0x407c);
		EXPECT_EQ(status & 0x50000, 0u);
		EXPECT_EQ(status & 0xffff, 0xbeefu);
		nimb::dma_buffer_free(&map, mem, MEM);
		mem = nullptr;
	}
}

// The PCI function as the driver sees it: vendor 0x168c, the device and
// subsystem IDs (configuration words 0x02 and 0x2e), BAR 0 of 64 KiB; the
// writes the probe makes (cache line 16, latency 0xa8, the retry time-out
// byte 0x41 cleared) pass and others are caught.
TEST_F(ath11n_model_test, pci_function) {
	make(hw_test::ath11n_chip_ar9280());
	model->plug_pci(0x0029, 0x1234, nimb::PCI_BUSDEVFN(0, 0, 9, 0));
	nimb::pci_device pci{};
	pci.busdevfn = model->fn->busdevfn;
	uint16_t v = 0;
	ASSERT_EQ(nimb::pci_read_config_word(&pci, 0x00, &v), 0);
	EXPECT_EQ(v, 0x168cu);
	ASSERT_EQ(nimb::pci_read_config_word(&pci, 0x02, &v), 0);
	EXPECT_EQ(v, 0x0029u);
	ASSERT_EQ(nimb::pci_read_config_word(&pci, 0x2e, &v), 0);
	EXPECT_EQ(v, 0x1234u);
	uint32_t dword = 0;
	ASSERT_EQ(nimb::pci_read_config_dword(&pci, 0x40, &dword), 0);
	EXPECT_NE(dword & 0xff00, 0u) << "the retry time-out starts set";
	ASSERT_EQ(nimb::pci_write_config_byte(&pci, 0x0c, 16), 0);
	ASSERT_EQ(nimb::pci_write_config_byte(&pci, 0x0d, 0xa8), 0);
	ASSERT_EQ(nimb::pci_write_config_dword(&pci, 0x40, dword & ~0xff00u), 0);
	EXPECT_TRUE(model->violations.empty()) << model->violations.front();
	ASSERT_EQ(nimb::pci_read_config_dword(&pci, 0x40, &dword), 0);
	EXPECT_EQ(dword & 0xff00, 0u);
	// BAR 0 sizes as 64 KiB.
	ASSERT_EQ(nimb::pci_write_config_dword(&pci, 0x10, 0xffffffff), 0);
	ASSERT_EQ(nimb::pci_read_config_dword(&pci, 0x10, &dword), 0);
	EXPECT_EQ(dword & ~0xfu, 0xffff0000u);
	ASSERT_EQ(nimb::pci_write_config_byte(&pci, 0x0c, 8), 0);
	EXPECT_TRUE(model->violated("PCI cache line size written other than 16"));
}

} // namespace
