// The 3c509 on plain ISA: the "3c509" root device finds its cards on the
// ID port and attaches each through the legacy wrapper.
#include "drivers/legacy/el3/t509.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/legacy/el3/el3.h"

namespace nimb {

// Finds ISA cards through one shared ID port, since they have no known I/O base until they are
// activated. The root probe picks the port, tags the cards one after another, then reads each
// card's I/O base by its tag and attaches it; the legacy probe activates the card there and passes
// it to the EtherLink III core. Every ID command goes through the port held in t509_id_port, so
// find_id_port must succeed before the others are used. The ID sequence has to precede a tag
// selection.
FILE_NUMBER(FILENO_t509);

namespace {

constinit uint16_t t509_id_port = 0;

void id_write(uint8_t value) { outb(value, t509_id_port); }

// The low five bits count steps of 16 above 0x200, so 0x10 gives 0x300 and the highest base is
// 0x3f0.
uint16_t card_base(uint16_t addr_config) { return static_cast<uint16_t>(((addr_config & 0x1f) << 4) + 0x200); }

int t509_legacy_probe(legacy_nic* nic, void* hwdev) {
	auto* card = static_cast<t509_card*>(hwdev);
	t509_send_id_sequence();
	id_write(static_cast<uint8_t>(T509_ID_SELECT_TAG | card->tag));
	// The activate command carries the base in its low five bits: for 0x300, 0xe0 | 0x30 is 0xf0.
	// Bit 5 of the shifted base is already set in the command.
	id_write(static_cast<uint8_t>(T509_ID_ACTIVATE | (card->ioaddr >> 4)));
	nic->io_base = card->ioaddr;
	return etherlink3_probe(nic, 0x9050, 0xf0ff);
}

void t509_legacy_disable(legacy_nic* nic, void* hwdev) {
	auto* card = static_cast<t509_card*>(hwdev);
	etherlink3_disable(nic);
	// Zero is the global reset command.
	outb(0, static_cast<uint16_t>(card->ioaddr + EL3_CMD));
	timer_delay_ms(1);
	// The reset card is untagged: it takes its tag back.
	t509_send_id_sequence();
	// Tag 0 addresses untagged cards only, so the others on the port keep their tags.
	id_write(T509_ID_SELECT_TAG);
	id_write(static_cast<uint8_t>(T509_ID_SET_TAG | card->tag));
	id_write(0);
}

void t509_set_drvdata(void* hwdev, void* netdev) { static_cast<t509_card*>(hwdev)->priv = netdev; }
void* t509_get_drvdata(void* hwdev) { return static_cast<t509_card*>(hwdev)->priv; }

// Tries 0x110 to 0x1f0 in steps of 0x10 and settles on the first port where bit 0 reads back as
// one after 0xff was written. With none, the port is set to 0.
bool find_id_port() {
	for (uint16_t p = T509_ID_PORT_FIRST; p <= T509_ID_PORT_LAST; p = static_cast<uint16_t>(p + T509_ID_PORT_STEP)) {
		outb(0, p);
		outb(0xff, p);
		if (inb(p) & 1) {
			t509_id_port = p;
			return true;
		}
	}
	t509_id_port = 0;
	return false;
}

// Tags every card on the port, 1 first: the card that wins the contention
// over the manufacturer id and the address takes the next tag and drops
// out of the following rounds.
uint32_t tag_cards() {
	t509_send_id_sequence();
	id_write(T509_ID_SET_TAG);
	uint32_t count = 0;
	while (count < T509_MAX_CARDS) {
		// With no untagged card left, the manufacturer word does not match and the count is final.
		if (t509_id_read_eeprom(EL3_EEPROM_WORD_MANUFACTURER) != EL3_MANUFACTURER)
			break;
		// The values are dropped; the reads are there for the contention, which the address words
		// decide between cards with the same manufacturer id.
		for (uint16_t i = 0; i < 3; i++)
			(void)t509_id_read_eeprom(i);
		count++;
		id_write(static_cast<uint8_t>(T509_ID_SET_TAG | count));
		id_write(0);
		// A new sequence and tag 0 bring back just the cards still without a tag for the next
		// round.
		t509_send_id_sequence();
		id_write(T509_ID_SELECT_TAG);
	}
	id_write(0);
	return count;
}

} // namespace

// A shift register with feedback 0xcf when the top bit falls out: 0xff becomes 0xfe ^ 0xcf = 0x31,
// and 0x31 becomes 0x62.
uint8_t t509_id_sequence_next(uint8_t v) {
	uint8_t next = static_cast<uint8_t>(v << 1);
	return (v & 0x80) ? static_cast<uint8_t>(next ^ 0xcf) : next;
}

void t509_send_id_sequence() {
	id_write(0);
	id_write(0);
	uint8_t v = 0xff;
	for (unsigned int i = 0; i < T509_ID_SEQUENCE_LENGTH; i++) {
		id_write(v);
		v = t509_id_sequence_next(v);
	}
}

// The word arrives one bit per read in bit 0 of the port, highest first, after 10 ms for the
// EEPROM. The card or cards meant must already be selected.
uint16_t t509_id_read_eeprom(uint16_t address) {
	id_write(static_cast<uint8_t>(T509_ID_READ_EEPROM | address));
	timer_delay_ms(10);
	uint16_t word = 0;
	for (unsigned int i = 0; i < 16; i++)
		word = static_cast<uint16_t>((word << 1) | (inw(t509_id_port) & 1));
	return word;
}

uint16_t t509_current_id_port() { return t509_id_port; }

// Also the clean-up when the probe runs out of memory. Detaching comes before unlinking and
// freeing because the disable routine still uses the card's tag and I/O base; the safe iteration
// allows the free inside the loop.
void t509_bus_remove(root_device* rootdev) {
	list_for_each_entry_safe(dev, tmp, &rootdev->dev.children, device, siblings) {
		t509_card* card = container_of(dev, t509_card, dev);
		legacy_nic_detach(card, t509_get_drvdata, t509_legacy_disable);
		list_del(&dev->siblings);
		free(card);
	}
}

int t509_bus_probe(root_device* rootdev) {
	// No port answering, or no card answering on it: there is no 3c509.
	if (!find_id_port())
		return ERR(ENOENT);
	uint32_t count = tag_cards();
	if (count == 0)
		return ERR(ENOENT);
	t509_card* spare = nullptr;
	for (uint32_t tag = 1; tag <= count; tag++) {
		// A card structure whose attach failed is used again for the next tag, so at most one
		// spare exists and the final free releases it.
		t509_card* card = spare;
		spare = nullptr;
		if (!card) {
			card = static_cast<t509_card*>(malloc(sizeof(*card)));
			if (!card) {
				t509_bus_remove(rootdev);
				return ERR(ENOMEM);
			}
		}
		// Needed even after an earlier use, as a spare still holds the fields of the failed card.
		memset(card, 0, sizeof(*card));
		card->tag = tag;
		t509_send_id_sequence();
		id_write(static_cast<uint8_t>(T509_ID_SELECT_TAG | tag));
		card->ioaddr = card_base(t509_id_read_eeprom(EL3_EEPROM_WORD_ADDR_CONFIG));
		id_write(0);
		snprintf(card->dev.name, sizeof(card->dev.name), "t509%02x", tag);
		card->dev.desc.bus_type = BUS_TYPE_ISA;
		card->dev.desc.vendor = EL3_MANUFACTURER;
		card->dev.desc.device = 0x9150;
		card->dev.desc.ioaddr = card->ioaddr;
		card->dev.parent = &rootdev->dev;
		list_init(&card->dev.children);
		list_push_back(&card->dev.siblings, &rootdev->dev.children);
		// A failed attach removes just this card from the list and the loop goes on; the bus probe
		// returns 0 even if no card attached.
		if (legacy_nic_attach(card, t509_set_drvdata, &card->dev, t509_legacy_probe, t509_legacy_disable) != 0) {
			list_del(&card->dev.siblings);
			spare = card;
		}
	}
	free(spare);
	return 0;
}

constinit const root_driver t509_root_driver = { t509_bus_probe, t509_bus_remove };

ROOT_DEVICE(t509_root_device, ROOT_KEY_3C509, "3c509", &t509_root_driver);

} // namespace nimb
