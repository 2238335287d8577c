// The PXE base code provider.  One record per handle: the protocol and its
// mode, the net-boot information protocol, a TFTP download into the
// caller's buffer and a catch-all UDP socket.  The UDP socket closes itself
// at the first scheduler step without a UDP call, which gives the claim on
// the published devices back.
#include "core/heap.h"
#include "core/iobuf.h"
#include "core/list.h"
#include "core/open.h"
#include "core/prng.h"
#include "core/process.h"
#include "core/refcount.h"
#include "core/settings.h"
#include "core/socket.h"
#include "core/string.h"
#include "core/uri.h"
#include "core/util.h"
#include "core/xfer.h"
#include "net/byteorder.h"
#include "net/dhcppkt.h"
#include "net/fakedhcp.h"
#include "net/netdevice.h"
#include "net/tcpip.h"
#include "net/udp.h"
#include "platform/uefi/efi.h"
#include "platform/uefi/efi_pxe.h"
#include "platform/uefi/efi_snp.h"

namespace nimb {

// Serves firmware callers of the PXE base code by turning their synchronous calls into transfers
// on the program's own network stack. A method finds its record from the protocol pointer, and the
// download and UDP methods go on only once the mode is started. They step the scheduler, during
// which callbacks fill the caller's buffer or the datagram queue. Methods, callbacks and the
// published mode share that one record, whose reference count is handed to its interfaces and its
// process. Install builds, starts and publishes a record; uninstall stops and withdraws it and
// leaves refusing methods behind.
FILE_NUMBER(FILENO_efi_pxe);

namespace {

// A received datagram with the addresses it came with.
struct efi_pxe_datagram {
	list_head list;
	const tcpip_network_protocol* net;
	uint16_t dest_port;
	uint16_t src_port;
	// Room for either family. An IPv4 address uses the first 4 bytes, and the zeroed allocation
	// leaves the rest 0.
	uint8_t dest[16];
	uint8_t src[16];
	size_t len;
	// The payload lies in the same allocation as the header, so one free releases both.
	uint8_t data[];
};

struct efi_pxe {
	// Has to stay the first member: efi_pxe_free casts the counter's address straight to the
	// record.
	refcount refcnt;
	list_head list;
	net_device* netdev;
	efi_handle handle;
	// The firmware is given the address of this member, and pxe_of subtracts its offset to get
	// back to the record. The record must therefore stay in place while it is published; info and
	// buffer are embedded in the same way.
	efi_pxe_base_code_protocol base;
	efi_pxe_mode mode;
	efi_net_boot_info_protocol info;
	// The address family chosen by start, or null when the stack has no entry for it.
	const tcpip_network_protocol* net;

	// The TFTP download into the caller's buffer.
	transfer_buffer buffer;
	void* buffer_data;
	uint64_t buffer_size;
	object_interface tftp;
	size_t blksize;
	// ERR(EINPROGRESS) while a download runs. efi_pxe_tftp_close stores the result here, which
	// ends the wait in efi_pxe_mtftp.
	int rc;

	// The UDP socket and what it received.
	object_interface udp;
	list_head queue;
	process udp_close;
	// Nonzero while the socket is open and the record holds one claim for it; the two change
	// together.
	int udp_open;
};

constinit list_head efi_pxes = LIST_HEAD_INIT(efi_pxes);

efi_pxe* pxe_of(efi_pxe_base_code_protocol* base) {
	return reinterpret_cast<efi_pxe*>(reinterpret_cast<char*>(base) - offsetof(efi_pxe, base));
}
efi_pxe* pxe_of_info(efi_net_boot_info_protocol* info) {
	return reinterpret_cast<efi_pxe*>(reinterpret_cast<char*>(info) - offsetof(efi_pxe, info));
}

// Returns null when no protocol in the table has this family, which callers take to mean that the
// family is not supported.
const tcpip_network_protocol* efi_pxe_net(uint16_t family) {
	for_each_table_entry(net, tcpip_network_protocols) {
		if (net->sa_family == family)
			return net;
	}
	return nullptr;
}

size_t efi_pxe_addr_len(const tcpip_network_protocol* net) { return net->sa_family == SA_FAMILY_IPV4 ? 4 : 16; }

// Runs when the last reference goes and gives back the device reference that install took.
void efi_pxe_free(refcount* refcnt) {
	auto* pxe = reinterpret_cast<efi_pxe*>(refcnt);
	netdev_put(pxe->netdev);
	free(pxe);
}

// ---- the download ----

int efi_pxe_buf_resize(transfer_buffer* buffer, uint64_t length) {
	// Only checks a limit, as the memory is the caller's and cannot grow. With room for 4096
	// bytes, a length of 4096 passes and 4097 gives ERANGE.
	efi_pxe* pxe = reinterpret_cast<efi_pxe*>(reinterpret_cast<char*>(buffer) - offsetof(efi_pxe, buffer));
	return length > pxe->buffer_size ? ERR(ERANGE) : 0;
}

void efi_pxe_buf_write(transfer_buffer* buffer, uint64_t offset, const void* data, size_t length) {
	// Comparing the length with the space left, instead of adding it to the offset, cannot
	// overflow. With a buffer of 1000 and an offset of 600, a length of 500 exceeds the 400 left
	// and nothing is written.
	efi_pxe* pxe = reinterpret_cast<efi_pxe*>(reinterpret_cast<char*>(buffer) - offsetof(efi_pxe, buffer));
	// The resize has checked the end; never past the caller's buffer.
	if (offset > pxe->buffer_size || length > pxe->buffer_size - offset)
		return;
	memcpy(static_cast<uint8_t*>(pxe->buffer_data) + offset, data, length);
}

constexpr transfer_buffer_operations efi_pxe_buf_operations = { efi_pxe_buf_resize, efi_pxe_buf_write, nullptr };

int efi_pxe_tftp_deliver(efi_pxe* pxe, io_buffer* iobuf, const transfer_metadata* meta) {
	return transfer_buffer_deliver(&pxe->buffer, iobuf, meta);
}

// Reports the block size that efi_pxe_mtftp stored, or the largest size_t when the caller set no
// limit.
size_t efi_pxe_tftp_window(efi_pxe* pxe) { return pxe->blksize; }

void efi_pxe_tftp_close(efi_pxe* pxe, int rc) {
	interface_restart(&pxe->tftp, rc);
	pxe->rc = rc;
}

constexpr interface_operation tftp_ops[] = {
	INTF_OP(transfer_deliver, efi_pxe, efi_pxe_tftp_deliver),
	INTF_OP(transfer_window, efi_pxe, efi_pxe_tftp_window),
	INTF_OP(interface_close, efi_pxe, efi_pxe_tftp_close),
};
constexpr interface_descriptor tftp_desc = INTF_DESC(efi_pxe, tftp, tftp_ops);

// ---- UDP ----

int efi_pxe_udp_deliver(efi_pxe* pxe, io_buffer* iobuf, const transfer_metadata* meta) {
	const socket_address* src = meta->src;
	const socket_address* dest = meta->dest;
	// A missing source leaves net null, so the test below stops before it reads src->family.
	const tcpip_network_protocol* net = src ? efi_pxe_net(src->family) : nullptr;
	size_t len = io_buffer_length(iobuf);
	efi_pxe_datagram* dgram = nullptr;
	if (!net || !dest || dest->family != src->family ||
	    !(dgram = static_cast<efi_pxe_datagram*>(malloc_zeroed(sizeof(efi_pxe_datagram) + len)))) {
		io_buffer_free(iobuf);
		return net && dest ? ERR(ENOMEM) : ERR(EINVAL);
	}
	dgram->net = net;
	// Ports are kept in host order, the form in which udp_read's caller passes and receives them.
	dgram->dest_port = socket_port_to_host(dest->port);
	dgram->src_port = socket_port_to_host(src->port);
	memcpy(dgram->dest, dest->address.bytes, efi_pxe_addr_len(net));
	memcpy(dgram->src, src->address.bytes, efi_pxe_addr_len(net));
	dgram->len = len;
	memcpy(dgram->data, iobuf->data, len);
	// The payload has been copied, so the buffer can go. It is freed on the failure path too: a
	// delivery takes over the buffer whatever the result.
	io_buffer_free(iobuf);
	list_push_back(&dgram->list, &pxe->queue);
	return 0;
}

void efi_pxe_udp_flush(efi_pxe* pxe) {
	// The safe form of the loop is needed because each entry is freed while the list is walked.
	list_for_each_entry_safe(dgram, tmp, &pxe->queue, efi_pxe_datagram, list) {
		list_del(&dgram->list);
		free(dgram);
	}
}

// Used by the remote close, the scheduled close and stop. The udp_open test makes a second call
// harmless, so the claim is given back once per open.
void efi_pxe_udp_shut(efi_pxe* pxe, int rc) {
	process_unschedule(&pxe->udp_close);
	if (!pxe->udp_open)
		return;
	// Cleared before the restart, so that a close coming back through the interface returns at the
	// test above.
	pxe->udp_open = 0;
	interface_restart(&pxe->udp, rc);
	efi_pxe_udp_flush(pxe);
	efi_snp_claim(-1);
}

void efi_pxe_udp_close(efi_pxe* pxe, int rc) { efi_pxe_udp_shut(pxe, rc); }

void efi_pxe_udp_scheduled_close(efi_pxe* pxe) { efi_pxe_udp_shut(pxe, 0); }

constexpr interface_operation udp_ops[] = {
	INTF_OP(transfer_deliver, efi_pxe, efi_pxe_udp_deliver),
	INTF_OP(interface_close, efi_pxe, efi_pxe_udp_close),
};
constexpr interface_descriptor udp_desc = INTF_DESC(efi_pxe, udp, udp_ops);
constexpr process_descriptor udp_close_desc = PROC_DESC_ONCE(efi_pxe, udp_close, efi_pxe_udp_scheduled_close);

int efi_pxe_udp_begin(efi_pxe* pxe) {
	// A pending close means that the socket is still open from an earlier call. Cancelling it
	// keeps the socket, its queued datagrams and its claim for this call.
	if (process_running(&pxe->udp_close)) {
		process_unschedule(&pxe->udp_close);
		return 0;
	}
	if (pxe->udp_open)
		return 0;
	int rc = udp_open_catch_all(&pxe->udp);
	if (rc != 0)
		return rc;
	pxe->udp_open = 1;
	// Claimed only after the open succeeded, so the failure return above has nothing to undo.
	efi_snp_claim(+1);
	return 0;
}

// Does not close at once: it schedules the close, and a UDP call made before the next scheduler
// step cancels it. A caller polling udp_read thus keeps one socket and one queue.
void efi_pxe_udp_end(efi_pxe* pxe) {
	if (pxe->udp_open)
		process_schedule(&pxe->udp_close);
}

// ---- the mode ----

void efi_pxe_fake(efi_pxe* pxe, int (*make)(net_device*, void*, size_t), efi_pxe_packet* packet,
		  efi_boolean* valid) {
	// The zero fill also serves the walk below, where a zero tag marks the end of the used
	// options.
	memset(packet, 0, sizeof(*packet));
	*valid = 0;
	if (make(pxe->netdev, packet->raw, sizeof(packet->raw)) != 0)
		return;
	*valid = 1;
	// The end option right after the used options, when there is room.
	size_t used = sizeof(dhcp_header);
	// Each option is a tag byte, a length byte and the value, so tag 53 with length 1 moves used
	// on by 2 + 1 = 3.
	while (used < sizeof(packet->raw)) {
		uint8_t tag = packet->raw[used];
		if (tag == 0 || tag == 255)
			break;
		// An option that would run past the packet ends the walk. The packet stays valid, and no
		// end option is written.
		if (used + 2 > sizeof(packet->raw) || used + 2 + packet->raw[used + 1] > sizeof(packet->raw))
			return;
		used += 2 + packet->raw[used + 1];
	}
	// An end option already there is simply written again. When the options fill the packet to its
	// last byte, none is added.
	if (used < sizeof(packet->raw))
		packet->raw[used] = 255;
}

// Rebuilds the three packets the program can describe from its own configuration. The other three
// packet areas and their flags are left alone.
void efi_pxe_fake_all(efi_pxe* pxe) {
	efi_pxe_mode* mode = &pxe->mode;
	efi_pxe_fake(pxe, fake_dhcp_create_discover, &mode->dhcp_discover, &mode->dhcp_discover_valid);
	efi_pxe_fake(pxe, fake_dhcp_create_ack, &mode->dhcp_ack, &mode->dhcp_ack_received);
	efi_pxe_fake(pxe, fake_dhcp_create_pxebs_ack, &mode->pxe_reply, &mode->pxe_reply_received);
}

int efi_pxe_station(efi_pxe* pxe) {
	if (pxe->net->sa_family != SA_FAMILY_IPV4)
		return ERR(ENOTSUP);
	const setting* ip = setting_find_by_name("ip");
	const setting* mask = setting_find_by_name("netmask");
	settings_block* block = netdev_settings_block(pxe->netdev);
	// Cleared before the fetches, so an address from an earlier configuration does not remain when
	// a setting is missing.
	memset(&pxe->mode.station_ip, 0, sizeof(pxe->mode.station_ip));
	memset(&pxe->mode.subnet_mask, 0, sizeof(pxe->mode.subnet_mask));
	if (ip)
		settings_fetch_ipv4(block, ip, pxe->mode.station_ip.v4);
	if (mask)
		settings_fetch_ipv4(block, mask, pxe->mode.subnet_mask.v4);
	// Runs after each address update, so the packets and the station address come from the same
	// configuration.
	efi_pxe_fake_all(pxe);
	return 0;
}

// ---- the methods ----

struct efi_pxe_call {
	// Entered in the constructor and left in the destructor, so every return of a method that
	// declares an efi_pxe_call restores the state.
	efi_tpl_state tpl;
	explicit efi_pxe_call() { efi_tpl_enter(&tpl); }
	~efi_pxe_call() { efi_tpl_leave(&tpl); }
	// A copy would leave the same state twice.
	efi_pxe_call(const efi_pxe_call&) = delete;
	efi_pxe_call& operator=(const efi_pxe_call&) = delete;
};

efi_status efi_pxe_start_locked(efi_pxe* pxe, efi_boolean use_ipv6) {
	efi_pxe_mode* mode = &pxe->mode;
	// Wipes the whole mode, so a restart also drops filters, packets and addresses that the caller
	// had set.
	memset(mode, 0, sizeof(*mode));
	mode->auto_arp = 1;
	// Accepts every destination until the caller sets a filter, since the promiscuous bit alone
	// makes efi_pxe_filter_accepts return true.
	mode->ip_filter.filters = EFI_PXE_IP_FILTER_STATION_IP | EFI_PXE_IP_FILTER_BROADCAST |
				  EFI_PXE_IP_FILTER_PROMISCUOUS | EFI_PXE_IP_FILTER_PROMISCUOUS_MULTICAST;
	mode->ttl = 16;
	mode->tos = 0;
	bool ipv6 = efi_pxe_net(SA_FAMILY_IPV6) != nullptr;
	mode->ipv6_available = mode->ipv6_supported = ipv6;
	pxe->net = efi_pxe_net(use_ipv6 ? SA_FAMILY_IPV6 : SA_FAMILY_IPV4);
	if (!pxe->net)
		return EFI_UNSUPPORTED;
	mode->using_ipv6 = use_ipv6 ? 1 : 0;
	if (efi_pxe_station(pxe) != 0)
		return EFI_UNSUPPORTED;
	// Set last, so a failure above leaves started at 0 and the download and UDP methods keep
	// answering EFI_NOT_STARTED.
	mode->started = 1;
	return EFI_SUCCESS;
}

efi_status EFIAPI efi_pxe_start(efi_pxe_base_code_protocol* base, efi_boolean use_ipv6) {
	efi_pxe_call call;
	return efi_pxe_start_locked(pxe_of(base), use_ipv6);
}

void efi_pxe_stop_locked(efi_pxe* pxe) {
	pxe->mode.started = 0;
	interface_restart(&pxe->tftp, 0);
	// Closes the socket right away instead of waiting for the scheduled close, and drops the
	// queued datagrams.
	efi_pxe_udp_shut(pxe, 0);
}

efi_status EFIAPI efi_pxe_stop(efi_pxe_base_code_protocol* base) {
	efi_pxe_call call;
	efi_pxe_stop_locked(pxe_of(base));
	return EFI_SUCCESS;
}

efi_status EFIAPI efi_pxe_dhcp(efi_pxe_base_code_protocol* base, efi_boolean) {
	efi_pxe_call call;
	efi_pxe* pxe = pxe_of(base);
	efi_snp_claim(+1);
	net_device_configure_all(pxe->netdev);
	// Blocks the caller and drives the network from here, as nothing in this loop advances except
	// through scheduler_step.
	while (net_device_configuration_in_progress(pxe->netdev))
		scheduler_step();
	efi_status status = net_device_configuration_succeeded(pxe->netdev) ? EFI_SUCCESS : EFI_TIMEOUT;
	// Copies the new address and mask into the mode and rebuilds the packets. On failure the mode
	// keeps what it had.
	if (status == EFI_SUCCESS)
		efi_pxe_station(pxe);
	efi_snp_claim(-1);
	return status;
}

efi_status EFIAPI efi_pxe_discover(efi_pxe_base_code_protocol*, uint16_t, uint16_t*, efi_boolean, void*) {
	return EFI_UNSUPPORTED;
}

efi_status EFIAPI efi_pxe_mtftp(efi_pxe_base_code_protocol* base, efi_pxe_tftp_opcode operation, void* buffer,
				efi_boolean, uint64_t* buffer_size, uint64_t* block_size, efi_ip_address* server_ip,
				const char* filename, void*, efi_boolean callback) {
	if (operation != EFI_PXE_BASE_CODE_TFTP_READ_FILE && operation != EFI_PXE_BASE_CODE_MTFTP_READ_FILE)
		return EFI_UNSUPPORTED;
	// A null buffer is accepted only with a size of zero.
	if (!buffer_size || !server_ip || !filename || (!buffer && *buffer_size))
		return EFI_INVALID_PARAMETER;
	efi_pxe_call call;
	efi_pxe* pxe = pxe_of(base);
	// The tests from here on return before the claim is taken, so they need no release.
	if (!pxe->mode.started)
		return EFI_NOT_STARTED;
	if (!pxe->net)
		return EFI_UNSUPPORTED;
	efi_snp_claim(+1);
	// The caller's block size counts only when the last argument is set and the pointer is given;
	// otherwise there is no limit.
	pxe->blksize = (callback && block_size) ? static_cast<size_t>(*block_size) : ~static_cast<size_t>(0);
	pxe->buffer_data = buffer;
	pxe->buffer_size = *buffer_size;
	pxe->buffer = { &pxe->buffer_data, 0, 0, &efi_pxe_buf_operations };

	socket_address server = {};
	server.family = pxe->net->sa_family;
	server.scope = static_cast<uint16_t>(pxe->netdev->index);
	// Reading through v6 is right for IPv4 as well, because the union puts the IPv4 address in the
	// same first 4 bytes.
	memcpy(server.address.bytes, server_ip->v6, efi_pxe_addr_len(pxe->net));
	uri* u = uri_build_tftp(&server, filename);
	int rc = u ? 0 : ERR(ENOMEM);
	if (rc == 0) {
		// Set before the open, so that a close arriving during the open is not overwritten and the
		// loop below does not wait for a result already given.
		pxe->rc = ERR(EINPROGRESS);
		rc = transfer_open_uri(&pxe->tftp, u);
		uri_put(u);
	}
	if (rc == 0) {
		while (pxe->rc == ERR(EINPROGRESS))
			scheduler_step();
		rc = pxe->rc;
	}
	// Also reached when the open failed, so the interface is ready for the next download either
	// way.
	interface_restart(&pxe->tftp, rc);
	// The size of what was read, as the caller expects it back.
	if (rc == 0)
		*buffer_size = pxe->buffer.length;
	efi_snp_claim(-1);
	return efi_status_of(rc);
}

efi_status EFIAPI efi_pxe_udp_write(efi_pxe_base_code_protocol* base, uint16_t op_flags, efi_ip_address* dest_ip,
				    uint16_t* dest_port, efi_ip_address*, efi_ip_address* src_ip, uint16_t* src_port,
				    uint64_t* header_size, void* header, uint64_t* buffer_size, void* buffer) {
	if (!dest_ip || !dest_port || !buffer_size || (*buffer_size && !buffer) ||
	    (header_size && *header_size && !header))
		return EFI_INVALID_PARAMETER;
	efi_pxe_call call;
	efi_pxe* pxe = pxe_of(base);
	if (!pxe->mode.started)
		return EFI_NOT_STARTED;
	if (!pxe->net)
		return EFI_UNSUPPORTED;
	size_t hlen = header_size ? static_cast<size_t>(*header_size) : 0;
	size_t blen = static_cast<size_t>(*buffer_size);
	// Each length is tested before the sum, because two huge values could wrap around to a small
	// total. Lengths of 40000 and 30000 pass singly but are refused together, as 70000 exceeds
	// 65535.
	if (hlen > 0xffff || blen > 0xffff || hlen + blen > 0xffff)
		return EFI_BAD_BUFFER_SIZE;
	int rc = efi_pxe_udp_begin(pxe);
	if (rc != 0)
		return efi_status_of(rc);
	size_t alen = efi_pxe_addr_len(pxe->net);
	socket_address dest = {}, src = {};
	dest.family = src.family = pxe->net->sa_family;
	dest.scope = src.scope = static_cast<uint16_t>(pxe->netdev->index);
	memcpy(dest.address.bytes, dest_ip->v6, alen);
	dest.port = socket_port_from_host(*dest_port);
	// Without a source address the station address from the mode is used, including one set
	// through efi_pxe_set_station_ip.
	memcpy(src.address.bytes, src_ip ? src_ip->v6 : pxe->mode.station_ip.v6, alen);
	// The OR sets the bit worth 1024 in network order: a random port of 80 becomes 80 + 1024 =
	// 1104. The choice goes back through src_port, so the caller knows where replies will arrive.
	if (!src_port || (op_flags & EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_PORT)) {
		// Any port of ours: never one below 1024.
		src.port = static_cast<uint16_t>(prng_next()) | htons(1024);
		if (src_port)
			*src_port = socket_port_to_host(src.port);
	} else {
		src.port = socket_port_from_host(*src_port);
	}
	io_buffer* iobuf = transfer_alloc_buffer(&pxe->udp, hlen + blen);
	if (!iobuf) {
		rc = ERR(ENOMEM);
	} else {
		// Header and data go into one buffer back to back and leave as a single datagram.
		if (hlen)
			memcpy(io_buffer_put(iobuf, hlen), header, hlen);
		if (blen)
			memcpy(io_buffer_put(iobuf, blen), buffer, blen);
		transfer_metadata meta = {};
		meta.src = &src;
		meta.dest = &dest;
		meta.netdev = pxe->netdev;
		rc = transfer_deliver(&pxe->udp, iobuf, &meta);
	}
	// Reached when the allocation or the send failed too, so an opened socket always has its close
	// scheduled.
	efi_pxe_udp_end(pxe);
	return efi_status_of(rc);
}

bool efi_pxe_filter_accepts(efi_pxe* pxe, const efi_pxe_datagram* dgram) {
	const efi_pxe_ip_filter* filter = &pxe->mode.ip_filter;
	size_t alen = efi_pxe_addr_len(dgram->net);
	bool ipv4 = dgram->net->sa_family == SA_FAMILY_IPV4;
	if (filter->filters & EFI_PXE_IP_FILTER_PROMISCUOUS)
		return true;
	if ((filter->filters & EFI_PXE_IP_FILTER_PROMISCUOUS_MULTICAST) &&
	    (ipv4 ? (dgram->dest[0] & 0xf0) == 0xe0 : dgram->dest[0] == 0xff))
		return true;
	if ((filter->filters & EFI_PXE_IP_FILTER_BROADCAST) && ipv4 && memcmp(dgram->dest, "\xff\xff\xff\xff", 4) == 0)
		return true;
	if ((filter->filters & EFI_PXE_IP_FILTER_STATION_IP) && memcmp(dgram->dest, pxe->mode.station_ip.v6, alen) == 0)
		return true;
	// ip_cnt comes from the caller, so the second bound keeps the loop inside the 8 entries.
	for (size_t i = 0; i < filter->ip_cnt && i < EFI_PXE_IP_FILTER_MAX; i++) {
		if (memcmp(dgram->dest, filter->ip_list[i].v6, alen) == 0)
			return true;
	}
	return false;
}

bool efi_pxe_udp_accepts(efi_pxe* pxe, uint16_t op_flags, const efi_pxe_datagram* dgram, const efi_ip_address* dest_ip,
			 const uint16_t* dest_port, const efi_ip_address* src_ip, const uint16_t* src_port) {
	size_t alen = efi_pxe_addr_len(dgram->net);
	if (dgram->net != pxe->net)
		return false;
	// Without the ANY flag the caller has to name a port; a null pointer counts as no match. The
	// source port and the addresses follow the same rule.
	if (!(op_flags & EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_DEST_PORT) && (!dest_port || *dest_port != dgram->dest_port))
		return false;
	if (!(op_flags & EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_PORT) && (!src_port || *src_port != dgram->src_port))
		return false;
	if (!(op_flags & EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_IP) && (!src_ip || memcmp(src_ip->v6, dgram->src, alen) != 0))
		return false;
	// The filter takes the place of the destination address test, so dest_ip is not compared in
	// this case.
	if (op_flags & EFI_PXE_BASE_CODE_UDP_OPFLAGS_USE_FILTER)
		return efi_pxe_filter_accepts(pxe, dgram);
	if (!(op_flags & EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_DEST_IP) &&
	    (!dest_ip || memcmp(dest_ip->v6, dgram->dest, alen) != 0))
		return false;
	return true;
}

efi_status EFIAPI efi_pxe_udp_read(efi_pxe_base_code_protocol* base, uint16_t op_flags, efi_ip_address* dest_ip,
				   uint16_t* dest_port, efi_ip_address* src_ip, uint16_t* src_port,
				   uint64_t* header_size, void* header, uint64_t* buffer_size, void* buffer) {
	if (!buffer_size || (*buffer_size && !buffer) || (header_size && *header_size && !header))
		return EFI_INVALID_PARAMETER;
	efi_pxe_call call;
	efi_pxe* pxe = pxe_of(base);
	if (!pxe->mode.started)
		return EFI_NOT_STARTED;
	if (!pxe->net)
		return EFI_UNSUPPORTED;
	int rc = efi_pxe_udp_begin(pxe);
	if (rc != 0)
		return efi_status_of(rc);
	// One step at most, and only when nothing is queued: the call polls, and the caller repeats it
	// on EFI_TIMEOUT.
	if (list_empty(&pxe->queue))
		scheduler_step();
	efi_status status = EFI_TIMEOUT;
	if (!list_empty(&pxe->queue)) {
		auto* dgram = list_first_entry(&pxe->queue, efi_pxe_datagram, list);
		// Unlinked before the match is tested, so a datagram that does not fit the request is
		// dropped and the call still reports EFI_TIMEOUT.
		list_del(&dgram->list);
		if (efi_pxe_udp_accepts(pxe, op_flags, dgram, dest_ip, dest_port, src_ip, src_port)) {
			size_t alen = efi_pxe_addr_len(dgram->net);
			// The address and port arguments work both ways: they were compared above and now
			// receive the datagram's values. For IPv4 only the first 4 bytes of an address are
			// written.
			if (dest_ip)
				memcpy(dest_ip->v6, dgram->dest, alen);
			if (dest_port)
				*dest_port = dgram->dest_port;
			if (src_ip)
				memcpy(src_ip->v6, dgram->src, alen);
			if (src_port)
				*src_port = dgram->src_port;
			// Never past either of the caller's buffers.
			size_t left = dgram->len;
			const uint8_t* at = dgram->data;
			// The header buffer is filled first and the data buffer gets what follows. For 100
			// bytes with a header of 8 and a buffer of 64, 28 are left over and the status is
			// EFI_BUFFER_TOO_SMALL.
			if (header_size) {
				size_t n = static_cast<size_t>(min<uint64_t>(*header_size, left));
				memcpy(header, at, n);
				*header_size = n;
				at += n;
				left -= n;
			}
			size_t n = static_cast<size_t>(min<uint64_t>(*buffer_size, left));
			if (n)
				memcpy(buffer, at, n);
			*buffer_size = n;
			left -= n;
			status = left ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
		}
		free(dgram);
	}
	efi_pxe_udp_end(pxe);
	return status;
}

efi_status EFIAPI efi_pxe_set_ip_filter(efi_pxe_base_code_protocol* base, efi_pxe_ip_filter* filter) {
	if (!filter)
		return EFI_INVALID_PARAMETER;
	pxe_of(base)->mode.ip_filter = *filter;
	return EFI_SUCCESS;
}

efi_status EFIAPI efi_pxe_arp(efi_pxe_base_code_protocol*, efi_ip_address*, efi_mac_address*) {
	return EFI_UNSUPPORTED;
}

efi_status EFIAPI efi_pxe_set_parameters(efi_pxe_base_code_protocol* base, efi_boolean* auto_arp,
					 efi_boolean* send_guid, uint8_t* ttl, uint8_t* tos, efi_boolean* callbacks) {
	efi_pxe_mode* mode = &pxe_of(base)->mode;
	if (auto_arp)
		mode->auto_arp = *auto_arp;
	if (send_guid)
		mode->send_guid = *send_guid;
	if (ttl)
		mode->ttl = *ttl;
	if (tos)
		mode->tos = *tos;
	if (callbacks)
		mode->make_callbacks = *callbacks;
	return EFI_SUCCESS;
}

efi_status EFIAPI efi_pxe_set_station_ip(efi_pxe_base_code_protocol* base, efi_ip_address* station,
					 efi_ip_address* mask) {
	efi_pxe_mode* mode = &pxe_of(base)->mode;
	if (station)
		mode->station_ip = *station;
	if (mask)
		mode->subnet_mask = *mask;
	return EFI_SUCCESS;
}

efi_status EFIAPI efi_pxe_set_packets(efi_pxe_base_code_protocol* base, efi_boolean* discover_valid,
				      efi_boolean* ack_received, efi_boolean* proxy_received,
				      efi_boolean* pxe_discover_valid, efi_boolean* pxe_reply_received,
				      efi_boolean* bis_received, efi_pxe_packet* discover, efi_pxe_packet* ack,
				      efi_pxe_packet* proxy, efi_pxe_packet* pxe_discover, efi_pxe_packet* pxe_reply,
				      efi_pxe_packet* bis_reply) {
	efi_pxe_mode* mode = &pxe_of(base)->mode;
	struct {
		efi_boolean* from;
		efi_boolean* to;
	} flags[] = {
		{ discover_valid, &mode->dhcp_discover_valid },	{ ack_received, &mode->dhcp_ack_received },
		{ proxy_received, &mode->proxy_offer_received },	{ pxe_discover_valid, &mode->pxe_discover_valid },
		{ pxe_reply_received, &mode->pxe_reply_received }, { bis_received, &mode->pxe_bis_reply_received },
	};
	// A null pointer leaves its flag as it is, so a caller can change one without knowing the
	// others. The packets below follow the same rule.
	for (auto& f : flags) {
		if (f.from)
			*f.to = *f.from;
	}
	struct {
		efi_pxe_packet* from;
		efi_pxe_packet* to;
	} packets[] = {
		{ discover, &mode->dhcp_discover }, { ack, &mode->dhcp_ack },		  { proxy, &mode->proxy_offer },
		{ pxe_discover, &mode->pxe_discover }, { pxe_reply, &mode->pxe_reply }, { bis_reply, &mode->pxe_bis_reply },
	};
	for (auto& p : packets) {
		if (p.from)
			memcpy(p.to, p.from, sizeof(efi_pxe_packet));
	}
	return EFI_SUCCESS;
}

efi_status efi_pxe_copy_packet(const efi_pxe_packet* packet, uint64_t* size, void* buffer) {
	if (!size)
		return EFI_INVALID_PARAMETER;
	// The room is saved before *size is overwritten, so the caller learns the needed 1472 bytes
	// even when the copy is refused.
	uint64_t have = *size;
	*size = sizeof(*packet);
	if (have < sizeof(*packet) || !buffer)
		return EFI_BUFFER_TOO_SMALL;
	memcpy(buffer, packet, sizeof(*packet));
	return EFI_SUCCESS;
}

efi_status EFIAPI efi_pxe_get_dhcp(efi_net_boot_info_protocol* info, uint64_t* size, void* buffer) {
	return efi_pxe_copy_packet(&pxe_of_info(info)->mode.dhcp_ack, size, buffer);
}

efi_status EFIAPI efi_pxe_get_pxebs(efi_net_boot_info_protocol* info, uint64_t* size, void* buffer) {
	return efi_pxe_copy_packet(&pxe_of_info(info)->mode.pxe_reply, size, buffer);
}

// The mode pointer stays null in the shared template; install points it at the mode inside each
// record.
constexpr efi_pxe_base_code_protocol base_template = {
	0x00010000,	    efi_pxe_start,	    efi_pxe_stop,	    efi_pxe_dhcp,
	efi_pxe_discover,   efi_pxe_mtftp,	    efi_pxe_udp_write,	    efi_pxe_udp_read,
	efi_pxe_set_ip_filter, efi_pxe_arp,	    efi_pxe_set_parameters, efi_pxe_set_station_ip,
	efi_pxe_set_packets, nullptr,
};
constexpr efi_net_boot_info_protocol info_template = { efi_pxe_get_dhcp, efi_pxe_get_pxebs };

// What a caller that kept an uninstalled instance meets.
efi_status EFIAPI null_start(efi_pxe_base_code_protocol*, efi_boolean) { return EFI_UNSUPPORTED; }
efi_status EFIAPI null_stop(efi_pxe_base_code_protocol*) { return EFI_UNSUPPORTED; }
efi_status EFIAPI null_dhcp(efi_pxe_base_code_protocol*, efi_boolean) { return EFI_UNSUPPORTED; }
efi_status EFIAPI null_mtftp(efi_pxe_base_code_protocol*, efi_pxe_tftp_opcode, void*, efi_boolean, uint64_t*,
			     uint64_t*, efi_ip_address*, const char*, void*, efi_boolean) {
	return EFI_UNSUPPORTED;
}
efi_status EFIAPI null_udp_write(efi_pxe_base_code_protocol*, uint16_t, efi_ip_address*, uint16_t*, efi_ip_address*,
				 efi_ip_address*, uint16_t*, uint64_t*, void*, uint64_t*, void*) {
	return EFI_UNSUPPORTED;
}
efi_status EFIAPI null_udp_read(efi_pxe_base_code_protocol*, uint16_t, efi_ip_address*, uint16_t*, efi_ip_address*,
				uint16_t*, uint64_t*, void*, uint64_t*, void*) {
	return EFI_UNSUPPORTED;
}
efi_status EFIAPI null_filter(efi_pxe_base_code_protocol*, efi_pxe_ip_filter*) { return EFI_UNSUPPORTED; }
efi_status EFIAPI null_parameters(efi_pxe_base_code_protocol*, efi_boolean*, efi_boolean*, uint8_t*, uint8_t*,
				  efi_boolean*) {
	return EFI_UNSUPPORTED;
}
efi_status EFIAPI null_station(efi_pxe_base_code_protocol*, efi_ip_address*, efi_ip_address*) {
	return EFI_UNSUPPORTED;
}
efi_status EFIAPI null_packets(efi_pxe_base_code_protocol*, efi_boolean*, efi_boolean*, efi_boolean*, efi_boolean*,
			       efi_boolean*, efi_boolean*, efi_pxe_packet*, efi_pxe_packet*, efi_pxe_packet*,
			       efi_pxe_packet*, efi_pxe_packet*, efi_pxe_packet*) {
	return EFI_UNSUPPORTED;
}
efi_status EFIAPI null_info(efi_net_boot_info_protocol*, uint64_t*, void*) { return EFI_UNSUPPORTED; }

// Discover and ARP keep their normal functions, which return EFI_UNSUPPORTED without touching a
// record.
constexpr efi_pxe_base_code_protocol null_base = {
	0x00010000,  null_start,     null_stop,	    null_dhcp,	     efi_pxe_discover, null_mtftp,
	null_udp_write, null_udp_read, null_filter, efi_pxe_arp, null_parameters,  null_station,
	null_packets, nullptr,
};
constexpr efi_net_boot_info_protocol null_info_template = { null_info, null_info };

} // namespace

int efi_pxe_install(efi_handle handle, net_device* netdev) {
	auto* pxe = static_cast<efi_pxe*>(malloc_zeroed(sizeof(efi_pxe)));
	if (!pxe)
		return ERR(ENOMEM);
	pxe->refcnt = REFCOUNT_INIT(efi_pxe_free);
	list_init(&pxe->list);
	pxe->netdev = netdev_get(netdev);
	pxe->handle = handle;
	pxe->base = base_template;
	// Follows the template copy, which would otherwise put the null pointer back.
	pxe->base.mode = &pxe->mode;
	pxe->info = info_template;
	interface_init(&pxe->tftp, &tftp_desc, &pxe->refcnt);
	interface_init(&pxe->udp, &udp_desc, &pxe->refcnt);
	list_init(&pxe->queue);
	process_init_stopped(&pxe->udp_close, &udp_close_desc, &pxe->refcnt);

	const setting* ip = setting_find_by_name("ip");
	uint8_t address[4];
	bool has_ipv4 = ip && settings_fetch_ipv4(netdev_settings_block(netdev), ip, address) >= 0;
	// IPv6 is chosen only when the device has no IPv4 address setting and the stack has IPv6.
	bool use_ipv6 = !has_ipv4 && efi_pxe_net(SA_FAMILY_IPV6);
	// The result is not checked: after a failure the record is still published, with started at 0,
	// and a caller can try start itself.
	efi_pxe_start_locked(pxe, use_ipv6);

	// The firmware call takes a pointer to the handle, so it works on a copy.
	efi_handle target = handle;
	efi_status status = efi_systab->boot_services->install_multiple_protocol_interfaces(
		&target, &EFI_PXE_BASE_CODE_PROTOCOL_GUID, &pxe->base, &EFI_NET_BOOT_INFO_PROTOCOL_GUID, &pxe->info,
		nullptr);
	if (efi_failed(status)) {
		// The record is not yet on the list, so dropping this reference is all the cleanup needed.
		ref_put(pxe);
		return EFIRC(status);
	}
	list_push_front(&pxe->list, &efi_pxes);
	return 0;
}

void efi_pxe_uninstall(efi_handle handle) {
	efi_pxe* pxe = nullptr;
	list_for_each_entry(p, &efi_pxes, efi_pxe, list) {
		if (p->handle == handle) {
			pxe = p;
			break;
		}
	}
	if (!pxe)
		return;
	// Runs before the protocols are withdrawn, so the transfers end and the socket's claim is
	// returned while the record is intact.
	efi_pxe_stop_locked(pxe);
	bool release = true;
	if (!efi_shutdown_in_progress) {
		efi_status status = efi_systab->boot_services->uninstall_multiple_protocol_interfaces(
			handle, &EFI_PXE_BASE_CODE_PROTOCOL_GUID, &pxe->base, &EFI_NET_BOOT_INFO_PROTOCOL_GUID,
			&pxe->info, nullptr);
		// When the firmware refuses, someone may still hold pointers into the record. Its
		// reference is then kept and the memory stays allocated.
		release = !efi_failed(status);
	}
	// A caller that kept the instances gets errors from now on.
	pxe->base = null_base;
	// The copied template has a null mode pointer, so a caller that still reads the mode needs it
	// set again.
	pxe->base.mode = &pxe->mode;
	pxe->mode.started = 0;
	pxe->info = null_info_template;
	list_del(&pxe->list);
	if (release)
		ref_put(pxe);
}

} // namespace nimb
