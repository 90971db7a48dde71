// controller: everything one simulated controller owns, in one object.
//
// Its settings folder (opened once; both settings files are reached relative
// to it, so nothing depends on the working directory), its two settings
// stores (one type; the working tables a command loads into are the running
// thread's, not the controller's: the files are the reference copy between
// commands), its machine state, its histogram record, its
// measurement source and seed, its sub valve locations, and the console its
// lines go to. A program makes as many as it serves; the handlers of the
// command tables work on the controller that is current on their thread
// (controller_scope), and no process-wide variable holds any of this.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdint>
#include <span>

#include "ifc_net.h"
#include "lib_data2.h"
#include "sim_main.h"
#include "vfp_ifc.h"

// Where a controller's console lines go. The server's is standard output;
// a program serving many controllers may gather or drop them.
class console {
public:
    // printf's contract: formats into the sink, returns the characters
    // written (negative on failure).
    virtual int vprint(const char* format, std::va_list args) = 0;
    // Hands what was written so far to whoever watches the console.
    virtual void flush() = 0;

    [[gnu::format(printf, 2, 3)]] int print(const char* format, ...);
    // The text and a line feed, as puts writes them.
    void line(const char* text) { print("%s\n", text); }

protected:
    ~console() = default;
};

// Standard output through stdio: vprintf and fflush.
class stdout_console final : public console {
public:
    int vprint(const char* format, std::va_list args) override;
    void flush() override;
};

// The simulated machine state, 0 at start.
struct machine_state {
    int status = 0;
    int kakudo = 0;
    int color_num = 0;
};

inline constexpr int SUB_VALVE_COUNT = 20;

// What a program may put in place of the built-in measurements (a lab's
// scenario). The server has none; with none, each hook point costs the
// measurement commands one test of a null pointer. Called on the serving
// thread, inside the command's handler, with the controller current.
class measurement_source {
public:
    // Overwrites what it drives of a block INFO_get has just filled.
    virtual void measure(int32_t* info_block) = 0;
    // Overwrites what it drives of the histogram of `side` (0 left, else
    // right) that get_histo has just filled for `colour` and `item`.
    virtual void histogram(int side, int colour, int item, histo_rec& h) = 0;
    // IFC_hst_clear and IFC_hst_set were carried out (their keys found).
    virtual void histogram_cleared(int colour, int item) = 0;
    virtual void histogram_set(int lcolour, int litem, int rcolour, int ritem, int samples) = 0;
    // The second an unseeded measurement block is drawn from, in place of
    // the real clock's.
    virtual int64_t seconds() = 0;

protected:
    ~measurement_source() = default;
};

class controller {
public:
    // A controller whose settings live in `folder`, opened now (check ok()).
    controller(const char* folder, console& out);
    // A controller whose settings live in the working directory, whatever it
    // is at each access (tests and tools that change into a scratch folder).
    explicit controller(console& out);
    // A controller whose two settings files are `ifc_path` and `vfp_path`
    // relative to the open folder `parent`, which stays the caller's (many
    // controllers under one folder, each in a subfolder, cost no descriptor
    // each). The paths must outlive the controller.
    controller(int parent, const char* ifc_path, const char* vfp_path, console& out);
    ~controller();
    controller(const controller&) = delete;
    controller& operator=(const controller&) = delete;

    // False when the folder could not be opened.
    bool ok() const { return folder_ >= 0 || folder_ == working_directory; }
    // The folder's descriptor (AT_FDCWD for the working directory).
    int folder() const { return folder_; }

    // Measurements drawn from a fixed seed (the same block for the same
    // seed), instead of the clock's current second.
    void use_seed(uint64_t seed) {
        seeded = true;
        fixed_seed = seed;
    }

    console& out;
    settings_session session;
    settings_store ifc;  // "ifc_set.set"
    settings_store vfp;  // "valve_fp.set"
    machine_state machine;
    histo_rec histo{};           // the one record every histogram command overwrites
    uint64_t rng_state = 0;      // the measurement generator, re-seeded per block
    bool seeded = false;
    uint64_t fixed_seed = 0;
    std::array<int16_t, SUB_VALVE_COUNT> valve_locations{210, 450, 690, 930, 1170, 1410, 1650};
    measurement_source* source = nullptr;  // null: the built-in measurements

private:
    static constexpr int working_directory = -100;  // AT_FDCWD
    int folder_;
    bool owns_folder_;
};

// The working tables of the command running on this thread: static storage
// of each thread (made with the thread, never on the heap), lent to whichever
// controller's command runs there.
std::span<i4_entry> thread_ifc_table();
std::span<i4_entry> thread_vfp_table();

// The controller that the handlers on this thread work on: the one of the
// innermost controller_scope, else the process's default. A call with
// neither ends the process with a message: it is a programming error.
controller& current_controller();

// Makes `c` current on this thread until the scope ends.
class controller_scope {
public:
    explicit controller_scope(controller& c);
    ~controller_scope();
    controller_scope(const controller_scope&) = delete;
    controller_scope& operator=(const controller_scope&) = delete;

private:
    controller* previous_;
};

// The controller for threads that entered no scope (a program of one
// controller with helper threads, such as the lab's HTTP side), or null.
void controller_make_default(controller* c);
