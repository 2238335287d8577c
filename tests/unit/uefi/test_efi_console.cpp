// The firmware console driver: escape sequences to firmware calls, UTF-8
// to UTF-16, keys and scan codes to characters and sequences.
#include <gtest/gtest.h>

#include <string>
using namespace std::string_literals;

#include "fake_firmware.h"
#include "platform/uefi/efi_console.h"

using namespace nimb;

namespace {

// Feeds bytes and key strokes to the console driver and checks what reaches the fake firmware and
// what comes back. Output goes in one byte at a time and shows up as logged calls or as UTF-16
// text, while queued keys are drained until the driver reports none left. The driver is set up
// after the fake is installed, and the log is cleared last so that tests see only their own calls.
class efi_console : public ::testing::Test {
protected:
	void SetUp() override {
		fake::reset_platform_state();
		fw.install();
		efi_console_setup();
		fw.log.clear();
	}
	void TearDown() override { fake::reset_platform_state(); }
	void put(const std::string& text) {
		for (char c : text)
			efi_console_putchar(static_cast<uint8_t>(c));
	}
	static efi_key_data key(char16_t c, uint16_t scan = 0, uint32_t shift = 0, uint8_t toggle = 0) {
		return efi_key_data{ { scan, c }, { shift, toggle } };
	}
	// A key that becomes a sequence yields several bytes, so the driver is asked again after each
	// one. Zero bytes are kept in the string.
	std::string read_all() {
		std::string got;
		while (efi_console_iskey())
			got += static_cast<char>(efi_console_getchar());
		return got;
	}
	fake::firmware fw;
};

TEST_F(efi_console, cursor_positions_are_one_based_and_clamped) {
	// Row and column swap places and lose one: "5;12" becomes column 11, row 4. A zero or missing
	// position gives 0, as 1 does.
	put("\x1b[0;0H\x1b[1;1H\x1b[5;12H\x1b[H");
	EXPECT_EQ(fw.log, (std::vector<std::string>{ "SetCursorPosition 0 0", "SetCursorPosition 0 0",
						     "SetCursorPosition 11 4", "SetCursorPosition 0 0" }));
}

TEST_F(efi_console, graphic_rendition_maps_ansi_colours_to_firmware_attributes) {
	struct rendition {
		const char* sequence;
		const char* attribute;
	};
	const rendition cases[] = {
		{ "\x1b[1;34;47m", "SetAttribute 0x79" }, // bright blue on light grey
		{ "\x1b[5m", "SetAttribute 0x79" },	  // unrecognised: unchanged, re-applied
		{ "\x1b[22m", "SetAttribute 0x71" },
		{ "\x1b[31;42m", "SetAttribute 0x24" },
		{ "\x1b[39;49m", "SetAttribute 0x7" },
		{ "\x1b[33;46m", "SetAttribute 0x36" },
		{ "\x1b[0m", "SetAttribute 0x7" },
		{ "\x1b[m", "SetAttribute 0x7" },
	};
	// The cases run in order on one console, and each starts from the colours the last one left:
	// 0x79 loses its bright bit 8 and becomes 0x71.
	for (const rendition& r : cases) {
		fw.log.clear();
		put(r.sequence);
		EXPECT_EQ(fw.log, (std::vector<std::string>{ r.attribute })) << r.sequence + 1;
	}
	fw.log.clear();
	put("\x1b[2J\x1b[?25l\x1b[?25h");
	EXPECT_EQ(fw.log, (std::vector<std::string>{ "ClearScreen", "EnableCursor 0", "EnableCursor 1" }));
}

TEST_F(efi_console, text_is_decoded_from_utf8_one_character_per_call) {
	// The two-byte letter is one call. The four-byte character does not fit one UTF-16 unit and is
	// replaced by U+FFFD, also in one call.
	put("ok \xc3\xa9\xf0\x9f\x98\x80!");
	EXPECT_EQ(fw.output, std::u16string(u"ok \u00e9\ufffd!"));
	EXPECT_EQ(fw.count("OutputString"), 6u);
}

TEST_F(efi_console, scan_codes_become_escape_sequences) {
	fw.keys = { key(0, 0x0f), key(0, 0x0b), key(0, 0x17), key(0, 0x01), key(0, 0x10), key(0, 0x15), key(0, 0x30) };
	EXPECT_EQ(read_all(), "\x1b[15~"
			      "\0"
			      "\x1b"
			      "\x1b[A\x1b[17~\x1b[23~"
			      "\0"s);
}

TEST_F(efi_console, modifiers_from_the_extended_protocol_reach_the_keyboard_map) {
	const uint32_t valid = 0x80000000u;
	fw.keys = {
		key(u'b', 0, valid | 0x08),	    // left Ctrl
		key(u'b', 0, 0x08),		    // Ctrl without the valid bit: plain
		key(u'A', 0, valid, 0x80 | 0x04),   // caps lock already applied
		key(u'a', 0, valid, 0x04),	    // toggle state not valid
		key(u'\r'),
	};
	EXPECT_EQ(read_all(), "\x02"
			      "bAa\r");
	EXPECT_EQ(fw.count("ReadKeyStrokeEx"), 5u);
}

TEST_F(efi_console, without_the_extended_protocol_the_plain_input_is_read) {
	// SetUp has already set the driver up with the extended protocol, so the state is reset and
	// setup runs again without it.
	fake::reset_platform_state();
	fw.offer_input_ex = false;
	fw.install();
	efi_console_setup();
	fw.keys = { key(u'x'), key(0, 0x02) };
	EXPECT_EQ(read_all(), "x\x1b[B");
	EXPECT_EQ(fw.count("ReadKeyStroke"), 2u);
	EXPECT_EQ(fw.count("ReadKeyStrokeEx"), 0u);
	EXPECT_EQ(efi_console_getchar(), 0) << "a failed read reads as nothing";
}

} // namespace
