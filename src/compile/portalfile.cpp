#include "compile/portalfile.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/settings.h"
#include "base/threads.h"
#include "common/files.h"
#include "common/windings.h"
#include "compile/portals.h"
#include "compile/tree.h"

PortalFileState portalFileState;

void ResetPortalFile() { portalFileState = PortalFileState(); }

void NumberClusters(Tree* tree) {
  PrintVerbose("--- NumberClusters ---\n");
  PortalFileState& state = portalFileState;
  state.visclusters = state.visportals = state.solidfaces = 0;
  ForEachNode(tree->headNode, [&](TreeNode* node) {
    if (node->planenum != -1) {
      node->cluster = -99;
      return;
    }
    node->area = -1;
    if (node->opaque) {
      node->cluster = -1;
      return;
    }
    node->cluster = state.visclusters++;
    for (const Portal* p = node->portals; p; p = NextPortalOfNode(p, node)) {
      const bool passable = Portal_EntityFlood(p);
      if (p->nodes[0] == node) {
        if (passable) {
          state.visportals++;
        } else {
          state.solidfaces++;
        }
      } else if (!passable) {
        state.solidfaces++;
      }
    }
  });
  PrintVerbose("%5i visclusters\n", state.visclusters);
  PrintVerbose("%5i visportals\n", state.visportals);
  PrintVerbose("%5i solidfaces\n", state.solidfaces);
}

void AppendPortalCoordinate(std::string& out, float value) {
  // std::to_chars formats as printf does in the C locale, whatever the process locale is.
  char buffer[400];
  std::to_chars_result result;
  const double v = value;
  const double nearest = std::floor(v + 0.5);
  if (std::fabs(v - nearest) < 0.001) {
    // Most coordinates are whole: as an integer they print the same, and faster.
    if (std::fabs(nearest) < 9.0e15)
      result = std::to_chars(buffer, buffer + sizeof(buffer), static_cast<int64_t>(nearest));
    else
      result = std::to_chars(buffer, buffer + sizeof(buffer), nearest + 0.0, std::chars_format::fixed, 0);
  } else {
    result = std::to_chars(buffer, buffer + sizeof(buffer), v, std::chars_format::fixed, 6);
  }
  if (result.ec != std::errc()) Error("WritePortalFile: cannot format the coordinate %g", v);
  out.append(buffer, result.ptr);
  out += ' ';
}

namespace {

// Farther than this from the line through its neighbours, a point is a real corner.
constexpr float COLLINEAR_EPSILON = 0.01f;
// The first three points give the plane the readers use; it must agree with the portal's plane.
constexpr float PLANE_AGREEMENT = 0.99f;

// The points of a polygon as they go into the file.
struct PortalPoints {
  Vec3 p[MAX_POINTS_ON_WINDING];
  int count = 0;

  Vec3 Normal() const {
    Winding view;
    view.numpoints = count;
    view.maxpoints = MAX_POINTS_ON_WINDING;
    view.p = const_cast<Vec3*>(p);
    Vec3 normal;
    float dist;
    PlaneOfWinding(&view, normal, dist);
    return normal;
  }
};

float DistanceFromLine(const Vec3& point, const Vec3& a, const Vec3& b) {
  Vec3 edge, offset, cross;
  Vec3Sub(b, a, edge);
  Vec3Sub(point, a, offset);
  const float length = Vec3Length(edge);
  if (length == 0.0f) return Vec3Length(offset);
  Vec3Cross(edge, offset, cross);
  return Vec3Length(cross) / length;
}

// The winding's points without those that lie on the line of their
// neighbours (the polygon stays the same), reversed when asked, started at a
// corner whose first three points span a real triangle in the portal's plane.
PortalPoints CleanPoints(const Winding* w, const Vec3& planeNormal, bool reverse, int cluster) {
  if (w->numpoints < 3 || w->numpoints > MAX_POINTS_ON_WINDING)
    Error("WritePortalFile: a portal of cluster %i has %i points", cluster, w->numpoints);
  PortalPoints points;
  for (int i = 0; i < w->numpoints; i++) {
    const Vec3& point = w->p[reverse ? w->numpoints - 1 - i : i];
    for (int axis = 0; axis < 3; axis++) {
      if (!std::isfinite(point[axis]))
        Error("WritePortalFile: a portal of cluster %i has a non-finite coordinate", cluster);
    }
    points.p[points.count++] = point;
  }

  // One point at a time, lowest index first, so the result does not depend on the start.
  bool dropped = true;
  while (dropped && points.count > 3) {
    dropped = false;
    const int n = points.count;
    for (int i = 0; i < n; i++) {
      if (DistanceFromLine(points.p[i], points.p[(i + n - 1) % n], points.p[(i + 1) % n]) >= COLLINEAR_EPSILON)
        continue;
      for (int j = i; j < n - 1; j++) points.p[j] = points.p[j + 1];
      points.count--;
      dropped = true;
      break;
    }
  }

  // A sliver's first corner can still be too flat for a trustworthy plane;
  // then start at the first corner that gives one, or the best of them.
  auto agreement = [&](const PortalPoints& candidate) {
    return std::fabs(Vec3Dot(candidate.Normal(), planeNormal));
  };
  if (agreement(points) >= PLANE_AGREEMENT) return points;
  PortalPoints best = points;
  float bestAgreement = agreement(points);
  for (int start = 1; start < points.count; start++) {
    PortalPoints rotated;
    rotated.count = points.count;
    for (int i = 0; i < points.count; i++) rotated.p[i] = points.p[(start + i) % points.count];
    const float a = agreement(rotated);
    if (a >= PLANE_AGREEMENT) return rotated;
    if (a > bestAgreement) {
      best = rotated;
      bestAgreement = a;
    }
  }
  return best;
}

void AppendPoints(std::string& out, const PortalPoints& points) {
  for (int i = 0; i < points.count; i++) {
    out += '(';
    for (int axis = 0; axis < 3; axis++) AppendPortalCoordinate(out, points.p[i][axis]);
    out += ") ";
  }
  out += '\n';
}

void AppendPortalLine(std::string& out, const Portal* p) {
  const int front = p->nodes[0]->cluster;
  const int back = p->nodes[1]->cluster;
  PortalPoints points = CleanPoints(p->winding, p->plane.normal, false, front);
  // The first cluster is the one the polygon's own normal points to.
  const bool alongPlane = Vec3Dot(points.Normal(), p->plane.normal) >= PLANE_AGREEMENT;
  out += FormatString("%i %i %i %i ", points.count, alongPlane ? front : back, alongPlane ? back : front,
                      p->hint ? 1 : 0);
  AppendPoints(out, points);
}

// From the leaf's side: the polygon's normal points into the leaf.
void AppendFaceLine(std::string& out, const Portal* p, const TreeNode* leaf) {
  PortalPoints points = CleanPoints(p->winding, p->plane.normal, p->nodes[0] != leaf, leaf->cluster);
  out += FormatString("%i %i ", points.count, leaf->cluster);
  AppendPoints(out, points);
}

// Replaces path only once the whole text is on disk.
void SaveTextAtomic(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  CheckPathLength(temporary, "Portal file name");
  FILE* file = std::fopen(temporary.c_str(), "w");
  if (!file) Error("Error opening %s", temporary.c_str());
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    std::remove(temporary.c_str());
    Error("Error writing %s", temporary.c_str());
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    Error("Error renaming %s to %s", temporary.c_str(), path.c_str());
  }
}

}  // namespace

std::string PortalFileText(Tree* tree) {
  PrintVerbose("--- WritePortalFile ---\n");
  std::vector<const TreeNode*> leaves;
  ForEachLeaf(tree->headNode, [&](TreeNode* leaf) {
    if (!leaf->opaque) leaves.push_back(leaf);
  });

  // Formatting is most of the time: runs of leaves are formatted on the
  // worker threads and joined in leaf order, as one walk would write them.
  struct Run {
    std::string portalLines, faceLines;
    int portalCount = 0, faceCount = 0;
  };
  constexpr size_t LEAVES_PER_RUN = 128;
  const size_t runCount = (leaves.size() + LEAVES_PER_RUN - 1) / LEAVES_PER_RUN;
  std::vector<Run> runs(runCount);
  auto format = [&](int item) {
    Run& run = runs[static_cast<size_t>(item)];
    const size_t end = std::min(leaves.size(), (static_cast<size_t>(item) + 1) * LEAVES_PER_RUN);
    for (size_t i = static_cast<size_t>(item) * LEAVES_PER_RUN; i < end; i++) {
      const TreeNode* leaf = leaves[i];
      for (const Portal* p = leaf->portals; p; p = NextPortalOfNode(p, leaf)) {
        if (!p->winding) continue;
        if (!Portal_EntityFlood(p)) {
          AppendFaceLine(run.faceLines, p, leaf);
          run.faceCount++;
        } else if (p->nodes[0] == leaf) {
          AppendPortalLine(run.portalLines, p);
          run.portalCount++;
        }
      }
    }
  };
  if (settings.threads > 1 && runCount > 1) {
    RunWorkItems(static_cast<int>(runCount), false, format);
  } else {
    for (size_t item = 0; item < runCount; item++) format(static_cast<int>(item));
  }

  int portalCount = 0, faceCount = 0;
  size_t size = 64;
  for (const Run& run : runs) {
    portalCount += run.portalCount;
    faceCount += run.faceCount;
    size += run.portalLines.size() + run.faceLines.size();
  }
  // The header gives the lines that follow, so a reader never runs past the end.
  std::string text = FormatString("PRT1\n%i\n%i\n%i\n", portalFileState.visclusters, portalCount, faceCount);
  text.reserve(size);
  for (const Run& run : runs) text += run.portalLines;
  for (const Run& run : runs) text += run.faceLines;
  return text;
}

namespace {

void SavePortalText(const std::string& text) {
  const std::string path = settings.sourcePath + ".prt";
  CheckPathLength(path, "Portal file name");
  Print("Writing %s\n", path.c_str());
  SaveTextAtomic(path, text);
}

}  // namespace

void WritePortalFile(Tree* tree) { SavePortalText(PortalFileText(tree)); }

void HoldPortalFile(Tree* tree) {
  portalFileState.heldText = PortalFileText(tree);
  portalFileState.held = true;
}

void SaveHeldPortalFile() {
  if (!portalFileState.held) return;
  SavePortalText(portalFileState.heldText);
  portalFileState.held = false;
  portalFileState.heldText.clear();
}
