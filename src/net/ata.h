// ATA devices: block requests turned into ATA commands (IDENTIFY DEVICE,
// READ and WRITE SECTORS and their 48-bit forms) for a transport such as
// ATA over Ethernet.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/interface.h"

namespace nimb {

inline constexpr size_t ATA_SECTOR_SIZE = 512;
inline constexpr uint8_t ATA_DEV_MASTER = 0x00;
inline constexpr uint8_t ATA_DEV_SLAVE = 0x10;
inline constexpr uint8_t ATA_DEV_OBSOLETE = 0xe0;
inline constexpr uint8_t ATA_CMD_IDENTIFY = 0xec;
inline constexpr uint64_t ATA_LBA28_LIMIT = uint64_t{ 1 } << 28;
// What six LBA bytes address: a larger capacity is not reachable.
inline constexpr uint64_t ATA_LBA48_LIMIT = uint64_t{ 1 } << 48;

struct ata_command {
	uint64_t lba;
	uint16_t count;
	uint8_t err_feat;
	uint8_t device;
	uint8_t command;
	uint32_t lba48;
	void* data_out;
	size_t data_out_len;
	void* data_in;
	size_t data_in_len;
};

INTERFACE_OPERATION(ata_submit_command, int, object_interface*, const ata_command*);
// A tag, or an error; the transport closes data when the command ends.
int ata_submit_command(object_interface* intf, object_interface* data, const ata_command* command);

int ata_device_open(object_interface* block, object_interface* ata, uint8_t device, unsigned int max_count);

} // namespace nimb
