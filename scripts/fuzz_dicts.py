#!/usr/bin/env python3
"""Writes the keyword dictionaries of the document fuzz targets, fuzz/dict/<target>.dict, from
the token tables of the document parsers: every keyword and annotation a table names (as it
starts a line, with the space after it), the object types the parsers compare, and the
object markers. Run it after a token table changes and commit what it writes.
Usage: scripts/fuzz_dicts.py [--check]  (--check: fail when a committed dictionary is stale)"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
NODELIST = ["src/or/nodelist/routerparse.cpp", "src/or/nodelist/microdesc_parse.cpp",
            "src/or/nodelist/ns_parse.cpp", "src/or/nodelist/authcert_parse.cpp",
            "src/or/nodelist/dsigs_parse.cpp"]
REND = ["src/or/rend/rendparse.cpp"]
# Each target and the parsers whose tables its inputs go through.
TARGETS = {
    "routerdesc": ["src/or/nodelist/routerparse.cpp"],
    "microdesc": ["src/or/nodelist/microdesc_parse.cpp"],
    "networkstatus": ["src/or/nodelist/ns_parse.cpp"],
    "authcert": ["src/or/nodelist/authcert_parse.cpp"],
    "detached_sigs": ["src/or/nodelist/dsigs_parse.cpp"],
    "doc_admission": NODELIST,
    "dir_response": NODELIST,
    "authority_posts": NODELIST,
    "dirtoken": NODELIST + REND,
    "rend_descriptor": REND,
    "rend_client_desc": REND,
}
TOKEN = re.compile(r'\b[TA][0-9A-Z_]*\(\s*"([^"]+)"')
OBJECT_TYPE = re.compile(r'"([A-Z][A-Z0-9]*(?: [A-Z0-9]+)+|SIGNATURE|MESSAGE|CROSSCERT)"')
MARKERS = ["-----BEGIN ", "-----END ", "-----\n", "\n"]


def escape(s):
    out = []
    for ch in s:
        if ch in '"\\':
            out.append("\\" + ch)
        elif 32 <= ord(ch) < 127:
            out.append(ch)
        else:
            out.append("\\x%02x" % ord(ch))
    return "".join(out)


def entries(sources):
    words, types = set(), set()
    # The shared token reader compares object types of its own.
    types.update(OBJECT_TYPE.findall((ROOT / "src/or/nodelist/parsecommon.cpp").read_text()))
    for src in sources:
        text = (ROOT / src).read_text()
        words.update(TOKEN.findall(text))
        types.update(OBJECT_TYPE.findall(text))
    values = []
    for w in sorted(words):
        values += [w + " ", "\n" + w + " ", w + "\n"]
    values += sorted(types) + MARKERS
    return "".join('"%s"\n' % escape(v) for v in values)


def main():
    check = "--check" in sys.argv[1:]
    out_dir = ROOT / "fuzz" / "dict"
    out_dir.mkdir(exist_ok=True)
    stale = []
    for target, sources in TARGETS.items():
        text = "# Keywords of %s; written by scripts/fuzz_dicts.py.\n" % ", ".join(
            pathlib.Path(s).name for s in sources) + entries(sources)
        path = out_dir / (target + ".dict")
        if check:
            if not path.exists() or path.read_text() != text:
                stale.append(path.name)
        else:
            path.write_text(text)
    if stale:
        print("stale dictionaries: " + " ".join(stale) + " (run scripts/fuzz_dicts.py)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
