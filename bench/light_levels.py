#!/usr/bin/env python3
"""Times the volume lighter beside the lighting run on generated levels.

Generates the sealed levels of rooms of bench/levels.py (grids of rooms
joined by corridors, with pillars) with one light in every room, and the
bundled example levels; compiles each and runs `brask -vis -saveprt`, then
times `brask -vlight` and `brask -light` on copies of the vised level at 1
and 15 threads (or --threads). For each run it reports the wall time, the
speed-up over the first thread count's run, the peak memory of the process,
and whether the level written is byte-identical to the first thread count's
run of the same lighter. A lighter that ends with an error is reported as
failed with its last line.

    python3 bench/light_levels.py --brask build/brask
    python3 bench/light_levels.py --brask build/brask --sizes 200,2000 --runs 3 --radiosity 1
    python3 bench/light_levels.py --brask build/brask --lighters vlight --no-examples
    python3 bench/light_levels.py --brask build/brask --keep /tmp/lit-levels

With --keep the levels stay in that directory after the run, each left as
the vis run wrote it (with its .prt), ready to be lit again by hand.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import levels  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples")


def lit_level(target):
    """The rooms level nearest the brush count, with a light in every room."""
    text, count, n, m = levels.level_for(target)
    lights = []
    for i in range(n):
        for j in range(m):
            x = i * levels.SPACING + levels.ROOM // 3
            y = j * levels.SPACING + levels.ROOM // 3
            lights.append('{\n"classname" "light"\n"origin" "%d %d %d"\n"light" "300"\n}' % (x, y, levels.HEIGHT // 2))
    return text + "\n".join(lights) + "\n", count, n * m


def write_game(directory):
    scripts = os.path.join(directory, "game", "baseorl", "scripts")
    os.makedirs(scripts, exist_ok=True)
    with open(os.path.join(scripts, "shaderlist.txt"), "w") as f:
        f.write("base\n")
    with open(os.path.join(scripts, "base.shader"), "w") as f:
        f.write("textures/base/wall\n{\n}\n")


def run(command, directory):
    """Exit code, output, wall seconds and peak memory in MiB of one run.

    The peak comes from /usr/bin/time: a child forked straight from this
    script would count this script's own memory in its peak."""
    peak_file = os.path.join(directory, ".peak")
    start = time.time()
    process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak_file] + command, cwd=directory,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = process.stdout.read().decode("latin-1")
    code = process.wait()
    seconds = time.time() - start
    with open(peak_file) as f:
        kilobytes = int(f.read().split()[-1])
    return code, output, seconds, kilobytes / 1024.0


def prepare(brask, directory, game, name):
    for mode in ([], ["-vis", "-saveprt"]):
        code, output, _, _ = run([brask, "-fs_basepath", game] + mode + [name], directory)
        if code != 0:
            sys.exit("%s %s failed:\n%s" % (name, " ".join(mode) or "compile", output[-2000:]))


def time_lighters(args, directory, game, name, label):
    vised = os.path.join(directory, name + ".bsp")
    with open(vised, "rb") as f:
        original = f.read()
    for lighter in args.lighters.split(","):
        reference = None
        for threads in [int(t) for t in args.threads.split(",")]:
            best = None
            for _ in range(args.runs):
                with open(vised, "wb") as f:
                    f.write(original)
                switches = ["-threads", str(threads)]
                if lighter == "vlight" and args.radiosity:
                    switches += ["-radiosity", str(args.radiosity)]
                code, output, seconds, memory = run(
                    [args.brask, "-fs_basepath", game, "-" + lighter] + switches + [name], directory)
                if code != 0:
                    lines = [line for line in output.splitlines() if line.strip()]
                    banner = [i for i, line in enumerate(lines) if "ERROR" in line]
                    last = lines[banner[0] + 1] if banner and banner[0] + 1 < len(lines) else (lines[-1] if lines else "")
                    print("%-22s %-7s %3d threads  failed: %s" % (label, lighter, threads, last))
                    break
                if best is None or seconds < best[0]:
                    best = (seconds, memory)
                with open(vised, "rb") as f:
                    written = f.read()
            else:
                if reference is None:
                    reference = written
                    first_seconds = best[0]
                same = "same bytes" if written == reference else "DIFFERENT bytes"
                speedup = first_seconds / best[0] if best[0] > 0 else 0.0
                print("%-22s %-7s %3d threads %8.2f s %5.1fx %8.1f MiB  %s" %
                      (label, lighter, threads, best[0], speedup, best[1], same))
                continue
            break
    with open(vised, "wb") as f:
        f.write(original)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--brask", default="build/brask")
    parser.add_argument("--sizes", default="100,400,1600", help="brush counts of the generated levels")
    parser.add_argument("--threads", default="1,15")
    parser.add_argument("--runs", type=int, default=1, help="runs per case; the fastest is reported")
    parser.add_argument("--lighters", default="vlight,light")
    parser.add_argument("--radiosity", type=int, default=0, help="-radiosity passes of -vlight")
    parser.add_argument("--no-examples", action="store_true")
    parser.add_argument("--keep", metavar="DIR",
                        help="build the levels in DIR and keep them there, vised and unlit, for comparing builds")
    args = parser.parse_args()
    args.brask = os.path.abspath(args.brask)

    if args.keep:
        work = os.path.abspath(args.keep)
        os.makedirs(work, exist_ok=True)
    else:
        work = tempfile.mkdtemp(prefix="light-levels-")
    try:
        for target in [int(s) for s in args.sizes.split(",")]:
            directory = os.path.join(work, "rooms%d" % target)
            os.makedirs(directory, exist_ok=True)
            write_game(directory)
            text, brushes, rooms = lit_level(target)
            with open(os.path.join(directory, "level.map"), "w") as f:
                f.write(text)
            prepare(args.brask, directory, os.path.join(directory, "game"), "level")
            time_lighters(args, directory, os.path.join(directory, "game"), "level",
                          "rooms %d br %d lt" % (brushes, rooms))
        if not args.no_examples:
            for example in sorted(os.listdir(EXAMPLES)):
                if not example.endswith(".map"):
                    continue
                name = example[:-4]
                directory = os.path.join(work, name)
                os.makedirs(directory, exist_ok=True)
                shutil.copy(os.path.join(EXAMPLES, example), directory)
                game = os.path.join(EXAMPLES, "game")
                prepare(args.brask, directory, game, name)
                time_lighters(args, directory, game, name, "example " + name)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
