// The vmxnet3 driver against a model of the device: the shared block it
// reads at activation, rings by generation across laps, hostile completion
// entries, and resets or activations that fail.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/bus/pci.h"
#include "drivers/net/vmxnet3/vmxnet3.h"
#include "harness/hw_fixture.h"
#include "harness/le_bytes.h"
#include "harness/regfile.h"
#include "net/netdevice.h"

namespace {

using hw_test::reg_def;

constexpr uint64_t BAR0 = 0xfe100000, BAR1 = 0xfe101000;
const uint8_t MAC[6] = { 0x00, 0x0c, 0x29, 0x11, 0x22, 0x33 };

// The device's registers: "PT" in BAR 0, "VD" in BAR 1; its commands and
// event causes.
constexpr uint32_t PT_TX_PRODUCER = 0x600, PT_RX_PRODUCER = 0x800;
constexpr uint32_t VD_REVISION = 0x00, VD_UPT_REVISION = 0x08, VD_SHARED_LOW = 0x10, VD_SHARED_HIGH = 0x18,
		   VD_COMMAND = 0x20, VD_MAC_LOW = 0x28, VD_MAC_HIGH = 0x30, VD_EVENT_ACK = 0x40;
constexpr uint32_t CMD_ACTIVATE = 0xcafe0000, CMD_QUIESCE = 0xcafe0001, CMD_RESET = 0xcafe0002,
		   CMD_GET_QUEUE_STATUS = 0xf00d0000, CMD_GET_LINK = 0xf00d0002, CMD_GET_MAC_LOW = 0xf00d0003,
		   CMD_GET_MAC_HIGH = 0xf00d0004;
constexpr uint32_t EVENT_RX_QUEUE_ERROR = 0x01, EVENT_TX_QUEUE_ERROR = 0x02, EVENT_LINK = 0x04;
// The driver shared area and the queue descriptors, as the device
// interface lays them out (byte offsets).
constexpr size_t SHARED_LEN = 720, QUEUES_LEN = 512;
constexpr size_t DS_MAGIC = 0, DS_VERSION = 8, DS_REVISIONS = 16, DS_UPT_VERSIONS = 20, DS_QUEUES_ADDRESS = 40,
		 DS_QUEUES_LEN = 52, DS_MTU = 56, DS_TX_QUEUES = 62, DS_RX_QUEUES = 63, DS_INTERRUPTS = 81,
		 DS_INTERRUPT_CONTROL = 108, DS_RX_MODE = 120, DS_EVENT_CAUSE = 696;
constexpr size_t TXQ_RING = 16, TXQ_COMPLETIONS = 32, TXQ_RING_SIZE = 56, TXQ_COMPLETION_SIZE = 64;
constexpr size_t RXQ_RING = 256 + 16, RXQ_COMPLETIONS = 256 + 32, RXQ_RING_SIZE = 256 + 56,
		 RXQ_COMPLETION_SIZE = 256 + 64;
constexpr uint32_t TX_GENERATION = 1u << 14, TX_END_AND_COMPLETION = 0x3000, RX_GENERATION = 1u << 31;
// The rings hold 256 descriptors each (a departure from 32, noted with
// the driver): a TCP window's burst must fit the receive ring.  The generation
// flips with each lap of 256.
constexpr uint32_t RING = 256;

using hw_test::get32;
using hw_test::get64;

// Checked at activation: every field of the shared area and the queue
// descriptors the driver fills; on each descriptor handed over, its flag
// words and (receive) length; the producer registers and the revision
// selections.  Not checked: the ring addresses beyond being memory the
// driver holds.
struct vmxnet3_model {
	vmxnet3_model()
		: pt({ { PT_TX_PRODUCER, 4 }, { PT_RX_PRODUCER, 4 } }),
		  vd({ { VD_REVISION, 4, 1 }, { VD_UPT_REVISION, 4, 1 }, { VD_SHARED_LOW, 4 },
			  { VD_SHARED_HIGH, 4 }, { VD_COMMAND, 4 }, { VD_MAC_LOW, 4 },
			  { VD_MAC_HIGH, 4 }, { VD_EVENT_ACK, 4 } }) {
		fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 5, 0), 0x15ad, 0x07b0, 0x020000, 0);
		nimb::host_pci_set_bar(fn, 0, BAR0, 4096);
		nimb::host_pci_set_bar(fn, 1, BAR1, 4096);
		pt.map_memory(4096);
		vd.map_memory(4096);
		nimb::host_pci_map_memory(BAR0, const_cast<uint8_t*>(pt.base()), 4096);
		nimb::host_pci_map_memory(BAR1, const_cast<uint8_t*>(vd.base()), 4096);
		vd.on_write = [this](uint32_t offset, uint64_t value) {
			if ((offset == VD_REVISION || offset == VD_UPT_REVISION) && value != 1)
				wrong.push_back("revision selected " + std::to_string(value));
			if (offset == VD_COMMAND)
				command(static_cast<uint32_t>(value));
			if (offset == VD_EVENT_ACK)
				ecr() &= ~static_cast<uint32_t>(value);
		};
		pt.on_write = [this](uint32_t offset, uint64_t value) {
			if (value >= RING)
				wrong.push_back("producer register " + std::to_string(value));
			if (offset == PT_TX_PRODUCER && auto_complete)
				transmit_all();
		};
	}
	void command(uint32_t cmd) {
		uint32_t result = 0;
		switch (cmd) {
		case CMD_ACTIVATE: {
			uint64_t pa = vd.peek(VD_SHARED_LOW) | (vd.peek(VD_SHARED_HIGH) << 32);
			shared = host(pa, SHARED_LEN);
			result = activate_result;
			if (get32(shared + DS_MAGIC) != 0xbabefee1)
				result = 1;
			queues = host(get64(shared + DS_QUEUES_ADDRESS), QUEUES_LEN);
			check_shared();
			active = result == 0;
			tx_next = tx_comp = rx_next = rx_comp = 0;
			break;
		}
		case CMD_RESET:
			result = reset_result;
			if (!result)
				active = false;
			break;
		case CMD_GET_LINK: result = link; break;
		case CMD_GET_MAC_LOW: result = MAC[0] | (MAC[1] << 8) | (MAC[2] << 16) | (uint32_t{MAC[3]} << 24); break;
		case CMD_GET_MAC_HIGH: result = MAC[4] | (MAC[5] << 8); break;
		case CMD_QUIESCE:
		case CMD_GET_QUEUE_STATUS: break;
		default: wrong.push_back("command " + std::to_string(cmd)); break;
		}
		vd.poke(VD_COMMAND, result);
	}
	void check_shared() {
		struct {
			const char* name;
			uint32_t value, want;
		} fields[] = {
			{ "driver version", get32(shared + DS_VERSION), 'b' | 'm' << 8 | 'i' << 16 | uint32_t{ 'N' } << 24 },
			{ "revisions", get32(shared + DS_REVISIONS), 1 },
			{ "UPT versions", get32(shared + DS_UPT_VERSIONS), 1 },
			{ "queue descriptors' length", get32(shared + DS_QUEUES_LEN), 512 },
			{ "MTU", get32(shared + DS_MTU), 1522 },
			{ "transmit queues", shared[DS_TX_QUEUES], 1 },
			{ "receive queues", shared[DS_RX_QUEUES], 1 },
			{ "interrupts", shared[DS_INTERRUPTS], 1 },
			{ "interrupt control", get32(shared + DS_INTERRUPT_CONTROL), 1 },
			{ "receive mode", get32(shared + DS_RX_MODE), 0x0d },
			{ "transmit ring size", get32(queues + TXQ_RING_SIZE), RING },
			{ "transmit completion ring size", get32(queues + TXQ_COMPLETION_SIZE), RING },
			{ "receive ring size", get32(queues + RXQ_RING_SIZE), RING },
			{ "receive completion ring size", get32(queues + RXQ_COMPLETION_SIZE), RING },
		};
		for (auto& f : fields) {
			if (f.value != f.want)
				wrong.push_back(std::string(f.name) + " " + std::to_string(f.value));
		}
		uint32_t mac_low = static_cast<uint32_t>(vd.peek(VD_MAC_LOW)), mac_high = static_cast<uint32_t>(vd.peek(VD_MAC_HIGH));
		if (mac_low != (MAC[0] | MAC[1] << 8 | MAC[2] << 16 | uint32_t{ MAC[3] } << 24) ||
			mac_high != uint32_t(MAC[4] | MAC[5] << 8))
			wrong.push_back("MAC registers");
	}
	uint8_t* host(uint64_t device_address, size_t len) {
		auto* h = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(device_address - hw_test::DMA_OFFSET));
		if (!nimb::host_dma_owned(h, len))
			dma_faults++;
		return h;
	}
	uint32_t& ecr() { return *reinterpret_cast<uint32_t*>(shared + DS_EVENT_CAUSE); }
	uint8_t* ring(size_t queue_field) {
		uint64_t pa;
		std::memcpy(&pa, queues + queue_field, 8);
		return host(pa, 16 * RING);
	}
	static bool gen_of(uint32_t counter) { return !(counter & RING); }
	// Completion entries, written the device's way: generation last.
	void write_comp(size_t queue_field, uint32_t counter, uint32_t w0, uint32_t w2) {
		auto* c = reinterpret_cast<uint32_t*>(ring(queue_field) + 16 * (counter % RING));
		c[0] = w0;
		c[1] = 0;
		c[2] = w2;
		c[3] = gen_of(counter) ? 0x80000000u : 0;
	}
	void transmit_all() {
		uint8_t* r = ring(TXQ_RING);
		for (;;) {
			uint8_t* d = r + 16 * (tx_next % RING);
			uint32_t word2 = get32(d + 8);
			if (bool(word2 & TX_GENERATION) != gen_of(tx_next))
				break;
			if ((word2 & ~(TX_GENERATION | 0x3fffu)) != 0 || get32(d + 12) != TX_END_AND_COMPLETION)
				wrong.push_back("transmit descriptor words");
			size_t len = word2 & 0x3fff;
			uint8_t* data = host(get64(d), len);
			sent.emplace_back(data, data + len);
			write_comp(TXQ_COMPLETIONS, tx_comp++, tx_next % RING, 0);
			tx_next++;
		}
	}
	// A frame into the next posted receive descriptor.
	bool receive(const std::vector<uint8_t>& frame) {
		uint8_t* d = ring(RXQ_RING) + 16 * (rx_next % RING);
		uint32_t word2 = get32(d + 8);
		if (bool(word2 & RX_GENERATION) != gen_of(rx_next))
			return false;
		if ((word2 & ~RX_GENERATION) != 1522 || get32(d + 12) != 0)
			wrong.push_back("receive descriptor words");
		EXPECT_LE(frame.size(), word2 & 0x3fff);
		std::memcpy(host(get64(d), frame.size()), frame.data(), frame.size());
		write_comp(RXQ_COMPLETIONS, rx_comp++, rx_next % RING, static_cast<uint32_t>(frame.size()));
		rx_next++;
		return true;
	}

	hw_test::register_file pt, vd;
	nimb::host_pci_function* fn;
	uint8_t* shared = nullptr;
	uint8_t* queues = nullptr;
	bool active = false, auto_complete = true;
	uint32_t activate_result = 0, reset_result = 0, link = 1;
	uint32_t tx_next = 0, tx_comp = 0, rx_next = 0, rx_comp = 0;
	unsigned int dma_faults = 0;
	std::vector<std::vector<uint8_t>> sent;
	std::vector<std::string> wrong;
};

class vmxnet3_bench : public hw_test::nic_bench<vmxnet3_model> {
protected:
	void TearDown() override {
		remove_adapter(nimb::vmxnet3_remove);
		if (model) {
			for (auto& w : model->wrong)
				ADD_FAILURE() << w;
		}
		release_model("the device");
		hw_fixture::TearDown();
	}
	int probe() {
		if (!model)
			model = std::make_unique<vmxnet3_model>();
		return probe_pci(nimb::PCI_BUSDEVFN(0, 0, 5, 0), nimb::vmxnet3_probe, true);
	}
	nimb::vmxnet3_nic* vmx() { return static_cast<nimb::vmxnet3_nic*>(netdev->priv); }
	int send(size_t len, uint8_t fill) { return hw_test::send_filled(netdev, len, fill); }
};

TEST_F(vmxnet3_bench, frames_travel_both_ways_over_generation_laps_and_a_reopen) {
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, MAC, 6), 0);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		ASSERT_TRUE(model->active);
		model->sent.clear();
		// Into the third lap of the rings: generation 0 on the second.
		for (unsigned int i = 0; i < 2 * RING + 20; i++) {
			ASSERT_EQ(send(60 + i, static_cast<uint8_t>(i)), 0);
			nimb::net_device_poll(netdev);
			std::vector<uint8_t> frame(60 + i % 1400, static_cast<uint8_t>(i));
			ASSERT_TRUE(model->receive(frame));
			nimb::net_device_poll(netdev);
			auto got = take_received();
			ASSERT_EQ(got.size(), 1u) << i;
			EXPECT_EQ(got[0], frame);
		}
		ASSERT_EQ(model->sent.size(), 2 * RING + 20);
		EXPECT_EQ(model->sent.back(), std::vector<uint8_t>(60 + 2 * RING + 19, (2 * RING + 19) & 0xff));
		nimb::net_device_close(netdev);
		EXPECT_FALSE(model->active);
	}
}

TEST_F(vmxnet3_bench, a_burst_as_long_as_the_ring_but_one_arrives_whole) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	std::vector<std::vector<uint8_t>> burst;
	for (unsigned int i = 0; i < RING - 1; i++) {
		burst.emplace_back(1514, static_cast<uint8_t>(i));
		ASSERT_TRUE(model->receive(burst.back())) << i;
	}
	// The one slot the driver keeps free: nothing posted there.
	EXPECT_FALSE(model->receive(std::vector<uint8_t>(60, 0xee)));
	// Full-sized frames, more than the heap holds at once: taken over
	// several polls, none refused.
	std::vector<std::vector<uint8_t>> got;
	for (unsigned int poll = 0; poll < RING && got.size() < burst.size(); poll++) {
		nimb::net_device_poll(netdev);
		for (auto& frame : take_received())
			got.push_back(std::move(frame));
	}
	EXPECT_EQ(netdev->rx_stats.bad, 0u);
	ASSERT_EQ(got.size(), burst.size());
	for (size_t i = 0; i < got.size(); i++)
		ASSERT_TRUE(got[i] == burst[i]) << "frame " << i;
	// Posted again.
	EXPECT_TRUE(model->receive(std::vector<uint8_t>(60, 1)));
}

TEST_F(vmxnet3_bench, the_last_slot_of_the_transmit_ring_is_refused) {
	ASSERT_EQ(probe(), 0);
	model->auto_complete = false;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// All but one slot of the ring in flight.
	for (unsigned int i = 0; i < RING - 1; i++)
		ASSERT_EQ(send(60, 1), 0);
	EXPECT_TRUE(nimb::error_is(send(60, 1), nimb::POSIX_ENOBUFS));
	model->transmit_all();
	nimb::net_device_poll(netdev);
	EXPECT_EQ(netdev->tx_stats.good, RING - 1);
	EXPECT_EQ(send(60, 1), 0);
}

TEST_F(vmxnet3_bench, hostile_completion_entries_are_refused) {
	ASSERT_EQ(probe(), 0);
	model->auto_complete = false;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Receive: an index past the ring, the one slot of the ring left
	// without a buffer, a length over the posted one and a runt.
	struct {
		uint32_t index;
		uint32_t length;
	} cases[] = { { 4000, 60 }, { RING - 1, 60 }, { 0, 1600 }, { 1, 5 }, { 2, 0x3fff } };
	uint32_t counter = 0;
	for (auto& c : cases)
		model->write_comp(RXQ_COMPLETIONS, counter++, c.index, c.length);
	nimb::net_device_poll(netdev);
	EXPECT_TRUE(take_received().empty());
	EXPECT_EQ(vmx()->bad_completions, 5u);
	EXPECT_EQ(netdev->rx_stats.bad, 5u);
	// A transmit completion naming a descriptor never used.
	ASSERT_EQ(send(60, 1), 0);
	model->write_comp(TXQ_COMPLETIONS, 0, RING - 1, 0);
	nimb::net_device_poll(netdev);
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
	EXPECT_EQ(netdev->tx_stats.good, 0u);
}

TEST_F(vmxnet3_bench, a_reset_that_fails_keeps_the_block_and_buffers_until_one_succeeds) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	uint8_t* block = vmx()->block;
	model->reset_result = 1;
	nimb::net_device_close(netdev);
	EXPECT_TRUE(vmx()->stuck);
	// Four rings of 256 entries, the queue descriptors and the shared area.
	EXPECT_TRUE(nimb::host_dma_owned(block, 4 * 16 * RING + 512 + 720));
	// The ring posted but for one slot (the design posts 8; the adapter
	// drops what arrives while none is posted).
	EXPECT_EQ(vmx()->rx_fill, RING - 1) << "all receive buffers but one posted";
	EXPECT_TRUE(nimb::error_is(nimb::net_device_open(netdev), nimb::POSIX_EBUSY));
	model->reset_result = 0;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_FALSE(vmx()->stuck);
}

TEST_F(vmxnet3_bench, events_are_acknowledged_and_reported) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->link = 0;
	model->ecr() = EVENT_LINK;
	nimb::net_device_poll(netdev);
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(model->ecr(), 0u);
	// Both queue errors, and a cause the driver does not know.
	model->ecr() = EVENT_RX_QUEUE_ERROR | EVENT_TX_QUEUE_ERROR | 0x10;
	nimb::net_device_poll(netdev);
	EXPECT_EQ(model->ecr(), 0u);
	EXPECT_EQ(netdev->rx_stats.bad, 2u);
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
	model->link = 1;
	model->ecr() = EVENT_LINK;
	nimb::net_device_poll(netdev);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
}

TEST_F(vmxnet3_bench, refused_activation_and_reset_fail_with_eio) {
	ASSERT_EQ(probe(), 0);
	model->activate_result = 1;
	EXPECT_TRUE(nimb::error_is(nimb::net_device_open(netdev), nimb::POSIX_EIO));
	EXPECT_EQ(vmx()->block, nullptr);
	EXPECT_EQ(dma_state.mapped, 0u);
	nimb::vmxnet3_remove(&pci);
	netdev = nullptr;
	model->reset_result = 0xffff;
	EXPECT_TRUE(nimb::error_is(probe(), nimb::POSIX_EIO));
	EXPECT_EQ(netdev, nullptr);
}

} // namespace
