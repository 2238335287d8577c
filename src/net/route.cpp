// The route listing over the families' printers.
#include "net/route.h"

#include "net/ipv4.h"
#include "net/netdevice.h"

namespace nimb {

TABLE_DEFINE(route_families);

void route_list_all() {
	for_each_netdev(netdev) {
		for_each_table_entry(family, route_families)
			family->print(netdev);
	}
}

// IPv4's printer lives with its routes; IPv6 adds its own after it.
TABLE_ENTRY(route_families, ROUTE_KEY_IPV4) route_family ipv4_route_family = { "IPv4", ipv4_route_print };

} // namespace nimb
