// Terrain: height grids (surfaces, collision brushes, layer blends, smoothing,
// the origin), brush groups with an alpha map, the strip builder, and every
// message a terrain can end with.
#include "compile/terrain.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/files.h"
#include "compile/filter.h"
#include "compile/surfaces.h"
#include "map_fixture.h"

namespace {

// One vertex of a terrainDef as a test describes it: the height and the texture name. The name is
// written without the textures/ prefix that the shader names and messages expected below carry.
struct GridVertexText {
  float height;
  std::string texture;
};
using GridFunction = std::function<GridVertexText(int column, int row)>;

// Builds one terrain primitive as map text, to be placed inside an entity. Vertices go out row by
// row, so (column, row) is entry row * columns + column. A zero or negative count runs no loop and
// leaves a header without vertices, which the message tests use to reach the size check.
std::string Grid(int columns, int rows, float spacing, const Vec3& origin, const GridFunction& vertex) {
  std::string s = FormatString("{\nterrainDef\n{\n%d %d %g %g\n%g %g %g\n", columns, rows, spacing, spacing,
                               origin[0], origin[1], origin[2]);
  for (int r = 0; r < rows; r++) {
    for (int c = 0; c < columns; c++) {
      GridVertexText v = vertex(c, r);
      // Only height and texture vary; the two 0.5 values are the texture scale. %g writes INFINITY
      // as inf, so a non-finite height reaches the parser as text.
      s += FormatString("%g %s 0 0 0 0.5 0.5 0 0 0\n", v.height, v.texture.c_str());
    }
  }
  return s + "}\n}\n";
}

GridVertexText Flat(int, int) { return {0.0f, "terrain/grass_0"}; }

// An uncompressed 24-bit TGA; rows are given top first (the file stores them bottom first).
std::string Tga(int width, int height, const std::vector<uint8_t>& redTopFirst) {
  // The 18-byte TGA header starts as zeros and only the fields needed are filled in: type 2 is
  // uncompressed true colour, width and height are little-endian pairs, and 24 is the bits per
  // pixel. The last byte stays 0, which puts the image origin at the bottom left.
  std::string file(18, '\0');
  file[2] = 2;
  file[12] = static_cast<char>(width & 0xff);
  file[13] = static_cast<char>(width >> 8);
  file[14] = static_cast<char>(height & 0xff);
  file[15] = static_cast<char>(height >> 8);
  file[16] = 24;
  // Goes from the last given row up to the first. For a 2 x 2 map given as 0, 0, 0, 255 the red
  // bytes are written as 0, 255, 0, 0, and a reader turns them back so that 255 is the bottom
  // right pixel.
  for (int row = height - 1; row >= 0; row--) {
    for (int column = 0; column < width; column++) {
      file += '\0';  // blue
      file += '\0';  // green
      file += static_cast<char>(redTopFirst[static_cast<size_t>(row * width + column)]);
    }
  }
  return file;
}

// Surfaces and terrain state are global, so they are reset both before and after a test. Tests
// that load several maps call TearDown and SetUp themselves between loads; files and settings a
// load needs must then be put in place again after SetUp.
class TerrainTest : public MapFixture {
 protected:
  void SetUp() override {
    MapFixture::SetUp();
    ResetSurfaces();
    ResetTerrain();
  }
  void TearDown() override {
    ResetSurfaces();
    ResetTerrain();
    MapFixture::TearDown();
  }

  static std::vector<const DrawSurface*> Surfaces() {
    std::vector<const DrawSurface*> list;
    for (int i = 0; i < NumMapDrawSurfs(); i++) list.push_back(&MapDrawSurf(i));
    return list;
  }
  // Gives the first surface whose shader name matches without regard to case, or null. A second
  // surface with the same shader goes unseen, so tests that depend on there being one also check
  // the count. Null is a result in its own right where a shader must be absent.
  static const DrawSurface* SurfaceOf(const std::string& shader) {
    for (int i = 0; i < NumMapDrawSurfs(); i++)
      if (!CompareNoCase(shader.c_str(), MapDrawSurf(i).shaderInfo->shaderName)) return &MapDrawSurf(i);
    return nullptr;
  }
  // Compares floats exactly. That works because the positions and texture coordinates asked for
  // come from multiples of powers of two, such as 256 * 2 / 64 = 8, which have no rounding.
  static bool HasVertex(const DrawSurface& ds, const Vec3& position, float s, float t) {
    for (const DrawVert& v : ds.verts) {
      if (v.position[0] == position[0] && v.position[1] == position[1] && v.position[2] == position[2] &&
          v.texCoord[0] == s && v.texCoord[1] == t)
        return true;
    }
    return false;
  }
  static Vec3 Position(const DrawVert& v) { return Vec3(v.position[0], v.position[1], v.position[2]); }
  static Vec3 Normal(const DrawVert& v) { return Vec3(v.normal[0], v.normal[1], v.normal[2]); }

  // A brush group with the layer map written as maps/alpha.tga.
  std::string Group(const std::string& brushes, const std::string& keys) const {
    // The empty world comes first and is entity 0, so the group is entity 1, the number that its
    // error messages must name.
    return World("") + "{\n\"classname\" \"func_group\"\n\"terrain\" \"1\"\n" + keys + brushes + "}\n";
  }
};

TEST_F(TerrainTest, ATwoByTwoGridMakesOneSurfaceAndTwoDetailBrushes) {
  Load(World(Grid(2, 2, 64, Vec3(0, 0, 0), Flat)));
  auto surfaces = Surfaces();
  ASSERT_EQ(surfaces.size(), 1u);
  const DrawSurface& ds = *surfaces[0];
  EXPECT_STRCASEEQ(ds.shaderInfo->shaderName, "textures/terrain/grass_0");
  EXPECT_EQ(ds.miscModel, 1);
  EXPECT_EQ(ds.lightmapNum, -1);
  EXPECT_EQ(ds.fogNum, -1);
  ASSERT_EQ(ds.numVerts(), 4);
  // Vertices are numbered as the triangles first use them: 0 is (0, 0), 1 is (0, 64), 2 is (64, 0)
  // and 3 is (64, 64). Both triangles therefore contain 1 and 2, the ends of the diagonal, and
  // four vertices serve six indexes.
  EXPECT_EQ(ds.indexes, (std::vector<int>{2, 0, 1, 3, 2, 1}));
  const float expected[4][2] = {{0, 0}, {0, 64}, {64, 0}, {64, 64}};  // first use order
  for (int i = 0; i < 4; i++) {
    const DrawVert& v = ds.verts[static_cast<size_t>(i)];
    EXPECT_EQ(v.position[0], expected[i][0]) << i;
    EXPECT_EQ(v.position[1], expected[i][1]) << i;
    EXPECT_EQ(v.position[2], 0.0f);
    // Projected from above at scale 0.5 onto the shader's 64-unit default image.
    EXPECT_EQ(v.texCoord[0], expected[i][0] * 2 / 64) << i;
    // t runs against Y: the corner (64, 64) gets s = 2 and t = -2.
    EXPECT_EQ(v.texCoord[1], -expected[i][1] * 2 / 64) << i;
    EXPECT_EQ(v.normal[2], 1.0f);
    EXPECT_EQ(v.color[0], 255);
    EXPECT_EQ(v.color[3], 0);
    EXPECT_EQ(v.lightmapCoord[0], 0.0f);
  }

  // The cell gives one brush for each of its two triangles. Both carry brush number 0, because
  // they come from the same primitive in the map, and both reach from the surface down to
  // TERRAIN_BRUSH_BOTTOM.
  ASSERT_EQ(CountBrushList(WorldBrushes()), 2);
  EXPECT_EQ(mapState.numDetailBrushes, 2);
  EXPECT_EQ(mapState.numStructuralBrushes, 0);
  for (Brush* b = WorldBrushes(); b; b = b->next) {
    EXPECT_EQ(b->detail, 1);
    EXPECT_TRUE(b->contentFlags & CONTENTS_DETAIL);
    EXPECT_EQ(b->brushNum, 0);
    EXPECT_EQ(b->mins[2], TERRAIN_BRUSH_BOTTOM);
    EXPECT_EQ(b->maxs[2], 0.0f);
    for (int i = 0; i < b->numsides; i++) {
      if (b->sides[i].bevel) continue;
      EXPECT_STRCASEEQ(b->sides[i].shaderInfo->shaderName, "textures/common/terrain");
    }
  }
}

TEST_F(TerrainTest, TerrainBrushesStayDetailWithFullDetail) {
  settings.fulldetail = true;
  Load(World(Grid(2, 2, 64, Vec3(0, 0, 0), Flat)));
  EXPECT_EQ(mapState.numDetailBrushes, 2);
  for (Brush* b = WorldBrushes(); b; b = b->next) EXPECT_EQ(b->detail, 1);
}

TEST_F(TerrainTest, CellsAlternateTheirDiagonalAndShareEdges) {
  Load(World(Grid(3, 2, 64, Vec3(0, 0, 0), Flat)));
  ASSERT_EQ(NumMapDrawSurfs(), 1);
  const DrawSurface& ds = MapDrawSurf(0);
  EXPECT_EQ(ds.numVerts(), 6);  // every edge inside the bucket is shared
  ASSERT_EQ(ds.indexes.size(), 12u);
  // Each triangle as the set of its corners' grid cells (x / 64, y / 64).
  std::set<std::set<std::pair<int, int>>> triangles;
  // Sets drop the order of the corners and of the triangles, so the comparison tests just which
  // diagonal cuts each cell. Positions are whole multiples of 64, so the cast loses nothing: (128,
  // 64) becomes (2, 1).
  for (size_t t = 0; t < 4; t++) {
    std::set<std::pair<int, int>> corners;
    for (size_t k = 0; k < 3; k++) {
      const DrawVert& v = ds.verts[static_cast<size_t>(ds.indexes[3 * t + k])];
      corners.insert({static_cast<int>(v.position[0] / 64), static_cast<int>(v.position[1] / 64)});
    }
    triangles.insert(corners);
  }
  // Cell 0 (even) is cut from (1, 0) to (0, 1); cell 1 (odd) from (1, 0) to (2, 1).
  const std::set<std::set<std::pair<int, int>>> expected = {
      {{0, 0}, {0, 1}, {1, 0}}, {{1, 0}, {0, 1}, {1, 1}}, {{1, 0}, {1, 1}, {2, 1}}, {{2, 1}, {2, 0}, {1, 0}}};
  EXPECT_EQ(triangles, expected);
}

TEST_F(TerrainTest, LayersBlendAndNormalsAreSmoothedAcrossSurfaces) {
  // The far corner is on layer 2 and raised: the cell's second triangle blends.
  Load(World(Grid(2, 2, 64, Vec3(0, 0, 0), [](int c, int r) -> GridVertexText {
    if (c == 1 && r == 1) return {32.0f, "terrain/grass_2"};
    return {0.0f, "terrain/grass_0"};
  })));
  // The triangle at the origin has three corners on layer 0 and keeps the plain shader. The other
  // one has corners on layers 0 and 2, so its shader is named after both, and vertex alpha says
  // how much of the upper layer shows: 255 at the raised corner, 0 at the other two.
  const DrawSurface* flat = SurfaceOf("textures/terrain/grass_0");
  const DrawSurface* blend = SurfaceOf("textures/terrain/grass_0to2");
  ASSERT_NE(flat, nullptr);
  ASSERT_NE(blend, nullptr);
  ASSERT_EQ(NumMapDrawSurfs(), 2);
  ASSERT_EQ(blend->numVerts(), 3);

  PlaneEquation up, tilted;
  PlaneThroughPoints(up, Vec3(0, 0, 0), Vec3(0, 64, 0), Vec3(64, 0, 0));
  PlaneThroughPoints(tilted, Vec3(64, 0, 0), Vec3(0, 64, 0), Vec3(64, 64, 32));
  Vec3 shared;
  // The smoothed normal is the sum of the two face normals, scaled back to length 1. Here (0, 0,
  // 1) plus about (-0.408, -0.408, 0.816) gives (-0.408, -0.408, 1.816), which normalises to about
  // (-0.214, -0.214, 0.953).
  Vec3Add(up.normal, tilted.normal, shared);
  Vec3Normalise(shared, shared);
  for (const DrawVert& v : blend->verts) {
    const bool upper = v.position[2] == 32.0f;
    EXPECT_EQ(v.color[3], upper ? 255 : 0);
    // The raised corner belongs to one triangle only, so nothing is averaged there and it keeps
    // that triangle's own normal.
    if (upper) {
      EXPECT_FLOAT_EQ(Normal(v)[0], tilted.normal[0]);
      EXPECT_FLOAT_EQ(Normal(v)[2], tilted.normal[2]);
    }
  }
  // The two corners on the shared edge have the same normal in both surfaces.
  int checked = 0;
  for (const DrawSurface* ds : {flat, blend}) {
    for (const DrawVert& v : ds->verts) {
      bool onEdge = (v.position[0] == 64 && v.position[1] == 0) || (v.position[0] == 0 && v.position[1] == 64);
      if (!onEdge) continue;
      for (int j = 0; j < 3; j++) EXPECT_EQ(v.normal[j], shared[j]);
      checked++;
    }
  }
  // Two corners in each of two surfaces. Without this count the loop could match no vertex and
  // still pass.
  EXPECT_EQ(checked, 4);
}

TEST_F(TerrainTest, ThinTrianglesBecomeFansAroundACentre) {
  // Triangles of 2 units have edge cross products of 4: no strip is wide enough.
  Load(World(Grid(2, 2, 2, Vec3(0, 0, 0), Flat)));
  ASSERT_EQ(NumMapDrawSurfs(), 1);
  const DrawSurface& ds = MapDrawSurf(0);
  // The four grid corners plus one centre for each triangle make six vertices. Each fan has three
  // triangles, so the two fans need 2 * 3 * 3 = 18 indexes.
  ASSERT_EQ(ds.numVerts(), 6);
  ASSERT_EQ(ds.indexes.size(), 18u);
  // First triangle (0, 0), (0, 2), (2, 0): its centre is vertex 3, then the fan.
  EXPECT_FLOAT_EQ(ds.verts[3].position[0], 2.0f / 3.0f);
  EXPECT_FLOAT_EQ(ds.verts[3].position[1], 2.0f / 3.0f);
  EXPECT_EQ(std::vector<int>(ds.indexes.begin(), ds.indexes.begin() + 9), (std::vector<int>{3, 0, 1, 3, 1, 2, 3, 2, 0}));
}

TEST_F(TerrainTest, SurfacesMoveWithTheEntityOriginAsItsBrushesDo) {
  // The grid is written in world coordinates and the entity's origin is taken off again: x runs
  // from 16 - 16 = 0 to 80 - 16 = 64, and the height is 8 - 8 = 0. The info_null after it has an
  // origin of its own, which must not move these surfaces.
  Load(World("") + "{\n\"classname\" \"func_group\"\n\"origin\" \"16 0 8\"\n" +
       Grid(2, 2, 64, Vec3(16, 0, 8), Flat) + "}\n" + "{\n\"classname\" \"info_null\"\n\"origin\" \"1 1 1\"\n}\n");
  ASSERT_EQ(NumMapDrawSurfs(), 1);
  Vec3 mins, maxs;
  ResetBounds(mins, maxs);
  for (const DrawVert& v : MapDrawSurf(0).verts) ExtendBounds(Position(v), mins, maxs);
  EXPECT_EQ(mins[0], 0.0f);
  EXPECT_EQ(maxs[0], 64.0f);
  EXPECT_EQ(maxs[2], 0.0f);
  Vec3 brushMins, brushMaxs;
  ResetBounds(brushMins, brushMaxs);
  for (Brush* b = WorldBrushes(); b; b = b->next) {
    ExtendBounds(b->mins, brushMins, brushMaxs);
    ExtendBounds(b->maxs, brushMins, brushMaxs);
  }
  // The brushes' windings are rebuilt from moved planes, to within rounding.
  EXPECT_NEAR(brushMins[0], mins[0], 0.01f);
  EXPECT_NEAR(brushMaxs[0], maxs[0], 0.01f);
  EXPECT_NEAR(brushMaxs[2], maxs[2], 0.01f);
}

// A grid in a door goes with the door's model, in the door's own
// coordinates, and leaves the world's surfaces alone; a group_info drops its
// grid with its brushes.
TEST_F(TerrainTest, AGridInABrushEntityBelongsToItsModel) {
  Load(World(OldBox(Vec3(-64, -64, -16), Vec3(256, 256, 0))) + "{\n\"classname\" \"func_door\"\n\"origin\" \"128 0 8\"\n" +
       OldBox(Vec3(128, 0, 8), Vec3(144, 16, 24)) + Grid(2, 2, 64, Vec3(128, 0, 8), Flat) + "}\n" +
       "{\n\"classname\" \"group_info\"\n" + Grid(2, 2, 32, Vec3(0, 0, 64), Flat) + "}\n");
  EXPECT_EQ(NumMapDrawSurfs(), 0);  // nothing for the world yet
  CompileLoaded();
  // Model 0 is the world and model 1 the door; the group_info makes no model.
  ASSERT_EQ(bsp.numModels, 2);
  // Looks through the compiled surfaces in the model's own range, so a terrain surface filed under
  // the wrong model shows up in the wrong list.
  auto terrainSurfaces = [](int model) {
    std::vector<const BspDrawSurface*> list;
    const BspModel& m = bsp.models[model];
    for (int i = m.surfaceStart; i < m.surfaceStart + m.surfaceCount; i++) {
      const BspDrawSurface& s = bsp.drawSurfaces[i];
      if (!CompareNoCase(bsp.shaders[s.shaderIndex].shaderName, "textures/terrain/grass_0")) list.push_back(&s);
    }
    return list;
  };
  // The grid in the group_info uses the same texture, so it would appear here if it had been kept
  // and moved into the world.
  EXPECT_TRUE(terrainSurfaces(0).empty());
  auto door = terrainSurfaces(1);
  ASSERT_EQ(door.size(), 1u);
  EXPECT_EQ(door[0]->kind, KIND_TRIANGLES);
  Vec3 mins, maxs;
  ResetBounds(mins, maxs);
  // The grid starts at (128, 0, 8), which is also the door's origin, so in the door's coordinates
  // it runs from 0 to 64 in x and y and lies flat at z = 0.
  for (int v = door[0]->vertStart; v < door[0]->vertStart + door[0]->vertCount; v++) {
    const float* p = bsp.drawVerts[v].position;
    ExtendBounds(Vec3(p[0], p[1], p[2]), mins, maxs);
  }
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(mins[i], 0.0f) << i;
    EXPECT_EQ(maxs[i], i == 2 ? 0.0f : 64.0f) << i;
  }
}

TEST_F(TerrainTest, GridMessages) {
  // Each name fits on its own: textures/ is 9 characters, the n's are 50, and _0 or _12 brings the
  // total to 61 or 62. Only the blended name ending in _0to12 reaches 65 and passes the limit of
  // 63.
  auto layered = [](int c, int) -> GridVertexText {
    return {0.0f, std::string(50, 'n') + (c == 0 ? "_0" : "_12")};
  };
  // Gives every column its own texture, so a single row of 129 columns brings 129 different names.
  auto many = [](int c, int) -> GridVertexText { return {0.0f, "t" + std::to_string(c)}; };
  // The two oversized grids end right after their header, so their size must be refused before a
  // vertex is read. A count too large for an int is held at 2147483647, as the message shows, and
  // the product of two such counts does not fit in 32 bits.
  const std::pair<std::string, std::string> cases[] = {
      {World("{\nterrainDef\n{\n}\n}\n"), "ParseTerrain: bad size"},
      {World(Grid(2, 0, 64, Vec3(), Flat)), "ParseTerrain: bad size"},
      {World(Grid(-2, 2, 64, Vec3(), Flat)), "ParseTerrain: bad size"},
      {World("{\nterrainDef\n{\n1000 1000 64 64\n"),
       "ParseTerrain: a grid of 1000 x 1000 vertices is more than MAX_MAP_DRAW_VERTS (524288)"},
      {World("{\nterrainDef\n{\n99999999999 99999999999 64 64\n"),
       "ParseTerrain: a grid of 2147483647 x 2147483647 vertices is more than MAX_MAP_DRAW_VERTS (524288)"},
      {World(Grid(129, 1, 64, Vec3(), many)), "Too many textures on terrain"},
      {World(Grid(2, 2, 0, Vec3(), Flat)), "Entity 0, Brush 0: terrain scale 0 x 0 is not above 0"},
      {World(Grid(2, 2, 1e30f, Vec3(), Flat)), "Entity 0, Brush 0: point coordinate 1000000015047466219876688855040 beyond +-1048576"},
      {World(Grid(2, 2, 64, Vec3(0, 2e6f, 0), Flat)), "Entity 0, Brush 0: point coordinate 2000000 beyond +-1048576"},
      {World(Grid(2, 2, 64, Vec3(), [](int, int) -> GridVertexText { return {INFINITY, "terrain/grass_0"}; })),
       "Entity 0, Brush 0: non-finite number in the map"},
      {World(Grid(2, 2, 64, Vec3(), [](int, int) -> GridVertexText { return {0, std::string(60, 'x')}; })),
       "Entity 0, Brush 0: terrain texture name textures/" + std::string(60, 'x') + " is longer than 63 characters"},
      {World(Grid(2, 2, 64, Vec3(), layered)),
       "Entity 0: terrain shader name textures/" + std::string(50, 'n') + "_0to12 is longer than 63 characters"},
      {World(Grid(2, 2, 64, Vec3(), [](int, int) -> GridVertexText { return {0, "grass_99999999999"}; })),
       "Entity 0: terrain layer number of textures/grass_99999999999 out of range"},
      {World(Grid(2, 2, 64, Vec3(), [](int, int) -> GridVertexText { return {0, "grass_-1"}; })),
       "Entity 0: terrain layer number of textures/grass_-1 out of range"},
  };
  for (const auto& [text, message] : cases) {
    // SetUp has already run for the test, so each case first takes down what is there. The state
    // of the last case is left to the framework's own TearDown. This keeps a load that stopped
    // halfway from affecting the next case.
    TearDown();
    SetUp();
    EXPECT_EQ(LoadError(text), message) << text.substr(0, 120);
  }
}

TEST_F(TerrainTest, HashedWeldingAndSmoothingMatchAFullSearch) {
  // Heights with fractions snap together or apart; four layers blend across
  // two blocks a side; steep steps make thin triangles with centre vertices.
  uint32_t seed = 12345;
  // A small generator with a fixed seed gives the same map on every run and platform; the unsigned
  // product wraps by design. The low eight bits are dropped because in a generator of this kind
  // they repeat after short periods.
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  std::vector<GridVertexText> vertices;
  for (int i = 0; i < 24 * 24; i++) {
    float height = static_cast<float>(next() % 64) * 0.45f;
    // Ordinary heights stay between 0 and 28.35. About one vertex in nine is lifted by 900 over a
    // spacing of 100, which makes the steep steps.
    if (next() % 9 == 0) height += 900.0f;
    vertices.push_back({height, "terrain/grass_" + std::to_string(next() % 4)});
  }
  const std::string map = World(Grid(24, 24, 100, Vec3(-1200, -1200, 0), [&](int c, int r) {
    return vertices[static_cast<size_t>(r * 24 + c)];
  }));

  // Runs the same map text with either way of searching. The mode is set after SetUp, which resets
  // the terrain state, and vertices and indexes are copied out because the next run resets the
  // surfaces.
  auto compile = [&](bool fullSearch) {
    TearDown();
    SetUp();
    SetTerrainFullSearch(fullSearch);
    Load(map);
    std::vector<std::pair<std::vector<DrawVert>, std::vector<int>>> result;
    for (int i = 0; i < NumMapDrawSurfs(); i++) result.emplace_back(MapDrawSurf(i).verts, MapDrawSurf(i).indexes);
    return result;
  };
  const auto full = compile(true);
  const auto hashed = compile(false);
  ASSERT_GT(full.size(), 4u);
  ASSERT_EQ(hashed.size(), full.size());
  size_t total = 0;
  for (size_t i = 0; i < full.size(); i++) {
    ASSERT_EQ(hashed[i].first.size(), full[i].first.size()) << i;
    // Compares the bytes, so even a difference in the last bit of a position, normal or texture
    // coordinate fails. The size check above must end the test first, or this would read past the
    // shorter vector.
    EXPECT_EQ(std::memcmp(hashed[i].first.data(), full[i].first.data(), full[i].first.size() * sizeof(DrawVert)), 0)
        << i;
    EXPECT_EQ(hashed[i].second, full[i].second) << i;
    total += full[i].first.size();
  }
  EXPECT_GT(total, 24u * 24u);  // vertices on block and layer seams are in several surfaces
}

TEST(StripPolygon, StripsFromTheFirstWideRotationElseFails) {
  std::vector<int> corners;
  const Vec3 square[4] = {{0, 0, 0}, {0, 64, 0}, {64, 64, 0}, {64, 0, 0}};
  ASSERT_TRUE(StripPolygon(4, square, corners));
  // The strip zigzags between the two ends of the corner list: last, first, last but one, and then
  // on from that edge to corner 1.
  EXPECT_EQ(corners, (std::vector<int>{3, 0, 2, 2, 0, 1}));

  // Corner 3 lies almost on the diagonal from 0 to 2: the first rotation's
  // first triangle is thin, the next rotation is not.
  const Vec3 kite[4] = {{0, 0, 0}, {100, 0, 0}, {100, 100, 0}, {49.97f, 50.03f, 0}};
  corners.clear();
  ASSERT_TRUE(StripPolygon(4, kite, corners));
  // The same pattern as for the square with each corner number moved on by one: 3, 0, 2, 2, 0, 1
  // becomes 0, 1, 3, 3, 1, 2. The first rotation's triangle 3, 0, 2 has a cross product of only
  // about 6, while 0, 1, 3 has about 5000.
  EXPECT_EQ(corners, (std::vector<int>{0, 1, 3, 3, 1, 2}));

  // Corners 0 and 3 are 0.05 apart, and either diagonal leaves that short edge in one of the two
  // triangles, with a cross product of about 5. No rotation can avoid it, so the call fails.
  const Vec3 sliver[4] = {{0, 0, 0}, {100, 0, 0}, {100, 100, 0}, {0, 0.05f, 0}};
  corners.assign(1, 7);
  EXPECT_FALSE(StripPolygon(4, sliver, corners));
  EXPECT_EQ(corners, std::vector<int>{7});  // what was there is kept

  // Five corners make exactly three triangles.
  const Vec3 pentagon[5] = {{0, 0, 0}, {0, 64, 0}, {64, 96, 0}, {128, 64, 0}, {128, 0, 0}};
  corners.clear();
  ASSERT_TRUE(StripPolygon(5, pentagon, corners));
  EXPECT_EQ(corners.size(), 9u);

  // 344 corners would need 342 triangles and 1026 indexes. The corners all coincide, so no
  // rotation could be wide enough; the limit has to be reported before that can turn into a plain
  // false.
  std::vector<Vec3> many(344);
  try {
    StripPolygon(344, many.data(), corners);
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "MAX_INDICES exceeded for surface");
  }
}

// ---- brush groups ----

TEST_F(TerrainTest, ABrushGroupBlendsItsTerrainFacesByTheAlphaMap) {
  // Layer 1 only at the corner (256, 0): the map's bottom right pixel.
  WriteFile(dir.File("maps/alpha.tga"), Tga(2, 2, {0, 0, 0, 255}));
  std::string box = OldBox(Vec3(0, 0, -64), Vec3(256, 256, 0), "terrain/rock 0 0 0 0.5 0.5");
  Load(Group(box, "\"shader\" \"terrain/base\"\n\"layers\" \"2\"\n\"alphamap\" \"maps/alpha.tga\"\n"));
  const DrawSurface* top = SurfaceOf("textures/terrain/base_0to1");
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->miscModel, 1);
  int upper = 0;
  // Side faces touch both layers too and share this surface, so vertices below the top are passed
  // over.
  for (const DrawVert& v : top->verts) {
    if (v.position[2] != 0.0f) continue;
    const bool corner = v.position[0] == 256 && v.position[1] == 0;
    EXPECT_EQ(v.color[3], corner ? 255 : 0);
    upper += corner;
  }
  // The top and two sides meet at (256, 0, 0). The count is 1 because they share one welded vertex
  // there.
  EXPECT_EQ(upper, 1);
  // Every face of a terrain shader keeps its shader; all faces are welded by position and texture.
  for (Brush* b = WorldBrushes(); b; b = b->next) {
    for (int i = 0; i < b->numsides; i++) {
      if (!b->sides[i].bevel) {
        EXPECT_STRCASEEQ(b->sides[i].shaderInfo->shaderName, "textures/terrain/rock");
      }
    }
  }
}

TEST_F(TerrainTest, OrdinaryFacesOfABrushGroupMoveIntoTerrainSurfaces) {
  WriteFile(dir.File("maps/alpha.tga"), Tga(2, 2, {0, 0, 0, 0}));
  // A box of plain walls with a terrain top.
  std::string box = "{\n";
  for (int axis = 0; axis < 3; axis++) {
    Vec3 n;
    n[axis] = -1;
    // The distances give a box from (0, 0, -64) to (256, 256, 0). Only the side facing +Z gets the
    // terrain texture; the other five are plain walls.
    box += OldSide(n, axis == 2 ? 64.0f : 0.0f, "test/wall 0 0 0 0.5 0.5");
    n[axis] = 1;
    box += OldSide(n, axis == 2 ? 0.0f : 256.0f, axis == 2 ? "terrain/rock 0 0 0 0.5 0.5" : "test/wall 0 0 0 0.5 0.5");
  }
  box += "}\n";
  Load(Group(box, "\"shader\" \"terrain/base\"\n\"layers\" \"1\"\n\"alphamap\" \"maps/alpha.tga\"\n"));
  const DrawSurface* walls = SurfaceOf("textures/test/wall");
  ASSERT_NE(walls, nullptr);
  ASSERT_NE(SurfaceOf("textures/terrain/base_0"), nullptr);  // "layers" 1: every value is layer 0
  EXPECT_EQ(walls->indexes.size(), 30u);  // five quads
  // The five plain sides change to the common terrain shader on the brush, since their drawing has
  // moved into the terrain surfaces. The terrain side keeps its own shader and is not counted.
  int neutral = 0;
  for (Brush* b = WorldBrushes(); b; b = b->next)
    for (int i = 0; i < b->numsides; i++)
      if (!b->sides[i].bevel && !CompareNoCase(b->sides[i].shaderInfo->shaderName, "textures/common/terrain")) neutral++;
  EXPECT_EQ(neutral, 5);
  // Old-format faces keep their own texture vectors: on +X, s runs along Y and t down Z.
  for (float y : {0.0f, 256.0f})
    for (float z : {-64.0f, 0.0f})
      EXPECT_TRUE(HasVertex(*walls, Vec3(256, y, z), y * 2 / 64, -z * 2 / 64)) << y << " " << z;
}

TEST_F(TerrainTest, NewFormatFacesUseTheirTextureMatrix) {
  WriteFile(dir.File("maps/alpha.tga"), Tga(2, 2, {0, 0, 0, 0}));
  Load(Group(NewBox(Vec3(0, 0, -64), Vec3(256, 256, 0)),
             "\"shader\" \"terrain/base\"\n\"layers\" \"1\"\n\"alphamap\" \"maps/alpha.tga\"\n"));
  // NewBox's matrix is ((0.5 0 8) (0 0.25 16)); on the +X face the axes are +Y and -Z.
  const DrawSurface* walls = SurfaceOf("textures/test/wall");
  ASSERT_NE(walls, nullptr);
  // The matrix result is used as it stands, with no division by an image size: s = 0.5 * 256 + 8 =
  // 136 and t = 0.25 * 64 + 16 = 32, where z = -64 counts as +64 along the -Z axis. At y = 0 and z
  // = 0 just the offsets 8 and 16 remain.
  EXPECT_TRUE(HasVertex(*walls, Vec3(256, 256, -64), 0.5f * 256 + 8, 0.25f * 64 + 16));
  EXPECT_TRUE(HasVertex(*walls, Vec3(256, 0, 0), 8, 16));
}

TEST_F(TerrainTest, SeamsShowWhereAFaceSpansThreeLayers) {
  // Layers of the top corners: (0, 256) 0, (256, 256) 1, (0, 0) 2, (256, 0) 0.
  WriteFile(dir.File("maps/alpha.tga"), Tga(2, 2, {0, 100, 200, 0}));
  std::string box = OldBox(Vec3(0, 0, -64), Vec3(256, 256, 0), "terrain/rock 0 0 0 0.5 0.5");
  const std::string keys = "\"shader\" \"terrain/base\"\n\"layers\" \"3\"\n\"alphamap\" \"maps/alpha.tga\"\n";
  Load(Group(box, keys));
  // A blend has room for two layers, the lowest and the highest of the face, so layer 1 has no
  // part in this name.
  EXPECT_NE(SurfaceOf("textures/terrain/base_0to2"), nullptr);
  EXPECT_EQ(SurfaceOf("textures/common/white"), nullptr);

  TearDown();
  SetUp();
  WriteFile(dir.File("maps/alpha.tga"), Tga(2, 2, {0, 100, 200, 0}));
  settings.showseams = true;
  Load(Group(box, keys));
  const DrawSurface* white = SurfaceOf("textures/common/white");
  ASSERT_NE(white, nullptr);
  // The top and the bottom span all three layers; the sides two each.
  EXPECT_EQ(white->numVerts(), 8);
  EXPECT_TRUE(HasVertex(*white, Vec3(0, 0, 0), 0, 0));
}

TEST_F(TerrainTest, OnlyEntitiesLeavesABrushGroupAlone) {
  settings.onlyents = true;
  // The group has neither layers nor an alpha map, and in a normal load each of these ends with an
  // error. That the load succeeds shows the group is not processed at all.
  Load(Group(OldBox(Vec3(0, 0, -64), Vec3(256, 256, 0)), "\"shader\" \"\"\n"));
  EXPECT_EQ(NumMapDrawSurfs(), 0);
  for (Brush* b = WorldBrushes(); b; b = b->next) {
    for (int i = 0; i < b->numsides; i++) {
      if (!b->sides[i].bevel) {
        EXPECT_STRCASEEQ(b->sides[i].shaderInfo->shaderName, "textures/test/wall");
      }
    }
  }
}

TEST_F(TerrainTest, BrushGroupMessages) {
  const std::string box = OldBox(Vec3(0, 0, -64), Vec3(256, 256, 0), "terrain/rock 0 0 0 0.5 0.5");
  const std::string alpha = "\"alphamap\" \"maps/alpha.tga\"\n";
  const std::string shader = "\"shader\" \"terrain/base\"\n";
  // Group puts the same box in nearly every case and the keys differ. A missing "layers" reads as
  // 0, while a number too large for an int is reported as it was written. With no brushes the
  // bounds stay inverted, which is why that size comes out negative.
  const std::pair<std::string, std::string> cases[] = {
      {Group(box, alpha + "\"layers\" \"2\"\n"), "SetTerrainTextures: shader not specified"},
      {Group(box, shader + alpha), "SetTerrainTextures: invalid value for 'layers' (0)"},
      {Group(box, shader + alpha + "\"layers\" \"-3\"\n"), "SetTerrainTextures: invalid value for 'layers' (-3)"},
      {Group(box, shader + alpha + "\"layers\" \"257\"\n"),
       "SetTerrainTextures: invalid value for 'layers' (257), the most is 256"},
      {Group(box, shader + alpha + "\"layers\" \"99999999999\"\n"),
       "SetTerrainTextures: invalid value for 'layers' (99999999999), the most is 256"},
      {Group(box, shader + "\"layers\" \"2\"\n"), "LoadAlphaMap: No alphamap specified on terrain"},
      {Group(box, shader + "\"layers\" \"2\"\n\"alphamap\" \"maps/tiny.tga\"\n"),
       "LoadAlphaMap: alphamap width/height must be at least 2x2."},
      {Group(box, shader + alpha + "\"layers\" \"2\"\n\"min\" \"0 0 0\"\n\"max\" \"0 256 0\"\n"),
       "CalcTerrainSize: Invalid terrain size: 0.000000x256.000000"},
      {Group(box, shader + alpha + "\"layers\" \"2\"\n\"max\" \"nan 256 0\"\n"),
       "CalcTerrainSize: \"max\" \"nan 256 0\" is not a finite point within +-1048576"},
      {Group("", shader + alpha + "\"layers\" \"2\"\n"),
       "CalcTerrainSize: Invalid terrain size: -199998.000000x-199998.000000"},
      {Group(box, std::string("\"shader\" \"") + std::string(60, 'b') + "\"\n" + alpha + "\"layers\" \"2\"\n"),
       "Entity 1: terrain shader name textures/" + std::string(60, 'b') + "_0 is longer than 63 characters"},
  };
  for (const auto& [text, message] : cases) {
    TearDown();
    SetUp();
    WriteFile(dir.File("maps/alpha.tga"), Tga(2, 2, {0, 0, 0, 0}));
    // Two pixels high but one wide, so the width alone must be enough to refuse it.
    WriteFile(dir.File("maps/tiny.tga"), Tga(1, 2, {0, 0}));
    EXPECT_EQ(LoadError(text), message);
  }
}

}  // namespace
