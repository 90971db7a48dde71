// Shared set-up of the fuzz targets: a scratch working directory for the
// settings files, made once per fuzzing process and removed when it exits,
// and a silent console; the
// settings files removed before each input, so that every input starts from
// the defaults and a crash replays from that one input; and the check that
// any settings file left behind has its table's exact size.
//
// The directory lives under $TMPDIR when it is set, else on /dev/shm when
// there is one (every settings save flushes to disk, which on a real disk
// would cost more than the input), else under /tmp.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "controller.h"
#include "tcp9001.h"

namespace fuzz_scratch {

// The controller the handlers work on: the scratch directory's (the working
// directory), its console standard output, which enter() sends to /dev/null.
inline controller& scratch_controller() {
    static stdout_console out;
    static controller c(out);
    return c;
}

// The connection's transfer buffer: the largest body and the spare byte
// behind it that a handler terminates the payload in.
inline std::span<char> transfer() {
    static char buffer[TCP9001_TRANSFER_SIZE];
    return buffer;
}

inline std::string& directory() {
    static std::string path;
    return path;
}

// Leaves the scratch directory and removes it (registered with atexit, so a
// run that ends normally cleans up; scripts/fuzz removes what a crash leaves).
inline void remove_directory() {
    if (directory().empty()) return;
    std::error_code ignored;
    std::filesystem::current_path("/", ignored);
    std::filesystem::remove_all(directory(), ignored);
}

// Changes into a fresh scratch directory and sends standard output to
// /dev/null (the handlers and the framing print progress lines). Standard
// error stays: libFuzzer reports there. Exits when it cannot set up.
inline void enter() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp ? tmp : "";
    if (base.empty()) base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/tcp9001-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) {
        std::perror("fuzz: scratch directory");
        std::exit(1);
    }
    directory() = pattern;
    std::atexit(remove_directory);
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) {
        std::perror("fuzz: /dev/null");
        std::exit(1);
    }
    close(null);
    controller_make_default(&scratch_controller());
}

// The settings files and the only sizes a save may give them.
inline constexpr const char* IFC_FILE = "ifc_set.set";
inline constexpr const char* VALVE_FILE = "valve_fp.set";
inline constexpr off_t IFC_SIZE = 800;
inline constexpr off_t VALVE_SIZE = 8960;

// Removes both settings files: the next access creates them from defaults.
inline void fresh_settings() {
    unlink(IFC_FILE);
    unlink(VALVE_FILE);
}

// Traps (a crash libFuzzer reports with its input) when `name` exists with
// any size but `size`.
inline void expect_size(const char* name, off_t size) {
    struct stat about {};
    if (stat(name, &about) == 0 && about.st_size != size) __builtin_trap();
}

// Both settings files are absent or of their exact table size.
inline void expect_settings_sizes() {
    expect_size(IFC_FILE, IFC_SIZE);
    expect_size(VALVE_FILE, VALVE_SIZE);
}

}  // namespace fuzz_scratch
