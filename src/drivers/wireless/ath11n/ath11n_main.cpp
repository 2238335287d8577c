// The Atheros 802.11n driver core: the PCI function and its bus routines,
// device initialisation and removal, the six 802.11 driver operations, the
// poll with its periodic jobs and deferred work, channel change, reset, ANI
// and calibration scheduling.
#include "drivers/wireless/ath11n/ath11n.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pci_io.h"
#include "drivers/wireless/ath11n/ath11n_common.h"
#include "net/netdevice.h"
#include "net/wireless/net80211.h"

namespace nimb {

// Connects the PCI bus and the 802.11 stack to the chip code. Probe maps the registers and builds
// the driver state, whose INVALID flag stays set until open has reset the chip and started
// reception; close sets it again. While the device is open the stack's poll drives the work: it
// runs timed jobs that are due, reads the interrupt status and hands it to the tasklet, which
// turns interrupts on again. Channel change and reset share one order: interrupts off, transmit
// and receive stopped, chip reset, reception started, power and masks restored.
FILE_NUMBER(FILENO_ath11n);

namespace {

constexpr size_t REG_WINDOW = 0x10000;
constexpr uint32_t IMASK_OPEN = ATH11N_INT_GLOBAL | ATH11N_INT_FATAL | ATH11N_INT_TX | ATH11N_INT_RXORN |
				ATH11N_INT_RXEOL | ATH11N_INT_RX;
constexpr uint32_t INT_DEFERRED = 0x5c040473;
constexpr uint32_t LONG_CAL_INTERVAL = 30000;
constexpr uint32_t SHORT_CAL_INTERVAL = 1000;
constexpr uint32_t RESET_CAL_INTERVAL = 1200000;
constexpr uint32_t TX_WATCHDOG_INTERVAL = 1000;
constexpr uint32_t PLL_INTERVAL = 200;
constexpr uint32_t PLL_FIRST = 500;
constexpr uint32_t PLL_HIGH = 0x40000;

// The constant part of the rate table: bitrate (100 kbit/s), flags, code,
// short-preamble code.
constexpr ath11n_rate RATES[12] = {
	{ 10, 0, 0x1b, 0 }, { 20, ATH11N_RATE_SHORT, 0x1a, 0x1e }, { 55, ATH11N_RATE_SHORT, 0x19, 0x1d },
	{ 110, ATH11N_RATE_SHORT, 0x18, 0x1c }, { 60, 0, 0x0b, 0 }, { 90, 0, 0x0f, 0 }, { 120, 0, 0x0a, 0 },
	{ 180, 0, 0x0e, 0 }, { 240, 0, 0x09, 0 }, { 360, 0, 0x0d, 0 }, { 480, 0, 0x08, 0 }, { 540, 0, 0x0c, 0 },
};

// High PLL measurements in a row, one count for every adapter.
constinit unsigned int pll_high_count = 0;

ath11n_softc* softc_of(wlan_device* dev) { return static_cast<ath11n_softc*>(dev->priv); }
ath11n_softc* softc_of(ath_common* common) { return static_cast<ath11n_softc*>(common->priv); }
bool invalid(const ath11n_softc* sc) { return sc->sc_flags & ATH11N_SC_INVALID; }

bool due(const ath11n_periodic& job, uint32_t now) { return job.due && now >= job.due; }
// A due time is never 0, which means "not armed".
uint32_t arm_at(uint32_t when) { return when ? when : 1; }

void txpower_program(ath11n_softc* sc) {
	ath11n_cmn_update_txpow(sc->sc_ah, sc->curtxpow, sc->txpowlimit, &sc->curtxpow);
}

// A full list drops further channels silently. The 20 dBm set here is a first value that
// ath11n_band_txpower_init replaces with the channel's own limit.
void add_channel(wlan_hw_caps* caps, uint8_t band, unsigned int mhz, uint16_t hw_value) {
	if (caps->nr_channels >= static_cast<int>(WLAN_MAX_CHANNELS))
		return;
	wlan_channel& c = caps->channels[caps->nr_channels++];
	c = {};
	c.band = band;
	c.center_freq = static_cast<uint16_t>(mhz);
	c.hw_value = hw_value;
	c.maxpower = 20;
}

// hw_value is the index into hw->channels and must not depend on the bands present, unlike the
// place in the list. 2.4 GHz takes 0-13, with 2484 MHz added apart because it breaks the 5 MHz
// spacing. 5 GHz starts at 14 even on a chip without 2.4 GHz and ends at 37: 8 channels up to
// 5320, 11 up to 5700 and 5 up to 5825.
void channels_fill(ath11n_softc* sc) {
	ath_hw_context* hw = sc->sc_ah;
	wlan_hw_caps* caps = sc->hwinfo;
	if (hw->caps.hw_caps & ATH11N_CAP_2GHZ) {
		for (uint16_t i = 0; i < 13; i++)
			add_channel(caps, WLAN_BAND_2GHZ, 2412 + 5 * i, i);
		add_channel(caps, WLAN_BAND_2GHZ, 2484, 13);
		for (unsigned int i = 0; i < 12; i++)
			caps->rates[WLAN_BAND_2GHZ][i] = RATES[i].bitrate;
		caps->nr_rates[WLAN_BAND_2GHZ] = 12;
	}
	if (hw->caps.hw_caps & ATH11N_CAP_5GHZ) {
		uint16_t hw_value = 14;
		for (unsigned int f = 5180; f <= 5320; f += 20)
			add_channel(caps, WLAN_BAND_5GHZ, f, hw_value++);
		for (unsigned int f = 5500; f <= 5700; f += 20)
			add_channel(caps, WLAN_BAND_5GHZ, f, hw_value++);
		for (unsigned int f = 5745; f <= 5825; f += 20)
			add_channel(caps, WLAN_BAND_5GHZ, f, hw_value++);
		// Skips the four 802.11b rates, so the list begins at 60, which is 6 Mbit/s.
		for (unsigned int i = 0; i < 8; i++)
			caps->rates[WLAN_BAND_5GHZ][i] = RATES[4 + i].bitrate;
		caps->nr_rates[WLAN_BAND_5GHZ] = 8;
	}
}

} // namespace

uint32_t ath11n_now_ms() { return static_cast<uint32_t>(timer_ticks() * 1000 / TICKS_PER_SEC); }

// ---------------------------------------------------------------- bus

void ath11n_pci_cache_line_size(ath_common* common, int* count) {
	// The register counts 4-byte units; a zero is answered with 8, which ath11n_device_init turns
	// into 32 bytes.
	uint8_t size = 0;
	(void)pci_read_config_byte(softc_of(common)->pdev, 0x0c, &size);
	*count = size ? size : 8;
}

// The first read starts the fetch and its value is dropped; offset 3 reads 0x200c. The word then
// appears in the low 16 bits of a status register whose address depends on the chip, and is taken
// once the 0x50000 bits have cleared. On a timeout *value is left unwritten.
bool ath11n_pci_eeprom_read(ath_common* common, uint32_t offset, uint16_t* value) {
	ath_hw_context* hw = common->ah;
	(void)ath11n_read(hw, 0x2000 + 4 * offset);
	uint32_t status_reg = ath11n_is_ar9340(hw) ? 0x40c8 : ath11n_is_ar9003(hw) ? 0x4084 : 0x407c;
	if (!ath11n_hw_wait(hw, status_reg, 0x50000, 0, 100000))
		return false;
	*value = static_cast<uint16_t>(ath11n_read(hw, status_reg));
	return true;
}

void ath11n_pci_ext_sync_enable(ath_common* common) {
	pci_device* pci = softc_of(common)->pdev;
	uint32_t where = common->ah->caps.pcie_lcr_offset;
	uint8_t lcr = 0;
	(void)pci_read_config_byte(pci, where, &lcr);
	(void)pci_write_config_byte(pci, where, static_cast<uint8_t>(lcr | 0x80));
}

constinit const ath_bus_operations ath11n_bus_pci = {
	ATH11N_BUS_PCI, ath11n_pci_cache_line_size, ath11n_pci_eeprom_read, nullptr, ath11n_pci_ext_sync_enable,
};

// ---------------------------------------------------------------- set-up

void ath11n_key_cache_init(ath11n_softc* sc) {
	ath_common* common = &sc->sc_ah->common;
	common->key_cache_size = 128;
	for (uint32_t i = 0; i < common->key_cache_size; i++)
		(void)ath_key_reset(common, i);
	if (sc->sc_ah->misc_mode & 0x4)
		common->crypto_caps |= 0x2;
}

void ath11n_hw_info_set(ath11n_softc* sc) {
	wlan_hw_caps* caps = sc->hwinfo;
	uint32_t hw_caps = sc->sc_ah->caps.hw_caps;
	caps->flags = WLAN_HW_RX_HAS_FCS;
	caps->signal_type = WLAN_SIGNAL_DB;
	caps->signal_max = 40;
	caps->channel_change_time = 5000;
	if (hw_caps & ATH11N_CAP_2GHZ) {
		caps->modes |= WLAN_MODE_B | WLAN_MODE_G;
		caps->bands |= 1 << WLAN_BAND_2GHZ;
	}
	if (hw_caps & ATH11N_CAP_5GHZ) {
		caps->modes |= WLAN_MODE_A;
		caps->bands |= 1 << WLAN_BAND_5GHZ;
	}
}

// The power limit call works on hw->curchan, so the channels of the band are made current in turn
// and the saved one is put back at the end. The level is in half dB steps: 40 is stored as 20 dBm,
// and ath11n_config doubles it again.
void ath11n_band_txpower_init(ath11n_softc* sc, int band) {
	ath_hw_context* hw = sc->sc_ah;
	wlan_hw_caps* caps = sc->hwinfo;
	ath11n_channel* saved = hw->curchan;
	for (int i = 0; i < caps->nr_channels; i++) {
		wlan_channel* c = &caps->channels[i];
		if (c->band != band || c->hw_value >= ATH11N_CHANNELS)
			continue;
		ath11n_channel* ichan = &hw->channels[c->hw_value];
		ath11n_cmn_update_ichannel(ichan, c);
		hw->curchan = ichan;
		ath11n_hw_txpower_limit_set(hw, 63, true);
		c->maxpower = static_cast<uint8_t>(hw->common.regulatory.max_power_level / 2);
	}
	hw->curchan = saved;
}

// Copes with a half-built state: the queue is cleaned up only if it was set up, and a missing
// hardware record is skipped. The queue goes first, while the hardware record still exists.
void ath11n_softc_deinit(ath11n_softc* sc) {
	if (sc->tx_setup & 1)
		ath11n_txq_cleanup(sc, &sc->txq);
	if (sc->sc_ah) {
		ath11n_hw_deinit(sc->sc_ah);
		free(sc->sc_ah);
	}
	free(sc->hwinfo);
	sc->sc_ah = nullptr;
	sc->hwinfo = nullptr;
}

// Builds the state from the bottom up: hardware record, chip, queue, channels and buffers, then
// registration with the stack, when its callbacks have what they need. A failure undoes the
// earlier steps and returns the error, so the caller has just its own allocations to release.
int ath11n_device_init(uint16_t devid, ath11n_softc* sc, uint16_t subsysid, const ath_bus_operations* bus_ops) {
	auto* hw = static_cast<ath_hw_context*>(malloc_zeroed(sizeof(ath_hw_context)));
	auto* caps = static_cast<wlan_hw_caps*>(malloc_zeroed(sizeof(wlan_hw_caps)));
	if (!hw || !caps) {
		free(hw);
		free(caps);
		return ERR(ENOMEM, 62);
	}
	sc->sc_ah = hw;
	sc->hwinfo = caps;
	// Register access, the back pointer to sc and the bus routines have to be in place before
	// ath11n_hw_init; the cache line query below already needs the last two.
	ath11n_hw_regs_attach(hw, static_cast<volatile uint8_t*>(sc->mem));
	hw->dev = sc->dev;
	hw->hw_version.devid = devid;
	hw->hw_version.subsysid = subsysid;
	ath_common* common = &hw->common;
	common->dev = sc->dev;
	common->priv = sc;
	common->bus_ops = bus_ops;
	hw->ah_flags |= 0x1;
	hw->led_pin = -1;
	sc->intr_tq = ath11n_tasklet;
	int csz = 0;
	bus_ops->read_cachesize(common, &csz);
	sc->cachelsz = static_cast<uint32_t>(csz);
	common->cache_line_size = static_cast<uint16_t>(csz * 4);

	int rc = ath11n_hw_init(hw);
	// The chip did not come up, so ath11n_softc_deinit, which would also call ath11n_hw_deinit, is
	// not used and the memory is freed directly.
	if (rc) {
		free(hw);
		free(caps);
		sc->sc_ah = nullptr;
		sc->hwinfo = nullptr;
		return rc;
	}
	memcpy(caps->hwaddr, common->mac_address, 6);

	sc->tx_data_q = ath11n_txq_setup(sc, ATH11N_TXQ_DATA, 0);
	if (!sc->tx_data_q) {
		ath11n_softc_deinit(sc);
		return ERR(EIO, 63);
	}
	sc->tx_data_q->mac80211_qnum = 0;
	for (unsigned int i = 0; i < 12; i++)
		sc->rates[i] = RATES[i];
	channels_fill(sc);
	ath11n_key_cache_init(sc);

	common->ani.ani_timer_due = 0;
	sc->txpowlimit = 100;
	common->tx_chainmask = hw->caps.tx_chainmask;
	common->rx_chainmask = hw->caps.rx_chainmask;
	if (hw->priv_ops.diversity_set)
		hw->priv_ops.diversity_set(hw, true);
	sc->defant = static_cast<uint8_t>(ath11n_hw_antenna_get(hw));
	memset(common->bssid_mask, 0xff, 6);
	ath11n_hw_info_set(sc);

	if ((rc = ath11n_tx_init(sc, ATH11N_TXBUF)) != 0)
		goto err_tx;
	if ((rc = ath11n_rx_init(sc, ATH11N_RXBUF)) != 0)
		goto err_rx;
	if (hw->caps.hw_caps & ATH11N_CAP_2GHZ)
		ath11n_band_txpower_init(sc, WLAN_BAND_2GHZ);
	if (hw->caps.hw_caps & ATH11N_CAP_5GHZ)
		ath11n_band_txpower_init(sc, WLAN_BAND_5GHZ);
	if ((rc = wlan_device_register(sc->dev, &ath11n_wlan_operations, caps)) != 0)
		goto err_register;
	sc->last_rssi = ATH11N_RSSI_NONE;
	sc->pll_wd.fn = ath11n_pll_check;
	return 0;

// The labels fall through in reverse order of set-up, so entering at a later one skips the
// clean-up of steps that did not succeed.
err_register:
	ath11n_rx_cleanup(sc);
err_rx:
	ath11n_tx_cleanup(sc);
err_tx:
	ath11n_softc_deinit(sc);
	return rc;
}

void ath11n_device_deinit(ath11n_softc* sc) {
	// Comes first, so that the stack has let go of the device before its buffers and hardware
	// record are freed.
	wlan_device_unregister(sc->dev);
	ath11n_rx_cleanup(sc);
	ath11n_tx_cleanup(sc);
	ath11n_softc_deinit(sc);
}

int ath11n_pci_probe(pci_device* pci) {
	pci_enable_device(pci);
	uint8_t csz = 0;
	(void)pci_read_config_byte(pci, 0x0c, &csz);
	// A zero cache line size becomes 16 units of 4 bytes, 64 bytes, before ath11n_device_init
	// reads the register back.
	if (csz == 0)
		(void)pci_write_config_byte(pci, 0x0c, 16);
	(void)pci_write_config_byte(pci, 0x0d, 0xa8);
	uint32_t retry = 0;
	(void)pci_read_config_dword(pci, 0x40, &retry);
	if (retry & 0xff00)
		(void)pci_write_config_dword(pci, 0x40, retry & ~0xff00u);

	void* base = pci->membase ? pci_platform_ioremap(pci, pci->membase, REG_WINDOW) : nullptr;
	if (!base)
		return ERR(EIO, 60);
	wlan_device* dev = wlan_device_alloc(sizeof(ath11n_softc));
	if (!dev) {
		pci_platform_iounmap(base);
		return ERR(ENOMEM, 61);
	}
	ath11n_softc* sc = softc_of(dev);
	sc->dev = dev;
	sc->pdev = pci;
	sc->mem = base;
	// Keeps the poll and channel changes out until ath11n_open has the chip running.
	sc->sc_flags = ATH11N_SC_INVALID;
	sc->dma = &pci->dma;
	dma_set_address_mask(sc->dma, (uint64_t{1} << 32) - 1);
	list_init(&sc->rxbuf);
	list_init(&sc->txbuf);
	pci_set_drvdata(pci, dev);
	dev->netdev->dev = &pci->dev;

	uint16_t subsys = 0;
	(void)pci_read_config_word(pci, 0x2e, &subsys);
	int rc = ath11n_device_init(pci->device_id, sc, subsys, &ath11n_bus_pci);
	// The driver data is cleared so that ath11n_pci_remove finds a null pointer and does nothing.
	if (rc) {
		pci_set_drvdata(pci, nullptr);
		wlan_device_free(dev);
		pci_platform_iounmap(base);
		return rc;
	}
	return 0;
}

void ath11n_pci_remove(pci_device* pci) {
	auto* dev = static_cast<wlan_device*>(pci_get_drvdata(pci));
	if (!dev)
		return;
	ath11n_softc* sc = softc_of(dev);
	// Saved now because sc lives in memory that belongs to dev and goes with it; unmapping waits
	// until the clean-up no longer needs the registers.
	void* base = sc->mem;
	ath11n_device_deinit(sc);
	pci_set_drvdata(pci, nullptr);
	wlan_device_free(dev);
	pci_platform_iounmap(base);
}

// ---------------------------------------------------------------- operations

namespace {

int ath11n_open(wlan_device* dev) {
	ath11n_softc* sc = softc_of(dev);
	ath_hw_context* hw = sc->sc_ah;
	if (dev->channel >= WLAN_MAX_CHANNELS)
		return ERR(EINVAL, 64);
	sc->chan_idx = dev->channels[dev->channel].hw_value;
	ath11n_channel* chan = ath11n_cmn_get_curchannel(dev, hw);
	if (!chan)
		return ERR(EINVAL, 64);
	hw->ops.pcie_powersave_config(hw, 0, 0);
	int rc = ath11n_hw_reset(hw, chan, hw->caldata, false);
	if (rc)
		return rc;
	txpower_program(sc);
	if (ath11n_rx_start(sc) != 0)
		return ERR(EIO, 65);
	// Stored before the masks are programmed, because ath11n_mac_interrupts_enable tests
	// hw->imask. The flag goes next, as the poll does nothing while it is set.
	hw->imask = IMASK_OPEN;
	sc->sc_flags &= ~ATH11N_SC_INVALID;
	hw->is_monitoring = 0;
	ath11n_mac_interrupts_set(hw, hw->imask);
	ath11n_tx_watchdog(sc);
	if (hw->caps.pcie_lcr_extsync_en && hw->common.bus_ops->extn_synch_en)
		hw->common.bus_ops->extn_synch_en(&hw->common);
	return 0;
}

void ath11n_close(wlan_device* dev) {
	ath11n_softc* sc = softc_of(dev);
	ath_hw_context* hw = sc->sc_ah;
	// Disarmed before the check, so this happens even if the device is already closed.
	sc->tx_wd.due = 0;
	sc->pll_wd.due = 0;
	if (invalid(sc))
		return;
	// With the global bit gone from hw->imask, an enable call made by the steps below has no
	// effect.
	hw->imask &= ~ATH11N_INT_GLOBAL;
	ath11n_mac_interrupts_disable(hw);
	(void)ath11n_tx_drain_all(sc, false);
	(void)ath11n_rx_stop(sc);
	(void)ath11n_hw_phy_disable(hw);
	io_buffer_free(sc->rx_frag);
	sc->rx_frag = nullptr;
	(void)ath11n_hw_disable(hw);
	hw->ops.pcie_powersave_config(hw, 1, 1);
	ath11n_radio_disable(sc, dev);
	sc->sc_flags |= ATH11N_SC_INVALID;
}

// The stack completes a frame the driver refuses.
int ath11n_transmit(wlan_device* dev, io_buffer* iob) { return ath11n_tx_start(dev, iob, softc_of(dev)->tx_data_q); }

void ath11n_poll(wlan_device* dev) { ath11n_isr(dev); }

void ath11n_irq(wlan_device* dev, int enable) {
	ath_hw_context* hw = softc_of(dev)->sc_ah;
	// The enable and disable routines write this value to the chip, so it is set before the masks
	// are programmed again. With 0 the driver still receives: ath11n_mac_intr_pending then returns
	// true and polls go on reading the status.
	hw->ier_wanted = enable != 0;
	ath11n_mac_interrupts_set(hw, hw->imask);
}

int ath11n_config(wlan_device* dev, int changed) {
	ath11n_softc* sc = softc_of(dev);
	ath_hw_context* hw = sc->sc_ah;
	ath_common* common = &hw->common;
	if (changed & (WLAN_CFG_RATE | WLAN_CFG_PHY_PARAMS))
		sc->hw_rix = ath11n_rate_index(sc);
	if (changed & WLAN_CFG_ASSOC) {
		if (!(dev->state & WLAN_ASSOCIATED)) {
			sc->sc_flags &= ~(0x2u | ATH11N_SC_ASSOC);
			memset(common->bssid, 0, 6);
			common->assoc_id = 0;
		} else {
			sc->sc_flags |= ATH11N_SC_ASSOC;
			memcpy(common->bssid, dev->bssid, 6);
			common->assoc_id = dev->aid;
			ath11n_hw_assoc_id_write(hw);
			hw->phy.stats.avg_beacon_rssi = ATH11N_RSSI_NONE;
			sc->last_rssi = ATH11N_RSSI_NONE;
			// ath11n_ani_start returns at once without this flag, so it must be set before the
			// call.
			sc->sc_flags |= ATH11N_SC_ANI;
			ath11n_ani_start(common);
		}
		// On loss of association the chip is updated after the address and id have been zeroed,
		// and the ANI timer is disarmed.
		if (!(sc->sc_flags & ATH11N_SC_ASSOC)) {
			ath11n_hw_assoc_id_write(hw);
			sc->sc_flags &= ~ATH11N_SC_ANI;
			common->ani.ani_timer_due = 0;
		}
	}
	if (changed & WLAN_CFG_PHY_PARAMS) {
		hw->slottime = (dev->phy_flags & WLAN_PHY_USE_SHORT_SLOT) ? 9 : 20;
		ath11n_hw_global_settings_init(hw);
		if (dev->phy_flags & WLAN_PHY_USE_SHORT_PREAMBLE)
			sc->sc_flags |= ATH11N_SC_PREAMBLE_SHORT;
		else
			sc->sc_flags &= ~ATH11N_SC_PREAMBLE_SHORT;
		// Protection is for 802.11b stations, which are found on 2.4 GHz, so it stays off on a 5
		// GHz channel.
		bool protect = (dev->phy_flags & WLAN_PHY_USE_PROTECTION) && !(hw->curchan && ath11n_chan_5ghz(hw->curchan));
		if (protect)
			sc->sc_flags |= ATH11N_SC_PROTECT;
		else
			sc->sc_flags &= ~ATH11N_SC_PROTECT;
	}
	if (changed & WLAN_CFG_CHANNEL) {
		sc->sc_flags &= ~ATH11N_SC_OFFCHANNEL;
		if (dev->channel >= WLAN_MAX_CHANNELS)
			return ERR(EINVAL, 66);
		sc->chan_idx = dev->channels[dev->channel].hw_value;
		ath11n_channel* chan = ath11n_cmn_get_curchannel(dev, hw);
		if (!chan || ath11n_channel_set(sc, chan) < 0)
			return ERR(EINVAL, 66);
		// The stack gives dBm and the driver keeps half dB steps: 20 becomes 40.
		// ath11n_channel_set has programmed the earlier limit, so the power is programmed again.
		sc->txpowlimit = static_cast<uint16_t>(2 * dev->channels[dev->channel].maxpower);
		txpower_program(sc);
	}
	return 0;
}

} // namespace

constinit const wlan_driver_operations ath11n_wlan_operations = {
	ath11n_open, ath11n_close, ath11n_transmit, ath11n_poll, ath11n_irq, ath11n_config,
};

// Picks the entry equal to the stack's rate, else the highest one below it, else the first of the
// band. A wanted 100 gives 90, index 5. The scan does not stop at the first higher rate because
// the table is not in order: 110 stands before 60.
uint32_t ath11n_rate_index(const ath11n_softc* sc) {
	const wlan_device* dev = sc->dev;
	bool band5 = dev->channel < WLAN_MAX_CHANNELS && dev->channels[dev->channel].band == WLAN_BAND_5GHZ;
	uint32_t first = band5 ? 4 : 0, last = 11;
	if (dev->rate >= dev->nr_rates)
		return first;
	uint16_t want = dev->rates[dev->rate];
	uint32_t best = first;
	bool found = false;
	for (uint32_t i = first; i <= last; i++) {
		uint16_t b = sc->rates[i].bitrate;
		if (b == want)
			return i;
		if (b < want && (!found || b > sc->rates[best].bitrate)) {
			best = i;
			found = true;
		}
	}
	return best;
}

// ---------------------------------------------------------------- poll

void ath11n_isr(wlan_device* dev) {
	ath11n_softc* sc = softc_of(dev);
	ath_hw_context* hw = sc->sc_ah;
	if (invalid(sc))
		return;
	// Timed jobs run first and do not depend on an interrupt, so the watchdogs still notice a chip
	// that has gone quiet.
	uint32_t now = ath11n_now_ms();
	ath_ani_timer& ani = hw->common.ani;
	if (ani.ani_timer_due && now >= ani.ani_timer_due)
		ath11n_ani_calibrate(sc);
	if (due(sc->tx_wd, now))
		sc->tx_wd.fn(sc);
	if (due(sc->pll_wd, now))
		sc->pll_wd.fn(sc);
	if (invalid(sc) || !ath11n_mac_intr_pending(hw))
		return;
	uint32_t status = 0;
	(void)hw->ops.isr_get(hw, &status);
	status &= hw->imask;
	if (!status)
		return;
	sc->intr_status = status;
	if (!(status & (ATH11N_INT_FATAL | ATH11N_INT_RXORN))) {
		if (status & ATH11N_INT_TXURN)
			(void)ath11n_mac_tx_trigger_update(hw, true);
		if (!(hw->caps.hw_caps & ATH11N_CAP_AUTOSLEEP) && (status & ATH11N_INT_TIM_TIMER) && !sc->ps_idle) {
			(void)ath11n_hw_power_set(hw, ATH11N_POWER_AWAKE);
			(void)ath11n_mac_rx_abort_set(hw, false);
			sc->ps_flags |= 0x1;
		}
	}
	// Interrupts stay off while the tasklet works; it turns them on again at its end or through
	// ath11n_reset.
	if (status & INT_DEFERRED) {
		ath11n_mac_interrupts_disable(hw);
		sc->intr_tq(sc);
	}
}

void ath11n_tasklet(ath11n_softc* sc) {
	uint32_t status = sc->intr_status;
	// The other causes need no handling here, since the reset stops both directions and programs
	// the masks itself.
	if (status & (ATH11N_INT_FATAL | ATH11N_INT_BB_WATCHDOG)) {
		(void)ath11n_reset(sc, true);
		return;
	}
	if (status & (ATH11N_INT_RX | ATH11N_INT_RXEOL | ATH11N_INT_RXORN))
		ath11n_rx_tasklet(sc, false);
	if (status & ATH11N_INT_TX)
		ath11n_tx_tasklet(sc);
	ath11n_mac_interrupts_enable(sc->sc_ah);
}

// ---------------------------------------------------------------- channel and reset

int ath11n_channel_set(ath11n_softc* sc, ath11n_channel* chan) {
	ath_hw_context* hw = sc->sc_ah;
	if (invalid(sc))
		return ERR(EIO, 67);
	// The jobs are disarmed so that none runs on a half-changed chip; they are armed again below
	// once reception works.
	hw->common.ani.ani_timer_due = 0;
	sc->tx_wd.due = 0;
	sc->pll_wd.due = 0;
	ath11n_mac_interrupts_disable(hw);
	(void)ath11n_tx_drain_all(sc, false);
	(void)ath11n_rx_stop(sc);
	int rc = ath11n_hw_reset(hw, chan, &sc->caldata, true);
	if (rc)
		return rc;
	if (ath11n_rx_start(sc) != 0)
		return ERR(EIO, 68);
	txpower_program(sc);
	ath11n_mac_interrupts_set(hw, hw->imask);
	ath11n_tx_watchdog(sc);
	sc->pll_wd.due = arm_at(ath11n_now_ms() + PLL_FIRST);
	ath11n_ani_start(&hw->common);
	return 0;
}

// Stays on the current channel. Unlike a channel change it goes on after a failed chip reset,
// restoring reception, power and masks, and returns the error at the end. With retry_tx the drain
// is told so and the queue is scheduled again afterwards.
int ath11n_reset(ath11n_softc* sc, bool retry_tx) {
	ath_hw_context* hw = sc->sc_ah;
	hw->common.ani.ani_timer_due = 0;
	ath11n_mac_interrupts_disable(hw);
	(void)ath11n_tx_drain_all(sc, retry_tx);
	(void)ath11n_rx_stop(sc);
	ath11n_rx_flush(sc);
	int rc = ath11n_hw_reset(hw, hw->curchan, hw->caldata, false);
	(void)ath11n_rx_start(sc);
	txpower_program(sc);
	ath11n_mac_interrupts_set(hw, hw->imask);
	if (retry_tx && (sc->tx_setup & 1))
		ath11n_txq_schedule(sc, &sc->txq);
	ath11n_ani_start(&hw->common);
	return rc;
}

void ath11n_radio_disable(ath11n_softc* sc, wlan_device* dev) {
	ath_hw_context* hw = sc->sc_ah;
	sc->pll_wd.due = 0;
	ath11n_mac_interrupts_disable(hw);
	(void)ath11n_tx_drain_all(sc, false);
	(void)ath11n_rx_stop(sc);
	ath11n_rx_flush(sc);
	// With no channel set yet there is nothing to reset on, so the stack's chosen channel is used.
	if (!hw->curchan)
		hw->curchan = ath11n_cmn_get_curchannel(dev, hw);
	if (hw->curchan)
		(void)ath11n_hw_reset(hw, hw->curchan, hw->caldata, false);
	(void)ath11n_hw_phy_disable(hw);
	hw->ops.pcie_powersave_config(hw, 1, 1);
}

// ---------------------------------------------------------------- periodic jobs

void ath11n_ani_start(ath_common* common) {
	ath11n_softc* sc = softc_of(common);
	if (!(sc->sc_flags & ATH11N_SC_ANI) || (sc->sc_flags & ATH11N_SC_OFFCHANNEL))
		return;
	uint32_t now = ath11n_now_ms();
	common->ani.long_cal_stamp = now;
	common->ani.short_cal_stamp = now;
	common->ani.check_stamp = now;
	common->ani.ani_timer_due = arm_at(now + common->ah->config.ani_poll_interval);
}

void ath11n_ani_calibrate(ath11n_softc* sc) {
	ath_hw_context* hw = sc->sc_ah;
	ath_common* common = &hw->common;
	ath_ani_timer& ani = common->ani;
	uint32_t now = ath11n_now_ms();
	uint32_t poll = hw->config.ani_poll_interval;
	uint32_t long_interval = (hw->caldata && hw->caldata->nfcal_interference) ? 1000 : LONG_CAL_INTERVAL;
	// In another power mode the work is skipped and just the next run is planned.
	if (hw->power_mode == ATH11N_POWER_AWAKE) {
		bool longcal = false, shortcal = false, aniflag = false;
		// Unsigned differences stay right when the millisecond count wraps: a stamp of 0xfffffff0
		// and a time of 0x10 give 32 ms.
		if (now - ani.long_cal_stamp >= long_interval) {
			longcal = true;
			ani.long_cal_stamp = now;
		}
		// Until calibration is done a short step runs about once a second. After that it is left
		// alone for 20 minutes, counted from the last short step, and then
		// ath11n_hw_reset_calvalid decides whether it starts over.
		if (!ani.cal_done) {
			if (now - ani.short_cal_stamp >= SHORT_CAL_INTERVAL) {
				shortcal = true;
				ani.short_cal_stamp = now;
				ani.reset_cal_stamp = now;
			}
		} else if (now - ani.reset_cal_stamp >= RESET_CAL_INTERVAL) {
			ani.cal_done = ath11n_hw_reset_calvalid(hw);
			if (ani.cal_done)
				ani.reset_cal_stamp = now;
		}
		if (now - ani.check_stamp >= poll) {
			aniflag = true;
			ani.check_stamp = now;
		}
		if (aniflag && hw->curchan)
			ath11n_hw_ani_monitor(hw, hw->curchan);
		if ((longcal || shortcal) && hw->curchan)
			ani.cal_done = hw->ops.calibrate(hw, hw->curchan, common->rx_chainmask, longcal);
	}
	// Plans for the shortest interval still needed: with ANI off and calibration unfinished, 30000
	// comes down to 1000.
	uint32_t next = hw->config.enable_ani ? min(poll, LONG_CAL_INTERVAL) : LONG_CAL_INTERVAL;
	if (!ani.cal_done)
		next = min(next, SHORT_CAL_INTERVAL);
	ani.ani_timer_due = arm_at(now + next);
}

void ath11n_tx_watchdog(ath11n_softc* sc) {
	ath11n_txq* txq = &sc->txq;
	// Needs two passes: the first marks a queue that holds frames, and if the mark is still there
	// a second later the chip is reset. An empty queue is not touched.
	if ((sc->tx_setup & 1) && txq->axq_depth) {
		if (txq->axq_tx_inprogress) {
			(void)ath11n_reset(sc, true);
		} else {
			txq->axq_tx_inprogress = 1;
		}
	}
	sc->tx_wd.due = arm_at(ath11n_now_ms() + TX_WATCHDOG_INTERVAL);
}

void ath11n_pll_check(ath11n_softc* sc) {
	ath_hw_context* hw = sc->sc_ah;
	if (!ath11n_is_mac(hw, ATH11N_MAC_AR9485))
		return;
	uint32_t value = 0;
	// A measurement that never completes is no evidence either way.
	if (ath11n_hw_pll_measure(hw, &value) == 0) {
		if (value >= PLL_HIGH) {
			// Three high readings in a row are needed, so one outlier does not cause a reset; a
			// lower one starts the count over. At 200 ms apart, the third comes about 400 ms after
			// the first.
			if (++pll_high_count >= 3) {
				(void)ath11n_reset(sc, true);
				pll_high_count = 0;
			}
		} else {
			pll_high_count = 0;
		}
	}
	sc->pll_wd.due = arm_at(ath11n_now_ms() + PLL_INTERVAL);
}

// ---------------------------------------------------------------- PCI table

namespace {

constinit const pci_device_id ath11n_ids[] = {
	PCI_ROM(0x168c, 0x0023, "ar5416", "Atheros 5416 with small tx fifo", 0),
	PCI_ROM(0x168c, 0x0024, "ar5416", "Atheros 5416 with big tx fifo", 0),
	PCI_ROM(0x168c, 0x0027, "ar9160", "Atheros 9160", 0),
	PCI_ROM(0x168c, 0x0029, "ar9280", "Atheros 9280", 0),
	PCI_ROM(0x168c, 0x002a, "ar9280", "Atheros 9280 PCI-E", 0),
	PCI_ROM(0x168c, 0x002b, "ar9285", "Atheros 9285", 0),
	PCI_ROM(0x168c, 0x002c, "ar2427", "Atheros 2427", 0),
	PCI_ROM(0x168c, 0x002d, "ar9287", "Atheros 9287", 0),
	PCI_ROM(0x168c, 0x002e, "ar9287", "Atheros 9287 PCI-E", 0),
	PCI_ROM(0x168c, 0x0030, "ar9300", "Atheros 9300", 0),
	PCI_ROM(0x168c, 0x0032, "ar9485", "Atheros 9485", 0),
};

} // namespace

// The table attribute places this record in the list of PCI drivers, so no code here has to
// register it.
TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver ath11n_pci_driver = {
	ath11n_ids, sizeof(ath11n_ids) / sizeof(ath11n_ids[0]), 0, 0, ath11n_pci_probe, ath11n_pci_remove,
};

} // namespace nimb
