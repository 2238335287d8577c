// Intel gigabit adapters on the legacy descriptor interface, and the
// descriptor-ring routines the 10 GbE drivers share: one transmit and one
// receive ring of 16 descriptors each, frames moved in poll.
#pragma once

#include "core/compiler.h"
#include "core/dma.h"
#include "core/nvs.h"

namespace nimb {

struct io_buffer;
struct net_device;
struct pci_device;

inline constexpr unsigned int INTEL_NUM_DESC = 16;
inline constexpr size_t INTEL_RING_LEN = INTEL_NUM_DESC * 16;
// Transmits outstanding at most (one descriptor always stays free).
inline constexpr unsigned int INTEL_TX_FILL = INTEL_NUM_DESC - 1;
// Receive buffers kept posted: the whole ring but the one slot that keeps
// the tail from reaching the head (a full ring would read as empty).  Eight
// left the adapter without buffers for most of a TCP window's burst.
inline constexpr unsigned int INTEL_RX_FILL = INTEL_NUM_DESC - 1;
inline constexpr size_t INTEL_RX_MAX_LEN = 2048;
inline constexpr size_t INTEL_BAR_SIZE = 0x20000;

// Registers (offsets in the memory BAR).
enum : uint32_t {
	INTEL_CTRL = 0x0000,
	INTEL_STATUS = 0x0008,
	INTEL_EERD = 0x0014,
	INTEL_ICR = 0x00c0,
	INTEL_IMS = 0x00d0,
	INTEL_IMC = 0x00d8,
	INTEL_RCTL = 0x0100,
	INTEL_TCTL = 0x0400,
	INTEL_PBA = 0x1000,
	INTEL_PBS = 0x1008,
	INTEL_RD = 0x2800,
	INTEL_TD = 0x3800,
	INTEL_RAL0 = 0x5400,
	INTEL_RAH0 = 0x5404,
	INTEL_RESET_HANG = 0x5bbc,
};

enum : uint32_t {
	INTEL_CTRL_LRST = 0x00000008,
	INTEL_CTRL_ASDE = 0x00000020,
	INTEL_CTRL_SLU = 0x00000040,
	INTEL_CTRL_FRCSPD = 0x00000800,
	INTEL_CTRL_FRCDPLX = 0x00001000,
	INTEL_CTRL_RST = 0x04000000,
	INTEL_CTRL_PHY_RST = 0x80000000,
	INTEL_STATUS_LU = 0x00000002,
	INTEL_RAH_AV = 0x80000000,
};

// Interrupt causes.
enum : uint32_t {
	INTEL_IRQ_TXDW = 0x01,
	INTEL_IRQ_TXQE = 0x02,
	INTEL_IRQ_LSC = 0x04,
	INTEL_IRQ_RXDMT0 = 0x10,
	INTEL_IRQ_RXO = 0x40,
	INTEL_IRQ_RXT0 = 0x80,
	INTEL_IRQ_UNKNOWN = 0xffffff28,
};

// Ring register block, offsets from its base.
enum : uint32_t {
	INTEL_xDBAL = 0x00,
	INTEL_xDBAH = 0x04,
	INTEL_xDLEN = 0x08,
	INTEL_xDH = 0x10,
	INTEL_xDT = 0x18,
	INTEL_xDCTL = 0x28,
	INTEL_xDCTL_ENABLE = 0x02000000,
};

// Driver data of the id entries.
enum : uint64_t {
	INTEL_PBS_ERRATA = 0x01,
	INTEL_NO_INTERRUPTS = 0x02,
	INTEL_NO_PHY_RST = 0x04,
	INTEL_NO_ASDE = 0x08,
	INTEL_RST_HANG = 0x10,
};

struct NIMB_PACKED intel_descriptor {
	uint64_t address;
	uint16_t length;
	uint8_t cso;
	uint8_t command;
	uint8_t status;
	uint8_t css;
	uint16_t special;
};
static_assert(sizeof(intel_descriptor) == 16);

struct NIMB_PACKED intel_rx_descriptor {
	uint64_t address;
	uint16_t length;
	uint16_t checksum;
	uint32_t status;
};
static_assert(sizeof(intel_rx_descriptor) == 16);

enum : uint32_t {
	INTEL_DESC_STATUS_DD = 0x01,
	INTEL_RX_STATUS_ERROR = 0x100,
	INTEL_TX_CMD = 0x0b,	// end of packet, insert FCS, report status
	INTEL_TX_ADVANCED = 0x2b30,
};

struct intel_desc_ring {
	// 16 descriptors of 16 bytes; the same record for either direction.
	intel_descriptor* desc;
	dma_mapping map;
	uint32_t prod;
	uint32_t cons;
	uint32_t reg;
	size_t len;
	void (*describe)(intel_descriptor* desc, uint64_t address, size_t len);
	// The queue did not stop: the descriptor area (and, for the receive
	// ring, the posted buffers) stays until a later reset stops it.
	bool stuck;
};

struct intel_vf_mailbox {
	uint32_t ctrl;
	uint32_t mem;
};

struct intel_adapter {
	volatile uint8_t* regs;
	dma_device* dma;
	unsigned int port;
	uint64_t flags;
	uint32_t force_icr;
	nvs_device eeprom;
	uint32_t eerd_done;
	uint32_t eerd_shift;
	intel_vf_mailbox mbox;
	intel_desc_ring tx;
	intel_desc_ring rx;
	io_buffer* rx_iobuf[INTEL_NUM_DESC];
	// Receive completions refused: a length the buffer could not hold.
	uint32_t rx_bad_length;
};

void intel_tx_describe_legacy(intel_descriptor* desc, uint64_t address, size_t len);
void intel_tx_describe_advanced(intel_descriptor* desc, uint64_t address, size_t len);
void intel_rx_describe(intel_descriptor* desc, uint64_t address, size_t len);

void intel_ring_init(intel_desc_ring* ring, size_t len, uint32_t reg,
	void (*describe)(intel_descriptor*, uint64_t, size_t));
[[nodiscard]] int intel_ring_create(intel_adapter* intel, intel_desc_ring* ring);
// 0 once the queue reads as stopped, ETIMEDOUT if it stays enabled.
int intel_ring_disable(intel_adapter* intel, uint32_t reg);
// A queue that will not stop keeps its descriptor area (ring->stuck).
void intel_ring_destroy(intel_adapter* intel, intel_desc_ring* ring);
void intel_rx_refill(intel_adapter* intel);
void intel_rx_discard(intel_adapter* intel);
int intel_ring_transmit(net_device* netdev, io_buffer* iobuf);
void intel_tx_poll(net_device* netdev);
void intel_rx_poll(net_device* netdev);

// The steps the gigabit and 10 GbE drivers take alike.
// Both rings, the transmit ring first; neither stays when one fails.
[[nodiscard]] int intel_rings_create(intel_adapter* intel);
// Once the queues are stopped: the rings, and the receive buffers unless
// the receive queue is still running (see intel_ring_destroy).
void intel_rings_destroy(intel_adapter* intel);
// Rings a close could not stop go once their queues read stopped; true
// when none is left.
bool intel_release_stuck(intel_adapter* intel);
// On removal, after the reset: what stopped is freed, rings that never
// stopped are left with the device for good.
void intel_rings_abandon(intel_adapter* intel);
// Unmaps the registers, clears the bus record and drops the device.
void intel_release(pci_device* pci, net_device* netdev);
// A receive-address register pair (low: bytes 0..3, high: bytes 4..5).
void intel_read_address(intel_adapter* intel, uint32_t low_reg, uint32_t high_reg, uint8_t* mac);
// Writes the pair with the address-valid bit set.
void intel_write_address(intel_adapter* intel, uint32_t low_reg, uint32_t high_reg, const uint8_t* mac);
// Neither all zero nor a group address.
bool intel_address_usable(const uint8_t* mac);

int intel_probe(pci_device* pci);
void intel_remove(pci_device* pci);

} // namespace nimb
