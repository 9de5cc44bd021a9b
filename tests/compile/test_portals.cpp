// Portals of the structural tree, the entity flood, the outside fill, the leak
// line and the portal view file, on small rooms built in memory.
#include <gtest/gtest.h>

#include <libxml/tree.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/windings.h"
#include "compile/brushes.h"
#include "compile/map.h"
#include "compile/portals.h"
#include "compile/tree.h"
#include "formats/entities.h"
#include "base/output.h"
#include "base/settings.h"
#include "test_support.h"

namespace {

constexpr int kContentsSolid = 1;

// Makes a solid, opaque box whose sides run -X, +X, -Y, +Y, -Z, +Z: side 2 * axis faces down the
// axis and side 2 * axis + 1 faces up it. The planes must be set before CreateBrushWindings makes
// the windings from them. The brush is not linked anywhere yet; AddBrush does that.
Brush* BoxBrush(const Vec3& mins, const Vec3& maxs) {
  Brush* brush = AllocBrush(6);
  brush->numsides = 6;
  for (int axis = 0; axis < 3; axis++) {
    Vec3 normal;
    normal[axis] = -1.0f;
    // The distance is measured along the normal, which points down the axis here, so the sign
    // flips: a mins of -16 gives distance 16.
    brush->sides[2 * axis].planenum = LookupPlane(normal, -mins[axis]);
    normal[axis] = 1.0f;
    brush->sides[2 * axis + 1].planenum = LookupPlane(normal, maxs[axis]);
  }
  brush->contentFlags = kContentsSolid;
  brush->opaque = 1;
  brush->portalAreas[0] = brush->portalAreas[1] = -1;
  brush->sourceBrush = brush;
  EXPECT_TRUE(CreateBrushWindings(brush));
  return brush;
}

// Each test starts from cleared global state and a fresh worldspawn. Rooms go in first, then
// BuildTree runs, and the floods work on the result it leaves in the tree member.
class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettings();
    ResetMap();
    ResetTree();
    ResetPortals();
    ResetEntities();
    world = NewEntity();
    SetEntityKey(world, "classname", "worldspawn");
  }
  // Runs with a null tree in tests that build none. The pointer is not cleared after the free, so
  // a test that calls this by hand must clear it before gtest calls it again.
  void TearDown() override {
    FreeTree(tree);
    ResetEntities();
    ResetSettings();
  }

  // Links at the head, so the world's list holds the brushes in reverse order of adding.
  void AddBrush(const Vec3& mins, const Vec3& maxs) {
    Brush* brush = BoxBrush(mins, maxs);
    brush->next = world->brushes;
    world->brushes = brush;
  }

  // A room of inner size 256 from lo, with walls 16 thick; with a gap, the
  // +X wall has a 32-unit hole in its middle.
  void AddRoom(const Vec3& lo, bool gap) {
    // Floor and ceiling reach out over the walls, and the X walls over the ends of the Y walls, so
    // the boxes meet at the corners without overlap or crack.
    const float t = 16, s = 256;
    Vec3 hi(lo[0] + s, lo[1] + s, lo[2] + s);
    AddBrush(Vec3(lo[0] - t, lo[1] - t, lo[2] - t), Vec3(hi[0] + t, hi[1] + t, lo[2]));  // floor
    AddBrush(Vec3(lo[0] - t, lo[1] - t, hi[2]), Vec3(hi[0] + t, hi[1] + t, hi[2] + t));  // ceiling
    AddBrush(Vec3(lo[0] - t, lo[1] - t, lo[2]), Vec3(lo[0], hi[1] + t, hi[2]));          // -X
    AddBrush(Vec3(lo[0], lo[1] - t, lo[2]), Vec3(hi[0], lo[1], hi[2]));                  // -Y
    AddBrush(Vec3(lo[0], hi[1], lo[2]), Vec3(hi[0], hi[1] + t, hi[2]));                  // +Y
    if (gap) {
      // With lo[1] = 0 the middle is 128, so one piece ends at 112 and the other starts at 144.
      // Both run from floor to ceiling, which makes the hole a slot of full height.
      float mid = lo[1] + s / 2;
      AddBrush(Vec3(hi[0], lo[1] - t, lo[2]), Vec3(hi[0] + t, mid - 16, hi[2]));
      AddBrush(Vec3(hi[0], mid + 16, lo[2]), Vec3(hi[0] + t, hi[1] + t, hi[2]));
    } else {
      AddBrush(Vec3(hi[0], lo[1] - t, lo[2]), Vec3(hi[0] + t, hi[1] + t, hi[2]));
    }
  }

  Entity* AddEntity(const char* origin) {
    Entity* entity = NewEntity();
    SetEntityKey(entity, "classname", "info_player_start");
    if (origin) SetEntityKey(entity, "origin", origin);
    return entity;
  }

  // Needs the complete brush list, since the face list is taken from it. Portals are made once the
  // tree is split, and the brushes are filtered into the leaves after that. The floods come later
  // still, as they stop at opaque leaves.
  void BuildTree() {
    tree = FaceBSP(MakeStructuralFaceList(world->brushes));
    MakeTreePortals(tree);
    FilterStructuralBrushesIntoTree(world, tree);
  }

  // Walks down from the head node, so tree->outsideNode is not in the result; a test that wants it
  // adds it.
  std::vector<TreeNode*> Leaves() {
    std::vector<TreeNode*> leaves;
    ForEachLeaf(tree->headNode, [&](TreeNode* leaf) { leaves.push_back(leaf); });
    return leaves;
  }

  Entity* world = nullptr;
  Tree* tree = nullptr;
};

TEST_F(PortalTest, BoxRoomPortalsLinkLeavesAndCloseTheRoom) {
  AddRoom(Vec3(0, 0, 0), false);
  AddEntity("128 128 32");
  BuildTree();

  // Every portal joins two leaves and sits in the lists of exactly those two.
  std::map<const Portal*, int> seen;
  std::vector<TreeNode*> leaves = Leaves();
  // Portals on the outer box have the outside node as one of their ends. Without it they would be
  // counted once, and the check for 2 below would fail.
  leaves.push_back(&tree->outsideNode);
  for (TreeNode* leaf : leaves) {
    for (const Portal* p = leaf->portals; p; p = NextPortalOfNode(p, leaf)) {
      ASSERT_TRUE(p->nodes[0] == leaf || p->nodes[1] == leaf);
      // A planenum of -1 marks a leaf, so no portal may still end at a node that was split.
      EXPECT_EQ(p->nodes[0]->planenum, -1);
      EXPECT_EQ(p->nodes[1]->planenum, -1);
      ASSERT_TRUE(p->winding);
      seen[p]++;
    }
  }
  ASSERT_FALSE(seen.empty());
  for (const auto& entry : seen) EXPECT_EQ(entry.second, 2);
  EXPECT_NE(tree->outsideNode.portals, nullptr);

  ASSERT_TRUE(FloodEntities(tree));
  // Still 0 after the flood means that it never got outside: the room does not leak.
  EXPECT_EQ(tree->outsideNode.occupied, 0);
  // The open leaves the flood reached are closed by portals to the walls
  // whose areas add up to the room's inner surface.
  float closing = 0;
  int inside = 0;
  for (TreeNode* leaf : Leaves()) {
    if (!leaf->occupied) continue;
    inside++;
    EXPECT_FALSE(leaf->opaque);
    for (const Portal* p = leaf->portals; p; p = NextPortalOfNode(p, leaf)) {
      const TreeNode* other = p->nodes[0] == leaf ? p->nodes[1] : p->nodes[0];
      EXPECT_NE(other, &tree->outsideNode);
      // A portal between two open leaves hangs in mid-air and is not counted, so the sum does not
      // depend on how the tree splits the room. Each inner wall gives 256 * 256 = 65536, the six
      // together 393216.
      if (other->opaque) closing += AreaOfWinding(p->winding);
    }
  }
  EXPECT_GE(inside, 1);
  EXPECT_FLOAT_EQ(closing, 6 * 256.0f * 256.0f);

  ConsoleCapture console;
  FillOutside(tree->headNode);
  int open = 0;
  for (TreeNode* leaf : Leaves()) open += !leaf->opaque;
  // Filling closes the leaves the flood did not reach, so as many must stay open as were found
  // occupied above.
  EXPECT_EQ(open, inside);
  EXPECT_EQ(portalState.insideLeafs, inside);
  EXPECT_EQ(console.Text(), FormatString("%5i leafs filled\n", portalState.filledLeafs));
  EXPECT_GT(portalState.filledLeafs, 0);
  // Each leaf counts in exactly one group: filled, solid or inside.
  EXPECT_EQ(portalState.filledLeafs + portalState.solidLeafs + inside, static_cast<int>(Leaves().size()));
}

TEST_F(PortalTest, OnlyEntitiesInOpenLeavesAwayFromTheOriginFlood) {
  struct Case {
    const char* origin;  // null: no origin key
    bool inside;
  };
  // The room runs from -128 to 128, so the origin lies in open space. For "0 0 -130" the raise
  // gives -129, still under the floor's top at -128.
  const Case cases[] = {
      {"0 0 0", false},      // the origin takes no part, though it is open
      {nullptr, false},      // a missing key reads as the origin
      {"-136 0 0", false},   // in the -X wall
      {"0 0 -130", false},   // below the floor's top after the raise of 1
      {"10 -20 30", true},
  };
  for (const Case& c : cases) {
    // The loop sets up the fixture again for each case, so no map, entity or flood state carries
    // over. Settings are reset with it, which is why verbose is set on each pass.
    SetUp();
    AddRoom(Vec3(-128, -128, -128), false);
    AddEntity(c.origin);
    BuildTree();
    settings.verbose = true;
    ConsoleCapture console;
    EXPECT_EQ(FloodEntities(tree), c.inside) << (c.origin ? c.origin : "none");
    EXPECT_EQ(console.Text().find("no entities in open -- no filling\n") != std::string::npos, !c.inside);
    // Searching backwards from position 0 can match at the very start only, so this is a
    // starts-with check.
    EXPECT_EQ(console.Text().rfind("--- FloodEntities ---\n", 0), 0u);
    if (!c.inside) {
      for (TreeNode* leaf : Leaves()) EXPECT_EQ(leaf->occupied, 0);
      // The flood never gave the outside node a distance, so there is no path to trace.
      EXPECT_EQ(LeakFile(tree), nullptr);
    }
    TearDown();
    // gtest calls TearDown once more after the body; with the old pointer it would free the last
    // tree twice.
    tree = nullptr;
  }
}

// Takes three numbers at a time until a read fails; an incomplete triple at the end is dropped.
std::vector<Vec3> ReadPoints(const std::string& text) {
  std::vector<Vec3> points;
  std::istringstream in(text);
  Vec3 p;
  while (in >> p[0] >> p[1] >> p[2]) points.push_back(p);
  return points;
}

TEST_F(PortalTest, LeakLineRunsFromTheOutsideToTheEntity) {
  TempDir dir;
  // A base path without extension: the leak line is written to room.lin in the temporary
  // directory.
  settings.sourcePath = dir.File("room");
  AddRoom(Vec3(0, 0, 0), true);
  AddEntity("128 128 32");
  BuildTree();
  settings.verbose = true;
  ConsoleCapture console;
  EXPECT_FALSE(FloodEntities(tree));
  EXPECT_NE(console.Text().find("entity reached from outside -- no filling\n"), std::string::npos);
  // The entity's own leaf has distance 1 and each portal crossed adds 1, so the outside node, once
  // reached, is at 2 or more.
  ASSERT_GT(tree->outsideNode.occupied, 1);

  _xmlNode* polyline = LeakFile(tree);
  ASSERT_NE(polyline, nullptr);
  std::string text = ReadFile(dir.File("room.lin"));
  std::vector<Vec3> points = ReadPoints(text);
  ASSERT_GE(points.size(), 2u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(points.size()));
  EXPECT_EQ(xmlChildElementCount(polyline), points.size());
  // The line must end at the entity's own origin, printed with six decimals.
  const std::string last = "128.000000 128.000000 32.000000\n";
  ASSERT_GE(text.size(), last.size());
  EXPECT_EQ(text.substr(text.size() - last.size()), last);
  // The first point is on the box around the map: the outside node's portals lie there.
  const Vec3& first = points.front();
  bool onBox = false;
  for (int axis = 0; axis < 3; axis++) {
    // The outer box is the tree's bounds grown by 8 units: a tree->mins of -16 puts its face at
    // -24.
    onBox |= first[axis] == tree->mins[axis] - 8 || first[axis] == tree->maxs[axis] + 8;
  }
  EXPECT_TRUE(onBox) << first[0] << " " << first[1] << " " << first[2];
  // Each portal crossed leads to a strictly smaller distance, down to 1.
  EXPECT_LE(static_cast<int>(points.size()), tree->outsideNode.occupied);
  EXPECT_NE(console.Text().find(FormatString("%5i point linefile\n", static_cast<int>(points.size()))),
            std::string::npos);
  // LeakFile hands the node over unattached, so the test has to free it.
  xmlFreeNode(polyline);
}

TEST_F(PortalTest, LeakWalkWithoutASmallerNeighbourStops) {
  TempDir dir;
  settings.sourcePath = dir.File("room");
  // Two leaves joined by one portal, built by hand and kept in the fixture's tree so that TearDown
  // frees them.
  tree = AllocTree();
  tree->headNode = AllocNode();
  tree->headNode->planenum = -1;
  tree->outsideNode.planenum = -1;
  Portal* p = AllocPortal();
  // The portal holds a raw pointer, so the smart pointer has to give up its winding here.
  p->winding = BaseWindingForPlane(Vec3(1, 0, 0), 0).release();
  AddPortalToNode(p, tree->headNode, &tree->outsideNode);
  tree->outsideNode.occupied = 3;
  // The walk starts outside at 3 and needs a neighbour below 3. Its sole neighbour has 5, so it
  // must throw instead of walking on.
  tree->headNode->occupied = 5;
  try {
    LeakFile(tree);
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "LeakFile: no leaf with a smaller flood distance next to a leaf at distance 3");
  }
}

// The flood in its recursive form, to check the explicit stack against.
void ReferenceFlood(TreeNode* node, int dist) {
  // The first visit fixes a node's distance, which is the length of the path taken and not of the
  // shortest one. Both floods must therefore follow the portals in the same order to agree.
  if (node->occupied || node->opaque) return;
  node->occupied = dist;
  for (Portal* p = node->portals; p; p = NextPortalOfNode(p, node)) {
    ReferenceFlood(p->nodes[0] == node ? p->nodes[1] : p->nodes[0], dist + 1);
  }
}

TEST_F(PortalTest, FloodVisitsInDepthFirstOrderWithoutRecursion) {
  // A random graph of leaves: the distances depend on the visiting order.
  const int count = 200;
  std::vector<TreeNode> nodes(count);
  std::vector<Portal*> portals;
  unsigned seed = 12345;
  // The fixed seed gives the same numbers on each run. The lowest 8 bits are shifted out because
  // the low bits of such a generator repeat after few steps.
  auto next = [&]() { return (seed = seed * 1103515245u + 12345u) >> 8; };
  for (int i = 0; i < 3 * count; i++) {
    int a = next() % count, b = next() % count;
    if (a == b) continue;
    Portal* p = AllocPortal();
    AddPortalToNode(p, &nodes[a], &nodes[b]);
    portals.push_back(p);
  }
  // Leaves 0, 17, 34 up to 187 block the flood; leaf 1, where it starts, is not among them.
  for (int i = 0; i < count; i += 17) nodes[i].opaque = 1;
  FloodPortals(&nodes[1], 1);
  std::vector<int> flooded;
  // Saves each distance and clears it, because ReferenceFlood turns back at occupied nodes and
  // would do nothing on a flooded graph.
  for (TreeNode& n : nodes) flooded.push_back(n.occupied), n.occupied = 0;
  ReferenceFlood(&nodes[1], 1);
  for (int i = 0; i < count; i++) EXPECT_EQ(flooded[i], nodes[i].occupied) << i;
  for (Portal* p : portals) FreePortal(p);

  // A chain far deeper than any call stack would take.
  const int length = 200000;
  std::vector<TreeNode> chain(length);
  portals.clear();
  for (int i = 0; i + 1 < length; i++) {
    Portal* p = AllocPortal();
    AddPortalToNode(p, &chain[i], &chain[i + 1]);
    portals.push_back(p);
  }
  // The random graph was flooded in this same test, so the count has to start over.
  portalState.floodedLeafs = 0;
  FloodPortals(&chain[0], 1);
  EXPECT_EQ(portalState.floodedLeafs, length);
  // The first leaf has distance 1, so leaf i has i + 1 and the last one has 200000.
  EXPECT_EQ(chain[length - 1].occupied, length);
  for (Portal* p : portals) FreePortal(p);
}

TEST_F(PortalTest, LinkingErrors) {
  // Fails when nothing is thrown and when the text differs by a letter, so the spelling "allready"
  // is part of what is checked.
  auto expectError = [](const std::function<void()>& action, const char* message) {
    try {
      action();
      ADD_FAILURE() << "no error: " << message;
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  };
  TreeNode a{}, b{}, c{};
  a.planenum = b.planenum = -1;
  c.planenum = 0;
  Portal* p = AllocPortal();
  Portal* q = AllocPortal();
  AddPortalToNode(p, &a, &b);
  expectError([&] { AddPortalToNode(p, &a, &b); }, "AddPortalToNode: allready included");
  // The list of c is empty, while that of a holds p but not q; both ways of missing the portal
  // give the same message.
  expectError([&] { RemovePortalFromNode(q, &c); }, "RemovePortalFromNode: portal not in leaf");
  expectError([&] { RemovePortalFromNode(q, &a); }, "RemovePortalFromNode: portal not in leaf");
  c.portals = p;  // p does not touch c
  expectError([&] { RemovePortalFromNode(q, &c); }, "RemovePortalFromNode: portal not bounding leaf");
  c.portals = nullptr;
  q->onNode = &c;
  // Now q joins a leaf to c, whose planenum of 0 marks it as a split node, and the flood test must
  // refuse it.
  AddPortalToNode(q, &a, &c);
  expectError([&] { Portal_EntityFlood(q); }, "Portal_EntityFlood: not a leaf");
  RemovePortalFromNode(q, &a);
  RemovePortalFromNode(q, &c);
  RemovePortalFromNode(p, &a);
  RemovePortalFromNode(p, &b);
  EXPECT_EQ(a.portals, nullptr);
  EXPECT_EQ(b.portals, nullptr);
  FreePortal(p);
  FreePortal(q);

  // A tree built from no faces has no volume to put portals around.
  tree = FaceBSP(nullptr);
  expectError([&] { MakeTreePortals(tree); }, "Backwards tree volume");
}

TEST_F(PortalTest, GlViewFileHoldsTheHullBetweenSolidAndOpen) {
  TempDir dir;
  AddRoom(Vec3(0, 0, 0), false);
  AddEntity("128 128 32");
  BuildTree();
  ASSERT_TRUE(FloodEntities(tree));
  FillOutside(tree->headNode);
  ConsoleCapture console;
  OutputPortals(tree, dir.File("room"));
  std::string text = ReadFile(dir.File("room.gl"));
  EXPECT_EQ(console.Text(), FormatString("Writing %s\n%5i c_glfaces\n", dir.File("room.gl").c_str(),
                                         portalState.glFaces));
  EXPECT_GT(portalState.glFaces, 0);
  // The first winding is drawn at grey level 156 / 255.
  EXPECT_NE(text.find(" 0.612  0.612  0.612\n"), std::string::npos);
  int windings = 0;
  std::istringstream in(text);
  int points;
  while (in >> points) {
    windings++;
    // A winding is its point count followed by six numbers for each point, so 4 points mean 24
    // numbers to skip. A wrong count would put the reader out of step and spoil the total.
    for (int i = 0; i < 6 * points; i++) {
      float value;
      in >> value;
    }
  }
  EXPECT_EQ(windings, portalState.glFaces);

  EXPECT_EQ(GlViewPath("/work/maps/room"), "/work/maps/room.gl");
  // An output base replaces the directory of the map and keeps its file name.
  settings.outputBase = "/tmp";
  EXPECT_EQ(GlViewPath("/work/maps/room"), "/tmp/room.gl");
}

TEST_F(PortalTest, AreasStopAtAreaportalsWhichRecordBothSides) {
  // head -> (n1: A, P), (n2: B, D); P is an areaportal leaf touching A, B and D.
  TreeNode head{}, n1{}, n2{}, a{}, p{}, b{}, d{};
  head.children[0] = &n1;
  head.children[1] = &n2;
  n1.children[0] = &a;
  n1.children[1] = &p;
  n2.children[0] = &b;
  n2.children[1] = &d;
  for (TreeNode* leaf : {&a, &p, &b, &d}) {
    leaf->planenum = -1;
    leaf->area = -1;
  }
  p.areaportal = 1;
  Brush* portalBrush = AllocBrush(0);
  portalBrush->sourceBrush = portalBrush;
  portalBrush->brushNum = 7;
  portalBrush->portalAreas[0] = portalBrush->portalAreas[1] = -1;
  p.brushes = portalBrush;
  std::vector<Portal*> portals;
  for (TreeNode* other : {&a, &b, &d}) {
    Portal* portal = AllocPortal();
    portal->onNode = &head;
    AddPortalToNode(portal, other, &p);
    portals.push_back(portal);
  }
  // A local tree, because its nodes live on the stack and TearDown would try to free them through
  // the fixture's member.
  Tree areaTree{};
  areaTree.headNode = &head;
  settings.verbose = true;
  ConsoleCapture console;
  // The flood gives A area 0, enters P from there and stops, so B becomes area 1 and D area 2. P's
  // brush records 0 and 1 in its two slots; area 2 finds no slot left and brings the warning.
  FloodAreas(&areaTree);
  EXPECT_EQ(console.Text(),
            "--- FloodAreas ---\nWARNING: Areaportal brush 7 touches > 2 areas\n    3 areas\n");
  EXPECT_EQ(a.area, 0);
  EXPECT_EQ(p.area, 0);
  EXPECT_EQ(b.area, 1);
  EXPECT_EQ(d.area, 2);
  EXPECT_EQ(portalBrush->portalAreas[0], 0);
  EXPECT_EQ(portalBrush->portalAreas[1], 1);
  for (Portal* portal : portals) FreePortal(portal);
  FreeBrush(portalBrush);
}

}  // namespace
