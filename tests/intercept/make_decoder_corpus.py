#!/usr/bin/env python3
"""Builds the decoder's reference table: a corpus of x86 encodings (32-bit mode, or 64-bit mode
with --mode 64) and the length that the toolchain's own disassembler gives each of them.

Every encoding sits at the start of a 32-byte slot: 16 bytes of candidate (prefixes, opcode,
a ModRM form, then 0x90 filler that serves as displacement and immediate) and 16 bytes of
0x90. Whatever the disassembler makes of the filler, no instruction is longer than 15 bytes,
so it is back in step at the next slot.

Output, one line per encoding: the 16 candidate bytes in hex and the disassembler's length,
or 0 where it calls the bytes "(bad)" or splits a prefix off as an instruction of its own.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

SLOT = 32
CANDIDATE = 16
FILL = 0x90

PREFIX_SETS = [
    (), (0x66,), (0x67,), (0x66, 0x67), (0xF2,), (0xF3,), (0xF0,),
    (0x2E,), (0x36,), (0x3E,), (0x26,), (0x64,), (0x65,),
]
# Prefixes that change lengths get every ModRM form; the rest get a smaller set.
FULL_FORMS = {(), (0x66,), (0x67,), (0x66, 0x67)}

# 64-bit mode adds REX prefixes (W changes operand sizes, the others only registers), alone
# and behind legacy prefixes.
PREFIX_SETS_64 = [
    (), (0x66,), (0x67,), (0xF2,), (0xF3,), (0xF0,), (0x2E,), (0x65,),
    (0x41,), (0x48,), (0x4C,), (0x66, 0x48), (0xF3, 0x48), (0x48, 0x66),
]
FULL_FORMS_64 = {(), (0x66,), (0x67,), (0x48,)}


def modrm_forms(full):
    forms = []
    for reg in range(8):
        r = reg << 3
        forms.append((0xC0 | r | 1,))            # register operand
        forms.append((0x04 | r, 0x25))           # SIB without base: disp32
        if full:
            forms.append((0x05 | r,))            # disp32 alone
            forms.append((0x44 | r, 0x88))       # SIB with index, disp8
            forms.append((0x80 | r,))            # disp32 off a base
            forms.append((0x06 | r,))            # [esi], or disp16 under 67
            forms.append((0x46 | r,))            # disp8
            forms.append((0x00 | r,))            # no displacement
    return forms


def candidates(mode):
    opcodes = [(op,) for op in range(256) if op != 0x0F] + [(0x0F, op) for op in range(256)]
    prefix_sets, full_forms = PREFIX_SETS, FULL_FORMS
    if mode == 64:
        opcodes += [(0x0F, 0x38, op) for op in range(256)] + [(0x0F, 0x3A, op) for op in range(256)]
        prefix_sets, full_forms = PREFIX_SETS_64, FULL_FORMS_64
    seen = set()
    for prefixes in prefix_sets:
        forms = modrm_forms(prefixes in full_forms)
        for opcode in opcodes:
            for form in forms:
                raw = bytes(prefixes + opcode + form)
                raw = raw + bytes([FILL]) * (CANDIDATE - len(raw))
                if raw not in seen:
                    seen.add(raw)
                    yield raw


LINE = re.compile(r"^\s*([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*\t?(.*)$")
BARE_PREFIXES = {"es", "cs", "ss", "ds", "fs", "gs", "data16", "data32", "addr16", "addr32",
                 "lock", "rep", "repz", "repnz", "repe", "repne", "bnd", "notrack"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--mode", type=int, choices=(32, 64), default=32)
    args = parser.parse_args()
    machine = "i386:x86-64" if args.mode == 64 else "i386"

    rows = list(candidates(args.mode))
    with tempfile.TemporaryDirectory() as scratch:
        image = os.path.join(scratch, "corpus.bin")
        with open(image, "wb") as out:
            for raw in rows:
                out.write(raw + bytes([FILL]) * (SLOT - CANDIDATE))
        listing = subprocess.run(
            [args.objdump, "-D", "-b", "binary", "-m", machine, "--insn-width=16", image],
            check=True, capture_output=True, text=True).stdout

    lengths = {}
    for line in listing.splitlines():
        match = LINE.match(line)
        if not match:
            continue
        address = int(match.group(1), 16)
        if address % SLOT:
            continue
        size = len(match.group(2).split())
        text = match.group(3).strip()
        # Prefixes the disassembler printed as an instruction of their own, the operand of
        # nothing: the bytes after them start the next instruction.
        bare = all(word in BARE_PREFIXES or word.startswith("rex") for word in text.split())
        if "(bad)" in text or bare:
            size = 0
        lengths[address // SLOT] = size

    missing = [i for i in range(len(rows)) if i not in lengths]
    if missing:
        sys.exit("make_decoder_corpus: the disassembler lost step at slot %d" % missing[0])
    tmp = args.output + ".tmp"
    with open(tmp, "w") as out:
        for i, raw in enumerate(rows):
            out.write("%s %d\n" % (raw.hex(), lengths[i]))
    os.replace(tmp, args.output)


if __name__ == "__main__":
    main()
