// SAN boot from an SRP target over InfiniBand: the "ib_srp" root path, the
// object joining the connection to the SRP initiator, and the SRP boot
// firmware table ("sBFT") that describes the disk to the operating system.
#pragma once

#include "core/acpi.h"
#include "core/interface.h"
#include "net/scsi.h"

namespace nimb {

struct uri;

inline constexpr size_t SBFT_LEN = 136;

// The root path's fields, as parsed.
struct ib_srp_root_path {
	uint8_t sgid[16];
	// Identifier extension, then I/O controller GUID.
	uint8_t initiator_port_id[16];
	uint8_t dgid[16];
	uint16_t pkey;
	uint8_t service_id[8];
	scsi_lun lun;
	uint8_t target_port_id[16];
};

// The opaque part of an "ib_srp" URI: nine ":"-separated fields.
int ib_srp_parse_root_path(const char* text, ib_srp_root_path* params);
int ib_srp_open(object_interface* block, uri* u);

const acpi_model* sbft_model();

} // namespace nimb
