// The checker on OS/2 bitmap arrays: each bitmap of the array is checked as
// the same bitmap on its own is, its findings naming it by its place in the
// chain. Arrays are built in code from lone bitmap files, in both layouts
// writers use (each image's pixels behind its own headers, or every header
// first and all pixels behind them), and from the corpus's OS/2 files.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Checking.h"
#include "Saving.h"
#include "Support.h"
#include "dibkit/icons.h"

namespace {

using dibkit::Finding;
using dt::ByteBuilder;
using dt::Bytes;
using dt::Check;
using dt::Describe;
using dt::Get32;

enum class Layout { kInline, kPixelsBehind };

// An array of the lone bitmap files `files` ("BM", their pixel offset
// counted from their own start). kInline: each array header is followed by
// its whole file. kPixelsBehind: the chain of array headers with each
// file's headers and palette, then every file's pixels in order. Offsets
// are moved to count from the array's start, as arrays count them.
Bytes MakeArray(const std::vector<Bytes>& files, Layout layout) {
  std::vector<size_t> heads;  // bytes of each element in the chain
  for (const Bytes& f : files) heads.push_back(14 + (layout == Layout::kInline ? f.size() : Get32(f, 10)));
  size_t chainEnd = 0;
  for (size_t h : heads) chainEnd += h;
  ByteBuilder b;
  size_t at = 0;
  size_t pixelsAt = chainEnd;
  for (size_t i = 0; i < files.size(); ++i) {
    const Bytes& f = files[i];
    const uint32_t offset = Get32(f, 10);
    const size_t next = i + 1 < files.size() ? at + heads[i] : 0;
    b.Ascii("BA").U32(40).U32(static_cast<uint32_t>(next)).U16(0).U16(0);
    const size_t fileAt = at + 14;
    if (layout == Layout::kInline) {
      b.Raw(f).Put32(fileAt + 10, static_cast<uint32_t>(fileAt + offset));
    } else {
      b.Raw(Bytes(f.begin(), f.begin() + offset)).Put32(fileAt + 10, static_cast<uint32_t>(pixelsAt));
      pixelsAt += f.size() - offset;
    }
    at += heads[i];
  }
  if (layout == Layout::kPixelsBehind) {
    for (const Bytes& f : files) b.Raw(Bytes(f.begin() + Get32(f, 10), f.end()));
  }
  return b.Build();
}

// Sound lone files: 24 bits with a 40-byte header, 8 bits with an OS/2 1.x
// core header and its 3-byte palette, 1 bit with a counted palette.
Bytes Sound24() {
  ByteBuilder b;
  b.FileHeader(54).Info40(2, 2, 24).Put32(14 + 20, 16).Fill(16, 0x40);
  return b.Finish().Build();
}

Bytes SoundCore8() {
  ByteBuilder b;
  b.FileHeader(14 + 12 + 256 * 3).Core12(3, 2, 8);
  for (int i = 0; i < 256; ++i) b.U8(i).U8(i).U8(i);
  b.Fill(8, 7);
  return b.Finish().Build();
}

Bytes Sound1() {
  ByteBuilder b;
  b.FileHeader(14 + 40 + 8).Info40(5, 3, 1, 0, 2).U32(0).U32(0x00FFFFFF).Fill(12, 0xA8);
  return b.Finish().Build();
}


// The findings a lone file gives, as image `image` of an array gives them:
// the file header's size field is not the file's size there.
std::vector<std::string> AsMember(const std::vector<Finding>& lone, int32_t image) {
  std::vector<std::string> codes;
  for (const Finding& f : lone) {
    if (f.code == "file-size") continue;
    codes.push_back(f.code + " " + dibkit::CheckLevelName(f.level) + " image " + std::to_string(image));
  }
  return codes;
}

std::vector<std::string> Codes(const std::vector<Finding>& findings) {
  std::vector<std::string> codes;
  for (const Finding& f : findings) {
    codes.push_back(f.code + " " + dibkit::CheckLevelName(f.level) + " image " + std::to_string(f.image));
  }
  return codes;
}

class CheckArray : public dt::LedgerTest {};

// Sound bitmaps in an array, in either layout: no finding at all.
TEST_F(CheckArray, SoundArrayHasNoFinding) {
  const std::vector<Bytes> files = {Sound24(), SoundCore8(), Sound1()};
  for (const Bytes& f : files) {
    int32_t st = 0;
    ASSERT_TRUE(Check(f, &st).empty()) << Describe(Check(f, &st));
  }
  for (const Layout layout : {Layout::kInline, Layout::kPixelsBehind}) {
    SCOPED_TRACE(layout == Layout::kInline ? "inline" : "pixels behind");
    int32_t st = 0;
    const std::vector<Finding> findings = Check(MakeArray(files, layout), &st);
    EXPECT_STATUS(st, SUCCESS);
    EXPECT_TRUE(findings.empty()) << Describe(findings);
  }
}

// A broken bitmap as the last of three in an array gives the findings it
// gives on its own, naming image 3, and nothing names the sound images.
TEST_F(CheckArray, BrokenMemberGivesItsOwnFindings) {
  struct Case {
    const char* code;
    Bytes file;
    // Pixels that start inside their own palette are a fault only where
    // the pixels follow the palette.
    bool inlineOnly = false;
  };
  std::vector<Case> cases;
  cases.push_back({"image-size", ByteBuilder().Raw(Sound24()).Put32(14 + 20, 20).Build()});
  cases.push_back({"outside", ByteBuilder().Raw(Sound24()).Truncate(54 + 10).Build()});
  {
    ByteBuilder b;  // 1 bit per pixel, 5 colours counted
    b.FileHeader(14 + 40 + 8).Info40(2, 2, 1, 0, 5).Fill(8).Fill(8).Finish();
    cases.push_back({"palette-count", b.Build()});
  }
  {
    ByteBuilder b;  // the pixels start inside the palette
    b.FileHeader(14 + 40 + 4).Info40(2, 2, 1).Fill(8).Fill(8).Finish();
    cases.push_back({"pixel-offset", b.Build(), true});
  }
  {
    ByteBuilder b;  // 3 pixels wide, one run of 4 pixels in its row
    b.FileHeader(14 + 40 + 64).Info40(3, 1, 4, 2).Palette4(16).Raw({4, 0x12, 0, 1});
    cases.push_back({"rle4-odd-row", b.Put32(14 + 20, 4).Finish().Build()});
  }
  {
    ByteBuilder b;  // RLE8 codes that never end
    b.FileHeader(14 + 40 + 1024).Info40(2, 2, 8, 1).Palette4(256).Raw({2, 1, 0, 0, 2, 1});
    cases.push_back({"outside", b.Finish().Build()});
  }
  {
    ByteBuilder b;
    b.FileHeader(54).Info40(1, 1, 32).Raw({1, 2, 3, 0x80}).Put32(14 + 20, 4).Finish();
    cases.push_back({"alpha-byte", b.Build()});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    int32_t st = 0;
    const std::vector<Finding> lone = Check(c.file, &st);
    ASSERT_STATUS(st, SUCCESS);
    ASSERT_TRUE(std::any_of(lone.begin(), lone.end(), [&](const Finding& f) { return f.code == c.code; }))
        << Describe(lone);
    for (const Layout layout : {Layout::kInline, Layout::kPixelsBehind}) {
      if (c.inlineOnly && layout != Layout::kInline) continue;
      SCOPED_TRACE(layout == Layout::kInline ? "inline" : "pixels behind");
      const std::vector<Finding> findings = Check(MakeArray({Sound24(), SoundCore8(), c.file}, layout), &st);
      EXPECT_STATUS(st, SUCCESS);
      EXPECT_EQ(Codes(findings), AsMember(lone, 3)) << Describe(findings);
      for (const Finding& f : findings) EXPECT_FALSE(f.what.empty() || f.todo.empty());
    }
  }
}

// The chain itself: an array that ends inside an image's headers, and a
// bitmap whose header the checker does not know, which makes the file one
// it cannot read, as the lone bitmap is.
TEST_F(CheckArray, CutChainAndUnknownHeaders) {
  const Bytes sound = MakeArray({Sound24(), Sound24()}, Layout::kInline);
  const size_t second = 14 + Sound24().size();
  for (const size_t cut : {second + 14 + 10, second + 14 + 20, second + 2}) {
    SCOPED_TRACE(cut);
    int32_t st = 0;
    const std::vector<Finding> findings = Check(Bytes(sound.begin(), sound.begin() + static_cast<long>(cut)), &st);
    EXPECT_STATUS(st, SUCCESS);
    ASSERT_EQ(findings.size(), 1u) << Describe(findings);
    EXPECT_EQ(findings[0].code, "outside");
    EXPECT_EQ(findings[0].image, 2);
    EXPECT_EQ(findings[0].level, dibkit::CheckLevel::kError);
  }
  ByteBuilder b;
  b.Raw(sound).Put32(second + 14 + 14, 200);  // the second bitmap's header size
  int32_t st = 0;
  EXPECT_TRUE(Check(b.Build(), &st).empty());
  EXPECT_STATUS(st, ERR_FORMAT);
  // An image that is no bitmap (an OS/2 icon's "CI") is not looked at.
  ByteBuilder icon;
  icon.Raw(sound);
  icon.Put16(second + 14, 'C' | ('I' << 8));
  EXPECT_TRUE(Check(icon.Build(), &st).empty());
  EXPECT_STATUS(st, SUCCESS);
}

// Every prefix of a sound array and single-byte changes over its chain and
// headers: a defined answer each time, never a read outside (ASan watches).
TEST_F(CheckArray, CutAndChangedArraysGiveDefinedAnswers) {
  for (const Layout layout : {Layout::kInline, Layout::kPixelsBehind}) {
    const Bytes sound = MakeArray({Sound24(), Sound1(), SoundCore8()}, layout);
    for (size_t n = 0; n <= sound.size(); ++n) {
      int32_t st = 0;
      (void)Check(Bytes(sound.begin(), sound.begin() + static_cast<long>(n)), &st);
      EXPECT_TRUE(st == SUCCESS || st == ERR_FORMAT) << n;
    }
    const size_t heads = layout == Layout::kInline ? 14 + Sound24().size() + 14 + Sound1().size() + 60
                                                   : 3 * 14 + 54 + 62 + 60;
    for (size_t at = 0; at < std::min(sound.size(), heads); ++at) {
      for (const uint8_t v : {uint8_t{0}, uint8_t{0x7F}, uint8_t{0xFF}}) {
        Bytes changed = sound;
        changed[at] = v;
        int32_t st = 0;
        (void)Check(changed, &st);
        EXPECT_TRUE(st == SUCCESS || st == ERR_FORMAT) << at;
      }
    }
  }
}

// Many images that share one block of pixel data cost the checker no more
// than a few readings of the file: the first images' pixels are read and
// found, the others' are left out once that much is read.
TEST_F(CheckArray, ImagesSharingPixelsAreNotReadOverAndOver) {
  constexpr int32_t kSide = 256;
  constexpr size_t kImages = 4000;
  // Every image: array header and bitmap headers of a 32-bit picture whose
  // fourth bytes are 0 but for the last pixel's (so that finding it takes
  // reading them all), all pointing at the same pixels behind the chain.
  constexpr size_t kElement = 14 + 14 + 40;
  ByteBuilder b;
  const size_t pixels = kElement * kImages;
  for (size_t i = 0; i < kImages; ++i) {
    const size_t next = i + 1 < kImages ? (i + 1) * kElement : 0;
    b.Ascii("BA").U32(40).U32(static_cast<uint32_t>(next)).U16(0).U16(0);
    b.FileHeader(static_cast<uint32_t>(pixels)).Info40(kSide, kSide, 32);
  }
  b.Fill(static_cast<size_t>(kSide) * kSide * 4 - 1, 0).U8(0x80);
  int32_t st = 0;
  const std::vector<Finding> findings = Check(b.Build(), &st);
  EXPECT_STATUS(st, SUCCESS);
  ASSERT_FALSE(findings.empty());
  EXPECT_EQ(findings[0].code, "alpha-byte");
  EXPECT_EQ(findings[0].image, 1);
  // Two readings of the file cover four of the 256 KiB blocks.
  EXPECT_LE(findings.size(), 4u) << Describe(findings);
}

// The corpus's OS/2 files: its array gives no finding, as the lone bitmap
// it holds; every OS/2 bitmap of the suite, put in an array as its second
// image behind a sound one, gives its own findings there, naming image 2.
TEST_F(CheckArray, CorpusOs2FilesCheckAlikeAloneAndInArrays) {
  int32_t st = 0;
  const Bytes array = dt::ReadFile(dt::CorpusPath("bmpsuite/x/ba-bm.bmp"));
  ASSERT_GT(array.size(), 28u);
  std::vector<Finding> findings = Check(array, &st);
  EXPECT_STATUS(st, SUCCESS);
  EXPECT_TRUE(findings.empty()) << Describe(findings);
  // Its one image as a lone file: the same bytes, offsets counted from the
  // image's own file header.
  ByteBuilder lone;
  lone.Raw(Bytes(array.begin() + 14, array.end())).Put32(10, Get32(array, 14 + 10) - 14);
  lone.Put32(2, static_cast<uint32_t>(array.size() - 14));
  findings = Check(lone.Build(), &st);
  EXPECT_STATUS(st, SUCCESS);
  EXPECT_TRUE(findings.empty()) << Describe(findings);

  size_t compared = 0;
  for (const char* folder : {"bmpsuite/g", "bmpsuite/q", "bmpsuite/b"}) {
    for (const std::string& path : dt::CorpusFiles(folder)) {
      if (path.find("os2") == std::string::npos) continue;
      SCOPED_TRACE(path);
      const Bytes file = dt::ReadFile(path);
      const std::vector<Finding> alone = Check(file, &st);
      if (st != SUCCESS || file.size() < 14) continue;
      findings = Check(MakeArray({SoundCore8(), file}, Layout::kInline), &st);
      EXPECT_STATUS(st, SUCCESS);
      EXPECT_EQ(Codes(findings), AsMember(alone, 2)) << Describe(findings);
      ++compared;
    }
  }
  EXPECT_GE(compared, 8u);
}

}  // namespace
