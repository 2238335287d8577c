// The iSCSI boot firmware table (version 1.03 of its published format):
// the adapters and targets of the listed iSCSI sessions, so that the
// operating system goes on booting from the same disks.
#include "core/device.h"
#include "core/errno.h"
#include "core/heap.h"
#include "core/settings.h"
#include "core/string.h"
#include "crypto/wipe.h"
#include "net/iscsi.h"
#include "net/netdevice.h"
#include "net/tcpip.h"
#include "net/vlan.h"

namespace nimb {

// Builds an iBFT table from the iSCSI sessions on ibft_descriptors and hands it to an ACPI install
// routine. ibft_complete reports EAGAIN until every session has a target address, because
// ibft_install finds the network devices by those addresses. The fixed part is laid out first, and
// the fill functions write their structures into it while their text goes to a separate string
// area. The two are joined only at the end, and both are wiped and freed whether or not the
// installation worked.
FILE_NUMBER(FILENO_ibft);

constinit list_head ibft_descriptors = LIST_HEAD_INIT(ibft_descriptors);

namespace {

enum : uint8_t {
	IBFT_ID_CONTROL = 1,
	IBFT_ID_INITIATOR = 2,
	IBFT_ID_NIC = 3,
	IBFT_ID_TARGET = 4,
	IBFT_FL_VALID_BOOT = 3,
};

constexpr size_t IBFT_CONTROL_OFFSET = 48;
// Each slot is the structure's length rounded up to 16: 74 gives 80, 102 gives 112 and 54 gives
// 64. As the initiator starts on a multiple of 16, every structure after it does too.
constexpr size_t IBFT_INITIATOR_SLOT = 80;
constexpr size_t IBFT_NIC_SLOT = 112;
constexpr size_t IBFT_TARGET_SLOT = 64;
// Also the limit on sessions, since ibft_install keeps one route per session in an array of this
// size.
constexpr size_t IBFT_MAX_NICS = 16;

// Little-endian whatever the host's order. Bits above the low 16 are dropped, so callers must keep
// values in range.
void put16(uint8_t* p, size_t v) {
	p[0] = static_cast<uint8_t>(v);
	p[1] = static_cast<uint8_t>(v >> 8);
}

void put_header(uint8_t* p, uint8_t id, size_t length, unsigned int index, uint8_t flags) {
	p[0] = id;
	p[1] = 1;
	put16(p + 2, length);
	p[4] = static_cast<uint8_t>(index);
	p[5] = flags;
}

// An IPv4 address as ::ffff:a.b.c.d; 0.0.0.0 stays all zeros.
void put_ipv4(uint8_t* p, const uint8_t* ipv4) {
	memset(p, 0, 16);
	if (!ipv4[0] && !ipv4[1] && !ipv4[2] && !ipv4[3])
		return;
	p[10] = 0xff;
	p[11] = 0xff;
	memcpy(p + 12, ipv4, 4);
}

// The string area, behind the fixed part; offsets count from the table.
struct ibft_strings {
	char* data;
	size_t len;
	// Size of the fixed part, which is where the string area will start once it is appended to the
	// table.
	size_t base;
};

// Writes a four-byte reference at header: the length without terminator, then the offset. With
// base 336 and 10 bytes in use, "abc" gets length 3 and offset 346, and len becomes 14. Null text
// gives 0 and 0 and takes no space. On failure the area stays as it was, still owned by the
// caller.
int ibft_add_string(ibft_strings* strings, uint8_t* header, const char* text) {
	if (!text) {
		put16(header, 0);
		put16(header + 2, 0);
		return 0;
	}
	size_t n = strlen(text);
	size_t offset = strings->base + strings->len;
	// The offset field has 16 bits, so the string must end within the table's first 0xffff bytes.
	// Testing n first also keeps the sum from wrapping.
	if (n > 0xffff || offset + n + 1 > 0xffff)
		return ERR(ENOBUFS);
	// Grown by hand: the strings before hold secrets, and the old area is
	// wiped before it is freed.
	char* grown = static_cast<char*>(malloc(strings->len + n + 1));
	if (!grown)
		return ERR(ENOBUFS);
	if (strings->data) {
		memcpy(grown, strings->data, strings->len);
		memory_wipe(strings->data, strings->len);
		free(strings->data);
	}
	strings->data = grown;
	memcpy(grown + strings->len, text, n + 1);
	strings->len += n + 1;
	put16(header, n);
	put16(header + 2, offset);
	return 0;
}

// Valid only for descriptors embedded in an iscsi_session, so nothing else may be put on
// ibft_descriptors.
iscsi_session* ibft_session(acpi_descriptor* desc) { return container_of(desc, iscsi_session, desc); }

int ibft_fill_nic(uint8_t* nic, unsigned int index, net_device* netdev, ibft_strings* strings) {
	settings_block* block = netdev_settings_block(netdev);
	put_header(nic, IBFT_ID_NIC, 102, index, IBFT_FL_VALID_BOOT);
	uint8_t addr[4] = {};
	settings_block* origin = nullptr;
	if (const setting* s = setting_find_by_name("ip"); s && settings_fetch(block, s, &origin, nullptr, addr, 4) >= 0)
		put_ipv4(nic + 6, addr);
	// 3 when the address came from a settings block other than the device's own, 1 when it came
	// from its own or no origin was reported.
	nic[23] = (origin && origin != block) ? 3 : 1;
	memset(addr, 0, 4);
	if (const setting* s = setting_find_by_name("netmask"); s && settings_fetch_ipv4(block, s, addr) >= 0) {
		uint32_t mask = (uint32_t{ addr[0] } << 24) | (uint32_t{ addr[1] } << 16) | (uint32_t{ addr[2] } << 8) |
				addr[3];
		nic[22] = static_cast<uint8_t>(__builtin_popcount(mask));
	}
	memset(addr, 0, 4);
	if (const setting* s = setting_find_by_name("gateway"); s && settings_fetch_ipv4(block, s, addr) >= 0)
		put_ipv4(nic + 24, addr);
	uint8_t dns[8] = {};
	if (const setting* s = setting_find_by_name("dns"); s) {
		// Looked up with no block, unlike the addresses above, and so not tied to this device; the
		// host name below is fetched the same way.
		int n = settings_fetch_ipv4_array(nullptr, s, dns, 2);
		if (n > 0)
			put_ipv4(nic + 40, dns);
		if (n > 1)
			put_ipv4(nic + 56, dns + 4);
	}
	memset(addr, 0, 4);
	if (const setting* s = setting_find_by_name("dhcp-server"); s && settings_fetch_ipv4(block, s, addr) >= 0)
		put_ipv4(nic + 72, addr);
	put16(nic + 88, vlan_device_tag(netdev));
	// The address fills bytes 90 to 95, just ahead of the PCI field. A link layer that cannot
	// supply one makes the whole table fail.
	if (int rc = netdev->ll_protocol->eth_addr(netdev->ll_addr, nic + 90); rc != 0)
		return rc;
	if (netdev->dev && netdev->dev->desc.bus_type == BUS_TYPE_PCI)
		put16(nic + 96, netdev->dev->desc.location & 0xffff);
	char* hostname = nullptr;
	if (const setting* s = setting_find_by_name("hostname"); s)
		settings_fetch_string_copy(nullptr, s, &hostname);
	int rc = ibft_add_string(strings, nic + 98, hostname);
	free(hostname);
	return rc;
}

// nic is the index of the session's device among the NIC structures, not among the sessions;
// several targets may share one.
int ibft_fill_target(uint8_t* target, unsigned int index, iscsi_session* session, unsigned int nic,
		     ibft_strings* strings) {
	put_header(target, IBFT_ID_TARGET, 54, index, IBFT_FL_VALID_BOOT);
	const socket_address* sa = &session->target_sockaddr;
	if (sa->family == SA_FAMILY_IPV4)
		put_ipv4(target + 6, sa->address.ipv4);
	else if (sa->family == SA_FAMILY_IPV6)
		memcpy(target + 6, sa->address.ipv6, 16);
	put16(target + 22, socket_port_to_host(sa->port));
	memcpy(target + 24, session->lun.bytes, 8);
	target[33] = static_cast<uint8_t>(nic);
	int rc = ibft_add_string(strings, target + 34, session->target_iqn);
	// The credentials go where the target asked for them: the table's
	// reader logs in again with them.
	if (rc == 0 && (session->status & ISCSI_STATUS_AUTH_FORWARD_REQUIRED)) {
		target[32] = 1;
		if ((rc = ibft_add_string(strings, target + 38, session->initiator_username)) == 0)
			rc = ibft_add_string(strings, target + 42, session->initiator_password);
		if (rc == 0 && (session->status & ISCSI_STATUS_AUTH_REVERSE_REQUIRED)) {
			// Raised from 1 to 2 when the target must also prove itself. Its credentials are
			// considered only if the initiator's were required as well.
			target[32] = 2;
			if ((rc = ibft_add_string(strings, target + 46, session->target_username)) == 0)
				rc = ibft_add_string(strings, target + 50, session->target_password);
		}
	}
	return rc;
}

int ibft_complete(const acpi_model*) {
	list_for_each_entry(desc, &ibft_descriptors, acpi_descriptor, list) {
		if (!ibft_session(desc)->target_sockaddr.family)
			return ERR(EAGAIN);
	}
	return 0;
}

int ibft_install(const acpi_model*, acpi_install_routine install) {
	size_t count = 0;
	list_for_each_entry(desc, &ibft_descriptors, acpi_descriptor, list)
		count++;
	if (!count)
		return 0;
	// The control structure has room for at least two NIC and target pairs; unused entries stay
	// zero.
	size_t slots = count < 2 ? 2 : count;

	// The route device of each session, and the devices given a NIC.
	net_device* routes[IBFT_MAX_NICS];
	net_device* nics[IBFT_MAX_NICS];
	size_t n_nics = 0;
	if (count > IBFT_MAX_NICS)
		return ERR(ENOBUFS);
	size_t i = 0;
	list_for_each_entry(desc, &ibft_descriptors, acpi_descriptor, list) {
		routes[i] = tcpip_device_for_address(&ibft_session(desc)->target_sockaddr);
		if (!routes[i])
			return ERR(EHOSTUNREACH);
		i++;
	}
	// Gives each device one NIC structure however many sessions route through it, so n_nics cannot
	// exceed count.
	for_each_netdev(netdev) {
		for (i = 0; i < count; i++) {
			if (routes[i] == netdev) {
				nics[n_nics++] = netdev;
				break;
			}
		}
	}

	size_t control_len = 10 + 4 * slots;
	// For one session and one NIC, control_len is 18, and 48 + 18 rounds up to 80. The NIC then
	// starts at 160, the target at 272, and the strings at 336.
	size_t initiator_off = (IBFT_CONTROL_OFFSET + control_len + 15) & ~size_t{ 15 };
	size_t nic_off = initiator_off + IBFT_INITIATOR_SLOT;
	size_t target_off = nic_off + n_nics * IBFT_NIC_SLOT;
	size_t fixed = target_off + count * IBFT_TARGET_SLOT;
	// Zeroed because the fill functions skip fields that have no value.
	auto* table = static_cast<uint8_t*>(malloc_zeroed(fixed));
	if (!table)
		return ERR(ENOMEM);
	ibft_strings strings = { nullptr, 0, fixed };
	int rc = 0;

	uint8_t* control = table + IBFT_CONTROL_OFFSET;
	put_header(control, IBFT_ID_CONTROL, control_len, 0, 0);
	put16(control + 8, initiator_off);
	uint8_t* initiator = table + initiator_off;
	put_header(initiator, IBFT_ID_INITIATOR, 74, 0, IBFT_FL_VALID_BOOT);
	auto* first = list_first_entry(&ibft_descriptors, acpi_descriptor, list);
	// There is a single initiator structure, so the first session's name stands for all of them.
	rc = ibft_add_string(&strings, initiator + 70, ibft_session(first)->initiator_iqn);

	for (i = 0; rc == 0 && i < n_nics; i++) {
		rc = ibft_fill_nic(table + nic_off + i * IBFT_NIC_SLOT, static_cast<unsigned int>(i), nics[i],
				   &strings);
		put16(control + 10 + 4 * i, nic_off + i * IBFT_NIC_SLOT);
	}
	i = 0;
	list_for_each_entry(desc, &ibft_descriptors, acpi_descriptor, list) {
		if (rc != 0)
			break;
		size_t nic = 0;
		while (nic < n_nics && nics[nic] != routes[i])
			nic++;
		if (nic == n_nics) {
			rc = ERR(EINVAL);
			break;
		}
		rc = ibft_fill_target(table + target_off + i * IBFT_TARGET_SLOT, static_cast<unsigned int>(i),
				      ibft_session(desc), static_cast<unsigned int>(nic), &strings);
		put16(control + 12 + 4 * i, target_off + i * IBFT_TARGET_SLOT);
		i++;
	}
	// The whole table: the fixed part (no secrets in it) and the strings.
	size_t table_len = fixed;
	if (rc == 0) {
		// realloc may move the block and free the old one unwiped, so the strings are copied in
		// only afterwards. If it fails, the old table is still valid and is released below.
		auto* whole = static_cast<uint8_t*>(realloc(table, fixed + strings.len));
		if (!whole) {
			rc = ERR(ENOMEM);
		} else {
			table = whole;
			table_len = fixed + strings.len;
			memcpy(table + fixed, strings.data, strings.len);
			auto* header = reinterpret_cast<acpi_header*>(table);
			memcpy(&header->signature, "iBFT", 4);
			header->length = static_cast<uint32_t>(fixed + strings.len);
			header->revision = 1;
			// The table is wiped and freed after this call, so the install routine has to take its
			// own copy.
			rc = install(header);
		}
	}
	// The table and its strings held the secrets.
	if (strings.data) {
		memory_wipe(strings.data, strings.len);
		free(strings.data);
	}
	memory_wipe(table, table_len);
	free(table);
	return rc;
}

} // namespace

TABLE_ENTRY(acpi_models, ACPI_MODEL_KEY_IBFT) acpi_model ibft_model_entry = {
	&ibft_descriptors,
	ibft_complete,
	ibft_install,
};

const acpi_model* ibft_model() { return &ibft_model_entry; }

} // namespace nimb
