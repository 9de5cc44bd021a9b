// Mesh operations on small grids whose results can be worked out by hand,
// their size checks, and their use from several threads at once.
#include "formats/mesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/settings.h"
#include "base/threads.h"
#include "test_support.h"

namespace {

// Vertices are stored row by row, so in a mesh 5 wide the vertex (3, 1) is number 1 * 5 + 3 = 8.
Vec3 Position(const Mesh& m, int i, int j) {
  const float* p = m.verts[j * m.width + i].position;
  return Vec3(p[0], p[1], p[2]);
}
Vec3 Normal(const Mesh& m, int i, int j) {
  const float* n = m.verts[j * m.width + i].normal;
  return Vec3(n[0], n[1], n[2]);
}

// A mesh whose vertex (i, j) is at point(i, j), texture (i, j).
MeshPtr Grid(int width, int height, const std::function<Vec3(int, int)>& point) {
  MeshPtr m = NewMesh(width, height);
  for (int j = 0; j < height; j++) {
    for (int i = 0; i < width; i++) {
      DrawVert& v = m->verts[j * width + i];
      Vec3 p = point(i, j);
      for (int k = 0; k < 3; k++) v.position[k] = p[k];
      v.texCoord[0] = static_cast<float>(i);
      v.texCoord[1] = static_cast<float>(j);
    }
  }
  return m;
}

// Turns the outcome of a call into a string, so a call that wrongly succeeds shows up as "no
// error" against the expected message. Exceptions other than FatalError pass through.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "no error";
}

void ExpectVec(const Vec3& got, const Vec3& want, float tolerance, const std::string& where) {
  for (int k = 0; k < 3; k++) EXPECT_NEAR(got[k], want[k], tolerance) << where << " component " << k;
}

// Copies only the first n entries, so callers pass the mesh's own width or height and the unused
// rest of the array is not compared.
std::vector<int> Columns(const MeshOrigins& o, int n) { return std::vector<int>(o.columns, o.columns + n); }
std::vector<int> Rows(const MeshOrigins& o, int n) { return std::vector<int>(o.rows, o.rows + n); }

class MeshTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetOutput();
    ResetSettings();
  }
  // The thread test leaves settings.threads at 8; resetting here keeps that from reaching tests
  // that run later.
  void TearDown() override { ResetSettings(); }
  ConsoleCapture console;
};

TEST_F(MeshTest, FlatGridsAndACollapsedRowGetTheirPlaneNormal) {
  MeshPtr flat = Grid(3, 3, [](int i, int j) { return Vec3(8.0f * i, 8.0f * j, 5.0f); });
  MakeMeshNormals(*flat);
  for (int j = 0; j < 3; j++)
    for (int i = 0; i < 3; i++) EXPECT_EQ(Normal(*flat, i, j)[2], 1.0f) << i << "," << j;
  // Reversing the rows makes x run the other way while y stays, so the same plane now faces down
  // and its normal turns from +z to -z.
  InvertMesh(*flat);
  MakeMeshNormals(*flat);
  EXPECT_EQ(Normal(*flat, 1, 1)[2], -1.0f);

  // Row 0 is one point, like the tip of a fan: its neighbours along the row are
  // all the same point, so only the directions into the grid count.
  MeshPtr fan = Grid(3, 3, [](int i, int j) { return Vec3(8.0f * j * (i - 1), 8.0f * j, 0.0f); });
  MakeMeshNormals(*fan);
  for (int j = 0; j < 3; j++)
    for (int i = 0; i < 3; i++) ExpectVec(Normal(*fan, i, j), Vec3(0, 0, 1), 1e-6f, "fan");
}

// Eight columns around the z axis, the ninth on the first, three rows up z.
MeshPtr Cylinder(float seamRadius) {
  // The x and y of a point at 45 degrees on a circle of radius 8.
  const float a = 8.0f * 0.70710678f;
  const Vec3 ring[9] = {{8, 0, 0},   {a, a, 0},   {0, 8, 0},  {-a, a, 0}, {-8, 0, 0},
                        {-a, -a, 0}, {0, -8, 0},  {a, -a, 0}, {seamRadius, 0, 0}};
  return Grid(9, 3, [&](int i, int j) { return Vec3(ring[i][0], ring[i][1], 8.0f * j); });
}

// The last column repeats the first, so the normal on the seam must take in the facets on both
// sides. Their sideways parts cancel and leave exactly +x at column 0. The two seam columns must
// also agree bit for bit, as even a small difference between them could show as an edge.
TEST_F(MeshTest, ACylinderIsSmoothAcrossItsWrappedSeam) {
  MeshPtr closed = Cylinder(8.0f);
  MakeMeshNormals(*closed);
  for (int j = 0; j < 3; j++) {
    ExpectVec(Normal(*closed, 0, j), Vec3(1, 0, 0), 1e-6f, "seam row " + std::to_string(j));
    EXPECT_EQ(memcmp(closed->verts[j * 9].normal, closed->verts[j * 9 + 8].normal, 12), 0) << j;
    ExpectVec(Normal(*closed, 2, j), Vec3(0, 1, 0), 1e-6f, "quarter row " + std::to_string(j));
  }
  // A seam 1.5 apart does not wrap: the first column only sees the facet beside it.
  MeshPtr open = Cylinder(9.5f);
  MakeMeshNormals(*open);
  // The facet between columns 0 and 1 faces 22.5 degrees away from x, so its normal has a y of
  // about 0.38. With a wrapped seam the y would be 0, as in the closed cylinder.
  EXPECT_GT(Normal(*open, 0, 1)[1], 0.3f);
}

TEST_F(MeshTest, ANarrowWrappedGridStaysInsideItself) {
  // A cone of three columns whose first and last coincide and whose top row is
  // one point: some searches wrap to column -1 or 3, and must stop there.
  const Vec3 ring[3] = {{1, 0, 0}, {-1, 0, 0}, {1, 0, 0}};
  MeshPtr cone = Grid(3, 3, [&](int i, int j) {
    float r = 8.0f * j;
    return Vec3(r * ring[i][0], r * ring[i][1] + (i == 1 ? 0.5f * j : 0.0f), 16.0f - 8.0f * j);
  });
  MakeMeshNormals(*cone);
  // All nine points lie on the z axis, so no two directions span a plane and a normal has nothing
  // to come from.
  MeshPtr tall = Grid(3, 3, [&](int i, int j) { return Vec3(0.0f, 0.0f, i == 1 ? 4.0f : 8.0f * j); });
  MakeMeshNormals(*tall);
  for (const Mesh* m : {cone.get(), tall.get()}) {
    for (int v = 0; v < 9; v++) {
      float length = Vec3Length(Normal(*m, v % 3, v / 3));
      // A vertex without a usable direction may keep a zero normal; otherwise the length must be
      // 1. A NaN fails both comparisons, so it is caught here too.
      EXPECT_TRUE(length == 0.0f || std::fabs(length - 1.0f) < 1e-6f) << v << ": " << length;
    }
  }
}

TEST_F(MeshTest, PutMeshOnCurveMovesOnlyTheOddPositions) {
  // Heights 4 at (1, 1) and 8 at (3, 1); the even points are on the curve already.
  MeshPtr m = Grid(5, 3, [](int i, int j) {
    return Vec3(8.0f * i, 8.0f * j, (j == 1 && i == 1) ? 4.0f : (j == 1 && i == 3) ? 8.0f : 0.0f);
  });
  MeshPtr before = CopyMesh(*m);
  PutMeshOnCurve(*m);
  // (z0 + 2 z1 + z2) / 4 down the column, then along the row.
  const float want[3][5] = {{0, 0, 0, 0, 0}, {0, 1, 0, 2, 0}, {0, 0, 0, 0, 0}};
  // At (1, 1) the column gives (0 + 2 * 4 + 0) / 4 = 2 and the row then (0 + 2 * 2 + 0) / 4 = 1.
  // At (3, 1) the height goes from 8 to 4 to 2 in the same way.
  for (int j = 0; j < 3; j++) {
    for (int i = 0; i < 5; i++) {
      Vec3 p = Position(*m, i, j);
      EXPECT_EQ(p[0], 8.0f * i);
      EXPECT_EQ(p[1], 8.0f * j);
      EXPECT_EQ(p[2], want[j][i]) << i << "," << j;
      // The 32 bytes from texCoord on must match the copy taken before the call, so the texture
      // position in particular has to survive the move.
      EXPECT_EQ(memcmp(m->verts[j * 5 + i].texCoord, before->verts[j * 5 + i].texCoord, 32), 0);
    }
  }
}

TEST_F(MeshTest, SubdivideMeshSplitsByLengthAndBend) {
  struct Case {
    const char* name;
    float span;  // x of the last column; the middle one is half way
    float bend;  // z of the middle column
    int width;
    std::vector<float> xs;
    // For each column of the result, the control column it stems from. An inserted column takes
    // the one before it: with edges of 64, the column at x 32 gets 0 and the one at 96 gets 1.
    std::vector<int> origins;
  };
  // The bend is measured from the middle control point to the curve. A height of 16 puts the curve
  // at (0 + 2 * 16 + 0) / 4 = 8, which is 8 away and just within the limit of 8; a height of 20
  // puts it at 10, which is 10 away and splits.
  const Case cases[] = {
      {"edges of 32 are not longer than 32", 64, 0, 3, {0, 32, 64}, {0, 1, 2}},
      {"edges of 64 split once", 128, 0, 5, {0, 32, 64, 96, 128}, {0, 0, 1, 1, 2}},
      {"edges of 128 split three times", 256, 0, 9, {0, 32, 64, 96, 128, 160, 192, 224, 256}, {0, 0, 0, 0, 1, 1, 1, 1, 2}},
      {"a bend of 8 from the curve is allowed", 32, 16, 3, {0, 16, 32}, {0, 1, 2}},
      {"a bend of 10 splits once", 32, 20, 5, {0, 8, 16, 24, 32}, {0, 0, 1, 1, 2}},
  };
  for (const Case& c : cases) {
    MeshPtr m = Grid(3, 3, [&](int i, int j) { return Vec3(c.span / 2 * i, 4.0f * j, i == 1 ? c.bend : 0.0f); });
    MeshOrigins o;
    // Tests one rule at a time: the bent cases get a length limit no edge reaches, and the flat
    // ones have no bend that could split them.
    float minLength = c.bend > 0 ? 999.0f : 32.0f;
    MeshPtr out = SubdivideMesh(*m, 8.0f, minLength, &o);
    ASSERT_EQ(out->width, c.width) << c.name;
    EXPECT_EQ(out->height, 3) << c.name;
    for (int i = 0; i < out->width; i++) EXPECT_EQ(Position(*out, i, 2)[0], c.xs[i]) << c.name << " column " << i;
    EXPECT_EQ(Columns(o, out->width), c.origins) << c.name;
    EXPECT_EQ(Rows(o, 3), (std::vector<int>{0, 1, 2})) << c.name;
  }
}

// The edges are thousands of units long against a limit of 1, so only the size cap can end the
// splitting. Each split adds two columns or rows, which keeps the count odd, and 127 is the last
// odd count that fits an axis of 128.
TEST_F(MeshTest, SubdivideMeshStopsAt127ColumnsAndRows) {
  MeshPtr m = Grid(3, 5, [](int i, int j) { return Vec3(5000.0f * i, 3000.0f * j, 0.0f); });
  MeshOrigins o;
  MeshPtr out = SubdivideMesh(*m, 8.0f, 1.0f, &o);
  EXPECT_EQ(out->width, 127);
  EXPECT_EQ(out->height, 127);
  EXPECT_EQ(o.columns[0], 0);
  EXPECT_EQ(o.columns[126], 2);
  EXPECT_EQ(o.rows[126], 4);
  // Origins may repeat but not go back, while positions must strictly grow: a column stored twice
  // or out of order at the cap would fail here.
  for (int i = 1; i < 127; i++) {
    EXPECT_LE(o.columns[i - 1], o.columns[i]);
    EXPECT_LE(o.rows[i - 1], o.rows[i]);
    EXPECT_LT(Position(*out, i - 1, 0)[0], Position(*out, i, 0)[0]);
  }
  EXPECT_EQ(Position(*out, 126, 126)[0], 10000.0f);
  EXPECT_EQ(Position(*out, 126, 126)[1], 12000.0f);
}

TEST_F(MeshTest, SizesFromOutsideAreChecked) {
  DrawVert verts[9] = {};
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  // NewMesh takes an even width, but the functions that treat a mesh as a control grid need odd
  // sizes of at least 3, since neighbouring curve pieces share their end points.
  MeshPtr even = NewMesh(4, 3);
  // The size has to be judged before the vertex count. 3 x -3 with a count of -9 would pass a
  // check of the product alone, and 65537 * 65537 does not fit a 32-bit int.
  const Case cases[] = {
      {[&] { MeshForControlGrid(3, 3, verts, 8); }, "MeshForControlGrid: 3 x 3 grid with 8 vertices"},
      {[&] { MeshForControlGrid(1, 9, verts, 9); }, "MeshForControlGrid: bad control grid size 1 x 9"},
      {[&] { MeshForControlGrid(129, 3, verts, 9); }, "MeshForControlGrid: bad control grid size 129 x 3"},
      {[&] { MeshForControlGrid(3, -3, verts, -9); }, "MeshForControlGrid: bad control grid size 3 x -3"},
      {[&] { MeshForControlGrid(65537, 65537, verts, 9); }, "MeshForControlGrid: bad control grid size 65537 x 65537"},
      {[&] { NewMesh(0, 3); }, "NewMesh: bad mesh size 0 x 3"},
      {[&] { NewMesh(3, 129); }, "NewMesh: bad mesh size 3 x 129"},
      {[&] { SubdivideMesh(*even, 8, 32, nullptr); }, "SubdivideMesh: bad control grid size 4 x 3"},
      {[&] { PutMeshOnCurve(*even); }, "PutMeshOnCurve: bad control grid size 4 x 3"},
      {[&] { SubdivideMeshQuads(*even, 16, 129, nullptr, nullptr, nullptr); },
       "SubdivideMeshQuads: maxsize > MAX_EXPANDED_AXIS"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.call), c.message);
  MeshPtr ok = MeshForControlGrid(3, 3, verts, 9);
  EXPECT_EQ(ok->width * ok->height, 9);
}

TEST_F(MeshTest, StraightColumnsAndRowsAreRemovedWithTheirOrigins) {
  // Columns at x 0, 8, 16, 24, 32 with z 0, 0, 0, 2, 4: column 1 is on the line
  // through its neighbours, then column 3 (after 2, which bends); every row is.
  const float z[5] = {0, 0, 0, 2, 4};
  MeshPtr m = Grid(5, 3, [&](int i, int j) { return Vec3(8.0f * i, 8.0f * j, z[i]); });
  MeshOrigins o;
  // The origins start at 10 and 20 so that they differ from the mesh's own indexes. The result
  // then shows that entries are carried along with their columns and rows, not numbered afresh.
  for (int i = 0; i < 5; i++) o.columns[i] = 10 + i;
  for (int j = 0; j < 3; j++) o.rows[j] = 20 + j;
  MeshPtr out = RemoveLinearMeshColumnsRows(*m, &o);
  ASSERT_EQ(out->width, 3);
  ASSERT_EQ(out->height, 2);
  EXPECT_EQ(Columns(o, 3), (std::vector<int>{10, 12, 14}));
  EXPECT_EQ(Rows(o, 2), (std::vector<int>{20, 22}));
  // Vertex (1, 1) of the result is the old (2, 2), since the middle row and column 1 are gone.
  EXPECT_EQ(Position(*out, 1, 1)[0], 16.0f);
  EXPECT_EQ(Position(*out, 1, 1)[1], 16.0f);
  EXPECT_EQ(Position(*out, 2, 0)[2], 4.0f);

  // 0.125 from the line keeps the column; 0.0625 does not keep the row.
  MeshPtr kink = Grid(3, 3, [&](int i, int j) { return Vec3(8.0f * i, 8.0f * j, i == 1 && j == 2 ? 0.125f : 0.0f); });
  // Only the point (1, 2) is raised. Along its row it stands 0.125 off the line between its
  // neighbours; down its column the heights are 0, 0, 0.125, so the middle row is 0.0625 off. The
  // limit lies between the two. Null origins are accepted.
  out = RemoveLinearMeshColumnsRows(*kink, nullptr);
  EXPECT_EQ(out->width, 3);
  EXPECT_EQ(out->height, 2);
}

TEST_F(MeshTest, SubdivideMeshQuadsInsertsEvenlyAndKeepsBothEnds) {
  MeshPtr m = Grid(2, 2, [](int i, int j) { return Vec3(64.0f * i, 16.0f * j, 0.0f); });
  // Vertex 3 is the corner (1, 1), the only one with a colour, so the blend along the last row can
  // be read off directly.
  m->verts[3].color[0] = 200;
  int widths[MAX_EXPANDED_AXIS];
  int heights[MAX_EXPANDED_AXIS];
  MeshOrigins o;
  o.columns[0] = 3;
  o.columns[1] = 4;
  o.rows[0] = 0;
  o.rows[1] = 2;
  MeshPtr out = SubdivideMeshQuads(*m, 16.0f, 128, widths, heights, &o);
  ASSERT_EQ(out->width, 6);  // 64 / 16 = 4 new columns
  ASSERT_EQ(out->height, 3);
  // An entry holds the number of steps from its source column to the next, the inserted columns
  // plus one: 4 + 1 = 5. The last source column starts no span and gets 0.
  EXPECT_EQ(widths[0], 5);
  EXPECT_EQ(widths[1], 0);
  EXPECT_EQ(heights[0], 2);
  const float xs[6] = {0, 12.8f, 25.6f, 38.4f, 51.2f, 64};
  for (int i = 0; i < 6; i++) EXPECT_FLOAT_EQ(Position(*out, i, 0)[0], xs[i]) << i;
  EXPECT_EQ(Position(*out, 5, 0)[0], 64.0f);
  EXPECT_EQ(Position(*out, 0, 1)[1], 8.0f);
  EXPECT_EQ(Position(*out, 5, 2)[1], 16.0f);
  EXPECT_EQ(out->verts[2 * 6 + 5].color[0], 200);
  EXPECT_EQ(out->verts[2 * 6 + 3].color[0], 120);  // 200 * 3/5
  // Inserted columns and rows take the origin of the source before them, and only the far end
  // brings in the next value.
  EXPECT_EQ(Columns(o, 6), (std::vector<int>{3, 3, 3, 3, 3, 4}));
  EXPECT_EQ(Rows(o, 3), (std::vector<int>{0, 0, 2}));

  struct Case {
    const char* name;
    int width;
    float minLength;
    int maxSize;
    int outWidth;
    // The expected widths[0], one more than the columns put into the first span. For a width of 2
    // and a size of 10 that is (10 - 2) / 1 + 1 = 9.
    int firstTable;
  };
  // Columns 64 apart.
  const Case cases[] = {
      {"limited by the size", 3, 1.0f, 5, 5, 2},          // (5 - 3) / 2 = 1 per span
      {"a size below the width adds none", 4, 1.0f, 1, 4, 1},
      {"a zero minimum length takes the most", 2, 0.0f, 10, 10, 9},
      {"a negative one too", 2, -4.0f, 10, 10, 9},
      {"a span shorter than the length adds none", 3, 100.0f, 128, 3, 1},
  };
  for (const Case& c : cases) {
    MeshPtr row = Grid(c.width, 2, [](int i, int j) { return Vec3(64.0f * i, 0.5f * j, 0.0f); });
    MeshPtr q = SubdivideMeshQuads(*row, c.minLength, c.maxSize, widths, heights, nullptr);
    EXPECT_EQ(q->width, c.outWidth) << c.name;
    EXPECT_EQ(widths[0], c.firstTable) << c.name;
    EXPECT_EQ(Position(*q, q->width - 1, 0)[0], 64.0f * (c.width - 1)) << c.name;
    for (int i = 1; i < q->width; i++) EXPECT_LT(Position(*q, i - 1, 0)[0], Position(*q, i, 0)[0]) << c.name;
  }
}

TEST_F(MeshTest, TransposeAndInvert) {
  MeshPtr m = Grid(3, 2, [](int i, int j) { return Vec3(static_cast<float>(i), static_cast<float>(j), 0.0f); });
  // TransposeMesh takes over the mesh, so m must not be used after this.
  MeshPtr t = TransposeMesh(std::move(m));
  ASSERT_EQ(t->width, 2);
  ASSERT_EQ(t->height, 3);
  for (int j = 0; j < 3; j++) {
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(Position(*t, i, j)[0], static_cast<float>(j));
      EXPECT_EQ(Position(*t, i, j)[1], static_cast<float>(i));
    }
  }
  // An odd width has a middle column that stays in place and an even one has none, so both ways of
  // ending the swap are covered.
  for (int width : {3, 4}) {
    MeshPtr r = Grid(width, 2, [](int i, int j) { return Vec3(static_cast<float>(i), static_cast<float>(j), 0.0f); });
    InvertMesh(*r);
    for (int j = 0; j < 2; j++)
      for (int i = 0; i < width; i++) EXPECT_EQ(Position(*r, i, j)[0], static_cast<float>(width - 1 - i));
  }
}

TEST_F(MeshTest, LerpsAndProjection) {
  DrawVert a = {};
  DrawVert b = {};
  a.position[0] = 1;
  b.position[0] = 4;
  a.color[0] = 255;
  b.color[0] = 0;
  a.color[1] = 3;
  b.color[1] = 4;
  a.normal[2] = 1;
  b.normal[2] = -1;
  // Colours are whole numbers and round down: 255 and 0 give 127, 3 and 4 give 3. The opposite
  // normals add up to zero, which has no direction to scale to length 1.
  DrawVert mid = LerpDrawVert(a, b);
  EXPECT_EQ(mid.position[0], 2.5f);
  EXPECT_EQ(mid.color[0], 127);
  EXPECT_EQ(mid.color[1], 3);
  EXPECT_EQ(mid.normal[2], 1.0f);  // opposite normals keep the first
  // Now the normals are at right angles, so the blend (0.25, 0, 0.75) has a length and must be
  // scaled back to 1.
  b.normal[2] = 0;
  b.normal[0] = 1;
  DrawVert quarter = LerpDrawVertAmount(a, b, 0.25f);
  EXPECT_EQ(quarter.position[0], 1.75f);
  EXPECT_EQ(quarter.color[0], 191);  // 255 - 63.75, truncated
  EXPECT_FLOAT_EQ(quarter.normal[0], 0.25f / std::sqrt(0.25f * 0.25f + 0.75f * 0.75f));

  Vec3 foot = ProjectPointOntoVector(Vec3(3, 5, 0), Vec3(1, 1, 0), Vec3(9, 1, 0));
  ExpectVec(foot, Vec3(3, 1, 0), 0.0f, "foot");
  // Both ends of the line are the same point, so there is no direction to project on and that
  // point itself is the answer.
  foot = ProjectPointOntoVector(Vec3(3, 5, 0), Vec3(1, 1, 0), Vec3(1, 1, 0));
  ExpectVec(foot, Vec3(1, 1, 0), 0.0f, "a point line");
}

// Everything the compiler and the lighting runs do to one patch, as bytes.
std::vector<uint8_t> MeshPatch(const Mesh& control) {
  std::vector<uint8_t> bytes;
  // Appends raw memory, so results are later compared by their bits and not by float equality,
  // under which 0 and -0 would be the same.
  auto add = [&](const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
  };
  auto addMesh = [&](const Mesh& m) {
    add(&m.width, 4);
    add(&m.height, 4);
    add(m.verts, sizeof(DrawVert) * m.width * m.height);
  };
  // Normals and curve positions are written in place, and the control mesh is used again below and
  // in the second run, so this works on a copy.
  MeshPtr copy = CopyMesh(control);
  MakeMeshNormals(*copy);
  PutMeshOnCurve(*copy);
  MakeMeshNormals(*copy);
  addMesh(*copy);
  addMesh(*SubdivideMesh(control, 8.0f, 32.0f, nullptr));
  MeshOrigins o;
  // The steps from here on depend on their order. PutMeshOnCurve needs odd sizes, which
  // SubdivideMesh delivers, but removing straight columns and rows can leave an even size, so it
  // has to come after. The same origins pass through all three calls that take them, each bringing
  // them up to date for its result.
  MeshPtr curve = SubdivideMesh(control, 8.0f, 999.0f, &o);
  PutMeshOnCurve(*curve);
  MeshPtr reduced = RemoveLinearMeshColumnsRows(*curve, &o);
  int widths[MAX_EXPANDED_AXIS];
  int heights[MAX_EXPANDED_AXIS];
  MeshPtr quads = SubdivideMeshQuads(*reduced, 4.0f, 128, widths, heights, &o);
  addMesh(*quads);
  // The arrays go in whole, including entries past the mesh's size, so those must also come out
  // the same in each run.
  add(&o, sizeof o);
  add(widths, sizeof widths);
  add(heights, sizeof heights);
  return bytes;
}

TEST_F(MeshTest, ThreadsMeshTheSameBitsAsOne) {
  // A fixed seed gives the same patches on each run of the test. Sizes are odd, from 3 to 3 + 2 *
  // 14 = 31, as control grids require; a wave of 0 gives a flat patch.
  std::mt19937 random(7);
  std::vector<MeshPtr> patches;
  for (int n = 0; n < 300; n++) {
    int width = 3 + 2 * static_cast<int>(random() % 15);
    int height = 3 + 2 * static_cast<int>(random() % 15);
    float scale = static_cast<float>(8 + random() % 56);
    float wave = static_cast<float>(random() % 64);
    patches.push_back(Grid(width, height, [&](int i, int j) {
      return Vec3(scale * i, scale * j + wave * std::sin(0.7f * i), wave * std::cos(0.9f * j + 0.3f * i));
    }));
  }
  auto run = [&](int threads) {
    settings.threads = threads;
    // Sized before the work starts, so that each item writes only its own slot. The threads need
    // no lock, and the order in which they finish does not affect the result.
    std::vector<std::vector<uint8_t>> results(patches.size());
    RunWorkItems(static_cast<int>(patches.size()), false, [&](int i) { results[i] = MeshPatch(*patches[i]); });
    return results;
  };
  // The run on one thread is the reference. Any state shared between mesh calls could make a patch
  // differ in the run on eight.
  std::vector<std::vector<uint8_t>> one = run(1);
  std::vector<std::vector<uint8_t>> eight = run(8);
  for (size_t i = 0; i < patches.size(); i++) EXPECT_TRUE(one[i] == eight[i]) << "patch " << i;
}

}  // namespace
