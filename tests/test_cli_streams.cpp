// The dibkit command in pipelines and over many files: `-` for standard
// input and output through real pipes (read back by Pillow where it is
// installed), several files for info and pages with a broken one among them,
// --files-from with NUL-separated names, --shard parts, the worker count
// under a CPU affinity, packed DIB files, the words of a few refusals,
// escaped names and the overwrite rule. Each case runs a shell line with the
// built command in it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "Command.h"
#include "Support.h"
#include "dibkit/png.h"

namespace {

using Json = nlohmann::ordered_json;
using dt::Bytes;

using dt::Folder;
using dt::Quote;
using dt::Result;
using dt::Sample;
const std::string kPython = "/usr/bin/python3";

// Runs `script` in bash with $D the command, $F the folder and $PY python.
Result Sh(const Folder& dir, const std::string& script) {
  return dt::RunShell("D=" + Quote(dt::kDibkit) + " F=" + Quote(dir.Path()) + " PY=" + Quote(kPython) +
                      " bash -o pipefail -c " + Quote(script));
}

bool HavePillow() {
  return std::system((Quote(kPython) + " -c 'import PIL.Image' >/dev/null 2>&1").c_str()) == 0;
}

std::vector<Json> JsonLines(const std::string& text) {
  std::vector<Json> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    lines.push_back(Json::parse(text.substr(at, end - at)));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// A packed DIB: a 40-byte information header, a 2-entry palette and 1-bit
// rows of a 3 x 2 picture (top row 1 0 1, bottom row 0 1 0), bottom-up.
Bytes PackedDib1() {
  return dt::ByteBuilder()
      .U32(40).I32(3).I32(2).U16(1).U16(1)  // size, width, height, planes, bpp
      .U32(0).U32(8).I32(3780).I32(3780)    // compression, image size, 96 dpi
      .U32(2).U32(0)                        // colours used, important
      .Raw({0x00, 0x00, 0xFF, 0})           // entry 0: red
      .Raw({0xFF, 0x00, 0x00, 0})           // entry 1: blue
      .Raw({0x40, 0, 0, 0})                 // bottom row 0 1 0
      .Raw({0xA0, 0, 0, 0})                 // top row 1 0 1
      .Build();
}

// ---------------------------------------------------------------------------

// Every road through a pipe: a bitmap in on standard input, a PNG out on
// standard output, read by an independent reader; /dev/stdin; the pixels of a
// load on standard output with the report beside it on stderr.
TEST(CliStreams, StandardInputAndOutputThroughPipes) {
  Folder dir;
  const std::string rgb = Sample("rgb24.bmp");
  {
    const Result r = Sh(dir, "cat " + Quote(rgb) + " | $D info - --json");
    ASSERT_EQ(r.code, 0) << r.err;
    const Json j = Json::parse(r.out);
    EXPECT_EQ(j["format_name"], "bmp");
    EXPECT_EQ(j["width"], 4);
    EXPECT_EQ(j["file"], "-");
  }
  {
    const Result r = Sh(dir, "$D info /dev/stdin --json < <(cat " + Quote(rgb) + ")");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Json::parse(r.out)["height"], 3);
  }
  // In from a pipe, out to a file, and the same picture out to a pipe.
  const Result toFile = Sh(dir, "cat " + Quote(Sample("icon.ico")) + " | $D convert - \"$F/a.png\"");
  ASSERT_EQ(toFile.code, 0) << toFile.err;
  const Result toPipe = Sh(dir, "$D convert " + Quote(Sample("icon.ico")) + " - --to png > \"$F/b.png\"");
  ASSERT_EQ(toPipe.code, 0) << toPipe.err;
  EXPECT_EQ(toPipe.err, "");
  EXPECT_EQ(dt::ReadFile(dir.Path("a.png")), dt::ReadFile(dir.Path("b.png")));
  // --format works as well as --to; the report of --json goes to stderr.
  const Result bmp = Sh(dir, "cat " + Quote(rgb) + " | $D convert - - --format bmp --json > \"$F/c.bmp\"");
  ASSERT_EQ(bmp.code, 0) << bmp.err;
  EXPECT_EQ(Json::parse(bmp.err)["file_size"], dt::ReadFile(dir.Path("c.bmp")).size());
  const Result same = Sh(dir, "$D load \"$F/c.bmp\" --pixels - | cmp - <($D load " + Quote(rgb) +
                                  " --pixels - 2>/dev/null)");
  EXPECT_EQ(same.code, 0) << same.out << same.err;

  if (HavePillow()) {
    const Result py = Sh(dir, "cat " + Quote(rgb) + " | $D convert - - --to png | $PY -c '"
                              "import sys, io\n"
                              "from PIL import Image\n"
                              "im = Image.open(io.BytesIO(sys.stdin.buffer.read())).convert(\"RGB\")\n"
                              "ref = Image.open(\"" + rgb + "\").convert(\"RGB\")\n"
                              "print(im.size, list(im.getdata()) == list(ref.getdata()))'");
    ASSERT_EQ(py.code, 0) << py.err;
    EXPECT_EQ(py.out, "(4, 3) True\n");
  }

  // The pixels on standard output, the text report on stderr.
  const Result pixels = Sh(dir, "cat " + Quote(rgb) + " | $D load - --pixels - > \"$F/px\"");
  ASSERT_EQ(pixels.code, 0) << pixels.err;
  EXPECT_EQ(dt::ReadFile(dir.Path("px")).size(), 12u * 3);
  EXPECT_NE(pixels.err.find("4 x 3 pixels"), std::string::npos) << pixels.err;

  // An icon built on standard output, listed from standard input; raw data
  // saved to standard output.
  const Result icon = Sh(dir, "$D icon - " + Quote(Sample("icon16.png")) + " " +
                                  Quote(Sample("icon32.png")) + " | $D pages -");
  ASSERT_EQ(icon.code, 0) << icon.err;
  EXPECT_EQ(icon.out, "page 1: ico (91), 16 x 16, 32 bits per pixel, bitmap\n"
                      "page 2: ico (91), 32 x 32, 32 bits per pixel, bitmap\n");
  const Result raw = Sh(dir, "$D raw " + Quote(rgb) +
                                 " - --width 4 --height 3 --bpp 24 --offset 54 --to bmp > \"$F/raw.bmp\"");
  ASSERT_EQ(raw.code, 0) << raw.err;
  const Result same2 = Sh(dir, "$D load \"$F/raw.bmp\" --pixels - | cmp - <($D load " + Quote(rgb) +
                                   " --pixels - 2>/dev/null)");
  EXPECT_EQ(same2.code, 0) << same2.out << same2.err;

  // Usage errors: no format for standard output; edits of it; both outputs
  // of a load on it.
  for (const std::string& line :
       {"$D convert " + Quote(rgb) + " -", "$D convert " + Quote(rgb) + " - --to ico --insert",
        "$D load " + Quote(rgb) + " --pixels - --region -",
        "$D raw " + Quote(rgb) + " - --width 1 --height 1 --bpp 8",
        "$D convert " + Quote(rgb) + " \"$F/named.png\" --to png"}) {
    SCOPED_TRACE(line);
    const Result r = Sh(dir, line);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("dibkit: ", 0), 0u) << r.err;
  }
}

// A stream longer than its limit is refused before it is decoded; empty
// standard input is a file that is no bitmap.
TEST(CliStreams, StreamsAreBounded) {
  Folder dir;
  const Result big = Sh(dir, "cat " + Quote(Sample("rgb24.bmp")) + " | $D info - --max-input-bytes 20");
  EXPECT_EQ(big.code, 1);
  EXPECT_EQ(big.err, "dibkit: -: the stream holds more than 20 bytes, the limit for a stream read into "
                     "memory (--max-input-bytes) (ERR_MEMORY, -1)\n");
  // The pixel limit bounds the default.
  const Result small = Sh(dir, "cat " + Quote(Sample("rgb32.bmp")) + " | $D --max-pixels 0 info -");
  EXPECT_EQ(small.code, 0) << small.err;  // 1 MiB of room for headers
  const Result empty = Sh(dir, "$D info - < /dev/null");
  EXPECT_EQ(empty.code, 1);
  EXPECT_NE(empty.err.find("(ERR_"), std::string::npos) << empty.err;
}

// Several files: one line per failure, never stopping the others, names
// leading every text line, JSON Lines with "file", a folder for its files,
// exit 1 when any failed.
TEST(CliStreams, InfoAndPagesTakeManyFiles) {
  Folder dir;
  const std::string a = dir.Write("a.bmp", dt::ReadFile(Sample("rgb24.bmp")));
  const std::string broken = dir.Write("b.bmp", Bytes{'h', 'e', 'l', 'l', 'o'});
  const std::string c = dir.Write("c.ico", dt::ReadFile(Sample("icon.ico")));
  {
    const Result r = Sh(dir, "$D info \"$F\" --json");
    EXPECT_EQ(r.code, 1);
    const std::vector<Json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0]["file"], a);
    EXPECT_EQ(lines[0]["status_name"], "SUCCESS");
    EXPECT_EQ(lines[1]["file"], broken);
    EXPECT_EQ(lines[1]["status_name"], "ERR_FORMAT");
    EXPECT_EQ(lines[1]["stage"], "info");
    EXPECT_EQ(lines[2]["file"], c);
    EXPECT_EQ(lines[2]["total_pages"], 2);
    EXPECT_EQ(r.err, "dibkit: " + broken + ": not a bitmap, icon or cursor file (ERR_FORMAT, -9)\n");
  }
  {
    const Result r = Sh(dir, "$D info \"$F/a.bmp\" \"$F/c.ico\"");
    EXPECT_EQ(r.code, 0) << r.err;
    size_t lines = 0;
    for (size_t at = 0; at < r.out.size(); at = r.out.find('\n', at) + 1, ++lines) {
      const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
      EXPECT_TRUE(line.rfind(a + ": ", 0) == 0 || line.rfind(c + ": ", 0) == 0) << line;
    }
    EXPECT_EQ(lines, 18u);
  }
  {
    const Result r = Sh(dir, "$D pages \"$F/a.bmp\" \"$F/b.bmp\" \"$F/c.ico\" --json");
    EXPECT_EQ(r.code, 1);
    const std::vector<Json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[2]["file"], c);
    EXPECT_EQ(lines[2]["pages"].size(), 2u);
    EXPECT_EQ(lines[1]["pages"][0]["status_name"], "ERR_FORMAT");
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    const Result text = Sh(dir, "$D pages \"$F/a.bmp\" \"$F/c.ico\"");
    EXPECT_EQ(text.out, a + ": page 1: bmp (6), 4 x 3, 24 bits per pixel, bitmap\n" + c +
                            ": page 1: ico (91), 16 x 16, 4 bits per pixel, bitmap\n" + c +
                            ": page 2: ico (91), 8 x 8, 32 bits per pixel, bitmap\n");
  }
}

// --files-from with NUL-separated names that hold spaces and newlines, from
// standard input and from a file; every output named after its input.
TEST(CliStreams, FilesFromTakesNulSeparatedNames) {
  Folder dir;
  const std::vector<std::string> names = {"with space.bmp", "with\nnewline.bmp", "plain.bmp"};
  for (const std::string& n : names) dir.Write(n, dt::ReadFile(Sample("rgb24.bmp")));
  std::string list;
  for (const std::string& n : names) list += dir.Path(n) + '\0';
  dir.Write("list0", Bytes(list.begin(), list.end()));
  for (const std::string& from : {std::string("- -0 < \"$F/list0\""), std::string("\"$F/list0\" --null")}) {
    SCOPED_TRACE(from);
    std::filesystem::remove_all(dir.Path("out"));
    const Result r = Sh(dir, "$D convert --out-dir \"$F/out\" --to png --json --files-from " + from);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(JsonLines(r.out).size(), 3u);
    EXPECT_EQ(r.err, "3 converted, 0 failed\n");
    for (const std::string& n : names) {
      const std::string png = n.substr(0, n.size() - 4) + ".png";
      EXPECT_TRUE(std::filesystem::exists(dir.Path("out/" + png))) << png;
    }
  }
  // One name a line without -0; a missing list is one failure.
  const std::string lines = dir.Path("plain.bmp") + "\n\n" + dir.Path("with space.bmp") + "\n";
  dir.Write("list", Bytes(lines.begin(), lines.end()));
  const Result r = Sh(dir, "$D convert --out-dir \"$F/lines\" --to bmp --files-from \"$F/list\"");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "2 converted, 0 failed\n");
  const Result missing = Sh(dir, "$D convert --out-dir \"$F/x\" --to bmp --files-from \"$F/nope\"");
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(Sh(dir, "$D convert --out-dir \"$F/x\" --to bmp").code, 2);  // no inputs at all
  EXPECT_EQ(Sh(dir, "$D convert \"$F/plain.bmp\" \"$F/x.png\" -0").code, 2);
}

// N shards of one list, in any order of the names given, convert every input
// exactly once; K outside 1..N is a usage error.
TEST(CliStreams, ShardsCoverTheListExactlyOnce) {
  Folder dir;
  std::vector<std::string> inputs;
  for (int i = 0; i < 11; ++i) {
    inputs.push_back(dir.Write("in" + std::to_string(i) + ".bmp", dt::ReadFile(Sample("pal1.bmp"))));
  }
  for (const int n : {1, 3, 4, 11, 13}) {
    SCOPED_TRACE(n);
    std::multiset<std::string> seen;
    for (int k = 1; k <= n; ++k) {
      // Names in another order each time: the parts come from the sorted list.
      std::string args;
      for (size_t i = 0; i < inputs.size(); ++i) {
        args += Quote(inputs[(i * 7 + static_cast<size_t>(k)) % inputs.size()]) + " ";
      }
      const Result r = Sh(dir, "$D convert " + args + "--out-dir \"$F/s" + std::to_string(n) +
                                   "\" --to png --json --shard " + std::to_string(k) + "/" +
                                   std::to_string(n));
      ASSERT_EQ(r.code, 0) << r.err;
      for (const Json& j : JsonLines(r.out)) seen.insert(j["input"].get<std::string>());
    }
    EXPECT_EQ(seen, std::multiset<std::string>(inputs.begin(), inputs.end()));
  }
  for (const char* bad : {"0/3", "4/3", "1/0", "1", "a/b", "1/2/3"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Sh(dir, std::string("$D convert \"$F/in0.bmp\" --out-dir \"$F/bad\" --to png --shard ") + bad).code, 2);
  }
}

// Without --jobs a batch runs as many workers as the processors it may use.
TEST(CliStreams, JobsFollowTheCpuAffinity) {
  if (std::system("command -v taskset >/dev/null 2>&1") != 0) GTEST_SKIP() << "no taskset";
  if (::sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "one processor";
  Folder dir;
  for (int i = 0; i < 6; ++i) dir.Write("in" + std::to_string(i) + ".bmp", dt::ReadFile(Sample("rgb24.bmp")));
  const Result r = Sh(dir, "taskset -c 0,1 $D convert \"$F\" --out-dir \"$F/out\" --to png --json");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<Json> lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 6u);
  for (const Json& j : lines) EXPECT_EQ(j["workers"], 2);
  const Result one = Sh(dir, "taskset -c 0 $D convert \"$F\" --out-dir \"$F/one\" --to png --json");
  for (const Json& j : JsonLines(one.out)) EXPECT_EQ(j["workers"], 1);
  // --jobs still decides when given.
  const Result three = Sh(dir, "taskset -c 0 $D convert \"$F\" --out-dir \"$F/three\" --to png --json --jobs 3");
  for (const Json& j : JsonLines(three.out)) EXPECT_EQ(j["workers"], 3);
}

// A packed DIB reads like a bitmap: info from its header, a load with its
// palette and pixels, a conversion to PNG, also from a pipe.
TEST(CliStreams, PackedDibReadsThroughTheRawRoad) {
  Folder dir;
  const std::string dib = dir.Write("p.dib", PackedDib1());
  const Result info = Sh(dir, "$D info \"$F/p.dib\" --json");
  ASSERT_EQ(info.code, 0) << info.err;
  const Json j = Json::parse(info.out);
  EXPECT_EQ(j["format_name"], "raw");
  EXPECT_EQ(j["width"], 3);
  EXPECT_EQ(j["height"], 2);
  EXPECT_EQ(j["bits_per_pixel"], 1);
  EXPECT_EQ(j["x_resolution"], 96);

  const Result load = Sh(dir, "cat \"$F/p.dib\" | $D load - --json");
  ASSERT_EQ(load.code, 0) << load.err;
  const Json l = Json::parse(load.out);
  EXPECT_EQ(l["bitmap"]["palette"], Json::parse("[[0,0,255,0],[255,0,0,0]]"));
  EXPECT_EQ(l["bitmap"]["x_resolution"], 96);

  const Result png = Sh(dir, "$D convert \"$F/p.dib\" \"$F/p.png\"");
  ASSERT_EQ(png.code, 0) << png.err;
  int32_t w = 0;
  int32_t h = 0;
  std::vector<uint8_t> rgba;
  const Bytes file = dt::ReadFile(dir.Path("p.png"));
  ASSERT_TRUE(dibkit::DecodePngRgba(file.data(), file.size(), &w, &h, &rgba));
  ASSERT_EQ(w, 3);
  ASSERT_EQ(h, 2);
  // Top row blue red blue, bottom row red blue red (entry 1 blue, 0 red).
  const auto px = [&](int x, int y) { return rgba[static_cast<size_t>(y * 3 + x) * 4 + 2] == 255 ? 'b' : 'r'; };
  EXPECT_EQ(std::string({px(0, 0), px(1, 0), px(2, 0), px(0, 1), px(1, 1), px(2, 1)}), "brbrbr");

  // The corpus's clipboard file, against Pillow's reading of it.
  const std::string clip = dt::CorpusPath("realworld/clipboard.dib");
  const Result c = Sh(dir, "$D convert " + Quote(clip) + " \"$F/clip.png\"");
  ASSERT_EQ(c.code, 0) << c.err;
  if (HavePillow()) {
    const Result py = Sh(dir, "$PY -c 'from PIL import Image\n"
                              "a = Image.open(\"" + dir.Path("clip.png") + "\").convert(\"RGB\")\n"
                              "b = Image.open(\"" + clip + "\").convert(\"RGB\")\n"
                              "print(a.size == b.size and list(a.getdata()) == list(b.getdata()))'");
    EXPECT_EQ(py.out, "True\n") << py.err;
  }
}

// Every good bitmap of the BMP Suite with a 40-, 108- or 124-byte header whose
// pixels follow its palette at once, without its 14-byte file header, loads
// as a packed DIB to the same bitmap: pixels, palette, size, depth and
// orientation.
TEST(CliStreams, PackedDibsOfTheSuiteLoadLikeTheirBitmaps) {
  Folder dir;
  const auto u32 = [](const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
  };
  size_t compared = 0;
  for (const std::string& path : dt::CorpusFiles("bmpsuite/g")) {
    const Bytes file = dt::ReadFile(path);
    if (file.size() < 54 || file[0] != 'B' || file[1] != 'M') continue;
    const uint32_t header = u32(file, 14);
    if (header != 40 && header != 108 && header != 124) continue;
    const uint32_t bpp = file[28] | file[29] << 8;
    const uint32_t compression = u32(file, 30);
    const uint32_t used = u32(file, 46);
    const uint32_t entries = bpp <= 8 ? (used != 0 ? used : 1u << bpp) : used;
    const uint64_t offset = 14 + header + (compression == 3 && header == 40 ? 12 : 0) + 4 * uint64_t{entries};
    if (u32(file, 10) != offset) continue;  // a gap before the pixels: no packed DIB holds one
    SCOPED_TRACE(path);
    const std::string bmp = Quote(path);
    const std::string dib = dir.Write("x.dib", Bytes(file.begin() + 14, file.end()));
    const Result want = Sh(dir, "$D load " + bmp + " --json --pixels \"$F/want.px\"");
    if (want.code != 0) continue;  // a bitmap dibkit does not read
    const Result have = Sh(dir, "cat \"$F/x.dib\" | $D load - --json --pixels \"$F/have.px\"");
    ASSERT_EQ(have.code, 0) << have.err;
    Json w = Json::parse(want.out)["bitmap"];
    Json h = Json::parse(have.out)["bitmap"];
    for (const char* key : {"width", "height", "bits_per_pixel", "bytes_per_line", "view_perspective",
                            "x_resolution", "y_resolution", "order"}) {
      EXPECT_EQ(h[key], w[key]) << key;
    }
    // A palette shorter than 2^bpp: the raw road's other entries are zero.
    const Json& wp = w["palette"];
    const Json& hp = h["palette"];
    for (size_t i = 0; i < std::min<size_t>(entries, wp.size()) && i < hp.size(); ++i) {
      EXPECT_EQ(hp[i], wp[i]) << "entry " << i;
    }
    EXPECT_EQ(dt::ReadFile(dir.Path("have.px")), dt::ReadFile(dir.Path("want.px")));
    ++compared;
    (void)dib;
  }
  EXPECT_GE(compared, 20u);
}

// Words that say what happened; names with control characters stay on one
// line; RLE outputs of a batch are .bmp files.
TEST(CliStreams, WordsAndNames) {
  Folder dir;
  const Bytes png = dt::ReadFile(Sample("icon16.png"));
  dir.Write("cut.png", Bytes(png.begin(), png.begin() + 60));
  for (const char* command : {"info", "load", "convert", "pages"}) {
    SCOPED_TRACE(command);
    const std::string extra = std::string(command) == "convert" ? " \"$F/x.bmp\"" : "";
    const Result r = Sh(dir, std::string("$D ") + command + " \"$F/cut.png\"" + extra);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(": a PNG file cut short: it ends after 60 bytes"), std::string::npos) << r.err;
    EXPECT_EQ(Lines(r.err), 1u);
  }
  const Result v5 = Sh(dir, "$D info " + Quote(dt::CorpusPath("bmpsuite/g/pal8v5.bmp")));
  EXPECT_NE(v5.out.find("a Windows bitmap with a 124-byte (version 5) information header"),
            std::string::npos)
      << v5.out;

  const std::string odd = dir.Write("bad\nname\x01.bmp", Bytes{'x'});
  const Result r = Sh(dir, "$D info \"$F\"/bad*");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "dibkit: " + dir.Path("bad\\nname\\x01.bmp") +
                       ": not a bitmap, icon or cursor file (ERR_FORMAT, -9)\n");
  (void)odd;
}

// One named OUT is replaced; icon --extract keeps what exists unless --force.
TEST(CliStreams, OverwriteRule) {
  Folder dir;
  const std::string out = dir.Write("o.png", Bytes{'o', 'l', 'd'});
  ASSERT_EQ(Sh(dir, "$D convert " + Quote(Sample("rgb24.bmp")) + " \"$F/o.png\"").code, 0);
  EXPECT_NE(dt::ReadFile(out), (Bytes{'o', 'l', 'd'}));

  ASSERT_EQ(::mkdir(dir.Path("pages").c_str(), 0755), 0);
  const std::string page1 = dir.Write("pages/icon.1.png", Bytes{'o', 'l', 'd'});
  const Result kept = Sh(dir, "$D icon --extract " + Quote(Sample("icon.ico")) + " \"$F/pages\"");
  EXPECT_EQ(kept.code, 0) << kept.err;
  EXPECT_EQ(dt::ReadFile(page1), (Bytes{'o', 'l', 'd'}));
  EXPECT_NE(kept.err.find("icon.1.png: kept: the file exists (--force replaces it)"), std::string::npos)
      << kept.err;
  EXPECT_TRUE(std::filesystem::exists(dir.Path("pages/icon.2.png")));
  const Result forced = Sh(dir, "$D icon --extract " + Quote(Sample("icon.ico")) + " \"$F/pages\" --force");
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_NE(dt::ReadFile(page1), (Bytes{'o', 'l', 'd'}));
  // --force is for --extract only.
  EXPECT_EQ(Sh(dir, "$D icon \"$F/i.ico\" " + Quote(Sample("icon16.png")) + " --force").code, 2);

  for (const char* command : {"convert", "icon"}) {
    const Result help = Sh(dir, std::string("$D ") + command + " --help");
    EXPECT_NE(help.out.find("unless --force"), std::string::npos) << command;
  }
}

}  // namespace
