// The Connect-IB family's command queue, firmware pages, bring-up and PCI
// side (see the header).  Everything the adapter hands back is checked
// before it is used to size or place memory: the command queue's stride
// and entry count, the UAR index against BAR 0, the port count against the
// two-entry port record, and every page count the firmware asks for or
// returns.
#include "drivers/infiniband/connectib/connectib.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/format.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pci_io.h"
#include "net/infiniband/ipoib.h"

namespace nimb {

// Brings the adapter up and down through a command queue in host memory and presents its ports as
// InfiniBand ports. A command is prepared in a slot, filled in, executed and polled to its end;
// here slot 0 with mailbox 0 serves page management, and slot 1 with mailbox 1 the rest. Probe
// brings the adapter up, registers the ports and brings it down again, and open and close repeat
// the cycle. The page areas and cached capabilities outlast each bring-down. Devices that answer
// the NODNIC query bypass all of this and are tracked on handed_list.
FILE_NUMBER(FILENO_connectib);

// Raised before use and shared by all adapters; it wraps to 0 after 255.
uint8_t connectib_command_token;

namespace {

// Valid once cmdq_log_stride has been read from the adapter: with a log stride of 6, slot 1 starts
// 64 bytes into the page.
uint8_t* cmd_entry(connectib_device* cib, uint16_t slot) { return cib->cmdq + (static_cast<uint32_t>(slot) << cib->cmdq_log_stride); }
uint8_t* cmd_in(uint8_t* entry) { return connectib_cmd_in(entry); }
uint8_t* cmd_out(uint8_t* entry) { return connectib_cmd_out(entry); }

uint8_t xor_bytes(const uint8_t* p, size_t len) {
	uint8_t x = 0;
	for (size_t i = 0; i < len; i++)
		x ^= p[i];
	return x;
}

// The registers are big-endian while readl yields little-endian order, hence the swap here and in
// the write below.
uint32_t iseg_read(connectib_device* cib, uint32_t offset) { return __builtin_bswap32(readl(cib->iseg + offset)); }
void iseg_write(connectib_device* cib, uint32_t offset, uint32_t value) {
	writel(__builtin_bswap32(value), cib->iseg + offset);
}

uint8_t* page_alloc(size_t bytes) { return connectib_page_alloc(bytes); }
void page_free(uint8_t** p, size_t bytes) { connectib_page_free(p, bytes); }

// A command with no mailboxes on slot 1: its status.
int simple_cmd(connectib_device* cib, uint16_t opcode, uint32_t in_word8, uint8_t* out = nullptr) {
	uint8_t* e = connectib_cmd_prepare(cib, 1, opcode, 0, CONNECTIB_NO_MBOX, CONNECTIB_NO_MBOX, 16, 16);
	connectib_put32(cmd_in(e) + 0x08, in_word8);
	int rc = connectib_cmd_status(e, connectib_cmd_exec(cib, 1, CONNECTIB_NO_MBOX, CONNECTIB_NO_MBOX));
	// The output is copied because the next command on slot 1 clears the entry; out is left
	// untouched on failure.
	if (rc == 0 && out)
		memcpy(out, cmd_out(e), 16);
	return rc;
}

void free_cmd_pages(connectib_device* cib) {
	page_free(&cib->cmdq, CONNECTIB_PAGE);
	page_free(&cib->mbox_in, CONNECTIB_PAGE);
	page_free(&cib->mbox_out, CONNECTIB_PAGE);
}

// The byte counts come from the page counts, so each count is cleared only after its area is
// freed. The adapter must have given the pages back by then.
void free_page_areas(connectib_device* cib) {
	page_free(&cib->boot_pages.pages, static_cast<size_t>(cib->boot_pages.count) * CONNECTIB_PAGE);
	cib->boot_pages.count = 0;
	page_free(&cib->init_pages.pages, static_cast<size_t>(cib->init_pages.count) * CONNECTIB_PAGE);
	cib->init_pages.count = 0;
}

void unmap_uar(connectib_device* cib) {
	if (cib->uar)
		pci_platform_iounmap(cib->uar);
	cib->uar = nullptr;
}

// Read from the cached capabilities, so it still works when the adapter is down, as
// connectib_remove needs.
uint32_t port_count(const connectib_device* cib) { return cib->caps[CONNECTIB_CAP_PORTS]; }

// The device id is tested first, so that a CONNECTIB_DEVICE_ID function is never sent the query.
bool takes_nodnic(pci_device* pci) { return pci->device_id != CONNECTIB_DEVICE_ID && nodnic_support_query(pci); }

// Functions handed to the NODNIC layer.  Remove cannot ask the adapter
// again: the layer holds the gateway's semaphore for as long as it runs.
struct nodnic_handed {
	pci_device* pci;
	nodnic_handed* next;
};
nodnic_handed* handed_list;

bool handed_take(pci_device* pci) {
	// Walks the links rather than the records, so unlinking the first record needs no special
	// case.
	for (nodnic_handed** at = &handed_list; *at; at = &(*at)->next) {
		if ((*at)->pci == pci) {
			nodnic_handed* found = *at;
			*at = found->next;
			free(found);
			return true;
		}
	}
	return false;
}

} // namespace

// The block is page-aligned and zeroed, or null when the heap has no room.
uint8_t* connectib_page_alloc(size_t bytes) {
	auto* p = static_cast<uint8_t*>(heap_alloc_block(bytes, CONNECTIB_PAGE, 0));
	if (p)
		memset(p, 0, bytes);
	return p;
}

// Clears the caller's pointer, so freeing the same area twice does nothing.
void connectib_page_free(uint8_t** pages, size_t bytes) {
	if (*pages)
		heap_free_block(*pages, bytes);
	*pages = nullptr;
}

// Clears the slot's entry and the named mailboxes. Inputs must therefore be written after this
// call and before connectib_cmd_exec, which signs them, and results read before the slot is
// prepared again.
uint8_t* connectib_cmd_prepare(connectib_device* cib, uint16_t slot, uint16_t opcode, uint16_t op_mod,
	uint16_t mbox_in, uint16_t mbox_out, uint32_t in_len, uint32_t out_len) {
	uint8_t* e = cmd_entry(cib, slot);
	memset(e, 0, CONNECTIB_CMD_ENTRY);
	e[0x00] = CONNECTIB_CMD_TYPE;
	connectib_put32(e + 0x04, in_len);
	connectib_put16(e + 0x10, opcode);
	connectib_put16(e + 0x16, op_mod);
	if (mbox_in != CONNECTIB_NO_MBOX) {
		uint8_t* block = connectib_mbox_in(cib, mbox_in);
		memset(block, 0, CONNECTIB_MBOX_USED);
		connectib_put64(e + 0x08, connectib_bus(block));
		// Only a command with an input mailbox draws a new token; the others keep the 0 left by
		// the memset.
		e[0x3c] = ++connectib_command_token;
	}
	if (mbox_out != CONNECTIB_NO_MBOX) {
		uint8_t* block = connectib_mbox_out(cib, mbox_out);
		memset(block, 0, CONNECTIB_MBOX_USED);
		connectib_put64(e + 0x30, connectib_bus(block));
	}
	connectib_put32(e + 0x38, out_len);
	// Bit 0 marks the entry as the adapter's. It is set before signing, because the signature
	// covers this byte, and the poll in connectib_cmd_exec waits for it to clear.
	e[0x3f] = 1;
	// Slot 1 sets bit 1, so the mask becomes 0x2; connectib_cmd_exec writes this mask to the
	// doorbell.
	cib->cmd_busy |= 1u << slot;
	return e;
}

int connectib_cmd_exec(connectib_device* cib, uint16_t slot, uint16_t mbox_in, uint16_t mbox_out) {
	uint8_t* e = cmd_entry(cib, slot);
	uint8_t* blocks[2] = { mbox_in != CONNECTIB_NO_MBOX ? connectib_mbox_in(cib, mbox_in) : nullptr,
		mbox_out != CONNECTIB_NO_MBOX ? connectib_mbox_out(cib, mbox_out) : nullptr };
	for (uint8_t* block : blocks) {
		if (!block)
			continue;
		// The mailbox carries the token of its entry. The checksum on the next step covers this
		// byte, so the token must be in place first.
		block[0x23d] = e[0x3c];
		// Storing the complement makes the covered bytes and the signature XOR to 0xff: a sum of
		// 0x5a is stored as 0xa5.
		block[0x23e] = static_cast<uint8_t>(~xor_bytes(block + 0x200, 0x3e));
	}
	// Cleared first so that an old signature does not enter the new one.
	e[0x3d] = 0;
	e[0x3d] = static_cast<uint8_t>(~xor_bytes(e, CONNECTIB_CMD_ENTRY));
	// The entry and mailboxes must reach memory before the doorbell tells the adapter to fetch
	// them.
	wmb();
	iseg_write(cib, CONNECTIB_ISEG_DOORBELL, cib->cmd_busy);
	int result = ERR(EBUSY);
	for (uint32_t i = 0; i < CONNECTIB_CMD_POLLS; i++) {
		// The volatile read sees the adapter clear the bit, and the barrier after it keeps the
		// status and output from being read too early.
		if (!(*reinterpret_cast<volatile uint8_t*>(e + 0x3f) & 1)) {
			rmb();
			result = e[0x20];
			break;
		}
		timer_delay_ms(1);
	}
	// The bit is dropped on a timeout as well, so a later doorbell does not name this slot again.
	cib->cmd_busy &= ~(1u << slot);
	return result;
}

// Keeps a timeout apart from the command's own status: EBUSY passes through, as the entry then
// holds no answer, and otherwise 0 means success and a nonzero byte is the firmware's error.
int connectib_cmd_status(const uint8_t* entry, int result) {
	if (result == ERR(EBUSY))
		return result;
	return entry[0x20];
}

// Asks the firmware how many pages it wants for the given type, then lends them or takes lent
// pages back. Either way it occupies slot 0 and mailbox 0 of both pages.
int connectib_pages_handle(connectib_device* cib, uint16_t type, uint16_t mode) {
	uint8_t* e = connectib_cmd_prepare(cib, 0, CONNECTIB_QUERY_PAGES, type, CONNECTIB_NO_MBOX, CONNECTIB_NO_MBOX, 16, 16);
	int rc = connectib_cmd_status(e, connectib_cmd_exec(cib, 0, CONNECTIB_NO_MBOX, CONNECTIB_NO_MBOX));
	if (rc)
		return rc;
	// Both values are copied out now, since the next prepare on slot 0 clears the entry.
	uint16_t function = connectib_get16(cmd_out(e) + 0x0a);
	auto count = static_cast<int32_t>(connectib_get32(cmd_out(e) + 0x0c));
	// A negative count loses its sign, -5 becoming 5; the negation is done in 64 bits because that
	// of INT32_MIN does not fit in 32.
	auto n = static_cast<uint16_t>(count < 0 ? -static_cast<int64_t>(count) : count);

	if (mode == CONNECTIB_PAGES_GIVE) {
		connectib_page_area* area = type == CONNECTIB_PAGES_BOOT ? &cib->boot_pages
		                            : type == CONNECTIB_PAGES_INIT ? &cib->init_pages
		                                                           : nullptr;
		// Only the boot and init types have an area to lend from.
		if (!area)
			return ERR(EINVAL);
		// An area left from an earlier bring-up is used again, as areas are freed only with the
		// device record.
		if (!area->pages && n) {
			area->pages = page_alloc(static_cast<size_t>(n) * CONNECTIB_PAGE);
			if (!area->pages)
				return ERR(ENOMEM);
			area->count = n;
		}
		// The area is sized by the first request: a later, larger one would
		// lend memory past its end.
		if (n > area->count)
			return ERR(ENOMEM);
		uint32_t next = 0;
		while (n > 0) {
			uint32_t k = n < CONNECTIB_PAGES_PER_CMD ? n : CONNECTIB_PAGES_PER_CMD;
			// The list takes 8 bytes per page, so 2 pages make an input length of 0x30 and an
			// output length of 0x20.
			e = connectib_cmd_prepare(cib, 0, CONNECTIB_MANAGE_PAGES, CONNECTIB_PAGES_GIVE, 0, 0, 0x20 + 8 * k, 0x10 + 8 * k);
			connectib_put16(cmd_in(e) + 0x0a, function);
			connectib_put32(cmd_in(e) + 0x0c, k);
			uint8_t* list = connectib_mbox_in(cib, 0);
			for (uint32_t i = 0; i < k; i++)
				connectib_put64(list + 8 * i, connectib_bus(area->pages + static_cast<size_t>(next + i) * CONNECTIB_PAGE));
			rc = connectib_cmd_status(e, connectib_cmd_exec(cib, 0, 0, 0));
			if (rc)
				return rc;
			next += k;
			n = static_cast<uint16_t>(n - k);
			// Counted batch by batch, so a failure later in the loop still leaves the right number
			// to take back.
			cib->pages_given += k;
		}
		return 0;
	}

	// Each round must hand back between one and the pages asked for: a
	// firmware that returns none (or more) would keep the loop going.
	while (cib->pages_given > 0) {
		// pages_given covers boot and init pages together, so one call takes back both, whatever
		// its type.
		uint32_t k = cib->pages_given < CONNECTIB_PAGES_PER_CMD ? cib->pages_given : CONNECTIB_PAGES_PER_CMD;
		e = connectib_cmd_prepare(cib, 0, CONNECTIB_MANAGE_PAGES, CONNECTIB_PAGES_TAKE, 0, 0, 0x20 + 8 * k, 0x10 + 8 * k);
		connectib_put16(cmd_in(e) + 0x0a, function);
		connectib_put32(cmd_in(e) + 0x0c, k);
		rc = connectib_cmd_status(e, connectib_cmd_exec(cib, 0, 0, 0));
		if (rc)
			break;
		uint32_t returned = connectib_get32(cmd_out(e) + 0x08);
		if (returned == 0 || returned > k) {
			rc = ERR(EIO);
			break;
		}
		cib->pages_given -= returned;
	}
	// Cleared even after a failed round, so the next bring-up starts counting from zero.
	cib->pages_given = 0;
	return rc;
}

// Runs the adapter's start sequence up to a memory key. Each step that fails jumps to the label
// that undoes the steps before it, in reverse order; rc keeps the first error, as the results of
// the undoing commands are discarded.
int connectib_bring_up(connectib_device* cib) {
	// A repeated call, such as opening a second port of the same adapter, changes nothing.
	if (cib->flags & CONNECTIB_FLAG_UP)
		return 0;
	int rc = 0;
	// These are declared ahead of the first goto because C++ does not let a jump pass over an
	// initialisation; the inner blocks below exist for the same reason.
	uint8_t out[16];
	uint8_t* e;
	uint8_t* mbox;

	cib->cmdq = page_alloc(CONNECTIB_PAGE);
	cib->mbox_in = page_alloc(CONNECTIB_PAGE);
	cib->mbox_out = page_alloc(CONNECTIB_PAGE);
	if (!cib->cmdq || !cib->mbox_in || !cib->mbox_out) {
		free_cmd_pages(cib);
		return ERR(ENOMEM);
	}

	{
		// The low digit is the log2 of the stride and the next one that of the entry count: 0x56
		// means 64-byte entries, 32 of them.
		uint32_t sizes = iseg_read(cib, CONNECTIB_ISEG_CMDQ_LO);
		cib->cmdq_log_stride = sizes & 0xf;
		cib->cmdq_entries = static_cast<uint16_t>(1u << ((sizes >> 4) & 0xf));
		// Slots 0 and 1 of at least 64 bytes each must lie in the page.
		if (cib->cmdq_log_stride < 6 || (2u << cib->cmdq_log_stride) > CONNECTIB_PAGE || cib->cmdq_entries < 2) {
			printf("connectib: command queue stride %d, %d entries\n", 1 << cib->cmdq_log_stride, cib->cmdq_entries);
			free_cmd_pages(cib);
			return ERR(EIO);
		}
		// The high half is 0 for a page below 4 GiB; written as it is, a
		// page above is not silently moved.
		iseg_write(cib, CONNECTIB_ISEG_CMDQ_HI, static_cast<uint32_t>(connectib_bus(cib->cmdq) >> 32));
		// The queue address must be in place before the first command, since the adapter fetches
		// entries from it; the read back pushes the writes out to the device.
		iseg_write(cib, CONNECTIB_ISEG_CMDQ_LO, static_cast<uint32_t>(connectib_bus(cib->cmdq)));
		mb();
		(void)iseg_read(cib, CONNECTIB_ISEG_CMDQ_LO);
	}

	// The first command. If it fails there is nothing to disable, so only the command pages are
	// released.
	if ((rc = simple_cmd(cib, CONNECTIB_ENABLE_HCA, 0)) != 0) {
		free_cmd_pages(cib);
		return rc;
	}
	if ((rc = connectib_pages_handle(cib, CONNECTIB_PAGES_BOOT, CONNECTIB_PAGES_GIVE)) != 0)
		goto err_disable;

	e = connectib_cmd_prepare(cib, 1, CONNECTIB_QUERY_HCA_CAP, 1, CONNECTIB_NO_MBOX, 1, 16, 0x110);
	if ((rc = connectib_cmd_status(e, connectib_cmd_exec(cib, 1, CONNECTIB_NO_MBOX, 1))) != 0)
		goto err_boot_pages;
	// Copied out of the mailbox because the next command clears it, and because the port count is
	// needed long after this.
	memcpy(cib->caps, connectib_mbox_out(cib, 1), CONNECTIB_CAPS_SIZE);
	// The port record has two entries.
	if (port_count(cib) > CONNECTIB_PORTS) {
		printf("connectib: %d ports\n", static_cast<int>(port_count(cib)));
		rc = ERR(ENOTSUP);
		goto err_boot_pages;
	}

	// The changes are made in the cached copy, which is then sent whole, so the settings not
	// touched here go back as the adapter reported them.
	cib->caps[0x12] = 0x01;
	cib->caps[0x13] = 0x00;
	connectib_put32(cib->caps + 0x90, 0);
	cib->caps[0x45] &= static_cast<uint8_t>(~0x40);
	e = connectib_cmd_prepare(cib, 1, CONNECTIB_SET_HCA_CAP, 0, 1, CONNECTIB_NO_MBOX, 0x110, 16);
	// Must follow the prepare, which clears the mailbox.
	memcpy(connectib_mbox_in(cib, 1), cib->caps, CONNECTIB_CAPS_SIZE);
	if ((rc = connectib_cmd_status(e, connectib_cmd_exec(cib, 1, 1, CONNECTIB_NO_MBOX))) != 0)
		goto err_boot_pages;

	if ((rc = connectib_pages_handle(cib, CONNECTIB_PAGES_INIT, CONNECTIB_PAGES_GIVE)) != 0)
		goto err_boot_pages;

	{
		// Probe's first bring-up comes before any handle is stored, so a temporary one is made and
		// freed here; a handle already in the record is left for its owner.
		bool created = false;
		if (!cib->utils) {
			if ((rc = init_mlx_utils(&cib->utils, cib->pci)) != 0) {
				rc = mlx_status_rc(rc);
				goto err_init_pages;
			}
			created = true;
		}
		// Ports are numbered from 1, and the loop stops at the first failure.
		for (uint32_t p = 1; p <= port_count(cib) && rc == 0; p++)
			rc = mlx_status_rc(mlx_port_speed_set(cib->utils, static_cast<uint8_t>(p), 0, 4));
		if (created)
			mlx_utils_free(&cib->utils);
		if (rc)
			goto err_init_pages;
	}

	if ((rc = simple_cmd(cib, CONNECTIB_INIT_HCA, 0)) != 0)
		goto err_init_pages;

	if ((rc = simple_cmd(cib, CONNECTIB_ALLOC_UAR, 0, out)) != 0)
		goto err_teardown;
	// Stored before the checks below, because err_uar needs it to give the UAR back.
	cib->uar_index = connectib_get32(out + 0x08) & 0xffffff;
	{
		// The UAR page must lie inside BAR 0.
		uint64_t offset = static_cast<uint64_t>(cib->uar_index) * CONNECTIB_PAGE;
		if (offset + CONNECTIB_PAGE > pci_bar_length(cib->pci, 0x10)) {
			printf("connectib: UAR %#x outside BAR 0\n", cib->uar_index);
			rc = ERR(EIO);
			goto err_uar;
		}
		cib->uar_bus = pci_bar_base(cib->pci, 0x10) + offset;
		cib->uar = static_cast<uint8_t*>(pci_platform_ioremap(cib->pci, cib->uar_bus, CONNECTIB_PAGE));
		if (!cib->uar) {
			rc = ERR(ENOMEM);
			goto err_uar;
		}
	}

	cib->eq.cons_index = 0;
	cib->eq.size = CONNECTIB_EQ_ENTRIES * CONNECTIB_EQ_ENTRY;
	if (!(cib->eq.entries = page_alloc(CONNECTIB_PAGE))) {
		rc = ERR(ENOMEM);
		goto err_uar;
	}
	// Byte 0x3f of each entry is set before CREATE_EQ gives the adapter the queue's address, so
	// that it does not overwrite an event.
	for (uint32_t i = 0; i < CONNECTIB_EQ_ENTRIES; i++)
		cib->eq.entries[i * CONNECTIB_EQ_ENTRY + 0x3f] = 1;
	e = connectib_cmd_prepare(cib, 1, CONNECTIB_CREATE_EQ, 0, 1, CONNECTIB_NO_MBOX, 0x118, 16);
	mbox = connectib_mbox_in(cib, 1);
	// The index was masked to 24 bits above, so it cannot disturb the top byte.
	connectib_put32(mbox + 0x0c, 0x03000000 | cib->uar_index);
	connectib_put64(mbox + 0x48, 0x200);
	connectib_put64(mbox + 0x100, connectib_bus(cib->eq.entries));
	if ((rc = connectib_cmd_status(e, connectib_cmd_exec(cib, 1, 1, CONNECTIB_NO_MBOX))) != 0) {
		// The queue was not created, so only its page is freed here and the rest is undone from
		// err_uar.
		page_free(&cib->eq.entries, CONNECTIB_PAGE);
		goto err_uar;
	}
	cib->eq.eqn = cmd_out(e)[0x0b];
	// The doorbell lies in the mapped UAR page, so that page must stay mapped as long as the event
	// queue is in use.
	cib->eq.doorbell = cib->uar + CONNECTIB_UAR_EQ;
	connectib_eq_update_ci(&cib->eq);

	if ((rc = simple_cmd(cib, CONNECTIB_ALLOC_PD, 0, out)) != 0)
		goto err_eq;
	cib->pdn = connectib_get32(out + 0x08) & 0xffffff;

	e = connectib_cmd_prepare(cib, 1, CONNECTIB_CREATE_MKEY, 0, 1, CONNECTIB_NO_MBOX, 0x110, 16);
	mbox = connectib_mbox_in(cib, 1);
	mbox[0x02] = 0x0c;
	mbox[0x04] = 0xff;
	mbox[0x05] = 0xff;
	mbox[0x06] = 0xff;
	mbox[0x07] = 0x00;
	connectib_put32(mbox + 0x0c, 0x80000000 | cib->pdn);
	if ((rc = connectib_cmd_status(e, connectib_cmd_exec(cib, 1, 1, CONNECTIB_NO_MBOX))) != 0)
		goto err_pd;
	// The returned 24-bit index becomes the upper part of the key: 0x123 is kept as 0x12300, and
	// connectib_bring_down shifts it back for DESTROY_MKEY.
	cib->mkey = (connectib_get32(cmd_out(e) + 0x08) & 0xffffff) << 8;

	cib->flags |= CONNECTIB_FLAG_UP;
	return 0;

err_pd:
	(void)simple_cmd(cib, CONNECTIB_DEALLOC_PD, cib->pdn);
err_eq:
	// The event queue is destroyed before its page is freed, or the adapter could still write
	// events there.
	e = connectib_cmd_prepare(cib, 1, CONNECTIB_DESTROY_EQ, 0, CONNECTIB_NO_MBOX, CONNECTIB_NO_MBOX, 16, 16);
	cmd_in(e)[0x0b] = cib->eq.eqn;
	(void)connectib_cmd_exec(cib, 1, CONNECTIB_NO_MBOX, CONNECTIB_NO_MBOX);
	page_free(&cib->eq.entries, CONNECTIB_PAGE);
	cib->eq.eqn = 0;
err_uar:
	unmap_uar(cib);
	(void)simple_cmd(cib, CONNECTIB_DEALLOC_UAR, cib->uar_index);
err_teardown:
	(void)simple_cmd(cib, CONNECTIB_TEARDOWN_HCA, 0);
err_init_pages:
	(void)connectib_pages_handle(cib, CONNECTIB_PAGES_INIT, CONNECTIB_PAGES_TAKE);
err_boot_pages:
	(void)connectib_pages_handle(cib, CONNECTIB_PAGES_BOOT, CONNECTIB_PAGES_TAKE);
err_disable:
	(void)simple_cmd(cib, CONNECTIB_DISABLE_HCA, 0);
	free_cmd_pages(cib);
	return rc;
}

// Undoes connectib_bring_up in reverse order and goes on past failed commands. It does nothing on
// an adapter that is down, so remove may call it in either state.
void connectib_bring_down(connectib_device* cib) {
	if (!(cib->flags & CONNECTIB_FLAG_UP))
		return;
	(void)simple_cmd(cib, CONNECTIB_DESTROY_MKEY, cib->mkey >> 8);
	cib->mkey = 0;
	(void)simple_cmd(cib, CONNECTIB_DEALLOC_PD, cib->pdn);
	uint8_t* e = connectib_cmd_prepare(cib, 1, CONNECTIB_DESTROY_EQ, 0, CONNECTIB_NO_MBOX, CONNECTIB_NO_MBOX, 16, 16);
	cmd_in(e)[0x0b] = cib->eq.eqn;
	(void)connectib_cmd_exec(cib, 1, CONNECTIB_NO_MBOX, CONNECTIB_NO_MBOX);
	page_free(&cib->eq.entries, CONNECTIB_PAGE);
	cib->eq.eqn = 0;
	unmap_uar(cib);
	(void)simple_cmd(cib, CONNECTIB_DEALLOC_UAR, cib->uar_index);
	(void)simple_cmd(cib, CONNECTIB_TEARDOWN_HCA, 0);
	(void)connectib_pages_handle(cib, CONNECTIB_PAGES_REGULAR, CONNECTIB_PAGES_TAKE);
	(void)simple_cmd(cib, CONNECTIB_DISABLE_HCA, 0);
	// Freed last, because every command above goes through these pages.
	free_cmd_pages(cib);
	cib->flags &= ~CONNECTIB_FLAG_UP;
}

namespace {

void release_ports(connectib_device* cib, uint32_t count) {
	// Counts down without going below zero: a count of 2 visits 1 and then 0, and a count of 0
	// visits none.
	for (uint32_t i = count; i-- > 0;) {
		ref_put(cib->ports[i].ibdev);
		cib->ports[i].ibdev = nullptr;
	}
}

// The adapter must be down by now, since this frees the memory lent to it. Clearing the driver
// data makes a later remove return early.
void free_record(connectib_device* cib) {
	if (cib->iseg)
		pci_platform_iounmap(cib->iseg);
	free_page_areas(cib);
	pci_set_drvdata(cib->pci, nullptr);
	free(cib);
}

} // namespace

int connectib_probe(pci_device* pci) {
	if (!pci)
		return ERR(EINVAL);
	if (takes_nodnic(pci)) {
		// Allocated before the NODNIC probe, so that running out of memory cannot leave a running
		// device without a record.
		auto* handed = static_cast<nodnic_handed*>(malloc_zeroed(sizeof(nodnic_handed)));
		if (!handed)
			return ERR(ENOMEM);
		int rc = tarnwick_nodnic_probe(pci, &connectib_nodnic_callbacks, nullptr);
		if (rc) {
			free(handed);
			return rc;
		}
		handed->pci = pci;
		handed->next = handed_list;
		handed_list = handed;
		return 0;
	}

	auto* cib = static_cast<connectib_device*>(malloc_zeroed(sizeof(connectib_device)));
	if (!cib)
		return ERR(ENOMEM);
	cib->pci = pci;
	pci_set_drvdata(pci, cib);
	// Comes before the mapping and the first register access.
	pci_enable_device(pci);
	cib->iseg = static_cast<uint8_t*>(pci_platform_ioremap(pci, pci_bar_base(pci, 0x10), CONNECTIB_ISEG_SIZE));
	if (!cib->iseg) {
		free_record(cib);
		return ERR(ENOMEM);
	}
	// The adapter has to be up here to learn its port count and query its ports; it is brought
	// down again once they are registered.
	if (connectib_bring_up(cib) != 0) {
		free_record(cib);
		return -1;
	}
	bool cib_only = pci->device_id == CONNECTIB_DEVICE_ID;
	if (!cib_only && init_mlx_utils(&cib->utils, pci) != MLX_SUCCESS) {
		connectib_bring_down(cib);
		free_record(cib);
		return -1;
	}
	uint32_t ports = port_count(cib);
	int rc = 0;
	for (uint32_t i = 0; i < ports; i++) {
		ib_port* ibdev = ib_port_alloc(0);
		if (!ibdev) {
			// Only the i ports made so far hold a reference.
			release_ports(cib, i);
			rc = ERR(ENOMEM);
			goto err;
		}
		ibdev->op = &connectib_ib_operations;
		ibdev->dev = &pci->dev;
		ibdev->port = i + 1;
		ibdev->ports = ports;
		ibdev->driver_priv = cib;
		cib->ports[i].ibdev = ibdev;
	}
	for (uint32_t i = 0; i < ports; i++) {
		ib_port* ibdev = cib->ports[i].ibdev;
		(void)connectib_port_query(ibdev);
		if ((rc = ib_port_register(ibdev)) != 0) {
			// Ports before i are registered and are taken out in reverse order; after that all of
			// them, registered or not, drop their references.
			for (uint32_t j = i; j-- > 0;)
				ib_port_unregister(cib->ports[j].ibdev);
			release_ports(cib, ports);
			goto err;
		}
		cib->ports[i].netdev = ipoib_netdev_of_port(ibdev);
	}
	// Registration needs the adapter no further, so it rests until connectib_open; the record and
	// port count stay for remove.
	connectib_bring_down(cib);
	return 0;

err:
	if (!cib_only)
		mlx_utils_free(&cib->utils);
	connectib_bring_down(cib);
	free_record(cib);
	return rc;
}

void connectib_remove(pci_device* pci) {
	// Must be asked first, since a function handed to the NODNIC layer got no device record from
	// connectib_probe.
	if (handed_take(pci)) {
		tarnwick_nodnic_remove(pci);
		return;
	}
	auto* cib = static_cast<connectib_device*>(pci_get_drvdata(pci));
	if (!cib)
		return;
	uint32_t ports = port_count(cib);
	// All ports are unregistered before any reference is dropped, and the adapter is brought down
	// only after both.
	for (uint32_t i = ports; i-- > 0;)
		ib_port_unregister(cib->ports[i].ibdev);
	release_ports(cib, ports);
	if (pci->device_id != CONNECTIB_DEVICE_ID)
		mlx_utils_free(&cib->utils);
	connectib_bring_down(cib);
	free_record(cib);
}

int connectib_open(ib_port* ibdev) {
	if (!ibdev)
		return ERR(EINVAL);
	connectib_device* cib = connectib_of(ibdev);
	(void)connectib_bring_up(cib);
	// The link change is reported only when the query succeeds, so the port is not announced with
	// stale state.
	if (connectib_port_query(ibdev) == 0)
		ib_port_link_changed(ibdev);
	return 0;
}

void connectib_close(ib_port* ibdev) {
	if (!ibdev)
		return;
	connectib_bring_down(connectib_of(ibdev));
}

namespace {

// Any id here other than CONNECTIB_DEVICE_ID is asked for NODNIC support in probe and takes the
// direct path only without it.
constinit const pci_device_id connectib_ids[] = {
	PCI_ROM(0x15b3, 0x1011, "ConnectIB", "ConnectIB", 0),
	PCI_ROM(0x15b3, 0x1013, "ConnectX-4", "ConnectX-4", 0),
	PCI_ROM(0x15b3, 0x1015, "ConnectX-4Lx", "ConnectX-4Lx", 0),
	PCI_ROM(0x15b3, 0x1017, "ConnectX-5", "ConnectX-5", 0),
	PCI_ROM(0x15b3, 0x1019, "ConnectX-5EX", "ConnectX-5EX", 0),
	PCI_ROM(0x15b3, 0x101b, "ConnectX-6", "ConnectX-6", 0),
	PCI_ROM(0x15b3, 0x101d, "ConnectX-6DX", "ConnectX-6DX", 0),
	PCI_ROM(0x15b3, 0x101f, "ConnectX-6Lx", "ConnectX-6Lx", 0),
	PCI_ROM(0x15b3, 0x1021, "ConnectX-7", "ConnectX-7", 0),
	PCI_ROM(0x15b3, 0xa2d2, "BlueField", "BlueField", 0),
	PCI_ROM(0x15b3, 0xa2d6, "BlueField-2", "BlueField-2", 0),
};

} // namespace

// The number of ids is worked out from the array, so a new row needs no change here.
TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver connectib_driver = {
	connectib_ids, sizeof(connectib_ids) / sizeof(connectib_ids[0]), 0, 0, connectib_probe, connectib_remove,
};

} // namespace nimb
