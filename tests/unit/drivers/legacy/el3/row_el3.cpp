// EtherLink III models as wire devices, each where its probe looks: 3c509s
// on the ID port at 0x110 (one card, or two, the first tag driven), a 3c509
// in EISA slot 3, a 3c529 in Micro Channel slot 5 and a 3c595 on the fake
// PCI bus, and a 3c515 on ISAPnP.  Their bases stay
// clear of the ISA drivers' probe addresses.
#include <memory>

#include "core/device.h"
#include "drivers/bus/pci.h"
#include "drivers/legacy/el3/el3_model.h"
#include "harness/isapnp_model.h"
#include "harness/wire_model.h"
#include "platform/host/host_pci.h"

namespace {

const uint8_t MAC_FIRST[6] = { 0x00, 0x60, 0x8c, 0x10, 0x20, 0x30 };
const uint8_t MAC_SECOND[6] = { 0x00, 0x60, 0x8c, 0x90, 0x20, 0x31 };

struct el3_wire : model_host::wire_model {
	std::vector<std::unique_ptr<hw_test::el3_card>> cards;
	std::unique_ptr<hw_test::t509_id_port_model> id_port;
	std::unique_ptr<hw_test::eisa_slot_model> eisa;
	std::unique_ptr<hw_test::mca_pos_model> mca;
	std::unique_ptr<hw_test::pnp_card> pnp;
	uint32_t bus_type;
	nimb::host_pci_function* fn = nullptr;

	explicit el3_wire(uint32_t bus) : bus_type(bus) {}
	hw_test::el3_card* add(const uint8_t (&mac)[6], uint16_t base, uint16_t product) {
		cards.push_back(std::make_unique<hw_test::el3_card>(mac, product));
		hw_test::el3_card* card = cards.back().get();
		card->eeprom[8] = static_cast<uint16_t>(card->addr_config | ((base - 0x200) >> 4));
		return card;
	}
	// The card carrying the traffic: the one activated.
	hw_test::el3_card* live() const {
		for (const auto& card : cards) {
			if (card->mapped)
				return card.get();
		}
		return cards.front().get();
	}
	uint32_t busdevfn() const override { return fn ? fn->busdevfn : 0; }
	bool on_pci() const override { return fn != nullptr; }
	bool drives(const nimb::device* dev) const override { return dev && dev->desc.bus_type == bus_type; }
	bool receive(const model_host::frame& f) override { return live()->receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		for (auto& card : cards) {
			out.insert(out.end(), card->sent.begin(), card->sent.end());
			card->sent.clear();
		}
		return out;
	}
};

model_host::wire_model* create_isa() {
	auto* w = new el3_wire(nimb::BUS_TYPE_ISA);
	w->add(MAC_FIRST, 0x250, 0x9150);
	w->id_port = std::make_unique<hw_test::t509_id_port_model>(0x110, std::vector<hw_test::el3_card*>{ w->cards[0].get() });
	return w;
}

model_host::wire_model* create_pair() {
	auto* w = new el3_wire(nimb::BUS_TYPE_ISA);
	w->add(MAC_FIRST, 0x250, 0x9150);
	w->add(MAC_SECOND, 0x3b0, 0x9150);
	w->id_port = std::make_unique<hw_test::t509_id_port_model>(
		0x110, std::vector<hw_test::el3_card*>{ w->cards[0].get(), w->cards[1].get() });
	return w;
}

model_host::wire_model* create_eisa() {
	auto* w = new el3_wire(nimb::BUS_TYPE_EISA);
	hw_test::el3_card* card = w->add(MAC_FIRST, 0x300, 0x9150);
	w->eisa = std::make_unique<hw_test::eisa_slot_model>(3, card, 0x6d50, 0x9150);
	return w;
}

model_host::wire_model* create_mca() {
	auto* w = new el3_wire(nimb::BUS_TYPE_MCA);
	hw_test::el3_card* card = w->add(MAC_FIRST, 0x300, 0x627d);
	const uint8_t pos[8] = { 0x7d, 0x62, 0x00, 0x00, 0x30, 0x0a, 0x00, 0x00 };
	card->map_at(0x3200);
	w->mca = std::make_unique<hw_test::mca_pos_model>(5, pos);
	return w;
}

// A 3c595 with its OEM address, on 10baseT ("utp").
model_host::wire_model* create_pci() {
	auto* w = new el3_wire(nimb::BUS_TYPE_PCI);
	hw_test::el3_card* card = w->add(MAC_FIRST, 0x300, 0x9150);
	for (unsigned int i = 0; i < 3; i++)
		card->eeprom[10 + i] = card->eeprom[i];
	card->media_options = 0x08;
	card->map_at(0xe000);
	w->fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 11, 0), 0x10b7, 0x5950, 0x020000, 0);
	nimb::host_pci_set_bar(w->fn, 0, 0xe000 | nimb::PCI_BASE_ADDRESS_SPACE_IO, 0x20);
	return w;
}

// A 3c515 as logical device 0 of an ISA Plug and Play card, at 0x500
// (outside the read ports the card model answers) once activated.
model_host::wire_model* create_el515() {
	auto* w = new el3_wire(nimb::BUS_TYPE_ISAPNP);
	hw_test::el3_card* card = w->add(MAC_FIRST, 0x300, 0x5051);
	card->el515 = true;
	card->io_address_register = 0x500;
	const uint8_t serial_id[8] = { 0x50, 0x6d, 0x51, 0x50, 0x01, 0x00, 0x00, 0x00 };
	w->pnp = std::make_unique<hw_test::pnp_card>(serial_id);
	w->pnp->resources = { 0x0a, 0x10, 0x10, 0x15, 0x50, 0x6d, 0x51, 0x50, 0x00, 0x79, 0x00 };
	w->pnp->io_base[0] = 0x500;
	w->pnp->irq[0] = 10;
	w->pnp->on_activate = [card](uint8_t ldn, bool on) {
		if (ldn != 0)
			return;
		if (on)
			card->map_at(0x500);
		else
			card->unmap();
	};
	return w;
}

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row el3_isa_row = { "3c509", create_isa };
TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row el3_pair_row = { "3c509pair", create_pair };
TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row el3_eisa_row = { "3c509eisa", create_eisa };
TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row el3_mca_row = { "3c529", create_mca };
TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row el3_pci_row = { "3c595", create_pci };
TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row el515_row = { "3c515", create_el515 };
