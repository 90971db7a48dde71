// The test programs' controller: the free functions of the stores, the
// handlers and the dispatch work on the current controller, and these
// programs call them from their own threads in whatever scratch folder a
// test changed into. One controller whose folder is the working directory
// at each access serves as the process's default, from before main.
#include "controller.h"

namespace {

struct cwd_controller {
    stdout_console out;
    controller c{out};
    cwd_controller() { controller_make_default(&c); }
};

cwd_controller test_controller;

}  // namespace
