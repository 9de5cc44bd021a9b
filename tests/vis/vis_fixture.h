// Portal files of levels made of boxes, for the visibility run's tests: an
// L-shaped level, open grids, rooms with doorways and long tubes.
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "formats/bspfile.h"

namespace visfixture {

using Box = std::array<int, 6>;  // x0 y0 z0 x1 y1 z1

// A rectangle on the plane `axis` = at, spanning [lo, hi] on the two other
// axes (axis + 1, axis + 2).
struct Rect {
  int axis;
  int at;
  int lo[2];
  int hi[2];
};

class PrtBuilder {
 public:
  explicit PrtBuilder(int clusters) : clusters_(clusters) {}

  // A portal between the cluster on the +axis side and the one on the -axis side.
  void Portal(const Rect& r, int plusCluster, int minusCluster, bool hint = false) {
    portals_.push_back(Line({plusCluster, minusCluster, hint ? 1 : 0}, Corners(r, false)));
  }

  // A closing face of cluster; inside tells on which side of the plane it lies.
  void Face(const Rect& r, int cluster, bool insideIsPlus) {
    faces_.push_back(Line({cluster}, Corners(r, !insideIsPlus)));
  }

  // The six walls of a box cluster, leaving out the holes (portal rectangles
  // on its walls, one at most per wall).
  void BoxFaces(int cluster, const Box& box, const std::vector<Rect>& holes) {
    for (int axis = 0; axis < 3; axis++) {
      for (int high = 0; high < 2; high++) {
        Rect wall{axis, box[axis + 3 * high], {box[(axis + 1) % 3], box[(axis + 2) % 3]},
                  {box[(axis + 1) % 3 + 3], box[(axis + 2) % 3 + 3]}};
        const Rect* hole = nullptr;
        for (const Rect& h : holes)
          if (h.axis == axis && h.at == wall.at) hole = &h;
        for (const Rect& piece : WallPieces(wall, hole)) Face(piece, cluster, high == 0);
      }
    }
  }

  std::string Text() const {
    std::string text = "PRT1\n" + std::to_string(clusters_) + "\n" + std::to_string(portals_.size()) + "\n" +
                       std::to_string(faces_.size()) + "\n";
    for (const std::string& line : portals_) text += line;
    for (const std::string& line : faces_) text += line;
    return text;
  }

  int PortalCount() const { return static_cast<int>(portals_.size()); }

 private:
  using Point = std::array<int, 3>;

  // Corners whose polygon normal, (p2 - p0) x (p1 - p0), is +axis (or -axis reversed).
  static std::vector<Point> Corners(const Rect& r, bool reversed) {
    const int b = (r.axis + 1) % 3, c = (r.axis + 2) % 3;
    std::vector<Point> points;
    const int corners[4][2] = {{r.lo[0], r.lo[1]}, {r.lo[0], r.hi[1]}, {r.hi[0], r.hi[1]}, {r.hi[0], r.lo[1]}};
    for (const auto& corner : corners) {
      Point p{};
      p[r.axis] = r.at;
      p[b] = corner[0];
      p[c] = corner[1];
      points.push_back(p);
    }
    if (reversed) points = {points[3], points[2], points[1], points[0]};
    return points;
  }

  static std::string Line(const std::vector<int>& numbers, const std::vector<Point>& points) {
    std::string line = std::to_string(points.size()) + " ";
    for (int n : numbers) line += std::to_string(n) + " ";
    for (const Point& p : points) line += "(" + std::to_string(p[0]) + " " + std::to_string(p[1]) + " " +
                                          std::to_string(p[2]) + " ) ";
    return line + "\n";
  }

  static std::vector<Rect> WallPieces(const Rect& wall, const Rect* hole) {
    if (!hole) return {wall};
    std::vector<Rect> pieces;
    auto add = [&](int b0, int c0, int b1, int c1) {
      if (b1 > b0 && c1 > c0) pieces.push_back(Rect{wall.axis, wall.at, {b0, c0}, {b1, c1}});
    };
    add(wall.lo[0], wall.lo[1], hole->lo[0], wall.hi[1]);
    add(hole->hi[0], wall.lo[1], wall.hi[0], wall.hi[1]);
    add(hole->lo[0], wall.lo[1], hole->hi[0], hole->lo[1]);
    add(hole->lo[0], hole->hi[1], hole->hi[0], wall.hi[1]);
    return pieces;
  }

  int clusters_;
  std::vector<std::string> portals_;
  std::vector<std::string> faces_;
};

// Room A (0), a corridor leg (1), the corner leg (2) and room B (3), joined
// round a corner so that A and B cannot see each other.
inline std::string LShapedLevel() {
  PrtBuilder level(4);
  const Rect p0{0, 256, {96, 0}, {160, 128}};   // A | leg
  const Rect p1{0, 512, {96, 0}, {160, 128}};   // leg | corner
  const Rect p2{1, 512, {0, 512}, {128, 576}};  // corner | B (axis y: spans z, then x)
  level.Portal(p0, 1, 0);
  level.Portal(p1, 2, 1);
  level.Portal(p2, 3, 2);
  level.BoxFaces(0, {0, 0, 0, 256, 256, 128}, {p0});
  level.BoxFaces(1, {256, 96, 0, 512, 160, 128}, {p0, p1});
  level.BoxFaces(2, {512, 96, 0, 576, 512, 128}, {p1, p2});
  level.BoxFaces(3, {416, 512, 0, 672, 768, 128}, {p2});
  return level.Text();
}

// nx x ny x nz cubes of one size, every neighbouring pair joined by a portal
// over their whole shared wall.
inline std::string OpenGrid(int nx, int ny, int nz, int size = 64) {
  PrtBuilder level(nx * ny * nz);
  auto index = [&](int x, int y, int z) { return x + nx * (y + ny * z); };
  for (int z = 0; z < nz; z++)
    for (int y = 0; y < ny; y++)
      for (int x = 0; x < nx; x++) {
        const int at[3] = {x, y, z};
        const int n[3] = {nx, ny, nz};
        for (int axis = 0; axis < 3; axis++) {
          if (at[axis] + 1 >= n[axis]) continue;
          int next[3] = {x, y, z};
          next[axis]++;
          const int b = (axis + 1) % 3, c = (axis + 2) % 3;
          Rect r{axis, (at[axis] + 1) * size, {at[b] * size, at[c] * size}, {(at[b] + 1) * size, (at[c] + 1) * size}};
          level.Portal(r, index(next[0], next[1], next[2]), index(x, y, z));
        }
      }
  return level.Text();
}

// rx x ry rooms of 2 x 2 cells, each room's cells open to each other and
// each room joined to its neighbours by a doorway in the middle of the wall.
inline std::string RoomsWithDoorways(int rx, int ry) {
  const int cell = 128, room = 2 * cell, height = 128, door = 32;
  PrtBuilder level(rx * ry * 4);
  auto index = [&](int roomX, int roomY, int cx, int cy) { return 4 * (roomX + rx * roomY) + cx + 2 * cy; };
  for (int y = 0; y < ry; y++)
    for (int x = 0; x < rx; x++) {
      const int x0 = x * room, y0 = y * room;
      // Inside the room.
      for (int cy = 0; cy < 2; cy++)
        level.Portal(Rect{0, x0 + cell, {y0 + cy * cell, 0}, {y0 + (cy + 1) * cell, height}}, index(x, y, 1, cy),
                     index(x, y, 0, cy));
      for (int cx = 0; cx < 2; cx++)
        level.Portal(Rect{1, y0 + cell, {0, x0 + cx * cell}, {height, x0 + (cx + 1) * cell}}, index(x, y, cx, 1),
                     index(x, y, cx, 0));
      // Doorways to the next room in x and in y, at the corner of two cells.
      if (x + 1 < rx) {
        const int mid = y0 + cell + (y % 2 ? door : -door);
        level.Portal(Rect{0, x0 + room, {mid, 0}, {mid + door, 96}}, index(x + 1, y, 0, mid >= y0 + cell),
                     index(x, y, 1, mid >= y0 + cell));
      }
      if (y + 1 < ry) {
        const int mid = x0 + cell + (x % 2 ? door : -door);
        level.Portal(Rect{1, y0 + room, {0, mid}, {96, mid + door}}, index(x, y + 1, mid >= x0 + cell, 0),
                     index(x, y, mid >= x0 + cell, 1));
      }
    }
  return level.Text();
}

// count cubes in a straight line along x, all open: every cluster sees every other.
inline std::string Tube(int count, int size = 64) { return OpenGrid(count, 1, 1, size); }

// Leaves for the clusters of a portal file in the level tables, one leaf a
// cluster, so -vis takes the file as the level's own.
inline void AddClusterLeaves(int clusters) {
  for (int c = 0; c < clusters; c++) {
    bsp.leafs[bsp.numLeafs] = BspLeaf{};
    bsp.leafs[bsp.numLeafs++].cluster = c;
  }
}

}  // namespace visfixture
