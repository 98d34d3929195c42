// dibkit_manifest CORPUS_DIR: print the corpus manifest to standard output.
// Refuses (status 1) when the run leaves the host's ledger unbalanced, so a
// leaking codec cannot produce a manifest that looks fine.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "ManifestLines.h"
#include "dibkit/ledger.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dibkit_manifest CORPUS_DIR > tests/data/corpus_manifest.tsv\n");
    return 2;
  }
  const std::string corpus = argv[1];
  std::error_code ec;
  if (!std::filesystem::is_directory(corpus, ec)) {
    std::fprintf(stderr, "dibkit_manifest: %s is not a folder\n", corpus.c_str());
    return 2;
  }
  for (const std::string& line : dibkit::manifest::ManifestLines(corpus)) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
  }
  const dibkit::LedgerSnapshot ledger = dibkit::ledger::Snapshot();
  if (!ledger.Balanced()) {
    std::fprintf(stderr, "dibkit_manifest: the host's ledger is not balanced:\n%s\n",
                 ledger.Describe().c_str());
    return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
