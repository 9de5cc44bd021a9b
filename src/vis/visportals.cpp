#include "vis/visportals.h"

#include <cstdlib>
#include <cstring>

#include "base/output.h"
#include "common/files.h"
#include "formats/bspfile.h"
#include "formats/prtfile.h"
#include "vis/visdata.h"

namespace {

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

void AddPortalLine(const PortalFileLine& line, int i) {
  const int c0 = line.clusters[0];
  const int c1 = line.clusters[1];
  VisPortal& front = vis.portals[2 * i];
  VisPortal& back = vis.portals[2 * i + 1];
  front.winding = line.points;

  // The polygon's normal points into c0: side 2i leads out of c0 into c1.
  if (vis.leafs[c0].portals.size() >= MAX_PORTALS_ON_LEAF)
    Error("Leaf with too many portals: cluster %i at portal %i", c0, i);
  vis.leafs[c0].portals.push_back(2 * i);
  front.hint = line.hint;
  front.plane.normal = Vec3(-line.plane.normal[0], -line.plane.normal[1], -line.plane.normal[2]);
  front.plane.dist = -line.plane.dist;
  front.leaf = c1;
  ComputePortalSphere(front);

  if (vis.leafs[c1].portals.size() >= MAX_PORTALS_ON_LEAF)
    Error("Leaf with too many portals: cluster %i at portal %i", c1, i);
  vis.leafs[c1].portals.push_back(2 * i + 1);
  back.hint = line.hint;
  back.winding.assign(front.winding.rbegin(), front.winding.rend());
  back.plane = line.plane;
  back.leaf = c0;
  ComputePortalSphere(back);
}

void AddFaceLine(const PortalFileFace& line, int i) {
  VisPortal& face = vis.faces[i];
  face.winding = line.points;
  if (vis.leafs[line.cluster].faces.size() >= MAX_FACES_ON_LEAF)
    Error("Leaf with too many faces: cluster %i at face %i", line.cluster, i);
  vis.leafs[line.cluster].faces.push_back(i);
  face.plane.normal = Vec3(-line.plane.normal[0], -line.plane.normal[1], -line.plane.normal[2]);
  face.plane.dist = -line.plane.dist;
  face.leaf = -1;
  ComputePortalSphere(face);
}

}  // namespace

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
  vis.leafBytes = ((vis.portalclusters + 63) & ~63) / 8;
  vis.leafWords = vis.leafBytes / 8;
  vis.portalBytes = ((vis.numSides + 63) & ~63) / 8;
  vis.portalWords = vis.portalBytes / 8;
  vis.visDataSize = vis.portalclusters * vis.leafBytes + 8;
  vis.portals = std::make_unique<VisPortal[]>(static_cast<size_t>(vis.numSides));
  vis.leafs.assign(static_cast<size_t>(vis.portalclusters), VisLeaf());
  WriteVisHeader();

  PortalFileLine line;
  for (int i = 0; i < vis.numportals; i++) {
    reader.ReadPortal(i, vis.portalclusters, line);
    AddPortalLine(line, i);
  }
  vis.faces = std::make_unique<VisPortal[]>(static_cast<size_t>(vis.numfaces));
  PortalFileFace face;
  for (int i = 0; i < vis.numfaces; i++) {
    reader.ReadFace(i, vis.portalclusters, face);
    AddFaceLine(face, i);
  }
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
