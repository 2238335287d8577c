// The boot firmware tables of SAN disks, and AoE against a scripted
// target on the test device: the iBFT of listed iSCSI sessions (layout,
// addresses, CHAP fields, route devices), the aBFT, the "aoe" opener, the
// ATA frames it sends and the responses it accepts or drops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/acpi.h"
#include "core/errno.h"
#include "core/heap.h"
#include "core/process.h"
#include "core/string.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "crypto/wipe.h"
#include "net/aoe.h"
#include "net/ata.h"
#include "net/san.h"
#include "net/blockdev.h"
#include "net/iscsi.h"
#include "stack_fixture.h"

using namespace nimb;
using net_test::bytes;

namespace {

// Checks the tables that describe SAN disks to an operating system and the AoE driver beneath one
// of them. The table tests list sessions or descriptors, let the ACPI code build the table and
// read fixed offsets in the copy that capture_table stores here. The AoE tests plug two block_end
// objects into the driver, disk as the user of the device and request as the end of one command,
// then take the sent frame from the recording device and inject a crafted answer. An AoE disk has
// to be opened, answered and identified in that order before reads work, which configured() does.
std::vector<bytes> installed;
// Copies the table's bytes, so the tests can read them after the installer is done with its own
// memory. Returning 0 reports the table as installed.
int capture_table(acpi_header* table) {
	const uint8_t* p = reinterpret_cast<const uint8_t*>(table);
	installed.emplace_back(p, p + table->length);
	return 0;
}

uint16_t le16(const bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// A string field is a 16-bit length followed by a 16-bit offset from the start of the table, both
// little-endian. Offset 0 means that the field is absent. The text is followed by a zero byte that
// the length leaves out: "alice" has length 5 and a zero at offset + 5.
std::string table_string(const bytes& t, size_t at) {
	uint16_t len = le16(t, at), offset = le16(t, at + 2);
	if (!offset)
		return "<none>";
	EXPECT_LT(offset + len, t.size());
	EXPECT_EQ(t[offset + len], 0);
	return std::string(t.begin() + offset, t.begin() + offset + len);
}

class san_tables : public net_test::stack_fixture {
protected:
	void TearDown() override {
		for (iscsi_session* s : sessions) {
			// The descriptor is part of the session and linked into the model's list, so it has to
			// leave that list before the session's memory is freed.
			acpi_descriptor_remove(&s->desc);
			nimb::free(s->initiator_iqn);
			nimb::free(s->target_iqn);
			nimb::free(s->initiator_username);
			nimb::free(s->target_username);
			// Wiped, so that no later test finds them in free memory.
			for (char* secret : { s->initiator_password, s->target_password }) {
				if (secret)
					memory_wipe(secret, std::strlen(secret));
				nimb::free(secret);
			}
			nimb::free(s);
		}
		installed.clear();
		stack_fixture::TearDown();
	}

	// A listed session as login leaves it, for a target at 192.0.2.<last>.
	iscsi_session* session(uint8_t last, uint32_t status) {
		auto* s = static_cast<iscsi_session*>(nimb::malloc_zeroed(sizeof(iscsi_session)));
		s->initiator_iqn = nimb::strdup("iqn.2026-01.test:me");
		s->target_iqn = nimb::strdup("iqn.2026-01.test:disk");
		s->initiator_username = nimb::strdup("alice");
		s->initiator_password = nimb::strdup("alicesecret");
		s->target_username = nimb::strdup("target");
		s->target_password = nimb::strdup("targetsecret");
		s->status = status;
		// LUN 3 sits in the second of the eight bytes; the table test expects the field back as 0,
		// 3 and six zeros.
		s->lun.bytes[1] = 3;
		s->target_sockaddr.family = SA_FAMILY_IPV4;
		s->target_sockaddr.port = socket_port_from_host(3261);
		uint8_t address[4] = { 192, 0, 2, last };
		std::memcpy(s->target_sockaddr.address.ipv4, address, 4);
		acpi_descriptor_init(&s->desc, ibft_model(), nullptr);
		acpi_descriptor_add(&s->desc);
		sessions.push_back(s);
		return s;
	}

	int install_ibft() {
		// Clearing first leaves just this run's table in the vector. It also ends the life of
		// earlier copies, so a reference to installed[0] must be taken anew after each call.
		installed.clear();
		// The models are passed as a half-open range, here of the iBFT model alone.
		return acpi_install_models(ibft_model(), ibft_model() + 1, capture_table);
	}

	std::vector<iscsi_session*> sessions;
};

TEST_F(san_tables, one_session_over_one_adapter) {
	auto& dev = add_host(net_test::ip(192, 0, 2, 1));
	configure(dev.netdev, "netmask", "255.255.255.0");
	configure(dev.netdev, "gateway", "192.0.2.254");
	session(1, ISCSI_STATUS_FULL_FEATURE);
	ASSERT_EQ(install_ibft(), 0);
	ASSERT_EQ(installed.size(), 1u);
	const bytes& t = installed[0];
	EXPECT_EQ(std::string(t.begin(), t.begin() + 4), "iBFT");
	EXPECT_EQ(le16(t, 4), t.size());
	EXPECT_EQ(t[8], 1);
	// Control: two slots of each kind, the second pair unused.
	EXPECT_EQ(t[48], 1);
	EXPECT_EQ(le16(t, 50), 18);
	// The control structure starts at 48 and holds its 16-bit offsets from 56 on: the initiator,
	// then NIC and target of the first slot, then the same pair for the second. Offset 0 marks an
	// unused slot.
	uint16_t initiator = le16(t, 56), nic = le16(t, 58), target = le16(t, 60);
	EXPECT_EQ(initiator, 80); // the 16-byte boundary after 48 + 18
	EXPECT_EQ(le16(t, 62), 0);
	EXPECT_EQ(le16(t, 64), 0);
	// Each structure starts on a 16-byte boundary: the initiator's 74 bytes take up 80, and the
	// NIC's 102 take up 112. That puts the NIC at 160 and the target at 272.
	EXPECT_EQ(nic, initiator + 80);
	EXPECT_EQ(target, nic + 112);
	EXPECT_EQ(t.size() > size_t{ target } + 64, true);
	// The first byte is the structure's kind, the third the low byte of its length and the sixth
	// its flags; the NIC and target are checked in the same way below.
	EXPECT_EQ((bytes{ t[initiator], t[initiator + 2], t[initiator + 5] }), (bytes{ 2, 74, 3 }));
	EXPECT_EQ(table_string(t, initiator + 70), "iqn.2026-01.test:me");
	EXPECT_EQ((bytes{ t[nic], t[nic + 2], t[nic + 5] }), (bytes{ 3, 102, 3 }));
	// Addresses fill 16 bytes, an IPv4 one being mapped: ten zeros, two bytes 0xff, then the four
	// address bytes. The last byte of the device's address is therefore at nic + 6 + 15 = nic +
	// 21, and that of the gateway at nic + 39.
	bytes mapped = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2 };
	EXPECT_EQ(bytes(t.begin() + nic + 6, t.begin() + nic + 21), mapped);
	EXPECT_EQ(t[nic + 21], 2);
	EXPECT_EQ(t[nic + 22], 24); // prefix of 255.255.255.0
	EXPECT_EQ(t[nic + 23], 1); // stored by hand
	EXPECT_EQ(t[nic + 24 + 15], 254);
	EXPECT_EQ(bytes(t.begin() + nic + 40, t.begin() + nic + 56), bytes(16, 0)); // no DNS: zeros
	EXPECT_EQ(bytes(t.begin() + nic + 90, t.begin() + nic + 96), net_test::mac(1));
	EXPECT_EQ((bytes{ t[target], t[target + 2], t[target + 5] }), (bytes{ 4, 54, 3 }));
	EXPECT_EQ(t[target + 21], 1);
	EXPECT_EQ(le16(t, target + 22), 3261);
	EXPECT_EQ(bytes(t.begin() + target + 24, t.begin() + target + 32), (bytes{ 0, 3, 0, 0, 0, 0, 0, 0 }));
	// The NIC that the target is reached through, as an index into the NIC slots.
	EXPECT_EQ(t[target + 33], 0);
	EXPECT_EQ(table_string(t, target + 34), "iqn.2026-01.test:disk");
}

// The credentials go into the table only as far as the target asked for
// them during login.
TEST_F(san_tables, chap_fields_follow_what_the_target_asked) {
	struct {
		uint32_t status;
		uint8_t type;
		const char* name;
		const char* secret;
		const char* rname;
		const char* rsecret;
	} cases[] = {
		{ ISCSI_STATUS_FULL_FEATURE, 0, "<none>", "<none>", "<none>", "<none>" },
		{ ISCSI_STATUS_AUTH_FORWARD_REQUIRED, 1, "alice", "alicesecret", "<none>", "<none>" },
		{ ISCSI_STATUS_AUTH_FORWARD_REQUIRED | ISCSI_STATUS_AUTH_REVERSE_REQUIRED, 2, "alice", "alicesecret",
		  "target", "targetsecret" },
	};
	add_host(net_test::ip(192, 0, 2, 1));
	// The session holds all four credentials in each case, so an absent field can only come from
	// the status bits.
	iscsi_session* s = session(1, 0);
	for (auto& c : cases) {
		s->status = c.status;
		ASSERT_EQ(install_ibft(), 0);
		const bytes& t = installed[0];
		// The target's place is read again for each case, since every installation builds a new
		// table.
		uint16_t target = le16(t, 60);
		EXPECT_EQ(t[target + 32], c.type);
		EXPECT_EQ(table_string(t, target + 38), c.name);
		EXPECT_EQ(table_string(t, target + 42), c.secret);
		EXPECT_EQ(table_string(t, target + 46), c.rname);
		EXPECT_EQ(table_string(t, target + 50), c.rsecret);
	}
}

// Whether the text lies anywhere in the heap's free blocks (past each
// block's own header).
bool in_free_memory(const char* text) {
	const size_t n = std::strlen(text);
	list_for_each_entry(block, &heap_current()->blocks, heap_free_header, list) {
		// The header overwrites the start of a block once it is free, so a text can only survive
		// behind it. The size counts from the header, which puts the end at block + size.
		const auto* start = reinterpret_cast<const uint8_t*>(block) + sizeof(heap_free_header);
		const auto* end = reinterpret_cast<const uint8_t*>(block) + block->size;
		for (const uint8_t* p = start; p + n <= end; p++) {
			if (std::memcmp(p, text, n) == 0)
				return true;
		}
	}
	return false;
}

// The CHAP secrets are in the table, and nowhere in what it freed.
TEST_F(san_tables, chap_secrets_are_not_left_in_freed_memory) {
	add_host(net_test::ip(192, 0, 2, 1));
	session(1, ISCSI_STATUS_AUTH_FORWARD_REQUIRED | ISCSI_STATUS_AUTH_REVERSE_REQUIRED);
	// Makes sure that the secret is not lying in free memory beforehand, from an earlier test for
	// instance; otherwise the checks below would say nothing about the table builder.
	ASSERT_FALSE(in_free_memory("alicesecret"));
	ASSERT_EQ(install_ibft(), 0);
	const bytes& t = installed[0];
	// Proves that the secrets did reach the table, so their absence from free memory is not just
	// the result of their never being copied.
	EXPECT_EQ(table_string(t, le16(t, 60) + 50), "targetsecret");
	EXPECT_FALSE(in_free_memory("alicesecret"));
	EXPECT_FALSE(in_free_memory("targetsecret"));
}

// An address from a block below the device's own (as DHCP registers
// one) has origin 3; one stored in the device's block origin 1.
TEST_F(san_tables, address_origin) {
	auto& dev = add_device(1);
	configure(dev.netdev, "netmask", "255.255.255.0");
	nimb::stored_settings dhcp;
	stored_settings_init(&dhcp, nullptr);
	// Registered below the device's own block. The netmask stays in the device's block, so the two
	// settings come from different levels and only the address decides the origin byte.
	ASSERT_EQ(settings_block_register(&dhcp.settings, netdev_settings_block(dev.netdev), "dhcp"), 0);
	ASSERT_EQ(settings_store_formatted(&dhcp.settings, setting_find_by_name("ip"), "192.0.2.2"), 0);
	session(1, ISCSI_STATUS_FULL_FEATURE);
	ASSERT_EQ(install_ibft(), 0);
	uint16_t nic = le16(installed[0], 58);
	EXPECT_EQ(installed[0][nic + 23], 3);
	EXPECT_EQ(installed[0][nic + 21], 2);
	// The child's address is cleared and its block unregistered before the same address is stored
	// in the device, leaving the second table with one source for it. The block is a local
	// variable, so it must not stay registered either.
	settings_clear(&dhcp.settings);
	settings_block_unregister(&dhcp.settings);
	configure(dev.netdev, "ip", "192.0.2.2");
	ASSERT_EQ(install_ibft(), 0);
	EXPECT_EQ(installed[0][le16(installed[0], 58) + 23], 1);
}

TEST_F(san_tables, only_route_devices_get_a_nic_structure) {
	auto& first = add_device(1);
	configure(first.netdev, "ip", "198.51.100.2");
	configure(first.netdev, "netmask", "255.255.255.0");
	auto& second = add_device(2);
	configure(second.netdev, "ip", "192.0.2.2");
	configure(second.netdev, "netmask", "255.255.255.0");
	session(1, ISCSI_STATUS_FULL_FEATURE);
	ASSERT_EQ(install_ibft(), 0);
	const bytes& t = installed[0];
	uint16_t nic = le16(t, 58), target = le16(t, 60);
	EXPECT_EQ(target, nic + 112); // one NIC structure
	EXPECT_EQ(bytes(t.begin() + nic + 90, t.begin() + nic + 96), net_test::mac(2));
	EXPECT_EQ(t[target + 33], 0);

	// A target no device reaches.
	session(77, ISCSI_STATUS_FULL_FEATURE)->target_sockaddr.address.ipv4[0] = 203;
	EXPECT_EQ(install_ibft(), make_error(POSIX_EHOSTUNREACH, FILENO_ibft));
	EXPECT_TRUE(installed.empty());
}

TEST_F(san_tables, completeness_waits_for_the_resolved_target) {
	EXPECT_EQ(ibft_model()->complete(ibft_model()), 0);
	iscsi_session* s = session(1, 0);
	// Family 0 stands for an address that is not resolved yet. The model then answers EAGAIN, and
	// 0 again as soon as the family is set.
	s->target_sockaddr.family = 0;
	EXPECT_EQ(ibft_model()->complete(ibft_model()), make_error(POSIX_EAGAIN, FILENO_ibft));
	s->target_sockaddr.family = SA_FAMILY_IPV4;
	EXPECT_EQ(ibft_model()->complete(ibft_model()), 0);
	// Nothing listed: nothing installed.
	acpi_descriptor_remove(&s->desc);
	acpi_descriptor_init(&s->desc, ibft_model(), nullptr);
	// Turns the descriptor's list node into an empty list of its own while it is off the model's
	// list. It is linked back at the end so that the removal in TearDown finds a listed node.
	list_init(&s->desc.list);
	installed.clear();
	EXPECT_EQ(acpi_install_models(ibft_model(), ibft_model() + 1, capture_table), 0);
	EXPECT_TRUE(installed.empty());
	list_push_back(&s->desc.list, &ibft_descriptors); // taken off again at tear-down
}

TEST(aoe_target, text) {
	struct {
		const char* text;
		int rc;
		unsigned int major, minor;
	} cases[] = {
		{ "e3.1", 0, 3, 1 },
		{ "e65535.255", 0, 65535, 255 },
		{ "e3.1x", make_error(POSIX_EINVAL, FILENO_aoe), 0, 0 },
		{ "3.1", make_error(POSIX_EINVAL, FILENO_aoe), 0, 0 },
		{ "e3", make_error(POSIX_EINVAL, FILENO_aoe), 0, 0 },
		{ "e3.", make_error(POSIX_EINVAL, FILENO_aoe), 0, 0 },
		{ "e65536.0", make_error(POSIX_EINVAL, FILENO_aoe), 0, 0 },
		{ "e1.256", make_error(POSIX_EINVAL, FILENO_aoe), 0, 0 },
		{ "e-1.2", make_error(POSIX_EINVAL, FILENO_aoe), 0, 0 },
	};
	// The limits are those of the AoE header, 16 bits for the shelf and 8 for the slot: 65535 and
	// 255 pass, 65536 and 256 do not. The minus sign needs its own case because C functions such
	// as strtoul accept one.
	for (auto& c : cases) {
		unsigned int major = 99, minor = 99;
		EXPECT_EQ(aoe_parse_target(c.text, &major, &minor), c.rc) << c.text;
		if (c.rc == 0) {
			EXPECT_EQ(major, c.major) << c.text;
			EXPECT_EQ(minor, c.minor) << c.text;
		}
	}
}

// The block user of the ATA device, and one request's end.
struct block_end {
	object_interface intf;
	bool closed;
	int rc;
	bool window_changed;
	block_capacity capacity;
};
size_t block_window(block_end*) { return 0; }
// The driver announces through this call that the target has been found, so the flag is false
// after the open and true after the configuration answer.
void block_window_changed(block_end* b) { b->window_changed = true; }
void block_capacity_known(block_end* b, const block_capacity* c) { b->capacity = *c; }
// The closed flag tells a command that ended with 0 from one still pending, as rc is 0 in both
// cases.
void block_close(block_end* b, int rc) {
	b->closed = true;
	b->rc = rc;
	interface_restart(&b->intf, rc);
}
constexpr interface_operation block_ops[] = {
	INTF_OP(transfer_window, block_end, block_window),
	INTF_OP(transfer_window_changed, block_end, block_window_changed),
	INTF_OP(blockdev_capacity_known, block_end, block_capacity_known),
	INTF_OP(interface_close, block_end, block_close),
};
constexpr interface_descriptor block_desc = INTF_DESC(block_end, intf, block_ops);

class aoe_test : public net_test::stack_fixture {
protected:
	void SetUp() override {
		stack_fixture::SetUp();
		interface_init(&disk.intf, &block_desc, nullptr);
		interface_init(&request.intf, &block_desc, nullptr);
	}
	void TearDown() override {
		// Ends a command that may still be pending before the disk it runs on, then lets scheduled
		// processes run while the network devices still exist.
		interface_shutdown(&request.intf, 0);
		interface_shutdown(&disk.intf, 0);
		for (int i = 0; i < 8; i++)
			scheduler_step();
		installed.clear();
		stack_fixture::TearDown();
	}

	int open(const char* text) {
		uri* u = uri_parse(text);
		int rc = aoe_open(&disk.intf, u);
		uri_put(u);
		return rc;
	}

	// A response from the target at 02:00:00:00:00:09 to a sent request.
	bytes response(const bytes& request_frame, const bytes& body, uint8_t flags = AOE_FL_RESPONSE) {
		// Copies the ten bytes of the AoE header that follow the 14-byte Ethernet header, so the
		// shelf, slot, command and tag match the request. Only the first byte, with the version
		// and flags, is replaced.
		bytes aoe(request_frame.begin() + 14, request_frame.begin() + 24);
		aoe[0] = static_cast<uint8_t>(AOE_VERSION | flags);
		aoe.insert(aoe.end(), body.begin(), body.end());
		return net_test::ether(net_test::mac(1), net_test::mac(9), ETH_P_AOE, aoe);
	}

	// Opened, configured by the target's answer, and sized by IDENTIFY.
	void configured(uint64_t sectors, bool lba48) { configured(sectors, lba48, sectors); }
	// The capacity is what the driver is expected to report, which differs from the sectors
	// claimed when the address cannot reach them all. A failing ASSERT in here returns from this
	// helper only; the calling test goes on.
	void configured(uint64_t sectors, bool lba48, uint64_t capacity) {
		ASSERT_EQ(open("aoe:e3.1"), 0);
		ASSERT_EQ(dev->sent.size(), 1u);
		bytes config = dev->sent[0];
		EXPECT_EQ(bytes(config.begin(), config.begin() + 6), bytes(6, 0xff));
		EXPECT_EQ(net_test::get16(config, 12), ETH_P_AOE);
		EXPECT_EQ(config.size() >= 14 + AOE_CONFIG_LEN, true);
		// Version 1 without flags, then shelf 3 in two bytes, slot 1 and command 1, the
		// configuration query.
		EXPECT_EQ((bytes{ config[14], config[16], config[17], config[18], config[19] }),
			  (bytes{ 0x10, 0, 3, 1, 1 }));
		EXPECT_FALSE(disk.window_changed);
		// Until this answer the target's station is unknown and the query goes out as a broadcast.
		// The driver takes the address from the answer's sender, as the next frame shows.
		inject(*dev, response(config, bytes(8, 0)));
		EXPECT_TRUE(disk.window_changed);
		dev->sent.clear();

		ASSERT_EQ(blockdev_query_capacity(&disk.intf, &request.intf), 0);
		ASSERT_EQ(dev->sent.size(), 1u);
		bytes identify = dev->sent[0];
		EXPECT_EQ(bytes(identify.begin(), identify.begin() + 6), net_test::mac(9)); // learned
		EXPECT_EQ(identify[14 + 13], 0xec);
		// Twelve bytes of ATA header, then the 512 bytes of identification data, made of
		// little-endian 16-bit words.
		bytes body(12 + 512, 0);
		uint8_t* words = body.data() + 12;
		if (lba48) {
			// Word 83 starts at byte 166; bit 10 is bit 2 of its high byte, hence 0x04 at byte
			// 167. The sector count then fills words 100 to 103, lowest first: 4000000000 is
			// 0xee6b2800, so word 100 is 0x2800 and word 101 is 0xee6b.
			words[83 * 2 + 1] = 0x04; // bit 10
			for (int i = 0; i < 4; i++) {
				words[(100 + i) * 2] = static_cast<uint8_t>(sectors >> (16 * i));
				words[(100 + i) * 2 + 1] = static_cast<uint8_t>(sectors >> (16 * i + 8));
			}
		} else {
			// Without 48-bit addressing the count is a 32-bit value in words 60 and 61, in the
			// same order.
			for (int i = 0; i < 2; i++) {
				words[(60 + i) * 2] = static_cast<uint8_t>(sectors >> (16 * i));
				words[(60 + i) * 2 + 1] = static_cast<uint8_t>(sectors >> (16 * i + 8));
			}
		}
		inject(*dev, response(identify, body));
		ASSERT_TRUE(request.closed);
		ASSERT_EQ(request.rc, 0);
		EXPECT_EQ(request.capacity.blocks, capacity);
		EXPECT_EQ(request.capacity.blksize, 512u);
		// Two sectors make 10 + 12 + 1024 = 1046 bytes behind the Ethernet header; a third would
		// make 1558, over the usual 1500.
		EXPECT_EQ(request.capacity.max_count, 2u); // sectors per request
		dev->sent.clear();
		// Clears the closed flag and the result, so the next command cannot pass on what the
		// identification left behind.
		request = {};
		interface_init(&request.intf, &block_desc, nullptr);
	}

	net_test::recording_device* dev = nullptr;
	block_end disk = {};
	block_end request = {};
};

TEST_F(aoe_test, commands_of_both_address_sizes) {
	struct {
		uint64_t sectors;
		bool lba48;
		uint64_t lba;
		uint8_t command;
		uint8_t aflags;
		bytes lba_bytes;
	} cases[] = {
		{ 0x100000, false, 0x0abcdef1, 0x20, 0x00, { 0xf1, 0xde, 0xbc, 0xea, 0, 0 } },
		{ 4000000000ull, true, 0x123456789aull, 0x24, 0x40, { 0x9a, 0x78, 0x56, 0x34, 0x12, 0 } },
	};
	// The short form puts bits 24 to 27 of the address into the low half of the fourth byte, under
	// 0xe0: 0x0abcdef1 becomes f1 de bc ea. The long form spreads the address over six bytes,
	// lowest first, and sets 0x40 in the flags.
	for (auto& c : cases) {
		SCOPED_TRACE(c.command);
		dev = &add_device(1);
		configured(c.sectors, c.lba48);
		uint8_t buffer[1024] = {};
		ASSERT_EQ(blockdev_read_blocks(&disk.intf, &request.intf, c.lba, 2, buffer, sizeof(buffer)), 0);
		ASSERT_EQ(dev->sent.size(), 1u);
		bytes read = dev->sent[0];
		EXPECT_EQ(read[14 + 5], AOE_CMD_ATA);
		EXPECT_EQ(read[14 + 10], c.aflags);
		EXPECT_EQ(read[14 + 12], 2);
		EXPECT_EQ(read[14 + 13], c.command);
		EXPECT_EQ(bytes(read.begin() + 14 + 14, read.begin() + 14 + 20), c.lba_bytes);
		bytes body(12 + 1024, 0x77);
		// Byte 3 of the ATA header is the command in a request and the status in a response, so
		// the 0x77 filling is replaced there; it has the error bit set.
		body[3] = 0x40; // status: ready
		inject(*dev, response(read, body));
		ASSERT_TRUE(request.closed);
		EXPECT_EQ(request.rc, 0);
		EXPECT_EQ(buffer[1023], 0x77);
		interface_shutdown(&disk.intf, 0);
		interface_init(&disk.intf, &block_desc, nullptr);
		// The next round opens the disk again, and configured() expects the flag to be false until
		// the target answers.
		disk.window_changed = false;
		destroy(*dev);
	}
}

// Responses are matched to a request we sent: unknown tags are dropped,
// the wrong shelf, the error flag, an ATA error and short data fail that
// command, and the data never runs past the buffer.
TEST_F(aoe_test, responses_are_matched_and_bounded) {
	// An rc of 1 is no error code but marks a response that must be dropped with the command left
	// pending; other values are the code the command ends with. Fields count from the start of the
	// AoE header: 3 is the low byte of the shelf, 9 the last byte of the tag and 13 the ATA
	// status.
	struct {
		const char* name;
		int field; // -1: none; else a byte of the AoE part to change
		uint8_t value;
		uint8_t flags;
		size_t data;
		int rc;
		uint8_t sender = 9; // the target
	} cases[] = {
		{ "foreign tag", 9, 0x55, AOE_FL_RESPONSE, 1024, 1 },
		// The right tag from another station: not the target's answer.
		{ "another sender", -1, 0, AOE_FL_RESPONSE, 1024, 1, 7 },
		{ "other shelf", 3, 4, AOE_FL_RESPONSE, 1024, make_error(POSIX_EINVAL, FILENO_aoe) },
		{ "error flag", -1, 0, AOE_FL_RESPONSE | AOE_FL_ERROR, 1024, make_error(POSIX_EIO, FILENO_aoe) },
		{ "ATA error", 13, 0x51, AOE_FL_RESPONSE, 1024, make_error(POSIX_EIO, FILENO_aoe) },
		{ "short data", -1, 0, AOE_FL_RESPONSE, 1000, make_error(POSIX_ERANGE, FILENO_aoe) },
		{ "short header", -1, 0, AOE_FL_RESPONSE, 0, make_error(POSIX_EINVAL, FILENO_aoe) },
		{ "a request, not a response", -1, 0, 0, 1024, 1 },
		{ "long data", -1, 0, AOE_FL_RESPONSE, 1400, 0 },
	};
	dev = &add_device(1);
	// One disk serves all the cases, which also shows that a failed command leaves it usable for
	// the next.
	configured(64, false);
	for (auto& c : cases) {
		SCOPED_TRACE(c.name);
		// The 64 bytes behind the request's 1024 stay zero unless an answer runs over: the "long
		// data" case delivers 1400 bytes of 0x33 and still succeeds.
		std::vector<uint8_t> buffer(1024 + 64, 0);
		request = {};
		interface_init(&request.intf, &block_desc, nullptr);
		ASSERT_EQ(blockdev_read_blocks(&disk.intf, &request.intf, 0, 2, buffer.data(), 1024), 0);
		// The sent frames are not cleared between the cases, so the newest one is taken.
		bytes read = dev->sent.back();
		// Four bytes are less than the 12-byte ATA header, so that answer fails before any data is
		// looked at.
		bytes body(c.name == std::string("short header") ? 4 : 12 + c.data, 0x33);
		body[3] = 0x40;
		bytes frame = response(read, body, c.flags);
		if (c.field >= 0)
			frame[14 + c.field] = c.value;
		bytes sender = net_test::mac(c.sender);
		std::copy(sender.begin(), sender.end(), frame.begin() + 6);
		inject(*dev, frame);
		EXPECT_EQ(buffer[1024], 0); // nothing past the request
		if (c.rc == 1) {
			EXPECT_FALSE(request.closed);
			EXPECT_EQ(buffer[0], 0) << "a dropped answer's data was taken";
			// The real answer still completes it.
			inject(*dev, response(read, bytes(12 + 1024, 0)));
		}
		ASSERT_TRUE(request.closed);
		EXPECT_EQ(request.rc, c.rc == 1 ? 0 : c.rc);
	}
}

// A sector the command's six LBA bytes (or 28 bits without 48-bit
// addressing) cannot name is out of reach: the disk's size is cut there and
// a request past it fails instead of reaching another sector.
TEST_F(aoe_test, sectors_out_of_reach_of_the_address_are_refused) {
	// Only the 48-bit claims are cut, to 2^48. The 0x20000000 sectors claimed without 48-bit
	// addressing are reported whole, twice the 2^28 that the address can name, and are bounded
	// request by request.
	struct {
		uint64_t claimed;
		bool lba48;
		uint64_t capacity;
	} cases[] = {
		{ 0x20000000, false, 0x20000000 },
		{ (uint64_t{ 1 } << 48) + 200, true, uint64_t{ 1 } << 48 },
		{ ~uint64_t{ 0 }, true, uint64_t{ 1 } << 48 },
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.claimed);
		dev = &add_device(1);
		configured(c.claimed, c.lba48, c.capacity);
		uint64_t reach = c.lba48 ? uint64_t{ 1 } << 48 : uint64_t{ 1 } << 28;
		uint8_t buffer[1024];
		// Each request is for two sectors, so the one at reach - 1 starts within reach and is
		// refused for its second sector.
		for (uint64_t lba : { reach - 1, reach, reach + 100 }) {
			EXPECT_EQ(blockdev_read_blocks(&disk.intf, &request.intf, lba, 2, buffer, sizeof(buffer)),
				  make_error(POSIX_ERANGE, FILENO_ata))
				<< lba;
			EXPECT_EQ(blockdev_write_blocks(&disk.intf, &request.intf, lba, 2, buffer, sizeof(buffer)),
				  make_error(POSIX_ERANGE, FILENO_ata))
				<< lba;
		}
		EXPECT_TRUE(dev->sent.empty());
		// The last two sectors within reach still go out, their address whole.
		ASSERT_EQ(blockdev_read_blocks(&disk.intf, &request.intf, reach - 2, 2, buffer, sizeof(buffer)), 0);
		ASSERT_EQ(dev->sent.size(), 1u);
		bytes lba_bytes(dev->sent[0].begin() + 14 + 14, dev->sent[0].begin() + 14 + 20);
		// The 28-bit address 0x0ffffffe gives fe ff ff and then 0xe0 with the top four bits, 0xef.
		// In the 48-bit form all six bytes carry address bits.
		bytes want = c.lba48 ? bytes{ 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff } : bytes{ 0xfe, 0xff, 0xff, 0xef, 0, 0 };
		EXPECT_EQ(lba_bytes, want);
		// This read was never answered, so the test ends it itself before it closes the disk and
		// removes the device.
		interface_shutdown(&request.intf, 0);
		interface_init(&request.intf, &block_desc, nullptr);
		request.closed = false;
		interface_shutdown(&disk.intf, 0);
		interface_init(&disk.intf, &block_desc, nullptr);
		disk.window_changed = false;
		destroy(*dev);
	}
}

TEST_F(aoe_test, abft_of_each_device) {
	dev = &add_device(1);
	ASSERT_EQ(open("aoe:e4660.5"), 0);
	// The disk is only opened here, not answered by a target: the table needs just the shelf, the
	// slot and the device's own address.
	acpi_descriptor* desc = acpi_descriptor_query(&disk.intf);
	ASSERT_NE(desc, nullptr);
	acpi_descriptor_add(desc);
	installed.clear();
	EXPECT_EQ(acpi_install_models(abft_model(), abft_model() + 1, capture_table), 0);
	// The test listed the descriptor itself, so it takes it off again while the disk it belongs to
	// is still open.
	acpi_descriptor_remove(desc);
	ASSERT_EQ(installed.size(), 1u);
	const bytes& t = installed[0];
	EXPECT_EQ(t.size(), 46u);
	EXPECT_EQ(std::string(t.begin(), t.begin() + 4), "aBFT");
	EXPECT_EQ(t[4], 46);
	EXPECT_EQ(t[8], 1);
	// 4660 is 0x1234, stored low byte first, followed by slot 5. The MAC address fills the last
	// six of the 46 bytes.
	EXPECT_EQ((bytes{ t[36], t[37], t[38] }), (bytes{ 0x34, 0x12, 0x05 }));
	EXPECT_EQ(bytes(t.begin() + 40, t.end()), net_test::mac(1));
}

// EDD describe through a disk's block interface: "ATA" padded with spaces
// to 8 bytes, a device-path byte of 1 for the slave device only; an
// interface with no answering protocol says ENOTSUP.
TEST_F(aoe_test, edd_describe) {
	dev = &add_device(1);
	ASSERT_EQ(open("aoe:e3.1"), 0);
	block_end ata_side = {};
	block_end slave_disk = {};
	interface_init(&ata_side.intf, &block_desc, nullptr);
	interface_init(&slave_disk.intf, &block_desc, nullptr);
	// The value 0x10 is the bit that selects the slave in the ATA device register; the disk opened
	// through AoE is the master.
	ASSERT_EQ(ata_device_open(&slave_disk.intf, &ata_side.intf, 0x10, 1), 0);
	struct {
		const char* what;
		object_interface* intf;
		int rc;
		uint8_t path0;
	} cases[] = {
		{ "aoe disk (master)", &disk.intf, 0, 0 },
		{ "slave device", &slave_disk.intf, 0, 1 },
		{ "no describer", &request.intf, make_error(POSIX_ENOTSUP, FILENO_sanboot), 0 },
	};
	for (auto& c : cases) {
		edd_interface_type t;
		// Filled with a value that is not expected in any field, so a path byte that the describer
		// leaves unwritten fails the comparison with zeros.
		std::memset(&t, 0xa5, sizeof(t));
		ASSERT_EQ(edd_query_path(c.intf, &t), c.rc) << c.what;
		if (c.rc != 0)
			continue;
		// The comparison covers 8 bytes without a terminating zero: three letters and five spaces.
		EXPECT_EQ(std::memcmp(&t.type, "ATA     ", 8), 0) << c.what;
		EXPECT_EQ(t.path[0], c.path0) << c.what;
		EXPECT_EQ(bytes(t.path + 1, t.path + 16), bytes(15, 0)) << c.what;
	}
	// Both ends are local variables, so the device between them is shut down before they go out of
	// scope.
	interface_shutdown(&slave_disk.intf, 0);
	interface_shutdown(&ata_side.intf, 0);
}

TEST_F(aoe_test, open_needs_an_open_device_and_a_target) {
	// The target text is valid here, so the error can only come from the lack of a device. With a
	// device present, the bad text below is refused before any frame is sent.
	EXPECT_EQ(open("aoe:e1.1"), make_error(POSIX_ENODEV, FILENO_aoe));
	dev = &add_device(1);
	EXPECT_EQ(open("aoe:x1.1"), make_error(POSIX_EINVAL, FILENO_aoe));
	EXPECT_TRUE(dev->sent.empty());
}

} // namespace
