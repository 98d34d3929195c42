// The corpus manifest: one tab-separated line per file and page of the shared
// corpus, pinning what the query and a default load make of it. The
// dibkit_manifest command prints it and test_manifest compares it with the
// checked-in copy, so both use these functions and cannot drift apart.
#ifndef DIBKIT_MANIFEST_LINES_H
#define DIBKIT_MANIFEST_LINES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dibkit::manifest {

// Icons and cursors are walked page by page up to this many pages, so that
// a directory claiming thousands of entries cannot make the manifest huge.
inline constexpr int32_t kMaxPages = 64;

// The comment line that says how to regenerate the file, and the line that
// names the columns.
const char* RegenerateComment();
const char* ColumnHeader();

// Every regular file below `corpusDir`, as sorted relative paths with '/'
// separators, without PNG references, TSV tables and Markdown notes. Empty
// when the folder does not exist.
std::vector<std::string> CorpusFiles(const std::string& corpusDir);

// The lines of one file: one for a bitmap, one per page (at most kMaxPages)
// for an icon or cursor whose query succeeds.
std::vector<std::string> FileLines(const std::string& corpusDir, const std::string& relative);

// The whole manifest: the comment, the column header, then FileLines of
// every CorpusFiles entry in order.
std::vector<std::string> ManifestLines(const std::string& corpusDir);

// 64-bit FNV-1a over `size` bytes, continuing from `hash`.
inline constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
uint64_t Fnv1a(uint64_t hash, const uint8_t* bytes, size_t size);

}  // namespace dibkit::manifest

#endif  // DIBKIT_MANIFEST_LINES_H
