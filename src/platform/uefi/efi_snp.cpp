// The published network devices (see the header).  Every method that
// reaches the network stack runs inside our task-priority bracket; while
// the claim is held they answer NOT_READY (the UNDI: busy), except Start
// and ReceiveFilters.
#include "core/console.h"
#include "core/heap.h"
#include "core/init.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "net/byteorder.h"
#include "net/netdevice.h"
#include "net/vlan.h"
#include "platform/uefi/efi.h"
#include "platform/uefi/efi_handles.h"
#include "platform/uefi/efi_memory.h"
#include "platform/uefi/efi_path.h"
#include "platform/uefi/efi_snp.h"
#include "platform/uefi/efi_watchdog.h"
#include "shell/boot_policy.h"

namespace nimb {

// Publishes network devices to the firmware through Simple Network, a software UNDI, Component
// Name 2 and Load File. The probe builds one efi_snp_device per network device and installs its
// embedded protocol instances on a new handle; calls then find their way back from the instance,
// or from the interface number for UNDI. UNDI commands are translated into the same snp_ methods
// where one exists, so both interfaces share the receive queue, the transmit ring and the
// interrupt bits. The claim count is common to the published devices and closes these paths while
// our own code uses the network. Removal first cuts off new callers, then withdraws the protocols,
// and frees the memory only if the firmware gave up its pointers.
FILE_NUMBER(FILENO_efi_snp);

namespace {

constinit list_head efi_snp_devices = LIST_HEAD_INIT(efi_snp_devices);
// Nests: zero means the firmware may use the devices, and a larger count means our own code has
// them. It changes only in efi_snp_claim, which also refreshes the published states.
constinit int claim_count;
// Kept outside efi_snp_claim because the priority is raised in one call and restored in another.
constinit efi_tpl_state claim_tpl = {};

// Works only for the instance embedded in an efi_snp_device: it steps back from the member to the
// start of the structure. A caller's copy of the protocol would lead to unrelated memory.
efi_snp_device* snp_of(efi_simple_network_protocol* snp) {
	return reinterpret_cast<efi_snp_device*>(reinterpret_cast<char*>(snp) - offsetof(efi_snp_device, snp));
}

// The destructor restores the priority on each early return. Brackets nest, since each holds its
// own saved state: efi_snp_undi_issue has one open while the snp_ method it reaches takes another.
// Copying is deleted because a copy would leave the same state twice.
struct bracket {
	efi_tpl_state tpl;
	bracket() { efi_tpl_enter(&tpl); }
	~bracket() { efi_tpl_leave(&tpl); }
	bracket(const bracket&) = delete;
	bracket& operator=(const bracket&) = delete;
};

// Derives the published state from the started flag, the device and the claim, so it must be
// called after a change to one of them. An open, started device shows INITIALIZED, drops to
// STARTED while a claim is held, and returns to INITIALIZED when the claim ends.
void efi_snp_set_state(efi_snp_device* snpdev) {
	if (!snpdev->started)
		snpdev->mode.state = EFI_SIMPLE_NETWORK_STOPPED;
	else if (!(snpdev->netdev->state & NETDEV_OPEN) || claim_count)
		snpdev->mode.state = EFI_SIMPLE_NETWORK_STARTED;
	else
		snpdev->mode.state = EFI_SIMPLE_NETWORK_INITIALIZED;
}

// Forgets transmit completions not yet collected and frees the queued received frames. The safe
// form of the loop is needed because each buffer is unlinked and freed while the list is walked.
void efi_snp_flush(efi_snp_device* snpdev) {
	snpdev->tx_prod = snpdev->tx_cons = 0;
	list_for_each_entry_safe(iobuf, tmp, &snpdev->rx, io_buffer, list) {
		list_del(&iobuf->list);
		io_buffer_free(iobuf);
	}
}

// Moves frames from the device's own queue to the tail of ours, keeping their order. From then on
// this file owns them and must free them, in snp_receive or efi_snp_flush. Bit 0x01 stays set
// until snp_get_status reads it.
void efi_snp_poll(efi_snp_device* snpdev) {
	net_device* netdev = snpdev->netdev;
	net_device_poll(netdev);
	list_for_each_entry_safe(iobuf, tmp, &netdev->rx_queue, io_buffer, list) {
		list_del(&iobuf->list);
		list_push_back(&iobuf->list, &snpdev->rx);
		snpdev->interrupts |= 0x01;
		// The event is signalled for each frame, but not during shutdown, when boot services are
		// left alone.
		if (!efi_shutdown_in_progress)
			efi_systab->boot_services->signal_event(snpdev->snp.wait_for_packet);
	}
}

// ---- Simple Network ----

efi_status EFIAPI snp_start(efi_simple_network_protocol* snp) {
	// Needs no claim check: it sets a flag and touches no hardware, and efi_snp_set_state still
	// reports STARTED at most while a claim is held.
	bracket b;
	efi_snp_device* snpdev = snp_of(snp);
	snpdev->started = 1;
	efi_snp_set_state(snpdev);
	return EFI_SUCCESS;
}

efi_status EFIAPI snp_stop(efi_simple_network_protocol* snp) {
	bracket b;
	if (claim_count)
		return EFI_NOT_READY;
	efi_snp_device* snpdev = snp_of(snp);
	// Changes the flag and the published state only; closing the device is the work of
	// snp_shutdown.
	snpdev->started = 0;
	efi_snp_set_state(snpdev);
	return EFI_SUCCESS;
}

// The two extra buffer sizes are ignored. A failed open leaves the published state as it was and
// returns the translated error.
efi_status EFIAPI snp_initialize(efi_simple_network_protocol* snp, uint64_t, uint64_t) {
	bracket b;
	if (claim_count)
		return EFI_NOT_READY;
	efi_snp_device* snpdev = snp_of(snp);
	int rc = net_device_open(snpdev->netdev);
	if (rc == 0)
		efi_snp_set_state(snpdev);
	return efi_status_of(rc);
}

efi_status EFIAPI snp_reset(efi_simple_network_protocol* snp, efi_boolean) {
	bracket b;
	if (claim_count)
		return EFI_NOT_READY;
	efi_snp_device* snpdev = snp_of(snp);
	net_device_close(snpdev->netdev);
	// The state is refreshed between close and open, so that a failed reopen leaves the device
	// shown as no longer initialized. The flush also drops old frames and completions, which would
	// otherwise surface after the reset.
	efi_snp_set_state(snpdev);
	efi_snp_flush(snpdev);
	int rc = net_device_open(snpdev->netdev);
	if (rc == 0)
		efi_snp_set_state(snpdev);
	return efi_status_of(rc);
}

efi_status EFIAPI snp_shutdown(efi_simple_network_protocol* snp) {
	bracket b;
	if (claim_count)
		return EFI_NOT_READY;
	efi_snp_device* snpdev = snp_of(snp);
	net_device_close(snpdev->netdev);
	// The started flag survives, so a started device falls back to STARTED and not to STOPPED, and
	// can be initialized again without another Start.
	efi_snp_set_state(snpdev);
	efi_snp_flush(snpdev);
	return EFI_SUCCESS;
}

// None of the arguments is read: a filter change is accepted and has no effect on the device.
efi_status EFIAPI snp_receive_filters(efi_simple_network_protocol*, uint32_t, uint32_t, efi_boolean, uint64_t,
				      efi_mac_address*) {
	return EFI_SUCCESS;
}

efi_status EFIAPI snp_station_address(efi_simple_network_protocol* snp, efi_boolean reset, efi_mac_address* address) {
	bracket b;
	if (claim_count)
		return EFI_NOT_READY;
	efi_snp_device* snpdev = snp_of(snp);
	// A reset takes the permanent address and needs no argument, so a null address is refused only
	// without one.
	if (!reset && !address)
		return EFI_INVALID_PARAMETER;
	const uint8_t* from = reset ? snpdev->mode.permanent_address.addr : address->addr;
	// Cannot overrun either address: efi_snp_probe refuses link layers whose address is longer
	// than efi_mac_address.
	memcpy(snpdev->netdev->ll_addr, from, snpdev->netdev->ll_protocol->ll_addr_len);
	return EFI_SUCCESS;
}

// The layout is seen by callers, so order and size must not change: 26 counters of 8 bytes make
// the 208 asserted below.
struct efi_snp_statistics {
	uint64_t rx_total_frames, rx_good_frames, rx_undersize_frames, rx_oversize_frames, rx_dropped_frames;
	uint64_t rx_unicast_frames, rx_broadcast_frames, rx_multicast_frames, rx_crc_error_frames, rx_total_bytes;
	uint64_t tx_total_frames, tx_good_frames, tx_undersize_frames, tx_oversize_frames, tx_dropped_frames;
	uint64_t tx_unicast_frames, tx_broadcast_frames, tx_multicast_frames, tx_crc_error_frames, tx_total_bytes;
	uint64_t collisions, unsupported_protocol, rx_duplicated_frames, rx_decrypt_error_frames;
	uint64_t tx_error_frames, tx_retry_frames;
};
static_assert(sizeof(efi_snp_statistics) == 208);

efi_status EFIAPI snp_statistics(efi_simple_network_protocol* snp, efi_boolean reset, uint64_t* size,
				 efi_snp_statistics* table) {
	bracket b;
	if (claim_count)
		return EFI_NOT_READY;
	net_device* netdev = snp_of(snp)->netdev;
	// The table is skipped when either pointer is null, which lets a caller reset without reading.
	// Counters the network stack does not keep are reported as zero; 90 good and 10 bad frames
	// give a total of 100.
	if (size && table) {
		efi_snp_statistics stats = {};
		stats.rx_good_frames = netdev->rx_stats.good;
		stats.rx_dropped_frames = netdev->rx_stats.bad;
		stats.rx_total_frames = stats.rx_good_frames + stats.rx_dropped_frames;
		stats.tx_good_frames = netdev->tx_stats.good;
		stats.tx_dropped_frames = netdev->tx_stats.bad;
		stats.tx_total_frames = stats.tx_good_frames + stats.tx_dropped_frames;
		// Copies no more than the caller has room for: a size of 16 yields the first two counters,
		// and a size of 500 is cut to 208 and reported back so.
		if (*size > sizeof(stats))
			*size = sizeof(stats);
		memcpy(table, &stats, static_cast<size_t>(*size));
	}
	// Clearing comes after the copy, so one call can both read and reset. It clears the device's
	// own counters, not a private set.
	if (reset) {
		memset(&netdev->rx_stats, 0, sizeof(netdev->rx_stats));
		memset(&netdev->tx_stats, 0, sizeof(netdev->tx_stats));
	}
	return EFI_SUCCESS;
}

efi_status EFIAPI snp_mcast_ip_to_mac(efi_simple_network_protocol* snp, efi_boolean ipv6, efi_ip_address* ip,
				      efi_mac_address* mac) {
	bracket b;
	if (claim_count)
		return EFI_NOT_READY;
	if (!ip || !mac)
		return EFI_INVALID_PARAMETER;
	const link_layer_protocol* ll = snp_of(snp)->netdev->ll_protocol;
	// The hash is optional in a link layer. The number passed to it tells the address families
	// apart, as ip->v6 is handed over for both.
	if (!ll->mc_hash)
		return EFI_UNSUPPORTED;
	return efi_status_of(ll->mc_hash(ipv6 ? 2 : 1, ip->v6, mac->addr));
}

efi_status EFIAPI snp_nvdata(efi_simple_network_protocol*, efi_boolean, uint64_t, uint64_t, void*) {
	bracket b;
	return claim_count ? EFI_NOT_READY : EFI_UNSUPPORTED;
}

efi_status EFIAPI snp_get_status(efi_simple_network_protocol* snp, uint32_t* interrupts, void** tx_buffer) {
	bracket b;
	if (claim_count)
		return EFI_NOT_READY;
	efi_snp_device* snpdev = snp_of(snp);
	// Polling first lets a caller that never waits on the event still see frames that have just
	// arrived.
	efi_snp_poll(snpdev);
	if (interrupts)
		*interrupts = snpdev->interrupts;
	// The bits are handed out once: a second call reports only what happened since this one.
	snpdev->interrupts = 0;
	if (tx_buffer) {
		// Gives back one transmitted buffer per call, oldest first. With tx_prod 5 and tx_cons 4
		// this call returns slot 4 modulo the ring size, and the next one returns null.
		if (snpdev->tx_prod != snpdev->tx_cons)
			*tx_buffer = snpdev->tx[snpdev->tx_cons++ % EFI_SNP_TX_RING];
		else
			*tx_buffer = nullptr;
	}
	return EFI_SUCCESS;
}

efi_status EFIAPI snp_transmit(efi_simple_network_protocol* snp, uint64_t header_size, uint64_t length, void* data,
			       efi_mac_address* source, efi_mac_address* dest, uint16_t* protocol) {
	bracket b;
	if (claim_count)
		return EFI_NOT_READY;
	efi_snp_device* snpdev = snp_of(snp);
	net_device* netdev = snpdev->netdev;
	const link_layer_protocol* ll = netdev->ll_protocol;
	if (!data)
		return EFI_INVALID_PARAMETER;
	// A non-zero header size asks us to build the link-layer header in the room the caller left at
	// the front of the data. With zero the data already holds a complete frame and goes out as it
	// is.
	if (header_size) {
		if (header_size != ll->ll_header_len || length < header_size || !dest || !protocol)
			return EFI_INVALID_PARAMETER;
		if (!source)
			source = &snpdev->mode.current_address;
	}
	// Never a frame the device cannot carry.
	if (length > snpdev->mode.max_packet_size + ll->ll_header_len || length < ll->ll_header_len)
		return EFI_INVALID_PARAMETER;
	// Cannot wrap, as a length below the header length was refused just above. For Ethernet with
	// an MTU of 1500 the accepted lengths run from 14 to 1514.
	size_t payload = static_cast<size_t>(length) - ll->ll_header_len;
	io_buffer* iobuf = io_buffer_alloc(max<size_t>(payload, 128) + 64);
	if (!iobuf)
		return EFI_OUT_OF_RESOURCES;
	// Places the header so that the payload starts at offset 64. With a 14-byte header 50 bytes
	// are reserved; a 60-byte frame then has its 46 bytes of payload in a buffer of 128 + 64 =
	// 192.
	io_buffer_reserve(iobuf, 64 - ll->ll_header_len);
	memcpy(io_buffer_put(iobuf, static_cast<size_t>(length)), data, static_cast<size_t>(length));
	if (header_size) {
		// Steps over the blank header so that the push writes the real one into the same bytes.
		// The caller's protocol is in host order and the link layer takes network order, hence the
		// htons.
		io_buffer_pull(iobuf, ll->ll_header_len);
		int rc = ll->push(netdev, iobuf, dest->addr, source->addr, htons(*protocol));
		if (rc != 0) {
			// The buffer is still ours until it reaches net_device_transmit, so a failed push has
			// to free it here.
			io_buffer_free(iobuf);
			return efi_status_of(rc);
		}
	}
	// The buffer is given away here: this method neither frees it nor touches it again, even when
	// the transmit fails.
	int rc = net_device_transmit(netdev, iobuf);
	if (rc != 0)
		return efi_status_of(rc);
	if (snpdev->tx_prod - snpdev->tx_cons >= EFI_SNP_TX_RING)
		return EFI_OUT_OF_RESOURCES;
	// The frame was copied, so the ring holds the caller's pointer merely as a token for
	// snp_get_status to return. It is never read through.
	snpdev->tx[snpdev->tx_prod++ % EFI_SNP_TX_RING] = data;
	snpdev->interrupts |= 0x02;
	return EFI_SUCCESS;
}

efi_status EFIAPI snp_receive(efi_simple_network_protocol* snp, uint64_t* header_size, uint64_t* length, void* data,
			      efi_mac_address* source, efi_mac_address* dest, uint16_t* protocol) {
	bracket b;
	if (claim_count)
		return EFI_NOT_READY;
	// A null data pointer is accepted only with a length of zero, where the copy below moves
	// nothing.
	if (!length || (!data && *length))
		return EFI_INVALID_PARAMETER;
	efi_snp_device* snpdev = snp_of(snp);
	net_device* netdev = snpdev->netdev;
	efi_snp_poll(snpdev);
	if (list_empty(&snpdev->rx))
		return EFI_NOT_READY;
	auto* iobuf = list_first_entry(&snpdev->rx, io_buffer, list);
	list_del(&iobuf->list);
	// Measured before the pull strips the header, so the length reported to the caller covers the
	// whole frame.
	size_t frame = io_buffer_length(iobuf);
	size_t n = static_cast<size_t>(min<uint64_t>(frame, *length));
	// The copy must precede the pull, because the caller gets the frame with its link-layer header
	// still in front.
	memcpy(data, iobuf->data, n);
	*length = frame;
	const void* ll_dest;
	const void* ll_source;
	uint16_t net_proto;
	unsigned int flags;
	int rc = netdev->ll_protocol->pull(netdev, iobuf, &ll_dest, &ll_source, &net_proto, &flags);
	efi_status status = EFI_SUCCESS;
	if (rc != 0) {
		status = efi_status_of(rc);
	} else {
		size_t alen = netdev->ll_protocol->ll_addr_len;
		if (header_size)
			*header_size = netdev->ll_protocol->ll_header_len;
		if (source)
			memcpy(source->addr, ll_source, alen);
		if (dest)
			memcpy(dest->addr, ll_dest, alen);
		if (protocol)
			*protocol = ntohs(net_proto);
		if (frame > n)
			status = EFI_BUFFER_TOO_SMALL;
	}
	// Freed last, since the address pointers set by the pull may lie inside the frame and are
	// copied out above.
	io_buffer_free(iobuf);
	return status;
}

// The firmware runs this when somebody checks or waits on the event. It polls, and efi_snp_poll
// signals the event if a frame came in. A closed or claimed device is left alone, so the event
// simply stays unsignalled.
void EFIAPI snp_wait_for_packet(efi_event, void* context) {
	auto* snpdev = static_cast<efi_snp_device*>(context);
	if (!(snpdev->netdev->state & NETDEV_OPEN) || claim_count)
		return;
	bracket b;
	efi_snp_poll(snpdev);
}

using snp_method = void*;

// ---- the software UNDI ----

enum : uint16_t {
	UNDI_STATUS_SUCCESS = 0x00,
	UNDI_STATUS_INVALID_CDB = 0x01,
	UNDI_STATUS_BUSY = 0x03,
	UNDI_STATUS_NOT_STARTED = 0x0a,
	UNDI_STATUS_UNSUPPORTED = 0x0c,
	UNDI_STATUS_BUFFER_FULL = 0x0d,
	UNDI_STATUS_INVALID_PARAMETER = 0x0e,
	UNDI_STATUS_NO_DATA = 0x13,
	UNDI_FLAGS_COMMAND_FAILED = 0x8000,
	UNDI_FLAGS_COMMAND_COMPLETE = 0xc000,
};

// Translates a failed method's status for the command block. Statuses without a counterpart here
// end up as INVALID_CDB.
uint16_t undi_status_code(efi_status status) {
	if (status == EFI_INVALID_PARAMETER)
		return UNDI_STATUS_INVALID_PARAMETER;
	if (status == EFI_UNSUPPORTED)
		return UNDI_STATUS_UNSUPPORTED;
	// A claim is answered with BUSY before a command runs, so NOT_READY here means nothing to
	// deliver, as when snp_receive finds its queue empty.
	if (status == EFI_NOT_READY)
		return UNDI_STATUS_NO_DATA;
	if (status == EFI_OUT_OF_RESOURCES)
		return UNDI_STATUS_BUFFER_FULL;
	if (status == EFI_PROTOCOL_ERROR)
		return UNDI_STATUS_NOT_STARTED;
	return UNDI_STATUS_INVALID_CDB;
}

// The CPB and DB sizes a command needs: 0 for none read or written.
struct undi_sizes {
	uint16_t cpb;
	uint16_t db;
};

// Has to agree with the offsets used in undi_command, which does no bounds checks of its own. Op
// code 15 reads two bytes at 76 of an 80-byte block, or four at 84 of a 92-byte one. A command
// that gains a field beyond these sizes needs its entry raised here as well.
undi_sizes undi_required(const efi_undi_cdb* cdb) {
	switch (cdb->op_code) {
	case 3: return { 0, 47 };
	// The station address is an optional input: without a CPB the command just reads the addresses
	// back, or resets them if the flag asks for it.
	case 10: return { static_cast<uint16_t>(cdb->cpb_addr ? 32 : 0), 96 };
	case 14: return { 0, 264 };
	case 15: return { static_cast<uint16_t>(cdb->op_flags & 1 ? 92 : 80), 0 };
	case 16: return { 16, 0 };
	case 17: return { 16, 80 };
	default: return { 0, 0 };
	}
}

// Fields in these packed blocks can be misaligned, such as an eight-byte address at offset 76, so
// values are copied bytewise and not read through a cast pointer.
template <class T> T undi_get(uint64_t address, size_t offset) {
	T value;
	memcpy(&value, reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address)) + offset, sizeof(T));
	return value;
}
template <class T> void undi_put(uint64_t address, size_t offset, T value) {
	memcpy(reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)) + offset, &value, sizeof(T));
}
uint8_t* undi_bytes(uint64_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

// Runs one command whose blocks efi_snp_undi_issue has already checked for presence and size.
// Flags are ORed into stat_flags, which enters with the completion bits set. A returned error
// makes the caller replace those bits and fill in the status code.
efi_status undi_command(efi_snp_device* snpdev, efi_undi_cdb* cdb) {
	efi_simple_network_protocol* snp = &snpdev->snp;
	net_device* netdev = snpdev->netdev;
	const link_layer_protocol* ll = netdev->ll_protocol;
	switch (cdb->op_code) {
	case 0:
		if (snpdev->started)
			cdb->stat_flags |= 1;
		if (snpdev->mode.state == EFI_SIMPLE_NETWORK_INITIALIZED)
			cdb->stat_flags |= 2;
		return EFI_SUCCESS;
	case 1: return snp_start(snp);
	case 2: return snp_stop(snp);
	case 3: {
		memset(undi_bytes(cdb->db_addr), 0, 47);
		undi_put<uint32_t>(cdb->db_addr, 4, static_cast<uint32_t>(netdev->max_pkt_len - ll->ll_header_len));
		undi_put<uint16_t>(cdb->db_addr, 30, ll->ll_header_len);
		undi_put<uint16_t>(cdb->db_addr, 32, ll->ll_addr_len);
		undi_put<uint8_t>(cdb->db_addr, 44, snpdev->mode.if_type);
		cdb->stat_flags |= 0x3;
		return EFI_SUCCESS;
	}
	case 5: {
		efi_status status = snp_initialize(snp, 0, 0);
		// A missing link is reported as a flag on a successful command, not as a failure: the
		// device is open all the same.
		if (status == EFI_SUCCESS && !netdev_link_ok(netdev))
			cdb->stat_flags |= 0x1;
		return status;
	}
	case 6: return snp_reset(snp, 0);
	case 7: return snp_shutdown(snp);
	// Assigns rather than ORs, so the value has to repeat the completion bits: 0xc000 with 0x1b
	// below them.
	case 9: cdb->stat_flags = 0xc01b; return EFI_SUCCESS;
	case 10: {
		// Changes the address first, then falls through to the read-back, so the reply shows the
		// address now in effect. The three addresses take 32-byte slots, which make up the 96
		// bytes of the DB.
		if (cdb->cpb_addr || (cdb->op_flags & 1)) {
			efi_mac_address address = {};
			if (cdb->cpb_addr)
				memcpy(address.addr, undi_bytes(cdb->cpb_addr), 32);
			efi_status status = snp_station_address(snp, cdb->op_flags & 1, &address);
			if (status != EFI_SUCCESS)
				return status;
		}
		uint8_t* db = undi_bytes(cdb->db_addr);
		memset(db, 0, 96);
		memcpy(db, netdev->ll_addr, ll->ll_addr_len);
		memcpy(db + 32, netdev->ll_broadcast, ll->ll_addr_len);
		memcpy(db + 64, snpdev->mode.permanent_address.addr, ll->ll_addr_len);
		return EFI_SUCCESS;
	}
	case 14: {
		uint32_t interrupts = 0;
		void* done = nullptr;
		// This polls and also consumes the interrupt bits and one completed buffer, so what it
		// returns must reach the caller in this same reply.
		efi_status status = snp_get_status(snp, &interrupts, &done);
		if (status != EFI_SUCCESS)
			return status;
		memset(undi_bytes(cdb->db_addr), 0, 264);
		if (interrupts & 0x01)
			cdb->stat_flags |= 0x1;
		if (interrupts & 0x02)
			cdb->stat_flags |= 0x2;
		if (done) {
			undi_put<uint64_t>(cdb->db_addr, 8, reinterpret_cast<uintptr_t>(done));
		} else {
			cdb->stat_flags |= 0x20;
			if (snpdev->tx_prod == snpdev->tx_cons)
				cdb->stat_flags |= 0x10;
		}
		// The poll above may have queued frames; the length of the oldest is given, the one the
		// next receive command will take. Zero from the memset means none is waiting.
		if (!list_empty(&snpdev->rx))
			undi_put<uint32_t>(cdb->db_addr, 0,
					   static_cast<uint32_t>(io_buffer_length(
						   list_first_entry(&snpdev->rx, io_buffer, list))));
		if (!netdev_link_ok(netdev))
			cdb->stat_flags |= 0x40;
		return EFI_SUCCESS;
	}
	case 15: {
		// The header area: the CPB's media header, or the first fragment.
		// Both CPBs are packed: the fragmented one has the protocol at 68
		// and its first fragment's address at 76, length at 84.
		uint64_t header = cdb->op_flags & 1 ? undi_get<uint64_t>(cdb->cpb_addr, 76)
						    : undi_get<uint64_t>(cdb->cpb_addr, 64);
		uint32_t room = cdb->op_flags & 1 ? undi_get<uint32_t>(cdb->cpb_addr, 84) : ll->ll_header_len;
		uint16_t protocol = undi_get<uint16_t>(cdb->cpb_addr, cdb->op_flags & 1 ? 68 : 76);
		if (!header || room < ll->ll_header_len)
			return EFI_INVALID_PARAMETER;
		// A buffer that ends where the header does: the push fills it.
		io_buffer scratch = {};
		// The buffer describes the caller's memory, with no space behind the header. For a 14-byte
		// header, data starts at offset 14 and the push moves it back to 0. It lives on the stack
		// and owns nothing, so it is not freed.
		scratch.head = undi_bytes(header);
		scratch.data = scratch.tail = undi_bytes(header) + ll->ll_header_len;
		scratch.end = scratch.tail;
		int rc = ll->push(netdev, &scratch, undi_bytes(cdb->cpb_addr) + 32, undi_bytes(cdb->cpb_addr),
				  htons(protocol));
		return efi_status_of(rc);
	}
	case 16:
		// The header size of zero says that the frame is complete; op code 15 can have built its
		// header beforehand. The addresses and protocol are then not looked at and may be null.
		return snp_transmit(snp, 0, undi_get<uint32_t>(cdb->cpb_addr, 8),
				    undi_bytes(undi_get<uint64_t>(cdb->cpb_addr, 0)), nullptr, nullptr, nullptr);
	case 17: {
		uint64_t header = 0, length = undi_get<uint32_t>(cdb->cpb_addr, 8);
		efi_mac_address src = {}, dest = {};
		uint16_t protocol = 0;
		efi_status status = snp_receive(snp, &header, &length, undi_bytes(undi_get<uint64_t>(cdb->cpb_addr, 0)),
						&src, &dest, &protocol);
		if (status != EFI_SUCCESS)
			return status;
		uint8_t* db = undi_bytes(cdb->db_addr);
		// Written only after a successful receive, so an empty queue leaves the caller's DB as it
		// was. The DB gets the whole frame length at 64 and the header length at 70.
		memset(db, 0, 80);
		memcpy(db, src.addr, 32);
		memcpy(db + 32, dest.addr, 32);
		undi_put<uint32_t>(cdb->db_addr, 64, static_cast<uint32_t>(length));
		undi_put<uint16_t>(cdb->db_addr, 68, protocol);
		undi_put<uint16_t>(cdb->db_addr, 70, static_cast<uint16_t>(header));
		undi_put<uint8_t>(cdb->db_addr, 72, 4);
		return EFI_SUCCESS;
	}
	default:
		return EFI_UNSUPPORTED;
	}
}

// ---- Component Name 2 and Load File ----

efi_snp_device* snp_of_name(efi_component_name2_protocol* name2) {
	return reinterpret_cast<efi_snp_device*>(reinterpret_cast<char*>(name2) - offsetof(efi_snp_device, name2));
}

efi_status EFIAPI snp_driver_name(efi_component_name2_protocol* self, const char*, const char16_t** name) {
	*name = snp_of_name(self)->driver_name;
	return EFI_SUCCESS;
}

efi_status EFIAPI snp_controller_name(efi_component_name2_protocol* self, efi_handle, efi_handle, const char*,
				      const char16_t** name) {
	*name = snp_of_name(self)->controller_name;
	return EFI_SUCCESS;
}

efi_status EFIAPI snp_load_file(efi_load_file_protocol* self, efi_device_path_protocol*, efi_boolean boot_policy,
				uint64_t*, void*) {
	// Only a boot-manager request is served; a request for a particular file is refused before
	// anything is claimed.
	if (!boot_policy)
		return EFI_UNSUPPORTED;
	auto* snpdev =
		reinterpret_cast<efi_snp_device*>(reinterpret_cast<char*>(self) - offsetof(efi_snp_device, load_file));
	// Held for the whole boot attempt, so that firmware drivers bound to these devices get
	// NOT_READY instead of taking frames meant for our stack. The watchdog timer and the claim are
	// both undone on success and on failure alike.
	efi_snp_claim(+1);
	retry_timer_start_fixed(&efi_watchdog_timer, 0);
	int rc = boot_policy_run(snpdev->netdev);
	if (rc == 0)
		console_apply_config(nullptr);
	retry_timer_stop(&efi_watchdog_timer);
	efi_snp_claim(-1);
	return efi_status_of(rc);
}

// ---- null instances for callers that kept an uninstalled one ----

efi_status EFIAPI null_snp0(efi_simple_network_protocol*) { return EFI_UNSUPPORTED; }
efi_status EFIAPI null_snp_init(efi_simple_network_protocol*, uint64_t, uint64_t) { return EFI_UNSUPPORTED; }
efi_status EFIAPI null_snp_bool(efi_simple_network_protocol*, efi_boolean) { return EFI_UNSUPPORTED; }
efi_status EFIAPI null_snp_filters(efi_simple_network_protocol*, uint32_t, uint32_t, efi_boolean, uint64_t,
				   efi_mac_address*) {
	return EFI_UNSUPPORTED;
}
efi_status EFIAPI null_snp_station(efi_simple_network_protocol*, efi_boolean, efi_mac_address*) {
	return EFI_UNSUPPORTED;
}
efi_status EFIAPI null_snp_stats(efi_simple_network_protocol*, efi_boolean, uint64_t*, efi_snp_statistics*) {
	return EFI_UNSUPPORTED;
}
efi_status EFIAPI null_snp_mcast(efi_simple_network_protocol*, efi_boolean, efi_ip_address*, efi_mac_address*) {
	return EFI_UNSUPPORTED;
}
efi_status EFIAPI null_snp_nvdata(efi_simple_network_protocol*, efi_boolean, uint64_t, uint64_t, void*) {
	return EFI_UNSUPPORTED;
}
efi_status EFIAPI null_snp_status(efi_simple_network_protocol*, uint32_t*, void**) { return EFI_UNSUPPORTED; }
efi_status EFIAPI null_snp_tx(efi_simple_network_protocol*, uint64_t, uint64_t, void*, efi_mac_address*,
			      efi_mac_address*, uint16_t*) {
	return EFI_UNSUPPORTED;
}
efi_status EFIAPI null_snp_rx(efi_simple_network_protocol*, uint64_t*, uint64_t*, void*, efi_mac_address*,
			      efi_mac_address*, uint16_t*) {
	return EFI_UNSUPPORTED;
}
efi_status EFIAPI null_name(efi_component_name2_protocol*, const char*, const char16_t**) { return EFI_UNSUPPORTED; }
efi_status EFIAPI null_controller_name(efi_component_name2_protocol*, efi_handle, efi_handle, const char*,
				       const char16_t**) {
	return EFI_UNSUPPORTED;
}
efi_status EFIAPI null_load_file(efi_load_file_protocol*, efi_device_path_protocol*, efi_boolean, uint64_t*, void*) {
	return EFI_UNSUPPORTED;
}
// The command block is still answered with a failure, so a caller that kept the old entry point
// sees its command refused and does not wait for a completion.
void EFIAPI null_undi_issue(uint64_t address) {
	auto* cdb = reinterpret_cast<efi_undi_cdb*>(static_cast<uintptr_t>(address));
	if (!cdb)
		return;
	cdb->stat_code = UNDI_STATUS_UNSUPPORTED;
	cdb->stat_flags = UNDI_FLAGS_COMMAND_FAILED;
}

constinit efi_undi null_undi = { 0x45585021, 32, 0, 2, 0, 3, 1, 0, 0, 0, 0, { 0, 0, 0 }, 1, 0 };

// Fills in the methods and the revision only; the mode pointer and the event are left alone.
// Switching a live instance to the null set therefore keeps those pointers as they were for a
// caller that still holds it. A new method needs an entry in both sets.
void efi_snp_fill_snp(efi_simple_network_protocol* snp, bool null) {
	snp->revision = 0x10000;
	snp->start = null ? null_snp0 : snp_start;
	snp->stop = null ? null_snp0 : snp_stop;
	snp->initialize = null ? null_snp_init : snp_initialize;
	snp->reset = null ? null_snp_bool : snp_reset;
	snp->shutdown = null ? null_snp0 : snp_shutdown;
	snp->receive_filters = null ? null_snp_filters : snp_receive_filters;
	snp->station_address = null ? null_snp_station : snp_station_address;
	snp->statistics = reinterpret_cast<void*>(null ? null_snp_stats : snp_statistics);
	snp->mcast_ip_to_mac = reinterpret_cast<void*>(null ? null_snp_mcast : snp_mcast_ip_to_mac);
	snp->nv_data = reinterpret_cast<void*>(null ? null_snp_nvdata : snp_nvdata);
	snp->get_status = null ? null_snp_status : snp_get_status;
	snp->transmit = null ? null_snp_tx : snp_transmit;
	snp->receive = null ? null_snp_rx : snp_receive;
}

// Redirects the instances inside a device that is going away. The structure stays readable, but
// its methods no longer reach the network device, which matters when the firmware refuses to let
// go of it.
void efi_snp_nullify(efi_snp_device* snpdev) {
	efi_snp_fill_snp(&snpdev->snp, true);
	snpdev->mode.state = EFI_SIMPLE_NETWORK_STOPPED;
	// Set at run time because a function address cast to an integer is not a constant expression,
	// which constinit requires.
	null_undi.entry_point = reinterpret_cast<uintptr_t>(null_undi_issue);
	snpdev->nii.id = reinterpret_cast<uintptr_t>(&null_undi);
	snpdev->name2.get_driver_name = null_name;
	snpdev->name2.get_controller_name = null_controller_name;
	snpdev->name2.supported_languages = "";
	snpdev->load_file.load_file = null_load_file;
}

// Makes the bytes of the structure add up to zero modulo 256: a sum of 0x3a gives a fudge of 0xc6.
// The old fudge is cleared first so that it does not count. Call it again after changing a field.
void efi_snp_undi_checksum() {
	efi_snp_undi.fudge = 0;
	uint8_t sum = 0;
	const auto* bytes = reinterpret_cast<const uint8_t*>(&efi_snp_undi);
	for (size_t i = 0; i < sizeof(efi_snp_undi); i++)
		sum = static_cast<uint8_t>(sum + bytes[i]);
	efi_snp_undi.fudge = static_cast<uint8_t>(0 - sum);
}

efi_status efi_snp_install(efi_snp_device* snpdev) {
	// A null handle asks the firmware to create a new one. The same nii instance is installed
	// under both identifier GUIDs, and the call installs either the full set or nothing.
	efi_handle handle = nullptr;
	efi_status status = efi_systab->boot_services->install_multiple_protocol_interfaces(
		&handle, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &snpdev->snp, &EFI_DEVICE_PATH_PROTOCOL_GUID, snpdev->path,
		&EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID, &snpdev->nii,
		&EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_31_GUID, &snpdev->nii, &EFI_COMPONENT_NAME2_PROTOCOL_GUID,
		&snpdev->name2, &EFI_LOAD_FILE_PROTOCOL_GUID, &snpdev->load_file, nullptr);
	if (!efi_failed(status))
		snpdev->handle = handle;
	return status;
}

// The pairs must match those in efi_snp_install, pointer for pointer. If one of them cannot be
// removed, the firmware puts the others back and returns an error, so the memory must then stay.
efi_status efi_snp_uninstall(efi_snp_device* snpdev) {
	return efi_systab->boot_services->uninstall_multiple_protocol_interfaces(
		snpdev->handle, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &snpdev->snp, &EFI_DEVICE_PATH_PROTOCOL_GUID,
		snpdev->path, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID, &snpdev->nii,
		&EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_31_GUID, &snpdev->nii, &EFI_COMPONENT_NAME2_PROTOCOL_GUID,
		&snpdev->name2, &EFI_LOAD_FILE_PROTOCOL_GUID, &snpdev->load_file, nullptr);
}

// Undoes the two exclusive opens made by efi_snp_probe. It has to come before the uninstall, which
// would otherwise meet our own opens.
void efi_snp_close_nii(efi_snp_device* snpdev) {
	efi_boot_services* bs = efi_systab->boot_services;
	bs->close_protocol(snpdev->handle, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID, efi_image_handle,
			   snpdev->handle);
	bs->close_protocol(snpdev->handle, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_31_GUID, efi_image_handle,
			   snpdev->handle);
}

} // namespace

// Returns null for a device that was never published, which is normal: efi_snp_probe passes over
// devices without an EFI ancestor.
efi_snp_device* efi_snp_find(net_device* netdev) {
	list_for_each_entry(snpdev, &efi_snp_devices, efi_snp_device, list) {
		if (snpdev->netdev == netdev)
			return snpdev;
	}
	return nullptr;
}

// One structure serves all published devices, told apart by interface number. The entry point, the
// interface count and the checksum are filled in by efi_snp_probe.
constinit efi_undi efi_snp_undi = {
	0x45585021, // "!PXE"
	32, 0, 2, 0, 3, 1, 0, 0, 0x400001e6, 0, { 0, 0, 0 }, 1,
	'N' | 'i' << 8 | 'm' << 16 | static_cast<uint32_t>('b') << 24,
};

void EFIAPI efi_snp_undi_issue(uint64_t address) {
	auto* cdb = reinterpret_cast<efi_undi_cdb*>(static_cast<uintptr_t>(address));
	if (!cdb)
		return;
	bracket b;
	efi_snp_device* snpdev = nullptr;
	list_for_each_entry(candidate, &efi_snp_devices, efi_snp_device, list) {
		// Device indexes start at one and interface numbers at zero: index 3 answers to if_num 2,
		// the number the probe put into the device's nii.
		if (candidate->netdev->index - 1 == cdb->if_num) {
			snpdev = candidate;
			break;
		}
	}
	if (!snpdev) {
		cdb->stat_code = UNDI_STATUS_INVALID_CDB;
		cdb->stat_flags = UNDI_FLAGS_COMMAND_FAILED;
		return;
	}
	if (claim_count) {
		cdb->stat_code = UNDI_STATUS_BUSY;
		cdb->stat_flags = UNDI_FLAGS_COMMAND_FAILED;
		return;
	}
	// What the command reads and writes must be there, and large enough.
	undi_sizes need = undi_required(cdb);
	if ((need.cpb && (!cdb->cpb_addr || cdb->cpb_size < need.cpb)) ||
	    (need.db && (!cdb->db_addr || cdb->db_size < need.db))) {
		cdb->stat_code = UNDI_STATUS_INVALID_CDB;
		cdb->stat_flags = UNDI_FLAGS_COMMAND_FAILED;
		return;
	}
	// Success is written before the command runs, because the command adds its own flags to it.
	cdb->stat_code = UNDI_STATUS_SUCCESS;
	cdb->stat_flags = UNDI_FLAGS_COMMAND_COMPLETE;
	efi_status status = undi_command(snpdev, cdb);
	if (status != EFI_SUCCESS) {
		// Swaps the two top bits and keeps the rest: 0xc001 becomes 0x8001.
		cdb->stat_flags = static_cast<uint16_t>((cdb->stat_flags & 0x3fff) | UNDI_FLAGS_COMMAND_FAILED);
		cdb->stat_code = undi_status_code(status);
	}
}

// Calls must be paired, +1 with a later -1. The priority is raised before the count leaves zero
// and restored after it has returned there and the states are refreshed, so no firmware callback
// held off by it sees a half-made change. Inner claims only move the count.
void efi_snp_claim(int delta) {
	if (claim_count == 0)
		efi_tpl_enter(&claim_tpl);
	claim_count += delta;
	list_for_each_entry(snpdev, &efi_snp_devices, efi_snp_device, list) efi_snp_set_state(snpdev);
	if (claim_count == 0)
		efi_tpl_leave(&claim_tpl);
}

int efi_snp_claimed() { return claim_count; }

namespace {

// Calls fn(agent) for every firmware driver holding the device's Simple
// Network by driver.
template <class Fn> void for_each_snp_binder(efi_snp_device* snpdev, Fn fn) {
	// Our own image is skipped. The array is a snapshot allocated by the firmware and is freed
	// here, so the callback must not keep a pointer into it; on a failed query the callback is not
	// called.
	efi_boot_services* bs = efi_systab->boot_services;
	efi_open_protocol_information_entry* opens = nullptr;
	uint64_t count = 0;
	if (efi_failed(bs->open_protocol_information(snpdev->handle, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &opens,
						     &count)))
		return;
	for (uint64_t i = 0; i < count; i++) {
		if ((opens[i].attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && opens[i].agent_handle != efi_image_handle)
			fn(opens[i].agent_handle);
	}
	bs->free_pool(opens);
}

} // namespace

// Takes the picture that efi_snp_image_returned compares against, so it must run before the image
// does. The count is cleared each time; at most EFI_SNP_BOUND_MAX agents are recorded.
void efi_snp_image_starting() {
	list_for_each_entry(snpdev, &efi_snp_devices, efi_snp_device, list) {
		snpdev->open_before_image = netdev_is_open(snpdev->netdev);
		snpdev->bound_before_count = 0;
		for_each_snp_binder(snpdev, [snpdev](efi_handle agent) {
			if (snpdev->bound_before_count < EFI_SNP_BOUND_MAX)
				snpdev->bound_before_image[snpdev->bound_before_count++] = agent;
		});
	}
}

void efi_snp_image_returned(bool resident) {
	list_for_each_entry(snpdev, &efi_snp_devices, efi_snp_device, list) {
		// A firmware network stack bound while the image ran (a chained
		// instance of ours reconnects every controller as it leaves)
		// would go on polling the device beside us, or shut it down.
		if (!resident) {
			efi_handle late[EFI_SNP_BOUND_MAX];
			size_t n_late = 0;
			// Late drivers are gathered first and disconnected afterwards, so none is taken away
			// while the walk is going on. The return inside the lambda skips one agent, not the
			// whole function.
			for_each_snp_binder(snpdev, [&](efi_handle agent) {
				for (uint32_t i = 0; i < snpdev->bound_before_count; i++) {
					if (snpdev->bound_before_image[i] == agent)
						return;
				}
				if (n_late < EFI_SNP_BOUND_MAX)
					late[n_late++] = agent;
			});
			for (size_t i = 0; i < n_late; i++)
				efi_systab->boot_services->disconnect_controller(snpdev->handle, late[i], nullptr);
		}
		// The image may have shut the device down through the published
		// protocols; the system finds it as it left it.
		if (snpdev->open_before_image && !netdev_is_open(snpdev->netdev))
			net_device_open(snpdev->netdev);
	}
}

// Null both when no device is open and when the last opened one is not published.
efi_snp_device* efi_snp_last_opened() {
	net_device* netdev = net_device_last_opened();
	return netdev ? efi_snp_find(netdev) : nullptr;
}

efi_snp_device* efi_snp_find_by_handle(efi_handle handle) {
	list_for_each_entry(snpdev, &efi_snp_devices, efi_snp_device, list) {
		if (snpdev->handle == handle)
			return snpdev;
	}
	return nullptr;
}

bool efi_snp_is_published(efi_handle handle) { return efi_snp_find_by_handle(handle) != nullptr; }

int efi_snp_probe(net_device* netdev) {
	efi_boot_services* bs = efi_systab->boot_services;
	// A device that does not hang off an EFI device is not published, and that counts as success.
	efi_device* efidev = efi_device_find_ancestor(netdev->dev);
	if (!efidev)
		return 0;
	const link_layer_protocol* ll = netdev->ll_protocol;
	if (ll->ll_addr_len > sizeof(efi_mac_address))
		return ERR(ENOTSUP);
	auto* snpdev = static_cast<efi_snp_device*>(malloc_zeroed(sizeof(efi_snp_device)));
	if (!snpdev)
		return ERR(ENOMEM);
	list_init(&snpdev->list);
	list_init(&snpdev->rx);
	// This reference keeps the network device alive for as long as the firmware can call in; it is
	// dropped on the error path or in efi_snp_remove.
	snpdev->netdev = netdev_get(netdev);
	snpdev->efidev = efidev;

	efi_snp_fill_snp(&snpdev->snp, false);
	snpdev->snp.mode = &snpdev->mode;
	efi_simple_network_mode* mode = &snpdev->mode;
	mode->hw_address_size = ll->ll_addr_len;
	mode->media_header_size = ll->ll_header_len;
	mode->max_packet_size = static_cast<uint32_t>(netdev->mtu);
	mode->receive_filter_mask = 0x07;
	memcpy(mode->current_address.addr, netdev->ll_addr, ll->ll_addr_len);
	memcpy(mode->broadcast_address.addr, netdev->ll_broadcast, ll->ll_addr_len);
	if (ll->init_addr)
		ll->init_addr(netdev->hw_addr, mode->permanent_address.addr);
	// The type is held in network order and the published field has one byte: Ethernet's 1 comes
	// out as 1.
	mode->if_type = static_cast<uint8_t>(ntohs(ll->ll_proto));
	mode->mac_address_changeable = 1;
	mode->multiple_tx_supported = 0;
	mode->media_present_supported = 1;
	mode->media_present = netdev_link_ok(netdev);
	efi_snp_set_state(snpdev);

	int rc;
	// A wait event runs its notify function when it is checked or waited on. It is created before
	// the install so that the published instance never shows an empty event.
	efi_status status = bs->create_event(EVT_NOTIFY_WAIT, TPL_NOTIFY, snp_wait_for_packet, snpdev,
					     &snpdev->snp.wait_for_packet);
	if (efi_failed(status)) {
		rc = EFIRC(status);
		goto err_event;
	}

	snpdev->nii.revision = 0x20000;
	snpdev->nii.id = reinterpret_cast<uintptr_t>(&efi_snp_undi);
	memcpy(snpdev->nii.string_id, "UNDI", 4);
	snpdev->nii.type = 1;
	snpdev->nii.major_ver = 3;
	snpdev->nii.minor_ver = 1;
	snpdev->nii.ipv6_supported = 1;
	snpdev->nii.if_num = static_cast<uint16_t>(netdev->index - 1);

	efi_wide_snprintf(snpdev->name, NIMB_ARRAY_SIZE(snpdev->name), "%s", netdev->name);
	efi_wide_snprintf(snpdev->driver_name, NIMB_ARRAY_SIZE(snpdev->driver_name), "%s %s", product_name,
			  netdev->dev ? netdev->dev->driver_name : "");
	efi_wide_snprintf(snpdev->controller_name, NIMB_ARRAY_SIZE(snpdev->controller_name), "%s %s (%s, %s)",
			  product_name, netdev->dev ? netdev->dev->driver_name : "", netdev->name,
			  ll->ntoa(netdev->ll_addr));
	snpdev->name2.get_driver_name = snp_driver_name;
	snpdev->name2.get_controller_name = snp_controller_name;
	snpdev->name2.supported_languages = "en";
	snpdev->load_file.load_file = snp_load_file;

	// The path is one of the installed protocols, so it must exist before the install. It belongs
	// to snpdev and is freed only once uninstalled.
	rc = efi_devpath_build_netdev(efidev->path, netdev->ll_addr, ll->ll_addr_len, mode->if_type,
				      static_cast<uint16_t>(vlan_device_tag(netdev)), &snpdev->path);
	if (rc != 0)
		goto err_path;

	status = efi_snp_install(snpdev);
	if (efi_failed(status)) {
		rc = EFIRC(status);
		goto err_install;
	}
	{
		// The enclosing braces end this variable's scope before the error labels, as C++ forbids a
		// goto past an initialisation into its scope. Opening both identifiers exclusively by
		// driver keeps other drivers from binding to our UNDI and stacking a second Simple Network
		// on it.
		void* interface = nullptr;
		status = bs->open_protocol(snpdev->handle, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID, &interface,
					   efi_image_handle, snpdev->handle,
					   EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
		if (efi_failed(status)) {
			rc = EFIRC(status);
			goto err_open_nii;
		}
		status = bs->open_protocol(snpdev->handle, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_31_GUID,
					   &interface, efi_image_handle, snpdev->handle,
					   EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
		if (efi_failed(status)) {
			rc = EFIRC(status);
			goto err_open_nii31;
		}
	}
	rc = efi_child_attach(efidev->device, snpdev->handle);
	if (rc != 0)
		goto err_attach;

	// The count holds the highest interface number, split over two bytes, and only grows. Index 1
	// leaves it at 0; index 258 stores 257 as if_cnt 1 and if_cnt_ext 1.
	if (netdev->index > efi_snp_undi.if_cnt + (efi_snp_undi.if_cnt_ext << 8) + 1u) {
		uint32_t count = netdev->index - 1;
		efi_snp_undi.if_cnt = static_cast<uint8_t>(count);
		efi_snp_undi.if_cnt_ext = static_cast<uint8_t>(count >> 8);
	}
	efi_snp_undi.entry_point = reinterpret_cast<uintptr_t>(efi_snp_undi_issue);
	// Has to follow the changes to the count and the entry point, since both are part of the sum.
	efi_snp_undi_checksum();
	// Linked only after the last step that can fail, so the error path below has nothing to
	// unlink.
	list_push_front(&snpdev->list, &efi_snp_devices);
	// A device without a form is still a published device.
	(void)efi_snp_hii_install(snpdev);
	return 0;

// The labels run in reverse order of the setup, each undoing the step before the one that failed
// and falling into the next.
err_attach:
	bs->close_protocol(snpdev->handle, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_31_GUID, efi_image_handle,
			   snpdev->handle);
err_open_nii31:
	bs->close_protocol(snpdev->handle, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID, efi_image_handle,
			   snpdev->handle);
err_open_nii:
	if (efi_failed(efi_snp_uninstall(snpdev))) {
		// The firmware may still hand the instances out: they stay.
		efi_snp_nullify(snpdev);
		// The event can go, but the structure, its path and the device reference are kept on
		// purpose.
		bs->close_event(snpdev->snp.wait_for_packet);
		return rc;
	}
err_install:
	free(snpdev->path);
err_path:
	bs->close_event(snpdev->snp.wait_for_packet);
err_event:
	netdev_put(snpdev->netdev);
	free(snpdev);
	return rc;
}

void efi_snp_notify(net_device* netdev) {
	efi_snp_device* snpdev = efi_snp_find(netdev);
	if (!snpdev)
		return;
	snpdev->mode.media_present = netdev_link_ok(netdev);
	efi_snp_set_state(snpdev);
}

void efi_snp_remove(net_device* netdev) {
	efi_snp_device* snpdev = efi_snp_find(netdev);
	if (!snpdev)
		return;
	// Unlinked first, so that UNDI commands and lookups no longer find the device while it is
	// taken apart.
	list_del(&snpdev->list);
	bool form_kept = efi_snp_hii_uninstall(snpdev);
	// During shutdown no protocol is withdrawn, so this stays false and the memory is kept below.
	bool undone = !efi_shutdown_in_progress;
	if (undone) {
		efi_child_detach(snpdev->efidev->device, snpdev->handle);
		efi_snp_close_nii(snpdev);
		// Firmware drivers that bound our Simple Network (a network
		// stack of the firmware's) let go first; left bound, they would
		// poll a device that is gone once we have returned.
		efi_systab->boot_services->disconnect_controller(snpdev->handle, nullptr, nullptr);
		undone = !efi_failed(efi_snp_uninstall(snpdev));
	}
	// Done even after a clean uninstall, as a caller may have kept a pointer. The flush follows
	// while the structure still exists, because the queued frames belong to it.
	efi_snp_nullify(snpdev);
	efi_snp_flush(snpdev);
	if (!efi_shutdown_in_progress)
		efi_systab->boot_services->close_event(snpdev->snp.wait_for_packet);
	// The firmware may still point at what could not be taken back.
	if (!undone || form_kept)
		return;
	free(snpdev->path);
	netdev_put(snpdev->netdev);
	free(snpdev);
}

// Ties the publication to the life of each network device. Notify and remove may be called for a
// device the probe passed over; both look it up and return if it is not listed.
EFI_TABLE_ENTRY(netdev_observers, NETDEV_OBSERVER_KEY_SNP) netdev_observer efi_snp_observer = {
	"SNP", efi_snp_probe, efi_snp_notify, efi_snp_remove,
};

} // namespace nimb
