// controller: the object that holds one simulated controller, the console
// sinks, and which controller is current on a thread.
//
// A controller opens its settings folder once and keeps the descriptor: the
// stores reach "ifc_set.set" and "valve_fp.set" relative to it, so a later
// change of the working directory (or a hall of controllers, each with a
// folder of its own) changes nothing. Which controller the handlers work on
// is a thread's own: the drivers open a controller_scope around their work.
#include "controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

static_assert(AT_FDCWD == -100, "controller::working_directory mirrors AT_FDCWD");
// A hall keeps one per controller: what one costs is what a hall of N costs
// (docs/hall.md, "What a controller keeps"). Its working tables are its
// thread's, so a new field here is a deliberate choice; say it in the docs.
static_assert(sizeof(void*) != 8 || sizeof(controller) == 456, "a controller's size changed: update docs/hall.md");

int console::print(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const int n = vprint(format, args);
    va_end(args);
    return n;
}

int stdout_console::vprint(const char* format, std::va_list args) {
    return std::vprintf(format, args);
}

void stdout_console::flush() { std::fflush(stdout); }

namespace {

settings_store store_of(controller& c, int folder, const char* file, std::span<i4_entry> (*working)(),
                        std::span<const i4_entry> defaults) {
    return settings_store{&c.session, folder, file, working, defaults};
}

// One pair per thread: a command loads into them, so a controller keeps no
// copy of its tables between commands.
thread_local std::array<i4_entry, IFC_TABLE_RECORDS> working_ifc{};
thread_local std::array<i4_entry, VFP_TABLE_RECORDS> working_vfp{};

}  // namespace

controller::controller(const char* folder, console& sink)
    : out(sink),
      folder_(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      owns_folder_(true) {
    ifc = store_of(*this, folder_, IFC_SET_FILE, thread_ifc_table, ifc_default_table());
    vfp = store_of(*this, folder_, VFP_SET_FILE, thread_vfp_table, vfp_default_table());
}

controller::controller(console& sink)
    : out(sink), folder_(working_directory), owns_folder_(false) {
    ifc = store_of(*this, folder_, IFC_SET_FILE, thread_ifc_table, ifc_default_table());
    vfp = store_of(*this, folder_, VFP_SET_FILE, thread_vfp_table, vfp_default_table());
}

controller::controller(int parent, const char* ifc_path, const char* vfp_path, console& sink)
    : out(sink), folder_(parent), owns_folder_(false) {
    ifc = store_of(*this, folder_, ifc_path, thread_ifc_table, ifc_default_table());
    vfp = store_of(*this, folder_, vfp_path, thread_vfp_table, vfp_default_table());
}

std::span<i4_entry> thread_ifc_table() { return working_ifc; }
std::span<i4_entry> thread_vfp_table() { return working_vfp; }

controller::~controller() {
    if (owns_folder_ && folder_ >= 0) close(folder_);
}

namespace {

thread_local controller* current = nullptr;
controller* fallback = nullptr;

}  // namespace

controller& current_controller() {
    if (current != nullptr) return *current;
    if (fallback != nullptr) return *fallback;
    std::fputs("no controller is current on this thread\n", stderr);
    std::abort();
}

controller_scope::controller_scope(controller& c) : previous_(current) { current = &c; }

controller_scope::~controller_scope() { current = previous_; }

void controller_make_default(controller* c) { fallback = c; }
