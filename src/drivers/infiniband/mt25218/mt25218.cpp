// MT25218/MT25204 adapters: commands, firmware, context memory and
// bring-up (see the header).  Everything the adapter reads or writes is
// big-endian 32-bit words.
#include "drivers/infiniband/mt25218/mt25218.h"
#include "drivers/infiniband/hca_chunks.h"

#include "core/heap.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pci_io.h"
#include "net/infiniband/ib_headers.h"

namespace nimb {

// Drives the adapter through commands posted to one register block and shares it between two
// ports. Probing loads the firmware, reads the limits and starts the adapter once so that both
// ports can be set up, then stops it unless a port is already open. From then on the first open
// starts it and the last close stops it, counted in open_count. Starting lends host memory to the
// adapter in a fixed order (firmware area, context memory, event queue) and stopping takes it back
// in reverse. Commands share one pair of mailboxes, so two must not overlap.
FILE_NUMBER(FILENO_mt25218);

namespace {

constexpr size_t CONFIG_LEN = 0x100000, UAR_LEN = 0x1000, EQ_DOORBELLS_LEN = 0x200;
constexpr size_t MAILBOX_LEN = 512;
constexpr size_t PAGE = 4096;
constexpr uint32_t HCR = 0x80680;
constexpr uint32_t RESET = 0xf0010;
constexpr uint32_t HCR_GO = 0x800000;
// Both poll counts are paired with 1 ms delays, so a command may take about 2 seconds and a reset
// about 1 second.
constexpr unsigned int HCR_POLLS = 2000;
constexpr unsigned int RESET_POLLS = 1000;

// Command words: opcode, input and output in mailboxes, lengths.
constexpr uint32_t command_word(uint32_t opcode, bool in_mailbox, uint32_t in_len, bool out_mailbox, uint32_t out_len) {
	// The length masks drop the two low bits, so lengths are multiples of 4 up to 0x7fc. That
	// keeps the fields apart: opcode in bits 0 to 11, mailbox flags in 12 and 13, input length in
	// 14 to 22, output length in 23 to 31. QUERY_FW, with 256 bytes out, becomes 0x20002004.
	// mt25218_command undoes the same shifts.
	return opcode | (in_mailbox ? 0x1000u : 0) | (out_mailbox ? 0x2000u : 0) | (in_len & 0x7fc) << 12 |
		(out_len & 0x7fc) << 21;
}

constexpr uint32_t QUERY_DEV_LIM = command_word(0x003, false, 0, true, 256);
constexpr uint32_t QUERY_FW = command_word(0x004, false, 0, true, 256);
constexpr uint32_t INIT_HCA = command_word(0x007, true, 512, false, 0);
constexpr uint32_t CLOSE_HCA = command_word(0x008, false, 0, false, 0);
constexpr uint32_t INIT_PORT = command_word(0x009, true, 256, false, 0);
constexpr uint32_t CLOSE_PORT = command_word(0x00a, false, 0, false, 0);
constexpr uint32_t SW2HW_MPT = command_word(0x00d, true, 64, false, 0);
// No mailbox flag: the 8 bytes travel in the first two command registers themselves.
constexpr uint32_t MAP_EQ = command_word(0x012, false, 8, false, 0);
constexpr uint32_t SW2HW_EQ = command_word(0x013, true, 64, false, 0);
constexpr uint32_t HW2SW_EQ = command_word(0x014, false, 0, true, 64);
constexpr uint32_t CONF_SPECIAL_QP = command_word(0x023, false, 0, false, 0);
constexpr uint32_t MAD_IFC = command_word(0x024, true, 512, true, 512);
constexpr uint32_t RUN_FW = command_word(0xff6, false, 0, false, 0);
constexpr uint32_t DISABLE_LAM = command_word(0xff8, false, 0, true, 32);
constexpr uint32_t UNMAP_ICM = command_word(0xff9, false, 8, false, 0);
constexpr uint32_t MAP_ICM = command_word(0xffa, true, 16, false, 0);
constexpr uint32_t UNMAP_ICM_AUX = command_word(0xffb, false, 0, false, 0);
constexpr uint32_t MAP_ICM_AUX = command_word(0xffc, true, 16, false, 0);
constexpr uint32_t SET_ICM_SIZE = command_word(0xffd, false, 8, false, 8);
constexpr uint32_t UNMAP_FA = command_word(0xffe, false, 0, false, 0);
constexpr uint32_t MAP_FA = command_word(0xfff, true, 16, false, 0);

// The low 24 bits are repeated in the memory key entry that mt25218_start writes (0x10123456), so
// the two must change together.
constexpr uint32_t PD = 0x00123456;
// EQ_SIZE is EQ_ENTRIES times EQ_ENTRY_LEN, 4 * 32 = 0x80, written out by hand. Change all three
// together.
constexpr uint32_t EQ_SIZE = 0x80, EQ_ENTRIES = 4, EQ_ENTRY_LEN = 32;
constexpr uint32_t DB_REC_FIXED = 21;

// A big-endian register word.
void write_be32(uint32_t v, volatile uint8_t* reg) { writel(__builtin_bswap32(v), reg); }
// readl takes the register as little-endian, so the swap yields the adapter's big-endian value.
uint32_t read_be32(const volatile uint8_t* reg) { return __builtin_bswap32(readl(reg)); }

uint64_t bus_of(const dma_mapping* map, const void* p) { return dma_address(map, p); }

// Polls the go bit in the last command word until the adapter clears it. mt25218_command calls
// this both before and after posting. On a timeout the adapter may still be working on the
// command.
int command_wait(mt25218_device* mt) {
	for (unsigned int i = 0; i < HCR_POLLS; i++) {
		if (!(read_be32(mt->config + HCR + 24) & HCR_GO))
			return 0;
		timer_delay_ms(1);
	}
	return ERR(EBUSY, 1);
}

// One chunk entry: virtual and physical addresses, log2 size − 12.
int map_chunk(mt25218_device* mt, uint32_t command, uint64_t virt, uint64_t phys, unsigned int log_size) {
	uint8_t chunk[16];
	mt25218_put32(chunk, 0, static_cast<uint32_t>(virt >> 32));
	mt25218_put32(chunk, 4, static_cast<uint32_t>(virt) & ~0xfffu);
	mt25218_put32(chunk, 8, static_cast<uint32_t>(phys >> 32));
	// The low 12 bits of the address are free because chunks are page aligned, and they carry the
	// size: 4 KiB (log 12) is 0 and 64 KiB (log 16) is 4. A log_size below 12 would wrap and spoil
	// the address.
	mt25218_put32(chunk, 12, (static_cast<uint32_t>(phys) & ~0xfffu) | (log_size - 12));
	return mt25218_command(mt, command, 0, chunk, 1, nullptr);
}

// This and the two mappers below share one signature so that mt25218_map_area can take any of
// them; just the command differs.
int map_fa(mt25218_device* mt, uint64_t virt, uint64_t phys, unsigned int log_size) {
	return map_chunk(mt, MAP_FA, virt, phys, log_size);
}
int map_icm(mt25218_device* mt, uint64_t virt, uint64_t phys, unsigned int log_size) {
	return map_chunk(mt, MAP_ICM, virt, phys, log_size);
}
int map_icm_aux(mt25218_device* mt, uint64_t virt, uint64_t phys, unsigned int log_size) {
	return map_chunk(mt, MAP_ICM_AUX, virt, phys, log_size);
}

// The address goes in the command registers and the page count in the input modifier. A failure is
// ignored because the callers are already tearing down.
void unmap_icm(mt25218_device* mt, uint32_t pages, uint64_t virt) {
	uint8_t in[8];
	mt25218_put32(in, 0, static_cast<uint32_t>(virt >> 32));
	mt25218_put32(in, 4, static_cast<uint32_t>(virt));
	(void)mt25218_command(mt, UNMAP_ICM, 0, in, pages, nullptr);
}

void unmap_icm_aux(mt25218_device* mt) { (void)mt25218_command(mt, UNMAP_ICM_AUX, 0, nullptr, 0, nullptr); }

void db_rec_free(mt25218_device* mt) {
	if (mt->db_rec)
		dma_buffer_free(&mt->db_rec_map, mt->db_rec, PAGE);
	mt->db_rec = nullptr;
}

// Undoes the mappings in the reverse of the order mt25218_start made them, and frees the doorbell
// record page after it is unmapped. The large block in mt->icm stays allocated for the next start;
// device_free releases it.
void icm_free(mt25218_device* mt) {
	unmap_icm(mt, 1, mt->db_rec_offset);
	unmap_icm(mt, static_cast<uint32_t>(mt->icm_len / PAGE), 0);
	unmap_icm_aux(mt);
	db_rec_free(mt);
}

void reset(mt25218_device* mt) {
	static constexpr uint8_t keep[] = { 0x58, 0x5c, PCI_CONFIG_BACKUP_END };
	uint32_t backup[PCI_CONFIG_BACKUP_DWORDS];
	// The reset wipes the configuration space, so it is saved here and written back afterwards.
	// Save and restore must get the same list of exempt offsets.
	pci_config_save(mt->pci, backup, keep);
	write_be32(1, mt->config + RESET);
	for (unsigned int i = 0; i < RESET_POLLS; i++) {
		timer_delay_ms(1);
		// Preset to all ones, which is also what a device that does not answer reads as, so a
		// failed read counts as still in reset.
		uint16_t vendor = 0xffff;
		pci_read_config_word(mt->pci, PCI_VENDOR_ID, &vendor);
		if (vendor != 0xffff)
			break;
	}
	pci_config_restore(mt->pci, backup, keep);
}

// On success the area stays allocated, and the next firmware_start maps the same memory again.
void firmware_stop(mt25218_device* mt) {
	if (mt25218_command(mt, UNMAP_FA, 0, nullptr, 0, nullptr) != 0) {
		// The adapter may still use it: never freed.
		mt->firmware_area = nullptr;
		// Cleared along with the pointer, so that the next firmware_start allocates afresh and
		// records a new length.
		mt->firmware_len = 0;
	}
}

// Callable again after firmware_stop: the doorbell mapping and the firmware area are made on the
// first call and reused later. When it fails it has already asked for the area to be unmapped, so
// callers need not call firmware_stop.
int firmware_start(mt25218_device* mt) {
	uint8_t fw[256];
	int rc = mt25218_command(mt, QUERY_FW, 0, nullptr, 0, fw);
	if (rc != 0)
		return rc;
	// The upper half of the first word counts 4 KiB pages: 0x0100 there means 256 pages, or 1 MiB.
	size_t len = size_t{ mt25218_get32(fw, 0) >> 16 } * PAGE;
	uint64_t doorbells = uint64_t{ mt25218_get32(fw, 0x48) } << 32 | mt25218_get32(fw, 0x4c);
	if (!mt->eq_ci_doorbells) {
		mt->eq_ci_doorbells = static_cast<volatile uint8_t*>(pci_platform_ioremap(mt->pci, doorbells, EQ_DOORBELLS_LEN));
		if (!mt->eq_ci_doorbells)
			return ERR(ENOMEM, 1);
	}
	uint8_t ignored[32];
	(void)mt25218_command(mt, DISABLE_LAM, 1, nullptr, 0, ignored);
	if (!mt->firmware_area) {
		mt->firmware_area = dma_buffer_alloc(&mt->pci->dma, &mt->firmware_map, len, PAGE);
		if (!mt->firmware_area)
			return ERR(ENOMEM, 2);
		mt->firmware_len = len;
	}
	rc = mt25218_map_area(mt, map_fa, 0, bus_of(&mt->firmware_map, mt->firmware_area), mt->firmware_len);
	if (rc == 0)
		rc = mt25218_command(mt, RUN_FW, 0, nullptr, 0, nullptr);
	if (rc != 0)
		(void)mt25218_command(mt, UNMAP_FA, 0, nullptr, 0, nullptr);
	return rc;
}

// Extracts bits low to high, both included: bits(0x500, 8, 11) is 5. The full 32-bit range is
// handled apart because shifting a 32-bit value by 32 is undefined.
uint32_t bits(uint32_t word, unsigned int low, unsigned int high) {
	return (word >> low) & ((high - low == 31) ? ~0u : ((1u << (high - low + 1)) - 1));
}

int query_limits(mt25218_device* mt) {
	uint8_t out[256];
	int rc = mt25218_command(mt, QUERY_DEV_LIM, 0, nullptr, 0, out);
	if (rc != 0)
		return rc;
	mt25218_limits* l = &mt->limits;
	// Most reserved counts arrive as a power of two, so a field of 4 means 16 queue pairs. The
	// event queue and UAR counts below are plain numbers and are not shifted.
	l->reserved_qps = 1u << bits(mt25218_get32(out, 0x10), 8, 11);
	l->qpc_entry_size = bits(mt25218_get32(out, 0x80), 0, 15);
	l->eqpc_entry_size = bits(mt25218_get32(out, 0x84), 0, 15);
	l->reserved_srqs = 1u << bits(mt25218_get32(out, 0x14), 28, 31);
	l->srqc_entry_size = bits(mt25218_get32(out, 0x8c), 16, 31);
	l->reserved_ees = 1u << bits(mt25218_get32(out, 0x14), 8, 11);
	l->eec_entry_size = bits(mt25218_get32(out, 0x80), 16, 31);
	l->eeec_entry_size = bits(mt25218_get32(out, 0x84), 16, 31);
	l->reserved_cqs = 1u << bits(mt25218_get32(out, 0x18), 8, 11);
	l->cqc_entry_size = bits(mt25218_get32(out, 0x88), 0, 15);
	l->reserved_eqs = bits(mt25218_get32(out, 0x1c), 8, 11);
	l->reserved_mtts = 1u << bits(mt25218_get32(out, 0x20), 28, 31);
	l->mtt_entry_size = bits(mt25218_get32(out, 0x90), 16, 31);
	l->reserved_mrws = 1u << bits(mt25218_get32(out, 0x20), 8, 11);
	l->mpt_entry_size = bits(mt25218_get32(out, 0x90), 0, 15);
	l->reserved_rdbs = 1u << bits(mt25218_get32(out, 0x2c), 28, 31);
	l->eqc_entry_size = bits(mt25218_get32(out, 0x88), 16, 31);
	l->reserved_uars = bits(mt25218_get32(out, 0x48), 28, 31);
	l->uar_scratch_entry_size = bits(mt25218_get32(out, 0x8c), 0, 15);
	return 0;
}

// Takes the queue back from the adapter; its entries are freed only when
// the adapter gave it up.
void eq_release(mt25218_device* mt) {
	uint8_t out[64];
	// On failure mt->eq is left as it is, because the adapter may still write to the entries.
	if (mt25218_command(mt, HW2SW_EQ, 1, nullptr, static_cast<uint32_t>(mt->eq.eqn), out) != 0)
		return;
	dma_buffer_free(&mt->eq.map, mt->eq.entries, EQ_ENTRIES * EQ_ENTRY_LEN);
	memset(&mt->eq, 0, sizeof(mt->eq));
}

void eq_destroy(mt25218_device* mt) {
	uint8_t mask[8] = { 0, 0, 0, 0, 0, 0, 0x02, 0x00 };
	(void)mt25218_command(mt, MAP_EQ, 0, mask, static_cast<uint32_t>(mt->eq.eqn) | 0x80000000u, nullptr);
	eq_release(mt);
}

// Needs mt->lkey and the doorbell mapping, so it runs after the memory key is set up. On failure
// the queue has been taken back where possible and the caller has nothing to undo.
int eq_create(mt25218_device* mt) {
	mt25218_eq* eq = &mt->eq;
	eq->size = EQ_SIZE;
	// Queues 0 to reserved_eqs - 1 are reserved, so this takes the first one after them. The count
	// comes from a 4-bit field, so the doorbell is at most 8 * 15 = 120 bytes in, well inside the
	// 0x200 mapped.
	eq->eqn = mt->limits.reserved_eqs;
	eq->doorbell = mt->eq_ci_doorbells + 8 * eq->eqn;
	eq->next_idx = 0;
	eq->entries = static_cast<uint8_t*>(dma_buffer_alloc(&mt->pci->dma, &eq->map, EQ_ENTRIES * EQ_ENTRY_LEN, 32));
	if (!eq->entries) {
		memset(eq, 0, sizeof(*eq));
		return ERR(ENOMEM, 3);
	}
	// The entries must be filled in before SW2HW_EQ, since the adapter owns them from then on.
	memset(eq->entries, 0, EQ_ENTRIES * EQ_ENTRY_LEN);
	for (uint32_t i = 0; i < EQ_ENTRIES; i++)
		mt25218_put32(eq->entries, i * EQ_ENTRY_LEN + 28, 0x00000080);
	uint8_t ctx[64] = {};
	uint64_t entries = bus_of(&eq->map, eq->entries);
	mt25218_put32(ctx, 0x00, 0x00000a00);
	mt25218_put32(ctx, 0x04, static_cast<uint32_t>(entries >> 32));
	mt25218_put32(ctx, 0x08, static_cast<uint32_t>(entries));
	mt25218_put32(ctx, 0x0c, 0x02000000);
	mt25218_put32(ctx, 0x18, PD);
	mt25218_put32(ctx, 0x1c, static_cast<uint32_t>(mt->lkey));
	int rc = mt25218_command(mt, SW2HW_EQ, 0, ctx, static_cast<uint32_t>(eq->eqn), nullptr);
	if (rc != 0) {
		dma_buffer_free(&eq->map, eq->entries, EQ_ENTRIES * EQ_ENTRY_LEN);
		memset(eq, 0, sizeof(*eq));
		return rc;
	}
	uint8_t all[8];
	memset(all, 0xff, sizeof(all));
	rc = mt25218_command(mt, MAP_EQ, 0, all, static_cast<uint32_t>(eq->eqn), nullptr);
	// The adapter already holds the queue here, so it must be asked for it back before the memory
	// can be freed.
	if (rc != 0)
		eq_release(mt);
	return rc;
}

void close_hca(mt25218_device* mt) { (void)mt25218_command(mt, CLOSE_HCA, 0, nullptr, 0, nullptr); }

// Tells the adapter where mt25218_layout put each table. Just the low 32 bits of an offset are
// passed, so the layout has to stay below 4 GiB. Tables are aligned to their own length, which
// leaves low bits clear for the log2 entry count to be OR-ed in.
void init_hca_mailbox(const mt25218_icm_layout* ly, uint8_t* in) {
	memset(in, 0, 512);
	mt25218_put32(in, 0x34, static_cast<uint32_t>(ly->qpc) | ly->log_qps);
	mt25218_put32(in, 0x44, static_cast<uint32_t>(ly->eec) | ly->log_ees);
	mt25218_put32(in, 0x4c, static_cast<uint32_t>(ly->srqc) | ly->log_srqs);
	mt25218_put32(in, 0x54, static_cast<uint32_t>(ly->cqc) | ly->log_cqs);
	mt25218_put32(in, 0x64, static_cast<uint32_t>(ly->eqpc));
	mt25218_put32(in, 0x74, static_cast<uint32_t>(ly->eeec));
	mt25218_put32(in, 0x84, static_cast<uint32_t>(ly->eqc) | ly->log_eqs);
	mt25218_put32(in, 0x94, static_cast<uint32_t>(ly->rdb));
	mt25218_put32(in, 0xc4, static_cast<uint32_t>(ly->mc));
	mt25218_put32(in, 0xd0, 6);
	mt25218_put32(in, 0xd4, 8);
	mt25218_put32(in, 0xd8, 3);
	mt25218_put32(in, 0xf4, static_cast<uint32_t>(ly->mpt));
	mt25218_put32(in, 0xf8, ly->log_mpts);
	mt25218_put32(in, 0x104, static_cast<uint32_t>(ly->mtt));
	mt25218_put32(in, 0x128, ly->log_uars << 8);
	mt25218_put32(in, 0x134, static_cast<uint32_t>(ly->uar_scratch));
	mt25218_put32(in, 0x13c, static_cast<uint32_t>(ly->uar_context));
}

// Works on a half-built device, since the record starts zeroed and each resource is tested first.
// The adapter must have been stopped. The event queue and doorbell record page are not released
// here; they belong to mt25218_start and mt25218_stop.
void device_free(mt25218_device* mt) {
	if (mt->icm)
		dma_buffer_free(&mt->icm_map, mt->icm, mt->icm_aux_len + mt->icm_len);
	if (mt->firmware_area)
		dma_buffer_free(&mt->firmware_map, mt->firmware_area, mt->firmware_len);
	if (mt->mailbox_in)
		dma_buffer_free(&mt->mailbox_in_map, mt->mailbox_in, MAILBOX_LEN);
	if (mt->mailbox_out)
		dma_buffer_free(&mt->mailbox_out_map, mt->mailbox_out, MAILBOX_LEN);
	if (mt->eq_ci_doorbells)
		pci_platform_iounmap(const_cast<uint8_t*>(mt->eq_ci_doorbells));
	if (mt->uar)
		pci_platform_iounmap(const_cast<uint8_t*>(mt->uar));
	if (mt->config)
		pci_platform_iounmap(const_cast<uint8_t*>(mt->config));
	free(mt);
}

mt25218_device* device_of(ib_port* port) { return static_cast<mt25218_device*>(port->driver_priv); }

} // namespace

// Leaves the device registered and normally stopped. The firmware, started and allocated variables
// record how far it got, so that the error path undoes just that much.
int mt25218_probe(pci_device* pci) {
	auto* mt = static_cast<mt25218_device*>(malloc_zeroed(sizeof(mt25218_device)));
	if (!mt)
		return ERR(ENOMEM, 4);
	mt->pci = pci;
	pci_set_drvdata(pci, mt);
	int rc = 0;
	bool firmware = false, started = false;
	unsigned int allocated = 0;
	// The mailboxes come first because nearly every later step sends a command.
	mt->mailbox_in = static_cast<uint8_t*>(dma_buffer_alloc(&pci->dma, &mt->mailbox_in_map, MAILBOX_LEN, PAGE));
	mt->mailbox_out = static_cast<uint8_t*>(dma_buffer_alloc(&pci->dma, &mt->mailbox_out_map, MAILBOX_LEN, PAGE));
	if (!mt->mailbox_in || !mt->mailbox_out) {
		rc = ERR(ENOMEM, 5);
		goto err;
	}
	pci_enable_device(pci);
	mt->config = static_cast<volatile uint8_t*>(
		pci_platform_ioremap(pci, pci_bar_base(pci, PCI_BASE_ADDRESS(0)), CONFIG_LEN));
	mt->uar = static_cast<volatile uint8_t*>(
		pci_platform_ioremap(pci, pci_bar_base(pci, PCI_BASE_ADDRESS(2)) + 0x1000, UAR_LEN));
	if (!mt->config || !mt->uar) {
		rc = ERR(ENOMEM, 6);
		goto err;
	}
	// allocated goes up only after a port is stored, so the error path drops references to real
	// ports alone.
	for (unsigned int i = 0; i < 2; i++, allocated++) {
		ib_port* port = ib_port_alloc(0);
		if (!port) {
			rc = ERR(ENOMEM, 7);
			goto err;
		}
		port->op = &mt25218_ib_operations;
		port->dev = &pci->dev;
		port->port = i + 1;
		port->ports = 2;
		port->driver_priv = mt;
		mt->ports[i] = port;
	}
	reset(mt);
	if ((rc = firmware_start(mt)) != 0)
		goto err;
	firmware = true;
	// The limits can be read only with firmware running, and the table layout depends on them;
	// hence firmware_start is called here and mt25218_start is told it is already running.
	if ((rc = query_limits(mt)) != 0)
		goto err;
	// A failed start has stopped the firmware itself.
	if ((rc = mt25218_start(mt, true)) != 0) {
		firmware = false;
		goto err;
	}
	started = true;
	// Reading a port's management data takes MAD_IFC commands, so the adapter has to be up at this
	// point.
	for (ib_port* port : mt->ports) {
		if ((rc = ib_smc_init_port(port, mt25218_local_mad)) != 0)
			goto err;
	}
	if ((rc = ib_port_register(mt->ports[0])) != 0)
		goto err;
	if ((rc = ib_port_register(mt->ports[1])) != 0) {
		ib_port_unregister(mt->ports[0]);
		goto err;
	}
	// A port opened during registration keeps the adapter running; otherwise the first
	// mt25218_open starts it again.
	if (mt->open_count == 0)
		mt25218_stop(mt);
	return 0;
err:
	// mt25218_stop also stops the firmware, so just one of the two branches may run.
	if (started)
		mt25218_stop(mt);
	else if (firmware)
		firmware_stop(mt);
	for (unsigned int i = 0; i < allocated; i++)
		ref_put(mt->ports[i]);
	pci_set_drvdata(pci, nullptr);
	device_free(mt);
	return rc;
}

// Sends no stop command, so open ports must be closed before the memory goes: the last
// mt25218_close is what takes the adapter down.
void mt25218_remove(pci_device* pci) {
	auto* mt = static_cast<mt25218_device*>(pci_get_drvdata(pci));
	ib_port_unregister(mt->ports[1]);
	ib_port_unregister(mt->ports[0]);
	ref_put(mt->ports[1]);
	ref_put(mt->ports[0]);
	device_free(mt);
}

namespace {

constinit const pci_device_id mt25218_ids[] = {
	PCI_ROM(0x15b3, 0x6282, "mt25218", "MT25218 HCA driver", 0),
	PCI_ROM(0x15b3, 0x6274, "mt25204", "MT25204 HCA driver", 0),
};

} // namespace

// Position of the highest set bit counted from 1, and 0 for 0: 7 gives 3, 8 gives 4. For n of 1 or
// more, fls(n - 1) is therefore log2 of n rounded up. Zero is tested first because
// __builtin_clz(0) is undefined.
unsigned int mt25218_fls(uint32_t x) { return x ? 32u - static_cast<unsigned int>(__builtin_clz(x)) : 0; }

// Runs one command and waits for it. The command word decides how many bytes are read from in and
// written to out; either may be null when its length is 0. Returns EBUSY when the adapter does not
// finish in time and EIO when it reports a status; out is written on success alone.
int mt25218_command(mt25218_device* mt, uint32_t command, unsigned int op_mod, const void* in, uint32_t in_mod,
	void* out) {
	int rc = command_wait(mt);
	if (rc != 0)
		return rc;
	uint8_t hcr[28] = {};
	// The mask also removes the two mailbox flags, which the shift moves down to bits 0 and 1.
	size_t in_len = (command >> 12) & 0x7fc;
	size_t out_len = (command >> 21) & 0x7fc;
	if (in_len) {
		if (command & 0x1000) {
			uint64_t address = bus_of(&mt->mailbox_in_map, mt->mailbox_in);
			mt25218_put32(hcr, 0, static_cast<uint32_t>(address >> 32));
			mt25218_put32(hcr, 4, static_cast<uint32_t>(address));
			memcpy(mt->mailbox_in, in, in_len);
		} else {
			// Without a mailbox the input overlays the first two words, so it can be at most 8
			// bytes; the modifier is next.
			memcpy(hcr, in, in_len);
		}
	}
	mt25218_put32(hcr, 8, in_mod);
	if (out_len && (command & 0x2000)) {
		uint64_t address = bus_of(&mt->mailbox_out_map, mt->mailbox_out);
		mt25218_put32(hcr, 12, static_cast<uint32_t>(address >> 32));
		mt25218_put32(hcr, 16, static_cast<uint32_t>(address));
	}
	mt25218_put32(hcr, 24, (op_mod << 12) | (command & 0xfff) | HCR_GO);
	// Ascending order matters: word 6 holds the go bit and must be written last, when the other
	// six are in place.
	for (size_t i = 0; i < 7; i++)
		write_be32(mt25218_get32(hcr, 4 * i), mt->config + HCR + 4 * i);
	if ((rc = command_wait(mt)) != 0)
		return rc;
	// The top byte is the status, just above the go bit, and it means something only once that bit
	// has cleared.
	if (read_be32(mt->config + HCR + 24) >> 24)
		return ERR(EIO, 1);
	if (out_len) {
		if (command & 0x2000) {
			memcpy(out, mt->mailbox_out, out_len);
		} else {
			uint8_t words[8];
			mt25218_put32(words, 0, read_be32(mt->config + HCR + 12));
			mt25218_put32(words, 4, read_be32(mt->config + HCR + 16));
			memcpy(out, words, out_len);
		}
	}
	return 0;
}

// Splits a range into chunks and sends each through the given mapper, which decides what kind of
// memory the adapter takes it as.
int mt25218_map_area(mt25218_device* mt, mt25218_mapper mapper, uint64_t virt, uint64_t start, uint64_t len) {
	return hca_map_chunks(virt, start, len, [&](uint64_t at, uint64_t chunk, unsigned int log_size) {
		return mapper(mt, at, chunk, log_size);
	});
}

// Sizes each table as a power of two and packs the tables one after another into the adapter's
// context address space, starting at 0. It does arithmetic alone and gives the same result for the
// same limits, so mt25218_start can repeat it on each start.
void mt25218_layout(const mt25218_limits* l, mt25218_icm_layout* ly) {
	// Adds room for 12 beyond the reserved ones, 4 of which are the special queue pairs set up in
	// mt25218_start. With 16 reserved, fls(28) is 5, giving 32 entries.
	ly->log_qps = mt25218_fls(l->reserved_qps + 12);
	// Reserved entries alone, with no spare: 16 reserved gives fls(15) = 4, exactly 16.
	ly->log_srqs = mt25218_fls(l->reserved_srqs - 1);
	ly->log_ees = mt25218_fls(l->reserved_ees - 1);
	ly->log_cqs = mt25218_fls(l->reserved_cqs + 7);
	ly->log_eqs = mt25218_fls(l->reserved_eqs + 63);
	ly->log_mtts = mt25218_fls(l->reserved_mtts - 1);
	// No minus one here, because mt25218_start uses the entry just after the reserved ones: 16
	// reserved gives fls(16) = 5, so index 16 fits among 32.
	ly->log_mpts = mt25218_fls(l->reserved_mrws);
	ly->log_rdbs = mt25218_fls(l->reserved_rdbs + 12);
	ly->log_uars = mt25218_fls(l->reserved_uars);
	uint64_t end = 0;
	// Each table aligned to its own length.
	auto place = [&end](uint64_t len) {
		// The mask works only for a power of two, so entry sizes must be powers of two as well.
		// With end at 0x2400 and a length of 0x1000 the table goes to 0x3000 and end moves to
		// 0x4000. An empty table takes no space.
		uint64_t at = len ? (end + len - 1) & ~(len - 1) : end;
		end = at + len;
		return at;
	};
	ly->qpc = place(uint64_t{ l->qpc_entry_size } << ly->log_qps);
	ly->eqpc = place(uint64_t{ l->eqpc_entry_size } << ly->log_qps);
	ly->cqc = place(uint64_t{ l->cqc_entry_size } << ly->log_cqs);
	ly->eqc = place(uint64_t{ l->eqc_entry_size } << ly->log_eqs);
	ly->eec = place(uint64_t{ l->eec_entry_size } << ly->log_ees);
	ly->srqc = place(uint64_t{ l->srqc_entry_size } << ly->log_srqs);
	ly->mpt = place(uint64_t{ l->mpt_entry_size } << ly->log_mpts);
	ly->rdb = place(uint64_t{ 32 } << ly->log_rdbs);
	ly->eeec = place(uint64_t{ l->eeec_entry_size } << ly->log_ees);
	ly->mc = (end + 511) & ~uint64_t{ 511 };
	end = ly->mc + 512;
	ly->mtt = place(uint64_t{ l->mtt_entry_size } << ly->log_mtts);
	ly->uar_scratch = place(uint64_t{ l->uar_scratch_entry_size } << ly->log_uars);
	ly->icm_len = (end + PAGE - 1) & ~uint64_t{ PAGE - 1 };
	uint64_t uars = (uint64_t{ 1 } << ly->log_uars) * PAGE;
	// The UAR pages lie past icm_len, aligned to their total size, and the doorbell record page is
	// the first one not reserved. With icm_len 0x5000, one reserved UAR and log_uars 1, the total
	// is 0x2000, uar_context 0x6000 and db_rec_offset 0x7000.
	ly->uar_context = (ly->icm_len + uars - 1) / uars * uars;
	ly->db_rec_offset = ly->uar_context + uint64_t{ l->reserved_uars } * PAGE;
}

// Pass running as true when firmware_start has already succeeded. A failure here stops the
// firmware in either case, so the caller must not stop it again. The limits must have been read
// before.
int mt25218_start(mt25218_device* mt, bool running) {
	int rc;
	if (!running && (rc = firmware_start(mt)) != 0)
		return rc;
	mt25218_icm_layout ly;
	mt25218_layout(&mt->limits, &ly);
	uint8_t size_in[8], size_out[8];
	mt25218_put32(size_in, 0, static_cast<uint32_t>(ly.icm_len >> 32));
	mt25218_put32(size_in, 4, static_cast<uint32_t>(ly.icm_len));
	uint8_t init[512];
	uint8_t mpt[64] = {};
	if ((rc = mt25218_command(mt, SET_ICM_SIZE, 0, size_in, 0, size_out)) != 0)
		goto stop_firmware;
	// Allocated on the first start and kept over stops. The auxiliary memory, whose page count the
	// adapter has just returned, comes first in the block and the context memory follows it.
	if (!mt->icm) {
		size_t aux = size_t{ mt25218_get32(size_out, 4) } * PAGE;
		mt->icm = dma_buffer_alloc(&mt->pci->dma, &mt->icm_map, aux + ly.icm_len, PAGE);
		if (!mt->icm) {
			rc = ERR(ENOMEM, 8);
			goto stop_firmware;
		}
		mt->icm_aux_len = aux;
		mt->icm_len = ly.icm_len;
	}
	mt->db_rec_offset = ly.db_rec_offset;
	// Unlike the large block, this page is allocated on each start and freed by icm_free.
	mt->db_rec = static_cast<uint8_t*>(dma_buffer_alloc(&mt->pci->dma, &mt->db_rec_map, PAGE, PAGE));
	if (!mt->db_rec) {
		rc = ERR(ENOMEM, 9);
		goto stop_firmware;
	}
	{
		uint64_t icm = bus_of(&mt->icm_map, mt->icm);
		if ((rc = mt25218_map_area(mt, map_icm_aux, 0, icm, mt->icm_aux_len)) != 0) {
			db_rec_free(mt);
			goto stop_firmware;
		}
		if ((rc = mt25218_map_area(mt, map_icm, 0, icm + mt->icm_aux_len, mt->icm_len)) != 0) {
			// Unmaps the full length even though the mapping may have stopped part way.
			unmap_icm(mt, static_cast<uint32_t>(mt->icm_len / PAGE), 0);
			unmap_icm_aux(mt);
			db_rec_free(mt);
			goto stop_firmware;
		}
		// A separate mapping, because db_rec_offset lies beyond the icm_len bytes mapped above.
		if ((rc = map_icm(mt, mt->db_rec_offset, bus_of(&mt->db_rec_map, mt->db_rec), 12)) != 0) {
			unmap_icm(mt, static_cast<uint32_t>(mt->icm_len / PAGE), 0);
			unmap_icm_aux(mt);
			db_rec_free(mt);
			goto stop_firmware;
		}
	}
	memset(mt->db_rec, 0, PAGE);
	mt25218_put32(mt->db_rec, DB_REC_FIXED * 8 + 4, 0x000000e0);
	init_hca_mailbox(&ly, init);
	if ((rc = mt25218_command(mt, INIT_HCA, 0, init, 0, nullptr)) != 0)
		goto free_icm;
	// The key is the entry index followed by the byte 0x77, and the entry below holds the same two
	// parts the other way round. With 16 reserved the key is 0x1077 and the word at 0x08 is
	// 0x77000010.
	mt->lkey = (mt->limits.reserved_mrws << 8) | 0x77;
	mt25218_put32(mpt, 0x00, 0x00007f00);
	mt25218_put32(mpt, 0x08, 0x77000000 | mt->limits.reserved_mrws);
	mt25218_put32(mpt, 0x0c, 0x10123456);
	memset(mpt + 0x18, 0xff, 8);
	if ((rc = mt25218_command(mt, SW2HW_MPT, 0, mpt, mt->limits.reserved_mrws, nullptr)) != 0)
		goto close;
	for (ib_port* port : mt->ports)
		port->rdma_key = static_cast<uint32_t>(mt->lkey);
	if ((rc = eq_create(mt)) != 0)
		goto close;
	// Rounded up to an even number: 16 stays 16, and 1 becomes 2. From 16, the two commands below
	// are given 16 and 18, and ordinary queue pairs begin at 20.
	mt->special_qpn_base = (mt->limits.reserved_qps + 1) & ~1ul;
	mt->qpn_base = mt->special_qpn_base + 4;
	if ((rc = mt25218_command(mt, CONF_SPECIAL_QP, 0, nullptr, static_cast<uint32_t>(mt->special_qpn_base),
		     nullptr)) != 0 ||
	    (rc = mt25218_command(mt, CONF_SPECIAL_QP, 1, nullptr, static_cast<uint32_t>(mt->special_qpn_base + 2),
		     nullptr)) != 0) {
		eq_destroy(mt);
		goto close;
	}
	return 0;
// The labels fall through, so each jump enters at the last step that succeeded and undoes
// everything before it.
close:
	close_hca(mt);
free_icm:
	icm_free(mt);
stop_firmware:
	firmware_stop(mt);
	return rc;
}

// Takes down a fully started adapter. Context memory and firmware memory are unmapped only after
// the HCA is closed, and the final reset leaves a clean state for the next start.
void mt25218_stop(mt25218_device* mt) {
	eq_destroy(mt);
	close_hca(mt);
	icm_free(mt);
	firmware_stop(mt);
	reset(mt);
}

// Has the adapter itself answer a management datagram and puts the reply over the request. The
// datagram is 256 bytes, zero-padded here to the 512 that the mailbox command carries.
int mt25218_local_mad(ib_port* port, uint8_t* mad) {
	mt25218_device* mt = device_of(port);
	uint8_t in[512] = {};
	uint8_t out[512];
	memcpy(in, mad, 256);
	int rc = mt25218_command(mt, MAD_IFC, 3, in, port->port, out);
	if (rc != 0)
		return rc;
	memcpy(mad, out, 256);
	// The upper half of this word is the datagram's status field. When it is not zero the caller
	// gets EIO, but mad already holds the reply.
	if (mt25218_get32(mad, 4) >> 16)
		return ERR(EIO, 2);
	return 0;
}

// Takes the lowest clear bit among the low 8: 0x05 returns 1 and becomes 0x07. With all 8 taken it
// returns ENFILE and changes nothing.
int mt25218_bitmask_alloc(uint32_t* bitmask) {
	for (int i = 0; i < 8; i++) {
		if (!(*bitmask & (1u << i))) {
			*bitmask |= 1u << i;
			return i;
		}
	}
	return ERR(ENFILE, 1);
}

// The index must be one that mt25218_bitmask_alloc returned, not its error code: a negative shift
// is undefined.
void mt25218_bitmask_free(uint32_t* bitmask, int index) { *bitmask &= ~(1u << index); }

// The first open of either port starts the whole adapter; a second one just initialises its own
// port.
int mt25218_open(ib_port* port) {
	mt25218_device* mt = device_of(port);
	int rc;
	if (mt->open_count == 0 && (rc = mt25218_start(mt, false)) != 0)
		return rc;
	mt->open_count++;
	uint8_t init[256] = {};
	mt25218_put32(init, 0x00, 0x00004310);
	mt25218_put32(init, 0x04, 1);
	mt25218_put32(init, 0x08, 0x40);
	if ((rc = mt25218_command(mt, INIT_PORT, 0, init, port->port, nullptr)) != 0) {
		// Gives back the count taken above, and stops the adapter if no other port is using it.
		if (--mt->open_count == 0)
			mt25218_stop(mt);
		return rc;
	}
	(void)ib_smc_update_port(port, mt25218_local_mad);
	return 0;
}

// The port is closed while the adapter still accepts commands, and the count is dropped after
// that. Each call must match a successful mt25218_open, or the other port would lose its adapter.
void mt25218_close(ib_port* port) {
	mt25218_device* mt = device_of(port);
	(void)mt25218_command(mt, CLOSE_PORT, 0, nullptr, port->port, nullptr);
	if (--mt->open_count == 0)
		mt25218_stop(mt);
}

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver mt25218_driver = {
	mt25218_ids, sizeof(mt25218_ids) / sizeof(mt25218_ids[0]), 0, 0, mt25218_probe, mt25218_remove,
};

} // namespace nimb
