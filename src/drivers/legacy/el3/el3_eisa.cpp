// The 3c509 in an EISA slot: its registers at the slot's I/O base, enabled
// through the slot's configuration register.
#include "core/format.h"
#include "drivers/bus/eisa.h"
#include "drivers/legacy/el3/el3.h"

namespace nimb {

namespace {

// Connects the EISA bus to the shared EtherLink III core. Attaching runs the legacy probe, which
// takes the slot's I/O base, enables the card and only then lets etherlink3_probe at its
// registers. Disabling runs the other way, the core first and the slot's enable last.
int el3_eisa_legacy_probe(legacy_nic* nic, void* hwdev) {
	auto* eisa = static_cast<eisa_card*>(hwdev);
	nic->io_base = eisa->ioaddr;
	nic->irq = 0;
	eisa_card_enable(eisa, true);
	// 0x9150 from the id table, masked with 0xf0ff, is 0x9050: bits 8 to 11 do not take part in
	// the match.
	return etherlink3_probe(nic, 0x9050, 0xf0ff);
}

void el3_eisa_disable(legacy_nic* nic, void* hwdev) {
	etherlink3_disable(nic);
	eisa_card_enable(static_cast<eisa_card*>(hwdev), false);
}

void el3_eisa_set_drvdata(void* hwdev, void* netdev) { eisa_set_drvdata(static_cast<eisa_card*>(hwdev), netdev); }
void* el3_eisa_get_drvdata(void* hwdev) { return eisa_get_drvdata(static_cast<eisa_card*>(hwdev)); }

int el3_eisa_probe(eisa_card* eisa, const eisa_card_id*) {
	return legacy_nic_attach(eisa, el3_eisa_set_drvdata, &eisa->dev, el3_eisa_legacy_probe, el3_eisa_disable);
}

void el3_eisa_remove(eisa_card* eisa) { legacy_nic_detach(eisa, el3_eisa_get_drvdata, el3_eisa_disable); }

constinit const eisa_card_id el3_eisa_ids[] = {
	{ "3Com 3c509 EtherLink III (EISA)", 0x6d50, 0x9150 },
};

} // namespace

TABLE_ENTRY(eisa_drivers, EISA_DRIVER_KEY_NORMAL) eisa_card_driver el3_eisa_driver = {
	el3_eisa_ids, sizeof(el3_eisa_ids) / sizeof(el3_eisa_ids[0]), el3_eisa_probe, el3_eisa_remove,
};

} // namespace nimb
