// A UEFI test image: walks the fixture table and the system's own tables as
// linked by lld-link, and reports on the console.
#include "core/format.h"
#include "core/heap.h"
#include "core/init.h"
#include "platform/uefi/efi.h"
#include "table_fixture.h"

using namespace nimb;

extern "C" nimb::efi_status EFIAPI efi_image_entry(nimb::efi_handle image, nimb::efi_system_table* systab) {
	nimb::efi_image_handle = image;
	nimb::efi_systab = systab;
	nimb::init_steps_run();
	for_each_table_entry(entry, table_fixture)
		nimb::printf("entry %d from file %d\n", static_cast<int>(entry->order), static_cast<int>(entry->file));
	int bad = nimb::table_fixture_check();
	if (bad) {
		nimb::printf("table order wrong at entry %d\n", bad);
		return nimb::EFI_ERROR_BIT | 1;
	}
	// The heap's initialisation step ran from the table: it must have
	// memory to give.
	void* block = nimb::malloc(100);
	if (!block) {
		nimb::printf("heap empty after initialisation\n");
		return nimb::EFI_ERROR_BIT | 9;
	}
	nimb::free(block);
	nimb::printf("table order ok (%d init steps)\n", static_cast<int>(table_count(init_steps)));
	return nimb::EFI_SUCCESS;
}
