// Settings kept in an adapter's memory: an area of one checksum byte and
// DHCP options, exposed as the "nvo" settings block of the adapter's
// network device.  A store is written through to the memory.
#pragma once

#include "core/nvs.h"
#include "core/settings.h"
#include "net/dhcpopts.h"

namespace nimb {

struct nvo_block {
	settings_block settings;
	nvs_device* nvs;
	unsigned int address;
	size_t len;
	// A heap copy of the whole area, or none.
	uint8_t* data;
	// Grows the area; none when it cannot grow.
	int (*resize)(nvo_block* nvo, size_t len);
	dhcp_option_block dhcpopts;
};

void nvo_block_init(nvo_block* nvo, nvs_device* nvs, unsigned int address, size_t len,
	int (*resize)(nvo_block* nvo, size_t len), refcount* refcnt);
// Reads the area: one whose checksum fails, or that holds no option, reads
// as empty (and the memory is left as it is until the next store).
[[nodiscard]] int nvo_block_register(nvo_block* nvo, settings_block* parent);
void nvo_block_unregister(nvo_block* nvo);

} // namespace nimb
