/*
 * Emulates a two-port adapter's registers so that a driver can be run against it, keeping state
 * where a plain register store would not do. Register writes arrive in written, which moves the
 * link state machine, the SerDes bus and the reset; read_hook supplies the answers that depend on
 * that state. Sent packets are placed by buffer_at and judged by check_control, while deliver
 * routes incoming ones to a receive context. Protocol mistakes are recorded with note and the
 * model carries on.
 */
#include "iba7322_model.h"

#include <cstring>

namespace hw_test {

namespace {

constexpr uint32_t REVISION = 0x000, CONTROL = 0x008, EXT_STATUS = 0x0c0, EXT_CONTROL = 0x0c8, GPIO_OUT = 0x0e0,
		   RCV_CONTROL = 0x100, HDR_COUNT = 0x118, HDR_SIZE = 0x120, PAYLOAD_BASE_REG = 0x138, PRESENCE = 0x198,
		   SEND_CONTROL = 0x1c0, SEND_BUFFERS_REG = 0x1c8, SEND_AVAIL = 0x1e0, SERDES_ACCESS = 0x460,
		   SERDES_CONFIG = 0x468;
// Offsets within a port's bank, to be passed through port_reg: 0x100 is the common receive control
// by itself, but port 2's own at 0x2100.
constexpr uint32_t P_INT_STATUS = 0x088, P_INT_CLEAR = 0x090, P_RCV_CONTROL = 0x100, P_108 = 0x108, P_MAP_0 = 0x110,
		   P_MAP_1 = 0x118, P_170 = 0x170, P_SEND_CONTROL = 0x1c0, P_280 = 0x280, P_2F8 = 0x2f8,
		   P_LINK_STATUS = 0x540, P_LINK_CONTROL = 0x560, P_568 = 0x568, P_5D8 = 0x5d8;
constexpr uint64_t LINK_CONTROL_PROBE = 0xff43200503;

pio_hca_layout layout_7322() {
	pio_hca_layout l{ 0x7322, EXT_STATUS, EXT_CONTROL, GPIO_OUT, 0x280, 0x340, 6, {}, {} };
	for (unsigned int c = 0; c < 6; c++) {
		l.payload_counts.push_back(c < 2 ? 1024 : 4096);
		// Contexts lie end to end at 8 bytes an entry: 1024 entries take 0x2000 and 4096 take
		// 0x8000, so context 3 starts at 0x4000 + 0x8000 = 0xc000.
		l.payload_offsets.push_back(c < 2 ? 0x2000 * c : 0x4000 + 0x8000 * (c - 2));
	}
	return l;
}

std::vector<reg_def> defs_7322(uint8_t revision, uint64_t presence) {
	std::vector<reg_def> defs = {
		{ REVISION, 8, uint64_t{ revision } << 32 | 0x10000, 0 },
		{ CONTROL, 8 },
		{ EXT_STATUS, 8, 0, 0 },
		{ EXT_CONTROL, 8 },
		{ GPIO_OUT, 8 },
		{ RCV_CONTROL, 8 },
		{ HDR_COUNT, 8 },
		{ HDR_SIZE, 8 },
		{ PAYLOAD_BASE_REG, 8, pio_hca_model::PAYLOAD_BASE, 0 },
		{ PRESENCE, 8, presence, 0 },
		{ SEND_CONTROL, 8 },
		{ SEND_BUFFERS_REG, 8, uint64_t{ iba7322_model::LARGE_BUFFERS } << 32 | iba7322_model::SEND_BUFFERS, 0 },
		{ SEND_AVAIL, 8 },
		{ SERDES_ACCESS, 8 },
		{ SERDES_CONFIG, 8 },
	};
	// Ports count from 1 because port_reg(0, r) would land on the common registers.
	for (unsigned int p = 1; p <= 2; p++) {
		for (uint32_t r : { P_INT_CLEAR, P_RCV_CONTROL, P_108, P_MAP_0, P_MAP_1, P_170, P_SEND_CONTROL, P_280, P_2F8,
			     P_LINK_CONTROL, P_5D8 })
			defs.push_back({ iba7322_model::port_reg(p, r), 8 });
		defs.push_back({ iba7322_model::port_reg(p, P_INT_STATUS), 8, 0, 0 });
		defs.push_back({ iba7322_model::port_reg(p, P_LINK_STATUS), 8, 0, 0 });
		// Port 1's bits 0-8 and 16-17 all set, port 2's clear: both must
		// end as port 1's with the documented changes.
		defs.push_back({ iba7322_model::port_reg(p, P_568), 8, p == 1 ? uint64_t{ 0x401ff } : uint64_t{ 0x40000 } });
	}
	return defs;
}

} // namespace

iba7322_model::iba7322_model(uint8_t revision, uint64_t presence)
	: pio_hca_model(layout_7322(), defs_7322(revision, presence)) {}

// Maps any offset inside a buffer to that buffer's number, start and size. Offset 0x182008 is
// 0x2008 past the VL15 base 0x180000, giving number 161 and start 0x182000. Offsets between the
// two ranges belong to no buffer and return false.
bool iba7322_model::buffer_at(uint32_t offset, unsigned int* number, uint32_t* start, uint32_t* size) const {
	if (offset >= SEND_BUFFERS && offset < SEND_BUFFERS + 32 * 4096) {
		*number = (offset - SEND_BUFFERS) / 4096;
		*start = SEND_BUFFERS + 4096 * *number;
		*size = 4096;
		return true;
	}
	uint32_t vl15 = LARGE_BUFFERS + 0x40000;
	if (offset >= vl15 && offset < vl15 + 2 * 8192) {
		*number = 160 + (offset - vl15) / 8192;
		*start = vl15 + 8192 * (*number - 160);
		*size = 8192;
		return true;
	}
	return false;
}

// Returns the sending port counted from 0, taken from bit 58. Mismatches of port, bit 63 or VL are
// noted but still yield a port; wrong send control yields -1.
int iba7322_model::check_control(unsigned int number, uint64_t control, const packet& p) {
	unsigned int port = (control >> 58) & 1;
	bool vl15 = number >= 160;
	if (vl15 && port != number - 160)
		note("VL15 buffer " + std::to_string(number) + " sent with port field " + std::to_string(port));
	if (vl15 != static_cast<bool>(control >> 63))
		note("send control word bit 63 unlike the buffer's VL15 for buffer " + std::to_string(number));
	if (vl15 != (p[0] >> 4 == 15))
		note("a packet on VL " + std::to_string(p[0] >> 4) + " through buffer " + std::to_string(number));
	if (regs.peek(SEND_CONTROL) != 4 || regs.peek(port_reg(port + 1, P_SEND_CONTROL)) != 8) {
		note("packet sent while send control is not 4 and the port's 8");
		return -1;
	}
	return static_cast<int>(port);
}

// Even contexts belong to port 1 and odd ones to port 2. Both the common enable (bit 20 + c) and
// that port's own (bit c) must be set.
bool iba7322_model::context_enabled(unsigned int c) const {
	unsigned int port = c % 2 + 1;
	return (regs.peek(RCV_CONTROL) >> (20 + c) & 1) && (regs.peek(port_reg(port, P_RCV_CONTROL)) >> c & 1);
}

// The port counts from 0 here, unlike in deliver and set_state.
bool iba7322_model::link_up(int port) const { return link_state[port] >= 1; }

bool iba7322_model::deliver(unsigned int port, const packet& p) {
	unsigned int index;
	// A packet dropped for a link that is down or for having no map entry still counts as handled,
	// so the result is true.
	if (link_state[port - 1] < 1 || !route_index(p, &index) || index >= 9)
		return true;
	uint64_t map = regs.peek(port_reg(port, index < 6 ? P_MAP_0 : P_MAP_1));
	// Each map register holds six 5-bit context numbers, so index 7 is read from bits 5-9 of the
	// second map.
	unsigned int c = (map >> (5 * (index % 6))) & 0x1f;
	return deliver_to_context(c, p);
}

// Shows the state in status bits 5-7 (state 3 gives 0x60) and raises interrupt bit 58. An
// unchanged state returns early, so repeating a command raises no new interrupt.
void iba7322_model::set_state(unsigned int port, unsigned int state) {
	if (state == link_state[port - 1])
		return;
	link_state[port - 1] = state;
	uint32_t status = port_reg(port, P_LINK_STATUS);
	regs.poke(status, (regs.peek(status) & ~uint64_t{ 0xe0 }) | uint64_t{ state } << 5 | (state ? 1u << 9 : 0));
	uint32_t interrupt = port_reg(port, P_INT_STATUS);
	regs.poke(interrupt, regs.peek(interrupt) | uint64_t{1} << 58);
}

void iba7322_model::retrain(unsigned int port) {
	bool up = cable[port - 1] && (regs.peek(port_reg(port, P_LINK_CONTROL)) >> 61 & 1);
	// A link already past state 1 is left alone, so rewriting link control with enable still set
	// does not throw it back to 1.
	if (!up)
		set_state(port, 0);
	else if (link_state[port - 1] == 0)
		set_state(port, 1);
}

void iba7322_model::set_cable(unsigned int port, bool in) {
	cable[port - 1] = in;
	retrain(port);
}

void iba7322_model::written(uint32_t offset, uint64_t value) {
	if (offset == CONTROL && value == 1) {
		resets++;
		// The chip's reset loses the PCI configuration too.
		std::memcpy(saved_config, fn->config, sizeof(saved_config));
		std::memset(fn->config + 0x04, 0, 2);
		std::memset(fn->config + 0x10, 0, 4);
		config_cleared = true;
		return;
	}
	if (offset == SERDES_ACCESS) {
		if (value && (value & 1) != 1)
			note("SerDes configuration access word " + std::to_string(value));
		// Bit 0 marks a request and the target sits above it: 5 selects target 2, 7 selects target
		// 3, and 0 releases the bus.
		target = value ? static_cast<unsigned int>(value >> 1) : 0;
		return;
	}
	if (offset == SERDES_CONFIG) {
		if (target != 2 && target != 3) {
			note("SerDes configuration transaction without a target");
			return;
		}
		auto location = static_cast<uint32_t>((value >> 16) & 0x7ff);
		auto key = std::make_pair(target, location);
		if (!config.count(key))
			config[key] = 0xe00 | location;
		if (value >> 27 & 1)
			config[key] = static_cast<uint32_t>(value >> 32);
		// The answer holds data in bits 32-63, the location from bit 16 and completion in bit 31.
		// A write (bit 27) is stored first, so its answer already carries the new data.
		last = uint64_t{ config[key] } << 32 | uint64_t{ location } << 16 | uint64_t{1} << 31;
		return;
	}
	for (unsigned int p = 1; p <= 2; p++) {
		if (offset == port_reg(p, P_INT_CLEAR)) {
			// Writing a 1 clears that status bit; zeros leave theirs pending.
			regs.poke(port_reg(p, P_INT_STATUS), regs.peek(port_reg(p, P_INT_STATUS)) & ~value);
		} else if (offset == port_reg(p, P_LINK_CONTROL)) {
			if ((value & ~(uint64_t{3} << 19 | uint64_t{1} << 61)) != LINK_CONTROL_PROBE)
				note("port " + std::to_string(p) + " link control written as " + std::to_string(value));
			// Training comes before the command, so one write with enable and command 3 takes a
			// down link to 1 and then 3. A command to a link still down is ignored.
			retrain(p);
			unsigned int command = (value >> 19) & 3;
			if (command && link_state[p - 1])
				set_state(p, command);
			regs.poke(offset, value & ~(uint64_t{3} << 19));
		}
	}
}

bool iba7322_model::read_hook(uint32_t offset, uint64_t* value) {
	if (offset == SERDES_CONFIG) {
		*value = config_stuck ? last & ~(uint64_t{1} << 31) : last;
		return true;
	}
	if (offset == REVISION && config_cleared) {
		// Checked once per reset, at the first revision read; the register's own value is still
		// what the read returns.
		if (std::memcmp(fn->config + 0x04, saved_config + 0x04, 2) || std::memcmp(fn->config + 0x10, saved_config + 0x10, 4))
			note("revision read before the PCI configuration was restored");
		config_cleared = false;
	}
	return false;
}

} // namespace hw_test
