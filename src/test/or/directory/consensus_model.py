#!/usr/bin/env python3
"""A reference model of the consensus computation, written from the rules rather than from the
daemon's code: it reads v3 votes and writes the consensus body of either flavor, up to the first
"directory-signature " line.

  consensus_model.py TOTAL_AUTHORITIES FLAVOR VOTE...        print the body (ns or microdesc)
  consensus_model.py --compare PROGRAM VOTEDIR TOTAL         compare both flavors with PROGRAM's
                                                             (mox-print-consensus) byte for byte

Only what the golden votes use is modelled: no Named/Unnamed naming and no legacy keys.
"""

import base64
import calendar
import difflib
import hashlib
import ipaddress
import os
import subprocess
import sys
import tempfile
import time

SUPPORTED_METHODS = set(range(13, 23)) - {21}
MIN_METHOD_IPV6 = 14
MIN_METHOD_UNMEASURED_CAP = 17
MIN_METHOD_PACKAGES = 19
MIN_METHOD_GUARDFRACTION = 20
METHOD_ED25519 = 22
DEFAULT_MAX_UNMEASURED = 20
DEFAULT_WEIGHT_SCALE = 10000


# ---- small helpers ----

def b64_nopad(raw):
    return base64.b64encode(raw).decode().rstrip("=")


def b64_decode_nopad(text):
    return base64.b64decode(text + "=" * (-len(text) % 4))


def iso(t):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t))


def parse_iso(date, clock):
    return calendar.timegm(time.strptime(date + " " + clock, "%Y-%m-%d %H:%M:%S"))


def low_median(values):
    values = sorted(values)
    return values[(len(values) - 1) // 2]


def most_frequent(sorted_items):
    """The most frequent of a sorted list; a later run of the same length wins."""
    best, best_n, i = None, 0, 0
    while i < len(sorted_items):
        j = i
        while j < len(sorted_items) and sorted_items[j] == sorted_items[i]:
            j += 1
        if j - i >= best_n:
            best, best_n = sorted_items[i], j - i
        i = j
    return best


def int_key(text):
    """Orders decimal texts by value (1..2^31-1; anything else counts as 0, then by bytes)."""
    try:
        v = int(text)
        if not (1 <= v <= 2147483647) or not text.isdigit():
            v = 0
    except ValueError:
        v = 0
    return (v, text.encode())


# ---- versions ----

def parse_version(s):
    """A version record as a comparable tuple, or None when the text does not parse."""
    if s[:4].lower() == "mox ":
        s = s[4:]
    pos = 0

    def number():
        nonlocal pos
        start = pos
        while pos < len(s) and s[pos].isdigit():
            pos += 1
        return int(s[start:pos]) if pos > start else None

    major = number()
    if major is None or pos >= len(s) or s[pos] != ".":
        return None
    pos += 1
    minor = number()
    if minor is None:
        return None
    micro, status, patch, tag = 0, 2, 0, ""
    if pos < len(s):
        if s[pos] == "-":
            pass
        elif s[pos] == ".":
            pos += 1
            micro = number()
            if micro is None:
                return None
            if pos < len(s):
                if s[pos] == ".":
                    pos += 1
                    patch = number()
                elif s.startswith("pre", pos):
                    pos += 3
                    status, patch = 0, number()
                elif s.startswith("rc", pos):
                    pos += 2
                    status, patch = 1, number()
                elif s[pos] != "-":
                    return None
                if patch is None:
                    return None
                if pos < len(s) and s[pos] in "-.":
                    pos += 1
        else:
            return None
    end = pos
    while end < len(s) and s[end] not in " \t\r\n#":
        end += 1
    tag = s[pos:end][:31]
    return (major, minor, micro, status, patch, tag.encode())


def version_key(s):
    v = parse_version(s)
    return (0, v, b"") if v is not None else (1, (), s.encode())


def sort_versions(items, unique):
    items = sorted(items, key=version_key)
    if unique:
        out = []
        for it in items:
            if not out or version_key(out[-1]) != version_key(it):
                out.append(it)
        items = out
    return items


def split_versions(text):
    return [p.strip() for p in text.split(",") if p.strip()]


# ---- reading votes ----

class Entry:
    def __init__(self):
        self.ipv6 = None  # (16 address bytes, port)
        self.flags = set()
        self.version = None
        self.bandwidth = None
        self.measured = None
        self.guardfraction = None
        self.summary = None
        self.md_lines = []
        self.ed = None  # 32 bytes (zeros for "none") when the vote names a key


class Vote:
    def __init__(self, text):
        self.text = text
        cut = text.index("\ndirectory-signature ") + len("\ndirectory-signature ")
        self.digest = hashlib.sha1(text[:cut].encode()).digest()
        self.methods, self.params, self.packages = [], [], []
        self.client_versions = self.server_versions = None
        self.entries = {}
        self.measuring = False
        entry, in_cert = None, False
        for line in text[:cut].split("\n"):
            word, _, rest = line.partition(" ")
            args = rest.split()
            if word == "dir-key-certificate-version":
                in_cert = True
            if in_cert:
                in_cert = not line.startswith("-----END SIGNATURE")
                continue
            if word == "r":
                entry = Entry()
                entry.nickname, entry.identity = args[0], b64_decode_nopad(args[1])
                entry.descriptor = b64_decode_nopad(args[2])
                entry.published = parse_iso(args[3], args[4])
                entry.addr = int(ipaddress.IPv4Address(args[5]))
                entry.or_port, entry.dir_port = int(args[6]), int(args[7])
                self.entries[entry.identity] = entry
            elif entry is None:
                self.header_line(word, rest, args)
            else:
                self.entry_line(entry, word, rest, args)

    def header_line(self, word, rest, args):
        if word == "consensus-methods":
            self.methods = args
        elif word in ("valid-after", "fresh-until", "valid-until"):
            setattr(self, word.replace("-", "_"), parse_iso(args[0], args[1]))
        elif word == "voting-delay":
            self.vote_seconds, self.dist_seconds = int(args[0]), int(args[1])
        elif word == "client-versions":
            self.client_versions = rest
        elif word == "server-versions":
            self.server_versions = rest
        elif word == "package":
            self.packages.append(rest)
        elif word == "known-flags":
            self.known_flags = args
        elif word == "params":
            self.params = args
        elif word == "dir-source":
            self.nickname, self.identity = args[0], bytes.fromhex(args[1])
            self.address, self.ip = args[2], args[3]
            self.dir_port, self.or_port = args[4], args[5]
        elif word == "contact":
            self.contact = rest

    def entry_line(self, e, word, rest, args):
        if word == "a" and e.ipv6 is None:
            host, _, port = rest.rpartition(":")
            e.ipv6 = (ipaddress.IPv6Address(host.strip("[]")).packed, int(port))
        elif word == "s":
            e.flags = set(args)
        elif word == "v":
            e.version = rest
        elif word == "w":
            for item in args:
                key, _, value = item.partition("=")
                if key == "Bandwidth":
                    e.bandwidth = int(value)
                elif key == "Measured":
                    e.measured = int(value)
                    self.measuring = True
                elif key == "GuardFraction":
                    e.guardfraction = int(value)
        elif word == "p":
            e.summary = rest
        elif word == "m":
            e.md_lines.append(rest)
        elif word == "id" and args[0] == "ed25519":
            e.ed = bytes(32) if args[1] == "none" else b64_decode_nopad(args[1])

    def md_digest(self, e, method):
        """The entry's microdescriptor digest for the method, or None."""
        for line in reversed(e.md_lines):
            methods, _, rest = line.partition(" ")
            if str(method) in methods.split(","):
                for item in rest.split():
                    if item.startswith("sha256="):
                        return b64_decode_nopad(item[len("sha256="):])
                return None
        return None


# ---- the header ----

def choose_method(votes):
    counts = {}
    for v in votes:
        for m in set(v.methods):
            counts[m] = counts.get(m, 0) + 1
    ok = sorted((m for m, n in counts.items() if n > (2 * len(votes)) // 3), key=int_key)
    method = int_key(ok[-1])[0] if ok else 1
    return method if method in SUPPORTED_METHODS else 22


def versions_line(votes, attr):
    combined, n = [], 0
    for v in votes:
        text = getattr(v, attr)
        if text is None:
            continue
        n += 1
        combined += sort_versions(split_versions(text), unique=True)
    out = []
    for ver in sort_versions(combined, unique=False):
        if combined.count(ver) > n // 2 and ver not in out:
            out.append(ver)
    return ",".join(out)


def valid_package(line):
    words = line.split(" ")
    if len(words) < 4 or any(w == "" for w in words):
        return False
    return all(w.count("=") == 1 and w[0] != "=" and w[-1] != "=" for w in words[3:])


def package_lines(votes):
    by_key = {}
    for i, v in enumerate(votes):
        for line in v.packages:
            if valid_package(line) and line.count(" ") >= 2:
                key = " ".join(line.split(" ")[:2])
                by_key.setdefault(key, {})[i] = line
    out = []
    for per_vote in by_key.values():
        if len(per_vote) < 3:
            continue
        lines = sorted(per_vote.values())
        best = most_frequent(lines)
        if lines.count(best) > len(lines) // 2:
            out.append("package " + best + "\n")
    return "".join(sorted(out))


def compute_params(votes, total):
    all_params = sorted((p for v in votes for p in v.params), key=lambda p: p.encode())
    runs = {}
    order = []
    for p in all_params:
        key, _, value = p.partition("=")
        if key not in runs:
            order.append(key)
            runs[key] = []
        runs[key].append(int(value))
    return ["%s=%d" % (k, low_median(runs[k])) for k in order
            if len(runs[k]) >= 3 or len(runs[k]) > total // 2]


def param_value(params, name, default, low, high):
    for p in params:
        key, _, value = p.partition("=")
        if key == name:
            try:
                n = int(value)
            except ValueError:
                return default
            return n if low <= n <= high else default
    return default


# ---- collation ----

def collate(votes, total, method):
    """For each relay entering the consensus (ascending identity), its entries per vote and the
    set of votes whose entry reflects an agreed ed25519 key."""
    by_rsa = {}
    for i, v in enumerate(votes):
        for ident, e in v.entries.items():
            by_rsa.setdefault(ident, [None] * len(votes))[i] = e
    enough = lambda slots: sum(s is not None for s in slots) > total // 2
    result = {}
    if method >= METHOD_ED25519:
        pairs = {}
        for ident, slots in by_rsa.items():
            for i, e in enumerate(slots):
                if e is not None and e.ed is not None:
                    pairs.setdefault((ident, e.ed), [None] * len(votes))[i] = e
        for (ident, _), slots in pairs.items():
            if not enough(slots):
                continue
            reflecting = {i for i, e in enumerate(slots) if e is not None}
            merged = [e if e is not None else (by_rsa[ident][i] if by_rsa[ident][i] is not None
                                               and by_rsa[ident][i].ed is None else None)
                      for i, e in enumerate(slots)]
            result[ident] = (merged, reflecting)
    for ident, slots in by_rsa.items():
        if ident not in result and enough(slots):
            result[ident] = (slots, set())
    return [(ident, result[ident]) for ident in sorted(result)]


# ---- each relay ----

def description_key(e):
    """The order in which equal descriptions of a relay form runs."""
    return (e.identity, e.descriptor[:20], -e.published, [-c for c in e.nickname.encode()],
            -signed32(e.addr), -e.or_port, -e.dir_port)


def signed32(x):
    return x - (1 << 32) if x >= (1 << 31) else x


def same_description(a, b):
    return description_key(a) == description_key(b)


def choose_description(entries):
    entries = sorted(entries, key=description_key)
    most, most_n, i = None, 0, 0
    while i < len(entries):
        j = i
        while j < len(entries) and same_description(entries[j], entries[i]):
            j += 1
        if j - i > most_n or (j - i == most_n and entries[i].published > most.published):
            most, most_n = entries[i], j - i
        i = j
    return most


def choose_summary(entries, most):
    with_summary = [e for e in entries if e.summary is not None]
    matching = sorted(e.summary for e in with_summary if e.descriptor[:20] == most.descriptor[:20])
    if matching:
        return most_frequent(matching)
    if with_summary:
        return most_frequent(sorted(e.summary for e in with_summary))
    return None


class Relay:
    pass


def compute_relay(ident, slots, reflecting, votes, total, method, flags, cap, n_measuring):
    listed = [(i, e) for i, e in enumerate(slots) if e is not None]
    entries = [e for _, e in listed]
    most = choose_description(entries)
    r = Relay()
    r.most = most
    equal = [e for e in entries if same_description(e, most)]
    r.ipv6 = None
    if method >= MIN_METHOD_IPV6:
        pairs = sorted((e.ipv6 for e in equal if e.ipv6 is not None and e.ipv6[1] != 0),
                       key=lambda p: (p[0], -p[1]))
        r.ipv6 = most_frequent(pairs) if pairs else None
    mds = sorted(d for d in (votes[i].md_digest(e, method) for i, e in listed
                             if same_description(e, most)) if d is not None)
    r.md = most_frequent(mds) if mds else None
    r.flags = []
    for f in flags:
        if f == "NoEdConsensus" and method >= METHOD_ED25519:
            if len(reflecting) <= total // 2:
                r.flags.append(f)
            continue
        knowing = sum(1 for v in votes if f in v.known_flags)
        having = sum(1 for e in entries if f in e.flags)
        if having > knowing // 2:
            r.flags.append(f)
    if "Running" not in r.flags:
        return None
    versions = sort_versions([e.version for e in entries if e.version], unique=False)
    r.version = most_frequent(versions) if versions else None
    r.guardfraction = None
    fractions = [e.guardfraction for e in entries if e.guardfraction is not None]
    if method >= MIN_METHOD_GUARDFRACTION and "Guard" in r.flags and len(fractions) >= 3:
        r.guardfraction = low_median(fractions)
    measured = [e.measured for e in entries if e.measured is not None]
    advertised = [e.bandwidth for e in entries if e.bandwidth is not None]
    r.bandwidth, r.unmeasured = None, False
    if len(measured) >= 3:
        r.bandwidth = low_median(measured)
    elif advertised:
        r.bandwidth, r.unmeasured = low_median(advertised), True
        if method >= MIN_METHOD_UNMEASURED_CAP and n_measuring > 2:
            r.bandwidth = min(r.bandwidth, cap)
    r.summary = choose_summary(entries, most)
    return r


def format_relay(r, flavor, method):
    m = r.most
    head = "r %s %s " % (m.nickname, b64_nopad(m.identity))
    if flavor == "ns":
        head += b64_nopad(m.descriptor[:20]) + " "
    out = head + "%s %s %d %d\n" % (iso(m.published), ipaddress.IPv4Address(m.addr), m.or_port,
                                    m.dir_port)
    if flavor == "ns" and r.ipv6 is not None:
        out += "a [%s]:%d\n" % (ipaddress.IPv6Address(r.ipv6[0]).compressed, r.ipv6[1])
    if flavor == "microdesc":
        out += "m %s\n" % b64_nopad(r.md)
    out += "s" + "".join(" " + f for f in r.flags) + "\n"
    if r.version:
        out += "v %s\n" % r.version
    if r.bandwidth is not None:
        out += "w Bandwidth=%d" % r.bandwidth
        if r.unmeasured and method >= MIN_METHOD_UNMEASURED_CAP:
            out += " Unmeasured=1"
        if r.guardfraction is not None:
            out += " GuardFraction=%d" % r.guardfraction
        out += "\n"
    if flavor == "ns" and r.summary is not None:
        out += "p %s\n" % r.summary
    return out


# ---- bandwidth weights ----

def tdiv(a, b):
    """Integer division rounding toward zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def add_totals(totals, r):
    if r.bandwidth is None:
        return
    guard = "Guard" in r.flags
    exit_ = "Exit" in r.flags and "BadExit" not in r.flags
    b, bn = r.bandwidth, 0
    if r.guardfraction is not None:
        bg = int(b * (r.guardfraction / 100.0) + 0.5)
        b, bn = bg, b - bg
    totals["T"] += b
    if guard and exit_:
        totals["D"] += b
        totals["E"] += bn
    elif exit_:
        totals["E"] += b
    elif guard:
        totals["G"] += b
        totals["M"] += bn
    else:
        totals["M"] += b


def check_weights(w, s, G, M, E, D, T, margin=10):
    close = lambda a, b, lim: abs(a - b) <= lim
    if not close(w["ed"] + w["md"] + w["gd"], s, margin):
        return 4
    if not close(w["mg"] + w["gg"], s, margin):
        return 2
    if not close(w["me"] + w["ee"], s, margin):
        return 3
    if any(not (0 <= w[k] <= s) for k in ("gg", "gd", "mg", "me", "md", "ed", "ee")):
        return 1
    lhs = w["gg"] * G + w["gd"] * D
    if not close(lhs, w["ee"] * E + w["ed"] * D, tdiv(margin * T, 3)):
        return 6
    if not close(lhs, M * s + w["md"] * D + w["me"] * E + w["mg"] * G, tdiv(margin * T, 3)):
        return 5
    return 0


def compute_weights(G, M, E, D, T, s):
    """The seven weights, or None when no line is written."""
    if min(G, M, E, D) <= 0:
        return None
    if 3 * E >= T and 3 * G >= T:
        w = {"gd": tdiv(s, 3), "ed": tdiv(s, 3), "md": tdiv(s, 3)}
        w["ee"] = tdiv(s * (E + G + M), 3 * E)
        w["me"] = s - w["ee"]
        w["mg"] = tdiv(s * (2 * G - E - M), 3 * G)
        w["gg"] = s - w["mg"]
        return w if check_weights(w, s, G, M, E, D, T) == 0 else None
    if 3 * E < T and 3 * G < T:
        R, S = min(E, G), max(E, G)
        if R + D < S:
            w = {"gg": s, "ee": s, "mg": 0, "me": 0, "md": 0}
            w["ed"], w["gd"] = (s, 0) if E < G else (0, s)
            return w
        w = {"ee": tdiv(s * (E - G + M), E), "ed": tdiv(s * (D - 2 * E + 4 * G - 2 * M), 3 * D),
             "me": tdiv(s * (G - M), E), "mg": 0, "gg": s}
        w["md"] = w["gd"] = tdiv(s - w["ed"], 2)
        err = check_weights(w, s, G, M, E, D, T)
        if err:
            w = {"gg": s, "ee": s, "ed": tdiv(s * (D - 2 * E + G + M), 3 * D),
                 "md": tdiv(s * (D - 2 * M + G + E), 3 * D), "me": 0, "mg": 0}
            if w["md"] < 0:
                w["md"] = 0
            w["gd"] = s - w["ed"] - w["md"]
            err = check_weights(w, s, G, M, E, D, T)
        return w if err in (0, 5) else None
    S = min(E, G)
    if 3 * (S + D) < T:
        if G < E:
            w = {"gg": s, "gd": s, "md": 0, "ed": 0, "mg": 0}
            w["me"] = 0 if E < M else tdiv(s * (E - M), 2 * E)
            w["ee"] = s - w["me"]
        else:
            w = {"ee": s, "ed": s, "md": 0, "gd": 0, "me": 0}
            w["mg"] = 0 if G < M else tdiv(s * (G - M), 2 * G)
            w["gg"] = s - w["mg"]
        return w
    if G < E:
        w = {"gg": s, "gd": tdiv(s * (D - 2 * G + E + M), 3 * D), "mg": 0,
             "ee": tdiv(s * (E + M), 2 * E)}
        w["me"] = s - w["ee"]
        w["md"] = w["ed"] = tdiv(s - w["gd"], 2)
    else:
        w = {"ee": s, "ed": tdiv(s * (D - 2 * E + G + M), 3 * D), "me": 0,
             "gg": tdiv(s * (G + M), 2 * G)}
        w["mg"] = s - w["gg"]
        w["md"] = w["gd"] = tdiv(s - w["ed"], 2)
    return w if check_weights(w, s, G, M, E, D, T) == 0 else None


def weights_line(totals, s):
    w = compute_weights(totals["G"], totals["M"], totals["E"], totals["D"], totals["T"], s)
    if w is None:
        return ""
    values = [("Wbd", w["md"]), ("Wbe", w["me"]), ("Wbg", w["mg"]), ("Wbm", s), ("Wdb", s),
              ("Web", s), ("Wed", w["ed"]), ("Wee", w["ee"]), ("Weg", w["ed"]),
              ("Wem", w["ee"]), ("Wgb", s), ("Wgd", w["gd"]), ("Wgg", w["gg"]),
              ("Wgm", w["gg"]), ("Wmb", s), ("Wmd", w["md"]), ("Wme", w["me"]),
              ("Wmg", w["mg"]), ("Wmm", s)]
    return "bandwidth-weights " + " ".join("%s=%d" % kv for kv in values) + "\n"


# ---- the document ----

def consensus_body(vote_texts, total, flavor):
    votes = sorted((Vote(t) for t in vote_texts), key=lambda v: v.identity)
    method = choose_method(votes)
    flags = sorted({f for v in votes for f in v.known_flags} |
                   ({"NoEdConsensus"} if method == METHOD_ED25519 else set()),
                   key=lambda f: f.encode())
    params = compute_params(votes, total)
    out = "network-status-version 3%s\nvote-status consensus\n" % (
        " microdesc" if flavor == "microdesc" else "")
    out += "consensus-method %d\n" % method
    out += "valid-after %s\n" % iso(low_median([v.valid_after for v in votes]))
    out += "fresh-until %s\n" % iso(low_median([v.fresh_until for v in votes]))
    out += "valid-until %s\n" % iso(low_median([v.valid_until for v in votes]))
    out += "voting-delay %d %d\n" % (low_median([v.vote_seconds for v in votes]),
                                     low_median([v.dist_seconds for v in votes]))
    out += "client-versions %s\n" % versions_line(votes, "client_versions")
    out += "server-versions %s\n" % versions_line(votes, "server_versions")
    if method >= MIN_METHOD_PACKAGES:
        out += package_lines(votes)
    out += "known-flags %s\n" % " ".join(flags)
    if any(v.params for v in votes):
        out += "params " + " ".join(params) + "\n"
    for v in votes:
        out += "dir-source %s %s %s %s %s %s\n" % (v.nickname, v.identity.hex().upper(),
                                                   v.address, v.ip, v.dir_port, v.or_port)
        out += "contact %s\n" % v.contact
        out += "vote-digest %s\n" % v.digest.hex().upper()
    cap = DEFAULT_MAX_UNMEASURED
    if method >= MIN_METHOD_UNMEASURED_CAP and any(v.params for v in votes):
        cap = param_value(params, "maxunmeasuredbw", DEFAULT_MAX_UNMEASURED, 1, 4294967295)
    n_measuring = sum(1 for v in votes if v.measuring)
    totals = dict(G=0, M=0, E=0, D=0, T=0)
    for ident, (slots, reflecting) in collate(votes, total, method):
        r = compute_relay(ident, slots, reflecting, votes, total, method, flags, cap,
                          n_measuring)
        if r is None:
            continue
        add_totals(totals, r)
        if flavor == "microdesc" and r.md is None:
            continue
        out += format_relay(r, flavor, method)
    out += "directory-footer\n"
    out += weights_line(totals, param_value(params, "bwweightscale", DEFAULT_WEIGHT_SCALE, 1,
                                            2147483647))
    return out


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def compare(program, votedir, total):
    paths = sorted(os.path.join(votedir, n) for n in os.listdir(votedir)
                   if n.startswith("vote-") and n.endswith(".txt"))
    texts = [read(p) for p in paths]
    failed = False
    with tempfile.TemporaryDirectory(prefix="mox_consensus_model_") as tmp:
        for flavor in ("ns", "microdesc"):
            out = os.path.join(tmp, flavor)
            run = subprocess.run([program, votedir, str(total), flavor, out],
                                 capture_output=True, text=True, timeout=60, check=False)
            if run.returncode != 0:
                print("%s failed for %s:\n%s%s" % (program, flavor, run.stdout, run.stderr))
                failed = True
                continue
            got, want = read(out), consensus_body(texts, total, flavor)
            if got != want:
                failed = True
                print("the %s consensus differs from the model:" % flavor)
                sys.stdout.writelines(difflib.unified_diff(
                    want.splitlines(True), got.splitlines(True), "model", "daemon"))
            else:
                print("%s: %d bytes, identical" % (flavor, len(got)))
    return 1 if failed else 0


def main(argv):
    if len(argv) == 5 and argv[1] == "--compare":
        return compare(argv[2], argv[3], int(argv[4]))
    if len(argv) >= 4 and argv[2] in ("ns", "microdesc"):
        sys.stdout.write(consensus_body([read(p) for p in argv[3:]], int(argv[1]), argv[2]))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
