// The product with one more ACPI table model: each describe installs a
// small table "NIMT", so a booted image can look for the tables of the
// system in the firmware (the product itself has no model without a SAN
// protocol that describes itself).
#include "core/acpi.h"
#include "core/list.h"
#include "core/string.h"

namespace nimb {
namespace {

struct [[gnu::packed]] test_table {
	acpi_header header;
	uint32_t payload;
};

constinit list_head test_descriptors = LIST_HEAD_INIT(test_descriptors);

int test_complete(const acpi_model*) { return 0; }

int test_install(const acpi_model*, acpi_install_routine install) {
	test_table table = {};
	memcpy(&table.header.signature, "NIMT", 4);
	table.header.length = sizeof(table);
	table.header.revision = 1;
	table.payload = 0x5a5a5a5a;
	return install(&table.header);
}

TABLE_ENTRY(acpi_models, 90) acpi_model test_model = { &test_descriptors, test_complete, test_install };

} // namespace
} // namespace nimb
