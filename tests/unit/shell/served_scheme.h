// A test URI scheme for the shell tests: a path serves its contents from
// `served` in one delivery, and a path the table does not have fails with
// `served_failure`, which the including file defines first.  Everything is
// in an unnamed namespace, so each test file has a table of its own and
// enters served_open in uri_openers under its own scheme name.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/heap.h"
#include "core/interface.h"
#include "core/process.h"
#include "core/refcount.h"
#include "core/uri.h"
#include "core/xfer.h"

namespace {

std::map<std::string, std::string> served;
// The paths opened, and the protocol objects not yet freed.
std::vector<std::string> requested;
int protocols_alive;

struct served_protocol {
	nimb::refcount refcnt;
	nimb::object_interface xfer;
	nimb::process proc;
	std::string* contents;
	bool delivered;
};

void served_free(nimb::refcount* refcnt) {
	protocols_alive--;
	served_protocol* proto = container_of(refcnt, served_protocol, refcnt);
	delete proto->contents;
	nimb::free(proto);
}

void served_finish(served_protocol* proto, int rc) {
	nimb::process_unschedule(&proto->proc);
	nimb::interface_shutdown(&proto->xfer, rc);
}

void served_step(served_protocol* proto) {
	if (!proto->contents) {
		served_finish(proto, served_failure);
	} else if (!proto->delivered) {
		proto->delivered = true;
		EXPECT_EQ(nimb::transfer_deliver_bytes(&proto->xfer, proto->contents->data(), proto->contents->size()), 0);
	} else {
		served_finish(proto, 0);
	}
}

constexpr nimb::process_descriptor served_process_desc = PROC_DESC(served_protocol, proc, served_step);
constexpr nimb::interface_operation served_ops[] = {
	INTF_OP(nimb::interface_close, served_protocol, served_finish),
};
constexpr nimb::interface_descriptor served_desc = INTF_DESC(served_protocol, xfer, served_ops);

int served_open(nimb::object_interface* intf, nimb::uri* u) {
	std::string path = u->path ? u->path : "";
	requested.push_back(path);
	auto* proto = static_cast<served_protocol*>(nimb::malloc_zeroed(sizeof(served_protocol)));
	proto->refcnt = REFCOUNT_INIT(served_free);
	auto found = served.find(path);
	proto->contents = found == served.end() ? nullptr : new std::string(found->second);
	protocols_alive++;
	nimb::interface_init(&proto->xfer, &served_desc, &proto->refcnt);
	nimb::process_init(&proto->proc, &served_process_desc, &proto->refcnt);
	nimb::interface_plug_both(&proto->xfer, intf);
	nimb::ref_put(proto);
	return 0;
}

}  // namespace
