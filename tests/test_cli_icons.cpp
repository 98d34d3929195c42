// The icon parts of the dibkit command, run as scripts run it: `icon` with
// its default set, --sizes, --bpp lists and hot spots; `convert --append`
// and `--hotspot`; hot spots in `pages` and `info`; and `check` with its
// lines, JSON Lines and exit codes. Pillow is the independent reader: it
// lists the sizes, keeps the 32-bit images' alpha, and makes the reference
// downscale. Every icon or cursor these tests write passes `dibkit check`.
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "Command.h"
#include "Pillow.h"
#include "Support.h"
#include "dibkit/icons.h"
#include "dibkit/png.h"

namespace {

using Json = nlohmann::ordered_json;
using dt::Bytes;

using dt::Dibkit;
using dt::Folder;
using dt::Lines;
using dt::Pillow;
using dt::Quote;
using dt::Result;
using dt::RunShell;
using dt::Sample;
using dt::Text;
const std::string& kBinary = dt::kDibkit;

Result Python(const std::string& python, const std::string& script, const std::vector<std::string>& args,
              const Folder& dir) {
  const std::string path = dir.Write(".script.py", Bytes(script.begin(), script.end()));
  // Appended piece by piece: GCC 12 at -O2 warns falsely (-Wrestrict) about
  // `" " + std::string` here.
  std::string cmd = python;
  cmd += ' ';
  cmd += Quote(path);
  for (const std::string& a : args) {
    cmd += ' ';
    cmd += Quote(a);
  }
  return RunShell(cmd);
}

// A picture as a PNG file: w x h, the colour and alpha of each pixel from
// `pixel`.
template <typename F>
std::string WritePicture(const Folder& dir, const std::string& name, int32_t w, int32_t h, F pixel) {
  std::vector<uint8_t> rgba;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const std::array<uint8_t, 4> p = pixel(x, y);
      rgba.insert(rgba.end(), p.begin(), p.end());
    }
  }
  Bytes png;
  EXPECT_TRUE(dibkit::EncodePngRgba(rgba.data(), w, h, &png));
  return dir.Write(name, png);
}

struct Decoded {
  bool ok = false;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgba;
  uint8_t Alpha(int32_t x, int32_t y) const { return rgba[(static_cast<size_t>(y) * width + x) * 4 + 3]; }
};

// Page `page` of an icon as the command's own PNG output.
Decoded Page(const std::string& icon, int page, const Folder& dir) {
  const std::string png = dir.Path("page.png");
  Decoded d;
  const Result r = Dibkit({"convert", icon, png, "--page", std::to_string(page)});
  EXPECT_EQ(r.code, 0) << r.err;
  const Bytes data = dt::ReadFile(png);
  d.ok = dibkit::DecodePngRgba(data.data(), data.size(), &d.width, &d.height, &d.rgba);
  return d;
}

// Every file the command writes passes its own check.
void ExpectPassesCheck(const std::string& path) {
  const Result r = Dibkit({"check", path});
  EXPECT_EQ(r.code, 0) << path << ":\n" << r.out << r.err;
}

std::vector<int> Widths(const Json& pages) {
  std::vector<int> w;
  for (const Json& p : pages) w.push_back(p["width"].get<int>());
  return w;
}

constexpr const char* kLogoScript =
    "import sys\n"
    "from PIL import Image, ImageDraw, ImageFilter\n"
    "n = 1024\n"
    "r = Image.linear_gradient('L').resize((n, n))\n"
    "g = Image.radial_gradient('L').resize((n, n))\n"
    "b = Image.linear_gradient('L').rotate(90).resize((n, n))\n"
    "a = Image.new('L', (n, n), 0)\n"
    "d = ImageDraw.Draw(a)\n"
    "d.ellipse((112, 112, 912, 912), fill=255)\n"
    "d.rectangle((0, 480, 1023, 544), fill=200)\n"
    "a = a.filter(ImageFilter.GaussianBlur(10))\n"
    "Image.merge('RGBA', (r, g, b, a)).save(sys.argv[1])\n";

// Pillow reads the icon: its sizes, then for each page the mean and largest
// difference (premultiplied) from its own LANCZOS downscale on
// premultiplied alpha, and whether the page has partial alpha.
constexpr const char* kCompareScript =
    "import sys\n"
    "from PIL import Image\n"
    "logo = Image.open(sys.argv[2]).convert('RGBA')\n"
    "ico = Image.open(sys.argv[1])\n"
    "print(' '.join(str(w) for w, h in sorted(ico.info['sizes'])))\n"
    "for w, h in sorted(ico.info['sizes']):\n"
    "    page = ico.ico.getimage((w, h)).convert('RGBA')\n"
    "    ref = logo.convert('RGBa').resize((w, h), Image.LANCZOS).convert('RGBA')\n"
    "    total, worst, partial = 0, 0, False\n"
    "    for p, q in zip(page.getdata(), ref.getdata()):\n"
    "        for c in range(4):\n"
    "            u = p[3] if c == 3 else p[c] * p[3] // 255\n"
    "            v = q[3] if c == 3 else q[c] * q[3] // 255\n"
    "            total += abs(u - v)\n"
    "            worst = max(worst, abs(u - v))\n"
    "        partial = partial or 0 < p[3] < 255\n"
    "    print(w, '%.3f' % (total / (4.0 * w * h)), worst, partial)\n";

class CliIconsTest : public dt::LedgerTest {};

// `dibkit icon fav.ico logo1024.png`: the default seven sizes, 32-bit
// bitmap images below 256 and a PNG-compressed one at 256. Pillow lists the
// seven sizes, sees the bitmap pages' alpha (partial alpha at the soft
// edge), and each page is within a small error of Pillow's LANCZOS on
// premultiplied alpha: mean difference per premultiplied channel under 2
// levels of 255, no value off by more than 16.
TEST_F(CliIconsTest, OneLogoMakesTheDefaultSevenSizes) {
  const std::string python = Pillow();
  if (python.empty()) GTEST_SKIP() << "python3 with Pillow (python3-pil) is not installed";
  Folder dir;
  const std::string logo = dir.Path("logo1024.png");
  ASSERT_EQ(Python(python, kLogoScript, {logo}, dir).code, 0);
  const std::string icon = dir.Path("fav.ico");
  const Result built = Dibkit({"icon", icon, logo});
  ASSERT_EQ(built.code, 0) << built.err;
  const Json pages = Dibkit({"pages", icon, "--json"}).json();
  ASSERT_EQ(Widths(pages), (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
  for (const Json& p : pages) {
    EXPECT_EQ(p["bits_per_pixel"], 32);
    EXPECT_EQ(p["png"], p["width"] == 256) << p.dump();
  }
  ExpectPassesCheck(icon);

  const Result seen = Python(python, kCompareScript, {icon, logo}, dir);
  ASSERT_EQ(seen.code, 0) << seen.out << seen.err;
  const std::vector<std::string> lines = Lines(seen.out);
  ASSERT_EQ(lines.size(), 8u) << seen.out;
  EXPECT_EQ(lines[0], "16 24 32 48 64 128 256");
  for (size_t i = 1; i < lines.size(); ++i) {
    std::istringstream in(lines[i]);
    int side = 0;
    double mean = 0;
    int worst = 0;
    std::string partial;
    in >> side >> mean >> worst >> partial;
    SCOPED_TRACE(lines[i]);
    EXPECT_LT(mean, 2.0);
    EXPECT_LE(worst, 16);
    EXPECT_EQ(partial, "True");  // the alpha kept, not only the mask
  }
}

// Sizes asked for: favicon, a list, never up without --upscale, a
// non-square picture centred on a transparent square.
TEST_F(CliIconsTest, SizesFromPicturesCentredAndNeverUpscaledUnasked) {
  Folder dir;
  const auto opaque = [](int32_t x, int32_t y) {
    return std::array<uint8_t, 4>{static_cast<uint8_t>(x * 10), static_cast<uint8_t>(y * 10), 90, 255};
  };
  const std::string wide = WritePicture(dir, "wide.png", 20, 10, opaque);
  const std::string big = WritePicture(dir, "big.png", 64, 64, opaque);
  {
    const std::string icon = dir.Path("fav.ico");
    const Result r = Dibkit({"icon", icon, big, "--sizes", "favicon"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Widths(Dibkit({"pages", icon, "--json"}).json()), (std::vector<int>{16, 32, 48}));
    ExpectPassesCheck(icon);
  }
  {  // 20 x 10 at 16: the picture's 8 rows in the middle, clear above and below.
    const std::string icon = dir.Path("wide.ico");
    ASSERT_EQ(Dibkit({"icon", icon, wide, "--sizes", "16"}).code, 0);
    const Decoded page = Page(icon, 1, dir);
    ASSERT_TRUE(page.ok);
    ASSERT_EQ(page.width, 16);
    ASSERT_EQ(page.height, 16);
    for (int32_t y = 0; y < 16; ++y) {
      for (int32_t x : {0, 7, 15}) {
        if (y < 4 || y >= 12) {
          EXPECT_EQ(page.Alpha(x, y), 0) << x << "," << y;
        } else if (y > 4 && y < 11) {
          EXPECT_EQ(page.Alpha(x, y), 255) << x << "," << y;
        }
      }
    }
    ExpectPassesCheck(icon);
  }
  {  // 64 is the largest picture: 128 needs --upscale.
    const std::string icon = dir.Path("up.ico");
    const Result refused = Dibkit({"icon", icon, big, wide, "--sizes", "16,128"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("128"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--upscale"), std::string::npos) << refused.err;
    EXPECT_FALSE(std::filesystem::exists(icon));
    const Result r = Dibkit({"icon", icon, big, wide, "--sizes", "16,128", "--upscale"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Widths(Dibkit({"pages", icon, "--json"}).json()), (std::vector<int>{16, 128}));
  }
  for (const char* bad : {"0", "257", "16,16", "sixteen", "16,"}) {
    EXPECT_EQ(Dibkit({"icon", dir.Path("bad.ico"), big, "--sizes", bad}).code, 2) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Path("bad.ico")));
}

// --bpp LIST: each size at each depth; a 256-pixel page at a palette depth
// keeps the source's transparency (a transparent palette entry, which the
// query, as other readers, reports as 32 bits).
TEST_F(CliIconsTest, DepthListsAndTransparencyOf256PixelPages) {
  Folder dir;
  // A disc on a clear ground.
  const std::string disc = WritePicture(dir, "disc.png", 256, 256, [](int32_t x, int32_t y) {
    const int32_t dx = x - 128, dy = y - 128;
    const bool in = dx * dx + dy * dy < 100 * 100;
    return std::array<uint8_t, 4>{200, 30, 30, static_cast<uint8_t>(in ? 255 : 0)};
  });
  const std::string icon = dir.Path("depths.ico");
  const Result r = Dibkit({"icon", icon, disc, "--sizes", "16,256", "--bpp", "32,8,4"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json pages = Dibkit({"pages", icon, "--json"}).json();
  ASSERT_EQ(pages.size(), 6u);
  const int want[][3] = {{16, 32, 0}, {16, 8, 0}, {16, 4, 0}, {256, 32, 1}, {256, 32, 1}, {256, 32, 1}};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(pages[i]["width"], want[i][0]) << i;
    EXPECT_EQ(pages[i]["bits_per_pixel"], want[i][1]) << i;
    EXPECT_EQ(pages[i]["png"], want[i][2] == 1) << i;
    const Decoded page = Page(icon, static_cast<int>(i) + 1, dir);
    ASSERT_TRUE(page.ok);
    EXPECT_EQ(page.Alpha(0, 0), 0) << "page " << i + 1 << " lost its transparency";
    EXPECT_EQ(page.Alpha(page.width / 2, page.height / 2), 255) << i;
  }
  // The PNG pages hold the depths asked: palette streams (colour type 3) of
  // 8 and 4 bits.
  {
    const Bytes file = dt::ReadFile(icon);
    dibkit::IconDirectory directory;
    ASSERT_STATUS(dibkit::ParseIconDirectory(file.data(), file.size(), &directory), SUCCESS);
    ASSERT_EQ(directory.entries.size(), 6u);
    const int stream[][2] = {{8, 6}, {8, 3}, {4, 3}};  // bit depth, colour type
    for (size_t i = 3; i < 6; ++i) {
      const size_t at = directory.entries[i].offset;
      ASSERT_LT(at + 26, file.size());
      EXPECT_EQ(file[at + 24], stream[i - 3][0]) << "page " << i + 1;
      EXPECT_EQ(file[at + 25], stream[i - 3][1]) << "page " << i + 1;
    }
  }
  std::vector<dibkit::Finding> findings;
  ASSERT_STATUS(dibkit::CheckFile(icon, &findings), SUCCESS);
  for (const dibkit::Finding& f : findings) {
    // PNG pages below 32 bits were asked for; Windows prefers RGBA.
    if (f.code != "png-not-rgba") {
      EXPECT_EQ(f.level, dibkit::CheckLevel::kInfo) << f.code << ": " << f.what;
    }
  }
  EXPECT_EQ(Dibkit({"icon", dir.Path("d.ico"), disc, "--bpp", "32,,8"}).code, 2);
}

// Hot spots: set by icon (given for the largest size, scaled for the
// others) and by convert, listed by pages and info, refused outside.
TEST_F(CliIconsTest, HotspotsSetListedScaledAndRefusedOutside) {
  Folder dir;
  const std::string arrow = WritePicture(dir, "arrow.png", 32, 32, [](int32_t x, int32_t y) {
    return std::array<uint8_t, 4>{0, 0, 0, static_cast<uint8_t>(x <= y ? 255 : 0)};
  });
  const std::string cur = dir.Path("arrow.cur");
  Result r = Dibkit({"icon", cur, arrow, "--sizes", "32,16", "--hotspot", "31,2"});
  ASSERT_EQ(r.code, 0) << r.err;
  Json pages = Dibkit({"pages", cur, "--json"}).json();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0]["hotspot"], Json::array({31, 2}));
  EXPECT_EQ(pages[1]["hotspot"], Json::array({15, 1}));
  EXPECT_EQ(Dibkit({"info", cur, "--page", "2", "--json"}).json()["hotspot"], Json::array({15, 1}));
  EXPECT_NE(Dibkit({"pages", cur}).out.find("hot spot 15,1"), std::string::npos);
  EXPECT_NE(Dibkit({"info", cur}).out.find("hot spot:     31,2"), std::string::npos);
  ExpectPassesCheck(cur);
  // An icon has no hot spots to list.
  EXPECT_FALSE(Dibkit({"pages", Sample("icon.ico"), "--json"}).json()[0].contains("hotspot"));

  // convert into a cursor, new and inserted.
  const std::string one = dir.Path("one.cur");
  r = Dibkit({"convert", arrow, one, "--hotspot", "3,4"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Dibkit({"pages", one, "--json"}).json()[0]["hotspot"], Json::array({3, 4}));
  EXPECT_EQ(Dibkit({"info", one, "--json"}).json()["hotspot"], Json::array({3, 4}));
  r = Dibkit({"convert", arrow, one, "--append", "--hotspot", "9,8"});
  ASSERT_EQ(r.code, 0) << r.err;
  pages = Dibkit({"pages", one, "--json"}).json();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0]["hotspot"], Json::array({3, 4}));
  EXPECT_EQ(pages[1]["hotspot"], Json::array({9, 8}));
  // In front of page 2: the new page 2 gets it, the others keep theirs.
  r = Dibkit({"convert", arrow, one, "--insert", "--to-page", "2", "--hotspot", "5,6"});
  ASSERT_EQ(r.code, 0) << r.err;
  pages = Dibkit({"pages", one, "--json"}).json();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0]["hotspot"], Json::array({3, 4}));
  EXPECT_EQ(pages[1]["hotspot"], Json::array({5, 6}));
  EXPECT_EQ(pages[2]["hotspot"], Json::array({9, 8}));
  ExpectPassesCheck(one);
  // A replaced page takes the new hot spot.
  r = Dibkit({"convert", arrow, one, "--replace", "--to-page", "3", "--hotspot", "7,7"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Dibkit({"pages", one, "--json"}).json()[2]["hotspot"], Json::array({7, 7}));
  // The edits are compact: no bytes of the replaced image are left.
  ExpectPassesCheck(one);

  // Outside the image, or not a cursor: refused, nothing written.
  const Bytes before = dt::ReadFile(one);
  struct Refusal {
    std::vector<std::string> args;
    int code;
  };
  const Refusal kRefusals[] = {
      {{"icon", dir.Path("x.cur"), arrow, "--sizes", "32,16", "--hotspot", "32,0"}, 2},
      {{"icon", dir.Path("x.cur"), arrow, "--hotspot", "0,40"}, 2},
      {{"convert", arrow, dir.Path("x.cur"), "--hotspot", "32,0"}, 2},
      {{"convert", arrow, one, "--append", "--hotspot", "0,32"}, 2},
      {{"convert", arrow, dir.Path("x.ico"), "--hotspot", "1,1"}, 2},
      {{"convert", arrow, dir.Path("x.cur"), "--hotspot", "1"}, 2},
  };
  for (const Refusal& f : kRefusals) {
    r = Dibkit(f.args);
    EXPECT_EQ(r.code, f.code) << f.args[2] << " " << f.args.back() << ": " << r.err;
    EXPECT_NE(r.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Path("x.cur")));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("x.ico")));
  EXPECT_EQ(dt::ReadFile(one), before);
}

// --append adds behind the last page, --insert alone in front of the first,
// and --help says so.
TEST_F(CliIconsTest, AppendAddsBehindTheLastPage) {
  Folder dir;
  const std::string icon = dir.Write("app.ico", dt::ReadFile(Sample("icon.ico")));  // 16, 8
  const std::string s48 = Sample("icon48.png");
  const std::string s32 = Sample("icon32.png");
  Result r = Dibkit({"convert", s48, icon, "--append"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Widths(Dibkit({"pages", icon, "--json"}).json()), (std::vector<int>{16, 8, 48}));
  r = Dibkit({"convert", s32, icon, "--insert"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Widths(Dibkit({"pages", icon, "--json"}).json()), (std::vector<int>{32, 16, 8, 48}));
  ExpectPassesCheck(icon);
  for (const std::vector<std::string>& usage :
       {std::vector<std::string>{"convert", s32, icon, "--append", "--to-page", "2"},
        std::vector<std::string>{"convert", s32, icon, "--append", "--replace"},
        std::vector<std::string>{"convert", s32, dir.Path("a.bmp"), "--append"}}) {
    EXPECT_EQ(Dibkit(usage).code, 2) << usage.back();
  }
  const std::string help = Dibkit({"convert", "--help"}).out;
  EXPECT_NE(help.find("behind the last page"), std::string::npos) << help;
  EXPECT_NE(help.find("in front of"), std::string::npos) << help;
}

// `dibkit check`: a line per finding (file, level, code, what, what to do),
// JSON Lines with --json, exit 0, 1 or 2.
TEST_F(CliIconsTest, CheckLinesJsonAndExitCodes) {
  Folder dir;
  // A 2 x 2 24-bit icon image whose mask is clear over red: colour under
  // the mask (an error); and one with 6 bytes behind it (a warning).
  dt::ByteBuilder image;
  image.Info40(2, 4, 24).Fill(16).Fill(8, 0);
  Bytes body = image.Build();
  for (size_t i = 40; i < 56; i += 8) {
    body[i + 2] = 0xFF;  // the first pixel of each row red
  }
  for (size_t i = 56; i < 64; i += 4) body[i] = 0x80;  // ... and clear
  dt::ByteBuilder bad;
  bad.U16(0).U16(1).U16(1).U8(2).U8(2).U8(0).U8(0).U16(1).U16(24).U32(64).U32(22).Raw(body);
  const std::string red = dir.Write("red.ico", bad.Build());
  const std::string padded = dir.Write("padded.ico", dt::ByteBuilder().Raw(dt::ReadFile(Sample("icon.ico"))).Fill(6).Build());
  const std::string notOne = dir.Write("hello.ico", Bytes{'h', 'e', 'l', 'l', 'o'});

  Result r = Dibkit({"check", red});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find(red + ": error mask-colour: image 1: 2 pixels the AND mask makes transparent"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("; make every pixel black where the AND mask is 1\n"), std::string::npos) << r.out;
  r = Dibkit({"check", padded, "--json"});
  EXPECT_EQ(r.code, 1);
  bool unreferenced = false;
  for (const std::string& line : Lines(r.out)) {
    const Json j = Json::parse(line);
    EXPECT_EQ(j["file"], padded);
    for (const char* key : {"level", "code", "what", "todo"}) EXPECT_TRUE(j.contains(key)) << line;
    if (j["code"] == "unreferenced") {
      unreferenced = true;
      EXPECT_EQ(j["level"], "warning");
    }
  }
  EXPECT_TRUE(unreferenced) << r.out;
  // Info alone passes; a file that is no bitmap, icon or cursor, or none
  // at all, exits 2 whatever the others gave.
  r = Dibkit({"check", Sample("icon.ico")});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("info sizes-missing"), std::string::npos) << r.out;
  r = Dibkit({"check", red, notOne, dir.Path("missing.ico")});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find(notOne + ": not a bitmap, icon or cursor file (ERR_FORMAT, -9)"), std::string::npos) << r.err;
  EXPECT_EQ(Dibkit({"check"}).code, 2);
  // Standard input.
  r = RunShell("cat " + Quote(red) + " | " + Quote(kBinary) + " check - --json");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("\"code\":\"mask-colour\""), std::string::npos) << r.out;
  // Every bundled sample passes.
  std::vector<std::string> args = {"check"};
  for (const auto& e : std::filesystem::directory_iterator(DIBKIT_SOURCE_DIR "/samples")) {
    const std::string name = e.path().filename().string();
    const std::string ext = e.path().extension().string();
    if (ext == ".bmp" || ext == ".ico" || ext == ".cur" || ext == ".rle") args.push_back(e.path().string());
  }
  r = Dibkit(args);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
}

}  // namespace
