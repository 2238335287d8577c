// A register-level jme controller on the fake PCI bus: a byte-addressed
// register window in a memory BAR with the registers the driver uses given
// behaviour (MII management in front of the PHY at address 1, the MAC's
// link-status register, write-one-to-clear events, unit control bits),
// and transmit and receive units that walk their 16-entry rings through
// device addresses (see low_dma.h).
//
// Assumed where the chip's behaviour is not described: an MII command
// completes as it is written; a unit runs from the write that sets bit 0
// of its control register until one that clears it (the stop shows at
// once, never with `stop_sticks`); the transmit unit sends from its index
// while descriptors are owned whenever its control register is written
// with the start bit; the receive unit fills the descriptor at its index
// when it is owned and its buffer holds the frame, else the frame is lost;
// a cable change raises event bit 29; there is no configuration reload
// source (register 0x440 reads 0) unless `reload` asks for one.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/host/host_io.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct jme_model {
	static constexpr uint64_t BAR = 0xfe700000;
	static constexpr size_t SIZE = 0x1000;

	explicit jme_model(uint16_t device_id = 0x0250, uint8_t revision = 0x11);
	~jme_model();
	jme_model(const jme_model&) = delete;
	jme_model& operator=(const jme_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	nimb::host_io_handler handler{};
	std::vector<uint8_t> regs = std::vector<uint8_t>(SIZE, 0);
	std::vector<uint8_t> window;
	uint8_t mac[6] = { 0x00, 0x1b, 0x8c, 0x02, 0x50, 0x01 };
	uint16_t phy[32] = {};
	std::vector<std::pair<unsigned int, uint16_t>> phy_writes;
	uint32_t events = 0;
	bool tx_on = false, rx_on = false;
	unsigned int tx_index = 0, rx_index = 0;
	unsigned int mac_resets = 0;

	// Behaviour a test asks for.
	bool hold_tx = false;
	bool stop_sticks = false;
	bool reload_sticks = false;
	// Set: an auto-negotiation restart reports `cable` as the link, as
	// a PHY on a real cable would once it has negotiated.
	bool autoneg_reports = false;
	uint32_t cable = 0;

	std::vector<std::vector<uint8_t>> sent;
	uint32_t dma_faults = 0;

	uint32_t reg32(uint32_t offset) const;
	void set_reg32(uint32_t offset, uint32_t value);
	// The MAC's resolved link (0 when down), with a link-change event.
	void set_link(uint32_t status);
	bool receive(const std::vector<uint8_t>& frame);
	// A raw word 1 into the descriptor at the receive index, as a hostile
	// device would write it; the unit moves on by one.
	void write_back(uint32_t word1);
	void transmit();

	uint64_t read(uint32_t offset, unsigned int width);
	void write(uint32_t offset, unsigned int width, uint64_t value);
	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);
};

// Link status values: up, resolved, full duplex, at the speed.
inline constexpr uint32_t JME_LINK_1000_FULL = 0x400 | 0x800 | 0x2000 | 2u << 14;
inline constexpr uint32_t JME_LINK_100_HALF = 0x400 | 0x800 | 1u << 14;

} // namespace hw_test
