// The ISA bus root device: a candidate record per driver and probe address,
// kept when the driver's probe takes it.
#include "drivers/bus/isa.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/string.h"

namespace nimb {

FILE_NUMBER(FILENO_isa);

TABLE_DEFINE(isa_drivers);

void isa_bus_remove(root_device* rootdev) {
	list_for_each_entry_safe(dev, tmp, &rootdev->dev.children, device, siblings) {
		isa_card* isa = container_of(dev, isa_card, dev);
		isa->driver->remove(isa);
		list_del(&dev->siblings);
		free(isa);
	}
}

int isa_bus_probe(root_device* rootdev) {
	// Holds a refused record for the next address, even when that belongs to another driver.
	isa_card* spare = nullptr;
	for_each_table_entry(driver, isa_drivers) {
		for (unsigned int i = 0; i < driver->addr_count; i++) {
			isa_card* isa = spare;
			spare = nullptr;
			if (!isa) {
				isa = static_cast<isa_card*>(malloc(sizeof(*isa)));
				if (!isa) {
					// Undoes the probes that succeeded so far, so an error return leaves no card
					// on the bus.
					isa_bus_remove(rootdev);
					return ERR(ENOMEM);
				}
			}
			// A reused record may still carry the priv pointer and links of the refused attempt,
			// so it is cleared each time.
			memset(isa, 0, sizeof(*isa));
			isa->ioaddr = driver->probe_addrs[i];
			snprintf(isa->dev.name, sizeof(isa->dev.name), "ISA%04x", isa->ioaddr);
			isa->dev.driver_name = driver->name;
			isa->dev.desc.bus_type = BUS_TYPE_ISA;
			isa->dev.desc.vendor = driver->vendor_id;
			isa->dev.desc.device = driver->prod_id;
			isa->dev.parent = &rootdev->dev;
			list_init(&isa->dev.children);
			list_push_front(&isa->dev.siblings, &rootdev->dev.children);
			isa->driver = driver;
			// On success the record stays linked and spare stays null, so the next address
			// allocates afresh. One driver can thus take several cards, one for each address it
			// accepts.
			if (driver->probe(isa) == 0)
				continue;
			list_del(&isa->dev.siblings);
			spare = isa;
		}
	}
	free(spare);
	return 0;
}

namespace {

constinit const root_driver isa_root_driver = { isa_bus_probe, isa_bus_remove };

} // namespace

ROOT_DEVICE(isa_root_device, ROOT_KEY_ISA, "ISA", &isa_root_driver);

} // namespace nimb
