// Stand-in for the console core's key input (character reads, the key
// test, the keyboard map) until it is part of this build: the same names
// and contract, with the "us" map only.
#pragma once

#include "core/compiler.h"

namespace nimb {

// Modifier flags passed with a key to the keyboard map.
enum : unsigned int {
	key_mod_ctrl = 0x100,
	key_mod_caps = 0x200,
	key_mod_caps_undo = 0x400,
	key_mod_altgr = 0x800,
};

int keyboard_map_translate(unsigned int key);
bool console_key_waiting();
// Waits for a character; a carriage return reads as a line feed.
int getchar();

} // namespace nimb
