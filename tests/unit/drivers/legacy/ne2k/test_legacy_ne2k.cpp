// The legacy adapter wrapper with a scripted driver (single instance,
// padding, one frame per poll, hostile lengths, unwinding), the ISA bus
// and the NE2000 drivers against the register-level model: probe, ring
// wrap, short transmits, bad ring headers, overwrite recovery and a remote
// DMA that never completes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "drivers/bus/isa.h"
#include "drivers/bus/pci.h"
#include "drivers/legacy/legacy.h"
#include "drivers/legacy/ne2k/ne2k.h"
#include "harness/hw_fixture.h"
#include "drivers/legacy/ne2k/ne2k_model.h"
#include "net/netdevice.h"
#include "platform/host/host_pci.h"

namespace {

using hw_test::bytes;
using hw_test::take_received;

// The same six bytes as the default mac of ne2k_model, so frame_of builds its frames with the
// modelled card's own address.
const uint8_t FRAME_MAC[6] = { 0x52, 0x54, 0x00, 0xab, 0xcd, 0xef };

bytes frame_of(size_t length, uint8_t seed) { return hw_test::frame_to(FRAME_MAC, length, seed); }

int send(nimb::net_device* netdev, const bytes& frame) { return hw_test::send_frame(netdev, frame); }

// A scripted legacy driver.
struct fake_card {
	nimb::device dev{};
	// Written by fake_set and read back by fake_get. The tests reach the net_device through it,
	// and it must be null after a failed attach.
	void* drvdata = nullptr;
	int probe_result = 1;
	int probes = 0;
	int disables = 0;
	// Zero leaves nic->irq as the wrapper set it. Any other value replaces it during the probe.
	uint8_t new_irq = 0;
	// Frames the poll reports, with the length it claims.
	std::vector<std::pair<bytes, uint32_t>> rx;
	// The type and payload as the transmit callback receives them, without the Ethernet header.
	std::vector<std::pair<uint16_t, bytes>> tx;
	// The error the transmit leaves for frames it cannot send.
	int tx_error = 0;
	std::vector<int> irq_actions;
};

fake_card* card_of(nimb::legacy_nic* nic) { return static_cast<fake_card*>(nic->driver_priv); }

// With retrieve zero this reports that a frame waits and leaves it queued. Otherwise it takes
// exactly one frame off the front, so a poll that asked twice would drain two entries and fail the
// one-frame check.
int fake_poll(nimb::legacy_nic* nic, int retrieve) {
	fake_card* card = card_of(nic);
	if (card->rx.empty())
		return 0;
	if (!retrieve)
		return 1;
	auto [frame, claimed] = card->rx.front();
	card->rx.erase(card->rx.begin());
	// The copy uses the frame's real size, not the claimed one. For the entry { a, 60000 } it
	// writes 100 bytes, and only packet_len goes beyond the buffer.
	std::memcpy(nic->packet, frame.data(), frame.size());
	nic->packet_len = claimed;
	return 1;
}

void fake_transmit(nimb::legacy_nic* nic, const uint8_t*, uint16_t type, uint32_t size, const uint8_t* data) {
	card_of(nic)->tx.emplace_back(type, bytes(data, data + size));
	// Set on each call, also when it is 0, so a success after a failed transmit reports no error.
	nic->tx_rc = card_of(nic)->tx_error;
}

void fake_irq(nimb::legacy_nic* nic, nimb::legacy_irq_action action) {
	card_of(nic)->irq_actions.push_back(action);
}

constinit const nimb::legacy_nic_operations fake_ops = {
	nimb::legacy_nic_connect_stub, fake_poll, fake_transmit, fake_irq,
};

// Returns 1 for a card found and 0 for none. The call is counted before the result is looked at,
// so a refused probe still shows in probes, while ops, hw_addr and driver_priv are filled in only
// on success.
int fake_probe(nimb::legacy_nic* nic, void* hwdev) {
	auto* card = static_cast<fake_card*>(hwdev);
	card->probes++;
	if (!card->probe_result)
		return 0;
	const uint8_t mac[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x11 };
	std::memcpy(nic->hw_addr, mac, 6);
	nic->ops = &fake_ops;
	nic->driver_priv = card;
	if (card->new_irq)
		nic->irq = card->new_irq;
	return 1;
}
void fake_disable(nimb::legacy_nic*, void* hwdev) { static_cast<fake_card*>(hwdev)->disables++; }
void fake_set(void* hwdev, void* netdev) { static_cast<fake_card*>(hwdev)->drvdata = netdev; }
void* fake_get(void* hwdev) { return static_cast<fake_card*>(hwdev)->drvdata; }

class legacy_wrapper : public hw_test::hw_fixture {
protected:
	void TearDown() override {
		for (fake_card* card : attached) {
			auto* netdev = static_cast<nimb::net_device*>(card->drvdata);
			take_received(netdev);
			if (nimb::netdev_is_open(netdev))
				nimb::net_device_close(netdev);
			nimb::legacy_nic_detach(card, fake_get, fake_disable);
		}
		attached.clear();
		hw_fixture::TearDown();
	}
	// Only a card whose attach succeeded is remembered, because a failed attach has already been
	// unwound and leaves nothing to detach.
	int attach(fake_card* card) {
		int rc = nimb::legacy_nic_attach(card, fake_set, &card->dev, fake_probe, fake_disable);
		if (rc == 0)
			attached.push_back(card);
		return rc;
	}
	// For a detach in the middle of a test. The card must be in attached, and it is removed from
	// there so that TearDown does not detach it a second time.
	void detach(fake_card* card) {
		nimb::legacy_nic_detach(card, fake_get, fake_disable);
		attached.erase(std::find(attached.begin(), attached.end(), card));
	}
	std::vector<fake_card*> attached;
};

TEST_F(legacy_wrapper, one_adapter_at_a_time_and_failures_unwind) {
	fake_card first, second;
	first.dev.desc.irq = 5;
	// Differs from the 5 already in the descriptor, so the check below can tell whether the
	// probe's value was copied out.
	first.new_irq = 11;
	ASSERT_EQ(attach(&first), 0);
	auto* netdev = static_cast<nimb::net_device*>(first.drvdata);
	EXPECT_EQ(netdev->dev, &first.dev);
	EXPECT_EQ(first.dev.desc.irq, 11u) << "the probe's IRQ is published";
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(second.probes, 0);
	EXPECT_EQ(attach(&second), make_error(nimb::POSIX_EBUSY, nimb::FILENO_legacy, 0));
	EXPECT_EQ(second.probes, 0) << "the second adapter is left untouched";
	detach(&first);
	EXPECT_EQ(first.disables, 1);

	// A probe that returns 0 must come back from the attach as ENODEV, with the stored device
	// pointer cleared again.
	second.probe_result = 0;
	EXPECT_EQ(attach(&second), make_error(nimb::POSIX_ENODEV, nimb::FILENO_legacy, 0));
	EXPECT_EQ(second.drvdata, nullptr) << "no pointer to the freed device stays";
	second.probe_result = 1;
	EXPECT_EQ(attach(&second), 0) << "a failed attach leaves the wrapper free";
}

TEST_F(legacy_wrapper, transmit_pads_and_poll_takes_one_frame_within_the_buffer) {
	fake_card card;
	ASSERT_EQ(attach(&card), 0);
	auto* netdev = static_cast<nimb::net_device*>(card.drvdata);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);

	// Twenty bytes are a 14-byte header and 6 bytes of payload. The wrapper has to pad the payload
	// to 46, which with the header makes the 60-byte Ethernet minimum. Bytes 12 and 13 hold the
	// type, high byte first.
	bytes small = frame_of(20, 1);
	small[12] = 0x08;
	small[13] = 0x06;
	ASSERT_EQ(send(netdev, small), 0);
	ASSERT_EQ(card.tx.size(), 1u);
	EXPECT_EQ(card.tx[0].first, 0x0806);
	ASSERT_EQ(card.tx[0].second.size(), 46u);
	EXPECT_TRUE(std::equal(small.begin() + 14, small.end(), card.tx[0].second.begin()));
	// Bytes 0 to 5 are the frame's own payload. The 40 after them are padding and must be zero,
	// not leftovers of an earlier buffer.
	for (size_t i = 6; i < 46; i++)
		EXPECT_EQ(card.tx[0].second[i], 0) << i;
	EXPECT_EQ(netdev->tx_stats.good, 1u);

	// A frame the driver could not send completes with its error; the
	// next is a success again.
	const int failed = make_error(nimb::POSIX_ETIMEDOUT, nimb::FILENO_ne, 0);
	card.tx_error = failed;
	// The send itself still returns 0. The driver's error shows up only in the transmit
	// statistics, under its own code.
	ASSERT_EQ(send(netdev, small), 0);
	EXPECT_EQ(hw_test::error_count(netdev->tx_stats, failed), 1u);
	card.tx_error = 0;
	ASSERT_EQ(send(netdev, small), 0);
	EXPECT_EQ(netdev->tx_stats.good, 2u);

	size_t heap = nimb::heap_free_bytes();
	nimb::net_device_poll(netdev);
	EXPECT_EQ(nimb::heap_free_bytes(), heap) << "an empty poll frees its buffer";
	EXPECT_TRUE(take_received(netdev).empty());

	bytes a = frame_of(100, 2), b = frame_of(1514, 3);
	// Two honest lengths up to the largest frame, 1514, then two false ones: 1515 is one byte too
	// many, and 60000 is far beyond the buffer. Each poll consumes one entry in this order.
	card.rx = { { a, 100 }, { b, 1514 }, { a, 1515 }, { a, 60000 } };
	nimb::net_device_poll(netdev);
	auto got = take_received(netdev);
	ASSERT_EQ(got.size(), 1u) << "one frame per poll";
	EXPECT_EQ(got[0], a);
	nimb::net_device_poll(netdev);
	got = take_received(netdev);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], b);
	// Taken just before the two false lengths, so the check below counts those two polls alone.
	uint32_t bad = netdev->rx_stats.bad;
	nimb::net_device_poll(netdev);
	nimb::net_device_poll(netdev);
	EXPECT_TRUE(take_received(netdev).empty()) << "lengths beyond the buffer are never handed on";
	EXPECT_EQ(netdev->rx_stats.bad, bad + 2);

	netdev->op->irq(netdev, 1);
	netdev->op->irq(netdev, 0);
	EXPECT_EQ(card.irq_actions, (std::vector<int>{ nimb::LEGACY_IRQ_ENABLE, nimb::LEGACY_IRQ_DISABLE }));
}

// The ISA bus over the NE2000 driver: a model at 0x300, and the other
// probe addresses floating (all ones), where the driver's register test
// fails and puts back what it touched.
struct floating_ports {
	// Offset and value of each write, in order. The offset counts from the start of the mapped
	// range, so where one handler serves several ranges the record does not tell them apart.
	std::vector<std::pair<uint64_t, uint64_t>> writes;
	// Holds the address of this object, which therefore has to stay in place while the handler is
	// mapped.
	nimb::host_io_handler handler{ read, write, this };
	static uint64_t read(void*, uint64_t, unsigned int width) { return width == 1 ? 0xff : 0xffff; }
	static void write(void* context, uint64_t offset, unsigned int, uint64_t value) {
		static_cast<floating_ports*>(context)->writes.emplace_back(offset, value);
	}
};

class ne2k_bench : public hw_test::hw_fixture {
protected:
	// The reset's delay reads port 0x84.
	void SetUp() override {
		hw_fixture::SetUp();
		nimb::host_io_map_ports(0x84, 1, &delay_port.handler);
	}
	// The order matters: the drivers are removed while the model and the ports still answer, since
	// closing and removing may touch registers. The model's complaints are read after that, so
	// those raised during shutdown count too, and only then are the model and the mappings taken
	// away.
	void TearDown() override {
		if (isa_probed) {
			for (auto& n : { &root })
				take_all(n);
			nimb::isa_bus_remove(&root);
		}
		if (pci_netdev) {
			take_received(pci_netdev);
			if (nimb::netdev_is_open(pci_netdev))
				nimb::net_device_close(pci_netdev);
			pci_driver()->remove(&pci);
		}
		if (model) {
			for (auto& w : model->wrong)
				ADD_FAILURE() << w;
		}
		model.reset();
		nimb::host_io_unmap(&floating.handler);
		nimb::host_io_unmap(&others.handler);
		nimb::host_io_unmap(&delay_port.handler);
		hw_fixture::TearDown();
	}
	void take_all(nimb::root_device* r) {
		list_for_each_entry(dev, &r->dev.children, nimb::device, siblings) {
			auto* isa = container_of(dev, nimb::isa_card, dev);
			auto* netdev = static_cast<nimb::net_device*>(isa->priv);
			take_received(netdev);
			if (nimb::netdev_is_open(netdev))
				nimb::net_device_close(netdev);
		}
	}
	// Compares just the first identifier of each driver, so 10ec:8029 has to stay at the head of
	// its table to be found here. Returns null when no driver matches.
	static const nimb::pci_driver* pci_driver() {
		for_each_table_entry(d, nimb::pci_drivers) {
			if (d->id_count && d->ids[0].vendor == 0x10ec && d->ids[0].device == 0x8029)
				return d;
		}
		return nullptr;
	}
	// Puts the model at 0x300, surrounds it with floating ports and runs the whole bus probe. Each
	// child found must be the card at 0x300 claimed by the ne driver. Returns its net_device, or
	// null if the probe found nothing, which the tests check first.
	nimb::net_device* probe_isa(bool eight_bit = false) {
		model = std::make_unique<hw_test::ne2k_model>(0x300, eight_bit);
		for (uint16_t port : { 0x280, 0x320, 0x340, 0x380, 0x220 })
			nimb::host_io_map_ports(port, 0x20, &floating.handler);
		// The other ISA drivers probe addresses of their own; mapped last,
		// this range answers only where nothing above does.
		nimb::host_io_map_ports(0x200, 0x200, &others.handler);
		// The child list has to be a valid empty list before the probe, which hangs the cards it
		// finds there for the loop below.
		root.dev = nimb::device{};
		nimb::list_init(&root.dev.children);
		EXPECT_EQ(nimb::isa_bus_probe(&root), 0);
		// From here on TearDown closes the devices and removes the bus.
		isa_probed = true;
		nimb::net_device* found = nullptr;
		list_for_each_entry(dev, &root.dev.children, nimb::device, siblings) {
			EXPECT_STREQ(dev->name, "ISA0300");
			EXPECT_STREQ(dev->driver_name, "ne");
			found = static_cast<nimb::net_device*>(container_of(dev, nimb::isa_card, dev)->priv);
		}
		return found;
	}
	nimb::net_device* probe_pci() {
		model = std::make_unique<hw_test::ne2k_model>(0xc000);
		nimb::host_pci_function* fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 4, 0), 0x10ec, 0x8029, 0x020000, 0);
		// Bit 0 of the value marks an I/O range, so the address left once the flag is masked off
		// is 0xc000, where the model was created.
		nimb::host_pci_set_bar(fn, 0, 0xc001, 0x20);
		pci = nimb::pci_device{};
		pci.busdevfn = nimb::PCI_BUSDEVFN(0, 0, 4, 0);
		EXPECT_EQ(nimb::pci_device_load(&pci), 0);
		EXPECT_EQ(pci.ioaddr, 0xc000u);
		EXPECT_EQ(pci_driver()->probe(&pci), 0);
		pci_netdev = static_cast<nimb::net_device*>(nimb::pci_get_drvdata(&pci));
		return pci_netdev;
	}

	std::unique_ptr<hw_test::ne2k_model> model;
	floating_ports floating;
	floating_ports others;
	floating_ports delay_port;
	nimb::root_device root{};
	bool isa_probed = false;
	nimb::pci_device pci{};
	// Non-null tells TearDown that the PCI driver was probed and has to be removed.
	nimb::net_device* pci_netdev = nullptr;
};

TEST_F(ne2k_bench, isa_probe_finds_the_card_and_leaves_floating_addresses_as_found) {
	nimb::net_device* netdev = probe_isa();
	ASSERT_NE(netdev, nullptr);
	EXPECT_TRUE(std::equal(model->mac, model->mac + 6, netdev->hw_addr));
	EXPECT_TRUE(std::equal(model->mac, model->mac + 6, model->par));
	// Pages are 256 bytes. The ring runs from page 0x46 through 0x7f, 58 pages; pstop names the
	// first page after it, not the last one in it.
	EXPECT_EQ(model->pstart, 0x46);
	EXPECT_EQ(model->pstop, 0x80);
	EXPECT_EQ(model->curr, 0x46);
	EXPECT_EQ(model->rcr, 0x0c);
	// Each floating address: the command register and the counter are
	// written back with what was read (all ones), nothing else.  (The
	// CS89x0 probe clears the address port, offset 0x0a, at the odd
	// addresses that share these ranges.)
	floating.writes.erase(std::remove_if(floating.writes.begin(), floating.writes.end(),
				      [](const std::pair<uint64_t, uint64_t>& w) { return w.first == 0x0a; }),
		floating.writes.end());
	// Two writes at each of the five floating addresses. They come in pairs, command register
	// first and then offset 0x0d, which is why the loop steps by two.
	ASSERT_EQ(floating.writes.size(), 10u);
	for (size_t i = 0; i < floating.writes.size(); i += 2) {
		EXPECT_EQ(floating.writes[i], (std::pair<uint64_t, uint64_t>{ 0x00, 0xff }));
		EXPECT_EQ(floating.writes[i + 1], (std::pair<uint64_t, uint64_t>{ 0x0d, 0xff }));
	}
}

// Calls the probe directly instead of going through the bus, so TearDown has no device to remove
// and only looks at the model's complaints. The first six bytes of memory are overwritten because
// this card's PROM holds each address byte once, not doubled.
TEST_F(ne2k_bench, eight_bit_card_uses_the_small_layout_and_plain_prom) {
	auto m = std::make_unique<hw_test::ne2k_model>(0x300, true);
	for (unsigned int i = 0; i < 6; i++)
		m->mem[i] = m->mac[i];
	model = std::move(m);
	nimb::isa_card isa{};
	isa.ioaddr = 0x300;
	nimb::legacy_nic nic{};
	uint8_t mac[6] = {};
	// The probe writes the address through this pointer, so it needs storage before the call.
	nic.hw_addr = mac;
	nimb::ne2k_state ne{};
	ASSERT_EQ(nimb::ne2k_probe_at(&nic, &ne, 0x300), 1);
	// An exact comparison: it also proves that the 16-bit flag is not set.
	EXPECT_EQ(ne.flags, nimb::NE_FLAG_REMOTE);
	// Packet memory of the small card starts at 8 KiB, page 0x20, and ends at 16 KiB, page 0x40.
	// The ring begins six pages in, as in the large layout, where it starts at 0x46 above page
	// 0x40.
	EXPECT_EQ(model->pstart, 0x26);
	EXPECT_EQ(model->pstop, 0x40);
	EXPECT_TRUE(std::equal(model->mac, model->mac + 6, mac));
}

TEST_F(ne2k_bench, frames_cross_the_ring_end_and_short_frames_go_out_padded) {
	nimb::net_device* netdev = probe_isa();
	ASSERT_NE(netdev, nullptr);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Move the ring so the next frame wraps from page 0x7f to 0x46.
	model->curr = 0x7e;
	// One page behind curr means an empty ring. A 1514-byte frame and its 4-byte header need six
	// pages: 0x7e and 0x7f at the top, then 0x46 to 0x49, so the driver must join two pieces.
	model->bnry = 0x7d;
	bytes f = frame_of(1514, 7);
	ASSERT_TRUE(model->receive(f));
	nimb::net_device_poll(netdev);
	auto got = take_received(netdev);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], f);
	EXPECT_EQ(model->bnry, static_cast<uint8_t>(model->curr - 1));

	// 34 bytes leave 20 of payload, padded to 46, so 60 bytes reach the wire. Bytes 6 to 11 must
	// be the card's address as source.
	ASSERT_EQ(send(netdev, frame_of(34, 9)), 0);
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0].size(), 60u);
	EXPECT_TRUE(std::equal(netdev->hw_addr, netdev->hw_addr + 6, model->sent[0].begin() + 6));
}

TEST_F(ne2k_bench, hostile_ring_headers_are_dropped_and_reception_goes_on) {
	nimb::net_device* netdev = probe_pci();
	ASSERT_NE(netdev, nullptr);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	struct {
		uint8_t status, next;
		uint16_t length;
	} cases[] = {
		{ 0x00, 0x50, 100 },  // not received intact
		{ 0x01, 0x50, 63 },   // shorter than a frame
		{ 0x01, 0x50, 1519 }, // longer than the buffer takes
		{ 0x01, 0x50, 0xffff },
		{ 0x01, 0x20, 100 },  // next page before the ring
		{ 0x01, 0x90, 100 },  // next page after it
	};
	for (const auto& c : cases) {
		// The page the driver reads next is the one after bnry, going back to 0x46 at the ring's
		// end: 0x7f gives 0x46, 0x50 gives 0x51.
		uint8_t next = static_cast<uint8_t>(model->bnry + 1 >= 0x80 ? 0x46 : model->bnry + 1);
		// The adapter's page is put eight further on. With the entry at 0x46 it becomes 0x4e, and
		// the driver must end with bnry at 0x4d whatever the bad header says about the next page.
		model->raw_entry(next, c.status, c.next, c.length, static_cast<uint8_t>(next + 8));
		nimb::net_device_poll(netdev);
		EXPECT_TRUE(take_received(netdev).empty()) << c.length;
		// Resynchronised behind the adapter's current page.
		EXPECT_EQ(model->bnry, static_cast<uint8_t>(model->curr - 1)) << c.length;
		// A good frame directly behind the bad entry shows that the driver and the adapter agree
		// on the page again.
		bytes f = frame_of(200, c.next);
		ASSERT_TRUE(model->receive(f));
		nimb::net_device_poll(netdev);
		auto got = take_received(netdev);
		ASSERT_EQ(got.size(), 1u) << "reception continues after a bad header " << c.length;
		EXPECT_EQ(got[0], f);
	}
}

TEST_F(ne2k_bench, pci_clone_uses_words_recovers_from_overwrite_and_bounds_the_write_wait) {
	nimb::net_device* netdev = probe_pci();
	ASSERT_NE(netdev, nullptr);
	auto* nic = static_cast<nimb::legacy_nic*>(netdev->priv);
	auto* ne = static_cast<nimb::ne2k_state*>(nic->driver_priv);
	EXPECT_TRUE(ne->flags & nimb::NE_FLAG_16BIT);
	EXPECT_TRUE(std::equal(model->mac, model->mac + 6, netdev->hw_addr));
	ASSERT_EQ(nimb::net_device_open(netdev), 0);

	// Two intact frames wait in the ring when the overflow is raised. The driver is expected to
	// drop both and restart with an empty ring.
	ASSERT_TRUE(model->receive(frame_of(300, 1)));
	ASSERT_TRUE(model->receive(frame_of(300, 2)));
	model->overflow();
	nimb::net_device_poll(netdev);
	EXPECT_TRUE(take_received(netdev).empty()) << "the overflowed ring is given up";
	EXPECT_EQ(model->isr & nimb::NE_ISR_OVW, 0);
	EXPECT_EQ(model->tcr, 0);
	bytes f = frame_of(400, 3);
	ASSERT_TRUE(model->receive(f));
	nimb::net_device_poll(netdev);
	auto got = take_received(netdev);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], f);

	model->rdc_stuck = true;
	// The send still returns 0, and the frame still reaches the model: a write wait that gives up
	// is counted, but does not stop the transmit.
	ASSERT_EQ(send(netdev, frame_of(100, 4)), 0);
	EXPECT_EQ(ne->rdc_timeouts, 4u) << "each of the four remote writes gave up";
	EXPECT_EQ(model->sent.size(), 1u);
}

} // namespace
