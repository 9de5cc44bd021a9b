// The binary space partition of the structural faces: tree nodes, the face
// lists that feed the partition, the partition itself and its release.
#pragma once

#include <vector>

#include "common/mathlib.h"

struct Brush;
struct Entity;
struct Portal;
struct Winding;

// A draw surface that reaches a leaf, by its index in the drawsurfaces lump.
struct DrawSurfRef {
  DrawSurfRef* next;
  int outputNumber;
};

// One record serves for inner nodes and leaves.
struct TreeNode {
  int planenum;  // -1 marks a leaf
  TreeNode* parent;
  Vec3 mins, maxs;
  TreeNode* children[2];  // front (the side the normal points to), back
  int hint;               // the split plane came from a hint face

  int tinyPortals;  // tiny portal fragments dropped next to this node
  Vec3 referencePoint;

  int opaque;      // leaf holds a structural opaque brush, or was filled
  int areaportal;  // leaf holds a structural areaportal brush and is not opaque
  int cluster;     // leaf: visibility cluster, -1 when opaque; inner node: -99
  int area;        // leaf: area number, -1 when none

  Brush* brushes;  // fragments filtered into the leaf
  DrawSurfRef* drawSurfRefs;

  int occupied;  // flood distance from an entity, 0 when no flood arrived
  Entity* occupant;

  Portal* portals;
};

struct Tree {
  TreeNode* headNode;
  TreeNode outsideNode;  // the single leaf that stands for everything outside the map
  Vec3 mins, maxs;
};

// Input of the partition.
struct BspFace {
  BspFace* next;
  int planenum;  // always the even plane of its pair
  int considered;
  int hint;
  Winding* winding;  // owned
  Vec3 mins, maxs;   // scratch of the plane choice: bounds of the winding
};

constexpr int DEFAULT_BLOCK_SIZE = 1024;
constexpr int SURF_HINT = 0x100;

struct TreeState {
  int blockSize = DEFAULT_BLOCK_SIZE;
  int leafCount = 0;  // leaves made by the last partition
  // Axial candidates are tested against face bounds instead of every point;
  // the choice is the same either way (tests switch it off to compare).
  bool boundsPretest = true;
};
extern TreeState treeState;
void ResetTree();

TreeNode* AllocNode();
Tree* AllocTree();
void FreeFace(BspFace* face);
void FreeFaceList(BspFace* faces);

BspFace* MakeStructuralFaceList(Brush* brushes);
BspFace* MakeVisibleFaceList(Brush* brushes);

// Builds a new tree; consumes the faces.
Tree* FaceBSP(BspFace* faces);
// The plane the node is split by, -1 for a leaf; sets *hint from the chosen face.
int ChooseSplitPlane(TreeNode* node, BspFace* faces, int* hint);

// Calls visit(node) for every node in depth-first order, front child before
// back child, with an explicit stack so deep trees cannot overflow the call stack.
template <typename Visit>
void ForEachNode(TreeNode* head, Visit&& visit) {
  std::vector<TreeNode*> stack;
  if (head) stack.push_back(head);
  while (!stack.empty()) {
    TreeNode* node = stack.back();
    stack.pop_back();
    visit(node);
    if (node->planenum != -1) {
      stack.push_back(node->children[1]);
      stack.push_back(node->children[0]);
    }
  }
}

// The leaves only, in the same order.
template <typename Visit>
void ForEachLeaf(TreeNode* head, Visit&& visit) {
  ForEachNode(head, [&](TreeNode* node) {
    if (node->planenum == -1) visit(node);
  });
}
