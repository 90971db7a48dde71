// ifcctl file: decoding settings-file images offline, good and damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "ifc_net.h"
#include "ifcctl_run.h"
#include "scratch_dir.h"
#include "settings_image.h"
#include "vfp_ifc.h"

namespace {

using settings_image::put_record;
using settings_image::put_terminator;

// A small interface image: `records` named records, then the end record.
std::string small_image(int records, int32_t type = 1) {
    std::string image;
    for (int i = 0; i < records; ++i) {
        // Each record gets the given type, the name R0, R1 and so on, the six values 1 to 6 and
        // bounds 0 to 10. The fault cases read these back, for example as the row "R9  1 1 2 3 4 5
        // 6 0 10".
        put_record(image, type, "R" + std::to_string(i), {1, 2, 3, 4, 5, 6}, 0, 10);
    }
    put_terminator(image);
    // Pads with zero bytes to 800, the interface table size. With ten records the records alone
    // fill 800 bytes, so this cut drops the end record, and the "no end record" case relies on
    // that.
    image.resize(800, '\0');
    return image;
}

class IfcctlFile : public ScratchDir {
protected:
    // The built-in defaults, as the store writes them on first use.
    static std::string default_file(const char* name) {
        if (std::string(name) == IFC_SET_FILE) {
            i_ifc();
        } else {
            i_vfp();
        }
        // The init call leaves the defaults in a file of that name, which read_file then returns.
        return read_file(name);
    }
};

TEST_F(IfcctlFile, InterfaceDefaultsDecodeToTheKnownTable) {
    // The file keeps the interface table's own name, so the report says the table was told by its
    // file name and not by its size. The 800 bytes are 10 records of 80.
    write_file("ifc_set.set", default_file(IFC_SET_FILE));
    const tool_result r = run_tool({"file", "ifc_set.set"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The report is compared whole, so any change to its column widths, row order or wording
    // breaks this test.
    EXPECT_EQ(r.out,
              "ifc_set.set: 800 bytes, read as ifc_set.set (interface settings: 10 records of 80 "
              "bytes = 800 bytes), told by its file name\n"
              "index  name    type   c1   c2   c3   c4   c5   c6  min  max  group\n"
              "    0  Tot        1   90   90   90   90   90   90   50  150\n"
              "    1  Twt        1  240  240  240  240  240  240  190  290\n"
              "    2  STAT_1     1    1    0    0    0    0    0    0    6\n"
              "    3  STAT_2     1   10    1   10    2    0    0    0    6\n"
              "    4  V          1    0    0    0    0    0    0    0    1\n"
              "    5  S1         1    0    0    0    0    0    0    0    1\n"
              "    6  S2         1    0    0    0    0    0    0    0    1\n"
              "    7  S3         1    0    0    0    0    0    0    0    1\n"
              "    8  S4         1    0    0    0    0    0    0    0    1\n"
              "end record at index 9\n"
              "STAT_2 columns 1 and 3 are histogram item numbers, checked against 0 to 11, not "
              "against its stored max of 6 (the server enforces no bound)\n"
              "no problems found\n");
}

// 8960 bytes are 112 records of 80: 111 data records at indexes 0 to 110, then the end record at
// 111. That is why records has 111 entries and end_record is 111.
TEST_F(IfcctlFile, ValveDefaultsAsJsonParseBack) {
    // Another name: the table is told by the size alone.
    write_file("copy.bin", default_file(VFP_SET_FILE));
    const tool_result r = run_tool({"file", "copy.bin", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    // With exceptions off, parse returns a discarded value on bad input, so broken JSON output
    // fails the is_object check instead of throwing.
    const auto json = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(json.is_object()) << r.out;
    EXPECT_EQ(json["table"], "valve_fp.set");
    EXPECT_EQ(json["chosen"], "told by its size");
    EXPECT_EQ(json["size"], 8960);
    EXPECT_EQ(json["end_record"], 111);
    EXPECT_TRUE(json["problems"].empty());
    const auto& records = json["records"];
    ASSERT_EQ(records.size(), 111u);
    const auto& first = records[0];
    EXPECT_EQ(first["name"], "VAL_pin_open");
    EXPECT_EQ(first["group"], "g1");
    EXPECT_EQ(first["max"], 359);
    EXPECT_EQ(first["values"], nlohmann::json::parse("[70,70,70,70,70,70]"));
    const auto& last = records[110];
    EXPECT_EQ(last["name"], "VAL_1st_apc_drop_MPA");
    EXPECT_EQ(last["type"], 3);
    EXPECT_EQ(last["min"], -10);
    EXPECT_EQ(last["type_refused"], false);
}

// Damaged and unusual images: exit code and the plain-words lines that must
// appear in the report.
TEST_F(IfcctlFile, FaultsAreStatedPlainly) {
    std::string unterminated = small_image(3);
    // Fills record 2's 32-byte name field, which starts 4 bytes into the record, with 'N's so that
    // no NUL ends the name.
    unterminated.replace(2 * 80 + 4, 32, std::string(32, 'N'));
    std::string refused = small_image(3);
    refused[0] = 7;                       // record 0: type 7
    refused.replace(80, 4, "\xff\xff\xff\xff");   // record 1: type -1
    std::string outside = small_image(1);
    outside[36] = static_cast<char>(44);  // colour 1 = 44, max 10
    std::string behind = small_image(2);
    // Appended at offset 800, past the padding. The splice below keeps bytes 0 to 239 (records 0
    // and 1 and the end record) and puts LOST right behind them at index 3.
    put_record(behind, 1, "LOST", {0, 0, 0, 0, 0, 0}, 0, 0);
    behind = behind.substr(0, 3 * 80) + behind.substr(800);   // record 3 behind the end
    behind.resize(800, '\0');
    // 8960 + 40 = 9000 bytes, the image for the long case.
    std::string valve_long = default_file(VFP_SET_FILE) + std::string(40, 'x');
    std::string selection;   // STAT_2: item numbers 11 and 12, colours 6 and 7
    // Under STAT_2's rule, item numbers are checked against 0 to 11 and colours against the max of
    // 6. So 12 and 7 are flagged while 11 and 6 pass, which gives two values marked *.
    put_record(selection, 1, "STAT_2", {11, 6, 12, 7, 0, 0}, 0, 6);
    put_terminator(selection);
    selection.resize(800, '\0');

    struct fault_case {
        const char* what;
        const char* file;
        std::string image;
        int code;
        std::vector<std::string> lines;
    };
    // Code 7 goes with any problem line and code 0 with notes only. Each expected line is searched
    // for as a substring, not matched against the whole report.
    const std::vector<fault_case> cases{
        {"short by one byte", "valve_fp.set", default_file(VFP_SET_FILE).substr(0, 8959), 7,
         {"problem: short: 8959 bytes where the table needs 8960; the server would replace this "
          "file with its built-in defaults at the next access, and its content would be lost",
          "problem: the last 79 bytes are part of a record and are not shown",
          "problem: no end record: none of the 111 whole records in the file has type 0"}},
        {"empty", "ifc_set.set", "", 7,
         {"problem: short: 0 bytes where the table needs 800",
          "problem: no end record: none of the 0 whole records in the file has type 0"}},
        {"long by 40 bytes", "valve_fp.set", valve_long, 7,
         {"problem: long: 9000 bytes, 40 more than the table's 8960; only the first 8960 bytes "
          "are used and the rest is ignored (the server's next write cuts the file to 8960 "
          "bytes)",
          "end record at index 111"}},
        {"no end record", "ifc_set.set", small_image(10).substr(0, 800), 7,
         {"problem: no end record: none of the 10 records has type 0, so the server searches "
          "all of them",
          "    9  R9       1   1   2   3   4   5   6    0   10"}},
        {"name without NUL", "ifc_set.set", unterminated, 7,
         {"problem: record 2: its name field holds no NUL (32 bytes of text)",
          "    2  NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN (no NUL)     1"}},
        {"refused types", "ifc_set.set", refused, 0,
         {"    0  R0      7!", "    1  R1     -1!",
          "note: 2 records of a type the server refuses (not 1 to 5), marked !"}},
        {"value outside bounds", "ifc_set.set", outside, 0,
         {"    0  R0       1  44*   2   3   4   5   6    0   10",
          "note: 1 value outside its bounds, marked *"}},
        {"histogram item numbers", "ifc_set.set", selection, 0,
         {"    0  STAT_2     1  11   6  12*  7*   0   0    0    6",
          "note: 2 values outside their bounds, marked *"}},
        {"record behind the end", "ifc_set.set", behind, 0,
         {"end record at index 2",
          "note: 1 non-zero record behind the end record is never looked at"}},
        {"between the sizes", "x.bin", std::string(1000, '\0'), 7,
         {"read as valve_fp.set", "between the two table sizes"}},
    };
    // Cases that share a file name overwrite the previous image before the tool runs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(c.file, c.image);
        const tool_result r = run_tool({"file", c.file});
        EXPECT_EQ(r.code, c.code) << r.out;
        for (const auto& line : c.lines) {
            EXPECT_NE(r.out.find(line), std::string::npos) << "missing: " << line << "\n" << r.out;
        }
        // Each fault is also in the JSON, which stays valid.
        const tool_result j = run_tool({"file", c.file, "--json"});
        // The JSON run must agree with the text run on the exit code, and problems is empty
        // exactly for the cases that exit 0.
        EXPECT_EQ(j.code, c.code);
        const auto json = nlohmann::json::parse(j.out, nullptr, false);
        ASSERT_TRUE(json.is_object()) << j.out;
        EXPECT_EQ(json["problems"].empty(), c.code == 0);
    }
}

// A file of another name that is no settings table gets one line and exit 7;
// --table decodes it all the same.
TEST_F(IfcctlFile, OtherFilesAreRefusedInOneLine) {
    // Every image is written as notes.txt, a name no table uses, so the tool has only the content
    // to go on.
    const struct {
        const char* what;
        std::string image;
    } cases[] = {
        {"text", "# tcp9001\n\nRun the server (builds it and the client ifcctl) ...\n" +
                     std::string(2000, 'x')},
        {"empty", ""},
        {"shorter than a record", std::string(79, '\0')},
        {"type 1 with an unprintable name", [] {
             std::string image;
             // 80 bytes of record plus 720 zero bytes give the 800-byte interface size, yet the
             // unprintable byte in the name is enough to refuse the file.
             put_record(image, 1, "Tot\x01", {1, 2, 3, 4, 5, 6}, 0, 9);
             return image + std::string(720, '\0');
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file("notes.txt", c.image);
        const tool_result r = run_tool({"file", "notes.txt"});
        EXPECT_EQ(r.code, 7);
        EXPECT_EQ(r.out, "");
        // rfind at position 0 checks the prefix, and the count of '\n' holds the error to exactly
        // one line.
        EXPECT_EQ(r.err.rfind("ifcctl: notes.txt is not a settings file: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // notes.txt still holds the last case's image, so forcing the interface table decodes that
    // 800-byte file.
    const tool_result forced = run_tool({"file", "notes.txt", "--table", "ifc"});
    EXPECT_NE(forced.out.find("read as ifc_set.set"), std::string::npos) << forced.err;
}

TEST_F(IfcctlFile, TableCanBeChosenAndMissingFileIsReported) {
    // 840 bytes named otherwise: by size a short valve file; --table ifc
    // reads it as a long interface file.
    write_file("odd.bin", default_file(IFC_SET_FILE) + std::string(40, '\0'));
    const tool_result forced = run_tool({"file", "odd.bin", "--table", "ifc"});
    // Read as the interface table, the file is 40 bytes too long, which counts as a problem, so
    // the exit code is 7 here too.
    EXPECT_EQ(forced.code, 7);
    EXPECT_NE(forced.out.find("read as ifc_set.set (interface settings: 10 records of 80 bytes "
                              "= 800 bytes), chosen with --table"),
              std::string::npos)
        << forced.out;
    EXPECT_NE(forced.out.find("problem: long: 840 bytes"), std::string::npos);

    // A file that cannot be read gives exit 7 with the system's error text and nothing on standard
    // output.
    const tool_result missing = run_tool({"file", "absent.set"});
    EXPECT_EQ(missing.code, 7);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "ifcctl: cannot read absent.set: No such file or directory\n");
}

}  // namespace
