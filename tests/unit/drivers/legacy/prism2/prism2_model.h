// A register-level Prism2 card: the HFA384x register set, its commands,
// the buffer access path into card memory, configuration records and
// information frames, with the card's firmware played by the model (it
// "joins" when enabled and reports link status frames from a script, keeps
// the frames the driver transmits and hands it frames from the air).  Two
// buses: the PCI build's memory window (register r at byte 2 x r) and the
// PLX9052 build (register r at I/O base + r, the PCMCIA card's attribute
// memory with its card information structure behind the bridge).
//
// Checked on every command: parameters 1 and 2 are zero; a written
// record's header holds its identifier
// and a length that matches the data written; an allocation asks for a
// size the card can give; a transmitted buffer's descriptor carries the
// transmit control, the data frame control, the BSSID, the station address
// and a data length inside the buffer.  Not checked: the order of the
// configuration records against each other (the bench compares the list),
// the delays between accesses (the watchdog bounds the waits), and the
// descriptor fields the card ignores.  A read access to a record the card
// lacks, and an unknown command, are refused with result code 0x7f (the
// card's codes are not modelled).
//
// Buffers: the firmware frees a transmit buffer once it is sent (after an
// exception, at the next allocation, the driver having read its status),
// and a receive or information buffer once the driver, having acknowledged
// its event and selected it, reads the event status again; identifiers
// are never reused while their buffer lives and stay below the records.
//
// The radio side (`on_air`): the firmware on an air of access points.
// Enable starts a scan of channels 1-14 by probe requests; the first open
// network (privacy bit clear) whose name the desired-name record allows
// (empty: any) is joined by open-system authentication and association,
// and link status 1 is reported once associated; a scan that finds none
// reports status 2 and scans again.  Enable checks the records the join
// acts on: port type 1 (infrastructure), authentication 1 (open system).
// Joined, a transmitted buffer goes on the air as an 802.11 data frame
// (the descriptor's frame control and addresses, the body), and data
// frames from the distribution system for the station (or a group) from
// the joined access point become receive buffers.  Not modelled: rates,
// retries, power save, a lost association (management frames after the
// join are ignored).
#pragma once

#include <cstdint>
#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/host/host_io.h"
#include "platform/host/host_pci.h"

namespace hw_test {

class prism2_model {
public:
	using bytes = std::vector<uint8_t>;
	enum class bus { pci, plx };

	// PCI build: 1260:3873 with its register window at BAR 0; PLX build:
	// the given bridge identifier with attribute memory and card I/O
	// behind it.
	explicit prism2_model(bus kind, uint16_t vendor = 0, uint16_t device = 0);
	~prism2_model();
	prism2_model(const prism2_model&) = delete;
	prism2_model& operator=(const prism2_model&) = delete;

	static constexpr uint32_t BUSDEVFN = 0x30;	// 00:06.0
	static constexpr uint64_t MEM_BAR = 0xfe000000;
	static constexpr uint64_t ATTR_BAR = 0xfe100000;
	static constexpr uint32_t ATTR_SIZE = 0x1000;
	static constexpr uint16_t PLX_LCR = 0xc000;
	static constexpr uint16_t CARD_IO = 0xc100;

	// The card information structure: a plain byte sequence the model
	// lays at the even addresses of attribute memory.
	void load_cis(const bytes& cis);
	// The CIS image leaves no end tuple: the rest of attribute memory holds
	// this tuple code with link 0.
	void fill_attribute(uint8_t code);

	// The firmware's side: a frame from the air (from the access point,
	// to `dest`, from `src`) as a receive buffer; `length` overrides the
	// descriptor's data length where set.
	void receive(const uint8_t* dest, const uint8_t* src, const bytes& body, int length = -1,
		uint16_t frame_control = 0x0208);
	// The register's byte address the driver reaches (2 x r or r).
	uint32_t byte_offset(uint16_t reg) const { return kind == bus::pci ? 2u * reg : reg; }

	// The radio side (see the head).  `air_exchange`, where set, is one
	// exchange of frames with the air, which the firmware makes at each
	// event status read while it joins (the driver busy-waits in its probe
	// meanwhile).  `air_sent`: the 802.11 frames (no FCS) the firmware
	// sent.  `hear` takes a frame from the air; false while no receive
	// buffer is free.
	bool on_air = false;
	std::function<void()> air_exchange;
	unsigned int channel = 0;
	std::vector<bytes> air_sent;
	bool hear(const bytes& frame);
	bool joined() const { return join == join_state::joined; }

	// The card's data.
	uint8_t mac[6] = { 0x00, 0x60, 0x1d, 0x12, 0x34, 0x56 };
	uint8_t bssid[6] = { 0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee };
	// Link status words the card reports, one per information frame,
	// after enable and after each acknowledgement; empty: no more frames.
	std::deque<uint16_t> link_script = { 1 };
	uint16_t info_type = 0xf200;
	uint16_t info_length = 2;	// words, counting the type
	// Hostile or broken behaviour.
	bool cmd_stuck_busy = false;
	bool cmd_never_done = false;
	unsigned int bap_busy_reads = 0;	// per offset write (>= 5000: never ready)
	uint16_t own_mac_length = 4;	// record length word of 0xfc01
	uint16_t tx_error_status = 0;	// non-zero: transmit exception with this status

	// What the driver did.
	struct command {
		uint16_t code, param0;
	};
	std::vector<command> commands;
	// Configuration records written, in order, as {identifier, data}.
	std::vector<std::pair<uint16_t, bytes>> records;
	struct tx_frame {
		uint16_t tx_control, frame_control;
		uint8_t addr1[6], addr2[6], addr3[6];
		bytes body;
	};
	std::vector<tx_frame> sent;
	// Every register access as {byte offset, write, value}.
	struct access {
		uint32_t offset;
		bool write;
		uint16_t value;
	};
	std::vector<access> trace;
	std::vector<std::string> violations;
	uint8_t cor = 0;
	uint32_t cor_writes = 0;
	uint16_t int_enable = 0xffff;
	bool enabled = false;
	uint32_t ev_stat_reads = 0;
	uint32_t attr_reads = 0;

	// Card memory (records and frame buffers) by identifier.
	std::map<uint16_t, bytes> memory;
	uint16_t regs[0x20] = {};

private:
	bus kind;
	nimb::host_pci_function* fn = nullptr;
	bytes window;
	bytes attr;
	nimb::host_io_handler handler{};
	nimb::host_io_handler attr_handler{};
	std::map<uint16_t, bytes> config;	// the card's records
	uint16_t ev = 0;
	uint16_t next_fid = 0x0200;
	uint16_t bap_id = 0, bap_offset = 0;
	bool bap_valid = false;
	unsigned int bap_busy_left = 0;
	std::deque<uint16_t> rx_queue;
	bool info_taken = false, rx_taken = false;
	// How far the driver wrote into each record buffer.
	std::map<uint16_t, size_t> written_end;

	uint16_t reg_read(uint16_t r);
	void reg_write(uint16_t r, uint16_t value);
	void run_command(uint16_t code);
	void post_info();
	void post_rx();
	void queue_rx(uint16_t frame_control, const uint8_t* a1, const uint8_t* a2, const uint8_t* a3,
		const uint8_t* body, size_t body_len, int length);
	void free_buffer(uint16_t fid);
	// The firmware's join.
	enum class join_state { idle, scanning, authenticating, associating, joined };
	join_state join = join_state::idle;
	unsigned int join_steps = 0;
	uint16_t tx_seq = 0;
	uint16_t exception_fid = 0;
	bytes network_name;
	void start_join();
	void join_step();
	void next_channel();
	void send_management(uint8_t subtype, const uint8_t* to, const bytes& body);
	void hear_management(const bytes& frame);
	void transmit(uint16_t fid);
	void acknowledge(uint16_t bits);
	uint16_t new_buffer(size_t size);
	static uint64_t read_cb(void* context, uint64_t offset, unsigned int width);
	static void write_cb(void* context, uint64_t offset, unsigned int width, uint64_t value);
	static uint64_t attr_read_cb(void* context, uint64_t offset, unsigned int width);
	static void attr_write_cb(void* context, uint64_t offset, unsigned int width, uint64_t value);
};

} // namespace hw_test
