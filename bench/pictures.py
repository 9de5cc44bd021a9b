#!/usr/bin/env python3
"""Times the -pictures run on the largest generated level.

Writes the level of bench/levels.py closest to --brushes brushes (20,000 by
default, the largest that script makes), compiles it once, and times
`brask -pictures` on it: as compiled (black lightmap pages, the overview
shaded by facing) and lit (the lightmap lump filled in place with a pattern
of smooth gradients and noise, so the overview is filled from the lightmaps
and the sheet compresses as a lit level's would), each at the default
overview size and at -size 4096. It reports the fastest and the median wall
time of --runs runs, the peak memory of the process, and each picture's
pixel size and bytes.

    python3 bench/pictures.py --brask build/brask
    python3 bench/pictures.py --brask build/brask --brushes 5000 --runs 9 --keep /tmp/pictures
"""

import argparse
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import levels  # noqa: E402

PAGE = 128 * 128 * 3
LIGHTMAPS = 14


def write_level(directory, brushes):
    text, count, n, m = levels.level_for(brushes)
    scripts = os.path.join(directory, "game", "baseorl", "scripts")
    os.makedirs(scripts, exist_ok=True)
    with open(os.path.join(scripts, "shaderlist.txt"), "w") as f:
        f.write("base\n")
    with open(os.path.join(scripts, "base.shader"), "w") as f:
        f.write("textures/base/wall\n{\n}\n")
    with open(os.path.join(directory, "level.map"), "w") as f:
        f.write(text)
    return count, n * m


def light_in_place(path):
    """Fills the lightmap lump with gradients and a little noise, keeping its size."""
    with open(path, "r+b") as f:
        header = f.read(144)
        offset, length = struct.unpack_from("<ii", header, 8 + 8 * LIGHTMAPS)
        rng = random.Random(1)
        data = bytearray(length)
        for page in range(length // PAGE):
            base = page * PAGE
            for t in range(128):
                row = base + t * 384
                for s in range(128):
                    k = row + s * 3
                    noise = rng.randrange(8)
                    data[k] = (s + page * 17 + noise) & 255
                    data[k + 1] = (t * 2 + noise) & 255
                    data[k + 2] = (96 + (s ^ t) // 4) & 255
        f.seek(offset)
        f.write(data)
    return length // PAGE


def run_pictures(brask, directory, switches):
    command = [brask, "-pictures"] + switches + ["level"]
    start = time.monotonic()
    process = subprocess.Popen(command, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = process.stdout.read().decode("latin-1")
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.monotonic() - start
    process.stdout.close()
    if status != 0:
        sys.stderr.write(output)
        raise SystemExit("brask -pictures failed")
    pictures = re.findall(r"Wrote (\S+) \((\d+) x (\d+) pixels\)", output)
    return elapsed, usage.ru_maxrss / 1024.0, pictures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--brask", default="build/brask", help="the brask executable")
    parser.add_argument("--brushes", type=int, default=20000, help="brush count to aim for")
    parser.add_argument("--runs", type=int, default=5, help="runs of each case")
    parser.add_argument("--keep", help="write the level into this directory and keep it")
    args = parser.parse_args()
    brask = os.path.abspath(args.brask)
    directory = args.keep or tempfile.mkdtemp(prefix="halvo-pictures-")
    os.makedirs(directory, exist_ok=True)
    try:
        count, rooms = write_level(directory, args.brushes)
        compiled = subprocess.run([brask, "-fs_basepath", os.path.join(directory, "game"), "level"], cwd=directory,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if compiled.returncode != 0:
            sys.stderr.write(compiled.stdout.decode("latin-1")[-2000:])
            raise SystemExit("the compile run failed")
        level = os.path.join(directory, "level.bsp")
        print("level: %d brushes, %d rooms, %d bytes" % (count, rooms, os.path.getsize(level)))
        print("%-6s %-10s %9s %9s %9s  %s" % ("level", "switches", "best s", "median s", "peak MiB", "pictures"))
        for lit in (False, True):
            if lit:
                light_in_place(level)
            for switches in ([], ["-size", "4096"]):
                times, peak, pictures = [], 0.0, []
                for _ in range(args.runs):
                    elapsed, rss, pictures = run_pictures(brask, directory, switches)
                    times.append(elapsed)
                    peak = max(peak, rss)
                times.sort()
                shown = ", ".join("%s %sx%s %d KiB" % (os.path.basename(p), w, h, os.path.getsize(p) // 1024)
                                  for p, w, h in pictures)
                print("%-6s %-10s %9.3f %9.3f %9.1f  %s" % ("lit" if lit else "black", " ".join(switches) or "-",
                                                          times[0], times[len(times) // 2], peak, shown), flush=True)
    finally:
        if not args.keep:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
