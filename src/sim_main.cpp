// sim_main: settings-file primitives, the per-command settings snapshot, the
// CGI log and the simulated machine state.
//
// Owns the file work of both settings tables. `hfp_load_data2` reads a table
// image in one read; `hfp_save_data2` saves one so that the file is always
// whole: beside the file (behind a symbolic link: beside its target) a
// temporary file is written, flushed and renamed over it, and the directory
// flushed. Where no temporary file can be made or the rename is refused (a
// bind-mounted file, a sticky directory, another file system, something
// squatting on the temporary name) the file is rewritten in place instead,
// never truncated first. Only regular files are ever opened, and a save
// never passes on set-id or sticky bits.
//
// On top of them the load-or-initialise cycle of a `settings_store` and the
// command snapshot: while a `settings_command` is open, each store is loaded
// at its first access, read and changed in memory, and saved once at the
// end if the command wrote it, so that a command sees one image of each file
// and leaves each file with all of its changes or none. The stores reach the
// file system only through `settings_io`, which tests replace to count loads
// and saves per command. Also holds the CGI log `append_log` and the
// simulated machine state, library routines that no command path calls.
#include "sim_main.h"

#include "controller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

// ==== Settings-file primitives ==============================================

namespace {

// Links followed from a settings name to its file, as the kernel allows.
constexpr int MAX_LINK_HOPS = 40;

// A write past the file-size limit raises SIGXFSZ, whose default action kills
// the process. With it ignored the write fails with EFBIG and the save fails
// instead. Done once, and only when nobody installed a handler of their own.
void ignore_file_size_signal() {
    static bool done = false;
    if (done) return;
    done = true;
    struct sigaction current {};
    if (sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        std::signal(SIGXFSZ, SIG_IGN);
    }
}

// Writes all `length` bytes, going on after partial writes. Returns 0, or -1
// when any write fails (a full disk, the file-size limit): a short write is a
// failure.
int write_all(int fd, const void* data, int length) {
    const char* p = static_cast<const char*>(data);
    size_t left = static_cast<size_t>(length);
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = ENOSPC;
        if (n <= 0) return -1;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

// Copies `text` into `out` (PATH_MAX bytes), behind the first `keep` bytes
// already there. False (ENAMETOOLONG) when it does not fit.
bool put_path(char* out, size_t keep, const char* text) {
    const int n = std::snprintf(out + keep, PATH_MAX - keep, "%s", text);
    if (n < 0 || static_cast<size_t>(n) >= PATH_MAX - keep) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// The bytes of `path` up to and including its last slash (0 when none).
size_t directory_length(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
}

// Follows the symbolic links of the last component of `path` into `out`: the
// name that a save replaces, so that a linked settings file is saved to its
// target and the link stays. False (ELOOP, ENAMETOOLONG) when it cannot be
// resolved.
bool resolve_links(int dir, const char* path, char* out) {
    if (!put_path(out, 0, path)) return false;
    for (int hops = 0;; ++hops) {
        char link[PATH_MAX];
        const ssize_t n = readlinkat(dir, out, link, sizeof link - 1);
        if (n < 0) return true;  // not a link (or nothing there): this is the name
        if (hops == MAX_LINK_HOPS) {
            errno = ELOOP;
            return false;
        }
        link[n] = '\0';
        // A relative target is relative to the directory of the link.
        if (!put_path(out, link[0] == '/' ? 0 : directory_length(out), link)) return false;
    }
}

// Flushes the directory of `path`, so that a rename or a creation in it is
// durable. Best effort: the file is in place when this runs.
void sync_directory(int folder, const char* path) {
    char dir[PATH_MAX] = ".";
    const size_t len = directory_length(path);
    if (len > 0) std::snprintf(dir, sizeof dir, "%.*s", static_cast<int>(len), path);
    const int fd = openat(folder, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Rewrites the open file in place without truncating it first: until the
// whole image is written, the file keeps at least its old length, so a
// failure never leaves it shorter than it was. A longer file is cut back to
// `length` once the image is in.
int rewrite_in_place(int fd, const void* data, int length) {
    if (lseek(fd, 0, SEEK_SET) != 0) return -1;
    if (write_all(fd, data, length) != 0) return -1;
    if (ftruncate(fd, length) != 0) return -1;
    return fsync(fd);
}

// Creates the missing file `path` in place and writes it. A file that could
// not be written whole is removed again.
int create_in_place(int dir, const char* path, const void* data, int length) {
    const int fd = openat(dir, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    int result = write_all(fd, data, length);
    if (result == 0) result = fsync(fd);
    if (close(fd) != 0) result = -1;
    if (result != 0) {
        const int reason = errno;
        unlinkat(dir, path, 0);
        errno = reason;
        return -1;
    }
    sync_directory(dir, path);
    return 0;
}

// A file in a folder of its own ("FOLDER/NAME", as a hall's controllers
// have) that is not there yet: its folder is made now, on the file's first
// save, so a controller nobody has used costs nothing on disk. One level
// only, and only for the name as given (never a link's target). True when
// the folder is there now.
bool make_missing_folder(int dir, const char* path, const char* file) {
    const size_t len = directory_length(path);
    if (len == 0 || std::strcmp(path, file) != 0) return true;
    char folder[PATH_MAX];
    std::snprintf(folder, sizeof folder, "%.*s", static_cast<int>(len - 1), path);
    if (mkdirat(dir, folder, 0755) != 0) return errno == EEXIST;
    sync_directory(dir, folder);  // the new folder's name, durable before the file in it
    return true;
}

// The one line a failed save prints.
int save_failed(const char* path, const char* reason) {
    std::fprintf(stderr, "cannot save %s: %s\n", path, reason);
    return -1;
}

int save_failed(const char* path) { return save_failed(path, std::strerror(errno)); }

constexpr const char* NOT_A_REGULAR_FILE = "not a regular file";

// The permission bits a saved file keeps: never set-id or sticky bits.
constexpr mode_t KEPT_MODE_BITS = 0777;

}  // namespace

int hfp_load_data2(const char* path, void* buffer, int size) {
    return hfp_load_data2_at(AT_FDCWD, path, buffer, size);
}

int hfp_save_data2(const char* path, const void* data, int length) {
    return hfp_save_data2_at(AT_FDCWD, path, data, length);
}

int hfp_load_data2_at(int dir, const char* path, void* buffer, int size) {
    if (size < 0) return -1;
    // Without blocking: a FIFO (or a device) at the name must never hold the
    // server up; fstat then turns away everything but a regular file.
    const int fd = openat(dir, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st {};
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        n = read(fd, buffer, static_cast<size_t>(size));  // one read, as it comes
    }
    close(fd);
    return n < 0 ? -1 : static_cast<int>(n);
}

int hfp_save_data2_at(int dir, const char* path, const void* data, int length) {
    if (length < 0) return save_failed(path, std::strerror(EINVAL));
    ignore_file_size_signal();

    char file[PATH_MAX];
    if (!resolve_links(dir, path, file)) return save_failed(path);

    // The file as it is: absent, or a regular file that we may write. One we
    // may not write stays as it is (a rename would otherwise replace even a
    // read-only file). Anything but a regular file is never opened.
    struct stat st {};
    int target = -1;
    if (fstatat(dir, file, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode)) return save_failed(path, NOT_A_REGULAR_FILE);
        target = openat(dir, file, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
        if (target < 0) return save_failed(path);
        if (fstat(target, &st) != 0 || !S_ISREG(st.st_mode)) {  // swapped meanwhile
            close(target);
            return save_failed(path, NOT_A_REGULAR_FILE);
        }
    } else if (errno != ENOENT) {
        return save_failed(path);
    } else if (!make_missing_folder(dir, path, file)) {
        return save_failed(path);
    }

    // Atomic replace: the image goes to "<file>.tmp", is flushed and renamed
    // over the file. The temporary name is fixed, so a crash leaves at most
    // one stray file, which the next save removes; a link there is removed,
    // never followed.
    char tmp[PATH_MAX];
    const int tmp_len = std::snprintf(tmp, sizeof tmp, "%s.tmp", file);
    int fd = -1;
    if (tmp_len > 0 && tmp_len < static_cast<int>(sizeof tmp)) {
        unlinkat(dir, tmp, 0);
        fd = openat(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    if (fd >= 0) {
        // A replacing file keeps the owner (where we may set it) and the
        // permission bits of the old one; a new one has 0644 less the umask.
        int result = 0;
        if (target >= 0) {
            if (fchown(fd, st.st_uid, st.st_gid) != 0) {
                // Not permitted: the replaced file becomes ours, as a new one would.
            }
            result = fchmod(fd, st.st_mode & KEPT_MODE_BITS);
        }
        if (result == 0) result = write_all(fd, data, length);
        if (result == 0) result = fsync(fd);
        if (close(fd) != 0) result = -1;
        if (result != 0) {
            // The image cannot be stored here (a full disk, the size limit):
            // neither could it in place. The old file stays whole.
            const int reason = errno;
            unlinkat(dir, tmp, 0);
            if (target >= 0) close(target);
            errno = reason;
            return save_failed(path);
        }
        if (renameat(dir, tmp, dir, file) == 0) {
            if (target >= 0) close(target);
            sync_directory(dir, file);
            return 0;
        }
        // Refused (a bind-mounted file, a sticky directory, another file
        // system): the in-place write below.
        unlinkat(dir, tmp, 0);
    }

    // In place, the way a file that no temporary can stand beside is saved.
    if (target < 0) return create_in_place(dir, file, data, length) == 0 ? 0 : save_failed(path);
    if ((st.st_mode & ~KEPT_MODE_BITS & 07777) != 0 &&
        fchmod(target, st.st_mode & KEPT_MODE_BITS) != 0) {
        // Not permitted: writing drops set-id bits for anyone but root.
    }
    int result = rewrite_in_place(target, data, length);
    const int reason = errno;
    if (close(target) != 0 && result == 0) return save_failed(path);
    errno = reason;
    return result == 0 ? 0 : save_failed(path);
}

settings_file_ops settings_io = {hfp_load_data2_at, hfp_save_data2_at};

// ==== Settings stores and the command snapshot ==============================

namespace {

// Loads the store's file whole; false leaves the defaults in the table.
bool load_or_defaults(settings_store& store) {
    if (settings_io.load(store.dir, store.path, store.table().data(), store.size()) == store.size())
        return true;
    store.reset();  // also over a short read
    return false;
}

void join_command(settings_store& store) {
    store.loaded = true;
    store.next_loaded = store.session->loaded;
    store.session->loaded = &store;
}

int save(settings_store& store) {
    return settings_io.save(store.dir, store.path, store.table().data(), store.size());
}

}  // namespace

int settings_load(settings_store& store) {
    if (load_or_defaults(store)) return store.size();
    return save(store);
}

void settings_open(settings_store& store) {
    if (store.session->depth == 0) {
        settings_load(store);
        return;
    }
    if (store.loaded) return;
    join_command(store);
    // Defaults taken here are saved with the command's changes, once.
    if (!load_or_defaults(store)) store.written = true;
}

void settings_written(settings_store& store) {
    if (store.session->depth == 0) {
        save(store);
        return;
    }
    if (!store.loaded) join_command(store);
    store.written = true;
}

int settings_store::read(const char* name, int* out, int c) {
    settings_open(*this);
    return fp_main_read(name, out, c, table());
}

int settings_store::write(const char* name, int value, int c) {
    settings_open(*this);
    const int result = fp_main_write(name, value, c, table());
    // Saved even when nothing changed; a failed save is noticed by nobody
    // but standard error, and the value is gone at the next load.
    settings_written(*this);
    return result;
}

void settings_store::reset() {
    std::memcpy(table().data(), defaults.data(), defaults.size_bytes());
}

settings_command::settings_command() : settings_command(current_controller().session) {}

settings_command::settings_command(settings_session& session) : session_(session) {
    ++session_.depth;
}

settings_command::~settings_command() {
    if (--session_.depth > 0) return;
    while (settings_store* store = session_.loaded) {
        session_.loaded = store->next_loaded;
        // A failed save keeps the old file; the next command loads it again.
        if (store->written) save(*store);
        store->loaded = false;
        store->written = false;
        store->next_loaded = nullptr;
    }
}

// ==== CGI log and machine state =============================================

// Opened and closed on every call, so each call's bytes are in the file when
// it returns and other writers may append between calls.
int append_log(const char* data, int length) {
    const int fd = open("cgi.log", O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) return fd;
    if (length > 0) {
        // A short or failed write goes unnoticed by design.
        const ssize_t written = write(fd, data, static_cast<size_t>(length));
        (void)written;
    }
    return close(fd);
}

void i_sim_main() {
    current_controller().machine = {.status = 4, .kakudo = 300, .color_num = 1};
}
