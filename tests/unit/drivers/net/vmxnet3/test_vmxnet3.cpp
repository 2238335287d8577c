// The vmxnet3 driver against a model of the device: the shared block it
// reads at activation, rings by generation across laps, hostile completion
// entries, and resets or activations that fail.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/bus/pci.h"
#include "drivers/net/vmxnet3/vmxnet3.h"
#include "harness/hw_fixture.h"
#include "harness/regfile.h"
#include "net/netdevice.h"

namespace {

using hw_test::reg_def;

constexpr uint64_t BAR0 = 0xfe100000, BAR1 = 0xfe101000;
const uint8_t MAC[6] = { 0x00, 0x0c, 0x29, 0x11, 0x22, 0x33 };

struct vmxnet3_model {
	vmxnet3_model()
		: pt({ { nimb::VMXNET3_PT_TXPROD, 4 }, { nimb::VMXNET3_PT_RXPROD, 4 } }),
		  vd({ { nimb::VMXNET3_VD_VRRS, 4, 1 }, { nimb::VMXNET3_VD_UVRS, 4, 1 }, { nimb::VMXNET3_VD_DSAL, 4 },
			  { nimb::VMXNET3_VD_DSAH, 4 }, { nimb::VMXNET3_VD_CMD, 4 }, { nimb::VMXNET3_VD_MACL, 4 },
			  { nimb::VMXNET3_VD_MACH, 4 }, { nimb::VMXNET3_VD_ECR, 4 } }) {
		fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 5, 0), 0x15ad, 0x07b0, 0x020000, 0);
		nimb::host_pci_set_bar(fn, 0, BAR0, 4096);
		nimb::host_pci_set_bar(fn, 1, BAR1, 4096);
		pt.map_memory(4096);
		vd.map_memory(4096);
		nimb::host_pci_map_memory(BAR0, const_cast<uint8_t*>(pt.base()), 4096);
		nimb::host_pci_map_memory(BAR1, const_cast<uint8_t*>(vd.base()), 4096);
		vd.on_write = [this](uint32_t offset, uint64_t value) {
			if (offset == nimb::VMXNET3_VD_CMD)
				command(static_cast<uint32_t>(value));
			if (offset == nimb::VMXNET3_VD_ECR)
				ecr() &= ~static_cast<uint32_t>(value);
		};
		pt.on_write = [this](uint32_t offset, uint64_t) {
			if (offset == nimb::VMXNET3_PT_TXPROD && auto_complete)
				transmit_all();
		};
	}
	void command(uint32_t cmd) {
		uint32_t result = 0;
		switch (cmd) {
		case nimb::VMXNET3_CMD_ACTIVATE_DEV: {
			uint64_t pa = vd.peek(nimb::VMXNET3_VD_DSAL) | (vd.peek(nimb::VMXNET3_VD_DSAH) << 32);
			shared = host(pa, nimb::VMXNET3_SHARED_LEN);
			uint32_t magic;
			std::memcpy(&magic, shared, 4);
			result = activate_result;
			if (magic != nimb::VMXNET3_SHARED_MAGIC)
				result = 1;
			uint64_t qpa;
			std::memcpy(&qpa, shared + nimb::VMXNET3_DS_QUEUE_DESC_PA, 8);
			queues = host(qpa, nimb::VMXNET3_QUEUES_LEN);
			active = result == 0;
			tx_next = tx_comp = rx_next = rx_comp = 0;
			break;
		}
		case nimb::VMXNET3_CMD_RESET_DEV:
			result = reset_result;
			if (!result)
				active = false;
			break;
		case nimb::VMXNET3_CMD_GET_LINK: result = link; break;
		case nimb::VMXNET3_CMD_GET_PERM_MAC_LO: result = MAC[0] | (MAC[1] << 8) | (MAC[2] << 16) | (uint32_t{MAC[3]} << 24); break;
		case nimb::VMXNET3_CMD_GET_PERM_MAC_HI: result = MAC[4] | (MAC[5] << 8); break;
		default: break;
		}
		vd.poke(nimb::VMXNET3_VD_CMD, result);
	}
	uint8_t* host(uint64_t device_address, size_t len) {
		auto* h = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(device_address - hw_test::DMA_OFFSET));
		if (!nimb::host_dma_owned(h, len))
			dma_faults++;
		return h;
	}
	uint32_t& ecr() { return *reinterpret_cast<uint32_t*>(shared + nimb::VMXNET3_DS_ECR); }
	uint8_t* ring(size_t queue_field) {
		uint64_t pa;
		std::memcpy(&pa, queues + queue_field, 8);
		return host(pa, 512);
	}
	static bool gen_of(uint32_t counter) { return !(counter & 32); }
	// Completion entries, written the device's way: generation last.
	void write_comp(size_t queue_field, uint32_t counter, uint32_t w0, uint32_t w2) {
		auto* c = reinterpret_cast<uint32_t*>(ring(queue_field) + 16 * (counter % 32));
		c[0] = w0;
		c[1] = 0;
		c[2] = w2;
		c[3] = gen_of(counter) ? 0x80000000u : 0;
	}
	void transmit_all() {
		uint8_t* r = ring(nimb::VMXNET3_TXQ_RING);
		for (;;) {
			auto* d = reinterpret_cast<nimb::vmxnet3_desc*>(r + 16 * (tx_next % 32));
			if (bool(d->flags[0] & nimb::VMXNET3_TXD_GEN) != gen_of(tx_next))
				break;
			size_t len = d->flags[0] & 0x3fff;
			uint8_t* data = host(d->address, len);
			sent.emplace_back(data, data + len);
			write_comp(nimb::VMXNET3_TXQ_COMP, tx_comp++, tx_next % 32, 0);
			tx_next++;
		}
	}
	// A frame into the next posted receive descriptor.
	bool receive(const std::vector<uint8_t>& frame) {
		auto* d = reinterpret_cast<nimb::vmxnet3_desc*>(ring(nimb::VMXNET3_RXQ_RING0) + 16 * (rx_next % 32));
		if (bool(d->flags[0] & nimb::VMXNET3_RXD_GEN) != gen_of(rx_next))
			return false;
		EXPECT_LE(frame.size(), d->flags[0] & 0x3fff);
		std::memcpy(host(d->address, frame.size()), frame.data(), frame.size());
		write_comp(nimb::VMXNET3_RXQ_COMP, rx_comp++, rx_next % 32, static_cast<uint32_t>(frame.size()));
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
};

class vmxnet3_bench : public hw_test::nic_bench<vmxnet3_model> {
protected:
	void TearDown() override {
		remove_adapter(nimb::vmxnet3_remove);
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
		// Three laps of the 32-entry rings: generation 0 on the second.
		for (unsigned int i = 0; i < 100; i++) {
			ASSERT_EQ(send(60 + i, static_cast<uint8_t>(i)), 0);
			nimb::net_device_poll(netdev);
			std::vector<uint8_t> frame(60 + i % 1400, static_cast<uint8_t>(i));
			ASSERT_TRUE(model->receive(frame));
			nimb::net_device_poll(netdev);
			auto got = take_received();
			ASSERT_EQ(got.size(), 1u) << i;
			EXPECT_EQ(got[0], frame);
		}
		ASSERT_EQ(model->sent.size(), 100u);
		EXPECT_EQ(model->sent[99], std::vector<uint8_t>(159, 99));
		nimb::net_device_close(netdev);
		EXPECT_FALSE(model->active);
	}
}

TEST_F(vmxnet3_bench, the_32nd_outstanding_transmit_is_refused) {
	ASSERT_EQ(probe(), 0);
	model->auto_complete = false;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	for (unsigned int i = 0; i < nimb::VMXNET3_TX_FILL; i++)
		ASSERT_EQ(send(60, 1), 0);
	EXPECT_TRUE(nimb::error_is(send(60, 1), nimb::POSIX_ENOBUFS));
	model->transmit_all();
	nimb::net_device_poll(netdev);
	EXPECT_EQ(netdev->tx_stats.good, nimb::VMXNET3_TX_FILL);
	EXPECT_EQ(send(60, 1), 0);
}

TEST_F(vmxnet3_bench, hostile_completion_entries_are_refused) {
	ASSERT_EQ(probe(), 0);
	model->auto_complete = false;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Receive: an index past the ring, the one slot of the 32 left without
	// a buffer, a length over the posted one and a runt.
	struct {
		uint32_t index;
		uint32_t length;
	} cases[] = { { 4000, 60 }, { 31, 60 }, { 0, 1600 }, { 1, 5 }, { 2, 0x3fff } };
	uint32_t counter = 0;
	for (auto& c : cases)
		model->write_comp(nimb::VMXNET3_RXQ_COMP, counter++, c.index, c.length);
	nimb::net_device_poll(netdev);
	EXPECT_TRUE(take_received().empty());
	EXPECT_EQ(vmx()->bad_completions, 5u);
	EXPECT_EQ(netdev->rx_stats.bad, 5u);
	// A transmit completion naming a descriptor never used.
	ASSERT_EQ(send(60, 1), 0);
	model->write_comp(nimb::VMXNET3_TXQ_COMP, 0, 31, 0);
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
	EXPECT_TRUE(nimb::host_dma_owned(block, nimb::VMXNET3_BLOCK_LEN));
	EXPECT_EQ(vmx()->rx_fill, nimb::VMXNET3_RX_FILL);
	EXPECT_TRUE(nimb::error_is(nimb::net_device_open(netdev), nimb::POSIX_EBUSY));
	model->reset_result = 0;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_FALSE(vmx()->stuck);
}

TEST_F(vmxnet3_bench, events_are_acknowledged_and_reported) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->link = 0;
	model->ecr() = nimb::VMXNET3_ECR_LINK;
	nimb::net_device_poll(netdev);
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(model->ecr(), 0u);
	// Both queue errors, and a cause the driver does not know.
	model->ecr() = nimb::VMXNET3_ECR_RQERR | nimb::VMXNET3_ECR_TQERR | 0x10;
	nimb::net_device_poll(netdev);
	EXPECT_EQ(model->ecr(), 0u);
	EXPECT_EQ(netdev->rx_stats.bad, 2u);
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
	model->link = 1;
	model->ecr() = nimb::VMXNET3_ECR_LINK;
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
