// lab_observer: what tcp9001-lab adds to the connection loop.
//
// Installs itself as the loop's observer: every exchange becomes a journal
// record (lab_journal), and the fault rules (lab_faults) steer GET and PUT
// commands. Without rules the loop's answers are unchanged. Also sets the
// measurement seed. Called once at start-up, before the loop serves.
#pragma once

#include <cstdint>

#include "controller.h"

namespace lab {

// Makes the loop report to the journal and obey the fault rules.
void observe_loop();

// A proxying lab passes PUT commands to the controller (--proxy-writes);
// without this call it answers them itself and carries nothing out.
void proxy_writes(bool forward);

// Every measurement block is drawn from a generator seeded by `seed` instead
// of the clock's second, and so are the p= fault rules.
void use_seed(controller& c, uint64_t seed);

}  // namespace lab
