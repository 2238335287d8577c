// ATA over Ethernet (protocol version 1): the "aoe" URI opener.  A device
// on the most recently opened network device finds its target (shelf and
// slot) with a CONFIG query and carries the ATA commands of an ATA device
// attached on top of it.  Devices describe themselves for the aBFT.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/acpi.h"
#include "core/list.h"

namespace nimb {

struct uri;
struct io_buffer;
struct net_device;

inline constexpr uint16_t ETH_P_AOE = 0x88a2;
inline constexpr uint8_t AOE_VERSION = 0x10;
inline constexpr uint8_t AOE_FL_RESPONSE = 0x08;
inline constexpr uint8_t AOE_FL_ERROR = 0x04;
inline constexpr uint8_t AOE_CMD_ATA = 0;
inline constexpr uint8_t AOE_CMD_CONFIG = 1;
inline constexpr uint8_t AOE_FL_EXTENDED = 0x40;
inline constexpr uint8_t AOE_FL_DEV_HEAD = 0x10;
inline constexpr uint8_t AOE_FL_WRITE = 0x01;
inline constexpr size_t AOE_HEADER_LEN = 10;
inline constexpr size_t AOE_ATA_LEN = 22;
inline constexpr size_t AOE_CONFIG_LEN = 18;
inline constexpr unsigned int AOE_MAX_COUNT = 2;
inline constexpr uint32_t AOE_TAG_MAGIC = 0x18ae0000;

int aoe_open(object_interface* parent, uri* u);
// The opaque part "e<major>.<minor>".
int aoe_parse_target(const char* text, unsigned int* major, unsigned int* minor);
// A received frame without its Ethernet header (the protocol's receiver).
int aoe_rx(io_buffer* iobuf, net_device* netdev, const void* ll_dest, const void* ll_source, unsigned int flags);

extern list_head abft_descriptors;
const acpi_model* abft_model();

} // namespace nimb
