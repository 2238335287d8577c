// The EtherLink III ID port: a root device whose probe finds the cards by
// the ID sequence, tags them one by one through EEPROM contention and
// activates each at the I/O base its EEPROM names.
#pragma once

#include "core/device.h"

namespace nimb {

struct t509_card {
	device dev;
	// 1, 2, ... in the order the contention gave.
	uint32_t tag;
	uint16_t ioaddr;
	void* priv;
};

inline constexpr uint16_t T509_ID_PORT_FIRST = 0x110;
inline constexpr uint16_t T509_ID_PORT_LAST = 0x1f0;
inline constexpr uint16_t T509_ID_PORT_STEP = 0x10;
inline constexpr unsigned int T509_ID_SEQUENCE_LENGTH = 255;
// A tag is three bits wide and tag 0 means untagged.
inline constexpr uint32_t T509_MAX_CARDS = 7;

enum : uint8_t {
	T509_ID_READ_EEPROM = 0x80,
	T509_ID_SET_TAG = 0xd0,
	T509_ID_SELECT_TAG = 0xd8,
	T509_ID_ACTIVATE = 0xe0,
};

// The byte of the ID sequence after v.
uint8_t t509_id_sequence_next(uint8_t v);
void t509_send_id_sequence();
uint16_t t509_id_read_eeprom(uint16_t address);
// The ID port the last probe settled on (0: none answered).
uint16_t t509_current_id_port();

int t509_bus_probe(root_device* rootdev);
void t509_bus_remove(root_device* rootdev);

} // namespace nimb
