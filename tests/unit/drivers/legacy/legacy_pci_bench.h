// What the benches of the legacy PCI adapters share: the DMA device
// (windows below 4 GiB, or host addresses far above them), frames to and
// from the model's station address, the wrapper's refusal, and the check
// that rings a chip may still write are kept until it stops.
#pragma once

#include <cstring>

#include "core/errno.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"

namespace hw_test {

// What the wrapper returns when a driver's probe finds no usable adapter.
inline int legacy_enodev() { return nimb::make_error(nimb::POSIX_ENODEV, nimb::FILENO_legacy, 0); }

template <typename Model> class legacy_bench : public nic_bench<Model> {
protected:
	// Every mapping in a window below 4 GiB, or (low false) at host
	// addresses a 32-bit adapter cannot reach.
	void use_dma(bool low) {
		if (low)
			low_dma_device_init(&this->dma, &this->dma_state);
		else
			nimb::host_dma_device_init(&this->dma, &this->dma_state, DMA_OFFSET);
	}
	// A frame of `length` bytes from a peer to the model's address.
	bytes to_us(size_t length, uint8_t seed) {
		bytes f = frame_to(this->model->mac, length, seed);
		const uint8_t peer[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x09 };
		std::memcpy(&f[6], peer, 6);
		return f;
	}
	// The same from the adapter's address (what a transmit puts on the
	// wire).
	bytes from_us(size_t length, uint8_t seed) {
		bytes f = to_us(length, seed);
		std::memcpy(&f[6], this->netdev->hw_addr, 6);
		return f;
	}
	// Each hostile write-back (`write_back` puts the case at the next
	// receive descriptor) is dropped: nothing reaches the core and `check`
	// sees the driver's counts; the descriptor comes back, so a whole frame
	// after it is received.
	template <typename Case, size_t N, typename WriteBack, typename Check>
	void expect_each_dropped(const Case (&cases)[N], WriteBack write_back, Check check) {
		for (const Case& c : cases) {
			SCOPED_TRACE(c.name);
			this->output().clear();
			ASSERT_TRUE(write_back(c));
			nimb::net_device_poll(this->netdev);
			EXPECT_TRUE(this->take_received().empty());
			check(c);
			bytes in = to_us(1514, 7);
			ASSERT_TRUE(this->model->receive(in));
			nimb::net_device_poll(this->netdev);
			auto got = this->take_received();
			ASSERT_EQ(got.size(), 1u);
			EXPECT_EQ(got[0], in);
		}
	}
	// The common form of the above: each case's status written back into
	// a 1536-byte descriptor, an error (`c.error`) counted in the driver's
	// `rx_errors` and anything else in its `rx_bad_length` (`priv()` is
	// the driver's record), `more` checking what else a case asks; then
	// the ring of `ring` descriptors is whole.
	template <typename Case, size_t N, typename Priv, typename More>
	void expect_hostile_rx_counted(const Case (&cases)[N], Priv priv, unsigned int ring, More more) {
		uint32_t errors = 0, bad = 0;
		expect_each_dropped(
			cases, [&](const Case& c) { return this->model->write_back(c.status, 1536); },
			[&](const Case& c) {
				(c.error ? errors : bad)++;
				EXPECT_EQ(priv()->rx_errors, errors);
				EXPECT_EQ(priv()->rx_bad_length, bad);
				more(c);
			});
		expect_ring_whole(ring);
	}
	template <typename Case, size_t N, typename Priv>
	void expect_hostile_rx_counted(const Case (&cases)[N], Priv priv, unsigned int ring) {
		expect_hostile_rx_counted(cases, priv, ring, [](const Case&) {});
	}
	// Each of the ring's `count` descriptors was given back once: `count`
	// frames fill it, one more finds none, and all are then delivered.
	void expect_ring_whole(unsigned int count) {
		for (unsigned int i = 0; i < count; i++)
			ASSERT_TRUE(this->model->receive(to_us(100, static_cast<uint8_t>(i)))) << i;
		EXPECT_FALSE(this->model->receive(to_us(100, 0x99))) << "each descriptor given back once";
		for (unsigned int i = 0; i < count; i++)
			nimb::net_device_poll(this->netdev);
		EXPECT_EQ(this->take_received().size(), count);
	}
	// After a remove that left the chip running (`stuck` set): the rings
	// are kept and a probe is refused; once `unstick` lets it stop, a probe
	// succeeds and everything is given back at the next remove.
	template <typename Unstick>
	void expect_rings_kept_until_stopped(uint32_t busdevfn, int (*probe)(nimb::pci_device*),
		void (*remove)(nimb::pci_device*), Unstick unstick) {
		this->remove_adapter(remove);
		EXPECT_NE(this->dma_state.mapped, 0u) << "the rings the chip may still write are kept";
		this->pci = nimb::pci_device{};
		this->pci.busdevfn = busdevfn;
		ASSERT_EQ(nimb::pci_device_load(&this->pci), 0);
		ASSERT_EQ(nimb::pci_driver_match(&this->pci), 0);
		this->pci.dma = this->dma;
		EXPECT_EQ(probe(&this->pci), legacy_enodev());
		unstick();
		ASSERT_EQ(this->probe_pci(busdevfn, probe, true), 0);
		this->remove_adapter(remove);
		EXPECT_EQ(this->dma_state.mapped, 0u);
	}
};

} // namespace hw_test
