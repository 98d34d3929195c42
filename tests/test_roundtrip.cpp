// Round trips: random pictures (every source depth, palette sizes, widths 1
// to 300 with every residue mod 32, both view perspectives, regions) saved
// through dibkit::Save in every format and depth the filter writes and loaded
// back with dibkit::Load.
//
// What "the same" means, pixel by pixel on the picture (top row first, so
// that view perspectives compare), with colours as ToRgba gives them:
// - a target that holds every source colour (24 and 32 bits, 5-5-5 from a
//   5-5-5 source, a palette at least as large as the picture's colours):
//   the same colour;
// - 16 bits from any other source: the same 5-bit code of each channel (the
//   host rounds 8 bits to 5, the load scales them back); from a 5-6-5 source
//   red and blue keep their codes and green its top 5 bits;
// - a palette smaller than the picture's colours (the quantiser): every
//   loaded colour is at least as near to the source colour as any colour the
//   loaded picture uses (the host maps each pixel to its nearest entry);
// - a paletted source whose pixels fit the target's palette: the same
//   palette indexes, and the source's palette entries first in the file's;
// - icons and cursors: the same region (no region counts as every pixel),
//   and black wherever the AND mask makes a pixel transparent; 32-bit
//   bitmap images (SAVE_ICON32): the region of their alpha;
//   PNG images at 32 bits: alpha 0 outside the region and 255 inside, or the
//   source's own alpha at 32 bits; formats with resolutions: the same
//   resolutions; 32-bit rows: the source's own alpha where the export takes
//   it, else 0 outside the region and 255 inside (a 32-bit source without
//   either keeps its fourth byte, but in an icon image).
// DIBKIT_ROUNDTRIP_COUNT (pictures, default 64) and DIBKIT_ROUNDTRIP_SEED
// (default 20261224) choose the run; each picture is saved in every target.
// DIBKIT_ROUNDTRIP_FIRST starts at a given picture, to repeat one reported.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Saving.h"
#include "Support.h"

namespace {

struct Target {
  const char* name;
  int32_t format;
  int32_t bpp;
};

constexpr Target kTargets[] = {
    {"bmp1", FMT_BMP, 1},      {"bmp4", FMT_BMP, 4},      {"bmp8", FMT_BMP, 8},
    {"bmp16", FMT_BMP, 16},    {"bmp24", FMT_BMP, 24},    {"bmp32", FMT_BMP, 32},
    {"rle4", FMT_BMP_RLE, 4},  {"rle8", FMT_BMP_RLE, 8},  {"os2_1_1", FMT_OS2_1, 1},
    {"os2_1_4", FMT_OS2_1, 4}, {"os2_1_8", FMT_OS2_1, 8}, {"os2_1_24", FMT_OS2_1, 24},
    {"os2_2_1", FMT_OS2_2, 1}, {"os2_2_4", FMT_OS2_2, 4}, {"os2_2_8", FMT_OS2_2, 8},
    {"os2_2_24", FMT_OS2_2, 24}, {"ico1", FMT_ICO, 1},    {"ico4", FMT_ICO, 4},
    {"ico8", FMT_ICO, 8},      {"ico24", FMT_ICO, 24},    {"cur1", FMT_CUR, 1},
    {"cur4", FMT_CUR, 4},      {"cur8", FMT_CUR, 8},      {"cur24", FMT_CUR, 24},
    {"png1", FMT_ICO_PNG, 1},  {"png4", FMT_ICO_PNG, 4},  {"png8", FMT_ICO_PNG, 8},
    {"png24", FMT_ICO_PNG, 24}, {"png32", FMT_ICO_PNG, 32},
    // 32-bit bitmap images through the host's SAVE_ICON32.
    {"ico32", FMT_ICO, 32},    {"cur32", FMT_CUR, 32},
};

// Source kinds: depth and colour order.
struct SourceKind {
  const char* name;
  int32_t bpp;
  int32_t order;
};
constexpr SourceKind kSources[] = {
    {"1", 1, ORDER_BGR},   {"4", 4, ORDER_BGR},          {"8", 8, ORDER_BGR},
    {"555", 16, ORDER_BGR}, {"565", 16, ORDER_RGB565},   {"24", 24, ORDER_BGR},
    {"32", 32, ORDER_BGR},  {"24rgb", 24, ORDER_RGB},
};

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

int32_t StorageRow(const dibkit::Bitmap& b, int32_t y) {
  return b.ViewPerspective() == VIEW_TOP_DOWN ? y : b.Height() - 1 - y;
}

uint32_t IndexAt(const dibkit::Bitmap& b, int32_t x, int32_t y) {
  const uint8_t* row = b.Row(StorageRow(b, y));
  const int32_t bpp = b.BitsPerPixel();
  const int32_t bit = x * bpp;
  return (row[bit >> 3] >> (8 - bpp - (bit & 7))) & ((1u << bpp) - 1);
}

// Region membership on the picture, top row first; every pixel without one.
std::vector<bool> RegionOf(const dibkit::Bitmap& b) {
  const int32_t w = b.Width(), h = b.Height();
  std::vector<bool> in(static_cast<size_t>(w) * static_cast<size_t>(h), true);
  std::vector<uint8_t> mask;
  if (b.GetRegionMask(&mask) != SUCCESS || mask.empty()) return in;
  const size_t stride = (static_cast<size_t>(w) + 31) / 32 * 4;
  for (int32_t y = 0; y < h; ++y) {
    const size_t r = static_cast<size_t>(StorageRow(b, y));
    for (int32_t x = 0; x < w; ++x) {
      in[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] =
          (mask[r * stride + static_cast<size_t>(x) / 8] & (0x80u >> (x & 7))) != 0;
    }
  }
  return in;
}

uint32_t Reduce5(uint32_t v) { return (v * 31 + 127) / 255; }
uint32_t Reduce6(uint32_t v) { return (v * 63 + 127) / 255; }

int32_t Distance(const uint8_t* a, const uint8_t* b) {
  int32_t d = 0;
  for (int i = 0; i < 3; ++i) d += (a[i] - b[i]) * (a[i] - b[i]);
  return d;
}

struct Stats {
  uint64_t trips = 0;
  uint64_t quantised = 0;
  std::vector<std::string> failures;
  std::set<std::pair<int, int>> covered;   // (target, source kind)
  std::set<std::pair<int, int>> residues;  // (target, width mod 32)
};

// One picture saved in one target and loaded back; "" when it came back
// the same, else what differs.
std::string Check(const dibkit::Bitmap& src, const SourceKind& kind, const Target& t,
                  const std::string& path, Stats* stats) {
  dibkit::SaveOptions options;
  options.format = t.format;
  options.bitsPerPixel = t.bpp;
  const bool icon = t.format == FMT_ICO || t.format == FMT_CUR;
  options.icon32 = icon && t.bpp == 32;
  const int32_t saved = dibkit::Save(src, path, options);
  if (saved != SUCCESS) return "save gives " + dt::Status(saved);
  dibkit::Bitmap back;
  dibkit::LoadReport report;
  const int32_t loaded = dibkit::Load(path, {}, &back, &report);
  if (loaded != SUCCESS) return "load gives " + dt::Status(loaded);
  if (back.Width() != src.Width() || back.Height() != src.Height()) return "size differs";
  dibkit::Rgba a, b;
  if (dibkit::ToRgba(src, &a) != SUCCESS || dibkit::ToRgba(back, &b) != SUCCESS) {
    return "no RGBA export";
  }
  const int32_t w = src.Width(), h = src.Height();
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  const bool png = t.format == FMT_ICO_PNG;
  const bool icon32 = options.icon32;
  const std::vector<bool> srcIn = RegionOf(src);

  // The alpha a 32-bit save delivers: the source's own where the export
  // takes it, else 0 outside its region and 255 inside; a 32-bit source with
  // neither keeps its fourth byte, except in an icon image, whose mask comes
  // from its alpha.
  std::vector<uint8_t> delivered(n, 255);
  for (size_t i = 0; i < n; ++i) {
    const int32_t y = static_cast<int32_t>(i / static_cast<size_t>(w));
    const int32_t x = static_cast<int32_t>(i % static_cast<size_t>(w));
    const uint8_t own = kind.bpp == 32 ? src.Row(StorageRow(src, y))[4 * x + 3] : 255;
    if (src.TakesAlpha()) delivered[i] = own;
    else if (src.HasRegion()) delivered[i] = srcIn[i] ? 255 : 0;
    else delivered[i] = icon32 ? 255 : own;
  }
  // An icon image is black wherever its AND mask makes it transparent:
  // outside the region, and in a 32-bit image where its alpha is 0.
  for (size_t i = 0; i < n && icon; ++i) {
    if (icon32 ? delivered[i] == 0 : !srcIn[i]) {
      a.pixels[4 * i] = a.pixels[4 * i + 1] = a.pixels[4 * i + 2] = 0;
    }
  }
  // A PNG image keeps the transparency at every depth: the alpha of the
  // export, which a palette image holds as transparent copies of its
  // colours for alpha 0, any other alpha counting as opaque.
  std::vector<uint8_t> pngAlpha(n, 255);
  bool pngClear = false;
  for (size_t i = 0; i < n && png; ++i) {
    pngAlpha[i] = a.pixels[4 * i + 3];
    if (t.bpp <= 8 && pngAlpha[i] != 0) pngAlpha[i] = 255;
    pngClear = pngClear || pngAlpha[i] != 255;
  }
  if (png) {
    for (size_t i = 0; i < n; ++i) {
      if (b.pixels[4 * i + 3] != pngAlpha[i]) {
        return "PNG alpha " + std::to_string(b.pixels[4 * i + 3]) + " for " +
               std::to_string(pngAlpha[i]) + " at pixel " + std::to_string(i);
      }
    }
  }

  // The colours of the source picture and of the loaded one.
  std::set<uint32_t> srcColours, usedColours;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &a.pixels[4 * i];
    srcColours.insert(static_cast<uint32_t>(p[0]) << 16 | p[1] << 8 | p[2]);
    const uint8_t* q = &b.pixels[4 * i];
    usedColours.insert(static_cast<uint32_t>(q[0]) << 16 | q[1] << 8 | q[2]);
  }
  const bool paletted = t.bpp <= 8;
  const bool fits = paletted && srcColours.size() <= (size_t{1} << t.bpp);
  if (paletted && !fits) ++stats->quantised;
  std::vector<uint8_t> used;
  for (uint32_t c : usedColours) {
    used.push_back(static_cast<uint8_t>(c >> 16));
    used.push_back(static_cast<uint8_t>(c >> 8));
    used.push_back(static_cast<uint8_t>(c));
  }
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* s = &a.pixels[4 * i];
    const uint8_t* l = &b.pixels[4 * i];
    const std::string at = " at x " + std::to_string(i % static_cast<size_t>(w)) + " y " +
                           std::to_string(i / static_cast<size_t>(w));
    bool same = true;
    if (t.bpp == 16 && kind.order == ORDER_RGB565) {
      same = Reduce5(l[0]) == Reduce5(s[0]) && Reduce5(l[2]) == Reduce5(s[2]) &&
             Reduce5(l[1]) == (Reduce6(s[1]) >> 1);
    } else if (t.bpp == 16 && kind.bpp != 16) {
      for (int c = 0; c < 3; ++c) same = same && Reduce5(l[c]) == Reduce5(s[c]);
    } else if (paletted && !fits) {
      const int32_t d = Distance(s, l);
      for (size_t k = 0; k + 2 < used.size() && same; k += 3) same = d <= Distance(s, &used[k]);
    } else {
      same = s[0] == l[0] && s[1] == l[1] && s[2] == l[2];
    }
    if (!same) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "colour %02x%02x%02x comes back as %02x%02x%02x", s[0], s[1],
                    s[2], l[0], l[1], l[2]);
      return buf + at;
    }
  }
  // Indexes and palette where the source's palette fits. An icon image with
  // pixels under its mask needs black: in a palette of the source's own size
  // without black that palette is made again.
  bool remade = false;
  if (icon && paletted && kind.bpp == t.bpp &&
      std::find(srcIn.begin(), srcIn.end(), false) != srcIn.end()) {
    remade = true;
    for (int32_t k = 0; k < (1 << t.bpp); ++k) {
      const tagRGBQUAD& p = src.Palette()[k];
      if ((p.rgbRed | p.rgbGreen | p.rgbBlue) == 0) remade = false;
    }
  }
  if (paletted && kind.bpp <= t.bpp && !remade && !pngClear) {
    if (back.BitsPerPixel() != t.bpp) return "loaded at " + std::to_string(back.BitsPerPixel()) + " bits";
    for (int32_t k = 0; k < src.ColorsUsed(); ++k) {
      const tagRGBQUAD& p = src.Palette()[k];
      const tagRGBQUAD& q = back.Palette()[k];
      if (p.rgbRed != q.rgbRed || p.rgbGreen != q.rgbGreen || p.rgbBlue != q.rgbBlue) {
        return "palette entry " + std::to_string(k) + " differs";
      }
    }
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        if (icon && !srcIn[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)]) {
          continue;  // black under the mask
        }
        if (IndexAt(src, x, y) != IndexAt(back, x, y)) {
          return "index differs at x " + std::to_string(x) + " y " + std::to_string(y);
        }
      }
    }
  }
  // The fourth byte of 32-bit pixels.
  if (t.bpp == 32 && !png && back.BitsPerPixel() == 32) {
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* q = back.Row(StorageRow(back, y));
      for (int32_t x = 0; x < w; ++x) {
        const size_t i = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
        if (delivered[i] != q[4 * x + 3]) return "fourth byte differs at x " + std::to_string(x);
      }
    }
  }
  // The region; a 32-bit icon image's comes from its alpha.
  if (icon32) {
    std::vector<bool> opaque(n);
    for (size_t i = 0; i < n; ++i) opaque[i] = delivered[i] != 0;
    if (RegionOf(back) != opaque) return "region differs";
  } else if (icon) {
    if (RegionOf(back) != srcIn) return "region differs";
  } else if (back.HasRegion()) {
    return "a region came back";
  }
  if (png && t.bpp == 32) {
    // The source's own alpha: its fourth bytes, read from the rows (the
    // export also clears the alpha outside a region, which the encoder
    // ignores for a picture with alpha of its own).
    std::vector<uint8_t> own(kind.bpp == 32 ? n : 0);
    bool ownAlpha = false;
    for (int32_t y = 0; y < h && kind.bpp == 32; ++y) {
      const uint8_t* p = src.Row(StorageRow(src, y));
      for (int32_t x = 0; x < w; ++x) {
        own[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = p[4 * x + 3];
        ownAlpha = ownAlpha || p[4 * x + 3] != 0;
      }
    }
    // The loaded fourth bytes, from the rows too: the export reads a picture
    // whose alpha is 0 everywhere as opaque.
    if (back.BitsPerPixel() != 32) return "loaded at " + std::to_string(back.BitsPerPixel()) + " bits";
    for (size_t i = 0; i < n; ++i) {
      const int32_t y = static_cast<int32_t>(i / static_cast<size_t>(w));
      const int32_t x = static_cast<int32_t>(i % static_cast<size_t>(w));
      const uint8_t got = back.Row(StorageRow(back, y))[4 * x + 3];
      const uint8_t want = ownAlpha ? own[i] : (srcIn[i] ? 255 : 0);
      if (got != want) return "alpha " + std::to_string(got) + " for " + std::to_string(want) + " at pixel " + std::to_string(i);
    }
  }
  // Resolutions where the format holds them.
  if (t.format == FMT_BMP || t.format == FMT_BMP_RLE || t.format == FMT_OS2_2) {
    if (back.XResolution() != src.XResolution() || back.YResolution() != src.YResolution()) {
      return "resolution differs";
    }
  }
  return "";
}

class RoundTrip : public dt::LedgerTest {};

TEST_F(RoundTrip, EveryFormatAndDepthGivesThePictureBack) {
  const uint64_t count = EnvNumber("DIBKIT_ROUNDTRIP_COUNT", 64);
  const uint64_t seed = EnvNumber("DIBKIT_ROUNDTRIP_SEED", 20261224);
  // To repeat one reported picture: its number as the first.
  const uint64_t first = EnvNumber("DIBKIT_ROUNDTRIP_FIRST", 0);
  const auto started = std::chrono::steady_clock::now();
  dt::TempFile dir;
  const std::string path = dir.Path() + ".trip";
  Stats stats;
  for (uint64_t i = first; i < first + count; ++i) {
    std::mt19937 rng(static_cast<uint32_t>(seed * 1000003u + i));
    // Every residue mod 32 in turn, from 1 to 300, so that any 32 pictures
    // in a row have them all; the source kind steps on by one more every 32
    // pictures, so that 256 in a row have every kind with every residue.
    const uint64_t kinds = sizeof kSources / sizeof kSources[0];
    const size_t k = static_cast<size_t>((i + i / 32) % kinds);
    const SourceKind& kind = kSources[k];
    const int32_t residue = static_cast<int32_t>(i % 32);
    const int32_t most = (300 - residue) / 32;
    int32_t width = residue + 32 * std::uniform_int_distribution<int32_t>(residue == 0 ? 1 : 0, most)(rng);
    const int32_t height = std::uniform_int_distribution<int32_t>(1, 4)(rng);
    const int32_t view = std::bernoulli_distribution(0.5)(rng) ? VIEW_TOP_DOWN : VIEW_BOTTOM_UP;
    int32_t colours = 0;
    if (kind.bpp <= 8) {
      colours = std::uniform_int_distribution<int32_t>(1, 1 << kind.bpp)(rng);
    }
    const bool region = std::bernoulli_distribution(0.7)(rng);
    for (size_t ti = 0; ti < sizeof kTargets / sizeof kTargets[0]; ++ti) {
      const Target& t = kTargets[ti];
      // Icons hold at most 255 (bitmap images) or 256 (PNG) pixels a side:
      // step down by 64, which keeps the residue.
      int32_t w = width;
      const int32_t limit = t.format == FMT_ICO_PNG ? 256 : (t.format == FMT_ICO || t.format == FMT_CUR ? 255 : 1 << 30);
      while (w > limit) w -= 64;
      std::mt19937 picRng(static_cast<uint32_t>(seed + i * 7919u));
      dibkit::Bitmap src = dt::RandomPicture(w, height, kind.bpp, &picRng, kind.order, view, colours);
      if (region) src.SetRegionFromMask(dt::RandomMask(w, height, &picRng));
      src.SetResolution(std::uniform_int_distribution<int32_t>(0, 1200)(picRng),
                        std::uniform_int_distribution<int32_t>(0, 1200)(picRng));
      const std::string diff = Check(src, kind, t, path, &stats);
      ++stats.trips;
      stats.covered.insert({static_cast<int>(ti), static_cast<int>(k)});
      stats.residues.insert({static_cast<int>(ti), w % 32});
      if (!diff.empty() && stats.failures.size() < 50) {
        stats.failures.push_back("picture " + std::to_string(i) + " (seed " + std::to_string(seed) +
                                 ", source " + kind.name + ", " + std::to_string(w) + "x" +
                                 std::to_string(height) + (view == VIEW_TOP_DOWN ? " top-down" : "") +
                                 (region ? ", region" : "") + ") as " + t.name + ": " + diff);
      } else if (!diff.empty()) {
        stats.failures.push_back("");
      }
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("round trips: %llu pictures, %llu trips (%llu through the quantiser), seed %llu, "
              "%.1f s, %zu differences\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(stats.trips),
              static_cast<unsigned long long>(stats.quantised), static_cast<unsigned long long>(seed),
              seconds, stats.failures.size());
  for (const std::string& f : stats.failures) {
    if (!f.empty()) ADD_FAILURE() << f;
  }
  // Any 32 pictures in a row give every target every residue of the width.
  const size_t targets = sizeof kTargets / sizeof kTargets[0];
  if (count >= 32) {
    EXPECT_EQ(stats.residues.size(), 32 * targets);
  }
  if (count >= 256) {
    EXPECT_EQ(stats.covered.size(), targets * (sizeof kSources / sizeof kSources[0]));
  }
  EXPECT_TRUE(stats.failures.empty());
  std::remove(path.c_str());
  EXPECT_TRUE(dt::LedgerBalanced());
}

}  // namespace
