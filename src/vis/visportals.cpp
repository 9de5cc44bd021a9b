/*
 * Turns portal text into vis.portals, vis.faces and the cluster lists in vis.leafs. LoadPortalText
 * reads the header, has its counts checked, derives the row sizes, allocates the tables and writes
 * the lump header. The records are then read by work items, one line each, or, if that is refused,
 * one after another from the same reader position. Both ways fill records through the same helpers
 * and append to the cluster lists on one thread in file order.
 */
#include "vis/visportals.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/output.h"
#include "base/threads.h"
#include "common/files.h"
#include "formats/bspfile.h"
#include "formats/prtfile.h"
#include "vis/visdata.h"

namespace {

// Runs before a size is derived or a table allocated, since LoadPortalText multiplies these counts
// as plain ints. The products here are 64-bit, so a huge count is caught instead of wrapping: 100
// clusters need rows of 128 bits, 16 bytes, and 100 * 16 + 8 = 1608 bytes in all.
void CheckHeaderCounts(int64_t length) {
  if (vis.portalclusters < 0) Error("Load Portals: %i portalclusters is not a count", vis.portalclusters);
  if (vis.numportals < 0 || vis.numportals > MAX_VIS_PORTALS)
    Error("Load Portals: %i numportals is outside 0 to %i", vis.numportals, MAX_VIS_PORTALS);
  if (vis.numfaces < 0) Error("Load Portals: %i numfaces is not a count", vis.numfaces);
  const int64_t leafBytes = ((int64_t(vis.portalclusters) + 63) & ~int64_t(63)) / 8;
  if (int64_t(vis.portalclusters) * leafBytes + 8 > MAX_MAP_VISIBILITY) Error("MAX_MAP_VISIBILITY exceeded");
  const PortalFileHeader header{vis.portalclusters, vis.numportals, vis.numfaces};
  if (MinimumPortalFileBytes(header, true) > length)
    Error("Load Portals: the header counts %i portals and %i faces, more than the file's %lld bytes can hold",
          vis.numportals, vis.numfaces, static_cast<long long>(length));
}

// The two sides of portal line i, leaving the clusters' lists to ListPortalSides.
void SetPortalSides(const PortalFileLine& line, int i) {
  // Portal i owns entries 2i and 2i + 1 and no others, which lets work items fill different
  // portals at the same time.
  VisPortal& front = vis.portals[2 * i];
  VisPortal& back = vis.portals[2 * i + 1];
  // The polygon's normal points into c0: side 2i leads out of c0 into c1.
  front.winding = line.points;
  front.hint = line.hint;
  // Negating normal and distance together keeps the same plane but faces it the other way: (1, 0,
  // 0) at 64 becomes (-1, 0, 0) at -64.
  front.plane.normal = Vec3(-line.plane.normal[0], -line.plane.normal[1], -line.plane.normal[2]);
  front.plane.dist = -line.plane.dist;
  front.leaf = line.clusters[1];
  ComputePortalSphere(front);
  back.hint = line.hint;
  back.winding.assign(line.points.rbegin(), line.points.rend());
  back.plane = line.plane;
  back.leaf = line.clusters[0];
  ComputePortalSphere(back);
}

// Lists the sides of portal line i in order in the clusters they lie in.
void ListPortalSides(int i, int c0, int c1) {
  // Appends to lists that portals share, so it must not run from several work items at once. A
  // cluster keeps the side leading out of it: c0 gets 2i, whose leaf is c1.
  if (vis.leafs[c0].portals.size() >= MAX_PORTALS_ON_LEAF)
    Error("Leaf with too many portals: cluster %i at portal %i", c0, i);
  vis.leafs[c0].portals.push_back(2 * i);
  if (vis.leafs[c1].portals.size() >= MAX_PORTALS_ON_LEAF)
    Error("Leaf with too many portals: cluster %i at portal %i", c1, i);
  vis.leafs[c1].portals.push_back(2 * i + 1);
}

void SetFace(const PortalFileFace& line, int i) {
  VisPortal& face = vis.faces[i];
  face.winding = line.points;
  face.plane.normal = Vec3(-line.plane.normal[0], -line.plane.normal[1], -line.plane.normal[2]);
  face.plane.dist = -line.plane.dist;
  // A face leads to no other cluster, so leaf is -1 and the cluster it lies in has to reach
  // ListFace separately.
  face.leaf = -1;
  ComputePortalSphere(face);
}

void ListFace(int i, int cluster) {
  if (vis.leafs[cluster].faces.size() >= MAX_FACES_ON_LEAF)
    Error("Leaf with too many faces: cluster %i at face %i", cluster, i);
  vis.leafs[cluster].faces.push_back(i);
}

// Reads every line on the threads, each from its own line of text, when the
// file has one portal or face a line (as the compile writes it) and no line
// is refused; false, leaving the tables for the reading in order, otherwise.
// The clusters' lists are made in file order after, so both readings give
// the same tables and the same first error.
bool LoadLinesOnThreads(const PortalFileReader& reader) {
  // Portals come first, then faces: with 3 portals and 2 faces, item 4 is face 1.
  const int lines = vis.numportals + vis.numfaces;
  std::vector<const char*> starts, ends;
  starts.reserve(static_cast<size_t>(lines));
  ends.reserve(static_cast<size_t>(lines));
  const char* p = reader.Position();
  const char* end = reader.End();
  while (static_cast<int>(starts.size()) < lines && p < end) {
    const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* lineEnd = newline ? newline : end;
    // The unsigned comparison takes the codes from tab to carriage return in one test; a lower
    // code wraps to a large value and fails it. Lines of blanks alone get no item number.
    const char* first = p;
    while (first < lineEnd && (*first == ' ' || static_cast<unsigned char>(*first - '\t') <= '\r' - '\t')) first++;
    if (first < lineEnd) {
      starts.push_back(first);
      ends.push_back(lineEnd);
    }
    p = newline ? newline + 1 : end;
  }
  // Fewer lines than records can mean a record split over lines or a file cut short; the reading
  // in order decides.
  if (static_cast<int>(starts.size()) < lines) return false;

  std::vector<int> faceClusters(static_cast<size_t>(vis.numfaces), 0);
  std::atomic<bool> refused{false};
  RunWorkItems(lines, false, [&](int n) {
    if (refused.load(std::memory_order_relaxed)) return;
    PortalFileReader line(starts[static_cast<size_t>(n)],
                          static_cast<size_t>(ends[static_cast<size_t>(n)] - starts[static_cast<size_t>(n)]));
    thread_local PortalFileLine portal;
    thread_local PortalFileFace face;
    if (n < vis.numportals) {
      // Text left over after a record refuses the line, since it may belong to a further record.
      if (!line.TryReadPortal(vis.portalclusters, portal) || !line.AtEnd()) {
        refused.store(true, std::memory_order_relaxed);
        return;
      }
      SetPortalSides(portal, n);
    } else {
      const int i = n - vis.numportals;
      if (!line.TryReadFace(vis.portalclusters, face) || !line.AtEnd()) {
        refused.store(true, std::memory_order_relaxed);
        return;
      }
      SetFace(face, i);
      faceClusters[static_cast<size_t>(i)] = face.cluster;
    }
  });
  // No cluster list has been touched yet, so the reading in order can append to them without
  // doubling entries.
  if (refused.load()) return false;
  for (int i = 0; i < vis.numportals; i++) ListPortalSides(i, vis.portals[2 * i + 1].leaf, vis.portals[2 * i].leaf);
  for (int i = 0; i < vis.numfaces; i++) ListFace(i, faceClusters[static_cast<size_t>(i)]);
  return true;
}

}  // namespace

// These two words take up the 8 bytes that visDataSize adds to the rows, so portalclusters,
// leafBytes and visDataSize must be set first.
void WriteVisHeader() {
  const int32_t words[2] = {vis.portalclusters, vis.leafBytes};
  std::memcpy(bsp.visData, words, sizeof(words));
  bsp.visDataSize = vis.visDataSize;
}

void LoadPortalText(const char* text, size_t length) {
  PortalFileReader reader(text, length);
  PortalFileHeader header;
  reader.ReadHeader(header);
  vis.portalclusters = header.portalclusters;
  vis.numportals = header.numportals;
  vis.numfaces = header.numfaces;
  CheckHeaderCounts(static_cast<int64_t>(length));

  vis.numSides = 2 * vis.numportals;
  // Rows are rounded up to whole 64-bit words: 65 clusters give 128 bits, 16 bytes, 2 words, and
  // visDataSize is 65 * 16 + 8 = 1048.
  vis.leafBytes = ((vis.portalclusters + 63) & ~63) / 8;
  vis.leafWords = vis.leafBytes / 8;
  vis.portalBytes = ((vis.numSides + 63) & ~63) / 8;
  vis.portalWords = vis.portalBytes / 8;
  vis.visDataSize = vis.portalclusters * vis.leafBytes + 8;
  vis.portals = std::make_unique<VisPortal[]>(static_cast<size_t>(vis.numSides));
  vis.faces = std::make_unique<VisPortal[]>(static_cast<size_t>(vis.numfaces));
  vis.leafs.assign(static_cast<size_t>(vis.portalclusters), VisLeaf());
  WriteVisHeader();
  if (!vis.linesInOrder && LoadLinesOnThreads(reader)) return;

  // Every record is written again, so what the threads left does not matter.
  PortalFileLine line;
  for (int i = 0; i < vis.numportals; i++) {
    reader.ReadPortal(i, vis.portalclusters, line);
    SetPortalSides(line, i);
    ListPortalSides(i, line.clusters[0], line.clusters[1]);
  }
  PortalFileFace face;
  for (int i = 0; i < vis.numfaces; i++) {
    reader.ReadFace(i, vis.portalclusters, face);
    SetFace(face, i);
    ListFace(i, face.cluster);
  }
}

void LoadPortals(const std::string& path) {
  char* buffer = nullptr;
  int64_t length = TryLoadWholeFile(path, &buffer);
  if (length < 0) Error("LoadPortals: couldn't read %s", path.c_str());
  // Frees the file image on return and also when an exception passes through.
  struct Release {
    char* p;
    ~Release() { std::free(p); }
  } release{buffer};
  LoadPortalText(buffer, static_cast<size_t>(length));
}
