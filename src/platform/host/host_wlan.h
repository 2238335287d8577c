// The software wireless device of the host platform (nimb-host --wlan).
#pragma once

namespace nimb {

// The access-point script the device plays; EINVAL for an empty or
// over-long path.
int host_wlan_script(const char* path);

} // namespace nimb
