// Stand-in for the published network devices' claim until they are part
// of this build: the count and its task-priority bracket.
#pragma once

namespace nimb {

// +1 or -1.  The first holder enters the internal task priority, the last
// one to leave restores it.
void efi_snp_claim(int delta);
int efi_snp_claimed();

} // namespace nimb
