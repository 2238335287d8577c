// The ISAPnP 3c515 on the port model behind an ISA Plug and Play card
// model: detection by the I/O address register and the EEPROM's
// manufacturer word (a table), and a detected card carrying full-size
// frames until disable deactivates it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "drivers/bus/isapnp.h"
#include "drivers/legacy/el3/el3_model.h"
#include "drivers/legacy/el3/el515.h"
#include "drivers/legacy/isa_bench.h"
#include "harness/hw_fixture.h"
#include "harness/isapnp_model.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;

const uint8_t MAC[6] = { 0x00, 0x60, 0x08, 0x51, 0x51, 0x05 };
// Vendor 0x6d50, product 0x5051 as read, then a serial number.
const uint8_t SERIAL_ID[8] = { 0x50, 0x6d, 0x51, 0x50, 0x01, 0x00, 0x00, 0x00 };
constexpr uint16_t BASE = 0x500;

class el515_bench : public hw_test::hw_fixture {
protected:
	void SetUp() override {
		hw_fixture::SetUp();
		nimb::isapnp_forget_read_port();
		// The test's root device starts with an empty child list, so a child found after the bus
		// probe was put there by that probe.
		root.dev = nimb::device{};
		nimb::list_init(&root.dev.children);
	}
	// The driver goes first, while both models still exist, because closing and deactivating reach
	// them. The faults are read after that, so they cover the removal too. The Plug and Play model
	// goes before the card, which its activation callback uses.
	void TearDown() override {
		remove();
		if (card)
			EXPECT_EQ(card->faults, std::vector<std::string>{});
		pnp.reset();
		card.reset();
		nimb::isapnp_forget_read_port();
		hw_fixture::TearDown();
	}
	// May be called twice: the row loop calls it and TearDown calls it again. The second time
	// netdev is null, so only the bus removal is repeated.
	void remove() {
		if (netdev) {
			hw_test::take_received(netdev);
			if (nimb::netdev_is_open(netdev))
				nimb::net_device_close(netdev);
		}
		nimb::isapnp_bus_remove(&root);
		netdev = nullptr;
	}
	// Builds a fresh card and runs the bus probe over it. netdev stays null when the probe leaves
	// no child, which is how a refused card shows.
	void probe(uint16_t io_register, uint16_t manufacturer) {
		card = std::make_unique<hw_test::el3_card>(MAC, 0x5051);
		card->el515 = true;
		card->io_address_register = io_register;
		card->eeprom[7] = manufacturer;
		pnp = std::make_unique<hw_test::pnp_card>(SERIAL_ID);
		// Version 1.0, logical device 0 (the 3c515), End.
		pnp->resources = { 0x0a, 0x10, 0x10, 0x15, 0x50, 0x6d, 0x51, 0x50, 0x00, 0x79, 0x00 };
		pnp->io_base[0] = BASE;
		pnp->irq[0] = 10;
		// The port model answers at BASE only while logical device 0 is active, so a driver
		// touching the ports before activation or after deactivation does not find the card.
		pnp->on_activate = [this](uint8_t ldn, bool on) {
			if (ldn != 0)
				return;
			if (on)
				card->map_at(BASE);
			else
				card->unmap();
		};
		ASSERT_EQ(nimb::isapnp_bus_probe(&root), 0);
		list_for_each_entry(dev, &root.dev.children, nimb::device, siblings) {
			netdev = static_cast<nimb::net_device*>(container_of(dev, nimb::isapnp_logical_device, dev)->priv);
		}
	}

	std::unique_ptr<hw_test::el3_card> card;
	std::unique_ptr<hw_test::pnp_card> pnp;
	nimb::root_device root{};
	nimb::net_device* netdev = nullptr;
};

TEST_F(el515_bench, detection_needs_the_address_register_and_the_manufacturer_word) {
	// Bits 4-8 of BASE 0x500 are 0x100. 0x50f gives the same 0x100 and is taken; 0x510 gives 0x110
	// and 0x400 gives 0, so both are refused.
	struct row {
		uint16_t io_register;
		uint16_t manufacturer;
		bool taken;
	} rows[] = {
		{ BASE, 0x6d50, true },
		// Bits outside 4-8 are not compared.
		{ BASE | 0x0f, 0x6d50, true },
		{ BASE ^ 0x010, 0x6d50, false },
		{ BASE ^ 0x100, 0x6d50, false },
		{ BASE, 0x6d51, false },
	};
	for (const row& r : rows) {
		probe(r.io_register, r.manufacturer);
		EXPECT_EQ(netdev != nullptr, r.taken) << std::hex << r.io_register << " " << r.manufacturer;
		EXPECT_EQ(pnp->active[0], r.taken) << "a card not taken is deactivated again";
		if (r.taken)
			EXPECT_STREQ(nimb::el515_product_name(), "3c515");
		remove();
		EXPECT_FALSE(pnp->active[0]);
		EXPECT_EQ(card->faults, std::vector<std::string>{});
		pnp.reset();
		card.reset();
		nimb::isapnp_forget_read_port();
	}
}

TEST_F(el515_bench, detected_card_carries_full_size_frames_until_disable) {
	probe(BASE, 0x6d50);
	ASSERT_NE(netdev, nullptr);
	EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(MAC, MAC + 6));
	EXPECT_EQ(bytes(card->station, card->station + 6), bytes(MAC, MAC + 6));
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// 60 and 1514 bytes are the shortest and longest Ethernet frames without the CRC.
	hw_test::exchange_frames(netdev, *card, MAC, { 60, 1514 });
	// The device is still open here, so this also covers a close followed by the bus removal.
	remove();
	EXPECT_FALSE(card->rx_enabled);
	EXPECT_FALSE(pnp->active[0]);
	EXPECT_FALSE(card->mapped);
}

} // namespace
