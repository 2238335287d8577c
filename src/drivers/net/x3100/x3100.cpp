// The X3100 driver (see the header): the hardware layer (byte-order test,
// firmware memo, virtual-path open and close, interrupt masks) and the
// network device on top.  Every block offset the table of contents gives is
// checked against BAR 0, every received length against the buffer, and the
// transmit buffers are kept by the driver, not in the descriptors.
#include "drivers/net/x3100/x3100.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pci_io.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace nimb {

// Brings up one virtual path of the adapter and moves frames through it by polling. Probe fixes
// the byte order, locates the register blocks, queries the firmware and keeps the results in
// vxge_hw_state, which the later calls share. Open builds the transmit fifo and the receive ring
// before the receive controller gets the ring address; close masks the path and frees that memory
// only once its reset bit clears. Transmit fills the slot at fifo->index and poll completes the
// one at fifo->done, while received frames are copied out of fixed buffers whose descriptors are
// re-armed at once. Bit 2 in priv->flags gates transmit, poll and close, and hw->stuck carries an
// unfinished reset over to the next open or to remove.
FILE_NUMBER(FILENO_x3100);

namespace {

constexpr uint64_t SWAPPER_OK = 0x0123456789ABCDEFull;
constexpr uint64_t ALL = ~uint64_t{0};
constexpr uint64_t TX_OWNED = uint64_t{1} << 56;
constexpr uint64_t RX_OWNED = uint64_t{1} << 56;
constexpr uint32_t MASTER_MASK_ALL = 0x01010000, MASTER_UNMASK = 0x00010000;
constexpr unsigned int MAC_ENTRIES = 64;
// Used three ways: as the allocation size of a receive buffer, as the size written into each
// descriptor, and as the upper bound receive() puts on a reported length. They must stay equal, or
// the chip could be told of more room than there is.
constexpr size_t RX_BUFFER = VXGE_MTU + VXGE_FRAME_EXTRA;

constexpr uint32_t TIMERS_CLEARED[] = { 0xA80u, 0x1080u, 0x1068u, 0x1078u };
constexpr uint32_t TIMERS_ZERO[] = { 0x1010u, 0x1018u, 0x1030u, 0x1038u, 0x1050u, 0x1058u };
constexpr uint32_t ALARMS_MASKED_OPEN[] = { 0x2040u, 0x2058u, 0x2070u, 0x2088u, 0x2010u, 0x1E20u, 0x1E00u, 0xA30u, 0xA00u, 0xD40u, 0xD30u, 0x1E08u, 0x1E28u, 0x2090u, 0x2078u, 0x2060u };
constexpr uint32_t ALARMS_MASKED_CLOSE[] = { 0x2008u, 0x2048u, 0x2060u, 0x2078u, 0x2090u, 0x2018u, 0x1E28u, 0x1E08u, 0xA08u, 0xA38u, 0xD38u, 0xD48u };

constexpr uint64_t bit(unsigned int n) { return uint64_t{1} << n; }
// Paths are numbered from the top bit down: path 0 is bit 63 and path 16 is bit 47. That keeps
// paths 0 to 16 in the upper half of a register, which is why the path masks can be written with
// wr_upper.
constexpr uint64_t path_bit(unsigned int p) { return bit(63 - p); }

uint64_t rd(volatile uint8_t* block, uint32_t offset) { return readq(block + offset); }
void wr(volatile uint8_t* block, uint32_t offset, uint64_t value) { writeq(value, block + offset); }
// The upper half of a register.
void wr_upper(volatile uint8_t* block, uint32_t offset, uint32_t value) { writel(value, block + offset + 4); }
void set_bits(volatile uint8_t* block, uint32_t offset, uint64_t bits) { wr(block, offset, rd(block, offset) | bits); }

// The pointer value itself goes to the chip as the bus address, so descriptors and buffers must
// come from memory where the two are equal.
uint64_t bus_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Reads the test register and compares it with the three ways the expected pattern can arrive
// mangled: bytes reversed, bits reversed within each byte (0x01 read as 0x80), or both. The
// matching swap and flip registers are set for reads and writes, and a second read decides the
// result, so an unknown pattern ends in VXGE_SWAPPER.
int swapper_check(volatile uint8_t* legacy) {
	uint64_t v = rd(legacy, VXGE_LEGACY_TEST);
	if (v == SWAPPER_OK)
		return VXGE_OK;
	if (v == 0xEFCDAB8967452301ull) {
		wr(legacy, VXGE_LEGACY_RD_SWAP, ALL);
		wr(legacy, VXGE_LEGACY_WR_SWAP, ALL);
	} else if (v == 0x80C4A2E691D5B3F7ull) {
		wr(legacy, VXGE_LEGACY_RD_FLIP, ALL);
		wr(legacy, VXGE_LEGACY_WR_FLIP, ALL);
	} else if (v == 0xF7B3D591E6A2C480ull) {
		wr(legacy, VXGE_LEGACY_RD_SWAP, ALL);
		wr(legacy, VXGE_LEGACY_WR_SWAP, ALL);
		wr(legacy, VXGE_LEGACY_RD_FLIP, ALL);
		wr(legacy, VXGE_LEGACY_WR_FLIP, ALL);
	}
	return rd(legacy, VXGE_LEGACY_TEST) == SWAPPER_OK ? VXGE_OK : VXGE_SWAPPER;
}

// Firmware memo: the control word, the data words in and out.
uint64_t memo_control(uint64_t action, uint64_t structure) { return action << 56 | structure << 52 | bit(48); }

// Bit 48 is the strobe: set by the caller to start a command and polled here until it clears.
// Completion alone is not success; bit 63 must also be set in the control word.
int memo_wait(volatile uint8_t* vp) {
	if (vxge_register_poll(vp + VXGE_VP_MEMO_CONTROL, bit(48), 1000) != VXGE_OK)
		return VXGE_FAIL;
	return (rd(vp, VXGE_VP_MEMO_CONTROL) & bit(63)) ? VXGE_OK : VXGE_FAIL;
}

// Runs one firmware command with data0 and data1 as both input and output. On failure the caller's
// two words keep their input values.
int memo_info(volatile uint8_t* vp, uint64_t control, uint64_t* data0, uint64_t* data1) {
	wr(vp, VXGE_VP_MEMO_CONTROL, 0);
	wr(vp, VXGE_VP_MEMO_DATA0, *data0);
	wr(vp, VXGE_VP_MEMO_DATA1, *data1);
	wmb();
	// The strobe, bit 48, lies in the upper half, so the lower half goes first and the barrier
	// keeps that order. With the halves exchanged the command could start on an incomplete control
	// word. For example, memo_control(3, 0xD) is 0x03D1000000000000, whose upper half is
	// 0x03D10000.
	writel(static_cast<uint32_t>(control), vp + VXGE_VP_MEMO_CONTROL);
	wmb();
	wr_upper(vp, VXGE_VP_MEMO_CONTROL, static_cast<uint32_t>(control >> 32));
	wmb();
	int rc = memo_wait(vp);
	if (rc != VXGE_OK)
		return rc;
	*data0 = rd(vp, VXGE_VP_MEMO_DATA0);
	*data1 = rd(vp, VXGE_VP_MEMO_DATA1);
	return VXGE_OK;
}

// Issues its own command with one 64-bit control write instead of going through memo_info. The
// mode is the low byte of data word 0, and *mode is left alone on failure.
int memo_function_mode(volatile uint8_t* vp, uint8_t* mode) {
	wr(vp, VXGE_VP_MEMO_DATA0, 0);
	wr(vp, VXGE_VP_MEMO_DATA1, 0);
	wmb();
	wr(vp, VXGE_VP_MEMO_CONTROL, memo_control(0x1D, 0xD));
	wmb();
	int rc = memo_wait(vp);
	if (rc == VXGE_OK)
		*mode = static_cast<uint8_t>(rd(vp, VXGE_VP_MEMO_DATA0));
	return rc;
}

void put_be64(char* out, uint64_t v) {
	for (unsigned int k = 0; k < 8; k++)
		out[k] = static_cast<char>(v >> (56 - 8 * k));
}

// Splits one firmware word: major in bits 56-63, minor in 48-55, build in 32-47, and the date
// fields in the lower half. A word starting 0x01060003 gives version "1.6.3". Both strings are
// bounded to 16 bytes; the longest possible text, such as "255.255.65535", takes 14 with its
// terminator.
void version_of(uint64_t w, unsigned int* major, unsigned int* minor, unsigned int* build, char* date, char* version) {
	*major = static_cast<unsigned int>(w >> 56);
	*minor = static_cast<unsigned int>(w >> 48) & 0xff;
	*build = static_cast<unsigned int>(w >> 32) & 0xffff;
	snprintf(date, 16, "%d/%d/%d", static_cast<int>((w >> 24) & 0xff), static_cast<int>((w >> 16) & 0xff),
		static_cast<int>(w & 0xffff));
	snprintf(version, 16, "%d.%d.%d", static_cast<int>(*major), static_cast<int>(*minor), static_cast<int>(*build));
}

// A string of `pieces` memo reads (two data words each), left empty when a
// read fails.
void memo_string(volatile uint8_t* vp, const uint64_t* selectors, unsigned int pieces, char* out) {
	for (unsigned int i = 0; i < pieces; i++) {
		uint64_t d0 = selectors[i], d1 = 0;
		if (memo_info(vp, memo_control(3, 0xD), &d0, &d1) != VXGE_OK) {
			out[0] = '\0';
			return;
		}
		// Each piece adds 16 characters, data word 0 first, with the most significant byte
		// leading. The destination needs 16 * pieces + 1 bytes, so the four-piece description
		// takes 65.
		put_be64(out + 16 * i, d0);
		put_be64(out + 16 * i + 8, d1);
	}
	out[16 * pieces] = '\0';
}

// Walks the path's address entries, with action 2 for the first and action 3 for each one after
// it, and stops at the first address that is non-zero and not multicast. At most MAC_ENTRIES
// entries are tried. The outputs are overwritten on every step, so after a failure they may hold a
// rejected entry.
int read_mac(volatile uint8_t* vp, uint8_t* mac, uint8_t* mask) {
	uint64_t action = 2;
	for (unsigned int entry = 0; entry < MAC_ENTRIES; entry++, action = 3) {
		uint64_t d0 = 0, d1 = 0;
		if (memo_info(vp, action << 56 | bit(48), &d0, &d1) != VXGE_OK)
			return VXGE_FAIL;
		// The 48-bit address sits in the top of the word, so it is shifted down by 16 and then
		// unpacked with its first byte from bits 40-47.
		uint64_t a = d0 >> 16, m = d1 >> 16;
		for (unsigned int k = 0; k < 6; k++) {
			mac[k] = static_cast<uint8_t>(a >> (40 - 8 * k));
			mask[k] = static_cast<uint8_t>(m >> (40 - 8 * k));
		}
		if (a && !(mac[0] & 1))
			return VXGE_OK;
	}
	return VXGE_FAIL;
}

// BAR 0 + the offset at `toc` + `entry`, where a block of `length` fits.
volatile uint8_t* block_at(volatile uint8_t* bar0, size_t bar_length, volatile uint8_t* toc, uint32_t entry,
	size_t length) {
	uint64_t offset = rd(toc, entry);
	// The first test must come first: it guarantees that bar_length - offset cannot wrap. Adding
	// offset and length instead could overflow on a wild offset and let it pass.
	if (offset > bar_length || bar_length - offset < length)
		return nullptr;
	return bar0 + offset;
}

// Result of the block search, filled before vxge_hw_state exists and copied into it by probe. The
// per-path pointers may be null where the table gives an offset that does not fit.
struct blocks {
	volatile uint8_t *legacy, *toc, *common, *mrpcim;
	volatile uint8_t *vpmgmt[VXGE_PATHS], *vpcfg[VXGE_PATHS], *vpath[VXGE_PATHS];
	volatile uint8_t* doorbell;
	uint64_t stride;
};

int find_blocks(volatile uint8_t* bar0, size_t bar_length, blocks* b) {
	// A BAR of exactly 16 MiB has its legacy block 8 MiB in; with other sizes it is at the start.
	// Nothing is read through the pointer until the length check below has passed.
	b->legacy = bar0 + (bar_length == 16 * 1024 * 1024 ? 8 * 1024 * 1024 : 0);
	if (bar_length < 0x40)
		return VXGE_CRITICAL;
	// Byte order has to be settled before the table of contents is read, since every offset taken
	// from it would otherwise be scrambled.
	if (swapper_check(b->legacy) != VXGE_OK)
		return VXGE_CRITICAL;
	uint64_t toc = rd(b->legacy, VXGE_LEGACY_TOC);
	if (toc > bar_length || bar_length - toc < VXGE_TOC_DOORBELL_STRIDE + 8)
		return VXGE_CRITICAL;
	b->toc = bar0 + toc;
	b->common = block_at(bar0, bar_length, b->toc, VXGE_TOC_COMMON, VXGE_CMN_SIZE);
	b->mrpcim = block_at(bar0, bar_length, b->toc, VXGE_TOC_MRPCIM, VXGE_MRPCIM_SIZE);
	if (!b->common || !b->mrpcim)
		return VXGE_CRITICAL;
	for (unsigned int i = 0; i < VXGE_PATHS; i++) {
		// A block that does not fit is not fatal here, because it may belong to a path this
		// function does not own. read_hw_info insists on the configuration and path blocks of the
		// assigned paths only.
		b->vpmgmt[i] = block_at(bar0, bar_length, b->toc, VXGE_TOC_VPMGMT + 8 * i, 8);
		b->vpcfg[i] = block_at(bar0, bar_length, b->toc, VXGE_TOC_VPCFG + 8 * i, VXGE_CFG_SIZE);
		b->vpath[i] = block_at(bar0, bar_length, b->toc, VXGE_TOC_VPATH + 8 * i, VXGE_VP_SIZE);
	}
	uint64_t doorbell = rd(b->toc, VXGE_TOC_DOORBELL);
	b->stride = rd(b->toc, VXGE_TOC_DOORBELL_STRIDE);
	// Bounding the stride by the BAR length first keeps the product below from overflowing. The
	// room needed is that of the last path: its stride offset plus 16 bytes, for the two 8-byte
	// words transmit writes.
	if ((doorbell & 7) || doorbell > bar_length || b->stride > bar_length ||
		bar_length - doorbell < b->stride * (VXGE_PATHS - 1) + 16)
		return VXGE_CRITICAL;
	b->doorbell = bar0 + doorbell;
	return VXGE_OK;
}

// Returns a bit set in which bit 2 (value 4) permits touching the mrpcim block. For host type 0
// only function 0 gets it; types 1 and 2 have it for every function.
uint32_t access_rights_of(uint32_t host_type, uint32_t function_id) {
	switch (host_type) {
	case 0:
		return function_id == 0 ? 7 : 1;
	case 1:
	case 2:
		return 7;
	case 5:
	case 7:
		return 3;
	default:
		return 1;
	}
}

// Lowest-numbered path in the assignment word, or VXGE_NOT_ASSIGNED with *path untouched. Probe
// and read_hw_info both use it, so they settle on the same path.
int first_assigned(uint64_t assigned, unsigned int* path) {
	for (unsigned int p = 0; p < VXGE_PATHS; p++) {
		if (assigned & path_bit(p)) {
			*path = p;
			return VXGE_OK;
		}
	}
	return VXGE_NOT_ASSIGNED;
}

// Collects what probe needs to accept or refuse the adapter, using the first assigned path's memo
// registers. VXGE_OK does not imply a usable path: with none assigned it returns early, leaving
// most of info zero, so the caller must run first_assigned itself.
int read_hw_info(volatile uint8_t* bar0, size_t bar_length, blocks* b, vxge_hw_info* info) {
	memset(info, 0, sizeof(*info));
	int rc = find_blocks(bar0, bar_length, b);
	if (rc != VXGE_OK)
		return rc;
	// The mask covers bits 47 to 63, one reset bit for each of paths 0 to 16. The assignment word
	// is read only after they have all cleared.
	if (vxge_register_poll(b->common + VXGE_CMN_RESET, 0x1FFFFull << 47, 1000) != VXGE_OK)
		return VXGE_FAIL;
	info->assigned = rd(b->common, VXGE_CMN_ASSIGNED);
	info->host_type = static_cast<uint32_t>(rd(b->common, VXGE_CMN_HOST_TYPE) >> 56) & 7;
	unsigned int first = 0;
	if (first_assigned(info->assigned, &first) != VXGE_OK)
		return VXGE_OK;	// no path: the caller refuses the adapter
	for (unsigned int p = 0; p < VXGE_PATHS; p++) {
		// After this check the pointers of assigned paths can be used without a null test, which
		// path_open and probe rely on.
		if ((info->assigned & path_bit(p)) && (!b->vpcfg[p] || !b->vpath[p]))
			return VXGE_CRITICAL;
	}
	info->function_id = static_cast<uint32_t>(rd(b->vpcfg[first], VXGE_CFG_FUNCTION) >> 56) & 0x1f;
	if (access_rights_of(info->host_type, info->function_id) & 4)
		wr(b->mrpcim, VXGE_MRPCIM_RIGHTS, 0);
	volatile uint8_t* vp = b->vpath[first];
	uint64_t d0 = 0, d1 = 0;
	if (memo_info(vp, memo_control(0, 0xD), &d0, &d1) != VXGE_OK)
		return VXGE_FAIL;
	version_of(d0, &info->fw_major, &info->fw_minor, &info->fw_build, info->fw_date, info->fw_version);
	version_of(d1, &info->flash_major, &info->flash_minor, &info->flash_build, info->flash_date,
		info->flash_version);
	const uint64_t serial[] = { 1 }, part[] = { 0 }, description[] = { 4, 5, 6, 7 };
	// The three strings are informational: a failed read leaves one empty and the probe goes on,
	// unlike the version and address reads around them.
	memo_string(vp, serial, 1, info->serial);
	memo_string(vp, part, 1, info->part);
	memo_string(vp, description, 4, info->description);
	for (unsigned int p = 0; p < VXGE_PATHS; p++) {
		if ((info->assigned & path_bit(p)) && read_mac(b->vpath[p], info->mac[p], info->mac_mask[p]) != VXGE_OK)
			return VXGE_FAIL;
	}
	return VXGE_OK;
}

// Releases the state block alone. The path's rings must already be gone, and the BAR mapping is
// undone separately by the caller.
void free_hw(vxge_hw_state* hw) {
	hw->magic = VXGE_MAGIC_DEAD;
	heap_free_block(hw, sizeof(*hw));
}

// ---- virtual path ----

void fifo_free(vxge_fifo* fifo) {
	if (fifo->block)
		heap_free_block(fifo->block, VXGE_BLOCK);
	fifo->block = nullptr;
}

// Also cleans up a half-built ring. That works because unused buffer slots are null, from the
// memset in probe or from an earlier ring_free, and because each pointer is cleared as it is
// freed.
void ring_free(vxge_ring* ring) {
	for (auto& b : ring->buffer) {
		if (b)
			io_buffer_free(b);
		b = nullptr;
	}
	if (ring->block)
		heap_free_block(ring->block, VXGE_BLOCK);
	ring->block = nullptr;
}

// Descriptors are 32 bytes, seen as four 64-bit words. The access is volatile because the adapter
// changes them behind the compiler's back.
volatile uint64_t* rxd(vxge_ring* ring, unsigned int i) {
	return reinterpret_cast<volatile uint64_t*>(ring->block + 32 * i);
}
volatile uint64_t* txd(vxge_fifo* fifo, unsigned int i) {
	return reinterpret_cast<volatile uint64_t*>(fifo->block + 32 * i);
}

// The descriptors share ten buffers, nine of them in rotation. Descriptor 126 has buffer 9 to
// itself because 126 % 9 is 0, which would give it the same buffer as descriptor 0, its successor
// when the ring wraps.
io_buffer* rx_buffer_of(vxge_ring* ring, unsigned int i) { return ring->buffer[i == 126 ? 9 : i % 9]; }

// Hands descriptor i to the adapter. Size and address are written first and ownership last, behind
// the barrier, so the chip cannot see an owned descriptor with stale contents. Storing RX_OWNED as
// the whole word also wipes the completion code that receive() tests.
void rxd_arm(vxge_ring* ring, unsigned int i) {
	volatile uint64_t* d = rxd(ring, i);
	io_buffer* b = rx_buffer_of(ring, i);
	d[0] = bus_of(b);
	d[2] = uint64_t{RX_BUFFER} << 48;
	d[3] = bus_of(b->data);
	wmb();
	d[1] = RX_OWNED;
}

int ring_create(vxge_ring* ring) {
	ring->block = static_cast<uint8_t*>(heap_alloc_block(VXGE_BLOCK, VXGE_BLOCK, 0));
	if (!ring->block)
		return VXGE_NO_MEMORY;
	memset(ring->block, 0, VXGE_BLOCK);
	for (auto& b : ring->buffer) {
		b = io_buffer_alloc(RX_BUFFER);
		if (!b) {
			ring_free(ring);
			return VXGE_NO_MEMORY;
		}
	}
	for (unsigned int i = 0; i < VXGE_RX_DESCS; i++)
		rxd_arm(ring, i);
	// The last 16 bytes of the block hold the link to the next one. Both words point back to this
	// block, which closes the ring on itself.
	auto* link = reinterpret_cast<volatile uint64_t*>(ring->block + VXGE_BLOCK - 16);
	link[0] = bus_of(ring->block);
	link[1] = bus_of(ring->block);
	ring->index = ring->pending = ring->total = 0;
	return VXGE_OK;
}

// Keeps the software copy of the interrupt masks. Each path up to 15 uses the top two bits of its
// own nibble: path 0 is 0xC000000000000000 and path 1 is 0x0C00000000000000. Nothing reaches the
// chip until write_traffic_masks runs.
void traffic_bits(vxge_hw_state* hw, unsigned int p, bool set) {
	if (p <= 15) {
		uint64_t bits = uint64_t{8 | 4} << (60 - 4 * p);
		hw->traffic0 = set ? hw->traffic0 | bits : hw->traffic0 & ~bits;
		hw->traffic1 = set ? hw->traffic1 | bits : hw->traffic1 & ~bits;
	} else {
		hw->traffic16 = set ? 0x4000000080000000ull : 0;
	}
}

void path_init(vxge_hw_state* hw, vxge_vpath* vp, unsigned int p) {
	volatile uint8_t* r = vp->regs;
	(void)swapper_check(hw->legacy);
	set_bits(r, VXGE_VP_CFG0, bit(48));
	// If several bits are set the highest-numbered port wins; if none is, vp->port keeps its
	// earlier value.
	for (unsigned int i = 0; i < VXGE_PATHS; i++) {
		if (rd(vp->cfg, VXGE_CFG_PORTMAP) & path_bit(i))
			vp->port = i;
	}
	wr(r, VXGE_VP_PORT, uint64_t{vp->port} << 56);
	wr(r, VXGE_VP_RX_CFG, rd(r, VXGE_VP_RX_CFG) & ~(bit(16) | bit(20) | bit(21)));
	// All ones here means swapper_check had to reverse the bytes, so the same setting is made in
	// the path's own configuration.
	if (rd(hw->legacy, VXGE_LEGACY_WR_SWAP) == ALL)
		set_bits(r, VXGE_VP_CFG2, bit(60) | bit(61) | bit(62));
	// Rounds a limit read from the chip into a mask-like value in the upper half. If 0xC48 reads
	// 0x000001FFFFFFFFFF, adding one gives 0x200 above bit 32, and taking one off again writes
	// 0x1FF there.
	wr(r, 0xC00, ((((rd(r, 0xC48) + 1) >> 32) & 0x7FFE) - 1) << 32);
	wr(r, 0xC08, bit(56));
	wr(r, 0xC10, (rd(r, 0xC10) & 0xFFFCFFFF00FFFFFFull) | uint64_t{0x101} << 40);
	wr(r, 0xC28, 0);
	for (uint32_t o : TIMERS_CLEARED)
		wr(r, o, 0);
	wr(r, 0x1070, uint64_t{4 * p + 1} << 56);
	set_bits(r, 0x1088, bit(56));
	wr(r, 0x1000, 0x000E064D0B050F28ull);
	wr(r, 0x1020, 0x00050028003C0064ull);
	wr(r, 0x1040, 0x44000E5Cull);
	wr(r, 0x1008, 0x0000039702050F28ull);
	wr(r, 0x1028, 0x00010005000A000Full);
	wr(r, 0x1048, 0x4800016Full);
	for (uint32_t o : TIMERS_ZERO)
		wr(r, o, 0);
	// PCI configuration offset 0x78 through the indirect read.
	uint64_t dma = rd(r, VXGE_VP_DMA_CFG);
	// Bit 63 starts the read and clears when the value is ready 0x10 bytes further on. Bits 12-14
	// of that value are copied to bits 40-42, so 0x5000 yields 5. On a timeout the old field stays
	// and bit 44 is not set here; the open goes on regardless.
	wr(r, VXGE_VP_PCI_READ, bit(63) | 0x78);
	if (vxge_register_poll(r + VXGE_VP_PCI_READ, bit(63), 100) == VXGE_OK) {
		uint64_t v = rd(r, VXGE_VP_PCI_READ + 0x10);
		dma = (dma & ~(uint64_t{7} << 40)) | ((v >> 12) & 7) << 40 | bit(44);
	}
	dma = (dma & ~(uint64_t{7} << 24)) | uint64_t{2} << 24 | bit(28);
	wr(r, VXGE_VP_DMA_CFG, dma);
}

// Opens path p and builds its fifo and ring. A failure after traffic_bits undoes the mask bits and
// frees what was allocated, so the caller has nothing to clean up when this returns an error.
int path_open(vxge_hw_state* hw, unsigned int p) {
	if (p >= VXGE_PATHS || !(hw->assigned & path_bit(p)))
		return VXGE_NOT_ASSIGNED;
	vxge_vpath* vp = &hw->vpath;
	if (vp->open)
		return VXGE_ALREADY_OPEN;
	vp->number = p;
	vp->hw = hw;
	vp->regs = hw->vpath_regs[p];
	vp->cfg = hw->vpcfg[p];
	wr_upper(hw->common, VXGE_CMN_MASK_SET, static_cast<uint32_t>(path_bit(p) >> 32));
	if (vxge_register_poll(hw->common + VXGE_CMN_RESET, path_bit(p), 1000) != VXGE_OK)
		return VXGE_FAIL;
	traffic_bits(hw, p, true);
	path_init(hw, vp, p);
	uint32_t largest = 0;
	// The largest of the three payload limits sets max_frame, which set_frame_length later uses as
	// its upper bound.
	for (unsigned int i = 0; i < 3; i++) {
		uint32_t payload = static_cast<uint32_t>(rd(vp->cfg, VXGE_CFG_RXMAC0 + 8 * i)) & 0x3fff;
		largest = payload > largest ? payload : largest;
	}
	vp->max_frame = largest + VXGE_FRAME_EXTRA;
	vp->link_up = (rd(vp->cfg, VXGE_CFG_LINK) & bit(60)) != 0;
	vp->doorbell = hw->doorbell_area + p * hw->doorbell_stride;
	vxge_fifo* fifo = &vp->fifo;
	fifo->block = static_cast<uint8_t*>(heap_alloc_block(VXGE_BLOCK, 128, 0));
	if (!fifo->block) {
		traffic_bits(hw, p, false);
		return VXGE_NO_MEMORY;
	}
	memset(fifo->block, 0, VXGE_BLOCK);
	fifo->index = fifo->done = 0;
	fifo->interrupt = 4 * p;
	for (auto& o : fifo->owner)
		o = nullptr;
	if (ring_create(&vp->ring) != VXGE_OK) {
		fifo_free(fifo);
		traffic_bits(hw, p, false);
		return VXGE_NO_MEMORY;
	}
	// From here on the receive controller is given the ring address, so this must follow
	// ring_create, with its descriptors armed and its link in place. Afterwards the ring may be
	// taken away only through path_stop.
	volatile uint8_t* r = vp->regs;
	set_bits(r, VXGE_VP_PRC_CFG1, bit(28));
	wr(r, VXGE_VP_PRC_CFG7, (rd(r, VXGE_VP_PRC_CFG7) & 0xFFFFFE00F007FFFFull) | 0x0400000300780000ull);
	wr(r, VXGE_VP_PRC_CFG5, bus_of(vp->ring.block));
	wr(r, VXGE_VP_PRC_CFG6, (rd(r, VXGE_VP_PRC_CFG6) & 0xFFFCFFFFFFFFFFFFull) | 0x0100000100000000ull);
	hw->deployed |= path_bit(p);
	vp->open = true;
	return VXGE_OK;
}

// Frees the memory the adapter writes to, so callers first wait for the path's reset bit to clear.
// It also takes the path out of hw->deployed and the software masks.
void path_close(vxge_hw_state* hw) {
	vxge_vpath* vp = &hw->vpath;
	hw->deployed &= ~path_bit(vp->number);
	ring_free(&vp->ring);
	fifo_free(&vp->fifo);
	traffic_bits(hw, vp->number, false);
	vp->open = false;
}

// The register is written before the range is judged, so a refused length still takes effect.
// x3100_close depends on that when it passes 0 and ignores the result. Accepted lengths run from
// 68 to max_frame.
int set_frame_length(vxge_vpath* vp, uint32_t length) {
	uint64_t v = rd(vp->regs, VXGE_VP_FRAME_LENGTH) & ~(uint64_t{0x3fff} << 48);
	wr(vp->regs, VXGE_VP_FRAME_LENGTH, v | uint64_t{length & 0x3fff} << 48);
	return (length < 68 || length > vp->max_frame) ? VXGE_FRAME_LENGTH : VXGE_OK;
}

// Masks the path and waits for its reset before its rings go; a path that
// never comes out of reset keeps them, since it may still write them.
void path_stop(vxge_hw_state* hw) {
	vxge_vpath* vp = &hw->vpath;
	wr_upper(hw->common, VXGE_CMN_MASK_SET, static_cast<uint32_t>(path_bit(vp->number) >> 32));
	if (vxge_register_poll(hw->common + VXGE_CMN_RESET, path_bit(vp->number), 1000) != VXGE_OK) {
		// vp->open and the deployed bit stay set along with the memory. The next x3100_open polls
		// again and, once the reset is over, does the postponed path_close.
		hw->stuck = true;
		return;
	}
	path_close(hw);
}

// Writes each mask together with its complement. Paths 0 to 15 share a 64-bit pair, while path 16
// has a 32-bit pair fed from the upper half of traffic16.
void write_traffic_masks(vxge_hw_state* hw) {
	volatile uint8_t* c = hw->common;
	wr(c, VXGE_CMN_TRAFFIC0, hw->traffic0);
	wr(c, VXGE_CMN_TRAFFIC0_NOT, ~hw->traffic0);
	writel(static_cast<uint32_t>(hw->traffic16 >> 32), c + VXGE_CMN_TRAFFIC1);
	writel(~static_cast<uint32_t>(hw->traffic16 >> 32), c + VXGE_CMN_TRAFFIC1_NOT);
}

// ---- network device ----

vxge_netdev_private* priv_of(net_device* netdev) { return static_cast<vxge_netdev_private*>(netdev->priv); }

// Sets up the path's alarm masks with the master mask on from the first line. It stays on when
// this returns; x3100_irq is what lifts it.
void alarms_enable(vxge_hw_state* hw) {
	volatile uint8_t* r = hw->vpath.regs;
	volatile uint8_t* c = hw->common;
	writel(MASTER_MASK_ALL, c + VXGE_CMN_MASTER);
	wr(r, 0x2020, ALL);
	for (uint32_t o : ALARMS_MASKED_OPEN)
		wr_upper(r, o, 0xffffffff);
	wr(r, 0x2048, 0x1111000);
	wr_upper(r, 0x2028, 0x1101100);
	wr_upper(r, 0x2018, 0);
	wr_upper(r, 0xA38, 0x80000000);
	wr_upper(r, 0xA08, 0);
	wr_upper(r, 0xD38, 0);
	// On the first path this masks only bits 40 and 44, leaving open the link bits 48, 52, 56 and
	// 60 that alarms() examines.
	wr_upper(r, VXGE_VP_NET_ERR_MASK, hw->vpath.number == hw->first_path ? 0x1100 : 0xffffffff);
	wr_upper(r, 0x2008, 0);
	write_traffic_masks(hw);
	wr_upper(c, VXGE_CMN_MASK_CLEAR, static_cast<uint32_t>(path_bit(hw->vpath.number) >> 32));
}

int x3100_open(net_device* netdev) {
	vxge_netdev_private* priv = priv_of(netdev);
	vxge_hw_state* hw = priv->hw;
	// An earlier close left the rings in place. They must be released before path_open, which
	// would otherwise refuse with VXGE_ALREADY_OPEN; while the reset is still pending the open
	// fails with EBUSY and can be tried again.
	if (hw->stuck) {
		if (vxge_register_poll(hw->common + VXGE_CMN_RESET, path_bit(hw->vpath.number), 1000) != VXGE_OK)
			return ERR(EBUSY);
		hw->stuck = false;
		path_close(hw);
	}
	net_device_link_down(netdev);
	if (path_open(hw, hw->first_path) != VXGE_OK)
		return ERR(EPERM, 1);
	vxge_vpath* vp = &hw->vpath;
	priv->handle = vp;
	priv->path = vp->number;
	priv->path_open = true;
	if (set_frame_length(vp, priv->mtu + VXGE_FRAME_EXTRA) != VXGE_OK) {
		// The receive controller has the ring already.
		path_stop(hw);
		priv->path_open = false;
		return ERR(EPERM, 2);
	}
	priv->flags |= 2;
	wmb();
	if (vp->link_up)
		net_device_link_up(netdev);
	alarms_enable(hw);
	// The count is in units of 8-byte words, four to a descriptor as in rx_doorbell, so 16
	// announces four descriptors. The first revision supplies its own count in the low 13 bits of
	// a register.
	uint64_t count = hw->first_revision ? rd(vp->regs, VXGE_VP_RXD_MEM) & 0x1FFF : 16;
	wr(vp->regs, VXGE_VP_RX_DOORBELL, count);
	return 0;
}

void x3100_close(net_device* netdev) {
	vxge_netdev_private* priv = priv_of(netdev);
	vxge_hw_state* hw = priv->hw;
	if (!(priv->flags & 2))
		return;
	// Cleared first, so that transmit and poll turn away while the path is being taken down and a
	// second close returns at once.
	priv->flags &= ~2u;
	vxge_vpath* vp = &hw->vpath;
	(void)set_frame_length(vp, 0);
	net_device_link_down(netdev);
	volatile uint8_t* c = hw->common;
	volatile uint8_t* r = vp->regs;
	writel(MASTER_MASK_ALL, c + VXGE_CMN_MASTER);
	wr(c, VXGE_CMN_TRAFFIC0_NOT, ALL);
	writel(0xffffffff, c + VXGE_CMN_TRAFFIC1_NOT);
	wr(r, 0x2028, ALL);
	for (uint32_t o : ALARMS_MASKED_CLOSE)
		wr_upper(r, o, 0xffffffff);
	uint8_t mode = hw->function_mode;
	if (mode == 1 || mode == 5 || mode == 8 || mode == 9)
		writel(MASTER_UNMASK, c + VXGE_CMN_MASTER);
	priv->path_open = false;
	path_stop(hw);
}

// Queues one frame in the slot at fifo->index. Success leaves the buffer with the driver, recorded
// in fifo->owner, until tx_complete_one hands it back.
int x3100_transmit(net_device* netdev, io_buffer* iobuf) {
	vxge_netdev_private* priv = priv_of(netdev);
	vxge_hw_state* hw = priv->hw;
	if (!(priv->flags & 2))
		return ERR(EIO);
	if (!netdev_link_ok(netdev))
		return ERR(ENETDOWN);
	vxge_fifo* fifo = &hw->vpath.fifo;
	volatile uint64_t* d = txd(fifo, fifo->index);
	// A descriptor the adapter has given back but whose buffer is not yet
	// completed is not free either.
	if ((d[0] & TX_OWNED) || fifo->owner[fifo->index])
		return ERR(ENOBUFS);
	size_t length = io_buffer_length(iobuf);
	fifo->owner[fifo->index] = iobuf;
	d[1] = uint64_t{fifo->interrupt} << 24 | 0x20000;
	d[2] = bus_of(iobuf->data);
	d[3] = bus_of(iobuf);
	wmb();
	// Ownership goes in last, after the barrier, since the adapter may fetch the descriptor as
	// soon as it sees the bit. The length field is 14 bits wide.
	d[0] = (length & 0x3fff) | uint64_t{3} << 40 | TX_OWNED;
	wr(hw->vpath.doorbell, 0, 0);
	wmb();
	// The second doorbell word carries the descriptor's address. The barriers on both sides keep
	// it behind the descriptor and the first word.
	wr(hw->vpath.doorbell, 8, bus_of(const_cast<uint64_t*>(d)));
	wmb();
	fifo->index = (fifo->index + 1) % VXGE_FIFO_DEPTH;
	return 0;
}

void alarms(net_device* netdev, vxge_hw_state* hw) {
	volatile uint8_t* c = hw->common;
	uint64_t status = rd(c, VXGE_CMN_STATUS);
	if (!status)
		return;
	// A device that has stopped answering reads as all ones. The second register confirms it, so
	// that a status word with every bit set is not mistaken for that on its own.
	if (status == ALL && rd(c, VXGE_CMN_ADAPTER) == ALL) {
		hw->not_responding++;
		return;
	}
	// Moves the deployed paths from bits 47-63 down to bits 44-60, where the status word reports
	// traffic: path 0 goes from bit 63 to bit 60.
	if (status & ((hw->deployed >> 47) << 44))
		write_traffic_masks(hw);
	if (!(status & bit(61)))
		return;
	volatile uint8_t* r = hw->vpath.regs;
	uint64_t path = rd(r, VXGE_VP_ALARM);
	if (path == ALL) {
		hw->not_responding++;
		return;
	}
	// The constant leaves out bits 44, 48, 56 and 60. Any other alarm bit is counted as a failure
	// and ends the handling before the link state is looked at.
	if (path & 0xEEFEEFFFFFFFFFFFull) {
		hw->alarm_failures++;
		return;
	}
	if ((path & bit(44)) && (rd(r, VXGE_VP_NET_STATUS) & bit(60))) {
		uint64_t err = rd(r, VXGE_VP_NET_ERR);
		// Bits 60 and 52 report link down, bits 56 and 48 link up, and each counts only when its
		// partner is clear. The new mask silences the event just seen and leaves its opposite
		// open, so after bit 56 alone the link is up and bit 60 can still report its loss. With
		// both of a pair set, that pair decides nothing.
		if (((err & bit(60)) && !(err & bit(56))) || ((err & bit(52)) && !(err & bit(48)))) {
			net_device_link_down(netdev);
			wr(r, VXGE_VP_NET_ERR_MASK, bit(60));
		} else if (((err & bit(56)) && !(err & bit(60))) || ((err & bit(48)) && !(err & bit(52)))) {
			net_device_link_up(netdev);
			wr(r, VXGE_VP_NET_ERR_MASK, bit(56));
		}
		wr(r, VXGE_VP_NET_ERR, ALL);
	}
}

// Completes at most one frame per call, oldest first. An empty slot and one the adapter still owns
// both return without effect.
void tx_complete_one(net_device* netdev, vxge_hw_state* hw, vxge_fifo* fifo) {
	volatile uint64_t* d = txd(fifo, fifo->done);
	uint64_t control = d[0];
	io_buffer* iobuf = fifo->owner[fifo->done];
	if ((control & TX_OWNED) || !iobuf)
		return;
	unsigned int code = static_cast<unsigned int>(control >> 48) & 0xf;
	if (code)
		hw->tx_errors++;
	// The slot is emptied and done advanced before the buffer is handed back, so a transmit issued
	// from within the completion would find the fifo consistent.
	fifo->owner[fifo->done] = nullptr;
	for (unsigned int k = 0; k < 4; k++)
		d[k] = 0;
	fifo->done = (fifo->done + 1) % VXGE_FIFO_DEPTH;
	net_device_transmit_complete(netdev, iobuf, code ? ERR(EINVAL, 3) : 0);
}

// Called once per re-armed descriptor, counting four 8-byte words for each. After 127 descriptors
// (508 words) four more are added for the end of the block. On that call pending goes from 12 to
// 16, so the doorbell is rung and the next lap starts from zero again. Otherwise it is rung on
// every fourth descriptor.
void rx_doorbell(vxge_vpath* vp) {
	vxge_ring* ring = &vp->ring;
	ring->pending += 4;
	ring->total += 4;
	if (ring->total >= 508) {
		ring->pending += 4;
		ring->total -= 508;
	}
	if (ring->pending >= 16) {
		wmb();
		wr(vp->regs, VXGE_VP_RX_DOORBELL, ring->pending);
		ring->pending = 0;
	}
}

void receive(net_device* netdev, vxge_hw_state* hw) {
	vxge_vpath* vp = &hw->vpath;
	vxge_ring* ring = &vp->ring;
	for (unsigned int n = 0; n < VXGE_RX_PER_POLL; n++) {
		unsigned int i = ring->index;
		volatile uint64_t* d = rxd(ring, i);
		uint64_t control0 = d[1];
		unsigned int code = static_cast<unsigned int>(control0 >> 48) & 0xf;
		// A non-zero completion code counts as finished even with the ownership bit set; only an
		// owned descriptor without a code ends the loop.
		if ((control0 & RX_OWNED) && !code)
			break;
		// Keeps the reads of length and frame data from being done ahead of the control word that
		// says they are valid.
		rmb();
		if (code) {
			hw->bad_code++;
			net_device_receive_failed(netdev, nullptr, ERR(EINVAL, 4));
		} else {
			// Halfword 11 is the top 16 bits of the third word, where rxd_arm had put the buffer
			// size. The reported length includes four trailing bytes that are not passed on: 64
			// becomes a 60-byte frame. The minimum therefore still leaves a whole Ethernet header.
			size_t length = reinterpret_cast<volatile uint16_t*>(ring->block + 32 * i)[11] & 0x3fff;
			if (length < ETH_HLEN + 4 || length > RX_BUFFER) {
				hw->bad_length++;
				net_device_receive_failed(netdev, nullptr, ERR(EINVAL, 5));
			} else {
				io_buffer* copy = io_buffer_alloc(length - 4);
				if (!copy) {
					net_device_receive_failed(netdev, nullptr, ERR(ENOMEM, 6));
				} else {
					memcpy(io_buffer_put(copy, length - 4), rx_buffer_of(ring, i)->data, length - 4);
					net_device_receive(netdev, copy);
				}
			}
		}
		// Reached on every outcome, including a bad code, a bad length or a failed allocation, so
		// a dropped frame never costs the ring a descriptor. It must come after the copy, since
		// the adapter may refill the buffer from then on.
		rxd_arm(ring, i);
		rx_doorbell(vp);
		ring->index = (i + 1) % VXGE_RX_DESCS;
	}
}

void x3100_poll(net_device* netdev) {
	vxge_netdev_private* priv = priv_of(netdev);
	vxge_hw_state* hw = priv->hw;
	if (!(priv->flags & 2))
		return;
	alarms(netdev, hw);
	tx_complete_one(netdev, hw, &hw->vpath.fifo);
	receive(netdev, hw);
}

void x3100_irq(net_device* netdev, int enable) {
	vxge_hw_state* hw = priv_of(netdev)->hw;
	writel(enable ? MASTER_UNMASK : MASTER_MASK_ALL, hw->common + VXGE_CMN_MASTER);
}

constinit const net_device_operations x3100_operations = {
	x3100_open, x3100_close, x3100_transmit, x3100_poll, x3100_irq,
};

// Common exit for a failed probe; hw and bar0 may each be null if not yet obtained. A net_device
// is not released here, so the caller must have dropped it first. Clearing the driver data makes a
// later x3100_remove return at once.
int fail(pci_device* pci, vxge_hw_state* hw, volatile uint8_t* bar0, int rc, bool quiet = false) {
	if (hw)
		free_hw(hw);
	if (bar0)
		pci_platform_iounmap(const_cast<uint8_t*>(bar0));
	if (!quiet)
		printf("vxge: %s: WARNING!! Driver loading failed!!\n", pci->dev.name);
	pci_set_drvdata(pci, nullptr);
	return rc;
}

} // namespace

// Waits until every bit in mask reads zero, in steps of 10 us, then ten of 100 us, then limit_ms +
// 1 of 1 ms. With a limit of 1000 that is about one second of busy waiting. A device reading as
// all ones runs into the limit and yields VXGE_FAIL.
int vxge_register_poll(volatile uint8_t* reg, uint64_t mask, unsigned int limit_ms) {
	timer_delay_us(10);
	if (!(readq(reg) & mask))
		return VXGE_OK;
	for (unsigned int i = 0; i < 10; i++) {
		timer_delay_us(100);
		if (!(readq(reg) & mask))
			return VXGE_OK;
	}
	for (unsigned int i = 0; i <= limit_ms; i++) {
		timer_delay_us(1000);
		if (!(readq(reg) & mask))
			return VXGE_OK;
	}
	return VXGE_FAIL;
}

int x3100_probe(pci_device* pci) {
	uint8_t revision = 0;
	(void)pci_read_config_byte(pci, PCI_REVISION, &revision);
	bool first_revision = (pci->device_id == 0x5733 || pci->device_id == 0x5833) && revision == 1;
	pci_enable_device(pci);
	size_t bar_length = pci_bar_length(pci, PCI_BASE_ADDRESS_0);
	auto* bar0 = pci->membase && bar_length
			     ? static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, pci->membase, bar_length))
			     : nullptr;
	if (!bar0)
		return fail(pci, nullptr, nullptr, ERR(ENODEV));
	blocks b{};
	vxge_hw_info info;
	if (read_hw_info(bar0, bar_length, &b, &info) != VXGE_OK)
		return fail(pci, nullptr, bar0, ERR(EINVAL, 7));
	// Only function 0 is driven. The others are turned away without the warning, since this is an
	// expected outcome.
	if (info.function_id != 0)
		return fail(pci, nullptr, bar0, ERR(EINVAL, 8), true);
	unsigned int first = 0;
	if (first_assigned(info.assigned, &first) != VXGE_OK)
		return fail(pci, nullptr, bar0, ERR(EINVAL, 9));
	// Accepts major version 1 from minor 6 upwards: 1.5 and 2.0 are both refused.
	if (info.fw_major != 1 || info.fw_minor <= 5) {
		printf("vxge: %s: Adapter's current firmware version: %d.%d.%d\n", pci->dev.name,
			static_cast<int>(info.fw_major), static_cast<int>(info.fw_minor), static_cast<int>(info.fw_build));
		printf("vxge: %s: Upgrade firmware to version %d.%d.%d\n", pci->dev.name, 1, 6, 0);
		return fail(pci, nullptr, bar0, ERR(EACCES));
	}
	auto* hw = static_cast<vxge_hw_state*>(heap_alloc_block(sizeof(vxge_hw_state), 8, 0));
	if (!hw)
		return fail(pci, nullptr, bar0, ERR(ENOMEM, 10));
	memset(hw, 0, sizeof(*hw));
	hw->magic = VXGE_MAGIC;
	hw->bar0 = bar0;
	hw->bar_length = bar_length;
	hw->pci = pci;
	hw->first_revision = first_revision;
	// Turns on parity error response and SERR reporting in the PCI command register, keeping the
	// other bits.
	uint16_t command = 0;
	(void)pci_read_config_word(pci, PCI_COMMAND, &command);
	(void)pci_write_config_word(pci, PCI_COMMAND, command | 0x0140);
	hw->legacy = b.legacy;
	hw->toc = b.toc;
	hw->common = b.common;
	hw->mrpcim = b.mrpcim;
	for (unsigned int i = 0; i < VXGE_PATHS; i++) {
		hw->vpmgmt[i] = b.vpmgmt[i];
		hw->vpcfg[i] = b.vpcfg[i];
		hw->vpath_regs[i] = b.vpath[i];
	}
	hw->doorbell_area = b.doorbell;
	hw->doorbell_stride = b.stride;
	// From here on failures pass hw to fail(), which frees it along with the mapping.
	if (vxge_register_poll(hw->common + VXGE_CMN_RESET, 0x1FFFFull << 47, 1000) != VXGE_OK)
		return fail(pci, hw, bar0, ERR(EINVAL, 11));
	hw->assigned = info.assigned;
	hw->host_type = info.host_type;
	hw->first_path = first;
	hw->function_id = info.function_id;
	hw->access_rights = access_rights_of(info.host_type, info.function_id);
	hw->info = info;
	for (unsigned int p = 0; p < VXGE_PATHS; p++) {
		if (!(hw->assigned & path_bit(p)))
			continue;
		for (unsigned int i = 0; i < 3; i++) {
			if (rd(hw->vpcfg[p], VXGE_CFG_RXMAC0 + 8 * i) & bit(56))
				return fail(pci, hw, bar0, ERR(EINVAL, 12));
		}
	}
	if (memo_function_mode(hw->vpath_regs[first], &hw->function_mode) != VXGE_OK)
		return fail(pci, hw, bar0, ERR(EIO, 13));
	net_device* netdev = ethernet_device_alloc(sizeof(vxge_netdev_private));
	if (!netdev)
		return fail(pci, hw, bar0, ERR(ENOMEM, 14));
	netdev_init(netdev, &x3100_operations);
	netdev->dev = &pci->dev;
	vxge_netdev_private* priv = priv_of(netdev);
	priv->netdev = netdev;
	priv->pci = pci;
	priv->hw = hw;
	priv->path = first;
	priv->bar0 = bar0;
	priv->mtu = VXGE_MTU;
	memcpy(priv->mac, info.mac[first], 6);
	memcpy(netdev->hw_addr, info.mac[first], 6);
	hw->netdev = netdev;
	hw->priv = priv;
	pci_set_drvdata(pci, netdev);
	if (net_device_register(netdev) != 0) {
		// Detaches the operations before dropping the reference, so that nothing can call into the
		// driver through a device whose hw is about to be freed.
		netdev_init(netdev, &null_net_device_operations);
		netdev_put(netdev);
		return fail(pci, hw, bar0, ERR(EINVAL, 15));
	}
	return 0;
}

void x3100_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	if (!netdev)
		return;
	vxge_netdev_private* priv = priv_of(netdev);
	vxge_hw_state* hw = priv->hw;
	net_device_unregister(netdev);
	// A path that never left reset keeps its memory for good.
	if (hw->stuck) {
		hw->vpath.fifo.block = nullptr;
		hw->vpath.ring.block = nullptr;
		for (auto& buf : hw->vpath.ring.buffer)
			buf = nullptr;
	}
	// Copied out because hw is freed before the mapping is undone. In the same way hw was taken
	// from priv before netdev_put, which may release the private area.
	volatile uint8_t* bar0 = hw->bar0;
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
	free_hw(hw);
	pci_platform_iounmap(const_cast<uint8_t*>(bar0));
	pci_set_drvdata(pci, nullptr);
}

namespace {

constinit const pci_device_id x3100_ids[] = {
	PCI_ROM(0x17d5, 0x5833, "vxge-x3100", "X3100 10 GbE adapter", 0),
};

} // namespace

// The entry count comes from the array size, so a further device needs only another row in
// x3100_ids.
TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver x3100_driver = {
	x3100_ids, sizeof(x3100_ids) / sizeof(x3100_ids[0]), 0, 0, x3100_probe, x3100_remove,
};

} // namespace nimb
