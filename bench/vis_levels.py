#!/usr/bin/env python3
"""Times the -vis run on generated levels of growing portal count.

Writes portal files of two kinds beside a level file of bare leaves and runs
`brask -vis -saveprt` on each at 1 and 15 threads (or --threads):

  grid   open grids of 64-unit cubes, every shared wall one portal; every
         cluster sees every other, the flow's worst case;
  rooms  blocks of rooms of 2 x 2 cells of 128 units, every wall between two
         cells of a room cut into 2 x 2 portals, every room joined to its
         neighbours by a 32-unit doorway, so the rooms hide each other.

For each run it reports the time of the front pass and flood, the passages,
the flow and the whole run, the peak memory of the process, and whether the
level written is byte-identical to the one-thread run's. Phase times come
from the arrival of the progress lines on the console, which is made
line-buffered with stdbuf, so they carry a few milliseconds of pipe latency.

    python3 bench/vis_levels.py --brask build/brask
    python3 bench/vis_levels.py --brask build/brask --kinds rooms --sizes 4000,16000 --runs 3
    python3 bench/vis_levels.py --write-only --keep /tmp/vislevels   # just the files
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

GRID_SIZES = [100, 500, 1000, 2000, 4000]
ROOM_SIZES = [1000, 2000, 4000, 8000, 16000]


def corners(axis, at, lo, hi):
    """A rectangle on the plane axis = at whose polygon normal, (p2 - p0) x (p1 - p0), is +axis."""
    b, c = (axis + 1) % 3, (axis + 2) % 3
    points = []
    for u, v in ((lo[0], lo[1]), (lo[0], hi[1]), (hi[0], hi[1]), (hi[0], lo[1])):
        p = [0, 0, 0]
        p[axis], p[b], p[c] = at, u, v
        points.append(p)
    return points


def portal_line(plus, minus, points):
    return "%d %d %d 0 %s\n" % (len(points), plus, minus, " ".join("(%d %d %d )" % tuple(p) for p in points))


def grid_level(nx, ny, nz, size=64):
    lines = []
    index = lambda x, y, z: x + nx * (y + ny * z)
    for z in range(nz):
        for y in range(ny):
            for x in range(nx):
                at, n = (x, y, z), (nx, ny, nz)
                for axis in range(3):
                    if at[axis] + 1 >= n[axis]:
                        continue
                    nxt = list(at)
                    nxt[axis] += 1
                    b, c = (axis + 1) % 3, (axis + 2) % 3
                    lo = (at[b] * size, at[c] * size)
                    hi = ((at[b] + 1) * size, (at[c] + 1) * size)
                    lines.append(portal_line(index(*nxt), index(x, y, z), corners(axis, (at[axis] + 1) * size, lo, hi)))
    return nx * ny * nz, lines


def rooms_level(rx, ry):
    cell, room, height, door = 128, 256, 128, 32
    lines = []
    index = lambda x, y, cx, cy: 4 * (x + rx * y) + cx + 2 * cy

    def split_wall(axis, at, lo, hi, plus, minus):
        # 2 x 2 portals over the wall.
        mid = ((lo[0] + hi[0]) // 2, (lo[1] + hi[1]) // 2)
        for u0, u1 in ((lo[0], mid[0]), (mid[0], hi[0])):
            for v0, v1 in ((lo[1], mid[1]), (mid[1], hi[1])):
                lines.append(portal_line(plus, minus, corners(axis, at, (u0, v0), (u1, v1))))

    for y in range(ry):
        for x in range(rx):
            x0, y0 = x * room, y * room
            for cy in range(2):
                split_wall(0, x0 + cell, (y0 + cy * cell, 0), (y0 + (cy + 1) * cell, height),
                           index(x, y, 1, cy), index(x, y, 0, cy))
            for cx in range(2):
                split_wall(1, y0 + cell, (0, x0 + cx * cell), (height, x0 + (cx + 1) * cell),
                           index(x, y, cx, 1), index(x, y, cx, 0))
            if x + 1 < rx:
                mid = y0 + cell + (door if y % 2 else -door)
                upper = 1 if mid >= y0 + cell else 0
                lines.append(portal_line(index(x + 1, y, 0, upper), index(x, y, 1, upper),
                                         corners(0, x0 + room, (mid, 0), (mid + door, 96))))
            if y + 1 < ry:
                mid = x0 + cell + (door if x % 2 else -door)
                right = 1 if mid >= x0 + cell else 0
                lines.append(portal_line(index(x, y + 1, right, 0), index(x, y, right, 1),
                                         corners(1, y0 + room, (0, mid), (96, mid + door))))
    return rx * ry * 4, lines


def level_for(kind, target):
    """The level of that kind whose portal count comes nearest the target from below."""
    best = None
    for n in range(1, 200):
        if kind == "grid":
            # As deep as it is wide, up to 8 layers.
            dims = (n, n, min(n, 8))
            clusters, lines = grid_level(*dims)
        else:
            dims = (n, n)
            clusters, lines = rooms_level(*dims)
        if clusters > 4095 or len(lines) > 16384 or (best and len(lines) > target):
            break
        best = (dims, clusters, lines)
    dims, clusters, lines = best
    return "x".join(str(d) for d in dims), clusters, "PRT1\n%d\n%d\n0\n%s" % (clusters, len(lines), "".join(lines)), len(lines)


def empty_level(clusters, version=46):
    """A level file whose only lump holds one leaf per cluster, so -vis takes the portal file as its own."""
    leafs = b"".join(struct.pack("<i44x", c) for c in range(clusters))
    lumps = [(144, 0)] * 17
    lumps[4] = (144, len(leafs))
    return b"ZBSP" + struct.pack("<i", version) + b"".join(struct.pack("<ii", *lump) for lump in lumps) + leafs


MARKS = [("flood", "--- Vis Data Size"), ("flow", None), ("rows", "Creating leaf vis"), ("end", "process duration")]


def run_vis(brask, directory, threads):
    shutil.copy(os.path.join(directory, "empty.bsp"), os.path.join(directory, "level.bsp"))
    command = [brask, "-vis", "-saveprt", "-threads", str(threads), "level"]
    if shutil.which("stdbuf"):
        command = ["stdbuf", "-oL"] + command
    start = time.monotonic()
    process = subprocess.Popen(command, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seen = {}
    progress = []  # when each progress line (one per phase on the threads) ended
    lines = []
    for raw in process.stdout:
        now = time.monotonic() - start
        line = raw.decode("latin-1")
        lines.append(line)
        if "--- Vis Data Size" in line:
            seen["flood"] = now
        elif line.startswith("0...") or "9... (" in line:
            progress.append(now)
        elif "Creating leaf vis" in line:
            seen["rows"] = now
        elif "process duration" in line:
            seen["end"] = now
    _, status, usage = os.wait4(process.pid, 0)
    total = time.monotonic() - start
    process.stdout.close()
    if status != 0 or len(seen) < 3 or len(progress) < 3:
        sys.stderr.write("".join(lines[-20:]))
        raise SystemExit("brask -vis failed")
    # Phases: front pass and flood, then the passages, then the flow.
    times = {
        "flood": progress[0] - seen["flood"],
        "passages": progress[1] - progress[0],
        "flow": progress[2] - progress[1],
        "total": total,
    }
    with open(os.path.join(directory, "level.bsp"), "rb") as f:
        written = f.read()
    return times, usage.ru_maxrss / 1024.0, written


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--brask", default="build/brask", help="the brask executable")
    parser.add_argument("--kinds", default="grid,rooms", help="level kinds: grid, rooms")
    parser.add_argument("--sizes", help="portal counts to aim for (default: per kind)")
    parser.add_argument("--threads", default="1,15", help="thread counts; the first is the reference")
    parser.add_argument("--runs", type=int, default=1, help="runs per level and thread count; the fastest is shown")
    parser.add_argument("--keep", help="write the levels into this directory and keep them")
    parser.add_argument("--write-only", action="store_true", help="write the levels, do not run")
    args = parser.parse_args()

    root = args.keep or tempfile.mkdtemp(prefix="halvo-vislevels-")
    os.makedirs(root, exist_ok=True)
    brask = os.path.abspath(args.brask)
    threads = [int(t) for t in args.threads.split(",")]
    print("%-6s %8s %8s %8s %7s %8s %8s %8s %8s %9s %8s %9s" % (
        "kind", "size", "clusters", "portals", "threads", "flood s", "passag s", "flow s", "total s", "peak MiB",
        "speedup", "identical"))
    try:
        for kind in args.kinds.split(","):
            sizes = [int(s) for s in args.sizes.split(",")] if args.sizes else (GRID_SIZES if kind == "grid" else ROOM_SIZES)
            for target in sizes:
                dims, clusters, text, portals = level_for(kind, target)
                directory = os.path.join(root, "%s%d" % (kind, target))
                os.makedirs(directory, exist_ok=True)
                with open(os.path.join(directory, "level.prt"), "w") as f:
                    f.write(text)
                with open(os.path.join(directory, "empty.bsp"), "wb") as f:
                    f.write(empty_level(clusters))
                if args.write_only:
                    print("%s: %s %s, %d clusters, %d portals" % (directory, kind, dims, clusters, portals))
                    continue
                reference = None
                for count in threads:
                    best = None
                    for _ in range(args.runs):
                        result = run_vis(brask, directory, count)
                        if best is None or result[0]["total"] < best[0]["total"]:
                            best = result
                    times, peak, written = best
                    if reference is None:
                        reference = (times, written)
                    speedup = reference[0]["total"] / times["total"] if times["total"] > 0 else 0.0
                    print("%-6s %8s %8d %8d %7d %8.3f %8.3f %8.3f %8.3f %9.1f %7.2fx %9s" % (
                        kind, dims, clusters, portals, count, times["flood"], times["passages"], times["flow"],
                        times["total"], peak, speedup, "yes" if written == reference[1] else "NO"), flush=True)
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
