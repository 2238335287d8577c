// The ISAPnP 3c515: detected by its I/O address register and the
// manufacturer word of its EEPROM, both at I/O base + 0x2000 and up; run
// like the other EtherLink III cards with its windowed registers at the
// I/O base.
#include "core/errno.h"
#include "core/format.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/isapnp.h"
#include "drivers/legacy/el3/el3.h"
#include "drivers/legacy/el3/el515.h"

namespace nimb {

// Detects the 3c515 behind an ISAPnP logical device and hands it to the shared EtherLink III core.
// The probe activates the device, checks the I/O address register and the manufacturer word, picks
// a medium, reads the station address and ends in el3_bring_up. Every refusal after activation
// deactivates the device again.
FILE_NUMBER(FILENO_el515);

namespace {

constinit const char* el515_product = nullptr;

uint16_t port(uint32_t base, uint16_t offset) { return static_cast<uint16_t>(base + offset); }

// One tick at a time, at most EL515_EEPROM_TICKS.
bool eeprom_wait(uint32_t base) {
	// The delay comes before each test, so even a ready EEPROM costs one tick.
	for (unsigned int i = 0; i < EL515_EEPROM_TICKS; i++) {
		timer_delay_us(1000000 / TICKS_PER_SEC);
		if (!(inw(port(base, EL515_EEPROM_CMD)) & EL515_EEPROM_BUSY))
			return true;
	}
	return false;
}

void undo(isapnp_logical_device* isapnp) { isapnp_device_activate(isapnp, 0); }

int el515_probe(legacy_nic* nic, void* hwdev) {
	auto* isapnp = static_cast<isapnp_logical_device*>(hwdev);
	nic->io_base = isapnp->ioaddr;
	nic->irq = isapnp->irqno;
	uint32_t base = nic->io_base;
	// The registers are read from here on, so the device must be active first.
	isapnp_device_activate(isapnp, 1);
	// Only bits 4 to 8 of the address are compared. With base 0x300, a register value of 0x301
	// differs in bit 0 alone and passes, while 0x320 leaves 0x20 and fails.
	if ((inw(port(base, EL515_IO_ADDRESS)) ^ base) & 0x1f0) {
		undo(isapnp);
		return 0;
	}
	if (el515_read_eeprom(base, EL3_EEPROM_WORD_MANUFACTURER) != EL3_MANUFACTURER) {
		undo(isapnp);
		return 0;
	}
	el515_product = "3c515";
	// Both configuration registers belong to window 0.
	el3_select_window(base, 0);
	uint16_t config_ctrl = inw(port(base, EL3_W0_CONFIG_CTRL));
	uint16_t addr_config = inw(port(base, EL3_W0_ADDR_CONFIG));
	int medium = el3_choose_medium(config_ctrl, addr_config);
	if (medium < 0) {
		undo(isapnp);
		return 0;
	}
	// Words 0 to 2 hold the station address, high byte first. It must be in hw_addr before
	// el3_bring_up, which expects it there.
	for (uint16_t i = 0; i < 3; i++) {
		uint16_t w = el515_read_eeprom(base, i);
		nic->hw_addr[2 * i] = static_cast<uint8_t>(w >> 8);
		nic->hw_addr[2 * i + 1] = static_cast<uint8_t>(w);
	}
	return el3_bring_up(nic, medium);
}

// The core is shut down while the logical device is still active; deactivation comes last.
void el515_disable(legacy_nic* nic, void* hwdev) {
	el3_select_window(nic->io_base, 3);
	etherlink3_disable(nic);
	undo(static_cast<isapnp_logical_device*>(hwdev));
}

void el515_set_drvdata(void* hwdev, void* netdev) {
	isapnp_set_drvdata(static_cast<isapnp_logical_device*>(hwdev), netdev);
}
void* el515_get_drvdata(void* hwdev) { return isapnp_get_drvdata(static_cast<isapnp_logical_device*>(hwdev)); }

int el515_isapnp_probe(isapnp_logical_device* isapnp, const isapnp_card_id*) {
	return legacy_nic_attach(isapnp, el515_set_drvdata, &isapnp->dev, el515_probe, el515_disable);
}

void el515_isapnp_remove(isapnp_logical_device* isapnp) {
	legacy_nic_detach(isapnp, el515_get_drvdata, el515_disable);
}

constinit const isapnp_card_id el515_ids[] = {
	{ "3c515 (ISAPnP)", 0x6d50, 0x5051 },
};

} // namespace

uint16_t el515_read_eeprom(uint32_t base, uint16_t word) {
	outw(static_cast<uint16_t>(EL3_EEPROM_READ | word), port(base, EL515_EEPROM_CMD));
	(void)eeprom_wait(base);
	return inw(port(base, EL515_EEPROM_DATA));
}

const char* el515_product_name() { return el515_product; }

TABLE_ENTRY(isapnp_drivers, ISAPNP_DRIVER_KEY_NORMAL) isapnp_card_driver el515_driver = {
	el515_ids, sizeof(el515_ids) / sizeof(el515_ids[0]), el515_isapnp_probe, el515_isapnp_remove,
};

} // namespace nimb
