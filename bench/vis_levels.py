#!/usr/bin/env python3
"""Times the -vis run on generated levels of growing portal count.

Writes portal files of two kinds beside a level file of bare leaves and runs
`brask -vis -saveprt` on each at 1 and 15 threads (or --threads):

  grid   open grids of 64-unit cubes, every shared wall one portal; every
         cluster sees every other, the flow's worst case;
  rooms  blocks of rooms of 2 x 2 cells of 128 units, every wall between two
         cells of a room cut into 2 x 2 portals, every room joined to its
         neighbours by a 32-unit doorway, so the rooms hide each other;
  halls  a level shaped like a designer's, compiled by brask from a generated
         map: rooms of different sizes and floor heights joined by corridors
         with stairs, detail pillars and crates, and a few large halls with
         structural columns, so that a few sides see far more than the rest.

For each run it reports the time of the portal file's reading and loading,
the front pass and flood, the passages, the flow, what follows the flow (the
cluster rows, the level's writing and the exit) and the whole run, the share
of the flow's thread time spent working and waiting for earlier sides' rows
(the rest is the idle tail), the peak memory of the process, and whether the
level written is byte-identical to the one-thread run's. Phase times come
from the arrival of the progress lines on the console, which is made
line-buffered with stdbuf, so they carry a few milliseconds of pipe latency.

    python3 bench/vis_levels.py --brask build/brask
    python3 bench/vis_levels.py --brask build/brask --kinds rooms --sizes 4000,16000 --runs 3
    python3 bench/vis_levels.py --write-only --keep /tmp/vislevels   # just the files
"""

import argparse
import math
import random
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

GRID_SIZES = [100, 500, 1000, 2000, 4000]
ROOM_SIZES = [1000, 2000, 4000, 8000, 16000]
HALL_SIZES = [1000, 3000, 6000]  # about 7,000 portals give the most clusters a level holds
SIZES = {"grid": GRID_SIZES, "rooms": ROOM_SIZES, "halls": HALL_SIZES}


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


HALL_WALL = 16
HALL_CELL = 768
HALL_DOOR = 96
HALL_DOOR_HEIGHT = 128
HALL_STEP = 16
HALL_TREAD = 24

def box_brush(lo, hi, shader):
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
            lines.append("( %d %d %d ) ( %d %d %d ) ( %d %d %d ) %s 0 0 0 0.5 0.5 0 0 0" % tuple(p0 + p1 + p2 + [shader]))
    lines.append("}")
    return "\n".join(lines)

def wall_with_holes(along, lo, hi, holes):
    """A wall box cut around doorways (start, end, z low, z high along the axis `along`)."""
    out = []
    pos = lo[along]
    for start, end, zlo, zhi in sorted(holes):
        if start > pos:
            a, b = list(lo), list(hi)
            a[along], b[along] = pos, start
            out.append((a, b))
        a, b = list(lo), list(hi)
        a[along], b[along] = start, end
        below, above = list(b), list(a)
        below[2], above[2] = zlo, zhi
        if zlo > lo[2]:
            out.append((a, below))
        if hi[2] > zhi:
            out.append((above, b))
        pos = end
    if pos < hi[along]:
        a, b = list(lo), list(hi)
        a[along] = pos
        out.append((a, b))
    return out

def halls_map(n, seed=1):
    """The map text of an n x n grid of cells and its brush count."""
    rng = random.Random(seed * 7919 + n)
    owner = {}
    rooms = []
    # A few large halls of 3 x 3 cells, the rest single rooms of varied size and floor height.
    hall_count = max(1, n * n // 30)
    tries = 0
    while hall_count and tries < 1000:
        tries += 1
        i, j = rng.randrange(n - 2), rng.randrange(n - 2)
        cells = [(i + a, j + b) for a in range(3) for b in range(3)]
        if any(c in owner for c in cells):
            continue
        for c in cells:
            owner[c] = len(rooms)
        rooms.append(dict(x0=i * HALL_CELL + 128, y0=j * HALL_CELL + 128, x1=(i + 3) * HALL_CELL - 128,
                          y1=(j + 3) * HALL_CELL - 128, z0=0, h=640, hall=True,
                          holes={"+x": [], "-x": [], "+y": [], "-y": []}))
        hall_count -= 1
    for i in range(n):
        for j in range(n):
            if (i, j) in owner:
                continue
            sx, sy = rng.choice([256, 320, 384, 448, 512]), rng.choice([256, 320, 384, 448, 512])
            cx, cy = i * HALL_CELL + HALL_CELL // 2, j * HALL_CELL + HALL_CELL // 2
            owner[(i, j)] = len(rooms)
            rooms.append(dict(x0=cx - sx // 2, y0=cy - sy // 2, x1=cx + sx // 2, y1=cy + sy // 2,
                              z0=rng.choice([0, 0, 64, 128]), h=rng.choice([288, 320, 384]), hall=False,
                              holes={"+x": [], "-x": [], "+y": [], "-y": []}))
    boxes = []  # (lo, hi, shader)
    wall, detail = "base/wall", "base/detail"
    # Corridors between neighbouring cells of different rooms: a spanning set
    # (every cell of row 0, every column) and most of the others.
    for i in range(n):
        for j in range(n):
            for di, dj in ((1, 0), (0, 1)):
                a, b = (i, j), (i + di, j + dj)
                if b[0] >= n or b[1] >= n or owner[a] == owner[b]:
                    continue
                if not (dj == 1 or j == 0) and rng.random() < 0.35:
                    continue
                ra, rb = rooms[owner[a]], rooms[owner[b]]
                axis = 0 if di else 1
                other = 1 - axis
                centre = (j if axis == 0 else i) * HALL_CELL + HALL_CELL // 2
                za, zb = ra["z0"], rb["z0"]
                zmin, zmax = min(za, zb), max(za, zb)
                key = "x" if axis == 0 else "y"
                ra["holes"]["+" + key].append((centre - HALL_DOOR // 2, centre + HALL_DOOR // 2, za, za + HALL_DOOR_HEIGHT))
                rb["holes"]["-" + key].append((centre - HALL_DOOR // 2, centre + HALL_DOOR // 2, zb, zb + HALL_DOOR_HEIGHT))
                start = ra[key + "1"] + HALL_WALL
                end = rb[key + "0"] - HALL_WALL
                def cbox(s0, s1, w0, w1, z0, z1):
                    lo, hi = [0, 0, 0], [0, 0, 0]
                    lo[axis], hi[axis] = s0, s1
                    lo[other], hi[other] = w0, w1
                    lo[2], hi[2] = z0, z1
                    return lo, hi
                top = zmax + HALL_DOOR_HEIGHT
                half = HALL_DOOR // 2
                for lo, hi in (cbox(start, end, centre - half - HALL_WALL, centre + half + HALL_WALL, zmin - HALL_WALL, zmin),
                               cbox(start, end, centre - half - HALL_WALL, centre + half + HALL_WALL, top, top + HALL_WALL),
                               cbox(start, end, centre - half - HALL_WALL, centre - half, zmin - HALL_WALL, top + HALL_WALL),
                               cbox(start, end, centre + half, centre + half + HALL_WALL, zmin - HALL_WALL, top + HALL_WALL)):
                    boxes.append((lo, hi, wall))
                # Stairs up to the higher room's doorway.
                steps = (zmax - zmin) // HALL_STEP
                for k in range(1, steps + 1):
                    run = (steps - k + 1) * HALL_TREAD
                    if zb > za:
                        lo, hi = cbox(end - run, end, centre - half, centre + half, zmin, zmin + k * HALL_STEP)
                    else:
                        lo, hi = cbox(start, start + run, centre - half, centre + half, zmin, zmin + k * HALL_STEP)
                    boxes.append((lo, hi, wall))
    for r in rooms:
        x0, y0, x1, y1, z0, h = r["x0"], r["y0"], r["x1"], r["y1"], r["z0"], r["h"]
        low, top = z0 - 128 - HALL_WALL, z0 + h + HALL_WALL
        boxes.append(([x0 - HALL_WALL, y0 - HALL_WALL, z0 - HALL_WALL], [x1 + HALL_WALL, y1 + HALL_WALL, z0], wall))
        boxes.append(([x0 - HALL_WALL, y0 - HALL_WALL, z0 + h], [x1 + HALL_WALL, y1 + HALL_WALL, top], wall))
        for lo, hi in wall_with_holes(1, [x1, y0 - HALL_WALL, low], [x1 + HALL_WALL, y1 + HALL_WALL, top], r["holes"]["+x"]):
            boxes.append((lo, hi, wall))
        for lo, hi in wall_with_holes(1, [x0 - HALL_WALL, y0 - HALL_WALL, low], [x0, y1 + HALL_WALL, top], r["holes"]["-x"]):
            boxes.append((lo, hi, wall))
        for lo, hi in wall_with_holes(0, [x0, y1, low], [x1, y1 + HALL_WALL, top], r["holes"]["+y"]):
            boxes.append((lo, hi, wall))
        for lo, hi in wall_with_holes(0, [x0, y0 - HALL_WALL, low], [x1, y0, top], r["holes"]["-y"]):
            boxes.append((lo, hi, wall))
        if r["hall"]:
            # Structural columns and low walls: they split the hall into many
            # clusters that still see much of each other over and between them.
            for px in range(x0 + 192, x1 - 128, 256):
                for py in range(y0 + 192, y1 - 128, 256):
                    pick = rng.random()
                    if pick < 0.4:
                        boxes.append(([px - 24, py - 24, z0], [px + 24, py + 24, z0 + h], wall))
                    elif pick < 0.6:
                        boxes.append(([px - 96, py - 8, z0], [px + 96, py + 8, z0 + 96], wall))
        # Detail pillars and crates, away from the doorways.
        for _ in range(rng.randrange(2, 6)):
            if x1 - x0 < 224 or y1 - y0 < 224:
                break
            px, py = rng.randrange(x0 + 80, x1 - 80, 8), rng.randrange(y0 + 80, y1 - 80, 8)
            size = rng.choice([8, 12, 16])
            height = h if rng.random() < 0.5 else rng.choice([32, 48, 64])
            boxes.append(([px - size, py - size, z0], [px + size, py + size, z0 + height], detail))
    text = ['{\n"classname" "worldspawn"']
    text += [box_brush(lo, hi, shader) for lo, hi, shader in boxes]
    text.append("}")
    first = rooms[owner[(0, 0)]]
    start = ((first["x0"] + first["x1"]) // 2 + 4, (first["y0"] + first["y1"]) // 2 + 4, first["z0"] + 40)
    text.append('{\n"classname" "info_player_start"\n"origin" "%d %d %d"\n}' % start)
    return "\n".join(text) + "\n", len(boxes)


HALL_SHADERS = "textures/base/wall\n{\n}\ntextures/base/detail\n{\n\tsurfaceparm detail\n}\n"


def compiled_halls(brask, directory, target):
    """Compiles the halls level whose portal count comes nearest the target; returns its size, clusters, portals."""
    n = max(3, int(round(math.sqrt(target / 20.5))))
    os.makedirs(os.path.join(directory, "game", "baseorl", "scripts"), exist_ok=True)
    with open(os.path.join(directory, "game", "baseorl", "scripts", "shaderlist.txt"), "w") as f:
        f.write("base\n")
    with open(os.path.join(directory, "game", "baseorl", "scripts", "base.shader"), "w") as f:
        f.write(HALL_SHADERS)
    text, _ = halls_map(n)
    with open(os.path.join(directory, "level.map"), "w") as f:
        f.write(text)
    result = subprocess.run([brask, "-fs_basepath", os.path.join(directory, "game"), "level"], cwd=directory,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0 or not os.path.exists(os.path.join(directory, "level.prt")):
        sys.stderr.write(result.stdout.decode("latin-1")[-2000:])
        raise SystemExit("brask could not compile the halls level")
    os.replace(os.path.join(directory, "level.bsp"), os.path.join(directory, "empty.bsp"))
    with open(os.path.join(directory, "level.prt")) as f:
        f.readline()
        clusters, portals = int(f.readline()), int(f.readline())
    if clusters > 4095:
        raise SystemExit("the halls level of %d x %d cells has %d clusters, more than a visibility lump holds (4095); "
                         "aim for fewer portals" % (n, n, clusters))
    return "%dx%d" % (n, n), clusters, portals


MARKS = [("flood", "--- Vis Data Size"), ("flow", None), ("rows", "Creating leaf vis"), ("end", "process duration")]


def run_vis(brask, directory, threads):
    shutil.copy(os.path.join(directory, "empty.bsp"), os.path.join(directory, "level.bsp"))
    command = [brask, "-vis", "-saveprt", "-v", "-threads", str(threads), "level"]
    if shutil.which("stdbuf"):
        command = ["stdbuf", "-oL"] + command
    start = time.monotonic()
    process = subprocess.Popen(command, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seen = {}
    shares = [0.0, 0.0, 0.0]
    progress = []  # when each progress line (one per phase on the threads) ended
    lines = []
    for raw in process.stdout:
        now = time.monotonic() - start
        line = raw.decode("latin-1")
        lines.append(line)
        if line.startswith("Reading ") and line.rstrip().endswith(".prt"):
            seen["portals"] = now
        elif "--- Vis Data Size" in line:
            seen["flood"] = now
        elif line.startswith("0...") or "9... (" in line:
            progress.append(now)
        elif "Creating leaf vis" in line:
            seen["rows"] = now
        elif "process duration" in line:
            seen["end"] = now
        elif " s flow on " in line:
            # "... threads: W% working, A% waiting for earlier sides, I% idle"
            found = [float(word.rstrip("%")) for word in line.split() if word.endswith("%")]
            if len(found) == 3:
                shares = found
    _, status, usage = os.wait4(process.pid, 0)
    total = time.monotonic() - start
    process.stdout.close()
    if status != 0 or len(seen) < 4 or len(progress) < 3:
        sys.stderr.write("".join(lines[-20:]))
        raise SystemExit("brask -vis failed")
    # Phases: front pass and flood, then the passages, then the flow.
    times = {
        "load": seen["flood"] - seen["portals"],
        "flood": progress[0] - seen["flood"],
        "passages": progress[1] - progress[0],
        "flow": progress[2] - progress[1],
        "end": total - progress[2],
        "total": total,
        "working": shares[0],
        "waiting": shares[1],
    }
    with open(os.path.join(directory, "level.bsp"), "rb") as f:
        written = f.read()
    return times, usage.ru_maxrss / 1024.0, written


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--brask", default="build/brask", help="the brask executable")
    parser.add_argument("--kinds", default="grid,rooms,halls", help="level kinds: grid, rooms, halls")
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
    print("%-6s %8s %8s %8s %7s %7s %8s %8s %8s %7s %8s %6s %6s %9s %8s %9s" % (
        "kind", "size", "clusters", "portals", "threads", "load s", "flood s", "passag s", "flow s", "end s",
        "total s", "work%", "wait%", "peak MiB", "speedup", "identical"))
    try:
        for kind in args.kinds.split(","):
            sizes = [int(s) for s in args.sizes.split(",")] if args.sizes else SIZES[kind]
            for target in sizes:
                directory = os.path.join(root, "%s%d" % (kind, target))
                os.makedirs(directory, exist_ok=True)
                if kind == "halls":
                    # empty.bsp is then the compiled level, level.prt its portals.
                    dims, clusters, portals = compiled_halls(brask, directory, target)
                else:
                    dims, clusters, text, portals = level_for(kind, target)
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
                    print("%-6s %8s %8d %8d %7d %7.3f %8.3f %8.3f %8.3f %7.3f %8.3f %6.1f %6.1f %9.1f %7.2fx %9s" % (
                        kind, dims, clusters, portals, count, times["load"], times["flood"], times["passages"],
                        times["flow"], times["end"], times["total"], times["working"], times["waiting"], peak, speedup,
                        "yes" if written == reference[1] else "NO"), flush=True)
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
