// A register-level 3c90x on the fake PCI bus: eight register windows and
// the global registers behind an I/O BAR, the command register with its
// in-progress bit, the EEPROM command interface (0x80 + address, or
// 0x230 + address on the 3c556), and download (transmit) and upload
// (receive) engines that walk the lists through device addresses (see
// low_dma.h).
//
// Assumed where the chip's behaviour is not described: every command is
// done at once except the global reset, which reads in progress once
// (for ever with `reset_sticks`, when the engines also run on); the reset
// selects window 0 and stops both engines; the download engine runs while
// enabled and not stalled, and leaves its list pointer at 0 after the last
// descriptor; the upload engine fills the descriptor its pointer names
// when that descriptor's status is 0 and its buffer holds the frame, else
// the frame is lost; an EEPROM read is busy for one read of the command
// register.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/host/host_io.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct el90x_model {
	static constexpr uint16_t IO_BASE = 0xc000;

	explicit el90x_model(uint16_t device_id = 0x9200);
	~el90x_model();
	el90x_model(const el90x_model&) = delete;
	el90x_model& operator=(const el90x_model&) = delete;

	uint16_t device_id;
	nimb::host_pci_function* fn = nullptr;
	nimb::host_io_handler port_handler{};
	uint16_t eeprom[64] = {};
	uint8_t mac[6] = { 0x00, 0x04, 0x76, 0x90, 0x5c, 0x01 };

	unsigned int window = 0;
	uint8_t w2[14] = {};
	uint32_t w3_config = 0, w3_mac_control = 0;
	uint16_t w3_media = 0x000a;
	uint16_t eeprom_data = 0;
	unsigned int eeprom_busy = 0;
	uint16_t int_status = 0;
	unsigned int reset_busy = 0;
	uint32_t down_list = 0, up_list = 0;
	uint8_t tx_free_thresh = 0;
	bool tx_on = false, rx_on = false, tx_stalled = false, rx_stalled = false;
	uint16_t int_mask = 0, filter = 0;
	unsigned int coax_starts = 0;

	// Behaviour a test asks for.
	bool hold_tx = false;
	bool reset_sticks = false;

	std::vector<std::vector<uint8_t>> sent;
	std::vector<uint16_t> eeprom_commands;
	// Every command word written to 0x0e, in order.
	std::vector<uint16_t> commands;
	// Clear: nothing is recorded (a model that runs for long, under nimb-host).
	bool recording = true;
	uint32_t dma_faults = 0;
	uint32_t resets = 0;

	bool receive(const std::vector<uint8_t>& frame);
	// A raw status into the descriptor the upload pointer names, as a
	// hostile device would write it; the engine moves on.
	void write_back(uint32_t status);
	void download();
	void command(uint16_t word);

	uint64_t port_read(uint32_t offset, unsigned int width);
	void port_write(uint32_t offset, unsigned int width, uint64_t value);
	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);
};

} // namespace hw_test
