// Reading the compile run's portal file: its header, portal lines and face
// lines, each checked as it is read. The runs that use the file turn the
// lines into their own records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/mathlib.h"

constexpr int MAX_PORTAL_FILE_POINTS = 64;  // points of a portal or face polygon

struct PortalFileHeader {
  int portalclusters = 0;
  int numportals = 0;
  int numfaces = 0;
};

// One portal line: its polygon's normal points into clusters[0].
struct PortalFileLine {
  int clusters[2] = {0, 0};
  int hint = 0;
  std::vector<Vec3> points;
  PlaneEquation plane;  // PlaneOfPortalWinding of the points
};

struct PortalFileFace {
  int cluster = 0;
  std::vector<Vec3> points;
  PlaneEquation plane;
};

// Reads the file's parts in order from a text image that outlives the reader.
class PortalFileReader {
 public:
  PortalFileReader(const char* text, size_t length);
  // Header words and magic, then the three count lines on the console.
  void ReadHeader(PortalFileHeader& header);
  // Portal line i of a file of that many clusters.
  void ReadPortal(int i, int portalclusters, PortalFileLine& line);
  void ReadFace(int i, int portalclusters, PortalFileFace& face);
  // The same, false where they would end in an error, so that one line can
  // be tried on its own text and the file read in order if it fails.
  bool TryReadPortal(int portalclusters, PortalFileLine& line);
  bool TryReadFace(int portalclusters, PortalFileFace& face);
  // Skips blanks; true when nothing else is left.
  bool AtEnd();
  const char* Position() const { return p_; }
  const char* End() const { return end_; }
  size_t Length() const { return length_; }
  // The hint state's failure names the portal line unless this is cleared.
  bool nameHintLine = true;

 private:
  const char* p_;
  const char* end_;
  size_t length_;
};

// The fewest bytes a file with the header's counts of lines can have (face
// lines only when they are read), so counts are checked before allocation.
int64_t MinimumPortalFileBytes(const PortalFileHeader& header, bool withFaces);

enum PortalNumberStatus {
  PORTAL_NUMBER_OK,
  PORTAL_NUMBER_MISSING,
  PORTAL_NUMBER_NOT_FINITE,
  PORTAL_NUMBER_OUT_OF_RANGE
};

// One coordinate starting at p (no blanks before it), as from_chars reads a
// double, rounded to float: p moves past what was read unless it is missing.
PortalNumberStatus ReadPortalCoordinate(const char*& p, const char* end, float& value);
// The same through from_chars alone, without the fast path for the writer's
// forms; ReadPortalCoordinate falls back on it, and tests hold the two equal.
PortalNumberStatus ReadPortalCoordinatePlain(const char*& p, const char* end, float& value);

// Plane through the polygon's points 0, 1 and 2 (normal (p2 - p0) x (p1 - p0)),
// or, when those three are nearly collinear, through the best-conditioned
// triple that keeps point 0. False when the polygon has no area.
bool PlaneOfPortalWinding(const std::vector<Vec3>& points, PlaneEquation& plane);

