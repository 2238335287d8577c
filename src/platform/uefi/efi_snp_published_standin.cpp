// Stand-in: nothing is published yet, so no handle is one of ours.
#include "platform/uefi/efi_snp_published_standin.h"

namespace nimb {

bool efi_snp_is_published(efi_handle) { return false; }

} // namespace nimb
