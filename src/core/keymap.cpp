// The keyboard maps, and the translation of what a US-layout firmware
// reports into what the selected national layout puts on the key.
//
// Each map lists the keys whose ASCII character differs from the US layout:
// basic pairs for the plain and shifted levels, AltGr pairs for the AltGr
// level.  Characters outside ASCII cannot be passed on and are left out; a
// dead accent counts as the character it gives before a space.  0xdc and
// 0xfc are what the firmware reports for the key next to the left shift,
// plain and shifted (read as "\" and "|" when a map leaves them).  Ctrl on
// a letter that moved is listed too, for firmwares that report the control
// code itself.
#include "core/keymap.h"
#include "core/errno.h"
#include "core/string.h"

namespace nimb {

FILE_NUMBER(FILENO_keymap);

TABLE_DEFINE(keyboard_maps);

namespace {

constexpr keymap_pair no_pairs[] = { { 0, 0 } };

constexpr keymap_pair al_basic[] = {
	{ '`', '\\' }, { '~', '|' }, { '@', '"' }, { 'y', 'z' }, { ']', '@' }, { 'Y', 'Z' },
	{ '}', '\'' }, { '\'', '[' }, { '\\', ']' }, { '"', '{' }, { '|', '}' }, { 0xdc, '<' },
	{ 'z', 'y' }, { 0xfc, '>' }, { 'Z', 'Y' }, { '<', ';' }, { '>', ':' }, { 0x19, 0x1a },
	{ 0x1a, 0x19 }, { 0, 0 },
};
constexpr keymap_pair al_altgr[] = {
	{ '1', '~' }, { '3', '^' }, { '7', '`' }, { 'q', '\\' }, { 'w', '|' }, { 'f', '[' },
	{ 'g', ']' }, { 'v', '@' }, { 'b', '{' }, { 'n', '}' }, { 0, 0 },
};
// Layouts that differ from US only on the key next to the left shift.
constexpr keymap_pair less_greater[] = {
	{ 0xdc, '<' }, { 0xfc, '>' }, { 0, 0 },
};
constexpr keymap_pair cf_basic[] = {
	{ '`', '#' }, { '~', '|' }, { '@', '"' }, { '#', '/' }, { '^', '?' }, { '[', '^' },
	{ '{', '^' }, { '\'', '`' }, { '\\', '<' }, { '"', '`' }, { '|', '>' }, { '<', '\'' },
	{ '>', '.' }, { 0, 0 },
};
constexpr keymap_pair cf_altgr[] = {
	{ '`', '\\' }, { '2', '@' }, { ';', '~' }, { '\'', '{' }, { '\\', '}' }, { '.', '-' }, { 0, 0 },
};
constexpr keymap_pair cz_basic[] = {
	{ '`', ';' }, { '1', '+' }, { '-', '=' }, { '=', '\'' }, { '!', '1' }, { '@', '2' },
	{ '#', '3' }, { '$', '4' }, { '%', '5' }, { '^', '6' }, { '&', '7' }, { '*', '8' },
	{ '(', '9' }, { ')', '0' }, { '_', '%' }, { 'y', 'z' }, { ']', ')' }, { 'Y', 'Z' },
	{ '{', '/' }, { '}', '(' }, { '\\', '"' }, { ':', '"' }, { '"', '!' }, { '|', '\'' },
	{ 'z', 'y' }, { '/', '-' }, { 'Z', 'Y' }, { '<', '?' }, { '>', ':' }, { '?', '_' },
	{ 0x19, 0x1a }, { 0x1a, 0x19 }, { 0, 0 },
};
constexpr keymap_pair cz_altgr[] = {
	{ '1', '~' }, { '3', '^' }, { '7', '`' }, { 'q', '\\' }, { 'w', '|' }, { 'f', '[' },
	{ 'g', ']' }, { ';', '$' }, { 'v', '@' }, { 'b', '{' }, { 'n', '}' }, { ',', '<' },
	{ '.', '>' }, { '/', '*' }, { 0, 0 },
};
constexpr keymap_pair de_basic[] = {
	{ '`', '^' }, { '=', '\'' }, { '@', '"' }, { '^', '&' }, { '&', '/' }, { '*', '(' },
	{ '(', ')' }, { ')', '=' }, { '_', '?' }, { '+', '`' }, { 'y', 'z' }, { ']', '+' },
	{ 'Y', 'Z' }, { '}', '*' }, { '\\', '#' }, { '|', '\'' }, { 0xdc, '<' }, { 'z', 'y' },
	{ '/', '-' }, { 0xfc, '>' }, { 'Z', 'Y' }, { '<', ';' }, { '>', ':' }, { '?', '_' },
	{ 0x19, 0x1a }, { 0x1a, 0x19 }, { 0, 0 },
};
constexpr keymap_pair de_altgr[] = {
	{ 'q', '@' }, { '7', '{' }, { '8', '[' }, { '9', ']' }, { '0', '}' }, { '-', '\\' },
	{ ']', '~' }, { 0xdc, '|' }, { 0, 0 },
};
constexpr keymap_pair dk_basic[] = {
	{ '-', '+' }, { '=', '\'' }, { '@', '"' }, { '^', '&' }, { '&', '/' }, { '*', '(' },
	{ '(', ')' }, { ')', '=' }, { '_', '?' }, { '+', '`' }, { ']', '"' }, { '}', '^' },
	{ '\\', '\'' }, { '|', '*' }, { 0xdc, '<' }, { '/', '-' }, { 0xfc, '>' }, { '<', ';' },
	{ '>', ':' }, { '?', '_' }, { 0, 0 },
};
constexpr keymap_pair dk_altgr[] = {
	{ '2', '@' }, { '4', '$' }, { '7', '{' }, { '8', '[' }, { '9', ']' }, { '0', '}' },
	{ '=', '|' }, { ']', '~' }, { 0, 0 },
};
constexpr keymap_pair es_basic[] = {
	{ '-', '\'' }, { '@', '"' }, { '^', '&' }, { '&', '/' }, { '*', '(' }, { '(', ')' },
	{ ')', '=' }, { '_', '?' }, { '[', '`' }, { ']', '+' }, { '{', '^' }, { '}', '*' },
	{ 0xdc, '<' }, { '/', '-' }, { 0xfc, '>' }, { '<', ';' }, { '>', ':' }, { '?', '_' }, { 0, 0 },
};
constexpr keymap_pair es_altgr[] = {
	{ '`', '\\' }, { '1', '|' }, { '2', '@' }, { '3', '#' }, { '4', '~' }, { '\'', '{' },
	{ '\\', '}' }, { 0, 0 },
};
constexpr keymap_pair et_basic[] = {
	{ '-', '+' }, { '=', '\'' }, { '@', '"' }, { '^', '&' }, { '&', '/' }, { '*', '(' },
	{ '(', ')' }, { ')', '=' }, { '_', '?' }, { '+', '`' }, { '\\', '\'' }, { '|', '*' },
	{ 0xdc, '<' }, { '/', '-' }, { 0xfc, '>' }, { '<', ';' }, { '>', ':' }, { '?', '_' }, { 0, 0 },
};
constexpr keymap_pair et_altgr[] = {
	{ '2', '@' }, { '4', '$' }, { '7', '{' }, { '8', '[' }, { '9', ']' }, { '0', '}' },
	{ '-', '\\' }, { '\'', '^' }, { 0xdc, '|' }, { 0, 0 },
};
constexpr keymap_pair fi_basic[] = {
	{ '-', '+' }, { '@', '"' }, { '^', '&' }, { '&', '/' }, { '*', '(' }, { '(', ')' },
	{ ')', '=' }, { '_', '?' }, { '+', '`' }, { '}', '^' }, { '\\', '\'' }, { '|', '*' },
	{ 0xdc, '<' }, { '/', '-' }, { 0xfc, '>' }, { '<', ';' }, { '>', ':' }, { '?', '_' }, { 0, 0 },
};
constexpr keymap_pair fi_altgr[] = {
	{ '2', '@' }, { '4', '$' }, { '7', '{' }, { '8', '[' }, { '9', ']' }, { '0', '}' },
	{ '-', '\\' }, { ']', '~' }, { 0xdc, '|' }, { 0, 0 },
};
constexpr keymap_pair fr_basic[] = {
	{ '1', '&' }, { '3', '"' }, { '4', '\'' }, { '5', '(' }, { '6', '-' }, { '8', '_' },
	{ '-', ')' }, { '!', '1' }, { '@', '2' }, { '#', '3' }, { '$', '4' }, { '%', '5' },
	{ '^', '6' }, { '&', '7' }, { '*', '8' }, { '(', '9' }, { ')', '0' }, { 'q', 'a' },
	{ 'w', 'z' }, { '[', '^' }, { ']', '$' }, { 'Q', 'A' }, { 'W', 'Z' }, { '{', '"' },
	{ 'a', 'q' }, { ';', 'm' }, { '\\', '*' }, { 'A', 'Q' }, { ':', 'M' }, { '"', '%' },
	{ 0xdc, '<' }, { 'z', 'w' }, { 'm', ',' }, { ',', ';' }, { '.', ':' }, { '/', '!' },
	{ 0xfc, '>' }, { 'Z', 'W' }, { 'M', '?' }, { '<', '.' }, { '>', '/' }, { 0x01, 0x11 },
	{ 0x11, 0x01 }, { 0x1a, 0x17 }, { 0x17, 0x1a }, { 0, 0 },
};
constexpr keymap_pair fr_altgr[] = {
	{ '2', '~' }, { '3', '#' }, { '4', '{' }, { '5', '[' }, { '6', '|' }, { '7', '`' },
	{ '8', '\\' }, { '9', '^' }, { '0', '@' }, { '-', ']' }, { '=', '}' }, { 0, 0 },
};
constexpr keymap_pair hu_basic[] = {
	{ '`', '0' }, { '!', '\'' }, { '@', '"' }, { '#', '+' }, { '$', '!' }, { '^', '/' },
	{ '&', '=' }, { '*', '(' }, { '(', ')' }, { 'y', 'z' }, { 'Y', 'Z' }, { 'z', 'y' },
	{ '/', '-' }, { 'Z', 'Y' }, { '<', '?' }, { '>', ':' }, { '?', '_' }, { 0x19, 0x1a },
	{ 0x1a, 0x19 }, { 0, 0 },
};
constexpr keymap_pair hu_altgr[] = {
	{ '1', '~' }, { '3', '^' }, { '7', '`' }, { 'q', '\\' }, { 'w', '|' }, { 'f', '[' },
	{ 'g', ']' }, { ';', '$' }, { 0xdc, '<' }, { 'z', '>' }, { 'x', '#' }, { 'c', '&' },
	{ 'v', '@' }, { 'b', '{' }, { 'n', '}' }, { ',', ';' }, { '.', '>' }, { '/', '*' }, { 0, 0 },
};
constexpr keymap_pair il_basic[] = {
	{ '`', ';' }, { '(', ')' }, { ')', '(' }, { 'q', '/' }, { 'w', '\'' }, { '[', ']' },
	{ ']', '[' }, { '{', '}' }, { '}', '{' }, { '\'', ',' }, { '/', '.' }, { '<', '>' },
	{ '>', '<' }, { 0, 0 },
};
constexpr keymap_pair it_basic[] = {
	{ '`', '\\' }, { '-', '\'' }, { '~', '|' }, { '@', '"' }, { '^', '&' }, { '&', '/' },
	{ '*', '(' }, { '(', ')' }, { ')', '=' }, { '_', '?' }, { '+', '^' }, { ']', '+' },
	{ '}', '*' }, { 0xdc, '<' }, { '/', '-' }, { 0xfc, '>' }, { '<', ';' }, { '>', ':' },
	{ '?', '_' }, { 0, 0 },
};
constexpr keymap_pair it_altgr[] = {
	{ ';', '@' }, { '\'', '#' }, { '=', '~' }, { 0, 0 },
};
constexpr keymap_pair mt_basic[] = {
	{ '@', '"' }, { '\\', '#' }, { '"', '@' }, { '|', '~' }, { 0, 0 },
};
constexpr keymap_pair nl_basic[] = {
	{ '`', '@' }, { '-', '/' }, { '@', '"' }, { '^', '&' }, { '&', '_' }, { '*', '(' },
	{ '(', ')' }, { ')', '\'' }, { '_', '?' }, { '+', '~' }, { '[', '"' }, { ']', '*' },
	{ '{', '^' }, { '}', '|' }, { ';', '+' }, { '\\', '<' }, { '"', '`' }, { '|', '>' },
	{ 0xdc, ']' }, { '/', '-' }, { 0xfc, '[' }, { '<', ';' }, { '>', ':' }, { '?', '=' }, { 0, 0 },
};
constexpr keymap_pair nl_altgr[] = {
	{ 0xdc, '|' }, { '-', '\\' }, { 0, 0 },
};
constexpr keymap_pair no_basic[] = {
	{ '`', '|' }, { '-', '+' }, { '=', '\\' }, { '@', '"' }, { '^', '&' }, { '&', '/' },
	{ '*', '(' }, { '(', ')' }, { ')', '=' }, { '_', '?' }, { '+', '`' }, { ']', '"' },
	{ '}', '^' }, { '\\', '\'' }, { '|', '*' }, { 0xdc, '<' }, { '/', '-' }, { 0xfc, '>' },
	{ '<', ';' }, { '>', ':' }, { '?', '_' }, { 0, 0 },
};
constexpr keymap_pair no_altgr[] = {
	{ '2', '@' }, { '4', '$' }, { '7', '{' }, { '8', '[' }, { '9', ']' }, { '0', '}' },
	{ ']', '~' }, { 0, 0 },
};
constexpr keymap_pair pt_basic[] = {
	{ '`', '\\' }, { '-', '\'' }, { '~', '|' }, { '@', '"' }, { '^', '&' }, { '&', '/' },
	{ '*', '(' }, { '(', ')' }, { ')', '=' }, { '_', '?' }, { '[', '+' }, { ']', '\'' },
	{ '{', '*' }, { '}', '`' }, { '\\', '~' }, { '|', '^' }, { 0xdc, '<' }, { '/', '-' },
	{ 0xfc, '>' }, { '<', ';' }, { '>', ':' }, { '?', '_' }, { 0, 0 },
};
constexpr keymap_pair pt_altgr[] = {
	{ '2', '@' }, { '7', '{' }, { '8', '[' }, { '9', ']' }, { '0', '}' }, { 0, 0 },
};
constexpr keymap_pair se_basic[] = {
	{ '-', '+' }, { '=', '\'' }, { '@', '"' }, { '^', '&' }, { '&', '/' }, { '*', '(' },
	{ '(', ')' }, { ')', '=' }, { '_', '?' }, { '+', '`' }, { ']', '"' }, { '}', '^' },
	{ '\\', '\'' }, { '|', '*' }, { 0xdc, '<' }, { '/', '-' }, { 0xfc, '>' }, { '<', ';' },
	{ '>', ':' }, { '?', '_' }, { 0, 0 },
};
constexpr keymap_pair se_altgr[] = {
	{ '2', '@' }, { '4', '$' }, { '7', '{' }, { '8', '[' }, { '9', ']' }, { '0', '}' },
	{ '-', '\\' }, { ']', '~' }, { 0xdc, '|' }, { 0, 0 },
};
constexpr keymap_pair sg_basic[] = {
	{ '-', '\'' }, { '=', '^' }, { '!', '+' }, { '@', '"' }, { '#', '*' }, { '^', '&' },
	{ '&', '/' }, { '*', '(' }, { '(', ')' }, { ')', '=' }, { '_', '?' }, { '+', '`' },
	{ 'y', 'z' }, { ']', '"' }, { 'Y', 'Z' }, { '}', '!' }, { '\\', '$' }, { 0xdc, '<' },
	{ 'z', 'y' }, { '/', '-' }, { 0xfc, '>' }, { 'Z', 'Y' }, { '<', ';' }, { '>', ':' },
	{ '?', '_' }, { 0x19, 0x1a }, { 0x1a, 0x19 }, { 0, 0 },
};
constexpr keymap_pair sg_altgr[] = {
	{ '2', '@' }, { '3', '#' }, { '7', '|' }, { '=', '~' }, { '\'', '{' }, { '\\', '}' }, { 0, 0 },
};
constexpr keymap_pair uk_basic[] = {
	{ '@', '"' }, { '\\', '#' }, { '"', '@' }, { '|', '~' }, { 0, 0 },
};

TABLE_ENTRY(keyboard_maps, KEYMAP_KEY_STANDARD) keyboard_map standard_keyboard_maps[] = {
	{ "us", no_pairs, no_pairs },
	{ "al", al_basic, al_altgr },
	{ "by", less_greater, no_pairs },
	{ "cf", cf_basic, cf_altgr },
	{ "cz", cz_basic, cz_altgr },
	{ "de", de_basic, de_altgr },
	{ "dk", dk_basic, dk_altgr },
	{ "es", es_basic, es_altgr },
	{ "et", et_basic, et_altgr },
	{ "fi", fi_basic, fi_altgr },
	{ "fr", fr_basic, fr_altgr },
	{ "gr", less_greater, no_pairs },
	{ "hu", hu_basic, hu_altgr },
	{ "il", il_basic, no_pairs },
	{ "it", it_basic, it_altgr },
	{ "lt", no_pairs, no_pairs },
	{ "mk", less_greater, no_pairs },
	{ "mt", mt_basic, no_pairs },
	{ "nl", nl_basic, nl_altgr },
	// The same ASCII characters as "no".
	{ "no-latin1", no_basic, no_altgr },
	{ "no", no_basic, no_altgr },
	{ "pl", less_greater, no_pairs },
	{ "pt", pt_basic, pt_altgr },
	{ "ro", no_pairs, no_pairs },
	{ "ru", less_greater, no_pairs },
	{ "se", se_basic, se_altgr },
	{ "sg", sg_basic, sg_altgr },
	{ "sr-latin", less_greater, no_pairs },
	{ "ua", less_greater, no_pairs },
	{ "uk", uk_basic, no_pairs },
};

constinit const keyboard_map* selected_map;

bool is_letter(unsigned int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

} // namespace

const keyboard_map* keyboard_map_find(const char* name) {
	for_each_table_entry(map, keyboard_maps) {
		if (strcmp(map->name, name) == 0)
			return map;
	}
	return nullptr;
}

void keyboard_map_select(const keyboard_map* map) { selected_map = map; }

const keyboard_map* keyboard_map_selected() {
	return selected_map ? selected_map : table_start(keyboard_maps);
}

int keyboard_map_translate(int key) {
	unsigned int character = static_cast<unsigned int>(key) & 0xff;

	// The map expects the character as it is without caps lock.
	if ((key & key_mod_caps_undo) && is_letter(character))
		character ^= 0x20;

	const keyboard_map* map = keyboard_map_selected();
	const keymap_pair* pair = (key & key_mod_altgr) ? map->altgr : map->basic;
	for (; pair->from; pair++) {
		if (pair->from == character) {
			character = pair->to;
			break;
		}
	}

	if (is_letter(character)) {
		if (key & key_mod_ctrl)
			character &= 0x1f;
		else if (key & key_mod_caps)
			character ^= 0x20;
	}
	return static_cast<int>(character & 0x7f);
}

int keymap_apply_setting(const char* name_or_null) {
	if (!name_or_null) {
		keyboard_map_select(nullptr);
		return 0;
	}
	const keyboard_map* map = keyboard_map_find(name_or_null);
	if (!map)
		return ERR(ENOENT);
	keyboard_map_select(map);
	return 0;
}

} // namespace nimb
