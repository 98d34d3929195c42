// The icon parts of the dibkit command, run as scripts run it: `convert
// --append` and `--hotspot`; hot spots in `pages` and `info`; and `check`
// with its lines, JSON Lines and exit codes. Every icon or cursor these
// tests write passes `dibkit check`.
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

#include "Support.h"
#include "dibkit/icons.h"
#include "dibkit/png.h"

namespace {

using Json = nlohmann::ordered_json;
using dt::Bytes;

const std::string kBinary = DIBKIT_BINARY_DIR "/bin/dibkit";

std::string Sample(const std::string& name) { return DIBKIT_SOURCE_DIR "/samples/" + name; }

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

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct Result {
  int code = -1;
  std::string out;
  std::string err;
  Json json() const { return Json::parse(out); }
};

// A folder of the test's own files, removed with the object.
class Folder {
 public:
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dibkit-cli-icons-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) != nullptr) dir_ = name.data();
  }
  ~Folder() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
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
  std::string dir_;
};

Result RunShell(const std::string& cmdline, const Folder& dir) {
  const std::string outPath = dir.Path(".out");
  const std::string errPath = dir.Path(".err");
  const std::string cmd = cmdline + " >" + Quote(outPath) + " 2>" + Quote(errPath);
  const int rc = std::system(cmd.c_str());
  Result r;
  r.code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = Text(dt::ReadFile(outPath));
  r.err = Text(dt::ReadFile(errPath));
  return r;
}

Result Dibkit(const std::vector<std::string>& args, const Folder& dir) {
  std::string cmd = Quote(kBinary);
  for (const std::string& a : args) {
    cmd += ' ';
    cmd += Quote(a);
  }
  return RunShell(cmd, dir);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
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

// Every file the command writes passes its own check.
void ExpectPassesCheck(const std::string& path, const Folder& dir) {
  const Result r = Dibkit({"check", path}, dir);
  EXPECT_EQ(r.code, 0) << path << ":\n" << r.out << r.err;
}

std::vector<int> Widths(const Json& pages) {
  std::vector<int> w;
  for (const Json& p : pages) w.push_back(p["width"].get<int>());
  return w;
}

class CliIconsTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(dt::LedgerBalanced()); }
};

// Hot spots: set by convert, listed by pages and info, refused outside.
TEST_F(CliIconsTest, HotspotsSetListedScaledAndRefusedOutside) {
  Folder dir;
  const std::string arrow = WritePicture(dir, "arrow.png", 32, 32, [](int32_t x, int32_t y) {
    return std::array<uint8_t, 4>{0, 0, 0, static_cast<uint8_t>(x <= y ? 255 : 0)};
  });
  // An icon has no hot spots to list.
  EXPECT_FALSE(Dibkit({"pages", Sample("icon.ico"), "--json"}, dir).json()[0].contains("hotspot"));
  Result r;
  Json pages;

  // convert into a cursor, new and inserted; info lists the hot spot too.
  const std::string one = dir.Path("one.cur");
  r = Dibkit({"convert", arrow, one, "--hotspot", "3,4"}, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Dibkit({"pages", one, "--json"}, dir).json()[0]["hotspot"], Json::array({3, 4}));
  EXPECT_EQ(Dibkit({"info", one, "--json"}, dir).json()["hotspot"], Json::array({3, 4}));
  EXPECT_NE(Dibkit({"info", one}, dir).out.find("hot spot:     3,4"), std::string::npos);
  EXPECT_NE(Dibkit({"pages", one}, dir).out.find("hot spot 3,4"), std::string::npos);
  r = Dibkit({"convert", arrow, one, "--append", "--hotspot", "9,8"}, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  pages = Dibkit({"pages", one, "--json"}, dir).json();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0]["hotspot"], Json::array({3, 4}));
  EXPECT_EQ(pages[1]["hotspot"], Json::array({9, 8}));
  // In front of page 2: the new page 2 gets it, the others keep theirs.
  r = Dibkit({"convert", arrow, one, "--insert", "--to-page", "2", "--hotspot", "5,6"}, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  pages = Dibkit({"pages", one, "--json"}, dir).json();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0]["hotspot"], Json::array({3, 4}));
  EXPECT_EQ(pages[1]["hotspot"], Json::array({5, 6}));
  EXPECT_EQ(pages[2]["hotspot"], Json::array({9, 8}));
  ExpectPassesCheck(one, dir);
  // A replaced page takes the new hot spot.
  r = Dibkit({"convert", arrow, one, "--replace", "--to-page", "3", "--hotspot", "7,7"}, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Dibkit({"pages", one, "--json"}, dir).json()[2]["hotspot"], Json::array({7, 7}));

  // Outside the image, or not a cursor: refused, nothing written.
  const Bytes before = dt::ReadFile(one);
  struct Refusal {
    std::vector<std::string> args;
    int code;
  };
  const Refusal kRefusals[] = {
      {{"convert", arrow, dir.Path("x.cur"), "--hotspot", "32,0"}, 2},
      {{"convert", arrow, one, "--append", "--hotspot", "0,32"}, 2},
      {{"convert", arrow, dir.Path("x.ico"), "--hotspot", "1,1"}, 2},
      {{"convert", arrow, dir.Path("x.cur"), "--hotspot", "1"}, 2},
  };
  for (const Refusal& f : kRefusals) {
    r = Dibkit(f.args, dir);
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
  Result r = Dibkit({"convert", s48, icon, "--append"}, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Widths(Dibkit({"pages", icon, "--json"}, dir).json()), (std::vector<int>{16, 8, 48}));
  r = Dibkit({"convert", s32, icon, "--insert"}, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Widths(Dibkit({"pages", icon, "--json"}, dir).json()), (std::vector<int>{32, 16, 8, 48}));
  ExpectPassesCheck(icon, dir);
  for (const std::vector<std::string>& usage :
       {std::vector<std::string>{"convert", s32, icon, "--append", "--to-page", "2"},
        std::vector<std::string>{"convert", s32, icon, "--append", "--replace"},
        std::vector<std::string>{"convert", s32, dir.Path("a.bmp"), "--append"}}) {
    EXPECT_EQ(Dibkit(usage, dir).code, 2) << usage.back();
  }
  const std::string help = Dibkit({"convert", "--help"}, dir).out;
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

  Result r = Dibkit({"check", red}, dir);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find(red + ": error mask-colour: image 1: 2 pixels the AND mask makes transparent"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("; make every pixel black where the AND mask is 1\n"), std::string::npos) << r.out;
  r = Dibkit({"check", padded, "--json"}, dir);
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
  r = Dibkit({"check", Sample("icon.ico")}, dir);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("info sizes-missing"), std::string::npos) << r.out;
  r = Dibkit({"check", red, notOne, dir.Path("missing.ico")}, dir);
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find(notOne + ": not a bitmap, icon or cursor file (ERR_FORMAT, -9)"), std::string::npos) << r.err;
  EXPECT_EQ(Dibkit({"check"}, dir).code, 2);
  // Standard input.
  r = RunShell("cat " + Quote(red) + " | " + Quote(kBinary) + " check - --json", dir);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("\"code\":\"mask-colour\""), std::string::npos) << r.out;
  // Every bundled sample passes.
  std::vector<std::string> args = {"check"};
  for (const auto& e : std::filesystem::directory_iterator(DIBKIT_SOURCE_DIR "/samples")) {
    const std::string name = e.path().filename().string();
    const std::string ext = e.path().extension().string();
    if (ext == ".bmp" || ext == ".ico" || ext == ".cur" || ext == ".rle") args.push_back(e.path().string());
  }
  r = Dibkit(args, dir);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
}

}  // namespace
