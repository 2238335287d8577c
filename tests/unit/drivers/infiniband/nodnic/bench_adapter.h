// The adapter side the NODNIC Ethernet layer is handed on the bench: the
// completion entries and send descriptors of the Connect-IB family's
// NODNIC mode (the layout the model writes and reads), standing in for
// that family's driver.
#pragma once

#include "drivers/infiniband/nodnic/nodnic_eth.h"

namespace hw_test {

extern const nimb::nodnic_adapter_callbacks bench_nodnic_callbacks;

} // namespace hw_test
