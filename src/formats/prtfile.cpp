#include "formats/prtfile.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/output.h"
#include "common/files.h"
#include "formats/bspfile.h"

namespace {

// Coordinates of a level lie within +-65536; anything far beyond is a broken file.
constexpr double MAX_VIS_COORD = 1048576.0;
// The shortest lines the reader accepts: "3 0 1 0(0 0 0)(0 0 0)(0 0 0)" and
// "3 0(0 0 0)(0 0 0)(0 0 0)". Header counts that need more bytes than the
// file has are refused before anything is allocated for them.
constexpr int64_t MIN_PORTAL_LINE_BYTES = 28;
constexpr int64_t MIN_FACE_LINE_BYTES = 24;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

enum NumberResult { NUMBER_OK, NUMBER_MISSING, NUMBER_NOT_FINITE, NUMBER_OUT_OF_RANGE };

// Whitespace-tolerant reading of the file's words, integers and points.
struct Cursor {
  const char* p;
  const char* end;

  void SkipSpace() {
    while (p < end && IsSpace(*p)) p++;
  }

  bool ReadWord(std::string& word) {
    SkipSpace();
    const char* start = p;
    while (p < end && !IsSpace(*p)) p++;
    word.assign(start, p);
    return p > start;
  }

  // A decimal integer with an optional sign; false when there is none or it
  // does not fit in an int.
  bool ReadInt(int& value) {
    SkipSpace();
    const char* q = p;
    bool negative = false;
    if (q < end && (*q == '-' || *q == '+')) negative = *q++ == '-';
    if (q >= end || *q < '0' || *q > '9') return false;
    int64_t magnitude = 0;
    while (q < end && *q >= '0' && *q <= '9') {
      magnitude = magnitude * 10 + (*q++ - '0');
      if (magnitude > int64_t(INT_MAX) + 1) return false;
    }
    if (!negative && magnitude > INT_MAX) return false;
    value = static_cast<int>(negative ? -magnitude : magnitude);
    p = q;
    return true;
  }

  NumberResult ReadCoordinate(float& value) {
    SkipSpace();
    const char* q = p;
    if (q < end && *q == '+') {
      q++;
      if (q < end && *q == '-') return NUMBER_MISSING;
    }
    double number = 0.0;
    std::from_chars_result read = std::from_chars(q, end, number, std::chars_format::general);
    if (read.ptr == q) return NUMBER_MISSING;
    p = read.ptr;
    if (read.ec == std::errc::result_out_of_range) return NUMBER_OUT_OF_RANGE;
    if (read.ec != std::errc() || !std::isfinite(number)) return NUMBER_NOT_FINITE;
    if (number > MAX_VIS_COORD || number < -MAX_VIS_COORD) return NUMBER_OUT_OF_RANGE;
    value = static_cast<float>(number);
    return NUMBER_OK;
  }

  bool Expect(char c) {
    SkipSpace();
    if (p < end && *p == c) {
      p++;
      return true;
    }
    return false;
  }
};

// Reads count points "( x y z )" of line index; what names the line in messages ("portal", "face").
void ReadPoints(Cursor& cursor, int count, const char* what, int index, std::vector<Vec3>& points) {
  points.resize(static_cast<size_t>(count));
  for (int k = 0; k < count; k++) {
    if (!cursor.Expect('(')) Error("Load Portals: reading %s %i", what, index);
    for (int axis = 0; axis < 3; axis++) {
      float value = 0.0f;
      switch (cursor.ReadCoordinate(value)) {
        case NUMBER_OK:
          break;
        case NUMBER_MISSING:
          Error("Load Portals: reading %s %i", what, index);
        case NUMBER_NOT_FINITE:
          Error("Load Portals: %s %i has a coordinate that is not a finite number", what, index);
        case NUMBER_OUT_OF_RANGE:
          Error("Load Portals: %s %i has a coordinate beyond +-%.0f", what, index, MAX_VIS_COORD);
      }
      points[static_cast<size_t>(k)][axis] = value;
    }
    if (!cursor.Expect(')')) Error("Load Portals: reading %s %i", what, index);
  }
}

void CheckHeaderCounts(int64_t length) {
  if (vis.portalclusters < 0) Error("Load Portals: %i portalclusters is not a count", vis.portalclusters);
  if (vis.numportals < 0 || vis.numportals > MAX_VIS_PORTALS)
    Error("Load Portals: %i numportals is outside 0 to %i", vis.numportals, MAX_VIS_PORTALS);
  if (vis.numfaces < 0) Error("Load Portals: %i numfaces is not a count", vis.numfaces);
  const int64_t leafBytes = ((int64_t(vis.portalclusters) + 63) & ~int64_t(63)) / 8;
  if (int64_t(vis.portalclusters) * leafBytes + 8 > MAX_MAP_VISIBILITY) Error("MAX_MAP_VISIBILITY exceeded");
  if (int64_t(vis.numportals) * MIN_PORTAL_LINE_BYTES + int64_t(vis.numfaces) * MIN_FACE_LINE_BYTES > length)
    Error("Load Portals: the header counts %i portals and %i faces, more than the file's %lld bytes can hold",
          vis.numportals, vis.numfaces, static_cast<long long>(length));
}

void ReadPortalLine(Cursor& cursor, int i) {
  int count = 0, c0 = 0, c1 = 0;
  if (!cursor.ReadInt(count) || !cursor.ReadInt(c0) || !cursor.ReadInt(c1)) Error("Load Portals: reading portal %i", i);
  if (count > MAX_VIS_POINTS) Error("Load Portals: portal %i has too many points", i);
  if (count < 3) Error("Load Portals: portal %i has %i points, fewer than 3", i, count);
  if (c0 < 0 || c0 >= vis.portalclusters || c1 < 0 || c1 >= vis.portalclusters)
    Error("Load Portals: reading portal %i", i);
  // Merging would join such a cluster with itself for ever.
  if (c0 == c1) Error("Load Portals: portal %i leads from cluster %i into itself", i, c0);
  int hint = 0;
  if (!cursor.ReadInt(hint)) Error("Load Portals: reading hint state of portal %i", i);

  VisPortal& front = vis.portals[2 * i];
  VisPortal& back = vis.portals[2 * i + 1];
  ReadPoints(cursor, count, "portal", i, front.winding);
  PlaneEquation plane;
  if (!PlaneOfVisWinding(front.winding, plane)) Error("Load Portals: portal %i has no area", i);

  // The polygon's normal points into c0: side 2i leads out of c0 into c1.
  if (vis.leafs[c0].portals.size() >= MAX_PORTALS_ON_LEAF)
    Error("Leaf with too many portals: cluster %i at portal %i", c0, i);
  vis.leafs[c0].portals.push_back(2 * i);
  front.hint = hint;
  front.plane.normal = Vec3(-plane.normal[0], -plane.normal[1], -plane.normal[2]);
  front.plane.dist = -plane.dist;
  front.leaf = c1;
  ComputePortalSphere(front);

  if (vis.leafs[c1].portals.size() >= MAX_PORTALS_ON_LEAF)
    Error("Leaf with too many portals: cluster %i at portal %i", c1, i);
  vis.leafs[c1].portals.push_back(2 * i + 1);
  back.hint = hint;
  back.winding.assign(front.winding.rbegin(), front.winding.rend());
  back.plane = plane;
  back.leaf = c0;
  ComputePortalSphere(back);
}

void ReadFaceLine(Cursor& cursor, int i) {
  int count = 0, cluster = 0;
  if (!cursor.ReadInt(count) || !cursor.ReadInt(cluster)) Error("Load Portals: reading face %i", i);
  if (count > MAX_VIS_POINTS) Error("Load Portals: face %i has too many points", i);
  if (count < 3) Error("Load Portals: face %i has %i points, fewer than 3", i, count);
  if (cluster < 0 || cluster >= vis.portalclusters)
    Error("Load Portals: face %i lies in cluster %i, outside the %i clusters", i, cluster, vis.portalclusters);
  VisPortal& face = vis.faces[i];
  ReadPoints(cursor, count, "face", i, face.winding);
  PlaneEquation plane;
  if (!PlaneOfVisWinding(face.winding, plane)) Error("Load Portals: face %i has no area", i);
  if (vis.leafs[cluster].faces.size() >= MAX_FACES_ON_LEAF)
    Error("Leaf with too many faces: cluster %i at face %i", cluster, i);
  vis.leafs[cluster].faces.push_back(i);
  face.plane.normal = Vec3(-plane.normal[0], -plane.normal[1], -plane.normal[2]);
  face.plane.dist = -plane.dist;
  face.leaf = -1;
  ComputePortalSphere(face);
}

}  // namespace

bool PlaneOfVisWinding(const std::vector<Vec3>& points, PlaneEquation& plane) {
  const int n = static_cast<int>(points.size());
  if (n < 3) return false;
  Vec3 v1, v2, normal;
  Vec3Sub(points[2], points[0], v1);
  Vec3Sub(points[1], points[0], v2);
  Vec3Cross(v1, v2, normal);
  // A sine below 0.001 at point 0 leaves too few bits in the normal.
  if (!(Vec3Length(normal) > 0.001f * Vec3Length(v1) * Vec3Length(v2))) {
    float best = 0.0f;
    for (int j = 1; j < n; j++) {
      Vec3Sub(points[static_cast<size_t>(j)], points[0], v2);
      for (int k = j + 1; k < n; k++) {
        Vec3 cross;
        Vec3Sub(points[static_cast<size_t>(k)], points[0], v1);
        Vec3Cross(v1, v2, cross);
        const float area = Vec3Length(cross);
        if (area > best) {
          best = area;
          normal = cross;
        }
      }
    }
    if (!(best > 0.0f)) return false;
  }
  if (Vec3Normalise(normal, normal) == 0.0f) return false;
  if (!std::isfinite(normal[0]) || !std::isfinite(normal[1]) || !std::isfinite(normal[2])) return false;
  plane.normal = normal;
  plane.dist = Vec3Dot(points[0], normal);
  return true;
}

void WriteVisHeader() {
  const int32_t words[2] = {vis.portalclusters, vis.leafBytes};
  std::memcpy(bsp.visData, words, sizeof(words));
  bsp.visDataSize = vis.visDataSize;
}

void LoadPortalText(const char* text, size_t length) {
  Cursor cursor{text, text + length};
  std::string magic;
  if (!cursor.ReadWord(magic) || !cursor.ReadInt(vis.portalclusters) || !cursor.ReadInt(vis.numportals) ||
      !cursor.ReadInt(vis.numfaces))
    Error("Load Portals: failed to read header");
  if (magic != "PRT1") Error("Load Portals: not a portal file");
  Print("%6i portalclusters\n", vis.portalclusters);
  Print("%6i numportals\n", vis.numportals);
  Print("%6i numfaces\n", vis.numfaces);
  CheckHeaderCounts(static_cast<int64_t>(length));

  vis.numSides = 2 * vis.numportals;
  vis.leafBytes = ((vis.portalclusters + 63) & ~63) / 8;
  vis.leafWords = vis.leafBytes / 8;
  vis.portalBytes = ((vis.numSides + 63) & ~63) / 8;
  vis.portalWords = vis.portalBytes / 8;
  vis.visDataSize = vis.portalclusters * vis.leafBytes + 8;
  vis.portals = std::make_unique<VisPortal[]>(static_cast<size_t>(vis.numSides));
  vis.leafs.assign(static_cast<size_t>(vis.portalclusters), VisLeaf());
  WriteVisHeader();

  for (int i = 0; i < vis.numportals; i++) ReadPortalLine(cursor, i);
  vis.faces = std::make_unique<VisPortal[]>(static_cast<size_t>(vis.numfaces));
  for (int i = 0; i < vis.numfaces; i++) ReadFaceLine(cursor, i);
}

void LoadPortals(const std::string& path) {
  char* buffer = nullptr;
  int64_t length = TryLoadWholeFile(path, &buffer);
  if (length < 0) Error("LoadPortals: couldn't read %s", path.c_str());
  struct Release {
    char* p;
    ~Release() { std::free(p); }
  } release{buffer};
  LoadPortalText(buffer, static_cast<size_t>(length));
}
