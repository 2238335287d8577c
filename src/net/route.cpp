// The route listing over the families' printers.
#include "net/route.h"

#include "net/netdevice.h"

namespace nimb {

TABLE_DEFINE(route_families);

void route_list_all() {
	for_each_netdev(netdev) {
		for_each_table_entry(family, route_families)
			family->print(netdev);
	}
}

} // namespace nimb
