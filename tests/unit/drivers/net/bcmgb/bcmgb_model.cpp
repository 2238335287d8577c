/*
 * Plays a gigabit network chip to its driver, completing each command inside the write that starts
 * it. Configuration writes come in through the PCI fake's hook and BAR writes through the register
 * file's; window and BAR register writes are stored in `reg` and then passed to reg_written, which
 * sets off resets, MDIO frames, DMA tests and transmits. No hook is set for configuration reads,
 * so what a read should show is put in place by an earlier write. Transmit, receive and reset
 * share the ring indices, and the data path publishes them to the driver through the status block
 * in host memory.
 */
#include "bcmgb_model.h"

#include <cstring>

#include "drivers/bus/pci.h"
#include "harness/low_dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

constexpr uint32_t MBOX = 0x5600;

// The offsets are also the keys used in `reg`, so a mailbox written through the BAR reaches the
// same cases of reg_written as one written through the register window.
std::vector<reg_def> bar_regs() {
	return { { MBOX + 0x200, 4 }, { MBOX + 0x26c, 4 }, { MBOX + 0x284, 4 }, { MBOX + 0x304, 4 } };
}

} // namespace

bcmgb_model::bcmgb_model(uint16_t device, uint32_t busdevfn, uint32_t bar_length) : bar(bar_regs()) {
	fn = nimb::host_pci_add(busdevfn, 0x14e4, device, 0x020000, 0);
	// Each function gets its own 64 KiB step: busdevfn 0x58 is placed at 0xfea80000. A bar_length
	// above 0x10000 would run into the next function's place.
	uint64_t bar_address = BAR + uint64_t{ busdevfn & 0xff } * 0x10000;
	nimb::host_pci_set_bar(fn, 0, bar_address, bar_length);
	bar.map_memory(bar_length);
	nimb::host_pci_map_memory(bar_address, const_cast<uint8_t*>(bar.base()), bar_length);
	for (uint32_t offset : { 0x68u, 0x70u, 0x78u, 0x7cu, 0x80u, 0x84u, 0x9cu, 0xa4u })
		std::memset(&fn->writable[offset], 0xff, 4);
	fn->config_write = written;
	fn->config_context = this;
	bar.on_write = [this](uint32_t offset, uint64_t value) {
		// Stored before the handler runs, so the handler can change what reads back, as the 0x6810
		// case does when it drops bit 14.
		reg[offset] = static_cast<uint32_t>(value);
		reg_written(offset, static_cast<uint32_t>(value));
	};
}

bcmgb_model::bcmgb_model(uint32_t busdevfn) : bcmgb_model(0x1659, busdevfn) { lab_chip(); }

void bcmgb_model::lab_chip() {
	set_config32(0x68, 0x40010000);
	add_pcie(0);
	phy[5] = 0x45e1;	// the partner: 10/100 both duplexes, pause
	(void)add_pm(0);
	// The default address gives 0x484b0010 here and 0x18594001 in the next word. It is copied
	// once, so a later change to `mac` does not reach the driver.
	mem[0xc14] = 0x484b0000 | uint32_t{ mac[0] } << 8 | mac[1];
	mem[0xc18] = uint32_t{ mac[2] } << 24 | uint32_t{ mac[3] } << 16 | uint32_t{ mac[4] } << 8 | mac[5];
}

bcmgb_model::~bcmgb_model() {
	// The PCI function is not removed here; with the hook cleared, a later configuration write
	// cannot call into a destroyed model.
	fn->config_write = nullptr;
	fn->config_context = nullptr;
}

void bcmgb_model::set_config32(uint32_t offset, uint32_t value) { std::memcpy(&fn->config[offset], &value, 4); }

uint32_t bcmgb_model::config32(uint32_t offset) const {
	uint32_t value;
	std::memcpy(&value, &fn->config[offset], 4);
	return value;
}

void bcmgb_model::add_pcie(uint16_t link_control) {
	uint8_t body[0x12] = {};
	// The body starts after the capability's two header bytes, so index 0x0e is offset 0x10, where
	// PCI Express keeps link control.
	std::memcpy(&body[0x0e], &link_control, 2);
	(void)nimb::host_pci_add_capability(fn, 0x10, body, sizeof(body));
}

void bcmgb_model::add_pcix() {
	uint8_t body[6] = {};
	(void)nimb::host_pci_add_capability(fn, 0x07, body, sizeof(body));
}

uint8_t bcmgb_model::add_pm(uint16_t pmcsr) {
	uint8_t body[6] = {};
	std::memcpy(&body[2], &pmcsr, 2);
	uint8_t at = nimb::host_pci_add_capability(fn, 0x01, body, sizeof(body));
	// Offset 4 is the same register as body[2] above. It is opened to writes so that the driver
	// can change the power state.
	std::memset(&fn->writable[at + 4], 0xff, 2);
	return at;
}

void bcmgb_model::written(void* context, uint32_t offset, unsigned int, uint32_t) {
	static_cast<bcmgb_model*>(context)->written(offset);
}

void bcmgb_model::written(uint32_t offset) {
	switch (offset) {
	case 0x78:
		// The value is fetched now, not when 0x80 is read. A register that counts its reads, such
		// as 0x448, therefore counts offset writes, and the driver must write the offset again to
		// see a newer value.
		set_config32(0x80, reg_read(config32(0x78)));
		break;
	case 0x80: {
		uint32_t address = config32(0x78), value = config32(0x80);
		reg[address] = value;
		reg_written(address, value);
		if (address == 0x6838 && (value & 0x80000000) && eeprom_sticks)
			reg[0x6838] = value & ~0x40000000u;
		if (address == 0x6838 && (value & 0x80000000) && !eeprom_sticks) {
			// The first byte ends up highest and bytes past the end read 0xff: with the default
			// zeroed 0x400-byte image, offset 0x3fe gives 0x0000ffff.
			uint32_t at = value & 0xffff, word = 0;
			for (uint32_t i = 0; i < 4; i++)
				word = word << 8 | (at + i < eeprom.size() ? eeprom[at + i] : 0xff);
			reg[0x683c] = word;
			reg[0x6838] = (value & ~0x80000000u) | 0x40000000;
		}
		break;
	}
	case 0x7c:
		set_config32(0x84, mem[config32(0x7c)]);
		break;
	case 0x84:
		mem[config32(0x7c)] = config32(0x84);
		break;
	case 0x9c:
		config_mailbox.emplace_back(offset, config32(offset));
		// Ring indices are kept to nine bits, for rings of 512 entries.
		std_producer = config32(offset) & 0x1ff;
		break;
	case 0xa4:
		config_mailbox.emplace_back(offset, config32(offset));
		ret_consumer = config32(offset) & 0x1ff;
		break;
	default:
		break;
	}
}

// One pass is enough, as each wanted pair takes the earliest write that fits. A pair listed twice
// needs two writes, and an empty list is always met.
bool bcmgb_model::writes_have(const std::vector<std::pair<uint32_t, uint32_t>>& wanted) const {
	size_t at = 0;
	for (const auto& w : reg_writes) {
		if (at < wanted.size() && w == wanted[at])
			at++;
	}
	return at == wanted.size();
}

uint32_t bcmgb_model::reg_read(uint32_t address) {
	switch (address) {
	case 0x404:
		return (pcs_sync ? 1u : 0u) | (partner_configs ? 4u : 0u);
	case 0x448: {
		if (!partner_configs)
			return 0;
		uint32_t word = partner_ability;
		if (sent_ability) {
			word |= 0x40;
			// With a limit of 3, the third acknowledged read still returns the word and the fourth
			// returns 0.
			if (partner_silent_after && ++partner_acks >= partner_silent_after)
				partner_configs = false;
		}
		return word;
	}
	case 0x7508:
		return otp ? 1 : 0;
	// For otp 0x12345678 the two reads give 0x00001234 and 0x56780000.
	case 0x7514:
		// A read command answers the half 0x750C names.
		return reg[0x750c] == 0xa0 ? otp >> 16 : reg[0x750c] == 0x80 ? (otp & 0xffff) << 16 : 0;
	default:
		return reg[address];
	}
}

void bcmgb_model::reg_written(uint32_t address, uint32_t value) {
	if (tracing)
		reg_writes.emplace_back(address, value);
	switch (address) {
	case 0x444:
		// Only the step from an ability to 0 counts as a restart; further zeros change nothing
		// until an ability is sent again.
		if (value & 0x2000)
			sent_ability = true;
		else if (value == 0 && sent_ability) {
			sent_ability = false;
			autoneg_restarts++;
		}
		break;
	case 0x6810:
		if ((value & 0x4000) && !firmware_deaf) {
			reg[address] = value & ~0x4000u;
			firmware_pauses++;
		}
		break;
	case 0x6804:
		if (value & 1)
			core_reset();
		break;
	case 0x4400:
		if (manager_sticks)
			reg[address] = value & ~2u;
		break;
	case 0x44c:
		if (value & 0x20000000)
			mdio(value);
		break;
	case 0x5c28:
	case 0x5c78:
		dma_test(address == 0x5c28);
		break;
	case MBOX + 0x304:
		transmit();
		break;
	case MBOX + 0x26c:
		std_producer = value & 0x1ff;
		break;
	case MBOX + 0x284:
		ret_consumer = value & 0x1ff;
		break;
	default:
		break;
	}
}

void bcmgb_model::core_reset() {
	core_resets++;
	reg[0x468] &= ~2u;
	reg[0x45c] &= ~2u;
	std_consumer = std_producer = 0;
	ret_producer = ret_consumer = 0;
	tx_consumer = 0;
	// The driver has to store its word before the reset to get an answer; it then finds
	// 0xb49a89ab. NIC memory is otherwise kept.
	if (!boot_silent && mem[0xb50] == 0x4b657654)
		mem[0xb50] = ~0x4b657654u;
	// Cleared first, so that a silent boot does not leave the bit from an earlier reset standing.
	reg[0x5100] &= ~0x04000000u;
	if (!boot_silent)
		reg[0x5100] |= 0x04000000;
}

uint16_t bcmgb_model::phy_read(unsigned int reg_number) {
	switch (reg_number) {
	case 1:
		return static_cast<uint16_t>(0x7949 | (link ? 0x24 : 0));
	case 2:
		// The id is split unevenly over registers 2 and 3: 0x60008180 reads as 0x0020 and 0x6180.
		return static_cast<uint16_t>(phy_id >> 10);
	case 3:
		return static_cast<uint16_t>(((phy_id >> 16) & 0xfc00) | (phy_id & 0x3ff));
	case 0x18:
		// Writing 0x2007 selects shadow 2 for this read and stores nothing, since its low bits are
		// 7 and bit 15 is clear.
		return shadow[(phy[0x18] >> 12) & 7];
	case 0x16:
		return dsp_control & ~0x1000u;
	case 0x19:
		return link ? aux_status : 0;
	case 0x15:
		if (dsp_control == 0x802) {
			unsigned int channel = (dsp_address >> 13) & 3, i = pattern_index++ % 6;
			uint16_t word = pattern[channel][i];
			// Each mismatch spoils one read-back of channel 0 by flipping bit 0 of its first word,
			// so a driver that retries often enough gets a clean pass.
			if (channel == 0 && i == 0 && pattern_mismatches) {
				pattern_mismatches--;
				word ^= 1;
			}
			return word;
		}
		return dsp[dsp_address];
	default:
		return phy[reg_number];
	}
}

void bcmgb_model::phy_write(unsigned int reg_number, uint16_t value) {
	if (tracing)
		mdio_writes.emplace_back(reg_number, value);
	switch (reg_number) {
	case 0:
		if (value & 0x8000)
			phy_resets++;
		phy[0] = value & 0x7fff;
		break;
	case 0x17:
		dsp_address = value;
		break;
	case 0x16:
		dsp_control = value;
		// Each write of 0x16 rewinds the pattern, so the driver must write it before filling and
		// again before reading back.
		pattern_index = 0;
		break;
	case 0x15:
		if (dsp_control == 2)
			pattern[(dsp_address >> 13) & 3][pattern_index++ % 6] = value;
		else
			dsp[dsp_address] = value;
		break;
	case 0x18:
		phy[0x18] = value;
		// Shadow 7 is written with bit 15; without it bits 14-12 pick the
		// shadow a read shows.
		if ((value & 7) == 7 && (value & 0x8000))
			shadow[7] = value & 0x7ff8;
		else if ((value & 7) != 7)
			shadow[value & 7] = value & 0xfff8;
		break;
	default:
		phy[reg_number] = value;
		break;
	}
}

void bcmgb_model::mdio(uint32_t command) {
	// The command was already stored with bit 29 set, so the driver sees the interface busy until
	// it gives up.
	if (mdio_sticks)
		return;
	// For example 0x24387007 writes 0x7007 to register 0x18 of PHY 1 and reads back as 0x04387007.
	// Another PHY address reads as 0xffff, as on a bus where nobody answers.
	unsigned int address = (command >> 21) & 0x1f, reg_number = (command >> 16) & 0x1f;
	uint32_t data = 0xffff;
	if (address == phy_address) {
		if ((command & 0x0c000000) == 0x04000000) {
			phy_write(reg_number, static_cast<uint16_t>(command));
			data = command & 0xffff;
		} else {
			data = phy_read(reg_number);
		}
	}
	reg[0x44c] = (command & ~0x2000ffffu) | data;
	// Refreshes the window's data dword, so a driver polling 0x80 without writing 0x78 again sees
	// the busy bit drop.
	set_config32(0x80, reg[0x44c]);
}

bool bcmgb_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool bcmgb_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

void bcmgb_model::dma_test(bool to_device) {
	dma_tests++;
	// The descriptor is expected at this fixed place in NIC memory: host address high and low, NIC
	// address, then length in the low 16 bits.
	uint32_t d = 0x2000;
	uint64_t host = mem64(d);
	uint32_t nic = mem[d + 8], length = mem[d + 12] & 0xffff;
	std::vector<uint32_t> words(length / 4);
	if (to_device) {
		if (dma_read(host, words.data(), length)) {
			for (size_t i = 0; i < words.size(); i++)
				mem[nic + 4 * static_cast<uint32_t>(i)] = words[i];
		}
		reg[0x5cd8] = 0x2000;
	} else {
		for (size_t i = 0; i < words.size(); i++)
			words[i] = mem[nic + 4 * static_cast<uint32_t>(i)];
		if (dma_test_corrupt && !words.empty()) {
			dma_test_corrupt--;
			words[1] ^= 0xdead;
		}
		(void)dma_write(host, words.data(), length);
		reg[0x5d08] = 0x2000;
	}
}

bool bcmgb_model::rx_on() const {
	// Looked up with find because operator[] would insert a missing register and cannot be used in
	// a const method.
	auto it = reg.find(0x468);
	return it != reg.end() && (it->second & 2);
}

bool bcmgb_model::tx_on() const {
	auto it = reg.find(0x45c);
	return it != reg.end() && (it->second & 2);
}

void bcmgb_model::status_update(uint32_t set_bits) {
	uint64_t status = reg64(0x3c38);
	uint32_t words[5];
	if (!dma_read(status, words, sizeof(words)))
		return;
	// The other status bits are kept, since the driver may not have taken them yet. In word 4, a
	// return producer of 3 and a transmit consumer of 5 make 0x00050003.
	words[0] |= set_bits | 1;
	words[4] = (ret_producer & 0xffff) | (tx_consumer & 0xffff) << 16;
	(void)dma_write(status, words, sizeof(words));
}

void bcmgb_model::transmit() {
	if (!tx_on())
		return;
	uint32_t producer = reg[MBOX + 0x304] & 0x1ff;
	uint64_t ring = mem64(0x100);
	bool moved = false;
	while (tx_consumer != producer) {
		uint32_t d[4];
		// A failed read leaves tx_consumer on this descriptor, so the next call tries it again;
		// frames already sent are still reported below.
		if (!dma_read(ring + 16 * tx_consumer, d, sizeof(d)))
			break;
		uint64_t buffer = uint64_t{ d[0] } << 32 | d[1];
		std::vector<uint8_t> frame(d[2] >> 16);
		if (!frame.empty() && !dma_read(buffer, frame.data(), frame.size()))
			break;
		sent.push_back(frame);
		tx_consumer = (tx_consumer + 1) & 0x1ff;
		moved = true;
	}
	if (moved)
		status_update(0);
}

bool bcmgb_model::receive(const std::vector<uint8_t>& frame) {
	// The return ring counts as full with one entry left free, because equal indices mean empty.
	if (!rx_on() || std_consumer == std_producer || ((ret_producer + 1) & 0x1ff) == ret_consumer)
		return false;
	uint32_t d[8];
	if (!dma_read(reg64(0x2450) + 32 * std_consumer, d, sizeof(d)))
		return false;
	std_consumer = (std_consumer + 1) & 0x1ff;
	uint32_t length = static_cast<uint32_t>(frame.size()) + 4;
	// A frame too long uses up its descriptor without a return entry. The result is true because
	// the chip did take it: a 1533-byte frame needs 1537 and is dropped from a 1536-byte buffer.
	if (length > (d[2] & 0xffff)) {
		rx_dropped++;
		return true;
	}
	std::vector<uint8_t> with_fcs(frame);
	with_fcs.resize(length, 0);
	if (!dma_write(uint64_t{ d[0] } << 32 | d[1], with_fcs.data(), length))
		return true;
	// Only length and error change; the rest of the posted descriptor goes back as it was,
	// including the opaque word in d[7].
	d[2] = (d[2] & 0xffff0000) | length;
	d[5] = 0;
	(void)dma_write(mem64(0x200) + 32 * ret_producer, d, sizeof(d));
	ret_producer = (ret_producer + 1) & 0x1ff;
	status_update(0);
	return true;
}

// Skips the checks of receive, so it works with the engine off or the return ring full. With
// nothing posted, the entry is built from zeros.
void bcmgb_model::write_return(uint32_t length, uint32_t error, int64_t opaque) {
	uint32_t d[8] = {};
	if (std_consumer != std_producer) {
		(void)dma_read(reg64(0x2450) + 32 * std_consumer, d, sizeof(d));
		std_consumer = (std_consumer + 1) & 0x1ff;
	}
	d[2] = (d[2] & 0xffff0000) | (length & 0xffff);
	d[5] = error;
	if (opaque >= 0)
		d[7] = static_cast<uint32_t>(opaque);
	(void)dma_write(mem64(0x200) + 32 * ret_producer, d, sizeof(d));
	ret_producer = (ret_producer + 1) & 0x1ff;
	status_update(0);
}

// The model's own indices do not change, so the next status_update writes the real ones over
// these.
void bcmgb_model::set_status_indices(uint16_t rx_return_producer, uint16_t tx_consumer_index) {
	uint64_t status = reg64(0x3c38);
	uint32_t words[5];
	if (!dma_read(status, words, sizeof(words)))
		return;
	words[0] |= 1;
	words[4] = rx_return_producer | uint32_t{ tx_consumer_index } << 16;
	(void)dma_write(status, words, sizeof(words));
}

void bcmgb_model::set_link(bool up) {
	link = up;
	// With the receiver off no status is written, and the driver learns of the change only by
	// reading the PHY.
	if (rx_on())
		status_update(2);
}

} // namespace hw_test
