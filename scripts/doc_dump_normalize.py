#!/usr/bin/env python3
"""Puts mox-doc-dump's output in a form two runs can be compared in: the name of the program's
own data directory goes, and the flavors of detached signatures (kept in a hash map whose order
changes from run to run) are sorted. Reads standard input, writes standard output."""
import re
import sys


def main():
    out = []
    blocks = None  # the flavor blocks of the current detached-signature document
    for line in sys.stdin:
        line = re.sub(r"/tmp/mox_doc_dump_[A-Za-z0-9]+", "DATADIR", line)
        if blocks is not None:
            if line.startswith(" digests ") or line.startswith(" signatures "):
                blocks.append([line])
                continue
            if line.startswith("  sig ") and blocks:
                blocks[-1].append(line)
                continue
            for b in sorted(blocks):
                out.extend(b)
            blocks = None
        out.append(line)
        if line.startswith("dsigs ok") or line.startswith(" times="):
            blocks = [] if line.startswith(" times=") else None
    if blocks:
        for b in sorted(blocks):
            out.extend(b)
    sys.stdout.write("".join(out))


if __name__ == "__main__":
    main()
