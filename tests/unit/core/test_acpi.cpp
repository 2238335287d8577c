// ACPI table checksums, descriptors on their model's list, and the install
// walk that stops at the first failing model.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/acpi.h"
#include "core/errno.h"
#include "net/aoe.h"
#include "net/infiniband/ib_srp.h"
#include "net/iscsi.h"

using namespace nimb;

TEST(acpi, checksum_is_lowered_by_the_sum) {
	alignas(8) uint8_t bytes[40] = {};
	auto* table = reinterpret_cast<acpi_header*>(bytes);
	table->length = 36;
	bytes[36] = 0xff; // past the length: not counted
	// Bytes summing to 0x17 over the 36 counted, checksum byte 0x05.
	table->checksum = 0x05;
	bytes[20] = 0x0e;
	// The length field lies within the counted bytes and adds 36 of its own. The byte stored is 23
	// - 14 - 5 - 36 = -32, or 0xe0, and 36 + 5 + 14 + 224 = 279 = 0x117, whose low byte is 0x17.
	bytes[35] = 0x17 - 0x0e - 0x05 - 36;
	ASSERT_EQ(acpi_table_sum(table), 0x17);
	acpi_table_fix_checksum(table);
	// 0x05 - 0x17 wraps to 0xee; the cast is needed because the subtraction is done in `int` and
	// would give -18.
	EXPECT_EQ(table->checksum, static_cast<uint8_t>(0x05 - 0x17));
	EXPECT_EQ(acpi_table_sum(table), 0);
}

namespace {

std::vector<int> installed;
int install_calls = 0;
int record_install(acpi_header*) { return ++install_calls, 0; }

// Each model points at its own element here, so the element's position doubles as the model's
// number.
list_head model_lists[3];
int model_results[3];
// Notes the visit before looking at the planned result, so a failing model also shows up in
// `installed`. Only a model with result 0 passes a table on to `install`.
int model_install(const acpi_model* model, acpi_install_routine install) {
	int index = static_cast<int>(model->descriptors - model_lists);
	installed.push_back(index);
	if (model_results[index] == 0) {
		acpi_header dummy{};
		return install(&dummy);
	}
	return model_results[index];
}
int model_complete(const acpi_model*) { return 0; }

const acpi_model models[3] = {
	{ &model_lists[0], model_complete, model_install },
	{ &model_lists[1], model_complete, model_install },
	{ &model_lists[2], model_complete, model_install },
};

// Lives on the test's stack, hence the release routine that frees nothing. The count starts at 0
// and shows the references beyond the first.
struct owner {
	refcount refcnt = REFCOUNT_INIT(refcount_no_free);
	acpi_descriptor desc;
};

} // namespace

TEST(acpi, install_stops_at_the_first_failing_model) {
	struct {
		int results[3];
		std::vector<int> walked;
		int rc;
	} cases[] = {
		{ { 0, 0, 0 }, { 0, 1, 2 }, 0 },
		{ { 0, -5, 0 }, { 0, 1 }, -5 },
		{ { -12, -5, 0 }, { 0 }, -12 },
	};
	for (auto& c : cases) {
		installed.clear();
		install_calls = 0;
		std::memcpy(model_results, c.results, sizeof(model_results));
		EXPECT_EQ(acpi_install_models(models, models + 3, record_install), c.rc);
		// In the second case model 0 succeeds and model 1 returns -5, so the walk is 0, 1 and
		// model 2 is not visited.
		EXPECT_EQ(installed, c.walked);
	}
	installed.clear();
}

TEST(acpi, the_build_describes_srp_iscsi_and_aoe_disks_in_that_order) {
	const std::vector<const acpi_model*> documented = { sbft_model(), ibft_model(), abft_model() };
	std::vector<const acpi_model*> present;
	for (const acpi_model* m = table_start(acpi_models); m != table_end(acpi_models); m++)
		present.push_back(m);
	// Compares addresses in table order, so a missing, additional or misplaced model fails.
	EXPECT_EQ(present, documented);
	// With no descriptor on any list, no model has a table to install.
	install_calls = 0;
	EXPECT_EQ(acpi_install_tables(record_install), 0);
	EXPECT_EQ(install_calls, 0);
}

TEST(acpi, a_descriptor_holds_its_owner_while_on_the_list) {
	// The list head has to be initialised before anything is added; a zeroed one is not an empty
	// list.
	list_init(&model_lists[0]);
	owner a, b;
	acpi_descriptor_init(&a.desc, &models[0], &a.refcnt);
	acpi_descriptor_init(&b.desc, &models[0], &b.refcnt);
	acpi_descriptor_add(&a.desc);
	acpi_descriptor_add(&b.desc);
	EXPECT_EQ(a.refcnt.count, 1);
	// New descriptors go to the tail, so `a` stays first until it is removed and `b` moves up.
	// Removal also drops the reference that adding took, bringing the count from 1 back to 0.
	EXPECT_EQ(list_first_entry(&model_lists[0], acpi_descriptor, list), &a.desc);
	acpi_descriptor_remove(&a.desc);
	EXPECT_EQ(a.refcnt.count, 0);
	EXPECT_EQ(list_first_entry(&model_lists[0], acpi_descriptor, list), &b.desc);
	acpi_descriptor_remove(&b.desc);
	EXPECT_TRUE(list_empty(&model_lists[0]));
}

TEST(acpi, query_without_a_handler_gives_none) {
	object_interface intf;
	interface_init(&intf, &null_interface_desc, nullptr);
	EXPECT_EQ(acpi_descriptor_query(&intf), nullptr);
}
