// The ISA bus: each ISA driver is offered a card record per probe address
// of its own list; its probe alone decides whether a card is there.
#pragma once

#include "core/device.h"
#include "core/table.h"

namespace nimb {

struct isa_card_driver;

struct isa_card {
	device dev;
	uint16_t ioaddr;
	const isa_card_driver* driver;
	void* priv;
};

struct isa_card_driver {
	const char* name;
	const uint16_t* probe_addrs;
	uint16_t addr_count;
	// ISAPnP-form ids for the device description only.
	uint16_t vendor_id;
	uint16_t prod_id;
	// 0 when the card was taken.
	int (*probe)(isa_card* isa);
	void (*remove)(isa_card* isa);
};

TABLE_DECLARE(isa_card_driver, isa_drivers);
#define ISA_DRIVER_KEY_NORMAL 50

inline void isa_set_drvdata(isa_card* isa, void* priv) { isa->priv = priv; }
inline void* isa_get_drvdata(isa_card* isa) { return isa->priv; }

int isa_bus_probe(root_device* rootdev);
void isa_bus_remove(root_device* rootdev);

} // namespace nimb
