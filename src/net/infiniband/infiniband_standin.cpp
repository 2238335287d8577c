// Stands in for the InfiniBand core until the InfiniBand stack is built: the
// permanent process that polls the event queues of InfiniBand devices, of
// which there are none yet.
#include "core/process.h"

namespace nimb {

namespace {

void ib_step() {}

PERMANENT_PROCESS(ib_process, PROCESS_KEY_IB, ib_step);

} // namespace

} // namespace nimb
