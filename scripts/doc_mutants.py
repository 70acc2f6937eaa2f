#!/usr/bin/env python3
"""Writes mutants of every file in IN_DIR into OUT_DIR: lines deleted, duplicated and swapped,
bytes flipped, the text cut short. The seed is fixed, so two runs write the same files.
Usage: doc_mutants.py IN_DIR OUT_DIR PER_INPUT"""
import os
import random
import sys


def mutate(rng, data):
    lines = data.split(b"\n")
    op = rng.randrange(6)
    if op == 0 and len(lines) > 1:
        del lines[rng.randrange(len(lines))]
    elif op == 1 and lines:
        i = rng.randrange(len(lines))
        lines.insert(i, lines[i])
    elif op == 2 and len(lines) > 1:
        i, j = rng.randrange(len(lines)), rng.randrange(len(lines))
        lines[i], lines[j] = lines[j], lines[i]
    elif op == 3 and data:
        b = bytearray(data)
        for _ in range(rng.randint(1, 3)):
            i = rng.randrange(len(b))
            b[i] ^= 1 << rng.randrange(8)
        return bytes(b)
    elif op == 4 and data:
        b = bytearray(data)
        i = rng.randrange(len(b))
        b[i] = rng.choice(b" \t\n#@-=abcXYZ019")
        return bytes(b)
    elif data:
        return data[: rng.randrange(len(data))]
    return b"\n".join(lines)


def main():
    src, dst, per = sys.argv[1], sys.argv[2], int(sys.argv[3])
    os.makedirs(dst, exist_ok=True)
    rng = random.Random(35)
    for name in sorted(os.listdir(src)):
        with open(os.path.join(src, name), "rb") as f:
            data = f.read()
        for k in range(per):
            m = data
            for _ in range(rng.randint(1, 3)):
                m = mutate(rng, m)
            with open(os.path.join(dst, "%s.m%03d" % (name, k)), "wb") as f:
                f.write(m)


if __name__ == "__main__":
    main()
