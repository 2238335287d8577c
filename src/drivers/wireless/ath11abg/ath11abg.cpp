// The AR5210/AR5211/AR5212 driver core (see the header): PCI glue, the
// 802.11 driver operations, the descriptor rings and the receive and
// transmit paths.  The driver is polled; interrupts only decide whether
// poll looks at the interrupt status.  Lengths the chip writes back are
// checked against the buffer before it is extended, and one poll makes at
// most 1001 passes over the interrupt status.
#include "drivers/wireless/ath11abg/ath11abg.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pci_io.h"
#include "net/netdevice.h"
#include "net/wireless/net80211.h"

namespace nimb {

// Drives the chip through two rings that share one array of ath11abg_buf records, each tied to one
// hardware descriptor. A record moves from txbuf to the transmit queue in transmit and returns in
// handle_tx or txq_drain; receive records circulate on rxbuf, where handle_rx swaps in a new
// buffer and rxbuf_setup links the record behind the previous one. Probe allocates everything and
// registers the device, open picks the channel and resets the chip, and poll then dispatches on
// the interrupt status. The INVALID status bit, set during probe and cleared after registration,
// makes poll and much of the stop path keep off the hardware.
FILE_NUMBER(FILENO_ath11abg);

constinit const ath11abg_rate ath11abg_rates[ATH11ABG_NR_RATES] = {
	{ 10, 3, 0x1b }, { 20, 1, 0x1a }, { 55, 1, 0x19 }, { 110, 1, 0x18 }, { 60, 3, 0x0b },
	{ 90, 3, 0x0f }, { 120, 3, 0x0a }, { 180, 3, 0x0e }, { 240, 3, 0x09 }, { 360, 3, 0x0d },
	{ 480, 3, 0x08 }, { 540, 3, 0x0c }, { 20, 2, 0x1e }, { 55, 2, 0x1d }, { 110, 2, 0x1c },
};

// The first match wins, so a rate listed twice gives its long-preamble code: 110 gives 0x18, not
// 0x1c. ath11abg_config does its own search where the preamble matters.
int ath11abg_bitrate_to_hw_code(int bitrate) {
	for (const ath11abg_rate& r : ath11abg_rates)
		if (r.bitrate == bitrate)
			return r.code;
	// An unknown rate falls back to the code of 1 Mbit/s, the first table entry.
	return 0x1b;
}

// Codes are unique in the table, so the long and short forms both map back to one rate: 0x18 and
// 0x1c each give 110. An unknown code gives 10, which is 1 Mbit/s.
int ath11abg_hw_code_to_bitrate(int code) {
	for (const ath11abg_rate& r : ath11abg_rates)
		if (r.code == code)
			return r.bitrate;
	return 10;
}

namespace {

// The private area: the record the hardware layer knows, and what the
// system's DMA interface needs besides.
struct ath11abg_softc {
	// softc_of(ath11abg_priv*) gets back to the whole record from the address of this member.
	ath11abg_priv priv;
	dma_device* dma;
	// The mapping of the descriptor block; it is needed again in desc_free to release that block.
	dma_mapping desc_map;
};

// Open stores this in imask, and ath11abg_irq writes it to the chip on each switch and after each
// successful reset.
constexpr uint32_t INT_MASK = ATH11ABG_INT_RXOK | ATH11ABG_INT_RXERR | ATH11ABG_INT_RXEOL | ATH11ABG_INT_RXORN |
			      ATH11ABG_INT_TXDESC | ATH11ABG_INT_TXEOL | ATH11ABG_INT_FATAL | ATH11ABG_INT_GLOBAL;
// Marks a receive record that was the tail of the ring when a walk began. The flag outlives the
// walk, so a later poll still knows that the record must wait for its successor.
constexpr unsigned int HOLD = 0x1;
constexpr unsigned int POLL_PASSES = 1001;
constexpr uint64_t CALIBRATION_TICKS = 10240;
// Shared by both bands. The 2.4 GHz loop yields at most 26 channels, which leaves 14 places for
// the 13 listed at 5 GHz.
constexpr unsigned int MAX_CHANNELS = 40;

// The 5 GHz channels listed on A-capable chips, where their range holds them.
constexpr uint8_t CHANNELS_5GHZ[] = { 36, 40, 44, 48, 52, 56, 60, 64, 149, 153, 157, 161, 165 };

ath11abg_softc* softc_of(wlan_device* dev) { return static_cast<ath11abg_softc*>(dev->priv); }
ath11abg_priv* priv_of(wlan_device* dev) { return &softc_of(dev)->priv; }
ath11abg_softc* softc_of(ath11abg_priv* priv) { return container_of(priv, ath11abg_softc, priv); }

bool invalid(const ath11abg_priv* priv) { return priv->status & ATH11ABG_STAT_INVALID; }

void fill_channel(wlan_channel* c, uint8_t band, unsigned int freq, uint16_t hw_value) {
	c->band = band;
	c->center_freq = static_cast<uint16_t>(freq);
	c->maxpower = 0;
	c->hw_value = hw_value;
}

// Fills in the 2.4 GHz channels that the chip's range holds and returns how many were written. A
// chip without the mode gives 0, and room bounds the writes to the array.
int copy_channels(ath11abg_hw* hw, wlan_channel* channels, unsigned int mode, unsigned int room) {
	if (!(hw->ah_modes & (1u << mode)))
		return 0;
	unsigned int count = 0;
	for (unsigned int n = 1; n <= 26 && count < room; n++) {
		// Channels 1 to 13 are 5 MHz apart, 14 stands alone and the rest are 20 MHz apart: 1 gives
		// 2412, 13 gives 2472 and 15 gives 2512.
		unsigned int f = n <= 13 ? 2407 + 5 * n : n == 14 ? 2484 : 2212 + 20 * n;
		if (f < hw->ah_range_2ghz[0] || f > hw->ah_range_2ghz[1])
			continue;
		fill_channel(&channels[count++], WLAN_BAND_2GHZ, f, mode == ATH11ABG_MODE_G ? ATH11ABG_CHAN_G : ATH11ABG_CHAN_B);
	}
	return static_cast<int>(count);
}

// The caller passes the array position behind the 2.4 GHz entries and the room left there, so the
// two lists end up back to back.
int copy_channels_5ghz(ath11abg_hw* hw, wlan_channel* channels, unsigned int room) {
	unsigned int count = 0;
	for (uint8_t n : CHANNELS_5GHZ) {
		if (count >= room)
			break;
		// Channel 36 gives 5180 MHz and channel 165 gives 5825 MHz.
		unsigned int f = 5000 + 5 * n;
		if (f < hw->ah_range_5ghz[0] || f > hw->ah_range_5ghz[1])
			continue;
		fill_channel(&channels[count++], WLAN_BAND_5GHZ, f, ATH11ABG_CHAN_A);
	}
	return static_cast<int>(count);
}

// Gives an unsent frame back to the stack as cancelled. Clearing iob makes a second call on the
// same record do nothing; the record's list membership is left to the caller.
void txbuf_free(wlan_device* dev, ath11abg_buf* bf) {
	if (!bf->iob)
		return;
	wlan_tx_done(dev, bf->iob, 0, ERR(ECANCELED));
	bf->iob = nullptr;
}

// Releases the frames, the descriptor block and the record array. Records still on the transmit
// queue are not visited, so txq_drain must have moved them back to txbuf beforehand. The list
// nodes live inside bufptr, which is why both walks come before it is freed.
void desc_free(ath11abg_priv* priv) {
	ath11abg_softc* sc = softc_of(priv);
	list_for_each_entry_safe(bf, tmp, &priv->txbuf, ath11abg_buf, list)
		txbuf_free(priv->dev, bf);
	list_for_each_entry_safe(bf, tmp, &priv->rxbuf, ath11abg_buf, list) {
		if (bf->iob)
			io_buffer_free_rx(bf->iob);
		bf->iob = nullptr;
	}
	if (priv->desc)
		dma_buffer_free(&sc->desc_map, priv->desc, priv->desc_len);
	priv->desc = nullptr;
	free(priv->bufptr);
	priv->bufptr = nullptr;
}

// A receive buffer whose bus address is aligned to the cache line.
io_buffer* rx_iob_alloc(ath11abg_priv* priv, uint32_t* address) {
	ath11abg_softc* sc = softc_of(priv);
	// The extra cachelsz - 1 bytes leave room for the worst alignment shift and still keep
	// rxbufsize bytes behind it.
	io_buffer* iob = io_buffer_alloc_rx(priv->rxbufsize + priv->cachelsz - 1, sc->dma);
	if (!iob)
		return nullptr;
	uint64_t bus = dma_address(&iob->map, iob->data);
	// Descriptors hold 32-bit bus addresses, so a buffer that could reach past 4 GiB is refused
	// instead of having its address truncated.
	if (bus + priv->rxbufsize + priv->cachelsz > (uint64_t{1} << 32)) {
		io_buffer_free_rx(iob);
		return nullptr;
	}
	uint32_t a = static_cast<uint32_t>(bus);
	// With a 64-byte line and an address ending in 0x10, rest is 16, so 48 bytes are reserved and
	// the address moves on to the next multiple of 64. The reserve and the address must change by
	// the same amount, or the chip would write somewhere other than where the data pointer looks.
	if (uint32_t rest = a % priv->cachelsz) {
		io_buffer_reserve(iob, priv->cachelsz - rest);
		a += priv->cachelsz - rest;
	}
	*address = a;
	return iob;
}

// Arms one record for the chip and appends it to the hardware chain. A record that still has its
// buffer reuses it, so a dropped frame costs no allocation.
int rxbuf_setup(ath11abg_priv* priv, ath11abg_buf* bf) {
	ath11abg_hw* hw = priv->ah;
	if (!bf->iob) {
		bf->iob = rx_iob_alloc(priv, &bf->iobaddr);
		if (!bf->iob)
			return ERR(ENOMEM, 1);
	}
	ath11abg_desc* ds = bf->desc;
	// The newest descriptor links to itself: the chip never runs off it.
	ds->link = bf->daddr;
	ds->buffer = bf->iobaddr;
	// The size given is the tailroom after the alignment shift, the same measure handle_rx later
	// checks the received length against.
	if (hw->ah_setup_rx_desc(hw, ds, static_cast<uint32_t>(io_buffer_tailroom(bf->iob)), 0) != 0)
		return ERR(EINVAL, 1);
	// The previous descriptor linked to itself until now; pointing it here lets the chip continue.
	// This comes after the setup so that the chip cannot reach a descriptor that is not ready.
	// With rxlink null there is no predecessor to patch.
	if (priv->rxlink)
		*priv->rxlink = bf->daddr;
	priv->rxlink = &ds->link;
	return 0;
}

// Reception is stopped before the link pointer is dropped, so the next record armed starts a new
// chain.
void stop_rx(ath11abg_priv* priv) {
	ath11abg_hw_stop_rx_pcu(priv->ah);
	ath11abg_hw_set_rx_filter(priv->ah, 0);
	(void)ath11abg_hw_stop_rx_dma(priv->ah);
	priv->rxlink = nullptr;
}

// Cancels the queued frames and returns their records to txbuf. The DMA is stopped first, because
// the chip may still be reading the descriptors and frames being given back.
void txq_drain(ath11abg_priv* priv) {
	ath11abg_txq& q = priv->txq;
	if (!invalid(priv) && q.setup)
		(void)ath11abg_hw_stop_tx_dma(priv->ah, q.qnum);
	if (!q.setup)
		return;
	list_for_each_entry_safe(bf, tmp, &q.q, ath11abg_buf, list) {
		txbuf_free(priv->dev, bf);
		list_del(&bf->list);
		list_push_back(&bf->list, &priv->txbuf);
		priv->txbuf_len++;
	}
	// With a null link the next transmit writes the queue's descriptor pointer instead of patching
	// a descriptor that is no longer queued.
	q.link = nullptr;
}

// Masks the interrupts, then empties the transmit queue, then stops reception and the PHY. With
// the INVALID bit set the software lists are still cleaned up.
int stop_hw(ath11abg_priv* priv) {
	if (!invalid(priv))
		(void)ath11abg_hw_set_imr(priv->ah, 0);
	txq_drain(priv);
	if (!invalid(priv)) {
		stop_rx(priv);
		(void)ath11abg_hw_phy_disable(priv->ah);
	} else {
		priv->rxlink = nullptr;
	}
	ath11abg_rfkill_hw_stop(priv->ah);
	return 0;
}

void ath11abg_irq(wlan_device* dev, int enable) {
	ath11abg_priv* priv = priv_of(dev);
	// The state is remembered because reset() ends by applying it again.
	priv->irq_ena = enable;
	priv->ah->ah_ier = enable ? 1 : 0;
	ath11abg_reg_write(priv->ah, priv->ah->ah_ier, ATH11ABG_IER);
	(void)ath11abg_hw_set_imr(priv->ah, priv->imask);
}

// Restarts the chip and rebuilds the receive chain. With a channel it first masks interrupts,
// cancels queued frames and stops reception, then makes that channel current; with null it stays
// on curchan and skips those steps. curchan must therefore be set before the first call, as open
// does.
int reset(ath11abg_priv* priv, wlan_channel* channel) {
	ath11abg_hw* hw = priv->ah;
	if (channel) {
		(void)ath11abg_hw_set_imr(hw, 0);
		txq_drain(priv);
		stop_rx(priv);
		priv->curchan = channel;
		priv->curband = channel->band;
	}
	int rc = ath11abg_hw_reset(hw, priv->curchan, 1);
	if (rc != 0)
		return rc;

	// Rounds the length up to whole cache lines; 2400 bytes would become 2432 with 64-byte lines.
	// rx_iob_alloc reads this value, so it must be set before any record is armed.
	priv->rxbufsize = (ATH11ABG_RX_BUF_LEN + priv->cachelsz - 1) / priv->cachelsz * priv->cachelsz;
	// A stale pointer would make the first record armed below patch a descriptor of the old chain.
	priv->rxlink = nullptr;
	list_for_each_entry_safe(bf, tmp, &priv->rxbuf, ath11abg_buf, list)
		if ((rc = rxbuf_setup(priv, bf)) != 0)
			return rc;
	// The chip is started on the head of the list, the same record from which handle_rx begins, so
	// both go round the ring in the same order.
	ath11abg_buf* first = list_first_entry(&priv->rxbuf, ath11abg_buf, list);
	ath11abg_hw_set_rxdp(hw, first->daddr);
	(void)ath11abg_hw_start_rx_dma(hw);

	ath11abg_hw_set_rx_filter(hw, priv->filter_flags);
	if (ath11abg_hw_get_capability(hw, 13, 0, nullptr) == 0)
		(void)ath11abg_hw_set_bssid_mask(hw, priv->bssidmask);
	ath11abg_hw_set_opmode(hw);
	ath11abg_hw_set_mcast_filter(hw, 0, 0);
	ath11abg_hw_start_rx_pcu(hw);

	// Writes the interrupt enable and mask again, since a channel change masked them above.
	ath11abg_irq(priv->dev, priv->irq_ena);
	return 0;
}

int reset_wake(ath11abg_priv* priv) { return reset(priv, nullptr); }

int ath11abg_open(wlan_device* dev) {
	ath11abg_priv* priv = priv_of(dev);
	ath11abg_hw* hw = priv->ah;
	// Brings the chip and both rings to rest first, so open also works on a device that was left
	// running.
	stop_hw(priv);
	// Before the stack has made its channel list the array still holds
	// the hardware's, copied at registration.
	if (dev->channel >= WLAN_MAX_CHANNELS)
		return ERR(EINVAL, 2);
	// This points into the stack's own channel array and is not a copy; later resets read the
	// channel through it.
	priv->curchan = &dev->channels[dev->channel];
	priv->curband = priv->curchan->band;
	priv->imask = INT_MASK;
	int rc = reset(priv, nullptr);
	if (rc != 0) {
		mb();
		return rc;
	}
	ath11abg_rfkill_hw_start(hw);
	// The AR5210 has its first 64 key entries cleared, the later chips 128.
	unsigned int keys = hw->ah_version == ATH11ABG_AR5210 ? 64 : 128;
	for (unsigned int i = 0; i < keys; i++)
		(void)ath11abg_hw_reset_key(hw, static_cast<uint16_t>(i));
	ath11abg_hw_set_ack_bitrate_high(hw, 0);
	mb();

	priv->assoc = 0;
	// These flags are also what reset() programs, so they survive a later channel change.
	priv->filter_flags = ATH11ABG_RX_FILTER_UCAST | ATH11ABG_RX_FILTER_MCAST | ATH11ABG_RX_FILTER_BCAST |
			     ATH11ABG_RX_FILTER_BEACON;
	ath11abg_hw_set_rx_filter(hw, priv->filter_flags);
	ath11abg_hw_set_mcast_filter(hw, 0xffffffff, 0xffffffff);
	ath11abg_hw_set_lladdr(hw, dev->netdev->ll_addr);
	return 0;
}

void ath11abg_close(wlan_device* dev) {
	ath11abg_priv* priv = priv_of(dev);
	static constexpr uint8_t zero[6] = {};
	// Clears the station address while the chip is still running, before stop_hw.
	ath11abg_hw_set_lladdr(priv->ah, zero);
	stop_hw(priv);
}

int ath11abg_transmit(wlan_device* dev, io_buffer* iob) {
	ath11abg_priv* priv = priv_of(dev);
	ath11abg_softc* sc = softc_of(priv);
	ath11abg_hw* hw = priv->ah;
	// Only looks at the head. The record is taken off the list further down, once the mapping and
	// address checks have passed, so those failures need no undoing.
	ath11abg_buf* bf = list_first_entry(&priv->txbuf, ath11abg_buf, list);
	if (!bf)
		return ERR(ENOBUFS, 1);
	size_t len = io_buffer_length(iob);
	// A frame that already has a mapping keeps it and is not mapped a second time.
	if (!iob->map.dma) {
		int rc = dma_map_region(sc->dma, &iob->map, iob->data, len, DMA_TX);
		if (rc != 0)
			return rc;
	}
	uint64_t bus = dma_address(&iob->map, iob->data);
	if (bus + len > (uint64_t{1} << 32))
		return ERR(ERANGE, 1);
	list_del(&bf->list);
	priv->txbuf_len--;
	bf->iob = iob;
	bf->iobaddr = static_cast<uint32_t>(bus);

	unsigned int flags = ATH11ABG_TXDESC_INTREQ | ATH11ABG_TXDESC_CLRDMASK;
	unsigned int cts_rate = 0, duration = 0;
	// Protection sends a CTS ahead of the frame. The duration adds the time of the 10-byte CTS at
	// the protection rate to the time of the frame at the data rate.
	if (dev->phy_flags & WLAN_PHY_USE_PROTECTION) {
		flags |= ATH11ABG_TXDESC_CTSENA;
		cts_rate = static_cast<unsigned int>(priv->hw_rtscts_rate);
		duration = wlan_frame_duration(dev, 10, dev->rates[dev->rtscts_rate]) +
			   wlan_frame_duration(dev, len, dev->rates[dev->rate]);
	}
	ath11abg_desc* ds = bf->desc;
	int rc = hw->ah_setup_tx_desc(hw, ds, static_cast<unsigned int>(len), 24, 0,
		static_cast<unsigned int>(priv->power_level * 2), static_cast<unsigned int>(priv->hw_rate), 4,
		0xffffffffu, 0, flags, cts_rate, duration);
	// On failure the record goes back to the head of txbuf without its frame, so no completion is
	// reported for a frame whose error is already being returned.
	if (rc != 0) {
		bf->iob = nullptr;
		list_push_front(&bf->list, &priv->txbuf);
		priv->txbuf_len++;
		return rc;
	}
	// The setup call clears only the control and status words; the link and buffer are filled in
	// here. Zero ends the chain at this descriptor.
	ds->link = 0;
	ds->buffer = bf->iobaddr;
	ath11abg_txq& q = priv->txq;
	list_push_back(&bf->list, &q.q);
	// An empty queue gets its start address written to the chip; otherwise the previous descriptor
	// is linked to this one. Both happen after the descriptor is complete, and the DMA start below
	// follows them.
	if (!q.link)
		(void)ath11abg_hw_set_txdp(hw, q.qnum, bf->daddr);
	else
		*q.link = bf->daddr;
	q.link = &ds->link;
	(void)ath11abg_hw_start_tx_dma(hw, q.qnum);
	mb();
	return 0;
}

// Walks the ring from its head until it finds a descriptor the chip has not finished. Each record
// handled is armed again and moved to the tail, whether its frame was passed up or dropped.
void handle_rx(wlan_device* dev) {
	ath11abg_priv* priv = priv_of(dev);
	ath11abg_hw* hw = priv->ah;
	ath11abg_rx_status rs;
	memset(&rs, 0, sizeof(rs));
	// Taken before the loop, since the records moved below become new tails. This one was
	// self-linked when the walk began, so the chip may still be writing to it.
	ath11abg_buf* last = list_last_entry(&priv->rxbuf, ath11abg_buf, list);
	// At most one walk of the ring: every entry is moved or ends the walk.
	for (unsigned int n = 0; n <= ATH11ABG_RXBUF; n++) {
		ath11abg_buf* bf = list_first_entry(&priv->rxbuf, ath11abg_buf, list);
		if (!bf)
			return;
		if (bf == last)
			bf->flags |= HOLD;
		bool accept = false;
		if (bf->flags & HOLD) {
			// The self-linked entry goes only once the chip has moved on.
			if (bf->list.next == &priv->rxbuf)
				return;
			ath11abg_buf* next = list_entry(bf->list.next, ath11abg_buf, list);
			// A finished successor proves that the chip has left the held record. rs then
			// describes the successor, so accept stays false and the held record is armed again
			// without its frame being passed up.
			if (hw->ah_proc_rx_desc(hw, next->desc, &rs) != 0)
				return;
			bf->flags &= ~HOLD;
		} else {
			int rc = hw->ah_proc_rx_desc(hw, bf->desc, &rs);
			if (error_is(rc, POSIX_EINPROGRESS))
				return;
			if (rc != 0) {
				wlan_rx_error(dev, nullptr, rc);
				return;
			}
			if (rs.more) {
				// fragmented receive is not supported
			} else if (rs.status & ATH11ABG_RXERR_PHY) {
				wlan_rx_error(dev, nullptr, ERR(EIO, 2));
			} else if (rs.status & ATH11ABG_RXERR_CRC) {
				// dropped silently
			} else if (rs.status == ATH11ABG_RXERR_DECRYPT && rs.keyix == ATH11ABG_RXKEYIX_INVALID) {
				accept = true;
			} else if (rs.status == 0) {
				accept = true;
			}
		}
		if (accept) {
			uint32_t address;
			// The replacement is obtained before the frame is given away. If there is none, the
			// frame is dropped and the record keeps its old buffer, so the ring does not shrink.
			io_buffer* fresh = rx_iob_alloc(priv, &address);
			if (fresh && rs.data_len > io_buffer_tailroom(bf->iob)) {
				// The chip's length does not fit the buffer it was given.
				io_buffer_free_rx(fresh);
				wlan_rx_error(dev, nullptr, ERR(EPROTO, 1));
			} else if (fresh) {
				io_buffer* iob = bf->iob;
				// The mapping ends before the stack touches the data. The length put includes the
				// frame checksum, as the capability flags announce.
				dma_unmap_region(&iob->map);
				io_buffer_put(iob, rs.data_len);
				bf->iob = fresh;
				bf->iobaddr = address;
				wlan_rx(dev, iob, rs.rssi, ath11abg_hw_code_to_bitrate(rs.rate));
			}
		}
		list_del(&bf->list);
		list_push_back(&bf->list, &priv->rxbuf);
		if (rxbuf_setup(priv, bf) != 0)
			return;
	}
}

// Completes frames in queue order and stops at the first one still in progress. The record is back
// on txbuf before the stack is told, so a slot is already free at that moment.
void handle_tx(wlan_device* dev) {
	ath11abg_priv* priv = priv_of(dev);
	ath11abg_hw* hw = priv->ah;
	ath11abg_txq& q = priv->txq;
	list_for_each_entry_safe(bf, tmp, &q.q, ath11abg_buf, list) {
		ath11abg_tx_status ts;
		memset(&ts, 0, sizeof(ts));
		if (hw->ah_proc_tx_desc(hw, bf->desc, &ts) != 0)
			break;
		io_buffer* iob = bf->iob;
		bf->iob = nullptr;
		list_del(&bf->list);
		list_push_back(&bf->list, &priv->txbuf);
		priv->txbuf_len++;
		wlan_tx_done(dev, iob, ts.long_retry, ts.status ? ERR(EIO, 3) : 0);
	}
	// Once the queue is empty the last descriptor may be reused, so the next frame must start a
	// new chain.
	if (list_empty(&q.q))
		q.link = nullptr;
}

void ath11abg_poll(wlan_device* dev) {
	ath11abg_priv* priv = priv_of(dev);
	ath11abg_hw* hw = priv->ah;
	uint64_t now = timer_ticks();
	if (now - static_cast<uint64_t>(static_cast<uint32_t>(priv->last_calib_ticks)) > CALIBRATION_TICKS &&
		!invalid(priv)) {
		// Gain calibration can ask for new radio settings; these take effect through a reset,
		// which is why it comes before the PHY calibration.
		if (ath11abg_hw_gainf_calibrate(hw) == ATH11ABG_RFGAIN_NEED_CHANGE)
			(void)reset_wake(priv);
		(void)ath11abg_hw_phy_calibrate(hw, priv->curchan);
		priv->last_calib_ticks = static_cast<int>(static_cast<uint32_t>(now));
	}
	if (invalid(priv))
		return;
	// With interrupts disabled the pending check is skipped and the status is read on each poll.
	if (priv->irq_ena && !ath11abg_hw_is_intr_pending(hw))
		return;
	for (unsigned int pass = 0; pass < POLL_PASSES; pass++) {
		uint32_t status = 0;
		if (ath11abg_hw_get_isr(hw, &status) != 0)
			return;
		// After a fatal error or a receive overrun the chip is restarted, and the other bits of
		// this status are not acted on.
		if (status & (ATH11ABG_INT_FATAL | ATH11ABG_INT_RXORN)) {
			(void)reset_wake(priv);
		} else {
			// The chip ran off the end of the chain. This comes before handle_rx, so that the
			// records it arms do not patch the old last descriptor.
			if (status & ATH11ABG_INT_RXEOL)
				priv->rxlink = nullptr;
			if (status & ATH11ABG_INT_TXURN)
				(void)ath11abg_hw_update_tx_triglevel(hw, 1);
			if (status & (ATH11ABG_INT_RXOK | ATH11ABG_INT_RXERR))
				handle_rx(dev);
			if (status & (ATH11ABG_INT_TXOK | ATH11ABG_INT_TXDESC | ATH11ABG_INT_TXERR | ATH11ABG_INT_TXEOL))
				handle_tx(dev);
		}
		if (!ath11abg_hw_is_intr_pending(hw))
			return;
	}
}

// Applies the settings named in changed. A channel change resets the chip only if the frequency or
// the mode flags differ, since a reset cancels queued frames; the power level is taken over either
// way.
int ath11abg_config(wlan_device* dev, int changed) {
	ath11abg_priv* priv = priv_of(dev);
	ath11abg_hw* hw = priv->ah;
	if ((changed & WLAN_CFG_CHANNEL) && dev->channel < dev->nr_channels) {
		wlan_channel* c = &dev->channels[dev->channel];
		priv->power_level = c->maxpower;
		if (!priv->curchan || c->center_freq != priv->curchan->center_freq ||
			c->hw_value != priv->curchan->hw_value) {
			int rc = reset(priv, c);
			if (rc != 0)
				return rc;
		}
	}
	if (changed & (WLAN_CFG_RATE | WLAN_CFG_PHY_PARAMS)) {
		// The bits match the flags of the rate table. At 110, mask 2 finds code 0x1c and mask 1
		// finds 0x18; an entry with flags 3 matches both.
		unsigned int mask = (dev->phy_flags & WLAN_PHY_USE_SHORT_PREAMBLE) ? 2 : 1;
		// An index outside the list becomes -1, which matches no table entry and leaves the
		// earlier code in place.
		int rate = dev->rate < dev->nr_rates ? dev->rates[dev->rate] : -1;
		int cts = dev->rtscts_rate < dev->nr_rates ? dev->rates[dev->rtscts_rate] : -1;
		for (const ath11abg_rate& r : ath11abg_rates) {
			if (!(r.flags & mask))
				continue;
			if (r.bitrate == rate)
				priv->hw_rate = r.code;
			if (r.bitrate == cts)
				priv->hw_rtscts_rate = r.code;
		}
	}
	if (changed & WLAN_CFG_ASSOC) {
		priv->assoc = (dev->state & WLAN_ASSOCIATED) ? 1 : 0;
		// Without an association the BSSID is set to the broadcast address.
		if (priv->assoc)
			memcpy(hw->ah_bssid, dev->bssid, 6);
		else
			memset(hw->ah_bssid, 0xff, 6);
		ath11abg_hw_set_associd(hw, hw->ah_bssid, 0);
	}
	return 0;
}

constinit const wlan_driver_operations ath11abg_operations = {
	ath11abg_open, ath11abg_close, ath11abg_transmit, ath11abg_poll, ath11abg_irq, ath11abg_config,
};

// Pairs record i with descriptor i and works out its bus address from the start of the block. The
// first ATH11ABG_RXBUF records go to receive and the next ATH11ABG_TXBUF to transmit. On failure
// it frees what it allocated, so the caller must not call desc_free.
int setup_descriptors(ath11abg_priv* priv) {
	ath11abg_softc* sc = softc_of(priv);
	priv->desc_len = ATH11ABG_DESC_BLOCK;
	priv->desc = static_cast<ath11abg_desc*>(dma_buffer_alloc(sc->dma, &sc->desc_map, priv->desc_len, 16));
	if (!priv->desc)
		return ERR(ENOMEM, 2);
	uint64_t bus = dma_address(&sc->desc_map, priv->desc);
	priv->bufptr = static_cast<ath11abg_buf*>(malloc_zeroed(ATH11ABG_NBUFS * sizeof(ath11abg_buf)));
	// The whole block must lie below 4 GiB, because the chip is given 32-bit descriptor addresses.
	if (!priv->bufptr || bus + priv->desc_len > (uint64_t{1} << 32)) {
		dma_buffer_free(&sc->desc_map, priv->desc, priv->desc_len);
		priv->desc = nullptr;
		free(priv->bufptr);
		priv->bufptr = nullptr;
		return ERR(ENOMEM, 3);
	}
	memset(priv->desc, 0, priv->desc_len);
	priv->desc_daddr = static_cast<uint32_t>(bus);
	for (unsigned int i = 0; i < ATH11ABG_NBUFS; i++) {
		ath11abg_buf* bf = &priv->bufptr[i];
		bf->desc = &priv->desc[i];
		bf->daddr = priv->desc_daddr + static_cast<uint32_t>(i * sizeof(ath11abg_desc));
		if (i < ATH11ABG_RXBUF)
			list_push_back(&bf->list, &priv->rxbuf);
		else if (i < ATH11ABG_RXBUF + ATH11ABG_TXBUF)
			list_push_back(&bf->list, &priv->txbuf);
	}
	priv->txbuf_len = ATH11ABG_TXBUF;
	return 0;
}

} // namespace

int ath11abg_probe(pci_device* pci) {
	pci_enable_device(pci);
	uint8_t csz = 0;
	(void)pci_read_config_byte(pci, 0x0c, &csz);
	// The PCI cache line register counts 32-bit words, so 16 stands for 64 bytes. Zero cannot
	// stay, because cachelsz is later used as a divisor.
	if (csz == 0) {
		csz = 16;
		(void)pci_write_config_byte(pci, 0x0c, csz);
	}
	(void)pci_write_config_byte(pci, 0x0d, 0xa8);
	(void)pci_write_config_byte(pci, 0x41, 0);

	void* base = pci->membase ? pci_platform_ioremap(pci, pci->membase, ATH11ABG_REG_WINDOW) : nullptr;
	if (!base)
		return ERR(EIO, 4);
	wlan_device* dev = wlan_device_alloc(sizeof(ath11abg_softc));
	if (!dev) {
		pci_platform_iounmap(base);
		return ERR(ENOMEM, 4);
	}
	ath11abg_softc* sc = softc_of(dev);
	ath11abg_priv* priv = &sc->priv;
	priv->pdev = pci;
	priv->iobase = base;
	priv->dev = dev;
	// The lists must be usable before any failure path can reach desc_free.
	list_init(&priv->rxbuf);
	list_init(&priv->txbuf);
	list_init(&priv->txq.q);
	sc->dma = &pci->dma;
	dma_set_address_mask(sc->dma, (uint64_t{1} << 32) - 1);
	int rc;
	bool queue = false;
	wlan_hw_caps* caps = static_cast<wlan_hw_caps*>(malloc_zeroed(sizeof(wlan_hw_caps)));
	if (!caps) {
		rc = ERR(ENOMEM, 5);
		goto err_caps;
	}
	priv->hwinfo = caps;
	caps->flags = WLAN_HW_RX_HAS_FCS;
	caps->signal_type = WLAN_SIGNAL_DB;
	caps->signal_max = 40;
	caps->channel_change_time = 5000;
	// Stays set until registration has succeeded, so that a poll or stop before then leaves the
	// chip's registers alone.
	priv->status = ATH11ABG_STAT_INVALID;
	priv->cachelsz = static_cast<uint16_t>(csz * 4);
	pci_set_drvdata(pci, dev);
	dev->netdev->dev = &pci->dev;

	if ((rc = ath11abg_hw_attach(priv, static_cast<int>(pci->id->driver_data), &priv->ah)) != 0)
		goto err_attach;
	{
		// The block keeps these initialised locals out of the scope of the labels below; C++ does
		// not allow a goto to jump past them into their scope.
		ath11abg_hw* hw = priv->ah;
		unsigned int room = MAX_CHANNELS;
		// G is tested first because its 12 rates already include the four of 802.11b; a chip with
		// both modes thus lists each 2.4 GHz channel once.
		if (hw->ah_modes & (1u << ATH11ABG_MODE_G)) {
			caps->modes = WLAN_MODE_G | WLAN_MODE_B;
			caps->bands = 1 << WLAN_BAND_2GHZ;
			caps->nr_rates[WLAN_BAND_2GHZ] = 12;
			int n = copy_channels(hw, caps->channels, ATH11ABG_MODE_G, room);
			caps->nr_channels = n;
			room -= static_cast<unsigned int>(n);
		} else if (hw->ah_modes & (1u << ATH11ABG_MODE_B)) {
			caps->modes = WLAN_MODE_B;
			caps->bands = 1 << WLAN_BAND_2GHZ;
			caps->nr_rates[WLAN_BAND_2GHZ] = 4;
			int n = copy_channels(hw, caps->channels, ATH11ABG_MODE_B, room);
			caps->nr_channels = n;
			room -= static_cast<unsigned int>(n);
		}
		for (int i = 0; i < caps->nr_rates[WLAN_BAND_2GHZ]; i++)
			caps->rates[WLAN_BAND_2GHZ][i] = ath11abg_rates[i].bitrate;
		if (hw->ah_modes & (1u << ATH11ABG_MODE_A)) {
			caps->modes |= WLAN_MODE_A;
			caps->bands |= 1 << WLAN_BAND_5GHZ;
			caps->nr_rates[WLAN_BAND_5GHZ] = 8;
			for (int i = 0; i < 8; i++)
				caps->rates[WLAN_BAND_5GHZ][i] = ath11abg_rates[4 + i].bitrate;
			// Appends behind the 2.4 GHz channels, or starts at 0 if there are none.
			caps->nr_channels += copy_channels_5ghz(hw, caps->channels + caps->nr_channels, room);
		}
		priv->curband = (hw->ah_modes & (1u << ATH11ABG_MODE_A)) ? WLAN_BAND_5GHZ : WLAN_BAND_2GHZ;

		if ((rc = setup_descriptors(priv)) != 0)
			goto err_desc;
		ath11abg_txq_info qi;
		memset(&qi, 0, sizeof(qi));
		qi.tqi_subtype = ATH11ABG_WME_AC_BE;
		qi.tqi_flags = ATH11ABG_TXQ_FLAG_TXEOLINT_ENABLE | ATH11ABG_TXQ_FLAG_TXDESCINT_ENABLE;
		// Minus one is passed in place of explicit contention values.
		qi.tqi_aifs = qi.tqi_cw_min = qi.tqi_cw_max = -1;
		int qnum = ath11abg_hw_setup_tx_queue(hw, ATH11ABG_TX_QUEUE_DATA, &qi);
		if (qnum < 0) {
			rc = ERR(EIO, 5);
			goto err_queue;
		}
		queue = true;
		if (!priv->txq.setup) {
			priv->txq.qnum = static_cast<unsigned int>(qnum);
			priv->txq.link = nullptr;
			priv->txq.setup = 1;
		}
		priv->last_calib_ticks = static_cast<int>(static_cast<uint32_t>(timer_ticks()));
		if ((rc = ath11abg_eeprom_read_mac(hw, caps->hwaddr)) != 0)
			goto err_queue;
		memset(priv->bssidmask, 0xff, 6);
		(void)ath11abg_hw_set_bssid_mask(hw, priv->bssidmask);
		if (!ath11abg_tables_complete(hw->ah_version, hw->ah_radio, hw->ah_radio_5ghz_revision, hw->ah_mac_srev))
			printf("ath11abg: the chip maker's initial values for this chip and radio are incomplete; "
			       "the radio may not work\n");
		if ((rc = wlan_device_register(dev, &ath11abg_operations, caps)) != 0)
			goto err_queue;
		priv->status &= ~ATH11ABG_STAT_INVALID;
		return 0;
	}

// The labels undo the steps in reverse order, each falling through to the next. A failed
// setup_descriptors enters below desc_free because it has already cleaned up after itself.
err_queue:
	if (queue) {
		ath11abg_hw_release_tx_queue(priv->ah);
		priv->txq.setup = 0;
	}
	desc_free(priv);
err_desc:
	ath11abg_hw_detach(priv->ah);
err_attach:
	free(caps);
err_caps:
	pci_set_drvdata(pci, nullptr);
	wlan_device_free(dev);
	pci_platform_iounmap(base);
	return rc;
}

// Undoes probe. The device is unregistered first so that the stack lets go of it before its rings
// are freed.
void ath11abg_remove(pci_device* pci) {
	auto* dev = static_cast<wlan_device*>(pci_get_drvdata(pci));
	if (!dev)
		return;
	ath11abg_priv* priv = priv_of(dev);
	wlan_device_unregister(dev);
	desc_free(priv);
	if (priv->txq.setup) {
		ath11abg_hw_release_tx_queue(priv->ah);
		priv->txq.setup = 0;
	}
	ath11abg_hw_detach(priv->ah);
	free(priv->hwinfo);
	// priv lies inside the memory of dev, so the mapping's address is saved before dev is freed.
	void* base = priv->iobase;
	pci_set_drvdata(pci, nullptr);
	wlan_device_free(dev);
	pci_platform_iounmap(base);
}

namespace {

constinit const pci_device_id ath11abg_ids[] = {
	PCI_ROM(0x168c, 0x0207, "ath5210e", "Atheros 5210 early", ATH11ABG_AR5210),
	PCI_ROM(0x168c, 0x0007, "ath5210", "Atheros 5210", ATH11ABG_AR5210),
	PCI_ROM(0x168c, 0x0011, "ath5311", "Atheros 5311 (AHB)", ATH11ABG_AR5211),
	PCI_ROM(0x168c, 0x0012, "ath5211", "Atheros 5211", ATH11ABG_AR5211),
	PCI_ROM(0x168c, 0x0013, "ath5212", "Atheros 5212", ATH11ABG_AR5212),
	PCI_ROM(0xa727, 0x0013, "ath5212c", "3com Ath 5212", ATH11ABG_AR5212),
	PCI_ROM(0x10b7, 0x0013, "rdag675", "3com 3CRDAG675", ATH11ABG_AR5212),
	PCI_ROM(0x168c, 0x1014, "ath5212m", "Ath 5212 miniPCI", ATH11ABG_AR5212),
	PCI_ROM(0x168c, 0x0014, "ath5212x14", "Atheros 5212 x14", ATH11ABG_AR5212),
	PCI_ROM(0x168c, 0x0015, "ath5212x15", "Atheros 5212 x15", ATH11ABG_AR5212),
	PCI_ROM(0x168c, 0x0016, "ath5212x16", "Atheros 5212 x16", ATH11ABG_AR5212),
	PCI_ROM(0x168c, 0x0017, "ath5212x17", "Atheros 5212 x17", ATH11ABG_AR5212),
	PCI_ROM(0x168c, 0x0018, "ath5212x18", "Atheros 5212 x18", ATH11ABG_AR5212),
	PCI_ROM(0x168c, 0x0019, "ath5212x19", "Atheros 5212 x19", ATH11ABG_AR5212),
	PCI_ROM(0x168c, 0x001a, "ath2413", "Atheros 2413 Griffin", ATH11ABG_AR5212),
	PCI_ROM(0x168c, 0x001b, "ath5413", "Atheros 5413 Eagle", ATH11ABG_AR5212),
	PCI_ROM(0x168c, 0x001c, "ath5212e", "Atheros 5212 PCI-E", ATH11ABG_AR5212),
	PCI_ROM(0x168c, 0x001d, "ath2417", "Atheros 2417 Nala", ATH11ABG_AR5212),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver ath11abg_driver = {
	ath11abg_ids, sizeof(ath11abg_ids) / sizeof(ath11abg_ids[0]), 0, 0, ath11abg_probe, ath11abg_remove,
};

} // namespace nimb
