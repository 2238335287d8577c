// A register-level model of the status-list adapters on the fake PCI bus:
// 16 KiB of byte registers in a memory BAR (every width reaches the same
// bytes), the chip's identification bytes, one PHY per port behind the
// MAC's command and data registers, a list unit per queue that walks its
// list through device addresses (see low_dma.h), and the status unit that
// writes receive and transmit-index elements to the status list.
//
// Assumed where the hardware's behaviour is not described:
// - control/status written 0x01 (8-bit) holds the chip in reset: every
//   list unit and the status unit stop at once and stay off until set up
//   again; 0x02 lets it run;
// - a list unit runs from control 8 until control 1, which also sets its
//   get index to 0; transmit units walk their list on each write of the
//   put index (unless `hold_tx`), taking owned elements only; a 0xA1
//   element sets the high address half, a 0xC1 element sends its bytes,
//   the end-of-frame bit ending the frame; afterwards the status unit
//   reports both transmit units' get indices in one element;
// - a receive unit fills owned 0xC1 elements below the put index (a 0x92
//   element is consumed on the way), writing the frame without its CRC
//   and a receive status with the frame's length, its length seen by the
//   MAC and the deliverable bit; a frame longer than the element is lost;
// - the status unit runs from control 8 until control 1 (which also sets
//   its put index to 0) and writes elements with the ownership bit set;
// - the receive RAM buffer's two level bytes agree unless `drain_sticks`
//   for the port, whose receive unit then keeps running through close;
// - PHY commands complete as they are written (unless `phy_sticks`; with
//   `phy_gone` the command register reads all ones); the PHY's interrupt
//   status (0x13) is cleared by reading it; a write of register 0 with a
//   reset or restart bit completes autonegotiation at once while the
//   cable is in (autonegotiation on), or shows a link change (off); the
//   specific status (0x11) reads `phy_status` (link, resolved, 1000 Mb/s
//   full duplex) while the cable is in, 0 while it is out; interrupt status bits 4 and 12 show a PHY interrupt the PHY's
//   mask lets through.
#pragma once

#include <cstdint>
#include <vector>

#include "harness/regfile.h"
#include "platform/host/host_io.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct mvsl_model_config {
	uint16_t device = 0x4362;
	uint8_t chip_id = 0xb4;
	uint8_t chip_rev = 2;
	unsigned int ports = 1;
	bool pcie = true;
	uint8_t pmd = 'T';
	uint8_t ram = 0;	// on-board RAM in 4 KiB units
};

struct mvsl_model {
	static constexpr uint64_t BAR = 0xfe600000;
	static constexpr size_t SIZE = 16384;

	explicit mvsl_model(const mvsl_model_config& config = {});
	~mvsl_model();
	mvsl_model(const mvsl_model&) = delete;
	mvsl_model& operator=(const mvsl_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	std::vector<uint8_t> store;
	uint8_t mac[2][6] = { { 0x00, 0x00, 0x5a, 0x11, 0x22, 0x30 }, { 0x00, 0x00, 0x5a, 0x11, 0x22, 0x31 } };
	uint16_t phy[2][32] = {};
	uint16_t partner = 0x05e1;	// the link partner's ability (PHY register 5)
	uint16_t phy_status = 0xac00;	// PHY register 0x11 while the cable is in
	bool link[2] = { true, true };

	bool in_reset = false;
	bool status_on = false;
	uint32_t status_put = 0;
	struct unit {
		bool on = false;
		uint32_t get = 0;
		uint32_t high = 0;
		std::vector<uint8_t> pending;
	};
	unit units[4];	// receive 0, receive 1, transmit 0, transmit 1

	bool hold_tx = false;
	bool phy_sticks = false;
	bool phy_gone = false;
	bool drain_sticks[2] = {};
	// Extra interrupt status bits (hardware error, MAC events, list checks).
	uint32_t irq_extra = 0;

	std::vector<std::vector<uint8_t>> sent[2];
	uint32_t dma_faults = 0;
	bool tracing = true;
	std::vector<reg_access> trace;
	bool trace_has(const std::vector<reg_access>& wanted) const;

	uint64_t peek(uint32_t offset, unsigned int width) const;
	void poke(uint32_t offset, unsigned int width, uint64_t value);

	void set_link(unsigned int port, bool up);
	// A frame into the port's receive list: false when no element is
	// posted (or the units are off).
	bool receive(unsigned int port, const std::vector<uint8_t>& frame);
	// The next receive element taken with a raw status, as a hostile
	// device would write it.  False when none is posted.
	bool receive_raw(unsigned int port, uint16_t length, uint32_t status);
	// A raw element on the status list (false when the unit is off).
	bool write_status(uint32_t address, uint16_t length, uint8_t control, uint8_t opcode);
	void transmit(unsigned int port);
	// The transmit units' get indices on the status list.
	void report_tx();

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

private:
	std::vector<uint8_t> window;
	nimb::host_io_handler handler{};
	uint16_t phy_command_status[2] = {};
	static uint64_t io_read(void* context, uint64_t offset, unsigned int width);
	static void io_write(void* context, uint64_t offset, unsigned int width, uint64_t value);
	uint64_t read(uint32_t offset, unsigned int width);
	void write(uint32_t offset, unsigned int width, uint64_t value);
	void phy_command(unsigned int port, uint16_t command);
	uint16_t phy_read(unsigned int port, unsigned int reg);
	void phy_write(unsigned int port, unsigned int reg, uint16_t value);
	bool rx_element(unsigned int port, uint32_t* address, uint16_t* length);
};

} // namespace hw_test
