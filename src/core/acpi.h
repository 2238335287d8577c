// ACPI tables for SAN boot: objects that boot from a SAN disk describe
// themselves with a descriptor; descriptors are gathered per table model,
// and each model builds its tables and hands them to the platform's install
// routine.
#pragma once

#include <stdint.h>

#include "core/interface.h"
#include "core/list.h"
#include "core/refcount.h"
#include "core/table.h"

namespace nimb {

// The standard ACPI description header.
struct [[gnu::packed]] acpi_header {
	uint32_t signature;
	uint32_t length;
	uint8_t revision;
	uint8_t checksum;
	char oem_id[6];
	char oem_table_id[8];
	uint32_t oem_revision;
	uint32_t asl_compiler_id;
	uint32_t asl_compiler_revision;
};
static_assert(sizeof(acpi_header) == 36);

// Sum of the table's bytes over its length, modulo 256.
uint8_t acpi_table_sum(const acpi_header* table);
// Lowers the checksum byte by that sum, so that the table sums to 0.
void acpi_table_fix_checksum(acpi_header* table);

// Installs one finished table (its checksum is left to the routine).
using acpi_install_routine = int (*)(acpi_header* table);

struct acpi_model;

// Embedded in the object it describes.
struct acpi_descriptor {
	refcount* owner;
	const acpi_model* model;
	list_head list; // on the model's list while added
};

struct acpi_model {
	list_head* descriptors;
	// 0 when every descriptor is ready to be described, EAGAIN while
	// one is not yet, else why one never will be.
	int (*complete)(const acpi_model* model);
	int (*install)(const acpi_model* model, acpi_install_routine install);
};
TABLE_DECLARE(acpi_model, acpi_models);
// Order keys (macros: a key names the entry's section).
#define ACPI_MODEL_KEY_SRP 10
#define ACPI_MODEL_KEY_IBFT 20
#define ACPI_MODEL_KEY_ABFT 30

INTERFACE_OPERATION(acpi_descriptor_query, acpi_descriptor*);
// The descriptor of the object behind intf, or none.
acpi_descriptor* acpi_descriptor_query(object_interface* intf);
void acpi_descriptor_init(acpi_descriptor* desc, const acpi_model* model, refcount* owner);
void acpi_descriptor_add(acpi_descriptor* desc);
void acpi_descriptor_remove(acpi_descriptor* desc);

// Each model's install in table order; the first failure at once.
int acpi_install_tables(acpi_install_routine install);
// The same over the models from first up to last.
int acpi_install_models(const acpi_model* first, const acpi_model* last, acpi_install_routine install);

} // namespace nimb
