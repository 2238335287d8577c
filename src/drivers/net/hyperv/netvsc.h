// The Hyper-V synthetic network adapter: RNDIS messages over the network
// virtual service protocol on a VMBus channel, frames received through a
// 64 KiB buffer the host writes into.
#pragma once

#include "drivers/net/hyperv/hyperv.h"
#include "drivers/net/hyperv/rndis.h"

namespace nimb {

// Network virtual service messages.
enum : uint32_t {
	NVSP_INIT = 1,
	NVSP_INIT_COMPLETE = 2,
	NVSP_NDIS_VERSION = 100,
	NVSP_ESTABLISH_RX_BUFFER = 101,
	NVSP_RX_BUFFER_ESTABLISHED = 102,
	NVSP_REVOKE_RX_BUFFER = 103,
	NVSP_RNDIS_PACKET = 107,
};
inline constexpr size_t NVSP_MESSAGE_LEN = 32;
inline constexpr uint64_t HVNET_XID_BASE = 0x18ae0000;
inline constexpr unsigned int HVNET_TX_IDS = 32;
inline constexpr uint32_t HVNET_XID_INIT = 0x20;
inline constexpr uint32_t HVNET_XID_NDIS_VERSION = 0x21;
inline constexpr uint32_t HVNET_XID_ESTABLISH = 0x22;
inline constexpr uint32_t HVNET_XID_REVOKE = 0x23;
inline constexpr uint16_t HVNET_RX_PAGE_SET = 0xbead;
inline constexpr size_t HVNET_RX_LEN = 65536;

struct hvnet_private {
	vmbus_child* vmdev;
	rndis_link* rndis;
	device* dev;
	struct {
		uint32_t count;
		io_buffer* iobufs[HVNET_TX_IDS];
		uint8_t free_ids[HVNET_TX_IDS];
		uint32_t prod;
		uint32_t cons;
	} tx;
	struct {
		vmbus_page_set pages;
		uint32_t establish_type;
		uint32_t establish_xid;
		uint32_t revoke_type;
		uint32_t revoke_xid;
		size_t len;
		uint8_t* data;
		uint32_t gpadl;
	} rx;
	// The transaction number waited for (0: none) and its result.
	uint32_t wait_xid;
	int wait_rc;
};

int hvnet_probe(vmbus_child* vmdev);
int hvnet_reset(vmbus_child* vmdev);
void hvnet_remove(vmbus_child* vmdev);

} // namespace nimb
