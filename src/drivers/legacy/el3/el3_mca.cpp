// The 3c529 on Micro Channel: I/O base and IRQ from its POS registers.
#include "core/format.h"
#include "drivers/bus/mca.h"
#include "drivers/legacy/el3/el3.h"

namespace nimb {

namespace {

// Connects Micro Channel to the shared EtherLink III core. The legacy probe decodes I/O base and
// IRQ from the POS bytes, then hands over to etherlink3_probe with the adapter's own MCA id;
// disabling needs only the core, as nothing was enabled on the bus here.
int el3_mca_legacy_probe(legacy_nic* nic, void* hwdev) {
	auto* mca = static_cast<mca_card*>(hwdev);
	// Only the top six bits of pos[4] count, and bit 9 is fixed: 0x7c gives 0x7c00 | 0x200 =
	// 0x7e00.
	nic->io_base = static_cast<uint32_t>(((mca->pos[4] << 8) & 0xfc00) | 0x200);
	nic->irq = static_cast<uint8_t>(mca->pos[5] & 0x0f);
	printf("3c529 board found on MCA at %#hx IRQ %d -", static_cast<uint16_t>(nic->io_base), nic->irq);
	// The full mask makes all sixteen bits of the id count.
	return etherlink3_probe(nic, mca_id(mca), 0xffff);
}

void el3_mca_disable(legacy_nic* nic, void*) { etherlink3_disable(nic); }

void el3_mca_set_drvdata(void* hwdev, void* netdev) { mca_set_drvdata(static_cast<mca_card*>(hwdev), netdev); }
void* el3_mca_get_drvdata(void* hwdev) { return mca_get_drvdata(static_cast<mca_card*>(hwdev)); }

int el3_mca_probe(mca_card* mca, const mca_card_id*) {
	return legacy_nic_attach(mca, el3_mca_set_drvdata, &mca->dev, el3_mca_legacy_probe, el3_mca_disable);
}

void el3_mca_remove(mca_card* mca) { legacy_nic_detach(mca, el3_mca_get_drvdata, el3_mca_disable); }

constinit const mca_card_id el3_mca_ids[] = {
	{ "3Com 3c529 EtherLink III (10base2)", 0x627c },
	{ "3Com 3c529 EtherLink III (10baseT)", 0x627d },
	{ "3Com 3c529 EtherLink III (test mode)", 0x62db },
	{ "3Com 3c529 EtherLink III (TP or coax)", 0x62f6 },
	{ "3Com 3c529 EtherLink III (TP)", 0x62f7 },
};

} // namespace

TABLE_ENTRY(mca_drivers, MCA_DRIVER_KEY_NORMAL) mca_card_driver el3_mca_driver = {
	el3_mca_ids, sizeof(el3_mca_ids) / sizeof(el3_mca_ids[0]), el3_mca_probe, el3_mca_remove,
};

} // namespace nimb
