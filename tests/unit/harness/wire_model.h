// Register models of network adapters as nimb-host devices: each row of
// the `wire_models` table names a model of the bench (tests/unit/drivers/) and
// makes one; nimb-host-models puts it on the fake PCI bus, probes it with
// the product's drivers and joins its wire side to a TAP.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "core/table.h"

namespace nimb {
struct device;
}

namespace model_host {

using frame = std::vector<uint8_t>;

struct wire_model {
	virtual ~wire_model() = default;
	// Where the model sits on the fake bus.
	virtual uint32_t busdevfn() const = 0;
	// A frame from the wire; false while the model has no room for it.
	virtual bool receive(const frame& f) = 0;
	// The frames the model put on the wire since the last call.
	virtual std::vector<frame> take_sent() = 0;
	// The cable plugged in or pulled: a model with a PHY or a link status
	// bit shows it there (the wire itself carries nothing while it is out).
	virtual void set_link(bool up) { (void)up; }
	// Further functions of the model, probed after the one above (whose
	// network devices the model's cable belongs to) and removed with it.
	virtual std::vector<uint32_t> more_functions() const { return {}; }
	// The name of the id (in some driver's table) whose driver probes the
	// model, where the PCI table offers the device to another driver
	// first; null: the table's first match.
	virtual const char* driver_id() const { return nullptr; }
	// A model off the PCI bus (its own root device finds it): not put on
	// the fake bus, and known by the device its driver registered.
	virtual bool on_pci() const { return true; }
	// A radio: its frames are 802.11 frames without FCS on the air of the
	// host's scripted access points (--air), not Ethernet frames on a
	// TAP.  The channel it is tuned to (0 while none) and the station
	// address the access points answer.
	virtual bool radio() const { return false; }
	virtual unsigned int channel() const { return 0; }
	virtual const uint8_t* station() const { return nullptr; }
	// An InfiniBand adapter: its frames are raw InfiniBand packets (LRH to
	// VCRC) on the scripted fabric (--fabric), not Ethernet frames.
	virtual bool fabric() const { return false; }
	virtual bool drives(const nimb::device* dev) const {
		(void)dev;
		return false;
	}
	// Set by the host for a radio: one exchange with the air now (the
	// model's sent frames out, what it hears in), for a model whose own
	// firmware works on the air while the driver busy-waits (a join
	// inside the probe, before the host's pump runs).
	std::function<void()> pump_air;
};

// The frames of a model's records of what it sent (each with its bytes in
// `data`), moved out and the records cleared: a radio row's take_sent.
template <typename Sent>
std::vector<frame> take_frames(std::vector<Sent>& sent) {
	std::vector<frame> out;
	for (auto& s : sent)
		out.push_back(std::move(s.data));
	sent.clear();
	return out;
}

struct wire_model_row {
	const char* name;
	// Made once the DMA device is set up: drivers get the bench's low_dma
	// device (every mapping in a window below 4 GiB), so a model reaches
	// memory through low_dma_translate.
	wire_model* (*create)();
};
TABLE_DECLARE(wire_model_row, wire_models);

// One key for every row; a row is one file (row_NAME.cpp).
#define WIRE_MODEL_KEY 50

} // namespace model_host
