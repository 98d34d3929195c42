// BMP Suite: every good file the filter decodes matches its reference
// rendering pixel for pixel; the files it refuses or renders otherwise are
// listed with the reason; no file of the suite crashes, hangs or leaks,
// whatever the read buffer's size.
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Support.h"
#include "dibkit/png.h"

namespace {

struct Reference {
  std::vector<std::string> pngs;  // acceptable renderings
};

// expected.tsv: file, comma-separated references (or "-"), note.
std::map<std::string, Reference> ReadExpected() {
  std::map<std::string, Reference> out;
  std::ifstream in(dt::CorpusPath("bmpsuite/expected.tsv"));
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string file, refs;
    if (!std::getline(fields, file, '\t') || !std::getline(fields, refs, '\t')) continue;
    Reference r;
    std::istringstream list(refs);
    std::string one;
    while (std::getline(list, one, ',')) {
      if (one != "-" && !one.empty()) r.pngs.push_back(one);
    }
    out[file] = r;
  }
  return out;
}

bool DecodeReference(const std::string& png, dibkit::Rgba* out) {
  const dt::Bytes bytes = dt::ReadFile(dt::CorpusPath("bmpsuite/ref/" + png));
  return dibkit::DecodePngRgba(bytes.data(), bytes.size(), &out->width, &out->height, &out->pixels);
}

struct Rendering {
  dibkit::Rgba rgba;
};

// Loads a file of the suite and renders it; the status of the first step
// that fails.
int32_t Render(const std::string& path, int32_t bufferSize, Rendering* out) {
  dibkit::LoadOptions options;
  options.readBufferSize = bufferSize;
  dibkit::Bitmap bitmap;
  dibkit::LoadReport report;
  const int32_t st = dibkit::Load(path, options, &bitmap, &report);
  if (st != SUCCESS) return st;
  return dibkit::ToRgba(bitmap, &out->rgba);
}

// Where the first differing pixel is, for the failure message.
std::string FirstDifference(const Rendering& rendering, const dibkit::Rgba& want) {
  const dibkit::Rgba& have = rendering.rgba;
  if (have.width != want.width || have.height != want.height) {
    return "size " + std::to_string(have.width) + "x" + std::to_string(have.height) + ", want " +
           std::to_string(want.width) + "x" + std::to_string(want.height);
  }
  for (size_t i = 0; i < have.pixels.size(); i += 4) {
    for (size_t c = 0; c < 4; ++c) {
      if (have.pixels[i + c] != want.pixels[i + c]) {
        const size_t p = i / 4;
        return "pixel (" + std::to_string(p % size_t(have.width)) + ", " +
               std::to_string(p / size_t(have.width)) + ") channel " + std::to_string(c) + ": " +
               std::to_string(have.pixels[i + c]) + ", want " + std::to_string(want.pixels[i + c]);
      }
    }
  }
  return "";
}

// True when `have` equals one of the references; *why says how the first
// one differs otherwise.
bool MatchesAny(const Rendering& have, const Reference& ref, std::string* why) {
  for (const std::string& png : ref.pngs) {
    dibkit::Rgba want;
    if (!DecodeReference(png, &want)) {
      *why = png + " does not decode";
      continue;
    }
    const std::string diff = FirstDifference(have, want);
    if (diff.empty()) return true;
    if (why->empty()) *why = png + ": " + diff;
  }
  return false;
}

// Good and questionable files the filter refuses or renders differently
// from every reference, and why. Anything not listed here and not refused
// must match.
struct Departure {
  const char* file;
  int32_t status;  // the load's status; SUCCESS when it loads but renders otherwise
  const char* reason;
};

const Departure kDepartures[] = {
    {"g/rgb32bf.bmp", ERR_FORMAT, "32-bit bit-fields other than 8-8-8 are refused"},
    {"q/rgb32-111110.bmp", ERR_FORMAT, "32-bit bit-fields other than 8-8-8 are refused"},
    {"q/rgb32-7187.bmp", ERR_FORMAT, "32-bit bit-fields other than 8-8-8 are refused"},
    {"q/rgb32-xbgr.bmp", ERR_FORMAT, "32-bit bit-fields other than 8-8-8 are refused"},
    {"q/rgb32h52.bmp", ERR_FORMAT, "32-bit bit-fields other than 8-8-8 are refused"},
    {"q/rgba32-2.bmp", ERR_FORMAT, "32-bit bit-fields other than 8-8-8 are refused"},
    {"q/rgba32-1010102.bmp", ERR_FORMAT, "32-bit bit-fields other than 8-8-8 are refused"},
    {"q/rgba32-61754.bmp", ERR_FORMAT, "32-bit bit-fields other than 8-8-8 are refused"},
    {"q/rgba32-81284.bmp", ERR_FORMAT, "32-bit bit-fields other than 8-8-8 are refused"},
    {"q/rgba32h56.bmp", ERR_FORMAT, "32-bit bit-fields other than 8-8-8 are refused"},
    {"q/pal2.bmp", ERR_FORMAT, "2 bits per pixel is no depth a file may carry"},
    {"q/pal2color.bmp", ERR_FORMAT, "2 bits per pixel is no depth a file may carry"},
    {"q/rgba64.bmp", ERR_FORMAT, "64 bits per pixel is no depth a file may carry"},
    {"q/rgb24jpeg.bmp", ERR_FORMAT, "an embedded JPEG stream has bit count 0, no depth a file may carry"},
    {"q/rgb24png.bmp", ERR_FORMAT, "an embedded PNG stream has bit count 0, no depth a file may carry"},
    {"q/pal1huffmsb.bmp", SUCCESS,
     "compression 3 (Huffman 1D) at 1 bit is read as plain rows, so the coded bits show as pixels"},
    {"q/rgb24rle24.bmp", ERR_FORMAT,
     "compression 4 (RLE24) at 24 bits has no row reader: refused rather than loaded blank"},
    {"q/rgba32abf.bmp", ERR_FORMAT,
     "compression 6 (alpha bit-fields) at 32 bits has no row reader: refused rather than loaded blank"},
    {"q/rgb16-231.bmp", SUCCESS,
     "odd masks are converted to 5-5-5 with the channel's bits at the top of its field and zeros "
     "below, so a 2-bit channel at full strength is 11000, not 11111"},
    {"q/rgb16-3103.bmp", SUCCESS,
     "odd masks are converted to 5-5-5 with zeros below narrow channels: 3-bit red at full "
     "strength is 11100"},
    {"q/rgba16-4444.bmp", SUCCESS,
     "converted to 5-5-5: 4-bit channels get a zero below them and the alpha mask is not read"},
    {"q/rgba16-1924.bmp", SUCCESS,
     "converted to 5-5-5: the 1-bit red gets zeros below it and the alpha mask is not read"},
    {"q/rgba16-5551.bmp", SUCCESS, "5-5-5 masks are used as they are; the alpha bit is not read"},
    {"q/rgb24prof2.bmp", SUCCESS, "colour profiles are not applied: red and green stay swapped"},
    {"q/rgb32fakealpha.bmp", SUCCESS,
     "the fourth byte is no alpha here, but the host's export takes a fourth byte that is not "
     "zero everywhere as alpha"},
    {"q/rgba32-1.bmp", SUCCESS,
     "the 8-8-8 masks load; where the reference is fully transparent it shows black, the file's "
     "pixels hold colour there"},
};

const Departure* FindDeparture(const std::string& file) {
  for (const Departure& d : kDepartures) {
    if (file == d.file) return &d;
  }
  return nullptr;
}

class BmpSuite : public dt::LedgerTest {};

std::string Relative(const std::string& path) {
  const std::string root = dt::CorpusPath("bmpsuite/");
  return path.compare(0, root.size(), root) == 0 ? path.substr(root.size()) : path;
}

bool IsRle(const std::string& file) { return file.find("rle") != std::string::npos; }

TEST_F(BmpSuite, GoodFilesMatchTheirReferences) {
  const std::map<std::string, Reference> expected = ReadExpected();
  const std::vector<std::string> files = dt::CorpusFiles("bmpsuite/g");
  ASSERT_FALSE(files.empty()) << "no corpus at " << dt::CorpusPath("bmpsuite/g");
  size_t matched = 0;
  for (const std::string& path : files) {
    const std::string file = Relative(path);
    SCOPED_TRACE(file);
    auto ref = expected.find(file);
    ASSERT_NE(ref, expected.end()) << "not in expected.tsv";
    Rendering have;
    const int32_t st = Render(path, dibkit::kDefaultReadBufferSize, &have);
    const Departure* d = FindDeparture(file);
    if (d != nullptr) {
      EXPECT_STATUS(st, d->status) << d->reason;
      if (st == SUCCESS) {
        std::string why;
        EXPECT_FALSE(MatchesAny(have, ref->second, &why)) << "listed as rendering otherwise, but matches";
      }
      continue;
    }
    ASSERT_STATUS(st, SUCCESS);
    std::string why;
    EXPECT_TRUE(MatchesAny(have, ref->second, &why)) << why;
    ++matched;
    // The same pixels through other read-buffer sizes. RLE streams keep their
    // pad bytes only with even sizes.
    const std::vector<int32_t> sizes = IsRle(file) ? std::vector<int32_t>{2, 64, 4096}
                                                   : std::vector<int32_t>{1, 7, 64, 4097};
    for (int32_t size : sizes) {
      SCOPED_TRACE(size);
      Rendering again;
      ASSERT_STATUS(Render(path, size, &again), SUCCESS);
      EXPECT_EQ(again.rgba.pixels, have.rgba.pixels);
    }
  }
  EXPECT_GT(matched, 20u);
}

// Questionable files with a reference: each either matches one of its
// references or is listed above with the status it gives and the reason.
TEST_F(BmpSuite, QuestionableFilesMatchOrAreListed) {
  const std::map<std::string, Reference> expected = ReadExpected();
  for (const std::string& path : dt::CorpusFiles("bmpsuite/q")) {
    const std::string file = Relative(path);
    SCOPED_TRACE(file);
    auto ref = expected.find(file);
    Rendering have;
    const int32_t st = Render(path, dibkit::kDefaultReadBufferSize, &have);
    const Departure* d = FindDeparture(file);
    std::string why;
    if (d != nullptr) {
      EXPECT_STATUS(st, d->status) << d->reason;
      if (st == SUCCESS && ref != expected.end() && !ref->second.pngs.empty()) {
        EXPECT_FALSE(MatchesAny(have, ref->second, &why)) << "listed as rendering otherwise, but matches";
      }
      continue;
    }
    EXPECT_STATUS(st, SUCCESS);
    if (st != SUCCESS || ref == expected.end() || ref->second.pngs.empty()) continue;
    EXPECT_TRUE(MatchesAny(have, ref->second, &why)) << why;
  }
}

// Bad, questionable and related files: a status, nothing left behind, with
// every read-buffer size.
TEST_F(BmpSuite, NoFileCrashesOrLeaks) {
  for (const char* dir : {"bmpsuite/b", "bmpsuite/q", "bmpsuite/x", "bmpsuite/g"}) {
    for (const std::string& path : dt::CorpusFiles(dir)) {
      SCOPED_TRACE(Relative(path));
      for (int32_t size : {1, 7, 64, 65536}) {
        SCOPED_TRACE(size);
        Rendering have;
        (void)Render(path, size, &have);
        EXPECT_TRUE(dt::LedgerBalanced());
      }
    }
  }
}

}  // namespace
