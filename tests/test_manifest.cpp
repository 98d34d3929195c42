// The corpus manifest pins what the query and a default load make of every
// file and page of the shared corpus (statuses, geometry, record fields and a
// hash of pixels, palette and region). A change in behaviour shows here as a
// readable diff of lines: either it is a bug, or the manifest is regenerated
// and the diff reviewed. Regenerate from the source folder with
//   BUILD/bin/dibkit_manifest ../shared/corpus > tests/data/corpus_manifest.tsv
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "ManifestLines.h"
#include "Support.h"

namespace {

const char* const kManifestPath = DIBKIT_SOURCE_DIR "/tests/data/corpus_manifest.tsv";

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lines are matched by file and page, so that a file added or removed shows
// as one line instead of shifting every line after it. Comment lines match
// themselves.
std::string Key(const std::string& line) {
  if (line.empty() || line[0] == '#') return line;
  const size_t first = line.find('\t');
  if (first == std::string::npos) return line;
  const size_t second = line.find('\t', first + 1);
  return line.substr(0, second);
}

// Every line that differs, as have/want pairs in the order of the wanted
// file, then lines only the codec produced.
std::string Diff(const std::vector<std::string>& have, const std::vector<std::string>& want) {
  std::map<std::string, std::string> haveByKey;
  for (const std::string& line : have) haveByKey.emplace(Key(line), line);
  std::map<std::string, bool> wanted;
  std::ostringstream out;
  for (const std::string& line : want) {
    const std::string key = Key(line);
    wanted[key] = true;
    const auto it = haveByKey.find(key);
    if (it == haveByKey.end()) {
      out << "have: (no line)\nwant: " << line << "\n";
    } else if (it->second != line) {
      out << "have: " << it->second << "\nwant: " << line << "\n";
    }
  }
  for (const std::string& line : have) {
    if (!wanted.count(Key(line))) out << "have: " << line << "\nwant: (no line)\n";
  }
  return out.str();
}

class CorpusManifest : public dt::LedgerTest {};

TEST_F(CorpusManifest, EveryFileAndPageBehavesAsCheckedIn) {
  std::error_code ec;
  if (!std::filesystem::is_directory(DIBKIT_CORPUS_DIR, ec)) {
    GTEST_SKIP() << "no corpus at " << DIBKIT_CORPUS_DIR;
  }
  const std::vector<std::string> want = ReadLines(kManifestPath);
  ASSERT_FALSE(want.empty()) << "cannot read " << kManifestPath;

  const std::vector<std::string> have = dibkit::manifest::ManifestLines(DIBKIT_CORPUS_DIR);
  EXPECT_TRUE(dt::LedgerBalanced());

  const std::string diff = Diff(have, want);
  EXPECT_TRUE(diff.empty()) << "the codec's lines differ from " << kManifestPath
                            << "; a bug, or regenerate and review the diff:\n" << diff;
  if (diff.empty()) {
    EXPECT_EQ(have, want) << "same lines in another order";
  }
}

}  // namespace
