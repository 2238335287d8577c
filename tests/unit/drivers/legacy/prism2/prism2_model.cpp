/*
 * Plays an HFA384x wireless card behind a PCI memory window or a PLX bridge, and notes a driver's
 * breaches of its rules in violations. Accesses enter through the callbacks, which find the
 * register number and call reg_read or reg_write; a write to CMD runs the command at once. Buffers
 * and records share one map, reached by SELECT0, then OFFSET0, then DATA0. There is no clock:
 * reads of EV_STAT free used buffers, post waiting frames and advance the join. With on_air set,
 * the card scans, authenticates and associates through air_sent and hear; otherwise enabling it
 * makes the link status come from a script.
 */
#include "prism2_model.h"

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
// Goes into the upper byte of STATUS, so the driver reads 0x7f00.
constexpr uint16_t REFUSED = 0x7f;
// Frame buffer identifiers the card hands out.
constexpr uint16_t FID_FIRST = 0x0200, FID_END = 0xfc00;
// The radio side: frames of 802.11 itself.
constexpr size_t WLAN_HDR = 24;
constexpr uint16_t FC_TYPE_MASK = 0x000c, FC_TYPE_MGMT = 0x0000, FC_TYPE_DATA = 0x0008, FC_SUBTYPE = 0x00f0,
		   FC_TO_DS = 0x0100, FC_FROM_DS = 0x0200;
// Compared with the first byte of a frame, the low byte of its frame control. The type bits of a
// management frame are zero, so the byte is the subtype alone.
constexpr uint8_t ST_ASSOC_REQ = 0x00, ST_ASSOC_RESP = 0x10, ST_PROBE_REQ = 0x40, ST_PROBE_RESP = 0x50,
		  ST_BEACON = 0x80, ST_AUTH = 0xb0;
constexpr uint16_t CAP_ESS = 0x0001, CAP_PRIVACY = 0x0010;
const uint8_t BROADCAST[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
// 802.11b rates (1, 2, 5.5, 11 Mbit/s, all basic).
const uint8_t RATES[] = { 1, 4, 0x82, 0x84, 0x8b, 0x96 };
constexpr unsigned int LAST_CHANNEL = 14;
// Event status reads the firmware waits on one channel for an answer, or
// for a reply to its authentication or association request.
constexpr unsigned int DWELL = 3, REPLY_WAIT = 20;
// Receive buffers the card holds for frames from the air.
constexpr size_t RX_BUFFERS = 24;
constexpr uint16_t LINK_CONNECTED = 1, LINK_DISCONNECTED = 2;

// Yields 0 past the end, so a configuration record that was never written reads as 0 and fails the
// checks for 1 in start_join.
uint16_t le16(const std::vector<uint8_t>& b, size_t at) {
	return at + 1 < b.size() ? static_cast<uint16_t>(b[at] | b[at + 1] << 8) : 0;
}

// Low byte first. Both bytes must already exist in the vector, as it is not grown here.
void set16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
	b[at] = static_cast<uint8_t>(v);
	b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Records and frame buffers live in the same map. New buffer identifiers stay below FID_END, the
// same number, so the two cannot collide.
bool is_record(uint16_t id) { return id >= 0xfc00; }

} // namespace

// The vendor and device arguments matter only for the PLX bus; the PCI card has fixed identifiers.
prism2_model::prism2_model(bus kind_, uint16_t vendor, uint16_t device) : kind(kind_) {
	handler = { read_cb, write_cb, this };
	if (kind == bus::pci) {
		fn = nimb::host_pci_add(BUSDEVFN, 0x1260, 0x3873, 0x028000, 0);
		nimb::host_pci_set_bar(fn, 0, MEM_BAR, 0x1000);
		// Sized before its address is handed out. A later resize could move the storage and leave
		// the mapping pointing at the old place.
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

// The handlers carry a pointer to this object, so they must be unmapped before it goes. The
// attribute handler was mapped only on the PLX bus.
prism2_model::~prism2_model() {
	nimb::host_io_unmap(&handler);
	if (kind == bus::plx)
		nimb::host_io_unmap(&attr_handler);
}

// Attribute memory carries data on even addresses only: byte 3 of the CIS lands at offset 6. Bytes
// that do not fit are dropped.
void prism2_model::load_cis(const bytes& cis) {
	for (size_t i = 0; i < cis.size() && 2 * i < attr.size(); i++)
		attr[2 * i] = cis[i];
}

void prism2_model::fill_attribute(uint8_t code) { std::fill(attr.begin(), attr.end(), code); }

// Hands out 0x0200, 0x0240 and so on; after 0xfbc0 the next step reaches 0xfc00 and starts over,
// which gives 1000 identifiers. One that is still in use is skipped. An odd size is rounded up, 61
// to 62, because DATA0 moves two bytes and the last one would otherwise be out of reach.
uint16_t prism2_model::new_buffer(size_t size) {
	// Identifiers stay below the records and are not reused while their
	// buffer lives.
	auto advance = [this] {
		next_fid = static_cast<uint16_t>(next_fid + 0x40);
		if (next_fid >= FID_END)
			next_fid = FID_FIRST;
	};
	while (memory.count(next_fid))
		advance();
	uint16_t fid = next_fid;
	advance();
	// Card memory is words.
	memory[fid] = bytes(size + (size & 1), 0);
	return fid;
}

// Zero means no buffer, and records are kept, so callers can pass a register's content as it is.
void prism2_model::free_buffer(uint16_t fid) {
	if (fid && !is_record(fid))
		memory.erase(fid);
}

// A negative length stores the body's true size. Any other value goes into the descriptor as given
// while the buffer keeps its real size, so a test can make a 100-byte body claim 2000 bytes.
void prism2_model::queue_rx(uint16_t frame_control, const uint8_t* a1, const uint8_t* a2, const uint8_t* a3,
	const uint8_t* body, size_t body_len, int length) {
	uint16_t fid = new_buffer(DESC + body_len);
	bytes& b = memory[fid];
	set16(b, FRAME_CONTROL, frame_control);
	std::memcpy(&b[ADDR1], a1, 6);
	std::memcpy(&b[ADDR2], a2, 6);
	std::memcpy(&b[ADDR3], a3, 6);
	set16(b, DATA_LEN, static_cast<uint16_t>(length < 0 ? body_len : static_cast<size_t>(length)));
	std::copy_n(body, body_len, b.begin() + DESC);
	rx_queue.push_back(fid);
	// There is a single RX_FID register, so with a receive event pending the frame waits in the
	// queue until a later EV_STAT read.
	if (!(ev & EV_RX))
		post_rx();
}

void prism2_model::receive(const uint8_t* dest, const uint8_t* src, const bytes& body, int length,
	uint16_t frame_control) {
	// Address 2 is the network and address 3 the original sender, the order used by frames coming
	// from the distribution system.
	queue_rx(frame_control, dest, bssid, src, body.data(), body.size(), length);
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
	// Room for the length, the type and one status word even when info_length claims less: 0 still
	// gives 6 bytes.
	uint16_t fid = new_buffer(2 + 2 * size_t{ info_length < 2 ? 2u : info_length });
	bytes& b = memory[fid];
	set16(b, 0, info_length);
	set16(b, 2, info_type);
	set16(b, 4, link_script.front());
	link_script.pop_front();
	regs[INFO_FID / 2] = fid;
	ev |= EV_INFO;
}

// Clears event bits only. The buffers behind them are freed at the next EV_STAT read.
void prism2_model::acknowledge(uint16_t bits) { ev = static_cast<uint16_t>(ev & ~bits); }

// Checks the descriptor the driver built and records the frame. Except for an unknown buffer, a
// breach is noted and the frame still goes out, so a test can look at both.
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
	// Cut to what the buffer holds so that the copy stays inside it: in a 160-byte buffer a length
	// of 200 becomes 100.
	if (DESC + len > b.size()) {
		violations.push_back("data length beyond the buffer");
		len = b.size() - DESC;
	}
	f.body.assign(b.begin() + DESC, b.begin() + static_cast<long>(DESC + len));
	if (on_air && joined()) {
		// An 802.11 data frame: frame control, duration, addresses 1-3,
		// sequence control, the body.
		bytes air(WLAN_HDR + f.body.size(), 0);
		set16(air, 0, f.frame_control);
		std::memcpy(&air[4], f.addr1, 6);
		std::memcpy(&air[10], f.addr2, 6);
		std::memcpy(&air[16], f.addr3, 6);
		// The sequence number fills the upper twelve bits and the fragment number below stays 0,
		// so the first frame carries 0x0010.
		set16(air, 22, static_cast<uint16_t>(++tx_seq << 4));
		std::copy(f.body.begin(), f.body.end(), air.begin() + WLAN_HDR);
		air_sent.push_back(std::move(air));
	}
	sent.push_back(std::move(f));
	// On an error the buffer survives with the status in its first word, for the driver to read
	// through TX_COMPL_FID. The next allocate command frees it. On success it is gone at once, and
	// sending it again without a new allocation is a violation.
	if (tx_error_status) {
		set16(b, 0, tx_error_status);
		regs[TX_COMPL_FID / 2] = fid;
		exception_fid = fid;
		ev |= EV_TXEXC;
	} else {
		memory.erase(it);
		ev |= EV_TX;
	}
}

// False means that the receive queue is full and the frame was not taken. A frame that is ignored,
// because it is too short or meant for others, still returns true.
bool prism2_model::hear(const bytes& frame) {
	if (frame.size() < WLAN_HDR)
		return true;
	uint16_t fc = le16(frame, 0);
	if ((fc & FC_TYPE_MASK) == FC_TYPE_MGMT) {
		hear_management(frame);
		return true;
	}
	const uint8_t* a1 = &frame[4];
	const uint8_t* a2 = &frame[10];
	// Passes only data frames from the joined network, sent to this station or to a group address,
	// which has the lowest bit of its first byte set.
	if (!joined() || (fc & FC_TYPE_MASK) != FC_TYPE_DATA || (fc & (FC_TO_DS | FC_FROM_DS)) != FC_FROM_DS ||
		std::memcmp(a2, bssid, 6) || (std::memcmp(a1, mac, 6) && !(a1[0] & 1)))
		return true;
	if (rx_queue.size() >= RX_BUFFERS)
		return false;
	queue_rx(fc, a1, a2, &frame[16], &frame[WLAN_HDR], frame.size() - WLAN_HDR, -1);
	return true;
}

void prism2_model::send_management(uint8_t subtype, const uint8_t* to, const bytes& body) {
	bytes f(WLAN_HDR, 0);
	f[0] = subtype;
	std::memcpy(&f[4], to, 6);
	std::memcpy(&f[10], mac, 6);
	// A probe request goes to any network, so its third address is the broadcast one; the other
	// requests name the chosen network.
	std::memcpy(&f[16], subtype == ST_PROBE_REQ ? BROADCAST : bssid, 6);
	set16(f, 22, static_cast<uint16_t>(++tx_seq << 4));
	f.insert(f.end(), body.begin(), body.end());
	air_sent.push_back(std::move(f));
}

// A wrong record is noted, but the join goes on. The channel starts at 0 because next_channel
// counts up before it sends, which makes 1 the first one scanned.
void prism2_model::start_join() {
	// The records the join acts on.
	if (le16(config[0xfc00], 0) != 1)
		violations.push_back("port type is not 1 (infrastructure)");
	if (le16(config[0xfc2a], 0) != 1)
		violations.push_back("authentication type is not 1 (open system)");
	join = join_state::scanning;
	channel = 0;
	next_channel();
}

// Serves both the normal scan and the retry: a refused or unanswered request also lands here and
// resumes scanning one channel on. After channel 14 the driver is told once that there is no link,
// and the scan begins again at 1.
void prism2_model::next_channel() {
	if (channel == LAST_CHANNEL) {
		// A whole scan without a network to join.
		link_script.push_back(LINK_DISCONNECTED);
		if (!(ev & EV_INFO))
			post_info();
		channel = 0;
	}
	channel++;
	join = join_state::scanning;
	join_steps = 0;
	// A probe request for the desired network (empty: any).
	const bytes& want = config[0xfc02];
	// The record is a count word followed by the name. The count is capped at 32, and one that
	// runs past the record's end is treated as 0, asking for any network.
	size_t name_len = std::min<size_t>(le16(want, 0), 32);
	if (name_len + 2 > want.size())
		name_len = 0;
	bytes body = { 0, static_cast<uint8_t>(name_len) };
	body.insert(body.end(), want.begin() + 2, want.begin() + static_cast<long>(2 + name_len));
	body.insert(body.end(), std::begin(RATES), std::end(RATES));
	send_management(ST_PROBE_REQ, BROADCAST, body);
}

void prism2_model::join_step() {
	// Runs first, because it may call hear, which can change the join state and reset join_steps.
	// An answer arriving in this very step is therefore seen before the time limits are checked.
	// With nothing on the air, a full scan takes 14 times 3 steps.
	if (air_exchange)
		air_exchange();
	join_steps++;
	if (join == join_state::scanning && join_steps >= DWELL)
		next_channel();
	else if ((join == join_state::authenticating || join == join_state::associating) && join_steps >= REPLY_WAIT)
		next_channel();
}

void prism2_model::hear_management(const bytes& frame) {
	uint8_t subtype = frame[0] & FC_SUBTYPE;
	const uint8_t* body = &frame[WLAN_HDR];
	size_t len = frame.size() - WLAN_HDR;
	bool for_us = !std::memcmp(&frame[4], mac, 6);
	bool from_network = !std::memcmp(&frame[10], bssid, 6);
	// The fixed part is 12 bytes: timestamp, interval, and the capability at offset 10. No
	// destination check is made here, since beacons go to everyone.
	if (join == join_state::scanning && (subtype == ST_BEACON || subtype == ST_PROBE_RESP) && len >= 12) {
		uint16_t cap = static_cast<uint16_t>(body[10] | body[11] << 8);
		// The elements: the name, and the channel the network is on.
		const uint8_t* name = nullptr;
		int on_channel = -1;
		// Each element is an identifier, a length and that many bytes. The tests run left to
		// right, so the length byte is read only when it lies inside the frame, and a truncated
		// last element ends the walk.
		for (size_t at = 12; at + 2 <= len && at + 2 + body[at + 1] <= len; at += 2 + body[at + 1]) {
			if (body[at] == 0 && !name)
				name = &body[at];
			if (body[at] == 3 && body[at + 1] == 1)
				on_channel = body[at + 2];
		}
		const bytes& want = config[0xfc02];
		size_t want_len = std::min<size_t>(le16(want, 0), 32);
		bool name_ok = want_len == 0 ||
			       (name && name[1] == want_len && want.size() >= 2 + want_len &&
				       !std::memcmp(name + 2, &want[2], want_len));
		// Skips networks that are not access points, want encryption, hide their name or have
		// another one, or announce a different channel than the one being scanned. A frame without
		// a channel element is accepted.
		if (!(cap & CAP_ESS) || (cap & CAP_PRIVACY) || !name || !name_ok ||
			(on_channel >= 0 && static_cast<unsigned int>(on_channel) != channel))
			return;
		// Replaces the model's bssid, which from now on decides whose replies count, what transmit
		// expects as address 1 and which data frames hear lets through.
		std::memcpy(bssid, &frame[10], 6);
		network_name.assign(name + 2, name + 2 + name[1]);
		join = join_state::authenticating;
		join_steps = 0;
		// Open system, transaction 1.
		send_management(ST_AUTH, bssid, { 0, 0, 1, 0, 0, 0 });
		return;
	}
	if (!for_us || !from_network)
		return;
	if (join == join_state::authenticating && subtype == ST_AUTH && len >= 6) {
		uint16_t algorithm = static_cast<uint16_t>(body[0] | body[1] << 8);
		uint16_t transaction = static_cast<uint16_t>(body[2] | body[3] << 8);
		uint16_t status = static_cast<uint16_t>(body[4] | body[5] << 8);
		// Transaction 2 is the network's answer to our 1; anything else is ignored and the wait
		// goes on.
		if (algorithm != 0 || transaction != 2)
			return;
		if (status != 0) {
			next_channel();
			return;
		}
		join = join_state::associating;
		join_steps = 0;
		// Capability (ESS), listen interval 10, the name, the rates.
		bytes req = { static_cast<uint8_t>(CAP_ESS), 0, 10, 0, 0, static_cast<uint8_t>(network_name.size()) };
		req.insert(req.end(), network_name.begin(), network_name.end());
		req.insert(req.end(), std::begin(RATES), std::end(RATES));
		send_management(ST_ASSOC_REQ, bssid, req);
		return;
	}
	if (join == join_state::associating && subtype == ST_ASSOC_RESP && len >= 6) {
		uint16_t status = static_cast<uint16_t>(body[2] | body[3] << 8);
		if (status != 0) {
			next_channel();
			return;
		}
		join = join_state::joined;
		// Stored before the link event is posted, so a driver that reads the record on hearing of
		// the connection finds the network's address.
		config[0xfd42] = bytes(bssid, bssid + 6);
		link_script.push_back(LINK_CONNECTED);
		// If another information frame is still pending, the status stays in the script and
		// follows once that one has been taken.
		if (!(ev & EV_INFO))
			post_info();
	}
}

void prism2_model::run_command(uint16_t code) {
	uint16_t param0 = regs[PARAM0 / 2];
	if (regs[PARAM1 / 2] || regs[PARAM2 / 2])
		violations.push_back("command with non-zero parameters 1 or 2");
	commands.push_back({ code, param0 });
	// The command is recorded but neither STATUS nor EV_CMD changes, so the driver has to give up
	// by itself.
	if (cmd_never_done)
		return;
	uint16_t result = 0;
	switch (code) {
	// Forgets the configuration except the card's own address, so the driver must write its
	// records again before enabling.
	case 0x0000:
		enabled = false;
		join = join_state::idle;
		config.clear();
		config[0xfc01] = bytes(mac, mac + 6);
		break;
	case 0x0001:
		enabled = true;
		// On the air the link comes up later, through the steps of the join. Otherwise the
		// network's address is known at once and the next scripted status is posted.
		if (on_air) {
			start_join();
			break;
		}
		config[0xfd42] = bytes(bssid, bssid + 6);
		post_info();
		break;
	case 0x000a:
		// The buffer of the last failed transmit is kept until the driver asks for a new one.
		free_buffer(exception_fid);
		exception_fid = 0;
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
		// The length word counts 16-bit words, including the identifier but not itself: a 6-byte
		// address gives 4, and a record of 10 bytes. For the card's own address the test chooses
		// the count, and the copy below is cut to the room that leaves.
		uint16_t words = param0 == 0xfc01 ? own_mac_length : static_cast<uint16_t>(it->second.size() / 2 + 1);
		bytes rec(4 + 2 * size_t{ words > 0 ? words - 1u : 0u }, 0);
		set16(rec, 0, words);
		set16(rec, 2, param0);
		std::copy_n(it->second.begin(), std::min(it->second.size(), rec.size() - 4), rec.begin() + 4);
		// Grown with zeros, so a driver that trusts a false length and reads on still gets data
		// instead of a violation.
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
		// Compares the header's claim with how far the driver really wrote. A length word of 4
		// means 6 bytes of data, so the writes must end at offset 10.
		if (written_end[param0] != 4 + data)
			violations.push_back("record length does not match the data written");
		bytes value(rec.begin() + 4, rec.begin() + static_cast<long>(4 + std::min(data, rec.size() - 4)));
		config[param0] = value;
		records.emplace_back(param0, value);
		// Forgotten after each store, so the next write of this record is measured afresh.
		written_end.erase(param0);
		break;
	}
	default:
		violations.push_back("unknown command");
		result = REFUSED;
	}
	// Status and response are set before the event bit. A refused command ends with EV_CMD as
	// well, and only the status tells it from a success.
	regs[STATUS / 2] = static_cast<uint16_t>(result << 8);
	regs[RESP0 / 2] = param0;
	ev |= EV_CMD;
}

uint16_t prism2_model::reg_read(uint16_t r) {
	switch (r) {
	case CMD:
		return cmd_stuck_busy ? CMD_BUSY : 0;
	case EV_STAT:
		// The buffers are released and the join is advanced before ev is returned, so this same
		// read already shows what they posted.
		ev_stat_reads++;
		// The next frame of a kind comes once the driver has taken the
		// last one's buffer.
		if (!(ev & EV_INFO) && info_taken) {
			info_taken = false;
			free_buffer(regs[INFO_FID / 2]);
			regs[INFO_FID / 2] = 0;
			if (enabled)
				post_info();
		}
		// Needs both steps from the driver: the event acknowledged and the buffer selected. The
		// register is cleared so that the old identifier no longer counts as a received frame.
		if (!(ev & EV_RX) && rx_taken) {
			rx_taken = false;
			free_buffer(regs[RX_FID / 2]);
			regs[RX_FID / 2] = 0;
			post_rx();
		}
		if (on_air && enabled && join != join_state::joined && join != join_state::idle)
			join_step();
		return ev;
	case OFFSET0:
		// A setting of 5000 or more means busy for good; smaller values count down one per read
		// after each write of OFFSET0.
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
		// Moves on by itself, so consecutive reads walk through the buffer without a new OFFSET0.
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
		// A record comes into being zeroed when first selected, so the driver can write one it
		// never read.
		if (is_record(value) && !memory.count(value))
			memory[value] = bytes(RECORD_SPACE, 0);
		// An idle register holds 0, hence the test for a non-zero value before comparing.
		if (value && value == regs[INFO_FID / 2])
			info_taken = true;
		if (value && value == regs[RX_FID / 2])
			rx_taken = true;
		return;
	case OFFSET0: {
		bap_offset = value;
		auto it = memory.find(bap_id);
		// Judged against the buffer selected at this moment, so SELECT0 must be written first. The
		// offset must be even and inside the buffer, or OFFSET0 reads back with the error bit.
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
	// On PCI the registers are spread to twice their number, EV_STAT 0x30 at offset 0x60. An odd
	// offset would round down to a neighbour's number, so it is refused below.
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
	// Just the option register takes writes. Its value is kept in cor and not in attr, so reading
	// attribute memory does not show it.
	if (width != 1 || offset != 0x3e0) {
		m->violations.push_back("attribute memory write other than the option register");
		return;
	}
	m->cor = static_cast<uint8_t>(value);
	m->cor_writes++;
}

} // namespace hw_test
