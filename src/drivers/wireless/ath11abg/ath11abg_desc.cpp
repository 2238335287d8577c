// Atheros a/b/g descriptors: the receive descriptor common to the three
// families, the two-word transmit control of AR5210/AR5211 and the
// four-word one of AR5212, and their status words.
#include "drivers/wireless/ath11abg/ath11abg_hw.h"

#include "core/errno.h"
#include "core/string.h"

namespace nimb {

// Translates between the driver's requests and the bit layouts of the chip's descriptors.
// ath11abg_hw_init_desc_functions must run first; it picks the setup and status functions for the
// chip, which the driver then calls through pointers in ath11abg_hw. Setup clears the control and
// status words before filling them, so an old done bit cannot be taken for a new one. The status
// functions return EINPROGRESS until the chip sets that bit, and leave the caller's record
// untouched until then. The link and buffer address are the caller's to fill in.
FILE_NUMBER(FILENO_ath11abg);

namespace {

// Control 0 of both transmit layouts.
enum : uint32_t {
	TX_CTL0_LEN = 0x00000fff,
	TX_CTL0_RTSENA = 1u << 22,
	TX_CTL0_VEOL = 1u << 23,
	TX_CTL0_CLRDMASK = 1u << 24,
	TX_CTL0_INTREQ = 1u << 29,
	TX_CTL0_CTSENA = 1u << 31,
	TX_CTL1_LEN = 0x00000fff,
};

// Status words of a transmit descriptor.
enum : uint32_t {
	TX_S0_OK = 1u << 0,
	TX_S0_XRETRY = 1u << 1,
	TX_S0_FIFO = 1u << 2,
	TX_S0_FILTERED = 1u << 3,
	TX_S1_DONE = 1u << 0,
};

enum : uint32_t {
	RX_S1_DONE = 1u << 0,
	RX_S1_OK = 1u << 1,
	RX_S1_CRC = 1u << 2,
};

// Cuts out bits bits starting at bit first; the shift binds tighter than the mask. For example,
// field(0x00018000, 15, 4) is 3. The width must stay below 32, or the shift of 1u is undefined.
uint32_t field(uint32_t word, unsigned int first, unsigned int bits) {
	return word >> first & ((1u << bits) - 1);
}

// The request flags both transmit layouts keep in control 0.
uint32_t control0_flags(unsigned int flags) {
	uint32_t c = 0;
	if (flags & ATH11ABG_TXDESC_CLRDMASK)
		c |= TX_CTL0_CLRDMASK;
	if (flags & ATH11ABG_TXDESC_VEOL)
		c |= TX_CTL0_VEOL;
	if (flags & ATH11ABG_TXDESC_INTREQ)
		c |= TX_CTL0_INTREQ;
	if (flags & ATH11ABG_TXDESC_RTSENA)
		c |= TX_CTL0_RTSENA;
	return c;
}

// A size too wide for its field is an error, not a silent cut, since the chip would otherwise work
// with a different length from the buffer's. The four words cleared include the two status words.
int setup_rx_desc(ath11abg_hw*, ath11abg_desc* desc, uint32_t size, unsigned int flags) {
	memset(desc->word, 0, 4 * sizeof(desc->word[0]));
	desc->word[1] = size & ATH11ABG_RXDESC_SIZE;
	if (size & ~uint32_t{ATH11ABG_RXDESC_SIZE})
		return ERR(EINVAL, 2);
	if (flags & ATH11ABG_RXDESC_FLAG_INTREQ)
		desc->word[1] |= ATH11ABG_RXDESC_INTREQ;
	return 0;
}

// Returns EINVAL for zero tries, a zero rate code or a length that does not fit. The unnamed
// parameters, among them the transmit power, have no place in this layout; they keep the signature
// equal to that of the four-word function.
int setup_2word_tx_desc(ath11abg_hw* hw, ath11abg_desc* desc, unsigned int pkt_len, unsigned int hdr_len,
                        unsigned int type, unsigned int, unsigned int rate, unsigned int tries, unsigned int,
                        unsigned int antenna_mode, unsigned int flags, unsigned int, unsigned int rtscts_duration) {
	if (tries == 0 || rate == 0)
		return ERR(EINVAL, 3);
	uint32_t* ctl = desc->word;
	memset(ctl, 0, 4 * sizeof(ctl[0]));

	// The frame length counts the 4-byte checksum and the buffer length does not: a packet of 100
	// bytes gives 104 and 100. The longest packet accepted is thus 4091 bytes.
	const uint32_t frame_len = pkt_len + 4;
	if (frame_len & ~uint32_t{TX_CTL0_LEN} || pkt_len & ~uint32_t{TX_CTL1_LEN})
		return ERR(EINVAL, 4);

	// Every field is cut to its width: a wider value would set its
	// neighbours' bits.
	if (hw->ah_version == ATH11ABG_AR5210) {
		// The header length has six bits, 12 to 17, directly below the rate; the driver's 24
		// becomes 0x18000. Later chips of this layout are given no header length.
		if (hdr_len & ~0x3fu)
			return ERR(EINVAL, 5);
		ctl[0] = frame_len | hdr_len << 12 | (rate & 0xf) << 18 | (type & 0x7) << 26;
		ctl[1] = pkt_len;
	} else {
		ctl[0] = frame_len | (rate & 0xf) << 18 | (antenna_mode & 0xf) << 25;
		ctl[1] = pkt_len | (type & 0x7) << 20;
	}

	ctl[0] |= control0_flags(flags);
	if (flags & ATH11ABG_TXDESC_NOACK)
		ctl[1] |= 1u << 23;

	// Only the AR5210 gets a duration here; its low 13 bits land in bits 19 to 31.
	if (hw->ah_version == ATH11ABG_AR5210 && (flags & (ATH11ABG_TXDESC_RTSENA | ATH11ABG_TXDESC_CTSENA)))
		ctl[1] |= rtscts_duration << 19 & 0xfff80000;
	return 0;
}

int setup_4word_tx_desc(ath11abg_hw* hw, ath11abg_desc* desc, unsigned int pkt_len, unsigned int,
                        unsigned int type, unsigned int tx_power, unsigned int rate, unsigned int tries, unsigned int,
                        unsigned int antenna_mode, unsigned int flags, unsigned int rtscts_rate,
                        unsigned int rtscts_duration) {
	if (tries == 0 || rate == 0)
		return ERR(EINVAL, 6);
	// The offset is signed: power 30 with offset -4 gives 26. The upper limit matters because the
	// value is put into control 0 unmasked, next to the antenna field.
	uint32_t power = tx_power + static_cast<uint32_t>(static_cast<int32_t>(hw->ah_txpower.offset));
	if (power > ATH11ABG_TXPOWER_MAX)
		power = ATH11ABG_TXPOWER_MAX;

	uint32_t* ctl = desc->word;
	// Six words, because the two status words follow four control words here.
	memset(ctl, 0, 6 * sizeof(ctl[0]));

	const uint32_t frame_len = pkt_len + 4;
	if (frame_len & ~uint32_t{TX_CTL0_LEN})
		return ERR(EINVAL, 7);
	// Looks redundant after the check above, but a pkt_len near the 32-bit limit wraps to a small
	// frame_len when 4 is added; this test still rejects it.
	if (pkt_len & ~uint32_t{TX_CTL1_LEN})
		return ERR(EINVAL, 8);

	ctl[0] = frame_len | power << 16 | (antenna_mode & 0xf) << 25;
	ctl[1] = pkt_len | (type & 0xf) << 20;
	// Four bits at bit 16 hold the count plus 4: the driver's 4 tries are stored as 8, and a sum
	// above 15 would wrap.
	ctl[2] = ((tries + 4) & 0xf) << 16;
	ctl[3] = rate & 0x1f;

	ctl[0] |= control0_flags(flags);
	if (flags & ATH11ABG_TXDESC_CTSENA)
		ctl[0] |= TX_CTL0_CTSENA;
	if (flags & ATH11ABG_TXDESC_NOACK)
		ctl[1] |= 1u << 24;

	if (flags & (ATH11ABG_TXDESC_RTSENA | ATH11ABG_TXDESC_CTSENA)) {
		// A frame can be preceded by an RTS or by a CTS, but not by both.
		if ((flags & ATH11ABG_TXDESC_RTSENA) && (flags & ATH11ABG_TXDESC_CTSENA))
			return ERR(EINVAL, 9);
		// The duration keeps 15 bits, at most 32767. The rate goes to bits 20 to 24, so code 0x1b
		// becomes 0x01b00000.
		ctl[2] |= rtscts_duration & 0x7fff;
		ctl[3] |= rtscts_rate << 20 & 0x01f00000;
	}
	return 0;
}

// Decodes the fields both layouts have in common. Error bits are ORed in, so the caller must have
// cleared ts. They are looked at only when the OK bit is clear.
void fill_tx_status(const uint32_t s0, const uint32_t s1, ath11abg_tx_status* ts) {
	ts->tstamp = static_cast<uint16_t>(field(s0, 16, 16));
	ts->short_retry = static_cast<uint8_t>(field(s0, 4, 4));
	ts->long_retry = static_cast<uint8_t>(field(s0, 8, 4));
	ts->retry[0] = ts->long_retry;
	ts->seqnum = static_cast<uint16_t>(field(s1, 1, 12));
	// The cast makes the 8-bit value signed, so 0xff reads as -1.
	ts->ack_rssi = static_cast<int8_t>(field(s1, 13, 8));
	if (!(s0 & TX_S0_OK)) {
		if (s0 & TX_S0_XRETRY)
			ts->status |= ATH11ABG_TXERR_XRETRY;
		if (s0 & TX_S0_FIFO)
			ts->status |= ATH11ABG_TXERR_FIFO;
		if (s0 & TX_S0_FILTERED)
			ts->status |= ATH11ABG_TXERR_FILT;
	}
}

int proc_2word_tx_status(ath11abg_hw*, ath11abg_desc* desc, ath11abg_tx_status* ts) {
	const uint32_t s0 = desc->word[2], s1 = desc->word[3];
	if (!(s1 & TX_S1_DONE))
		return ERR(EINPROGRESS, 1);
	memset(ts, 0, sizeof(*ts));
	fill_tx_status(s0, s1, ts);
	// The status words carry no rate here, so it is read back from where setup put it in control
	// 0.
	ts->rate[0] = static_cast<uint8_t>(field(desc->word[0], 18, 4));
	ts->antenna = 1;
	ts->final_idx = 0;
	return 0;
}

int proc_4word_tx_status(ath11abg_hw*, ath11abg_desc* desc, ath11abg_tx_status* ts) {
	const uint32_t s0 = desc->word[4], s1 = desc->word[5];
	if (!(s1 & TX_S1_DONE))
		return ERR(EINPROGRESS, 2);
	memset(ts, 0, sizeof(*ts));
	fill_tx_status(s0, s1, ts);
	ts->rate[0] = static_cast<uint8_t>(field(desc->word[3], 0, 5));
	ts->final_idx = static_cast<uint8_t>(field(s1, 21, 2));
	// A clear bit 24 stands for antenna 1 and a set one for antenna 2.
	ts->antenna = (s1 & (1u << 24)) ? 2 : 1;
	return 0;
}

// Where the two receive status layouts keep their fields.
struct rx_layout {
	// Each first is a bit position and each bits a width, for use with field(). The timestamp is
	// in the second status word, the others in the first.
	unsigned int rate_bits, rssi_first, antenna_first, antenna_bits, tstamp_first, tstamp_bits;
};
constexpr rx_layout RX_5210 = { 4, 19, 27, 3, 15, 13 };
// The rate is one bit wider than in RX_5210, which moves the signal strength from bit 19 to 20 and
// the antenna from 27 to 28.
constexpr rx_layout RX_5212 = { 5, 20, 28, 4, 16, 15 };

// Reads what the two layouts share. The CRC error is set here; the callers add the errors whose
// bits differ between chips.
int decode_rx_status(const ath11abg_desc* desc, ath11abg_rx_status* rs, const rx_layout& l) {
	const uint32_t s0 = desc->word[2], s1 = desc->word[3];
	if (!(s1 & RX_S1_DONE))
		return ERR(EINPROGRESS, 3);
	memset(rs, 0, sizeof(*rs));
	rs->keyix = ATH11ABG_RXKEYIX_INVALID;
	rs->data_len = static_cast<uint16_t>(field(s0, 0, 12));
	rs->more = static_cast<uint8_t>(field(s0, 12, 1));
	rs->rate = static_cast<uint8_t>(field(s0, 15, l.rate_bits));
	rs->rssi = static_cast<int8_t>(field(s0, l.rssi_first, 8));
	rs->antenna = static_cast<uint8_t>(field(s0, l.antenna_first, l.antenna_bits));
	rs->tstamp = static_cast<uint16_t>(field(s1, l.tstamp_first, l.tstamp_bits));
	if (!(s1 & RX_S1_OK) && (s1 & RX_S1_CRC))
		rs->status |= ATH11ABG_RXERR_CRC;
	return 0;
}

// Serves the AR5210 and the AR5211. An unfinished descriptor returns its error and a good frame
// returns 0 with status 0; the error bits are read only for a bad frame.
int proc_5210_rx_status(ath11abg_hw*, ath11abg_desc* desc, ath11abg_rx_status* rs) {
	int rc = decode_rx_status(desc, rs, RX_5210);
	const uint32_t s1 = desc->word[3];
	if (rc < 0 || (s1 & RX_S1_OK))
		return rc;
	if (s1 & (1u << 3))
		rs->status |= ATH11ABG_RXERR_FIFO;
	// There is no separate PHY error flag here: a nonzero 3-bit code is itself the sign.
	if (field(s1, 5, 3)) {
		rs->status |= ATH11ABG_RXERR_PHY;
		rs->phyerr = static_cast<uint8_t>(field(s1, 5, 3));
	}
	if (s1 & (1u << 4))
		rs->status |= ATH11ABG_RXERR_DECRYPT;
	return 0;
}

// Same flow as proc_5210_rx_status, but the bits mean other things: bit 3 is a decryption error
// here and a FIFO error there, and bit 4 is a PHY error here and a decryption error there.
int proc_5212_rx_status(ath11abg_hw*, ath11abg_desc* desc, ath11abg_rx_status* rs) {
	int rc = decode_rx_status(desc, rs, RX_5212);
	const uint32_t s1 = desc->word[3];
	if (rc < 0 || (s1 & RX_S1_OK))
		return rc;
	if (s1 & (1u << 4)) {
		rs->status |= ATH11ABG_RXERR_PHY;
		rs->phyerr = static_cast<uint8_t>(field(s1, 8, 8));
	}
	if (s1 & (1u << 3))
		rs->status |= ATH11ABG_RXERR_DECRYPT;
	if (s1 & (1u << 5))
		rs->status |= ATH11ABG_RXERR_MIC;
	return 0;
}

} // namespace

// An unknown version is refused before any pointer is set. The range test relies on the version
// constants rising from AR5210 to AR5212. The AR5211 shares the functions of the AR5210, which
// tell the two apart by ah_version where they must.
int ath11abg_hw_init_desc_functions(ath11abg_hw* hw) {
	if (hw->ah_version < ATH11ABG_AR5210 || hw->ah_version > ATH11ABG_AR5212)
		return ERR(ENOTSUP, 3);
	hw->ah_setup_rx_desc = setup_rx_desc;
	if (hw->ah_version == ATH11ABG_AR5212) {
		hw->ah_setup_tx_desc = setup_4word_tx_desc;
		hw->ah_proc_tx_desc = proc_4word_tx_status;
		hw->ah_proc_rx_desc = proc_5212_rx_status;
	} else {
		hw->ah_setup_tx_desc = setup_2word_tx_desc;
		hw->ah_proc_tx_desc = proc_2word_tx_status;
		hw->ah_proc_rx_desc = proc_5210_rx_status;
	}
	return 0;
}

} // namespace nimb
