// NetXtreme II: PCI set-up, NVRAM identification, the reset handshake with
// the bootcode, loading the on-chip processors and chip initialisation;
// the probe and disable behind the legacy wrapper.
#include "drivers/legacy/bnx2/bnx2.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pci_io.h"
#include "drivers/legacy/dma32.h"
#include "drivers/legacy/legacy_pci.h"
#include "net/ethernet.h"

namespace nimb {

// Takes a NetXtreme II adapter from PCI probe to a running link and back down, with its working
// state in one static record. The probe finds the firmware images, identifies the board, allocates
// the DMA area and then runs bring_up: power, reset handshake, chip initialisation, rings and PHY,
// in that order. The chip is spoken to through direct registers, an indirect register window, and
// shared memory in which driver and bootcode exchange numbered messages. bnx2_recover repeats the
// board set-up and bring_up on the existing record. bnx2_disable resets the chip and ties the
// release of the DMA area to that reset being confirmed.
FILE_NUMBER(FILENO_bnx2);

constinit bnx2_device bnx2_static = {};

// The sixteen entries cover all sixteen values of the four bits compared under each mask in
// bnx2_flash_detect, once each, so one entry matches whichever mask applies. Keep that property
// when changing an entry. A total size of 0 leaves the size to the value in shared memory.
constinit const bnx2_flash_spec bnx2_flash_table[BNX2_FLASH_ENTRIES] = {
	{ 0x00000000, 0x40830380, 0x009f0081, 0xa184a053, 0xaf000400, 1, 2, 4, 0x3, 0x10000, "EEPROM - slow" },
	{ 0x08000002, 0x4b808201, 0x00050081, 0x03840253, 0xaf020406, 0, 8, 0x100, 0xff, 0, "Entry 0001" },
	{ 0x04000001, 0x47808201, 0x00050081, 0x03840253, 0xaf020406, 0, 8, 0x100, 0xff, 0x20000,
		"Non-buffered flash (128kB)" },
	{ 0x0c000003, 0x4f808201, 0x00050081, 0x03840253, 0xaf020406, 0, 8, 0x100, 0xff, 0x40000,
		"Non-buffered flash (256kB)" },
	{ 0x11000000, 0x53808201, 0x00050081, 0x03840253, 0xaf020406, 0, 8, 0x100, 0xff, 0, "Entry 0100" },
	{ 0x19000002, 0x5b808201, 0x000500db, 0x03840253, 0xaf020406, 0, 8, 0x100, 0xff, 0x20000,
		"Entry 0101: ST M45PE10 (128kB non-bufferred)" },
	{ 0x15000001, 0x57808201, 0x000500db, 0x03840253, 0xaf020406, 0, 8, 0x100, 0xff, 0x40000,
		"Entry 0110: ST M45PE20 (256kB non-bufferred)" },
	{ 0x1d000003, 0x5f808201, 0x00050081, 0x03840253, 0xaf020406, 0, 8, 0x100, 0xff, 0x10000,
		"Non-buffered flash (64kB)" },
	{ 0x22000000, 0x62808380, 0x009f0081, 0xa184a053, 0xaf000400, 1, 2, 4, 0x3, 0x10000, "EEPROM - fast" },
	{ 0x2a000002, 0x6b808201, 0x00050081, 0x03840253, 0xaf020406, 0, 8, 0x100, 0xff, 0, "Entry 1001" },
	{ 0x26000001, 0x67808201, 0x00050081, 0x03840253, 0xaf020406, 0, 8, 0x100, 0xff, 0, "Entry 1010" },
	{ 0x2e000003, 0x6e808273, 0x00570081, 0x68848353, 0xaf000400, 1, 9, 0x108, 0x1ff, 0x21000,
		"Buffered flash (128kB)" },
	{ 0x33000000, 0x73808201, 0x00050081, 0x03840253, 0xaf020406, 0, 8, 0x100, 0xff, 0, "Entry 1100" },
	{ 0x3b000002, 0x7b808201, 0x00050081, 0x03840253, 0xaf020406, 0, 8, 0x100, 0xff, 0, "Entry 1101" },
	{ 0x37000001, 0x76808273, 0x00570081, 0x68848353, 0xaf000400, 1, 9, 0x108, 0x1ff, 0, "Entry 1110 (Atmel)" },
	{ 0x3f000003, 0x7e808273, 0x00570081, 0x68848353, 0xaf000400, 1, 9, 0x108, 0x1ff, 0x42000,
		"Buffered flash (256kB)" },
};

namespace {

// Firmware sections carry addresses as the on-chip processor sees them; bnx2_cpu_load subtracts
// this base to get an offset into that processor's scratchpad.
constexpr uint32_t CPU_VIEW_BASE = 0x08000000;
constexpr uint32_t CPU_HALT = 0x400;
constexpr uint32_t CPU_STATE_CLEAR = 0xffffff;

uint32_t rd(bnx2_device* bp, uint32_t reg) { return bnx2_rd(bp, reg); }
void wr(bnx2_device* bp, uint32_t reg, uint32_t value) { bnx2_wr(bp, reg, value); }

bool chip_is(bnx2_device* bp, uint32_t number) { return (bp->chip_id & 0xffff0000) == number << 16; }
// The low four bits are ignored because bit 0 marks a SerDes board, as bnx2_board_init reads it,
// and the stepping is the same with or without it.
bool chip_5706_a0(bnx2_device* bp) { return (bp->chip_id & 0xfffffff0) == 0x57060000; }
bool chip_5706_a1(bnx2_device* bp) { return (bp->chip_id & 0xfffffff0) == 0x57060010; }

// The rings of an adapter that did not confirm its reset, kept until it
// does, and the registers to ask it again.
constinit legacy_dma_keep bnx2_kept = {};
constinit volatile uint8_t* bnx2_kept_regs = nullptr;
// Says whether the latest reset was confirmed. bnx2_disable clears it before its own reset, so an
// older success can't vouch for DMA that has run since.
constinit bool bnx2_reset_done = false;

// Core reset requested and the request bits back to clear within ten
// polls: the DMA engines are stopped.
bool core_reset(volatile uint8_t* regs) {
	// Takes the bare register pointer rather than the record, because bnx2_probe clears the record
	// before it asks about buffers kept from an earlier run.
	writel(0x188, regs + BNX2_PCICFG_MISC_CONFIG);
	for (unsigned int i = 0; i < 10; i++) {
		if (!(readl(regs + BNX2_PCICFG_MISC_CONFIG) & 0x300))
			return true;
		timer_delay_us(10);
	}
	return false;
}

// The test given to legacy_dma_release for whether the area may go. Once true the answer sticks
// and the chip is not reset again; until then each call makes one more attempt, provided there are
// registers to write to.
bool bnx2_stopped(uint16_t) {
	if (bnx2_reset_done)
		return true;
	if (bnx2_kept_regs && core_reset(bnx2_kept_regs))
		bnx2_reset_done = true;
	return bnx2_reset_done;
}

// Assembles the word byte by byte, so the image needs no alignment and the host's byte order
// doesn't matter: 78 56 34 12 gives 0x12345678.
uint32_t le32(const uint8_t* p) {
	return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
		static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

// Two steps through one shared window: the address register selects, the data register transfers.
// Nothing else may use the window between the two, or the read returns another location.
uint32_t bnx2_reg_rd_ind(bnx2_device* bp, uint32_t address) {
	wr(bp, BNX2_PCICFG_REG_WINDOW_ADDRESS, address);
	return rd(bp, BNX2_PCICFG_REG_WINDOW);
}

void bnx2_reg_wr_ind(bnx2_device* bp, uint32_t address, uint32_t value) {
	wr(bp, BNX2_PCICFG_REG_WINDOW_ADDRESS, address);
	wr(bp, BNX2_PCICFG_REG_WINDOW, value);
}

// Offsets count from shmem_base, which bnx2_board_init finds out; before that they do not point
// into the bootcode's area.
uint32_t bnx2_shmem_rd(bnx2_device* bp, uint32_t offset) { return bnx2_reg_rd_ind(bp, bp->shmem_base + offset); }
void bnx2_shmem_wr(bnx2_device* bp, uint32_t offset, uint32_t value) {
	bnx2_reg_wr_ind(bp, bp->shmem_base + offset, value);
}

// Picks the flash description in one of two ways. If bit 0x40000000 of CFG1 is set the interface
// is already configured and the entry is found by its config1 value; otherwise the strapping bits
// choose it and the entry's values are programmed. Each config1 in the table has that bit set, so
// a later call takes the first way while the register keeps its value.
int bnx2_flash_detect(bnx2_device* bp) {
	uint32_t v = rd(bp, BNX2_NVM_CFG1);
	const bnx2_flash_spec* found = nullptr;
	if (v & 0x40000000) {
		for (const bnx2_flash_spec& f : bnx2_flash_table) {
			// A register value of 0x47808201, for example, masks to 0x04000000 and selects the
			// third entry.
			if ((v & 0x3c000000) == (f.config1 & 0x3c000000)) {
				found = &f;
				break;
			}
		}
	} else {
		// Bit 0x00800000 tells which four bits hold the strapping. Without it 0x04000001 masks to
		// 0x00000001, with it to 0x04000000; both lead to the third entry.
		uint32_t mask = (v & 0x00800000) ? 0x3c000000 : 0x03000003;
		for (const bnx2_flash_spec& f : bnx2_flash_table) {
			if ((v & mask) == (f.strapping & mask)) {
				found = &f;
				break;
			}
		}
		if (found) {
			// The two access bits are raised just for the configuration writes and dropped again
			// after the last one.
			wr(bp, BNX2_NVM_ACCESS_ENABLE, rd(bp, BNX2_NVM_ACCESS_ENABLE) | 3);
			wr(bp, BNX2_NVM_CFG1, found->config1);
			wr(bp, BNX2_NVM_CFG2, found->config2);
			wr(bp, BNX2_NVM_CFG3, found->config3);
			wr(bp, BNX2_NVM_WRITE1, found->write1);
			wr(bp, BNX2_NVM_ACCESS_ENABLE, rd(bp, BNX2_NVM_ACCESS_ENABLE) & ~3u);
		}
	}
	bp->flash_info = found;
	if (!found) {
		printf("Unknown flash/EEPROM type.\n");
		return ERR(ENODEV);
	}
	// The mask keeps multiples of 4 KiB below 16 MiB. A size given by the bootcode wins over the
	// table's.
	uint32_t size = bnx2_shmem_rd(bp, BNX2_SHARED_HW_CFG_NVM_SIZE) & 0xfff000;
	bp->flash_size = size ? size : found->total_size;
	return 0;
}

// pm_cap must be valid, which bnx2_board_init checks before it calls this.
void bnx2_power_on(bnx2_device* bp) {
	uint16_t pmcsr = 0;
	pci_read_config_word(bp->pci, bp->pm_cap + 4, &pmcsr);
	// Clearing the low two bits selects power state D0, and writing 0x8000 clears a pending PME
	// status. The 20 ms wait applies when the chip was in another state and has to wake up.
	pci_write_config_word(bp->pci, bp->pm_cap + 4, static_cast<uint16_t>((pmcsr & ~3u) | 0x8000));
	if (pmcsr & 3)
		timer_delay_ms(20);
	wr(bp, BNX2_EMAC_MODE, (rd(bp, BNX2_EMAC_MODE) & ~0x40000u) | 0x180000);
	wr(bp, BNX2_RPM_CONFIG, rd(bp, BNX2_RPM_CONFIG) & ~2u);
}

// Posts a message with a fresh sequence number in its low 16 bits and waits for the bootcode to
// echo that number, looking after 50 ms and again after 100 ms. The message passed in must leave
// those low bits clear. It returns 0, EBUSY when no echo came, or EIO when the echo carries a
// status in bits 16 to 23: with sequence 5, an answer of 0x00010005 is on time but a failure.
int bnx2_firmware_handshake(bnx2_device* bp, uint32_t message, bool silent) {
	bp->fw_seq++;
	message |= bp->fw_seq;
	bnx2_shmem_wr(bp, BNX2_DRV_MB, message);
	uint32_t ack = 0;
	for (unsigned int i = 0; i < 2; i++) {
		timer_delay_ms(50);
		ack = bnx2_shmem_rd(bp, BNX2_FW_MB);
		if ((ack & 0xffff) == bp->fw_seq)
			break;
	}
	// A WAIT0 message succeeds whether or not an answer came, so a reset can go ahead with silent
	// bootcode.
	if ((message & 0xff0000) == BNX2_MSG_WAIT0)
		return 0;
	if ((ack & 0xffff) != bp->fw_seq) {
		if (!silent)
			printf("fw sync timeout, reset code = %x\n", message);
		// Replaces the top byte of the message with the timeout code but keeps the sequence
		// number, so the bootcode can tell which exchange was given up.
		bnx2_shmem_wr(bp, BNX2_DRV_MB, (message & 0xffffff) | BNX2_MSG_TIMEOUT);
		return ERR(EBUSY);
	}
	if (ack & 0xff0000)
		return ERR(EIO);
	return 0;
}

// Brackets the core reset with two handshakes: WAIT0 before it, whose result is ignored, and WAIT1
// after it, which must succeed. Returns 0 or an error. The chip loses its set-up here, so
// bnx2_chip_init and the ring set-up have to follow before traffic can run.
int bnx2_chip_reset(bnx2_device* bp, uint32_t code) {
	wr(bp, BNX2_MISC_VREG_CONTROL, 0x040a0010);
	(void)rd(bp, BNX2_MISC_VREG_CONTROL);
	timer_delay_us(5);
	(void)bnx2_firmware_handshake(bp, BNX2_MSG_WAIT0 | code, true);
	bnx2_shmem_wr(bp, BNX2_DRV_RESET_SIGNATURE, 0x4841564b);
	(void)rd(bp, BNX2_MISC_ID);
	wr(bp, BNX2_PCICFG_MISC_CONFIG, 0x188);
	// The mask takes in IDs 0x57060000 to 0x5706001f, the A0 and A1 steppings, which get 15 ms
	// before the first poll.
	if ((bp->chip_id & 0xffffffe0) == 0x57060000)
		timer_delay_ms(15);
	bool done = false;
	for (unsigned int i = 0; i < 10; i++) {
		if (!(rd(bp, BNX2_PCICFG_MISC_CONFIG) & 0x300)) {
			done = true;
			break;
		}
		timer_delay_us(10);
	}
	if (!done) {
		printf("Chip reset did not complete\n");
		return ERR(EBUSY);
	}
	// Set as soon as the request bits clear, ahead of the remaining checks: even if the byte order
	// or the second handshake fails, DMA has stopped and the buffers may be released.
	bnx2_reset_done = true;
	if (rd(bp, BNX2_PCI_SWAP_DIAG0) != 0x01020304) {
		printf("Chip not in correct endian mode\n");
		return ERR(ENODEV);
	}
	int rc = bnx2_firmware_handshake(bp, BNX2_MSG_WAIT1 | code, false);
	if (rc != 0)
		return rc;
	if (chip_5706_a0(bp)) {
		wr(bp, BNX2_MISC_NEW_CORE_CTL, 0xfa);
		bnx2_rbuf_cleanup(bp);
	}
	return 0;
}

void bnx2_rbuf_cleanup(bnx2_device* bp) {
	// Bad blocks are taken out by allocating every free block and freeing
	// the good ones again.  The free count has 10 bits, so no more than
	// 1023 allocations are made; past 512 good blocks the rest stays free
	// in the unit, unallocated.
	uint16_t good[BNX2_RBUF_LIST_MAX];
	unsigned int kept = 0;
	wr(bp, BNX2_MISC_ENABLE_SET, 0x1000);
	// Ends at whichever comes first: 0x3ff allocations, a full list, or a free count of 0.
	for (unsigned int tries = 0; tries < 0x3ff && kept < BNX2_RBUF_LIST_MAX; tries++) {
		if (!(bnx2_reg_rd_ind(bp, 0x200004) & 0x3ff))
			break;
		bnx2_reg_wr_ind(bp, 0x200000, 0x20);
		uint32_t v = bnx2_reg_rd_ind(bp, 0x200010);
		if (!(v & 0x200))
			good[kept++] = static_cast<uint16_t>((v >> 7) & 0x1ff);
	}
	// Recorded before the loop below counts kept down to 0.
	bp->rbuf_kept = kept;
	while (kept) {
		uint32_t v = good[--kept];
		bnx2_reg_wr_ind(bp, 0x200014, (v << 9) | v | 1);
	}
}

// Halts the processor, copies the sections into its scratchpad, sets the program counter and lets
// it run. The halt must come first and its release last, or the processor would execute memory
// that is half written.
void bnx2_cpu_load(bnx2_device* bp, const bnx2_cpu_regs* regs, const bnx2_cpu_firmware* image) {
	bnx2_reg_wr_ind(bp, regs->mode, bnx2_reg_rd_ind(bp, regs->mode) | CPU_HALT);
	bnx2_reg_wr_ind(bp, regs->state, CPU_STATE_CLEAR);
	const bnx2_section* sections[] = { &image->text, &image->data, &image->sbss, &image->bss, &image->rodata };
	for (const bnx2_section* s : sections) {
		// Absent sections have length 0, and their address is then never used.
		if (!s->length)
			continue;
		// A section at 0x08000400 lands 0x400 bytes above spad_base. Copying goes by whole words,
		// so a length of 0x20 takes eight writes; a section with no data pointer, as
		// zero-initialised memory has, is filled with zeros.
		uint32_t at = regs->spad_base + (s->address - CPU_VIEW_BASE);
		for (uint32_t i = 0; i < s->length / 4; i++)
			bnx2_reg_wr_ind(bp, at + i * 4, s->data ? le32(s->data + i * 4) : 0);
	}
	bnx2_reg_wr_ind(bp, regs->inst, 0);
	bnx2_reg_wr_ind(bp, regs->pc, image->start);
	uint32_t mode = bnx2_reg_rd_ind(bp, regs->mode);
	bnx2_reg_wr_ind(bp, regs->state, CPU_STATE_CLEAR);
	bnx2_reg_wr_ind(bp, regs->mode, mode & ~CPU_HALT);
}

namespace {

// Each instruction is 8 bytes of the image, upper word first. Both halves are staged in data
// registers, and the address command with bit 31 then stores them: for i = 2 the bytes at 16 to 23
// go out and the command is 0x80000002. The image must hold count * 8 bytes. The closing command
// is written after the last instruction is in place.
void load_rv2p(bnx2_device* bp, const uint8_t* image, unsigned int count, uint32_t address_reg, uint32_t reset) {
	for (unsigned int i = 0; i < count; i++) {
		wr(bp, BNX2_RV2P_INSTR_HIGH, le32(image + i * 8));
		wr(bp, BNX2_RV2P_INSTR_LOW, le32(image + i * 8 + 4));
		wr(bp, address_reg, i | 0x80000000);
	}
	wr(bp, BNX2_RV2P_COMMAND, reset);
}

// Clears context memory for IDs 95 down to 0 and sets each page mapping. bnx2_chip_init calls it
// after enabling the blocks it needs and before the processors are loaded.
void init_contexts(bnx2_device* bp) {
	for (int v = 95; v >= 0; v--) {
		uint32_t vaddr = static_cast<uint32_t>(v) << 7, paddr = static_cast<uint32_t>(v) << 7;
		if (chip_5706_a0(bp)) {
			uint32_t n = static_cast<uint32_t>(v);
			vaddr = n << 6;
			// On the 5706 A0, IDs with bit 3 set are moved to another physical page: 8 becomes
			// 0x60 and 9 becomes 0x61, while 7 stays 7. The virtual address keeps the plain ID.
			paddr = ((n & 8) ? (n & 0xf7) + 0x60 : n) << 6;
		}
		wr(bp, BNX2_CTX_VIRT_ADDR, 0);
		wr(bp, BNX2_CTX_PAGE_TBL, paddr);
		for (uint32_t offset = 0; offset < 0x40; offset += 4) {
			wr(bp, BNX2_CTX_DATA_ADR, vaddr + offset);
			wr(bp, BNX2_CTX_DATA, 0);
		}
		// The page was mapped at virtual address 0 while being cleared; now it gets the address it
		// will be used under.
		wr(bp, BNX2_CTX_VIRT_ADDR, vaddr);
		wr(bp, BNX2_CTX_PAGE_TBL, paddr);
	}
}

} // namespace

// Configures a freshly reset chip, so bnx2_chip_reset must have succeeded. The DMA area must exist
// too, since its addresses are written here. Contexts and firmware are loaded before the final
// WAIT2 handshake, and the remaining blocks are enabled after it.
void bnx2_chip_init(bnx2_device* bp) {
	wr(bp, BNX2_PCICFG_INT_ACK_CMD, 0x40000);
	// The base value suits most boards. PCI-X at 133 MHz adds 0x800000, giving 0xa35823; a 5706
	// later than A0 on plain PCI adds 0x400, giving 0x235c23.
	uint32_t dma = 0x235823;
	if ((bp->flags & BNX2_FLAG_PCIX) && bp->bus_speed_mhz == 133)
		dma = 0xa35823;
	if (chip_is(bp, 0x5706) && !chip_5706_a0(bp) && !(bp->flags & BNX2_FLAG_PCIX))
		dma |= 0x400;
	wr(bp, BNX2_DMA_CONFIG, dma);
	if (chip_5706_a0(bp))
		wr(bp, BNX2_TDMA_CONFIG, rd(bp, BNX2_TDMA_CONFIG) | 1);
	if ((bp->flags & BNX2_FLAG_PCIX) && bp->pcix_cap) {
		uint16_t command = 0;
		pci_read_config_word(bp->pci, bp->pcix_cap + 2, &command);
		// Bit 1 of the PCI-X command register is the relaxed ordering enable; clearing it keeps
		// the device's writes in order.
		pci_write_config_word(bp->pci, bp->pcix_cap + 2, static_cast<uint16_t>(command & ~2u));
	}
	wr(bp, BNX2_MISC_ENABLE_SET, 0x288000);
	init_contexts(bp);
	(void)bnx2_flash_detect(bp);
	load_rv2p(bp, bp->images.rv2p1, BNX2_RV2P1_INSTRUCTIONS, BNX2_RV2P_PROC1_ADDR_CMD, 0x10000);
	load_rv2p(bp, bp->images.rv2p2, BNX2_RV2P2_INSTRUCTIONS, BNX2_RV2P_PROC2_ADDR_CMD, 0x20000);
	for (unsigned int i = 0; i < BNX2_CPUS; i++)
		bnx2_cpu_load(bp, &bnx2_cpus[i], &bp->images.cpu[i]);

	const uint8_t* a = bp->nic->hw_addr;
	// The address is split two bytes and four: 02:11:22:33:44:55 is written as 0x0211 and
	// 0x22334455. It comes from hw_addr, which bnx2_probe fills before bring_up.
	wr(bp, BNX2_EMAC_MAC_MATCH0, static_cast<uint32_t>(a[0]) << 8 | a[1]);
	wr(bp, BNX2_EMAC_MAC_MATCH1,
		static_cast<uint32_t>(a[2]) << 24 | static_cast<uint32_t>(a[3]) << 16 | static_cast<uint32_t>(a[4]) << 8 | a[5]);
	wr(bp, BNX2_MQ_CONFIG, rd(bp, BNX2_MQ_CONFIG) & ~0x70u);
	wr(bp, BNX2_MQ_KNL_BYP_WIND_START, 0x410000);
	wr(bp, BNX2_MQ_KNL_WIND_END, 0x410000);
	wr(bp, BNX2_RV2P_CONFIG, 0x4000000);
	wr(bp, BNX2_TBDR_CONFIG, (rd(bp, BNX2_TBDR_CONFIG) & 0xf0ffffff) | 0x4000040);
	const uint8_t* m = bp->mac_addr;
	// Adds the two halves of the address so that different adapters get different seeds:
	// 02:11:22:33:44:55 gives 0x221102 + 0x554433 = 0x775535.
	wr(bp, BNX2_EMAC_BACKOFF_SEED,
		m[0] + (static_cast<uint32_t>(m[1]) << 8) + (static_cast<uint32_t>(m[2]) << 16) + m[3] +
			(static_cast<uint32_t>(m[4]) << 8) + (static_cast<uint32_t>(m[5]) << 16));
	// 0x5ee is 1518 bytes: a 14-byte header, 1500 of payload and 4 of CRC.
	wr(bp, BNX2_EMAC_RX_MTU_SIZE, 0x5ee);
	wr(bp, BNX2_EMAC_ATTENTION_ENA, 0x800);

	wr(bp, BNX2_HC_STATUS_ADDR_L, bnx2_bus_address(bp, &bp->area->status));
	// The upper address half can be 0 because the area was allocated within 32-bit reach.
	wr(bp, BNX2_HC_STATUS_ADDR_L + 4, 0);
	wr(bp, BNX2_HC_STATISTICS_ADDR_L, bnx2_bus_address(bp, bp->area->statistics));
	wr(bp, BNX2_HC_STATISTICS_ADDR_L + 4, 0);
	wr(bp, 0x6820, bp->tx_quick_cons_trip_int);
	wr(bp, 0x6828, bp->rx_quick_cons_trip_int);
	wr(bp, 0x6824, bp->comp_prod_trip_int);
	wr(bp, 0x6830, bp->tx_ticks_int);
	wr(bp, 0x682c, bp->rx_ticks_int);
	wr(bp, 0x6834, bp->comp_ticks_int);
	wr(bp, 0x6838, bp->com_ticks_int);
	wr(bp, 0x6844, bp->stats_ticks & 0xffff00);
	wr(bp, 0x6840, 0xbb8);
	wr(bp, BNX2_HC_CONFIG, chip_5706_a1(bp) ? 1 : 7);
	wr(bp, BNX2_HC_COMMAND, 0x200000);
	wr(bp, BNX2_HC_ATTN_BITS_ENABLE, 1);

	if (bnx2_shmem_rd(bp, BNX2_PORT_FEATURE) & (1u << 26))
		bp->flags |= BNX2_FLAG_ASF;
	// Both bits are dropped and 0x400 comes back only when the shared memory does not announce
	// ASF: the probe's 0x1000 then becomes 0x1400.
	uint32_t rx_mode = bp->rx_mode & ~0x500u;
	if (!(bp->flags & BNX2_FLAG_ASF))
		rx_mode |= 0x400;
	// With all 256 hash bits set, no multicast frame is filtered out by its hash.
	for (uint32_t i = 0; i < 8; i++)
		wr(bp, BNX2_EMAC_MULTICAST_HASH0 + i * 4, 0xffffffff);
	if (rx_mode != bp->rx_mode) {
		bp->rx_mode = rx_mode;
		wr(bp, BNX2_EMAC_RX_MODE, rx_mode);
	}
	// The rule is cleared, written, and then written again with bit 31 added, so it is complete
	// before that bit goes on.
	wr(bp, BNX2_RPM_SORT_USER0, 0);
	wr(bp, BNX2_RPM_SORT_USER0, 0x30001);
	wr(bp, BNX2_RPM_SORT_USER0, 0x80030001);
	(void)bnx2_firmware_handshake(bp, BNX2_MSG_WAIT2 | BNX2_MSG_RESET, false);
	wr(bp, BNX2_MISC_ENABLE_SET, 0x5ffffff);
	(void)rd(bp, BNX2_MISC_ENABLE_SET);
	timer_delay_us(20);
	// Keeps a copy of the command register as it stands after initialisation in the record.
	bp->hc_command = rd(bp, BNX2_HC_COMMAND);
}

// Identifies the board and fills the record with defaults; returns 0 or an error. It also runs
// during recovery, so it resets the flags it later ORs into but leaves the DMA area, the images
// and rx_mode alone. Steps are chained on rc, and a failure at any of them ends in the single
// clean-up below.
int bnx2_board_init(pci_device* pci, legacy_nic* nic) {
	bnx2_device* bp = &bnx2_static;
	bp->flags = 0;
	bp->phy_flags = 0;
	pci_enable_device(pci);
	nic->io_base = static_cast<uint32_t>(pci->ioaddr & ~3ull);
	// No interrupt is used: the operations table has the stub for it, and received frames are
	// found by polling.
	nic->irq = 0;
	bp->pci = pci;
	bp->nic = nic;
	int rc = 0;
	bp->pm_cap = pci_capability_find(pci, PCI_CAP_ID_PM);
	bp->pcix_cap = pci_capability_find(pci, 7);
	// The 5708 sits on PCI Express and carries no PCI-X capability; only
	// the 5706 is refused without one.
	bool needs_pcix = pci->device_id == 0x164a || pci->device_id == 0x16aa;
	if (!bp->pm_cap) {
		printf("Cannot find power management capability, aborting.\n");
		rc = ERR(EIO);
	} else if (needs_pcix && !bp->pcix_cap) {
		printf("Cannot find PCIX capability, aborting.\n");
		rc = ERR(EIO);
	}
	if (rc == 0) {
		uint64_t base = pci_bar_base(pci, PCI_BASE_ADDRESS_0);
		bp->regs = base ? static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, base, BNX2_REGS_SIZE)) : nullptr;
		if (!bp->regs) {
			printf("Cannot map register space, aborting.\n");
			rc = ERR(EIO);
		}
	}
	if (rc == 0) {
		pci_write_config_dword(pci, 0x68, 0x88);
		bnx2_power_on(bp);
		bp->chip_id = rd(bp, BNX2_MISC_ID);
		uint32_t status = rd(bp, BNX2_PCICFG_MISC_STATUS);
		// Bit 8 of the status means PCI-X, where the low four clock bits index the speed table: 7
		// gives 133, the value bnx2_chip_init tests for. A table entry of 0 leaves the earlier
		// speed in place. On plain PCI, bit 4 chooses between 66 and 33 MHz.
		if (status & 8) {
			bp->flags |= BNX2_FLAG_PCIX;
			static constexpr uint16_t speeds[16] = { 33, 33, 50, 50, 66, 66, 100, 133, 0, 0, 0, 0, 0, 0, 0, 33 };
			uint32_t clock = rd(bp, BNX2_PCICFG_PCI_CLOCK) & 0xf;
			if (speeds[clock])
				bp->bus_speed_mhz = speeds[clock];
		} else {
			bp->bus_speed_mhz = (status & 4) ? 66 : 33;
		}
		if (status & 2)
			bp->flags |= BNX2_FLAG_PCI_32BIT;
		if (chip_5706_a0(bp)) {
			uint16_t command = 0;
			pci_read_config_word(pci, PCI_COMMAND, &command);
			// 0x140 covers the parity error response and SERR enable bits of the PCI command
			// register, switched off for the A0 stepping.
			pci_write_config_word(pci, PCI_COMMAND, static_cast<uint16_t>(command & ~0x140u));
		}
		if (chip_5706_a1(bp) && !(bp->flags & BNX2_FLAG_PCIX)) {
			printf("5706 A1 can only be used in a PCIX bus, aborting.\n");
			rc = ERR(ENODEV);
		}
	}
	if (rc == 0) {
		(void)bnx2_flash_detect(bp);
		uint32_t header = bnx2_reg_rd_ind(bp, 0x160000);
		// A header with 0x5353 in its upper half is followed by the address of the shared memory;
		// without it the fixed address 0x167c00 is used.
		bp->shmem_base = (header & 0xffff0000) == 0x53530000 ? bnx2_reg_rd_ind(bp, 0x160004) : 0x167c00;
		// The low byte is left out of the comparison. Without this signature there is no bootcode
		// to answer the handshakes, so the board is refused.
		if ((bnx2_shmem_rd(bp, BNX2_DEV_INFO_SIGNATURE) & 0xffffff00) != 0x44564900) {
			printf("Firmware not running, aborting.\n");
			rc = ERR(ENODEV);
		}
	}
	if (rc != 0) {
		// Reached with or without mapped registers, which bnx2_disable allows for.
		bnx2_disable(nic, pci);
		return rc;
	}
	uint32_t upper = bnx2_shmem_rd(bp, BNX2_PORT_HW_CFG_MAC_UPPER), lower = bnx2_shmem_rd(bp, BNX2_PORT_HW_CFG_MAC_LOWER);
	// The upper word holds the first two bytes in its low half and the lower word the other four,
	// highest first: 0x0211 and 0x22334455 give 02:11:22:33:44:55.
	bp->mac_addr[0] = static_cast<uint8_t>(upper >> 8);
	bp->mac_addr[1] = static_cast<uint8_t>(upper);
	for (unsigned int i = 0; i < 4; i++)
		bp->mac_addr[2 + i] = static_cast<uint8_t>(lower >> (24 - 8 * i));

	// These defaults are written to the host coalescing registers by bnx2_chip_init. The nonzero
	// ones carry the same number in both halves: 0x00140014 is 20 and 20.
	bp->tx_quick_cons_trip_int = 0x00140014;
	bp->rx_quick_cons_trip_int = 0x00060006;
	bp->comp_prod_trip_int = 0;
	bp->tx_ticks_int = 0x00500050;
	bp->rx_ticks_int = 0x00120012;
	bp->comp_ticks_int = 0;
	bp->com_ticks_int = 0;
	bp->stats_ticks = 0xf4200;
	bp->rx_buffers = BNX2_RX_BUFFERS;
	bp->phy_addr = 1;
	uint32_t shared = bnx2_shmem_rd(bp, BNX2_SHARED_HW_CFG_CONFIG);
	// Bit 0 of the chip ID marks a SerDes board. On a 5708 that moves the PHY to address 2, and a
	// bit in the shared configuration tells whether 2.5G is possible.
	if (bp->chip_id & 1) {
		bp->phy_flags |= BNX2_PHY_SERDES;
		if (chip_is(bp, 0x5708)) {
			bp->phy_addr = 2;
			if (shared & 0x20)
				bp->phy_flags |= BNX2_PHY_2_5G_CAPABLE;
		}
	}
	bp->autoneg = 3;
	bp->req_line_speed = 0;
	if (bp->phy_flags & BNX2_PHY_SERDES) {
		bp->advertising = 0x60;
		uint32_t port = bnx2_shmem_rd(bp, BNX2_PORT_HW_CFG_CONFIG);
		// A port setting of 3 in bits 16 to 20, as in 0x00030000, turns autonegotiation off and
		// forces 1000 Mbps full duplex.
		if (((port >> 16) & 0x1f) == 3) {
			bp->autoneg = 0;
			bp->req_line_speed = bp->line_speed = 1000;
			bp->req_duplex = 1;
		}
	} else {
		bp->advertising = 0x6f;
	}
	bp->req_flow_ctrl = 3;
	bnx2_shmem_wr(bp, BNX2_DRV_PULSE_MB, 0x80000);
	(void)bnx2_shmem_rd(bp, BNX2_DRV_PULSE_MB);
	return 0;
}

namespace {

// Probe steps from the power-on to the link: also what a transmit
// time-out runs again after the board set-up.
int bring_up(bnx2_device* bp) {
	bnx2_power_on(bp);
	wr(bp, BNX2_PCICFG_INT_ACK_CMD, 0x40000);
	(void)rd(bp, BNX2_PCICFG_INT_ACK_CMD);
	// The sense of the result flips here: bnx2_chip_reset returns 0 for success, whereas this
	// function returns 0 for failure.
	if (bnx2_chip_reset(bp, BNX2_MSG_RESET) != 0)
		return 0;
	// The rings need the initialised chip and the PHY comes last, so its result becomes the result
	// of the whole sequence.
	bnx2_chip_init(bp);
	bnx2_rings_init(bp);
	return bnx2_phy_init(bp);
}

constinit const legacy_nic_operations bnx2_legacy_operations = {
	legacy_nic_connect_stub, bnx2_poll, bnx2_transmit, legacy_nic_irq_stub,
};

} // namespace

// Restarts the adapter in place and returns 1 on success. The record is not cleared, so the DMA
// area and the firmware images are used again. The first reset quiets the chip before it is set up
// afresh. On failure the failed flag is set in the record.
int bnx2_recover(bnx2_device* bp) {
	if (bp->regs)
		(void)bnx2_chip_reset(bp, BNX2_MSG_UNLOAD);
	if (bnx2_board_init(bp->pci, bp->nic) != 0 || !bring_up(bp)) {
		bp->failed = true;
		return 0;
	}
	return 1;
}

int bnx2_probe(legacy_nic* nic, void* hwdev) {
	auto* pci = static_cast<pci_device*>(hwdev);
	bnx2_device* bp = &bnx2_static;
	*bp = bnx2_device{};
	bp->rx_mode = 0x1000;
	// Buffers kept from an earlier adapter whose reset was not confirmed must be gone first; until
	// they are, the probe refuses to start. The kept register pointer is dropped only after that,
	// since bnx2_stopped needs it to ask again.
	if (!legacy_dma_keep_clear(&bnx2_kept))
		return 0;
	bnx2_kept_regs = nullptr;
	// Checked before the hardware is touched, so a build without firmware leaves the adapter as it
	// was.
	if (bnx2_firmware_images(&bnx2_firmware, &bp->images) != 0) {
		printf("bnx2: the on-chip processors' firmware is missing (the build embeds it when given), aborting.\n");
		return 0;
	}
	nic->driver_priv = bp;
	// No clean-up is needed here, as bnx2_board_init has already called bnx2_disable.
	if (bnx2_board_init(pci, nic) != 0)
		return 0;
	nic->ops = &bnx2_legacy_operations;
	// Has to precede bring_up, where bnx2_chip_init programs the receive filter from hw_addr.
	memcpy(nic->hw_addr, bp->mac_addr, ETH_ALEN);
	printf("Ethernet addr: %s\n", ethernet_format_address(bp->mac_addr));
	// The stepping is a letter from bits 12 to 15 and a number from bits 4 to 11: 0x57060010
	// prints as A1.
	printf("Broadcom NetXtreme II (%c%d) PCI%s %s %dMHz\n", 'A' + static_cast<int>((bp->chip_id >> 12) & 0xf),
		static_cast<int>((bp->chip_id >> 4) & 0xff), (bp->flags & BNX2_FLAG_PCIX) ? "-X" : "",
		(bp->flags & BNX2_FLAG_PCI_32BIT) ? "32-bit" : "64-bit", bp->bus_speed_mhz);
	bp->area = static_cast<bnx2_dma_area*>(legacy_dma_alloc32(pci, &bp->area_map, sizeof(bnx2_dma_area), 16));
	if (!bp->area) {
		bnx2_disable(nic, pci);
		return 0;
	}
	if (!bring_up(bp)) {
		bnx2_disable(nic, pci);
		return 0;
	}
	return 1;
}

// Works on the static record, not on the nic, and copes with a partly finished probe: registers or
// area may still be null.
void bnx2_disable(legacy_nic* nic, void*) {
	bnx2_device* bp = &bnx2_static;
	(void)nic;
	bnx2_reset_done = false;
	// The return value doesn't matter here; what decides about the buffers is whether the reset
	// got far enough to set bnx2_reset_done.
	if (bp->regs)
		(void)bnx2_chip_reset(bp, BNX2_MSG_UNLOAD);
	// Must be set before the release below, because bnx2_stopped uses it to repeat the reset when
	// the first one was not confirmed.
	bnx2_kept_regs = bp->regs;
	void* area = bp->area;
	legacy_dma_release(&bnx2_kept, &area, &bp->area_map, sizeof(bnx2_dma_area), 0, bnx2_stopped);
	// The record gives up the area in either case, released or kept, so nothing later can use it
	// through this pointer.
	bp->area = nullptr;
}

namespace {

// 0x164a and 0x16aa are the 5706 boards from which bnx2_board_init demands a PCI-X capability; a
// new 5706 ID would have to be added there too.
constinit const pci_device_id bnx2_pci_ids[] = {
	PCI_ROM(0x14e4, 0x164a, "bnx2-5706", "Broadcom NetXtreme II BCM5706", 0),
	PCI_ROM(0x14e4, 0x164c, "bnx2-5708", "Broadcom NetXtreme II BCM5708", 0),
	PCI_ROM(0x14e4, 0x16aa, "bnx2-5706S", "Broadcom NetXtreme II BCM5706S", 0),
	PCI_ROM(0x14e4, 0x16ac, "bnx2-5708S", "Broadcom NetXtreme II BCM5708S", 0),
};

} // namespace

int bnx2_pci_probe(pci_device* pci) {
	return legacy_nic_attach(pci, legacy_pci_set_drvdata, &pci->dev, bnx2_probe, bnx2_disable);
}

void bnx2_pci_remove(pci_device* pci) { legacy_nic_detach(pci, legacy_pci_get_drvdata, bnx2_disable); }

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver bnx2_driver = {
	bnx2_pci_ids, sizeof(bnx2_pci_ids) / sizeof(bnx2_pci_ids[0]), 0, 0, bnx2_pci_probe, bnx2_pci_remove,
};

} // namespace nimb
