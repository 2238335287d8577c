// The settings block of a network device: a few facts answered live from
// the device, a writable "mac", stored values for the rest; the "netX"
// alias of the most recently opened device; the MTU applicator.
#include "core/device.h"
#include "core/errno.h"
#include "core/init.h"
#include "core/string.h"
#include "net/netdevice.h"

namespace nimb {

// Part of the network-device core: its numbers, with uniques of their own.
FILE_NUMBER(FILENO_netdevice);

namespace {

// The IPv4 minimum: a smaller MTU leaves no room for the transport headers.
constexpr uint64_t MTU_MIN = 68;

constinit const setting mtu_setting = { "mtu", nullptr, nullptr, 26, nullptr };

// Undoes the three levels of embedding, settings_block in stored_settings in net_device_settings
// in net_device. Valid only for the block inside a net_device; netx_settings stands alone and must
// never reach it.
net_device* settings_netdev(settings_block* settings) {
	stored_settings* stored = container_of(settings, stored_settings, settings);
	net_device_settings* netdev_settings = container_of(stored, net_device_settings, stored);
	return container_of(netdev_settings, net_device, settings);
}

// Copies at most len bytes, no terminator added when cut; the full length.
int copy_out(void* data, size_t len, const void* value, size_t value_len) {
	// A null buffer asks for the length alone. A caller detects a cut value by comparing the
	// result with its own len: a 6-byte address read into 4 bytes copies 4 and returns 6.
	if (data)
		memcpy(data, value, min(len, value_len));
	return static_cast<int>(value_len);
}

int fetch_text(void* data, size_t len, const char* text) { return copy_out(data, len, text, strlen(text)); }

int mac_fetch(net_device* netdev, void* data, size_t len) {
	return copy_out(data, len, netdev->ll_addr, netdev->ll_protocol->ll_addr_len);
}

int mac_store(net_device* netdev, const void* data, size_t len) {
	const link_layer_protocol* ll = netdev->ll_protocol;
	if (!len) {
		// An empty value restores the address derived from the hardware one. The whole array is
		// zeroed first, since init_addr may fill fewer bytes than it has.
		memset(netdev->ll_addr, 0, sizeof(netdev->ll_addr));
		ll->init_addr(netdev->hw_addr, netdev->ll_addr);
		return 0;
	}
	// Only an exact length is taken, so a short value can't leave part of the old address behind.
	if (len != ll->ll_addr_len)
		return ERR(EINVAL, 0x10);
	memcpy(netdev->ll_addr, data, len);
	return 0;
}

int hwaddr_fetch(net_device* netdev, void* data, size_t len) {
	return copy_out(data, len, netdev->hw_addr, netdev->ll_protocol->hw_addr_len);
}

int bustype_fetch(net_device* netdev, void* data, size_t len) {
	// No name comes back for a device without dev, nor for a bus type that the table leaves out.
	const char* name = netdev->dev ? netdev_bus_type_name(netdev->dev->desc.bus_type) : nullptr;
	if (!name)
		return ERR(ENOENT, 0x11);
	return fetch_text(data, len, name);
}

int busloc_fetch(net_device* netdev, void* data, size_t len) {
	if (!netdev->dev)
		return ERR(ENOENT, 0x12);
	uint32_t loc = netdev->dev->desc.location;
	// Shifts put the most significant byte first whatever the host order: location 0x00010203
	// gives 00 01 02 03.
	uint8_t raw[4] = { static_cast<uint8_t>(loc >> 24), static_cast<uint8_t>(loc >> 16),
		static_cast<uint8_t>(loc >> 8), static_cast<uint8_t>(loc) };
	return copy_out(data, len, raw, sizeof(raw));
}

int busid_fetch(net_device* netdev, void* data, size_t len) {
	if (!netdev->dev)
		return ERR(ENOENT, 0x13);
	const device_description* desc = &netdev->dev->desc;
	// One byte of bus type, then vendor and device, high byte first: type 1, vendor 0x1234 and
	// device 0x5678 give 01 12 34 56 78.
	uint8_t raw[5] = { static_cast<uint8_t>(desc->bus_type), static_cast<uint8_t>(desc->vendor >> 8),
		static_cast<uint8_t>(desc->vendor), static_cast<uint8_t>(desc->device >> 8),
		static_cast<uint8_t>(desc->device) };
	return copy_out(data, len, raw, sizeof(raw));
}

int chip_fetch(net_device* netdev, void* data, size_t len) {
	if (!netdev->dev || !netdev->dev->driver_name)
		return ERR(ENOENT, 0x14);
	return fetch_text(data, len, netdev->dev->driver_name);
}

int ifname_fetch(net_device* netdev, void* data, size_t len) { return fetch_text(data, len, netdev->name); }

// A null store marks the setting read-only. The fetch routine is called without a check, so every
// row needs one.
struct live_setting {
	setting s;
	int (*fetch)(net_device* netdev, void* data, size_t len);
	int (*store)(net_device* netdev, const void* data, size_t len);
};

constinit const live_setting live_settings[] = {
	{ { "mac", nullptr, nullptr, 0, nullptr }, mac_fetch, mac_store },
	{ { "hwaddr", nullptr, nullptr, 0, nullptr }, hwaddr_fetch, nullptr },
	{ { "bustype", nullptr, nullptr, 0, nullptr }, bustype_fetch, nullptr },
	{ { "busloc", nullptr, nullptr, 0, nullptr }, busloc_fetch, nullptr },
	{ { "busid", nullptr, nullptr, 0, nullptr }, busid_fetch, nullptr },
	{ { "chip", nullptr, nullptr, 0, nullptr }, chip_fetch, nullptr },
	{ { "ifname", nullptr, nullptr, 0, nullptr }, ifname_fetch, nullptr },
};

// Null sends the caller on to the stored settings.
const live_setting* live_find(const setting* s) {
	for (const live_setting& live : live_settings) {
		if (setting_compare(s, &live.s) == 0)
			return &live;
	}
	return nullptr;
}

int netdev_store(settings_block* settings, const setting* s, const void* data, size_t len) {
	if (const live_setting* live = live_find(s)) {
		// A read-only name is refused rather than stored: netdev_fetch looks here first, so a
		// stored value would never be seen.
		if (!live->store)
			return ERR(ENOTSUP, 0x10);
		return live->store(settings_netdev(settings), data, len);
	}
	return stored_settings_operations.store(settings, s, data, len);
}

int netdev_fetch(settings_block* settings, setting* s, void* data, size_t len) {
	// A live setting's answer is final, errors included: "chip" on a device without a driver name
	// gives ENOENT and never falls back to a stored value.
	if (const live_setting* live = live_find(s))
		return live->fetch(settings_netdev(settings), data, len);
	return stored_settings_operations.fetch(settings, s, data, len);
}

// Works on the stored values; an address written through "mac" lives in the device itself.
void netdev_clear(settings_block* settings) { stored_settings_operations.clear(settings); }

// "netX": whichever device was opened last.
settings_block* netx_redirect(settings_block* settings) {
	net_device* netdev = net_device_last_opened();
	// With no device open the alias resolves to its own block, which has no store or fetch
	// routine.
	return netdev ? netdev_settings_block(netdev) : settings;
}

constinit const settings_operations netx_operations = { netx_redirect, nullptr, nullptr, nullptr, nullptr };

constinit settings_block netx_settings = {
	nullptr, "", nullptr, { nullptr, nullptr }, LIST_HEAD_INIT(netx_settings.children), &netx_operations,
	nullptr, 0,
};

void netx_init() { settings_block_register(&netx_settings, nullptr, "netX"); }

TABLE_ENTRY(init_steps, INIT_KEY_NETDEV_SETTINGS) init_step netx_init_step = { netx_init };

int netdev_mtu_apply() {
	for_each_netdev(netdev) {
		uint64_t mtu = 0;
		// Read through the device's own block. A missing or zero value leaves the current MTU
		// alone.
		if (settings_fetch_uint(netdev_settings_block(netdev), &mtu_setting, &mtu) < 0 || mtu == 0)
			continue;
		// Too small to carry anything: a misconfigured server, not a link.
		if (mtu < MTU_MIN)
			continue;
		// The frame limit includes the link-layer header, the MTU does not. With 1514 and a
		// 14-byte header link_max is 1500, so a setting of 9000 becomes 1500 and one of 1400
		// stays.
		size_t link_max = netdev->max_pkt_len - netdev->ll_protocol->ll_header_len;
		size_t new_mtu = mtu < link_max ? static_cast<size_t>(mtu) : link_max;
		size_t old_mtu = netdev->mtu;
		netdev->mtu = new_mtu;
		// Only a larger MTU reopens the device, letting the driver's open routine run with the new
		// size. Closing cancels running configurations and queued frames, and reopening makes this
		// device "netX". Applying the same value again finds both sizes equal and disturbs
		// nothing.
		if (new_mtu > old_mtu && netdev_is_open(netdev)) {
			net_device_close(netdev);
			// A failure ends the pass: this device stays closed with its new MTU, and the devices
			// after it are not visited.
			int rc = net_device_open(netdev);
			if (rc != 0)
				return rc;
		}
	}
	return 0;
}

TABLE_ENTRY(settings_applicators, APPLICATOR_KEY_NETDEV_MTU) settings_applicator netdev_mtu_applicator = {
	netdev_mtu_apply,
};

// Indexed by bus type, so the order is fixed: 1 is "PCI", 10 is "USB". Entry 0 is null and reads
// as having no name.
constinit const char* const bus_type_names[] = {
	nullptr, "PCI", "ISAPNP", "EISA", "MCA", "ISA", "TAP", "EFI", "XEN", "HV", "USB",
};

} // namespace

// net_device_alloc installs these in each device's block; the stored operations are then reached
// only through the routines here.
constinit const settings_operations netdev_settings_operations = {
	nullptr, nullptr, netdev_store, netdev_fetch, netdev_clear,
};

const char* netdev_bus_type_name(uint32_t bus_type) {
	return bus_type < NIMB_ARRAY_SIZE(bus_type_names) ? bus_type_names[bus_type] : nullptr;
}

} // namespace nimb
