/*
 * Plays the IBA7220's own part on top of the shared model: the base passes register writes to
 * written() and reads to read_hook(), which answer from the SerDes, microcontroller and link state
 * kept here. The steps of bring-up depend on each other: bus access comes before any transaction,
 * the SerDes starts only when the loaded microcode equals the program, and the link trains only
 * with SerDes, link enable and cable all in place. Protocol slips are collected with note() and do
 * not stop the run.
 */
#include "iba7220_model.h"

namespace hw_test {

namespace {

constexpr uint32_t REVISION = 0x000, CONTROL = 0x008, SERDES_STATUS = 0x070, INT_STATUS = 0x088, INT_CLEAR = 0x090,
		   LINK_STATUS = 0x0c0, LINK_CONTROL = 0x0c8, EXT_STATUS = 0x0d0, EXT_CONTROL = 0x0d8, GPIO_OUT = 0x0e0,
		   RCV_CONTROL = 0x100, R108 = 0x108, HDR_COUNT = 0x118, HDR_SIZE = 0x120, PAYLOAD_BASE_REG = 0x138,
		   R180 = 0x180, SEND_CONTROL = 0x1c0, SEND_BUFFERS_REG = 0x1c8, SEND_AVAIL = 0x1e0, SERDES_ACCESS = 0x3c0,
		   SERDES_BUS = 0x3c8, R3D8 = 0x3d8, SERDES_RESET = 0x3e0;
// What a link control write must hold outside the command field, bits 19-20, which are clear here.
constexpr uint64_t LINK_CONTROL_PROBE = 0x4ff43200503;

pio_hca_layout layout_7220() {
	pio_hca_layout l{ 0x7220, EXT_STATUS, EXT_CONTROL, GPIO_OUT, 0x270, 0x300, 5, {}, {} };
	// Offsets are in bytes and entries take 8: context 0's 2048 entries fill 0x4000, each later
	// context's 4096 fill 0x8000, so context 4 starts at 0x1c000 and ends at 0x24000, the size of
	// the base model's payload array.
	for (unsigned int c = 0; c < 5; c++) {
		l.payload_counts.push_back(c == 0 ? 2048 : 4096);
		l.payload_offsets.push_back(c == 0 ? 0 : 0x4000 + 0x8000 * (c - 1));
	}
	return l;
}

std::vector<reg_def> defs_7220() {
	return {
		{ REVISION, 8, 0x0000000200010000, 0 },
		{ CONTROL, 8 },
		{ SERDES_STATUS, 8, 0, 0 },
		{ INT_STATUS, 8, 0, 0 },
		{ INT_CLEAR, 8 },
		{ LINK_STATUS, 8, 0, 0 },
		{ LINK_CONTROL, 8 },
		{ EXT_STATUS, 8, 0, 0 },
		{ EXT_CONTROL, 8 },
		{ GPIO_OUT, 8 },
		{ RCV_CONTROL, 8 },
		{ R108, 8 },
		{ HDR_COUNT, 8 },
		{ HDR_SIZE, 8 },
		{ PAYLOAD_BASE_REG, 8, pio_hca_model::PAYLOAD_BASE, 0 },
		{ R180, 8, 0x3001b },
		{ SEND_CONTROL, 8 },
		{ SEND_BUFFERS_REG, 8, iba7220_model::SEND_BUFFERS, 0 },
		{ SEND_AVAIL, 8 },
		{ SERDES_ACCESS, 8 },
		{ SERDES_BUS, 8 },
		{ R3D8, 8, 0x7 },
		{ SERDES_RESET, 8, 1 },
	};
}

} // namespace

// The keys are built as transaction() builds them, chip number from bit 16 up: element 2, channel
// 1, register 3 is 0x10413 and reads 0x13.
iba7220_model::iba7220_model(std::vector<uint8_t> image)
	: pio_hca_model(layout_7220(), defs_7220()), program(std::move(image)) {
	// Chip 1's registers read back as their channel and register number
	// until written.
	for (uint32_t element = 0; element < 64; element++)
		for (uint32_t channel = 0; channel < 4; channel++)
			for (uint32_t reg = 0; reg < 16; reg++)
				serdes[0x10000 | element << 9 | channel << 4 | reg] = static_cast<uint8_t>(channel << 4 | reg);
}

// Offset 0x102010 falls in buffer 2, which starts at 0x102000.
bool iba7220_model::buffer_at(uint32_t offset, unsigned int* number, uint32_t* start, uint32_t* size) const {
	if (offset < SEND_BUFFERS || offset >= SEND_BUFFERS + 32 * 4096)
		return false;
	*number = (offset - SEND_BUFFERS) / 4096;
	*start = SEND_BUFFERS + 4096 * *number;
	*size = 4096;
	return true;
}

// A missing bit 63 is only noted and the packet still leaves, on port 0; a wrong send control
// register refuses it.
int iba7220_model::check_control(unsigned int number, uint64_t control, const packet& p) {
	if (!(control >> 63))
		note("send control word of buffer " + std::to_string(number) + " without bit 63");
	if (regs.peek(SEND_CONTROL) != 0x0c) {
		note("packet sent while send control is not 0x0c");
		return -1;
	}
	(void)p;
	return 0;
}

// Needs two bits per context: context 2 is on when bits 2 and 19 are both set.
bool iba7220_model::context_enabled(unsigned int c) const {
	uint64_t control = regs.peek(RCV_CONTROL);
	return (control >> c & 1) && (control >> (17 + c) & 1);
}

// True also covers packets that are lost, with the link Down or no context to match; false comes
// only from a context without room.
bool iba7220_model::deliver(const packet& p) {
	unsigned int index;
	if (link_state < 1 || !route_index(p, &index) || index >= 5)
		return true;
	return deliver_to_context(index, p);
}

// The state goes into bits 5-7 of link status, so Active (3) reads there as 0x60. Setting the
// current state again raises no interrupt; otherwise bit 48 stays up until the driver clears it.
void iba7220_model::set_state(unsigned int state) {
	if (state == link_state)
		return;
	link_state = state;
	regs.poke(LINK_STATUS, (regs.peek(LINK_STATUS) & ~uint64_t{ 0xe0 }) | uint64_t{ state } << 5 |
		(state ? 1u << 9 : 0));
	regs.poke(INT_STATUS, regs.peek(INT_STATUS) | uint64_t{1} << 48);
}

// A link that is already up keeps its state, so rewriting the control register does not throw an
// Active link back to Initialize.
void iba7220_model::retrain() {
	bool up = cable && serdes_started && (regs.peek(CONTROL) & 4);
	if (!up)
		set_state(0);
	else if (link_state == 0)
		set_state(1);
}

void iba7220_model::set_cable(bool in) {
	cable = in;
	retrain();
}

// The word holds data in bits 0-7, the address in bits 8-23, the read flag in bit 24 and the chip
// from bit 25 up.
void iba7220_model::transaction(uint64_t word) {
	if (!granted) {
		note("SerDes bus transaction without access");
		return;
	}
	uint32_t chip = static_cast<uint32_t>(word >> 25);
	uint32_t at = chip << 16 | static_cast<uint32_t>((word >> 8) & 0xffff);
	bool read = word >> 24 & 1;
	auto data = static_cast<uint8_t>(word);
	if (chip == 1) {
		if (read) {
			last_read = serdes[at];
		} else {
			serdes[at] = data;
			serdes_writes.emplace_back(at, data);
		}
		return;
	}
	if (chip != 2) {
		note("SerDes bus transaction to chip " + std::to_string(chip));
		return;
	}
	switch (at) {
	case 0x20060:
		if (read || data > 2)
			note("microcontroller mode word " + std::to_string(data));
		mode = data;
		break;
	// The address arrives as two bytes, each leaving the other alone: 0x12 here and 0x34 at
	// 0x20460 make 0x1234.
	case 0x20660:
		address = (address & 0xff) | uint32_t{ data } << 8;
		break;
	case 0x20460:
		address = (address & 0xff00) | data;
		break;
	case 0x20860:
		// Mode 1 allows only writes and mode 2 only reads; in mode 0 neither works.
		if (address >= microcode.size() || mode == 0 || (mode == 1) == read) {
			note("microcontroller data access out of mode or range");
			break;
		}
		if (read)
			last_read = static_cast<uint8_t>(microcode[address] ^ (static_cast<int>(address) == corrupt_at ? 1 : 0));
		else
			microcode[address] = data;
		// Moves on after each byte, so a whole image streams through after setting the address
		// once.
		address++;
		break;
	default:
		note("SerDes bus address " + std::to_string(at));
	}
}

void iba7220_model::written(uint32_t offset, uint64_t value) {
	switch (offset) {
	case SERDES_ACCESS:
		if (value != 0 && value != 1)
			note("SerDes access word " + std::to_string(value));
		granted = value == 1;
		regs.poke(SERDES_ACCESS, granted ? 0x101 : 0);
		break;
	case SERDES_BUS:
		transaction(value);
		break;
	case SERDES_RESET:
		if (value & 1) {
			// Vector equality compares sizes too, so the image must fill all of microcode, 8192
			// bytes unless a bench resizes it.
			serdes_started = !program.empty() && microcode == program;
			retrain();
		}
		break;
	case INT_CLEAR:
		// Each 1 bit written clears that interrupt; 0 bits leave theirs pending.
		regs.poke(INT_STATUS, regs.peek(INT_STATUS) & ~value);
		break;
	case CONTROL:
		retrain();
		break;
	case LINK_CONTROL: {
		if ((value & ~(uint64_t{3} << 19)) != LINK_CONTROL_PROBE)
			note("IB link control written as " + std::to_string(value));
		unsigned int command = (value >> 19) & 3;
		// A Down link ignores commands; only retrain() brings it up.
		if (command && link_state)
			set_state(command);
		regs.poke(LINK_CONTROL, value & ~(uint64_t{3} << 19));
		break;
	}
	default:
		break;
	}
}

// Returning true puts *value in place of the stored register. A bus read gives the byte fetched by
// the last read transaction, as writes leave last_read alone.
bool iba7220_model::read_hook(uint32_t offset, uint64_t* value) {
	if (offset == SERDES_BUS) {
		*value = uint64_t{1} << 31 | last_read;
		return true;
	}
	if (offset == SERDES_STATUS) {
		// Worked out afresh at each read, so changing a microcode byte after loading takes ready
		// away again.
		bool ready = !(regs.peek(SERDES_RESET) & 1) && !program.empty() && microcode == program;
		*value = ready ? uint64_t{1} << 27 : 0;
		return true;
	}
	return false;
}

} // namespace hw_test
