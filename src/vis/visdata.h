// The visibility run's tables: portal sides, faces and clusters read from the
// portal file, the bit rows of the flow, and the run's switches.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/mathlib.h"

constexpr int MAX_VIS_POINTS = 64;           // points of a portal or face polygon
constexpr int MAX_PORTALS_ON_LEAF = 128;
constexpr int MAX_FACES_ON_LEAF = 128;
constexpr int MAX_VIS_PORTALS = 16384;       // portal lines; the flow's rows hold two sides each
constexpr int MAX_VIS_CLUSTERS = 4095;       // the most rows the visibility lump can hold
constexpr int MAX_SEPERATORS = 64;           // planes in one list of one flow level
constexpr int MAX_PASSAGE_SEPERATORS = 128;  // planes between the two sides of a passage
constexpr int MAX_SCRATCH_POINTS = 12;       // points of a winding the flow makes

enum PortalStatus { STATUS_NOT_STARTED = 0, STATUS_WORKING = 1, STATUS_DONE = 2 };

struct PassageRow {
  int64_t offset = 0;  // of word lo in the side's passageWords
  int lo = 0;
  int hi = 0;
};

// One side of a portal line (sides 2i and 2i + 1 come from line i), or a face.
struct VisPortal {
  int hint = 0;
  int removed = 0;  // dropped by -merge; skipped everywhere
  PlaneEquation plane;
  int leaf = 0;  // cluster the side leads into; -1 for a face
  Vec3 origin;   // centre and radius of the polygon's bounding sphere
  float radius = 0.0f;
  std::vector<Vec3> winding;
  // Written by the side's own flow item and published with release ordering:
  // its cansee row is complete once another thread reads STATUS_DONE.
  std::atomic<int> status{STATUS_NOT_STARTED};
  uint64_t* front = nullptr;  // only held with vis.plainLoops
  uint64_t* mightsee = nullptr;
  uint64_t* cansee = nullptr;
  int mightseeCount = 0;
  // One passage per side of the cluster this side leads into that is not
  // removed (numPassages), in list order: the sides seen through that side,
  // kept as the words [lo, hi) outside which the row is zero. Held in
  // vis.passageBlocks with the words.
  const PassageRow* passages = nullptr;
  // The sides the passage flow from this side may read: the union of its
  // passages and the sides of the cluster it leads into (words also in
  // passageWords).
  PassageRow reach;
  const uint64_t* passageWords = nullptr;  // in vis.passageBlocks
  int numPassages = 0;
  int64_t chains = 0;  // flow steps of the full flow, for the verbose line
};

// What the flow reads of a side's geometry, packed for the cache (the flow
// runs after merging, so it never changes while the flow reads it).
struct SideShape {
  PlaneEquation plane;
  Vec3 origin;
  float radius = 0.0f;
  int leaf = 0;
  int removed = 0;
  int firstPoint = 0;  // in vis.shapePoints
  int numPoints = 0;
};

struct VisLeaf {
  std::vector<int> portals;  // indexes of the sides that lie in the cluster and lead out of it
  std::vector<int> faces;    // indexes into vis.faces
  int merged = -1;           // the cluster this one was merged into
};

// Zero-filled 64-bit words mapped from the system, released with the owner.
struct WordBlock {
  uint64_t* words = nullptr;
  int64_t count = 0;
  size_t mappedBytes = 0;
  WordBlock() = default;
  WordBlock(const WordBlock&) = delete;
  WordBlock& operator=(const WordBlock&) = delete;
  ~WordBlock() { Release(); }
  void Allocate(int64_t wordCount, const char* label);
  void Release();
};

struct VisState {
  // Switches of the run.
  bool fastvis = false;
  bool merge = false;
  bool nopassage = false;
  bool passageonly = false;
  bool nosort = false;
  bool saveprt = false;
  int testlevel = 2;  // read by nothing else
  std::string inputBase;
  // Runs the flow without its shortcuts (eager front rows, every word and
  // every side visited); tests compare its rows with the default's.
  bool plainLoops = false;
  // Stops every flow after this many sides and lets it go on later, as a flow
  // that meets an unfinished row does; tests use it to park flows anywhere.
  int yieldSteps = 0;
  // Reads the portal file's lines in order on one thread, as the loader does
  // when a line is refused; tests compare the two readings.
  bool linesInOrder = false;

  int portalclusters = 0;
  int numportals = 0;
  int numfaces = 0;
  int numSides = 0;      // 2 x numportals
  int portalBytes = 0;   // one bit per side, rounded up to 64 bits
  int portalWords = 0;   // portalBytes / 8
  int leafBytes = 0;     // one bit per cluster, rounded up to 64 bits
  int leafWords = 0;
  int visDataSize = 0;

  std::unique_ptr<VisPortal[]> portals;  // numSides
  std::unique_ptr<VisPortal[]> faces;    // numfaces
  std::vector<VisLeaf> leafs;            // portalclusters

  std::vector<SideShape> shapes;    // numSides, made when the flow starts
  std::vector<Vec3> shapePoints;

  std::vector<int> sortedPortals;   // the order of the flow items
  std::vector<int> sortedPosition;  // a side's place in sortedPortals

  WordBlock frontRows;
  WordBlock mightseeRows;
  WordBlock canseeRows;
  // Every side's passage words, packed into large blocks that the threads
  // building passages fill, so that neither building nor freeing them takes
  // an allocation per side.
  std::mutex passageLock;
  std::vector<std::unique_ptr<WordBlock>> passageBlocks;
  int passageEpoch = 0;  // changes whenever the blocks are released

  int64_t totalVisible = 0;
  // Time the flow's threads spent waiting for earlier sides' rows.
  std::atomic<int64_t> waitNanoseconds{0};
  // Changes with every Reset, so per-thread scratch made for older tables is remade.
  int generation = 0;
};

extern VisState vis;
void ResetVis();

// Bit k of a row is bit (k & 63) of word k >> 6.
inline bool RowBit(const uint64_t* row, int k) { return (row[k >> 6] >> (k & 63)) & 1u; }
inline void SetRowBit(uint64_t* row, int k) { row[k >> 6] |= uint64_t(1) << (k & 63); }
int CountRowBits(const uint64_t* row, int words);

// Centre of the points and the largest distance from it.
void ComputePortalSphere(VisPortal& p);
// Where a point lies against a plane, positive in front.
inline float PlaneDistance(const Vec3& point, const PlaneEquation& plane) {
  return Vec3Dot(point, plane.normal) - plane.dist;
}
// Index of side p in vis.portals.
inline int SideIndex(const VisPortal& p) { return static_cast<int>(&p - vis.portals.get()); }
