// nimb-host-models: nimb-host with register models of network adapters on
// its fake PCI bus, probed by the product's own drivers, each model's wire
// joined to a TAP.
//
//   nimb-host-models --model NAME:TAP... [nimb-host arguments]
//
// NAME is a row of the `wire_models` table (wire_model.h).  The models sit
// below the root device "MODEL", after the TAPs of --tap, in the order
// given.  A pump process moves frames between each TAP and its model (a
// frame the model has no room for waits in a short queue, as in the
// adapter's FIFO, and is dropped when that is full).  The test-only command
// "modellink NETDEV up|down" plugs or pulls the model's cable: while it is
// out no frame passes either way, and the model shows the change where its
// hardware would (PHY, status register) for the driver to see.
//
//   nimb-host-models --air SCRIPT --model NAME:air...
//
// puts a radio's model (a row whose model says it is one) on the air of the
// access points of SCRIPT (nimb-host's --wlan form, the same code): its
// frames go to them, theirs come to it on the channel its radio is tuned
// to, and the access point with a TAP carries data to that TAP.
//
//   nimb-host-models --fabric SOCKET --model NAME:fabric...
//
// puts an InfiniBand adapter's model (a row whose model says it is one) on
// the scripted fabric at the Unix datagram socket SOCKET, as nimb-host's
// --ib does: raw packets from SOCKET.hca to SOCKET and back.
//
//   nimb-host-models [--model ...]... --harness [nimb-net-harness arguments]
//
// runs nimb-net-harness's work (tests/net/net_harness.cpp) instead of
// nimb-host's, on the same models.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <deque>

#include "core/device.h"
#include "core/dma.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/iobuf.h"
#include "core/process.h"
#include "core/strerror.h"
#include "drivers/bus/pci.h"
#include "harness/wire_model.h"
#include "harness/low_dma.h"
#include "net/netdevice.h"
#include "platform/host/host_dma.h"
#include "platform/host/host_tap.h"
#include "platform/host/host_wlan.h"
#include "shell/exec.h"

int nimb_host_main(int argc, char** argv);
int nimb_net_harness_main(int argc, char** argv);

namespace model_host {

TABLE_DEFINE(wire_models);

} // namespace model_host

namespace {

using namespace nimb;
using namespace model_host;

FILE_NUMBER(FILENO_host_tap);

// Frames waiting for room in a model, as an adapter's receive FIFO holds them.
constexpr size_t WIRE_QUEUE = 64;
// Frames read from a TAP per pump step.
constexpr unsigned int WIRE_QUOTA = 64;
constexpr size_t WIRE_FRAME_MAX = 1518;
constexpr size_t MODELS_MAX = 8;
// Packets read from the fabric per pump step, and the longest: headers,
// 4096 bytes of payload and the trailer, well within.
constexpr unsigned int FABRIC_QUOTA = 64;
constexpr size_t FABRIC_PACKET_MAX = 4608;

struct wire {
	const char* name;
	char tap[32];
	int fd;
	model_host::wire_model* model;
	pci_device* pci;
	bool link_up;
	bool fabric;
	std::deque<model_host::frame>* queue;
};

constinit wire wires[MODELS_MAX] = {};
constinit size_t wire_count = 0;
constinit dma_device dma = {};
constinit host_dma_state dma_state = {};
constinit const char* air_script = nullptr;
// The fabric's socket (--fabric); the model's is the same path with ".hca".
constinit char fabric_path[sizeof(sockaddr_un::sun_path) - 4] = {};
// Made at the first pump step, once the system runs; gone with the root
// device.
constinit host_air* air = nullptr;

const model_host::wire_model_row* find_row(const char* name, size_t len) {
	for_each_table_entry(row, wire_models) {
		if (::strlen(row->name) == len && ::strncmp(row->name, name, len) == 0)
			return row;
	}
	return nullptr;
}

// A radio's frames cross the access points' air.
void pump_radio(wire* w) {
	if (!air) {
		int rc;
		air = host_air_create(air_script, &rc);
		if (!air) {
			::fprintf(stderr, "the air script %s: %s\n", air_script, nimb::strerror(rc));
			air_script = nullptr;
			return;
		}
	}
	host_air_tune(air, static_cast<int>(w->model->channel()));
	for (auto& f : w->model->take_sent())
		host_air_transmit(air, f.data(), f.size());
	host_air_step(air, w->model->station());
	int signal;
	while (io_buffer* iob = host_air_next(air, &signal)) {
		auto* data = static_cast<uint8_t*>(iob->data);
		if (w->queue->size() < WIRE_QUEUE)
			w->queue->emplace_back(data, data + io_buffer_length(iob));
		io_buffer_free(iob);
	}
	while (!w->queue->empty() && w->model->receive(w->queue->front()))
		w->queue->pop_front();
}

sockaddr_un fabric_address(const char* suffix) {
	sockaddr_un addr;
	::memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s%s", fabric_path, suffix);
	return addr;
}

int fabric_open() {
	int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	sockaddr_un own = fabric_address(".hca");
	::unlink(own.sun_path);
	if (::bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof(own)) < 0) {
		::close(fd);
		return -1;
	}
	return fd;
}

// An InfiniBand model's raw packets cross the fabric's socket; while its
// cable is out, none.
void pump_fabric(wire* w) {
	sockaddr_un fabric = fabric_address("");
	for (auto& p : w->model->take_sent()) {
		// A datagram the socket cannot take now is lost on the wire.
		if (w->link_up &&
		    ::sendto(w->fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&fabric), sizeof(fabric)) < 0 &&
		    errno != EAGAIN && errno != ENOBUFS && errno != ECONNREFUSED && errno != ENOENT)
			::fprintf(stderr, "%s: sendto: %s\n", fabric.sun_path, ::strerror(errno));
	}
	uint8_t packet[FABRIC_PACKET_MAX];
	for (unsigned int i = 0; i < FABRIC_QUOTA; i++) {
		ssize_t n = ::recv(w->fd, packet, sizeof(packet), MSG_DONTWAIT | MSG_TRUNC);
		if (n < 0)
			break;
		// A datagram longer than any packet was cut: drop it.
		if (!w->link_up || static_cast<size_t>(n) > sizeof(packet) || w->queue->size() >= WIRE_QUEUE)
			continue;
		w->queue->emplace_back(packet, packet + n);
	}
	while (!w->queue->empty() && w->model->receive(w->queue->front()))
		w->queue->pop_front();
}

void pump_one(wire* w) {
	if (w->fabric) {
		pump_fabric(w);
		return;
	}
	if (w->fd < 0) {
		if (air_script)
			pump_radio(w);
		return;
	}
	for (auto& f : w->model->take_sent()) {
		// A TAP takes a frame whole or not at all; one it refuses is lost
		// on the wire.
		if (w->link_up && ::write(w->fd, f.data(), f.size()) < 0 && errno != EAGAIN)
			::fprintf(stderr, "%s: write: %s\n", w->tap, ::strerror(errno));
	}
	uint8_t buffer[WIRE_FRAME_MAX + 1];
	for (unsigned int i = 0; i < WIRE_QUOTA; i++) {
		ssize_t n = ::read(w->fd, buffer, sizeof(buffer));
		if (n <= 0)
			break;
		if (!w->link_up || static_cast<size_t>(n) > WIRE_FRAME_MAX || w->queue->size() >= WIRE_QUEUE)
			continue;
		w->queue->emplace_back(buffer, buffer + n);
	}
	while (!w->queue->empty() && w->model->receive(w->queue->front()))
		w->queue->pop_front();
}

void pump_step() {
	for (size_t i = 0; i < wire_count; i++)
		pump_one(&wires[i]);
}

PERMANENT_PROCESS(model_pump, 90, pump_step);

void model_root_remove(root_device* rootdev) {
	if (air)
		host_air_free(air);
	air = nullptr;
	air_script = nullptr;
	list_for_each_entry_safe(dev, tmp, &rootdev->dev.children, device, siblings) {
		pci_device* pci = container_of(dev, pci_device, dev);
		pci_device_remove(pci);
		list_del(&pci->dev.siblings);
		for (size_t i = 0; i < wire_count; i++) {
			if (wires[i].pci == pci)
				wires[i].pci = nullptr;
		}
		delete pci;
	}
}

// The driver whose table has this device under `id`.
int match_driver_id(pci_device* pci, const char* id) {
	for_each_table_entry(driver, pci_drivers) {
		for (unsigned int i = 0; i < driver->id_count; i++) {
			const pci_device_id* entry = &driver->ids[i];
			if (entry->vendor == pci->vendor && entry->device == pci->device_id && !::strcmp(entry->name, id)) {
				pci->driver = driver;
				pci->id = entry;
				pci->dev.driver_name = entry->name;
				return 0;
			}
		}
	}
	return pci_driver_match(pci);
}

pci_device* probe_function(root_device* rootdev, const char* name, uint32_t busdevfn, const char* driver_id = nullptr) {
	auto* pci = new pci_device{};
	pci->busdevfn = busdevfn;
	int rc = pci_device_load(pci);
	if (rc == 0)
		rc = driver_id ? match_driver_id(pci, driver_id) : pci_driver_match(pci);
	if (rc == 0) {
		pci->dma = dma;
		pci->dev.parent = &rootdev->dev;
		list_push_back(&pci->dev.siblings, &rootdev->dev.children);
		rc = pci_device_probe(pci);
		if (rc != 0)
			list_del(&pci->dev.siblings);
	}
	if (rc != 0) {
		nimb::printf("model %s: %s\n", name, nimb::strerror(rc));
		delete pci;
		return nullptr;
	}
	return pci;
}

int model_root_probe(root_device* rootdev) {
	for (size_t i = 0; i < wire_count; i++) {
		wire* w = &wires[i];
		if (!w->model->on_pci())
			continue;
		w->pci = probe_function(rootdev, w->name, w->model->busdevfn(), w->model->driver_id());
		if (!w->pci)
			continue;
		for (uint32_t busdevfn : w->model->more_functions())
			(void)probe_function(rootdev, w->name, busdevfn);
	}
	return 0;
}

constinit const root_driver model_root_driver = { model_root_probe, model_root_remove };

ROOT_DEVICE(model_root_device, 90, "MODEL", &model_root_driver);

// A model's network device may sit below its PCI function (on a bus of
// the adapter's own).
bool device_below(const device* dev, const device* ancestor) {
	for (; dev; dev = dev->parent) {
		if (dev == ancestor)
			return true;
	}
	return false;
}

int modellink_exec(int argc, char** argv) {
	if (argc != 3 || (::strcmp(argv[2], "up") != 0 && ::strcmp(argv[2], "down") != 0)) {
		nimb::printf("usage: modellink NETDEV up|down\n");
		return ERR(EINVAL);
	}
	net_device* netdev = net_device_find_by_name(argv[1]);
	for (size_t i = 0; netdev && i < wire_count; i++) {
		wire* w = &wires[i];
		if (!w->model->drives(netdev->dev) && (!w->pci || !device_below(netdev->dev, &w->pci->dev)))
			continue;
		w->link_up = ::strcmp(argv[2], "up") == 0;
		if (!w->link_up)
			w->queue->clear();
		w->model->set_link(w->link_up);
		return 0;
	}
	nimb::printf("modellink: %s is no model's device\n", argv[1]);
	return ERR(ENODEV);
}

TABLE_ENTRY(commands, 90) command model_commands[] = {
	{ "modellink", modellink_exec },
};

} // namespace

int main(int argc, char** argv) {
	// A TAP's reader may go away before the system ends.
	::signal(SIGPIPE, SIG_IGN);
	hw_test::low_dma_device_init(&dma, &dma_state);
	// The --model arguments are taken out; the rest is nimb-host's.
	int kept = 1;
	for (int i = 1; i < argc; i++) {
		if (::strcmp(argv[i], "--air") == 0 && i + 1 < argc) {
			air_script = argv[++i];
			continue;
		}
		if (::strcmp(argv[i], "--fabric") == 0 && i + 1 < argc) {
			const char* path = argv[++i];
			if (!*path || ::strlen(path) >= sizeof(fabric_path)) {
				::fprintf(stderr, "%s: --fabric needs a socket path of at most %zu bytes\n", argv[0],
					sizeof(fabric_path) - 1);
				return 2;
			}
			::memcpy(fabric_path, path, ::strlen(path) + 1);
			continue;
		}
		if (::strcmp(argv[i], "--model") != 0) {
			argv[kept++] = argv[i];
			continue;
		}
		const char* spec = i + 1 < argc ? argv[++i] : "";
		const char* colon = ::strchr(spec, ':');
		const model_host::wire_model_row* row = colon ? find_row(spec, static_cast<size_t>(colon - spec)) : nullptr;
		if (!row || wire_count >= MODELS_MAX || ::strlen(colon + 1) >= sizeof(wires[0].tap)) {
			::fprintf(stderr, "%s: --model needs NAME:TAP with NAME one of:", argv[0]);
			for_each_table_entry(r, wire_models)
				::fprintf(stderr, " %s", r->name);
			::fprintf(stderr, "\n");
			return 2;
		}
		wire* w = &wires[wire_count];
		::snprintf(w->tap, sizeof(w->tap), "%s", colon + 1);
		w->name = row->name;
		w->model = row->create();
		if (w->model->radio()) {
			if (!air_script || ::strcmp(w->tap, "air") != 0) {
				::fprintf(stderr, "%s: the radio %s needs --air SCRIPT before it and NAME:air\n", argv[0],
					w->name);
				return 2;
			}
			w->fd = -1;
			w->model->pump_air = [w] { pump_radio(w); };
		} else if (w->model->fabric()) {
			bool taken = false;
			for (size_t j = 0; j < wire_count; j++)
				taken |= wires[j].fabric;
			if (!fabric_path[0] || ::strcmp(w->tap, "fabric") != 0 || taken) {
				::fprintf(stderr, "%s: the InfiniBand model %s needs --fabric SOCKET before it and NAME:fabric, "
					"one model on the fabric\n", argv[0], w->name);
				return 2;
			}
			if ((w->fd = fabric_open()) < 0) {
				::fprintf(stderr, "%s: cannot bind %s.hca: %s\n", argv[0], fabric_path, ::strerror(errno));
				return 2;
			}
			w->fabric = true;
		} else if ((w->fd = host_tap_open(w->tap)) < 0) {
			::fprintf(stderr, "%s: cannot open the TAP %s: %s\n", argv[0], w->tap, nimb::strerror(w->fd));
			return 2;
		}
		w->link_up = true;
		w->queue = new std::deque<model_host::frame>;
		wire_count++;
	}
	argv[kept] = nullptr;
	int rc;
	if (kept > 1 && ::strcmp(argv[1], "--harness") == 0) {
		argv[1] = argv[0];
		rc = nimb_net_harness_main(kept - 1, argv + 1);
	} else {
		rc = nimb_host_main(kept, argv);
	}
	for (size_t i = 0; i < wire_count; i++) {
		delete wires[i].model;
		delete wires[i].queue;
		if (wires[i].fd >= 0)
			::close(wires[i].fd);
		if (wires[i].fabric)
			::unlink(fabric_address(".hca").sun_path);
	}
	return rc;
}
