/*
 * Drives an operation through one clean run, then through one run per call that can be made to
 * fail. RunSweep records the file's starting state, lets RunOnce do the clean run and takes the
 * call counts from the ledger; those counts bound the fault loop. Every run goes through RunOnce,
 * which prepares the file and resets the ledger, so operation and `prepare` must be repeatable and
 * make the same calls each time.
 */
#include "Sweep.h"

#include <sys/stat.h>

namespace dt {

namespace {

using dibkit::FaultKind;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// One run: the file put in place, the ledger's counts reset, the fault (if
// any) armed for the run alone.
SweepRun RunOnce(const Sweep& s, const FaultKind* kind, uint64_t n, bool* fired) {
  // Must precede the reset, or the host calls of `prepare` would be counted among the operation's
  // own.
  if (s.prepare) s.prepare();
  dibkit::ledger::Reset();
  SweepRun r;
  if (kind != nullptr) {
    // The guard's scope ends with this branch, so `fired` is read inside it and the file is read
    // back after it.
    dibkit::ScopedFault fault(*kind, n, s.faultStatus);
    r.status = s.run();
    *fired = dibkit::faults::Fired();
  } else {
    r.status = s.run();
  }
  r.writes = dibkit::ledger::Calls(FaultKind::kWrite);
  if (!s.path.empty()) {
    r.exists = Exists(s.path);
    if (r.exists) r.after = ReadFile(s.path);
  }
  return r;
}

}  // namespace

SweepTotals RunSweep(const Sweep& s) {
  auto fail = [&](const std::string& where, const std::string& what) {
    if (s.fail) {
      s.fail(where, what);
    } else {
      ADD_FAILURE() << where << ": " << what;
    }
  };
  auto balanced = [&] { return s.balanced ? s.balanced() : LedgerBalanced(); };
  SweepTotals t;
  dibkit::faults::Disarm();

  // The file as every run finds it.
  bool existedBefore = false;
  Bytes before;
  if (s.prepare) s.prepare();
  if (!s.path.empty()) {
    existedBefore = Exists(s.path);
    if (existedBefore) before = ReadFile(s.path);
  }
  // A file that appears where none was counts as a change; with no path both flags are false and
  // this holds.
  auto unchanged = [&](const SweepRun& r) {
    return r.exists == existedBefore && (!existedBefore || r.after == before);
  };

  t.clean = RunOnce(s, nullptr, 0, nullptr);
  if (t.clean.status != s.cleanStatus) {
    fail(s.name, "the clean run gives " + Status(t.clean.status) + ", not " +
                     Status(s.cleanStatus));
    // Without the expected clean run its call counts mean nothing, so cleanRan stays false and no
    // fault is tried.
    return t;
  }
  if (s.cleanStatus != SUCCESS && !unchanged(t.clean)) fail(s.name, "the refusal changed the file");
  if (const ::testing::AssertionResult b = balanced(); !b) {
    fail(s.name, std::string("the clean run leaves resources behind: ") + b.message());
  }
  t.cleanRan = true;
  std::vector<FaultKind> kinds = s.kinds;
  if (kinds.empty()) {
    for (int k = 0; k < static_cast<int>(FaultKind::kCount); ++k) kinds.push_back(static_cast<FaultKind>(k));
  }
  // Copied out now because each later RunOnce resets the ledger.
  uint64_t counts[static_cast<int>(FaultKind::kCount)] = {};
  for (int k = 0; k < static_cast<int>(FaultKind::kCount); ++k) {
    counts[k] = dibkit::ledger::Calls(static_cast<FaultKind>(k));
  }

  for (const FaultKind kind : kinds) {
    const uint64_t count = counts[static_cast<int>(kind)];
    // With a count of 3, n runs 1, 2, 3, and also 4 when oneMore is set; with a count of 0 only
    // oneMore gives a run.
    for (uint64_t n = 1; n <= count + (s.oneMore ? 1 : 0); ++n) {
      SweepPoint p;
      p.kind = kind;
      p.n = n;
      p.count = count;
      p.where = s.name + " / " + dibkit::FaultKindName(kind) + " #" + std::to_string(n);
      bool fired = false;
      const SweepRun r = RunOnce(s, &kind, n, &fired);
      if (n > count) {
        // One call more than the clean run made: nothing fails, nothing changes.
        if (fired) fail(p.where, "the run made more calls than the clean run");
        if (r.status != t.clean.status || r.after != t.clean.after) {
          fail(p.where, "a run without a fault differs from the clean run");
        }
        continue;
      }
      ++t.points;
      ++t.byKind[static_cast<int>(kind)];
      // An unfired fault leaves an ordinary run, so the failure checks below would say nothing
      // about it.
      if (!fired) {
        fail(p.where, "the fault did not fire (the calls differ from the clean run)");
        continue;
      }
      if (s.allowed) {
        const std::set<int32_t> allowed = s.allowed(p, r);
        if (allowed.count(r.status) == 0) fail(p.where, "status " + Status(r.status));
      }
      if (const ::testing::AssertionResult b = balanced(); !b) {
        fail(p.where, std::string("left behind: ") + b.message());
      }
      if (s.mustLeaveFile && s.mustLeaveFile(p, r) && !unchanged(r)) {
        fail(p.where, "the file changed (" + Status(r.status) + ")");
      }
      if (s.extra) {
        SCOPED_TRACE(p.where);
        s.extra(p, r, t.clean);
      }
    }
  }
  dibkit::faults::Disarm();
  return t;
}

}  // namespace dt
