// The EISA bus: slots 1 to 15, each card identified by the manufacturer and
// product ids at its slot's configuration ports.
#pragma once

#include "core/device.h"
#include "core/table.h"

namespace nimb {

struct eisa_card_driver;
struct eisa_card_id;

struct eisa_card {
	device dev;
	uint32_t slot;
	uint16_t ioaddr;
	uint16_t mfg_id;
	uint16_t prod_id;
	const eisa_card_driver* driver;
	void* priv;
};

struct eisa_card_id {
	const char* name;
	uint16_t mfg_id;
	uint16_t prod_id;
};

struct eisa_card_driver {
	const eisa_card_id* ids;
	uint32_t id_count;
	// 0 when the card was taken.
	int (*probe)(eisa_card* eisa, const eisa_card_id* id);
	void (*remove)(eisa_card* eisa);
};

TABLE_DECLARE(eisa_card_driver, eisa_drivers);
#define EISA_DRIVER_KEY_NORMAL 50

inline constexpr unsigned int EISA_MIN_SLOT = 1;
inline constexpr unsigned int EISA_MAX_SLOT = 15;
inline constexpr uint16_t EISA_SLOT_BASE = 0x1000;
inline constexpr uint16_t EISA_MFG_ID_HI = 0xc80;
inline constexpr uint16_t EISA_PROD_ID = 0xc82;
inline constexpr uint16_t EISA_GLOBAL_CONFIG = 0xc84;
inline constexpr uint8_t EISA_CMD_RESET = 0x04;
inline constexpr uint8_t EISA_CMD_ENABLE = 0x01;

inline void eisa_set_drvdata(eisa_card* eisa, void* priv) { eisa->priv = priv; }
inline void* eisa_get_drvdata(eisa_card* eisa) { return eisa->priv; }

void eisa_card_enable(eisa_card* eisa, bool enabled);
// Whether a driver's id names the card (the revision nibble aside).
bool eisa_id_matches(const eisa_card_id* id, uint16_t mfg_id, uint16_t prod_id);

int eisa_bus_probe(root_device* rootdev);
void eisa_bus_remove(root_device* rootdev);

} // namespace nimb
