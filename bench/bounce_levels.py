#!/usr/bin/env python3
"""Times the lighting run with radiosity bounces on generated levels.

Generates the rooms-and-corridors levels of levels.py with one point light in
every room, compiles and vises each once, then lights a fresh copy with
`brask -light -v -bounce N` for every bounce count and thread count asked
for. Reports the time of the direct pass (grid and lightmaps), the average
time of one bounce, the whole run, the diffuse lights of the first and of the
last bounce, and the peak memory of the process.

Pass times come from the arrival of the phase headers on the console, which
is made line-buffered with stdbuf, so they carry a few milliseconds of pipe
latency.

    python3 bench/bounce_levels.py --brask build/brask
    python3 bench/bounce_levels.py --brask build/brask --sizes 2000 --bounces 1,3 --threads 1,15
    python3 bench/bounce_levels.py --brask build/brask --extra=-bouncegrid
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import levels  # noqa: E402


def lit_level(target):
    """The level of levels.py nearest the target, with a light in every room."""
    text, count, n, m = levels.level_for(target)
    lights = []
    for i in range(n):
        for j in range(m):
            x = i * levels.SPACING + levels.ROOM // 3
            y = j * levels.SPACING + levels.ROOM // 3
            lights.append('{\n"classname" "light"\n"origin" "%d %d %d"\n"light" "300"\n}' % (x, y, 40))
    return text + "\n".join(lights) + "\n", count, n * m


def run(command, directory):
    if shutil.which("stdbuf"):
        command = ["stdbuf", "-oL"] + command
    start = time.monotonic()
    process = subprocess.Popen(command, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines = []
    for raw in process.stdout:
        lines.append((time.monotonic() - start, raw.decode("latin-1")))
    _, status, usage = os.wait4(process.pid, 0)
    process.stdout.close()
    if status != 0:
        sys.stderr.write("".join(line for _, line in lines[-20:]))
        raise SystemExit("%s failed" % " ".join(command))
    return lines, time.monotonic() - start, usage.ru_maxrss / 1024.0


def light(brask, directory, bounces, threads, extra):
    shutil.copy(os.path.join(directory, "compiled.bsp"), os.path.join(directory, "level.bsp"))
    command = [brask, "-fs_basepath", os.path.join(directory, "game"), "-light", "-v", "-threads", str(threads),
               "-bounce", str(bounces)] + extra + ["level"]
    lines, total, peak = run(command, directory)

    def first(pattern, after=0.0):
        for when, line in lines:
            if when >= after and pattern in line:
                return when
        return None

    direct_start = first("--- Tracing Grid ---") or first("--- Tracing Lightmaps ---")
    bounce_starts = [when for when, line in lines if "--- Radiosity (bounce" in line]
    fixing = first("--- Fixing Vertex Light ---")
    direct = (bounce_starts[0] if bounce_starts else fixing) - direct_start
    per_bounce = (fixing - bounce_starts[0]) / len(bounce_starts) if bounce_starts else 0.0
    diffuse = [int(m.group(1)) for _, line in lines for m in [re.match(r"\s*(\d+) total diffuse lights", line)] if m]
    return direct, per_bounce, total, diffuse, peak


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--brask", default="build/brask", help="the brask executable")
    parser.add_argument("--sizes", default="2000,5000", help="brush counts to aim for")
    parser.add_argument("--bounces", default="1,3", help="bounce counts")
    parser.add_argument("--threads", default="1,15", help="thread counts")
    parser.add_argument("--extra", default="", help="more -light switches, blank-separated (give it as --extra=-fastbounce)")
    parser.add_argument("--keep", help="write the levels into this directory and keep them")
    args = parser.parse_args()

    root = args.keep or tempfile.mkdtemp(prefix="halvo-bounce-")
    os.makedirs(root, exist_ok=True)
    brask = os.path.abspath(args.brask)
    extra = args.extra.split()
    print("%8s %6s %7s %7s %9s %9s %9s %9s %9s %9s" % ("brushes", "rooms", "bounces", "threads", "direct s",
                                                        "bounce s", "total s", "diffuse1", "diffuseN", "peak MiB"))
    try:
        for target in [int(s) for s in args.sizes.split(",")]:
            text, count, rooms = lit_level(target)
            directory = os.path.join(root, "level%d" % target)
            scripts = os.path.join(directory, "game", "baseorl", "scripts")
            os.makedirs(scripts, exist_ok=True)
            with open(os.path.join(scripts, "shaderlist.txt"), "w") as f:
                f.write("base\n")
            with open(os.path.join(scripts, "base.shader"), "w") as f:
                f.write("textures/base/wall\n{\n}\n")
            with open(os.path.join(directory, "level.map"), "w") as f:
                f.write(text)
            game = ["-fs_basepath", os.path.join(directory, "game")]
            run([brask] + game + ["level"], directory)
            run([brask] + game + ["-vis", "level"], directory)
            shutil.copy(os.path.join(directory, "level.bsp"), os.path.join(directory, "compiled.bsp"))
            for bounces in [int(s) for s in args.bounces.split(",")]:
                for threads in [int(s) for s in args.threads.split(",")]:
                    direct, per_bounce, total, diffuse, peak = light(brask, directory, bounces, threads, extra)
                    print("%8d %6d %7d %7d %9.3f %9.3f %9.3f %9d %9d %9.1f" % (
                        count, rooms, bounces, threads, direct, per_bounce, total, diffuse[0] if diffuse else 0,
                        diffuse[-1] if diffuse else 0, peak), flush=True)
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
