#!/usr/bin/env python3
"""Times the compile run of a level with triangle models and terrain.

Generates one sealed room holding a 64 x 64 terrainDef height grid of four
blended layers and 300 misc_model entities (half MD3, half ASE, turned and
scaled), compiles it with `brask -v`, and reports the time of map parsing
(which builds the terrain), of AddTriangleModels, of the surface filter and
of the whole run, with the peak memory of the process.

With --distinct-ase every ASE entity names a file of its own, so the reader
runs once per entity instead of once per model: the difference is what the
parse-once cache saves.

    python3 bench/models.py --brask build/brask
    python3 bench/models.py --brask build/brask --runs 3 --distinct-ase
    python3 bench/models.py --write-only --keep /tmp/models   # just the level
"""

import argparse
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

# The box writer of the level benchmark, beside this script.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from levels import brush  # noqa: E402

GRID = 64          # terrain vertices a side
SPACING = 64       # between grid vertices
MODELS = 300
MODEL_FILES = 3    # distinct MD3 and ASE files each
ROOM = GRID * SPACING + 256
HEIGHT = 1024
WALL = 16


def room():
    lo, hi = (0, 0, 0), (ROOM, ROOM, HEIGHT)
    w = WALL
    boxes = [
        ((lo[0] - w, lo[1] - w, lo[2] - w), (hi[0] + w, hi[1] + w, lo[2])),
        ((lo[0] - w, lo[1] - w, hi[2]), (hi[0] + w, hi[1] + w, hi[2] + w)),
        ((lo[0] - w, lo[1] - w, lo[2]), (lo[0], hi[1] + w, hi[2])),
        ((hi[0], lo[1] - w, lo[2]), (hi[0] + w, hi[1] + w, hi[2])),
        ((lo[0], lo[1] - w, lo[2]), (hi[0], lo[1], hi[2])),
        ((lo[0], hi[1], lo[2]), (hi[0], hi[1] + w, hi[2])),
    ]
    return "\n".join(brush(a, b) for a, b in boxes)


def terrain():
    lines = ["{", "terrainDef", "{", "%d %d %d %d" % (GRID, GRID, SPACING, SPACING), "128 128 64"]
    for r in range(GRID):
        for c in range(GRID):
            height = 48 * math.sin(c * 0.21) * math.cos(r * 0.17) + 48
            layer = int((math.sin(c * 0.13 + r * 0.07) + 1) * 2) % 4
            lines.append("%.1f terrain/grass_%d 0 0 0 0.5 0.5 0 0 0" % (height, layer))
    lines += ["}", "}"]
    return "\n".join(lines)


def box_triangles(size):
    """Corners and triangles of a box centred on the origin."""
    s = size / 2
    corners = [(x, y, z) for z in (-s, s) for y in (-s, s) for x in (-s, s)]
    quads = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    triangles = []
    for a, b, c, d in quads:
        triangles += [(a, b, c), (a, c, d)]
    return corners, triangles


def md3(size, shader):
    corners, triangles = box_triangles(size)
    name = lambda text, n: text.encode()[:n].ljust(n, b"\0")
    verts, tris = len(corners), len(triangles)
    surface = bytearray()
    ofs_shaders = 108
    ofs_triangles = ofs_shaders + 68
    ofs_st = ofs_triangles + 12 * tris
    ofs_xyz = ofs_st + 8 * verts
    ofs_end = ofs_xyz + 8 * verts
    surface += b"IDP3" + name("box", 64)
    surface += struct.pack("<10i", 0, 1, 1, verts, tris, ofs_triangles, ofs_shaders, ofs_st, ofs_xyz, ofs_end)
    surface += name(shader, 64) + struct.pack("<i", 0)
    for t in triangles:
        surface += struct.pack("<3i", *t)
    for x, y, z in corners:
        surface += struct.pack("<2f", x / size + 0.5, y / size + 0.5)
    for x, y, z in corners:
        surface += struct.pack("<4h", int(x * 64), int(y * 64), int(z * 64), 0x2010)
    header = b"IDP3" + struct.pack("<i", 15) + name("box", 64)
    ofs_surfaces = 108 + 56
    header += struct.pack("<9i", 0, 1, 0, 1, 0, 108, 0, ofs_surfaces, ofs_surfaces + len(surface))
    return header + bytes(56) + bytes(surface)


def ase(size, bitmap):
    corners, triangles = box_triangles(size)
    lines = ["*3DSMAX_ASCIIEXPORT\t200", '*COMMENT "bench"',
             "*MATERIAL_LIST {", "\t*MATERIAL_COUNT 1", "\t*MATERIAL 0 {",
             "\t\t*MAP_DIFFUSE {", '\t\t\t*BITMAP "%s"' % bitmap, "\t\t}", "\t}", "}",
             "*GEOMOBJECT {", '\t*NODE_NAME "box"', "\t*NODE_TM {", "\t\t*TM_ROW0 1 0 0", "\t}", "\t*MESH {",
             "\t\t*TIMEVALUE 0", "\t\t*MESH_NUMVERTEX %d" % len(corners), "\t\t*MESH_NUMFACES %d" % len(triangles),
             "\t\t*MESH_VERTEX_LIST {"]
    for i, (x, y, z) in enumerate(corners):
        lines.append("\t\t\t*MESH_VERTEX %d\t%.4f\t%.4f\t%.4f" % (i, x, y, z))
    lines += ["\t\t}", "\t\t*MESH_FACE_LIST {"]
    for i, (a, b, c) in enumerate(triangles):
        lines.append("\t\t\t*MESH_FACE %d:    A: %d B: %d C: %d AB: 1 BC: 1 CA: 0\t *MESH_SMOOTHING 1\t*MESH_MTLID 0"
                     % (i, a, b, c))
    lines += ["\t\t}", "\t\t*MESH_NUMTVERTEX %d" % len(corners), "\t\t*MESH_TVERTLIST {"]
    for i, (x, y, z) in enumerate(corners):
        lines.append("\t\t\t*MESH_TVERT %d\t%.4f\t%.4f\t0.0000" % (i, x / size + 0.5, y / size + 0.5))
    lines += ["\t\t}", "\t\t*MESH_NUMTVFACES %d" % len(triangles), "\t\t*MESH_TFACELIST {"]
    for i, t in enumerate(triangles):
        lines.append("\t\t\t*MESH_TFACE %d\t%d\t%d\t%d" % ((i,) + t))
    lines += ["\t\t}", "\t}", "\t*MATERIAL_REF 0", "}"]
    return "\n".join(lines) + "\n"


def write_level(directory, distinct_ase):
    game = os.path.join(directory, "game", "baseorl")
    for sub in ("scripts", "models"):
        os.makedirs(os.path.join(game, sub), exist_ok=True)
    with open(os.path.join(game, "scripts", "shaderlist.txt"), "w") as f:
        f.write("base\n")
    with open(os.path.join(game, "scripts", "base.shader"), "w") as f:
        f.write("textures/base/wall\n{\n}\n")
    for k in range(MODEL_FILES):
        with open(os.path.join(game, "models", "box%d.md3" % k), "wb") as f:
            f.write(md3(24 + 8 * k, "models/bench/box%d" % k))
    ase_names = []
    for i in range(MODELS // 2):
        k = i % MODEL_FILES
        name = "models/box%d_%d.ase" % (k, i) if distinct_ase else "models/box%d.ase" % k
        if name not in ase_names:
            bitmap = os.path.join(game, "textures", "bench", "rock%d.tga" % k)
            with open(os.path.join(game, name), "w") as f:
                f.write(ase(24 + 8 * k, bitmap))
            ase_names.append(name)

    entities = ['{\n"classname" "worldspawn"\n' + room() + "\n" + terrain() + "\n}",
                '{\n"classname" "info_player_start"\n"origin" "64 64 400"\n}']
    for i in range(MODELS):
        x = 256 + (i % 20) * ((ROOM - 512) // 20)
        y = 256 + (i // 20) * ((ROOM - 512) // 15)
        keys = ['"classname" "misc_model"', '"origin" "%d %d %d"' % (x, y, 300 + (i % 7) * 40),
                '"angle" "%d"' % ((i * 37) % 360)]
        k = (i // 2) % MODEL_FILES
        if i % 2 == 0:
            keys.append('"model" "models/box%d.md3"' % k)
            keys.append('"modelscale" "%.2f"' % (1 + (i % 5) * 0.25))
        else:
            j = i // 2
            name = "models/box%d_%d.ase" % (j % MODEL_FILES, j) if distinct_ase else "models/box%d.ase" % (
                j % MODEL_FILES)
            keys.append('"model" "%s"' % name)
        entities.append("{\n" + "\n".join(keys) + "\n}")
    with open(os.path.join(directory, "level.map"), "w") as f:
        f.write("\n".join(entities) + "\n")
    return len(ase_names)


MARKS = [
    ("parse", "--- LoadMapFile ---"),
    ("tree", "--- FaceBSP ---"),
    ("models", "----- AddTriangleModels -----"),
    ("between", "----- SubdivideDrawSurfs -----"),
    ("filter", "----- FilterDrawsurfsIntoTree -----"),
    ("write", "--- EndModel ---"),
    ("end", "process duration"),
]


def compile_level(brask, directory):
    command = [brask, "-fs_basepath", os.path.join(directory, "game"), "-v", "level"]
    if shutil.which("stdbuf"):
        command = ["stdbuf", "-oL"] + command
    start = time.monotonic()
    process = subprocess.Popen(command, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seen, lines = {}, []
    for raw in process.stdout:
        now = time.monotonic() - start
        line = raw.decode("latin-1")
        lines.append(line)
        if len(seen) < len(MARKS) and MARKS[len(seen)][1] in line:
            seen[MARKS[len(seen)][0]] = now
    _, status, usage = os.wait4(process.pid, 0)
    total = time.monotonic() - start
    process.stdout.close()
    missing = [name for name, _ in MARKS if name not in seen]
    if missing or status != 0:
        sys.stderr.write("".join(lines[-20:]))
        raise SystemExit("brask did not reach the phases %s" % ", ".join(missing))
    times = {MARKS[k][0]: seen[MARKS[k + 1][0]] - seen[MARKS[k][0]] for k in range(len(MARKS) - 1)}
    times["total"] = total
    counters = {}
    for line in lines:
        words = line.split()
        if len(words) >= 3 and words[0].isdigit() and words[1] == "triangle":
            counters[" ".join(words[1:])] = int(words[0])
    return times, usage.ru_maxrss / 1024.0, counters


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--brask", default="build/brask", help="the brask executable")
    parser.add_argument("--runs", type=int, default=1, help="runs; the fastest is shown")
    parser.add_argument("--distinct-ase", action="store_true", help="one ASE file per entity")
    parser.add_argument("--keep", help="write the level into this directory and keep it")
    parser.add_argument("--write-only", action="store_true", help="write the level, do not compile")
    args = parser.parse_args()

    directory = args.keep or tempfile.mkdtemp(prefix="halvo-models-")
    os.makedirs(directory, exist_ok=True)
    try:
        ase_files = write_level(directory, args.distinct_ase)
        if args.write_only:
            print("%s: %d misc_models (%d ASE files), a %d x %d terrain" % (directory, MODELS, ase_files, GRID, GRID))
            return
        brask = os.path.abspath(args.brask)
        best = None
        for _ in range(args.runs):
            result = compile_level(brask, directory)
            if best is None or result[0]["total"] < best[0]["total"]:
                best = result
        times, peak, counters = best
        columns = ["parse", "tree", "models", "between", "filter", "write", "total"]
        print("%9s %9s " % ("models", "ase files") + " ".join("%9s" % c for c in columns) + " %9s %9s" % (
            "vertexes", "peak MiB"))
        print("%9d %9d " % (counters.get("triangle models", 0), ase_files) +
              " ".join("%9.3f" % times[c] for c in columns) +
              " %9d %9.1f" % (counters.get("triangle vertexes", 0), peak))
    finally:
        if not args.keep:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
