// sim_main: settings-file primitives, the per-command settings snapshot, the
// CGI log and the machine state's start values.
//
// The two settings stores (ifc_net, vfp_ifc) meet the file system only here:
// `hfp_load_data2` and `hfp_save_data2` do the file work, and a
// `settings_store` with `settings_open` / `settings_written` gives each
// store its load-or-initialise cycle. Outside a command every read loads the
// file and every write saves it. Inside a `settings_command` (the dispatcher
// opens one around each handler) a store is loaded at the command's first
// access, changed in memory, and saved once when the command ends, if and
// only if the command wrote it. Nothing is kept from one command to the next.
#pragma once

#include <span>

#include "lib_data2.h"

// ---- File primitives --------------------------------------------------------

// Reads up to `size` bytes of the regular file `path` into `buffer` in one
// read. Returns the bytes read, 0 when the file cannot be opened, -1 when the
// read fails or the name holds no regular file (a FIFO, device, socket or
// directory, which is never waited on).
int hfp_load_data2(const char* path, void* buffer, int size);

// Replaces file `path` with the `length` bytes at `data` (a new file gets
// mode 0644 less the umask). A symbolic link is saved to its target. The
// file is replaced atomically where possible, else rewritten in place. Never
// touches anything but a regular file. Returns 0, or -1 when the file was
// not saved whole; then the previous file is kept and one line naming the
// file and the reason goes to standard error.
int hfp_save_data2(const char* path, const void* data, int length);

// The same, with a relative `path` reached from the folder `dir` (an open
// directory descriptor, or AT_FDCWD for the working directory).
int hfp_load_data2_at(int dir, const char* path, void* buffer, int size);
int hfp_save_data2_at(int dir, const char* path, const void* data, int length);

// The seam through which the stores load and save (tests count or fail the
// calls here). Starts as hfp_load_data2_at and hfp_save_data2_at.
struct settings_file_ops {
    int (*load)(int dir, const char* path, void* buffer, int size);
    int (*save)(int dir, const char* path, const void* data, int length);
};
extern settings_file_ops settings_io;

// ---- Settings stores and the command snapshot ---------------------------------

struct settings_store;

// The command state of one controller's stores: the open settings_command
// scopes and the stores loaded since the outermost one opened.
struct settings_session {
    int depth = 0;
    settings_store* loaded = nullptr;
};

// One settings table and its file: the type of both stores of a controller
// (the interface table and the valve table). The controller owns the object;
// the working table is the running thread's own, lent for the command (see
// `working`); the last three fields belong to the functions below.
struct settings_store {
    settings_session* session;
    int dir;                               // the folder the file is reached from
    const char* path;                      // relative to dir
    std::span<i4_entry> (*working)();      // the running thread's working table
    std::span<const i4_entry> defaults;    // the built-in table, as long
    bool loaded = false;   // loaded in the current command
    bool written = false;  // written in the current command, not saved yet
    settings_store* next_loaded = nullptr;

    std::span<i4_entry> table() const { return working(); }
    int size() const { return static_cast<int>(defaults.size_bytes()); }

    // Loads the file (inside a settings_command: at its first access only),
    // then reads colour `c` of record `name` into *out. Returns 0, or -1 with
    // *out untouched.
    int read(const char* name, int* out, int c);
    // Loads the file as read does, stores `value` as colour `c` of `name` and
    // saves the table (inside a settings_command: once, at its end, even when
    // no usable record has this name). Returns 0, or -1 when no usable record
    // has this name.
    int write(const char* name, int value, int c);
    // Copies the defaults over the working table.
    void reset();
};

// Load or initialise, now: loads the file into the table, or copies the
// defaults over it and saves them when the file is missing, unreadable or
// short. Returns the table size when loaded whole, else the save's result.
int settings_load(settings_store& store);

// Before a read or a write of the table. Outside a command: settings_load.
// Inside one: the same at the command's first access, except that defaults
// taken then are saved at the command's end, not at once.
void settings_open(settings_store& store);

// After a write to the table (whatever the write's result). Outside a
// command: saves the table now. Inside one: saves it at the command's end.
void settings_written(settings_store& store);

// A command: from construction to destruction the stores of one controller
// (by default the current one) keep one snapshot each; the destructor saves
// every store written meanwhile, once. Scopes may nest; only the outermost
// one counts.
class settings_command {
public:
    settings_command();
    explicit settings_command(settings_session& session);
    ~settings_command();
    settings_command(const settings_command&) = delete;
    settings_command& operator=(const settings_command&) = delete;

private:
    settings_session& session_;
};

// ---- CGI log and machine state ------------------------------------------------

// Appends `length` raw bytes to "cgi.log" (created 0644 when missing).
// Returns the negative result of a failed open, else the result of close.
int append_log(const char* data, int length);

// Sets the current controller's machine state (0 at start) to status 4,
// kakudo 300, color_num 1.
void i_sim_main();
