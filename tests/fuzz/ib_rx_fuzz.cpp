// What an InfiniBand fabric sends, on the software adapter with its IPoIB
// device open and the port active: the input is a list of records (a kind
// byte, a 16-bit length and the bytes).  Kind 0 is a raw packet (route and
// transport headers pulled by the adapter); kind 1 a MAD and kind 2 an
// IPoIB payload, each wrapped in valid headers for the subnet management,
// general services or IPoIB queue pair (the first two bytes choosing the
// source QPN and LID).  Each record is delivered by a poll of the port, and
// what reaches the network device is taken.  The device is closed after
// every input and the heap must be back where it was.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/heap.h"
#include "core/timer.h"
#include "drivers/infiniband/softhca.h"
#include "net/infiniband/ib_headers.h"
#include "net/infiniband/ib_mi.h"
#include "net/infiniband/ipoib.h"
#include "net/netdevice.h"

namespace {

nimb::ib_port* port;
nimb::net_device* netdev;

int wire_transmit(nimb::ib_port*, const void*, size_t) { return 0; }
void wire_poll(nimb::ib_port*) {}
constexpr nimb::softhca_transport wire = { wire_transmit, wire_poll };

[[noreturn]] void fault(const char* what) {
	std::fprintf(stderr, "ib_rx_fuzz: %s\n", what);
	std::abort();
}

// Headers from (qpn, lid) to `qp`, with its own Q_Key, around the payload.
void wrapped(nimb::ib_qpair* qp, uint32_t source_qpn, uint16_t source_lid, const uint8_t* data, size_t len) {
	if (!qp)
		return;
	nimb::io_buffer* packet = nimb::io_buffer_alloc(nimb::IB_MAX_HEADER_SIZE + len + 16);
	if (!packet)
		fault("no memory for a packet");
	nimb::io_buffer_reserve(packet, nimb::IB_MAX_HEADER_SIZE);
	std::memcpy(nimb::io_buffer_put(packet, len), data, len);
	// Built as the sender would: its QPN, our LID, the queue pair's key.
	nimb::ib_qpair sender{};
	sender.ext_qpn = source_qpn;
	nimb::ib_path_address dest{};
	dest.qpn = qp->ext_qpn;
	dest.qkey = qp->qkey;
	dest.lid = port->lid;
	uint16_t own_lid = port->lid;
	port->lid = source_lid;
	if (nimb::ib_headers_push(port, packet, &sender, len, &dest) != 0)
		fault("headers not pushed");
	port->lid = own_lid;
	size_t trailer = (static_cast<size_t>(-len) & 3) + 6;
	std::memset(nimb::io_buffer_put(packet, trailer), 0, trailer);
	nimb::softhca_receive(port, packet->data, nimb::io_buffer_length(packet));
	nimb::io_buffer_free(packet);
}

void drain() {
	while (nimb::io_buffer* iobuf = nimb::net_device_receive_dequeue(netdev))
		nimb::io_buffer_free(iobuf);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
	nimb::heap_init();
	nimb::timer_source_select();
	const uint8_t guid[8] = { 0x02, 0x4e, 0x49, 0xff, 0xfe, 0x00, 0x00, 0x01 };
	port = nimb::softhca_alloc(&wire, nullptr, guid);
	if (!port || nimb::ib_port_register(port) != 0)
		fault("no port");
	netdev = nimb::ipoib_netdev_of_port(port);
	if (!netdev)
		fault("no IPoIB device");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	size_t heap_before = nimb::heap_free_bytes();
	if (nimb::net_device_open(netdev) != 0)
		fault("device not opened");
	port->lid = 2;
	port->sm_lid = 1;
	port->port_state = nimb::IB_PORT_STATE_ACTIVE;
	nimb::ib_port_link_changed(port);
	auto* ipoib = static_cast<nimb::ipoib_context*>(netdev->priv);

	while (size >= 3) {
		uint8_t kind = data[0] % 3;
		size_t len = static_cast<size_t>(data[1] | (data[2] << 8)) % 4200;
		data += 3;
		size -= 3;
		if (len > size)
			len = size;
		if (kind == 0) {
			nimb::softhca_receive(port, data, len);
		} else if (len >= 2) {
			uint32_t qpn = data[0];
			uint16_t lid = data[1];
			nimb::ib_qpair* qp = kind == 2 ? ipoib->qp : (data[0] & 1) ? port->gsi->qp : port->smi->qp;
			wrapped(qp, qpn, lid, data + 2, len - 2);
		}
		nimb::ib_eq_poll(port);
		drain();
		data += len;
		size -= len;
	}
	nimb::net_device_close(netdev);
	drain();
	port->port_state = nimb::IB_PORT_STATE_DOWN;
	if (nimb::heap_free_bytes() != heap_before)
		fault("heap not back where it started");
	return 0;
}
