// The firmware's text console (see the header).
#include "platform/uefi/efi_console.h"
#include "core/utf8.h"
#include "core/console.h"
#include "core/init.h"
#include "platform/uefi/efi.h"
#include "ui/ansi_esc.h"
#include "core/console.h"
#include "core/keymap.h"

namespace nimb {

// Drives the firmware's text console in both directions. Output bytes pass through the escape
// parser first, whose handlers move the cursor, clear the screen or change current_attribute; what
// it does not consume goes through the UTF-8 decoder and is printed. Input takes one key at a time
// and translates it, with the rest of a multi-character key waiting in pending for later calls.
// efi_console_setup chooses the input protocol; until it has run, the plain one is used.
constinit void* efi_console_control_interface;

namespace {

// The request is marked as not required, so efi_console_setup tests the slot before using it.
TABLE_ENTRY(efi_protocol_requests, EFI_REQUEST_KEY_CONSOLE_CONTROL) efi_protocol_request console_control_request = {
	EFI_CONSOLE_CONTROL_PROTOCOL_GUID, &efi_console_control_interface, 0, 0,
};

constexpr uint32_t DEFAULT_ATTRIBUTE = 0x07;
constexpr uint32_t BRIGHT = 0x08;

// Bits 0 to 2 are the foreground, bit 3 is brightness and bits 4 to 6 are the background.
constinit uint32_t current_attribute = DEFAULT_ATTRIBUTE;
constinit utf8_decoder decoder = {};
// Never null: once used up it rests on the terminating zero, which is how the readers see that
// nothing waits.
constinit const char* pending = "";
constinit efi_simple_text_input_ex_protocol* input_ex;

// ANSI black, red, green, yellow, blue, magenta, cyan, white, then the
// defaults.
constexpr uint8_t foreground_colours[10] = { 0x00, 0x04, 0x02, 0x06, 0x01, 0x05, 0x03, 0x07, 0x07, 0x07 };
// ANSI counts red as 1 and blue as 4, the firmware the other way round, hence tables instead of a
// shift.
constexpr uint8_t background_colours[10] = { 0x00, 0x40, 0x20, 0x60, 0x10, 0x50, 0x30, 0x70, 0x00, 0x00 };

efi_simple_text_output_protocol* con_out() { return efi_systab->con_out; }

// ANSI gives row then column counted from 1, the firmware takes column then row from 0: "5;10"
// becomes column 9, row 4. A missing column or a negative result becomes 0.
void handle_cursor_position(ansi_seq_parser*, unsigned int count, const int* params) {
	int row = params[0] - 1;
	int column = count > 1 ? params[1] - 1 : -1;
	con_out()->set_cursor_position(con_out(), static_cast<uint64_t>(column < 0 ? 0 : column),
				       static_cast<uint64_t>(row < 0 ? 0 : row));
}

// The parameter is ignored: each form of the sequence clears the whole screen.
void handle_erase(ansi_seq_parser*, unsigned int, const int*) { con_out()->clear_screen(con_out()); }

// Applies the parameters from left to right on a copy. Starting at 0x07, "1;31;44" gives 0x0f,
// then 0x0c, then 0x1c; a colour change leaves the bright bit alone.
void handle_rendition(ansi_seq_parser*, unsigned int count, const int* params) {
	uint32_t attribute = current_attribute;
	bool recognised = false;
	for (unsigned int i = 0; i < count; i++) {
		int p = params[i];
		if (p == 0)
			attribute = DEFAULT_ATTRIBUTE;
		else if (p == 1)
			attribute |= BRIGHT;
		else if (p == 22)
			attribute &= ~BRIGHT;
		else if (p >= 30 && p <= 39)
			attribute = (attribute & ~0x07u) | foreground_colours[p - 30];
		else if (p >= 40 && p <= 49)
			attribute = (attribute & ~0x70u) | background_colours[p - 40];
		else
			continue;
		recognised = true;
	}
	if (recognised)
		current_attribute = attribute;
	con_out()->set_attribute(con_out(), current_attribute);
}

void handle_cursor_show(ansi_seq_parser*, unsigned int, const int*) { con_out()->enable_cursor(con_out(), 1); }
void handle_cursor_hide(ansi_seq_parser*, unsigned int, const int*) { con_out()->enable_cursor(con_out(), 0); }

constexpr ansi_seq_handler console_handlers[] = {
	{ ansi_function('H'), handle_cursor_position },
	{ ansi_function('J'), handle_erase },
	{ ansi_function('m'), handle_rendition },
	{ ansi_function('?', 'h'), handle_cursor_show },
	{ ansi_function('?', 'l'), handle_cursor_hide },
	{ 0, nullptr },
};

// Keeps its state between calls, since a sequence arrives one character at a time.
constinit ansi_seq_parser escape = { console_handlers, 0, {}, 0 };

struct scan_sequence {
	uint16_t scan_code;
	const char* sequence;
};

// Firmware scan codes as the escape sequences a terminal would send; F1 to
// F4 are taken by the firmware's own menus and give nothing.
constexpr scan_sequence scan_sequences[] = {
	{ 0x01, "[A" },	  { 0x02, "[B" },   { 0x03, "[C" },   { 0x04, "[D" },	{ 0x05, "[H" },
	{ 0x06, "[F" },	  { 0x07, "[2~" },  { 0x08, "[3~" },  { 0x09, "[5~" },	{ 0x0a, "[6~" },
	{ 0x0f, "[15~" }, { 0x10, "[17~" }, { 0x11, "[18~" }, { 0x12, "[19~" }, { 0x13, "[20~" },
	{ 0x14, "[21~" }, { 0x15, "[23~" }, { 0x16, "[24~" }, { 0x17, "" },
};

} // namespace

void efi_console_setup() {
	if (efi_console_control_interface) {
		auto* control = static_cast<efi_console_control_protocol*>(efi_console_control_interface);
		efi_console_control_screen_mode mode = EFI_CONSOLE_CONTROL_SCREEN_TEXT;
		// The mode is set only when it could be read and is not text already.
		if (!efi_failed(control->get_mode(control, &mode, nullptr, nullptr)) &&
		    mode != EFI_CONSOLE_CONTROL_SCREEN_TEXT)
			control->set_mode(control, EFI_CONSOLE_CONTROL_SCREEN_TEXT);
	}
	void* interface = nullptr;
	efi_handle console_in = efi_systab->console_in_handle;
	efi_status status = efi_systab->boot_services->open_protocol(console_in, &EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID,
								     &interface, efi_image_handle, console_in,
								     EFI_OPEN_PROTOCOL_GET_PROTOCOL);
	// Null makes reading and polling fall back to the plain input protocol.
	input_ex = efi_failed(status) ? nullptr : static_cast<efi_simple_text_input_ex_protocol*>(interface);
}

void efi_console_putchar(int character) {
	// Output after ExitBootServices would be a firmware call.
	if (efi_shutdown_in_progress || !efi_systab || !efi_systab->con_out)
		return;
	// A negative result means the parser consumed the character, so it must not reach the decoder.
	if (ansi_seq_feed(&escape, character) < 0)
		return;
	// Zero means that the character is not complete yet: the bytes e2 82 ac print nothing until
	// the third gives U+20AC.
	uint32_t code_point = utf8_decode_byte(&decoder, static_cast<uint8_t>(character));
	if (!code_point)
		return;
	// The firmware takes 16-bit characters, so U+1F600, for example, is shown as the replacement
	// character U+FFFD.
	if (code_point > 0xffff)
		code_point = 0xfffd;
	char16_t text[2] = { static_cast<char16_t>(code_point), 0 };
	con_out()->output_string(con_out(), text);
}

int efi_console_getchar() {
	// Served before the shutdown test because it needs no firmware call.
	if (*pending)
		return *pending++;
	if (efi_shutdown_in_progress)
		return 0;

	// The plain protocol fills in only key.key. The zeroed shift and toggle states then lack their
	// valid bits, and no modifier is added.
	efi_key_data key = {};
	efi_status status;
	if (input_ex) {
		status = input_ex->read_key_stroke_ex(input_ex, &key);
	} else {
		efi_simple_text_input_protocol* con_in = efi_systab->con_in;
		status = con_in->read_key_stroke(con_in, &key.key);
	}
	// No key waiting also ends here, so the call does not block.
	if (efi_failed(status))
		return 0;

	if (key.key.unicode_char) {
		unsigned int modifiers = 0;
		uint32_t shift = key.key_state.key_shift_state;
		uint8_t toggle = key.key_state.key_toggle_state;
		if (shift & EFI_SHIFT_STATE_VALID) {
			if (shift & (EFI_LEFT_CONTROL_PRESSED | EFI_RIGHT_CONTROL_PRESSED))
				modifiers |= key_mod_ctrl;
			if (shift & EFI_RIGHT_ALT_PRESSED)
				modifiers |= key_mod_altgr;
		}
		// The firmware has applied caps lock already.
		if ((toggle & EFI_TOGGLE_STATE_VALID) && (toggle & EFI_CAPS_LOCK_ACTIVE))
			modifiers |= key_mod_caps | key_mod_caps_undo;
		return keyboard_map_translate((key.key.unicode_char & 0xffu) | modifiers);
	}

	for (const scan_sequence& entry : scan_sequences) {
		if (entry.scan_code == key.key.scan_code) {
			// Up arrow (0x01) returns ESC now and "[" and "A" on the next two calls. Code 0x17 has
			// an empty rest and gives a lone ESC.
			pending = entry.sequence;
			return ANSI_ESC;
		}
	}
	return 0;
}

bool efi_console_iskey() {
	if (*pending)
		return true;
	if (efi_shutdown_in_progress)
		return false;
	// The event has to belong to the protocol that efi_console_getchar reads from. A key without a
	// translation can also signal it, so a true result may still be followed by a 0 from there.
	efi_event event = input_ex ? input_ex->wait_for_key_ex : efi_systab->con_in->wait_for_key;
	return efi_systab->boot_services->check_event(event) == EFI_SUCCESS;
}

uint32_t efi_console_attribute() { return current_attribute; }

void efi_console_reset_state() {
	pending = "";
	escape.count = 0;
	decoder = {};
	current_attribute = DEFAULT_ATTRIBUTE;
	// Input uses the plain protocol from here until efi_console_setup runs again.
	input_ex = nullptr;
}

EFI_TABLE_ENTRY(console_drivers, CONSOLE_KEY_PLATFORM) console_driver efi_console = {
	0, efi_console_putchar, efi_console_getchar, efi_console_iskey, nullptr, CONSOLE_USAGE_ALL,
};

EFI_TABLE_ENTRY(init_steps, INIT_KEY_CONSOLE) init_step efi_console_init = { efi_console_setup };

} // namespace nimb
