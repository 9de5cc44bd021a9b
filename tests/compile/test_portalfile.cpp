// Cluster numbering and the portal file: a small tree built by hand for the
// exact text, and a compiled pair of rooms read back for the orientation rules.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/settings.h"
#include "common/windings.h"
#include "compile/brushes.h"
#include "compile/map.h"
#include "compile/portalfile.h"
#include "compile/portals.h"
#include "compile/tree.h"
#include "formats/entities.h"
#include "test_support.h"

namespace {

TEST(PortalCoordinateTest, IntegersWithinAThousandthElseSixDecimals) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.0f, "0 "},
      {16.0004f, "16 "},
      {15.9996f, "16 "},
      {-3.0005f, "-3 "},
      {-0.0002f, "0 "},
      {16.01f, "16.010000 "},
      {-2.25f, "-2.250000 "},
      {0.5f, "0.500000 "},
      {65536.5f, "65536.500000 "},
      {1e10f, "10000000000 "},  // beyond int, still whole
  };
  for (const Case& c : cases) {
    std::string out;
    AppendPortalCoordinate(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
  }
}

TEST(PortalCoordinateTest, DecimalPointWhateverTheLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  std::string saved = previous ? previous : "C";
  const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR"};
  bool found = false;
  for (const char* name : names) {
    if (std::setlocale(LC_NUMERIC, name)) {
      found = true;
      break;
    }
  }
  if (!found) GTEST_SKIP() << "no locale with a decimal comma is installed";
  std::string out;
  AppendPortalCoordinate(out, 2.5f);
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(out, "2.500000 ");
}

// A square on the plane x = c, clockwise seen from +x, so its own normal is +x.
Winding* SquareOnX(float c, float y0, float y1, float z0, float z1) {
  const Vec3 points[4] = {{c, y0, z0}, {c, y0, z1}, {c, y1, z1}, {c, y1, z0}};
  return WindingFromPoints(points, 4).release();
}

// head (x = 0) -> front: node (x = 64) -> front: opaque leaf S, back: leaf A
//              -> back: leaf B
// Portals: A|B on the head (passable), S|A on the inner node (closes A),
// and a box portal from B to the outside (closes B).
class HandTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettings();
    ResetMap();
    ResetPortalFile();
    ResetOutput();
    settings.sourcePath = dir.File("room");

    tree = AllocTree();
    head = AllocNode();
    inner = AllocNode();
    solid = AllocNode();
    a = AllocNode();
    b = AllocNode();
    tree->headNode = head;
    tree->outsideNode.planenum = -1;
    head->planenum = LookupPlane(Vec3(1, 0, 0), 0);
    inner->planenum = LookupPlane(Vec3(1, 0, 0), 64);
    Link(head, inner, b);
    Link(inner, solid, a);
    solid->planenum = a->planenum = b->planenum = -1;
    solid->opaque = 1;

    ab = NewPortal(head, SquareOnX(0, 0.0004f, 10.25f, -3.0005f, 7.5f), a, b);
    ab->hint = 1;
    const Vec3 edge[5] = {{64, 0, 0}, {64, 0, 16}, {64, 0, 32}, {64, 32, 32}, {64, 32, 0}};  // point 1 on an edge
    NewPortal(inner, WindingFromPoints(edge, 5).release(), solid, a);
    Portal* box = AllocPortal();
    box->plane.normal = Vec3(-1, 0, 0);
    box->plane.dist = 16;
    box->winding = SquareOnX(-16, 0, 8, 0, 8);
    AddPortalToNode(box, b, &tree->outsideNode);
  }
  void TearDown() override {
    FreeTree(tree);
    ResetMap();
    ResetSettings();
  }

  static void Link(TreeNode* node, TreeNode* front, TreeNode* back) {
    node->children[0] = front;
    node->children[1] = back;
    front->parent = back->parent = node;
  }
  static Portal* NewPortal(TreeNode* on, Winding* w, TreeNode* front, TreeNode* back) {
    Portal* p = AllocPortal();
    p->plane = PlaneAt(on->planenum);
    p->onNode = on;
    p->winding = w;
    AddPortalToNode(p, front, back);
    return p;
  }

  std::string Write() {
    NumberClusters(tree);
    WritePortalFile(tree);
    return ReadFile(dir.File("room.prt"));
  }
  std::string WriteError() {
    try {
      Write();
    } catch (const FatalError& e) {
      return e.what();
    }
    return "no error";
  }

  TempDir dir;
  Tree* tree = nullptr;
  TreeNode *head, *inner, *solid, *a, *b;
  Portal* ab = nullptr;
};

TEST_F(HandTreeTest, NumbersClustersInTreeOrderAndCountsLines) {
  NumberClusters(tree);
  EXPECT_EQ(head->cluster, -99);
  EXPECT_EQ(inner->cluster, -99);
  EXPECT_EQ(solid->cluster, -1);
  EXPECT_EQ(a->cluster, 0);
  EXPECT_EQ(b->cluster, 1);
  EXPECT_EQ(a->area, -1);
  EXPECT_EQ(solid->area, -1);
  EXPECT_EQ(portalFileState.visclusters, 2);
  EXPECT_EQ(portalFileState.visportals, 1);
  EXPECT_EQ(portalFileState.solidfaces, 2);
}

TEST_F(HandTreeTest, WritesHeaderPortalAndFaceLines) {
  EXPECT_EQ(Write(),
            "PRT1\n2\n1\n2\n"
            // The hint portal, its normal (+x) pointing to A's cluster.
            "4 0 1 1 (0 0 -3 ) (0 0 7.500000 ) (0 10.250000 7.500000 ) (0 10.250000 -3 ) \n"
            // A is the back of S|A: reversed, and without the point on the edge.
            "4 0 (64 32 0 ) (64 32 32 ) (64 0 32 ) (64 0 0 ) \n"
            // B is the front of its box portal: in winding order.
            "4 1 (-16 0 0 ) (-16 0 8 ) (-16 8 8 ) (-16 8 0 ) \n");
  EXPECT_FALSE(FileExists(dir.File("room.prt.tmp")));
}

TEST_F(HandTreeTest, FirstClusterIsTheOneThePolygonNormalPointsTo) {
  struct Case {
    const char* name;
    std::vector<Vec3> points;
    int hint;
    const char* line;
  };
  const Case cases[] = {
      {"reversed polygon", {{0, 8, 0}, {0, 8, 8}, {0, 0, 8}, {0, 0, 0}}, 0,
       "4 1 0 0 (0 8 0 ) (0 8 8 ) (0 0 8 ) (0 0 0 ) \n"},
      // Unless the edge point goes first, the first three points span no triangle.
      {"collinear start", {{0, 0, 0}, {0, 0, 4}, {0, 0, 8}, {0, 8, 8}, {0, 8, 0}}, 0,
       "4 0 1 0 (0 0 0 ) (0 0 8 ) (0 8 8 ) (0 8 0 ) \n"},
      {"collinear start reversed", {{0, 8, 0}, {0, 8, 8}, {0, 0, 8}, {0, 0, 4}, {0, 0, 0}}, 1,
       "4 1 0 1 (0 8 0 ) (0 8 8 ) (0 0 8 ) (0 0 0 ) \n"},
  };
  for (const Case& c : cases) {
    FreeWinding(ab->winding);
    ab->winding = WindingFromPoints(c.points.data(), static_cast<int>(c.points.size())).release();
    ab->hint = c.hint;
    std::string text = Write();
    std::istringstream lines(text);
    std::string line;
    for (int i = 0; i < 5; i++) std::getline(lines, line);
    EXPECT_EQ(line + "\n", c.line) << c.name;
  }
}

TEST_F(HandTreeTest, BadPointsAndFailedFilesEndWithAnErrorAndKeepTheOldFile) {
  WriteFile(dir.File("room.prt"), "old");
  ab->winding->p[2][1] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(WriteError(), "WritePortalFile: a portal of cluster 0 has a non-finite coordinate");
  ab->winding->p[2][1] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(WriteError(), "WritePortalFile: a portal of cluster 0 has a non-finite coordinate");
  EXPECT_EQ(ReadFile(dir.File("room.prt")), "old");
  ab->winding->p[2][1] = 8;

  // A full disk: the close fails.
  ASSERT_EQ(symlink("/dev/full", dir.File("room.prt.tmp").c_str()), 0);
  EXPECT_EQ(WriteError(), "Error writing " + dir.File("room.prt.tmp"));
  EXPECT_EQ(ReadFile(dir.File("room.prt")), "old");
  EXPECT_FALSE(FileExists(dir.File("room.prt.tmp")));

  // Something that is not a file stands in the way.
  std::remove(dir.File("room.prt").c_str());
  ASSERT_EQ(mkdir(dir.File("room.prt").c_str(), 0755), 0);
  EXPECT_EQ(WriteError(), "Error renaming " + dir.File("room.prt.tmp") + " to " + dir.File("room.prt"));
  EXPECT_FALSE(FileExists(dir.File("room.prt.tmp")));

  settings.sourcePath = dir.File("missing/room");
  EXPECT_EQ(WriteError(), "Error opening " + dir.File("missing/room.prt.tmp"));
}

// Two rooms joined by a doorway, compiled up to the flood.
class TwoRoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettings();
    ResetMap();
    ResetTree();
    ResetPortals();
    ResetPortalFile();
    ResetEntities();
    ResetOutput();
    settings.sourcePath = dir.File("rooms");
    world = NewEntity();
    SetEntityKey(world, "classname", "worldspawn");
  }
  void TearDown() override {
    FreeTree(tree);
    ResetEntities();
    ResetMap();
    ResetSettings();
  }

  void AddBrush(const Vec3& mins, const Vec3& maxs) {
    Brush* brush = AllocBrush(6);
    brush->numsides = 6;
    for (int axis = 0; axis < 3; axis++) {
      Vec3 normal;
      normal[axis] = -1.0f;
      brush->sides[2 * axis].planenum = LookupPlane(normal, -mins[axis]);
      normal[axis] = 1.0f;
      brush->sides[2 * axis + 1].planenum = LookupPlane(normal, maxs[axis]);
    }
    brush->contentFlags = 1;  // solid
    brush->opaque = 1;
    brush->portalAreas[0] = brush->portalAreas[1] = -1;
    brush->sourceBrush = brush;
    ASSERT_TRUE(CreateBrushWindings(brush));
    brush->next = world->brushes;
    world->brushes = brush;
  }

  // A hollow box 0..512 x 0..256 x 0..256 inside, 16-unit walls, split at
  // x 240..272 by a wall with a 64 x 64 doorway on the floor.
  void Build() {
    const float t = 16;
    AddBrush(Vec3(-t, -t, -t), Vec3(512 + t, 256 + t, 0));
    AddBrush(Vec3(-t, -t, 256), Vec3(512 + t, 256 + t, 256 + t));
    AddBrush(Vec3(-t, -t, 0), Vec3(0, 256 + t, 256));
    AddBrush(Vec3(512, -t, 0), Vec3(512 + t, 256 + t, 256));
    AddBrush(Vec3(0, -t, 0), Vec3(512, 0, 256));
    AddBrush(Vec3(0, 256, 0), Vec3(512, 256 + t, 256));
    AddBrush(Vec3(240, 0, 0), Vec3(272, 96, 256));
    AddBrush(Vec3(240, 160, 0), Vec3(272, 256, 256));
    AddBrush(Vec3(240, 96, 64), Vec3(272, 160, 256));
    Entity* player = NewEntity();
    SetEntityKey(player, "classname", "info_player_start");
    SetEntityKey(player, "origin", "64 64 32");

    tree = FaceBSP(MakeStructuralFaceList(world->brushes));
    MakeTreePortals(tree);
    FilterStructuralBrushesIntoTree(world, tree);
    ASSERT_TRUE(FloodEntities(tree));
    FillOutside(tree->headNode);
    NumberClusters(tree);
    WritePortalFile(tree);
  }

  struct Polygon {
    std::vector<int> numbers;  // point count, then clusters (and the hint)
    std::vector<Vec3> points;
  };
  static Polygon ParseLine(const std::string& line, int numbers) {
    Polygon polygon;
    // "(" stands right before the first coordinate.
    std::string spaced;
    for (char c : line) spaced += c == '(' ? std::string("( ") : std::string(1, c);
    std::istringstream in(spaced);
    for (int i = 0; i < numbers; i++) {
      int n;
      in >> n;
      polygon.numbers.push_back(n);
    }
    std::string open, close;
    for (int i = 0; i < polygon.numbers[0]; i++) {
      Vec3 p;
      in >> open >> p[0] >> p[1] >> p[2] >> close;
      EXPECT_EQ(open, "(");
      EXPECT_EQ(close, ")");
      polygon.points.push_back(p);
    }
    std::string rest;
    EXPECT_FALSE(in >> rest) << line;
    return polygon;
  }
  // The cluster of the leaf a little way along the polygon's own normal from its centre.
  int ClusterAlongNormal(const Polygon& polygon, float offset) {
    Winding view;
    view.numpoints = view.maxpoints = static_cast<int>(polygon.points.size());
    view.p = const_cast<Vec3*>(polygon.points.data());
    Vec3 normal, centre;
    float dist;
    PlaneOfWinding(&view, normal, dist);
    CentreOfWinding(&view, centre);
    Vec3AddScaled(centre, offset, normal, centre);
    return NodeForPoint(tree->headNode, centre)->cluster;
  }

  TempDir dir;
  Entity* world = nullptr;
  Tree* tree = nullptr;
};

TEST_F(TwoRoomTest, PortalLinesListTheNormalsClusterFirstAndFacesPointIntoTheirLeaf) {
  Build();
  std::istringstream file(ReadFile(dir.File("rooms.prt")));
  std::string magic;
  int clusters = 0, portals = 0, faces = 0;
  file >> magic >> clusters >> portals >> faces;
  EXPECT_EQ(magic, "PRT1");
  EXPECT_EQ(clusters, portalFileState.visclusters);
  EXPECT_EQ(portals, portalFileState.visportals);
  EXPECT_EQ(faces, portalFileState.solidfaces);
  EXPECT_GT(clusters, 2);
  EXPECT_GT(portals, 1);
  std::string line;
  std::getline(file, line);  // rest of the fourth line

  for (int i = 0; i < portals; i++) {
    ASSERT_TRUE(std::getline(file, line));
    Polygon polygon = ParseLine(line, 4);
    EXPECT_EQ(polygon.numbers[3], 0) << line;  // no hint brushes
    EXPECT_EQ(ClusterAlongNormal(polygon, 0.5f), polygon.numbers[1]) << line;
    EXPECT_EQ(ClusterAlongNormal(polygon, -0.5f), polygon.numbers[2]) << line;
    EXPECT_NE(polygon.numbers[1], polygon.numbers[2]);
  }
  for (int i = 0; i < faces; i++) {
    ASSERT_TRUE(std::getline(file, line));
    Polygon polygon = ParseLine(line, 2);
    EXPECT_EQ(ClusterAlongNormal(polygon, 0.5f), polygon.numbers[1]) << line;
    EXPECT_EQ(ClusterAlongNormal(polygon, -0.5f), -1) << line;  // solid behind
  }
  EXPECT_FALSE(std::getline(file, line));
}

}  // namespace
