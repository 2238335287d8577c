// The software wireless device of the host platform (nimb-host --wlan).
#pragma once

#include "core/compiler.h"

namespace nimb {

struct io_buffer;

// The access-point script the device plays; EINVAL for an empty or
// over-long path.
int host_wlan_script(const char* path);

// The same scripted access points for another radio (a device model):
// the air it transmits into and hears from.  Made from a script of the
// same form; none, with the error in *rc, when it does not load.
struct host_air;
host_air* host_air_create(const char* path, int* rc);
void host_air_free(host_air* air);
// The channel the radio listens and sends on.
void host_air_tune(host_air* air, int channel_nr);
// A frame the radio sent (no FCS).
void host_air_transmit(host_air* air, const void* frame, size_t len);
// The access points' own doings for the station with this address.
void host_air_step(host_air* air, const uint8_t* station);
// The next frame the radio hears (no FCS) with its signal in dBm; none
// when the air is quiet.  The caller frees it.
io_buffer* host_air_next(host_air* air, int* signal);

} // namespace nimb
