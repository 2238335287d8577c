// The legacy adapter wrapper: the network core's open, close, transmit,
// poll and irq become the legacy driver's poll, transmit and irq on the
// single static adapter record.
#include "drivers/legacy/legacy.h"

#include "core/device.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "drivers/bus/io.h"
#include "net/byteorder.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace nimb {

// Bridges the network core and one poll-style adapter driver through a static record and an in-use
// flag. Attach allocates the network device, lets the driver's probe fill the record and register
// functions, then registers the device. From then on transmit splits each frame into the arguments
// the driver expects, and poll offers the driver a fresh buffer and hands on what it copied.
// Detach takes these steps back and frees the record for another adapter.
FILE_NUMBER(FILENO_legacy);

namespace {

constinit legacy_nic legacy_nic_state = {};
constinit int legacy_nic_in_use = 0;

legacy_nic* nic_of(net_device* netdev) { return static_cast<legacy_nic*>(netdev->priv); }

int legacy_nic_open(net_device*) { return 0; }

void legacy_nic_close(net_device*) {}

int legacy_nic_transmit(net_device* netdev, io_buffer* iobuf) {
	legacy_nic* nic = nic_of(netdev);
	// Padding comes before the header is pulled, so the driver gets at least 46 payload bytes: 60
	// less the 14 of the header.
	io_buffer_pad(iobuf, ETH_ZLEN);
	const uint8_t* frame = static_cast<const uint8_t*>(iobuf->data);
	uint8_t destination[ETH_ALEN];
	memcpy(destination, frame, ETH_ALEN);
	uint16_t type = static_cast<uint16_t>((frame[12] << 8) | frame[13]);
	io_buffer_pull(iobuf, ETH_HLEN);
	nic->tx_rc = 0;
	nic->ops->transmit(nic, destination, type, static_cast<uint32_t>(io_buffer_length(iobuf)),
		static_cast<const uint8_t*>(iobuf->data));
	// The driver has sent the frame, or given up on it, when its transmit
	// returns; one it could not send is completed with the error it left.
	net_device_transmit_complete(netdev, iobuf, nic->tx_rc);
	return 0;
}

void legacy_nic_poll(net_device* netdev) {
	legacy_nic* nic = nic_of(netdev);
	// The buffer is allocated before the driver is asked. If that fails the driver is not polled,
	// so nothing is consumed.
	io_buffer* iobuf = io_buffer_alloc(LEGACY_PACKET_MAX);
	if (!iobuf)
		return;
	nic->packet = static_cast<uint8_t*>(iobuf->data);
	nic->packet_len = 0;
	if (!nic->ops->poll(nic, 1)) {
		io_buffer_free(iobuf);
		return;
	}
	// Drivers bound their copies; a length beyond the buffer is never
	// handed on.
	if (nic->packet_len > LEGACY_PACKET_MAX || nic->packet_len > io_buffer_tailroom(iobuf)) {
		net_device_receive_failed(netdev, iobuf, ERR(EMSGSIZE));
		return;
	}
	io_buffer_put(iobuf, nic->packet_len);
	net_device_receive(netdev, iobuf);
}

void legacy_nic_irq(net_device* netdev, int enable) {
	legacy_nic* nic = nic_of(netdev);
	nic->ops->irq(nic, enable ? LEGACY_IRQ_ENABLE : LEGACY_IRQ_DISABLE);
}

constinit const net_device_operations legacy_nic_net_operations = {
	legacy_nic_open, legacy_nic_close, legacy_nic_transmit, legacy_nic_poll, legacy_nic_irq,
};

} // namespace

int legacy_nic_connect_stub(legacy_nic*) { return 1; }

void legacy_eth_header(uint8_t header[14], const uint8_t* destination, const uint8_t* source, uint16_t type) {
	memcpy(header, destination, ETH_ALEN);
	memcpy(header + ETH_ALEN, source, ETH_ALEN);
	header[12] = static_cast<uint8_t>(type >> 8);
	header[13] = static_cast<uint8_t>(type);
}

void legacy_write_words(uint16_t port, const uint8_t* data, uint32_t length, uint8_t odd_high) {
	for (uint32_t i = 0; i + 1 < length; i += 2)
		outw(static_cast<uint16_t>(data[i] | (data[i + 1] << 8)), port);
	if (length & 1)
		outw(static_cast<uint16_t>(data[length - 1] | (odd_high << 8)), port);
}

void legacy_read_words(uint16_t port, uint8_t* data, uint32_t length) {
	for (uint32_t i = 0; i < length; i += 2) {
		uint16_t word = inw(port);
		data[i] = static_cast<uint8_t>(word);
		if (i + 1 < length)
			data[i + 1] = static_cast<uint8_t>(word >> 8);
	}
}

void legacy_nic_irq_stub(legacy_nic*, legacy_irq_action) {}

int legacy_nic_attach(void* hwdev, legacy_set_drvdata_fn set_drvdata, device* dev, legacy_probe_fn probe,
	legacy_disable_fn disable) {
	// The flag is set only at the end of a successful attach, so a failed probe leaves the record
	// free for the next device.
	if (legacy_nic_in_use)
		return ERR(EBUSY);
	net_device* netdev = ethernet_device_alloc(0);
	if (!netdev)
		return ERR(ENOMEM);
	netdev_init(netdev, &legacy_nic_net_operations);
	netdev->priv = &legacy_nic_state;
	legacy_nic* nic = &legacy_nic_state;
	memset(nic, 0, sizeof(*nic));
	set_drvdata(hwdev, netdev);
	netdev->dev = dev;
	// The driver writes the station address straight into the network device, so probe must fill
	// it before registration.
	nic->hw_addr = netdev->hw_addr;
	nic->irq = static_cast<uint8_t>(dev->desc.irq);
	int rc;
	if (!probe(nic, hwdev)) {
		rc = ERR(ENODEV);
		goto err;
	}
	// Probe may have changed the interrupt number; the NE2000 core sets it to 0.
	dev->desc.irq = nic->irq;
	rc = net_device_register(netdev);
	if (rc != 0) {
		// Only a failed registration needs the disable call, because a failed probe has set up no
		// adapter to stop.
		disable(nic, hwdev);
		goto err;
	}
	net_device_link_up(netdev);
	printf("WARNING: Using legacy NIC wrapper on %s\n", netdev->ll_protocol->ntoa(netdev->hw_addr));
	legacy_nic_in_use = 1;
	return 0;
err:
	// The bus record keeps no pointer to the freed device.
	set_drvdata(hwdev, nullptr);
	// The null operations go in before the reference is dropped, so a remaining holder of the
	// device cannot reach the shared record.
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
	return rc;
}

void legacy_nic_detach(void* hwdev, legacy_get_drvdata_fn get_drvdata, legacy_disable_fn disable) {
	auto* netdev = static_cast<net_device*>(get_drvdata(hwdev));
	// Unregistering comes first, while the driver can still serve calls from the core; only then
	// is the adapter disabled. The in-use flag falls last.
	net_device_unregister(netdev);
	disable(&legacy_nic_state, hwdev);
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
	legacy_nic_in_use = 0;
}

} // namespace nimb
