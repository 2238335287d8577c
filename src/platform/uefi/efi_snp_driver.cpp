// The UEFI driver "SNP": opens a handle's Simple Network protocol
// exclusively and makes an Ethernet network device whose operations call
// it.  One frame is in transmission at a time; the rest wait deferred.
#include "platform/uefi/efi_snp_driver.h"

#include "core/errno.h"
#include "core/iobuf.h"
#include "core/list.h"
#include "core/string.h"
#include "core/timer.h"
#include "net/ethernet.h"
#include "net/netdevice.h"
#include "platform/uefi/efi.h"
#include "platform/uefi/efi_handles.h"
#include "platform/uefi/efi_snp.h"

namespace nimb {

// Presents a firmware Simple Network interface to the network stack as an Ethernet device. Start
// opens the protocol, brings the interface to the started state and registers the device; open
// then initializes the adapter, poll moves frames and link state, and stop undoes the start. The
// private record holds at most one frame in transmission and one receive buffer kept ready between
// polls. Once efi_shutdown_in_progress is set, close, transmit, poll and stop make no more
// firmware calls.
FILE_NUMBER(FILENO_efi_snp_driver);

namespace {

struct snp_nic {
	efi_device* efidev;
	efi_simple_network_protocol* snp;
	// Embedded, so it goes away with the network device's private data and must be off the
	// parent's list before the last reference is dropped.
	device dev;
	// MaxPacketSize + MediaHeaderSize.
	size_t max_rx_len;
	io_buffer* txbuf;
	io_buffer* rxbuf;
};

// Receive filters tried in turn until the adapter takes one.
constexpr uint32_t fallback_filters[] = {
	EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST,
	EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST |
		EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST,
	EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST,
	EFI_SIMPLE_NETWORK_RECEIVE_UNICAST,
};

constexpr uint64_t MEDIA_WAIT_MS = 10;

efi_boot_services* bs() { return efi_systab->boot_services; }

snp_nic* nic_of(net_device* netdev) { return static_cast<snp_nic*>(netdev->priv); }

void snp_check_link(net_device* netdev) {
	efi_simple_network_mode* mode = nic_of(netdev)->snp->mode;
	if (!mode->media_present_supported)
		return;
	if (mode->media_present && !netdev_link_ok(netdev))
		net_device_link_up(netdev);
	else if (!mode->media_present && netdev_link_ok(netdev))
		net_device_link_down(netdev);
}

void snp_set_station_address(snp_nic* nic, net_device* netdev) {
	efi_mac_address address = {};
	memcpy(address.addr, netdev->ll_addr, netdev->ll_protocol->ll_addr_len);
	(void)nic->snp->station_address(nic->snp, 0, &address);
}

int snp_open(net_device* netdev) {
	snp_nic* nic = nic_of(netdev);
	efi_simple_network_protocol* snp = nic->snp;
	efi_simple_network_mode* mode = snp->mode;

	snp_set_station_address(nic, netdev);

	// Some adapters see the link only after a few rounds of set-up.
	for (unsigned int round = 1;; round++) {
		efi_status status = snp->initialize(snp, 0, 0);
		if (efi_failed(status))
			return EFIRC(status);
		// The last round leaves before the shutdown below, so the adapter stays initialized even
		// without a link. With 10 rounds that means at most nine waits of 10 ms, 90 ms in all.
		if (!mode->media_present_supported || mode->media_present || round >= SNP_INITIALIZE_ROUNDS)
			break;
		timer_delay_ms(MEDIA_WAIT_MS);
		status = snp->shutdown(snp);
		if (efi_failed(status))
			return EFIRC(status);
	}

	// Initialize may have reset the address.
	snp_set_station_address(nic, netdev);

	// The first try is the full set of filters the adapter reports, read only after Initialize has
	// succeeded; the fallbacks follow.
	const uint32_t filters[] = { mode->receive_filter_mask, fallback_filters[0], fallback_filters[1],
		fallback_filters[2], fallback_filters[3] };
	for (uint32_t enable : filters) {
		if (!efi_failed(snp->receive_filters(snp, enable, EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 1, 0, nullptr)))
			break;
	}
	// An adapter that takes no filter still receives what it receives.
	return 0;
}

void snp_close(net_device* netdev) {
	snp_nic* nic = nic_of(netdev);
	if (!efi_shutdown_in_progress)
		(void)nic->snp->shutdown(nic->snp);
	if (nic->txbuf) {
		// txbuf is still set during this call, so a frame sent from inside it would be deferred,
		// not handed to the adapter just shut down.
		net_device_transmit_complete(netdev, nic->txbuf, ERR(ECANCELED));
		nic->txbuf = nullptr;
	}
	if (nic->rxbuf) {
		io_buffer_free(nic->rxbuf);
		nic->rxbuf = nullptr;
	}
}

int snp_transmit(net_device* netdev, io_buffer* iobuf) {
	snp_nic* nic = nic_of(netdev);
	if (efi_shutdown_in_progress)
		return ERR(ECANCELED);
	if (nic->txbuf) {
		net_device_transmit_defer(netdev, iobuf);
		return 0;
	}
	// A header size of 0 and null addresses tell the firmware that the frame already carries its
	// link header. On failure txbuf stays null, so a later frame can still be tried.
	efi_status status = nic->snp->transmit(nic->snp, 0, io_buffer_length(iobuf), iobuf->data, nullptr, nullptr,
		nullptr);
	if (efi_failed(status))
		return EFIRC(status);
	nic->txbuf = iobuf;
	return 0;
}

void snp_poll_tx(net_device* netdev) {
	snp_nic* nic = nic_of(netdev);
	uint32_t interrupts = 0;
	void* completed = nullptr;
	efi_status status = nic->snp->get_status(nic->snp, &interrupts, &completed);
	if (efi_failed(status)) {
		net_device_receive_failed(netdev, nullptr, EFIRC(status));
		return;
	}
	if (!completed)
		return;
	if (!nic->txbuf) {
		net_device_transmit_failed(netdev, nullptr, ERR(EPIPE));
		return;
	}
	io_buffer* done = nic->txbuf;
	// Cleared before completion is reported: otherwise a deferred frame sent from there would find
	// txbuf set and be deferred again.
	nic->txbuf = nullptr;
	// May send the next deferred frame at once.
	net_device_transmit_complete(netdev, done, 0);
}

void snp_poll_rx(net_device* netdev) {
	snp_nic* nic = nic_of(netdev);
	for (unsigned int quota = SNP_RX_QUOTA; quota; quota--) {
		// A buffer left by a poll that found no frame is used again, so an idle adapter does not
		// cost an allocation per poll.
		if (!nic->rxbuf) {
			nic->rxbuf = io_buffer_alloc(nic->max_rx_len);
			if (!nic->rxbuf)
				return;
		}
		size_t room = io_buffer_tailroom(nic->rxbuf);
		uint64_t len = room;
		efi_status status = nic->snp->receive(nic->snp, nullptr, &len, nic->rxbuf->data, nullptr, nullptr,
			nullptr);
		if (status == EFI_NOT_READY)
			return;
		// The length that comes with a failure (a frame too large for
		// the buffer) is never a frame length.
		if (efi_failed(status)) {
			net_device_receive_failed(netdev, nullptr, EFIRC(status));
			return;
		}
		if (len > room) {
			net_device_receive_failed(netdev, nullptr, ERR(EOVERFLOW));
			return;
		}
		io_buffer_put(nic->rxbuf, static_cast<size_t>(len));
		io_buffer* frame = nic->rxbuf;
		// Given up before delivery, so that the next pass allocates a new buffer and close cannot
		// free a frame already handed on.
		nic->rxbuf = nullptr;
		net_device_receive(netdev, frame);
	}
}

void snp_poll(net_device* netdev) {
	if (efi_shutdown_in_progress)
		return;
	snp_poll_tx(netdev);
	snp_poll_rx(netdev);
	snp_check_link(netdev);
}

constinit const net_device_operations snp_operations = {
	snp_open, snp_close, snp_transmit, snp_poll, nullptr,
};

} // namespace

int efi_snp_driver_supported_protocol(efi_handle device, const efi_guid* protocol) {
	if (efi_snp_is_published(device))
		return ERR(ENOTTY);
	efi_status status = bs()->open_protocol(device, protocol, nullptr, efi_image_handle, device,
		EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
	return efi_failed(status) ? EFIRC(status) : 0;
}

int efi_snp_driver_supported(efi_handle device) {
	return efi_snp_driver_supported_protocol(device, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID);
}

int efi_nii_driver_supported(efi_handle device) {
	return efi_snp_driver_supported_protocol(device, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_31_GUID);
}

int efi_snp_driver_start(efi_device* efidev) {
	efi_handle device = efidev->device;
	void* interface = nullptr;
	// An exclusive open by a driver makes the firmware disconnect other drivers from the protocol,
	// so that they do not compete for its frames. Each failure after this point closes it again.
	efi_status status = bs()->open_protocol(device, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &interface,
		efi_image_handle, device, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
	if (efi_failed(status))
		return EFIRC(status);

	int rc;
	net_device* netdev = ethernet_device_alloc(sizeof(snp_nic));
	if (!netdev) {
		rc = ERR(ENOMEM);
		goto err_alloc;
	}
	{
		netdev_init(netdev, &snp_operations);
		snp_nic* nic = nic_of(netdev);
		nic->efidev = efidev;
		nic->snp = static_cast<efi_simple_network_protocol*>(interface);
		efidev_set_drvdata(efidev, netdev);

		efi_handle_describe(device, "SNP", &nic->dev);
		nic->dev.driver_name = "SNP";
		nic->dev.parent = &efidev->dev;
		list_init(&nic->dev.children);
		// Linked before the first jump to err_device, which unlinks it unconditionally.
		list_push_back(&nic->dev.siblings, &efidev->dev.children);
		netdev->dev = &nic->dev;

		efi_simple_network_protocol* snp = nic->snp;
		efi_simple_network_mode* mode = snp->mode;
		// Each successful path ends in the started state, which Initialize in snp_open needs: a
		// stopped interface is started, an initialized one is shut down, a started one is left
		// alone.
		if (mode->state == EFI_SIMPLE_NETWORK_STOPPED) {
			status = snp->start(snp);
			if (efi_failed(status)) {
				rc = EFIRC(status);
				goto err_device;
			}
		} else if (mode->state == EFI_SIMPLE_NETWORK_INITIALIZED) {
			status = snp->shutdown(snp);
			if (efi_failed(status)) {
				rc = EFIRC(status);
				goto err_device;
			}
		}

		const link_layer_protocol* ll = netdev->ll_protocol;
		// Checked before the copies below, whose lengths come from the link layer: Ethernet
		// addresses have six bytes, so an interface with another size is refused.
		if (mode->hw_address_size != ll->hw_addr_len || mode->hw_address_size != ll->ll_addr_len) {
			rc = ERR(ENOTSUP);
			goto err_device;
		}
		memcpy(netdev->hw_addr, mode->permanent_address.addr, ll->hw_addr_len);
		memcpy(netdev->ll_addr, mode->current_address.addr, ll->ll_addr_len);
		// For example, a 1500-byte packet and a 14-byte header give 1514.
		nic->max_rx_len = static_cast<size_t>(mode->max_packet_size) + mode->media_header_size;

		rc = net_device_register(netdev);
		if (rc != 0)
			goto err_device;

		// Without media reporting snp_check_link returns early on every poll, so the link has to
		// be declared up once here.
		if (mode->media_present_supported)
			snp_check_link(netdev);
		else
			net_device_link_up(netdev);
		return 0;
	}

err_device:
	list_del(&nic_of(netdev)->dev.siblings);
	efidev_set_drvdata(efidev, nullptr);
	// A reference that outlives this call then finds the null operations instead of ours.
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
err_alloc:
	bs()->close_protocol(device, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, efi_image_handle, device);
	return rc;
}

void efi_snp_driver_stop(efi_device* efidev) {
	auto* netdev = static_cast<net_device*>(efidev_get_drvdata(efidev));
	snp_nic* nic = nic_of(netdev);
	// Done first, while the protocol is still open and nic is valid, so that a close made from
	// there can still call the firmware.
	net_device_unregister(netdev);
	if (!efi_shutdown_in_progress)
		(void)nic->snp->stop(nic->snp);
	list_del(&nic->dev.siblings);
	efidev_set_drvdata(efidev, nullptr);
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
	if (!efi_shutdown_in_progress)
		bs()->close_protocol(efidev->device, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, efi_image_handle,
			efidev->device);
}

EFI_DRIVER(EFI_DRIVER_KEY_SNP) efi_driver efi_snp_driver = {
	"SNP", efi_snp_driver_supported, efi_snp_driver_start, efi_snp_driver_stop,
};

} // namespace nimb
