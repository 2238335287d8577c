// The ISA Plug and Play bus: cards isolated on a read port, numbered, and
// their logical devices found in each card's resource data.
#pragma once

#include "core/device.h"
#include "core/table.h"

namespace nimb {

struct isapnp_card_driver;
struct isapnp_card_id;

struct isapnp_logical_device {
	device dev;
	// Compressed EISA form, as read.
	uint16_t vendor_id;
	uint16_t prod_id;
	uint16_t ioaddr;
	uint8_t irqno;
	uint8_t csn;
	uint8_t logdev;
	const isapnp_card_driver* driver;
	void* priv;
};

struct isapnp_card_id {
	const char* name;
	uint16_t vendor_id;
	uint16_t prod_id;
};

struct isapnp_card_driver {
	const isapnp_card_id* ids;
	uint32_t id_count;
	// 0 when the device was taken.
	int (*probe)(isapnp_logical_device* isapnp, const isapnp_card_id* id);
	void (*remove)(isapnp_logical_device* isapnp);
};

TABLE_DECLARE(isapnp_card_driver, isapnp_drivers);
#define ISAPNP_DRIVER_KEY_NORMAL 50

inline constexpr uint16_t ISAPNP_ADDRESS = 0x279;
inline constexpr uint16_t ISAPNP_WRITE_DATA = 0xa79;
inline constexpr uint16_t ISAPNP_READ_PORT_START = 0x213;
inline constexpr uint16_t ISAPNP_READ_PORT_STEP = 0x10;
inline constexpr uint16_t ISAPNP_READ_PORT_MAX = 0x3ff;
inline constexpr uint16_t ISAPNP_READ_PORT_SKIP_FIRST = 0x280;
inline constexpr uint16_t ISAPNP_READ_PORT_SKIP_LAST = 0x380;
inline constexpr uint8_t ISAPNP_LFSR_SEED = 0x6a;

enum : uint8_t {
	ISAPNP_READPORT = 0x00,
	ISAPNP_SERIALISOLATION = 0x01,
	ISAPNP_CONFIGCONTROL = 0x02,
	ISAPNP_WAKE = 0x03,
	ISAPNP_RESOURCEDATA = 0x04,
	ISAPNP_STATUS = 0x05,
	ISAPNP_CARDSELECTNUMBER = 0x06,
	ISAPNP_LOGICALDEVICENUMBER = 0x07,
	ISAPNP_ACTIVATE = 0x30,
	ISAPNP_IOBASE_HI = 0x60,
	ISAPNP_IOBASE_LO = 0x61,
	ISAPNP_IRQNO = 0x70,
	ISAPNP_CONFIG_RESET_CSN = 0x04,
	ISAPNP_CONFIG_WAIT_FOR_KEY = 0x02,
	ISAPNP_TAG_LOGDEVID = 0x02,
	ISAPNP_TAG_END = 0x0f,
};

// A card's resource data is never longer than this: a walk that reads
// more gives up (a card that streams bytes for ever, or lengths of tens
// of kilobytes, each byte a wait).
inline constexpr size_t ISAPNP_RESOURCE_MAX = 4096;

inline void isapnp_set_drvdata(isapnp_logical_device* isapnp, void* priv) { isapnp->priv = priv; }
inline void* isapnp_get_drvdata(isapnp_logical_device* isapnp) { return isapnp->priv; }

uint8_t isapnp_lfsr_next(uint8_t lfsr, unsigned int input_bit);
// The byte source of a resource walk; a negative result ends it (no data).
using isapnp_byte_source = int (*)(void* context);
enum isapnp_walk_result : int {
	ISAPNP_WALK_FOUND = 0,
	// An End item before the wanted logical device.
	ISAPNP_WALK_ABSENT = 1,
	// Past ISAPNP_RESOURCE_MAX bytes, or the source ran dry.
	ISAPNP_WALK_TRUNCATED = 2,
};
// Finds the Logical Device ID item number logdev and copies its data (at
// most 6 bytes, the rest zero) to ldid.
isapnp_walk_result isapnp_walk_resources(isapnp_byte_source source, void* context, unsigned int logdev,
	uint8_t ldid[6]);

void isapnp_device_activate(isapnp_logical_device* isapnp, uint8_t activation);
// The read port isolation settled on; 0 before it ran.
uint16_t isapnp_current_read_port();
// Forgets the read port (tests only).
void isapnp_forget_read_port();

int isapnp_bus_probe(root_device* rootdev);
void isapnp_bus_remove(root_device* rootdev);

} // namespace nimb
