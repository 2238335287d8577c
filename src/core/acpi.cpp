/*
 * Keeps boot descriptors on the list of their table model and runs the models' install functions
 * over them. A descriptor is initialised first, then added, and holds a reference on its owner
 * until it is removed.
 */
#include "core/acpi.h"

#include "core/errno.h"

namespace nimb {

TABLE_DEFINE(acpi_models);
INTERFACE_OPERATION_KEY(acpi_descriptor_query);

uint8_t acpi_table_sum(const acpi_header* table) {
	const uint8_t* bytes = reinterpret_cast<const uint8_t*>(table);
	uint8_t sum = 0;
	for (uint32_t i = 0; i < table->length; i++)
		sum = static_cast<uint8_t>(sum + bytes[i]);
	return sum;
}

void acpi_table_fix_checksum(acpi_header* table) {
	// The old checksum is part of the sum, so any starting value works: checksum 0x20 with sum
	// 0x05 becomes 0x1b.
	table->checksum = static_cast<uint8_t>(table->checksum - acpi_table_sum(table));
}

acpi_descriptor* acpi_descriptor_query(object_interface* intf) {
	object_interface* dest;
	auto handler = interface_find_op(acpi_descriptor_query_key, intf, &dest);
	acpi_descriptor* desc = handler ? handler(interface_owner(dest)) : nullptr;
	// dest is released only after the handler has used its owner, and also when no handler was
	// found.
	interface_release(dest);
	return desc;
}

void acpi_descriptor_init(acpi_descriptor* desc, const acpi_model* model, refcount* owner) {
	desc->owner = owner;
	desc->model = model;
	list_init(&desc->list);
}

void acpi_descriptor_add(acpi_descriptor* desc) {
	if (desc->owner)
		refcount_acquire(desc->owner);
	list_push_back(&desc->list, desc->model->descriptors);
}

void acpi_descriptor_remove(acpi_descriptor* desc) {
	// Unlink before releasing: that may drop the last reference and free the object containing
	// desc.
	list_del(&desc->list);
	if (desc->owner)
		refcount_release(desc->owner);
}

int acpi_install_models(const acpi_model* first, const acpi_model* last, acpi_install_routine install) {
	for (const acpi_model* model = first; model < last; model++) {
		// Models installed before a failure are not undone here.
		if (int rc = model->install(model, install); rc != 0)
			return rc;
	}
	return 0;
}

int acpi_install_tables(acpi_install_routine install) {
	return acpi_install_models(table_start(acpi_models), table_end(acpi_models), install);
}

} // namespace nimb
