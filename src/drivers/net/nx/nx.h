// The nx 10 GbE adapters: the chip's internal registers through a movable
// window of BAR 0, firmware started (or found running) and asked through a
// command mailbox for a receive and a transmit context over rings in host
// memory, and the adapter's configuration through the "clp" interface as
// a settings block below the device's own.
#pragma once

#include "core/dma.h"
#include "core/settings.h"

namespace nimb {

struct io_buffer;
struct net_device;
struct pci_device;

inline constexpr unsigned int NX_RX_SLOTS = 16;
inline constexpr unsigned int NX_RX_ENTRIES = 32;
inline constexpr unsigned int NX_STATUS_ENTRIES = 32;
inline constexpr unsigned int NX_TX_ENTRIES = 8;
inline constexpr size_t NX_RX_BUFFER = 1546;
inline constexpr size_t NX_RING_AREA = 1544;
inline constexpr uint64_t NX_WINDOW_UNKNOWN = ~uint64_t{0};

// Offsets in the ring area.
enum : uint32_t {
	NX_RING_RX = 0x000,
	NX_RING_STATUS = 0x200,
	NX_RING_COMMAND = 0x400,
	NX_RING_CONSUMER = 0x600,
};

// Internal registers.
enum : uint32_t {
	NX_CMD_SIGNATURE = 0x2202228,
	NX_CMD_ARG1 = 0x220221c,
	NX_CMD_ARG2 = 0x2202220,
	NX_CMD_ARG3 = 0x2202224,
	NX_CMD_COMMAND = 0x2202218,
	NX_CONTEXT_BASE = 0x2202000,
	NX_CMDPEG_STATE = 0x2202250,
	NX_RCVPEG_STATE = 0x220233c,
	NX_BOOT_MARK = 0x22021fc,
	NX_MAC_BASE = 0x22021c0,
	NX_PORT_ENABLE = 0x22020fc,
	NX_LINK_STATE = 0x2202298,
	NX_IRQ_VECTOR = 0x110100,
	NX_IRQ_STATE = 0x11206c,
	NX_CLP_COMMAND = 0x22020c0,
	NX_CLP_DATA_HIGH = 0x22020c4,
	NX_CLP_DATA_LOW = 0x22020c8,
	NX_CLP_STATUS = 0x22020cc,
};

enum : uint32_t {
	NX_CREATE_RX = 7,
	NX_DESTROY_RX = 8,
	NX_CREATE_TX = 9,
	NX_DESTROY_TX = 10,
};

extern const uint32_t nx_target_status[8];
extern const uint32_t nx_target_mask[8];
extern constinit const settings_scope nx_clp_scope;

struct nx_adapter {
	volatile uint8_t* bar;
	uint64_t window;
	// BAR 0 + offset of an internal register (moving the window).
	volatile uint8_t* (*locate)(nx_adapter* a, uint32_t address);
	unsigned int port;
	uint16_t rx_context;
	uint32_t rx_producer_reg, status_consumer_reg, status_mask_reg;
	bool irq_enabled;
	uint32_t rx_producer, rx_consumer, status_consumer;
	io_buffer* rx_slot[NX_RX_SLOTS];
	uint16_t tx_context;
	uint32_t tx_producer_reg;
	uint32_t tx_producer, tx_consumer;
	io_buffer* tx_slot[NX_TX_ENTRIES];
	uint8_t* ring;
	dma_mapping ring_map;
	uint32_t link_state;
	uint64_t link_countdown;
	settings_block clp;
	bool clp_registered;
	// A context the firmware would not destroy: the ring area and the
	// posted buffers stay until it does.
	bool stuck;
	pci_device* pci;
	dma_device* dma;
	// Write-backs dropped: status entries naming a slot without a buffer
	// or a length the buffer cannot hold, a consumer word beyond what is
	// in flight.
	uint32_t bad_slot;
	uint32_t bad_length;
	uint32_t bad_consumer;
};

uint32_t nx_read(nx_adapter* a, uint32_t address);
void nx_write(nx_adapter* a, uint32_t address, uint32_t value);
int nx_command(nx_adapter* a, uint32_t command, uint32_t arg1, uint32_t arg2, uint32_t arg3);
int nx_clp_command(nx_adapter* a, unsigned int port, uint8_t opcode, const void* input, void* output,
	size_t offset, size_t length);
int nx_probe(pci_device* pci);
void nx_remove(pci_device* pci);

} // namespace nimb
