// The UEFI driver "NII" (see the header).  Every command runs at our
// internal task priority; what the UNDI writes back (statuses, lengths,
// completed buffers) is checked before it is used, and memory the UNDI may
// still use (its work area) is kept until it has let go of it.
#include "platform/uefi/efi_nii.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "core/list.h"
#include "core/string.h"
#include "core/timer.h"
#include "net/ethernet.h"
#include "net/netdevice.h"
#include "platform/uefi/efi.h"
#include "platform/uefi/efi_handles.h"
#include "platform/uefi/efi_memory.h"
#include "platform/uefi/efi_pci.h"
#include "platform/uefi/efi_snp.h"
#include "platform/uefi/efi_snp_driver.h"

namespace nimb {

// Turns the network device operations into UNDI commands and answers the UNDI's callbacks.
// Starting finds the entry point, opens the parent's PCI I/O, hands over the callbacks, then
// learns sizes and addresses in one round of initialize and shutdown before the device is
// registered. Open and close later bracket transmit and poll with the same two commands. Every
// command goes through nii_issue, which names its adapter in nii_issuing so that the callbacks
// accept it. The adapter holds at most one frame being sent and one receive buffer.
FILE_NUMBER(FILENO_efi_nii);

namespace {

constexpr uint32_t UNDI_SIGNATURE = 0x45585021; // "!PXE"
constexpr uint8_t UNDI_IF_TYPE_ETHERNET = 1;
// A command the UNDI reported neither complete nor failed.
constexpr int UNDI_NOT_COMPLETE = 0x10000;

// PCI I/O accessors and BAR attributes, as the protocol's untyped slots
// hold them.
using pci_io_access_fn = efi_status(EFIAPI*)(efi_pci_io_protocol* self, uint32_t width, uint8_t bar,
					     uint64_t offset, uint64_t count, void* buffer);
using pci_bar_attributes_fn = efi_status(EFIAPI*)(efi_pci_io_protocol* self, uint8_t bar, uint64_t* supports,
						  void** resources);

// One live DMA mapping, on the adapter's list from nii_map until nii_unmap or nii_pci_close. The
// token is what PCI I/O needs to undo it.
struct nii_mapping {
	list_head list;
	uint64_t address;
	uint64_t device_address;
	uint64_t size;
	void* token;
};

// Lives in the net device's private area; its address is also the unique_id the UNDI passes to the
// callbacks, so it must not move while the UNDI is started.
struct nii_nic {
	efi_device* efidev;
	efi_nii_protocol* nii;
	efi_undi* undi;
	efi_undi_entry entry;
	device dev;
	efi_handle pci_handle;
	efi_pci_io_protocol* pci_io;
	// NII_NO_BAR, like io_bar, until nii_pci_open finds a BAR of the kind.
	uint32_t mem_bar;
	uint32_t io_bar;
	// netdev->ll_broadcast points here once the addresses are learnt.
	uint8_t broadcast[32];
	// Frame data plus media header, for example 1500 + 14 = 1514; receive buffers are allocated
	// with this size.
	size_t max_frame_len;
	// Page memory; kept while the UNDI may still use it.
	void* work_area;
	// 0 if the UNDI needs no work area; nii_get_work_area then succeeds with none.
	size_t work_area_len;
	// Nonzero if GET_STATUS can report the media; nii_poll then keeps the link state up to date.
	uint32_t media;
	// The frame the UNDI is sending, ours until it is reported written or the device closes.
	io_buffer* txbuf;
	// An empty buffer waiting for a frame, kept from one poll to the next.
	io_buffer* rxbuf;
	list_head mappings;
	// The level Block(on) raised from, while blocked.
	efi_tpl block_tpl;
	uint32_t blocked;
};

// The adapter whose command is running: callbacks naming another are
// ignored (the UNDI calls back only from inside a command).
constinit nii_nic* nii_issuing;

efi_boot_services* bs() { return efi_systab->boot_services; }

nii_nic* nic_of(net_device* netdev) { return static_cast<nii_nic*>(netdev->priv); }

// The id is compared before it is used, so a wrong one is never followed as a pointer. Outside a
// command nii_issuing is null and no id matches.
nii_nic* nic_of_id(uint64_t unique_id) {
	auto* nic = reinterpret_cast<nii_nic*>(static_cast<uintptr_t>(unique_id));
	return nic && nic == nii_issuing ? nic : nullptr;
}

uint64_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The status code if the command failed (negative), else its status
// flags without the completion bits.
int nii_issue(nii_nic* nic, uint16_t opcode, uint16_t op_flags, void* cpb, size_t cpb_len, void* db,
	      size_t db_len) {
	// Zeroed, so an UNDI that writes no status back leaves flags of 0, which count as not
	// complete.
	efi_undi_cdb cdb = {};
	cdb.op_code = opcode;
	cdb.op_flags = op_flags;
	cdb.cpb_size = static_cast<uint16_t>(cpb_len);
	cdb.db_size = static_cast<uint16_t>(db_len);
	cdb.cpb_addr = address_of(cpb);
	cdb.db_addr = address_of(db);
	cdb.if_num = nic->nii->if_num;

	// Put back afterwards, so a command issued while another is running does not leave the outer
	// one's callbacks ignored.
	nii_nic* outer = nii_issuing;
	nii_issuing = nic;
	// Never below the level we were called at.
	efi_tpl_state tpl;
	efi_tpl_enter(&tpl);
	nic->entry(address_of(&cdb));
	// A Block(on) left unmatched ends with the command.
	nic->blocked = 0;
	// This also lowers the priority again if the UNDI left a Block(on) open.
	efi_tpl_leave(&tpl);
	nii_issuing = outer;

	// Status code 0x13, for one, comes back as -0x13, which nii_poll_rx compares with
	// UNDI_STATCODE_NO_DATA.
	if (cdb.stat_code)
		return -static_cast<int>(cdb.stat_code);
	// A success is only what the UNDI reports complete.
	if ((cdb.stat_flags & UNDI_STATFLAGS_STATUS_MASK) != UNDI_STATFLAGS_COMPLETE)
		return -UNDI_NOT_COMPLETE;
	// Flags of 0xc020 come back as 0x20. With the top two bits gone the result cannot be negative,
	// so callers can test for failure with rc < 0.
	return cdb.stat_flags & 0x3fff;
}

// A failed command as an error number: EIO, with the status code as its
// reason where it fits.
int nii_error(int result) {
	// An incomplete command has no status code, so its reason is 0.
	return ERR(EIO, static_cast<uint32_t>(result == -UNDI_NOT_COMPLETE ? 0 : -result));
}

// ---- callbacks ----

void EFIAPI nii_delay(uint64_t unique_id, uint64_t microseconds) {
	if (nic_of_id(unique_id))
		timer_delay_us(microseconds);
}

void EFIAPI nii_block(uint64_t unique_id, uint32_t enable) {
	nii_nic* nic = nic_of_id(unique_id);
	if (!nic)
		return;
	// Only the first Block(on) raises. A second raise would return TPL_NOTIFY as the old level,
	// and the matching Block(off) would then restore to that instead of the command's own level.
	if (enable && !nic->blocked) {
		nic->block_tpl = bs()->raise_tpl(TPL_NOTIFY);
		nic->blocked = 1;
	} else if (!enable && nic->blocked) {
		nic->blocked = 0;
		bs()->restore_tpl(nic->block_tpl);
	}
}

void EFIAPI nii_mem_io(uint64_t unique_id, uint8_t type, uint8_t length, uint64_t address, uint64_t buffer) {
	nii_nic* nic = nic_of_id(unique_id);
	if (!nic || !buffer)
		return;
	uint32_t width;
	switch (length) {
	case 1: width = EFI_PCI_WIDTH_UINT8; break;
	case 2: width = EFI_PCI_WIDTH_UINT16; break;
	case 4: width = EFI_PCI_WIDTH_UINT32; break;
	// 3 is the PCI I/O protocol's width for 64-bit accesses.
	case 8: width = 3; break;
	default: return;
	}
	efi_pci_io_protocol* pci_io = nic->pci_io;
	void* access;
	uint32_t bar;
	switch (type) {
	// The type picks both the accessor and the BAR it goes to; the address is then an offset into
	// that BAR.
	case UNDI_IO_READ: access = pci_io->io.read, bar = nic->io_bar; break;
	case UNDI_IO_WRITE: access = pci_io->io.write, bar = nic->io_bar; break;
	case UNDI_MEM_READ: access = pci_io->mem.read, bar = nic->mem_bar; break;
	case UNDI_MEM_WRITE: access = pci_io->mem.write, bar = nic->mem_bar; break;
	default: return;
	}
	// The access is dropped; on a read the UNDI's buffer keeps what it held.
	if (bar == NII_NO_BAR)
		return;
	reinterpret_cast<pci_io_access_fn>(access)(pci_io, width, static_cast<uint8_t>(bar), address, 1,
						   reinterpret_cast<void*>(static_cast<uintptr_t>(buffer)));
}

void EFIAPI nii_map(uint64_t unique_id, uint64_t address, uint32_t size, uint32_t direction, uint64_t device_out) {
	nii_nic* nic = nic_of_id(unique_id);
	if (!nic || !device_out)
		return;
	auto* out = reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(device_out));
	uint64_t device_address = 0;
	efi_pci_io_operation operation;
	// PCI I/O names the operation from the bus master's side: data coming from the device is a bus
	// master write to memory.
	switch (direction) {
	case UNDI_TO_AND_FROM_DEVICE: operation = EFI_PCI_IO_BUS_MASTER_COMMON_BUFFER; break;
	case UNDI_FROM_DEVICE: operation = EFI_PCI_IO_BUS_MASTER_WRITE; break;
	case UNDI_TO_DEVICE: operation = EFI_PCI_IO_BUS_MASTER_READ; break;
	default:
		// A device address of 0 is how each failure is told to the UNDI, as the callback returns
		// nothing. memcpy asks for no alignment of the UNDI's pointer.
		memcpy(out, &device_address, sizeof(device_address));
		return;
	}
	auto* mapping = static_cast<nii_mapping*>(malloc_zeroed(sizeof(nii_mapping)));
	uint64_t mapped = size;
	void* token = nullptr;
	efi_pci_io_protocol* pci_io = nic->pci_io;
	// Without a record no mapping is made, since nothing could find its token to undo it later.
	if (mapping && !efi_failed(pci_io->map(pci_io, operation, reinterpret_cast<void*>(static_cast<uintptr_t>(address)),
					       &mapped, &device_address, &token))) {
		// The UNDI gets the whole of what it asked for, or nothing.
		if (mapped >= size) {
			// The UNDI names the host address and, for a sync, the device address too; both are
			// kept to find this record again.
			mapping->address = address;
			mapping->device_address = device_address;
			mapping->size = size;
			mapping->token = token;
			list_push_back(&mapping->list, &nic->mappings);
			memcpy(out, &device_address, sizeof(device_address));
			return;
		}
		pci_io->unmap(pci_io, token);
	}
	free(mapping);
	// map may have stored an address already, as when it covered too little; the UNDI must not see
	// it once the mapping is undone.
	device_address = 0;
	memcpy(out, &device_address, sizeof(device_address));
}

void EFIAPI nii_unmap(uint64_t unique_id, uint64_t address, uint32_t, uint32_t, uint64_t) {
	nii_nic* nic = nic_of_id(unique_id);
	if (!nic)
		return;
	list_for_each_entry(mapping, &nic->mappings, nii_mapping, list) {
		// The host address alone identifies the mapping; size, direction and device address are
		// not looked at.
		if (mapping->address != address)
			continue;
		nic->pci_io->unmap(nic->pci_io, mapping->token);
		list_del(&mapping->list);
		free(mapping);
		// Returning at once matters: the loop would otherwise step on from the entry just freed.
		return;
	}
}

void EFIAPI nii_sync(uint64_t unique_id, uint64_t address, uint32_t size, uint32_t direction,
		     uint64_t device_address) {
	nii_nic* nic = nic_of_id(unique_id);
	// With equal addresses the device works on the host buffer itself, and there is nothing to
	// copy.
	if (!nic || address == device_address)
		return;
	// Only within a mapping we made, so neither copy runs past its end.
	list_for_each_entry(mapping, &nic->mappings, nii_mapping, list) {
		// Both start addresses must match exactly, but a shorter size is accepted: a mapping of
		// 2048 bytes takes a sync of 64 or 2048, not of 2049.
		if (mapping->address != address || mapping->device_address != device_address || size > mapping->size)
			continue;
		auto* host = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
		auto* copy = reinterpret_cast<void*>(static_cast<uintptr_t>(device_address));
		// Data from the device moves from the mapped copy to the host buffer; any other direction
		// moves it the opposite way.
		if (direction == UNDI_FROM_DEVICE)
			memcpy(host, copy, size);
		else
			memcpy(copy, host, size);
		return;
	}
}

// ---- the adapter's PCI I/O ----

void nii_pci_close(nii_nic* nic) {
	// The safe form of the loop, as each entry is freed within it. After the firmware has been
	// left only our records go; the mappings themselves can no longer be undone.
	list_for_each_entry_safe(mapping, tmp, &nic->mappings, nii_mapping, list) {
		if (!efi_shutdown_in_progress)
			nic->pci_io->unmap(nic->pci_io, mapping->token);
		list_del(&mapping->list);
		free(mapping);
	}
	if (!efi_shutdown_in_progress)
		bs()->close_protocol(nic->pci_handle, &EFI_PCI_IO_PROTOCOL_GUID, efi_image_handle,
				     nic->efidev->device);
}

// On success the caller owes an nii_pci_close. On failure nothing is left open, so
// efi_nii_driver_start skips that step.
int nii_pci_open(nii_nic* nic) {
	int rc = efi_locate_parent(nic->efidev->device, &EFI_PCI_IO_PROTOCOL_GUID, &nic->pci_handle);
	if (rc != 0)
		return rc;
	void* interface = nullptr;
	efi_status status = bs()->open_protocol(nic->pci_handle, &EFI_PCI_IO_PROTOCOL_GUID, &interface,
						efi_image_handle, nic->efidev->device, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
	if (efi_failed(status))
		return EFIRC(status);
	nic->pci_io = static_cast<efi_pci_io_protocol*>(interface);

	// Downwards, so that the lowest BAR of each kind wins.
	auto get_attributes = reinterpret_cast<pci_bar_attributes_fn>(nic->pci_io->get_bar_attributes);
	// If BARs 0 and 2 are both memory, 2 is stored first and then overwritten by 0.
	for (int bar = 5; bar >= 0; bar--) {
		void* resources = nullptr;
		status = get_attributes(nic->pci_io, static_cast<uint8_t>(bar), nullptr, &resources);
		// The adapter does not have this BAR, which is no error.
		if (status == EFI_UNSUPPORTED)
			continue;
		if (efi_failed(status)) {
			nii_pci_close(nic);
			return EFIRC(status);
		}
		if (!resources)
			continue;
		const auto* descriptor = static_cast<const uint8_t*>(resources);
		// Just the first descriptor of the list is read. Its resource type is 0 for memory and 1
		// for I/O ports, and other types leave both BAR fields alone.
		if (descriptor[0] == ACPI_QWORD_ADDRESS_SPACE) {
			uint8_t type = descriptor[offsetof(acpi_qword_address_space, resource_type)];
			if (type == 0)
				nic->mem_bar = static_cast<uint32_t>(bar);
			else if (type == 1)
				nic->io_bar = static_cast<uint32_t>(bar);
		}
		// The list was allocated for us by get_bar_attributes, so it is freed whatever it
		// described.
		bs()->free_pool(resources);
	}
	return 0;
}

// ---- commands ----

void nii_free_work_area(nii_nic* nic) {
	if (nic->work_area)
		efi_page_free(nic->work_area);
	// Null makes the next nii_get_work_area allocate again, and keeps a second free harmless.
	nic->work_area = nullptr;
}

int nii_initialize(nii_nic* nic, uint16_t op_flags) {
	// Link speed, duplex and buffer counts stay 0, which leaves their choice to the UNDI.
	undi_cpb_initialize cpb = {};
	cpb.memory_addr = address_of(nic->work_area);
	cpb.memory_length = static_cast<uint32_t>(nic->work_area_len);
	undi_db_initialize db = {};
	return nii_issue(nic, UNDI_OP_INITIALIZE, op_flags, &cpb, sizeof(cpb), &db, sizeof(db));
}

// The work area goes only once the UNDI has shut down.
int nii_shutdown(nii_nic* nic) {
	int rc = nii_issue(nic, UNDI_OP_SHUTDOWN, 0, nullptr, 0, nullptr, 0);
	// The area is kept on this path, for the next open or until STOP succeeds.
	if (rc < 0)
		return nii_error(rc);
	nii_free_work_area(nic);
	return 0;
}

// A work area of the size the UNDI asked for; one that a failed shutdown
// left with the UNDI is used again.
int nii_get_work_area(nii_nic* nic) {
	if (nic->work_area || !nic->work_area_len)
		return 0;
	nic->work_area = efi_page_alloc(nic->work_area_len);
	return nic->work_area ? 0 : ERR(ENOMEM);
}

int nii_open(net_device* netdev) {
	nii_nic* nic = nic_of(netdev);
	// An area a failed shutdown left with the UNDI stays with it.
	bool fresh = !nic->work_area;
	int rc = nii_get_work_area(nic);
	if (rc != 0)
		return rc;
	// Tried with cable detection first, then without it, so that a missing cable alone does not
	// keep the device from opening.
	rc = nii_initialize(nic, 0);
	if (rc < 0)
		rc = nii_initialize(nic, UNDI_INITIALIZE_NO_CABLE_DETECT);
	if (rc < 0) {
		if (fresh)
			nii_free_work_area(nic);
		return nii_error(rc);
	}

	uint32_t implementation = nic->undi->implementation;
	if (implementation & UNDI_IMP_STATION_ADDR_SETTABLE) {
		uint8_t station[32] = {};
		// Station addresses are 32-byte fields to the UNDI; an Ethernet address fills the first
		// six and the rest stays zero. The command's result is ignored, so a refusal does not fail
		// the open.
		memcpy(station, netdev->ll_addr, ETH_ALEN);
		// With room for the addresses it reports back, which some
		// UNDIs insist on.
		undi_db_station_address addresses = {};
		(void)nii_issue(nic, UNDI_OP_STATION_ADDRESS, 0, station, sizeof(station), &addresses,
				sizeof(addresses));
	}

	// Further filters are asked for only where the implementation flags offer them: flags of 0x60,
	// broadcast and promiscuous, give 0x8001 | 0x2 | 0x8 = 0x800b.
	uint16_t filters = UNDI_FILTER_ENABLE | UNDI_FILTER_UNICAST;
	if (implementation & UNDI_IMP_BROADCAST_RX)
		filters |= UNDI_FILTER_BROADCAST;
	if (implementation & UNDI_IMP_PROMISCUOUS_RX)
		filters |= UNDI_FILTER_PROMISCUOUS;
	if (implementation & UNDI_IMP_PROMISCUOUS_MULTICAST_RX)
		filters |= UNDI_FILTER_ALL_MULTICAST;
	rc = nii_issue(nic, UNDI_OP_RECEIVE_FILTERS, filters, nullptr, 0, nullptr, 0);
	if (rc < 0) {
		(void)nii_shutdown(nic);
		// rc still holds the filter command's failure, not the outcome of the shutdown.
		return nii_error(rc);
	}
	return 0;
}

void nii_close(net_device* netdev) {
	nii_nic* nic = nic_of(netdev);
	if (!efi_shutdown_in_progress)
		(void)nii_shutdown(nic);
	// The buffers are let go after the shutdown command, since until then the UNDI may still be
	// reading or filling them.
	if (nic->txbuf) {
		net_device_transmit_complete(netdev, nic->txbuf, ERR(ECANCELED));
		nic->txbuf = nullptr;
	}
	if (nic->rxbuf) {
		io_buffer_free(nic->rxbuf);
		nic->rxbuf = nullptr;
	}
}

int nii_transmit(net_device* netdev, io_buffer* iobuf) {
	nii_nic* nic = nic_of(netdev);
	if (efi_shutdown_in_progress)
		return ERR(ECANCELED);
	// The UNDI gets one frame at a time. A busy transmitter is no error: the frame is put off and
	// 0 returned.
	if (nic->txbuf) {
		net_device_transmit_defer(netdev, iobuf);
		return 0;
	}
	undi_cpb_transmit cpb = {};
	// data_len covers the buffer's whole contents, and media_header_len stays 0.
	cpb.frame_addr = address_of(iobuf->data);
	cpb.data_len = static_cast<uint32_t>(io_buffer_length(iobuf));
	int rc = nii_issue(nic, UNDI_OP_TRANSMIT, 0, &cpb, sizeof(cpb), nullptr, 0);
	if (rc < 0)
		return nii_error(rc);
	// Recorded only on success; after an error return the frame is still the caller's, and
	// nii_close must not complete it as well.
	nic->txbuf = iobuf;
	return 0;
}

void nii_poll_rx(net_device* netdev) {
	nii_nic* nic = nic_of(netdev);
	// The quota bounds one poll to four RECEIVE commands, however fast frames arrive.
	for (unsigned int quota = NII_RX_QUOTA; quota; quota--) {
		if (!nic->rxbuf) {
			nic->rxbuf = io_buffer_alloc(nic->max_frame_len);
			// Out of memory just ends this round; the next poll tries again.
			if (!nic->rxbuf)
				return;
		}
		size_t room = io_buffer_tailroom(nic->rxbuf);
		undi_cpb_receive cpb = {};
		cpb.buffer_addr = address_of(nic->rxbuf->data);
		cpb.buffer_len = static_cast<uint32_t>(room);
		undi_db_receive db = {};
		int rc = nii_issue(nic, UNDI_OP_RECEIVE, 0, &cpb, sizeof(cpb), &db, sizeof(db));
		// No frame waiting is the usual way out and is not counted as an error. The buffer stays
		// for the next poll.
		if (rc == -UNDI_STATCODE_NO_DATA)
			return;
		if (rc < 0) {
			net_device_receive_failed(netdev, nullptr, nii_error(rc));
			return;
		}
		// A length beyond the buffer is no frame of ours; the buffer
		// stays for the next one.
		if (db.frame_len > room) {
			net_device_receive_failed(netdev, nullptr, ERR(EOVERFLOW));
			return;
		}
		io_buffer_put(nic->rxbuf, db.frame_len);
		io_buffer* frame = nic->rxbuf;
		// Cleared before the frame is passed on, as it is no longer ours; the next round allocates
		// another.
		nic->rxbuf = nullptr;
		net_device_receive(netdev, frame);
	}
}

void nii_poll(net_device* netdev) {
	nii_nic* nic = nic_of(netdev);
	if (efi_shutdown_in_progress)
		return;
	uint16_t op_flags = UNDI_GET_INTERRUPT_STATUS;
	// Completed buffers are asked for only while a frame is out, and the media state only if the
	// UNDI can tell it.
	if (nic->txbuf)
		op_flags |= UNDI_GET_TRANSMITTED_BUFFERS;
	if (nic->media)
		op_flags |= UNDI_GET_MEDIA_STATUS;
	undi_db_get_status db = {};
	int flags = nii_issue(nic, UNDI_OP_GET_STATUS, op_flags, nullptr, 0, &db, sizeof(db));
	// A failure is negative, and its bits would read as status flags below.
	if (flags < 0)
		return;

	if (nic->txbuf && !(flags & UNDI_STATFLAGS_NO_TXBUFS_WRITTEN)) {
		// Ours only when the UNDI names it.
		bool ours = false;
		// The list ends at the first zero entry, or after all 32.
		for (uint64_t written : db.tx_buffer) {
			if (!written)
				break;
			if (written == address_of(nic->txbuf->data))
				ours = true;
		}
		if (ours) {
			io_buffer* done = nic->txbuf;
			// Emptied before the completion is reported, so that a transmit started from there
			// finds the transmitter free rather than being deferred.
			nic->txbuf = nullptr;
			net_device_transmit_complete(netdev, done, 0);
		} else {
			// Other addresses were reported, so the error is recorded without a buffer and our
			// frame stays outstanding.
			net_device_transmit_failed(netdev, nullptr, ERR(EPIPE));
		}
	}

	nii_poll_rx(netdev);

	if (nic->media) {
		if (flags & UNDI_STATFLAGS_NO_MEDIA) {
			// Only a change is reported, not the same state again at each poll.
			if (netdev_link_ok(netdev))
				net_device_link_down(netdev);
		} else if (!netdev_link_ok(netdev)) {
			net_device_link_up(netdev);
		}
	}
}

constinit const net_device_operations nii_operations = {
	nii_open, nii_close, nii_transmit, nii_poll, nullptr,
};

// Takes the UNDI structure behind the protocol and its entry point.
int nii_find_undi(nii_nic* nic) {
	// The protocol's id field holds the address of the UNDI's "!PXE" structure.
	auto* undi = reinterpret_cast<efi_undi*>(static_cast<uintptr_t>(nic->nii->id));
	if (!undi || undi->signature != UNDI_SIGNATURE)
		return ERR(ENODEV);
	// A hardware UNDI is driven through registers, not through an entry point we could call.
	if (undi->implementation & UNDI_IMP_HW_UNDI)
		return ERR(ENOTSUP);
	nic->undi = undi;
	// Either an address already or an offset from the structure. Without the flag, a structure at
	// 0x7f000000 with entry 0x1200 gives 0x7f001200.
	uint64_t entry = undi->entry_point;
	if (!(undi->implementation & UNDI_IMP_SW_VIRT_ADDR))
		entry += address_of(undi);
	nic->entry = reinterpret_cast<efi_undi_entry>(static_cast<uintptr_t>(entry));
	return 0;
}

int nii_start_undi(nii_nic* nic) {
	undi_cpb_start cpb = {};
	// The static_cast makes the compiler check each callback against its UNDI signature before the
	// type is lost in an integer.
	cpb.delay = address_of(reinterpret_cast<void*>(static_cast<undi_delay_fn>(nii_delay)));
	cpb.block = address_of(reinterpret_cast<void*>(static_cast<undi_block_fn>(nii_block)));
	// No translation callback: memory is mapped one to one, so addresses need none.
	cpb.virt2phys = 0;
	cpb.mem_io = address_of(reinterpret_cast<void*>(static_cast<undi_mem_io_fn>(nii_mem_io)));
	cpb.map_mem = address_of(reinterpret_cast<void*>(static_cast<undi_map_fn>(nii_map)));
	cpb.unmap_mem = address_of(reinterpret_cast<void*>(static_cast<undi_map_fn>(nii_unmap)));
	cpb.sync_mem = address_of(reinterpret_cast<void*>(static_cast<undi_map_fn>(nii_sync)));
	// Must be the same pointer nii_issue stores in nii_issuing, or nic_of_id turns every callback
	// away.
	cpb.unique_id = address_of(nic);
	int rc = nii_issue(nic, UNDI_OP_START, 0, &cpb, sizeof(cpb), nullptr, 0);
	return rc < 0 ? nii_error(rc) : 0;
}

// What the UNDI tells about the adapter, and its addresses, learnt with
// the adapter set up once and shut down again.
int nii_learn(nii_nic* nic, net_device* netdev) {
	undi_db_get_init_info info = {};
	int rc = nii_issue(nic, UNDI_OP_GET_INIT_INFO, 0, nullptr, 0, &info, sizeof(info));
	if (rc < 0)
		return nii_error(rc);
	if (info.if_type != UNDI_IF_TYPE_ETHERNET)
		return ERR(ENOTSUP);
	nic->work_area_len = info.memory_required;
	nic->max_frame_len = static_cast<size_t>(info.frame_data_len) + info.media_header_len;
	netdev->max_pkt_len = nic->max_frame_len;
	netdev->mtu = 0;
	// On success rc holds the command's status flags, which is where media support is told.
	nic->media = (rc & UNDI_STATFLAGS_MEDIA_STATUS_SUPPORTED) ? 1 : 0;

	rc = nii_get_work_area(nic);
	if (rc != 0)
		return rc;
	// Reading the addresses needs no link, so cable detection is skipped from the start.
	rc = nii_initialize(nic, UNDI_INITIALIZE_NO_CABLE_DETECT);
	if (rc < 0) {
		// The UNDI did not take the area, so it can go at once.
		nii_free_work_area(nic);
		return nii_error(rc);
	}
	undi_db_station_address addresses = {};
	// Without a CPB the command only reads the addresses and sets none.
	rc = nii_issue(nic, UNDI_OP_STATION_ADDRESS, 0, nullptr, 0, &addresses, sizeof(addresses));
	if (rc >= 0) {
		memcpy(netdev->ll_addr, addresses.station, ETH_ALEN);
		memcpy(netdev->hw_addr, addresses.permanent, ETH_ALEN);
		memcpy(nic->broadcast, addresses.broadcast, sizeof(nic->broadcast));
		netdev->ll_broadcast = nic->broadcast;
	}
	// The adapter is shut down whether or not the addresses could be read. A failure to read them
	// is returned in preference to one of the shutdown.
	int shut = nii_shutdown(nic);
	if (rc < 0)
		return nii_error(rc);
	return shut;
}

} // namespace

int efi_nii_driver_start(efi_device* efidev) {
	efi_handle device = efidev->device;
	net_device* netdev = ethernet_device_alloc(sizeof(nii_nic));
	if (!netdev)
		return ERR(ENOMEM);
	netdev_init(netdev, &nii_operations);
	nii_nic* nic = nic_of(netdev);
	nic->efidev = efidev;
	nic->mem_bar = nic->io_bar = NII_NO_BAR;
	// Done before any step that can fail, as nii_pci_close walks this list on the error path.
	list_init(&nic->mappings);
	efidev_set_drvdata(efidev, netdev);
	efi_handle_describe(device, "NII", &nic->dev);
	nic->dev.driver_name = "NII";
	nic->dev.parent = &efidev->dev;
	list_init(&nic->dev.children);
	list_push_back(&nic->dev.siblings, &efidev->dev.children);
	netdev->dev = &nic->dev;

	int rc;
	void* interface = nullptr;
	// Opening exclusively makes the firmware disconnect a driver that already holds the protocol,
	// so two drivers do not issue commands to one UNDI.
	efi_status status = bs()->open_protocol(device, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_31_GUID, &interface,
						efi_image_handle, device,
						EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
	if (efi_failed(status)) {
		rc = EFIRC(status);
		goto err_open;
	}
	nic->nii = static_cast<efi_nii_protocol*>(interface);
	rc = nii_find_undi(nic);
	if (rc != 0)
		goto err_undi;
	rc = nii_pci_open(nic);
	if (rc != 0)
		goto err_undi;
	rc = nii_start_undi(nic);
	if (rc != 0)
		goto err_start;
	rc = nii_learn(nic, netdev);
	if (rc != 0)
		goto err_stop;
	rc = net_device_register(netdev);
	if (rc != 0)
		goto err_stop;
	// This UNDI cannot report its media, so nii_poll will never raise the link; it is taken as up
	// from here on.
	if (!nic->media)
		net_device_link_up(netdev);
	return 0;

// The labels undo the steps in reverse, each falling through to the next. STOP is issued only if
// START succeeded, and if it fails the work area is left allocated.
err_stop:
	if (nii_issue(nic, UNDI_OP_STOP, 0, nullptr, 0, nullptr, 0) >= 0)
		nii_free_work_area(nic);
err_start:
	nii_pci_close(nic);
err_undi:
	bs()->close_protocol(device, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_31_GUID, efi_image_handle, device);
err_open:
	list_del(&nic->dev.siblings);
	efidev_set_drvdata(efidev, nullptr);
	// Whoever still holds a reference to the device now reaches the null operations instead of
	// ours.
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
	return rc;
}

void efi_nii_driver_stop(efi_device* efidev) {
	auto* netdev = static_cast<net_device*>(efidev_get_drvdata(efidev));
	nii_nic* nic = nic_of(netdev);
	// Comes first, so that the device is out of use before the UNDI is stopped.
	net_device_unregister(netdev);
	// A work area is freed only once the UNDI is known to have stopped.
	if (!efi_shutdown_in_progress && nii_issue(nic, UNDI_OP_STOP, 0, nullptr, 0, nullptr, 0) >= 0)
		nii_free_work_area(nic);
	// Follows STOP, since the UNDI may still call back to unmap memory while it stops. What it
	// left mapped is released here.
	nii_pci_close(nic);
	if (!efi_shutdown_in_progress)
		bs()->close_protocol(efidev->device, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_31_GUID,
				     efi_image_handle, efidev->device);
	list_del(&nic->dev.siblings);
	efidev_set_drvdata(efidev, nullptr);
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

EFI_DRIVER(EFI_DRIVER_KEY_NII) efi_driver efi_nii_driver = {
	"NII", efi_nii_driver_supported, efi_nii_driver_start, efi_nii_driver_stop,
};

} // namespace nimb
