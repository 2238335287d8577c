// The board configuration through the firmware's protocol: the port named
// as asked, the answer taken only on success, none without the protocol.
#include <gtest/gtest.h>

#include "core/errno.h"
#include "platform/uefi/efi.h"
#include "platform/uefi/efi_thunder.h"

namespace {

using namespace nimb;

// protocol must stay the first member: port_address gets a pointer to it and casts that back to
// the whole fake_config.
struct fake_config {
	efi_thunder_config_protocol protocol;
	uint64_t node, bgx, port;
	efi_status status;
};

// Stores the address before returning whatever status the test chose, so a failing call also
// leaves a value behind that must not reach the caller.
efi_status EFIAPI port_address(efi_thunder_config_protocol* self, uint64_t node, uint64_t bgx, uint64_t port,
	uint64_t* value) {
	auto* f = reinterpret_cast<fake_config*>(self);
	f->node = node;
	f->bgx = bgx;
	f->port = port;
	*value = 0x1122334455667788ull;
	return f->status;
}

class efi_thunder : public ::testing::Test {
protected:
	// The pointer is global while the test's config lives on its stack, so it would dangle into
	// the next test if left set.
	void TearDown() override { efi_thunder_config = nullptr; }
};

TEST_F(efi_thunder, port_address_comes_from_the_protocol_on_success_only) {
	uint64_t value = 7;
	EXPECT_EQ(efi_thunder_port_address(0, 0, 0, &value), make_error(POSIX_ENODEV, FILENO_efi_thunder));
	fake_config config{ { nullptr, nullptr, port_address }, 0, 0, 0, EFI_SUCCESS };
	efi_thunder_config = &config.protocol;
	ASSERT_EQ(efi_thunder_port_address(3, 1, 2, &value), 0);
	EXPECT_EQ(value, 0x1122334455667788ull);
	EXPECT_EQ(config.node, 3u);
	EXPECT_EQ(config.bgx, 1u);
	EXPECT_EQ(config.port, 2u);
	config.status = EFI_NOT_FOUND;
	// The 7 would be overwritten if the fake's answer were passed on despite the error status.
	value = 7;
	EXPECT_EQ(efi_thunder_port_address(0, 0, 1, &value), efi_error_number(EFI_NOT_FOUND, FILENO_efi_thunder));
	EXPECT_EQ(value, 7u);
}

} // namespace
