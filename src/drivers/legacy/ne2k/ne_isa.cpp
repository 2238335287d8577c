// ISA NE2000 cards at the usual probe addresses.
#include "core/errno.h"
#include "drivers/bus/isa.h"
#include "drivers/legacy/ne2k/ne2k.h"

namespace nimb {

namespace {

// Binds the shared NE2000 code to the ISA bus. A precheck of the I/O address comes first, and a
// nonzero result goes straight back to the caller. Otherwise the legacy wrapper receives the
// callbacks that probe, reset and store driver data, with one static state behind both probe and
// reset.
constinit ne2k_state ne_isa_state = {};

int ne_legacy_probe(legacy_nic* nic, void* hwdev) {
	auto* isa = static_cast<isa_card*>(hwdev);
	// Set before ne2k_probe_at runs, because that call receives this state.
	ne_isa_state.pci = false;
	return ne2k_probe_at(nic, &ne_isa_state, isa->ioaddr);
}

void ne_disable(legacy_nic* nic, void*) { ne2k_reset(nic, &ne_isa_state); }

void ne_set_drvdata(void* hwdev, void* netdev) { isa_set_drvdata(static_cast<isa_card*>(hwdev), netdev); }
void* ne_get_drvdata(void* hwdev) { return isa_get_drvdata(static_cast<isa_card*>(hwdev)); }

int ne_isa_probe(isa_card* isa) {
	int rc = ne_isa_precheck(isa->ioaddr);
	if (rc != 0)
		return rc;
	return legacy_nic_attach(isa, ne_set_drvdata, &isa->dev, ne_legacy_probe, ne_disable);
}

void ne_isa_remove(isa_card* isa) { legacy_nic_detach(isa, ne_get_drvdata, ne_disable); }

constinit const uint16_t ne_probe_addrs[] = { 0x300, 0x280, 0x320, 0x340, 0x380, 0x220 };

} // namespace

TABLE_ENTRY(isa_drivers, ISA_DRIVER_KEY_NORMAL) isa_card_driver ne_isa_driver = {
	"ne", ne_probe_addrs, sizeof(ne_probe_addrs) / sizeof(ne_probe_addrs[0]), 0xd041, 0x0600, ne_isa_probe,
	ne_isa_remove,
};

} // namespace nimb
