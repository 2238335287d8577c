/*
 * Keeps the global list of parameter sets and searches it by name; comparing pointers first lets
 * two absent names match.
 */
#include "core/parameters.h"

#include "core/string.h"

namespace nimb {

constinit list_head parameters_lists = LIST_HEAD_INIT(parameters_lists);

parameters* parameters_find(const char* name) {
	list_for_each_entry(params, &parameters_lists, parameters, list) {
		if (params->name == name || (params->name && name && !strcmp(params->name, name)))
			return params;
	}
	return nullptr;
}

} // namespace nimb
