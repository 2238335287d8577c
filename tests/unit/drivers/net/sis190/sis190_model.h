// A register-level SiS 190/191 on the fake PCI bus: 32-bit registers in a
// 128-byte memory BAR, the EEPROM interface register, the MII control
// register in front of up to 32 clause-22 PHYs, write-one-to-clear
// interrupt statuses, and transmit and receive units that walk their
// circles of eight descriptors through device addresses (see low_dma.h).
// Beside it, where asked, the SiS ISA bridge function with its
// configuration byte 0x48 and the chipset CMOS at ports 0x78/0x79.
//
// Assumed where the chip's behaviour is not described: EEPROM and MII
// commands complete as they are written (unless `eeprom_sticks` or
// `mii_sticks`); a PHY address nobody answers reads 0xffff; register 0's
// reset bit clears when read; the soft reset bit stops both units and
// sends them back to descriptor 0; a control value with bit 0 set runs a
// unit (0x1a11 also makes the transmit unit walk its owned descriptors);
// each unit moves to the next descriptor after one it finished, and back
// to the first after one with the end-of-ring bit; the receive unit takes
// a frame with its CRC into an owned descriptor whose size holds it
// (descriptor count 1) and a frame finding none is held back by the wire;
// the CMOS answers only while bit 1 of the bridge's byte 0x48 is clear
// (0xff otherwise).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "harness/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct sis190_model {
	static constexpr uint64_t BAR = 0xfe500000;
	// bus:dev.fn of the adapter (0:9.0) and of the bridge (0:1.0)
	static constexpr uint32_t ADAPTER = 9 << 3;
	static constexpr uint32_t BRIDGE = 1 << 3;

	explicit sis190_model(uint16_t device = 0x0191);
	~sis190_model();
	sis190_model(const sis190_model&) = delete;
	sis190_model& operator=(const sis190_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	nimb::host_pci_function* bridge = nullptr;
	register_file regs;
	register_file cmos_ports;
	uint8_t mac[6] = { 0x00, 0x0a, 0xe6, 0x19, 0x01, 0x91 };
	bool eeprom_present = true;
	uint16_t eeprom[64] = {};
	uint8_t cmos[128] = {};
	// PHYs by address: their 32 registers.
	std::map<uint32_t, std::vector<uint16_t>> phys;
	uint32_t link_phy = 1;
	bool link = true;

	bool tx_on = false, rx_on = false;
	uint32_t tx_index = 0, rx_index = 0;

	// Behaviour a test asks for.
	bool eeprom_sticks = false;
	bool mii_sticks = false;
	bool mask_sticks = false;	// the interrupt mask never reads 0 (nor do the units stop)
	bool hold_tx = false;		// transmit descriptors stay owned
	uint32_t tx_error = 0;		// status bits 16-19 written back on transmit

	std::vector<std::vector<uint8_t>> sent;
	uint32_t dma_faults = 0;
	uint32_t resets = 0;

	// Adds the ISA bridge (device id given) and the CMOS holding `mac`
	// at bytes 9-14; the EEPROM is then absent and the adapter's byte 0x73
	// bit 0 says the CMOS holds the address.
	void add_bridge(uint16_t device = 0x0968, bool cmos_flag = true);
	// A PHY at `address` with identifiers 2 and 3.
	void add_phy(uint32_t address, uint16_t id2, uint16_t id3);
	void set_link(bool up);
	bool receive(const std::vector<uint8_t>& frame);
	// The first word of the receive unit's descriptor as a hostile device
	// would write it; the unit moves on.
	void write_back(uint32_t word);
	void transmit();
	void raise(uint32_t bits);

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

private:
	uint8_t cmos_index = 0;
	void mii(uint32_t value);
	void show_link();
	uint64_t desc_address(uint32_t ring_reg, uint32_t index) const;
	void advance(uint32_t* index, const uint32_t d[4]);
};

} // namespace hw_test
