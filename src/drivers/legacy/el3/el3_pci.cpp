// The PCI EtherLink III adapters (3c590, 3c595 and the 3c900 generation)
// in programmed I/O: the FIFO data path of the ISA cards, with a connector
// chosen from the adapter's internal configuration.
#include "core/errno.h"
#include "core/format.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/legacy/el3/el3.h"
#include "drivers/legacy/el3/el3_pci.h"

namespace nimb {

// Drives the PCI adapters through the shared FIFO poll and transmit routines, adding their own
// EEPROM access, reset and connector choice. The probe fills the file-level state (base, available
// media, connector, internal configuration) and the station address, and the reset then programs
// the adapter from them, so it must come last. Disabling runs the same reset again before it turns
// the transceiver off. Registers sit behind windows, so each routine selects the window it needs
// before it touches a windowed register.
FILE_NUMBER(FILENO_el3_pci);

constinit const el3_connector_entry etherlink3_connector[8] = {
	{ "utp", 0x08 }, { "aui", 0x20 }, { "???", 0 }, { "bnc", 0x10 },
	{ "tx", 0x02 }, { "fx", 0x04 }, { "mii", 0x40 }, { "???", 0 },
};

namespace {

// One adapter at a time, as the wrapper allows.
constinit uint32_t el3_pci_base = 0;
// Seven media bits as read in the probe, matched against the available field of the connector
// table.
constinit uint8_t el3_pci_available = 0;
constinit unsigned int el3_pci_connector = 0;
// Kept between probe and reset because the reset changes only the connector and auto select bits
// and writes the others back as they were read.
constinit uint32_t el3_pci_internal_config = 0;

// The cast loses nothing from the base, since the probe refuses an I/O address above 0xffff.
uint16_t port(uint8_t offset) { return static_cast<uint16_t>(el3_pci_base + offset); }

// Up to 1000 polls a millisecond apart, so a stuck EEPROM costs about a second before false comes
// back.
bool etherlink3_pci_eeprom_wait() {
	for (unsigned int i = 0; i < 1000; i++) {
		if (!(inw(port(EL3_W0_EEPROM_CMD)) & EL3_EEPROM_BUSY))
			return true;
		timer_delay_ms(1);
	}
	printf("3c595: eeprom is busy.\n");
	return false;
}

// Leaves window 0 selected, so a caller must choose its own window afterwards. The wait before the
// command keeps it from reaching a busy EEPROM, the one after it keeps the data register from
// being read too early; a time-out in either gives 0xffff.
uint16_t read_eeprom(uint16_t address) {
	el3_select_window(el3_pci_base, 0);
	if (!etherlink3_pci_eeprom_wait())
		return 0xffff;
	outw(static_cast<uint16_t>(EL3_EEPROM_READ | address), port(EL3_W0_EEPROM_CMD));
	if (!etherlink3_pci_eeprom_wait())
		return 0xffff;
	return inw(port(EL3_W0_EEPROM_DATA));
}

void command_and_wait(uint16_t command) {
	el3_command(el3_pci_base, command);
	el3_wait_command(el3_pci_base);
}

// Needs nic->hw_addr and the file-level connector state filled in beforehand. It stops both
// directions, resets them, loads the station address, programs the connector and ends in window 1,
// where the FIFO and the receive and transmit status registers are.
void etherlink3_pci_reset(legacy_nic* nic) {
	uint32_t base = el3_pci_base;
	el3_command(base, EL3_RX_DISABLE);
	el3_command(base, EL3_RX_DISCARD);
	el3_wait_command(base);
	el3_command(base, EL3_TX_DISABLE);
	el3_command(base, EL3_STOP_COAX);
	timer_delay_ms(8);
	command_and_wait(EL3_RX_RESET);
	command_and_wait(EL3_TX_RESET);
	el3_silence(base);
	el3_select_window(base, 0);
	el3_load_station(base, nic->hw_addr);
	command_and_wait(EL3_RX_RESET);
	command_and_wait(EL3_TX_RESET);
	el3_empty_tx_status(base);
	el3_command(base, EL3_SET_STATUS_MASK | 0x1e);
	el3_command(base, EL3_SET_INTR_MASK | 0x1e);
	el3_command(base, EL3_ACK_ALL);
	el3_command(base, EL3_SET_RX_FILTER | EL3_FILTER_STATION_MULTI_BROAD);

	const char* note = "default";
	// Connectors 2 and 7 have no media bit and so always fail here. With available media 0x28 (utp
	// and aui), connector 3 (bnc, 0x10) fails too, and connector 0 is taken without a further
	// test.
	if (!(etherlink3_connector[el3_pci_connector].available & el3_pci_available)) {
		printf("warning: %s\n", "strange connector type in EEPROM.");
		el3_pci_connector = 0;
		note = "forced";
	}
	printf("selected %s. (%s)\n", etherlink3_connector[el3_pci_connector].name, note);
	el3_select_window(base, 3);
	// Clears the connector field (bits 20 to 22) and auto select (bit 24), then inserts the
	// choice: 0x01300000 with connector 3 becomes 0x00300000.
	el3_pci_internal_config = (el3_pci_internal_config & ~((7u << 20) | (1u << 24))) | (el3_pci_connector << 20);
	outl(el3_pci_internal_config, port(EL3_W3_INTERNAL_CONFIG));

	el3_command(base, EL3_STOP_COAX);
	timer_delay_ms(8);
	el3_select_window(base, 4);
	// All media bits go off first, so that nothing from an earlier connector stays on; aui and mii
	// keep this zero.
	outw(0, port(EL3_W4_MEDIA));
	switch (el3_pci_connector) {
	// Only bnc needs the coax transceiver started, and it gets 8 ms before the receiver and
	// transmitter are enabled.
	case 3:
		el3_command(base, EL3_START_COAX);
		timer_delay_ms(8);
		break;
	case 0: outw(EL3_MEDIA_LINK_BEAT_JABBER, port(EL3_W4_MEDIA)); break;
	case 4:
	case 5: outw(EL3_MEDIA_LINK_BEAT, port(EL3_W4_MEDIA)); break;
	default: break;
	}
	el3_select_window(base, 1);
	el3_command(base, EL3_RX_ENABLE);
	el3_command(base, EL3_TX_ENABLE);
}

// True acknowledges the whole status of an idle adapter, as the PCI cards want.
int etherlink3_pci_poll(legacy_nic* nic, int retrieve) { return el3_poll_at(nic, el3_pci_base, retrieve, true); }

void etherlink3_pci_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size,
	const uint8_t* data) {
	el3_transmit_at(nic, el3_pci_base, destination, type, size, data);
}

constinit const legacy_nic_operations etherlink3_pci_operations = {
	legacy_nic_connect_stub, etherlink3_pci_poll, etherlink3_pci_transmit, legacy_nic_irq_stub,
};

int etherlink3_pci_probe(legacy_nic* nic, void* hwdev) {
	auto* pci = static_cast<pci_device*>(hwdev);
	// Port numbers are 16 bits wide, so an absent or higher address cannot be driven and the
	// device is declined untouched.
	if (!pci->ioaddr || pci->ioaddr > 0xffff)
		return 0;
	// Port decoding on.
	pci_enable_device(pci);
	el3_pci_base = static_cast<uint32_t>(pci->ioaddr);
	nic->io_base = el3_pci_base;
	nic->irq = 0;
	el3_select_window(el3_pci_base, 0);
	el3_command(el3_pci_base, EL3_GLOBAL_RESET);
	// The global reset has to finish before window 3 is selected and read.
	el3_wait_command(el3_pci_base);

	el3_select_window(el3_pci_base, 3);
	el3_pci_available = static_cast<uint8_t>(inw(port(EL3_W3_MEDIA_OPTIONS)) & 0x7f);
	// These defaults stand when no medium is reported. The probe still goes on, and the reset then
	// finds connector 0 unavailable and reports it as forced.
	el3_pci_connector = 0;
	el3_pci_internal_config = 0;
	if (!el3_pci_available) {
		printf("no connectors!");
	} else {
		const char* separator = "";
		for (const el3_connector_entry& c : etherlink3_connector) {
			if (c.available & el3_pci_available) {
				printf("%s%s", separator, c.name);
				separator = "/";
			}
		}
		el3_pci_internal_config = inl(port(EL3_W3_INTERNAL_CONFIG));
		// Bits 20 to 22 index the eight-entry table, so the mask with 7 also keeps the index in
		// range: 0x00300000 gives 3, bnc.
		el3_pci_connector = (el3_pci_internal_config >> 20) & 7;
		if (el3_pci_internal_config & (1u << 24))
			printf("[*%s*]: disable 'auto select' with DOS util!", etherlink3_connector[el3_pci_connector].name);
		else
			printf("[*%s*]", etherlink3_connector[el3_pci_connector].name);
	}
	// The station address is in EEPROM words 10 to 12, high byte first: a word of 0x1234 gives the
	// bytes 12 34.
	for (uint16_t i = 0; i < 3; i++) {
		uint16_t w = read_eeprom(static_cast<uint16_t>(10 + i));
		nic->hw_addr[2 * i] = static_cast<uint8_t>(w >> 8);
		nic->hw_addr[2 * i + 1] = static_cast<uint8_t>(w);
	}
	etherlink3_pci_reset(nic);
	nic->ops = &etherlink3_pci_operations;
	return 1;
}

void etherlink3_pci_disable(legacy_nic* nic, void*) {
	// The reset starts the selected connector again, which is why the coax stop and the cleared
	// media register come after it.
	etherlink3_pci_reset(nic);
	el3_command(el3_pci_base, EL3_STOP_COAX);
	timer_delay_ms(8);
	el3_select_window(el3_pci_base, 4);
	outw(0, port(EL3_W4_MEDIA));
	el3_select_window(el3_pci_base, 1);
}

void el3_pci_set_drvdata(void* hwdev, void* netdev) { pci_set_drvdata(static_cast<pci_device*>(hwdev), netdev); }
void* el3_pci_get_drvdata(void* hwdev) { return pci_get_drvdata(static_cast<pci_device*>(hwdev)); }

int el3_pci_probe(pci_device* pci) {
	return legacy_nic_attach(pci, el3_pci_set_drvdata, &pci->dev, etherlink3_pci_probe, etherlink3_pci_disable);
}

void el3_pci_remove(pci_device* pci) { legacy_nic_detach(pci, el3_pci_get_drvdata, etherlink3_pci_disable); }

constinit const pci_device_id el3_pci_ids[] = {
	PCI_ROM(0x10b7, 0x5900, "3c590", "3c590", 0),
	PCI_ROM(0x10b7, 0x5950, "3c595", "3c595", 0),
	PCI_ROM(0x10b7, 0x5951, "3c595-1", "3c595-1", 0),
	PCI_ROM(0x10b7, 0x5952, "3c595-2", "3c595-2", 0),
	PCI_ROM(0x10b7, 0x9000, "3c900-tpo", "3c900-tpo", 0),
	PCI_ROM(0x10b7, 0x9001, "3c900-t4", "3c900-t4", 0),
	PCI_ROM(0x10b7, 0x9004, "3c900b-tpo", "3c900b-tpo", 0),
	PCI_ROM(0x10b7, 0x9005, "3c900b-combo", "3c900b-combo", 0),
	PCI_ROM(0x10b7, 0x9006, "3c900b-tpb2", "3c900b-tpb2", 0),
	PCI_ROM(0x10b7, 0x900a, "3c900b-fl", "3c900b-fl", 0),
	PCI_ROM(0x10b7, 0x9800, "3c980-cyclone-1", "3c980-cyclone-1", 0),
	PCI_ROM(0x10b7, 0x9805, "3c9805-1", "3c9805-1", 0),
	PCI_ROM(0x10b7, 0x7646, "3csoho100-tx-1", "3csoho100-tx-1", 0),
	PCI_ROM(0x10b7, 0x4500, "3c450-1", "3c450-1", 0),
};

} // namespace

// After the bus-mastering 3c90x driver, which takes the ids both list.
TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_FALLBACK) pci_driver el3_pci_driver = {
	el3_pci_ids, sizeof(el3_pci_ids) / sizeof(el3_pci_ids[0]), 0, 0, el3_pci_probe, el3_pci_remove,
};

} // namespace nimb
