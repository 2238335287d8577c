// The SCSI layer: commands and responses between a SCSI device and its
// transport, LUN text, sense data, and the device that turns block
// requests into SCSI commands.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/interface.h"

namespace nimb {

struct scsi_lun {
	uint8_t bytes[8]; // four big-endian 16-bit levels
};

struct scsi_command {
	scsi_lun lun;
	uint8_t cdb[16];
	void* data_out;
	size_t data_out_len;
	void* data_in;
	size_t data_in_len;
};

struct scsi_sense {
	uint8_t code;
	uint8_t key;
	uint16_t additional; // ASC and ASCQ in wire order
};

struct scsi_response {
	uint8_t status; // 0 is good
	int64_t overrun; // negative for an underrun
	scsi_sense sense;
};

INTERFACE_OPERATION(scsi_submit_command, int, object_interface*, const scsi_command*);
INTERFACE_OPERATION(scsi_report_response, void, const scsi_response*);

// A non-negative tag, or an error; the transport reports the response on
// data and then closes it.
int scsi_submit_command(object_interface* intf, object_interface* data, const scsi_command* command);
void scsi_report_response(object_interface* intf, const scsi_response* response);

// Up to four "-"-separated hexadecimal levels; none or empty is LUN 0.
int scsi_decode_lun(const char* text, scsi_lun* lun);
// Fixed or descriptor format; fewer than 4 bytes give a cleared record.
void scsi_decode_sense(const void* data, size_t len, scsi_sense* sense);

// A SCSI device between block (its user) and scsi (the transport).
int scsi_device_open(object_interface* block, object_interface* scsi, const scsi_lun* lun);

inline constexpr unsigned int SCSI_READY_MAX_RETRIES = 10;
// Block sizes accepted from READ CAPACITY.
inline constexpr uint32_t SCSI_MIN_BLKSIZE = 512;
inline constexpr uint32_t SCSI_MAX_BLKSIZE = 4096;

} // namespace nimb
