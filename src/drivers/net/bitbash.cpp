// Bit-bashing line access (see the header).
#include "drivers/net/bitbash.h"

namespace nimb {

// Forwards line access to the driver's operations, turning any non-zero level into all ones in
// both directions; open and close do nothing when the driver supplies none.
void bitbash_write_bit(bitbash_device* basher, unsigned int bit_id, uint32_t value) {
	basher->op->write(basher, bit_id, value ? ~uint32_t{0} : 0u);
}

int bitbash_read_bit(bitbash_device* basher, unsigned int bit_id) { return basher->op->read(basher, bit_id) ? -1 : 0; }

void bitbash_open(bitbash_device* basher) {
	if (basher->op->open)
		basher->op->open(basher);
}

void bitbash_close(bitbash_device* basher) {
	if (basher->op->close)
		basher->op->close(basher);
}

} // namespace nimb
