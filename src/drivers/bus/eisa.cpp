// The EISA bus root device.
#include "drivers/bus/eisa.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"

namespace nimb {

FILE_NUMBER(FILENO_eisa);

TABLE_DEFINE(eisa_drivers);

// The mask drops bits 8 to 11 of the product id: 0x5092 matches 0x5392 but not 0x5093.
bool eisa_id_matches(const eisa_card_id* id, uint16_t mfg_id, uint16_t prod_id) {
	return id->mfg_id == mfg_id && ((id->prod_id ^ prod_id) & 0xf0ff) == 0;
}

void eisa_card_enable(eisa_card* eisa, bool enabled) {
	uint16_t port = static_cast<uint16_t>(eisa->ioaddr + EISA_GLOBAL_CONFIG);
	outb(EISA_CMD_RESET, port);
	timer_delay_ms(1);
	outb(enabled ? EISA_CMD_ENABLE : 0, port);
	timer_delay_ms(1);
}

void eisa_bus_remove(root_device* rootdev) {
	// The safe iterator is needed because the body frees the current entry. The driver's remove
	// runs first, while the card is still linked and valid.
	list_for_each_entry_safe(dev, tmp, &rootdev->dev.children, device, siblings) {
		eisa_card* eisa = container_of(dev, eisa_card, dev);
		eisa->driver->remove(eisa);
		list_del(&dev->siblings);
		free(eisa);
	}
}

int eisa_bus_probe(root_device* rootdev) {
	// A record no driver took is reused for the next slot, so at most one unused record exists;
	// the final free releases it.
	eisa_card* spare = nullptr;
	for (unsigned int slot = EISA_MIN_SLOT; slot <= EISA_MAX_SLOT; slot++) {
		eisa_card* eisa = spare;
		spare = nullptr;
		if (!eisa) {
			eisa = static_cast<eisa_card*>(malloc(sizeof(*eisa)));
			if (!eisa) {
				// Cards already taken are removed again, so a failed probe leaves none behind.
				// spare is null here.
				eisa_bus_remove(rootdev);
				return ERR(ENOMEM);
			}
		}
		memset(eisa, 0, sizeof(*eisa));
		eisa->slot = slot;
		eisa->ioaddr = static_cast<uint16_t>(slot * EISA_SLOT_BASE);
		// Slot 3 has its id port at 0x3c80. Writing 0xff first leaves an undriven port reading
		// high, which sets the bit tested below.
		outb(0xff, static_cast<uint16_t>(eisa->ioaddr + EISA_MFG_ID_HI));
		eisa->mfg_id = inw(static_cast<uint16_t>(eisa->ioaddr + EISA_MFG_ID_HI));
		eisa->prod_id = inw(static_cast<uint16_t>(eisa->ioaddr + EISA_PROD_ID));
		// Bit 7 of the first id byte set: nothing in the slot.
		if (eisa->mfg_id & 0x80) {
			spare = eisa;
			continue;
		}
		snprintf(eisa->dev.name, sizeof(eisa->dev.name), "EISA%02x", slot);
		eisa->dev.desc.bus_type = BUS_TYPE_EISA;
		eisa->dev.desc.vendor = eisa->mfg_id;
		eisa->dev.desc.device = eisa->prod_id;
		eisa->dev.parent = &rootdev->dev;
		list_init(&eisa->dev.children);
		// The card is linked before any driver sees it, and unlinked again if all refuse.
		list_push_front(&eisa->dev.siblings, &rootdev->dev.children);
		bool taken = false;
		for_each_table_entry(driver, eisa_drivers) {
			for (uint32_t i = 0; i < driver->id_count && !taken; i++) {
				const eisa_card_id* id = &driver->ids[i];
				if (!eisa_id_matches(id, eisa->mfg_id, eisa->prod_id))
					continue;
				// driver is set before the probe call and stays set on success, because removal
				// calls through it. A refusal moves on to the next matching id.
				eisa->driver = driver;
				eisa->dev.driver_name = id->name;
				taken = driver->probe(eisa, id) == 0;
			}
			if (taken)
				break;
		}
		if (taken)
			continue;
		list_del(&eisa->dev.siblings);
		spare = eisa;
	}
	free(spare);
	return 0;
}

namespace {

constinit const root_driver eisa_root_driver = { eisa_bus_probe, eisa_bus_remove };

} // namespace

ROOT_DEVICE(eisa_root_device, ROOT_KEY_EISA, "EISA", &eisa_root_driver);

} // namespace nimb
