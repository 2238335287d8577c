// The ISAPnP bus root device: the initiation key, serial isolation on the
// first usable read port, and enumeration of each card's logical devices.
#include "drivers/bus/isapnp.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"

namespace nimb {

FILE_NUMBER(FILENO_isapnp);

TABLE_DEFINE(isapnp_drivers);

namespace {

// Shared by all reads below. Zero means no port has been tried, which makes the bus probe run
// isolation first.
constinit uint16_t isapnp_read_port = 0;

void write_address(uint8_t reg) { outb(reg, ISAPNP_ADDRESS); }
void write_data(uint8_t value) { outb(value, ISAPNP_WRITE_DATA); }
uint8_t read_data() { return inb(isapnp_read_port); }

void write_byte(uint8_t reg, uint8_t value) {
	write_address(reg);
	write_data(value);
}

uint8_t read_byte(uint8_t reg) {
	write_address(reg);
	return read_data();
}

void isapnp_wait_for_key() { write_byte(ISAPNP_CONFIGCONTROL, ISAPNP_CONFIG_WAIT_FOR_KEY); }
void isapnp_wake(uint8_t csn) { write_byte(ISAPNP_WAKE, csn); }

void isapnp_send_key() {
	timer_delay_ms(1);
	// The two zero writes reset the key detector in the cards; the 32 bytes after them must then
	// follow the shift register exactly, starting 0x6a, 0xb5, 0xda.
	write_address(0);
	write_address(0);
	uint8_t v = ISAPNP_LFSR_SEED;
	for (unsigned int i = 0; i < 32; i++) {
		write_address(v);
		v = static_cast<uint8_t>((v >> 1) | (((v ^ (v >> 1)) & 1) << 7));
	}
}

// Polls the ready bit up to 20 times, 1 ms apart. A timeout gives 0xff, which callers can't tell
// from data; the bus probe relies on it to see that no card answers.
uint8_t isapnp_read_resource_byte() {
	for (unsigned int i = 0; i < 20; i++) {
		if (read_byte(ISAPNP_STATUS) & 0x01)
			return read_byte(ISAPNP_RESOURCEDATA);
		timer_delay_ms(1);
	}
	return 0xff;
}

int resource_source(void*) { return isapnp_read_resource_byte(); }

// 0: cards numbered (or none there), 1: the port is unusable.
int isapnp_try_isolate() {
	// Old card numbers are cleared first, so each attempt starts with every card unnumbered.
	// wake(0) then addresses the unnumbered cards, which learn the read port as its address
	// shifted right by two: 0x213 is sent as 0x84.
	isapnp_wait_for_key();
	isapnp_send_key();
	write_byte(ISAPNP_CONFIGCONTROL, ISAPNP_CONFIG_RESET_CSN);
	timer_delay_ms(2);
	isapnp_wait_for_key();
	isapnp_send_key();
	isapnp_wake(0);
	write_byte(ISAPNP_READPORT, static_cast<uint8_t>(isapnp_read_port >> 2));
	timer_delay_ms(1);
	unsigned int csn = 0;
	int result = 0;
	for (;;) {
		write_address(ISAPNP_SERIALISOLATION);
		timer_delay_ms(1);
		uint8_t id[9] = {};
		unsigned int seen = 0, ones = 0;
		// Eight id bytes and a checksum arrive lowest bit first, two reads per bit. The pair 0x55,
		// 0xaa is a one; other pairs count as zero. Shifting in from the top leaves each byte in
		// normal order after eight bits.
		for (unsigned int bit = 0; bit < 72; bit++) {
			uint16_t pair = static_cast<uint16_t>(read_data() << 8);
			timer_delay_ms(1);
			pair = static_cast<uint16_t>(pair | read_data());
			timer_delay_ms(1);
			bool one = pair == 0x55aa;
			if (pair != 0xffff)
				seen++;
			if (one)
				ones++;
			uint8_t& byte = id[bit / 8];
			byte = static_cast<uint8_t>((byte >> 1) | (one ? 0x80 : 0));
		}
		// No ones means no further card answered. If none has been numbered yet but some read was
		// not 0xffff, something else drives this port, so it is rejected.
		if (ones == 0) {
			if (csn == 0 && seen != 0)
				result = 1;
			break;
		}
		// The checksum runs over the first 64 bits and must equal the ninth byte. A mismatch
		// rejects the port even if cards were already numbered; the next attempt renumbers them.
		uint8_t lfsr = ISAPNP_LFSR_SEED;
		for (unsigned int bit = 0; bit < 64; bit++)
			lfsr = isapnp_lfsr_next(lfsr, (id[bit / 8] >> (bit % 8)) & 1);
		if (lfsr != id[8]) {
			result = 1;
			break;
		}
		if (csn == 255)
			break;
		csn++;
		// Numbers start at 1. Once numbered, a card ignores wake(0), so the next round isolates
		// one of those remaining.
		write_byte(ISAPNP_CARDSELECTNUMBER, static_cast<uint8_t>(csn));
		timer_delay_ms(1);
		isapnp_wake(0);
		timer_delay_ms(1);
	}
	isapnp_wait_for_key();
	return result;
}

void isapnp_isolate() {
	// The ports tried run from 0x213 to 0x273, then from 0x383 to 0x3f3.
	for (uint16_t port = ISAPNP_READ_PORT_START; port <= ISAPNP_READ_PORT_MAX; port += ISAPNP_READ_PORT_STEP) {
		if (port >= ISAPNP_READ_PORT_SKIP_FIRST && port <= ISAPNP_READ_PORT_SKIP_LAST)
			continue;
		isapnp_read_port = port;
		if (isapnp_try_isolate() == 0)
			return;
	}
}

} // namespace

// Only the low bit of input_bit counts. From 0x6a, input 0 gives 0xb5, the same step as in the
// key, and input 1 gives 0x35.
uint8_t isapnp_lfsr_next(uint8_t lfsr, unsigned int input_bit) {
	return static_cast<uint8_t>((lfsr >> 1) | (((lfsr ^ (lfsr >> 1) ^ input_bit) & 1) << 7));
}

isapnp_walk_result isapnp_walk_resources(isapnp_byte_source source, void* context, unsigned int logdev,
	uint8_t ldid[6]) {
	memset(ldid, 0, 6);
	size_t taken = 0;
	unsigned int count = 0;
	// Every byte goes through here, so headers count towards the limit as well as item data.
	auto next = [&](int* out) {
		if (taken >= ISAPNP_RESOURCE_MAX)
			return false;
		taken++;
		*out = source(context);
		return *out >= 0;
	};
	for (;;) {
		int tag;
		if (!next(&tag))
			return ISAPNP_WALK_TRUNCATED;
		size_t length;
		unsigned int type;
		// Bit 7 marks a large item with a two-byte length. Its type becomes 0x100, outside the
		// four-bit small range, so it can match neither tag tested below. A small tag of 0x15
		// splits into type 2, length 5.
		if (tag & 0x80) {
			int lo, hi;
			if (!next(&lo) || !next(&hi))
				return ISAPNP_WALK_TRUNCATED;
			length = static_cast<size_t>(lo | (hi << 8));
			type = 0x100;
		} else {
			type = (tag >> 3) & 0x0f;
			length = tag & 0x07;
		}
		if (type == ISAPNP_TAG_END)
			return ISAPNP_WALK_ABSENT;
		// The whole item must lie within the bound before it is read.
		if (length > ISAPNP_RESOURCE_MAX - taken)
			return ISAPNP_WALK_TRUNCATED;
		// The && order matters: count advances only on Logical Device ID items, so logdev 1 means
		// the second of them.
		bool wanted = type == ISAPNP_TAG_LOGDEVID && count++ == logdev;
		// Unwanted items are still read through, since the source can only move forward.
		for (size_t i = 0; i < length; i++) {
			int byte;
			if (!next(&byte))
				return ISAPNP_WALK_TRUNCATED;
			if (wanted && i < 6)
				ldid[i] = static_cast<uint8_t>(byte);
		}
		if (wanted)
			return ISAPNP_WALK_FOUND;
	}
}

void isapnp_device_activate(isapnp_logical_device* isapnp, uint8_t activation) {
	isapnp_wait_for_key();
	isapnp_send_key();
	isapnp_wake(isapnp->csn);
	write_byte(ISAPNP_LOGICALDEVICENUMBER, isapnp->logdev);
	write_byte(ISAPNP_ACTIVATE, activation);
	timer_delay_ms(1);
	isapnp_wait_for_key();
}

uint16_t isapnp_current_read_port() { return isapnp_read_port; }
void isapnp_forget_read_port() { isapnp_read_port = 0; }

void isapnp_bus_remove(root_device* rootdev) {
	list_for_each_entry_safe(dev, tmp, &rootdev->dev.children, device, siblings) {
		isapnp_logical_device* isapnp = container_of(dev, isapnp_logical_device, dev);
		isapnp->driver->remove(isapnp);
		list_del(&dev->siblings);
		free(isapnp);
	}
}

int isapnp_bus_probe(root_device* rootdev) {
	if (!isapnp_read_port)
		isapnp_isolate();
	isapnp_logical_device* spare = nullptr;
	for (unsigned int csn = 1; csn <= 255; csn++) {
		for (unsigned int logdev = 0; logdev <= 255; logdev++) {
			isapnp_wait_for_key();
			isapnp_send_key();
			isapnp_wake(static_cast<uint8_t>(csn));
			uint8_t serial[9];
			// These nine bytes precede the resource data and must be consumed before the walk.
			// Numbers are handed out consecutively, so the first one without a card ends the whole
			// scan.
			for (uint8_t& byte : serial)
				byte = isapnp_read_resource_byte();
			if (serial[0] & 0x80) {
				isapnp_wait_for_key();
				free(spare);
				return 0;
			}
			uint8_t ldid[6];
			isapnp_walk_result walked = isapnp_walk_resources(resource_source, nullptr, logdev, ldid);
			// Absent and truncated alike end this card, and the scan goes on with the next number.
			if (walked != ISAPNP_WALK_FOUND) {
				isapnp_wait_for_key();
				break;
			}
			isapnp_logical_device* isapnp = spare;
			spare = nullptr;
			if (!isapnp) {
				isapnp = static_cast<isapnp_logical_device*>(malloc(sizeof(*isapnp)));
				if (!isapnp) {
					isapnp_wait_for_key();
					isapnp_bus_remove(rootdev);
					return ERR(ENOMEM);
				}
			}
			memset(isapnp, 0, sizeof(*isapnp));
			isapnp->csn = static_cast<uint8_t>(csn);
			isapnp->logdev = static_cast<uint8_t>(logdev);
			// The device must be selected before the reads below, which return the selected
			// device's registers.
			write_byte(ISAPNP_LOGICALDEVICENUMBER, isapnp->logdev);
			isapnp->vendor_id = static_cast<uint16_t>(ldid[0] | (ldid[1] << 8));
			isapnp->prod_id = static_cast<uint16_t>(ldid[2] | (ldid[3] << 8));
			isapnp->ioaddr = static_cast<uint16_t>((read_byte(ISAPNP_IOBASE_HI) << 8) | read_byte(ISAPNP_IOBASE_LO));
			isapnp->irqno = read_byte(ISAPNP_IRQNO);
			// Configuration ends before any driver runs, because isapnp_device_activate sends the
			// key and wakes the card itself.
			isapnp_wait_for_key();
			snprintf(isapnp->dev.name, sizeof(isapnp->dev.name), "ISAPnP%02x:%02x", csn, logdev);
			isapnp->dev.desc.bus_type = BUS_TYPE_ISAPNP;
			isapnp->dev.desc.vendor = isapnp->vendor_id;
			isapnp->dev.desc.device = isapnp->prod_id;
			isapnp->dev.desc.ioaddr = isapnp->ioaddr;
			isapnp->dev.desc.irq = isapnp->irqno;
			isapnp->dev.parent = &rootdev->dev;
			list_init(&isapnp->dev.children);
			list_push_front(&isapnp->dev.siblings, &rootdev->dev.children);
			bool taken = false;
			for_each_table_entry(driver, isapnp_drivers) {
				for (uint32_t i = 0; i < driver->id_count && !taken; i++) {
					const isapnp_card_id* id = &driver->ids[i];
					if (id->vendor_id != isapnp->vendor_id || ((id->prod_id ^ isapnp->prod_id) & 0xf0ff) != 0)
						continue;
					isapnp->driver = driver;
					isapnp->dev.driver_name = id->name;
					taken = driver->probe(isapnp, id) == 0;
				}
				if (taken)
					break;
			}
			if (taken)
				continue;
			list_del(&isapnp->dev.siblings);
			spare = isapnp;
		}
	}
	free(spare);
	return 0;
}

namespace {

constinit const root_driver isapnp_root_driver = { isapnp_bus_probe, isapnp_bus_remove };

} // namespace

ROOT_DEVICE(isapnp_root_device, ROOT_KEY_ISAPNP, "ISAPnP", &isapnp_root_driver);

} // namespace nimb
