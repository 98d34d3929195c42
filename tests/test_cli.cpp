// The dibkit command as scripts use it: the built binary run on the bundled
// samples and on files the tests write, checked for its JSON, its one-line
// errors, its exit codes (0, 1 for a status, 2 for usage) and the files it
// writes. The command runs in a child process, so its own host ledger is out
// of reach; every case still checks that this process, which decodes the
// PNG files the command wrote, left nothing behind.
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <regex>
#include <sstream>
#include <system_error>
#include <string>
#include <vector>

#include "Command.h"
#include "Pillow.h"
#include "Support.h"
#include "dibkit/png.h"

namespace {

using Json = nlohmann::ordered_json;
using dt::Bytes;

using dt::Dibkit;
using dt::Folder;
using dt::Lines;
using dt::Quote;
using dt::Result;
using dt::Sample;
using dt::Text;
const std::string& kBinary = dt::kDibkit;

std::string Expected(const std::string& name) {
  return DIBKIT_SOURCE_DIR "/tests/expected/" + name;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Keys of a JSON object in their order.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// Every temporary file of the command left anywhere under the folder.
std::vector<std::string> Temporaries(const Folder& dir) {
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.find(".dibkit-") != std::string::npos) left.push_back(e.path().string());
  }
  return left;
}

// RGBA pixels of a PNG file, top row first.
struct Decoded {
  bool ok = false;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgba;
};

Decoded DecodePng(const std::string& path) {
  const Bytes data = dt::ReadFile(path);
  Decoded d;
  d.ok = dibkit::DecodePngRgba(data.data(), data.size(), &d.width, &d.height, &d.rgba);
  return d;
}

// RGBA as 0xRRGGBBAA, one value a pixel, for readable comparisons.
std::vector<uint32_t> Pixels(const Decoded& d) {
  std::vector<uint32_t> p;
  for (size_t i = 0; i + 3 < d.rgba.size(); i += 4) {
    p.push_back((uint32_t{d.rgba[i]} << 24) | (uint32_t{d.rgba[i + 1]} << 16) |
                (uint32_t{d.rgba[i + 2]} << 8) | d.rgba[i + 3]);
  }
  return p;
}

// A 24-bit 3 x 2 bottom-up bitmap: top row red, green, blue; bottom row
// white, black, grey (0x80). Rows padded from 9 to 12 bytes.
Bytes Bmp24() {
  dt::ByteBuilder b;
  b.FileHeader(54).Info40(3, 2, 24);
  b.Raw({0xFF, 0xFF, 0xFF, 0, 0, 0, 0x80, 0x80, 0x80, 0xAA, 0xAA, 0xAA});  // bottom row
  b.Raw({0, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0, 0xAA, 0xAA, 0xAA});           // top row
  return b.Finish().Build();
}

// An 8-bit 3 x 2 top-down bitmap with a 4-entry palette (colours used 4)
// whose reserved bytes are 0xEE: top row 0 1 2, bottom row 3 3 0.
Bytes Bmp8TopDown() {
  dt::ByteBuilder b;
  b.FileHeader(14 + 40 + 16).Info40(3, -2, 8, 0, 4, 3780, 2835);
  b.Raw({0x10, 0x20, 0x30, 0xEE});  // entry 0: blue 0x10, green 0x20, red 0x30
  b.Raw({0xFF, 0x00, 0x00, 0xEE});  // entry 1: blue
  b.Raw({0x00, 0xFF, 0x00, 0xEE});  // entry 2: green
  b.Raw({0x00, 0x00, 0xFF, 0xEE});  // entry 3: red
  b.Raw({0, 1, 2, 0x55});           // top row, one pad byte
  b.Raw({3, 3, 0, 0x55});           // bottom row
  return b.Finish().Build();
}

// A 24-bit bottom-up bitmap of w x h pixels of a pattern of colours.
Bytes BmpSized(int32_t w, int32_t h) {
  dt::ByteBuilder b;
  b.FileHeader(54).Info40(w, h, 24);
  const size_t stride = (static_cast<size_t>(w) * 3 + 3) / 4 * 4;
  for (int32_t y = 0; y < h; ++y) {
    Bytes row(stride, 0);
    for (int32_t x = 0; x < w; ++x) {
      row[static_cast<size_t>(x) * 3] = static_cast<uint8_t>(x);
      row[static_cast<size_t>(x) * 3 + 1] = static_cast<uint8_t>(y * 40);
      row[static_cast<size_t>(x) * 3 + 2] = static_cast<uint8_t>(255 - x);
    }
    b.Raw(row);
  }
  return b.Finish().Build();
}

class CliTest : public dt::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    ASSERT_TRUE(Exists(kBinary)) << kBinary << " is missing: build the dibkit target";
  }
};

// ---------------------------------------------------------------------------

TEST_F(CliTest, InfoJsonOfBundledSamplesMatchesExpected) {
  struct Case {
    const char* sample;
    std::vector<std::string> extra;
    const char* expected;
  };
  const Case kCases[] = {
      {"rgb24.bmp", {}, "info_rgb24.json"},
      {"pal8_topdown.bmp", {}, "info_pal8_topdown.json"},
      {"pal4_rle4.bmp", {}, "info_pal4_rle4.json"},
      {"rgb16_565.bmp", {}, "info_rgb16_565.json"},
      {"os2_v2.bmp", {}, "info_os2_v2.json"},
      {"array.bmp", {}, "info_array.json"},
      {"pointer.cur", {}, "info_pointer.json"},
      {"icon_png.ico", {"--page", "2"}, "info_icon_png_page2.json"},
      {"icon.ico", {"--page", "9"}, "info_icon_page9.json"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sample);
    std::vector<std::string> args = {"info", Sample(c.sample), "--json"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Result r = Dibkit(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    const Json want = Json::parse(Text(dt::ReadFile(Expected(c.expected))));
    Json have = r.json();
    // The file as named, last; the rest as the expected report has it.
    ASSERT_FALSE(have.empty());
    EXPECT_EQ(have.back(), Sample(c.sample));
    EXPECT_EQ(Keys(have).back(), "file");
    have.erase("file");
    // Same keys in the same order, same values.
    EXPECT_EQ(Keys(have), Keys(want));
    EXPECT_EQ(have, want);
  }
}

TEST_F(CliTest, InfoTextNamesEveryProperty) {
  const Result r = Dibkit({"info", Sample("pal8_topdown.bmp")});
  EXPECT_EQ(r.code, 0);
  for (const char* part : {"bmp (6)", "5 x 4 pixels", "8 bits per pixel", "top-down", "RGB",
                           "96 x 96 dots per inch", "none named"}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part << " not in:\n" << r.out;
  }
  const Result cur = Dibkit({"info", Sample("pointer.cur")});
  EXPECT_NE(cur.out.find("page 1 of 1"), std::string::npos) << cur.out;
  EXPECT_NE(cur.out.find("1 bit per pixel"), std::string::npos) << cur.out;
}

// Every status other than SUCCESS: exit 1 and exactly one line on stderr
// naming the file, the problem in words and (NAME, N).
TEST_F(CliTest, StatusFailuresPrintOneLineAndExitOne) {
  Folder dir;
  const std::string garbage = dir.Write("garbage.bmp", Bytes{'h', 'e', 'l', 'l', 'o'});
  const std::string cutIcon = dir.Write("cut.ico", Bytes{0, 0, 1, 0, 1, 0});
  dt::ByteBuilder os2;
  os2.FileHeader(0).U32(14).I32(3).I32(2).U16(1);  // OS/2 2.x header of 14 bytes
  const std::string shortOs2 = dir.Write("short.bmp", os2.Build());
  const std::string bmp24 = dir.Write("rgb.bmp", Bmp24());
  const std::string missing = dir.Path("missing.bmp");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string file;
    int32_t status;
    const char* words = nullptr;  // what the line says instead of the status's text
  };
  const char* const kPixelLimit = "3 x 2 pixels is more than the pixel limit (--max-pixels N raises it)";
  const Case kCases[] = {
      {"missing_file", {"info", missing}, missing, ERR_OPEN},
      // info and pages take a folder for the files in it; load takes one file.
      {"folder", {"load", dir.Path("")}, dir.Path(""), ERR_OPEN},
      {"convert_folder", {"convert", dir.Path(""), dir.Path("f.png")}, dir.Path(""), ERR_OPEN},
      {"raw_of_a_kind_with_headers",
       {"raw", bmp24, "--width", "1", "--height", "1", "--bpp", "8", "--format", "bmp"}, bmp24,
       ERR_UNSUPPORTED},
      {"not_a_bitmap", {"info", garbage}, garbage, ERR_FORMAT},
      {"icon_entry_missing", {"info", cutIcon}, cutIcon, ERR_READ},
      {"os2_header_14", {"info", shortOs2}, shortOs2, FAILURE},
      {"load_missing", {"load", missing}, missing, ERR_OPEN},
      {"load_over_pixel_limit", {"load", bmp24, "--max-pixels", "5"}, bmp24, ERR_MEMORY, kPixelLimit},
      {"max_pixels_before_command", {"--max-pixels", "5", "load", bmp24}, bmp24, ERR_MEMORY,
       kPixelLimit},
      {"convert_missing", {"convert", missing, dir.Path("o.png")}, missing, ERR_OPEN},
      {"convert_out_unwritable", {"convert", bmp24, dir.Path("no/o.png")}, dir.Path("no/o.png"),
       ERR_CREATE},
      {"pixels_unwritable", {"load", bmp24, "--pixels", dir.Path("no/p.bin")},
       dir.Path("no/p.bin"), ERR_CREATE},
      {"pages_missing", {"pages", missing}, missing, ERR_OPEN},
      {"delete_missing_page",
       {"delete-page", dir.Write("del.ico", dt::ReadFile(Sample("icon.ico"))), "3"},
       dir.Path("del.ico"), ERR_NO_PAGE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (bool json : {false, true}) {
      std::vector<std::string> args = c.args;
      if (json) args.push_back("--json");
      const Result r = Dibkit(args);
      EXPECT_EQ(r.code, 1);
      const std::string want = "dibkit: " + c.file + ": " +
                               (c.words != nullptr ? c.words : dibkit::StatusText(c.status)) + " (" +
                               dibkit::StatusName(c.status) + ", " + std::to_string(c.status) +
                               ")\n";
      EXPECT_EQ(r.err, want);
      if (json) {
        // `pages` prints an array of one object per page, the page first.
        const Json all = r.json();
        const Json j = all.is_array() ? all[0] : all;
        std::vector<std::string> keys = Keys(j);
        if (all.is_array()) keys.erase(keys.begin());
        ASSERT_GE(keys.size(), 3u);
        EXPECT_EQ(keys[0], "status");
        EXPECT_EQ(keys[1], "status_name");
        EXPECT_EQ(keys[2], "stage");
        EXPECT_EQ(j["status"], c.status);
        EXPECT_EQ(j["status_name"], dibkit::StatusName(c.status));
      } else {
        EXPECT_EQ(r.out, "");
      }
    }
  }
}

// With --json a failure reports where it stopped and what the call wrote.
TEST_F(CliTest, JsonOnFailureHasStageAndWrittenFields) {
  Folder dir;
  {  // The query set the page numbers before the entry could not be read.
    const Json j = Dibkit({"info", dir.Write("cut.ico", Bytes{0, 0, 1, 0, 1, 0}), "--json"}).json();
    EXPECT_EQ(j["stage"], "info");
    EXPECT_EQ(j["status_name"], "ERR_READ");
    EXPECT_EQ(j["total_pages"], 1);
    EXPECT_EQ(j["page_number"], 1);
  }
  {  // A 14-byte OS/2 2.x header: format, width and height are written.
    dt::ByteBuilder b;
    b.FileHeader(0).U32(14).I32(3).I32(2).U16(1);
    const Json j = Dibkit({"info", dir.Write("os2.bmp", b.Build()), "--json"}).json();
    EXPECT_EQ(j["status_name"], "FAILURE");
    EXPECT_EQ(j["stage"], "info");
    EXPECT_EQ(j["format"], FMT_OS2_2);
    EXPECT_EQ(j["format_name"], "os2-2");
    EXPECT_EQ(j["width"], 3);
    EXPECT_EQ(j["height"], 2);
  }
  {  // Nothing was opened: nothing but the status and the stage.
    const Json j = Dibkit({"load", dir.Path("none.bmp"), "--json"}).json();
    EXPECT_EQ(Keys(j), (std::vector<std::string>{"status", "status_name", "stage"}));
    EXPECT_EQ(j["stage"], "open");
  }
  {  // Over the pixel limit: the query's format and the bitmap as set up,
     // but no masks or rows, since the load never ran.
    const Json j = Dibkit({"load", dir.Write("rgb.bmp", Bmp24()), "--json", "--rows",
                           "--max-pixels", "5"})
                       .json();
    EXPECT_EQ(j["status_name"], "ERR_MEMORY");
    EXPECT_EQ(j["stage"], "setup");
    EXPECT_EQ(j["format"], FMT_BMP);
    EXPECT_FALSE(j.contains("masks"));
    EXPECT_FALSE(j.contains("rows"));
    ASSERT_TRUE(j.contains("bitmap"));
    EXPECT_EQ(j["bitmap"]["width"], 3);
    EXPECT_EQ(j["bitmap"]["height"], 2);
    EXPECT_EQ(j["bitmap"]["bits_per_pixel"], 24);
  }
  {  // Pixel data cut inside the second of three rows: the load ran; its
     // masks, bitmap and rows are there.
    Bytes cut = dt::ReadFile(Sample("rgb24.bmp"));
    cut.resize(54 + 12 + 4);
    const Json j = Dibkit({"load", dir.Write("cut.bmp", cut), "--json", "--rows"}).json();
    EXPECT_EQ(j["status_name"], "ERR_READ");
    EXPECT_EQ(j["stage"], "load");
    EXPECT_EQ(Keys(j), (std::vector<std::string>{"status", "status_name", "stage", "format",
                                                 "masks", "bitmap", "rows"}));
  }
}

// A failed query reports the fields it wrote and no others: a zero that the
// query never wrote would read as a value the file holds.
TEST_F(CliTest, FailedQueryReportsOnlyTheFieldsItWrote) {
  Folder dir;
  const std::string garbage = dir.Write("garbage.bmp", Bytes{'h', 'e', 'l', 'l', 'o'});
  const std::string cutIcon = dir.Write("cut.ico", Bytes{0, 0, 1, 0, 1, 0});
  dt::ByteBuilder os2;
  os2.FileHeader(0).U32(14).I32(3).I32(2).U16(1);  // OS/2 2.x header of 14 bytes
  const std::string shortOs2 = dir.Write("os2.bmp", os2.Build());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> keys;  // of the object, or of the first page's object for `pages`
  };
  const Case kCases[] = {
      {"info_not_a_bitmap", {"info", garbage},
       {"status", "status_name", "stage", "options_page_number", "file"}},
      {"info_icon_entry_missing", {"info", cutIcon},
       {"status", "status_name", "stage", "page_number", "total_pages", "options_page_number",
        "file"}},
      {"info_os2_header_14", {"info", shortOs2},
       {"status", "status_name", "stage", "format", "format_name", "width", "height",
        "options_page_number", "file"}},
      {"load_not_a_bitmap", {"load", garbage}, {"status", "status_name", "stage"}},
      {"load_os2_header_14", {"load", shortOs2}, {"status", "status_name", "stage", "format"}},
      {"pages_not_a_bitmap", {"pages", garbage}, {"page", "status", "status_name", "stage"}},
      {"pages_os2_header_14", {"pages", shortOs2},
       {"page", "status", "status_name", "stage", "format", "format_name", "width", "height",
        "png"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    const Result r = Dibkit(args);
    EXPECT_EQ(r.code, 1);
    const Json all = r.json();
    const Json j = all.is_array() ? all[0] : all;
    EXPECT_EQ(Keys(j), c.keys);
    EXPECT_EQ(j["stage"], "info");
  }
}

TEST_F(CliTest, NegativeAndFullRangeNumbersAreValues) {
  const std::string icon = Sample("icon.ico");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int32_t pageNumber;     // the query's PageNumber after clamping
    int32_t optionsPage;
  };
  const Case kCases[] = {
      {"page_minus_5", {"info", icon, "--page", "-5", "--json"}, 1, 1},
      {"page_equals_minus_5", {"info", icon, "--page=-5", "--json"}, 1, 1},
      {"page_before_file", {"info", "--page", "-5", icon, "--json"}, 1, 1},
      {"page_int32_min", {"info", icon, "--page", "-2147483648", "--json"}, 1, 1},
      {"page_int32_max", {"info", icon, "--page", "2147483647", "--json"}, 2, 2},
      {"page_0", {"info", icon, "--page", "0", "--json"}, 1, 1},
      {"leading_zero_is_decimal", {"info", icon, "--page", "02", "--json"}, 2, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Result r = Dibkit(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    const Json j = r.json();
    EXPECT_EQ(j["page_number"], c.pageNumber);
    EXPECT_EQ(j["options_page_number"], c.optionsPage);
  }

  // Values the filter or host judges: never a usage error.
  Folder dir;
  const std::string bmp = dir.Write("rgb.bmp", Bmp24());
  const std::string raw = dir.Write("px.raw", Bytes(64, 0));
  const std::vector<std::vector<std::string>> kAccepted = {
      {"load", bmp, "--buffer-size", "0"},
      {"load", bmp, "--buffer-size", "-1"},
      {"load", bmp, "--band", "-1,-2147483648,2147483647"},
      {"load", bmp, "--max-pixels", "18446744073709551615"},
      {"delete-page", dir.Write("d.ico", dt::ReadFile(icon)), "-1"},
      {"raw", raw, "--width", "2", "--height", "1", "--bpp", "16", "--format", "raw-bitfields",
       "--masks", "0xF800,2016,0x001f"},
      {"raw", raw, "--width", "-3", "--height", "0", "--bpp", "-8"},
      {"raw", raw, "--width", "1", "--height", "1", "--bpp", "32", "--masks",
       "0xFFFFFFFF,0,4294967295"},
      {"raw", raw, "--width", "1", "--height", "1", "--bpp", "16", "--masks",
       "0XF800,0x000007e0,31"},
      {"raw", raw, "--width", "1", "--height", "1", "--bpp", "8", "--offset",
       "18446744073709551615"},
      {"convert", bmp, dir.Path("x.bmp"), "--bpp", "-1", "--format", "-300"},
      // A page for an icon edit (with another format it is a usage error).
      {"convert", bmp, dir.Path("x.ico"), "--bpp", "-1", "--to-page", "-7", "--format", "ico"},
  };
  for (const auto& args : kAccepted) {
    SCOPED_TRACE(args[0] + " " + args[2]);
    const Result r = Dibkit(args);
    EXPECT_NE(r.code, 2) << r.err;
    EXPECT_EQ(r.err.find("Run 'dibkit --help'"), std::string::npos) << r.err;
  }
}

TEST_F(CliTest, UsageErrorsExitTwo) {
  Folder dir;
  const std::string bmp = dir.Write("rgb.bmp", Bmp24());
  const std::vector<std::vector<std::string>> kCases = {
      {},
      {"frobnicate", bmp},
      {"info"},
      {"info", bmp, "--no-such-option"},
      {"info", bmp, "--page", "abc"},
      {"info", bmp, "--page", "0x10"},          // decimal only
      {"info", bmp, "--page", "2147483648"},    // past int32
      {"info", bmp, "--page", "-2147483649"},
      {"info", bmp, "--page", "1.5"},
      {"info", bmp, "--page", ""},
      {"load", bmp, "--band", "1,2"},
      {"load", bmp, "--band", "1,2,3,4"},
      {"load", bmp, "--buffer-size", "64k"},
      {"load", bmp, "--max-pixels", "-1"},
      {"raw", bmp, "--height", "1", "--bpp", "8"},                       // no --width
      {"raw", bmp, "--width", "1", "--height", "1", "--bpp", "8", "--masks", "0x100000000,0,0"},
      {"raw", bmp, "--width", "1", "--height", "1", "--bpp", "8", "--masks", "-1,0,0"},
      {"raw", bmp, "--width", "1", "--height", "1", "--bpp", "8", "--offset", "-1"},
      {"raw", bmp, "--width", "1", "--height", "1", "--bpp", "8", "--format", "jpeg"},
      {"convert", bmp},
      {"convert", bmp, dir.Path("out.xyz")},                             // no format
      {"convert", bmp, dir.Path("out"), "--format", "bmp2"},
      {"delete-page", bmp},
      {"delete-page", bmp, "one"},
  };
  for (const auto& args : kCases) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    const Result r = Dibkit(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("dibkit: ", 0), 0u) << r.err;
  }
  EXPECT_FALSE(Exists(dir.Path("out.xyz")));

  // Before a command is chosen the message names the word that is wrong.
  struct Message {
    std::vector<std::string> args;
    std::string first;  // first line on stderr
  };
  const std::string kCommands =
      "; the commands are info, load, convert, raw, pages, delete-page, icon and check";
  const Message kMessages[] = {
      {{}, "dibkit: a command is required" + kCommands},
      {{"frobnicate", bmp}, "dibkit: unknown command 'frobnicate'" + kCommands},
      {{"--max-pixels", "5", "inf", bmp}, "dibkit: unknown command 'inf'" + kCommands},
      {{"--frobnicate"}, "dibkit: unknown option '--frobnicate'"},
  };
  for (const Message& m : kMessages) {
    const Result r = Dibkit(m.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, m.first + "\nRun 'dibkit --help' for usage.\n");
  }
}

TEST_F(CliTest, HelpNamesEveryCommandAndNothingUnbuilt) {
  const Result r = Dibkit({"--help"});
  EXPECT_EQ(r.code, 0);
  for (const char* part : {"info", "load", "convert", "raw", "pages", "delete-page", "icon",
                           "--max-pixels", "--out-dir"}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part;
  }
  struct Sub {
    const char* command;
    std::vector<const char*> parts;
  };
  const Sub kSubs[] = {
      // The pixel limit belongs to the whole command; each command's help names it.
      {"convert", {"--format", "--bpp", "--insert", "--replace", "--to-page", "--save-insert",
                   "--max-pixels", "--out-dir", "--to", "--jobs", "--force", "--all-pages"}},
      {"icon", {"--png", "--bpp", "--hotspot", "--extract", "PNG-compressed"}},
      {"delete-page", {"N"}},
      {"raw", {"--width"}},
  };
  for (const Sub& sub : kSubs) {
    SCOPED_TRACE(sub.command);
    const Result h = Dibkit({sub.command, "--help"});
    EXPECT_EQ(h.code, 0);
    for (const char* part : sub.parts) {
      EXPECT_NE(h.out.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(h.out.find("not built"), std::string::npos) << h.out;
    EXPECT_EQ(h.out.find("ERR_UNSUPPORTED"), std::string::npos) << h.out;
  }
  EXPECT_EQ(r.out.find("not built"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Not built"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------

TEST_F(CliTest, ConvertToPngKeepsEveryPixel) {
  Folder dir;
  struct Case {
    const char* name;
    std::string in;
    int32_t width;
    int32_t height;
    std::vector<uint32_t> rgba;  // top row first
    int32_t pngBits;             // the PNG keeps the picture's depth
  };
  const Case kCases[] = {
      {"rgb24_bottom_up", dir.Write("rgb.bmp", Bmp24()), 3, 2,
       {0xFF0000FF, 0x00FF00FF, 0x0000FFFF, 0xFFFFFFFF, 0x000000FF, 0x808080FF}, 24},
      {"pal8_top_down", dir.Write("pal.bmp", Bmp8TopDown()), 3, 2,
       {0x302010FF, 0x0000FFFF, 0x00FF00FF, 0xFF0000FF, 0xFF0000FF, 0x302010FF}, 8},
      {"sample_rgb16_565", Sample("rgb16_565.bmp"), 4, 2,
       {0xFF0000FF, 0x00FF00FF, 0x0000FFFF, 0xFFFFFFFF, 0x000000FF, 0xFFFF00FF, 0x00FFFFFF,
        0xFF00FFFF}, 24},
      {"sample_rle4_with_delta", Sample("pal4_rle4.bmp"), 8, 4,
       {0x008080FF, 0x008080FF, 0x008080FF, 0x008080FF, 0x008080FF, 0x008080FF, 0x008080FF,
        0x008080FF,  // top row: index 12
        0x000000FF, 0x000000FF, 0x000000FF, 0x000000FF, 0x000080FF, 0x808000FF, 0x000080FF,
        0x808000FF,  // delta: columns 0-3 left at index 0, then A B A B
        0x0000FFFF, 0xFFFF00FF, 0x00FFFFFF, 0xFF00FFFF, 0x800000FF, 0x008000FF, 0x008000FF,
        0x008000FF,  // absolute 4 5 6 7 8, then 9 9 9
        0xFF0000FF, 0x00FF00FF, 0xFF0000FF, 0x00FF00FF, 0xFF0000FF, 0x00FF00FF, 0xFF0000FF,
        0x00FF00FF}, 4},  // bottom row: 2 3 2 3 ...
      {"sample_bitmap_array", Sample("array.bmp"), 8, 2,
       {0x00FFFFFF, 0x00FFFFFF, 0x00FFFFFF, 0x00FFFFFF, 0x00FFFFFF, 0x00FFFFFF, 0x00FFFFFF,
        0x00FFFFFF, 0xFF0000FF, 0x00FFFFFF, 0xFF0000FF, 0x00FFFFFF, 0x00FFFFFF, 0xFF0000FF,
        0x00FFFFFF, 0xFF0000FF}, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.Path(std::string(c.name) + ".png");
    const Result r = Dibkit({"convert", c.in, out, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const Json j = r.json();
    EXPECT_EQ(Keys(j), (std::vector<std::string>{"status", "status_name", "stage", "format",
                                                 "flags", "bits_per_pixel", "file_size"}));
    EXPECT_EQ(j["status_name"], "SUCCESS");
    EXPECT_EQ(j["format"], FMT_PNG);
    EXPECT_EQ(j["bits_per_pixel"], c.pngBits);
    EXPECT_EQ(j["file_size"], dt::ReadFile(out).size());
    const Decoded d = DecodePng(out);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    EXPECT_EQ(Pixels(d), c.rgba);

    // A PNG goes in through the host's codec and comes out the same.
    const std::string again = dir.Path(std::string(c.name) + "-again.png");
    ASSERT_EQ(Dibkit({"convert", out, again}).code, 0);
    EXPECT_EQ(Pixels(DecodePng(again)), c.rgba);
  }
}

// Every output format through the filter's save (PNG through the host's):
// the JSON keys of the contract, the record's format and flags after the
// save, the size of the file written, the pixels that load back, and no
// temporary file left beside OUT. Written over an existing longer OUT, the
// file is the same as a new one.
TEST_F(CliTest, ConvertWritesEveryFormat) {
  Folder dir;
  const std::string in = dir.Write("rgb.bmp", Bmp24());
  const std::vector<uint32_t> kPixels = {0xFF0000FF, 0x00FF00FF, 0x0000FFFF,
                                         0xFFFFFFFF, 0x000000FF, 0x808080FF};
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    const char* out;
    int32_t format;  // nFormat after the save
    int32_t bitsPerPixel;
    uint32_t flags;  // uFlags after the save
    bool overwrite;  // also written over an existing file
  };
  const Case kCases[] = {
      {"bmp", {}, "o.bmp", FMT_BMP, 24, SAVE_BGR, true},
      {"dib_any_case", {}, "o.DIB", FMT_BMP, 24, SAVE_BGR, true},
      {"bmp_8", {"--bpp", "8"}, "o8.bmp", FMT_BMP, 8, 0, true},
      {"bmp_32", {"--bpp", "32"}, "o32.bmp", FMT_BMP, 32, SAVE_BGR, true},
      {"rle8", {"--bpp", "8"}, "o8.rle", FMT_BMP_RLE, 8, 0, true},
      {"rle4", {"--bpp", "4"}, "o4.rle", FMT_BMP_RLE, 4, 0, true},
      {"rle_at_24_is_plain", {}, "o24.rle", FMT_BMP, 24, SAVE_BGR, true},
      {"os2_1", {"--format", "os2-1"}, "o.os2", FMT_OS2_1, 24, SAVE_BGR, true},
      {"os2_2_numeric", {"--format", "74", "--bpp", "8"}, "o2.bmp", FMT_OS2_2, 8, 0, true},
      {"ico", {}, "o.ico", FMT_ICO, 24, SAVE_BGR, true},
      {"cur", {}, "o.cur", FMT_CUR, 24, SAVE_BGR, true},
      {"ico_png", {"--format", "ico-png"}, "p.ico", FMT_ICO_PNG, 24, SAVE_BGR, true},
      // Insert options into a file that does not exist: a new file.
      {"ico_insert_new", {"--insert", "--replace", "--to-page", "2", "--save-insert"}, "n.ico",
       FMT_ICO, 24, SAVE_INSERT | SAVE_BGR, false},
      {"png", {}, "o.png", FMT_PNG, 24, 0, true},  // at the picture's own depth
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.Path(c.out);
    std::vector<std::string> args = {"convert", in, out, "--json"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Result r = Dibkit(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Json j = r.json();
    EXPECT_EQ(Keys(j), (std::vector<std::string>{"status", "status_name", "stage", "format",
                                                 "flags", "bits_per_pixel", "file_size"}));
    EXPECT_EQ(j["status_name"], "SUCCESS");
    EXPECT_EQ(j["format"], c.format);
    EXPECT_EQ(j["flags"], c.flags);
    EXPECT_EQ(j["bits_per_pixel"], c.bitsPerPixel);
    const Bytes written = dt::ReadFile(out);
    EXPECT_EQ(j["file_size"], written.size());
    if (c.format != FMT_PNG) {
      const Json info = Dibkit({"info", out, "--json"}).json();
      EXPECT_EQ(info["format"], c.format);
      EXPECT_EQ(info["bits_per_pixel"], c.bitsPerPixel);
      // Every file dibkit writes passes its own check; a PNG-compressed
      // image below 32 bits, as asked, draws the one warning that Windows
      // wants RGBA.
      const Result checked = Dibkit({"check", out, "--json"});
      for (const std::string& line : Lines(checked.out)) {
        const Json f = Json::parse(line);
        if (c.format == FMT_ICO_PNG && c.bitsPerPixel < 32 && f["code"] == "png-not-rgba") continue;
        EXPECT_EQ(f["level"], "info") << line;
      }
    }
    const std::string back = dir.Path(std::string(c.name) + "-back.png");
    ASSERT_EQ(Dibkit({"convert", out, back}).code, 0);
    EXPECT_EQ(Pixels(DecodePng(back)), kPixels);
    if (c.overwrite) {
      // Over a longer file of other bytes: the same file as a new one.
      dir.Write(c.out, Bytes(5000, 0xAB));
      ASSERT_EQ(Dibkit(args).code, 0);
      EXPECT_EQ(dt::ReadFile(out), written);
    }
    EXPECT_EQ(Temporaries(dir), std::vector<std::string>{});
  }
}

// A request the filter refuses: its status on one line, what the format
// allows on the next (for a depth or a size), no OUT, an existing OUT as it
// was, and no temporary file.
TEST_F(CliTest, ConvertRefusalsLeaveOutAlone) {
  Folder dir;
  const std::string in = dir.Write("rgb.bmp", Bmp24());
  const std::string wide = dir.Write("wide.bmp", BmpSized(256, 1));
  const std::string wider = dir.Write("wider.bmp", BmpSized(257, 2));
  const std::string kIco = "ico allows 1, 4, 8, 24 or 32 bits per pixel and at most 255 x 255 pixels";
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> extra;
    const char* out;
    int32_t status;
    int32_t format;
    int32_t bitsPerPixel;
    std::string allowed;  // the second line, "" for none
  };
  const Case kCases[] = {
      {"ico_16", in, {"--bpp", "16"}, "r.ico", ERR_BPP, FMT_ICO, 16, kIco},
      {"cur_16", in, {"--bpp", "16"}, "r.cur", ERR_BPP, FMT_CUR, 16,
       "cur allows 1, 4, 8, 24 or 32 bits per pixel and at most 255 x 255 pixels"},
      {"os2_2_16", in, {"--format", "os2-2", "--bpp", "16"}, "r.bmp", ERR_BPP, FMT_OS2_2, 16,
       "os2-2 allows 1, 4, 8 or 24 bits per pixel"},
      {"bmp_2", in, {"--bpp", "2"}, "r2.bmp", ERR_BPP, FMT_BMP, 2,
       "bmp allows 1, 4, 8, 16, 24 or 32 bits per pixel"},
      {"ico_256_wide", wide, {}, "w.ico", ERR_SIZE, FMT_ICO, 24, kIco},
      {"ico_png_257", wider, {"--format", "ico-png"}, "w.ico", ERR_SIZE, FMT_ICO_PNG, 24,
       "ico-png allows 1, 4, 8, 24 or 32 bits per pixel and at most 256 x 256 pixels"},
      {"ico_insert_depth", in, {"--insert", "--bpp", "16"}, "i.ico", ERR_BPP, FMT_ICO, 16, kIco},
      {"raw_is_never_written", in, {"--format", "raw"}, "r.raw", ERR_UNSUPPORTED, FMT_RAW, 24, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (bool existing : {false, true}) {
      const std::string name = std::string(existing ? "old-" : "") + c.out;
      const std::string out = dir.Path(name);
      const Bytes before = {'k', 'e', 'e', 'p'};
      if (existing) dir.Write(name, before);
      std::vector<std::string> args = {"convert", c.in, out, "--json"};
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      const Result r = Dibkit(args);
      EXPECT_EQ(r.code, 1);
      std::string want = "dibkit: " + out + ": " + dibkit::StatusText(c.status) + " (" +
                         dibkit::StatusName(c.status) + ", " + std::to_string(c.status) + ")\n";
      if (!c.allowed.empty()) want += "dibkit: " + c.allowed + "\n";
      EXPECT_EQ(r.err, want);
      const Json j = r.json();
      EXPECT_EQ(j["status"], c.status);
      EXPECT_EQ(j["stage"], "save");
      EXPECT_EQ(j["format"], c.format);
      EXPECT_EQ(j["bits_per_pixel"], c.bitsPerPixel);
      EXPECT_FALSE(j.contains("file_size"));
      if (existing) {
        EXPECT_EQ(dt::ReadFile(out), before);
      } else {
        EXPECT_FALSE(Exists(out));
      }
      EXPECT_EQ(Temporaries(dir), std::vector<std::string>{});
    }
  }
}

// Edits of an existing icon or cursor (insert, replace, page deletion) work
// on a copy: the file is replaced whole (a hard link to the old file still
// shows the old bytes), keeps its permissions, and a refused edit leaves it
// byte for byte as it was, with no copy left behind.
TEST_F(CliTest, EditsWorkOnACopy) {
  Folder dir;
  const std::string rgb = dir.Write("rgb.bmp", Bmp24());
  const std::string pal = dir.Write("pal.bmp", Bmp8TopDown());
  const std::string icon = dir.Path("edit.ico");
  ASSERT_EQ(Dibkit({"convert", rgb, icon}).code, 0);
  ASSERT_EQ(::chmod(icon.c_str(), 0640), 0);

  struct Step {
    const char* name;
    std::vector<std::string> args;
    int32_t status;
    int32_t pages;  // after the step
  };
  const std::string cursor = dir.Path("edit.cur");
  ASSERT_EQ(Dibkit({"convert", rgb, cursor}).code, 0);
  const std::string notIcon = dir.Write("text.ico", Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i'});
  const Step kSteps[] = {
      {"insert_in_front", {"convert", pal, icon, "--insert", "--to-page", "1"}, SUCCESS, 2},
      {"append", {"convert", rgb, icon, "--insert", "--to-page", "-1"}, SUCCESS, 3},
      // With a picture page 2 does not hold yet, so that the file changes:
      // a compact edit that changes nothing gives the same bytes again.
      {"replace_2", {"convert", pal, icon, "--replace", "--to-page", "2"}, SUCCESS, 3},
      {"refused_depth", {"convert", rgb, icon, "--insert", "--bpp", "16"}, ERR_BPP, 3},
      {"png_into_cursor", {"convert", rgb, cursor, "--insert", "--format", "ico-png"}, ERR_FORMAT,
       1},
      {"into_a_file_that_is_no_icon", {"convert", rgb, notIcon, "--insert"}, ERR_FORMAT, 0},
      {"delete_missing", {"delete-page", icon, "9"}, ERR_NO_PAGE, 3},
      {"delete_3", {"delete-page", icon, "3"}, SUCCESS, 2},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    const std::string& target = s.args[0] == "delete-page" ? s.args[1] : s.args[2];
    const Bytes before = dt::ReadFile(target);
    struct stat st0;
    ASSERT_EQ(::stat(target.c_str(), &st0), 0);
    // The old file, held open: an edit must leave it as it was.
    const int held = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    std::vector<std::string> args = s.args;
    args.push_back("--json");
    const Result r = Dibkit(args);
    EXPECT_EQ(r.json()["status"], s.status) << r.err;
    EXPECT_EQ(r.code, s.status == SUCCESS ? 0 : 1);
    // The old file is untouched either way: the edit was made on a copy.
    Bytes old(before.size() + 1);
    const ssize_t got = ::pread(held, old.data(), old.size(), 0);
    ::close(held);
    old.resize(got > 0 ? static_cast<size_t>(got) : 0);
    EXPECT_EQ(old, before);
    struct stat st1;
    ASSERT_EQ(::stat(target.c_str(), &st1), 0);
    EXPECT_EQ(st1.st_mode, st0.st_mode);
    if (s.status == SUCCESS) {
      EXPECT_NE(st1.st_ino, st0.st_ino);
      EXPECT_NE(dt::ReadFile(target), before);
    } else {
      EXPECT_EQ(st1.st_ino, st0.st_ino);
      EXPECT_EQ(dt::ReadFile(target), before);
    }
    if (s.pages > 0) {
      EXPECT_EQ(Dibkit({"pages", target, "--json"}).json().size(), static_cast<size_t>(s.pages));
    }
    if (s.args[0] == "delete-page") {
      EXPECT_EQ(r.json()["pages"], s.pages);
    }
    EXPECT_EQ(Temporaries(dir), std::vector<std::string>{});
  }
  // What the steps made: page 1 the palette picture, page 2 the one that
  // replaced it (the palette picture too).
  const std::string p1 = dir.Path("p1.png");
  const std::string p2 = dir.Path("p2.png");
  ASSERT_EQ(Dibkit({"convert", icon, p1, "--page", "1"}).code, 0);
  ASSERT_EQ(Dibkit({"convert", icon, p2, "--page", "2"}).code, 0);
  EXPECT_EQ(Pixels(DecodePng(p1)), (std::vector<uint32_t>{0x302010FF, 0x0000FFFF, 0x00FF00FF,
                                                          0xFF0000FF, 0xFF0000FF, 0x302010FF}));
  EXPECT_EQ(Pixels(DecodePng(p2)), (std::vector<uint32_t>{0x302010FF, 0x0000FFFF, 0x00FF00FF,
                                                          0xFF0000FF, 0xFF0000FF, 0x302010FF}));
  struct stat st;
  ASSERT_EQ(::stat(icon.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Through a symbolic link: the file it names is edited, the link stays.
  const std::string alias = dir.Path("alias.ico");
  ASSERT_EQ(::symlink(icon.c_str(), alias.c_str()), 0);
  ASSERT_EQ(Dibkit({"delete-page", alias, "1"}).code, 0);
  ASSERT_EQ(::lstat(alias.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Dibkit({"pages", icon, "--json"}).json().size(), 1u);
  std::remove(alias.c_str());
  EXPECT_EQ(Temporaries(dir), std::vector<std::string>{});
}

// Without --bpp a depth the format refuses becomes the smallest allowed one
// above it, else the largest.
TEST_F(CliTest, ConvertPicksADepthTheFormatAllows) {
  struct Case {
    const char* sample;
    const char* out;
    int32_t bitsPerPixel;
  };
  const Case kCases[] = {
      {"rgb16_565.bmp", "o.ico", 24},   // 16 is no icon depth: next above
      {"rgb32.bmp", "o.cur", 32},       // kept: 32-bit bitmap images
      {"rgb32.bmp", "o.rle", 24},       // nothing above 32: the largest
      {"rgb32.bmp", "o.bmp", 32},       // kept
      {"rgb16_565.bmp", "o.rle", 24},
      {"pal1.bmp", "o.rle", 1},
  };
  Folder dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.sample) + " to " + c.out);
    const Json j = Dibkit({"convert", Sample(c.sample), dir.Path(c.out), "--json"}).json();
    EXPECT_EQ(j["bits_per_pixel"], c.bitsPerPixel);
  }
}

TEST_F(CliTest, LoadReportsBitmapRowsAndPixels) {
  Folder dir;
  const std::string in = dir.Write("pal.bmp", Bmp8TopDown());
  const std::string pixels = dir.Path("pixels.bin");
  const std::string region = dir.Path("region.bin");
  const Result r = Dibkit({"load", in, "--json", "--rows", "--pixels", pixels, "--region", region});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const Json j = r.json();
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"status", "status_name", "format", "masks",
                                               "bitmap", "rows"}));
  EXPECT_EQ(j["format"], FMT_BMP);
  EXPECT_EQ(j["masks"], Json::parse("[0,0,0]"));
  const Json& b = j["bitmap"];
  EXPECT_EQ(Keys(b), (std::vector<std::string>{"width", "height", "bits_per_pixel",
                                               "bytes_per_line", "order", "view_perspective",
                                               "colors_used", "x_resolution", "y_resolution",
                                               "palette", "has_region"}));
  EXPECT_EQ(b["width"], 3);
  EXPECT_EQ(b["height"], 2);
  EXPECT_EQ(b["bits_per_pixel"], 8);
  EXPECT_EQ(b["bytes_per_line"], 4);
  EXPECT_EQ(b["view_perspective"], VIEW_TOP_DOWN);
  EXPECT_EQ(b["x_resolution"], 96);
  EXPECT_EQ(b["y_resolution"], 72);
  EXPECT_EQ(b["has_region"], false);
  // colors_used entries as [blue, green, red, reserved]; the reserved byte
  // of a file's palette is forced to 0.
  ASSERT_TRUE(b["palette"].is_array());
  ASSERT_EQ(b["palette"].size(), static_cast<size_t>(b["colors_used"].get<int>()));
  ASSERT_GE(b["palette"].size(), 4u);
  EXPECT_EQ(b["palette"][0], Json::parse("[16,32,48,0]"));
  EXPECT_EQ(b["palette"][3], Json::parse("[0,0,255,0]"));
  // Two rows, in delivery order, the first and last flagged.
  ASSERT_EQ(j["rows"].size(), 2u);
  EXPECT_EQ(j["rows"][0][0], 0);
  EXPECT_EQ(j["rows"][1][0], 1);
  EXPECT_NE(j["rows"][0][1].get<uint32_t>() & ROWCB_FIRST, 0u);
  EXPECT_NE(j["rows"][1][1].get<uint32_t>() & ROWCB_LAST, 0u);
  // Storage order, BytesPerLine each: the file's rows as stored (top-down
  // here), padding included as the bitmap holds it.
  const Bytes have = dt::ReadFile(pixels);
  ASSERT_EQ(have.size(), 8u);
  EXPECT_EQ(Bytes(have.begin(), have.begin() + 3), (Bytes{0, 1, 2}));
  EXPECT_EQ(Bytes(have.begin() + 4, have.begin() + 7), (Bytes{3, 3, 0}));
  // A bitmap has no region: no region file at all.
  EXPECT_FALSE(Exists(region));

  const Result text = Dibkit({"load", in});
  EXPECT_EQ(text.code, 0);
  EXPECT_NE(text.out.find("3 x 2 pixels, 8 bits per pixel, 4 bytes per line"), std::string::npos)
      << text.out;
}

TEST_F(CliTest, RawReportsLikeLoadAndSavesPng) {
  Folder dir;
  // 2 x 2 at 8 bits, bottom-up: bottom row 0 1, top row 1 0 (stride 4).
  const std::string data = dir.Write("px.raw", Bytes{9, 9, 0, 1, 0, 0, 1, 0, 0, 0});
  const std::string palette = dir.Write("pal.bin", Bytes{0, 0, 255, 7, 255, 0, 0, 7});
  const std::string out = dir.Path("raw.png");
  const Result r = Dibkit({"raw", data, out, "--width", "2", "--height", "2", "--bpp", "8",
                           "--offset", "2", "--palette", palette, "--json", "--rows"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json j = r.json();
  EXPECT_EQ(j["format"], FMT_RAW);
  EXPECT_EQ(j["bitmap"]["width"], 2);
  EXPECT_EQ(j["bitmap"]["view_perspective"], VIEW_BOTTOM_UP);
  EXPECT_EQ(j["rows"].size(), 2u);
  ASSERT_GE(j["bitmap"]["palette"].size(), 3u);
  EXPECT_EQ(j["bitmap"]["palette"][0][2], 255);  // red
  EXPECT_EQ(j["bitmap"]["palette"][1][0], 255);  // blue
  EXPECT_EQ(j["bitmap"]["palette"][2], Json::parse("[0,0,0,0]"));  // past a short palette
  EXPECT_EQ(j["save"]["format"], FMT_PNG);
  EXPECT_EQ(j["save"]["file_size"], dt::ReadFile(out).size());
  const Decoded d = DecodePng(out);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(Pixels(d), (std::vector<uint32_t>{0x0000FFFF, 0xFF0000FF, 0xFF0000FF, 0x0000FFFF}));

  // 5-6-5 masks given in hexadecimal: the bitmap takes the 5-6-5 order.
  const Json m = Dibkit({"raw", data, "--width", "2", "--height", "1", "--bpp", "16", "--format",
                         "raw-bitfields", "--masks", "0xF800,0x07E0,0x001F", "--json"})
                     .json();
  EXPECT_EQ(m["format"], FMT_RAW_BITFIELDS);
  EXPECT_EQ(m["bitmap"]["order"], ORDER_RGB565);

  // A bitmap output goes through the filter's save: the load's report
  // gains the save's fields; the file loads to the same pixels.
  const Result bmp = Dibkit({"raw", data, dir.Path("raw.bmp"), "--width", "2", "--height", "2",
                             "--bpp", "8", "--offset", "2", "--palette", palette, "--json"});
  ASSERT_EQ(bmp.code, 0) << bmp.err;
  EXPECT_EQ(bmp.json()["save"]["format"], FMT_BMP);
  EXPECT_EQ(bmp.json()["save"]["bits_per_pixel"], 8);
  EXPECT_EQ(bmp.json()["save"]["file_size"], dt::ReadFile(dir.Path("raw.bmp")).size());
  ASSERT_EQ(Dibkit({"convert", dir.Path("raw.bmp"), dir.Path("raw-back.png")}).code, 0);
  EXPECT_EQ(Pixels(DecodePng(dir.Path("raw-back.png"))), Pixels(d));
  // A depth the format refuses: the load's report, then the save's status,
  // and no file.
  const Result refused = Dibkit({"raw", data, dir.Path("raw.cur"), "--width", "2", "--height",
                                 "2", "--bpp", "8", "--json"});
  EXPECT_EQ(refused.code, 0) << refused.err;  // 8 bits is a cursor depth
  const Result big = Dibkit({"raw", dir.Write("wide.raw", Bytes(1024, 0)), dir.Path("wide.cur"),
                             "--width", "256", "--height", "1", "--bpp", "8", "--json"});
  EXPECT_EQ(big.code, 1);
  EXPECT_EQ(big.json()["stage"], "save");
  EXPECT_EQ(big.json()["status"], ERR_SIZE);
  EXPECT_FALSE(Exists(dir.Path("wide.cur")));

  // A palette file that is not there.
  const Result nopal = Dibkit({"raw", data, "--width", "2", "--height", "2", "--bpp", "8",
                               "--palette", dir.Path("none.pal")});
  EXPECT_EQ(nopal.code, 1);
  EXPECT_EQ(nopal.err, "dibkit: " + dir.Path("none.pal") +
                           ": cannot open the file (ERR_OPEN, -10)\n");
  // A folder given as the palette cannot be opened as a file, as the host
  // answers for its own files.
  const Result folder = Dibkit({"raw", data, "--width", "2", "--height", "2", "--bpp", "8",
                                "--palette", dir.Path("")});
  EXPECT_EQ(folder.code, 1);
  EXPECT_EQ(folder.err, "dibkit: " + dir.Path("") + ": cannot open the file (ERR_OPEN, -10)\n");
}

TEST_F(CliTest, PagesListsEveryImage) {
  {
    const Result r = Dibkit({"pages", Sample("icon_png.ico"), "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const Json j = r.json();
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(Keys(j[0]), (std::vector<std::string>{"page", "status", "status_name", "format",
                                                    "format_name", "width", "height",
                                                    "bits_per_pixel", "png"}));
    EXPECT_EQ(j[0]["page"], 1);
    EXPECT_EQ(j[0]["bits_per_pixel"], 8);
    EXPECT_EQ(j[0]["png"], false);
    EXPECT_EQ(j[1]["page"], 2);
    EXPECT_EQ(j[1]["format_name"], "ico-png");
    EXPECT_EQ(j[1]["bits_per_pixel"], 32);
    EXPECT_EQ(j[1]["png"], true);
  }
  {
    const Result r = Dibkit({"pages", Sample("icon.ico")});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "page 1: ico (91), 16 x 16, 4 bits per pixel, bitmap\n"
              "page 2: ico (91), 8 x 8, 32 bits per pixel, bitmap\n");
  }
  {  // A bitmap file holds one image.
    const Json j = Dibkit({"pages", Sample("rgb24.bmp"), "--json"}).json();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["format_name"], "bmp");
  }
  {  // The second image's header is 41 bytes long, which no icon image has:
     // that page is listed with its status, and the command exits 1.
    Folder dir;
    const Bytes icon = dt::ReadFile(Sample("icon.ico"));
    const size_t second = icon[6 + 16 + 12] | (icon[6 + 16 + 13] << 8);
    dt::ByteBuilder b;
    b.Raw(icon).Put32(second, 41);
    const std::string bad = dir.Write("bad.ico", b.Build());
    const Result r = Dibkit({"pages", bad, "--json"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "dibkit: " + bad + ": page 2: a header of a size this reader cannot describe (or a callback answered 0) (FAILURE, 0)\n");
    const Json j = r.json();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["status_name"], "SUCCESS");
    EXPECT_EQ(j[1]["status_name"], "FAILURE");
    EXPECT_EQ(j[1]["stage"], "info");
    const Result text = Dibkit({"pages", bad});
    EXPECT_NE(text.out.find("page 2: refused"), std::string::npos) << text.out;
  }
}

TEST_F(CliTest, DeletePageRemovesOneImage) {
  Folder dir;
  const Bytes icon = dt::ReadFile(Sample("icon.ico"));
  const std::string path = dir.Write("d.ico", icon);
  const Result r = Dibkit({"delete-page", path, "2", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  const Json j = r.json();
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"status", "status_name", "pages"}));
  EXPECT_EQ(j["status"], SUCCESS);
  EXPECT_EQ(j["pages"], 1);
  // The edit is compact: the directory's one entry and its image alone.
  const auto le32 = [&](size_t at) {
    return static_cast<size_t>(icon[at] | (icon[at + 1] << 8) | (icon[at + 2] << 16) |
                               (static_cast<uint32_t>(icon[at + 3]) << 24));
  };
  EXPECT_EQ(dt::ReadFile(path).size(), 6 + 16 + le32(6 + 8));
  // The last image is never removed; the file stays as it was.
  const Bytes one = dt::ReadFile(path);
  const Result last = Dibkit({"delete-page", path, "1", "--json"});
  EXPECT_EQ(last.code, 1);
  EXPECT_EQ(last.json()["status"], ERR_LAST_PAGE);
  EXPECT_EQ(dt::ReadFile(path), one);
}

// Icons load through the icon road: the AND mask becomes the region, and
// the PNG shows pixels outside it as transparent.
TEST_F(CliTest, IconRegionAndTransparency) {
  Folder dir;
  const std::string region = dir.Path("region.bin");
  const Result r = Dibkit({"load", Sample("pointer.cur"), "--json", "--region", region});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.json()["bitmap"]["has_region"], true);
  // 16 rows of 4 bytes, bottom row first (the image is stored bottom-up);
  // bit 1 inside: on and below the diagonal x <= y, y counted from the top.
  const Bytes mask = dt::ReadFile(region);
  ASSERT_EQ(mask.size(), 64u);
  for (int storageRow = 0; storageRow < 16; ++storageRow) {
    const int y = 15 - storageRow;
    for (int x = 0; x < 16; ++x) {
      const bool inside = (mask[static_cast<size_t>(storageRow * 4 + x / 8)] >> (7 - x % 8)) & 1;
      EXPECT_EQ(inside, x <= y) << "x " << x << " y " << y;
    }
    EXPECT_EQ(mask[static_cast<size_t>(storageRow * 4 + 2)], 0);  // padding bits 0
  }
  const std::string png = dir.Path("pointer.png");
  ASSERT_EQ(Dibkit({"convert", Sample("pointer.cur"), png}).code, 0);
  const Decoded d = DecodePng(png);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.width, 16);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      EXPECT_EQ(d.rgba[static_cast<size_t>((y * 16 + x) * 4 + 3)], x <= y ? 255 : 0)
          << "x " << x << " y " << y;
    }
  }
}

// The PNG pictures the project bundles for its icon, and their pixels with
// every fully clear pixel as 0 (what lies under alpha 0 is no colour).
const int kIconSides[] = {16, 32, 48, 256};

std::string IconSource(int side) { return Sample("icon" + std::to_string(side) + ".png"); }

std::vector<uint32_t> Visible(const Decoded& d) {
  std::vector<uint32_t> p = Pixels(d);
  for (uint32_t& v : p) {
    if ((v & 0xFF) == 0) v = 0;
  }
  return p;
}

// The same picture, as an independent reader would compare it.
void ExpectSamePicture(const std::string& png, const std::string& source) {
  const Decoded have = DecodePng(png);
  const Decoded want = DecodePng(source);
  ASSERT_TRUE(have.ok) << png;
  ASSERT_TRUE(want.ok) << source;
  EXPECT_EQ(have.width, want.width);
  EXPECT_EQ(have.height, want.height);
  EXPECT_EQ(Visible(have), Visible(want)) << png << " is not " << source;
}

struct PageShape {
  int width;
  int bitsPerPixel;
  bool png;
};

std::vector<PageShape> Shapes(const Json& pages) {
  std::vector<PageShape> out;
  for (const Json& p : pages) {
    out.push_back({p["width"].get<int>(), p["bits_per_pixel"].get<int>(), p["png"].get<bool>()});
  }
  return out;
}

bool operator==(const PageShape& a, const PageShape& b) {
  return a.width == b.width && a.bitsPerPixel == b.bitsPerPixel && a.png == b.png;
}

std::ostream& operator<<(std::ostream& os, const PageShape& s) {
  return os << s.width << "px " << s.bitsPerPixel << "bpp " << (s.png ? "PNG" : "bitmap");
}

using dt::Pillow;

// The four-size icon from the bundled PNG pictures, end to end: built with
// `dibkit icon`, listed with `dibkit pages`, every page back to its source's
// pixels and alpha; then a page deleted and one replaced, and every page
// left still loads to the right picture.
TEST_F(CliTest, FourSizeIconFromPngSourcesEndToEnd) {
  Folder dir;
  const std::string icon = dir.Path("app.ico");
  std::vector<std::string> args = {"icon", icon};
  for (int side : kIconSides) args.push_back(IconSource(side));
  const Result built = Dibkit(args);
  ASSERT_EQ(built.code, 0) << built.err;
  EXPECT_EQ(built.err, "");

  const Json pages = Dibkit({"pages", icon, "--json"}).json();
  EXPECT_EQ(Shapes(pages),
            (std::vector<PageShape>{{16, 32, false}, {32, 32, false}, {48, 32, false},
                                    {256, 32, true}}));
  const auto expectPages = [&](const std::vector<int>& sides) {
    const Json listed = Dibkit({"pages", icon, "--json"}).json();
    ASSERT_EQ(listed.size(), sides.size());
    for (size_t i = 0; i < sides.size(); ++i) {
      SCOPED_TRACE("page " + std::to_string(i + 1));
      EXPECT_EQ(listed[i]["width"], sides[i]);
      const std::string png = dir.Path("page.png");
      ASSERT_EQ(Dibkit({"convert", icon, png, "--page", std::to_string(i + 1)}).code, 0);
      ExpectSamePicture(png, IconSource(sides[i]));
    }
  };
  expectPages({16, 32, 48, 256});

  ASSERT_EQ(Dibkit({"delete-page", icon, "2"}).code, 0);
  expectPages({16, 48, 256});
  ASSERT_EQ(Dibkit({"convert", IconSource(32), icon, "--replace", "--to-page", "1"}).code, 0);
  expectPages({32, 48, 256});
  EXPECT_EQ(Temporaries(dir), std::vector<std::string>{});
}

// Pillow reads the icon that `dibkit icon` builds as the same four pictures.
TEST_F(CliTest, IndependentReaderSeesTheSameFourImages) {
  const std::string python = Pillow();
  if (python.empty()) GTEST_SKIP() << "python3 with Pillow (python3-pil) is not installed";
  Folder dir;
  const std::string icon = dir.Path("app.ico");
  std::vector<std::string> args = {"icon", icon};
  for (int side : kIconSides) args.push_back(IconSource(side));
  ASSERT_EQ(Dibkit(args).code, 0);
  const std::string script =
      "import sys\n"
      "from PIL import Image\n"
      "def visible(im):\n"
      "    return [p if p[3] else (0, 0, 0, 0) for p in im.convert('RGBA').getdata()]\n"
      "ico = Image.open(sys.argv[1])\n"
      "print(' '.join(str(w) for w, h in sorted(ico.info['sizes'])))\n"
      "for side in (16, 32, 48, 256):\n"
      "    page = ico.ico.getimage((side, side))\n"
      "    source = Image.open('%s/samples/icon%d.png' % (sys.argv[2], side))\n"
      "    print(side, page.size == source.size and visible(page) == visible(source))\n";
  const std::string out = dir.Path("pillow.txt");
  const std::string cmd = python + " -c " + Quote(script) + " " + Quote(icon) + " " +
                          Quote(DIBKIT_SOURCE_DIR) + " >" + Quote(out) + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << Text(dt::ReadFile(out));
  EXPECT_EQ(Text(dt::ReadFile(out)), "16 32 48 256\n16 True\n32 True\n48 True\n256 True\n");
}

// What each image becomes: 32-bit bitmap images below 256 (alpha and mask),
// a 256 side PNG-compressed, --png and --bpp choose; a cursor's hot spot is
// given for its largest image and scaled for the others; --extract writes
// every page.
TEST_F(CliTest, IconChoosesEachImagesKindAndExtracts) {
  Folder dir;
  // 2 x 2: opaque red, clear, half-clear green, opaque blue.
  const std::vector<uint8_t> soft = {255, 0, 0, 255, 0, 0, 0, 0, 0, 255, 0, 128, 0, 0, 255, 255};
  Bytes softPng;
  ASSERT_TRUE(dibkit::EncodePngRgba(soft.data(), 2, 2, &softPng));
  const std::string softIn = dir.Write("soft.png", softPng);
  const std::string rgb = dir.Write("rgb.bmp", Bmp24());
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after OUT
    const char* out;
    std::vector<PageShape> pages;
  };
  const std::string s16 = IconSource(16);
  const std::string s256 = IconSource(256);
  const Case kCases[] = {
      {"below_256_is_a_32_bit_bitmap", {softIn, s16, rgb}, "a.ico",
       {{2, 32, false}, {16, 32, false}, {3, 32, false}}},
      {"png_for_all", {s16, rgb, "--png"}, "b.ico", {{16, 32, true}, {3, 32, true}}},
      // The 256-pixel source's transparency stays in its 8-bit PNG image (a
      // transparent palette entry), which readers take as 32 bits.
      {"bpp_8", {s16, s256, "--bpp", "8"}, "c.ico", {{16, 8, false}, {256, 32, true}}},
      {"bpp_32_is_a_bitmap", {s16, "--bpp", "32"}, "d.ico", {{16, 32, false}}},
      {"cursor", {s16, softIn, "--hotspot", "7,13"}, "e.cur", {{16, 32, false}, {2, 32, false}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.Path(c.out);
    std::vector<std::string> args = {"icon", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Dibkit(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const Json pages = Dibkit({"pages", out, "--json"}).json();
    EXPECT_EQ(Shapes(pages), c.pages);
  }
  {  // Partial alpha kept exactly in the 32-bit bitmap image, of an icon
     // and of a cursor.
    const std::string png = dir.Path("soft-back.png");
    ASSERT_EQ(Dibkit({"convert", dir.Path("a.ico"), png}).code, 0);
    EXPECT_EQ(Visible(DecodePng(png)),
              (std::vector<uint32_t>{0xFF0000FF, 0, 0x00FF0080, 0x0000FFFF}));
    ASSERT_EQ(Dibkit({"convert", dir.Path("e.cur"), png, "--page", "2"}).code, 0);
    EXPECT_EQ(Visible(DecodePng(png)),
              (std::vector<uint32_t>{0xFF0000FF, 0, 0x00FF0080, 0x0000FFFF}));
  }
  {  // The hot spot in both entries (planes and bit count fields): as given
     // for the 16-pixel image, scaled for the 2-pixel one.
    const Bytes cur = dt::ReadFile(dir.Path("e.cur"));
    ASSERT_GE(cur.size(), 38u);
    EXPECT_EQ(cur[2], 2);  // a cursor directory
    const int want[2][2] = {{7, 13}, {0, 1}};
    for (size_t e = 0; e < 2; ++e) {
      const size_t at = 6 + 16 * e;
      EXPECT_EQ(cur[at + 4] | (cur[at + 5] << 8), want[e][0]);
      EXPECT_EQ(cur[at + 6] | (cur[at + 7] << 8), want[e][1]);
    }
  }
  {  // --extract: every page as DIR/<name>.<page>.png, the folder made.
    const Result r = Dibkit({"icon", "--extract", dir.Path("a.ico"), dir.Path("pages")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, dir.Path("pages/a.1.png") + "\n" + dir.Path("pages/a.2.png") + "\n" +
                         dir.Path("pages/a.3.png") + "\n");
    ExpectSamePicture(dir.Path("pages/a.2.png"), s16);
    EXPECT_EQ(Visible(DecodePng(dir.Path("pages/a.1.png"))),
              (std::vector<uint32_t>{0xFF0000FF, 0, 0x00FF0080, 0x0000FFFF}));
  }
  // Failures: one line, no OUT, an existing OUT as it was.
  struct Failure {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const std::string garbage = dir.Write("garbage.bmp", Bytes{'h', 'e', 'l', 'l', 'o'});
  const Failure kFailures[] = {
      {"not_a_picture", {s16, garbage}, "dibkit: " + garbage + ": not a bitmap, icon or cursor file (ERR_FORMAT, -9)\n"},
      {"cursor_256", {s16, s256, "--hotspot", "1,1"},
       "dibkit: " + s256 + ": a picture of 256 x 256 is larger than a cursor image (255 x 255); give --sizes to scale it down (ERR_SIZE, -11)\n"},
      {"depth_16", {s16, "--bpp", "16"}, ""},
  };
  for (const Failure& f : kFailures) {
    SCOPED_TRACE(f.name);
    for (bool existing : {false, true}) {
      const std::string name = std::string(existing ? "old-" : "") + f.name + ".cur";
      const std::string out = dir.Path(name);
      if (existing) dir.Write(name, Bytes{'k', 'e', 'e', 'p'});
      std::vector<std::string> args = {"icon", out};
      args.insert(args.end(), f.args.begin(), f.args.end());
      const Result r = Dibkit(args);
      EXPECT_EQ(r.code, 1);
      if (!f.err.empty()) {
        EXPECT_EQ(r.err, f.err);
      } else {
        // A refused image: the status line, then what a cursor allows.
        EXPECT_NE(r.err.find("\ndibkit: cur allows 1, 4, 8, 24 or 32 bits per pixel"), std::string::npos)
            << r.err;
      }
      if (existing) {
        EXPECT_EQ(dt::ReadFile(out), (Bytes{'k', 'e', 'e', 'p'}));
      } else {
        EXPECT_FALSE(Exists(out));
      }
    }
  }
  EXPECT_EQ(Temporaries(dir), std::vector<std::string>{});
  // Usage errors exit 2 and write nothing.
  const std::vector<std::vector<std::string>> kUsage = {
      {"icon", dir.Path("u.ico")},
      {"icon", dir.Path("u.ico"), s16, "--hotspot", "1,1"},   // a hot spot is for cursors
      {"icon", dir.Path("u.cur"), s16, "--png"},              // cursors hold bitmaps only
      {"icon", dir.Path("u.cur"), s16, "--hotspot", "65536,0"},
      {"icon", dir.Path("u.cur"), s16, "--hotspot", "1"},
      {"icon", "--extract", dir.Path("a.ico")},
      {"icon", "--extract", dir.Path("a.ico"), dir.Path("x"), dir.Path("y")},
      {"icon", "--extract", dir.Path("a.ico"), dir.Path("x"), "--png"},
  };
  for (const auto& args : kUsage) {
    const Result r = Dibkit(args);
    EXPECT_EQ(r.code, 2) << args.back();
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(Exists(dir.Path("u.ico")));
  EXPECT_FALSE(Exists(dir.Path("u.cur")));
}

// A batch over every bundled sample plus two broken files with --jobs 4:
// every output as a single conversion writes it, the two failures reported
// on one line each and counted, exit 1, no progress line without a
// terminal; a rerun without --force keeps every output and says so.
TEST_F(CliTest, BatchConvertsAFolderInParallelAndKeepsWhatExists) {
  Folder dir;
  const std::string in = dir.Path("in");
  ASSERT_EQ(::mkdir(in.c_str(), 0755), 0);
  std::vector<std::string> names;
  std::vector<std::string> stems;
  for (const char* name : {"array.bmp", "icon.ico", "icon_png.ico", "os2_core.bmp", "os2_v2.bmp",
                           "pal1.bmp", "pal4_rle4.bmp", "pal8.rle", "pal8_topdown.bmp",
                           "pointer.cur", "rgb16_565.bmp", "rgb24.bmp", "rgb32.bmp",
                           "icon16.png", "icon256.png"}) {
    dir.Write(std::string("in/") + name, dt::ReadFile(Sample(name)));
    const std::string n = name;
    names.push_back(n);
    stems.push_back(n.substr(0, n.rfind('.')));
  }
  dir.Write("in/broken.bmp", Bytes{'h', 'e', 'l', 'l', 'o'});
  dir.Write("in/cut.ico", Bytes{0, 0, 1, 0, 1, 0});
  const std::string out = dir.Path("out");
  const std::vector<std::string> args = {"convert", in, "--out-dir", out, "--to", "png", "--jobs", "4"};

  const Result r = Dibkit(args);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << "a progress line without a terminal";
  const std::string summary = std::to_string(stems.size()) + " converted, 2 failed\n";
  // The two failures, in the order they ended, then the summary.
  std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines.back(), summary.substr(0, summary.size() - 1));
  lines.pop_back();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "dibkit: " + in + "/broken.bmp: not a bitmap, icon or cursor file (ERR_FORMAT, -9)",
                       "dibkit: " + in + "/cut.ico: " + dibkit::StatusText(ERR_READ) +
                           " (ERR_READ, " + std::to_string(ERR_READ) + ")"}));
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string single = dir.Path(stems[i] + ".single.png");
    ASSERT_EQ(Dibkit({"convert", in + "/" + names[i], single}).code, 0);
    EXPECT_EQ(dt::ReadFile(out + "/" + stems[i] + ".png"), dt::ReadFile(single));
  }
  EXPECT_FALSE(Exists(out + "/broken.png"));

  // Again without --force: every output kept as it was, each named.
  struct stat before;
  ASSERT_EQ(::stat((out + "/rgb24.png").c_str(), &before), 0);
  const Result again = Dibkit(args);
  EXPECT_EQ(again.code, 1);
  for (const std::string& stem : stems) {
    EXPECT_NE(again.err.find("dibkit: " + out + "/" + stem +
                             ".png: kept: the file exists (--force replaces it)\n"),
              std::string::npos)
        << stem;
  }
  EXPECT_NE(again.err.find(std::to_string(stems.size()) + " kept"), std::string::npos);
  EXPECT_EQ(again.err.substr(again.err.size() - std::string("0 converted, 2 failed\n").size()),
            "0 converted, 2 failed\n");
  struct stat after;
  ASSERT_EQ(::stat((out + "/rgb24.png").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  // --force with --json: one object per output, one a line.
  std::vector<std::string> forced = args;
  forced.push_back("--force");
  forced.push_back("--json");
  const Result f = Dibkit(forced);
  EXPECT_EQ(f.code, 1);
  size_t objects = 0;
  size_t failures = 0;
  for (size_t at = 0; at < f.out.size();) {
    const size_t end = f.out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const Json j = Json::parse(f.out.substr(at, end - at));
    at = end + 1;
    ++objects;
    if (j["status"] == SUCCESS) {
      EXPECT_EQ(Keys(j), (std::vector<std::string>{"status", "status_name", "stage", "format",
                                                   "flags", "bits_per_pixel", "file_size",
                                                   "input", "output", "workers"}));
      EXPECT_EQ(j["workers"], 4);
      EXPECT_EQ(j["file_size"], dt::ReadFile(j["output"].get<std::string>()).size());
    } else {
      ++failures;
      EXPECT_EQ(j["stage"], "info");
      EXPECT_TRUE(j.contains("input"));
      EXPECT_TRUE(j.contains("output"));
    }
  }
  EXPECT_EQ(objects, stems.size() + 2);
  EXPECT_EQ(failures, 2u);
  EXPECT_EQ(f.err.substr(f.err.size() - summary.size()), summary);
  EXPECT_EQ(Temporaries(dir), std::vector<std::string>{});
}

// On a terminal the batch shows its progress: done/total, failures, rate.
TEST_F(CliTest, BatchShowsProgressOnATerminal) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  Folder dir;
  const std::string out = dir.Path("out");
  const std::string log = dir.Path("tty.txt");
  const std::string cmd = "script -qec " +
                          Quote(Quote(kBinary) + " convert " + Quote(Sample("rgb24.bmp")) + " " +
                                Quote(Sample("pal1.bmp")) + " --out-dir " + Quote(out) +
                                " --to bmp") +
                          " /dev/null >" + Quote(log) + " 2>&1 </dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  const std::string seen = Text(dt::ReadFile(log));
  EXPECT_NE(seen.find("/2 files, 0 failed, "), std::string::npos) << seen;
  EXPECT_NE(seen.find(" files/s"), std::string::npos) << seen;
  EXPECT_NE(seen.find("2 converted, 0 failed"), std::string::npos) << seen;
}

// Output names: DIR/<name>.<extension of --to>; with --all-pages every page
// of an icon or cursor as <name>.<page>.<extension>.
TEST_F(CliTest, BatchNamesItsOutputs) {
  Folder dir;
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::vector<std::string> outputs;
  };
  const Case kCases[] = {
      {"png", {"--to", "png"}, {"icon.png", "pointer.png", "rgb24.png"}},
      {"all_pages", {"--to", "png", "--all-pages"},
       {"icon.1.png", "icon.2.png", "pointer.1.png", "rgb24.png"}},
      // Run-length bitmaps are .bmp files, as other programs know them.
      {"bmp_rle", {"--to", "bmp-rle", "--bpp", "8"}, {"icon.bmp", "pointer.bmp", "rgb24.bmp"}},
      {"ico_all_pages", {"--to", "ico", "--all-pages"},
       {"icon.1.ico", "icon.2.ico", "pointer.1.ico", "rgb24.ico"}},
      {"os2", {"--to", "os2-2"}, {"icon.bmp", "pointer.bmp", "rgb24.bmp"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.Path(c.name);
    std::vector<std::string> args = {"convert", Sample("icon.ico"), Sample("pointer.cur"),
                                     Sample("rgb24.bmp"), "--out-dir", out};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Result r = Dibkit(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, std::to_string(c.outputs.size()) + " converted, 0 failed\n");
    EXPECT_EQ(dir.Names(c.name), c.outputs);
  }
  {  // Page 2 of the icon is its second image.
    const std::string single = dir.Path("icon2.png");
    ASSERT_EQ(Dibkit({"convert", Sample("icon.ico"), single, "--page", "2"}).code, 0);
    EXPECT_EQ(dt::ReadFile(dir.Path("all_pages/icon.2.png")), dt::ReadFile(single));
  }
  {  // A refused depth in a batch: one line, the allowed depths inside it.
    const Result r = Dibkit({"convert", Sample("rgb24.bmp"), "--out-dir", dir.Path("r"), "--to",
                             "ico", "--bpp", "16"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "dibkit: " + dir.Path("r/rgb24.ico") +
                         ": ico allows 1, 4, 8, 24 or 32 bits per pixel and at most 255 x 255 "
                         "pixels: the bits per pixel are not supported (ERR_BPP, -27)\n"
                         "0 converted, 1 failed\n");
  }
  const std::vector<std::vector<std::string>> kUsage = {
      {"convert", Sample("rgb24.bmp"), "--out-dir", dir.Path("u")},  // no --to
      {"convert", Sample("rgb24.bmp"), dir.Path("u.png"), "--to", "png"},  // no --out-dir
      {"convert", Sample("rgb24.bmp"), dir.Path("u.png"), "--force"},
      {"convert", Sample("rgb24.bmp"), dir.Path("u.png"), "--jobs", "2"},
      {"convert", Sample("rgb24.bmp"), "--out-dir", dir.Path("u"), "--to", "raw"},
      {"convert", Sample("rgb24.bmp"), "--out-dir", dir.Path("u"), "--to", "png", "--jobs", "0"},
      {"convert", Sample("rgb24.bmp"), "--out-dir", dir.Path("u"), "--to", "png", "--insert"},
      {"convert", Sample("rgb24.bmp"), "--out-dir", dir.Path("u"), "--to", "png", "--format", "bmp"},
      {"convert", Sample("rgb24.bmp"), Sample("pal1.bmp"), dir.Path("u.png")},  // three without --out-dir
  };
  for (const auto& args : kUsage) {
    const Result r = Dibkit(args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(Exists(dir.Path("u")));
  EXPECT_FALSE(Exists(dir.Path("u.png")));
}

// ---------------------------------------------------------------------------
// The read side's loose ends.

// ERR_FORMAT of a real bitmap that dibkit only does not read says what is
// wrong with it, in every command that meets it; a file that is no bitmap
// keeps the status's own words. The ending scripts read stays.
TEST_F(CliTest, FormatRefusalsSayWhatIsWrong) {
  Folder dir;
  dt::ByteBuilder pal2;
  pal2.FileHeader(14 + 40 + 16).Info40(4, 2, 2).Palette4(4).Fill(8).Finish();
  dt::ByteBuilder masks32;
  masks32.FileHeader(14 + 40 + 12).Info40(2, 2, 32, 3).U32(0xFF).U32(0xFF00).U32(0xFF0000).Fill(16).Finish();
  dt::ByteBuilder bitfields24;
  bitfields24.FileHeader(14 + 40 + 12).Info40(2, 2, 24, 3).U32(0xFF0000).U32(0xFF00).U32(0xFF).Fill(16).Finish();
  dt::ByteBuilder jpeg24;
  jpeg24.FileHeader(14 + 40).Info40(2, 2, 24, 4).Raw({0xFF, 0xD8, 0xFF, 0xE0}).Finish();
  dt::ByteBuilder alpha32;
  alpha32.FileHeader(14 + 40 + 16).Info40(2, 2, 32, 6).U32(0xFF0000).U32(0xFF00).U32(0xFF).U32(0xFF000000u).Fill(16).Finish();
  dt::ByteBuilder wide;
  wide.FileHeader(54).Info40(0x7FFFFFF0, 1, 24).Fill(16).Finish();
  dt::ByteBuilder noImages;
  noImages.U16(0).U16(2).U16(0);
  dt::ByteBuilder iconImage;  // one 32-bit icon image with compression 5 (a PNG stream flagged in its header)
  iconImage.U16(0).U16(1).U16(1).U8(2).U8(2).U8(0).U8(0).U16(1).U16(32).U32(40 + 16 + 8).U32(22);
  iconImage.Info40(2, 4, 32, 5).Fill(16 + 8);
  struct Case {
    const char* name;
    Bytes file;
    std::string words;
    bool queryRefuses;  // else only the load refuses (info and pages succeed)
  } const kCases[] = {
      {"two_bits", pal2.Build(), "a bitmap of 2 bits per pixel, which dibkit does not read", true},
      {"masks_32", masks32.Build(),
       "a bitmap of 32 bits per pixel whose bit-field masks (red 0x000000FF, green 0x0000FF00, blue "
       "0x00FF0000) are not the 8-8-8 layout dibkit reads",
       false},
      {"bitfields_24", bitfields24.Build(),
       "a bitmap of 24 bits per pixel with bit-field masks, which dibkit does not read", false},
      {"jpeg_24", jpeg24.Build(),
       "a bitmap of 24 bits per pixel with compression 4 (JPEG), which dibkit does not read", false},
      {"alpha_bitfields_32", alpha32.Build(),
       "a bitmap of 32 bits per pixel with compression 6 (alpha bit-fields), which dibkit does not read",
       false},
      {"rows_overflow", wide.Build(),
       "a bitmap 2147483632 pixels wide at 24 bits per pixel, whose rows are too long to read", true},
      {"cursor_without_images", noImages.Build(), "a cursor file without images", true},
      {"icon_image_compression_5", iconImage.Build(),
       "an icon image of 32 bits per pixel with compression 5 (PNG), which dibkit does not read", false},
      {"no_bitmap", Bytes{'h', 'e', 'l', 'l', 'o'}, dibkit::StatusText(ERR_FORMAT), true},
  };
  const std::string ending = " (ERR_FORMAT, -9)\n";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir.Write(std::string(c.name) + ".bmp", c.file);
    const Result load = Dibkit({"load", in});
    EXPECT_EQ(load.code, 1);
    EXPECT_EQ(load.err, "dibkit: " + in + ": " + c.words + ending);
    const Result convert = Dibkit({"convert", in, dir.Path("out.png")});
    EXPECT_EQ(convert.err, "dibkit: " + in + ": " + c.words + ending);
    const Result info = Dibkit({"info", in});
    const Result pages = Dibkit({"pages", in});
    if (c.queryRefuses) {
      EXPECT_EQ(info.err, "dibkit: " + in + ": " + c.words + ending);
      EXPECT_EQ(pages.err, "dibkit: " + in + ": page 1: " + c.words + ending);
      EXPECT_EQ(pages.out, "page 1: refused: " + c.words + " (ERR_FORMAT, -9)\n");
    } else {
      EXPECT_EQ(info.code, 0) << info.err;
      EXPECT_EQ(pages.code, 0) << pages.err;
    }
  }
  // Headerless data is no bitmap file: a geometry whose rows overflow says so.
  const std::string raw = dir.Write("raw.bin", Bytes(16, 0));
  const Result r = Dibkit({"raw", raw, "--width", "2147483647", "--height", "1", "--bpp", "8"});
  EXPECT_EQ(r.err, "dibkit: " + raw + ": rows of 2147483647 pixels at 8 bits per pixel are too long to read" + ending);
}

// A picture of no pixels still gives the files a script asked for, empty.
TEST_F(CliTest, LoadOfNoPixelsWritesEmptyOutputs) {
  Folder dir;
  dt::ByteBuilder noColumns;
  noColumns.FileHeader(54).Info40(0, 3, 24).Finish();
  dt::ByteBuilder noRows;
  noRows.FileHeader(54).Info40(4, 0, 24).Finish();
  dt::ByteBuilder icon;  // a 32-bit icon image 0 pixels wide, 2 high: a region of no pixels
  icon.U16(0).U16(1).U16(1).U8(0).U8(2).U8(0).U8(0).U16(1).U16(32).U32(40).U32(22).Info40(0, 4, 32);
  struct Case {
    const char* name;
    Bytes file;
    bool region;
  } const kCases[] = {
      {"no_columns", noColumns.Build(), false},
      {"no_rows", noRows.Build(), false},
      {"icon_no_columns", icon.Build(), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir.Write(std::string(c.name) + ".bmp", c.file);
    const std::string pixels = dir.Path(std::string(c.name) + ".pixels");
    const std::string region = dir.Path(std::string(c.name) + ".region");
    const Result r = Dibkit({"load", in, "--json", "--pixels", pixels, "--region", region});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.json()["bitmap"]["has_region"], c.region);
    ASSERT_TRUE(Exists(pixels));
    EXPECT_TRUE(dt::ReadFile(pixels).empty());
    EXPECT_EQ(Exists(region), c.region);
    if (c.region) { EXPECT_TRUE(dt::ReadFile(region).empty()); }
  }
}

// A palette entry is one compact array on its own line; everything else is
// as a two-space indent writes it, and the JSON is the same value.
TEST_F(CliTest, JsonPaletteEntriesTakeOneLineEach) {
  Folder dir;
  dt::ByteBuilder b;
  b.FileHeader(14 + 40 + 1024).Info40(2, 2, 8).Palette4(256).Fill(8, 7).Finish();
  const std::string in = dir.Write("pal256.bmp", b.Build());
  const Result r = Dibkit({"load", in, "--json", "--rows"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json j = r.json();
  ASSERT_EQ(j["bitmap"]["palette"].size(), 256u);
  EXPECT_EQ(j["bitmap"]["palette"][255], Json::parse("[255,255,255,0]"));
  // The indented form with every 4-number array drawn together (only
  // palette entries have four numbers).
  const std::regex entry(R"(\[\n +(\d+),\n +(\d+),\n +(\d+),\n +(\d+)\n +\])");
  const std::string want = std::regex_replace(j.dump(2), entry, "[$1,$2,$3,$4]") + "\n";
  EXPECT_EQ(r.out, want);
  std::istringstream lines(r.out);
  size_t count = 0;
  for (std::string line; std::getline(lines, line);) ++count;
  EXPECT_LT(count, 256u + 60u);
}

}  // namespace
