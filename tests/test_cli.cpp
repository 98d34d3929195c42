// The dibkit command as scripts use it: the built binary run on the bundled
// samples and on files the tests write, checked for its JSON, its one-line
// errors, its exit codes (0, 1 for a status, 2 for usage) and the files it
// writes. The command runs in a child process, so its own host ledger is out
// of reach; every case still checks that this process, which decodes the
// PNG files the command wrote, left nothing behind.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Support.h"
#include "dibkit/png.h"

namespace {

using Json = nlohmann::ordered_json;
using dt::Bytes;

const std::string kBinary = DIBKIT_BINARY_DIR "/bin/dibkit";

std::string Sample(const std::string& name) { return DIBKIT_SOURCE_DIR "/samples/" + name; }

std::string Expected(const std::string& name) {
  return DIBKIT_SOURCE_DIR "/tests/expected/" + name;
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

struct Result {
  int code = -1;
  std::string out;
  std::string err;
  Json json() const { return Json::parse(out); }
};

Result Dibkit(const std::vector<std::string>& args) {
  dt::TempFile outFile;
  const std::string errPath = outFile.Path() + ".err";
  std::string cmd = Quote(kBinary);
  // Appended piece by piece: GCC 12 at -O2 warns falsely (-Wrestrict) about
  // `" " + std::string` here.
  for (const std::string& a : args) {
    cmd += ' ';
    cmd += Quote(a);
  }
  cmd += " >" + Quote(outFile.Path()) + " 2>" + Quote(errPath);
  const int rc = std::system(cmd.c_str());
  Result r;
  r.code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  const Bytes out = dt::ReadFile(outFile.Path());
  const Bytes err = dt::ReadFile(errPath);
  r.out.assign(out.begin(), out.end());
  r.err.assign(err.begin(), err.end());
  return r;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Keys of a JSON object in their order.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// A folder of the test's own files, removed with the object.
class Folder {
 public:
  Folder() : anchor_(Bytes{}, "anchor") {}
  std::string Path(const std::string& name) const {
    const std::string& a = anchor_.Path();
    return a.substr(0, a.rfind('/') + 1) + name;
  }
  std::string Write(const std::string& name, const Bytes& bytes) const {
    const std::string p = Path(name);
    FILE* f = std::fopen(p.c_str(), "wb");
    if (f != nullptr) {
      if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    return p;
  }

 private:
  dt::TempFile anchor_;
};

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

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Exists(kBinary)) << kBinary << " is missing: build the dibkit target";
  }
  void TearDown() override { EXPECT_TRUE(dt::LedgerBalanced()); }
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
    const Json have = r.json();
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
  };
  const Case kCases[] = {
      {"missing_file", {"info", missing}, missing, ERR_OPEN},
      {"folder", {"info", dir.Path("")}, dir.Path(""), ERR_OPEN},
      {"convert_folder", {"convert", dir.Path(""), dir.Path("f.png")}, dir.Path(""), ERR_OPEN},
      {"raw_of_a_kind_with_headers",
       {"raw", bmp24, "--width", "1", "--height", "1", "--bpp", "8", "--format", "bmp"}, bmp24,
       ERR_UNSUPPORTED},
      {"not_a_bitmap", {"info", garbage}, garbage, ERR_FORMAT},
      {"icon_entry_missing", {"info", cutIcon}, cutIcon, ERR_READ},
      {"os2_header_14", {"info", shortOs2}, shortOs2, FAILURE},
      {"load_missing", {"load", missing}, missing, ERR_OPEN},
      {"load_over_pixel_limit", {"load", bmp24, "--max-pixels", "5"}, bmp24, ERR_MEMORY},
      {"max_pixels_before_command", {"--max-pixels", "5", "load", bmp24}, bmp24, ERR_MEMORY},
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
      const std::string want = "dibkit: " + c.file + ": " + dibkit::StatusText(c.status) + " (" +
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
       {"status", "status_name", "stage", "options_page_number"}},
      {"info_icon_entry_missing", {"info", cutIcon},
       {"status", "status_name", "stage", "page_number", "total_pages", "options_page_number"}},
      {"info_os2_header_14", {"info", shortOs2},
       {"status", "status_name", "stage", "format", "format_name", "width", "height",
        "options_page_number"}},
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
      {"convert", bmp, dir.Path("x.bmp"), "--bpp", "-1", "--to-page", "-7", "--format", "-300"},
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
      "; the commands are info, load, convert, raw, pages and delete-page";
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

TEST_F(CliTest, HelpSaysWhatIsNotBuilt) {
  const Result r = Dibkit({"--help"});
  EXPECT_EQ(r.code, 0);
  for (const char* part : {"info", "load", "convert", "raw", "pages", "delete-page", "--max-pixels",
                           "Not built yet", "ERR_UNSUPPORTED"}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part;
  }
  const Result sub = Dibkit({"convert", "--help"});
  EXPECT_EQ(sub.code, 0);
  // The pixel limit belongs to the whole command; each command's help names it.
  for (const char* part : {"--format", "--bpp", "--insert", "--replace", "--to-page",
                           "--save-insert", "--max-pixels"}) {
    EXPECT_NE(sub.out.find(part), std::string::npos) << part;
  }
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
  };
  const Case kCases[] = {
      {"rgb24_bottom_up", dir.Write("rgb.bmp", Bmp24()), 3, 2,
       {0xFF0000FF, 0x00FF00FF, 0x0000FFFF, 0xFFFFFFFF, 0x000000FF, 0x808080FF}},
      {"pal8_top_down", dir.Write("pal.bmp", Bmp8TopDown()), 3, 2,
       {0x302010FF, 0x0000FFFF, 0x00FF00FF, 0xFF0000FF, 0xFF0000FF, 0x302010FF}},
      {"sample_rgb16_565", Sample("rgb16_565.bmp"), 4, 2,
       {0xFF0000FF, 0x00FF00FF, 0x0000FFFF, 0xFFFFFFFF, 0x000000FF, 0xFFFF00FF, 0x00FFFFFF,
        0xFF00FFFF}},
      {"sample_rle4_with_delta", Sample("pal4_rle4.bmp"), 8, 4,
       {0x008080FF, 0x008080FF, 0x008080FF, 0x008080FF, 0x008080FF, 0x008080FF, 0x008080FF,
        0x008080FF,  // top row: index 12
        0x000000FF, 0x000000FF, 0x000000FF, 0x000000FF, 0x000080FF, 0x808000FF, 0x000080FF,
        0x808000FF,  // delta: columns 0-3 left at index 0, then A B A B
        0x0000FFFF, 0xFFFF00FF, 0x00FFFFFF, 0xFF00FFFF, 0x800000FF, 0x008000FF, 0x008000FF,
        0x008000FF,  // absolute 4 5 6 7 8, then 9 9 9
        0xFF0000FF, 0x00FF00FF, 0xFF0000FF, 0x00FF00FF, 0xFF0000FF, 0x00FF00FF, 0xFF0000FF,
        0x00FF00FF}},  // bottom row: 2 3 2 3 ...
      {"sample_bitmap_array", Sample("array.bmp"), 8, 2,
       {0x00FFFFFF, 0x00FFFFFF, 0x00FFFFFF, 0x00FFFFFF, 0x00FFFFFF, 0x00FFFFFF, 0x00FFFFFF,
        0x00FFFFFF, 0xFF0000FF, 0x00FFFFFF, 0xFF0000FF, 0x00FFFFFF, 0x00FFFFFF, 0xFF0000FF,
        0x00FFFFFF, 0xFF0000FF}},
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
    EXPECT_EQ(j["bits_per_pixel"], 32);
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

// Saving through the filter is not built: every other output format gives
// the filter's ERR_UNSUPPORTED and leaves OUT as it was.
TEST_F(CliTest, NonPngConvertLeavesOutAlone) {
  Folder dir;
  const std::string in = dir.Write("rgb.bmp", Bmp24());
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    const char* out;
    int32_t format;
    int32_t bitsPerPixel;
    uint32_t flags;
  };
  const Case kCases[] = {
      {"bmp_by_extension", {}, "o.bmp", FMT_BMP, 24, 0},
      {"dib_by_extension", {}, "o.DIB", FMT_BMP, 24, 0},
      {"rle_with_bpp", {"--bpp", "8"}, "o.rle", FMT_BMP_RLE, 8, 0},
      {"format_beats_extension", {"--format", "os2-1"}, "o.png", FMT_OS2_1, 24, 0},
      {"numeric_format", {"--format", "321"}, "o.ico", FMT_ICO_PNG, 24, 0},
      {"icon_insert", {"--insert", "--replace", "--to-page", "2", "--save-insert"}, "o.ico",
       FMT_ICO, 24, SAVE_INSERT},
      {"cursor", {}, "o.cur", FMT_CUR, 24, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (bool existing : {false, true}) {
      const std::string out = dir.Path(std::string(existing ? "old-" : "") + c.out);
      const Bytes before = {'k', 'e', 'e', 'p'};
      if (existing) dir.Write("old-" + std::string(c.out), before);
      std::vector<std::string> args = {"convert", in, out, "--json"};
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      const Result r = Dibkit(args);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, "dibkit: " + out +
                           ": the format or request is not supported (ERR_UNSUPPORTED, -16)\n");
      const Json j = r.json();
      EXPECT_EQ(j["status"], ERR_UNSUPPORTED);
      EXPECT_EQ(j["stage"], "save");
      EXPECT_EQ(j["format"], c.format);
      EXPECT_EQ(j["bits_per_pixel"], c.bitsPerPixel);
      EXPECT_EQ(j["flags"], c.flags);
      EXPECT_FALSE(j.contains("file_size"));
      if (existing) {
        EXPECT_EQ(dt::ReadFile(out), before);
      } else {
        EXPECT_FALSE(Exists(out));
      }
    }
  }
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
      {"rgb32.bmp", "o.cur", 24},       // nothing above 32: the largest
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

  // A non-PNG output is not built: the load's report, then the save's status.
  const Result bmp = Dibkit({"raw", data, dir.Path("raw.bmp"), "--width", "2", "--height", "2",
                             "--bpp", "8", "--json"});
  EXPECT_EQ(bmp.code, 1);
  EXPECT_EQ(bmp.json()["stage"], "save");
  EXPECT_EQ(bmp.json()["status"], ERR_UNSUPPORTED);
  EXPECT_FALSE(Exists(dir.Path("raw.bmp")));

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
  EXPECT_EQ(dt::ReadFile(path).size(), icon.size() - 16);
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
