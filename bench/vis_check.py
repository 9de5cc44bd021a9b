#!/usr/bin/env python3
"""Checks that the cluster rows of vised levels never hide open space.

For each level, pairs of points are sampled in the open leaves of the world
tree (half spread over the level's volume, half over its leaves, so small
leaves by slanted brushes get their share; half the second points lie
within --radius of the first, so large levels get sight lines too). Every segment between two points
that keeps at least one unit away from the opaque leaves is a sight line,
and its two clusters must see each other in both rows. The same check runs
in the test suite on small levels; this script is for the large ones.

Arguments are .bsp files that have been through -vis, or .map files, which
are compiled and vised first with the given brask (the .bsp is written
beside the map):

    python3 bench/vis_check.py --pairs 200000 level.bsp
    python3 bench/levels.py --write-only --keep /tmp/levels
    python3 bench/vis_check.py --brask build/brask --game examples/game /tmp/levels/*/level.map

Prints, per level, the pairs sampled, the clear ones, the clear ones between
two clusters and the faults (clear pairs whose clusters do not see each
other), and exits with 1 when any level has a fault.
"""

import argparse
import os
import random
import struct
import subprocess
import sys

MARGIN = 1.0


class Level:
    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        if len(data) < 144 or data[:4] != b"ZBSP":
            raise ValueError("%s is no level file" % path)

        def lump(index, record):
            offset, length = struct.unpack_from("<ii", data, 8 + 8 * index)
            if offset < 0 or length < 0 or offset + length > len(data) or length % record:
                raise ValueError("%s: lump %d is broken" % (path, index))
            return offset, length // record

        off, n = lump(2, 16)
        self.planes = [struct.unpack_from("<4f", data, off + 16 * i) for i in range(n)]
        off, n = lump(4, 48)
        self.leafs = [struct.unpack_from("<i4x3i3i", data, off + 48 * i) for i in range(n)]
        off, n = lump(3, 36)
        self.nodes = []
        for i in range(n):
            plane, front, back = struct.unpack_from("<3i", data, off + 36 * i)
            for c in (front, back):
                if not (0 <= plane < len(self.planes)) or (c >= 0 and not i < c < n) or (c < 0 and -c - 1 >= len(self.leafs)):
                    raise ValueError("%s: node %d is broken" % (path, i))
            self.nodes.append((self.planes[plane], front, back))
        if not self.nodes:
            raise ValueError("%s has no world tree" % path)
        off, n = lump(7, 40)
        if n == 0:
            raise ValueError("%s has no world model" % path)
        bounds = struct.unpack_from("<6f", data, off)
        self.mins, self.maxs = bounds[:3], bounds[3:]
        off, n = lump(16, 1)
        if n < 8:
            raise ValueError("%s has no cluster rows (run -vis first)" % path)
        self.clusters, self.row_bytes = struct.unpack_from("<ii", data, off)
        if self.clusters < 0 or self.row_bytes * 8 < self.clusters or 8 + self.clusters * self.row_bytes > n:
            raise ValueError("%s: the cluster rows do not fit their lump" % path)
        self.rows = data[off + 8:off + 8 + self.clusters * self.row_bytes]

        self.open = []
        stack = [0]
        while stack:
            _, front, back = self.nodes[stack.pop()]
            for c in (front, back):
                if c >= 0:
                    stack.append(c)
                elif self.leafs[-c - 1][0] >= 0:
                    if self.leafs[-c - 1][0] >= self.clusters:
                        raise ValueError("%s: leaf %d has a cluster beyond the rows" % (path, -c - 1))
                    self.open.append(-c - 1)

    def sees(self, a, b):
        return (self.rows[a * self.row_bytes + (b >> 3)] >> (b & 7)) & 1

    def leaf_of(self, p):
        n = 0
        while n >= 0:
            (nx, ny, nz, d), front, back = self.nodes[n]
            n = front if p[0] * nx + p[1] * ny + p[2] * nz - d >= 0 else back
        return -n - 1

    def clear(self, a, b):
        """False when the segment comes within the margin of an opaque leaf."""
        stack = [(0, 0.0, 1.0)]
        while stack:
            n, t0, t1 = stack.pop()
            if n < 0:
                if self.leafs[-n - 1][0] < 0:
                    return False
                continue
            (nx, ny, nz, d), front, back = self.nodes[n]
            da = a[0] * nx + a[1] * ny + a[2] * nz - d
            db = b[0] * nx + b[1] * ny + b[2] * nz - d
            for sign, child in ((-1.0, back), (1.0, front)):
                base, slope = sign * da + MARGIN, sign * (db - da)
                lo, hi = t0, t1
                if slope == 0.0:
                    if base < 0.0:
                        continue
                elif slope > 0.0:
                    lo = max(lo, -base / slope)
                else:
                    hi = min(hi, -base / slope)
                if lo <= hi:
                    stack.append((child, lo, hi))
        return True

    def sample_near(self, rng, a, radius):
        """A point of an open leaf within radius of a on every axis, or None after a few tries."""
        for _ in range(16):
            p = [a[k] + rng.uniform(-radius, radius) for k in range(3)]
            if all(self.mins[k] <= p[k] <= self.maxs[k] for k in range(3)):
                cluster = self.leafs[self.leaf_of(p)][0]
                if cluster >= 0:
                    return p, cluster
        return None

    def sample(self, rng):
        while True:
            if rng.random() < 0.5:
                p = [rng.uniform(self.mins[k], self.maxs[k]) for k in range(3)]
                cluster = self.leafs[self.leaf_of(p)][0]
                if cluster >= 0:
                    return p, cluster
                continue
            leaf = rng.choice(self.open)
            cluster, x0, y0, z0, x1, y1, z1 = self.leafs[leaf]
            for _ in range(16):
                p = [rng.uniform(x0 - 1, x1 + 1), rng.uniform(y0 - 1, y1 + 1), rng.uniform(z0 - 1, z1 + 1)]
                if self.leaf_of(p) == leaf:
                    return p, cluster


def check(path, pairs, seed, radius):
    level = Level(path)
    rng = random.Random(seed)
    result = {"open leaves": len(level.open), "clusters": level.clusters, "pairs": 0, "clear": 0, "across": 0,
              "faults": 0, "examples": []}
    if not level.open:
        return result
    for _ in range(pairs):
        a, ca = level.sample(rng)
        # Half the second points lie near the first: in a large level two
        # points drawn anywhere rarely see each other.
        near = level.sample_near(rng, a, radius) if radius > 0 and rng.random() < 0.5 else None
        b, cb = near or level.sample(rng)
        result["pairs"] += 1
        if not level.clear(a, b):
            continue
        result["clear"] += 1
        if ca == cb:
            continue
        result["across"] += 1
        if level.sees(ca, cb) and level.sees(cb, ca):
            continue
        result["faults"] += 1
        if len(result["examples"]) < 8:
            result["examples"].append("(%.2f %.2f %.2f) in cluster %d and (%.2f %.2f %.2f) in cluster %d"
                                      % (a[0], a[1], a[2], ca, b[0], b[1], b[2], cb))
    return result


def compile_and_vis(brask, game, map_path):
    directory, name = os.path.split(os.path.abspath(map_path))
    name = os.path.splitext(name)[0]
    for command in ([brask, "-fs_basepath", os.path.abspath(game), name], [brask, "-vis", "-saveprt", name]):
        run = subprocess.run(command, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if run.returncode != 0:
            sys.stderr.write(run.stdout.decode("latin-1")[-2000:])
            raise SystemExit("%s failed on %s" % (command[1], map_path))
    return os.path.join(directory, name + ".bsp")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("levels", nargs="+", help=".bsp files after -vis, or .map files to compile and vis")
    parser.add_argument("--pairs", type=int, default=50000, help="pairs of points per level")
    parser.add_argument("--seed", type=int, default=1, help="seed of the sampling")
    parser.add_argument("--radius", type=float, default=512.0,
                        help="half the pairs have their second point within this distance of the first (0: none)")
    parser.add_argument("--brask", default="build/brask", help="brask, for .map arguments")
    parser.add_argument("--game", default="examples/game", help="the game directory, for .map arguments")
    args = parser.parse_args()

    print("%-40s %8s %8s %9s %9s %9s %7s" % ("level", "clusters", "leaves", "pairs", "clear", "across", "faults"))
    failed = False
    for path in args.levels:
        if path.endswith(".map"):
            path = compile_and_vis(os.path.abspath(args.brask), args.game, path)
        r = check(path, args.pairs, args.seed, args.radius)
        print("%-40s %8d %8d %9d %9d %9d %7d" % (path[-40:], r["clusters"], r["open leaves"], r["pairs"], r["clear"],
                                                  r["across"], r["faults"]), flush=True)
        for example in r["examples"]:
            print("    " + example)
        failed = failed or r["faults"] > 0
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
