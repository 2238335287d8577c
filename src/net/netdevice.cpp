// Network devices: life cycle, transmit and receive queues, statistics,
// link state, configurations and the "net_step" poller.
#include "net/netdevice.h"

#include "core/device.h"
#include "core/dma.h"
#include "core/format.h"
#include "core/errno.h"
#include "core/heap.h"
#include "core/process.h"
#include "core/prng.h"
#include "core/string.h"
#include "net/ethernet.h"
#include "net/vlan.h"

namespace nimb {

// Moves frames between drivers and protocols and keeps the list of devices they share. A device is
// allocated, registered, opened, closed and unregistered, and the last reference frees it. An
// outgoing frame gets its header, waits in tx_queue while the driver has it, and leaves through a
// completion, which also restarts or drops the deferred frames. Incoming frames go from the
// driver's poll routine into rx_queue, and net_poll passes them to the protocol with the matching
// number. Observers hear of opening, closing and link changes, and configurators run as jobs whose
// results stay in the device.
FILE_NUMBER(FILENO_netdevice);

TABLE_DEFINE(link_layer_protocols);
TABLE_DEFINE(network_protocols);
TABLE_DEFINE(transport_protocols);
TABLE_DEFINE(netdev_observers);
TABLE_DEFINE(net_device_configurators);

namespace {

// Frames handed to the protocols between two polls of their device within
// one step, and how many at most before the device waits for the next step.
constexpr unsigned int NET_POLL_BATCH = 8;
// Past this count the frames already queued are still handed up, but the device is not polled
// again, so the loop runs out.
constexpr unsigned int NET_POLL_MAX = 256;

constinit list_head net_devices = LIST_HEAD_INIT(net_devices);
constinit list_head open_net_devices = LIST_HEAD_INIT(open_net_devices);
// The last index handed out. It returns to 0 when the last device is unregistered.
constinit uint32_t netdev_index = 0;

size_t configurator_count() { return table_count(net_device_configurators); }

// Keeps up to four distinct error codes with their counts. A new code takes the slot with the
// smallest count, the first of equals: counts 5, 2, 0, 0 fill the third slot, while 5, 2, 3, 4
// lose the 2 and the new code starts at 1. The bad total still includes the codes pushed out.
void stats_record(net_device_stats* stats, int rc) {
	if (rc == 0) {
		stats->good++;
		return;
	}
	stats->bad++;
	net_device_error* smallest = &stats->errors[0];
	for (net_device_error& slot : stats->errors) {
		if (slot.count && slot.rc == rc) {
			slot.count++;
			return;
		}
		if (slot.count < smallest->count)
			smallest = &slot;
	}
	smallest->rc = rc;
	smallest->count = 1;
}

void iob_unmap(io_buffer* iobuf) {
	// A set map.dma is what marks a buffer as mapped.
	if (iobuf->map.dma)
		dma_unmap_region(&iobuf->map);
}

// Unlinked, unmapped and freed.
void iob_discard(io_buffer* iobuf) {
	list_del(&iobuf->list);
	iob_unmap(iobuf);
	io_buffer_free(iobuf);
}

void tx_flush(net_device* netdev) {
	while (!list_empty(&netdev->tx_queue)) {
		io_buffer* iobuf = list_first_entry(&netdev->tx_queue, io_buffer, list);
		// The completion unlinks the buffer, which moves the loop on. The status must not be 0, or
		// a deferred frame would be transmitted and refill the queue.
		net_device_transmit_complete(netdev, iobuf, ERR(ECANCELED));
	}
	// Any failed completion has emptied it already; nothing else may stay.
	while (!list_empty(&netdev->tx_deferred)) {
		io_buffer* iobuf = list_first_entry(&netdev->tx_deferred, io_buffer, list);
		iob_discard(iobuf);
		stats_record(&netdev->tx_stats, ERR(ECANCELED));
	}
}

void rx_flush(net_device* netdev) {
	while (io_buffer* iobuf = net_device_receive_dequeue(netdev))
		net_device_receive_failed(netdev, iobuf, ERR(ECANCELED));
}

// Nothing to do: the link counts as blocked only while the timer runs, so expiry itself ends the
// block.
void link_block_expired(retry_timer*, int) {}

// Runs when the last reference goes. The queues and settings are emptied while the device still
// exists; configurations and private area share its allocation and go with it.
void net_device_free(refcount* refcnt) {
	net_device* netdev = container_of(refcnt, net_device, refcnt);
	retry_timer_stop(&netdev->link_block);
	tx_flush(netdev);
	rx_flush(netdev);
	settings_clear(netdev_settings_block(netdev));
	free(netdev);
}

// Reached when a configurator closes its job; the status it closes with becomes the result that
// the progress and success queries read.
void config_close(net_device_configuration* config, int rc) {
	interface_restart(&config->job, rc);
	config->rc = rc;
}

constinit const interface_operation config_job_ops[] = {
	INTF_OP(interface_close, net_device_configuration, config_close),
};
constinit const interface_descriptor config_job_desc = INTF_DESC(net_device_configuration, job, config_job_ops);

// Runs backwards from the entry before end to the table start, and not at all when end is the
// start. A probe failing at entry 2 thus undoes entries 1 and 0; passing the table end undoes all
// of them. Observers without a probe routine are called too.
void observers_remove_before(net_device* netdev, const netdev_observer* end) {
	for (const netdev_observer* observer = end; observer-- != table_start(netdev_observers);) {
		if (observer->remove)
			observer->remove(netdev);
	}
}

} // namespace

// One allocation holds the device, one configuration per table entry and the private area, in that
// order.
net_device* net_device_alloc(size_t priv_len) {
	size_t configs_len = configurator_count() * sizeof(net_device_configuration);
	// The private area stays 8-aligned behind the configurations.
	size_t len = sizeof(net_device) + configs_len + ((priv_len + 7) & ~size_t{7});
	// Catches a length that wrapped around: a priv_len of SIZE_MAX rounds to 0, leaving len
	// smaller than what was asked for.
	if (priv_len > len)
		return nullptr;
	// Registration relies on the zeroes: an empty name, a zero MTU and an all-zero link-layer
	// address each ask for a default.
	auto* netdev = static_cast<net_device*>(malloc_zeroed(len));
	if (!netdev)
		return nullptr;
	netdev->refcnt = refcount REFCOUNT_INIT(net_device_free);
	list_init(&netdev->list);
	list_init(&netdev->open_list);
	netdev->link_rc = NETDEV_LINK_UNKNOWN;
	retry_timer_init(&netdev->link_block, link_block_expired, &netdev->refcnt);
	list_init(&netdev->tx_queue);
	list_init(&netdev->tx_deferred);
	list_init(&netdev->rx_queue);
	stored_settings_init(&netdev->settings.stored, &netdev->refcnt);
	// Set after the stored settings are initialised, so that the live values get the first look at
	// every request.
	netdev->settings.stored.settings.op = &netdev_settings_operations;
	size_t i = 0;
	// Configuration i belongs to table entry i; net_device_configuration_of depends on this order.
	for_each_table_entry(configurator, net_device_configurators) {
		net_device_configuration* config = &netdev->configs[i++];
		config->netdev = netdev;
		config->configurator = configurator;
		config->rc = NETDEV_CONFIG_UNUSED;
		interface_init(&config->job, &config_job_desc, &netdev->refcnt);
	}
	netdev->priv = reinterpret_cast<uint8_t*>(netdev) + sizeof(net_device) + configs_len;
	return netdev;
}

// The driver must have set the link layer, hardware address and frame limit before. On failure the
// device is off the list again and the caller's own reference remains.
int net_device_register(net_device* netdev) {
	const link_layer_protocol* ll = netdev->ll_protocol;

	static constexpr uint8_t zero[MAX_LL_ADDR_LEN] = {};
	// An address the driver has already chosen is kept.
	if (memcmp(netdev->ll_addr, zero, sizeof(zero)) == 0)
		ll->init_addr(netdev->hw_addr, netdev->ll_addr);

	// A limit of 1514 with a 14-byte header gives 1500. The comparison keeps the unsigned
	// subtraction from wrapping.
	if (netdev->mtu == 0 && netdev->max_pkt_len > ll->ll_header_len)
		netdev->mtu = netdev->max_pkt_len - ll->ll_header_len;

	// Two devices may share an address only when they have the same dev.
	for_each_netdev(other) {
		if (other->ll_protocol == ll && memcmp(other->ll_addr, netdev->ll_addr, ll->ll_addr_len) == 0 &&
			other->dev != netdev->dev)
			return ERR(EEXIST, 1);
	}
	if (netdev->name[0]) {
		for_each_netdev(other) {
			if (strcmp(other->name, netdev->name) == 0)
				return ERR(EEXIST, 2);
		}
	} else {
		// Uses the counter before it is raised, so the first device is "net0" with index 1.
		snprintf(netdev->name, sizeof(netdev->name), "net%d", static_cast<int>(netdev_index));
	}
	netdev->index = ++netdev_index;

	// Mixes the last four address bytes into the generator's next value, so machines with
	// different adapters diverge. An address ending 00 12 34 56 gives 0x56341200.
	if (ll->ll_addr_len >= 4) {
		const uint8_t* tail = netdev->ll_addr + ll->ll_addr_len - 4;
		uint32_t mix = uint32_t{tail[0]} | uint32_t{tail[1]} << 8 | uint32_t{tail[2]} << 16 |
			uint32_t{tail[3]} << 24;
		prng_seed(static_cast<int32_t>(static_cast<uint32_t>(prng_next()) ^ mix));
	}

	// The list owns a reference of its own. The device is listed before the observers probe it, so
	// lookups from a probe can find it.
	netdev_get(netdev);
	list_push_back(&netdev->list, &net_devices);

	int rc = settings_block_register(netdev_settings_block(netdev), nullptr, netdev->name);
	if (rc != 0)
		goto err_settings;

	for_each_table_entry(observer, netdev_observers) {
		if (!observer->probe)
			continue;
		rc = observer->probe(netdev);
		if (rc != 0) {
			observers_remove_before(netdev, observer);
			goto err_probe;
		}
	}
	return 0;

// Undoes the steps in reverse and falls through, so a failed settings registration enters at the
// later label.
err_probe:
	settings_clear(netdev_settings_block(netdev));
	settings_block_unregister(netdev_settings_block(netdev));
err_settings:
	list_del(&netdev->list);
	list_init(&netdev->list);
	netdev_put(netdev);
	return rc;
}

// Closing comes first, so observers hear of it before their remove routines run. The list's
// reference is dropped last and may free the device.
void net_device_unregister(net_device* netdev) {
	net_device_close(netdev);
	observers_remove_before(netdev, table_end(netdev_observers));
	settings_clear(netdev_settings_block(netdev));
	settings_block_unregister(netdev_settings_block(netdev));
	list_del(&netdev->list);
	list_init(&netdev->list);
	// With no device left, naming starts over at "net0".
	if (list_empty(&net_devices))
		netdev_index = 0;
	netdev_put(netdev);
}

int net_device_open(net_device* netdev) {
	if (netdev_is_open(netdev))
		return 0;
	// Set before the driver's open routine, because transmitting and polling are refused on a
	// device not marked open.
	netdev->state |= NETDEV_OPEN;
	int rc = netdev->op->open(netdev);
	if (rc != 0) {
		netdev->state &= ~NETDEV_OPEN;
		return rc;
	}
	// Opening a device that is already open returns earlier and does not move it to the front.
	list_push_front(&netdev->open_list, &open_net_devices);
	net_device_notify(netdev);
	return 0;
}

void net_device_close(net_device* netdev) {
	if (!netdev_is_open(netdev))
		return;
	// Jobs are cancelled while the device is still open and the driver still running.
	size_t count = configurator_count();
	for (size_t i = 0; i < count; i++)
		interface_restart(&netdev->configs[i].job, ERR(ECANCELED));
	list_del(&netdev->open_list);
	list_init(&netdev->open_list);
	// Cleared before observers and driver are called: observers see the device closed, and a frame
	// sent from here on fails with ENETUNREACH.
	netdev->state &= ~NETDEV_OPEN;
	net_device_notify(netdev);
	netdev->op->close(netdev);
	// Whatever the driver has not completed by now is cancelled and freed, so it must not touch
	// those buffers after its close routine returns.
	tx_flush(netdev);
	rx_flush(netdev);
}

void net_device_irq_enable(net_device* netdev, int enable) {
	if (netdev_irq_supported(netdev))
		netdev->op->irq(netdev, enable);
	// The flag records the request even when the driver has no interrupt routine.
	if (enable)
		netdev->state |= NETDEV_IRQ_ENABLED;
	else
		netdev->state &= ~NETDEV_IRQ_ENABLED;
}

namespace {

// A frame tagged for a VLAN device may be longer by its tag, so that VLAN
// devices carry full-size frames.
size_t transmit_limit(const net_device* netdev, const io_buffer* iobuf) {
	const auto* frame = static_cast<const uint8_t*>(iobuf->data);
	// Bytes 12 and 13 hold the EtherType, 0x8100 for a VLAN tag; the length test makes sure they
	// exist before they are read.
	if (netdev->ll_protocol == &ethernet_protocol && io_buffer_length(iobuf) >= ETH_HLEN &&
	    frame[12] == 0x81 && frame[13] == 0x00)
		return netdev->max_pkt_len + VLAN_HLEN;
	return netdev->max_pkt_len;
}

} // namespace

// Consumes the buffer whatever it returns. It is queued first because every failure ends in
// net_device_transmit_complete, which unlinks it.
int net_device_transmit(net_device* netdev, io_buffer* iobuf) {
	list_push_back(&iobuf->list, &netdev->tx_queue);
	int rc;
	// Stops a driver's transmit routine from being entered again for the same device. This exit
	// skips err_flag, since the flag belongs to the outer call.
	if (netdev->state & NETDEV_TX_IN_PROGRESS) {
		rc = ERR(EBUSY);
		goto err;
	}
	netdev->state |= NETDEV_TX_IN_PROGRESS;
	if (!netdev_is_open(netdev)) {
		rc = ERR(ENETUNREACH);
		goto err_flag;
	}
	// A frame the device cannot carry never reaches the driver, whose
	// buffers are sized for the largest one.
	if (io_buffer_length(iobuf) > transmit_limit(netdev, iobuf)) {
		rc = ERR(ERANGE);
		goto err_flag;
	}
	// A deferred frame coming back may still be mapped and is not mapped twice.
	if (netdev->dma && !iobuf->map.dma) {
		rc = dma_map_region(netdev->dma, &iobuf->map, iobuf->data, io_buffer_length(iobuf), DMA_TX);
		if (rc != 0)
			goto err_flag;
	}
	// After a 0 the buffer is the driver's and may already be freed, so it is not touched again.
	rc = netdev->op->transmit(netdev, iobuf);
	if (rc != 0)
		goto err_flag;
	netdev->state &= ~NETDEV_TX_IN_PROGRESS;
	return 0;

err_flag:
	netdev->state &= ~NETDEV_TX_IN_PROGRESS;
err:
	net_device_transmit_complete(netdev, iobuf, rc);
	return rc;
}

// The buffer must be linked in a queue. A success lets one deferred frame go, a failure drops all
// of them.
void net_device_transmit_complete(net_device* netdev, io_buffer* iobuf, int rc) {
	iob_discard(iobuf);
	stats_record(&netdev->tx_stats, rc);
	if (rc != 0) {
		while (!list_empty(&netdev->tx_deferred)) {
			io_buffer* deferred = list_first_entry(&netdev->tx_deferred, io_buffer, list);
			iob_discard(deferred);
			stats_record(&netdev->tx_stats, ERR(ECANCELED));
		}
	} else if (!list_empty(&netdev->tx_deferred)) {
		io_buffer* deferred = list_first_entry(&netdev->tx_deferred, io_buffer, list);
		// Unlinked first, because net_device_transmit links the same node into tx_queue.
		list_del(&deferred->list);
		net_device_transmit(netdev, deferred);
	}
}

// For drivers whose frames finish in the order they were queued; with nothing queued it does
// nothing.
void net_device_transmit_complete_next(net_device* netdev, int rc) {
	if (io_buffer* iobuf = list_first_entry(&netdev->tx_queue, io_buffer, list))
		net_device_transmit_complete(netdev, iobuf, rc);
}

// A transmit routine that defers its frame must return 0, since a failure would make
// net_device_transmit free it.
void net_device_transmit_defer(net_device* netdev, io_buffer* iobuf) {
	list_del(&iobuf->list);
	list_push_back(&iobuf->list, &netdev->tx_deferred);
	// Counted as an error at once, so a frame deferred and later sent appears under both bad and
	// good.
	stats_record(&netdev->tx_stats, ERR(ENOBUFS));
}

// For a frame in no queue, as it is not unlinked here. Without a buffer only the error is counted.
void net_device_transmit_failed(net_device* netdev, io_buffer* iobuf, int rc) {
	stats_record(&netdev->tx_stats, rc);
	if (iobuf) {
		iob_unmap(iobuf);
		io_buffer_free(iobuf);
	}
}

void net_device_receive(net_device* netdev, io_buffer* iobuf) {
	// Unmapped before it is queued, so that the processor may read what the device wrote.
	iob_unmap(iobuf);
	list_push_back(&iobuf->list, &netdev->rx_queue);
	netdev->rx_stats.good++;
}

void net_device_receive_failed(net_device* netdev, io_buffer* iobuf, int rc) {
	// The buffer may be null when someone else has consumed it and only the error needs counting.
	if (iobuf) {
		iob_unmap(iobuf);
		io_buffer_free(iobuf);
	}
	stats_record(&netdev->rx_stats, rc);
}

io_buffer* net_device_receive_dequeue(net_device* netdev) {
	io_buffer* iobuf = list_first_entry(&netdev->rx_queue, io_buffer, list);
	if (iobuf) {
		list_del(&iobuf->list);
		list_init(&iobuf->list);
	}
	return iobuf;
}

void net_device_poll(net_device* netdev) {
	// The flag keeps the driver's poll routine from being entered again when something it calls
	// polls the same device.
	if (!netdev_is_open(netdev) || (netdev->state & NETDEV_POLL_IN_PROGRESS))
		return;
	netdev->state |= NETDEV_POLL_IN_PROGRESS;
	netdev->op->poll(netdev);
	netdev->state &= ~NETDEV_POLL_IN_PROGRESS;
}

void net_device_link_error(net_device* netdev, int rc) {
	// Any link report, including link up, ends a block.
	retry_timer_stop(&netdev->link_block);
	netdev->link_rc = rc;
	net_device_notify(netdev);
}

void net_device_link_down(net_device* netdev) {
	// A more specific error already recorded is kept, and observers are not called again.
	if (netdev->link_rc == 0 || netdev->link_rc == NETDEV_LINK_UNKNOWN)
		net_device_link_error(netdev, NETDEV_LINK_DOWN);
}

// Leaves link_rc alone and notifies nobody.
void net_device_link_block(net_device* netdev, uint64_t ticks) {
	retry_timer_start_fixed(&netdev->link_block, ticks);
}

void net_device_link_unblock(net_device* netdev) { retry_timer_stop(&netdev->link_block); }

list_head* net_devices_list() { return &net_devices; }

net_device* net_device_find_by_name(const char* name) {
	// The alias comes before real names and gives null while no device is open. No reference is
	// taken for the caller.
	if (strcmp(name, "netX") == 0)
		return net_device_last_opened();
	for_each_netdev(netdev) {
		if (strcmp(netdev->name, name) == 0)
			return netdev;
	}
	return nullptr;
}

net_device* net_device_find_by_index(uint32_t index) {
	for_each_netdev(netdev) {
		if (netdev->index == index)
			return netdev;
	}
	return nullptr;
}

net_device* net_device_find_by_ll_addr(const link_layer_protocol* ll_protocol, const void* ll_addr) {
	for_each_netdev(netdev) {
		// The link layer must match first, as it decides how many bytes are compared.
		if (netdev->ll_protocol == ll_protocol &&
			memcmp(netdev->ll_addr, ll_addr, ll_protocol->ll_addr_len) == 0)
			return netdev;
	}
	return nullptr;
}

net_device* net_device_last_opened() { return list_first_entry(&open_net_devices, net_device, open_list); }

void net_device_notify(net_device* netdev) {
	for_each_table_entry(observer, netdev_observers) {
		if (observer->notify)
			observer->notify(netdev);
	}
}

int net_send_packet(io_buffer* iobuf, net_device* netdev, const network_protocol* net_protocol,
	const void* ll_dest, const void* ll_source) {
	int rc = netdev->ll_protocol->push(netdev, iobuf, ll_dest, ll_source, net_protocol->net_proto);
	if (rc != 0) {
		// The frame is not queued yet, so it is freed and counted here rather than completed.
		net_device_transmit_failed(netdev, iobuf, rc);
		return rc;
	}
	return net_device_transmit(netdev, iobuf);
}

int net_receive_packet(io_buffer* iobuf, net_device* netdev, uint16_t net_proto, const void* ll_dest,
	const void* ll_source, unsigned int flags) {
	for_each_table_entry(protocol, network_protocols) {
		if (protocol->net_proto == net_proto)
			return protocol->rx(iobuf, netdev, ll_dest, ll_source, flags);
	}
	// With no protocol to take ownership, the buffer is freed here.
	io_buffer_free(iobuf);
	return ERR(ENOTSUP);
}

namespace {

// One received frame to its network protocol; a frame too short for the
// link layer's header is freed silently.
void net_hand_up(net_device* netdev, io_buffer* iobuf) {
	const void* ll_dest;
	const void* ll_source;
	uint16_t net_proto;
	unsigned int flags;
	if (netdev->ll_protocol->pull(netdev, iobuf, &ll_dest, &ll_source, &net_proto, &flags) != 0) {
		io_buffer_free(iobuf);
		return;
	}
	// The buffer is gone whatever the result, so a failure is counted without one. The frame was
	// already counted as good on arrival.
	int rc = net_receive_packet(iobuf, netdev, net_proto, ll_dest, ll_source, flags);
	if (rc != 0)
		net_device_receive_failed(netdev, nullptr, rc);
}

} // namespace

void net_poll() {
	for_each_netdev(netdev) {
		net_device_poll(netdev);
		unsigned int taken = 0;
		// With 20 frames queued and no more arriving, the device is polled again after frames 8,
		// 16 and 20.
		while (io_buffer* iobuf = net_device_receive_dequeue(netdev)) {
			net_hand_up(netdev, iobuf);
			// Adapters that drop what arrives while no buffer is posted
			// get their ring reaped and refilled every few frames and
			// whenever the queue runs dry, not only once a step; the
			// step's budget bounds it, so a flood still ends the step.
			if (++taken <= NET_POLL_MAX &&
				(taken % NET_POLL_BATCH == 0 || list_empty(&netdev->rx_queue)))
				net_device_poll(netdev);
		}
	}
}

namespace {

void net_step() { net_poll(); }

PERMANENT_PROCESS(net_process, PROCESS_KEY_NET, net_step);

unsigned int net_device_discard() {
	unsigned int discarded = 0;
	for_each_netdev(netdev) {
		// Gives up at most the oldest deferred frame of each device per call. Frames in tx_queue
		// are left alone, since the driver may still be using them.
		if (io_buffer* iobuf = list_first_entry(&netdev->tx_deferred, io_buffer, list)) {
			iob_discard(iobuf);
			discarded++;
		}
	}
	return discarded;
}

} // namespace

TABLE_ENTRY(cache_discarders, DISCARD_KEY_NETDEVICE) cache_discarder net_device_discarder = { net_device_discard, 0 };

const net_device_configurator* net_configurator_find(const char* name) {
	for_each_table_entry(configurator, net_device_configurators) {
		if (strcmp(configurator->name, name) == 0)
			return configurator;
	}
	return nullptr;
}

net_device_configuration* net_device_configuration_of(net_device* netdev,
	const net_device_configurator* configurator) {
	// The position in the table is the index, so the configurator must be an entry of that table
	// and not a copy.
	size_t index = static_cast<size_t>(configurator - table_start(net_device_configurators));
	return &netdev->configs[index];
}

int net_device_configure(net_device* netdev, const net_device_configurator* configurator) {
	if (configurator->applies && !configurator->applies(netdev))
		return ERR(ENOTSUP);
	net_device_configuration* config = net_device_configuration_of(netdev, configurator);
	// The earlier run is cancelled before the status is reset, so its end can't be taken for the
	// new one's.
	interface_restart(&config->job, ERR(ECANCELED));
	// Set before the start routine, which may close the job at once; setting it afterwards would
	// overwrite that result.
	config->rc = NETDEV_CONFIG_INCOMPLETE;
	int rc = configurator->start(&config->job, netdev);
	if (rc != 0)
		config->rc = rc;
	return rc;
}

// Starts the jobs without waiting for them. The first failure ends the loop and leaves those
// already started running.
int net_device_configure_all(net_device* netdev) {
	for_each_table_entry(configurator, net_device_configurators) {
		// Checked here as well, because net_device_configure reports ENOTSUP, which would end the
		// loop.
		if (configurator->applies && !configurator->applies(netdev))
			continue;
		int rc = net_device_configure(netdev, configurator);
		if (rc != 0)
			return rc;
	}
	return 0;
}

bool net_device_configuration_in_progress(net_device* netdev) {
	size_t count = configurator_count();
	for (size_t i = 0; i < count; i++) {
		// A configurator never started has NETDEV_CONFIG_UNUSED, a different value, and does not
		// count as in progress.
		if (netdev->configs[i].rc == NETDEV_CONFIG_INCOMPLETE)
			return true;
	}
	return false;
}

bool net_device_configuration_succeeded(net_device* netdev) {
	size_t count = configurator_count();
	for (size_t i = 0; i < count; i++) {
		// One success is enough, even if other configurators failed or still run.
		if (netdev->configs[i].rc == 0)
			return true;
	}
	return false;
}

} // namespace nimb
