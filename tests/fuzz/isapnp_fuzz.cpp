// The ISAPnP resource walk over arbitrary resource data: the first byte
// picks the logical device, the rest is what the card returns, and a card
// that has nothing more returns 0xff for ever, as a card whose status
// never turns ready does.  No walk reads more than the bound.
#include <cstddef>
#include <cstdint>

#include "drivers/bus/isapnp.h"

namespace {

struct source_state {
	const uint8_t* data;
	size_t size;
	size_t reads;
};

int next_byte(void* context) {
	auto* s = static_cast<source_state*>(context);
	size_t at = s->reads++;
	return at < s->size ? s->data[at] : 0xff;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	if (size < 1)
		return 0;
	source_state s = { data + 1, size - 1, 0 };
	uint8_t ldid[6];
	nimb::isapnp_walk_result r = nimb::isapnp_walk_resources(next_byte, &s, data[0] & 0x0f, ldid);
	if (s.reads > nimb::ISAPNP_RESOURCE_MAX)
		__builtin_trap();
	if (r != nimb::ISAPNP_WALK_FOUND) {
		for (uint8_t b : ldid)
			if (b)
				__builtin_trap();
	}
	return 0;
}
