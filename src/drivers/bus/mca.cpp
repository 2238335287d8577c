// The MCA bus root device.
#include "drivers/bus/mca.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/string.h"
#include "drivers/bus/io.h"

namespace nimb {

FILE_NUMBER(FILENO_mca);

TABLE_DEFINE(mca_drivers);

namespace {

// Every access is followed by a dummy write to the delay port, giving the adapter time to settle
// before the next one.
void mca_out(uint8_t value, uint16_t port) {
	outb(value, port);
	outb(0, MCA_IO_DELAY_PORT);
}

uint8_t mca_in(uint16_t port) {
	uint8_t value = inb(port);
	outb(0, MCA_IO_DELAY_PORT);
	return value;
}

} // namespace

void mca_bus_remove(root_device* rootdev) {
	list_for_each_entry_safe(dev, tmp, &rootdev->dev.children, device, siblings) {
		mca_card* mca = container_of(dev, mca_card, dev);
		// The driver lets go of the card before the record is unlinked and freed.
		mca->driver->remove(mca);
		list_del(&dev->siblings);
		free(mca);
	}
}

int mca_bus_probe(root_device* rootdev) {
	mca_card* spare = nullptr;
	for (unsigned int slot = 0; slot < MCA_MAX_SLOT_NR; slot++) {
		mca_card* mca = spare;
		spare = nullptr;
		if (!mca) {
			mca = static_cast<mca_card*>(malloc(sizeof(*mca)));
			if (!mca) {
				// Reached only with no spare record, so removing the taken cards releases
				// everything.
				mca_bus_remove(rootdev);
				return ERR(ENOMEM);
			}
		}
		memset(mca, 0, sizeof(*mca));
		mca->slot = slot;
		mca_out(0xff, MCA_MOTHERBOARD_SETUP_REG);
		// Bit 3 turns setup mode on and the low three bits choose the slot: slot 2 writes 0x0a.
		// The POS ports then show that adapter.
		mca_out(static_cast<uint8_t>((slot & 7) | 8), MCA_ADAPTER_SETUP_REG);
		bool present = false;
		for (unsigned int i = 0; i < sizeof(mca->pos); i++) {
			mca->pos[i] = mca_in(static_cast<uint16_t>(MCA_POS_REG_BASE + i));
			// Eight bytes of 0xff mean an empty slot; a single different byte is enough to count
			// as a card.
			present = present || mca->pos[i] != 0xff;
		}
		// Setup mode is left before the presence test, so empty slots leave it too and drivers
		// never probe with it on.
		mca_out(0, MCA_ADAPTER_SETUP_REG);
		if (!present) {
			spare = mca;
			continue;
		}
		snprintf(mca->dev.name, sizeof(mca->dev.name), "MCA%02x", slot);
		mca->dev.desc.bus_type = BUS_TYPE_MCA;
		mca->dev.desc.vendor = MCA_VENDOR;
		mca->dev.desc.device = mca_id(mca);
		mca->dev.parent = &rootdev->dev;
		list_init(&mca->dev.children);
		list_push_front(&mca->dev.siblings, &rootdev->dev.children);
		bool taken = false;
		for_each_table_entry(driver, mca_drivers) {
			for (uint32_t i = 0; i < driver->id_count && !taken; i++) {
				const mca_card_id* id = &driver->ids[i];
				// Ids must match in full here, with no revision bits masked out.
				if (id->id != mca_id(mca))
					continue;
				mca->driver = driver;
				mca->dev.driver_name = id->name;
				taken = driver->probe(mca, id) == 0;
			}
			if (taken)
				break;
		}
		if (taken)
			continue;
		// Unlinking must precede reuse, because the next pass clears the whole record, links
		// included.
		list_del(&mca->dev.siblings);
		spare = mca;
	}
	free(spare);
	return 0;
}

namespace {

constinit const root_driver mca_root_driver = { mca_bus_probe, mca_bus_remove };

} // namespace

ROOT_DEVICE(mca_root_device, ROOT_KEY_MCA, "MCA", &mca_root_driver);

} // namespace nimb
