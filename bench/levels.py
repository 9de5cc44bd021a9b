#!/usr/bin/env python3
"""Times every phase of the compile run on generated levels of growing size.

Generates sealed levels of rooms joined by corridors (each room with a grid
of pillars) from 2,000 to 20,000 brushes, compiles each with `brask -v`, and
reports the time of map parsing, the first tree, its portals and the flood,
the clipping of the brush faces, the second tree with its portals, the
portal file with areas and detail brushes, subdivision, the lightmap layout,
the surface filter and the level file, with the time to the end of the flood,
the whole run and the peak memory of the process.

Phase times come from the arrival of the verbose phase headers on the
console, which is made line-buffered with stdbuf, so they carry a few
milliseconds of pipe latency.

    python3 bench/levels.py --brask build/brask
    python3 bench/levels.py --brask build/brask --sizes 2000,20000 --runs 3
    python3 bench/levels.py --brask build/brask --blocksize 0   # without grid splits
    python3 bench/levels.py --brask build/brask --sizes 20000 --threads 1,15 --runs 5
    python3 bench/levels.py --write-only --keep /tmp/levels   # just the maps

With --light, every room gets a light, and each compiled level is vised and
then lit with the default switches and with -extra (on the --threads counts),
reporting the time of the light grid, the lightmaps, the vertex fixing and
stitching and the whole run, the peak memory, whether every thread count
wrote the same level, and whether the level could be vised (a level beyond
the vis run's limits is lit without visibility rows):

    python3 bench/levels.py --brask build/brask --light
    python3 bench/levels.py --brask build/brask --light --sizes 2000 --threads 1,15
"""

import argparse
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOM = 256        # inner size of a room
HEIGHT = 192      # inner height of a room
WALL = 16         # wall thickness
SPACING = 384     # distance between room origins; corridors fill the rest
DOOR = 64         # corridor width
DOOR_HEIGHT = 128
PILLAR = 16
PILLARS = 3       # pillars per row in each room


def brush(lo, hi):
    """Six old-format sides of a box; each side's points run so its plane faces out."""
    lines = ["{"]
    for axis in range(3):
        a, b = (axis + 1) % 3, (axis + 2) % 3
        for sign in (1, -1):
            p1 = [0, 0, 0]
            p1[axis] = hi[axis] if sign > 0 else lo[axis]
            p0, p2 = list(p1), list(p1)
            p0[a if sign > 0 else b] += 64
            p2[b if sign > 0 else a] += 64
            lines.append("( %d %d %d ) ( %d %d %d ) ( %d %d %d ) base/wall 0 0 0 0.5 0.5 0 0 0"
                         % tuple(p0 + p1 + p2))
    lines.append("}")
    return "\n".join(lines)


def room_brushes(x0, y0, doors):
    """Floor, ceiling, four walls (split around doorways) and the pillars."""
    x1, y1 = x0 + ROOM, y0 + ROOM
    out = [
        ((x0 - WALL, y0 - WALL, -WALL), (x1 + WALL, y1 + WALL, 0)),
        ((x0 - WALL, y0 - WALL, HEIGHT), (x1 + WALL, y1 + WALL, HEIGHT + WALL)),
    ]
    mid_x, mid_y = x0 + ROOM // 2, y0 + ROOM // 2
    half = DOOR // 2
    # (door side, wall box lo, hi, axis along the wall, doorway centre)
    walls = [
        ("+x", (x1, y0 - WALL, 0), (x1 + WALL, y1 + WALL, HEIGHT), 1, mid_y),
        ("-x", (x0 - WALL, y0 - WALL, 0), (x0, y1 + WALL, HEIGHT), 1, mid_y),
        ("+y", (x0, y1, 0), (x1, y1 + WALL, HEIGHT), 0, mid_x),
        ("-y", (x0, y0 - WALL, 0), (x1, y0, HEIGHT), 0, mid_x),
    ]
    for side, lo, hi, along, centre in walls:
        if side not in doors:
            out.append((lo, hi))
            continue
        left_hi = list(hi)
        left_hi[along] = centre - half
        right_lo = list(lo)
        right_lo[along] = centre + half
        lintel_lo, lintel_hi = list(lo), list(hi)
        lintel_lo[along], lintel_hi[along] = centre - half, centre + half
        lintel_lo[2] = DOOR_HEIGHT
        out += [(lo, tuple(left_hi)), (tuple(right_lo), hi), (tuple(lintel_lo), tuple(lintel_hi))]
    step = ROOM // (PILLARS + 1)
    for i in range(1, PILLARS + 1):
        for j in range(1, PILLARS + 1):
            px, py = x0 + i * step, y0 + j * step
            out.append(((px - PILLAR // 2, py - PILLAR // 2, 0), (px + PILLAR // 2, py + PILLAR // 2, HEIGHT)))
    return out


def corridor_brushes(x0, y0, along):
    """Floor, ceiling and side walls of the corridor leaving room (x0, y0) towards +x or +y."""
    half = DOOR // 2
    if along == 0:
        a, b = x0 + ROOM + WALL, x0 + SPACING - WALL
        c = y0 + ROOM // 2
        box = lambda lo_s, hi_s, lo_z, hi_z: ((a, c + lo_s, lo_z), (b, c + hi_s, hi_z))
    else:
        a, b = y0 + ROOM + WALL, y0 + SPACING - WALL
        c = x0 + ROOM // 2
        box = lambda lo_s, hi_s, lo_z, hi_z: ((c + lo_s, a, lo_z), (c + hi_s, b, hi_z))
    return [
        box(-half - WALL, half + WALL, -WALL, 0),
        box(-half - WALL, half + WALL, DOOR_HEIGHT, DOOR_HEIGHT + WALL),
        box(-half - WALL, -half, 0, DOOR_HEIGHT),
        box(half, half + WALL, 0, DOOR_HEIGHT),
    ]


def level(rooms_x, rooms_y, block_size=None, lights=False):
    boxes = []
    for i in range(rooms_x):
        for j in range(rooms_y):
            doors = set()
            if i + 1 < rooms_x:
                doors.add("+x")
            if i > 0:
                doors.add("-x")
            if j + 1 < rooms_y:
                doors.add("+y")
            if j > 0:
                doors.add("-y")
            x0, y0 = i * SPACING, j * SPACING
            boxes += room_brushes(x0, y0, doors)
            if i + 1 < rooms_x:
                boxes += corridor_brushes(x0, y0, 0)
            if j + 1 < rooms_y:
                boxes += corridor_brushes(x0, y0, 1)
    text = ['{\n"classname" "worldspawn"']
    if block_size is not None:
        text.append('"_blocksize" "%d"' % block_size)
    text += [brush(lo, hi) for lo, hi in boxes]
    text.append("}")
    start = "%d %d 32" % (ROOM // 8, ROOM // 8)
    text.append('{\n"classname" "info_player_start"\n"origin" "%s"\n}' % start)
    if lights:
        for i in range(rooms_x):
            for j in range(rooms_y):
                # Off the centre, so the pillars cast shadows across the room.
                origin = "%d %d %d" % (i * SPACING + ROOM // 3, j * SPACING + ROOM // 3, HEIGHT - 48)
                text.append('{\n"classname" "light"\n"origin" "%s"\n"light" "250"\n}' % origin)
    return "\n".join(text) + "\n", len(boxes)


def brush_count(rooms_x, rooms_y):
    rooms = rooms_x * rooms_y
    corridors = (rooms_x - 1) * rooms_y + rooms_x * (rooms_y - 1)
    # Each corridor adds four brushes and splits a wall at each end into three.
    return rooms * (6 + PILLARS * PILLARS) + corridors * (4 + 2 * 2)


def level_for(target, block_size=None, lights=False):
    """The grid of rooms whose brush count comes nearest the target."""
    grids = [(n, m) for n in range(1, 400) for m in (n, n + 1)]
    n, m = min(grids, key=lambda g: (abs(brush_count(*g) - target), g))
    text, count = level(n, m, block_size, lights)
    assert count == brush_count(n, m)
    return text, count, n, m


# Console lines that start each phase, in the order they come; a phase ends
# where the next one starts. Headers that appear twice (the second tree) are
# told apart by their order.
MARKS = [
    ("parse", "--- LoadMapFile ---"),
    ("tree", "--- FaceBSP ---"),
    ("portals", "----- MakeTreePortals -----"),
    ("filter", "----- FilterStructuralBrushesIntoTree -----"),
    ("flood", "--- FloodEntities ---"),
    ("clip", "----- CullSides -----"),
    ("tree2", "--- FaceBSP ---"),
    ("prt", "--- NumberClusters ---"),
    ("subdivide", "----- SubdivideDrawSurfs -----"),
    ("lightmaps", "--- AllocateLightmaps ---"),
    ("surfaces", "----- FilterDrawsurfsIntoTree -----"),
    ("write", "--- EndModel ---"),
    ("end", "process duration"),
]


def watch_marks(command, directory, marks):
    """Runs brask, noting when each console mark first appears, in order.

    Returns the seconds at each mark, the whole run's seconds, the console
    lines and the peak MiB; a run that fails or misses a mark ends the script."""
    if shutil.which("stdbuf"):
        command = ["stdbuf", "-oL"] + command
    start = time.monotonic()
    process = subprocess.Popen(command, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seen = {}
    lines = []
    for raw in process.stdout:
        now = time.monotonic() - start
        line = raw.decode("latin-1")
        lines.append(line)
        if len(seen) < len(marks):
            name, mark = marks[len(seen)]
            if mark in line:
                seen[name] = now
    _, status, usage = os.wait4(process.pid, 0)
    total = time.monotonic() - start
    process.stdout.close()
    missing = [name for name, _ in marks if name not in seen]
    if missing or status != 0:
        sys.stderr.write("".join(lines[-20:]))
        raise SystemExit("brask did not reach the phases %s" % ", ".join(missing))
    return seen, total, lines, usage.ru_maxrss / 1024.0


def compile_level(brask, directory, threads=None):
    marks = MARKS
    command = [brask, "-fs_basepath", os.path.join(directory, "game"), "-v", "level"]
    if threads is not None:
        command[1:1] = ["-threads", str(threads)]
    seen, total, lines, peak = watch_marks(command, directory, marks)
    times = {}
    for k in range(len(marks) - 1):
        times[marks[k][0]] = seen[marks[k + 1][0]] - seen[marks[k][0]]
    times["to flood"] = seen[marks[5][0]]
    times["total"] = total
    times["ratio"] = total / times["to flood"]
    counters = {}
    for line in lines:
        for key in ("faces", "leafs", "flooded leafs", "leafs filled", "planes", "emited drawsurfs"):
            words = line.split()
            if len(words) >= 2 and " ".join(words[1:]) == key and words[0].isdigit():
                counters.setdefault(key, int(words[0]))
    return times, peak, counters


LIGHT_MARKS = [
    ("grid", "--- Tracing Grid ---"),
    ("lightmaps", "--- Tracing Lightmaps ---"),
    ("fix", "--- Fixing Vertex Light ---"),
    ("stitch", "--- Stitching Vertex Light ---"),
    ("end", "process duration"),
]


def timed_run(command, directory, marks):
    """Runs brask, timing the phases between the console marks; returns times, peak MiB."""
    seen, total, _, peak = watch_marks(command, directory, marks)
    times = {marks[k][0]: seen[marks[k + 1][0]] - seen[marks[k][0]] for k in range(len(marks) - 1)}
    times["total"] = total
    return times, peak


def light_level(brask, directory, count, rooms, threads, runs):
    """Vises the compiled level, then lights copies of it; prints one row per run."""
    game = os.path.join(directory, "game")
    vis = subprocess.run([brask, "-fs_basepath", game, "-vis", "level"], cwd=directory, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
    # A level beyond the vis run's limits (its rows overflow the visibility
    # lump, or its portals the portal table) is lit as the game would see it
    # without rows: every cluster visible from every other.
    vised = "yes" if vis.returncode == 0 else "no"
    if vis.returncode != 0:
        sys.stderr.write("%d brushes: -vis failed (%s); lit without visibility rows\n" % (
            count, vis.stdout.decode("latin-1").strip().splitlines()[-3]))
    unlit = os.path.join(directory, "unlit.bsp")
    shutil.copyfile(os.path.join(directory, "level.bsp"), unlit)
    rows = []
    for switches in ([], ["-extra"]):
        first = None
        for t in threads:
            best = None
            for _ in range(runs):
                shutil.copyfile(unlit, os.path.join(directory, "level.bsp"))
                command = [brask, "-fs_basepath", game, "-light", "-threads", str(t)] + switches + ["level"]
                result = timed_run(command, directory, LIGHT_MARKS)
                if best is None or result[0]["total"] < best[0]["total"]:
                    best = result
            with open(os.path.join(directory, "level.bsp"), "rb") as f:
                written = f.read()
            same = "-" if first is None else ("yes" if written == first else "NO")
            if first is None:
                first = written
            times, peak = best
            rows.append("%8d %6d %-7s %7d " % (count, rooms, " ".join(switches) or "default", t) +
                        " ".join("%9.3f" % times[name] for name in ("grid", "lightmaps", "fix", "stitch", "total")) +
                        " %9.1f %5s %5s" % (peak, same, vised))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--brask", default="build/brask", help="the brask executable")
    parser.add_argument("--sizes", default="2000,5000,10000,20000", help="brush counts to aim for")
    parser.add_argument("--runs", type=int, default=1, help="runs per level; the fastest is shown")
    parser.add_argument("--blocksize", type=int, help="world \"_blocksize\" (0: no grid splits)")
    parser.add_argument("--keep", help="write the levels into this directory and keep them")
    parser.add_argument("--write-only", action="store_true", help="write the levels, do not compile")
    parser.add_argument("--light", action="store_true", help="add lights, then vis and light each level")
    parser.add_argument("--threads", help="thread counts of the compile runs (default: brask's own, all cores) "
                        "and of the -light runs (default 15)")
    args = parser.parse_args()

    root = args.keep or tempfile.mkdtemp(prefix="halvo-levels-")
    os.makedirs(root, exist_ok=True)
    brask = os.path.abspath(args.brask)
    columns = [name for name, _ in MARKS[:-1]] + ["to flood", "total", "ratio"]
    header = "%8s %6s %7s " % ("brushes", "rooms", "threads") + " ".join("%9s" % name for name in columns) + \
        " %8s %9s" % ("leafs", "peak MiB")
    compile_threads = [int(t) for t in args.threads.split(",")] if args.threads else [None]
    light_threads = [int(t) for t in args.threads.split(",")] if args.threads else [15]
    rows = []
    try:
        for target in [int(s) for s in args.sizes.split(",")]:
            text, count, n, m = level_for(target, args.blocksize, args.light)
            directory = os.path.join(root, "level%d" % target)
            os.makedirs(os.path.join(directory, "game", "baseorl", "scripts"), exist_ok=True)
            with open(os.path.join(directory, "game", "baseorl", "scripts", "shaderlist.txt"), "w") as f:
                f.write("base\n")
            with open(os.path.join(directory, "game", "baseorl", "scripts", "base.shader"), "w") as f:
                f.write("textures/base/wall\n{\n}\n")
            with open(os.path.join(directory, "level.map"), "w") as f:
                f.write(text)
            if args.write_only:
                print("%s: %d brushes, %d x %d rooms" % (directory, count, n, m))
                continue
            if args.light:
                compile_level(brask, directory)
                light_rows = light_level(brask, directory, count, n * m, light_threads, args.runs)
                if not rows:
                    print("%8s %6s %-7s %7s " % ("brushes", "rooms", "switch", "threads") +
                          " ".join("%9s" % c for c in ("grid", "lightmaps", "fix", "stitch", "total")) +
                          " %9s %5s %5s" % ("peak MiB", "same", "vised"))
                for row in light_rows:
                    print(row, flush=True)
                rows += light_rows
                continue
            for threads in compile_threads:
                # The median run by whole time, so one slow or lucky run does not decide the row.
                results = sorted((compile_level(brask, directory, threads) for _ in range(args.runs)),
                                 key=lambda r: r[0]["total"])
                times, peak, counters = results[len(results) // 2]
                row = "%8d %6d %7s " % (count, n * m, "all" if threads is None else threads) + \
                    " ".join("%9.3f" % times[name] for name in columns) + \
                    " %8d %9.1f" % (counters.get("leafs", 0), peak)
                rows.append(row)
                if len(rows) == 1:
                    print(header)
                print(row, flush=True)
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
