#include "compile/tree.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/windings.h"
#include "compile/brushes.h"
#include "compile/planes.h"
#include "base/output.h"
#include "base/settings.h"
#include "base/threads.h"

TreeState treeState;

void ResetTree() { treeState = TreeState(); }

TreeNode* AllocNode() { return new TreeNode(); }

Tree* AllocTree() {
  Tree* tree = new Tree();
  ResetBounds(tree->mins, tree->maxs);
  return tree;
}

namespace {

BspFace* AllocFace() { return new BspFace(); }

BspFace* NewFace(int planenum, int hint, Winding* winding, BspFace* next) {
  BspFace* face = AllocFace();
  face->planenum = planenum;
  face->hint = hint;
  face->winding = winding;
  face->next = next;
  return face;
}

// Face lists hold one face per side, pushed on the head, so the list runs in
// reverse order of creation.
template <typename SideWinding>
BspFace* MakeFaceList(Brush* brushes, SideWinding sideWinding) {
  BspFace* list = nullptr;
  for (Brush* brush = brushes; brush; brush = brush->next) {
    if (brush->detail) continue;
    for (int i = 0; i < brush->numsides; i++) {
      const BrushSide& side = brush->sides[i];
      const Winding* w = sideWinding(side);
      if (!w) continue;
      list = NewFace(side.planenum & ~1, (side.surfaceFlags & SURF_HINT) ? 1 : 0, DuplicateWinding(w).release(), list);
    }
  }
  return list;
}

// For an axial plane a point's distance is its coordinate minus the
// distance, exactly, so the extreme coordinates decide as every point would.
bool CrossesPlane(const BspFace* face, const Plane& plane) {
  if (treeState.boundsPretest && plane.type < 3) {
    float low = face->mins[plane.type] * plane.normal[plane.type] - plane.dist;
    float high = face->maxs[plane.type] * plane.normal[plane.type] - plane.dist;
    if (low > high) std::swap(low, high);
    return low < -PlaneSideEpsilon && high > PlaneSideEpsilon;
  }
  return SideOfWinding(face->winding, plane.normal, plane.dist) == PlaneSide::Cross;
}

struct BuildWork {
  TreeNode* node;
  BspFace* faces;
};

// Splits node by its chosen plane and hands the faces to the two new children.
void PartitionNode(TreeNode* node, int planenum, int hint, BspFace* faces, BspFace** frontList, BspFace** backList) {
  node->planenum = planenum;
  node->hint = hint;
  const Plane& plane = PlaneAt(planenum);
  *frontList = nullptr;
  *backList = nullptr;
  BspFace* next;
  for (BspFace* face = faces; face; face = next) {
    next = face->next;
    if (face->planenum == planenum) {
      FreeFace(face);
      continue;
    }
    PlaneSide side = SideOfWinding(face->winding, plane.normal, plane.dist);
    if (side == PlaneSide::Front) {
      face->next = *frontList;
      *frontList = face;
    } else if (side == PlaneSide::Back) {
      face->next = *backList;
      *backList = face;
    } else if (side == PlaneSide::Cross) {
      WindingPtr frontWinding, backWinding;
      ClipWinding(face->winding, plane.normal, plane.dist, 0.2f, frontWinding, backWinding);
      if (frontWinding) *frontList = NewFace(face->planenum, face->hint, frontWinding.release(), *frontList);
      if (backWinding) *backList = NewFace(face->planenum, face->hint, backWinding.release(), *backList);
      FreeFace(face);
    } else {
      // On the plane within the tolerance without being on it: dropped.
      FreeFace(face);
    }
  }

  for (int i = 0; i < 2; i++) {
    TreeNode* child = AllocNode();
    child->parent = node;
    child->mins = node->mins;
    child->maxs = node->maxs;
    node->children[i] = child;
  }
  for (int axis = 0; axis < 3; axis++) {
    if (plane.normal[axis] == 1.0f) {
      node->children[0]->mins[axis] = plane.dist;
      node->children[1]->maxs[axis] = plane.dist;
      break;
    }
  }
}

// The axis and distance of the node's grid split; false when its bounds lie
// within one block.
bool GridSplit(const TreeNode* node, int* axis, float* dist) {
  if (treeState.blockSize <= 0) return false;
  const float blockSize = static_cast<float>(treeState.blockSize);
  for (int a = 0; a < 2; a++) {
    float d = blockSize * (std::floor(node->mins[a] / blockSize) + 1.0f);
    if (node->maxs[a] > d) {
      *axis = a;
      *dist = d;
      return true;
    }
  }
  return false;
}

int GridSplitPlane(const TreeNode* node) {
  int axis;
  float dist;
  if (!GridSplit(node, &axis, &dist)) return -1;
  Vec3 normal;
  normal[axis] = 1.0f;
  return LookupPlane(normal, dist);
}

// Depth first, front child before back child, as a recursion would visit.
// Returns the leaves made.
int BuildSubtree(TreeNode* head, BspFace* faces) {
  int leaves = 0;
  std::vector<BuildWork> stack;
  stack.push_back({head, faces});
  while (!stack.empty()) {
    BuildWork work = stack.back();
    stack.pop_back();
    // Children lie within their parent's bounds, so no block line can reappear;
    // a grid split here would create a plane off the main thread.
    int axis;
    float dist;
    if (GridSplit(work.node, &axis, &dist)) Error("FaceBSP: a node below the grid crosses a block line");
    int hint = 0;
    int planenum = ChooseSplitPlane(work.node, work.faces, &hint);
    if (planenum == -1) {
      work.node->planenum = -1;
      leaves++;
      FreeFaceList(work.faces);  // only when every candidate scored below the floor
      continue;
    }
    BspFace* frontList;
    BspFace* backList;
    PartitionNode(work.node, planenum, hint, work.faces, &frontList, &backList);
    stack.push_back({work.node->children[1], backList});
    stack.push_back({work.node->children[0], frontList});
  }
  return leaves;
}

int CountFaces(const BspFace* faces) {
  int count = 0;
  for (const BspFace* face = faces; face; face = face->next) count++;
  return count;
}

// The grid splits first, serially and in the order a single depth-first walk
// makes them, since they are the only splits that create planes. Below the
// grid a node's bounds never cross a block line again, so each block's
// subtree depends on its faces alone and is built on the worker threads.
void BuildFaceTree(TreeNode* head, BspFace* faces) {
  std::vector<BuildWork> blocks;
  std::vector<BuildWork> stack;
  stack.push_back({head, faces});
  while (!stack.empty()) {
    BuildWork work = stack.back();
    stack.pop_back();
    int planenum = GridSplitPlane(work.node);
    if (planenum == -1) {
      blocks.push_back(work);
      continue;
    }
    BspFace* frontList;
    BspFace* backList;
    PartitionNode(work.node, planenum, 0, work.faces, &frontList, &backList);
    stack.push_back({work.node->children[1], backList});
    stack.push_back({work.node->children[0], frontList});
  }

  // The choice is quadratic in a block's faces: the largest blocks start first.
  const int count = static_cast<int>(blocks.size());
  std::vector<int> order(blocks.size());
  std::vector<int> faceCounts(blocks.size());
  std::vector<int> leaves(blocks.size(), 0);
  for (int i = 0; i < count; i++) {
    order[static_cast<size_t>(i)] = i;
    faceCounts[static_cast<size_t>(i)] = CountFaces(blocks[static_cast<size_t>(i)].faces);
  }
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return faceCounts[static_cast<size_t>(a)] > faceCounts[static_cast<size_t>(b)];
  });
  auto build = [&](int item) {
    const size_t block = static_cast<size_t>(order[static_cast<size_t>(item)]);
    leaves[block] = BuildSubtree(blocks[block].node, blocks[block].faces);
  };
  if (settings.threads > 1 && count > 1) {
    RunWorkItems(count, false, build);
  } else {
    for (int item = 0; item < count; item++) build(item);
  }
  for (int n : leaves) treeState.leafCount += n;
}

}  // namespace

void FreeFace(BspFace* face) {
  FreeWinding(face->winding);
  delete face;
}

void FreeFaceList(BspFace* faces) {
  BspFace* next;
  for (BspFace* face = faces; face; face = next) {
    next = face->next;
    FreeFace(face);
  }
}

BspFace* MakeStructuralFaceList(Brush* brushes) {
  return MakeFaceList(brushes, [](const BrushSide& side) -> const Winding* { return side.winding; });
}

BspFace* MakeVisibleFaceList(Brush* brushes) {
  return MakeFaceList(brushes, [](const BrushSide& side) -> const Winding* { return side.visibleHull; });
}

int ChooseSplitPlane(TreeNode* node, BspFace* faces, int* hint) {
  *hint = 0;
  // The grid keeps the tree balanced on big open levels; Z is never split by it.
  const int grid = GridSplitPlane(node);
  if (grid != -1) return grid;

  for (BspFace* face = faces; face; face = face->next) {
    face->considered = 0;
    if (treeState.boundsPretest) BoundsOfWinding(face->winding, face->mins, face->maxs);
  }
  BspFace* best = nullptr;
  int bestValue = -99999;
  for (BspFace* split = faces; split; split = split->next) {
    if (split->considered) continue;
    const Plane& plane = PlaneAt(split->planenum);
    int facing = 0;
    int splits = 0;
    for (BspFace* check = faces; check; check = check->next) {
      if (check->planenum == split->planenum) {
        facing++;
        check->considered = 1;
        continue;
      }
      if (CrossesPlane(check, plane)) splits++;
    }
    int value = 5 * facing - 5 * splits;
    if (plane.type < 3) value += 5;
    if (value > bestValue) {
      bestValue = value;
      best = split;
    }
  }
  if (!best) return -1;
  *hint = best->hint;
  return best->planenum;
}

Tree* FaceBSP(BspFace* faces) {
  PrintVerbose("--- FaceBSP ---\n");
  Tree* tree = AllocTree();
  int count = 0;
  for (BspFace* face = faces; face; face = face->next) {
    count++;
    for (int i = 0; i < face->winding->numpoints; i++) ExtendBounds(face->winding->p[i], tree->mins, tree->maxs);
  }
  PrintVerbose("%5i faces\n", count);

  tree->headNode = AllocNode();
  tree->headNode->mins = tree->mins;
  tree->headNode->maxs = tree->maxs;
  treeState.leafCount = 0;
  BuildFaceTree(tree->headNode, faces);
  PrintVerbose("%5i leafs\n", treeState.leafCount);
  return tree;
}
