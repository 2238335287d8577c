// The host's software InfiniBand adapter (see the header).
#include "platform/host/host_softhca.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/device.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/strerror.h"
#include "drivers/infiniband/softhca.h"
#include "net/infiniband/ib_headers.h"

namespace nimb {

FILE_NUMBER(FILENO_host_softhca);

namespace {

// Empty means no adapter is wanted. The four bytes held back leave room for ".hca", so the
// adapter's own address is not cut short by snprintf.
constinit char fabric_path[sizeof(sockaddr_un::sun_path) - 4] = {};
constinit int hca_fd = -1;
constinit ib_port* hca_port = nullptr;
constinit device hca_device = {};

sockaddr_un socket_address(const char* suffix) {
	sockaddr_un addr;
	::memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	snprintf(addr.sun_path, sizeof(addr.sun_path), "%s%s", fabric_path, suffix);
	return addr;
}

// The socket does not block: a full queue comes back as ENOBUFS, distinct from the EIO of other
// failures.
int host_softhca_transmit(ib_port*, const void* data, size_t len) {
	sockaddr_un fabric = socket_address("");
	if (::sendto(hca_fd, data, len, 0, reinterpret_cast<const sockaddr*>(&fabric), sizeof(fabric)) < 0)
		return errno == EAGAIN || errno == ENOBUFS ? ERR(ENOBUFS) : ERR(EIO);
	return 0;
}

// Takes at most SOFTHCA_RX_QUEUE datagrams per call and stops at the first receive error, an empty
// queue included. MSG_TRUNC makes recv return the datagram's real length, which is how an
// over-long one is noticed.
void host_softhca_poll(ib_port* port) {
	uint8_t packet[IB_MAX_HEADER_SIZE + IB_MAX_PAYLOAD + 16];
	for (unsigned int i = 0; i < SOFTHCA_RX_QUEUE; i++) {
		ssize_t got = ::recv(hca_fd, packet, sizeof(packet), MSG_DONTWAIT | MSG_TRUNC);
		if (got < 0)
			return;
		// A datagram longer than any packet was cut: drop it.
		if (static_cast<size_t>(got) > sizeof(packet))
			continue;
		softhca_receive(port, packet, static_cast<size_t>(got));
	}
}

constinit const softhca_transport host_transport = { host_softhca_transmit, host_softhca_poll };

// Without a path there is nothing to do and the probe succeeds. A socket file left by an earlier
// run is unlinked first, as bind fails on an existing path. A failed bind is only reported, and
// the probe still succeeds without an adapter.
int softhca_root_probe(root_device* rootdev) {
	if (!fabric_path[0])
		return 0;
	int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return ERR(EIO);
	sockaddr_un own = socket_address(".hca");
	::unlink(own.sun_path);
	if (::bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof(own)) < 0) {
		printf("InfiniBand socket %s: cannot bind\n", own.sun_path);
		::close(fd);
		return 0;
	}
	// Set before the port is allocated and registered, because both transport callbacks use this
	// descriptor.
	hca_fd = fd;
	const uint8_t guid[8] = { 0x02, 0x4e, 0x49, 0xff, 0xfe, 0x00, 0x00, 0x01 };
	ib_port* port = softhca_alloc(&host_transport, nullptr, guid);
	if (!port) {
		::close(fd);
		hca_fd = -1;
		return ERR(ENOMEM);
	}
	snprintf(hca_device.name, sizeof(hca_device.name), "softhca");
	hca_device.driver_name = "softhca";
	hca_device.desc.bus_type = BUS_TYPE_TAP;
	hca_device.parent = &rootdev->dev;
	list_init(&hca_device.children);
	list_push_back(&hca_device.siblings, &rootdev->dev.children);
	port->dev = &hca_device;
	int rc = ib_port_register(port);
	if (rc != 0) {
		// Undoes the steps in reverse; hca_port is still null, so a later remove does nothing.
		list_del(&hca_device.siblings);
		softhca_free(port);
		::close(fd);
		hca_fd = -1;
		return rc;
	}
	hca_port = port;
	return 0;
}

// A null hca_port means the probe made no adapter. The port is freed while its socket is still
// open, and the socket file goes last.
void softhca_root_remove(root_device*) {
	if (!hca_port)
		return;
	softhca_free(hca_port);
	hca_port = nullptr;
	list_del(&hca_device.siblings);
	sockaddr_un own = socket_address(".hca");
	::close(hca_fd);
	hca_fd = -1;
	::unlink(own.sun_path);
}

constinit const root_driver softhca_root_driver = { softhca_root_probe, softhca_root_remove };

} // namespace

ROOT_DEVICE(softhca_root_device, ROOT_KEY_SOFTHCA, "IB", &softhca_root_driver);

// Has to be called before the probe, which reads the path. A rejected path leaves the earlier one
// in place.
int host_softhca_socket(const char* path) {
	size_t len = ::strlen(path);
	if (len == 0 || len >= sizeof(fabric_path))
		return ERR(EINVAL);
	::memcpy(fabric_path, path, len + 1);
	return 0;
}

} // namespace nimb
