// The partition of the structural faces: grid splits, plane scoring, face
// partitioning and the shape of the resulting tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/windings.h"
#include "compile/compile.h"
#include "compile/map.h"
#include "compile/planes.h"
#include "compile/portals.h"
#include "compile/tree.h"
#include "base/output.h"
#include "base/settings.h"
#include "test_support.h"

namespace {

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetMap();
    ResetTree();
    ResetPortals();
    ResetSettings();
  }
  void TearDown() override {
    FreeFaceList(faces);
    ResetSettings();
  }

  // Pushes a face on the plane, cut to the box, onto the head of the list.
  int AddFace(const Vec3& normal, float dist, const Vec3& lo, const Vec3& hi, int hint = 0) {
    int planenum = LookupPlane(normal, dist);
    const Plane& plane = PlaneAt(planenum);
    WindingPtr w = BaseWindingForPlane(plane.normal, plane.dist);
    for (int axis = 0; axis < 3 && w; axis++) {
      if (lo[axis] == hi[axis]) continue;  // the face's own axis
      Vec3 inward;
      inward[axis] = 1.0f;
      ClipWindingInPlace(w, inward, lo[axis], 0.0f);
      if (!w) break;
      inward[axis] = -1.0f;
      ClipWindingInPlace(w, inward, -hi[axis], 0.0f);
    }
    EXPECT_TRUE(w) << "face outside its box";
    BspFace* face = new BspFace();
    face->planenum = planenum & ~1;
    face->hint = hint;
    face->winding = w.release();
    face->next = faces;
    faces = face;
    return planenum & ~1;
  }

  static TreeNode NodeWithBounds(const Vec3& mins, const Vec3& maxs) {
    TreeNode node{};
    node.mins = mins;
    node.maxs = maxs;
    return node;
  }

  BspFace* faces = nullptr;
};

const Vec3 kX(1, 0, 0), kY(0, 1, 0), kZ(0, 0, 1);

TEST_F(TreeTest, GridSplitsComeFirstOnXThenYAndNeverOnZ) {
  AddFace(kZ, 8, Vec3(0, 0, 0), Vec3(4000, 4000, 16));
  struct Case {
    int blockSize;
    Vec3 mins, maxs;
    int axis;  // -1: no grid split, the face's plane is chosen
    float dist;
  };
  const Case cases[] = {
      {1024, Vec3(0, 0, 0), Vec3(2560, 2000, 5000), 0, 1024},
      {1024, Vec3(1024, 0, 0), Vec3(2560, 2000, 5000), 0, 2048},
      {1024, Vec3(2048, 0, 0), Vec3(2560, 2000, 5000), 1, 1024},
      {1024, Vec3(2048, 1024, 0), Vec3(2560, 2000, 5000), -1, 0},
      {1024, Vec3(-100, 0, 0), Vec3(50, 10, 10), 0, 0},
      {1024, Vec3(0, 0, 0), Vec3(1024, 1024, 9000), -1, 0},  // exactly one block
      {512, Vec3(0, 0, 0), Vec3(600, 10, 10), 0, 512},
      {0, Vec3(0, 0, 0), Vec3(60000, 60000, 10), -1, 0},
  };
  for (const Case& c : cases) {
    treeState.blockSize = c.blockSize;
    TreeNode node = NodeWithBounds(c.mins, c.maxs);
    int hint = 7;
    int planenum = ChooseSplitPlane(&node, faces, &hint);
    EXPECT_EQ(hint, 0);
    ASSERT_GE(planenum, 0);
    const Plane& plane = PlaneAt(planenum);
    if (c.axis < 0) {
      EXPECT_EQ(planenum, faces->planenum) << c.mins[0] << " " << c.blockSize;
    } else {
      Vec3 normal;
      normal[c.axis] = 1.0f;
      EXPECT_EQ(plane.normal[0], normal[0]);
      EXPECT_EQ(plane.normal[1], normal[1]);
      EXPECT_EQ(plane.dist, c.dist) << c.mins[0] << " " << c.blockSize;
    }
  }
}

TEST_F(TreeTest, ScoringCountsFacingSplitsAndAxialPlanes) {
  const Vec3 slanted(0.6f, 0.0f, 0.8f);
  const Vec3 lo(0, 0, 0), hi(100, 100, 100);
  TreeNode node = NodeWithBounds(lo, hi);
  int hint;

  // An axial plane scores 5 more than a slanted one: it wins from behind.
  int axial = AddFace(kX, 50, Vec3(50, 0, 0), Vec3(50, 100, 100));
  AddFace(slanted, 40, lo, hi);
  EXPECT_EQ(ChooseSplitPlane(&node, faces, &hint), axial);
  FreeFaceList(faces);
  faces = nullptr;

  // Crossed faces cost the axial planes more than their bonus; the slanted
  // plane far from everything wins from the tail of the list.
  int slantedPlane = AddFace(slanted, 200, Vec3(150, 0, 0), Vec3(200, 100, 200));
  AddFace(kX, 10, Vec3(10, 0, 0), Vec3(10, 100, 100));
  AddFace(kX, 20, Vec3(20, 0, 0), Vec3(20, 100, 100));
  AddFace(kZ, 30, Vec3(0, 0, 30), Vec3(100, 100, 30));
  AddFace(kZ, 70, Vec3(0, 0, 70), Vec3(100, 100, 70));
  TreeNode wide = NodeWithBounds(Vec3(0, 0, 0), Vec3(200, 100, 200));
  EXPECT_EQ(ChooseSplitPlane(&wide, faces, &hint), slantedPlane);
  FreeFaceList(faces);
  faces = nullptr;

  // Faces on one plane, facing either way, are one candidate that counts both.
  int pair = AddFace(kY, 60, Vec3(0, 60, 0), Vec3(100, 60, 100));
  AddFace(Vec3(0, -1, 0), -60, Vec3(0, 60, 0), Vec3(100, 60, 100));
  AddFace(kY, 10, Vec3(0, 10, 0), Vec3(100, 10, 100));
  EXPECT_EQ(faces->next->planenum, pair);
  EXPECT_EQ(ChooseSplitPlane(&node, faces, &hint), pair);
}

TEST_F(TreeTest, TiesGoToTheFaceNearestTheHeadAndBringItsHint) {
  TreeNode node = NodeWithBounds(Vec3(0, 0, 0), Vec3(100, 100, 100));
  for (float x : {10.0f, 20.0f, 30.0f}) AddFace(kX, x, Vec3(x, 0, 0), Vec3(x, 100, 100), x == 30.0f ? 1 : 0);
  int hint = 0;
  int planenum = ChooseSplitPlane(&node, faces, &hint);
  EXPECT_EQ(planenum, faces->planenum);
  EXPECT_EQ(PlaneAt(planenum).dist, 30.0f);
  EXPECT_EQ(hint, 1);

  AddFace(kX, 40, Vec3(40, 0, 0), Vec3(40, 100, 100));
  planenum = ChooseSplitPlane(&node, faces, &hint);
  EXPECT_EQ(PlaneAt(planenum).dist, 40.0f);
  EXPECT_EQ(hint, 0);
}

TEST_F(TreeTest, EmptyFaceListGivesASingleLeaf) {
  TreeNode node = NodeWithBounds(Vec3(0, 0, 0), Vec3(100, 100, 100));
  int hint;
  EXPECT_EQ(ChooseSplitPlane(&node, nullptr, &hint), -1);
  Tree* tree = FaceBSP(nullptr);
  EXPECT_EQ(tree->headNode->planenum, -1);
  EXPECT_EQ(treeState.leafCount, 1);
  FreeTree(tree);
}

TEST_F(TreeTest, WorldOfTwoAndAHalfBlocksIsCutOnTheGridBeforeAnyFace) {
  settings.verbose = true;
  AddFace(kZ, 0, Vec3(0, 0, 0), Vec3(2560, 256, 0));
  int onGrid = AddFace(kX, 1024, Vec3(1024, 0, -64), Vec3(1024, 256, 0));
  ConsoleCapture console;
  Tree* tree = FaceBSP(faces);
  faces = nullptr;

  TreeNode* head = tree->headNode;
  EXPECT_EQ(head->planenum, onGrid);  // the wall on the grid line is the grid plane itself
  TreeNode* front = head->children[0];
  ASSERT_NE(front->planenum, -1);
  EXPECT_EQ(PlaneAt(front->planenum).normal[0], 1.0f);
  EXPECT_EQ(PlaneAt(front->planenum).dist, 2048.0f);
  // Axial splits narrow the children's bounds.
  EXPECT_EQ(front->mins[0], 1024.0f);
  EXPECT_EQ(head->children[1]->maxs[0], 1024.0f);
  EXPECT_EQ(front->children[0]->mins[0], 2048.0f);

  int uses = 0;
  ForEachNode(head, [&](TreeNode* node) { uses += node->planenum == onGrid; });
  EXPECT_EQ(uses, 1);  // the face on the grid plane was consumed there
  // Each of the three blocks ends with its piece of the floor as the last split.
  EXPECT_EQ(console.Text(), FormatString("--- FaceBSP ---\n    2 faces\n%5i leafs\n", treeState.leafCount));
  EXPECT_EQ(treeState.leafCount, 6);
  FreeTree(tree);
}

TEST_F(TreeTest, FacesArePartitionedSplitOrDropped) {
  // Opposite faces on one plane disappear together at the node that takes it.
  AddFace(kX, 64, Vec3(64, 0, 0), Vec3(64, 100, 100));
  AddFace(Vec3(-1, 0, 0), -64, Vec3(64, 0, 0), Vec3(64, 100, 100));
  Tree* tree = FaceBSP(faces);
  faces = nullptr;
  EXPECT_EQ(treeState.leafCount, 2);
  EXPECT_EQ(tree->headNode->children[0]->planenum, -1);
  EXPECT_EQ(tree->headNode->children[1]->planenum, -1);
  FreeTree(tree);

  // A face crossing the split goes to both sides in pieces.
  int floor = AddFace(kZ, 0, Vec3(0, 0, 0), Vec3(100, 100, 0));
  int wall = AddFace(kX, 50, Vec3(50, 0, -10), Vec3(50, 100, 10));
  tree = FaceBSP(faces);
  faces = nullptr;
  EXPECT_EQ(tree->headNode->planenum, wall);  // equal scores: the head of the list
  EXPECT_EQ(tree->headNode->children[0]->planenum, floor);
  EXPECT_EQ(tree->headNode->children[1]->planenum, floor);
  EXPECT_EQ(treeState.leafCount, 4);
  FreeTree(tree);

  // A face within 0.1 of the split plane, on a plane of its own, is dropped.
  AddFace(kX, 50.05f, Vec3(50.05f, 0, 0), Vec3(50.05f, 100, 100));
  wall = AddFace(kX, 50, Vec3(50, 0, 0), Vec3(50, 100, 100));
  EXPECT_NE(faces->next->planenum, wall);
  tree = FaceBSP(faces);
  faces = nullptr;
  EXPECT_EQ(tree->headNode->planenum, wall);
  EXPECT_EQ(treeState.leafCount, 2);
  FreeTree(tree);
}

// Preorder plane numbers, -1 for leaves.
std::vector<int> Shape(Tree* tree) {
  std::vector<int> shape;
  ForEachNode(tree->headNode, [&](TreeNode* node) { shape.push_back(node->planenum); });
  return shape;
}

TEST_F(TreeTest, BoundsPretestChoosesTheSamePlanes) {
  const Vec3 normals[] = {kX, kY, kZ, Vec3(0.6f, 0.0f, 0.8f), Vec3(0.0f, -0.8f, 0.6f), Vec3(0.48f, 0.6f, 0.64f)};
  auto makeFaces = [&] {
    unsigned seed = 99;
    auto next = [&](int range) { return static_cast<int>((seed = seed * 1664525u + 1013904223u) >> 9) % range; };
    for (int i = 0; i < 300; i++) {
      const Vec3& normal = normals[next(6)];
      // Steps of 0.04 put many faces within 0.1 of another face's plane.
      auto coordinate = [&](int range) { return static_cast<float>(next(range * 25)) * 0.04f; };
      Vec3 lo(coordinate(1800), coordinate(1800), coordinate(600));
      Vec3 hi(lo[0] + 8 + coordinate(300), lo[1] + 8 + coordinate(300), lo[2] + 8 + coordinate(300));
      // Axial faces lie on a box side; slanted ones cross their box.
      float dist = Vec3Dot(normal, Vec3((lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2));
      Vec3 boxLo = lo, boxHi = hi;
      for (int axis = 0; axis < 3; axis++) {
        if (normal[axis] == 1.0f) boxLo[axis] = boxHi[axis] = dist = (next(2) ? lo : hi)[axis];
      }
      AddFace(normal, dist, boxLo, boxHi, next(5) == 0);
    }
  };
  // A wall reaching 0.05 below the floor lies on it; 0.15 below, it crosses.
  TreeNode node = NodeWithBounds(Vec3(0, 0, -20), Vec3(100, 100, 20));
  for (float reach : {0.05f, 0.15f}) {
    for (int pretest = 0; pretest < 2; pretest++) {
      treeState.boundsPretest = pretest != 0;
      int floor = AddFace(kZ, 0, Vec3(0, 0, 0), Vec3(100, 100, 0));
      int wall = AddFace(kX, 50, Vec3(50, 0, -reach), Vec3(50, 100, 10));
      int hint;
      EXPECT_EQ(ChooseSplitPlane(&node, faces, &hint), reach < 0.1f ? floor : wall) << reach << " " << pretest;
      FreeFaceList(faces);
      faces = nullptr;
    }
  }

  std::vector<int> shapes[2];
  int leaves[2];
  for (int pretest = 0; pretest < 2; pretest++) {
    treeState.boundsPretest = pretest != 0;
    makeFaces();
    Tree* tree = FaceBSP(faces);
    faces = nullptr;
    shapes[pretest] = Shape(tree);
    leaves[pretest] = treeState.leafCount;
    FreeTree(tree);
  }
  EXPECT_GT(leaves[0], 100);
  EXPECT_EQ(leaves[0], leaves[1]);
  EXPECT_EQ(shapes[0], shapes[1]);
}

TEST_F(TreeTest, BlocksBuiltOnTheWorkersGiveTheTreeOfOneWalk) {
  // Rooms of axial and slanted faces over 6 x 5 blocks of 512, many of them
  // crossing block lines, so the grid splits cut faces and leave blocks of
  // very different sizes.
  const Vec3 normals[] = {kX, kY, kZ, Vec3(0.6f, 0.0f, 0.8f), Vec3(0.0f, -0.8f, 0.6f)};
  auto makeFaces = [&] {
    unsigned seed = 7;
    auto next = [&](int range) { return static_cast<int>((seed = seed * 1664525u + 1013904223u) >> 9) % range; };
    for (int i = 0; i < 900; i++) {
      const Vec3& normal = normals[next(5)];
      Vec3 lo(static_cast<float>(next(3000)), static_cast<float>(next(2500)), static_cast<float>(next(300)));
      // A few long faces reach over several blocks.
      const int reach = next(10) == 0 ? 1200 : 120;
      Vec3 hi(lo[0] + 8 + static_cast<float>(next(reach)), lo[1] + 8 + static_cast<float>(next(reach)),
              lo[2] + 8 + static_cast<float>(next(100)));
      float dist = Vec3Dot(normal, Vec3((lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2));
      Vec3 boxLo = lo, boxHi = hi;
      for (int axis = 0; axis < 3; axis++) {
        if (normal[axis] == 1.0f) boxLo[axis] = boxHi[axis] = dist = (next(2) ? lo : hi)[axis];
      }
      AddFace(normal, dist, boxLo, boxHi, next(7) == 0);
    }
  };
  treeState.blockSize = 512;
  makeFaces();
  const int facePlanes = planeTable.count;
  BspFace* copies = nullptr;
  for (BspFace* face = faces; face; face = face->next) {
    BspFace* copy = new BspFace(*face);
    copy->winding = DuplicateWinding(face->winding).release();
    copy->next = copies;
    copies = copy;
  }
  BspFace* reversed = nullptr;  // the copies in the original order
  while (copies) {
    BspFace* next = copies->next;
    copies->next = reversed;
    reversed = copies;
    copies = next;
  }

  std::vector<int> shapes[2];
  std::vector<int> hints[2];
  int leaves[2];
  int planes[2];
  const int threads[2] = {1, 8};
  for (int run = 0; run < 2; run++) {
    settings.threads = threads[run];
    Tree* tree = FaceBSP(run == 0 ? faces : reversed);
    shapes[run] = Shape(tree);
    ForEachNode(tree->headNode, [&](TreeNode* node) { hints[run].push_back(node->hint); });
    leaves[run] = treeState.leafCount;
    planes[run] = planeTable.count;
    // The grid planes are new and numbered in the order a single depth-first
    // walk meets them.
    int lastNew = facePlanes - 2;
    ForEachNode(tree->headNode, [&](TreeNode* node) {
      if (node->planenum < facePlanes || node->planenum <= lastNew) return;
      EXPECT_EQ(node->planenum, lastNew + 2);
      lastNew = node->planenum;
    });
    EXPECT_GE(lastNew, facePlanes + 2 * 8);  // most block lines make a plane of their own
    FreeTree(tree);
  }
  faces = nullptr;
  EXPECT_GT(leaves[0], 500);
  EXPECT_EQ(leaves[0], leaves[1]);
  EXPECT_EQ(planes[0], planes[1]);
  EXPECT_EQ(shapes[0], shapes[1]);
  EXPECT_EQ(hints[0], hints[1]);
}

TEST_F(TreeTest, DeepTreesAreWalkedAndFreedWithoutRecursion) {
  // A chain of 300,000 inner nodes, each with a leaf in front.
  Tree* tree = AllocTree();
  tree->headNode = AllocNode();
  TreeNode* node = tree->headNode;
  const int depth = 300000;
  for (int i = 0; i < depth; i++) {
    node->planenum = 0;
    node->children[0] = AllocNode();
    node->children[0]->planenum = -1;
    node->children[1] = AllocNode();
    node = node->children[1];
  }
  node->planenum = -1;
  int leaves = 0;
  int lastFront = -1;
  ForEachLeaf(tree->headNode, [&](TreeNode* leaf) {
    leaves++;
    if (leaf == tree->headNode->children[0]) lastFront = leaves;
  });
  EXPECT_EQ(leaves, depth + 1);
  EXPECT_EQ(lastFront, 1);  // front children first
  FreeTree(tree);
}

TEST(BlockSizeTest, NegativeOrNonNumericValuesWarnAndKeepTheDefault) {
  struct Case {
    const char* value;
    int expected;
    const char* warning;  // null: none
  };
  const Case cases[] = {
      {"512", 512, nullptr},
      {"0", 0, nullptr},  // no grid splits
      {"2048 ", 2048, nullptr},
      {"-64", 1024, "WARNING: _blocksize -64 is negative, using 1024\n"},
      {"big", 1024, "WARNING: _blocksize \"big\" is not a whole number, using 1024\n"},
      {"12x", 1024, "WARNING: _blocksize \"12x\" is not a whole number, using 1024\n"},
      {"99999999999999999999", 1024, "WARNING: _blocksize \"99999999999999999999\" is not a whole number, using 1024\n"},
  };
  for (const Case& c : cases) {
    ConsoleCapture console;
    EXPECT_EQ(ParseBlockSize(c.value), c.expected) << c.value;
    EXPECT_EQ(console.Text(), c.warning ? c.warning : "") << c.value;
  }
}

}  // namespace
