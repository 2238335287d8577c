// SFC9120/9140/9220/9250: everything but the data path through the
// management controller's command interface (a command buffer in host
// memory answered in place), one event queue, one receive and one
// transmit queue of 512 eight-byte entries each.  Bus addresses are host
// addresses.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace nimb {

struct io_buffer;
struct net_device;
struct pci_device;

inline constexpr unsigned int SFC_RING = 512;
inline constexpr unsigned int SFC_RX_SLOTS = 64;
inline constexpr unsigned int SFC_RX_FILL = 63;
inline constexpr size_t SFC_RX_BUFFER = 1600;
inline constexpr size_t SFC_RX_PREFIX = 14;
inline constexpr size_t SFC_CMD_BUFFER = 1032;
inline constexpr unsigned int SFC_RX_BUDGET = 10;

enum : uint32_t {
	SFC_INT_ACK = 0x090,
	SFC_DOORBELL_HI = 0x200,
	SFC_DOORBELL_LO = 0x204,
	SFC_EVQ_READ = 0x400,
	SFC_EVQ_TIMER = 0x420,
	SFC_RX_WRITE = 0x830,
	SFC_TX_WRITE = 0xa18,
};

enum : uint32_t {
	SFC_CMD_INIT_EVQ = 0x80,
	SFC_CMD_INIT_RXQ = 0x81,
	SFC_CMD_INIT_TXQ = 0x82,
	SFC_CMD_FINI_EVQ = 0x83,
	SFC_CMD_FINI_RXQ = 0x84,
	SFC_CMD_FINI_TXQ = 0x85,
	SFC_CMD_ALLOC_VIS = 0x8b,
	SFC_CMD_FREE_VIS = 0x8c,
	SFC_CMD_FILTER = 0x8a,
	SFC_CMD_ATTACH = 0x1c,
	SFC_CMD_RESET = 0x20,
	SFC_CMD_CAPS = 0x24,
	SFC_CMD_LINK = 0x29,
	SFC_CMD_SET_MAC = 0x2c,
	SFC_CMD_SET_OPTION = 0x4a,
	SFC_CMD_MAC_ADDRESSES = 0x55,
	SFC_CMD_OPTIONS = 0x59,
	SFC_CMD_PORT = 0xb8,
	SFC_CMD_0117 = 0x117,
};

struct sfc_private {
	net_device* netdev;
	bool busy;
	volatile uint8_t* regs;
	uint32_t port;
	uint64_t* rx_ring;
	io_buffer* rx_buf[SFC_RX_SLOTS];
	uint32_t rx_write, rx_read;
	bool rx_continued;
	uint64_t* tx_ring;
	io_buffer* tx_buf[SFC_RING];
	uint32_t tx_write, tx_read;
	uint64_t* ev_ring;
	uint32_t ev_read;
	size_t rx_prefix;
	bool irq_enabled;
	bool indirect;
	uint32_t caps;
	uint64_t filter_own, filter_bcast;
	uint8_t mac[6];
	uint32_t sequence;
	io_buffer* cmd;
	size_t answer_offset, answer_length;
	uint64_t link_checked;
	uint32_t function_flags;
	uint32_t busdevfn;
	bool attached;
	sfc_private* primary;
	sfc_private* next;
	// Events the driver could not take: received lengths outside the
	// buffer and prefix, receive events with no buffer posted, transmit
	// events naming no descriptor in flight.
	uint32_t rx_bad_length, rx_stray, tx_stray;
	// A receive queue whose finish command failed keeps its ring and
	// buffers for good: the controller may still write them.
	uint32_t rx_kept;
};

int sfc_mc_call(sfc_private* p, uint32_t command, const void* request, size_t request_length, void* answer,
	size_t answer_size, size_t* answer_length);
int sfc_probe(pci_device* pci);
void sfc_remove(pci_device* pci);

} // namespace nimb
