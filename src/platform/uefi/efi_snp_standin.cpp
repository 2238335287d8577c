// Stand-in for the published network devices (see the header): there are
// no published devices yet, only the count and the bracket, and the last
// opened device's bound controller.
#include "net/netdevice.h"
#include "platform/uefi/efi.h"
#include "platform/uefi/efi_driver.h"
#include "platform/uefi/efi_snp_standin.h"

namespace nimb {

namespace {
constinit int claim_count;
constinit efi_tpl_state claim_tpl = {};
constinit efi_snp_device last_opened = {};
} // namespace

void efi_snp_claim(int delta) {
	if (claim_count == 0)
		efi_tpl_enter(&claim_tpl);
	claim_count += delta;
	if (claim_count == 0)
		efi_tpl_leave(&claim_tpl);
}

int efi_snp_claimed() { return claim_count; }

efi_snp_device* efi_snp_last_opened() {
	net_device* netdev = net_device_last_opened();
	if (!netdev)
		return nullptr;
	efi_device* efidev = efi_device_find_ancestor(netdev->dev);
	if (!efidev)
		return nullptr;
	last_opened = { netdev, efidev, efidev->device, efidev->path };
	return &last_opened;
}

} // namespace nimb
