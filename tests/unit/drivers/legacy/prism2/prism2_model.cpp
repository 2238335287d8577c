#include "drivers/legacy/prism2/prism2_model.h"

#include <cstring>

#include "drivers/bus/pci.h"

namespace hw_test {

namespace {

// The HFA384x registers (numbered as the card numbers them).
constexpr uint16_t CMD = 0x00, PARAM0 = 0x02, PARAM1 = 0x04, PARAM2 = 0x06, STATUS = 0x08, RESP0 = 0x0a,
		   INFO_FID = 0x10, SELECT0 = 0x18, OFFSET0 = 0x1c, RX_FID = 0x20, ALLOC_FID = 0x22,
		   TX_COMPL_FID = 0x24, EV_STAT = 0x30, INT_EN = 0x32, EV_ACK = 0x34, DATA0 = 0x36;
constexpr uint16_t CMD_BUSY = 0x8000, OFFSET_BUSY = 0x8000, OFFSET_ERR = 0x4000;
constexpr uint16_t EV_RX = 0x01, EV_TX = 0x02, EV_TXEXC = 0x04, EV_ALLOC = 0x08, EV_CMD = 0x10, EV_INFO = 0x80;
// Frame buffers: a 60-byte descriptor, then the body.
constexpr size_t DESC = 60, TX_CONTROL = 0x0c, FRAME_CONTROL = 0x0e, ADDR1 = 0x12, ADDR2 = 0x18, ADDR3 = 0x1e,
		 DATA_LEN = 0x2c;
// Card memory a buffer or record may span, and the result code of a
// command the card refuses.
constexpr size_t CARD_BUFFER_MAX = 0x1000, RECORD_SPACE = 256;
constexpr uint16_t REFUSED = 0x7f;

uint16_t le16(const std::vector<uint8_t>& b, size_t at) {
	return at + 1 < b.size() ? static_cast<uint16_t>(b[at] | b[at + 1] << 8) : 0;
}

void set16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
	b[at] = static_cast<uint8_t>(v);
	b[at + 1] = static_cast<uint8_t>(v >> 8);
}

bool is_record(uint16_t id) { return id >= 0xfc00; }

} // namespace

prism2_model::prism2_model(bus kind_, uint16_t vendor, uint16_t device) : kind(kind_) {
	handler = { read_cb, write_cb, this };
	if (kind == bus::pci) {
		fn = nimb::host_pci_add(BUSDEVFN, 0x1260, 0x3873, 0x028000, 0);
		nimb::host_pci_set_bar(fn, 0, MEM_BAR, 0x1000);
		window.assign(256, 0);
		nimb::host_io_map_memory(window.data(), window.size(), &handler);
		nimb::host_pci_map_memory(MEM_BAR, window.data(), window.size());
	} else {
		fn = nimb::host_pci_add(BUSDEVFN, vendor, device, 0x028000, 0);
		nimb::host_pci_set_bar(fn, 1, PLX_LCR | nimb::PCI_BASE_ADDRESS_SPACE_IO, 0x80);
		nimb::host_pci_set_bar(fn, 2, ATTR_BAR, ATTR_SIZE);
		nimb::host_pci_set_bar(fn, 3, CARD_IO | nimb::PCI_BASE_ADDRESS_SPACE_IO, 0x40);
		nimb::host_io_map_ports(CARD_IO, 0x40, &handler);
		attr.assign(ATTR_SIZE, 0xff);
		attr_handler = { attr_read_cb, attr_write_cb, this };
		nimb::host_io_map_memory(attr.data(), attr.size(), &attr_handler);
		nimb::host_pci_map_memory(ATTR_BAR, attr.data(), attr.size());
	}
}

prism2_model::~prism2_model() {
	nimb::host_io_unmap(&handler);
	if (kind == bus::plx)
		nimb::host_io_unmap(&attr_handler);
}

void prism2_model::load_cis(const bytes& cis) {
	for (size_t i = 0; i < cis.size() && 2 * i < attr.size(); i++)
		attr[2 * i] = cis[i];
}

void prism2_model::fill_attribute(uint8_t code) { std::fill(attr.begin(), attr.end(), code); }

uint16_t prism2_model::new_buffer(size_t size) {
	uint16_t fid = next_fid;
	next_fid = static_cast<uint16_t>(next_fid + 0x40);
	// Card memory is words.
	memory[fid] = bytes(size + (size & 1), 0);
	return fid;
}

void prism2_model::receive(const uint8_t* dest, const uint8_t* src, const bytes& body, int length,
	uint16_t frame_control) {
	uint16_t fid = new_buffer(DESC + body.size());
	bytes& b = memory[fid];
	set16(b, FRAME_CONTROL, frame_control);
	std::memcpy(&b[ADDR1], dest, 6);
	std::memcpy(&b[ADDR2], bssid, 6);
	std::memcpy(&b[ADDR3], src, 6);
	set16(b, DATA_LEN, static_cast<uint16_t>(length < 0 ? body.size() : static_cast<size_t>(length)));
	std::copy(body.begin(), body.end(), b.begin() + DESC);
	rx_queue.push_back(fid);
	if (!(ev & EV_RX))
		post_rx();
}

void prism2_model::post_rx() {
	if (rx_queue.empty())
		return;
	regs[RX_FID / 2] = rx_queue.front();
	rx_queue.pop_front();
	ev |= EV_RX;
}

void prism2_model::post_info() {
	if (link_script.empty())
		return;
	uint16_t fid = new_buffer(2 + 2 * size_t{ info_length < 2 ? 2u : info_length });
	bytes& b = memory[fid];
	set16(b, 0, info_length);
	set16(b, 2, info_type);
	set16(b, 4, link_script.front());
	link_script.pop_front();
	regs[INFO_FID / 2] = fid;
	ev |= EV_INFO;
}

void prism2_model::acknowledge(uint16_t bits) { ev = static_cast<uint16_t>(ev & ~bits); }

void prism2_model::transmit(uint16_t fid) {
	auto it = memory.find(fid);
	if (it == memory.end()) {
		violations.push_back("transmit of an unknown buffer");
		return;
	}
	bytes& b = it->second;
	tx_frame f{};
	f.tx_control = le16(b, TX_CONTROL);
	f.frame_control = le16(b, FRAME_CONTROL);
	std::memcpy(f.addr1, &b[ADDR1], 6);
	std::memcpy(f.addr2, &b[ADDR2], 6);
	std::memcpy(f.addr3, &b[ADDR3], 6);
	size_t len = le16(b, DATA_LEN);
	if (f.tx_control != 0x000e)
		violations.push_back("transmit control is not 0x000e");
	if (f.frame_control != 0x0108)
		violations.push_back("frame control is not a data frame to the distribution system");
	if (std::memcmp(f.addr1, bssid, 6) || std::memcmp(f.addr2, mac, 6))
		violations.push_back("address 1 or 2 is not the BSSID or the station");
	if (DESC + len > b.size()) {
		violations.push_back("data length beyond the buffer");
		len = b.size() - DESC;
	}
	f.body.assign(b.begin() + DESC, b.begin() + static_cast<long>(DESC + len));
	sent.push_back(f);
	if (tx_error_status) {
		set16(b, 0, tx_error_status);
		regs[TX_COMPL_FID / 2] = fid;
		ev |= EV_TXEXC;
	} else {
		ev |= EV_TX;
	}
}

void prism2_model::run_command(uint16_t code) {
	uint16_t param0 = regs[PARAM0 / 2];
	if (regs[PARAM1 / 2] || regs[PARAM2 / 2])
		violations.push_back("command with non-zero parameters 1 or 2");
	commands.push_back({ code, param0 });
	if (cmd_never_done)
		return;
	uint16_t result = 0;
	switch (code) {
	case 0x0000:
		enabled = false;
		config.clear();
		config[0xfc01] = bytes(mac, mac + 6);
		break;
	case 0x0001:
		enabled = true;
		config[0xfd42] = bytes(bssid, bssid + 6);
		post_info();
		break;
	case 0x000a:
		if (param0 > CARD_BUFFER_MAX) {
			violations.push_back("allocation beyond card memory");
			result = REFUSED;
			break;
		}
		regs[ALLOC_FID / 2] = new_buffer(param0);
		ev |= EV_ALLOC;
		break;
	case 0x000b:
		transmit(param0);
		break;
	case 0x0021: {
		auto it = config.find(param0);
		if (it == config.end()) {
			result = REFUSED;
			break;
		}
		uint16_t words = param0 == 0xfc01 ? own_mac_length : static_cast<uint16_t>(it->second.size() / 2 + 1);
		bytes rec(4 + 2 * size_t{ words > 0 ? words - 1u : 0u }, 0);
		set16(rec, 0, words);
		set16(rec, 2, param0);
		std::copy_n(it->second.begin(), std::min(it->second.size(), rec.size() - 4), rec.begin() + 4);
		rec.resize(std::max(rec.size(), RECORD_SPACE));
		memory[param0] = rec;
		break;
	}
	case 0x0121: {
		bytes& rec = memory[param0];
		size_t words = le16(rec, 0);
		if (le16(rec, 2) != param0)
			violations.push_back("record header names another record");
		size_t data = words ? 2 * (words - 1) : 0;
		if (written_end[param0] != 4 + data)
			violations.push_back("record length does not match the data written");
		bytes value(rec.begin() + 4, rec.begin() + static_cast<long>(4 + std::min(data, rec.size() - 4)));
		config[param0] = value;
		records.emplace_back(param0, value);
		written_end.erase(param0);
		break;
	}
	default:
		violations.push_back("unknown command");
		result = REFUSED;
	}
	regs[STATUS / 2] = static_cast<uint16_t>(result << 8);
	regs[RESP0 / 2] = param0;
	ev |= EV_CMD;
}

uint16_t prism2_model::reg_read(uint16_t r) {
	switch (r) {
	case CMD:
		return cmd_stuck_busy ? CMD_BUSY : 0;
	case EV_STAT:
		ev_stat_reads++;
		// The next frame of a kind comes once the driver has taken the
		// last one's buffer.
		if (!(ev & EV_INFO) && enabled && info_taken) {
			info_taken = false;
			post_info();
		}
		if (!(ev & EV_RX) && rx_taken) {
			rx_taken = false;
			post_rx();
		}
		return ev;
	case OFFSET0:
		if (bap_busy_reads >= 5000)
			return static_cast<uint16_t>(bap_offset | OFFSET_BUSY);
		if (bap_busy_left) {
			bap_busy_left--;
			return static_cast<uint16_t>(bap_offset | OFFSET_BUSY);
		}
		return static_cast<uint16_t>(bap_offset | (bap_valid ? 0 : OFFSET_ERR));
	case DATA0: {
		auto it = memory.find(bap_id);
		if (!bap_valid || it == memory.end() || bap_offset + 2u > it->second.size()) {
			violations.push_back("data read outside a buffer");
			return 0;
		}
		uint16_t v = le16(it->second, bap_offset);
		bap_offset = static_cast<uint16_t>(bap_offset + 2);
		return v;
	}
	default:
		return r / 2 < 0x20 ? regs[r / 2] : 0;
	}
}

void prism2_model::reg_write(uint16_t r, uint16_t value) {
	switch (r) {
	case CMD:
		if (!cmd_stuck_busy)
			run_command(value);
		return;
	case INT_EN:
		int_enable = value;
		return;
	case EV_ACK:
		acknowledge(value);
		return;
	case SELECT0:
		regs[r / 2] = value;
		bap_id = value;
		if (is_record(value) && !memory.count(value))
			memory[value] = bytes(RECORD_SPACE, 0);
		if (value == regs[INFO_FID / 2])
			info_taken = true;
		if (value == regs[RX_FID / 2])
			rx_taken = true;
		return;
	case OFFSET0: {
		bap_offset = value;
		auto it = memory.find(bap_id);
		bap_valid = it != memory.end() && value < it->second.size() && !(value & 1);
		bap_busy_left = bap_busy_reads;
		return;
	}
	case DATA0: {
		auto it = memory.find(bap_id);
		if (!bap_valid || it == memory.end() || bap_offset + 2u > it->second.size()) {
			violations.push_back("data write outside a buffer");
			return;
		}
		set16(it->second, bap_offset, value);
		bap_offset = static_cast<uint16_t>(bap_offset + 2);
		if (is_record(bap_id))
			written_end[bap_id] = std::max<size_t>(written_end[bap_id], bap_offset);
		return;
	}
	case PARAM0:
	case PARAM1:
	case PARAM2:
		regs[r / 2] = value;
		return;
	default:
		violations.push_back("write to a register the card does not take");
	}
}

uint64_t prism2_model::read_cb(void* context, uint64_t offset, unsigned int width) {
	auto* m = static_cast<prism2_model*>(context);
	uint16_t r = static_cast<uint16_t>(m->kind == bus::pci ? offset / 2 : offset);
	if (width != 2 || (m->kind == bus::pci && (offset & 1))) {
		m->violations.push_back("register read of the wrong width");
		return 0xffff;
	}
	uint16_t v = m->reg_read(r);
	m->trace.push_back({ static_cast<uint32_t>(offset), false, v });
	return v;
}

void prism2_model::write_cb(void* context, uint64_t offset, unsigned int width, uint64_t value) {
	auto* m = static_cast<prism2_model*>(context);
	uint16_t r = static_cast<uint16_t>(m->kind == bus::pci ? offset / 2 : offset);
	if (width != 2 || (m->kind == bus::pci && (offset & 1))) {
		m->violations.push_back("register write of the wrong width");
		return;
	}
	m->trace.push_back({ static_cast<uint32_t>(offset), true, static_cast<uint16_t>(value) });
	m->reg_write(r, static_cast<uint16_t>(value));
}

uint64_t prism2_model::attr_read_cb(void* context, uint64_t offset, unsigned int width) {
	auto* m = static_cast<prism2_model*>(context);
	if (width != 1)
		m->violations.push_back("attribute memory read wider than a byte");
	m->attr_reads++;
	return m->attr[offset];
}

void prism2_model::attr_write_cb(void* context, uint64_t offset, unsigned int width, uint64_t value) {
	auto* m = static_cast<prism2_model*>(context);
	if (width != 1 || offset != 0x3e0) {
		m->violations.push_back("attribute memory write other than the option register");
		return;
	}
	m->cor = static_cast<uint8_t>(value);
	m->cor_writes++;
}

} // namespace hw_test
