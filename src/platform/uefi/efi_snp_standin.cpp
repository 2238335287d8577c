// Stand-in for the published network devices' claim (see the header):
// there are no published devices yet, only the count and the bracket.
#include "platform/uefi/efi_snp_standin.h"
#include "platform/uefi/efi.h"

namespace nimb {

namespace {
constinit int claim_count;
constinit efi_tpl_state claim_tpl = {};
} // namespace

void efi_snp_claim(int delta) {
	if (claim_count == 0)
		efi_tpl_enter(&claim_tpl);
	claim_count += delta;
	if (claim_count == 0)
		efi_tpl_leave(&claim_tpl);
}

int efi_snp_claimed() { return claim_count; }

} // namespace nimb
