// Commands that stand in one table array with commands of other files:
// the array fixes their listed order.
#pragma once

namespace nimb {

int ping_exec(int argc, char** argv);
int route_exec(int argc, char** argv);
int vcreate_exec(int argc, char** argv);
int vdestroy_exec(int argc, char** argv);

} // namespace nimb
