// Network devices: the meeting point of adapter drivers and protocols.
// Drivers fill the receive queue and report transmit completions; the
// permanent process "net_step" polls every device and hands the received
// frames to the protocols.
#pragma once

#include "core/file_number.h"
#include "core/errno.h"
#include "core/interface.h"
#include "core/iobuf.h"
#include "core/list.h"
#include "core/refcount.h"
#include "core/retry.h"
#include "core/settings.h"
#include "core/table.h"

namespace nimb {

struct device;
struct dma_device;
struct net_device;
struct socket_address;

inline constexpr size_t MAX_HW_ADDR_LEN = 8;
inline constexpr size_t MAX_LL_ADDR_LEN = 20;
// The longest link-layer header of any link layer (802.11 with LLC/SNAP).
inline constexpr size_t MAX_LL_HEADER_LEN = 32;
inline constexpr size_t NETDEV_NAME_LEN = 12;

// Flags of a received frame's link-layer destination.
enum : unsigned int {
	LL_MULTICAST = 0x01,
	LL_BROADCAST = 0x02,
};

// Flags of a link layer.
enum : uint8_t {
	// The link-layer address only names the device: peers cannot send to
	// it directly.
	LL_NAME_ONLY = 0x01,
};

struct link_layer_protocol {
	const char* name;
	// Prepends the header; net_proto in network order.
	int (*push)(net_device* netdev, io_buffer* iobuf, const void* ll_dest, const void* ll_source,
		uint16_t net_proto);
	// Strips the header.
	int (*pull)(net_device* netdev, io_buffer* iobuf, const void** ll_dest, const void** ll_source,
		uint16_t* net_proto, unsigned int* flags);
	void (*init_addr)(const void* hw_addr, void* ll_addr);
	// In a static buffer.
	const char* (*ntoa)(const void* ll_addr);
	int (*mc_hash)(unsigned int af, const void* net_addr, void* ll_addr);
	int (*eth_addr)(const void* ll_addr, void* eth_addr);
	int (*eui64)(const void* ll_addr, void* eui64);
	// The ARP hardware type, in network order.
	uint16_t ll_proto;
	uint8_t hw_addr_len;
	uint8_t ll_addr_len;
	uint8_t ll_header_len;
	uint8_t flags;
};
TABLE_DECLARE(link_layer_protocol, link_layer_protocols);

#define LL_PROTOCOL_KEY_ETHERNET 01
#define LL_PROTOCOL_KEY_IPOIB 02
#define LL_PROTOCOL_KEY_NET80211 03

struct network_protocol {
	const char* name;
	// The protocol owns the buffer from the call on.
	int (*rx)(io_buffer* iobuf, net_device* netdev, const void* ll_dest, const void* ll_source,
		unsigned int flags);
	// May be absent.
	const char* (*ntoa)(const void* net_addr);
	// In network order.
	uint16_t net_proto;
	uint8_t net_addr_len;
};
TABLE_DECLARE(network_protocol, network_protocols);

#define NET_PROTOCOL_KEY_IPV4 01
#define NET_PROTOCOL_KEY_IPV6 02
#define NET_PROTOCOL_KEY_ARP 03
#define NET_PROTOCOL_KEY_EAPOL 04
#define NET_PROTOCOL_KEY_SLOW 05
#define NET_PROTOCOL_KEY_LOTEST 06
#define NET_PROTOCOL_KEY_STP 07
#define NET_PROTOCOL_KEY_VLAN 08
#define NET_PROTOCOL_KEY_AOE 09

struct transport_protocol {
	const char* name;
	int (*rx)(io_buffer* iobuf, net_device* netdev, socket_address* st_src, socket_address* st_dest,
		uint16_t pshdr_csum);
	// Sent in place of a computed checksum of zero; 0 for none.
	uint16_t zero_csum;
	uint8_t tcpip_proto;
};
TABLE_DECLARE(transport_protocol, transport_protocols);

#define TRANSPORT_KEY_TCP 01
#define TRANSPORT_KEY_UDP 02
#define TRANSPORT_KEY_ICMPV4 03
#define TRANSPORT_KEY_ICMPV6 04

// Every routine may be absent.
struct netdev_observer {
	const char* name;
	int (*probe)(net_device* netdev);
	void (*notify)(net_device* netdev);
	void (*remove)(net_device* netdev);
};
TABLE_DECLARE(netdev_observer, netdev_observers);

#define NETDEV_OBSERVER_KEY_SNP 01
#define NETDEV_OBSERVER_KEY_IPV6 02
#define NETDEV_OBSERVER_KEY_NEIGHBOUR 03
#define NETDEV_OBSERVER_KEY_VLAN 04
#define NETDEV_OBSERVER_KEY_CACHEDHCP 05

struct net_device_configurator {
	const char* name;
	// Absent: applies to every device.
	bool (*applies)(net_device* netdev);
	int (*start)(object_interface* job, net_device* netdev);
};
TABLE_DECLARE(net_device_configurator, net_device_configurators);

#define NETDEV_CONFIGURATOR_KEY_IPV6 01
#define NETDEV_CONFIGURATOR_KEY_DHCP 02

struct net_device_operations {
	int (*open)(net_device* netdev);
	void (*close)(net_device* netdev);
	// On 0 the driver owns the buffer until it reports its completion,
	// exactly once; on failure the core completes it.
	int (*transmit)(net_device* netdev, io_buffer* iobuf);
	// Reaps completions and hands over received frames.
	void (*poll)(net_device* netdev);
	// May be absent.
	void (*irq)(net_device* netdev, int enable);
};

// For a driver whose hardware has gone while the device is still held.
extern const net_device_operations null_net_device_operations;

inline constexpr unsigned int NETDEV_ERROR_SLOTS = 4;

struct net_device_error {
	int32_t rc;
	uint32_t count;
};

struct net_device_stats {
	uint32_t good;
	uint32_t bad;
	net_device_error errors[NETDEV_ERROR_SLOTS];
};

struct net_device_configuration {
	net_device* netdev;
	const net_device_configurator* configurator;
	int rc;
	object_interface job;
};

// Device state flags.
enum : uint32_t {
	NETDEV_OPEN = 0x01,
	NETDEV_IRQ_ENABLED = 0x02,
	NETDEV_IRQ_UNSUPPORTED = 0x08,
	NETDEV_TX_IN_PROGRESS = 0x10,
	NETDEV_POLL_IN_PROGRESS = 0x20,
};

// The per-device settings block: its operations are the device's own.
struct net_device_settings {
	stored_settings stored;
};

struct net_device {
	refcount refcnt;
	// In the list of registered devices, in registration order.
	list_head list;
	// In the list of open devices, the most recently opened first.
	list_head open_list;
	// 1-based; also the IPv6 scope id.
	uint32_t index;
	char name[NETDEV_NAME_LEN];
	device* dev;
	// None when the driver does its own mapping.
	dma_device* dma;
	const net_device_operations* op;
	const link_layer_protocol* ll_protocol;
	uint8_t hw_addr[MAX_HW_ADDR_LEN];
	uint8_t ll_addr[MAX_LL_ADDR_LEN];
	const uint8_t* ll_broadcast;
	uint32_t state;
	// 0 when the link is up.
	int link_rc;
	// Running while the link is blocked.
	retry_timer link_block;
	// The largest frame including the link-layer header.
	size_t max_pkt_len;
	// The largest network-layer packet.
	size_t mtu;
	list_head tx_queue;
	list_head tx_deferred;
	list_head rx_queue;
	net_device_stats tx_stats;
	net_device_stats rx_stats;
	net_device_settings settings;
	// The driver's private area, behind the configurations.
	void* priv;
	net_device_configuration configs[];
};

// Link statuses and configuration statuses of the core.
inline constexpr int NETDEV_LINK_UNKNOWN = make_error(POSIX_EINPROGRESS, FILENO_netdevice, 1);
inline constexpr int NETDEV_LINK_DOWN = make_error(POSIX_ENOTCONN, FILENO_netdevice, 1);
inline constexpr int NETDEV_CONFIG_UNUSED = make_error(POSIX_EINPROGRESS, FILENO_netdevice, 2);
inline constexpr int NETDEV_CONFIG_INCOMPLETE = make_error(POSIX_EINPROGRESS, FILENO_netdevice, 3);

// Creation and registration.
[[nodiscard]] net_device* net_device_alloc(size_t priv_len);
int net_device_register(net_device* netdev);
void net_device_unregister(net_device* netdev);

inline net_device* netdev_get(net_device* netdev) { return ref_get(netdev); }
inline void netdev_put(net_device* netdev) { ref_put(netdev); }
inline void netdev_init(net_device* netdev, const net_device_operations* op) { netdev->op = op; }
// Drivers that poll only.
inline void netdev_irq_unsupported(net_device* netdev) { netdev->state |= NETDEV_IRQ_UNSUPPORTED; }

inline bool netdev_is_open(const net_device* netdev) { return (netdev->state & NETDEV_OPEN) != 0; }
inline bool netdev_irq_supported(const net_device* netdev) {
	return netdev->op->irq && !(netdev->state & NETDEV_IRQ_UNSUPPORTED);
}
inline bool netdev_irq_enabled(const net_device* netdev) { return (netdev->state & NETDEV_IRQ_ENABLED) != 0; }
inline bool netdev_link_ok(const net_device* netdev) { return netdev->link_rc == 0; }
inline bool netdev_link_blocked(const net_device* netdev) { return retry_timer_running(&netdev->link_block); }
inline settings_block* netdev_settings_block(net_device* netdev) { return &netdev->settings.stored.settings; }

// Opening and closing.
int net_device_open(net_device* netdev);
void net_device_close(net_device* netdev);
void net_device_irq_enable(net_device* netdev, int enable);

// Transmit side.
int net_device_transmit(net_device* netdev, io_buffer* iobuf);
void net_device_transmit_complete(net_device* netdev, io_buffer* iobuf, int rc);
void net_device_transmit_complete_next(net_device* netdev, int rc);
void net_device_transmit_defer(net_device* netdev, io_buffer* iobuf);
void net_device_transmit_failed(net_device* netdev, io_buffer* iobuf, int rc);

// Receive side.
void net_device_receive(net_device* netdev, io_buffer* iobuf);
void net_device_receive_failed(net_device* netdev, io_buffer* iobuf, int rc);
[[nodiscard]] io_buffer* net_device_receive_dequeue(net_device* netdev);
void net_device_poll(net_device* netdev);

// Link state.  Status 0 reports the link up.
void net_device_link_error(net_device* netdev, int rc);
inline void net_device_link_up(net_device* netdev) { net_device_link_error(netdev, 0); }
void net_device_link_down(net_device* netdev);
void net_device_link_block(net_device* netdev, uint64_t ticks);
void net_device_link_unblock(net_device* netdev);

// Lookup and notification.
net_device* net_device_find_by_name(const char* name);
net_device* net_device_find_by_index(uint32_t index);
net_device* net_device_find_by_ll_addr(const link_layer_protocol* ll_protocol, const void* ll_addr);
net_device* net_device_last_opened();
void net_device_notify(net_device* netdev);
// The registered devices, in registration order (entries via `list`).
list_head* net_devices_list();
#define for_each_netdev(netdev)                                                                  \
	list_for_each_entry(netdev, ::nimb::net_devices_list(), ::nimb::net_device, list)

// Protocol side.
int net_send_packet(io_buffer* iobuf, net_device* netdev, const network_protocol* net_protocol,
	const void* ll_dest, const void* ll_source);
int net_receive_packet(io_buffer* iobuf, net_device* netdev, uint16_t net_proto, const void* ll_dest,
	const void* ll_source, unsigned int flags);
// One step of "net_step", for callers that wait without the scheduler.
void net_poll();

// Configuration.
const net_device_configurator* net_configurator_find(const char* name);
net_device_configuration* net_device_configuration_of(net_device* netdev,
	const net_device_configurator* configurator);
int net_device_configure(net_device* netdev, const net_device_configurator* configurator);
int net_device_configure_all(net_device* netdev);
bool net_device_configuration_in_progress(net_device* netdev);
bool net_device_configuration_succeeded(net_device* netdev);

// The per-device settings (netdev_settings.cpp).
extern const settings_operations netdev_settings_operations;
const char* netdev_bus_type_name(uint32_t bus_type);

} // namespace nimb
