// The PXE base code against the fake firmware and the test device: the
// mode and its faked packets, the net-boot information buffer sizes, UDP
// writes and reads with their filters and buffer bounds, the deferred
// close of the UDP socket, and downloads into the caller's buffer at
// offsets up to the end of the 64-bit range.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/open.h"
#include "core/process.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "fake_firmware.h"
#include "net/dhcppkt.h"
#include "net/fakedhcp.h"
#include "net/stack_fixture.h"
#include "platform/uefi/efi_pxe.h"
#include "platform/uefi/efi_snp.h"

using namespace nimb;
using namespace net_test;

namespace {

// A scheme whose data arrives at the offsets a test names, then ends.
struct delivery {
	uint64_t offset;
	size_t length;
};
// Read when the URI is opened, so a test fills it before calling mtftp. TearDown empties it.
std::vector<delivery> deliveries;
struct pxetest_source {
	object_interface xfer;
};
constexpr interface_descriptor pxetest_desc = INTF_DESC_PURE(pxetest_source, xfer);
// A single static object, which is enough because each download is finished before the next one
// opens.
pxetest_source source;
// Everything happens inside the open call: the data is delivered and the transfer closed before it
// returns. The result is 0 even if a delivery was refused, because the error travels through the
// shutdown of the interface instead.
int pxetest_open(object_interface* xfer, uri*) {
	interface_init(&source.xfer, &pxetest_desc, nullptr);
	interface_plug_both(&source.xfer, xfer);
	int rc = 0;
	for (const delivery& d : deliveries) {
		std::vector<uint8_t> data(d.length, 0x5a);
		transfer_metadata meta = {};
		// Makes the offset a position in the file and not a distance from the last delivery, so a
		// test can reach any 64-bit position with a few bytes of data.
		meta.flags = TRANSFER_FLAG_ABSOLUTE;
		meta.offset = d.offset;
		rc = transfer_deliver_bytes_meta(&source.xfer, data.data(), data.size(), &meta);
		if (rc != 0)
			break;
	}
	// Closes with the error of the refused delivery, or with 0 as a normal end of file.
	interface_shutdown(&source.xfer, rc);
	return 0;
}
TABLE_ENTRY(uri_openers, 95) uri_opener pxetest_opener = { "pxetest", pxetest_open };

// The UDP length covers the 8 header bytes as well as the payload. The checksum stays zero, which
// in IPv4 means that none was computed. The frame is addressed to the station's own mac(1) even
// when the IP destination is the broadcast address.
bytes udp_frame(const bytes& src_ip, const bytes& dest_ip, uint16_t sport, uint16_t dport, const bytes& payload) {
	bytes udp(8);
	put16(udp, 0, sport);
	put16(udp, 2, dport);
	put16(udp, 4, static_cast<uint16_t>(8 + payload.size()));
	udp.insert(udp.end(), payload.begin(), payload.end());
	return ether(mac(1), mac(9), 0x0800, ipv4_packet(ipv4_fields(src_ip, dest_ip, 17), udp));
}

class efi_pxe_base_code : public stack_fixture {
protected:
	void SetUp() override {
		stack_fixture::SetUp();
		fake::reset_platform_state();
		fw.install();
		dev = &add_host(ip(192, 0, 2, 1));
		// Both settings come before the install, because the first test reads them back from the
		// mode without any call in between.
		configure(dev->netdev, "netmask", "255.255.255.0");
		configure(dev->netdev, "filename", "boot/x64/loader.efi");
		handle = fw.add_controller("nic", 3);
		ASSERT_EQ(efi_pxe_install(handle, dev->netdev), 0);
		pxe = static_cast<efi_pxe_base_code_protocol*>(fw.find(handle, EFI_PXE_BASE_CODE_PROTOCOL_GUID)->interface);
		info = static_cast<efi_net_boot_info_protocol*>(fw.find(handle, EFI_NET_BOOT_INFO_PROTOCOL_GUID)->interface);
	}
	void TearDown() override {
		// As the image type does: at our level, with the claim held.
		efi_tpl_state tpl;
		// The steps nest: the level is raised before the claim is taken, and the claim is dropped
		// before the level is restored. The checks below expect no claim left and the application
		// level again.
		efi_tpl_enter(&tpl);
		efi_snp_claim(+1);
		efi_pxe_uninstall(handle);
		efi_snp_claim(-1);
		efi_tpl_leave(&tpl);
		EXPECT_FALSE(fw.has(handle, EFI_PXE_BASE_CODE_PROTOCOL_GUID));
		EXPECT_EQ(efi_snp_claimed(), 0);
		EXPECT_EQ(fw.tpl, TPL_APPLICATION);
		EXPECT_TRUE(fw.tpl_violations.empty());
		deliveries.clear();
		fake::reset_platform_state();
		stack_fixture::TearDown();
	}
	// On entry *size is the room in the buffer, on return the bytes received. Only *size tells the
	// base code about the room, so a caller may pass a larger vector and watch the part behind it.
	efi_status mtftp(std::vector<uint8_t>& buffer, uint64_t* size, efi_pxe_tftp_opcode op = EFI_PXE_BASE_CODE_TFTP_READ_FILE) {
		efi_ip_address server = {};
		server.v4[0] = 192, server.v4[1] = 0, server.v4[2] = 2, server.v4[3] = 1;
		return pxe->mtftp(pxe, op, buffer.data(), 0, size, nullptr, &server, "pxetest://x/file", nullptr, 0);
	}

	// The step a later call of the image runs (a download poll, say).
	static void step_in_call() {
		efi_tpl_state tpl;
		efi_tpl_enter(&tpl);
		// The UDP socket is closed from the scheduler, not by the call that used it, so tests run
		// a step to see the claim go.
		scheduler_step();
		efi_tpl_leave(&tpl);
	}

	fake::firmware fw;
	recording_device* dev = nullptr;
	efi_handle handle = nullptr;
	efi_pxe_base_code_protocol* pxe = nullptr;
	efi_net_boot_info_protocol* info = nullptr;
};

TEST_F(efi_pxe_base_code, the_mode_carries_the_settings_as_a_dhcp_acknowledgement) {
	efi_pxe_mode* mode = pxe->mode;
	EXPECT_EQ(mode->started, 1);
	EXPECT_EQ(mode->using_ipv6, 0);
	EXPECT_EQ(mode->ttl, 16);
	EXPECT_EQ(mode->ip_filter.filters, 0x0f);
	EXPECT_EQ(bytes(mode->station_ip.v4, mode->station_ip.v4 + 4), ip(192, 0, 2, 2));
	EXPECT_EQ(bytes(mode->subnet_mask.v4, mode->subnet_mask.v4 + 4), ip(255, 255, 255, 0));
	ASSERT_EQ(mode->dhcp_ack_received, 1);
	EXPECT_EQ(mode->dhcp_discover_valid, 1);
	const dhcp_header* ack = reinterpret_cast<const dhcp_header*>(mode->dhcp_ack.raw);
	EXPECT_EQ(bytes(reinterpret_cast<const uint8_t*>(&ack->yiaddr), reinterpret_cast<const uint8_t*>(&ack->yiaddr) + 4),
		  ip(192, 0, 2, 2));
	EXPECT_STREQ(ack->file, "boot/x64/loader.efi");
	EXPECT_EQ(bytes(ack->chaddr, ack->chaddr + 6), mac(1));
	// The options end with an end option: walk them to it.
	size_t at = sizeof(dhcp_header);
	// Each option is a tag, a length and its data, so a four-byte option advances by 6. A zero tag
	// is padding without a length byte, which this walk cannot step over, hence the assertion. The
	// bound keeps a missing end option from running past the packet.
	while (at < EFI_PXE_PACKET_SIZE && mode->dhcp_ack.raw[at] != 255) {
		ASSERT_NE(mode->dhcp_ack.raw[at], 0) << "a gap before the end option at " << at;
		at += 2 + mode->dhcp_ack.raw[at + 1];
	}
	EXPECT_LT(at, EFI_PXE_PACKET_SIZE);
	// Without "proxydhcp" or "pxebs" blocks the boot server's reply is the
	// acknowledgement.
	EXPECT_EQ(mode->pxe_reply_received, 1);
	EXPECT_EQ(std::memcmp(mode->pxe_reply.raw, mode->dhcp_ack.raw, EFI_PXE_PACKET_SIZE), 0);
}

TEST_F(efi_pxe_base_code, net_boot_information_wants_a_whole_packet) {
	std::vector<uint8_t> buffer(2000, 0xcc);
	uint64_t size = 1000;
	EXPECT_EQ(info->get_dhcp_response(info, &size, buffer.data()), EFI_BUFFER_TOO_SMALL);
	// The refused call still reports the size needed, so a caller can allocate that much and ask
	// again.
	EXPECT_EQ(size, EFI_PXE_PACKET_SIZE);
	EXPECT_EQ(buffer[0], 0xcc) << "nothing written into a short buffer";
	size = buffer.size();
	EXPECT_EQ(info->get_boot_server_response(info, &size, buffer.data()), EFI_SUCCESS);
	EXPECT_EQ(size, EFI_PXE_PACKET_SIZE);
	EXPECT_EQ(std::memcmp(buffer.data(), pxe->mode->pxe_reply.raw, EFI_PXE_PACKET_SIZE), 0);
	// The first byte behind the packet keeps its filler although the caller offered 2000 bytes.
	EXPECT_EQ(buffer[EFI_PXE_PACKET_SIZE], 0xcc);
}

TEST_F(efi_pxe_base_code, udp_write_sends_header_and_data_from_a_port_of_ours) {
	efi_ip_address dest = {};
	std::memcpy(dest.v4, ip(192, 0, 2, 1).data(), 4);
	// The source port goes in as 0 and is filled in by the call, because the flag leaves the
	// choice to the base code.
	uint16_t dport = 7, sport = 0;
	const char head[] = "HEAD";
	const char body[] = "payload";
	uint64_t hsize = 4, bsize = 7;
	ASSERT_EQ(pxe->udp_write(pxe, EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_PORT, &dest, &dport, nullptr, nullptr, &sport,
				 &hsize, const_cast<char*>(head), &bsize, const_cast<char*>(body)),
		  EFI_SUCCESS);
	EXPECT_GE(sport, 1024);
	EXPECT_EQ(efi_snp_claimed(), 1) << "the socket holds the claim until the step after";
	ASSERT_EQ(dev->sent.size(), 1u);
	const bytes& frame = dev->sent[0];
	// Ethernet, IPv4 and UDP headers, then 4 bytes of header data and 7 of body joined into one
	// datagram: 53 bytes. The UDP ports therefore start at 34, the payload at 42, and the source
	// address lies at 14 + 12 = 26.
	ASSERT_EQ(frame.size(), 14u + 20 + 8 + 11);
	EXPECT_EQ(get16(frame, 34), sport);
	EXPECT_EQ(get16(frame, 36), 7);
	EXPECT_EQ(std::string(frame.begin() + 42, frame.end()), "HEADpayload");
	EXPECT_EQ(bytes(frame.begin() + 26, frame.begin() + 30), ip(192, 0, 2, 2));
	step_in_call();
	EXPECT_EQ(efi_snp_claimed(), 0);
}

TEST_F(efi_pxe_base_code, udp_read_filters_and_never_writes_past_the_buffers) {
	uint16_t dport = 4011, sport = 0;
	efi_ip_address src = {}, dest = {};
	// Eight filler bytes follow the 4 and 3 bytes that the calls are told about, so a write past
	// either end can be seen.
	std::vector<uint8_t> header(4 + 8, 0xee), buffer(3 + 8, 0xee);
	uint64_t hsize = 4, bsize = 3;
	const uint16_t any_src = EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_IP | EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_PORT |
				 EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_DEST_IP;
	// Nothing arrived yet.
	EXPECT_EQ(pxe->udp_read(pxe, any_src, &dest, &dport, &src, &sport, &hsize, header.data(), &bsize, buffer.data()),
		  EFI_TIMEOUT);
	// A datagram to port 68 is taken and dropped by a read for 4011.
	inject(*dev, udp_frame(ip(192, 0, 2, 1), ip(192, 0, 2, 2), 67, 68, { 1, 2, 3 }));
	EXPECT_EQ(pxe->udp_read(pxe, any_src, &dest, &dport, &src, &sport, &hsize, header.data(), &bsize, buffer.data()),
		  EFI_TIMEOUT);
	// Eight bytes for 4 + 3 of room: the header takes "abcd", the buffer "efg", and 'h' is lost,
	// which is what the status reports. The sizes then give the bytes stored, not the length of
	// the datagram.
	inject(*dev, udp_frame(ip(192, 0, 2, 1), ip(192, 0, 2, 2), 4011, 4011, { 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h' }));
	EXPECT_EQ(pxe->udp_read(pxe, any_src, &dest, &dport, &src, &sport, &hsize, header.data(), &bsize, buffer.data()),
		  EFI_BUFFER_TOO_SMALL);
	EXPECT_EQ(hsize, 4u);
	EXPECT_EQ(bsize, 3u);
	EXPECT_EQ(std::string(header.begin(), header.begin() + 4), "abcd");
	EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 3), "efg");
	EXPECT_EQ(header[4], 0xee);
	EXPECT_EQ(buffer[3], 0xee);
	EXPECT_EQ(sport, 4011);
	EXPECT_EQ(bytes(src.v4, src.v4 + 4), ip(192, 0, 2, 1));
	EXPECT_EQ(bytes(dest.v4, dest.v4 + 4), ip(192, 0, 2, 2));

	// A required port that is absent refuses the datagram; the filter
	// takes the broadcast.
	inject(*dev, udp_frame(ip(192, 0, 2, 1), ip(255, 255, 255, 255), 4011, 4011, { 'x' }));
	hsize = 0, bsize = 3;
	// The source port pointer is null and its flag is not set, so there is no port to compare
	// with. The datagram is used up all the same: the next read gets 'y', not 'x'.
	EXPECT_EQ(pxe->udp_read(pxe, EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_IP, &dest, &dport, &src, nullptr, &hsize,
				header.data(), &bsize, buffer.data()),
		  EFI_TIMEOUT);
	inject(*dev, udp_frame(ip(192, 0, 2, 1), ip(255, 255, 255, 255), 4011, 4011, { 'y' }));
	pxe->mode->ip_filter.filters = EFI_PXE_IP_FILTER_BROADCAST;
	// With the filter flag the destination is judged by the mode's filter bits, of which only
	// broadcast is set here.
	EXPECT_EQ(pxe->udp_read(pxe, any_src | EFI_PXE_BASE_CODE_UDP_OPFLAGS_USE_FILTER, &dest, &dport, &src, &sport,
				&hsize, header.data(), &bsize, buffer.data()),
		  EFI_SUCCESS);
	EXPECT_EQ(bsize, 1u);
	EXPECT_EQ(buffer[0], 'y');
	// Within one step the socket stays; a step without calls closes it.
	EXPECT_EQ(efi_snp_claimed(), 1);
	step_in_call();
	EXPECT_EQ(efi_snp_claimed(), 0);
}

TEST_F(efi_pxe_base_code, downloads_stay_inside_the_callers_buffer) {
	struct fetch_case {
		std::vector<delivery> data;
		uint64_t buffer;
		efi_status status;
		uint64_t size_after;
	};
	// Offset ~0 - 1 plus 4 wraps to 2 and would look small enough, while ~0 - 8 plus 4 stays just
	// below the wrap and is merely huge. Both must fail, and a failed download leaves the size at
	// 16. The first row fills the buffer to its last byte, which still succeeds.
	const fetch_case table[] = {
		{ { { 0, 10 }, { 10, 6 } }, 16, EFI_SUCCESS, 16 },
		{ { { 0, 10 } }, 64, EFI_SUCCESS, 10 },
		{ { { 10, 10 } }, 16, EFI_BUFFER_TOO_SMALL, 16 },
		// An end that wraps is refused, not taken as small.
		{ { { ~0ull - 1, 4 } }, 16, EFI_BUFFER_TOO_SMALL, 16 },
		{ { { ~0ull - 8, 4 } }, 16, EFI_BUFFER_TOO_SMALL, 16 },
	};
	for (const fetch_case& r : table) {
		deliveries = r.data;
		// Eight zero bytes beyond the stated size. The data delivered is 0x5a, so a write there
		// cannot pass unnoticed.
		std::vector<uint8_t> buffer(r.buffer + 8, 0);
		uint64_t size = r.buffer;
		SCOPED_TRACE(r.buffer);
		EXPECT_EQ(mtftp(buffer, &size), r.status);
		EXPECT_EQ(size, r.size_after);
		for (size_t i = r.buffer; i < buffer.size(); i++)
			ASSERT_EQ(buffer[i], 0) << "written past the end at " << i;
		// A download gives its claim back before it returns, on failure too, unlike the UDP calls
		// that wait for a step.
		EXPECT_EQ(efi_snp_claimed(), 0);
	}
	std::vector<uint8_t> buffer(16);
	uint64_t size = 16;
	EXPECT_EQ(mtftp(buffer, &size, EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE), EFI_UNSUPPORTED);
	EXPECT_EQ(mtftp(buffer, &size, EFI_PXE_BASE_CODE_TFTP_WRITE_FILE), EFI_UNSUPPORTED);
}

} // namespace

// A stopped base code (or one that never started, as after an IPv6 boot)
// answers its transfers at once instead of sending from no address.
TEST_F(efi_pxe_base_code, transfers_need_a_started_base_code) {
	// The install leaves the base code started, so it has to be stopped to reach this state.
	// TearDown still uninstalls it normally.
	ASSERT_EQ(pxe->stop(pxe), EFI_SUCCESS);
	std::vector<uint8_t> buffer(64);
	uint64_t size = buffer.size();
	EXPECT_EQ(mtftp(buffer, &size), EFI_NOT_STARTED);
	efi_ip_address dest = {};
	std::memcpy(dest.v4, ip(192, 0, 2, 1).data(), 4);
	uint16_t dport = 7, sport = 0;
	uint64_t bsize = 4;
	char body[] = "data";
	EXPECT_EQ(pxe->udp_write(pxe, 0, &dest, &dport, nullptr, nullptr, &sport, nullptr, nullptr, &bsize, body),
		  EFI_NOT_STARTED);
	EXPECT_EQ(pxe->udp_read(pxe, EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_PORT, nullptr, &dport, nullptr, nullptr,
				nullptr, nullptr, &bsize, body),
		  EFI_NOT_STARTED);
	// The refusal comes before a socket is opened or a frame built: nothing was sent and no claim
	// was taken, so no step is needed here.
	EXPECT_TRUE(dev->sent.empty());
	EXPECT_EQ(efi_snp_claimed(), 0);
}
