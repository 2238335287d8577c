// TAP network devices of the host platform: each name given with --tap is
// an existing TAP interface, attached at start-up as an Ethernet device of
// bus type "TAP" below the root device "TAP", in the order given.
#include "platform/host/host_tap.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "core/crc32.h"
#include "core/device.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/strerror.h"
#include "core/timer.h"
#include "net/ethernet.h"
#include "net/netdevice.h"
#include "net/vlan.h"

namespace nimb {

FILE_NUMBER(FILENO_host_tap);

namespace {

// From the kernel's TUN/TAP interface; its header would bring the
// kernel's Ethernet macros, which clash with ours.
constexpr uint64_t TAP_TUNSETIFF = 0x400454ca;
constexpr short TAP_IFF_TAP = 0x0002;
constexpr short TAP_IFF_NO_PI = 0x1000;

constexpr size_t TAP_NAME_LEN = IFNAMSIZ;
constexpr size_t TAP_MAX = 8;
// Room for a full frame with one VLAN tag and a byte more: a longer frame
// shows as a read that fills the buffer.
constexpr size_t TAP_RX_LEN = ETH_FRAME_LEN + VLAN_HLEN + 1;
// Frames taken per poll, so that a flood cannot hold the poller.
constexpr unsigned int TAP_RX_QUOTA = 32;
// How long opening waits for the carrier, and how often polls look again
// while it is missing.
constexpr int TAP_CARRIER_WAIT_MS = 5000;
constexpr uint64_t TAP_CARRIER_RECHECK = TICKS_PER_SEC;

constinit char tap_names[TAP_MAX][TAP_NAME_LEN] = {};
constinit size_t tap_count = 0;

struct host_tap {
	device dev;
	net_device* netdev;
	int fd;
	char ifname[TAP_NAME_LEN];
	uint64_t carrier_checked;
};

int errno_to_error(int error) {
	switch (error) {
	case EPERM:
	case EACCES:
		return ERR(EPERM);
	case EBUSY:
		return ERR(EBUSY);
	case ENOENT:
	case ENODEV:
		return ERR(ENODEV);
	case EAGAIN:
	case ENOBUFS:
	case ENOMEM:
		return ERR(ENOBUFS);
	default:
		return ERR(EIO);
	}
}

bool sysfs_equals(const char* ifname, const char* leaf, const char* expected) {
	char path[96];
	::snprintf(path, sizeof(path), "/sys/class/net/%s/%s", ifname, leaf);
	int fd = ::open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	char text[32] = {};
	ssize_t n = ::read(fd, text, sizeof(text) - 1);
	::close(fd);
	if (n <= 0)
		return false;
	text[strcspn(text, "\n")] = '\0';
	return ::strcmp(text, expected) == 0;
}

bool sysfs_exists(const char* ifname, const char* leaf) {
	char path[96];
	::snprintf(path, sizeof(path), "/sys/class/net/%s/%s", ifname, leaf);
	return ::access(path, F_OK) == 0;
}

// A frame written before a bridge has taken the port into forwarding is
// dropped without a word: the carrier counts only once it is.
bool tap_carrier(const host_tap* tap) {
	if (!sysfs_equals(tap->ifname, "operstate", "up") && !sysfs_equals(tap->ifname, "operstate", "unknown"))
		return false;
	if (sysfs_exists(tap->ifname, "brport"))
		return sysfs_equals(tap->ifname, "brport/state", "3");
	return true;
}

void tap_check_carrier(host_tap* tap) {
	tap->carrier_checked = timer_ticks();
	if (tap_carrier(tap))
		net_device_link_up(tap->netdev);
	else
		net_device_link_down(tap->netdev);
}

int tap_open(net_device* netdev) {
	auto* tap = static_cast<host_tap*>(netdev->priv);
	for (int waited = 0; waited < TAP_CARRIER_WAIT_MS && !tap_carrier(tap); waited += 2) {
		struct timespec pause = { 0, 2000000 };
		::nanosleep(&pause, nullptr);
	}
	tap_check_carrier(tap);
	return 0;
}

void tap_close(net_device*) {
	// The interface stays attached until the device goes, so that a
	// reopen need not wait for the bridge again.
}

int tap_transmit(net_device* netdev, io_buffer* iobuf) {
	auto* tap = static_cast<host_tap*>(netdev->priv);
	ssize_t n = ::write(tap->fd, iobuf->data, io_buffer_length(iobuf));
	if (n < 0)
		return errno_to_error(errno);
	// A TAP takes a frame whole or not at all.
	net_device_transmit_complete(netdev, iobuf, 0);
	return 0;
}

void tap_poll(net_device* netdev) {
	auto* tap = static_cast<host_tap*>(netdev->priv);
	if (!netdev_link_ok(netdev) && timer_ticks() - tap->carrier_checked >= TAP_CARRIER_RECHECK)
		tap_check_carrier(tap);
	for (unsigned int i = 0; i < TAP_RX_QUOTA; i++) {
		io_buffer* iobuf = io_buffer_alloc(TAP_RX_LEN);
		if (!iobuf) {
			net_device_receive_failed(netdev, nullptr, ERR(ENOMEM));
			return;
		}
		ssize_t n = ::read(tap->fd, iobuf->data, TAP_RX_LEN);
		if (n < 0) {
			int error = errno;
			io_buffer_free(iobuf);
			if (error != EAGAIN && error != EINTR)
				net_device_receive_failed(netdev, nullptr, errno_to_error(error));
			return;
		}
		if (static_cast<size_t>(n) >= TAP_RX_LEN) {
			net_device_receive_failed(netdev, iobuf, ERR(ERANGE));
			continue;
		}
		(void)io_buffer_put(iobuf, static_cast<size_t>(n));
		net_device_receive(netdev, iobuf);
	}
}

constinit const net_device_operations tap_operations = { tap_open, tap_close, tap_transmit, tap_poll, nullptr };

// The TAP's own address belongs to the host side: ours is a locally
// administered one derived from the interface name, the same every run.
void tap_hw_addr(const char* ifname, uint8_t* hw_addr) {
	uint32_t crc = ~crc32_reflected_update(~0u, ifname, ::strlen(ifname));
	hw_addr[0] = 0x02;
	hw_addr[1] = 0x4e;
	hw_addr[2] = static_cast<uint8_t>(crc >> 24);
	hw_addr[3] = static_cast<uint8_t>(crc >> 16);
	hw_addr[4] = static_cast<uint8_t>(crc >> 8);
	hw_addr[5] = static_cast<uint8_t>(crc);
}

int tap_attach(const char* ifname) {
	// TUNSETIFF would create a missing interface: only an existing one is
	// taken.
	if (!sysfs_exists(ifname, "tun_flags"))
		return ERR(ENODEV, 1);
	int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return errno_to_error(errno);
	struct ifreq ifr;
	::memset(&ifr, 0, sizeof(ifr));
	::strncpy(ifr.ifr_name, ifname, sizeof(ifr.ifr_name) - 1);
	ifr.ifr_flags = TAP_IFF_TAP | TAP_IFF_NO_PI;
	if (::ioctl(fd, TAP_TUNSETIFF, &ifr) < 0) {
		int rc = errno_to_error(errno);
		::close(fd);
		return rc;
	}
	return fd;
}

void tap_destroy(host_tap* tap) {
	net_device* netdev = tap->netdev;
	net_device_unregister(netdev);
	netdev_init(netdev, &null_net_device_operations);
	list_del(&tap->dev.siblings);
	::close(tap->fd);
	netdev_put(netdev);
}

int tap_create(root_device* rootdev, const char* ifname, uint32_t index) {
	int fd = tap_attach(ifname);
	if (fd < 0)
		return fd;
	net_device* netdev = ethernet_device_alloc(sizeof(host_tap));
	if (!netdev) {
		::close(fd);
		return ERR(ENOMEM);
	}
	netdev_init(netdev, &tap_operations);
	netdev_irq_unsupported(netdev);
	auto* tap = static_cast<host_tap*>(netdev->priv);
	tap->netdev = netdev;
	tap->fd = fd;
	::strncpy(tap->ifname, ifname, sizeof(tap->ifname) - 1);
	snprintf(tap->dev.name, sizeof(tap->dev.name), "%s", ifname);
	tap->dev.driver_name = "tap";
	tap->dev.desc.bus_type = BUS_TYPE_TAP;
	tap->dev.desc.location = index;
	tap->dev.parent = &rootdev->dev;
	list_init(&tap->dev.children);
	list_push_back(&tap->dev.siblings, &rootdev->dev.children);
	netdev->dev = &tap->dev;
	tap_hw_addr(ifname, netdev->hw_addr);

	int rc = net_device_register(netdev);
	if (rc != 0) {
		list_del(&tap->dev.siblings);
		::close(fd);
		netdev_put(netdev);
		return rc;
	}
	return 0;
}

int tap_root_probe(root_device* rootdev) {
	for (size_t i = 0; i < tap_count; i++) {
		int rc = tap_create(rootdev, tap_names[i], static_cast<uint32_t>(i));
		// One TAP that cannot be had leaves the others usable.
		if (rc != 0)
			printf("TAP %s: %s\n", tap_names[i], strerror(rc));
	}
	return 0;
}

void tap_root_remove(root_device* rootdev) {
	list_for_each_entry_safe(dev, tmp, &rootdev->dev.children, device, siblings)
		tap_destroy(container_of(dev, host_tap, dev));
}

constinit const root_driver tap_root_driver = { tap_root_probe, tap_root_remove };

} // namespace

ROOT_DEVICE(tap_root_device, ROOT_KEY_TAP, "TAP", &tap_root_driver);

namespace {

// The name also builds paths under /sys/class/net: nothing but a plain
// interface name may get there.
bool plain_interface_name(const char* name) {
	size_t len = ::strlen(name);
	return len > 0 && len < TAP_NAME_LEN && !::strchr(name, '/') && ::strcmp(name, ".") != 0 &&
		::strcmp(name, "..") != 0;
}

} // namespace

int host_tap_add(const char* name) {
	if (!plain_interface_name(name))
		return ERR(EINVAL);
	size_t len = ::strlen(name);
	if (tap_count >= TAP_MAX)
		return ERR(ENOSPC);
	::memcpy(tap_names[tap_count++], name, len + 1);
	return 0;
}

void host_tap_forget() { tap_count = 0; }

int host_tap_open(const char* name) {
	if (!plain_interface_name(name))
		return ERR(EINVAL);
	return tap_attach(name);
}

} // namespace nimb
