// The fault sweep every sweeping test shares: a clean run of an operation
// counts the calls of each kind of host call that can fail; then, for each
// kind and each n up to that count, the n-th call fails and the run is
// checked: the fault fired, the status is one that failure stands for, the
// ledger is balanced, and a file the failure must not change is byte for
// byte as it was. A sweep's own checks of each run come on top.
#ifndef DIBKIT_TEST_SWEEP_H
#define DIBKIT_TEST_SWEEP_H

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Support.h"
#include "dibkit/ledger.h"

namespace dt {

// What one run of the operation gave.
struct SweepRun {
  int32_t status = 0;
  uint64_t writes = 0;  // V_RedirectedWrite calls of the run
  bool exists = false;  // the sweep's file after the run
  Bytes after;          // and its bytes
};

// The call a run failed.
struct SweepPoint {
  dibkit::FaultKind kind = dibkit::FaultKind::kAlloc;
  uint64_t n = 0;      // 1-based
  uint64_t count = 0;  // the calls of this kind in the clean run
  std::string where;   // "NAME / KIND #N", for messages
};

struct Sweep {
  std::string name;
  // The kinds to fail; empty: every kind.
  std::vector<dibkit::FaultKind> kinds;
  // The status a failing call that returns one reports.
  int32_t faultStatus = -1000;
  // The file the operation works on (read after every run); empty: none.
  std::string path;
  // Puts the file as every run starts (optional), before the ledger's
  // counts are reset.
  std::function<void()> prepare;
  // The operation; returns its status.
  std::function<int32_t()> run;
  // What the clean run answers; a refusal (not SUCCESS) leaves the file.
  int32_t cleanStatus = SUCCESS;
  // The statuses a failed run may give (optional: unchecked without it).
  std::function<std::set<int32_t>(const SweepPoint&, const SweepRun&)> allowed;
  // True where the failed run must leave the file as `prepare` made it
  // (optional: never without it).
  std::function<bool(const SweepPoint&, const SweepRun&)> mustLeaveFile;
  // The ledger after each run (optional: LedgerBalanced).
  std::function<::testing::AssertionResult()> balanced;
  // Also arm the call one past the clean run's count: it must not fire, and
  // the run must give the clean run's status and bytes.
  bool oneMore = false;
  // The sweep's own checks of a failed run (optional); it runs under a
  // SCOPED_TRACE of the point, so EXPECT_ macros name it.
  std::function<void(const SweepPoint&, const SweepRun& run, const SweepRun& clean)> extra;
  // Where a failure found by the engine goes (optional: ADD_FAILURE).
  std::function<void(const std::string& where, const std::string& what)> fail;
};

// What a sweep tried.
struct SweepTotals {
  bool cleanRan = false;  // false: the clean run failed and nothing was tried
  SweepRun clean;
  uint64_t points = 0;    // runs with a fault armed within the clean count
  uint64_t byKind[static_cast<int>(dibkit::FaultKind::kCount)] = {};
};

// Runs the sweep; the fault plan is disarmed when it returns.
SweepTotals RunSweep(const Sweep& sweep);

}  // namespace dt

#endif  // DIBKIT_TEST_SWEEP_H
