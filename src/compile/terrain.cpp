/*
 * Turns terrain into triangle draw surfaces, and height grids also into collision brushes. There
 * are two sources: SetTerrainTextures paints the brush sides of an entity from an alpha map, and
 * ParseTerrain reads a grid of heights out of the map text. Both choose a shader from the lowest
 * and highest layer of a polygon, place the polygon in a block, and hand it to a BucketList, which
 * welds and triangulates it. Once all polygons are in, MakeSurfaces smooths the normals across
 * buckets and fills the draw surface table. Grid surfaces are made before their entity is
 * complete, so terrainState remembers where they start until FinishEntityTerrain shifts them and,
 * for brush entities, sets them aside for AddHeldTerrainSurfaces.
 */
#include "compile/terrain.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/files.h"
#include "common/windings.h"
#include "compile/brushes.h"
#include "compile/filter.h"
#include "compile/primitives.h"
#include "compile/surfaces.h"
#include "formats/entities.h"
#include "formats/images.h"
#include "formats/shaders.h"
#include "formats/tokenizer.h"
#include "base/output.h"
#include "base/settings.h"

namespace {

// The entity whose height grids made surfaces during its parse, and the first
// of them, so they can follow the entity's origin.
struct TerrainState {
  // -1 while no entity has grid surfaces waiting for FinishEntityTerrain.
  int gridEntity = -1;
  // An index into the surface table, meaningful while gridEntity is not -1.
  int gridFirstSurface = 0;
  bool fullSearch = false;  // weld and smooth by comparing every vertex (the reference for tests)
  // Grid surfaces of brush entities, by entity, until their model is compiled.
  std::map<int, std::vector<DrawSurface>> heldSurfaces;
};
TerrainState terrainState;

// Rounds down to a whole unit, but a value less than a tenth below the next integer goes up to it:
// 7.95 becomes 8, 7.5 becomes 7 and -0.05 becomes 0.
float Snap(float value) { return std::floor(value + 0.1f); }

// Float bits as hash keys; -0 and +0 compare equal, so both become +0.
uint32_t KeyBits(float value) {
  // Not a no-op: -0 plus +0 is +0. Without it, two coordinates that compare equal could have
  // different bits and fail to weld.
  value += 0.0f;
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

// Each step depends on the hash so far, so the order of the values counts and points with swapped
// coordinates do not collide by design.
uint64_t MixHash(uint64_t h, uint32_t value) {
  h ^= value + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

// The bits can be compared with memcmp because three 32-bit integers leave no padding between
// them.
struct PositionKey {
  uint32_t bits[3];
  bool operator==(const PositionKey& o) const { return std::memcmp(bits, o.bits, sizeof(bits)) == 0; }
};
struct PositionHash {
  size_t operator()(const PositionKey& k) const {
    uint64_t h = 0;
    for (uint32_t b : k.bits) h = MixHash(h, b);
    return static_cast<size_t>(h);
  }
};
// Must agree with SamePosition, which the full search uses. Corner positions arrive snapped
// already, but the centre of a fan is an average: a centre at x 10.5 gets the same key as a vertex
// at x 10.
PositionKey PositionKeyOf(const DrawVert& v) {
  return {{KeyBits(Snap(v.position[0])), KeyBits(Snap(v.position[1])), KeyBits(Snap(v.position[2]))}};
}

// A vertex is shared in a bucket by its snapped position and its exact
// texture coordinates.
struct WeldKey {
  PositionKey position;
  uint32_t st[2];
  bool operator==(const WeldKey& o) const { return position == o.position && st[0] == o.st[0] && st[1] == o.st[1]; }
};
struct WeldHash {
  size_t operator()(const WeldKey& k) const {
    uint64_t h = PositionHash()(k.position);
    h = MixHash(h, k.st[0]);
    h = MixHash(h, k.st[1]);
    return static_cast<size_t>(h);
  }
};
// Texture coordinates are not snapped, so vertices at one place with different coordinates stay
// separate here, though MakeSurfaces still sums their normals together.
WeldKey WeldKeyOf(const DrawVert& v) { return {PositionKeyOf(v), {KeyBits(v.texCoord[0]), KeyBits(v.texCoord[1])}}; }

struct BucketKey {
  const ShaderInfo* shader;
  int x, y;
  bool operator==(const BucketKey& o) const { return shader == o.shader && x == o.x && y == o.y; }
};
struct BucketHash {
  size_t operator()(const BucketKey& k) const {
    // The shader's address feeds the hash, so the order inside the table can vary from run to run.
    // That does not reach the output, because lookup_ is searched but not iterated; surfaces
    // follow the order of buckets_.
    uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(k.shader));
    h = MixHash(h, static_cast<uint32_t>(k.x));
    h = MixHash(h, static_cast<uint32_t>(k.y));
    return static_cast<size_t>(h);
  }
};

// The growing mesh of one draw surface to be. The alpha of a vertex is its
// colour[3].
struct TerrainBucket {
  ShaderInfo* shaderInfo = nullptr;
  // The block of the terrain this mesh covers. As part of the bucket key it splits a large area of
  // one shader into several surfaces.
  int x = 0, y = 0;
  std::vector<DrawVert> verts;
  std::vector<int> indexes;
  std::unordered_map<WeldKey, int, WeldHash> weld;  // the first vertex of each key
};

// The buckets of one terrain, in the order they were made; referred to by
// index while the list grows.
class BucketList {
 public:
  // The expected count is a hint for the first reservation, held to 0..4096. More buckets than
  // that may be added, and the list then moves in memory, which is why callers keep an index.
  explicit BucketList(int64_t expected) {
    buckets_.reserve(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(expected, 0), 4096)));
  }

  // Returns the index of the bucket for this shader and block, making an empty one on first use.
  // Consecutive polygons often share a bucket, so the last answer is tried before the hash table.
  int Find(ShaderInfo* si, int x, int y) {
    if (last_ >= 0) {
      const TerrainBucket& b = buckets_[static_cast<size_t>(last_)];
      if (b.shaderInfo == si && b.x == x && b.y == y) return last_;
    }
    // The value offered is the index a new bucket would get. If the key is already present,
    // emplace ignores it and the stored index stands.
    auto [it, inserted] = lookup_.emplace(BucketKey{si, x, y}, static_cast<int>(buckets_.size()));
    if (inserted) {
      buckets_.emplace_back();
      TerrainBucket& b = buckets_.back();
      b.shaderInfo = si;
      b.x = x;
      b.y = y;
      b.verts.reserve(512);
      b.indexes.reserve(512);
    }
    last_ = it->second;
    return last_;
  }

  ShaderInfo* Shader(int bucket) const { return buckets_[static_cast<size_t>(bucket)].shaderInfo; }

  // Welds the points into the bucket and cuts the polygon into triangles.
  void AddPolygon(int bucket, const DrawVert* points, int n) {
    // This reference holds for the whole call because no bucket is added here; Find may move the
    // list, so it must not be called while one is held.
    TerrainBucket& b = buckets_[static_cast<size_t>(bucket)];
    corners_.clear();
    // Maps polygon corners to vertex numbers in the bucket. Two corners that weld together get the
    // same number.
    for (int i = 0; i < n; i++) corners_.push_back(AddVertex(b, points[i]));

    positions_.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
      const DrawVert& v = b.verts[static_cast<size_t>(corners_[static_cast<size_t>(i)])];
      positions_[static_cast<size_t>(i)] = Vec3(v.position[0], v.position[1], v.position[2]);
    }
    strip_.clear();
    if (StripPolygon(n, positions_.data(), strip_)) {
      // StripPolygon numbers the polygon's own corners from 0, so each result goes through
      // corners_ to become a vertex number of the bucket.
      for (int corner : strip_) b.indexes.push_back(corners_[static_cast<size_t>(corner)]);
      return;
    }

    // No rotation gives wide triangles: a fan around the centre.
    DrawVert centre{};
    // Slots 0 to 2 sum the position, 3 and 4 the texture coordinates, 5 and 6 the lightmap
    // coordinates.
    float sums[7] = {0, 0, 0, 0, 0, 0, 0};
    // Summed as integers because bytes would overflow: four corners of 255 make 1020.
    int colour[4] = {0, 0, 0, 0};
    for (int i = 0; i < n; i++) {
      const DrawVert& v = b.verts[static_cast<size_t>(corners_[static_cast<size_t>(i)])];
      for (int j = 0; j < 3; j++) sums[j] += v.position[j];
      for (int j = 0; j < 2; j++) sums[3 + j] += v.texCoord[j];
      for (int j = 0; j < 2; j++) sums[5 + j] += v.lightmapCoord[j];
      for (int j = 0; j < 4; j++) colour[j] += v.color[j];
    }
    const float count = static_cast<float>(n);
    for (int j = 0; j < 3; j++) centre.position[j] = sums[j] / count;
    for (int j = 0; j < 2; j++) centre.texCoord[j] = sums[3 + j] / count;
    for (int j = 0; j < 2; j++) centre.lightmapCoord[j] = sums[5 + j] / count;
    // Integer division truncates; corner alphas of 255, 255 and 0 give 510 / 3 = 170 at the
    // centre.
    for (int j = 0; j < 4; j++) centre.color[j] = static_cast<uint8_t>(colour[j] / n);
    // Must be read before the push_back below, which can move the vertices and leave this
    // reference dangling. The polygon is flat, so the normal of its first corner serves the centre
    // too.
    const DrawVert& first = b.verts[static_cast<size_t>(corners_[0])];
    for (int j = 0; j < 3; j++) centre.normal[j] = first.normal[j];
    int centreIndex = static_cast<int>(b.verts.size());
    // Lets later polygons weld to the centre. If the key is taken, emplace keeps the earlier
    // vertex, while the centre is still appended and used by this fan.
    b.weld.emplace(WeldKeyOf(centre), centreIndex);
    b.verts.push_back(centre);
    for (int i = 0; i < n; i++) {
      b.indexes.push_back(centreIndex);
      b.indexes.push_back(corners_[static_cast<size_t>(i)]);
      // The modulo closes the fan from the last corner to the first, so five corners give five
      // triangles and fifteen indexes.
      b.indexes.push_back(corners_[static_cast<size_t>((i + 1) % n)]);
    }
  }

  // One draw surface per bucket with vertices; each normal is the normalised
  // sum of the bucket normals of every vertex of this terrain at its snapped
  // position, summed in bucket and vertex order.
  void MakeSurfaces() {
    size_t total = 0;
    for (const TerrainBucket& b : buckets_) total += b.verts.size();
    std::unordered_map<PositionKey, Vec3, PositionHash> sums;
    sums.reserve(total);
    for (const TerrainBucket& b : buckets_) {
      for (const DrawVert& v : b.verts) {
        Vec3& sum = sums[PositionKeyOf(v)];
        // A welded vertex counts once per bucket, with the normal of the polygon that first added
        // it. Summing over all buckets gives vertices on either side of a shader or block seam the
        // same normal, so the seam does not show in the shading.
        Vec3Add(sum, Vec3(v.normal[0], v.normal[1], v.normal[2]), sum);
      }
    }
    for (const TerrainBucket& b : buckets_) {
      if (b.verts.empty()) continue;
      DrawSurface& ds = AllocDrawSurface();
      ds.miscModel = 1;
      ds.shaderInfo = b.shaderInfo;
      ds.lightmapNum = -1;
      ds.fogNum = -1;
      ds.indexes = b.indexes;
      ds.verts.resize(b.verts.size());
      for (size_t i = 0; i < b.verts.size(); i++) {
        const DrawVert& in = b.verts[i];
        DrawVert& out = ds.verts[i];
        std::memcpy(out.position, in.position, sizeof(out.position));
        std::memcpy(out.texCoord, in.texCoord, sizeof(out.texCoord));
        out.lightmapCoord[0] = out.lightmapCoord[1] = 0.0f;
        out.color[0] = out.color[1] = out.color[2] = 255;
        // Alpha, which blends the two layers of the shader, is the one channel carried over;
        // colour and lightmap coordinates get fixed values.
        out.color[3] = in.color[3];
        Vec3 sum;
        // The full search compares each vertex with all the others, so its cost grows with the
        // square of the count. It adds in the same bucket and vertex order as the table above,
        // since float sums depend on the order.
        if (terrainState.fullSearch) {
          for (const TerrainBucket& other : buckets_)
            for (const DrawVert& w : other.verts)
              if (SamePosition(w, in)) Vec3Add(sum, Vec3(w.normal[0], w.normal[1], w.normal[2]), sum);
        } else {
          sum = sums[PositionKeyOf(in)];
        }
        Vec3 normal;
        Vec3Normalise(sum, normal);
        // Written to the surface's copy, leaving the bucket's normals unsmoothed. The full search
        // sums those again for each later vertex and would go wrong if they changed.
        for (int j = 0; j < 3; j++) out.normal[j] = normal[j];
      }
    }
  }

 private:
  static bool SamePosition(const DrawVert& a, const DrawVert& b) {
    for (int j = 0; j < 3; j++)
      if (Snap(a.position[j]) != Snap(b.position[j])) return false;
    return true;
  }

  // Returns the number of the matching vertex, or appends this one. On a match the earlier vertex
  // keeps its normal, colour and exact position, and those of the newcomer are dropped.
  static int AddVertex(TerrainBucket& b, const DrawVert& v) {
    if (terrainState.fullSearch) {
      // Searching from the front finds the earliest match, the same vertex the weld table would
      // have kept.
      for (size_t i = 0; i < b.verts.size(); i++) {
        const DrawVert& w = b.verts[i];
        if (SamePosition(w, v) && w.texCoord[0] == v.texCoord[0] && w.texCoord[1] == v.texCoord[1])
          return static_cast<int>(i);
      }
      b.verts.push_back(v);
      return static_cast<int>(b.verts.size()) - 1;
    }
    auto [it, inserted] = b.weld.emplace(WeldKeyOf(v), static_cast<int>(b.verts.size()));
    if (inserted) b.verts.push_back(v);
    return it->second;
  }

  std::vector<TerrainBucket> buckets_;
  std::unordered_map<BucketKey, int, BucketHash> lookup_;
  int last_ = -1;
  // Working storage of AddPolygon, kept as members so that its memory is reused from one polygon
  // to the next.
  std::vector<int> corners_;
  std::vector<Vec3> positions_;
  std::vector<int> strip_;
};

// Rounds up to whole blocks, at least one: an extent of exactly one block gives 1, and one unit
// more gives 2.
int BlockCount(float extent) {
  float blocks = (extent + static_cast<float>(TERRAIN_BLOCK_SIZE - 1)) / static_cast<float>(TERRAIN_BLOCK_SIZE);
  // Written as a negation so that a NaN also ends up as one block.
  if (!(blocks >= 1.0f)) return 1;
  if (blocks > 1048576.0f) return 1048576;  // beyond any map's coordinates
  return static_cast<int>(blocks);
}

// Expects a fraction from 0 to 1. With 4 blocks, 0.5 falls in block 2, while 1.0 would give 4 and
// is brought back to 3, the last one.
int BlockOf(float fraction, int blocks) {
  int block = static_cast<int>(fraction * static_cast<float>(blocks));
  return block > blocks - 1 ? blocks - 1 : block;
}

// Texture vectors of terrain projected from above.
void ProjectedTextureVectors(float vecs[2][4]) {
  const float shift[2] = {0.0f, 0.0f};
  const float scale[2] = {0.5f, 0.5f};
  // One fixed upward plane stands in for the plane of each face, so faces of different slope that
  // meet at a vertex get equal texture coordinates there and can weld.
  TextureVectorsFromParams(PlaneAt(LookupPlane(Vec3(0, 0, 1), 0)), shift, 0.0f, scale, vecs);
}

// The vectors give a coordinate in texels, which is divided by the image size: 96 on an image 128
// wide becomes 0.75. It reads v.position, so that must be set first.
void TextureFromVectors(DrawVert& v, const float vecs[2][4], const ShaderInfo* si) {
  const Vec3 position(v.position[0], v.position[1], v.position[2]);
  v.texCoord[0] = (Vec3Dot(position, Vec3(vecs[0][0], vecs[0][1], vecs[0][2])) + vecs[0][3]) /
                  static_cast<float>(si->imageWidth);
  v.texCoord[1] = (Vec3Dot(position, Vec3(vecs[1][0], vecs[1][1], vecs[1][2])) + vecs[1][3]) /
                  static_cast<float>(si->imageHeight);
}

// The matrix works in axes derived from the side's plane and gives final texture coordinates, so
// no image size is involved, unlike in TextureFromVectors.
void TextureFromMatrix(DrawVert& v, const BrushSide& side) {
  Vec3 texX, texY;
  TextureAxisBase(PlaneAt(side.planenum).normal, texX, texY);
  const Vec3 position(v.position[0], v.position[1], v.position[2]);
  const float x = Vec3Dot(position, texX);
  const float y = Vec3Dot(position, texY);
  const auto& m = side.textureMatrix;
  v.texCoord[0] = m[0][0] * x + m[0][1] * y + m[0][2];
  v.texCoord[1] = m[1][0] * x + m[1][1] * y + m[1][2];
}

// "textures/<base>_<n>" or "textures/<base>_<a>to<b>"; a name the shader table
// would cut is refused.
ShaderInfo* LayerShader(const std::string& base, int low, int high) {
  std::string name = low == high ? FormatString("textures/%s_%d", base.c_str(), low)
                                 : FormatString("textures/%s_%dto%d", base.c_str(), low, high);
  // The limit is one less than the field size to leave room for the terminating zero.
  if (name.size() > static_cast<size_t>(MAX_SHADER_FIELD - 1))
    Error("Entity %i: terrain shader name %s is longer than %d characters", mapState.currentEntity, name.c_str(),
          MAX_SHADER_FIELD - 1);
  return FindShaderInfo(name.c_str());
}

// Looks up each layer pair once and keeps the result, since thousands of polygons may ask for the
// same few. Callers pass the lower layer first; the reversed pair would be another key and another
// shader name.
class LayerShaders {
 public:
  explicit LayerShaders(std::string base) : base_(std::move(base)) {}
  ShaderInfo* Get(int low, int high) {
    auto [it, inserted] = shaders_.emplace(std::make_pair(low, high), nullptr);
    if (inserted) it->second = LayerShader(base_, low, high);
    return it->second;
  }

 private:
  std::string base_;
  std::map<std::pair<int, int>, ShaderInfo*> shaders_;
};

[[noreturn]] void RefuseGridNumber(const std::string& what) {
  FeedbackSelect(what.c_str(), mapState.currentEntity, mapState.currentPrimitive, true);
  Error("%s", what.c_str());  // not reached: an error select ends the run
}

// Converts the current token, so the caller must have called NextToken. Text that is not a number
// reads as 0.
float ReadGridFloat() {
  double value = std::atof(tokenizer.token);
  // The range is tested in double, before narrowing: 1e300 is finite as a double but does not fit
  // a float.
  if (!std::isfinite(value) || std::fabs(value) > FLT_MAX) RefuseGridNumber("non-finite number in the map");
  return static_cast<float>(value);
}

void CheckGridCoordinate(float value) {
  // The negated comparison refuses NaN as well; the limit itself is allowed.
  if (!(std::fabs(value) <= MAX_MAP_POINT_COORD))
    RefuseGridNumber(FormatString("point coordinate %.0f beyond +-1048576", value));
}

// A grid dimension like atoi, refused when it is not above 0.
long long ReadGridSize() {
  // strtoll sets errno on overflow but does not clear it on success, so an old value has to be
  // removed first.
  errno = 0;
  long long value = std::strtoll(tokenizer.token, nullptr, 10);
  if (value <= 0) Error("ParseTerrain: bad size");
  // Oversized values are cut to INT_MAX instead of refused here. The product of two such sizes
  // still fits a long long, so ParseTerrain can multiply them and then report the grid as too
  // large.
  if (errno == ERANGE || value > INT_MAX) value = INT_MAX;
  return value;
}

// The number after the last "_" of a shader name (0 when there is none).
int LayerOfShader(const char* name) {
  const char* underscore = std::strrchr(name, '_');
  if (!underscore) return 0;
  errno = 0;
  // "textures/dirt_2" gives layer 2, and "textures/dirt_rock" gives 0 because no digits follow the
  // underscore.
  long long value = std::strtoll(underscore + 1, nullptr, 10);
  if (errno == ERANGE || value < 0 || value > INT_MAX)
    Error("Entity %i: terrain layer number of %s out of range", mapState.currentEntity, name);
  return static_cast<int>(value);
}

struct GridVertex {
  // Not snapped: the collision brushes use the exact position, and the draw surfaces snap it
  // later.
  Vec3 position;
  int texture;  // index in the grid's texture list
};

void AddGridBrushSide(Brush* brush, const Vec3& p0, const Vec3& p1, const Vec3& p2, ShaderInfo* si) {
  BrushSide* side = &brush->sides[brush->numsides++];
  FreeWinding(side->winding);
  FreeWinding(side->visibleHull);
  // Clears the winding pointers too, so the windings must be freed before this or they would be
  // lost.
  std::memset(static_cast<void*>(side), 0, sizeof(*side));
  side->planenum = PlaneFromThreePoints(p0, p1, p2);
  side->shaderInfo = si;
  side->surfaceFlags = si->surfaceFlags;
  side->contentFlags = si->contentsFlags;
  side->value = si->value;
}

// A collision brush under one grid triangle, down to TERRAIN_BRUSH_BOTTOM;
// always detail, so it stays out of the structural tree.
void MakeGridBrush(const Vec3& a, const Vec3& b, const Vec3& c, ShaderInfo* si) {
  // One scratch brush is reused for each triangle, so what the previous use left in it is released
  // first. The pointers are set to null because AddGridBrushSide frees the windings of a slot
  // again.
  Brush* brush = mapState.scratchBrush;
  for (int i = 0; i < brush->numsides; i++) {
    FreeWinding(brush->sides[i].winding);
    brush->sides[i].winding = nullptr;
    FreeWinding(brush->sides[i].visibleHull);
    brush->sides[i].visibleHull = nullptr;
  }
  brush->numsides = 0;
  Vec3 a2 = a, b2 = b, c2 = c;
  // Drops the corners straight down, making a prism of five sides: the triangle on top, three
  // upright walls and a flat bottom.
  a2[2] = b2[2] = c2[2] = TERRAIN_BRUSH_BOTTOM;
  AddGridBrushSide(brush, a, b, c, si);
  AddGridBrushSide(brush, a, a2, b, si);
  AddGridBrushSide(brush, b, b2, c, si);
  AddGridBrushSide(brush, c, c2, a, si);
  // The corners run in the opposite order to the top, so that this plane faces the other way.
  AddGridBrushSide(brush, c2, b2, a2, si);
  brush->entityNum = mapState.currentEntity;
  brush->brushNum = mapState.currentPrimitive;
  brush->portalAreas[0] = -1;
  brush->portalAreas[1] = -1;
  // The previous triangle may have left this at 1, which would make the test below skip moving the
  // brush between the counts.
  brush->detail = 0;
  // A brush refused here adds no collision; the triangle is still drawn, since ParseTerrain makes
  // the surfaces separately.
  if (!CheckBrushPlanes(brush)) return;
  ClassifyBrushContents(brush);
  brush->contentFlags |= CONTENTS_DETAIL;
  // A brush not yet classed as detail moves from one count to the other, so their sum stays right.
  if (!brush->detail) {
    brush->detail = 1;
    mapState.numStructuralBrushes--;
    mapState.numDetailBrushes++;
  }
  FinishMapBrush(brush);
}

// The two triangles of a cell as grid vertex numbers, in the order both the
// brushes and the surfaces use.
void CellTriangles(int c, int r, int columns, int tris[2][3]) {
  // Vertices are stored row by row: with 5 columns, column 2 of row 3 is number 17.
  auto v = [columns](int column, int row) { return row * columns + column; };
  // The diagonal alternates like a chessboard, so the triangulation has no overall slant. Cells
  // with an odd sum are cut from (c, r) to (c + 1, r + 1), the others along the opposite diagonal.
  // All four triangles wind the same way, which keeps their normals on the same side.
  if ((c + r) & 1) {
    const int t[2][3] = {{v(c, r), v(c, r + 1), v(c + 1, r + 1)}, {v(c + 1, r + 1), v(c + 1, r), v(c, r)}};
    std::memcpy(tris, t, sizeof(t));
  } else {
    const int t[2][3] = {{v(c, r), v(c, r + 1), v(c + 1, r)}, {v(c + 1, r), v(c, r + 1), v(c + 1, r + 1)}};
    std::memcpy(tris, t, sizeof(t));
  }
}

}  // namespace

// Fills layerMap with one layer number per pixel, row by row, each from 0 to *layers - 1. A bad
// layer count, a missing path or a map that is too small ends the run.
void LoadAlphaMap(Entity* entity, std::vector<int>& layerMap, int* layers, int* width, int* height) {
  const char* layersText = EntityKeyValue(entity, "layers");
  errno = 0;
  long long count = std::strtoll(layersText, nullptr, 10);
  // Text without digits reads as 0 and lands in the second case. The last case takes counts above
  // the limit and values that do not fit an int, so it prints the text itself.
  if (errno != ERANGE && count > 0 && count <= MAX_TERRAIN_LAYERS) {
    *layers = static_cast<int>(count);
  } else if (count <= 0 && count >= INT_MIN) {
    Error("SetTerrainTextures: invalid value for 'layers' (%d)", static_cast<int>(count));
  } else {
    Error("SetTerrainTextures: invalid value for 'layers' (%s), the most is %d", layersText, MAX_TERRAIN_LAYERS);
  }

  const std::string path = EntityKeyValue(entity, "alphamap");
  if (path.empty()) Error("LoadAlphaMap: No alphamap specified on terrain");

  *width = *height = 0;
  if (CompareNoCase(GetExtension(path).c_str(), "tga") == 0) {
    uint8_t* pixels = nullptr;
    LoadRgbaImage(path, &pixels, width, height);
    layerMap.resize(static_cast<size_t>(*width) * static_cast<size_t>(*height));
    // Scales the first channel of the pixel to the layer range: with 4 layers, 200 gives 800 / 256
    // = 3, and 255 gives 3 as well.
    for (size_t i = 0; i < layerMap.size(); i++) layerMap[i] = *layers * pixels[4 * i] / 256;
    free(pixels);
  } else {
    uint8_t* indexes = nullptr;
    uint8_t* palette = nullptr;
    LoadPalettedImage(path, &indexes, &palette, width, height);
    layerMap.resize(static_cast<size_t>(*width) * static_cast<size_t>(*height));
    // The palette index is the layer number itself; the palette colours play no part.
    for (size_t i = 0; i < layerMap.size(); i++) layerMap[i] = indexes[i];
    free(indexes);
    free(palette);
  }
  // Matters for paletted maps, whose indexes can exceed the layer count; the scaled values above
  // are already below it.
  for (int& layer : layerMap)
    if (layer >= *layers) layer = *layers - 1;
  // Lookups scale by the size minus one, so a map one pixel wide or high would give the same layer
  // all along that axis.
  if (*width < 2 || *height < 2) Error("LoadAlphaMap: alphamap width/height must be at least 2x2.");
}

// Takes the bounds of the entity's brushes, then lets the "min" and "max" keys replace either
// corner as a whole. The results are snapped like the vertices, so that a vertex on the edge falls
// at exactly 0 or 1 of the extent.
void CalcTerrainSize(Entity* entity, Vec3& mins, Vec3& maxs, Vec3& extent) {
  ResetBounds(mins, maxs);
  for (const Brush* b = entity->brushes; b; b = b->next) {
    ExtendBounds(b->mins, mins, maxs);
    ExtendBounds(b->maxs, mins, maxs);
  }
  const char* keys[2] = {"min", "max"};
  Vec3* targets[2] = {&mins, &maxs};
  for (int k = 0; k < 2; k++) {
    const char* value = EntityKeyValue(entity, keys[k]);
    // Without the key, the corner found from the brushes stands.
    if (!value[0]) continue;
    EntityKeyVector(entity, keys[k], targets[k]->v);
    for (int i = 0; i < 3; i++) {
      if (!(std::fabs((*targets[k])[i]) <= MAX_MAP_POINT_COORD))
        Error("CalcTerrainSize: \"%s\" \"%s\" is not a finite point within +-1048576", keys[k], value);
    }
  }
  for (int i = 0; i < 3; i++) {
    mins[i] = Snap(mins[i]);
    maxs[i] = Snap(maxs[i]);
  }
  Vec3Sub(maxs, mins, extent);
  // SetTerrainTextures divides by these two extents, so zero or inverted sizes are refused. The
  // height is not tested, since flat terrain is valid.
  if (!(extent[0] > 0.0f) || !(extent[1] > 0.0f))
    Error("CalcTerrainSize: Invalid terrain size: %fx%f", extent[0], extent[1]);
}

// Draws the sides of a terrain entity's brushes as terrain surfaces, with layers read from the
// alpha map under each vertex. Collision stays with the brushes themselves.
void SetTerrainTextures(Entity* entity) {
  if (settings.onlyents) return;
  const std::string base = EntityKeyValue(entity, "shader");
  if (base.empty()) Error("SetTerrainTextures: shader not specified");

  std::vector<int> alpha;
  int layers = 0, alphaWidth = 0, alphaHeight = 0;
  LoadAlphaMap(entity, alpha, &layers, &alphaWidth, &alphaHeight);
  // Set before MakeSurfaces appends anything, so the entity's range begins with its terrain.
  entity->firstDrawSurface = NumMapDrawSurfs();
  Vec3 mins, maxs, extent;
  CalcTerrainSize(entity, mins, maxs, extent);
  const int blocksX = BlockCount(extent[0]);
  const int blocksY = BlockCount(extent[1]);
  // Each block can have one bucket per pair with low <= high: 3 layers give 6, three single and
  // three mixed. The first factor is widened so that the product is computed in 64 bits.
  BucketList buckets(int64_t(blocksX) * blocksY * layers * (layers + 1) / 2);
  ShaderInfo* neutral = FindShaderInfo("textures/common/terrain");
  LayerShaders layerShaders(base);
  float projected[2][4];
  ProjectedTextureVectors(projected);
  const bool newFormat = mapState.brushFormat == BRUSH_FORMAT_NEW;

  std::vector<int> pointLayers;
  std::vector<DrawVert> points;
  for (Brush* brush = entity->brushes; brush; brush = brush->next) {
    for (int s = 0; s < brush->numsides; s++) {
      BrushSide& side = brush->sides[s];
      if (!side.shaderInfo) continue;
      const Winding* w = side.winding;
      if (!w || w->numpoints < 3) continue;  // nothing of the side is left to draw
      const bool terrainShader = std::strstr(side.shaderInfo->shaderName, "terrain") != nullptr;
      // A nodraw side is skipped unless its shader name contains "terrain"; such sides get a layer
      // shader below, so their own nodraw flag does not count.
      if (((side.surfaceFlags | side.shaderInfo->surfaceFlags) & SURF_NODRAW) && !terrainShader) continue;

      pointLayers.resize(static_cast<size_t>(w->numpoints));
      float smallestX = 1.0f, smallestY = 1.0f;
      int low = INT_MAX, high = INT_MIN;
      for (int i = 0; i < w->numpoints; i++) {
        float fx = (Snap(w->p[i][0]) - mins[0]) / extent[0];
        // Measured down from the largest y, so the first row of the image lies along that edge,
        // while columns run from the smallest x.
        float fy = Snap(maxs[1] - w->p[i][1]) / extent[1];
        // The "min" and "max" keys can leave vertices outside the bounds. Clamping keeps the row
        // and column inside the alpha map.
        fx = fx < 0.0f ? 0.0f : (fx > 1.0f ? 1.0f : fx);
        fy = fy < 0.0f ? 0.0f : (fy > 1.0f ? 1.0f : fy);
        // Truncates to a pixel without blending between neighbours: with 65 rows, 0.5 gives row
        // 32.
        const int row = static_cast<int>(fy * static_cast<float>(alphaHeight - 1));
        const int column = static_cast<int>(fx * static_cast<float>(alphaWidth - 1));
        const int layer = alpha[static_cast<size_t>(row) * static_cast<size_t>(alphaWidth) + static_cast<size_t>(column)];
        pointLayers[static_cast<size_t>(i)] = layer;
        smallestX = std::min(smallestX, fx);
        smallestY = std::min(smallestY, fy);
        low = std::min(low, layer);
        high = std::max(high, layer);
      }
      // A polygon goes whole into the block of its smallest x and y fractions, even if it reaches
      // into the next one.
      const int bx = BlockOf(smallestX, blocksX);
      const int by = BlockOf(smallestY, blocksY);

      ShaderInfo* shader;
      if (terrainShader) {
        shader = layerShaders.Get(low, high);
        // A shader blends two layers, so a vertex whose layer lies between them cannot be shown
        // exactly. With this setting such polygons are drawn white to make them visible.
        if (settings.showseams) {
          for (int layer : pointLayers)
            if (layer != low && layer != high) shader = FindShaderInfo("textures/common/white");
        }
      } else {
        // The face is drawn by its terrain surface, not as a brush face.
        shader = side.shaderInfo;
        // From here on side.shaderInfo no longer names the shader to draw with, so the code below
        // uses the saved one.
        side.shaderInfo = neutral;
      }
      const int bucket = buckets.Find(shader, bx, by);

      points.assign(static_cast<size_t>(w->numpoints), DrawVert{});
      const Vec3& normal = PlaneAt(side.planenum).normal;
      for (int i = 0; i < w->numpoints; i++) {
        DrawVert& v = points[static_cast<size_t>(i)];
        for (int j = 0; j < 3; j++) {
          v.position[j] = Snap(w->p[i][j]);
          v.normal[j] = normal[j];
        }
        if (terrainShader) {
          TextureFromVectors(v, projected, shader);
        } else if (newFormat) {
          TextureFromMatrix(v, side);
        } else {
          TextureFromVectors(v, side.textureVectors, shader);
        }
        v.color[0] = v.color[1] = v.color[2] = 255;
        // Vertices at the highest layer get full alpha and the rest none: layers 1, 2 and 3 give
        // 0, 0 and 255. A polygon of a single layer gets 255 throughout.
        v.color[3] = pointLayers[static_cast<size_t>(i)] >= high ? 255 : 0;
      }
      buckets.AddPolygon(bucket, points.data(), w->numpoints);
    }
  }
  // Has to wait until all sides are in, because the normals are summed over the whole terrain.
  buckets.MakeSurfaces();
}

// Reads one height grid and makes two collision brushes and two drawn triangles per cell. A grid
// with a single row or column has no cells and makes neither.
void ParseTerrain(Entity* entity) {
  const int entityNum = mapState.currentEntity;
  entity->firstDrawSurface = NumMapDrawSurfs();
  // An entity may hold several grids. The first one sets the start, so FinishEntityTerrain reaches
  // the surfaces of them all.
  if (terrainState.gridEntity != entityNum) {
    terrainState.gridEntity = entityNum;
    terrainState.gridFirstSurface = NumMapDrawSurfs();
  }
  MatchToken("{");

  NextToken(true);
  const long long columns = ReadGridSize();
  NextToken(false);
  const long long rows = ReadGridSize();
  if (columns * rows > MAX_MAP_DRAW_VERTS)
    Error("ParseTerrain: a grid of %lld x %lld vertices is more than MAX_MAP_DRAW_VERTS (%d)", columns, rows,
          MAX_MAP_DRAW_VERTS);
  NextToken(false);
  const float scaleX = ReadGridFloat();
  NextToken(false);
  const float scaleY = ReadGridFloat();
  // A negative scale on one axis would mirror the grid and turn its triangles to face down.
  if (!(scaleX > 0.0f) || !(scaleY > 0.0f))
    RefuseGridNumber(FormatString("terrain scale %g x %g is not above 0", scaleX, scaleY));
  Vec3 origin;
  for (int i = 0; i < 3; i++) {
    NextToken(i == 0);
    origin[i] = ReadGridFloat();
    CheckGridCoordinate(origin[i]);
  }

  const int cols = static_cast<int>(columns);
  const int rowCount = static_cast<int>(rows);
  std::vector<GridVertex> grid(static_cast<size_t>(columns * rows));
  std::vector<ShaderInfo*> textures;
  int lastTexture = -1;
  for (int r = 0; r < rowCount; r++) {
    for (int c = 0; c < cols; c++) {
      GridVertex& v = grid[static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c)];
      NextToken(true);
      const float height = ReadGridFloat();
      // Column 3 at a scale of 64 from an origin x of -128 lies at x 64.
      v.position = Vec3(static_cast<float>(c) * scaleX + origin[0], static_cast<float>(r) * scaleY + origin[1],
                        height + origin[2]);
      for (int i = 0; i < 3; i++) CheckGridCoordinate(v.position[i]);

      NextToken(false);
      std::string name = std::string("textures/") + tokenizer.token;
      if (name.size() > static_cast<size_t>(MAX_SHADER_FIELD - 1))
        RefuseGridNumber(FormatString("terrain texture name %s is longer than %d characters", name.c_str(),
                                      MAX_SHADER_FIELD - 1));
      ShaderInfo* si = FindShaderInfo(name.c_str());
      // Neighbouring vertices often share a texture, so the list is searched just when it changes
      // from the previous vertex.
      if (lastTexture < 0 || textures[static_cast<size_t>(lastTexture)] != si) {
        lastTexture = -1;
        for (size_t t = 0; t < textures.size(); t++)
          if (textures[t] == si) lastTexture = static_cast<int>(t);
        if (lastTexture < 0) {
          if (static_cast<int>(textures.size()) >= MAX_TERRAIN_TEXTURES) Error("Too many textures on terrain");
          textures.push_back(si);
          lastTexture = static_cast<int>(textures.size()) - 1;
        }
      }
      v.texture = lastTexture;
      // Shift, rotation and scale of the vertex's texture, and three more
      // values: read, but the surfaces are projected from above.
      for (int i = 0; i < 8; i++) NextToken(false);
    }
  }
  MatchToken("}");
  // The first brace closes the one matched above; this one closes a block that was opened before
  // the call.
  MatchToken("}");

  ShaderInfo* brushShader = FindShaderInfo("textures/common/terrain");
  for (int r = 0; r + 1 < rowCount; r++) {
    for (int c = 0; c + 1 < cols; c++) {
      int tris[2][3];
      CellTriangles(c, r, cols, tris);
      for (const auto& t : tris)
        MakeGridBrush(grid[size_t(t[0])].position, grid[size_t(t[1])].position, grid[size_t(t[2])].position,
                      brushShader);
    }
  }

  const int blocksX = BlockCount(static_cast<float>(cols) * scaleX);
  const int blocksY = BlockCount(static_cast<float>(rowCount) * scaleY);
  BucketList buckets(0);

  // Sizes are above 0, so there is at least one vertex and one texture. The first texture names
  // the whole family: "textures/mine/dirt_0" gives the base "mine/dirt", and the other textures
  // contribute just their layer numbers.
  std::string base = textures[0]->shaderName;
  if (CompareNoCaseN(base.c_str(), "textures/", 9) == 0) base.erase(0, 9);
  size_t cut = base.rfind('_');
  if (cut != std::string::npos) base.resize(cut);
  LayerShaders layerShaders(base);
  std::vector<int> textureLayers;
  for (const ShaderInfo* si : textures) textureLayers.push_back(LayerOfShader(si->shaderName));

  float projected[2][4];
  ProjectedTextureVectors(projected);
  for (int r = 0; r + 1 < rowCount; r++) {
    // The block comes from the lower corner of the cell. Inside the loop there are at least two
    // rows, so the divisor is not zero; with 9 rows and 2 blocks, row 4 is at 0.5 and falls in
    // block 1.
    const int by = BlockOf(static_cast<float>(r) / static_cast<float>(rowCount - 1), blocksY);
    for (int c = 0; c + 1 < cols; c++) {
      const int bx = BlockOf(static_cast<float>(c) / static_cast<float>(cols - 1), blocksX);
      int tris[2][3];
      CellTriangles(c, r, cols, tris);
      for (const auto& t : tris) {
        int layer[3];
        for (int k = 0; k < 3; k++) layer[k] = textureLayers[static_cast<size_t>(grid[size_t(t[k])].texture)];
        const int low = std::min(layer[0], std::min(layer[1], layer[2]));
        const int high = std::max(layer[0], std::max(layer[1], layer[2]));
        ShaderInfo* shader = layerShaders.Get(low, high);
        const int bucket = buckets.Find(shader, bx, by);

        PlaneEquation plane;
        // Uses the exact positions, so the normal keeps the true slope although the drawn corners
        // are snapped.
        PlaneThroughPoints(plane, grid[size_t(t[0])].position, grid[size_t(t[1])].position,
                           grid[size_t(t[2])].position);
        DrawVert points[3] = {};
        for (int k = 0; k < 3; k++) {
          DrawVert& v = points[k];
          for (int j = 0; j < 3; j++) {
            v.position[j] = Snap(grid[size_t(t[k])].position[j]);
            v.normal[j] = plane.normal[j];
          }
          TextureFromVectors(v, projected, shader);
          v.color[0] = v.color[1] = v.color[2] = 255;
          // Anything above the lowest layer gets full alpha, so layers 1, 2 and 3 give 0, 255 and
          // 255, and a single layer gives 0 throughout. SetTerrainTextures compares with the
          // highest layer instead.
          v.color[3] = layer[k] > low ? 255 : 0;
        }
        buckets.AddPolygon(bucket, points, 3);
      }
    }
  }
  buckets.MakeSurfaces();
}

// To be called once the entity's origin and classname are known, and before another entity's grids
// are parsed. The entity must be an element of entityTable, because its index is found by pointer
// difference.
void FinishEntityTerrain(Entity* entity) {
  const int index = static_cast<int>(entity - entityTable.entities);
  if (terrainState.gridEntity != index) return;
  const Vec3 origin(entity->origin[0], entity->origin[1], entity->origin[2]);
  if (origin[0] != 0.0f || origin[1] != 0.0f || origin[2] != 0.0f) {
    // Takes all surfaces from the first grid to the end of the table as this entity's, so nothing
    // else may add surfaces in between. Texture coordinates were computed from the unshifted
    // positions and are left as they are.
    for (int s = terrainState.gridFirstSurface; s < NumMapDrawSurfs(); s++) {
      for (DrawVert& v : MapDrawSurf(s).verts)
        for (int j = 0; j < 3; j++) v.position[j] -= origin[j];
    }
  }
  // Makes a second call for the same entity do nothing, so the origin is not subtracted twice.
  terrainState.gridEntity = -1;

  // The world compiles every surface made so far, so the grids of a brush
  // entity wait for its own model, as its brushes and patches do; a
  // func_group joins the world, a group_info is dropped with its primitives.
  const char* classname = EntityKeyValue(entity, "classname");
  if (index == 0 || std::strcmp(classname, "func_group") == 0) return;
  std::vector<DrawSurface>& table = surfaceState.surfaces;
  const auto first = table.begin() + terrainState.gridFirstSurface;
  if (std::strcmp(classname, "group_info") != 0) {
    std::vector<DrawSurface>& held = terrainState.heldSurfaces[index];
    held.insert(held.end(), std::make_move_iterator(first), std::make_move_iterator(table.end()));
  }
  // Removes the emptied surfaces, or for a group_info the whole ones. Erasing keeps the table's
  // reserved storage, so references to earlier surfaces stay valid.
  table.erase(first, table.end());
}

// Puts the surfaces set aside for this entity back at the end of the table, in the order they were
// made. An entity without any is left alone, and a second call adds nothing.
void AddHeldTerrainSurfaces(Entity* entity) {
  const int index = static_cast<int>(entity - entityTable.entities);
  auto held = terrainState.heldSurfaces.find(index);
  if (held == terrainState.heldSurfaces.end()) return;
  // Going through AllocDrawSurface applies the table's size limit to these surfaces too.
  for (DrawSurface& ds : held->second) AllocDrawSurface() = std::move(ds);
  terrainState.heldSurfaces.erase(held);
}

// Also turns the full search off, so SetTerrainFullSearch has to come after it.
void ResetTerrain() { terrainState = TerrainState(); }

// To be set between terrains: the full search does not enter its corner vertices in the weld
// table, so a switch halfway would miss matches.
void SetTerrainFullSearch(bool on) { terrainState.fullSearch = on; }
