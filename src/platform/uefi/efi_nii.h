// The UEFI driver "NII": an adapter we have no driver of our own for,
// driven by issuing commands to the software UNDI behind its Network
// Interface Identifier 3.1 protocol.  The UNDI reaches the adapter through
// callbacks of ours (delays, blocking, register access and DMA mappings
// through the adapter's PCI I/O protocol).
#pragma once

#include "platform/uefi/efi_driver.h"

namespace nimb {

int efi_nii_driver_start(efi_device* efidev);
void efi_nii_driver_stop(efi_device* efidev);

// UNDI opcodes.
enum : uint16_t {
	UNDI_OP_GET_STATE = 0,
	UNDI_OP_START = 1,
	UNDI_OP_STOP = 2,
	UNDI_OP_GET_INIT_INFO = 3,
	UNDI_OP_INITIALIZE = 5,
	UNDI_OP_RESET = 6,
	UNDI_OP_SHUTDOWN = 7,
	UNDI_OP_RECEIVE_FILTERS = 9,
	UNDI_OP_STATION_ADDRESS = 10,
	UNDI_OP_GET_STATUS = 14,
	UNDI_OP_TRANSMIT = 16,
	UNDI_OP_RECEIVE = 17,
};

// Implementation flags of the "!PXE" structure.
inline constexpr uint32_t UNDI_IMP_HW_UNDI = 0x80000000u;
inline constexpr uint32_t UNDI_IMP_SW_VIRT_ADDR = 0x40000000u;
inline constexpr uint32_t UNDI_IMP_STATION_ADDR_SETTABLE = 0x100;
inline constexpr uint32_t UNDI_IMP_PROMISCUOUS_MULTICAST_RX = 0x80;
inline constexpr uint32_t UNDI_IMP_PROMISCUOUS_RX = 0x40;
inline constexpr uint32_t UNDI_IMP_BROADCAST_RX = 0x20;

// Op flags.
inline constexpr uint16_t UNDI_INITIALIZE_NO_CABLE_DETECT = 0x1;
inline constexpr uint16_t UNDI_FILTER_ENABLE = 0x8000;
inline constexpr uint16_t UNDI_FILTER_UNICAST = 0x1;
inline constexpr uint16_t UNDI_FILTER_BROADCAST = 0x2;
inline constexpr uint16_t UNDI_FILTER_PROMISCUOUS = 0x8;
inline constexpr uint16_t UNDI_FILTER_ALL_MULTICAST = 0x10;
inline constexpr uint16_t UNDI_GET_INTERRUPT_STATUS = 0x1;
inline constexpr uint16_t UNDI_GET_TRANSMITTED_BUFFERS = 0x2;
inline constexpr uint16_t UNDI_GET_MEDIA_STATUS = 0x4;

// Status flags and codes.
inline constexpr uint16_t UNDI_STATFLAGS_STATUS_MASK = 0xc000;
inline constexpr uint16_t UNDI_STATFLAGS_COMPLETE = 0xc000;
inline constexpr uint16_t UNDI_STATFLAGS_MEDIA_STATUS_SUPPORTED = 0x2;
inline constexpr uint16_t UNDI_STATFLAGS_NO_TXBUFS_WRITTEN = 0x20;
inline constexpr uint16_t UNDI_STATFLAGS_NO_MEDIA = 0x40;
inline constexpr uint16_t UNDI_STATCODE_NO_DATA = 0x13;

// Callback arguments.
enum : uint8_t { UNDI_IO_READ = 0, UNDI_IO_WRITE = 1, UNDI_MEM_READ = 2, UNDI_MEM_WRITE = 4 };
enum : uint32_t { UNDI_TO_AND_FROM_DEVICE = 0, UNDI_FROM_DEVICE = 1, UNDI_TO_DEVICE = 2 };

// The CPB of START (UNDI 3.1): the callbacks and the value they are
// given as their first argument.
struct undi_cpb_start {
	uint64_t delay;
	uint64_t block;
	uint64_t virt2phys;
	uint64_t mem_io;
	uint64_t map_mem;
	uint64_t unmap_mem;
	uint64_t sync_mem;
	uint64_t unique_id;
};
static_assert(sizeof(undi_cpb_start) == 64);

using undi_delay_fn = void(EFIAPI*)(uint64_t unique_id, uint64_t microseconds);
using undi_block_fn = void(EFIAPI*)(uint64_t unique_id, uint32_t enable);
using undi_mem_io_fn = void(EFIAPI*)(uint64_t unique_id, uint8_t type, uint8_t length, uint64_t address,
				     uint64_t buffer);
using undi_map_fn = void(EFIAPI*)(uint64_t unique_id, uint64_t address, uint32_t size, uint32_t direction,
				  uint64_t device_address);

struct [[gnu::packed]] undi_db_get_init_info {
	uint32_t memory_required;
	uint32_t frame_data_len;
	uint32_t link_speeds[4];
	uint32_t nv_count;
	uint16_t nv_width;
	uint16_t media_header_len;
	uint16_t hw_addr_len;
	uint16_t mcast_filter_cnt;
	uint16_t tx_buf_cnt;
	uint16_t tx_buf_size;
	uint16_t rx_buf_cnt;
	uint16_t rx_buf_size;
	uint8_t if_type;
	uint8_t duplex_modes;
	uint8_t loopback_modes;
};
static_assert(sizeof(undi_db_get_init_info) == 47);
static_assert(offsetof(undi_db_get_init_info, media_header_len) == 30);
static_assert(offsetof(undi_db_get_init_info, if_type) == 44);

struct [[gnu::packed]] undi_cpb_initialize {
	uint64_t memory_addr;
	uint32_t memory_length;
	uint32_t link_speed;
	uint16_t tx_buf_cnt;
	uint16_t tx_buf_size;
	uint16_t rx_buf_cnt;
	uint16_t rx_buf_size;
	uint8_t duplex;
	uint8_t loopback;
};
static_assert(sizeof(undi_cpb_initialize) == 26);

struct undi_db_initialize {
	uint32_t memory_used;
	uint16_t tx_buf_cnt;
	uint16_t tx_buf_size;
	uint16_t rx_buf_cnt;
	uint16_t rx_buf_size;
};
static_assert(sizeof(undi_db_initialize) == 12);

struct undi_db_station_address {
	uint8_t station[32];
	uint8_t broadcast[32];
	uint8_t permanent[32];
};
static_assert(sizeof(undi_db_station_address) == 96);

struct undi_db_get_status {
	uint32_t rx_frame_len;
	uint32_t reserved;
	uint64_t tx_buffer[32];
};
static_assert(sizeof(undi_db_get_status) == 264);

struct undi_cpb_transmit {
	uint64_t frame_addr;
	uint32_t data_len;
	uint16_t media_header_len;
	uint16_t reserved;
};
static_assert(sizeof(undi_cpb_transmit) == 16);

struct undi_cpb_receive {
	uint64_t buffer_addr;
	uint32_t buffer_len;
	uint32_t reserved;
};
static_assert(sizeof(undi_cpb_receive) == 16);

struct undi_db_receive {
	uint8_t source[32];
	uint8_t dest[32];
	uint32_t frame_len;
	uint16_t protocol;
	uint16_t media_header_len;
	uint8_t type;
	uint8_t reserved[7];
};
static_assert(offsetof(undi_db_receive, frame_len) == 64);
static_assert(sizeof(undi_db_receive) == 80);

// Frames received per poll.
inline constexpr unsigned int NII_RX_QUOTA = 4;
// The BAR index that stands for none.
inline constexpr uint32_t NII_NO_BAR = 6;

} // namespace nimb
