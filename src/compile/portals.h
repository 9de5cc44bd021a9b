// Portals between the leaves of a tree, the flood from the entities, the
// filling of the outside, areas, the leak line and the -glview portal file.
#pragma once

#include <string>
#include <vector>

#include "common/windings.h"
#include "compile/planes.h"
#include "compile/tree.h"

struct _xmlNode;

struct Portal {
  Plane plane;  // copy of the plane of the node that made it; box portals: normal and dist only
  TreeNode* onNode;  // none for the six box portals
  TreeNode* nodes[2];  // front (the side the normal points to), back
  Portal* next[2];     // next portal in the list of nodes[0] and of nodes[1]
  Winding* winding;    // owned
  int hint;
};

// Counters over the whole run: a second portal build adds to the first.
struct PortalState {
  int tinyPortals = 0;
  int badPortals = 0;
  int floodedLeafs = 0;
  int filledLeafs = 0;
  int solidLeafs = 0;
  int insideLeafs = 0;
  int areas = 0;
  int glFaces = 0;
  int glGreyLevel = 128;  // grows by 28 before each .gl winding
  // Nodes of the current build that reach past the world box, and the first
  // one's first portal, shown in the one warning about them.
  int unboundedNodes = 0;
  std::vector<Vec3> unboundedWinding;
};
extern PortalState portalState;
void ResetPortals();

Portal* AllocPortal();
// Releases the winding and the portal; the caller unlinks it first.
void FreePortal(Portal* p);
void AddPortalToNode(Portal* p, TreeNode* front, TreeNode* back);
void RemovePortalFromNode(Portal* p, TreeNode* node);
// A tree with everything hung on its nodes: portals, brushes and surface references.
void FreeTree(Tree* tree);
// The next portal in node's list after p.
inline Portal* NextPortalOfNode(const Portal* p, const TreeNode* node) {
  return p->nodes[0] == node ? p->next[0] : p->next[1];
}

void MakeHeadnodePortals(Tree* tree);
// Base winding of the node's plane, cut down to the node's volume by its ancestors.
WindingPtr BaseWindingForNode(const TreeNode* node);
void MakeTreePortals(Tree* tree);

bool Portal_EntityFlood(const Portal* p);
// Leaf of the point, descending from the head node.
TreeNode* NodeForPoint(TreeNode* headNode, const Vec3& point);
// Floods from the leaf that holds point; false when that leaf is opaque.
bool PlaceOccupant(TreeNode* headNode, const Vec3& point, Entity* occupant);
// Floods from node through every portal, giving each leaf its distance.
void FloodPortals(TreeNode* node, int dist);
// True when an entity is inside and the outside was not reached.
bool FloodEntities(Tree* tree);
void FillOutside(TreeNode* headNode);
void FloodAreas(Tree* tree);

// Writes "<source>.lin" from the outside towards the leaking entity and returns
// the "polyline" element of the same points; none when the outside is unoccupied.
_xmlNode* LeakFile(Tree* tree);
// Path of the -glview file for the map path without extension: name + ".gl",
// or "/tmp/" and the file name with -tmpout.
std::string GlViewPath(const std::string& name);
void OutputPortals(Tree* tree, const std::string& name);
