// The fixture of the InfiniBand core's tests: ports on the fake port
// driver, the manual clock, and the heap as it was found.
#pragma once

#include <gtest/gtest.h>

#include "core/heap.h"
#include "core/retry.h"
#include "core/timer.h"
#include "ib_fake_port.h"
#include "platform/host/host_clock.h"

namespace ib_fake {

inline constexpr int err(uint32_t posix, uint32_t file, uint32_t uniq = 0) { return nimb::make_error(posix, file, uniq); }

class infiniband : public ::testing::Test {
protected:
	void SetUp() override {
		heap_before = nimb::heap_free_bytes();
		hca = &state;
		nimb::host_clock_manual(true);
	}
	void TearDown() override {
		for (ib_port* p : ports) {
			while (nimb::ib_port_is_open(p))
				nimb::ib_port_close(p);
			nimb::ib_port_unregister(p);
			nimb::ref_put(p);
		}
		ports.clear();
		nimb::host_clock_manual(false);
		hca = nullptr;
		EXPECT_EQ(nimb::heap_free_bytes(), heap_before);
	}
	ib_port* add_port(const char* name = nullptr) {
		ib_port* p = nimb::ib_port_alloc(16);
		EXPECT_NE(p, nullptr);
		p->op = &fake_ops;
		p->port = 1;
		p->ports = 2;
		if (name)
			std::strcpy(p->name, name);
		EXPECT_EQ(nimb::ib_port_register(p), 0);
		ports.push_back(p);
		return p;
	}
	void poll(ib_port* p) { nimb::ib_eq_poll(p); }
	static void advance(uint64_t ticks) {
		nimb::host_clock_advance(ticks);
		for (int i = 0; i < 8; i++)
			nimb::retry_timers_poll();
	}
	// A received MAD on a channel, as from `source`.
	void deliver(ib_port* p, ib_qpair* qp, const bytes& mad) {
		state.incoming.push_back({ qp, mad });
		poll(p);
	}
	// Sent MADs on the port, taken.
	std::vector<fake_hca::sent> take_sent() {
		std::vector<fake_hca::sent> s = state.sends;
		state.sends.clear();
		return s;
	}

	fake_hca state;
	std::vector<ib_port*> ports;
	size_t heap_before = 0;
};

} // namespace ib_fake
