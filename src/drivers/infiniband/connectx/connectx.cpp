// ConnectX commands, firmware area, context memory and the adapter's
// start and stop.  Every command is issued and completed by polling; the
// firmware area and the ICM memory are taken at the first start and kept
// until the device goes, since the adapter may hold them between starts.
#include "drivers/infiniband/connectx/connectx.h"
#include "drivers/infiniband/hca_chunks.h"

#include "core/heap.h"
#include "core/pages.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "net/byteorder.h"

namespace nimb {

// Drives the adapter through a seven-word command register; the length and mailbox bits in each
// command word tell connectx_command how to pass input and output. A start runs the firmware, lays
// out and maps context memory, initialises the adapter, then creates a memory key and an event
// queue; a stop undoes this in reverse and resets. connectx_parse_dev_cap must have filled the
// reserved counts and entry sizes before the first start. One toggle and one pair of mailboxes
// serve every command, so commands run one at a time. Openers are counted, so the first starts the
// adapter and the last stops it.
FILE_NUMBER(FILENO_connectx);

namespace {

constexpr unsigned int HCR_POLLS = 1000000;
constexpr unsigned int RESET_TRIES = 1000;
constexpr size_t PAGE = 4096;
// Configuration dwords the reset must not restore.
constexpr uint8_t RESET_KEEP[] = { 0x58, 0x5c, PCI_CONFIG_BACKUP_END };

uint32_t hcr_read(connectx_device* cx, unsigned int word) {
	return ntohl(readl(cx->config + CX_HCR + 4 * word));
}

} // namespace

// Waits until GO is clear and the toggle bit equals the one last written, so a stale word from the
// previous command is not taken for completion. The delays alone add up to ten seconds, 1000000
// polls of 10 us, before EBUSY.
int connectx_command_wait(connectx_device* cx) {
	for (unsigned int i = 0; i < HCR_POLLS; i++) {
		uint32_t word = hcr_read(cx, 6);
		if (!(word & CX_HCR_GO) && ((word >> CX_HCR_TOGGLE_SHIFT) & 1) == cx->toggle)
			return 0;
		timer_delay_us(10);
	}
	return ERR(EBUSY);
}

// The input must hold as many bytes as the command word codes, and likewise the output; either
// pointer may be null when its length is zero. EBUSY means the register did not come free or the
// command did not finish, EIO that the adapter reported a nonzero status. The output is written
// only on success.
int connectx_command(connectx_device* cx, uint32_t command, unsigned int op_mod, const void* in, uint32_t in_mod,
	void* out) {
	if (connectx_command_wait(cx) != 0)
		return ERR(EBUSY);
	// Flipped only once the previous command has finished, because the wait after issue compares
	// against this new value.
	cx->toggle = 1 - cx->toggle;
	uint8_t image[28] = {};
	size_t in_len = connectx_cmd_in_len(command);
	size_t out_len = connectx_cmd_out_len(command);
	if (in_len) {
		// With bit 12 set the input goes through the mailbox and the image carries its address;
		// otherwise up to 8 bytes travel in words 0 and 1 themselves.
		if (command & 0x1000) {
			memset(cx->mailbox_in, 0, CX_MAILBOX_LEN);
			cx_put_addr(image, 0, cx_bus(cx->mailbox_in));
			memcpy(cx->mailbox_in, in, in_len);
		} else {
			memcpy(image, in, in_len > 8 ? 8 : in_len);
		}
	}
	cx_put32(image, 8, in_mod);
	if ((command & 0x2000) && out_len)
		cx_put_addr(image, 12, cx_bus(cx->mailbox_out));
	cx_put32(image, 24, cx->toggle << CX_HCR_TOGGLE_SHIFT | (op_mod & 0xf) << 12 | connectx_cmd_opcode(command) |
		CX_HCR_GO);
	// The image is already big-endian, so its words are copied raw. Word 6 holds GO and goes last,
	// behind a write barrier, so the adapter cannot start on a half-written command or an unfilled
	// mailbox.
	for (unsigned int i = 0; i < 7; i++) {
		uint32_t word;
		memcpy(&word, image + 4 * i, 4);
		if (i == 6)
			wmb();
		writel(word, cx->config + CX_HCR + 4 * i);
	}
	if (connectx_command_wait(cx) != 0)
		return ERR(EBUSY);
	if (hcr_read(cx, 6) >> 24)
		return ERR(EIO);
	if (out_len) {
		if (command & 0x2000) {
			memcpy(out, cx->mailbox_out, out_len);
		} else {
			// A short result comes back in words 3 and 4, the place where a mailbox command
			// carries its output address.
			uint8_t words[8];
			cx_put32(words, 0, hcr_read(cx, 3));
			cx_put32(words, 4, hcr_read(cx, 4));
			memcpy(out, words, out_len > 8 ? 8 : out_len);
		}
	}
	return 0;
}

// Issues one mapping command per chunk and stops being useful to the caller at the first nonzero
// result. Chunk addresses are page aligned, so the low 12 bits of the second address are free for
// the chunk size as log2 minus 12: a 64 KiB chunk has log_size 16 and stores 4.
int connectx_map_area(connectx_device* cx, uint32_t mapper, uint64_t virt, uint64_t start, uint64_t len) {
	return hca_map_chunks(virt, start, len, [&](uint64_t at, uint64_t chunk, unsigned int log_size) {
		uint8_t entry[16];
		cx_put_addr(entry, 0, at, 0xfff);
		cx_put_addr(entry, 8, chunk, 0xfff);
		cx_put32(entry, 12, cx_get32(entry, 12) | (log_size - 12));
		return connectx_command(cx, mapper, 0, entry, 1, nullptr);
	});
}

int connectx_reset(connectx_device* cx) {
	// Restarts the toggle for the first command after the reset; connectx_command flips it to 1
	// before issuing.
	cx->toggle = 0;
	uint32_t backup[PCI_CONFIG_BACKUP_DWORDS];
	pci_config_save(cx->pci, backup, RESET_KEEP);
	writel(htonl(CX_RESET_MAGIC), cx->config + CX_RESET);
	// The adapter counts as back once its vendor id reads correctly again. Only then can the saved
	// configuration be written; after about a second of tries the reset fails with ETIMEDOUT.
	for (unsigned int i = 0; i < RESET_TRIES; i++) {
		uint16_t vendor = 0;
		if (pci_read_config_word(cx->pci, PCI_VENDOR_ID, &vendor) == 0 && vendor == cx->pci->vendor) {
			pci_config_restore(cx->pci, backup, RESET_KEEP);
			return 0;
		}
		timer_delay_ms(1);
	}
	return ERR(ETIMEDOUT);
}

int connectx_firmware_start(connectx_device* cx) {
	uint8_t fw[256];
	int rc = connectx_command(cx, CX_QUERY_FW, 0, nullptr, 0, fw);
	if (rc != 0)
		return rc;
	// The upper half of the first word is a page count: 0x0100 means 256 pages, or 1 MiB.
	size_t len = static_cast<size_t>(cx_get32(fw, 0) >> 16) * PAGE;
	if (!cx->firmware_area) {
		void* area = page_realloc(nullptr, len);
		if (!area)
			return ERR(ENOMEM);
		cx->firmware_len = len;
		cx->firmware_area = area;
	}
	// A failure here unmaps the area but keeps the allocation, so a later start reuses it.
	rc = connectx_map_area(cx, CX_MAP_FA, 0, cx_bus(cx->firmware_area), cx->firmware_len);
	if (rc == 0)
		rc = connectx_command(cx, CX_RUN_FW, 0, nullptr, 0, nullptr);
	if (rc != 0)
		(void)connectx_command(cx, CX_UNMAP_FA, 0, nullptr, 0, nullptr);
	return rc;
}

// When the unmap fails the pointer is forgotten, so connectx_device_free skips the area and the
// next start allocates a new one.
void connectx_firmware_stop(connectx_device* cx) {
	if (connectx_command(cx, CX_UNMAP_FA, 0, nullptr, 0, nullptr) != 0) {
		// The adapter may still own it: never freed.
		cx->firmware_area = nullptr;
		cx->firmware_len = 0;
	}
}

// Most reserved counts are stored as a log2, so a field of 6 means 64 and the smallest count is 1.
// Sizes and counts taken here decide the whole context memory layout in connectx_hca_start.
void connectx_parse_dev_cap(connectx_device* cx, const uint8_t* out) {
	auto field = [out](size_t offset, unsigned int shift, uint32_t mask) {
		return (cx_get32(out, offset) >> shift) & mask;
	};
	cx->reserved_qps = 1u << field(0x10, 8, 0xf);
	cx->reserved_srqs = 1u << field(0x14, 28, 0xf);
	cx->reserved_cqs = 1u << field(0x18, 8, 0xf);
	// This one is a plain count; zero selects the log2 field instead.
	cx->reserved_eqs = field(0x18, 24, 0xff);
	if (!cx->reserved_eqs)
		cx->reserved_eqs = 1u << field(0x1c, 8, 0xf);
	cx->reserved_mtts = 1u << field(0x20, 28, 0xf);
	cx->reserved_mrws = 1u << field(0x20, 8, 0xf);
	// Clamped because it bounds every loop over the two-element port array.
	cx->num_ports = field(0x34, 0, 0xf);
	if (cx->num_ports > CX_MAX_PORTS)
		cx->num_ports = CX_MAX_PORTS;
	cx->port_sensing = field(0x44, 12, 1);
	cx->reserved_uars = field(0x48, 28, 0xf);
	cx->qpc_entry_size = field(0x80, 0, 0xffff);
	cx->altc_entry_size = field(0x84, 0, 0xffff);
	cx->auxc_entry_size = field(0x84, 16, 0xffff);
	cx->cqc_entry_size = field(0x88, 0, 0xffff);
	cx->eqc_entry_size = field(0x88, 16, 0xffff);
	cx->cmpt_entry_size = field(0x8c, 0, 0xffff);
	cx->srqc_entry_size = field(0x8c, 16, 0xffff);
	cx->dmpt_entry_size = field(0x90, 0, 0xffff);
	cx->mtt_entry_size = field(0x90, 16, 0xffff);
}

// First fit: finds the lowest run of clear bits, marks it and returns its first index, or ENFILE.
// With bits 0, 1 and 3 taken and a run of 2, bit 2 is too short, bits 4 and 5 fit, and first is 5
// + 1 - 2 = 4. A run of 0 matches nothing and fails.
int connectx_bits_alloc(uint32_t* bits, unsigned int count, unsigned int run) {
	unsigned int found = 0;
	for (unsigned int i = 0; i < count; i++) {
		if (bits[i / 32] & (1u << (i % 32))) {
			found = 0;
			continue;
		}
		if (++found == run) {
			unsigned int first = i + 1 - run;
			for (unsigned int j = first; j <= i; j++)
				bits[j / 32] |= 1u << (j % 32);
			return static_cast<int>(first);
		}
	}
	return ERR(ENFILE);
}

void connectx_bits_free(uint32_t* bits, unsigned int first, unsigned int run) {
	for (unsigned int j = first; j < first + run; j++)
		bits[j / 32] &= ~(1u << (j % 32));
}

// Claims consecutive translation entries for each page the buffer touches and writes them one
// command at a time. A 256-byte buffer at page offset 0xf80 crosses a boundary: (3968 + 256 +
// 4095) / 4096 gives 2 pages. The buffer must stay in place while the entries are in use, and a
// failed write returns the claimed bits.
int connectx_mtt_alloc(connectx_device* cx, const void* buffer, size_t len, connectx_mtt* mtt) {
	uint64_t address = cx_bus(buffer);
	mtt->page_offset = static_cast<uint32_t>(address & 0xfff);
	mtt->pages = static_cast<uint32_t>((mtt->page_offset + len + PAGE - 1) / PAGE);
	int first = connectx_bits_alloc(cx->mtt_inuse, CX_MAX_MTTS, mtt->pages);
	if (first < 0)
		return first;
	mtt->first = static_cast<uint32_t>(first);
	// A byte offset into the table, not an index; the adapter's own reserved entries come first
	// and are not in the bitmap.
	mtt->base_addr = (cx->reserved_mtts + mtt->first) * cx->mtt_entry_size;
	uint64_t page = address - mtt->page_offset;
	for (uint32_t i = 0; i < mtt->pages; i++, page += PAGE) {
		uint8_t in[24] = {};
		cx_put32(in, 4, mtt->base_addr + i * cx->mtt_entry_size);
		cx_put_addr(in, 16, page, 0x7);
		cx_put32(in, 20, cx_get32(in, 20) | 1);
		int rc = connectx_command(cx, CX_WRITE_MTT, 0, in, 1, nullptr);
		if (rc != 0) {
			connectx_bits_free(cx->mtt_inuse, mtt->first, mtt->pages);
			return rc;
		}
	}
	return 0;
}

void connectx_mtt_free(connectx_device* cx, connectx_mtt* mtt) {
	connectx_bits_free(cx->mtt_inuse, mtt->first, mtt->pages);
}

namespace {

// Sends a mask of 64 set bits. eq_create passes the plain queue number, connectx_eq_destroy the
// same number with bit 31 set before taking the queue back.
int map_events(connectx_device* cx, uint32_t in_mod) {
	uint8_t all[8];
	memset(all, 0xff, sizeof(all));
	return connectx_command(cx, CX_MAP_EQ, 0, all, in_mod, nullptr);
}

// Call only when the adapter does not hold the queue, since its memory goes back to the heap.
void eq_release(connectx_device* cx) {
	connectx_mtt_free(cx, &cx->eq.mtt);
	heap_free_block(cx->eq.entries, cx->eq.size);
	cx->eq = connectx_eq{};
}

int eq_create(connectx_device* cx) {
	connectx_eq* eq = &cx->eq;
	// Four queues share a doorbell page, so starting at 4 * reserved_uars keeps clear of the
	// reserved pages. With 8 reserved pages and 16 reserved queues, eqn is 32 and the doorbell
	// lies in page 8, slot 0.
	eq->eqn = 4 * cx->reserved_uars > cx->reserved_eqs ? 4 * cx->reserved_uars : cx->reserved_eqs;
	eq->doorbell = cx->config + CX_EQ_DOORBELL_BASE + 0x1000 * (eq->eqn >> 2) + 8 * (eq->eqn & 3);
	eq->size = CX_NUM_EQES * 32;
	eq->entries = static_cast<uint8_t*>(heap_alloc_block(eq->size, 32, 0));
	if (!eq->entries) {
		*eq = connectx_eq{};
		return ERR(ENOMEM);
	}
	memset(eq->entries, 0, eq->size);
	for (unsigned int i = 0; i < CX_NUM_EQES; i++)
		cx_put32(eq->entries, 32 * i + 28, 0x80);
	int rc = connectx_mtt_alloc(cx, eq->entries, eq->size, &eq->mtt);
	if (rc != 0) {
		heap_free_block(eq->entries, eq->size);
		*eq = connectx_eq{};
		return rc;
	}
	uint8_t ctx[64] = {};
	cx_put32(ctx, 0x00, 0x20a00);
	cx_put32(ctx, 0x08, eq->mtt.page_offset & ~0x1fu);
	cx_put32(ctx, 0x0c, 0x03000000);
	cx_put32(ctx, 0x18, 0);
	cx_put32(ctx, 0x1c, eq->mtt.base_addr & ~0x7u);
	rc = connectx_command(cx, CX_SW2HW_EQ, 0, ctx, eq->eqn, nullptr);
	if (rc != 0) {
		eq_release(cx);
		return rc;
	}
	rc = map_events(cx, eq->eqn);
	// The adapter already owns the queue at this point, so it must be taken back before the memory
	// is released.
	if (rc != 0) {
		uint8_t discard[64];
		(void)connectx_command(cx, CX_HW2SW_EQ, 1, nullptr, eq->eqn, discard);
		eq_release(cx);
		return rc;
	}
	return 0;
}

// A multiple of zero leaves the value alone, so a table whose entry size is zero takes no room
// instead of dividing by zero.
uint64_t round_up(uint64_t value, uint64_t multiple) {
	return multiple ? (value + multiple - 1) / multiple * multiple : value;
}

// Places a table of `len` bytes at the next multiple of its length.
uint64_t place(uint64_t* offset, uint64_t len) {
	// An offset of 0x5000 with a length of 0x4000 gives base 0x8000 and moves the offset to
	// 0xc000.
	uint64_t base = round_up(*offset, len);
	*offset = base + len;
	return base;
}

// For a counted table the low five address bits hold log_count, so the base must be a multiple of
// 32: base 0x8000 with log_count 7 stores 0x8007.
void put_base(uint8_t* mbox, size_t at, uint64_t base, unsigned int log_count, bool counted) {
	cx_put32(mbox, at, static_cast<uint32_t>(base >> 32));
	auto low = static_cast<uint32_t>(base);
	cx_put32(mbox, at + 4, counted ? (low & ~0x1fu) | log_count : low);
}

void destroy_mr(connectx_device* cx) {
	(void)connectx_command(cx, CX_HW2SW_MPT, 0, nullptr, cx->reserved_mrws, nullptr);
}

} // namespace

void connectx_eq_destroy(connectx_device* cx) {
	(void)map_events(cx, cx->eq.eqn | 0x80000000u);
	// The command word codes 64 bytes of output, which connectx_command copies out on success, so
	// a buffer is needed though nobody reads it.
	uint8_t discard[64];
	// If the adapter does not give the queue up, its memory and translation entries stay taken, as
	// it might still write events there.
	if (connectx_command(cx, CX_HW2SW_EQ, 1, nullptr, cx->eq.eqn, discard) != 0)
		return;
	eq_release(cx);
}

void connectx_icm_unmap(connectx_device* cx) {
	for (unsigned int i = 5; i-- > 0;) {
		uint8_t in[8];
		cx_put_addr(in, 0, cx->icm_map[i].offset);
		uint64_t pages = (cx->icm_map[i].len + PAGE - 1) / PAGE;
		// The page count is rounded up to a power of two: 5 pages are unmapped as 8.
		uint64_t count = 1;
		while (count < pages)
			count <<= 1;
		(void)connectx_command(cx, CX_UNMAP_ICM, 0, in, static_cast<uint32_t>(count), nullptr);
	}
	(void)connectx_command(cx, CX_UNMAP_ICM_AUX, 0, nullptr, 0, nullptr);
}

// Pass `running` when the firmware is already started, as connectx_probe does after reading the
// capabilities. Either way a failure leaves the firmware stopped, so the caller must not stop it
// again.
int connectx_hca_start(connectx_device* cx, bool running) {
	int rc;
	if (!running && (rc = connectx_firmware_start(cx)) != 0)
		return rc;
	// cx_fls(n - 1) is the log2 that holds n entries. For queue pairs n is reserved + 23: up to 7
	// lost to alignment, 8 special and CX_MAX_QPS. With 64 reserved, cx_fls(86) is 7, or 128
	// entries.
	unsigned int log_qps = cx_fls(cx->reserved_qps + 22);
	unsigned int log_srqs = cx_fls(cx->reserved_srqs - 1);
	unsigned int log_cqs = cx_fls(cx->reserved_cqs + 7);
	unsigned int log_eqs = cx_fls(cx->reserved_eqs + 7);
	unsigned int log_mtts = cx_fls(cx->reserved_mtts + 63);
	unsigned int log_mpts = cx_fls(cx->reserved_mrws);
	uint64_t cmpt = cx->cmpt_entry_size;
	const unsigned int cmpt_logs[4] = { log_qps, log_srqs, log_cqs, log_eqs };
	for (unsigned int i = 0; i < 4; i++) {
		// Each of the four kinds gets a window of 2^24 entries, of which only the needed start is
		// backed. With 64-byte entries the windows begin at 0, 1, 2 and 3 GiB, and the other
		// tables follow from 4 GiB.
		cx->icm_map[i].offset = i * (cmpt << 24);
		cx->icm_map[i].len = round_up(cmpt << cmpt_logs[i], PAGE);
	}
	uint64_t offset = cmpt << 26;
	uint64_t qpc = place(&offset, uint64_t{ cx->qpc_entry_size } << log_qps);
	uint64_t altc = place(&offset, uint64_t{ cx->altc_entry_size } << log_qps);
	uint64_t auxc = place(&offset, uint64_t{ cx->auxc_entry_size } << log_qps);
	uint64_t srqc = place(&offset, uint64_t{ cx->srqc_entry_size } << log_srqs);
	uint64_t cqc = place(&offset, uint64_t{ cx->cqc_entry_size } << log_cqs);
	uint64_t eqc = place(&offset, uint64_t{ cx->eqc_entry_size } << log_eqs);
	uint64_t mtt = place(&offset, uint64_t{ cx->mtt_entry_size } << log_mtts);
	uint64_t dmpt = place(&offset, uint64_t{ cx->dmpt_entry_size } << log_mpts);
	// Placed last, this 8192-byte table ends the fifth region on a page boundary, so that length
	// is whole pages too.
	uint64_t mc = place(&offset, 128 * 64);
	cx->icm_map[4].offset = cmpt << 26;
	cx->icm_map[4].len = offset - (cmpt << 26);

	uint8_t init[512] = {};
	cx_put32(init, 0x00, 0x02000000);
	cx_put32(init, 0x14, 1);
	put_base(init, 0x30, qpc, log_qps, true);
	put_base(init, 0x48, srqc, log_srqs, true);
	put_base(init, 0x50, cqc, log_cqs, true);
	put_base(init, 0x60, altc, 0, false);
	put_base(init, 0x70, auxc, 0, false);
	put_base(init, 0x80, eqc, log_eqs, true);
	put_base(init, 0xc0, mc, 0, false);
	cx_put32(init, 0xd0, 6);
	cx_put32(init, 0xd4, 7);
	cx_put32(init, 0xd8, 7);
	put_base(init, 0xf0, dmpt, 0, false);
	cx_put32(init, 0xf8, log_mpts);
	put_base(init, 0x100, mtt, 0, false);
	cx_put32(init, 0x128, 0x800);

	uint64_t total = 0;
	for (const connectx_icm_region& region : cx->icm_map)
		total += region.len;
	uint8_t size_in[8], size_out[8];
	cx_put_addr(size_in, 0, total);
	if ((rc = connectx_command(cx, CX_SET_ICM_SIZE, 0, size_in, 0, size_out)) != 0)
		goto stop_firmware;
	// Later starts reuse the first allocation, which fits because the layout depends only on the
	// capabilities. The reply's second word gives the auxiliary pages, placed ahead of the five
	// regions.
	if (!cx->icm) {
		size_t aux = static_cast<size_t>(cx_get32(size_out, 4)) * PAGE;
		void* icm = page_realloc(nullptr, aux + total);
		if (!icm) {
			rc = ERR(ENOMEM);
			goto stop_firmware;
		}
		cx->icm = icm;
		cx->icm_aux_len = aux;
		cx->icm_len = total;
	}
	{
		uint64_t phys = cx_bus(cx->icm);
		if ((rc = connectx_map_area(cx, CX_MAP_ICM_AUX, 0, phys, cx->icm_aux_len)) != 0)
			goto unmap_aux;
		phys += cx->icm_aux_len;
		for (const connectx_icm_region& region : cx->icm_map) {
			if ((rc = connectx_map_area(cx, CX_MAP_ICM, region.offset, phys, region.len)) != 0)
				goto unmap_aux;
			phys += region.len;
		}
	}
	if ((rc = connectx_command(cx, CX_INIT_HCA, 0, init, 0, nullptr)) != 0)
		goto unmap_icm;
	// The key carries the index of the first unreserved entry above its low byte: 16 reserved give
	// 0x1077. destroy_mr must use the same index.
	cx->lkey = cx->reserved_mrws << 8 | 0x77;
	{
		uint8_t mpt[64] = {};
		cx_put32(mpt, 0x00, 0x7f00);
		cx_put32(mpt, 0x08, cx->lkey);
		cx_put32(mpt, 0x0c, CX_PD);
		cx_put32(mpt, 0x28, 0x400000);
		if ((rc = connectx_command(cx, CX_SW2HW_MPT, 0, mpt, cx->reserved_mrws, nullptr)) != 0)
			goto close_hca;
	}
	for (connectx_port& port : cx->ports) {
		if (port.ibdev)
			port.ibdev->rdma_key = cx->lkey;
	}
	if ((rc = eq_create(cx)) != 0)
		goto destroy_mpt;
	// Rounded up to a multiple of 8, then 8 numbers are set aside: 60 reserved give a special base
	// of 64 and ordinary queue pairs from 72.
	cx->special_qpn_base = (cx->reserved_qps + 7) & ~7u;
	cx->qpn_base = cx->special_qpn_base + 8;
	if ((rc = connectx_command(cx, CX_CONF_SPECIAL_QP, 0, nullptr, static_cast<uint32_t>(cx->special_qpn_base),
		     nullptr)) != 0)
		goto destroy_eq;
	return 0;

// The labels undo the steps in reverse and fall through. unmap_icm jumps past unmap_aux because
// connectx_icm_unmap already unmaps the auxiliary area.
destroy_eq:
	connectx_eq_destroy(cx);
destroy_mpt:
	destroy_mr(cx);
close_hca:
	(void)connectx_command(cx, CX_CLOSE_HCA, 0, nullptr, 0, nullptr);
unmap_icm:
	connectx_icm_unmap(cx);
	goto stop_firmware;
unmap_aux:
	(void)connectx_command(cx, CX_UNMAP_ICM_AUX, 0, nullptr, 0, nullptr);
stop_firmware:
	connectx_firmware_stop(cx);
	return rc;
}

void connectx_hca_stop(connectx_device* cx) {
	connectx_eq_destroy(cx);
	destroy_mr(cx);
	(void)connectx_command(cx, CX_CLOSE_HCA, 0, nullptr, 0, nullptr);
	connectx_icm_unmap(cx);
	connectx_firmware_stop(cx);
	(void)connectx_reset(cx);
}

// A failed start leaves the count at zero, so the caller must not pair it with connectx_hca_put.
int connectx_hca_get(connectx_device* cx) {
	if (cx->open_count) {
		cx->open_count++;
		return 0;
	}
	int rc = connectx_hca_start(cx, false);
	if (rc != 0)
		return rc;
	cx->open_count = 1;
	return 0;
}

void connectx_hca_put(connectx_device* cx) {
	// The zero check keeps a surplus put from wrapping the count or stopping twice.
	if (cx->open_count && --cx->open_count == 0)
		connectx_hca_stop(cx);
}

connectx_device* connectx_device_alloc() {
	auto* cx = static_cast<connectx_device*>(malloc_zeroed(sizeof(connectx_device)));
	if (!cx)
		return nullptr;
	cx->mailbox_in = static_cast<uint8_t*>(heap_alloc_block(CX_MAILBOX_LEN, PAGE, 0));
	cx->mailbox_out = static_cast<uint8_t*>(heap_alloc_block(CX_MAILBOX_LEN, PAGE, 0));
	if (!cx->mailbox_in || !cx->mailbox_out) {
		connectx_device_free(cx);
		return nullptr;
	}
	return cx;
}

// Checks each pointer, so it also serves a half-built device from connectx_device_alloc. The
// adapter must no longer be using the memory.
void connectx_device_free(connectx_device* cx) {
	if (cx->icm)
		(void)page_realloc(cx->icm, 0);
	if (cx->firmware_area)
		(void)page_realloc(cx->firmware_area, 0);
	if (cx->mailbox_out)
		heap_free_block(cx->mailbox_out, CX_MAILBOX_LEN);
	if (cx->mailbox_in)
		heap_free_block(cx->mailbox_in, CX_MAILBOX_LEN);
	free(cx);
}

} // namespace nimb
