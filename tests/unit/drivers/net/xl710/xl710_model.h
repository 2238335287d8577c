// Register-level Intel 40 GbE functions on the fake PCI bus, with the
// firmware's side of the admin queue: the physical function (2 MiB BAR,
// the firmware answering the driver's commands, queue contexts written
// through the context registers) and the virtual function (64 KiB BAR,
// the physical function's side of the virtual channel answering through
// admin events).  Queue memory is reached through device addresses (see
// low_dma.h); an access outside live DMA memory is counted in dma_faults.
//
// Assumed where the hardware's behaviour is not described (all here):
// - An admin command is carried out when the tail passes it: the reply
//   written back at once in its descriptor (done flag, return code, the
//   cookie, reply parameters) and, for commands whose buffer the firmware
//   does not only read, in its buffer.  A "silent" command is taken (the
//   head moves) and never answered.
// - Events wait in the model until a slot between the event head and the
//   tail is free; each fills the slot's descriptor (done flag, opcode,
//   cookie, status word at bytes 12-15) and up to 256 bytes of its buffer.
// - Switch configuration: one element per reply, the continuation being
//   the next element's index (0 after the last); `endless` keeps it 1.
// - A context line is stored when the control register is written, and
//   the status register's done bit reads set afterwards unless
//   `context_stuck`; it reads clear from the control write on.
// - A queue enable register reads its request bit back and shows the
//   status bit (2) while the queue runs; a request runs the queue unless
//   `enable_fails`; clearing it stops the queue unless `stop_sticks`.  The
//   PF software reset stops every queue and reads as done at once.
// - Transmit: from the model's head up to the tail, done flag set in bit
//   0 of byte 8.  Receive: a frame goes into the descriptor at the head
//   when the head is not at the tail, written back with the done flag,
//   the length in bits 6-19 of the word at byte 12 and, with `tag`, the
//   tag-present bit and the tag at byte 2.
// - The reply length in a command's descriptor is the one sent, unless
//   `reply_len` names another.  `delay_ms` and `vc_delay_ms` hold replies
//   back for so long on the virtual clock (the model is told of every
//   delay); one that falls due while its queue is disabled is dropped.
// - The virtual function's physical function answers every channel
//   request with status `vc_status[opcode]` (0 when not set), except the
//   reset (2), which it carries out: queues stop, the event queue's
//   enable bit clears and the reset status reads 2 (unless
//   `reset_stuck`).  Enabling the queues (8) is followed by a link event.
//   A PCI Express function-level reset stops the queues and both admin
//   queues.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "harness/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct xl710_command {
	uint16_t opcode;
	uint16_t flags;
	uint32_t cookie;
	std::vector<uint8_t> params;
	std::vector<uint8_t> buffer;
};

struct xl710_model_base {
	xl710_model_base(uint32_t busdevfn, uint64_t bar, uint32_t bar_size, uint16_t device, std::vector<reg_def> defs);
	virtual ~xl710_model_base();
	xl710_model_base(const xl710_model_base&) = delete;
	xl710_model_base& operator=(const xl710_model_base&) = delete;

	nimb::host_pci_function* fn = nullptr;
	register_file regs;
	uint8_t msix_memory[0x2000] = {};

	// Admin commands as the firmware took them, in order.
	std::vector<xl710_command> commands;
	std::map<uint16_t, uint16_t> fail;	// opcode -> return code
	std::set<uint16_t> silent;
	std::set<uint16_t> wrong_cookie;
	// The reply length written back, where it is not the one sent.
	std::map<uint16_t, uint16_t> reply_len;
	// Replies written back only this many milliseconds after the command.
	std::map<uint16_t, uint64_t> delay_ms;

	std::vector<std::vector<uint8_t>> sent;
	uint32_t dma_faults = 0;

	// With a tag, written with the tag-present bit unless `present` is clear.
	bool receive(const std::vector<uint8_t>& frame, uint16_t tag = 0, bool present = true);
	// Sends what lies between the head and the tail.
	void transmit();
	// A write-back into the descriptor at the receive head (the length
	// goes into bits 6-19 of the word at byte 12).
	void write_back(uint32_t status, uint16_t length, uint16_t tag = 0);
	bool rx_running() const { return rx.running; }
	bool tx_running() const { return tx.running; }
	// Frames go on the wire while set.
	bool link_up = true;
	// An event for the driver: opcode, cookie, status word and buffer.
	void post(uint16_t opcode, uint32_t cookie, uint32_t value, const std::vector<uint8_t>& buffer);
	// The MSI-X vector 0 table entry: address and control word.
	uint64_t msix_address() const;
	uint32_t msix_control() const;

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

	struct ring {
		uint64_t address = 0;
		uint32_t count = 0;
		uint32_t head = 0;
		uint32_t buffer = 0;
		bool running = false;
	};
	ring tx, rx;

protected:
	uint32_t command_base, event_base;
	const uint32_t* command_regs;
	const uint32_t* event_regs;
	uint32_t tx_tail, rx_tail;
	// The reply written back: return code, reply parameters and buffer.
	virtual uint16_t command(xl710_command& c, uint8_t* params, std::vector<uint8_t>& buffer) = 0;
	void process_commands();
	void deliver_events();
	void stop_queues();
	// An event posted once `ms` milliseconds have passed.
	void post_later(uint64_t ms, uint16_t opcode, uint32_t cookie, uint32_t value, const std::vector<uint8_t>& buffer);

private:
	struct event {
		uint16_t opcode;
		uint32_t cookie;
		uint32_t value;
		std::vector<uint8_t> buffer;
	};
	std::vector<event> events;
	struct held {
		uint64_t due;
		// A command's write-back (descriptor and buffer), or an event.
		bool command;
		uint64_t desc_address, buffer_address;
		std::vector<uint8_t> desc, buffer;
		event e;
	};
	std::vector<held> later;
	uint32_t reg(const uint32_t* offsets, uint32_t base, unsigned int which) const;
	static void on_delay(void* context);
};

struct xl710_model : xl710_model_base {
	static constexpr uint64_t BAR = 0xf8000000;
	static constexpr uint64_t MSIX_BAR = 0xfa000000;

	explicit xl710_model(uint16_t device = 0x1572);

	uint8_t mac[6] = { 0x02, 0x40, 0xe0, 0x71, 0x00, 0x01 };
	uint16_t api_major = 1;
	// Elements of the switch configuration: type and number.
	std::vector<std::pair<uint8_t, uint16_t>> elements = { { 0x13, 0x210 } };
	bool endless = false;
	uint32_t function = 1, base_queue = 64, port = 1;
	uint16_t first_queue = 3, qset = 0x21;
	bool context_stuck = false;
	bool enable_fails = false;
	bool stop_sticks = false;

	bool link = true;
	std::string driver_name;
	uint32_t pf_resets = 0;
	// Context lines stored, by (transmit << 16 | absolute queue), 16 bytes a line.
	std::map<uint32_t, std::vector<uint8_t>> contexts;

	void set_link(bool up);
	std::vector<uint16_t> opcodes() const;

protected:
	uint16_t command(xl710_command& c, uint8_t* params, std::vector<uint8_t>& buffer) override;

private:
	void context_line(uint32_t control);
	void queue_enable(uint32_t offset, uint32_t value);
	void start_queue(bool transmit);
};

struct xl710vf_model : xl710_model_base {
	static constexpr uint64_t BAR = 0xf9000000;
	static constexpr uint64_t MSIX_BAR = 0xfb000000;

	explicit xl710vf_model(uint16_t device = 0x154c, bool with_exp = true);

	uint8_t mac[6] = { 0x02, 0x40, 0xe0, 0x7f, 0x00, 0x02 };
	uint16_t vsi = 0x11;
	std::map<uint32_t, uint32_t> vc_status;
	// Channel opcodes never answered (but for the two below), or answered
	// this many milliseconds late.
	std::set<uint32_t> vc_silent;
	std::map<uint32_t, uint64_t> vc_delay_ms;
	// Each request is followed first by a reply to another opcode (status
	// 1, a buffer of 0xee) and by a link event.
	bool unrelated_first = false;
	bool link_event_first = false;
	bool reset_stuck = false;
	bool reset_status_never = false;
	// The resources reply cut to this many bytes (0: whole).
	size_t resources_len = 0;

	bool link = true;
	// Channel requests the physical function took: opcode and buffer.
	std::vector<std::pair<uint32_t, std::vector<uint8_t>>> requests;
	uint32_t flrs = 0;
	uint32_t exp_cap = 0;

	void set_link(bool up);
	std::vector<uint32_t> vc_opcodes() const;

protected:
	uint16_t command(xl710_command& c, uint8_t* params, std::vector<uint8_t>& buffer) override;

private:
	void link_event();
	void flr();
	static void config_write(void* context, uint32_t offset, unsigned int width, uint32_t value);
};

} // namespace hw_test
