// A port model of one ISA Plug and Play card: the initiation key, the
// wait-for-key, sleep, isolation and configuration states, serial isolation
// on the read port (which it answers anywhere from 0x200 to 0x3ff), the
// resource data after the serial identifier, and the configuration
// registers of logical devices 0 and 1 (I/O base, IRQ, activate).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/host/host_io.h"

namespace hw_test {

// The card's registers, by number, as the Plug and Play ISA interface
// defines them.
namespace pnp_reg {
constexpr uint8_t READ_PORT = 0x00, SERIAL_ISOLATION = 0x01, CONFIG_CONTROL = 0x02, WAKE = 0x03,
		  RESOURCE_DATA = 0x04, STATUS = 0x05, CSN = 0x06, LOGICAL_DEVICE = 0x07, ACTIVATE = 0x30,
		  IO_BASE_HIGH = 0x60, IO_BASE_LOW = 0x61, IRQ = 0x70;
}

// One step of the card's checksum register over bit b.
inline uint8_t pnp_checksum_step(uint8_t lfsr, unsigned int b) {
	return static_cast<uint8_t>((lfsr >> 1) | (((lfsr ^ (lfsr >> 1) ^ b) & 1) << 7));
}

struct pnp_card {
	enum state_t { WAIT_FOR_KEY, SLEEP, ISOLATION, CONFIG } state = WAIT_FOR_KEY;
	uint8_t key[32];
	unsigned int key_pos = 0;
	uint8_t reg = 0;
	uint8_t csn = 0;
	uint8_t ldn = 0;
	uint16_t read_port = 0;
	uint8_t serial[9];
	unsigned int bit = 0;
	bool second_half = false;
	std::vector<uint8_t> resources;
	size_t res_pos = 0;
	uint32_t serial_reads = 0;
	std::vector<uint16_t> ports_tried;
	// Logical devices 0 and 1: their I/O base and IRQ registers, and
	// whether they were activated (told through on_activate).
	uint16_t io_base[2] = { 0x220, 0x340 };
	uint8_t irq[2] = { 5, 10 };
	bool active[2] = {};
	std::function<void(uint8_t ldn, bool on)> on_activate;
	nimb::host_io_handler address{ read_none, write_address, this };
	nimb::host_io_handler data{ read_none, write_data, this };
	nimb::host_io_handler readp{ read_port_cb, write_none, this };

	pnp_card(const uint8_t id[8]) {
		uint8_t v = 0x6a;
		for (auto& k : key) {
			k = v;
			v = static_cast<uint8_t>((v >> 1) | (((v ^ (v >> 1)) & 1) << 7));
		}
		std::copy(id, id + 8, serial);
		uint8_t lfsr = 0x6a;
		for (unsigned int b = 0; b < 64; b++)
			lfsr = pnp_checksum_step(lfsr, (id[b / 8] >> (b % 8)) & 1);
		serial[8] = lfsr;
		nimb::host_io_map_ports(0x279, 1, &address);
		nimb::host_io_map_ports(0xa79, 1, &data);
		nimb::host_io_map_ports(0x200, 0x200, &readp);
	}
	~pnp_card() {
		nimb::host_io_unmap(&address);
		nimb::host_io_unmap(&data);
		nimb::host_io_unmap(&readp);
	}
	static uint64_t read_none(void*, uint64_t, unsigned int) { return 0xff; }
	static void write_none(void*, uint64_t, unsigned int, uint64_t) {}
	static void write_address(void* c, uint64_t, unsigned int, uint64_t v) {
		auto* m = static_cast<pnp_card*>(c);
		uint8_t value = static_cast<uint8_t>(v);
		if (m->state == WAIT_FOR_KEY) {
			if (value == m->key[m->key_pos]) {
				if (++m->key_pos == 32) {
					m->state = SLEEP;
					m->key_pos = 0;
				}
			} else {
				m->key_pos = value == m->key[0] ? 1 : 0;
			}
			return;
		}
		m->reg = value;
		if (value == pnp_reg::SERIAL_ISOLATION) {
			m->bit = 0;
			m->second_half = false;
		}
	}
	static void write_data(void* c, uint64_t, unsigned int, uint64_t v) {
		auto* m = static_cast<pnp_card*>(c);
		uint8_t value = static_cast<uint8_t>(v);
		if (m->state == WAIT_FOR_KEY)
			return;
		switch (m->reg) {
		case pnp_reg::READ_PORT: m->read_port = static_cast<uint16_t>((value << 2) | 3); m->ports_tried.push_back(m->read_port); break;
		case pnp_reg::CONFIG_CONTROL:
			if (value & 0x04)
				m->csn = 0;
			if (value & 0x02)
				m->state = WAIT_FOR_KEY;
			break;
		case pnp_reg::WAKE:
			if (value != m->csn) {
				m->state = SLEEP;
			} else if (value == 0) {
				m->state = ISOLATION;
				m->bit = 0;
			} else {
				m->state = CONFIG;
				m->res_pos = 0;
			}
			break;
		case pnp_reg::CSN:
			m->csn = value;
			m->state = CONFIG;
			break;
		case pnp_reg::LOGICAL_DEVICE: m->ldn = value; break;
		case pnp_reg::ACTIVATE:
			if (m->state == CONFIG) {
				m->active[m->ldn & 1] = value & 1;
				if (m->on_activate)
					m->on_activate(m->ldn, value & 1);
			}
			break;
		default: break;
		}
	}
	static uint64_t read_port_cb(void* c, uint64_t offset, unsigned int) {
		auto* m = static_cast<pnp_card*>(c);
		if (offset + 0x200 != m->read_port)
			return 0xff;
		if (m->state == ISOLATION && m->reg == pnp_reg::SERIAL_ISOLATION) {
			m->serial_reads++;
			if (m->bit >= 72)
				return 0xff;
			bool one = (m->serial[m->bit / 8] >> (m->bit % 8)) & 1;
			uint8_t out = one ? (m->second_half ? 0xaa : 0x55) : 0xff;
			if (m->second_half)
				m->bit++;
			m->second_half = !m->second_half;
			return out;
		}
		if (m->state != CONFIG)
			return 0xff;
		switch (m->reg) {
		case pnp_reg::STATUS: return 0x01;
		case pnp_reg::RESOURCE_DATA: {
			// The serial identifier, then the resource data, then all
			// ones.
			size_t at = m->res_pos++;
			if (at < 9)
				return m->serial[at];
			return at - 9 < m->resources.size() ? m->resources[at - 9] : 0xff;
		}
		case pnp_reg::IO_BASE_HIGH: return m->io_base[m->ldn & 1] >> 8;
		case pnp_reg::IO_BASE_LOW: return m->io_base[m->ldn & 1] & 0xff;
		case pnp_reg::IRQ: return m->irq[m->ldn & 1];
		default: return 0xff;
		}
	}
};

} // namespace hw_test
