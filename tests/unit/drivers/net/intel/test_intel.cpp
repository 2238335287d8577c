// The Intel gigabit driver against a register model: the EEPROM address
// path with both read-register layouts, the workaround flags of chip
// variants, the ring limits, interrupt causes, hostile receive write-backs
// and a queue that will not stop at close.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/bus/pci.h"
#include "drivers/net/intel/intel.h"
#include "harness/hw_fixture.h"
#include "harness/regfile.h"
#include "net/netdevice.h"

namespace {

using hw_test::reg_def;
using nimb::intel_adapter;

constexpr uint64_t BAR = 0xfe000000;
const uint8_t MAC[6] = { 0x52, 0x54, 0x00, 0xab, 0xcd, 0xe0 };

std::vector<reg_def> intel_regs(bool ring_stops) {
	uint32_t ctl_writable = ring_stops ? ~uint32_t{0} : ~uint32_t{nimb::INTEL_xDCTL_ENABLE};
	std::vector<reg_def> r = {
		{ nimb::INTEL_CTRL, 4 }, { nimb::INTEL_STATUS, 4, 0, 0 }, { nimb::INTEL_EERD, 4 },
		{ nimb::INTEL_ICR, 4, 0, 0, 0, ~uint64_t{0} }, { nimb::INTEL_IMS, 4 }, { nimb::INTEL_IMC, 4 },
		{ nimb::INTEL_RCTL, 4 }, { nimb::INTEL_TCTL, 4 }, { nimb::INTEL_PBA, 4 }, { nimb::INTEL_PBS, 4 },
		{ nimb::INTEL_RAL0, 4 }, { nimb::INTEL_RAH0, 4 }, { nimb::INTEL_RESET_HANG, 4 },
	};
	for (uint32_t block : { nimb::INTEL_RD, nimb::INTEL_TD }) {
		for (uint32_t reg : { nimb::INTEL_xDBAL, nimb::INTEL_xDBAH, nimb::INTEL_xDLEN, nimb::INTEL_xDH,
			     nimb::INTEL_xDT })
			r.push_back({ block + reg, 4 });
		// A queue that will not stop keeps its enable bit whatever is
		// written.
		r.push_back({ block + nimb::INTEL_xDCTL, 4, ring_stops ? 0u : uint32_t{nimb::INTEL_xDCTL_ENABLE},
			ctl_writable });
	}
	return r;
}

// The adapter: registers, an EEPROM behind the read register, rings
// reached through device addresses.
struct intel_model {
	intel_model(uint16_t device, unsigned int function, bool ring_stops = true)
		: regs(intel_regs(ring_stops)) {
		fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 4, function), 0x8086, device, 0x020000, 0);
		nimb::host_pci_set_bar(fn, 0, BAR, nimb::INTEL_BAR_SIZE);
		regs.map_memory(nimb::INTEL_BAR_SIZE);
		nimb::host_pci_map_memory(BAR, const_cast<uint8_t*>(regs.base()), nimb::INTEL_BAR_SIZE);
		regs.on_write = [this](uint32_t offset, uint64_t value) { written(offset, static_cast<uint32_t>(value)); };
	}
	void written(uint32_t offset, uint32_t value) {
		if (offset == nimb::INTEL_EERD && (value & 1) && eerd_done) {
			unsigned int address = value >> eerd_shift;
			uint16_t word = address < eeprom.size() ? eeprom[address] : 0xffff;
			regs.poke(nimb::INTEL_EERD, (uint32_t{word} << 16) | eerd_done);
		}
		if (offset == uint32_t{nimb::INTEL_TD} + nimb::INTEL_xDT)
			tx_tail_writes++;
	}
	template <typename T> T* at(uint32_t block, unsigned int slot) {
		uint64_t base = regs.peek(block + nimb::INTEL_xDBAL) | (regs.peek(block + nimb::INTEL_xDBAH) << 32);
		auto* host = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(base - hw_test::DMA_OFFSET)) + 16 * slot;
		EXPECT_TRUE(nimb::host_dma_owned(host, 16));
		return reinterpret_cast<T*>(host);
	}
	// The device takes receive slot `slot` with this length and status.
	void receive(unsigned int slot, const std::vector<uint8_t>& frame, uint16_t length, uint32_t status) {
		auto* d = at<nimb::intel_rx_descriptor>(nimb::INTEL_RD, slot);
		auto* buf = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(d->address - hw_test::DMA_OFFSET));
		ASSERT_TRUE(nimb::host_dma_owned(buf, frame.size()));
		std::memcpy(buf, frame.data(), frame.size());
		d->length = length;
		d->status = status | nimb::INTEL_DESC_STATUS_DD;
	}
	void complete_tx(unsigned int slot) { at<nimb::intel_descriptor>(nimb::INTEL_TD, slot)->status |= 1; }
	bool wrote(uint32_t offset, uint32_t mask) const {
		for (auto& a : regs.trace)
			if (a.write && a.offset == offset && (a.value & mask) == mask)
				return true;
		return false;
	}

	hw_test::register_file regs;
	nimb::host_pci_function* fn;
	std::vector<uint16_t> eeprom;
	uint32_t eerd_done = 0;
	unsigned int eerd_shift = 0;
	unsigned int tx_tail_writes = 0;
};

class intel_bench : public hw_test::nic_bench<intel_model> {
protected:
	void TearDown() override {
		remove_adapter(nimb::intel_remove);
		model.reset();
		for (auto* iobuf : kept)
			nimb::io_buffer_free_rx(iobuf);
		for (auto& k : kept_rings)
			nimb::dma_buffer_free(&k.map, k.desc, k.len);
		EXPECT_EQ(dma_state.mapped, 0u) << "DMA memory left mapped";
		hw_fixture::TearDown();
	}
	int probe(uint16_t device, unsigned int function = 0, bool ring_stops = true, uint32_t status = 0,
		bool mac_in_registers = true) {
		model = std::make_unique<intel_model>(device, function, ring_stops);
		model->regs.poke(nimb::INTEL_STATUS, status);
		if (mac_in_registers) {
			model->regs.poke(nimb::INTEL_RAL0, MAC[0] | (MAC[1] << 8) | (MAC[2] << 16) | (uint32_t{MAC[3]} << 24));
			model->regs.poke(nimb::INTEL_RAH0, MAC[4] | (MAC[5] << 8) | 0x80000000u);
		}
		return load_and_probe(function);
	}
	int load_and_probe(unsigned int function) {
		return probe_pci(nimb::PCI_BUSDEVFN(0, 0, 4, function), nimb::intel_probe, true);
	}
	intel_adapter* intel() { return static_cast<intel_adapter*>(netdev->priv); }
	int send(size_t len) { return hw_test::send_filled(netdev, len, 0x5a); }
	size_t take_received() { return hw_test::drop_received(netdev); }
	void cause(uint32_t icr) {
		model->regs.poke(nimb::INTEL_ICR, icr);
		nimb::net_device_poll(netdev);
	}

	std::vector<nimb::io_buffer*> kept;
	std::vector<nimb::intel_desc_ring> kept_rings;
};

TEST_F(intel_bench, address_from_the_eeprom_with_either_read_layout_and_the_port_in_the_last_byte) {
	struct {
		uint32_t done;
		unsigned int shift;
		unsigned int function;
		uint8_t last;
	} cases[] = { { 0x02, 2, 0, 0x56 }, { 0x10, 8, 0, 0x56 }, { 0x10, 8, 1, 0x57 }, { 0x02, 2, 3, 0x55 } };
	for (auto& c : cases) {
		SCOPED_TRACE(c.shift * 10 + c.function);
		model = std::make_unique<intel_model>(0x100e, c.function);
		// A group address in the registers is not the adapter's.
		model->regs.poke(nimb::INTEL_RAL0, 0x01);
		model->eeprom = { 0x3412, 0x7856, 0x5634, 0xffff };
		model->eerd_done = c.done;
		model->eerd_shift = c.shift;
		model->regs.poke(nimb::INTEL_EERD, c.done);
		ASSERT_EQ(load_and_probe(c.function), 0);
		const uint8_t want[6] = { 0x12, 0x34, 0x56, 0x78, 0x34, c.last };
		EXPECT_EQ(std::memcmp(netdev->hw_addr, want, 6), 0);
		nimb::intel_remove(&pci);
		netdev = nullptr;
		model.reset();
		nimb::host_pci_reset();
	}
}

TEST_F(intel_bench, no_address_anywhere_fails_the_probe_with_enoent) {
	model = std::make_unique<intel_model>(0x100e, 0);
	// Zero in the registers; the EEPROM read register never says done.
	EXPECT_TRUE(nimb::error_is(load_and_probe(0), nimb::POSIX_ENOENT));
	EXPECT_EQ(netdev, nullptr);
}

TEST_F(intel_bench, chip_variants_take_their_workarounds) {
	// i219: no PHY reset, reset-hang bit at open.
	ASSERT_EQ(probe(0x156f), 0);
	EXPECT_FALSE(model->wrote(nimb::INTEL_CTRL, nimb::INTEL_CTRL_PHY_RST));
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_EQ(model->regs.peek(nimb::INTEL_RESET_HANG) & 0x2000, 0x2000u);
	nimb::net_device_close(netdev);
	nimb::intel_remove(&pci);
	netdev = nullptr;
	nimb::host_pci_reset();

	// 82566mm: packet buffer sizes before the reset; link down, so the
	// PHY is reset.
	ASSERT_EQ(probe(0x1049), 0);
	EXPECT_TRUE(model->regs.trace_has({ { nimb::INTEL_PBA, 4, true, 8 }, { nimb::INTEL_PBS, 4, true, 16 },
		{ nimb::INTEL_CTRL, 4, true, nimb::INTEL_CTRL_RST } }));
	EXPECT_TRUE(model->wrote(nimb::INTEL_CTRL, nimb::INTEL_CTRL_PHY_RST | nimb::INTEL_CTRL_RST));
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	nimb::intel_remove(&pci);
	netdev = nullptr;
	nimb::host_pci_reset();

	// i350-b: no automatic speed detection; link up: no PHY reset.
	ASSERT_EQ(probe(0x1523, 0, true, nimb::INTEL_STATUS_LU), 0);
	EXPECT_FALSE(model->wrote(nimb::INTEL_CTRL, nimb::INTEL_CTRL_ASDE));
	EXPECT_FALSE(model->wrote(nimb::INTEL_CTRL, nimb::INTEL_CTRL_PHY_RST));
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
}

TEST_F(intel_bench, fifteen_transmits_in_flight_then_enobufs_until_one_completes) {
	ASSERT_EQ(probe(0x100e, 0, true, nimb::INTEL_STATUS_LU), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Laps of the ring: each round fills it, is refused once, and drains.
	for (unsigned int round = 0; round < 3; round++) {
		for (unsigned int i = 0; i < nimb::INTEL_TX_FILL; i++)
			ASSERT_EQ(send(60 + i), 0);
		EXPECT_TRUE(nimb::error_is(send(60), nimb::POSIX_ENOBUFS));
		unsigned int first = intel()->tx.cons % nimb::INTEL_NUM_DESC;
		model->complete_tx(first);
		cause(nimb::INTEL_IRQ_TXDW);
		EXPECT_EQ(intel()->tx.prod - intel()->tx.cons, nimb::INTEL_TX_FILL - 1);
		ASSERT_EQ(send(61), 0);
		for (unsigned int i = 0; i < nimb::INTEL_NUM_DESC; i++)
			model->complete_tx(i);
		cause(nimb::INTEL_IRQ_TXDW);
		EXPECT_EQ(intel()->tx.prod, intel()->tx.cons);
	}
	EXPECT_EQ(netdev->tx_stats.good, 3 * (nimb::INTEL_TX_FILL + 1));
}

TEST_F(intel_bench, done_bits_on_slots_never_posted_complete_nothing_more) {
	ASSERT_EQ(probe(0x100e, 0, true, nimb::INTEL_STATUS_LU), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_EQ(send(60), 0);
	ASSERT_EQ(send(60), 0);
	for (unsigned int i = 0; i < nimb::INTEL_NUM_DESC; i++) {
		model->complete_tx(i);
		if (i < nimb::INTEL_RX_FILL)
			model->receive(i, std::vector<uint8_t>(60, 7), 60, 0);
		else
			model->at<nimb::intel_rx_descriptor>(nimb::INTEL_RD, i)->status = nimb::INTEL_DESC_STATUS_DD;
	}
	cause(nimb::INTEL_IRQ_TXDW | nimb::INTEL_IRQ_RXT0);
	EXPECT_EQ(netdev->tx_stats.good, 2u);
	EXPECT_EQ(intel()->tx.cons, 2u);
	// Only the eight posted buffers come up, not the eight empty slots.
	EXPECT_EQ(take_received(), nimb::INTEL_RX_FILL);
	EXPECT_EQ(netdev->rx_stats.bad, 0u);
}

TEST_F(intel_bench, hostile_receive_lengths_are_refused_and_causes_report_their_errors) {
	ASSERT_EQ(probe(0x100e, 0, true, nimb::INTEL_STATUS_LU), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_EQ(intel()->rx.prod, nimb::INTEL_RX_FILL);
	std::vector<uint8_t> frame(64, 0xee);
	struct {
		uint16_t length;
		uint32_t status;
		bool taken;
	} cases[] = { { 64, 0, true }, { 0, 0, false }, { 2049, 0, false }, { 0xffff, 0, false },
		{ 13, 0, false }, { 2048, 0, true }, { 64, nimb::INTEL_RX_STATUS_ERROR, false } };
	unsigned int refused = 0;
	for (auto& c : cases) {
		SCOPED_TRACE(c.length);
		unsigned int slot = intel()->rx.cons % nimb::INTEL_NUM_DESC;
		model->receive(slot, frame, c.length, c.status);
		cause(nimb::INTEL_IRQ_RXT0);
		EXPECT_EQ(take_received(), c.taken ? 1u : 0u);
		refused += !c.taken;
		EXPECT_EQ(netdev->rx_stats.bad, refused);
		// Always eight posted again.
		EXPECT_EQ(intel()->rx.prod - intel()->rx.cons, nimb::INTEL_RX_FILL);
	}
	EXPECT_EQ(intel()->rx_bad_length, 4u);
	// Overrun: the ring is looked at, and an error with no buffer.
	model->receive(intel()->rx.cons % nimb::INTEL_NUM_DESC, frame, 64, 0);
	cause(nimb::INTEL_IRQ_RXO);
	EXPECT_EQ(take_received(), 1u);
	EXPECT_EQ(netdev->rx_stats.bad, refused + 1);
	// A cause the driver does not know: a transmit error.
	cause(0x100);
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
}

TEST_F(intel_bench, the_82545em_looks_at_its_receive_ring_without_a_cause) {
	ASSERT_EQ(probe(0x100f, 0, true, nimb::INTEL_STATUS_LU), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->receive(0, std::vector<uint8_t>(60, 1), 60, 0);
	nimb::net_device_poll(netdev);
	EXPECT_EQ(take_received(), 1u);
}

TEST_F(intel_bench, a_queue_that_will_not_stop_keeps_its_ring_and_buffers) {
	ASSERT_EQ(probe(0x100e, 0, false, nimb::INTEL_STATUS_LU), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	auto* ring = intel()->rx.desc;
	nimb::net_device_close(netdev);
	// The device may still write them: all still handed to it.
	EXPECT_TRUE(intel()->rx.stuck);
	EXPECT_EQ(intel()->rx.desc, ring);
	unsigned int posted = 0;
	for (auto* iobuf : intel()->rx_iobuf) {
		if (!iobuf)
			continue;
		posted++;
		EXPECT_TRUE(nimb::host_dma_owned(iobuf->data, nimb::INTEL_RX_MAX_LEN));
	}
	EXPECT_EQ(posted, nimb::INTEL_RX_FILL);
	EXPECT_TRUE(nimb::host_dma_owned(ring, nimb::INTEL_RING_LEN));
	// Not reopened over a running queue.
	EXPECT_TRUE(nimb::error_is(nimb::net_device_open(netdev), nimb::POSIX_EBUSY));
	// Stand-in for the memory the driver gives up on: freed by the test.
	for (auto*& iobuf : intel()->rx_iobuf) {
		if (iobuf)
			kept.push_back(iobuf);
		iobuf = nullptr;
	}
	kept_rings.push_back(intel()->rx);
	kept_rings.push_back(intel()->tx);
	intel()->rx = {};
	intel()->tx = {};
}

} // namespace
