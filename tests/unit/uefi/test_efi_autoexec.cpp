// The boot device's records against the fake firmware: the script read
// from the device's volume, else fetched by the firmware's TFTP from beside
// the boot file named by the first packet that has one; the firmware's
// DHCP packets handed to the cache.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "core/image.h"
#include "fake_firmware.h"
#include "net/fakedhcp.h"
#include "platform/uefi/efi_autoexec.h"
#include "platform/uefi/efi_file.h"

using namespace nimb;

namespace {

// Loads the boot device's script through a fake PXE protocol and hands that protocol's packets to
// the DHCP cache. Each test fills packets in the mode structure, names the one file the TFTP fake
// serves, calls the loader on the fake device, then compares the recorded requests and the loaded
// text. The fake reaches the current test's record through a global pointer, so the fixture sets
// that pointer before any load. Script buffers come from the firmware pool, and a test that loads
// twice frees the first buffer in between.
FILE_NUMBER(FILENO_efi_autoexec);

// The firmware's PXE base code: a mode, and TFTP that serves one file.
struct firmware_pxe {
	efi_pxe_base_code_protocol base{};
	efi_pxe_mode mode{};
	std::vector<std::string> requests;
	std::string served_name;
	std::string served;
	uint8_t server[4] = {};
};
firmware_pxe* fpxe;

// Each request is logged as opcode and name before the name is checked, so a refused request still
// leaves a trace. A load that works shows as "1 name" for the size query, then "2 name" for the
// read.
efi_status EFIAPI fake_mtftp(efi_pxe_base_code_protocol*, efi_pxe_tftp_opcode op, void* buffer, efi_boolean,
			     uint64_t* size, uint64_t*, efi_ip_address* server, const char* name, void*, efi_boolean) {
	fpxe->requests.push_back(std::to_string(op) + " " + name);
	std::memcpy(fpxe->server, server->v4, 4);
	if (name != fpxe->served_name)
		return EFI_TFTP_ERROR;
	if (op == EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE) {
		*size = fpxe->served.size();
		return EFI_SUCCESS;
	}
	if (*size < fpxe->served.size())
		return EFI_BUFFER_TOO_SMALL;
	std::memcpy(buffer, fpxe->served.data(), fpxe->served.size());
	*size = fpxe->served.size();
	return EFI_SUCCESS;
}

// Builds a boot reply: server address 192.0.2.x at byte 20, file name at 108, options cookie at
// 236. The last octet tells a test which packet the loader took its server from.
void put_packet(efi_pxe_packet& packet, efi_boolean& flag, const char* file, uint8_t last_octet) {
	std::memset(&packet, 0, sizeof(packet));
	packet.raw[0] = 2;
	packet.raw[20] = 192, packet.raw[21] = 0, packet.raw[22] = 2, packet.raw[23] = last_octet;
	// The 128-byte bound ends the name at byte 236, exactly where the cookie starts, so a long
	// name cannot run into it.
	std::strncpy(reinterpret_cast<char*>(packet.raw + 108), file, 128);
	const uint8_t cookie[] = { 99, 130, 83, 99, 53, 1, 5, 255 };
	std::memcpy(packet.raw + 236, cookie, sizeof(cookie));
	// This byte lies behind the end option at 243, so it makes packets with different octets
	// differ without adding an option.
	packet.raw[245] = last_octet;
	flag = 1;
}

class efi_autoexec : public core_test::core_fixture {
protected:
	void SetUp() override {
		core_fixture::SetUp();
		fake::reset_platform_state();
		fw.install();
		fpxe = &pxe;
		pxe.base.mtftp = fake_mtftp;
		pxe.base.mode = &pxe.mode;
		fw.add_protocol(&fw.device, EFI_PXE_BASE_CODE_PROTOCOL_GUID, &pxe.base);
	}
	void TearDown() override {
		// The pointer is null once a script has been registered, so only a load left unregistered
		// is freed here. It has to go before the pool check below, which expects nothing
		// allocated.
		if (efi_autoexec_data)
			fw.bs.free_pool(efi_autoexec_data);
		efi_autoexec_data = nullptr;
		efi_autoexec_len = 0;
		if (image* img = image_lookup(EFI_AUTOEXEC_NAME))
			image_delist(img);
		dhcp_cache_startup();
		EXPECT_EQ(fw.pool.size(), 0u) << "firmware pool left allocated";
		fake::reset_platform_state();
		core_fixture::TearDown();
	}
	// Valid only after a load that returned 0. The length comes from efi_autoexec_len, not from a
	// terminator.
	std::string loaded() const {
		return std::string(static_cast<const char*>(efi_autoexec_data), efi_autoexec_len);
	}

	fake::firmware fw;
	firmware_pxe pxe;
};

TEST_F(efi_autoexec, the_script_comes_from_beside_the_boot_file_of_the_first_packet_naming_one) {
	struct path_case {
		std::string reply_file;
		std::string ack_file;
		std::string expected;
		uint8_t server;
	};
	const path_case table[] = {
		{ "boot/x64/loader.efi", "other.efi", "boot/x64/autoexec.nimb", 10 },
		// An empty reply file gives way to the acknowledgement's.
		{ "", "win\\boot\\pxe.efi", "win\\boot\\autoexec.nimb", 20 },
		{ "", "loader.efi", "autoexec.nimb", 20 },
		// Every byte of the file field used: the name still fits.
		{ "", std::string(120, 'd') + "/x.efi", std::string(120, 'd') + "/autoexec.nimb", 20 },
	};
	for (const path_case& c : table) {
		SCOPED_TRACE(c.expected);
		pxe.requests.clear();
		// Clears the received flags as well as the packets, so a case starts with nothing from the
		// one before.
		pxe.mode = {};
		// Both packets count as received in each case. It is the empty file name, not a missing
		// reply, that sends the loader on to the acknowledgement.
		put_packet(pxe.mode.pxe_reply, pxe.mode.pxe_reply_received, c.reply_file.c_str(), 10);
		put_packet(pxe.mode.dhcp_ack, pxe.mode.dhcp_ack_received, c.ack_file.c_str(), 20);
		pxe.served_name = c.expected;
		pxe.served = "#!nimb\necho from tftp\n";
		ASSERT_EQ(efi_autoexec_load(&fw.device), 0);
		EXPECT_EQ(pxe.requests, (std::vector<std::string>{ "1 " + c.expected, "2 " + c.expected }));
		// The server must come from the same packet as the name: 10 for the reply, 20 for the
		// acknowledgement.
		EXPECT_EQ(pxe.server[3], c.server);
		EXPECT_EQ(loaded(), pxe.served);
		fw.bs.free_pool(efi_autoexec_data);
		efi_autoexec_data = nullptr;
	}
}

TEST_F(efi_autoexec, an_empty_file_field_gives_way_to_the_boot_file_option) {
	put_packet(pxe.mode.dhcp_ack, pxe.mode.dhcp_ack_received, "", 20);
	const uint8_t option[] = { 53, 1, 5, 67, 10, 'e', 'f', 'i', '/', 'n', 'i', 'm', 'b', '.', 'e', 255 };
	// Overwrites the options from byte 240 and keeps the cookie before them. Option 67 carries the
	// ten characters "efi/nimb.e", so the script is looked for as "efi/autoexec.nimb".
	std::memcpy(pxe.mode.dhcp_ack.raw + 240, option, sizeof(option));
	pxe.served_name = "efi/autoexec.nimb";
	pxe.served = "#!nimb\n";
	ASSERT_EQ(efi_autoexec_load(&fw.device), 0);
	EXPECT_EQ(loaded(), pxe.served);
	// An option that runs past the packet names nothing.
	pxe.requests.clear();
	std::memset(pxe.mode.dhcp_ack.raw + 240, 0, EFI_PXE_PACKET_SIZE - 240);
	// The zeros before it are padding, so a parser walks up to this option. It claims 40 bytes
	// where only the single 'x' is left.
	pxe.mode.dhcp_ack.raw[EFI_PXE_PACKET_SIZE - 3] = 67;
	pxe.mode.dhcp_ack.raw[EFI_PXE_PACKET_SIZE - 2] = 40;
	pxe.mode.dhcp_ack.raw[EFI_PXE_PACKET_SIZE - 1] = 'x';
	fw.bs.free_pool(efi_autoexec_data);
	efi_autoexec_data = nullptr;
	EXPECT_EQ(efi_autoexec_load(&fw.device), ERR(ENOENT));
	EXPECT_TRUE(pxe.requests.empty());
}

TEST_F(efi_autoexec, no_script_anywhere_is_enoent_and_a_loaded_one_becomes_an_image) {
	put_packet(pxe.mode.dhcp_ack, pxe.mode.dhcp_ack_received, "loader.efi", 20);
	pxe.served_name = "nothing";
	EXPECT_EQ(efi_autoexec_load(&fw.device), ERR(ENOENT));
	EXPECT_EQ(efi_autoexec_data, nullptr);
	EXPECT_EQ(fw.pool.size(), 0u);
	pxe.mode.using_ipv6 = 1;
	pxe.served_name = "autoexec.nimb";
	// The name now matches, so a request would succeed. Only the IPv6 flag can keep the loader
	// from sending one.
	pxe.served = "x";
	pxe.requests.clear();
	EXPECT_EQ(efi_autoexec_load(&fw.device), ERR(ENOENT));
	EXPECT_TRUE(pxe.requests.empty()) << "no TFTP over IPv6";

	pxe.mode.using_ipv6 = 0;
	pxe.served = "#!nimb\necho hello\n";
	ASSERT_EQ(efi_autoexec_load(&fw.device), 0);
	efi_autoexec_register();
	// The image keeps the text after the pointer is gone, and the pool check in TearDown requires
	// that the firmware buffer was freed.
	EXPECT_EQ(efi_autoexec_data, nullptr);
	image* img = image_lookup("autoexec.nimb");
	ASSERT_NE(img, nullptr);
	EXPECT_EQ(std::string(static_cast<const char*>(img->data), img->len), pxe.served);
}

TEST_F(efi_autoexec, a_script_on_the_volume_needs_no_tftp_and_an_empty_one_counts_as_none) {
	// A volume (ours, serving its images) on the device we came from.
	put_packet(pxe.mode.dhcp_ack, pxe.mode.dhcp_ack_received, "loader.efi", 20);
	pxe.served_name = "autoexec.nimb";
	pxe.served = "from tftp";
	ASSERT_EQ(efi_file_install(&fw.device), 0);
	// The upper-case name shows that the script is found on the volume whatever its case. The
	// length 15 leaves out the terminator.
	image* on_disk = image_from_memory("AUTOEXEC.NIMB", "from the volume", 15);
	ASSERT_NE(on_disk, nullptr);
	ASSERT_EQ(efi_autoexec_load(&fw.device), 0);
	EXPECT_EQ(loaded(), "from the volume");
	EXPECT_TRUE(pxe.requests.empty());
	fw.bs.free_pool(efi_autoexec_data);
	efi_autoexec_data = nullptr;
	image_delist(on_disk);

	image* empty = image_from_memory("autoexec.nimb", "", 0);
	ASSERT_NE(empty, nullptr);
	ASSERT_EQ(efi_autoexec_load(&fw.device), 0);
	EXPECT_EQ(loaded(), "from tftp");
	image_delist(empty);
	efi_file_uninstall(&fw.device);
}

TEST_F(efi_autoexec, the_firmwares_packets_go_to_the_cache_once_each) {
	put_packet(pxe.mode.dhcp_ack, pxe.mode.dhcp_ack_received, "loader.efi", 20);
	// A byte-for-byte copy, which is what makes the cache refuse it as a duplicate.
	pxe.mode.proxy_offer = pxe.mode.dhcp_ack;
	pxe.mode.proxy_offer_received = 1;
	put_packet(pxe.mode.pxe_reply, pxe.mode.pxe_reply_received, "x", 30);
	// The offer repeats the acknowledgement: refused, and the reply after
	// it is not recorded.
	EXPECT_EQ(efi_cached_dhcp_record(&fw.device), make_error(POSIX_EEXIST, FILENO_cachedhcp));
	EXPECT_NE(dhcp_cache_peek(DHCP_CACHE_DHCP), nullptr);
	EXPECT_EQ(dhcp_cache_peek(DHCP_CACHE_PROXYDHCP), nullptr);
	EXPECT_EQ(dhcp_cache_peek(DHCP_CACHE_PXEBS), nullptr);

	// Options that run past the packet's end: not trusted.
	dhcp_cache_startup();
	// Drops the offer and reply flags set above, so the broken acknowledgement is the only packet
	// left to record.
	pxe.mode = {};
	put_packet(pxe.mode.dhcp_ack, pxe.mode.dhcp_ack_received, "loader.efi", 20);
	std::memset(pxe.mode.dhcp_ack.raw + 240, 0, EFI_PXE_PACKET_SIZE - 240);
	pxe.mode.dhcp_ack.raw[EFI_PXE_PACKET_SIZE - 2] = 67;
	pxe.mode.dhcp_ack.raw[EFI_PXE_PACKET_SIZE - 1] = 10;
	EXPECT_EQ(efi_cached_dhcp_record(&fw.device), make_error(POSIX_EINVAL, FILENO_cachedhcp, 2));
	EXPECT_EQ(dhcp_cache_peek(DHCP_CACHE_DHCP), nullptr);
	EXPECT_EQ(fw.opens(&fw.device, EFI_PXE_BASE_CODE_PROTOCOL_GUID).size(), 0u) << "closed again";
}

} // namespace
