// Listing the routes of every network family: each family contributes a
// printer for one device's routes.
#pragma once

#include "core/table.h"

namespace nimb {

struct net_device;

struct route_family {
	const char* name;
	void (*print)(net_device* netdev);
};
TABLE_DECLARE(route_family, route_families);

#define ROUTE_KEY_IPV4 01
#define ROUTE_KEY_IPV6 02

// For every registered device, every family's routes in table order.
void route_list_all();

} // namespace nimb
