// The HFA384x interface both builds share: commands, event waits, the
// buffer access path, configuration records, the join at bring-up and the
// data path with its RFC 1042 framing.
#include "drivers/legacy/prism2/prism2.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"

namespace nimb {

// Drives the card through two register helpers, on which commands, event waits and buffer copies
// are built. Bring-up initialises the card, writes its configuration records, enables it and waits
// for a link report before it installs the operations. From then on poll and transmit translate
// between Ethernet frames and 802.11 frames in the card's buffers. Everything works by polling
// with bounded waits, and the prism2_hw behind nic->driver_priv carries the last command's
// results, the BSSID and the drop count.
FILE_NUMBER(FILENO_prism2);

namespace {

constexpr uint8_t RFC1042_HEADER[6] = { 0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00 };

void put16(uint8_t* p, uint16_t v) {
	p[0] = static_cast<uint8_t>(v);
	p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

prism2_hw* hw_of(legacy_nic* nic) { return static_cast<prism2_hw*>(nic->driver_priv); }

int hfa384x_cmd_access(prism2_hw* hw, bool write, uint16_t rid) {
	return hfa384x_cmd(hw, write ? HFA384X_CMDCODE_ACCESS_WRITE : HFA384X_CMDCODE_ACCESS_READ, rid);
}

} // namespace

uint16_t prism2_read(prism2_hw* hw, uint16_t reg) {
	// A set membase selects the memory window, where register 0x30 sits at byte 0x60. With membase
	// null the same register is port iobase + 0x30.
	if (hw->membase)
		return readw(hw->membase + 2 * reg);
	return inw(static_cast<uint16_t>(hw->iobase + reg));
}

void prism2_write(prism2_hw* hw, uint16_t reg, uint16_t value) {
	if (hw->membase)
		writew(value, hw->membase + 2 * reg);
	else
		outw(value, static_cast<uint16_t>(hw->iobase + reg));
}

// Runs one command to completion. The result is 0 on success, the 7-bit code from the status
// register if the card reports one (status 0x0500 gives 5), or ERR(ETIMEDOUT) if the card stays
// busy or reports no completion in about a second.
int hfa384x_cmd(prism2_hw* hw, uint16_t cmd, uint16_t param0) {
	uint16_t reg = prism2_read(hw, HFA384X_CMD);
	for (unsigned int i = 0; (reg & HFA384X_CMD_BUSY) && i < 10; i++) {
		timer_delay_us(10);
		reg = prism2_read(hw, HFA384X_CMD);
	}
	if (reg & HFA384X_CMD_BUSY) {
		printf("hfa384x_cmd timeout(1), reg=0x%0hx.\n", reg);
		return ERR(ETIMEDOUT);
	}
	// Parameters go in before the command register, because writing that register starts the
	// command.
	prism2_write(hw, HFA384X_PARAM0, param0);
	prism2_write(hw, HFA384X_PARAM1, 0);
	prism2_write(hw, HFA384X_PARAM2, 0);
	hw->last_cmd = cmd;
	prism2_write(hw, HFA384X_CMD, cmd);
	uint16_t ev = 0;
	for (unsigned int i = 0; i < 5000; i++) {
		if (i)
			timer_delay_us(200);
		ev = prism2_read(hw, HFA384X_EV_STAT);
		if (ev & HFA384X_EV_CMD)
			break;
	}
	if (!(ev & HFA384X_EV_CMD)) {
		printf("hfa384x_cmd timeout(2), reg=0x%0hx.\n", ev);
		return ERR(ETIMEDOUT);
	}
	hw->status = prism2_read(hw, HFA384X_STATUS);
	hw->resp0 = prism2_read(hw, HFA384X_RESP0);
	hw->resp1 = prism2_read(hw, HFA384X_RESP1);
	hw->resp2 = prism2_read(hw, HFA384X_RESP2);
	// Acknowledged after the status and responses are read, so that the next command does not take
	// this completion for its own.
	prism2_write(hw, HFA384X_EV_ACK, HFA384X_EV_CMD);
	return (hw->status >> 8) & 0x7f;
}

// Polls until a bit of mask is set and returns the event register as read, so a caller waiting for
// several events can tell which came. A time-out returns 0. With 50 tries 10 us apart the wait is
// about half a millisecond.
uint16_t prism2_wait_event(prism2_hw* hw, uint16_t mask, uint16_t extra_ack, unsigned int wait_us,
	unsigned int tries, const char* what) {
	uint16_t reg = 0;
	unsigned int count = 0;
	while (count < tries) {
		if (count)
			timer_delay_us(wait_us);
		reg = prism2_read(hw, HFA384X_EV_STAT);
		count++;
		if (reg & mask)
			break;
	}
	// An event seen only on the last read counts as a time-out.
	if (count >= tries) {
		printf("hfa384x: Timed out waiting for %s\n", what);
		return 0;
	}
	// Only bits seen set are acknowledged, so an event that arrives after the read stays pending.
	prism2_write(hw, HFA384X_EV_ACK, static_cast<uint16_t>((mask | extra_ack) & reg));
	return reg;
}

// Points the data register at a byte offset inside a card buffer, and must succeed before DATA0 is
// used. An odd offset or one above 0x1000 gives ERR(EINVAL) with no register touched. If the card
// stays busy or flags an error, the raw offset register comes back, nonzero through that very bit.
int prism2_bap_prepare(prism2_hw* hw, uint16_t id, uint16_t offset) {
	if (offset > HFA384X_BAP_OFFSET_MAX || (offset & 1))
		return ERR(EINVAL);
	prism2_write(hw, HFA384X_SELECT0, id);
	timer_delay_us(10);
	prism2_write(hw, HFA384X_OFFSET0, offset);
	uint16_t reg = prism2_read(hw, HFA384X_OFFSET0);
	for (unsigned int i = 1; (reg & HFA384X_OFFSET_BUSY) && i < 5000; i++) {
		timer_delay_us(2);
		reg = prism2_read(hw, HFA384X_OFFSET0);
	}
	if (reg & (HFA384X_OFFSET_BUSY | HFA384X_OFFSET_ERR))
		return reg;
	return 0;
}

int copy_from_bap(prism2_hw* hw, uint16_t id, uint16_t offset, void* buffer, int length) {
	int rc = prism2_bap_prepare(hw, id, offset);
	if (rc) {
		printf("copy_from_bap(%#hx, %#hx, %d) failed, result=%#hx\n", id, offset, length, static_cast<uint16_t>(rc));
		return rc;
	}
	auto* out = static_cast<uint8_t*>(buffer);
	for (int i = 0; i < length / 2; i++)
		put16(out + 2 * i, prism2_read(hw, HFA384X_DATA0));
	if (length & 1)
		out[length - 1] = static_cast<uint8_t>(prism2_read(hw, HFA384X_DATA0));
	return 0;
}

int copy_to_bap(prism2_hw* hw, uint16_t id, uint16_t offset, const void* buffer, int length) {
	int rc = prism2_bap_prepare(hw, id, offset);
	if (rc) {
		printf("copy_to_bap(%#hx, %#hx, %d) failed, result=%#hx\n", id, offset, length, static_cast<uint16_t>(rc));
		return rc;
	}
	const auto* in = static_cast<const uint8_t*>(buffer);
	for (int i = 0; i < length / 2; i++)
		prism2_write(hw, HFA384X_DATA0, get16(in + 2 * i));
	// The card takes whole words, so a last odd byte is merged into the word already there.
	// Reading that word moved the position on, hence the second prepare: 5 bytes at offset 68
	// reselect offset 72, and only the low byte changes.
	if (length & 1) {
		uint16_t word = prism2_read(hw, HFA384X_DATA0);
		uint16_t at = static_cast<uint16_t>(offset + (length - 1));
		rc = prism2_bap_prepare(hw, id, at);
		if (rc) {
			printf("copy_to_bap(%#hx, %#hx, %d) failed, result=%#hx\n", id, at, 1, static_cast<uint16_t>(rc));
			return rc;
		}
		prism2_write(hw, HFA384X_DATA0, static_cast<uint16_t>((word & 0xff00) | in[length - 1]));
	}
	return 0;
}

// Reads a 6-byte record, which prism2_init uses for hardware addresses. The access command comes
// first, as it makes the card load the record into the buffer copied from here.
int prism2_rid_read(prism2_hw* hw, uint16_t rid, uint8_t* buffer) {
	if (hfa384x_cmd_access(hw, false, rid)) {
		printf("Call to hfa384x_cmd_access failed\n");
		return -1;
	}
	uint8_t header[4];
	if (copy_from_bap(hw, rid, 0, header, sizeof(header)))
		return -1;
	// The first header word counts 16-bit words, including the record id but not itself. A 6-byte
	// address therefore shows 4, and (4 - 1) * 2 = 6.
	int fwlen = (get16(header) - 1) * 2;
	if (fwlen != 6) {
		printf("RID len mismatch, rid=%#hx hlen=%d fwlen=%d\n", rid, 6, fwlen);
		return -1;
	}
	if (copy_from_bap(hw, rid, 4, buffer, 6))
		return -1;
	return 0;
}

// Fills the record first and then issues the write access that makes the card take it over. The
// result is -1 if a copy fails, otherwise that of the command. Lengths are counted in words: 34
// bytes give 34 / 2 + 1 = 18.
int prism2_rid_write(prism2_hw* hw, uint16_t rid, const void* data, int length) {
	uint8_t header[4];
	put16(header, static_cast<uint16_t>(length / 2 + 1));
	put16(header + 2, rid);
	if (copy_to_bap(hw, rid, 0, header, sizeof(header))) {
		printf("Failure writing record header\n");
		return -1;
	}
	if (copy_to_bap(hw, rid, 4, data, length)) {
		printf("Failure writing record data\n");
		return -1;
	}
	return hfa384x_cmd_access(hw, true, rid);
}

namespace {

// The message serves as the format string, so it must hold exactly one %hx conversion.
void write_word_record(prism2_hw* hw, uint16_t rid, uint16_t value, const char* message) {
	uint8_t data[2];
	put16(data, value);
	int rc = prism2_rid_write(hw, rid, data, sizeof(data));
	if (rc)
		printf(message, static_cast<uint16_t>(rc));
}

// One join attempt: 1 connected, 0 not connected, -1 give up.
int prism2_join_once(prism2_hw* hw, int attempt) {
	printf("Attempting to autojoin to any available access point (attempt %d)...", attempt);
	if (!prism2_wait_event(hw, HFA384X_EV_INFO, 0, 1000, 2000, "Info event"))
		return -1;
	printf("done\n");
	uint16_t fid = prism2_read(hw, HFA384X_INFO_FID);
	uint8_t length[2];
	if (copy_from_bap(hw, fid, 0, length, sizeof(length)))
		return -1;
	// A link status frame is its type and status word; a longer frame is
	// read only as far as this buffer, a shorter one has no status.
	uint8_t frame[32] = {};
	// The length word counts the words after it, the type included. A count of 2 gives 4 bytes,
	// while a count of 20 would give 40 and is cut to the 32 that fit.
	int words = get16(length);
	int bytes = words * 2 > static_cast<int>(sizeof(frame)) ? static_cast<int>(sizeof(frame)) : words * 2;
	if (bytes && copy_from_bap(hw, fid, 2, frame, bytes))
		return -1;
	uint16_t type = get16(frame);
	if (type != HFA384X_INFO_LINK_STATUS || words < 2) {
		printf("Unexpected info frame type %#hx (not LinkStatus type)\n", type);
		return -1;
	}
	uint16_t status = get16(frame + 2);
	if (status != HFA384X_LINK_CONNECTED) {
		printf("Link not connected (status %#hx)\n", status);
		return 0;
	}
	return 1;
}

} // namespace

// Failed commands and records are printed and passed over; the join alone decides the result.
// driver_priv is set at once, but ops only after the card reports a connected link.
int prism2_init(legacy_nic* nic, prism2_hw* hw, const legacy_nic_operations* ops) {
	nic->irq = 0;
	nic->driver_priv = hw;
	int rc = hfa384x_cmd(hw, HFA384X_CMDCODE_INIT, 0);
	if (rc)
		printf("Initialize command returned %#hx\n", static_cast<uint16_t>(rc));
	// Interrupts stay masked because the driver polls. Pending events are then cleared so that
	// later waits do not react to stale ones.
	prism2_write(hw, HFA384X_INT_EN, 0);
	prism2_write(hw, HFA384X_EV_ACK, 0xffff);
	prism2_rid_read(hw, HFA384X_RID_OWN_MAC, nic->hw_addr);
	write_word_record(hw, HFA384X_RID_MAX_DATA_LEN, 0x0908, "Set Max Data Length command returned %#hx\n");
	write_word_record(hw, HFA384X_RID_TX_RATE, 0x000f, "Set Transmit Rate command returned %#hx\n");
	write_word_record(hw, HFA384X_RID_AUTH_TYPE, 1, "Set Authentication Type command returned %#hx\n");
	// An empty desired network name: any network.
	const uint8_t ssid[34] = {};
	rc = prism2_rid_write(hw, HFA384X_RID_DESIRED_SSID, ssid, sizeof(ssid));
	if (rc)
		printf("Set SSID command returned %#hx\n", static_cast<uint16_t>(rc));
	write_word_record(hw, HFA384X_RID_PORT_TYPE, 1, "Set port type command returned %#hx\n");
	rc = hfa384x_cmd(hw, HFA384X_CMDCODE_ENABLE, 0);
	if (rc)
		printf("Enable command returned %#hx\n", static_cast<uint16_t>(rc));
	int joined = 0;
	// A result of -1 ends bring-up at once, while 0, a link report other than connected, allows
	// the second attempt.
	for (int attempt = 1; attempt <= 2 && !joined; attempt++) {
		int result = prism2_join_once(hw, attempt);
		if (result < 0)
			return 0;
		joined = result;
	}
	if (!joined) {
		printf("Too many failed attempts - aborting\n");
		return 0;
	}
	prism2_rid_read(hw, HFA384X_RID_CURRENT_BSSID, hw->bssid);
	// By design the card joins whatever open network answers first.
	printf("WARNING: Prism2 joined an open wireless network with no encryption\n");
	nic->ops = ops;
	return 1;
}

// With retrieve zero this reports a waiting frame and leaves its event pending. Otherwise one
// frame is taken and rebuilt in nic->packet; a refused or unreadable frame returns 0 with
// packet_len unchanged.
int prism2_poll(legacy_nic* nic, int retrieve) {
	prism2_hw* hw = hw_of(nic);
	if (!(prism2_read(hw, HFA384X_EV_STAT) & HFA384X_EV_RX))
		return 0;
	if (!retrieve)
		return 1;
	prism2_write(hw, HFA384X_EV_ACK, HFA384X_EV_RX);
	uint16_t fid = prism2_read(hw, HFA384X_RX_FID);
	uint8_t desc[HFA384X_DESC_LEN];
	if (copy_from_bap(hw, fid, 0, desc, sizeof(desc)))
		return 0;
	// The body is an RFC 1042 header and the payload; the Ethernet frame
	// is the destination, the source, the header's type and the payload.
	uint32_t length = get16(desc + HFA384X_DESC_DATA_LEN);
	if (length < PRISM2_SNAP_LEN || length > PRISM2_RX_BODY_MAX) {
		hw->rx_dropped++;
		return 0;
	}
	uint8_t snap[PRISM2_SNAP_LEN];
	if (copy_from_bap(hw, fid, HFA384X_DESC_LEN, snap, sizeof(snap)))
		return 0;
	if (memcmp(snap, RFC1042_HEADER, sizeof(RFC1042_HEADER)) != 0) {
		hw->rx_dropped++;
		return 0;
	}
	uint16_t fc = get16(desc + HFA384X_DESC_FRAME_CONTROL);
	// A body of 54 bytes leaves 46 of payload and a packet_len of 60. The length check above keeps
	// this subtraction from wrapping and the payload inside nic->packet.
	uint32_t payload = length - PRISM2_SNAP_LEN;
	if (payload && copy_from_bap(hw, fid, HFA384X_DESC_LEN + PRISM2_SNAP_LEN, nic->packet + 14,
			       static_cast<int>(payload)))
		return 0;
	memcpy(nic->packet, desc + HFA384X_DESC_ADDR1, 6);
	// From the distribution system the source is address 3; between
	// stations it is the sender, address 2.
	memcpy(nic->packet + 6, desc + ((fc & PRISM2_FC_FROM_DS) ? HFA384X_DESC_ADDR3 : HFA384X_DESC_ADDR2), 6);
	nic->packet[12] = snap[6];
	nic->packet[13] = snap[7];
	nic->packet_len = 14 + payload;
	return 1;
}

// Sends one frame and waits for its outcome. The card allocates a buffer and names it by an id;
// descriptor, SNAP header and payload go in at offsets 0, 60 and 68, and the transmit command
// names the same id. Failures are printed, not returned.
void prism2_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size, const uint8_t* data) {
	prism2_hw* hw = hw_of(nic);
	if (hfa384x_cmd(hw, HFA384X_CMDCODE_ALLOC, HFA384X_TX_BUFFER_SIZE)) {
		printf("hfa384x: Tx FID allocate command failed: Aborting transmit..\n");
		return;
	}
	if (!prism2_wait_event(hw, HFA384X_EV_ALLOC, HFA384X_EV_INFO, 10, 50, "Tx FID to be allocated\n"))
		return;
	uint16_t fid = prism2_read(hw, HFA384X_ALLOC_FID);
	uint8_t desc[HFA384X_DESC_LEN] = {};
	put16(desc + HFA384X_DESC_TX_CONTROL, 0x000e);
	put16(desc + HFA384X_DESC_FRAME_CONTROL, PRISM2_FC_DATA_TO_DS);
	// The frame travels through the access point, so address 1 is the BSSID, address 2 this
	// station and address 3 the final destination.
	memcpy(desc + HFA384X_DESC_ADDR1, hw->bssid, 6);
	memcpy(desc + HFA384X_DESC_ADDR2, nic->hw_addr, 6);
	memcpy(desc + HFA384X_DESC_ADDR3, destination, 6);
	put16(desc + HFA384X_DESC_DATA_LEN, static_cast<uint16_t>(PRISM2_SNAP_LEN + size));
	uint8_t snap[PRISM2_SNAP_LEN];
	memcpy(snap, RFC1042_HEADER, sizeof(RFC1042_HEADER));
	snap[6] = static_cast<uint8_t>(type >> 8);
	snap[7] = static_cast<uint8_t>(type);
	if (copy_to_bap(hw, fid, 0, desc, sizeof(desc)) ||
		copy_to_bap(hw, fid, HFA384X_DESC_LEN, snap, sizeof(snap)) ||
		copy_to_bap(hw, fid, HFA384X_DESC_LEN + PRISM2_SNAP_LEN, data, static_cast<int>(size)))
		return;
	int rc = hfa384x_cmd(hw, HFA384X_CMDCODE_TX, fid);
	if (rc)
		printf("hfa384x: Transmit failed with result %#hx.\n", static_cast<uint16_t>(rc));
	uint16_t ev = prism2_wait_event(hw, HFA384X_EV_TX | HFA384X_EV_TXEXC, HFA384X_EV_INFO, 200, 500, "Tx to complete\n");
	// A time-out gives 0, which lacks the exception bit, so it returns here with its message
	// already printed.
	if (!(ev & HFA384X_EV_TXEXC))
		return;
	fid = prism2_read(hw, HFA384X_TX_COMPL_FID);
	printf("Tx exception occurred with fid %#hx\n", fid);
	uint8_t status_bytes[2];
	if (copy_from_bap(hw, fid, HFA384X_DESC_STATUS, status_bytes, sizeof(status_bytes)))
		return;
	uint16_t status = get16(status_bytes);
	printf("hfa384x: Tx error occurred (status %#hx):\n", status);
	static constexpr struct {
		uint16_t bit;
		const char* text;
	} tx_errors[] = {
		{ 0x20, " ...acknowledgement error\n" }, { 0x08, " ...format error\n" },
		{ 0x04, " ...disconnected error\n" }, { 0x02, " ...AGED error\n" }, { 0x01, " ...retry error\n" },
	};
	for (const auto& e : tx_errors)
		if (status & e.bit)
			printf("%s", e.text);
}

void prism2_irq(legacy_nic*, legacy_irq_action) {}

void prism2_disable(legacy_nic*, void*) {}

void prism2_set_drvdata(void* hwdev, void* netdev) { pci_set_drvdata(static_cast<pci_device*>(hwdev), netdev); }

void* prism2_get_drvdata(void* hwdev) { return pci_get_drvdata(static_cast<pci_device*>(hwdev)); }

// Attribute memory is read at even offsets only: the code at at, the link at at + 2 and the body
// from at + 4. A tuple at 0 with link 3 is followed by the next at 4 + 2 * 3 = 10.
int prism2_cis_walk(const volatile uint8_t* attr, uint32_t window) {
	int found = 0;
	// Every tuple moves the walk at least 4 bytes on; it ends at the end
	// of the window when no end tuple comes first.
	for (uint32_t at = 0; at + 2 < window;) {
		uint8_t code = readb(attr + at);
		if (code == 0xff)
			break;
		uint32_t link = readb(attr + at + 2);
		uint32_t end = at + 4 + 2 * link;
		if (code == 0x15) {
			printf("...found ");
			uint32_t limit = end < window ? end : window;
			// Skips two body bytes and prints the strings behind them. A single zero becomes a
			// space, and a second zero or the end of the tuple stops the text. The limit keeps
			// reads inside the window even when the link claims more.
			for (uint32_t p = at + 8; p < limit; p += 2) {
				uint8_t c = readb(attr + p);
				if (c) {
					printf("%c", c);
					continue;
				}
				if (p + 2 >= limit || readb(attr + p + 2) == 0)
					break;
				printf(" ");
			}
			printf("\n");
			found = 1;
		}
		at = end;
	}
	return found;
}

} // namespace nimb
