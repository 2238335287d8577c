// "iwstat" and "iwlist": the 802.11 state of interfaces and the networks
// a scan hears.
#include "core/format.h"
#include "core/parseopt.h"
#include "core/strerror.h"
#include "core/string.h"
#include "net/ethernet.h"
#include "net/wireless/net80211.h"
#include "shell/exec.h"
#include "shell/iface_commands.h"

namespace nimb {

// Prints the state of wireless interfaces and runs a scan that lists the networks found. Both
// commands go through iface_command_exec, whose descriptors name a payload that maps the
// net_device to its wlan_device and calls wlan_print_status or wlan_print_scan. The scan borrows
// the interface: it opens a closed one and closes it again, or returns an open one to its earlier
// channel.
FILE_NUMBER(FILENO_wlan_commands);

namespace {

struct no_options {};

constexpr const char* cipher_names[] = { "Open", "WEP ", "WPA ", "WPA2", "UNK " };
constexpr const char* protocol_names[] = { "", "PSK", "802.1X", "UNK" };

void print_network(const wlan_network* net) {
	// Both values index the name tables above, so an entry outside them is skipped without a line.
	if (net->crypto < 0 || net->crypto > 4 || net->handshaking < 0 || net->handshaking > 3)
		return;
	// Names come from the air: nothing in them may reach the console as a
	// control sequence.
	char name[WLAN_ESSID_LEN + 1];
	wlan_printable_essid(net->essid, name, sizeof(name));
	char column[22];
	size_t len = strlen(name);
	for (size_t i = 0; i < 21; i++)
		column[i] = i < len ? name[i] : ' ';
	// The column is 21 characters wide. A name that reaches the last one gets '>' there to show
	// that it may go on.
	if (column[20] != ' ')
		column[20] = '>';
	column[21] = '\0';
	// Negative readings are shifted into a positive scale for the column: -60 prints as 40, while
	// 40 stays 40.
	int signal = net->signal < 0 ? net->signal + 100 : net->signal;
	printf("[%3d] %s %s  %2d  %s  %s\n", signal, column, ethernet_format_address(net->bssid), net->channel,
		cipher_names[net->crypto], protocol_names[net->handshaking]);
}

int wlan_iwstat_payload(net_device* netdev, void*) {
	// An interface without a wlan_device is passed over silently and counts as success.
	if (wlan_device* dev = wlan_device_of_netdev(netdev))
		wlan_print_status(dev);
	return 0;
}

int wlan_iwlist_payload(net_device* netdev, void*) {
	if (wlan_device* dev = wlan_device_of_netdev(netdev))
		return wlan_print_scan(dev);
	return 0;
}

constexpr iface_command_descriptor iwstat_desc = {
	command_desc_no_options<no_options>(0, 255, "[<interface>...]"), wlan_iwstat_payload, 0,
};
constexpr iface_command_descriptor iwlist_desc = {
	command_desc_no_options<no_options>(0, 255, "[<interface>...]"), wlan_iwlist_payload, 0,
};

int wlan_iwstat_exec(int argc, char** argv) { return iface_command_exec(argc, argv, &iwstat_desc); }
int wlan_iwlist_exec(int argc, char** argv) { return iface_command_exec(argc, argv, &iwlist_desc); }

} // namespace

void wlan_print_status(wlan_device* dev) {
	iface_print_status(dev->netdev);
	printf("  [802.11 ");
	if (dev->state & WLAN_ASSOCIATED) {
		char name[WLAN_ESSID_LEN + 1];
		wlan_printable_essid(dev->essid, name, sizeof(name));
		printf("SSID '%s', ", name);
	} else {
		printf("not associated, ");
	}
	// Both indexes are checked before they reach the channel and rate arrays.
	if (dev->channel < dev->nr_channels && dev->rate < dev->nr_rates) {
		printf("Ch:%d Sig:%d", dev->channels[dev->channel].channel_nr, dev->last_signal);
		switch (dev->hw->signal_type) {
		case WLAN_SIGNAL_NONE:
			printf("?");
			break;
		case WLAN_SIGNAL_ARBITRARY:
			printf("/%d", static_cast<int>(dev->hw->signal_max));
			break;
		case WLAN_SIGNAL_DB:
			printf("/%d dB", static_cast<int>(dev->hw->signal_max));
			break;
		case WLAN_SIGNAL_DBM:
			printf(" dBm");
			break;
		default:
			break;
		}
		// Quality is the transmit beacon interval as a percentage of the receive interval: 100
		// against 125 gives 80. The product is widened to 64 bits so that it cannot overflow, and
		// a zero divisor yields 0.
		uint32_t quality = dev->rx_beacon_interval
			? static_cast<uint32_t>(static_cast<uint64_t>(dev->tx_beacon_interval) * 100 / dev->rx_beacon_interval)
			: 0;
		// Rates are held in tenths of a Mbps, so 540 prints as 54 and 55 is cut to 5.
		printf(", Qual:%d%% Rate:%d Mbps]\n", static_cast<int>(quality), dev->rates[dev->rate] / 10);
	} else {
		printf("antenna off]\n");
	}
	if (dev->state & WLAN_WORKING) {
		printf("  [associating");
		if (dev->associating) {
			char name[WLAN_ESSID_LEN + 1];
			wlan_printable_essid(dev->associating->essid, name, sizeof(name));
			printf(" to '%s'", name);
		}
		printf("...]\n");
	}
}

int wlan_print_scan(wlan_device* dev) {
	net_device* netdev = dev->netdev;
	bool was_open = netdev_is_open(netdev);
	// Saved as a channel number, not an index, because the scan may move dev->channel.
	int old_channel = dev->channel < dev->nr_channels ? dev->channels[dev->channel].channel_nr : 0;
	int rc = 0;
	if (!was_open) {
		// Set before the open so that it is already in force while the device comes up. It must be
		// cleared on every way out, including a failed open.
		dev->state |= WLAN_NO_ASSOC;
		rc = net_device_open(netdev);
		if (rc != 0) {
			dev->state &= static_cast<uint16_t>(~WLAN_NO_ASSOC);
			printf("Scanning for networks on %s: %s\n", netdev->name, strerror(rc));
			return rc;
		}
	}
	// A scan and an association in progress would compete for the radio, so the scan is refused.
	if (dev->state & WLAN_WORKING) {
		rc = ERR(EINVAL);
	} else if (!was_open && (rc = wlan_prepare_probe(dev, dev->hw->bands, 0)) != 0) {
		// rc set
	} else if (wlan_probe_ctx* ctx = wlan_probe_start(dev, "", 0); !ctx) {
		rc = ERR(ENOMEM);
	} else {
		int step;
		// Zero means that the probe is still running; stepping the scheduler lets the rest of the
		// system proceed meanwhile.
		while ((step = wlan_probe_step(ctx)) == 0)
			scheduler_step();
		list_head* networks = wlan_probe_finish_all(ctx);
		rc = step < 0 ? step : 0;
		// Any network found counts as success, even if the probe ended in an error. An empty list
		// without an error is reported as a timeout.
		if (!list_empty(networks)) {
			rc = 0;
			printf("Networks on %s:\n\n", netdev->name);
			printf("[Sig] SSID                  BSSID              Ch  Crypt/Auth\n"
			       "-------------------------------------------------------------\n");
			list_for_each_entry(net, networks, wlan_network, list)
				print_network(net);
			printf("\n");
		} else if (rc == 0) {
			rc = ERR(ETIMEDOUT);
		}
		// The list belongs to this function once the probe is finished, and is freed even when
		// empty.
		wlan_network_list_free(networks);
	}
	if (!was_open) {
		dev->state &= static_cast<uint16_t>(~WLAN_NO_ASSOC);
		net_device_close(netdev);
	} else {
		wlan_change_channel(dev, old_channel);
	}
	if (rc != 0)
		printf("Scanning for networks on %s: %s\n", netdev->name, strerror(rc));
	return rc;
}

TABLE_ENTRY(commands, COMMAND_KEY_IWMGMT) command wlan_commands[] = {
	{ "iwstat", wlan_iwstat_exec },
	{ "iwlist", wlan_iwlist_exec },
};

} // namespace nimb
