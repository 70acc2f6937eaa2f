#!/usr/bin/env python3
"""Keeps the folders under src/ a ladder.

Each source folder has a file `deps` naming the folders its files may include, one per line.
Folders below it on the ladder are listed plainly; a folder above it may be listed only under
the heading "# Upward", each entry followed on the same line by " -- " and the reason the call
must go up. Record headers (`*_st.h`) and the controller-event header may be included from
anywhere; a record header itself includes only record headers, `or/or.h` and the foundation.

Usage: check_layering.py [--report]   (--report also lists every upward entry with its reason)
"""
import os
import re
import sys

# Bottom to top. src/or/main.cpp is the binary's one file and stands above everything.
LADDER = [
    "common", "ext", "wirepak", "common/crypto", "or",
    "or/config", "or/identity", "or/history", "or/mainloop", "or/nodelist", "or/link",
    "or/circuit", "or/stream", "or/directory", "or/relay", "or/rend", "or/control", "or/app", "tools",
]
FOUNDATION = {"common", "ext", "wirepak", "common/crypto"}
ANYWHERE = {"or/control/control_events.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def folder_of(path):
    """The ladder folder of a src-relative path (a file or an include)."""
    d = os.path.dirname(path)
    return d


def is_record_header(inc):
    return inc.endswith("_st.h")


def read_deps(src, folder):
    """Returns (plain, upward, errors): folder sets, and problems with the file itself."""
    path = os.path.join(src, folder, "deps")
    errors = []
    plain, upward = set(), {}
    if not os.path.exists(path):
        return None, None, ["src/%s has no deps file" % folder]
    section = "plain"
    for n, raw in enumerate(open(path, encoding="utf-8"), 1):
        line = raw.strip()
        if not line:
            continue
        if line.startswith("#"):
            if line.lower().startswith("# upward"):
                section = "upward"
            continue
        where = "src/%s/deps:%d" % (folder, n)
        if section == "plain":
            name = line.split()[0]
            if name not in LADDER:
                errors.append("%s: %s is not a source folder" % (where, name))
            elif LADDER.index(name) >= LADDER.index(folder):
                errors.append("%s: %s stands above %s; list it under '# Upward' with its reason"
                              % (where, name, folder))
            plain.add(name)
        else:
            name, sep, why = line.partition(" -- ")
            name = name.strip()
            if not sep or not why.strip():
                errors.append("%s: the upward entry %s gives no reason (' -- why')" % (where, name))
            if name not in LADDER:
                errors.append("%s: %s is not a source folder" % (where, name))
            elif LADDER.index(name) <= LADDER.index(folder):
                errors.append("%s: %s is below %s; list it plainly" % (where, name, folder))
            if folder in FOUNDATION:
                errors.append("%s: the foundation includes nothing above it" % where)
            upward[name] = why.strip()
    return plain, upward, errors


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    src = os.path.join(top, "src")
    report = "--report" in sys.argv
    errors = []
    deps = {}
    for folder in LADDER:
        if not os.path.isdir(os.path.join(src, folder)):
            continue
        plain, upward, errs = read_deps(src, folder)
        errors += errs
        if plain is not None:
            deps[folder] = (plain, upward)
    for root, dirs, files in os.walk(src):
        rel_dir = os.path.relpath(root, src)
        if rel_dir == "test" or rel_dir.startswith("test" + os.sep):
            dirs[:] = []
            continue
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            rel = os.path.join(rel_dir, name) if rel_dir != "." else name
            if rel == "or/main.cpp":
                continue
            folder = folder_of(rel)
            if folder not in deps:
                if folder not in LADDER:
                    errors.append("src/%s: its folder %s is not on the ladder" % (rel, folder))
                continue
            plain, upward = deps[folder]
            record = is_record_header(rel)
            for n, line in enumerate(open(os.path.join(root, name), encoding="utf-8",
                                          errors="replace"), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                inc = m.group(1)
                target = folder_of(inc)
                if not target:
                    continue  # a file of the same folder named bare
                if record:
                    if not (is_record_header(inc) or inc == "or/or.h" or target in FOUNDATION):
                        errors.append("src/%s:%d: a record header includes only record headers, "
                                      "or/or.h and the foundation, not %s" % (rel, n, inc))
                    continue
                if target == folder or inc in ANYWHERE or is_record_header(inc):
                    continue
                if target in plain or target in upward:
                    continue
                if target in LADDER and LADDER.index(target) > LADDER.index(folder):
                    errors.append("src/%s:%d: includes %s from %s, above %s (call down, register "
                                  "a hook, or add an upward entry with its reason)"
                                  % (rel, n, inc, target, folder))
                else:
                    errors.append("src/%s:%d: includes %s, but src/%s/deps does not list %s"
                                  % (rel, n, inc, folder, target))
    if report:
        count = 0
        for folder in LADDER:
            if folder in deps:
                for name, why in sorted(deps[folder][1].items()):
                    count += 1
                    print("upward: %s -> %s: %s" % (folder, name, why))
        print("upward entries: %d" % count)
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        print("check-layering: %d problem(s)" % len(errors), file=sys.stderr)
        return 1
    print("check-layering: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
