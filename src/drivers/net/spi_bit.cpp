// The bit-bashed SPI master and the SPI EEPROM command set (see the
// header).  Every half clock and select change is framed by 1 us.
#include "drivers/net/spi_bit.h"

#include "core/errno.h"
#include "core/timer.h"

namespace nimb {

// Clocks commands, addresses and data over individually driven lines and builds EEPROM reads and
// writes on top. The storage functions recover their spi_eeprom from the nvs_device and call the
// bus's rw hook, here spi_bitbash_rw, which runs one whole transaction from select to deselect. A
// device's address_len is state kept between calls: while it is 0, the next addressed access
// counts the bits and stores the result.
FILE_NUMBER(FILENO_spi_bit);

namespace {

constexpr unsigned int SPI_UDELAY = 1;
// More address bits than any part has: the data line never went low.
constexpr unsigned int SPI_MAX_ADDRESS_BITS = 32;
constexpr unsigned int SPI_BUSY_POLLS = 50;
constexpr unsigned int SPI_BUSY_UDELAY = 20;

spi_bitbash_master* master_of(spi_master* bus) { return container_of(bus, spi_bitbash_master, bus); }

void select_slave(spi_bitbash_master* m, unsigned int slave, bool selected) {
	bool high = ((m->bus.mode & SPI_MODE_SSPOL) != 0) == selected;
	timer_delay_us(SPI_UDELAY);
	bitbash_write_bit(&m->basher, SPI_BIT_SS(slave), high);
	timer_delay_us(SPI_UDELAY);
}

void transfer(spi_bitbash_master* m, const void* data_out, void* data_in, unsigned int bits,
	unsigned int endianness) {
	const auto* out = static_cast<const uint8_t*>(data_out);
	auto* in = static_cast<uint8_t*>(data_in);
	bool cpha = m->bus.mode & SPI_MODE_CPHA;
	bool sclk = m->bus.mode & SPI_MODE_CPOL;
	for (unsigned int step = 0; step < 2 * bits; step++) {
		// Big-endian order counts down over the whole buffer, not within each byte: for 16 bits,
		// step 0 handles bit 15, mask 0x80 of byte 1, so a word lands in memory low byte first.
		unsigned int bit = endianness == SPI_BIT_BIG_ENDIAN ? bits - 1 - step / 2 : step / 2;
		unsigned int byte = bit / 8;
		uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
		// In mode 0 the clock starts low, so even steps put out a bit before the rising edge and
		// odd steps sample before the falling one; mode 3 does the same with the levels swapped.
		// Two steps per bit return the clock to its idle level.
		if (sclk == cpha) {
			bitbash_write_bit(&m->basher, SPI_BIT_MOSI, out ? (out[byte] & mask) : 0);
		} else if (in) {
			if (bitbash_read_bit(&m->basher, SPI_BIT_MISO))
				in[byte] |= mask;
			else
				in[byte] &= static_cast<uint8_t>(~mask);
		}
		timer_delay_us(SPI_UDELAY);
		sclk = !sclk;
		bitbash_write_bit(&m->basher, SPI_BIT_SCLK, sclk);
	}
}

// A value in its low bits, most significant first.
void transfer_value(spi_bitbash_master* m, uint32_t value, unsigned int bits) {
	// Byte 0 holds the low eight bits whatever the host's byte order, so command 6 in 3 bits goes
	// out as 1, 1, 0.
	uint8_t buf[4] = { static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
			   static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24) };
	transfer(m, buf, nullptr, bits, SPI_BIT_BIG_ENDIAN);
}

int spi_bitbash_rw(spi_master* bus, spi_eeprom* device, unsigned int command, int address, const void* data_out,
	void* data_in, size_t len) {
	spi_bitbash_master* m = master_of(bus);
	bitbash_open(&m->basher);
	// Deselecting first, then setting the idle clock level, gives the part a fresh select edge
	// without a stray clock.
	select_slave(m, device->slave, false);
	bitbash_write_bit(&m->basher, SPI_BIT_SCLK, bus->mode & SPI_MODE_CPOL);
	select_slave(m, device->slave, true);
	transfer_value(m, command, device->command_len);
	int rc = 0;
	if (address >= 0) {
		if (device->address_len == 0) {
			// The part answers a dummy 0 once it has its address.
			for (;;) {
				if (device->address_len == SPI_MAX_ADDRESS_BITS) {
					device->address_len = 0;
					rc = ERR(ENODEV);
					break;
				}
				uint8_t bit = 0;
				uint8_t out = static_cast<uint8_t>(address & 1);
				transfer(m, &out, &bit, 1, SPI_BIT_BIG_ENDIAN);
				device->address_len++;
				// A line still high means the part wants more address bits: one with 6 pulls it
				// low on the sixth, leaving address_len at 6.
				if (!(bit & 1))
					break;
			}
		} else {
			transfer_value(m, static_cast<uint32_t>(address), device->address_len);
		}
	}
	if (rc == 0)
		transfer(m, data_out, data_in, static_cast<unsigned int>(len * 8), m->endianness);
	select_slave(m, device->slave, false);
	bitbash_close(&m->basher);
	return rc;
}

spi_eeprom* eeprom_of(nvs_device* nvs) { return container_of(nvs, spi_eeprom, nvs); }

// For address 0x1a5, SPI_READ becomes 0x0b, and an 8-bit address phase then carries 0xa5.
unsigned int munged(const spi_eeprom* device, unsigned int command, unsigned int address) {
	if (device->munge_address && (address & 0x100))
		command |= 0x08;
	return command;
}

} // namespace

void spi_bitbash_setup(spi_bitbash_master* master) { master->bus.rw = spi_bitbash_rw; }

int spi_eeprom_read(nvs_device* nvs, unsigned int address, void* data, size_t len) {
	spi_eeprom* device = eeprom_of(nvs);
	return device->bus->rw(device->bus, device, munged(device, SPI_READ, address), static_cast<int>(address),
		nullptr, data, len);
}

int spi_eeprom_write(nvs_device* nvs, unsigned int address, const void* data, size_t len) {
	spi_eeprom* device = eeprom_of(nvs);
	spi_master* bus = device->bus;
	// Write enable is a transaction of its own, because the part sets its latch when it is
	// deselected.
	int rc = bus->rw(bus, device, SPI_WREN, -1, nullptr, nullptr, 0);
	if (rc != 0)
		return rc;
	rc = bus->rw(bus, device, munged(device, SPI_WRITE, address), static_cast<int>(address), data, nullptr, len);
	if (rc != 0)
		return rc;
	for (unsigned int i = 0; i < SPI_BUSY_POLLS; i++) {
		timer_delay_us(SPI_BUSY_UDELAY);
		uint8_t status = 0;
		rc = bus->rw(bus, device, SPI_RDSR, -1, nullptr, &status, 1);
		if (rc != 0)
			return rc;
		if (!(status & SPI_STATUS_NRDY))
			return 0;
	}
	return ERR(ETIMEDOUT);
}

void eeprom3w_bitbash_init(spi_bitbash_master* master, const bitbash_operations* lines, spi_eeprom* device,
	unsigned int address_len, uint32_t words) {
	master->bus.mode = SPI_MODE_SSPOL;
	master->basher.op = lines;
	master->endianness = SPI_BIT_BIG_ENDIAN;
	spi_bitbash_setup(master);
	device->bus = &master->bus;
	device->command_len = 3;
	device->address_len = address_len;
	device->nvs.size = words;
	device->nvs.word_len_log2 = 1;
	device->nvs.block_size = 1;
	device->nvs.read = eeprom3w_read;
	device->nvs.write = eeprom3w_write;
}

int eeprom3w_read(nvs_device* nvs, unsigned int address, void* data, size_t len) {
	spi_eeprom* device = eeprom_of(nvs);
	return device->bus->rw(device->bus, device, EEPROM3W_READ, static_cast<int>(address), nullptr, data, len);
}

int eeprom3w_write(nvs_device* nvs, unsigned int address, const void* data, size_t len) {
	spi_eeprom* device = eeprom_of(nvs);
	spi_master* bus = device->bus;
	// All ones fill however many address bits the part has, since the leading ones select write
	// enable; a negative value would drop the address phase.
	int rc = bus->rw(bus, device, EEPROM3W_EWEN, 0x7fffffff, nullptr, nullptr, 0);
	if (rc != 0)
		return rc;
	rc = bus->rw(bus, device, EEPROM3W_WRITE, static_cast<int>(address), data, nullptr, len);
	if (rc != 0)
		return rc;
	timer_delay_ms(10);
	return 0;
}

int eeprom3w_detect_addrlen(spi_eeprom* device) {
	// Zero forces the counting path; the 16 data bits that follow are discarded.
	device->address_len = 0;
	return device->bus->rw(device->bus, device, EEPROM3W_READ, 0, nullptr, nullptr,
		size_t{1} << device->nvs.word_len_log2);
}

} // namespace nimb
