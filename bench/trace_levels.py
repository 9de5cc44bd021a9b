#!/usr/bin/env python3
"""Shadow rays per second of the tracer beside Embree, on levels of growing size.

Writes the 2,000 to 20,000-brush levels of levels.py, compiles them and the
bundled example maps with brask, and runs build/bench/bench_trace on all of
them at 1 thread and at --threads threads, printing the load average of the
machine before and after (the figures are only as good as the machine is idle).

    python3 bench/trace_levels.py
    python3 bench/trace_levels.py --sizes 2000,20000 --threads 15 --seconds 2
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import levels  # noqa: E402


def compile_map(brask, directory, game):
    run = subprocess.run([brask, "-fs_basepath", game, "level"], cwd=directory, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
    if run.returncode != 0:
        sys.stderr.write(run.stdout.decode("latin-1")[-2000:])
        raise SystemExit("brask could not compile %s" % directory)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="the build directory")
    parser.add_argument("--sizes", default="2000,5000,10000,20000", help="brush counts to aim for")
    parser.add_argument("--threads", type=int, default=15, help="the second thread count")
    parser.add_argument("--seconds", type=float, default=1.5, help="time of each measurement")
    parser.add_argument("--rays", type=int, default=1 << 20, help="segments in each ray set")
    parser.add_argument("--keep", help="write the levels into this directory and keep them")
    args = parser.parse_args()

    brask = os.path.abspath(os.path.join(args.build, "brask"))
    bench = os.path.abspath(os.path.join(args.build, "bench", "bench_trace"))
    if not os.path.exists(bench):
        raise SystemExit("%s is missing: it is built only when Embree (libembree-dev) is installed" % bench)
    root = args.keep or tempfile.mkdtemp(prefix="halvo-trace-")
    os.makedirs(root, exist_ok=True)
    command = [bench, "--threads", str(args.threads), "--seconds", str(args.seconds), "--rays", str(args.rays)]
    try:
        for target in [int(s) for s in args.sizes.split(",")]:
            text, count, n, m = levels.level_for(target)
            directory = os.path.join(root, "level%d" % target)
            game = os.path.join(directory, "game")
            os.makedirs(os.path.join(game, "baseorl", "scripts"), exist_ok=True)
            with open(os.path.join(game, "baseorl", "scripts", "shaderlist.txt"), "w") as f:
                f.write("base\n")
            with open(os.path.join(game, "baseorl", "scripts", "base.shader"), "w") as f:
                f.write("textures/base/wall\n{\n}\n")
            with open(os.path.join(directory, "level.map"), "w") as f:
                f.write(text)
            compile_map(brask, directory, game)
            command += ["--game", os.path.join(game, "baseorl"), os.path.join(directory, "level.bsp")]
        examples = os.path.join(os.path.dirname(here), "examples")
        for name in sorted(os.listdir(examples)):
            if not name.endswith(".map"):
                continue
            directory = os.path.join(root, name[:-4])
            os.makedirs(directory, exist_ok=True)
            shutil.copy(os.path.join(examples, name), os.path.join(directory, "level.map"))
            compile_map(brask, directory, os.path.join(examples, "game"))
            command += ["--game", os.path.join(examples, "game", "baseorl"), os.path.join(directory, "level.bsp")]
        print("load average before: %.2f %.2f %.2f" % os.getloadavg(), flush=True)
        run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        for line in run.stdout.decode("latin-1").splitlines():
            # The shader and file system set-up of each level says nothing about speed.
            if line.startswith(("Entering ", "Initializing VFS", "WARNING: Couldn't find image")):
                continue
            print(line)
        print("load average after: %.2f %.2f %.2f" % os.getloadavg())
        if run.returncode != 0:
            raise SystemExit("bench_trace failed")
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
