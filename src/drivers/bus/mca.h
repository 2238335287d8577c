// The MCA bus: slots 0 to 7, each card identified by its POS registers.
#pragma once

#include "core/device.h"
#include "core/table.h"

namespace nimb {

struct mca_card_driver;
struct mca_card_id;

struct mca_card {
	device dev;
	uint32_t slot;
	// POS 0 and 1 are the adapter id, low byte first.
	uint8_t pos[8];
	const mca_card_driver* driver;
	void* priv;
};

struct mca_card_id {
	const char* name;
	uint16_t id;
};

struct mca_card_driver {
	const mca_card_id* ids;
	uint32_t id_count;
	// 0 when the card was taken.
	int (*probe)(mca_card* mca, const mca_card_id* id);
	void (*remove)(mca_card* mca);
};

TABLE_DECLARE(mca_card_driver, mca_drivers);
#define MCA_DRIVER_KEY_NORMAL 50

inline constexpr unsigned int MCA_MAX_SLOT_NR = 8;
inline constexpr uint16_t MCA_MOTHERBOARD_SETUP_REG = 0x94;
inline constexpr uint16_t MCA_ADAPTER_SETUP_REG = 0x96;
inline constexpr uint16_t MCA_POS_REG_BASE = 0x100;
inline constexpr uint16_t MCA_IO_DELAY_PORT = 0x80;
inline constexpr uint16_t MCA_VENDOR = 0x6134;

inline uint16_t mca_id(const mca_card* mca) { return static_cast<uint16_t>((mca->pos[1] << 8) | mca->pos[0]); }
inline void mca_set_drvdata(mca_card* mca, void* priv) { mca->priv = priv; }
inline void* mca_get_drvdata(mca_card* mca) { return mca->priv; }

int mca_bus_probe(root_device* rootdev);
void mca_bus_remove(root_device* rootdev);

} // namespace nimb
