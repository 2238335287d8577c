// The IFR builder (see the header).
#include "platform/uefi/efi_ifr.h"

#include <stdarg.h>

#include "core/heap.h"
#include "core/string.h"
#include "platform/uefi/efi_memory.h"

namespace nimb {

namespace {

// The array's size counts the terminating NUL, so 6 bytes are copied into the strings package
// header, which comes to 4 + 4 + 4 + 32 + 2 + 6 = 52 bytes.
constexpr char LANGUAGE[] = "en-us";

// Room for `len` more bytes at the end of *buffer; none once failed.
uint8_t* grow(efi_ifr* ifr, uint8_t** buffer, size_t* buffer_len, size_t len) {
	if (ifr->failed)
		return nullptr;
	// The block may move here, so a pointer from an earlier append to the same buffer is stale;
	// each opcode is filled in before the next is added. On failure the old block stays with the
	// builder until efi_ifr_free.
	auto* bigger = static_cast<uint8_t*>(realloc(*buffer, *buffer_len + len));
	if (!bigger) {
		ifr->failed = true;
		return nullptr;
	}
	*buffer = bigger;
	uint8_t* at = bigger + *buffer_len;
	*buffer_len += len;
	memset(at, 0, len);
	return at;
}

// Stored byte by byte, low byte first, because fields can fall on odd offsets; bits above 16 are
// dropped.
void put16(uint8_t* at, unsigned int value) {
	at[0] = static_cast<uint8_t>(value);
	at[1] = static_cast<uint8_t>(value >> 8);
}
void put32(uint8_t* at, uint32_t value) {
	put16(at, value & 0xffff);
	put16(at + 2, value >> 16);
}

// An opcode of `len` bytes with its header written; the body is zero.
uint8_t* op(efi_ifr* ifr, uint8_t opcode, size_t len, bool scope) {
	uint8_t* at = grow(ifr, &ifr->ops, &ifr->ops_len, len);
	if (at) {
		at[0] = opcode;
		// The low 7 bits hold the length and the top bit opens a scope: a form's 6 bytes give
		// 0x86.
		at[1] = static_cast<uint8_t>(len | (scope ? 0x80 : 0));
	}
	return at;
}

// The 21 bytes are the 2-byte header, the GUID (16), the extended opcode (1) and the value (2).
uint8_t* guid_op(efi_ifr* ifr, uint8_t extend, unsigned int value) {
	uint8_t* at = op(ifr, EFI_IFR_GUID_OP, 21, false);
	if (at) {
		memcpy(at + 2, &EFI_IFR_TIANO_GUID, 16);
		at[18] = extend;
		put16(at + 19, value);
	}
	return at;
}

} // namespace

void efi_ifr_init(efi_ifr* ifr) { memset(ifr, 0, sizeof(*ifr)); }

// Clearing the fields afterwards makes a second call harmless and leaves the builder ready for
// reuse, with ids starting again from 1.
void efi_ifr_free(efi_ifr* ifr) {
	free(ifr->ops);
	free(ifr->strings);
	efi_ifr_init(ifr);
}

unsigned int efi_ifr_string(efi_ifr* ifr, const char* format, ...) {
	va_list args;
	va_start(args, format);
	int len = efi_wide_vsnprintf(nullptr, 0, format, args);
	va_end(args);
	if (len < 0) {
		ifr->failed = true;
		return 0;
	}
	// The terminator is stored too: "abc" takes 4 units, so its block is 1 type byte and 8 bytes
	// of text.
	size_t units = static_cast<size_t>(len) + 1;
	uint8_t* at = grow(ifr, &ifr->strings, &ifr->strings_len, 1 + 2 * units);
	if (!at)
		return 0;
	// In the table the text follows a single type byte, where char16_t alignment is not assured,
	// so it is formatted here and copied over as bytes.
	auto* text = static_cast<char16_t*>(malloc(2 * units));
	if (!text) {
		// The table already holds the zeroed block by now; the failed mark keeps it out of a
		// package.
		ifr->failed = true;
		return 0;
	}
	// The measuring pass used up the argument list, so it is started again.
	va_start(args, format);
	efi_wide_vsnprintf(text, units, format, args);
	va_end(args);
	at[0] = EFI_HII_SIBT_STRING_UCS2;
	memcpy(at + 1, text, 2 * units);
	free(text);
	// Ids follow the order of the blocks in the table, which carries no explicit numbers.
	return ++ifr->string_id;
}

// Opens a scope that the caller closes with efi_ifr_end_op, after closing the forms inside it.
void efi_ifr_form_set_op(efi_ifr* ifr, const efi_guid* guid, unsigned int title_id, unsigned int help_id,
	const efi_guid* const* class_guids, unsigned int count) {
	// 23 fixed bytes precede the class GUIDs: header 2, GUID 16, title 2, help 2, count 1.
	uint8_t* at = op(ifr, EFI_IFR_FORM_SET_OP, 23 + 16 * count, true);
	if (!at)
		return;
	memcpy(at + 2, guid, 16);
	put16(at + 18, title_id);
	put16(at + 20, help_id);
	at[22] = static_cast<uint8_t>(count);
	for (unsigned int i = 0; i < count; i++)
		memcpy(at + 23 + 16 * i, class_guids[i], 16);
}

void efi_ifr_guid_class_op(efi_ifr* ifr, unsigned int class_id) { guid_op(ifr, EFI_IFR_EXTEND_OP_CLASS, class_id); }

void efi_ifr_guid_subclass_op(efi_ifr* ifr, unsigned int subclass_id) {
	guid_op(ifr, EFI_IFR_EXTEND_OP_SUBCLASS, subclass_id);
}

unsigned int efi_ifr_name_value_op(efi_ifr* ifr, const efi_guid* guid) {
	uint8_t* at = op(ifr, EFI_IFR_VARSTORE_NAME_VALUE_OP, 20, false);
	if (!at)
		return 0;
	put16(at + 2, ++ifr->varstore_id);
	memcpy(at + 4, guid, 16);
	return ifr->varstore_id;
}

unsigned int efi_ifr_form_op(efi_ifr* ifr, unsigned int title_id) {
	uint8_t* at = op(ifr, EFI_IFR_FORM_OP, 6, true);
	if (!at)
		return 0;
	put16(at + 2, ++ifr->form_id);
	put16(at + 4, title_id);
	return ifr->form_id;
}

void efi_ifr_text_op(efi_ifr* ifr, unsigned int prompt_id, unsigned int help_id, unsigned int text_id) {
	uint8_t* at = op(ifr, EFI_IFR_TEXT_OP, 8, false);
	if (!at)
		return;
	put16(at + 2, prompt_id);
	put16(at + 4, help_id);
	put16(at + 6, text_id);
}

void efi_ifr_string_op(efi_ifr* ifr, unsigned int prompt_id, unsigned int help_id, unsigned int question_id,
	unsigned int varstore_id, unsigned int varstore_info, unsigned int vflags, unsigned int min_size,
	unsigned int max_size, unsigned int flags) {
	uint8_t* at = op(ifr, EFI_IFR_STRING_OP, 16, false);
	if (!at)
		return;
	put16(at + 2, prompt_id);
	put16(at + 4, help_id);
	put16(at + 6, question_id);
	put16(at + 8, varstore_id);
	put16(at + 10, varstore_info);
	at[12] = static_cast<uint8_t>(vflags);
	// Both sizes are kept in one byte, so they range from 0 to 255.
	at[13] = static_cast<uint8_t>(min_size);
	at[14] = static_cast<uint8_t>(max_size);
	at[15] = static_cast<uint8_t>(flags);
}

// Closes the innermost open scope; nothing here checks that scopes balance.
void efi_ifr_end_op(efi_ifr* ifr) { op(ifr, EFI_IFR_END_OP, 2, false); }

// The builder is only read: the caller frees the returned block and still calls efi_ifr_free.
uint8_t* efi_ifr_package(efi_ifr* ifr, const efi_guid* guid, unsigned int language_name_id, size_t* len) {
	if (ifr->failed)
		return nullptr;
	constexpr size_t LIST_HEADER = 20;
	constexpr size_t PACKAGE_HEADER = 4;
	// The strings package header: sizes, the language window (16 UTF-16
	// units), the language name's id and the language itself.
	constexpr size_t STRINGS_HEADER = PACKAGE_HEADER + 4 + 4 + 32 + 2 + sizeof(LANGUAGE);
	size_t forms_len = PACKAGE_HEADER + ifr->ops_len;
	// The extra byte is the end marker after the last string block.
	size_t strings_len = STRINGS_HEADER + ifr->strings_len + 1;
	size_t total = LIST_HEADER + forms_len + strings_len + PACKAGE_HEADER;
	// Package lengths are 24 bits.
	if (forms_len > 0xffffff || strings_len > 0xffffff || total > 0xffffffffu)
		return nullptr;
	auto* list = static_cast<uint8_t*>(malloc_zeroed(total));
	if (!list)
		return nullptr;
	memcpy(list, guid, 16);
	put32(list + 16, static_cast<uint32_t>(total));
	uint8_t* at = list + LIST_HEADER;
	// Length in the low 24 bits, type in the top 8: 0x50 bytes of forms give 0x02000050.
	put32(at, static_cast<uint32_t>(forms_len) | uint32_t{EFI_HII_PACKAGE_FORMS} << 24);
	memcpy(at + PACKAGE_HEADER, ifr->ops, ifr->ops_len);
	at += forms_len;
	put32(at, static_cast<uint32_t>(strings_len) | uint32_t{EFI_HII_PACKAGE_STRINGS} << 24);
	// The header's size and the offset of the first string block are equal, since the blocks
	// follow the header directly.
	put32(at + 4, STRINGS_HEADER);
	put32(at + 8, STRINGS_HEADER);
	put16(at + 44, language_name_id);
	memcpy(at + 46, LANGUAGE, sizeof(LANGUAGE));
	memcpy(at + STRINGS_HEADER, ifr->strings, ifr->strings_len);
	at[STRINGS_HEADER + ifr->strings_len] = EFI_HII_SIBT_END;
	at += strings_len;
	// The end package is a bare header, 0xdf000004.
	put32(at, PACKAGE_HEADER | uint32_t{EFI_HII_PACKAGE_END} << 24);
	*len = total;
	return list;
}

} // namespace nimb
