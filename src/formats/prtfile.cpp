#include "formats/prtfile.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/output.h"

namespace {

// Coordinates of a level lie within +-65536; anything far beyond is a broken file.
constexpr double MAX_PORTAL_COORD = 1048576.0;
// The shortest lines the reader accepts: "3 0 1 0(0 0 0)(0 0 0)(0 0 0)" and
// "3 0(0 0 0)(0 0 0)(0 0 0)".
constexpr int64_t MIN_PORTAL_LINE_BYTES = 28;
constexpr int64_t MIN_FACE_LINE_BYTES = 24;

// The same six blanks as isspace in the C locale: ' ' and '\t' to '\r'.
inline bool IsSpace(char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') <= '\r' - '\t'; }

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

  PortalNumberStatus ReadCoordinate(float& value) {
    SkipSpace();
    return ReadPortalCoordinate(p, end, value);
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

// The writer's forms, whole numbers and fixed decimals, as the correctly
// rounded double: a mantissa of at most 2^53 and a divisor of at most 1e22
// are both exact, so one division rounds once, as from_chars does. False,
// leaving the rest to from_chars, for any other form.
bool ReadPlainDecimal(const char* q, const char* end, double& number, const char*& after) {
  static constexpr double POWERS[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr uint64_t MAX_EXACT = uint64_t(1) << 53;
  const bool negative = q < end && *q == '-';
  if (negative) q++;
  if (q >= end || *q < '0' || *q > '9') return false;
  uint64_t mantissa = 0;
  while (q < end && *q >= '0' && *q <= '9') {
    mantissa = mantissa * 10 + static_cast<uint64_t>(*q++ - '0');
    if (mantissa > MAX_EXACT) return false;
  }
  int decimals = 0;
  if (q < end && *q == '.') {
    q++;
    if (q >= end || *q < '0' || *q > '9') return false;
    while (q < end && *q >= '0' && *q <= '9') {
      mantissa = mantissa * 10 + static_cast<uint64_t>(*q++ - '0');
      if (mantissa > MAX_EXACT || ++decimals > 22) return false;
    }
  }
  if (q < end && (*q == 'e' || *q == 'E' || *q == '.')) return false;
  // Most coordinates are whole: no division to wait for.
  const double whole = static_cast<double>(mantissa);
  const double magnitude = decimals == 0 ? whole : whole / POWERS[decimals];
  number = negative ? -magnitude : magnitude;
  after = q;
  return true;
}

// Why a line was refused, for the one place that turns it into the message.
enum LineFault {
  LINE_READ_OK,
  LINE_UNREADABLE,
  LINE_TOO_MANY_POINTS,
  LINE_TOO_FEW_POINTS,
  LINE_SELF_JOINED,
  LINE_NO_HINT,
  LINE_CLUSTER_OUTSIDE,
  LINE_NOT_FINITE,
  LINE_OUT_OF_RANGE,
  LINE_NO_AREA
};

// Reads count points "( x y z )".
LineFault ReadPoints(Cursor& cursor, int count, std::vector<Vec3>& points) {
  points.resize(static_cast<size_t>(count));
  for (int k = 0; k < count; k++) {
    if (!cursor.Expect('(')) return LINE_UNREADABLE;
    for (int axis = 0; axis < 3; axis++) {
      float value = 0.0f;
      switch (cursor.ReadCoordinate(value)) {
        case PORTAL_NUMBER_OK:
          break;
        case PORTAL_NUMBER_MISSING:
          return LINE_UNREADABLE;
        case PORTAL_NUMBER_NOT_FINITE:
          return LINE_NOT_FINITE;
        case PORTAL_NUMBER_OUT_OF_RANGE:
          return LINE_OUT_OF_RANGE;
      }
      points[static_cast<size_t>(k)][axis] = value;
    }
    if (!cursor.Expect(')')) return LINE_UNREADABLE;
  }
  return LINE_READ_OK;
}

// The line's fault as its error; what names the line ("portal", "face"),
// value is the count or cluster the fault is about.
[[noreturn]] void LineError(LineFault fault, const char* what, int index, int value, int portalclusters,
                            bool nameHintLine) {
  switch (fault) {
    case LINE_TOO_MANY_POINTS:
      Error("Load Portals: %s %i has too many points", what, index);
    case LINE_TOO_FEW_POINTS:
      Error("Load Portals: %s %i has %i points, fewer than 3", what, index, value);
    case LINE_SELF_JOINED:
      Error("Load Portals: portal %i leads from cluster %i into itself", index, value);
    case LINE_NO_HINT:
      if (nameHintLine) Error("Load Portals: reading hint state of portal %i", index);
      Error("Load Portals: reading hint state");
    case LINE_CLUSTER_OUTSIDE:
      Error("Load Portals: face %i lies in cluster %i, outside the %i clusters", index, value, portalclusters);
    case LINE_NOT_FINITE:
      Error("Load Portals: %s %i has a coordinate that is not a finite number", what, index);
    case LINE_OUT_OF_RANGE:
      Error("Load Portals: %s %i has a coordinate beyond +-%.0f", what, index, MAX_PORTAL_COORD);
    case LINE_NO_AREA:
      Error("Load Portals: %s %i has no area", what, index);
    case LINE_READ_OK:
    case LINE_UNREADABLE:
      break;
  }
  Error("Load Portals: reading %s %i", what, index);
}

// Vec3Length with the same operations in the same order, so the same bits,
// but inlined: the plane test takes three lengths of every line.
inline float LengthOf(const Vec3& v) {
  float sum = 0.0f;
  for (int i = 0; i < 3; i++) sum += v[i] * v[i];
  return std::sqrt(sum);
}

}  // namespace

PortalNumberStatus ReadPortalCoordinatePlain(const char*& p, const char* end, float& value) {
  const char* q = p;
  if (q < end && *q == '+') {
    q++;
    if (q < end && *q == '-') return PORTAL_NUMBER_MISSING;
  }
  double number = 0.0;
  const std::from_chars_result read = std::from_chars(q, end, number, std::chars_format::general);
  if (read.ptr == q) return PORTAL_NUMBER_MISSING;
  p = read.ptr;
  if (read.ec == std::errc::result_out_of_range) return PORTAL_NUMBER_OUT_OF_RANGE;
  if (read.ec != std::errc() || !std::isfinite(number)) return PORTAL_NUMBER_NOT_FINITE;
  if (number > MAX_PORTAL_COORD || number < -MAX_PORTAL_COORD) return PORTAL_NUMBER_OUT_OF_RANGE;
  value = static_cast<float>(number);
  return PORTAL_NUMBER_OK;
}

PortalNumberStatus ReadPortalCoordinate(const char*& p, const char* end, float& value) {
  const char* q = p;
  if (q < end && *q == '+') {
    q++;
    if (q < end && *q == '-') return PORTAL_NUMBER_MISSING;
  }
  double number = 0.0;
  if (!ReadPlainDecimal(q, end, number, p)) return ReadPortalCoordinatePlain(p, end, value);
  if (number > MAX_PORTAL_COORD || number < -MAX_PORTAL_COORD) return PORTAL_NUMBER_OUT_OF_RANGE;
  value = static_cast<float>(number);
  return PORTAL_NUMBER_OK;
}

PortalFileReader::PortalFileReader(const char* text, size_t length) : p_(text), end_(text + length), length_(length) {}

void PortalFileReader::ReadHeader(PortalFileHeader& header) {
  Cursor cursor{p_, end_};
  std::string magic;
  if (!cursor.ReadWord(magic) || !cursor.ReadInt(header.portalclusters) || !cursor.ReadInt(header.numportals) ||
      !cursor.ReadInt(header.numfaces))
    Error("Load Portals: failed to read header");
  if (magic != "PRT1") Error("Load Portals: not a portal file");
  p_ = cursor.p;
  Print("%6i portalclusters\n", header.portalclusters);
  Print("%6i numportals\n", header.numportals);
  Print("%6i numfaces\n", header.numfaces);
}

namespace {

// A portal line at the cursor; value receives what LineError needs.
LineFault ReadPortalLine(Cursor& cursor, int portalclusters, PortalFileLine& line, int& value) {
  int count = 0, c0 = 0, c1 = 0;
  if (!cursor.ReadInt(count) || !cursor.ReadInt(c0) || !cursor.ReadInt(c1)) return LINE_UNREADABLE;
  value = count;
  if (count > MAX_PORTAL_FILE_POINTS) return LINE_TOO_MANY_POINTS;
  if (count < 3) return LINE_TOO_FEW_POINTS;
  if (c0 < 0 || c0 >= portalclusters || c1 < 0 || c1 >= portalclusters) return LINE_UNREADABLE;
  // A cluster joined with itself would be merged or flooded into itself for ever.
  value = c0;
  if (c0 == c1) return LINE_SELF_JOINED;
  if (!cursor.ReadInt(line.hint)) return LINE_NO_HINT;
  line.clusters[0] = c0;
  line.clusters[1] = c1;
  const LineFault points = ReadPoints(cursor, count, line.points);
  if (points != LINE_READ_OK) return points;
  if (!PlaneOfPortalWinding(line.points, line.plane)) return LINE_NO_AREA;
  return LINE_READ_OK;
}

LineFault ReadFaceLine(Cursor& cursor, int portalclusters, PortalFileFace& face, int& value) {
  int count = 0, cluster = 0;
  if (!cursor.ReadInt(count) || !cursor.ReadInt(cluster)) return LINE_UNREADABLE;
  value = count;
  if (count > MAX_PORTAL_FILE_POINTS) return LINE_TOO_MANY_POINTS;
  if (count < 3) return LINE_TOO_FEW_POINTS;
  value = cluster;
  if (cluster < 0 || cluster >= portalclusters) return LINE_CLUSTER_OUTSIDE;
  face.cluster = cluster;
  const LineFault points = ReadPoints(cursor, count, face.points);
  if (points != LINE_READ_OK) return points;
  if (!PlaneOfPortalWinding(face.points, face.plane)) return LINE_NO_AREA;
  return LINE_READ_OK;
}

}  // namespace

void PortalFileReader::ReadPortal(int i, int portalclusters, PortalFileLine& line) {
  Cursor cursor{p_, end_};
  int value = 0;
  const LineFault fault = ReadPortalLine(cursor, portalclusters, line, value);
  if (fault != LINE_READ_OK) LineError(fault, "portal", i, value, portalclusters, nameHintLine);
  p_ = cursor.p;
}

void PortalFileReader::ReadFace(int i, int portalclusters, PortalFileFace& face) {
  Cursor cursor{p_, end_};
  int value = 0;
  const LineFault fault = ReadFaceLine(cursor, portalclusters, face, value);
  if (fault != LINE_READ_OK) LineError(fault, "face", i, value, portalclusters, nameHintLine);
  p_ = cursor.p;
}

bool PortalFileReader::TryReadPortal(int portalclusters, PortalFileLine& line) {
  Cursor cursor{p_, end_};
  int value = 0;
  if (ReadPortalLine(cursor, portalclusters, line, value) != LINE_READ_OK) return false;
  p_ = cursor.p;
  return true;
}

bool PortalFileReader::TryReadFace(int portalclusters, PortalFileFace& face) {
  Cursor cursor{p_, end_};
  int value = 0;
  if (ReadFaceLine(cursor, portalclusters, face, value) != LINE_READ_OK) return false;
  p_ = cursor.p;
  return true;
}

bool PortalFileReader::AtEnd() {
  Cursor cursor{p_, end_};
  cursor.SkipSpace();
  p_ = cursor.p;
  return p_ == end_;
}

int64_t MinimumPortalFileBytes(const PortalFileHeader& header, bool withFaces) {
  return int64_t(header.numportals) * MIN_PORTAL_LINE_BYTES +
         (withFaces ? int64_t(header.numfaces) * MIN_FACE_LINE_BYTES : 0);
}

bool PlaneOfPortalWinding(const std::vector<Vec3>& points, PlaneEquation& plane) {
  const int n = static_cast<int>(points.size());
  if (n < 3) return false;
  Vec3 v1, v2, normal;
  Vec3Sub(points[2], points[0], v1);
  Vec3Sub(points[1], points[0], v2);
  Vec3Cross(v1, v2, normal);
  // A sine below 0.001 at point 0 leaves too few bits in the normal.
  if (!(LengthOf(normal) > 0.001f * LengthOf(v1) * LengthOf(v2))) {
    float best = 0.0f;
    for (int j = 1; j < n; j++) {
      Vec3Sub(points[static_cast<size_t>(j)], points[0], v2);
      for (int k = j + 1; k < n; k++) {
        Vec3 cross;
        Vec3Sub(points[static_cast<size_t>(k)], points[0], v1);
        Vec3Cross(v1, v2, cross);
        const float area = LengthOf(cross);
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
