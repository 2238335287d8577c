// The bit-bashed I2C master (see the header).  Every line change is
// followed by 5 us.
#include "drivers/net/i2c_bit.h"

#include "core/errno.h"
#include "core/timer.h"

namespace nimb {

// Drives the clock and data lines by software to read and write I2C targets one byte at a time.
// Each transfer opens the bit-bashing device, repeats a full address and offset sequence for every
// data byte, and ends with a stop and a close even after an error. Setup must run first: it
// installs the read and write methods and clocks the bus until the data line is free.
FILE_NUMBER(FILENO_i2c_bit);

namespace {

constexpr unsigned int I2C_UDELAY = 5;
constexpr unsigned int I2C_RESET_CLOCKS = 32;

bitbash_device* basher_of(i2c_master* i2c) { return &container_of(i2c, i2c_bitbash_master, i2c)->basher; }

void set(bitbash_device* basher, unsigned int line, uint32_t value) {
	bitbash_write_bit(basher, line, value);
	timer_delay_us(I2C_UDELAY);
}

// Data falling while the clock is high is the start condition. It needs data high on entry, which
// the bit helpers ensure by leaving it released; this also permits a repeated start without a
// stop.
void start(bitbash_device* b) {
	set(b, I2C_BIT_SCL, 1);
	set(b, I2C_BIT_SDA, 0);
	set(b, I2C_BIT_SCL, 0);
	set(b, I2C_BIT_SDA, 1);
}

void stop(bitbash_device* b) {
	set(b, I2C_BIT_SDA, 0);
	set(b, I2C_BIT_SCL, 1);
	set(b, I2C_BIT_SDA, 1);
}

void send_bit(bitbash_device* b, unsigned int bit) {
	set(b, I2C_BIT_SDA, bit);
	set(b, I2C_BIT_SCL, 1);
	set(b, I2C_BIT_SCL, 0);
	set(b, I2C_BIT_SDA, 1);
}

// Data must already be released, or the master would read its own level. The target's bit is
// sampled while the clock is high.
unsigned int receive_bit(bitbash_device* b) {
	set(b, I2C_BIT_SCL, 1);
	unsigned int bit = bitbash_read_bit(b, I2C_BIT_SDA) ? 1 : 0;
	set(b, I2C_BIT_SCL, 0);
	return bit;
}

int send_byte(bitbash_device* b, uint8_t byte) {
	for (int i = 7; i >= 0; i--)
		send_bit(b, (byte >> i) & 1);
	// A high acknowledge: nobody answered.
	return receive_bit(b) ? ERR(EIO) : 0;
}

uint8_t receive_byte(bitbash_device* b) {
	uint8_t byte = 0;
	for (int i = 0; i < 8; i++)
		byte = static_cast<uint8_t>(byte << 1 | receive_bit(b));
	return byte;
}

int select(bitbash_device* b, const i2c_target* target, unsigned int offset, unsigned int direction) {
	start(b);
	// Offset bits that do not fit the word address go into the device address. With device 0x50, a
	// one-byte word address and offset 0x123, a read sends 0x51 << 1 | 1 = 0xa3, and the offset
	// byte is 0x23.
	uint32_t address = ((target->dev_addr | (offset >> (8 * target->word_addr_len))) << 1) | direction;
	for (int i = static_cast<int>(target->dev_addr_len) - 1; i >= 0; i--) {
		int rc = send_byte(b, static_cast<uint8_t>(address >> (8 * i)));
		if (rc != 0)
			return rc;
	}
	return 0;
}

int i2c_bitbash_write(i2c_master* i2c, const i2c_target* target, unsigned int offset, const uint8_t* data,
	size_t len) {
	bitbash_device* b = basher_of(i2c);
	bitbash_open(b);
	int rc;
	for (;; offset++, data++, len--) {
		rc = select(b, target, offset, 0);
		// The target is selected once more after the last byte, so a zero length just tests
		// whether it acknowledges its address.
		if (rc != 0 || len == 0)
			break;
		rc = send_byte(b, static_cast<uint8_t>(offset));
		if (rc != 0)
			break;
		rc = send_byte(b, *data);
		if (rc != 0)
			break;
	}
	stop(b);
	bitbash_close(b);
	return rc;
}

int i2c_bitbash_read(i2c_master* i2c, const i2c_target* target, unsigned int offset, uint8_t* data, size_t len) {
	bitbash_device* b = basher_of(i2c);
	bitbash_open(b);
	int rc;
	for (;; offset++, data++, len--) {
		rc = select(b, target, offset, 0);
		if (rc != 0 || len == 0)
			break;
		rc = send_byte(b, static_cast<uint8_t>(offset));
		if (rc != 0)
			break;
		// The offset is sent in write direction, then a repeated start turns the transfer round
		// for reading.
		rc = select(b, target, offset, 1);
		if (rc != 0)
			break;
		*data = receive_byte(b);
		// A high acknowledge bit tells the target that no further byte is wanted, so it releases
		// the data line for the next start or stop.
		send_bit(b, 1);
	}
	stop(b);
	bitbash_close(b);
	return rc;
}

} // namespace

int i2c_bitbash_setup(i2c_bitbash_master* master, const bitbash_operations* op) {
	master->basher.op = op;
	master->i2c.read = i2c_bitbash_read;
	master->i2c.write = i2c_bitbash_write;
	bitbash_device* b = &master->basher;
	bitbash_open(b);
	set(b, I2C_BIT_SCL, 0);
	set(b, I2C_BIT_SDA, 1);
	// A target interrupted in mid-byte may hold data low; clocking lets it finish. Once data reads
	// high, a start and stop leave the bus idle, and after 32 failed clocks setup gives up.
	for (unsigned int i = 0; i < I2C_RESET_CLOCKS; i++) {
		set(b, I2C_BIT_SCL, 1);
		if (bitbash_read_bit(b, I2C_BIT_SDA)) {
			start(b);
			stop(b);
			bitbash_close(b);
			return 0;
		}
		set(b, I2C_BIT_SCL, 0);
	}
	bitbash_close(b);
	return ERR(ETIMEDOUT);
}

} // namespace nimb
