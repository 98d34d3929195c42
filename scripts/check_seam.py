#!/usr/bin/env python3
"""The seam between the filter and its host, checked.

The filter (API/Filters/Bmp/Common) and everything else meet only through
BmpHost.h, which has a folder of its own (API/Filters/Bmp/Include). This
fails when anything outside the filter can reach the filter's own files:

  - a source file outside the filter that includes one of them, by any
    spelling ("Bmp.h", "../Common/BmpRle.h", <Filters/Bmp/Common/Bmp.h>, a
    .cpp of the filter);
  - with --build DIR, a compile command of the build (compile_commands.json)
    that puts the filter's folder on the include path of a file outside it.

The layout test (tests/test_layout.cpp) and the RLE stream test
(tests/test_rle_streams.cpp) are the exceptions: unit tests of the filter's
own computations, which compile their source.

    python3 scripts/check_seam.py [--root DIR] [--build DIR]

Prints every finding as FILE:LINE: TEXT and exits 1; otherwise prints one
line saying what it checked and exits 0.
"""
import argparse
import json
import os
import re
import subprocess
import sys

FILTER = "API/Filters/Bmp/Common"
SEAM = "API/Filters/Bmp/Include"
# Unit tests of the filter's internals: they compile the filter's sources.
WHITE_BOX = {"tests/test_layout.cpp", "tests/test_rle_streams.cpp"}
SOURCE_ENDINGS = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inc", ".ipp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SKIP_DIRS = {".git", "node_modules"}


def project_files(root):
    """The project's files, relative to root: git's list where there is one
    (tracked and new files, not ignored ones such as build folders)."""
    try:
        out = subprocess.run(
            ["git", "-C", root, "ls-files", "-co", "--exclude-standard", "-z"],
            check=True, capture_output=True).stdout
        return [f for f in out.decode("utf-8", "surrogateescape").split("\0") if f]
    except (OSError, subprocess.CalledProcessError):
        files = []
        for here, dirs, names in os.walk(root):
            dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not d.startswith("build")]
            for n in names:
                files.append(os.path.relpath(os.path.join(here, n), root))
        return files


def inside(path, folder):
    return path == folder or path.startswith(folder + "/")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--build", help="a configured build folder holding compile_commands.json")
    args = parser.parse_args()
    root = os.path.realpath(args.root)
    filter_dir = os.path.join(root, FILTER)
    if not os.path.isdir(filter_dir):
        print(f"seam: no filter folder {filter_dir}", file=sys.stderr)
        return 2
    own = {n for n in os.listdir(filter_dir) if n != "CMakeLists.txt"}
    if "BmpHost.h" in own:
        print(f"seam: {FILTER}/BmpHost.h: BmpHost.h belongs in {SEAM}, not among the filter's own files")
        return 1

    findings = []
    checked = 0
    for rel in sorted(project_files(root)):
        if not rel.endswith(SOURCE_ENDINGS) or inside(rel, FILTER) or rel in WHITE_BOX:
            continue
        path = os.path.join(root, rel)
        if not os.path.isfile(path):
            continue
        checked += 1
        here = os.path.dirname(path)
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                name = m.group(2).strip()
                base = os.path.basename(name)
                beside = os.path.realpath(os.path.join(here, name))
                if os.path.exists(beside):
                    # Found beside the including file (as a quoted include is
                    # first looked for): only a path into the filter is wrong.
                    bad = inside(os.path.relpath(beside, root), FILTER) and m.group(1) == '"'
                else:
                    # Found through an include path: one of the filter's own
                    # names, alone or under its folder's name, is the filter's.
                    bad = base in own and (name == base or name.endswith("Common/" + base))
                bad = bad or "Filters/Bmp/Common/" in name
                if bad:
                    findings.append(f"{rel}:{number}: {line.strip()}")

    commands = 0
    if args.build:
        db = os.path.join(args.build, "compile_commands.json")
        try:
            with open(db, encoding="utf-8") as f:
                entries = json.load(f)
        except OSError as e:
            print(f"seam: cannot read {db}: {e}", file=sys.stderr)
            return 2
        flag = re.compile(r'(?:^|\s)(?:-I|-isystem\s*|-iquote\s*)"?' + re.escape(filter_dir) + r'/?(?:"|\s|$)')
        for e in entries:
            source = os.path.realpath(os.path.join(e.get("directory", ""), e["file"]))
            rel = os.path.relpath(source, root)
            if inside(rel, FILTER) or rel in WHITE_BOX or rel.startswith(".."):
                continue
            commands += 1
            command = e.get("command") or " ".join(e.get("arguments", []))
            if flag.search(command):
                findings.append(f"{rel}: compiled with the filter's folder on its include path ({db})")

    for line in findings:
        print(f"seam: {line}")
    if findings:
        print(f"seam: {len(findings)} place(s) outside {FILTER} reach the filter's own files; "
              f"they may include only BmpHost.h ({SEAM})")
        return 1
    what = f"{checked} source files" + (f" and {commands} compile commands" if args.build else "")
    print(f"seam: {what} outside the filter; none reaches its own files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
