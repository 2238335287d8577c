// Building HII form packages: IFR opcodes and a UCS-2 string table, put
// together into one package list (forms, strings, end).  Every append
// grows its buffer; the first allocation that fails marks the builder
// failed, after which appends do nothing and no package is made.
#pragma once

#include "platform/uefi/efi_types.h"

namespace nimb {

inline constexpr efi_guid EFI_IFR_TIANO_GUID = {
	0x0f0b1735, 0x87a0, 0x4193, { 0xb2, 0x66, 0x53, 0x8c, 0x38, 0xaf, 0x48, 0xce } };
inline constexpr efi_guid EFI_HII_PLATFORM_SETUP_FORMSET_GUID = {
	0x93039971, 0x8545, 0x4b04, { 0xb4, 0x5e, 0x32, 0xeb, 0x83, 0x26, 0x04, 0x0e } };
inline constexpr efi_guid EFI_HII_IBM_UCM_COMPLIANT_FORMSET_GUID = {
	0x5c8e9746, 0xa5f7, 0x4593, { 0xaf, 0x1f, 0x66, 0xa8, 0x2a, 0xa1, 0x9c, 0xb1 } };

enum : uint8_t {
	EFI_IFR_FORM_OP = 0x01,
	EFI_IFR_TEXT_OP = 0x03,
	EFI_IFR_FORM_SET_OP = 0x0e,
	EFI_IFR_STRING_OP = 0x1c,
	EFI_IFR_VARSTORE_NAME_VALUE_OP = 0x25,
	EFI_IFR_END_OP = 0x29,
	EFI_IFR_GUID_OP = 0x5f,
	EFI_IFR_EXTEND_OP_CLASS = 3,
	EFI_IFR_EXTEND_OP_SUBCLASS = 4,
	EFI_HII_PACKAGE_FORMS = 0x02,
	EFI_HII_PACKAGE_STRINGS = 0x04,
	EFI_HII_PACKAGE_END = 0xdf,
	EFI_HII_SIBT_STRING_UCS2 = 0x14,
	EFI_HII_SIBT_END = 0x00,
};

inline constexpr uint16_t EFI_NETWORK_DEVICE_CLASS = 4;
inline constexpr uint16_t EFI_SETUP_APPLICATION_SUBCLASS = 3;

struct efi_ifr {
	uint8_t* ops;
	size_t ops_len;
	uint8_t* strings;
	size_t strings_len;
	uint32_t string_id;
	uint16_t varstore_id;
	uint16_t form_id;
	bool failed;
};

void efi_ifr_init(efi_ifr* ifr);
void efi_ifr_free(efi_ifr* ifr);
// The new string's id (from 1), or 0 once the builder has failed.  The
// text is formatted (UTF-16 "%ls" allowed) and sized from what it holds.
unsigned int efi_ifr_string(efi_ifr* ifr, const char* format, ...);
void efi_ifr_form_set_op(efi_ifr* ifr, const efi_guid* guid, unsigned int title_id, unsigned int help_id,
	const efi_guid* const* class_guids, unsigned int count);
void efi_ifr_guid_class_op(efi_ifr* ifr, unsigned int class_id);
void efi_ifr_guid_subclass_op(efi_ifr* ifr, unsigned int subclass_id);
// The varstore's id.
unsigned int efi_ifr_name_value_op(efi_ifr* ifr, const efi_guid* guid);
// The form's id.
unsigned int efi_ifr_form_op(efi_ifr* ifr, unsigned int title_id);
void efi_ifr_text_op(efi_ifr* ifr, unsigned int prompt_id, unsigned int help_id, unsigned int text_id);
void efi_ifr_string_op(efi_ifr* ifr, unsigned int prompt_id, unsigned int help_id, unsigned int question_id,
	unsigned int varstore_id, unsigned int varstore_info, unsigned int vflags, unsigned int min_size,
	unsigned int max_size, unsigned int flags);
void efi_ifr_end_op(efi_ifr* ifr);
// A heap block holding the package list ("en-us", the language name of
// the given string id), its length in *len; none after a failure.
[[nodiscard]] uint8_t* efi_ifr_package(efi_ifr* ifr, const efi_guid* guid, unsigned int language_name_id,
	size_t* len);

} // namespace nimb
