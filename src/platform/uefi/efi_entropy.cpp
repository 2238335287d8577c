// The firmware's noise source (see the header).
#include "platform/uefi/efi_entropy.h"
#include "core/crc32.h"
#include "core/string.h"
#include "platform/uefi/efi.h"

namespace nimb {

// Each noise sample is one byte, taken from the firmware's RNG while its pointer is set and
// otherwise from the difference of two timed counter readings. Start must succeed before sampling,
// since it creates the timer event and lowers the task priority level that stop raises again.
FILE_NUMBER(FILENO_efi_entropy);

constinit void* efi_rng_interface;
constinit uint8_t efi_rng_previous[EFI_RNG_BLOCK];

namespace {

constinit efi_event noise_event;

TABLE_ENTRY(efi_protocol_requests, EFI_REQUEST_KEY_RNG) efi_protocol_request rng_request = {
	EFI_RNG_PROTOCOL_GUID, &efi_rng_interface, 0, 0,
};

// The 32 byte block is folded into one byte, the low byte of its CRC. Any failure here makes
// efi_noise_sample use the timer for the same sample.
int rng_sample(uint8_t* sample) {
	auto* rng = static_cast<efi_rng_protocol*>(efi_rng_interface);
	uint8_t block[EFI_RNG_BLOCK] = {};
	// A failing call is tried again on the next sample.
	if (efi_failed(rng->get_rng(rng, nullptr, sizeof(block), block)))
		return -1;
	// An RNG that repeats itself (all zero at first) is not one.
	if (memcmp(block, efi_rng_previous, sizeof(block)) == 0) {
		efi_rng_interface = nullptr;
		return -1;
	}
	memcpy(efi_rng_previous, block, sizeof(block));
	*sample = static_cast<uint8_t>(crc32_reflected_update(0, block, sizeof(block)));
	return 0;
}

} // namespace

int efi_noise_start() {
	if (efi_shutdown_in_progress)
		return ERR(ENODEV);
	// Timer events fire only below our internal level.
	efi_tpl_lower_to_external();
	efi_status status = efi_systab->boot_services->create_event(EVT_TIMER, TPL_NOTIFY, nullptr, nullptr,
								    &noise_event);
	// The level is raised again here, so a failed start leaves nothing for stop to undo.
	if (efi_failed(status)) {
		noise_event = nullptr;
		efi_tpl_raise_to_internal();
		return EFIRC(status);
	}
	return 0;
}

int efi_noise_tick() {
	efi_boot_services* bs = efi_systab->boot_services;
	efi_status status = bs->set_timer(noise_event, TIMER_RELATIVE, 10);
	if (efi_failed(status))
		return EFIRC(status);
	uint64_t index = 0;
	status = bs->wait_for_event(1, &noise_event, &index);
	if (efi_failed(status))
		return EFIRC(status);
	// The mask keeps the reading non-negative, so that a negative result can only be an error.
	return static_cast<int>(efi_read_tsc() & 0xffff);
}

int efi_noise_sample(uint8_t* sample) {
	if (efi_shutdown_in_progress || !noise_event)
		return ERR(ENODEV);
	if (efi_rng_interface && rng_sample(sample) == 0)
		return 0;
	int first = efi_noise_tick();
	if (first < 0)
		return first;
	// Only the low byte of the difference counts, so a wrap does no harm: 0xfff0 then 0x0010 gives
	// 0x20.
	int second = efi_noise_tick();
	if (second < 0)
		return second;
	*sample = static_cast<uint8_t>(second - first);
	return 0;
}

void efi_noise_stop() {
	if (efi_shutdown_in_progress)
		return;
	if (noise_event)
		efi_systab->boot_services->close_event(noise_event);
	noise_event = nullptr;
	efi_tpl_raise_to_internal();
}

} // namespace nimb
