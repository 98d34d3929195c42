#!/usr/bin/env python3
"""Whole-process start-up of `dibkit info` on one small file, beside `cat` of
the same file and the dynamic loader's cost of the libraries dibkit needs.

The loader's cost is the time of a program that does nothing, linked against
the libraries dibkit is linked against (the same DT_NEEDED list, so the same
mapping, relocation and library constructors), less the time of the same
program linked against the C library alone. Every run is a fresh process,
started with posix_spawn and waited for; the four commands take turns, so that
the machine's load falls on all of them alike. Medians of the rounds.

  bench/startup.py BUILD_DIR [FILE] [--rounds N]

Target: dibkit info within 2 x (cat + the loader's cost).
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def run_once(argv):
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("startup: %s failed" % " ".join(argv))
    return elapsed


def needed(binary):
    out = subprocess.run(["readelf", "-d", binary], check=True, capture_output=True, text=True).stdout
    libs = []
    for line in out.splitlines():
        if "(NEEDED)" in line:
            libs.append(line.split("[", 1)[1].rstrip("]"))
    return libs


def build_empty(tmp, build, libs):
    src = os.path.join(tmp, "empty.c")
    with open(src, "w") as f:
        f.write("int main(void) { return 0; }\n")
    plain = os.path.join(tmp, "empty_libc")
    subprocess.run(["cc", "-O2", src, "-o", plain], check=True)
    linked = os.path.join(tmp, "empty_libs")
    libdir = os.path.join(build, "lib")
    args = ["cc", "-O2", src, "-o", linked, "-L" + libdir, "-Wl,-rpath," + libdir, "-Wl,--no-as-needed"]
    for lib in libs:
        args.append("-l:" + lib)
    subprocess.run(args, check=True)
    return plain, linked


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("file", nargs="?")
    ap.add_argument("--rounds", type=int, default=400)
    a = ap.parse_args()
    dibkit = os.path.join(a.build, "bin", "dibkit")
    src_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = a.file or os.path.join(src_dir, "samples", "os2_core.bmp")
    cat = subprocess.run(["sh", "-c", "command -v cat"], check=True, capture_output=True, text=True).stdout.strip()
    with tempfile.TemporaryDirectory() as tmp:
        plain, linked = build_empty(tmp, a.build, needed(dibkit))
        cmds = {
            "cat": [cat, path],
            "empty_libc": [plain],
            "empty_libs": [linked],
            "dibkit_info": [dibkit, "info", path],
        }
        times = {k: [] for k in cmds}
        for _ in range(20):  # warm the page cache and the loader's caches
            for k, argv in cmds.items():
                run_once(argv)
        for _ in range(a.rounds):
            for k, argv in cmds.items():
                times[k].append(run_once(argv))
    med = {k: statistics.median(v) / 1e3 for k, v in times.items()}
    q = {k: statistics.quantiles(v, n=4) for k, v in times.items()}
    loader = max(0.0, med["empty_libs"] - med["empty_libc"])
    bound = 2 * (med["cat"] + loader)
    print("| command | median µs | quartiles µs |")
    print("|---|---|---|")
    for k in cmds:
        print("| %s | %.0f | %.0f–%.0f |" % (k, med[k], q[k][0] / 1e3, q[k][2] / 1e3))
    print()
    print("file: %s (%d bytes), %d rounds" % (path, os.path.getsize(path), a.rounds))
    print("loader's cost of dibkit's libraries: %.0f µs; bound 2 x (cat + loader) = %.0f µs; "
          "dibkit info %.0f µs = %.2f x (cat + loader): %s"
          % (loader, bound, med["dibkit_info"], med["dibkit_info"] / (med["cat"] + loader),
             "met" if med["dibkit_info"] <= bound else "MISSED"))


if __name__ == "__main__":
    main()
