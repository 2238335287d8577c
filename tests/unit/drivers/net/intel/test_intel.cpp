// The Intel gigabit driver against a register model: the EEPROM address
// path with both read-register layouts, the workaround flags of chip
// variants, the ring limits, interrupt causes, hostile receive write-backs
// and a queue that will not stop at close.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/bus/pci.h"
#include "drivers/net/intel/intel.h"
#include "harness/hw_fixture.h"
#include "harness/le_bytes.h"
#include "harness/regfile.h"
#include "net/netdevice.h"

namespace {

using hw_test::reg_def;
using nimb::intel_adapter;

// The adapter's registers (offsets in the memory BAR), the ring register
// block's layout, control, status and interrupt-cause bits.
constexpr uint32_t CTRL = 0x0000, STATUS = 0x0008, EERD = 0x0014, ICR = 0x00c0, IMS = 0x00d0, IMC = 0x00d8,
		   RCTL = 0x0100, TCTL = 0x0400, PBA = 0x1000, PBS = 0x1008, RD = 0x2800, TD = 0x3800, RAL0 = 0x5400,
		   RAH0 = 0x5404, RESET_HANG = 0x5bbc;
constexpr uint32_t RING_BASE_LOW = 0x00, RING_BASE_HIGH = 0x04, RING_LENGTH = 0x08, RING_HEAD = 0x10,
		   RING_TAIL = 0x18, RING_CONTROL = 0x28, RING_ENABLE = 1u << 25;
constexpr uint32_t CTRL_LINK_RESET = 1u << 3, CTRL_ASDE = 1u << 5, CTRL_SET_LINK_UP = 1u << 6,
		   CTRL_FORCE_SPEED = 1u << 11, CTRL_FORCE_DUPLEX = 1u << 12, CTRL_RESET = 1u << 26,
		   CTRL_PHY_RESET = 1u << 31;
constexpr uint32_t STATUS_LINK_UP = 1u << 1;
constexpr uint32_t CAUSE_TX_WRITTEN_BACK = 0x01, CAUSE_RX_OVERRUN = 0x40, CAUSE_RX_TIMER = 0x80;
constexpr uint32_t RX_STATUS_DONE = 0x01, RX_STATUS_ERROR = 1u << 8;
constexpr size_t BAR_SIZE = 0x20000;
// Sixteen descriptors a ring, 15 transmits at most outstanding, 2048-byte
// receive buffers. Receive keeps the ring posted but for the one slot that
// keeps the tail off the head (15, where the design posts 8: the emulated
// adapter ran dry under a TCP window).
constexpr unsigned int DESCRIPTORS = 16, TX_OUTSTANDING = 15, RX_POSTED = DESCRIPTORS - 1;
constexpr size_t RX_BUFFER = 2048, RING_BYTES = 256;
// Control registers as the adapter comes up: link reset and both forcing
// bits set (the reset must clear them), transmit and receive control with
// bits in the fields the driver keeps and in those it must clear.
constexpr uint32_t CTRL_POWER_UP = CTRL_LINK_RESET | CTRL_FORCE_SPEED | CTRL_FORCE_DUPLEX;
constexpr uint32_t TCTL_POWER_UP = 0x81100000, RCTL_POWER_UP = 0x02030020;

using hw_test::get16;
using hw_test::get32;
using hw_test::get64;
using hw_test::put16;
using hw_test::put32;

constexpr uint64_t BAR = 0xfe000000;
const uint8_t MAC[6] = { 0x52, 0x54, 0x00, 0xab, 0xcd, 0xe0 };

std::vector<reg_def> intel_regs(bool ring_stops) {
	uint32_t ctl_writable = ring_stops ? ~uint32_t{0} : ~RING_ENABLE;
	std::vector<reg_def> r = {
		{ CTRL, 4, CTRL_POWER_UP }, { STATUS, 4, 0, 0 }, { EERD, 4 }, { ICR, 4, 0, 0, 0, ~uint64_t{0} },
		{ IMS, 4 }, { IMC, 4 }, { RCTL, 4, RCTL_POWER_UP }, { TCTL, 4, TCTL_POWER_UP }, { PBA, 4 }, { PBS, 4 },
		{ RAL0, 4 }, { RAH0, 4 }, { RESET_HANG, 4 },
	};
	for (uint32_t block : { RD, TD }) {
		for (uint32_t reg : { RING_BASE_LOW, RING_BASE_HIGH, RING_LENGTH, RING_HEAD, RING_TAIL })
			r.push_back({ block + reg, 4 });
		// A queue that will not stop keeps its enable bit whatever is
		// written.
		r.push_back({ block + RING_CONTROL, 4, ring_stops ? 0u : RING_ENABLE, ctl_writable });
	}
	return r;
}

// The adapter: registers, an EEPROM behind the read register, rings
// reached through device addresses.  Checked on every write: the control
// words of the reset (the power-up value with link reset and forcing
// cleared and set-link-up added, automatic speed detection by variant,
// then device and PHY reset on top), transmit and receive control at open
// (kept fields kept, the rest as the driver must set it) and 0 at close,
// the packet-buffer sizes 8 and 16, the reset-hang bit added by
// read-modify-write, the receive address with its valid bit and the
// device's own address, the interrupt mask 0x85, ring lengths 256 or 0,
// heads 0, tails below 16, and each descriptor handed over (transmit:
// command 0x0b, checksum fields and special word 0, a length; receive:
// length and status zeroed).  Not checked: the EEPROM read register
// beyond its start bit and an address within the EEPROM.
struct intel_model {
	intel_model(uint16_t device, unsigned int function, bool ring_stops = true)
		: regs(intel_regs(ring_stops)) {
		fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 4, function), 0x8086, device, 0x020000, 0);
		nimb::host_pci_set_bar(fn, 0, BAR, BAR_SIZE);
		regs.map_memory(BAR_SIZE);
		nimb::host_pci_map_memory(BAR, const_cast<uint8_t*>(regs.base()), BAR_SIZE);
		regs.on_write = [this](uint32_t offset, uint64_t value) { written(offset, static_cast<uint32_t>(value)); };
		regs.on_read = [this](uint32_t offset, uint64_t*) {
			if (offset == CTRL)
				ctrl_read = static_cast<uint32_t>(regs.peek(CTRL));
			return false;
		};
	}
	void note(const std::string& what, uint32_t value) {
		char buf[16];
		std::snprintf(buf, sizeof(buf), "%#x", value);
		wrong.push_back(what + " " + buf);
	}
	void written(uint32_t offset, uint32_t value) {
		uint32_t link_up_control = (ctrl_read & ~(CTRL_LINK_RESET | CTRL_FORCE_SPEED | CTRL_FORCE_DUPLEX)) |
					   CTRL_SET_LINK_UP;
		switch (offset) {
		case CTRL:
			if (value == (ctrl_read | CTRL_RESET)) {
				resets++;
			} else if (value != (link_up_control | CTRL_ASDE) && value != link_up_control &&
				   value != (link_up_control | CTRL_ASDE | CTRL_PHY_RESET | CTRL_RESET) &&
				   value != (link_up_control | CTRL_PHY_RESET | CTRL_RESET)) {
				note("device control", value);
			}
			// Device and PHY reset are done at once; the rest stays.
			regs.poke(CTRL, value & ~(CTRL_RESET | CTRL_PHY_RESET));
			break;
		case TCTL:
			if (value != 0 && value != ((last_tctl & 0xffc0000fu) | 0x000400fa))
				note("transmit control", value);
			last_tctl = value;
			break;
		case RCTL:
			if (value != 0 && value != ((last_rctl & ~0x02030000u) | 0x0400801a))
				note("receive control", value);
			last_rctl = value;
			break;
		case PBA:
			if (value != 8)
				note("packet buffer allocation", value);
			break;
		case PBS:
			if (value != 16)
				note("packet buffer size", value);
			break;
		case RESET_HANG:
			if (value != (last_reset_hang | 0x2000))
				note("reset-hang register", value);
			last_reset_hang = value;
			break;
		case IMS:
		case IMC:
			if (value != 0x85)
				note("interrupt mask", value);
			break;
		case RAH0:
			if (!(value & 0x80000000u))
				note("receive address without its valid bit", value);
			break;
		case EERD:
			if (!(value & 1))
				note("EEPROM read without start", value);
			break;
		default:
			break;
		}
		if (offset == EERD && (value & 1) && eerd_done) {
			unsigned int address = value >> eerd_shift;
			uint16_t word = address < eeprom.size() ? eeprom[address] : 0xffff;
			regs.poke(EERD, (uint32_t{word} << 16) | eerd_done);
		}
		for (uint32_t block : { RD, TD }) {
			if (offset == block + RING_LENGTH && value != RING_BYTES && value != 0)
				note("ring length", value);
			if (offset == block + RING_HEAD) {
				if (value != 0)
					note("ring head", value);
				(block == TD ? tx_tail : rx_tail) = 0;
			}
			if (offset == block + RING_TAIL) {
				if (value >= DESCRIPTORS)
					note("ring tail", value);
				else
					handed_over(block, value);
			}
		}
		if (offset == TD + RING_TAIL)
			tx_tail_writes++;
	}
	// Descriptors from the last tail up to this one are the driver's new
	// ones.
	void handed_over(uint32_t block, uint32_t tail) {
		uint32_t& from = block == TD ? tx_tail : rx_tail;
		// A ring being cleared hands nothing over.
		if (regs.peek(block + RING_LENGTH) == 0) {
			from = tail;
			return;
		}
		for (uint32_t slot = from; slot != tail; slot = (slot + 1) % DESCRIPTORS) {
			uint8_t* d = at<uint8_t>(block, slot);
			if (!d)
				break;
			if (block == TD && (get16(d + 8) == 0 || d[10] != 0 || d[11] != 0x0b || d[13] != 0 ||
					       get16(d + 14) != 0))
				note("transmit descriptor", slot);
			if (block == RD && (get64(d) == 0 || get16(d + 8) != 0 || get32(d + 12) != 0))
				note("receive descriptor", slot);
		}
		from = tail;
	}
	void check_address(const uint8_t (&mac)[6]) {
		uint32_t low = static_cast<uint32_t>(regs.peek(RAL0)), high = static_cast<uint32_t>(regs.peek(RAH0));
		if (low != (mac[0] | mac[1] << 8 | mac[2] << 16 | uint32_t{ mac[3] } << 24) ||
			high != (mac[4] | mac[5] << 8 | 0x80000000u))
			note("receive address", low);
	}
	template <typename T> T* at(uint32_t block, unsigned int slot) {
		uint64_t base = regs.peek(block + RING_BASE_LOW) | (regs.peek(block + RING_BASE_HIGH) << 32);
		auto* host = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(base - hw_test::DMA_OFFSET)) + 16 * slot;
		if (!nimb::host_dma_owned(host, 16)) {
			dma_faults++;
			return nullptr;
		}
		return reinterpret_cast<T*>(host);
	}
	// The device takes receive slot `slot` with this length and status.
	void receive(unsigned int slot, const std::vector<uint8_t>& frame, uint16_t length, uint32_t status) {
		// Address 0-7, length 8-9, status word 12-15.
		auto* d = at<uint8_t>(RD, slot);
		ASSERT_NE(d, nullptr);
		auto* buf = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(get64(d) - hw_test::DMA_OFFSET));
		ASSERT_TRUE(nimb::host_dma_owned(buf, frame.size()));
		std::memcpy(buf, frame.data(), frame.size());
		put16(d + 8, length);
		put32(d + 12, status | RX_STATUS_DONE);
	}
	// The receive status word alone (a slot the driver never posted).
	void rx_status(unsigned int slot, uint32_t status) {
		if (uint8_t* d = at<uint8_t>(RD, slot))
			put32(d + 12, status);
	}
	// The transmit descriptor's status byte (12), done bit 0.
	void complete_tx(unsigned int slot) {
		if (uint8_t* d = at<uint8_t>(TD, slot))
			d[12] |= 1;
	}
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
	unsigned int resets = 0;
	uint32_t dma_faults = 0;
	uint32_t ctrl_read = CTRL_POWER_UP, last_tctl = TCTL_POWER_UP, last_rctl = RCTL_POWER_UP, last_reset_hang = 0;
	uint32_t tx_tail = 0, rx_tail = 0;
	std::vector<std::string> wrong;
};

class intel_bench : public hw_test::nic_bench<intel_model> {
protected:
	void TearDown() override {
		remove_adapter(nimb::intel_remove);
		check_model();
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
		check_model();
		model = std::make_unique<intel_model>(device, function, ring_stops);
		model->regs.poke(STATUS, status);
		if (mac_in_registers) {
			model->regs.poke(RAL0, MAC[0] | (MAC[1] << 8) | (MAC[2] << 16) | (uint32_t{MAC[3]} << 24));
			model->regs.poke(RAH0, MAC[4] | (MAC[5] << 8) | 0x80000000u);
		}
		return load_and_probe(function);
	}
	void check_model() {
		if (!model)
			return;
		for (auto& w : model->wrong)
			ADD_FAILURE() << w;
		model->wrong.clear();
		EXPECT_EQ(model->regs.stray, 0u) << "access to no register of the adapter";
		EXPECT_EQ(model->dma_faults, 0u) << "the adapter reached memory it did not own";
	}
	int load_and_probe(unsigned int function) {
		return probe_pci(nimb::PCI_BUSDEVFN(0, 0, 4, function), nimb::intel_probe, true);
	}
	intel_adapter* intel() { return static_cast<intel_adapter*>(netdev->priv); }
	int send(size_t len) { return hw_test::send_filled(netdev, len, 0x5a); }
	size_t take_received() { return hw_test::drop_received(netdev); }
	void cause(uint32_t icr) {
		model->regs.poke(ICR, icr);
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
		model->regs.poke(RAL0, 0x01);
		model->eeprom = { 0x3412, 0x7856, 0x5634, 0xffff };
		model->eerd_done = c.done;
		model->eerd_shift = c.shift;
		model->regs.poke(EERD, c.done);
		ASSERT_EQ(load_and_probe(c.function), 0);
		const uint8_t want[6] = { 0x12, 0x34, 0x56, 0x78, 0x34, c.last };
		EXPECT_EQ(std::memcmp(netdev->hw_addr, want, 6), 0);
		nimb::intel_remove(&pci);
		netdev = nullptr;
		check_model();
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
	EXPECT_FALSE(model->wrote(CTRL, CTRL_PHY_RESET));
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_EQ(model->regs.peek(RESET_HANG) & 0x2000, 0x2000u);
	nimb::net_device_close(netdev);
	nimb::intel_remove(&pci);
	netdev = nullptr;
	nimb::host_pci_reset();

	// 82566mm: packet buffer sizes before the reset; link down, so the
	// PHY is reset.
	ASSERT_EQ(probe(0x1049), 0);
	EXPECT_TRUE(model->regs.trace_has({ { PBA, 4, true, 8 }, { PBS, 4, true, 16 },
		{ CTRL, 4, true, CTRL_POWER_UP | CTRL_RESET } }));
	EXPECT_TRUE(model->wrote(CTRL, CTRL_PHY_RESET | CTRL_RESET));
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	nimb::intel_remove(&pci);
	netdev = nullptr;
	nimb::host_pci_reset();

	// i350-b: no automatic speed detection; link up: no PHY reset.
	ASSERT_EQ(probe(0x1523, 0, true, STATUS_LINK_UP), 0);
	EXPECT_FALSE(model->wrote(CTRL, CTRL_ASDE));
	EXPECT_FALSE(model->wrote(CTRL, CTRL_PHY_RESET));
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
}

TEST_F(intel_bench, fifteen_transmits_in_flight_then_enobufs_until_one_completes) {
	ASSERT_EQ(probe(0x100e, 0, true, STATUS_LINK_UP), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->check_address(MAC);
	// Laps of the ring: each round fills it, is refused once, and drains.
	for (unsigned int round = 0; round < 3; round++) {
		for (unsigned int i = 0; i < TX_OUTSTANDING; i++)
			ASSERT_EQ(send(60 + i), 0);
		EXPECT_TRUE(nimb::error_is(send(60), nimb::POSIX_ENOBUFS));
		unsigned int first = intel()->tx.cons % DESCRIPTORS;
		model->complete_tx(first);
		cause(CAUSE_TX_WRITTEN_BACK);
		EXPECT_EQ(intel()->tx.prod - intel()->tx.cons, TX_OUTSTANDING - 1);
		ASSERT_EQ(send(61), 0);
		for (unsigned int i = 0; i < DESCRIPTORS; i++)
			model->complete_tx(i);
		cause(CAUSE_TX_WRITTEN_BACK);
		EXPECT_EQ(intel()->tx.prod, intel()->tx.cons);
	}
	EXPECT_EQ(netdev->tx_stats.good, 3 * (TX_OUTSTANDING + 1));
}

TEST_F(intel_bench, done_bits_on_slots_never_posted_complete_nothing_more) {
	ASSERT_EQ(probe(0x100e, 0, true, STATUS_LINK_UP), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_EQ(send(60), 0);
	ASSERT_EQ(send(60), 0);
	for (unsigned int i = 0; i < DESCRIPTORS; i++) {
		model->complete_tx(i);
		if (i < RX_POSTED)
			model->receive(i, std::vector<uint8_t>(60, 7), 60, 0);
		else
			model->rx_status(i, RX_STATUS_DONE);
	}
	cause(CAUSE_TX_WRITTEN_BACK | CAUSE_RX_TIMER);
	EXPECT_EQ(netdev->tx_stats.good, 2u);
	EXPECT_EQ(intel()->tx.cons, 2u);
	// Only the eight posted buffers come up, not the eight empty slots.
	EXPECT_EQ(take_received(), RX_POSTED);
	EXPECT_EQ(netdev->rx_stats.bad, 0u);
}

TEST_F(intel_bench, hostile_receive_lengths_are_refused_and_causes_report_their_errors) {
	ASSERT_EQ(probe(0x100e, 0, true, STATUS_LINK_UP), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_EQ(intel()->rx.prod, RX_POSTED);
	std::vector<uint8_t> frame(64, 0xee);
	struct {
		uint16_t length;
		uint32_t status;
		bool taken;
	} cases[] = { { 64, 0, true }, { 0, 0, false }, { 2049, 0, false }, { 0xffff, 0, false },
		{ 13, 0, false }, { 2048, 0, true }, { 64, RX_STATUS_ERROR, false } };
	unsigned int refused = 0;
	for (auto& c : cases) {
		SCOPED_TRACE(c.length);
		unsigned int slot = intel()->rx.cons % DESCRIPTORS;
		model->receive(slot, frame, c.length, c.status);
		cause(CAUSE_RX_TIMER);
		EXPECT_EQ(take_received(), c.taken ? 1u : 0u);
		refused += !c.taken;
		EXPECT_EQ(netdev->rx_stats.bad, refused);
		// Always eight posted again.
		EXPECT_EQ(intel()->rx.prod - intel()->rx.cons, RX_POSTED);
	}
	EXPECT_EQ(intel()->rx_bad_length, 4u);
	// Overrun: the ring is looked at, and an error with no buffer.
	model->receive(intel()->rx.cons % DESCRIPTORS, frame, 64, 0);
	cause(CAUSE_RX_OVERRUN);
	EXPECT_EQ(take_received(), 1u);
	EXPECT_EQ(netdev->rx_stats.bad, refused + 1);
	// A cause the driver does not know: a transmit error.
	cause(0x100);
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
}

TEST_F(intel_bench, the_82545em_looks_at_its_receive_ring_without_a_cause) {
	ASSERT_EQ(probe(0x100f, 0, true, STATUS_LINK_UP), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->receive(0, std::vector<uint8_t>(60, 1), 60, 0);
	nimb::net_device_poll(netdev);
	EXPECT_EQ(take_received(), 1u);
}

TEST_F(intel_bench, a_queue_that_will_not_stop_keeps_its_ring_and_buffers) {
	ASSERT_EQ(probe(0x100e, 0, false, STATUS_LINK_UP), 0);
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
		EXPECT_TRUE(nimb::host_dma_owned(iobuf->data, RX_BUFFER));
	}
	EXPECT_EQ(posted, RX_POSTED);
	EXPECT_TRUE(nimb::host_dma_owned(ring, RING_BYTES));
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
