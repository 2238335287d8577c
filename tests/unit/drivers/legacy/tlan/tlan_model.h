// A register-level ThunderLAN adapter on the fake PCI bus: the five I/O
// ports over a 256-byte internal register space, the I2C EEPROM and MII
// PHYs on the serial-I/O register's lines (line models), and the transmit
// and receive lists walked through device addresses (see low_dma.h).
//
// Ports and registers as the adapter documents them: 0x0 host command
// (bit 31 go, bit 29 acknowledge, 0x8000 adapter reset, 0x800 interrupts
// off), 0x4 channel parameter, 0x8 internal address, 0xa host interrupt,
// 0xc-0xf internal data (byte k of the 32-bit word at the address & ~3).
// Internal: 0x00 network command, 0x01 serial I/O (0x80 PHY interrupt
// enable, 0x40 EEPROM clock, 0x20 EEPROM data driver, 0x10 EEPROM data,
// 0x08 PHY reset released, 0x04 MDIO clock, 0x02 MDIO driver, 0x01 MDIO
// data), 0x03 network mask, 0x04 network configuration, 0x0c revision,
// 0x10-0x27 station addresses, 0x28 and 0x2c hash, 0x43, 0x44 LED, 0x46
// maximum receive frame, 0x48 interrupt disable.  A list is 88 bytes:
// forward, status (16 bits: 0x8000 unused, 0x3000 ready, 0x4000 frame
// complete, 0x0800 end of channel), frame size (16 bits), ten {count,
// address} (count bit 31 last buffer).  Port 0x80 (the bus delay) is
// mapped as a sink.
//
// Assumed where the adapter's behaviour is not described: a go with
// host-command bit 19 runs the receive channel, without it the transmit
// channel; a go takes the channel parameter written since the last go,
// and without one the receive channel goes on from where it stopped; the
// receiver fills the list it is at and moves to its forward list, ending
// the channel (end of channel in the status) when that one is not ready;
// the transmitter sends a ready list at once and ends the channel at a
// forward of 0; the frame size of a received frame leaves out the CRC;
// the receiver takes frames to station address 0, broadcast, and
// multicast while a hash word is set; the host-command go and acknowledge
// bits do not stay set; an adapter reset stops both channels at once; the
// host interrupt register reads 0x0004 after a received frame and clears
// the bits written back.
// What it checks of the driver's words is in `violations`: receive started
// before station address 0, network command 0xc0 (0xc4 at full duplex)
// and maximum receive frame 0x600; the reset sequence (0x8000, the eight
// zero words 0x10-0x2c, configuration 0x680, 0x403f, 0x2000, PHY reset
// released, 0x48 = 5 from revision 0x30) before the receiver starts; a
// receive list not {ready, 1600, {0x80000640, buffer}, {0, 0}}; a transmit
// list not ready, with a frame size outside 60-1600, a first count other
// than frame size | bit 31 or a second buffer not {0, 0}; a data access
// at a byte other than the address's.  It does not check the network
// mask or the LED register.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "harness/line_models.h"
#include "platform/host/host_io.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct tlan_model {
	static constexpr uint16_t IO_BASE = 0xd000;
	static constexpr uint16_t IO_SIZE = 0x10;

	explicit tlan_model(uint16_t vendor = 0x0e11, uint16_t device = 0xae32, uint8_t revision = 0x30);
	~tlan_model();
	tlan_model(const tlan_model&) = delete;
	tlan_model& operator=(const tlan_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	i2c_eeprom_model eeprom;
	std::vector<std::unique_ptr<phy_model>> phys;
	uint8_t mac[6] = { 0x00, 0x80, 0x5f, 0x3a, 0x21, 0x44 };
	uint8_t mac_offset = 0x83;
	void set_mac_offset(uint8_t offset);

	// A PHY with autonegotiation (status 0x7829 | link bits).
	phy_model* add_phy(unsigned int address, uint16_t advertise = 0x01e1, uint16_t partner = 0x45e1);
	void set_link(bool up);

	uint8_t dio[256] = {};
	uint32_t host_cmd = 0;
	uint32_t ch_parm = 0;
	uint16_t dio_address = 0;
	bool parm_fresh = false;
	uint16_t host_int = 0;
	bool rx_on = false;
	uint32_t rx_cur = 0, tx_cur = 0;
	bool hold_tx = false;
	bool link = true;
	unsigned int resets = 0, rx_gos = 0, tx_gos = 0;
	// Whether any serial-I/O MDIO line was moved.
	bool mdio_touched = false;
	std::vector<uint32_t> host_cmds;

	std::vector<std::vector<uint8_t>> sent;
	std::vector<std::string> violations;
	uint32_t dma_faults = 0;

	bool receive(const std::vector<uint8_t>& frame);
	// A raw status and frame size at the current receive list, with `fill`
	// bytes of data; the receiver moves on.
	bool write_back(uint16_t status, uint16_t frame_size, size_t fill = 64);
	uint32_t dio32(uint8_t address) const;
	uint16_t dio16(uint8_t address) const { return static_cast<uint16_t>(dio[address] | dio[address + 1] << 8); }

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

private:
	nimb::host_io_handler handler{}, delay_handler{};
	bool reset_sequence_seen = false;
	unsigned int zero_words = 0;
	std::vector<uint32_t> cmd_since_reset;
	bool accepts(const std::vector<uint8_t>& frame) const;
	bool rx_list(uint32_t* l);
	void rx_complete(uint16_t status, uint16_t size);
	void transmit();
	void host_command(uint32_t value, unsigned int width);
	void sio_write(uint8_t value);
	uint8_t sio_read();
	static uint64_t io_read(void* context, uint64_t offset, unsigned int width);
	static void io_write(void* context, uint64_t offset, unsigned int width, uint64_t value);
	void violation(const std::string& what) { violations.push_back(what); }
};

} // namespace hw_test
