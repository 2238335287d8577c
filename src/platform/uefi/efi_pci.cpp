// PCI access through the firmware's root bridges and PCI I/O protocols.
#include "platform/uefi/efi.h"

namespace nimb {

FILE_ERRFILE(ERRFILE_efi_pci);

} // namespace nimb
