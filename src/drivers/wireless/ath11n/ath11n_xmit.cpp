// The transmit path of the Atheros 802.11n driver: one data queue on
// hardware queue 0, sixteen buffers of one descriptor each, the rate
// scenario, completion and drain.  The descriptor layout is the family's
// (the hardware operations); on the AR9003 family completions come through
// the transmit status ring, allocated here.
#include "drivers/wireless/ath11n/ath11n.h"

#include "core/errno.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "drivers/bus/io.h"
#include "net/netdevice.h"
#include "net/wireless/net80211.h"

namespace nimb {

// Sends frames through one hardware queue and hands them back when they are done. ath11n_tx_start
// moves a buffer from sc->txbuf to the queue's list and links its descriptor behind the previous
// one; ath11n_tx_tasklet takes completed frames off in the same order. The newest completed buffer
// stays on the list, marked stale, because the next frame is linked to its descriptor.
// ath11n_tx_init and ath11n_txq_setup must have run before the first frame, and bit 0 of tx_setup
// tells the tasklet and the drain that the queue exists.
FILE_NUMBER(FILENO_ath11n);

namespace {

// Tries per rate series. ath11n_tx_start fills all four series with the same rate, which makes 52
// tries at most.
constexpr uint32_t TRIES = 13;
constexpr uint32_t TXPOWER = 63;
constexpr uint32_t KEYIX_NONE = 0xffffffff;
constexpr uint32_t FLAG_INTREQ = 0x10;
constexpr uint32_t SCENARIO_CTS = 0x8;
constexpr uint32_t SERIES_RTSCTS = 0x1;
constexpr uint32_t PHY_CCK = 0x20;
constexpr uint32_t PHY_OFDM = 0x40;
constexpr uint8_t BUF_XRETRY = 0x4;
// The AR9003 status ring: 32 entries of 36 bytes.
constexpr uint32_t TS_ENTRIES = 32;
constexpr uint32_t TS_ENTRY_LEN = 36;
// A transmit tasklet run reaps at most this many completions.
constexpr unsigned int TX_RUN_LIMIT = 32;

// Translates the 802.11 layer's cipher into the descriptor's key type. The numbers do not follow
// the order of the ciphers: TKIP is 3 and CCMP is 2.
uint32_t key_type_of(const wlan_device* dev) {
	if (!dev->crypto)
		return 0;
	switch (dev->crypto->type) {
	case WLAN_CRYPT_WEP:
		return 1;
	case WLAN_CRYPT_TKIP:
		return 3;
	case WLAN_CRYPT_CCMP:
		return 2;
	default:
		return 0;
	}
}

uint32_t frame_type_of(const io_buffer* iob) {
	if (io_buffer_length(iob) < 1)
		return 0;
	// The mask drops the two protocol version bits and leaves type and subtype: 0x80 is a beacon
	// and 0x50 a probe response. Other frames, and empty ones, are type 0.
	switch (static_cast<const uint8_t*>(iob->data)[0] & 0xfc) {
	case 0x80:
		return 3;
	case 0x50:
		return 4;
	default:
		return 0;
	}
}

// Unlinks the buffer from whichever list holds it, so callers must not remove it themselves first.
void to_free_list(ath11n_softc* sc, ath11n_buf* bf) {
	list_del(&bf->list);
	bf->bf_stale = 0;
	list_push_back(&bf->list, &sc->txbuf);
}

void depth_down(ath11n_txq* txq) {
	// The depth is unsigned, so the test keeps it from wrapping below zero.
	if (txq->axq_depth)
		txq->axq_depth--;
}

void ts_ring_free(ath11n_softc* sc) {
	ath11n_ts_ring& r = sc->sc_ah->ts_ring;
	if (r.ring)
		dma_buffer_free(&sc->ts_map, r.ring, TS_ENTRIES * TS_ENTRY_LEN);
	// Clearing the whole record makes a second call find no ring and do nothing.
	r = {};
}

} // namespace

int ath11n_tx_init(ath11n_softc* sc, unsigned int nbufs) {
	int rc = ath11n_desc_dma_setup(sc, &sc->txdma, &sc->txbuf, "tx", nbufs, 1, true);
	if (rc) {
		ath11n_tx_cleanup(sc);
		return rc;
	}
	sc->tx_wd.fn = ath11n_tx_watchdog;
	ath_hw_context* hw = sc->sc_ah;
	if (ath11n_is_ar9003(hw)) {
		uint32_t len = TS_ENTRIES * TS_ENTRY_LEN;
		void* ring = dma_buffer_alloc(sc->dma, &sc->ts_map, len, 64);
		uint64_t bus = ring ? dma_address(&sc->ts_map, ring) : 0;
		// The ring's start and end are kept in 32 bits, so a ring that reaches beyond 4 GiB is
		// given back and reported as out of memory. Its length is 32 * 36 = 1152 bytes.
		if (!ring || bus + len > (uint64_t{1} << 32)) {
			if (ring)
				dma_buffer_free(&sc->ts_map, ring, len);
			ath11n_tx_cleanup(sc);
			return ERR(ENOMEM, 79);
		}
		memset(ring, 0, len);
		ath11n_ts_ring& r = hw->ts_ring;
		r.ring = ring;
		r.start = static_cast<uint32_t>(bus);
		r.end = r.start + len;
		r.tail = 0;
		r.count = TS_ENTRIES;
	}
	return 0;
}

// Also used on a half-finished ath11n_tx_init, so each part is tested before it is released.
void ath11n_tx_cleanup(ath11n_softc* sc) {
	if (sc->txdma.dd_desc)
		ath11n_desc_dma_cleanup(sc, &sc->txbuf, &sc->txdma);
	if (sc->sc_ah)
		ts_ring_free(sc);
}

ath11n_txq* ath11n_txq_setup(ath11n_softc* sc, uint32_t qtype, uint32_t subtype) {
	ath_hw_context* hw = sc->sc_ah;
	ath11n_txq_info qi = {};
	qi.tqi_subtype = subtype;
	qi.tqi_qflags = ATH11N_TXQ_TXDESC_INT | ATH11N_TXQ_TXEOL_INT;
	qi.tqi_aifs = ATH11N_TXQ_DEFAULT;
	qi.tqi_cwmin = ATH11N_TXQ_DEFAULT;
	qi.tqi_cwmax = ATH11N_TXQ_DEFAULT;
	int q = ath11n_mac_txq_setup(hw, qtype, &qi);
	if (q == -1)
		return nullptr;
	// The driver works with hardware queue 0 alone; any other queue is released again and the
	// setup fails.
	if (q != 0) {
		(void)ath11n_mac_txq_release(hw, static_cast<uint32_t>(q));
		return nullptr;
	}
	// A repeated call leaves the existing lists alone, so frames already queued are not lost.
	if (!(sc->tx_setup & 1)) {
		ath11n_txq* txq = &sc->txq;
		*txq = {};
		txq->mac80211_qnum = 0xffffffff;
		txq->axq_qnum = 0;
		list_init(&txq->axq_q);
		list_init(&txq->axq_acq);
		for (list_head& fifo : txq->txq_fifo)
			list_init(&fifo);
		list_init(&txq->txq_fifo_pending);
		sc->tx_setup |= 1;
	}
	return &sc->txq;
}

void ath11n_txq_cleanup(ath11n_softc* sc, ath11n_txq* txq) {
	(void)ath11n_mac_txq_release(sc->sc_ah, txq->axq_qnum);
	// With the bit cleared, the tasklet and ath11n_tx_drain_all no longer touch the queue.
	sc->tx_setup &= ~(1u << txq->axq_qnum);
}

uint8_t ath11n_tx_chainmask(ath11n_softc*, uint8_t chainmask, uint32_t) { return chainmask; }

void ath11n_txq_schedule(ath11n_softc*, ath11n_txq* txq) {
	// The access-category list is never filled by this driver.
	if (list_empty(&txq->axq_acq))
		return;
}

// Until the buffer is taken off the free list, each error return leaves the lists unchanged and
// the frame with the caller.
int ath11n_tx_start(wlan_device* dev, io_buffer* iob, ath11n_txq* txq) {
	auto* sc = static_cast<ath11n_softc*>(dev->priv);
	ath_hw_context* hw = sc->sc_ah;
	ath11n_buf* bf = list_first_entry(&sc->txbuf, ath11n_buf, list);
	if (!bf)
		return ERR(ENOMEM, 74);
	size_t len = io_buffer_length(iob);
	// A frame that already has a DMA mapping keeps it.
	if (!iob->map.dma) {
		int rc = dma_map_region(sc->dma, &iob->map, iob->data, len, DMA_TX);
		if (rc)
			return rc;
	}
	uint64_t bus = dma_address(&iob->map, iob->data);
	// The descriptor takes a 32-bit address, so the whole frame must lie below 4 GiB.
	if (bus + len > (uint64_t{1} << 32))
		return ERR(ERANGE, 75);
	list_del(&bf->list);
	bf->bf_stale = 0;
	bf->bf_lastbf = nullptr;
	bf->bf_state = {};
	bf->bf_mpdu = iob;
	bf->bf_flags = FLAG_INTREQ;
	bf->bf_buf_addr = static_cast<uint32_t>(bus);

	void* ds = bf->bf_desc;
	// The frame length counts the 4 bytes of checksum that follow on the air, while the DMA length
	// does not: 100 bytes of data give 104 and 100.
	uint32_t pkt_len = static_cast<uint32_t>(len) + 4;
	// A zero link ends the chain here until a later frame is attached.
	hw->ops.desc_link_set(ds, 0);
	hw->ops.tx_desc_11n_set(hw, ds, pkt_len, frame_type_of(iob), TXPOWER, KEYIX_NONE, key_type_of(dev), FLAG_INTREQ);
	hw->ops.tx_desc_fill(hw, ds, static_cast<uint32_t>(len), true, true, ds, bf->bf_buf_addr, txq->axq_qnum);
	hw->ops.clear_dest_mask_set(hw, ds, true);
	bf->bf_lastbf = bf;

	bool short_preamble = sc->sc_flags & ATH11N_SC_PREAMBLE_SHORT;
	bool protect = sc->sc_flags & ATH11N_SC_PROTECT;
	uint32_t rix = sc->hw_rix < ATH11N_NUM_RATES ? sc->hw_rix : 0;
	const ath11n_rate& rate = sc->rates[rix];
	uint32_t rtscts = rate.hw_value | (short_preamble ? rate.hw_value_short : 0);
	// The short preamble needs three things: a short code for this rate, the flag in sc_flags and
	// the rate's own permission.
	bool use_short = rate.hw_value_short && short_preamble && (rate.flags & ATH11N_RATE_SHORT);
	uint32_t code = rate.hw_value | (use_short ? rate.hw_value_short : 0);
	uint32_t phy = (hw->curchan && ath11n_chan_5ghz(hw->curchan)) ? PHY_OFDM : PHY_CCK;
	uint32_t scenario = 0;
	ath11n_rate_series series[4] = {};
	for (ath11n_rate_series& s : series) {
		s.tries = TRIES;
		if (protect) {
			s.rate_flags |= SERIES_RTSCTS;
			scenario |= SCENARIO_CTS;
		}
		s.rate = code;
		s.chain_sel = ath11n_tx_chainmask(sc, hw->common.tx_chainmask, code);
		// The bit rate is in units of 100 kbps, so 10 becomes 1000. At that CCK rate with the long
		// preamble, 100 bytes of data take 202 + 832 = 1034 us.
		s.pkt_duration = ath11n_hw_tx_time(hw, phy, rate.bitrate * 100u, pkt_len, static_cast<uint16_t>(rix), use_short);
	}
	hw->ops.tx_rate_scenario_set(hw, ds, ds, 1, rtscts, 0, series, 4, scenario);

	// The previous frame's link goes through the family's routine, which
	// keeps an AR9003 descriptor's checksum right.
	ath11n_buf* prev = txq->axq_link ? list_last_entry(&txq->axq_q, ath11n_buf, list) : nullptr;
	list_push_back(&bf->list, &txq->axq_q);
	// The finished descriptor must be visible in memory before the hardware is given its address,
	// either through the queue register or through the previous descriptor's link. The second
	// barrier does the same for the link before the queue is started.
	wmb();
	if (!prev)
		ath11n_mac_tx_buf_put(hw, txq->axq_qnum, bf->bf_daddr);
	else
		hw->ops.desc_link_set(prev->bf_lastbf ? prev->bf_lastbf->bf_desc : prev->bf_desc, bf->bf_daddr);
	txq->axq_link = hw->ops.desc_link_get(bf->bf_lastbf->bf_desc);
	wmb();
	ath11n_mac_tx_start(hw, txq->axq_qnum);
	txq->axq_depth++;
	return 0;
}

void ath11n_tx_complete_buf(ath11n_softc* sc, io_buffer* iob, const ath11n_tx_status* ts, ath11n_txq* txq) {
	// Only the data queue counts pending frames, and the test keeps the counter from wrapping.
	if (txq == sc->tx_data_q && txq->pending_frames)
		txq->pending_frames--;
	// Any of the low five status bits marks the frame as failed.
	int rc = (ts->ts_status & 0x1f) ? ERR(EIO, 76) : 0;
	wlan_tx_done(sc->dev, iob, ts->ts_longretry, rc);
}

void ath11n_tx_tasklet(ath11n_softc* sc) {
	ath_hw_context* hw = sc->sc_ah;
	ath11n_txq* txq = &sc->txq;
	uint32_t qcumask = 1;
	ath11n_mac_tx_intr_queues(hw, &qcumask);
	if (!(sc->tx_setup & 1) || !(qcumask & 1))
		return;
	for (unsigned int run = 0; run < TX_RUN_LIMIT; run++) {
		if (list_empty(&txq->axq_q)) {
			txq->axq_link = nullptr;
			break;
		}
		ath11n_buf* bf = list_first_entry(&txq->axq_q, ath11n_buf, list);
		ath11n_buf* held = nullptr;
		// A stale head was reported earlier and is kept only for its link. If nothing follows it
		// the work is done; otherwise the next buffer is examined and the stale one is freed once
		// that has completed.
		if (bf->bf_stale) {
			held = bf;
			if (bf->list.next == &txq->axq_q)
				break;
			bf = list_entry(bf->list.next, ath11n_buf, list);
		}
		ath11n_buf* lastbf = bf->bf_lastbf ? bf->bf_lastbf : bf;
		ath11n_tx_status ts = {};
		int rc = hw->ops.tx_desc_process(hw, lastbf->bf_desc, &ts);
		// The hardware has not finished this frame, so the ones behind it are not finished either.
		if (error_is(rc, POSIX_EINPROGRESS))
			break;
		if (rc) {
			// A ring entry that is not a completion: nothing is done.
			net_device_transmit_failed(sc->dev->netdev, nullptr, ERR(EPROTO, 77));
			continue;
		}
		if (ath11n_is_ar9003(hw) && ts.qid != txq->axq_qnum) {
			net_device_transmit_failed(sc->dev->netdev, nullptr, ERR(EPROTO, 78));
			continue;
		}
		lastbf->bf_stale = 1;
		// The frame's buffers in front of its last descriptor go back
		// with it; the last stays, stale, until the next completion.
		ath11n_buf* frame = bf;
		list_head done;
		list_init(&done);
		// A frame with a single buffer is its own last one, and the loop then moves nothing.
		for (ath11n_buf* p = bf; p != lastbf && &p->list != &txq->axq_q;) {
			ath11n_buf* next = list_entry(p->list.next, ath11n_buf, list);
			list_del(&p->list);
			list_push_back(&p->list, &done);
			p = next;
		}
		depth_down(txq);
		txq->axq_tx_inprogress = 0;
		if (held)
			to_free_list(sc, held);
		if (ts.ts_status & ATH11N_TXERR_XRETRY)
			frame->bf_state.bfs_flags |= BUF_XRETRY;
		frame->bf_buf_addr = 0;
		io_buffer* iob = frame->bf_mpdu;
		// Cleared before the frame is handed back, so that a later drain cannot report it a second
		// time.
		frame->bf_mpdu = nullptr;
		if (iob)
			ath11n_tx_complete_buf(sc, iob, &ts, txq);
		list_move_all_to_tail(&done, &sc->txbuf);
	}
}

void ath11n_txq_drain(ath11n_softc* sc, ath11n_txq* txq, bool) {
	list_for_each_entry_safe(bf, tmp, &txq->axq_q, ath11n_buf, list) {
		// Stale buffers were reported and taken off the depth by the tasklet, so they are only
		// returned to the free list.
		if (!bf->bf_stale) {
			depth_down(txq);
			bf->bf_buf_addr = 0;
			io_buffer* iob = bf->bf_mpdu;
			bf->bf_mpdu = nullptr;
			if (iob) {
				ath11n_tx_status ts = {};
				ath11n_tx_complete_buf(sc, iob, &ts, txq);
			}
		}
		to_free_list(sc, bf);
	}
	// With no link left, the next ath11n_tx_start gives its descriptor's address to the queue
	// directly.
	txq->axq_link = nullptr;
	txq->axq_tx_inprogress = 0;
}

// Returns false if the hardware still reported pending frames after the abort; the buffers are
// taken back either way. An invalid device counts as drained and is not touched.
bool ath11n_tx_drain_all(ath11n_softc* sc, bool retry_tx) {
	if (sc->sc_flags & ATH11N_SC_INVALID)
		return true;
	ath_hw_context* hw = sc->sc_ah;
	// DMA is stopped first, since the drain frees descriptors the hardware could still be reading.
	ath11n_mac_tx_dma_abort(hw);
	uint32_t npend = 0;
	if (sc->tx_setup & 1) {
		npend = ath11n_mac_tx_pending(hw, sc->txq.axq_qnum);
		sc->txq.stopped = 0;
		ath11n_txq_drain(sc, &sc->txq, retry_tx);
	}
	return npend == 0;
}

} // namespace nimb
