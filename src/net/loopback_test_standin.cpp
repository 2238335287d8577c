// Stand-in for the loopback test until its "LOTEST" protocol arrives with
// the link control protocols: the test cannot start, and says so by its
// status.
#include "core/errno.h"
#include "net/lotest.h"

namespace nimb {

FILE_NUMBER(FILENO_loopback_test_standin);

int loopback_test_run(net_device*, net_device*, size_t, bool) { return ERR(ENOTSUP); }

} // namespace nimb
