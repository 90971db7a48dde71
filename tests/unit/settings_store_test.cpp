// The two settings stores, one suite over both: "ifc_set.set" (ifc_net) and
// "valve_fp.set" (vfp_ifc). Each file is created from its defaults when
// missing or short, loaded once per command (every access outside one), and
// saved once per command that wrote it (every write outside one), wherever
// it lives: behind a bind mount, beside a squatted temporary name, or not at
// all when something other than a regular file holds the name.
//
// Last, the commands themselves counted through the store's file seam: one
// load of each file a command touches, one save per PUT that changes one.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "console_capture.h"
#include "ether_parse.h"
#include "ifc_net.h"
#include "other_user_scratch.h"
#include "settings_image.h"
#include "sim_main.h"
#include "tcp9001.h"
#include "vfp_ifc.h"

namespace {

// The transfer buffer a connection would hand the dispatch.
char transfer[TCP9001_TRANSFER_SIZE];

using settings_image::value_offset;

struct Listed {
    std::string name;
    int32_t type;
    std::array<int32_t, 6> values;
    int32_t min, max;
    std::string group;
};

// The default records as listed, written out here so that each module's
// own table is checked against a second, independent transcription.
std::vector<Listed> ifc_defaults() {
    std::vector<Listed> r = {
        {"Tot", 1, {90, 90, 90, 90, 90, 90}, 50, 150, ""},
        {"Twt", 1, {240, 240, 240, 240, 240, 240}, 190, 290, ""},
        {"STAT_1", 1, {1, 0, 0, 0, 0, 0}, 0, 6, ""},
        {"STAT_2", 1, {10, 1, 10, 2, 0, 0}, 0, 6, ""},
    };
    for (const char* name : {"V", "S1", "S2", "S3", "S4"}) r.push_back({name, 1, {}, 0, 1, ""});
    return r;
}

std::vector<Listed> valve_defaults() {
    std::vector<Listed> r;
    auto add = [&r](const std::string& name, int32_t value, int32_t min, int32_t max,
                    const char* group, int32_t type = 1) {
        r.push_back({name, type, {value, value, value, value, value, value}, min, max, group});
    };
    add("VAL_pin_open", 70, 0, 359, "g1");
    add("VAL_use_abs", 0, 0, 359, "g2");
    add("VAL_abs_rel", 50, 0, 200, "g2");
    add("VAL_abs_on", 215, 0, 359, "g2");
    add("VAL_abs_off", 255, 0, 359, "g2");
    add("VAL_pull_on", 350, 0, 359, "g2");
    add("VAL_ABS_TwK", 230, 0, 359, "g2");
    add("VAL_main_on", 90, 0, 359, "g1");
    add("VAL_main_off", 160, 0, 359, "g1");
    add("VAL_tandem_on", 95, 0, 359, "g1");
    add("VAL_tandem_off", 150, 0, 359, "g1");
    add("VAL_cutter_on", 20, 0, 359, "g3");
    add("VAL_cutter_off", 180, 0, 359, "g3");
    add("VAL_cutting_blow_on", 30, 0, 359, "g3");
    add("VAL_cutting_blow_off", 60, 0, 359, "g3");
    const int sub_on_off[8][2] = {{95, 135},  {115, 155}, {135, 175}, {150, 190},
                                  {165, 205}, {185, 280}, {200, 300}, {220, 300}};
    for (int n = 1; n <= 20; ++n) {
        add("VAL_sub" + std::to_string(n) + "_on", n <= 8 ? sub_on_off[n - 1][0] : 0, 0, 359, "g4");
        add("VAL_sub" + std::to_string(n) + "_off", n <= 8 ? sub_on_off[n - 1][1] : 0, 0, 359, "g4");
    }
    for (const char* name :
         {"VAL_stretch_on", "VAL_stretch_off", "VAL_strech_blow_on", "VAL_strech_blow_off"})
        add(name, 0, 0, 359, "g4");
    for (const char* ex : {"main", "s1", "s2", "s3", "s4", "s5", "s6"}) {
        add(std::string("VAL_exhaust_") + ex + "_on", 0, 0, 359, "g5");
        add(std::string("VAL_exhaust_") + ex + "_off", 0, 0, 359, "g5");
    }
    for (int n = 1; n <= 20; ++n) add("VAL_press" + std::to_string(n), 0, 0, 359, "g4");
    add("VAL_stretch_press", 0, 0, 359, "g4");
    for (const char* name : {"VAL_air_on", "VAL_air_off", "VAL_absg_on", "VAL_absg_off",
                             "VAL_breeze_on", "VAL_breeze_off"})
        add(name, 0, 0, 300, "g5");
    add("VAL_1st_ctrl", 0, 0, 1, "g5");
    add("VAL_1st_twi", 220, 190, 280, "g5");
    add("VAL_1st_subN", 2, 1, 2, "g5");
    for (const char* name : {"main", "tandem"}) {
        add(std::string("VAL_1st_") + name + "_on", 0, 0, 359, "g1");
        add(std::string("VAL_1st_") + name + "_off", 0, 0, 359, "g1");
    }
    add("VAL_1st_abs_on", 0, 0, 359, "g2");
    add("VAL_1st_abs_off", 0, 0, 359, "g2");
    add("VAL_1st_apc_drop", 0, -10, 0, "g5", 2);
    add("VAL_1st_apc_drop_MPA", 0, -10, 0, "g5", 3);
    return r;
}

// One store and what the suite needs to know about it.
struct Store {
    const char* label;
    const char* file;
    size_t records;  // terminator included
    std::vector<Listed> (*listed)();
    int (*read)(const char* name, int* out, int c);
    int (*write)(const char* name, int value, int c);
    int (*load)();
    // A record the tests change: its name, index and default (colour 2).
    const char* record;
    size_t index;
    int default_value;
    // Names that are not in the table, though close to ones that are.
    std::vector<const char*> misses;
};

const Store kStores[] = {
    {"ifc", "ifc_set.set", 10, ifc_defaults, Ifc_SetRead, Ifc_SetWrite, i_ifc, "Tot", 0, 90,
     {"tot", "STAT_3", "Tot "}},
    {"valve", "valve_fp.set", 112, valve_defaults, VfpRead, VfpWrite, i_vfp, "VAL_main_on", 7, 90,
     {"VAL_stretch_blow_on", "VAL_abs_TwK", "VAL_exhaust_s7_on"}},
};

// Names the store in failure messages.
void PrintTo(const Store& s, std::ostream* os) { *os << s.label; }

std::string default_image(const Store& s) {
    std::string image;
    for (const Listed& l : s.listed())
        settings_image::put_record(image, l.type, l.name, l.values, l.min, l.max, l.group);
    settings_image::put_terminator(image);
    return image;
}

// `image` with the little-endian `value` at byte `offset`.
std::string with_word(std::string image, size_t offset, int32_t value) {
    for (int i = 0; i < 4; ++i) image[offset + i] = static_cast<char>(static_cast<uint32_t>(value) >> (8 * i));
    return image;
}

struct stat stat_of(const char* path) {
    struct stat st {};
    if (lstat(path, &st) != 0) st.st_ino = 0;
    return st;
}

class SettingsStore : public OtherUserScratch, public ::testing::WithParamInterface<Store> {
protected:
    const Store& s = GetParam();
    std::string defaults = default_image(s);
    size_t changed_at = value_offset(s.index, 2);  // the test record, colour 2

    int value_of(const std::string& image) const { return settings_image::word_at(image, changed_at); }
    int read_value() const {
        int out = -99;
        EXPECT_EQ(s.read(s.record, &out, 2), 0);
        return out;
    }
};

}  // namespace

TEST_P(SettingsStore, FirstAccessCreatesTheDefaultFile) {
    ASSERT_EQ(s.listed().size() + 1, s.records);
    ASSERT_EQ(defaults.size(), 80 * s.records);
    const mode_t old_mask = umask(022);
    const int first = read_value();
    umask(old_mask);
    EXPECT_EQ(first, s.default_value);

    const std::string file = read_file(s.file);
    ASSERT_EQ(file.size(), defaults.size());
    for (size_t n = 0; n < s.records; ++n)  // record by record, for a readable failure
        EXPECT_EQ(file.substr(80 * n, 80), defaults.substr(80 * n, 80)) << "record " << n;
    EXPECT_EQ(stat_of(s.file).st_mode & 07777, 0644u);

    for (const Listed& l : s.listed()) {
        for (int c = 1; c <= 6; ++c) {
            int out = -99;
            EXPECT_EQ(s.read(l.name.c_str(), &out, c), 0) << l.name;
            EXPECT_EQ(out, l.values[c - 1]) << l.name << " colour " << c;
        }
    }
    for (const char* name : s.misses) {
        int out = -99;
        EXPECT_EQ(s.read(name, &out, 1), -1) << name;
        EXPECT_EQ(out, -99);
    }
    EXPECT_EQ(s.load(), static_cast<int>(defaults.size()));
}

// Bounds are stored, never applied; a write to a name that is not in the
// table fails and leaves the file as it was.
TEST_P(SettingsStore, WritesAreSavedUnbounded) {
    EXPECT_EQ(s.write(s.record, 400, 2), 0);
    EXPECT_EQ(s.write(s.record, -11, 6), 0);
    EXPECT_EQ(s.write(s.misses[0], 1, 2), -1);
    const std::string expected =
        with_word(with_word(defaults, changed_at, 400), value_offset(s.index, 6), -11);
    EXPECT_EQ(read_file(s.file), expected);
    EXPECT_EQ(read_value(), 400);
}

// Outside a command every access loads the file; inside one the command
// keeps the image of its first access, and the next command loads again.
TEST_P(SettingsStore, TheFileIsReloadedByEveryAccessOrCommand) {
    ASSERT_EQ(read_value(), s.default_value);
    write_file(s.file, with_word(defaults, changed_at, 77));
    EXPECT_EQ(read_value(), 77);
    {
        const settings_command command;
        EXPECT_EQ(read_value(), 77);
        write_file(s.file, with_word(defaults, changed_at, 78));
        EXPECT_EQ(read_value(), 77);
        EXPECT_EQ(s.write(s.record, 79, 3), 0);
        EXPECT_EQ(read_file(s.file), with_word(defaults, changed_at, 78)) << "saved before the end";
    }
    // The command's image (77, with its own change) replaced the file whole.
    EXPECT_EQ(read_file(s.file),
              with_word(with_word(defaults, changed_at, 77), value_offset(s.index, 3), 79));
    write_file(s.file, with_word(defaults, changed_at, 80));
    const settings_command next;
    EXPECT_EQ(read_value(), 80);
}

TEST_P(SettingsStore, ShortFilesAreReplacedLongFilesUsedAndCut) {
    const std::string changed = with_word(defaults, changed_at, 55);
    const struct {
        std::string content;
        int value;
        std::string after_read;
    } cases[] = {
        {changed.substr(0, changed.size() - 1), s.default_value, defaults},
        {"", s.default_value, defaults},
        {changed + std::string(40, 'x'), 55, changed + std::string(40, 'x')},
    };
    for (const auto& k : cases) {
        write_file(s.file, k.content);
        EXPECT_EQ(read_value(), k.value) << k.content.size() << " bytes";
        EXPECT_EQ(read_file(s.file), k.after_read) << k.content.size() << " bytes";
    }
    // The long file is cut to the table size by the next write.
    EXPECT_EQ(s.write(s.record, 56, 2), 0);
    EXPECT_EQ(read_file(s.file), with_word(defaults, changed_at, 56));
}

TEST_P(SettingsStore, AllZeroFileIsAnEmptyTableNeverReplaced) {
    const std::string zeros(defaults.size(), '\0');
    write_file(s.file, zeros);
    int out = 31;
    for (const Listed& l : s.listed()) {
        EXPECT_EQ(s.read(l.name.c_str(), &out, 1), -1);
        EXPECT_EQ(s.write(l.name.c_str(), 1, 1), -1);
    }
    EXPECT_EQ(out, 31);
    EXPECT_EQ(read_file(s.file), zeros);
}

// Saves that cannot be made. In each case a child (another user when we are
// root) runs three commands: read, write 77, read. Reads answer from the file
// or the defaults; a write that could not be saved is gone by the next
// command; the previous file stays whole; every failed save prints one line
// on standard error, and only there.
TEST_P(SettingsStore, SavesUnderPermissionFaults) {
    const std::string old_file = with_word(defaults, changed_at, 55);
    const std::string denied = std::string("cannot save ") + s.file + ": Permission denied\n";
    const struct {
        const char* label;
        bool file;
        mode_t file_mode, dir_mode;
        std::vector<int> results;  // read result, value, write result, read result, value
        std::string file_after;    // "" : no file
        std::string errors;
    } cases[] = {
        {"read-only file", true, 0444, 0755, {0, 55, 0, 0, 55}, old_file, denied},
        {"writable file, read-only directory", true, 0644, 0555, {0, 55, 0, 0, 77},
         with_word(old_file, changed_at, 77), ""},
        {"read-only directory, no file", false, 0, 0555, {0, s.default_value, 0, 0, s.default_value},
         "", denied + denied + denied},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        std::filesystem::remove(s.file);
        if (k.file) {
            write_file(s.file, old_file);
            give(s.file, k.file_mode);
        }
        const ino_t inode = stat_of(s.file).st_ino;
        ASSERT_EQ(chmod(".", k.dir_mode), 0);
        ConsoleCapture out(stdout);
        ConsoleCapture err(stderr);
        const auto r = as_other_user([this](std::vector<int>& v) {
            int value = -1;
            {
                const settings_command command;
                v.push_back(s.read(s.record, &value, 2));
                v.push_back(value);
            }
            {
                const settings_command command;
                v.push_back(s.write(s.record, 77, 2));
            }
            const settings_command command;
            v.push_back(s.read(s.record, &value, 2));
            v.push_back(value);
        });
        const std::string errors = err.text();
        ASSERT_EQ(chmod(".", 0755), 0);
        ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
        EXPECT_EQ(r.values, k.results);
        EXPECT_EQ(read_file(s.file), k.file_after);
        if (k.file) {
            EXPECT_EQ(stat_of(s.file).st_ino, inode) << "replaced, not written in place";
        }
        EXPECT_FALSE(std::filesystem::exists(std::string(s.file) + ".tmp"));
        EXPECT_EQ(errors, k.errors);
        EXPECT_EQ(out.text(), "");
    }
}

namespace {

// Whether a child can get a mount namespace of its own whose mounts stay
// there: "/" made private. Not in a chroot, where "/" is no mount point.
bool root_can_be_made_private() {
    const auto r = other_user::run_child([](std::vector<int>& v) {
        v.push_back(unshare(CLONE_NEWNS));
        v.push_back(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr));
    });
    return r.exited && r.values == std::vector<int>{0, 0};
}

}  // namespace

// A settings file bind-mounted over the name (a file handed into a
// container): it cannot be renamed over, so it is written in place, and the
// file behind the mount gets every change. In a private mount namespace of
// a child; needs root, as the CI runs.
TEST_P(SettingsStore, BindMountedFileIsWrittenInPlace) {
    if (geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
    if (!root_can_be_made_private()) {
        GTEST_SKIP() << "\"/\" cannot be made a private mount here (in a chroot it is no "
                        "mount point), so a bind mount could not be kept to the test";
    }
    ASSERT_TRUE(std::filesystem::create_directory("outside"));
    const std::string outside = "outside/" + std::string(s.file);
    write_file(outside, with_word(defaults, changed_at, 55));
    write_file(s.file, "");  // the mount point
    ConsoleCapture err(stderr);
    const auto r = other_user::run_child([this, &outside](std::vector<int>& v) {
        v.push_back(unshare(CLONE_NEWNS));
        v.push_back(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr));
        v.push_back(mount(outside.c_str(), s.file, nullptr, MS_BIND, nullptr));
        {
            const settings_command command;
            v.push_back(s.write(s.record, 56, 2));
            v.push_back(s.write(s.record, 57, 3));
        }
        v.push_back(read_value());
    });
    ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(r.values, (std::vector<int>{0, 0, 0, 0, 0, 56}));
    EXPECT_EQ(read_file(outside),
              with_word(with_word(defaults, changed_at, 56), value_offset(s.index, 3), 57));
    EXPECT_EQ(read_file(s.file), "") << "the mount point itself is untouched";
    EXPECT_EQ(err.text(), "");
}

// A FIFO at the settings name is not a settings file: the defaults answer at
// once, it is never written or replaced, and each save reports it.
TEST_P(SettingsStore, FifoAtTheNameAnswersTheDefaultsAtOnce) {
    ASSERT_EQ(mkfifo(s.file, 0644), 0);
    ConsoleCapture err(stderr);
    const auto r = other_user::run_child([this](std::vector<int>& v) {
        alarm(10);  // a server blocked in open() ends here instead
        const settings_command command;
        v.push_back(read_value());
        v.push_back(s.write(s.record, 56, 2));
        v.push_back(read_value());
    });
    ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(r.values, (std::vector<int>{s.default_value, 0, 56}));
    EXPECT_TRUE(S_ISFIFO(stat_of(s.file).st_mode));
    EXPECT_FALSE(std::filesystem::exists(std::string(s.file) + ".tmp"));
    EXPECT_EQ(err.text(), std::string("cannot save ") + s.file + ": not a regular file\n");
}

// A directory squatting on the temporary name: the file is still created,
// and then saved in place.
TEST_P(SettingsStore, SquattedTemporaryNameStillSaves) {
    ASSERT_EQ(mkdir((std::string(s.file) + ".tmp").c_str(), 0755), 0);
    ConsoleCapture err(stderr);
    EXPECT_EQ(read_value(), s.default_value);
    EXPECT_EQ(read_file(s.file), defaults);
    EXPECT_EQ(s.write(s.record, 56, 2), 0);
    EXPECT_EQ(read_file(s.file), with_word(defaults, changed_at, 56));
    EXPECT_EQ(err.text(), "");
}

INSTANTIATE_TEST_SUITE_P(BothFiles, SettingsStore, ::testing::ValuesIn(kStores),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Loads and saves per command, counted through the seam -------------------

namespace {

std::map<std::string, int> loads;
std::map<std::string, int> saves;

int counting_load(int dir, const char* path, void* buffer, int size) {
    ++loads[path];
    return hfp_load_data2_at(dir, path, buffer, size);
}

int counting_save(int dir, const char* path, const void* data, int length) {
    ++saves[path];
    return hfp_save_data2_at(dir, path, data, length);
}

class CommandFileWork : public ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        settings_io = {counting_load, counting_save};
    }
    void TearDown() override {
        settings_io = {hfp_load_data2_at, hfp_save_data2_at};
        ScratchDir::TearDown();
    }
    // Runs one command as the connection loop does, in the transfer buffer.
    static void run(const std::string& verb, const std::string& name, const std::string& payload) {
        loads.clear();
        saves.clear();
        if (verb == "GET") {
            std::string field = name;
            field.resize(20, ' ');
            ASSERT_GE(ether_get_data(field.c_str(), transfer), 0) << name;
        } else {
            const std::string body = name + '\0' + payload;
            std::copy(body.begin(), body.end(), transfer);
            ether_put_data(transfer, static_cast<int>(body.size()));
        }
    }
};

}  // namespace

TEST_F(CommandFileWork, OneLoadOfEachFileAndOneSavePerChangingCommand) {
    const std::string ninety_items = [] {
        std::string p;
        for (int n = 1; n <= 45; ++n) p += "main_on:" + std::to_string(n) + " sub3_off:7 ";
        return p;
    }();
    const struct {
        const char* verb;
        const char* name;
        std::string payload;
        int ifc_loads, ifc_saves, valve_loads, valve_saves;
    } cases[] = {
        // No files yet: the first command to touch one saves its defaults, once.
        {"GET", "IFC_get_on_off_1", "", 0, 0, 1, 1},
        {"PUT", "IFC_set_stat", "color:2 mode:1 totw_sw:1", 1, 1, 0, 0},
        // From here on both files exist.
        {"GET", "IFC_get_on_off_1", "", 0, 0, 1, 0},
        {"GET", "IFC_get_stat", "", 1, 0, 0, 0},
        {"GET", "IFC_get_select_item", "", 1, 0, 0, 0},
        {"GET", "IFC_get_hst_select", "", 1, 0, 0, 0},
        {"GET", "IFC_get_To_Tw_1", "", 0, 0, 0, 0},
        {"PUT", "IFC_set_on_off_2", ninety_items, 0, 0, 1, 1},
        {"PUT", "IFC_set_on_off_2", "nokey:1 other:2", 0, 0, 0, 0},
        {"PUT", "IFC_set_select_item", "all:1", 1, 1, 0, 0},
        {"PUT", "IFC_set_to_tw_3", "to:91 tw:241", 1, 1, 0, 0},
        {"PUT", "IFC_set_to_tw_3", "to:91", 0, 0, 0, 0},
        {"PUT", "IFC_hst_select_item", "LEFT 3 tw", 1, 1, 0, 0},
    };
    for (const auto& k : cases) {
        run(k.verb, k.name, k.payload);
        const std::string label = std::string(k.verb) + " " + k.name + " " + k.payload.substr(0, 20);
        EXPECT_EQ(loads["ifc_set.set"], k.ifc_loads) << label;
        EXPECT_EQ(saves["ifc_set.set"], k.ifc_saves) << label;
        EXPECT_EQ(loads["valve_fp.set"], k.valve_loads) << label;
        EXPECT_EQ(saves["valve_fp.set"], k.valve_saves) << label;
    }
    // The last item of each key wins, as it did item by item.
    run("GET", "IFC_get_on_off_2", "");
    const std::string reply = transfer;
    EXPECT_NE(reply.find(" main_on:45 "), std::string::npos) << reply;
    EXPECT_NE(reply.find(" sub3_off:7 "), std::string::npos) << reply;
}
