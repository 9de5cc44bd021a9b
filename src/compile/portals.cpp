/*
 * Turns a tree of split planes into a graph of leaves joined by portals, the polygons between
 * neighbouring nodes, and walks that graph. MakeTreePortals boxes in the head node and works
 * downwards: a node's plane cuts its portals, and the pieces pass to its children until they hang
 * on leaves. Later steps read what earlier ones leave there: FloodEntities sets occupied, which
 * FillOutside and LeakFile read, and FillOutside sets opaque, which stops later floods. A portal
 * sits in the lists of two nodes at once. Counters and the current area number are shared through
 * portalState.
 */
#include "compile/portals.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/windings.h"
#include "compile/brushes.h"
#include "formats/entities.h"
#include "base/output.h"
#include "base/settings.h"

PortalState portalState;

// Brings back the defaults, including the area number and the grey level. Without it they carry on
// from the last tree, as MakeTreePortals clears only unboundedNodes.
void ResetPortals() { portalState = PortalState(); }

Portal* AllocPortal() { return new Portal(); }

void FreePortal(Portal* p) {
  FreeWinding(p->winding);
  delete p;
}

// Pushes p onto the head of both lists, with next[0] for the front node and next[1] for the back
// node. The slot is the only record of the side a node lies on, so swapping the arguments would
// turn the portal round against its plane. Both slots must be empty, so a portal that moves is
// first removed from both nodes.
void AddPortalToNode(Portal* p, TreeNode* front, TreeNode* back) {
  if (p->nodes[0] || p->nodes[1]) Error("AddPortalToNode: allready included");
  p->nodes[0] = front;
  p->next[0] = front->portals;
  front->portals = p;
  p->nodes[1] = back;
  p->next[1] = back->portals;
  back->portals = p;
}

// Walks with a pointer to the link itself, so unlinking the first portal of the list works like
// unlinking a later one. Only the slot of this node is cleared: the portal stays in the other
// node's list until a second call for that node.
void RemovePortalFromNode(Portal* p, TreeNode* node) {
  Portal** link = &node->portals;
  for (;;) {
    Portal* t = *link;
    if (!t) Error("RemovePortalFromNode: portal not in leaf");
    if (t == p) break;
    if (t->nodes[0] == node) {
      link = &t->next[0];
    } else if (t->nodes[1] == node) {
      link = &t->next[1];
    } else {
      Error("RemovePortalFromNode: portal not bounding leaf");
    }
  }
  if (p->nodes[0] == node) {
    *link = p->next[0];
    p->nodes[0] = nullptr;
  } else if (p->nodes[1] == node) {
    *link = p->next[1];
    p->nodes[1] = nullptr;
  } else {
    Error("RemovePortalFromNode: portal not bounding leaf");
  }
}

// Closes the tree in with six portals between the head node and the outside node. They bound the
// polygons that CutNodePortals makes, and through them a flood can get out of the tree.
void MakeHeadnodePortals(Tree* tree) {
  TreeNode* node = tree->headNode;
  TreeNode* outside = &tree->outsideNode;
  Vec3 bounds[2];
  for (int i = 0; i < 3; i++) {
    // The box stands 8 units off the tree's bounds: mins of -64 and maxs of 64 give -72 to 72. The
    // check fires when maxs is 16 or more below mins on an axis.
    bounds[0][i] = tree->mins[i] - 8.0f;
    bounds[1][i] = tree->maxs[i] + 8.0f;
    if (bounds[0][i] >= bounds[1][i]) Error("Backwards tree volume");
  }

  // With planenum -1 the outside counts as a leaf, and with opaque at 0 a flood may enter it,
  // which is how a leak is noticed.
  outside->planenum = -1;
  outside->brushes = nullptr;
  outside->portals = nullptr;
  outside->opaque = 0;

  // +X, +Y, +Z, -X, -Y, -Z, every normal pointing into the box.
  Portal* portals[6];
  for (int j = 0; j < 2; j++) {
    for (int i = 0; i < 3; i++) {
      Portal* p = AllocPortal();
      portals[j * 3 + i] = p;
      Vec3 normal;
      if (j == 0) {
        normal[i] = 1.0f;
        p->plane.dist = bounds[0][i];
      } else {
        normal[i] = -1.0f;
        // Turning the normal round also changes the sign of the distance: the upper bound 72
        // becomes normal -1 with dist -72.
        p->plane.dist = -bounds[1][i];
      }
      p->plane.normal = normal;
      p->winding = BaseWindingForPlane(p->plane.normal, p->plane.dist).release();
      AddPortalToNode(p, node, outside);
    }
  }
  // A winding starts out larger than the box and is cut by the five other planes. Their normals
  // point inwards, so the front part, which is kept, is the part inside the box.
  for (int i = 0; i < 6; i++) {
    for (int j = 0; j < 6; j++) {
      if (j == i) continue;
      // The raw pointer is lent to a WindingPtr for the clip and handed back by release; without
      // that the winding would be freed at the end of the iteration.
      WindingPtr w(portals[i]->winding);
      ClipWindingInPlace(w, portals[j]->plane.normal, portals[j]->plane.dist, 0.1f);
      portals[i]->winding = w.release();
    }
  }
}

WindingPtr BaseWindingForNode(const TreeNode* node) {
  const Plane& plane = PlaneAt(node->planenum);
  WindingPtr w = BaseWindingForPlane(plane.normal, plane.dist);
  const TreeNode* child = node;
  // Climbs to the root with child one step behind n, which tells on which side of the upper plane
  // the node lies. It stops early, and null is returned, once nothing of the polygon is left.
  for (const TreeNode* n = node->parent; n && w; child = n, n = n->parent) {
    const Plane& above = PlaneAt(n->planenum);
    if (n->children[0] == child) {
      ClipWindingInPlace(w, above.normal, above.dist, 0.001f);
    } else {
      // Below the back child the plane is turned round, so the clip keeps the back side: normal
      // (1,0,0) with dist 32 becomes (-1,0,0) with -32, which keeps x below 32.
      Vec3 normal = above.normal;
      Vec3Negate(normal);
      ClipWindingInPlace(w, normal, -above.dist, 0.001f);
    }
  }
  return w;
}

namespace {

// The new portal on an inner node, between its two children.
void CutNodePortals(TreeNode* node) {
  // The ancestors' planes alone do not limit the polygon to the outer box. The node's own portals
  // do, so it is clipped by those as well.
  WindingPtr w = BaseWindingForNode(node);
  for (Portal* p = node->portals; p && w; p = NextPortalOfNode(p, node)) {
    if (p->nodes[0] == node) {
      ClipWindingInPlace(w, p->plane.normal, p->plane.dist, 0.1f);
    } else if (p->nodes[1] == node) {
      Vec3 normal = p->plane.normal;
      Vec3Negate(normal);
      ClipWindingInPlace(w, normal, -p->plane.dist, 0.1f);
    } else {
      Error("CutNodePortals_r: mislinked portal");
    }
  }
  if (!w) return;
  // Welding a short edge leaves the rest of the polygon sound; dropping the
  // whole portal for it would wall off two open leaves from each other.
  FixWinding(w.get());
  // Counted after the welding, since that can leave fewer than three points.
  if (w->numpoints < 3) {
    portalState.badPortals++;
    return;
  }
  if (WindingIsTiny(w.get())) {
    portalState.tinyPortals++;
    return;
  }
  Portal* p = AllocPortal();
  p->plane = PlaneAt(node->planenum);
  p->onNode = node;
  p->winding = w.release();
  p->hint = node->hint;
  // The node's plane points towards children[0], so that child goes in as the front node and the
  // copied plane agrees with nodes[0].
  AddPortalToNode(p, node->children[0], node->children[1]);
}

// Drops a tiny fragment next to child and other, remembering where it was.
void DropTinyFragment(WindingPtr& part, TreeNode* child, TreeNode* other) {
  if (!part || !WindingIsTiny(part.get())) return;
  for (TreeNode* n : {child, other}) {
    // The first dropped fragment sets the point. CheckNodeVolume prints it if the child ends up
    // without a volume, to give a place to look at in the map.
    if (n->tinyPortals == 0) n->referencePoint = part->p[0];
    n->tinyPortals++;
  }
  part.reset();
  portalState.tinyPortals++;
}

// Moves the portals of an inner node onto its children.
void SplitNodePortals(TreeNode* node) {
  const Plane& plane = PlaneAt(node->planenum);
  TreeNode* front = node->children[0];
  TreeNode* back = node->children[1];
  Portal* next;
  for (Portal* p = node->portals; p; p = next) {
    int side;
    if (p->nodes[0] == node) {
      side = 0;
    } else if (p->nodes[1] == node) {
      side = 1;
    } else {
      Error("SplitNodePortals: mislinked portal");
    }
    // Read before link() reuses p->next for a child's list; the loop would otherwise carry on in
    // the wrong list.
    next = p->next[side];
    TreeNode* other = p->nodes[!side];
    // Both ends are unlinked, although only one changes, because AddPortalToNode fills both slots
    // and refuses a portal that still has a node.
    RemovePortalFromNode(p, p->nodes[0]);
    RemovePortalFromNode(p, p->nodes[1]);

    WindingPtr frontPart, backPart;
    ClipWinding(p->winding, plane.normal, plane.dist, 0.001f, frontPart, backPart);
    DropTinyFragment(frontPart, front, other);
    DropTinyFragment(backPart, back, other);

    auto link = [&](Portal* portal, TreeNode* child) {
      // The child takes the slot its parent had, so the portal keeps its facing.
      if (side == 0) {
        AddPortalToNode(portal, child, other);
      } else {
        AddPortalToNode(portal, other, child);
      }
    };
    if (!frontPart && !backPart) {
      FreePortal(p);
      continue;
    }
    // With one part left, p moves over with its uncut winding, and the part itself is released. A
    // sliver dropped as tiny therefore stays within the outline.
    if (!frontPart) {
      link(p, back);
      continue;
    }
    if (!backPart) {
      link(p, front);
      continue;
    }
    // The copy takes over plane, onNode and hint. Its slots are empty because p is unlinked by
    // now, and its winding pointer is replaced before p's winding is freed, so the two portals do
    // not end up sharing one.
    Portal* copy = AllocPortal();
    *copy = *p;
    copy->winding = backPart.release();
    FreeWinding(p->winding);
    p->winding = frontPart.release();
    link(p, front);
    link(copy, back);
  }
  node->portals = nullptr;
}

// The bounds come from the points of the portals around the node, so they must be taken before
// SplitNodePortals empties its list. A node without portals keeps the reset bounds, which
// CheckNodeVolume takes for a missing volume.
void CalcNodeBounds(TreeNode* node) {
  ResetBounds(node->mins, node->maxs);
  for (Portal* p = node->portals; p; p = NextPortalOfNode(p, node)) {
    for (int i = 0; i < p->winding->numpoints; i++) ExtendBounds(p->winding->p[i], node->mins, node->maxs);
  }
}

void CheckNodeVolume(TreeNode* node) {
  if (node->mins[0] >= node->maxs[0]) {
    Print("WARNING: Node without a volume\n");
    Print("node has %d tiny portals\n", node->tinyPortals);
    Print("node reference point %1.2f %1.2f %1.2f\n", node->referencePoint[0], node->referencePoint[1],
          node->referencePoint[2]);
  }
  for (int i = 0; i < 3; i++) {
    if (node->mins[i] < -MAX_WORLD_COORD || node->maxs[i] > MAX_WORLD_COORD) {
      // Counted, and reported once for the whole build: a level reaching
      // past the world box has thousands of such nodes.
      if (portalState.unboundedNodes++ == 0) {
        portalState.unboundedWinding.clear();
        // The points are copied, because this portal may be split and its winding freed further
        // down the tree, before the report is printed.
        const Portal* first = node->portals;
        if (first && first->winding)
          portalState.unboundedWinding.assign(first->winding->p, first->winding->p + first->winding->numpoints);
      }
      // Leaves the loop over the axes, so a node that reaches too far on two axes is counted once.
      break;
    }
  }
}

void ReportUnboundedNodes() {
  const int count = portalState.unboundedNodes;
  if (count == 0) return;
  const std::string message = FormatString("WARNING: Node With Unbounded Volume (%i node%s)", count, count == 1 ? "" : "s");
  const std::vector<Vec3>& w = portalState.unboundedWinding;
  if (w.empty()) {
    Print("%s\n", message.c_str());
  } else {
    // The cast reads the points as rows of three floats, so Vec3 must hold nothing but its three
    // floats.
    FeedbackWinding(message.c_str(), reinterpret_cast<const float (*)[3]>(w.data()), static_cast<int>(w.size()), false);
  }
}

// Nodes in depth-first order, front child first, as the recursion would visit.
void MakeTreePortalsFrom(TreeNode* head) {
  std::vector<TreeNode*> stack;
  stack.push_back(head);
  while (!stack.empty()) {
    TreeNode* node = stack.back();
    stack.pop_back();
    CalcNodeBounds(node);
    CheckNodeVolume(node);
    // A leaf keeps the portals it was handed; only inner nodes are cut. A parent must be done
    // before its children, as they get their portals from it.
    if (node->planenum == -1) continue;
    CutNodePortals(node);
    SplitNodePortals(node);
    // The back child goes in first, so the front child is popped first.
    stack.push_back(node->children[1]);
    stack.push_back(node->children[0]);
  }
}

}  // namespace

void MakeTreePortals(Tree* tree) {
  PrintVerbose("----- MakeTreePortals -----\n");
  MakeHeadnodePortals(tree);
  portalState.unboundedNodes = 0;
  MakeTreePortalsFrom(tree->headNode);
  ReportUnboundedNodes();
  PrintVerbose("%9d tiny portals\n", portalState.tinyPortals);
  PrintVerbose("%9d bad portals\n", portalState.badPortals);
}

// Decides whether FloodArea may cross p. Box portals have no onNode, so an area does not spread to
// the outside. FloodPortals does not ask this, as it has to reach the outside to find a leak.
bool Portal_EntityFlood(const Portal* p) {
  if (!p->onNode) return false;
  if (p->nodes[0]->planenum != -1 || p->nodes[1]->planenum != -1) Error("Portal_EntityFlood: not a leaf");
  return !p->nodes[0]->opaque && !p->nodes[1]->opaque;
}

namespace {

// Depth-first over the portals, in the order a recursion would visit: visit
// decides whether a leaf is entered (and marks it), follow whether a portal
// may be crossed. An explicit stack, so a level's size cannot overflow the
// call stack.
template <typename Visit, typename Follow>
void WalkPortals(TreeNode* start, int depth, Visit visit, Follow follow) {
  struct Frame {
    TreeNode* node;
    Portal* next;  // the next portal of the node's list to follow
    int depth;
  };
  std::vector<Frame> stack;
  if (visit(start, depth)) stack.push_back({start, start->portals, depth});
  while (!stack.empty()) {
    Frame& top = stack.back();
    Portal* p = top.next;
    if (!p) {
      stack.pop_back();
      continue;
    }
    // Node and depth are copied out and the frame is advanced before the push, since top may
    // dangle after it.
    TreeNode* node = top.node;
    int d = top.depth;
    top.next = NextPortalOfNode(p, node);
    if (!follow(p)) continue;
    TreeNode* other = p->nodes[0] == node ? p->nodes[1] : p->nodes[0];
    if (visit(other, d + 1)) stack.push_back({other, other->portals, d + 1});  // may reallocate the stack
  }
}

}  // namespace

// The walk is depth-first, so occupied is the length of the path taken, not of the shortest one. A
// leaf numbered n above the start value was entered from a neighbour numbered n - 1, which
// LeakFile relies on. The start value must not be 0, which means unreached.
void FloodPortals(TreeNode* start, int dist) {
  WalkPortals(
      start, dist,
      [](TreeNode* node, int d) {
        if (node->occupied || node->opaque) return false;
        portalState.floodedLeafs++;
        node->occupied = d;
        return true;
      },
      [](const Portal*) { return true; });
}

TreeNode* NodeForPoint(TreeNode* headNode, const Vec3& point) {
  TreeNode* node = headNode;
  while (node->planenum != -1) {
    const Plane& plane = PlaneAt(node->planenum);
    float d = Vec3Dot(point, plane.normal) - plane.dist;
    // A point exactly on the plane goes to the front child.
    node = d < 0.0f ? node->children[1] : node->children[0];
  }
  return node;
}

bool PlaceOccupant(TreeNode* headNode, const Vec3& point, Entity* occupant) {
  TreeNode* leaf = NodeForPoint(headNode, point);
  if (leaf->opaque) return false;
  // Set even when an earlier flood has reached this leaf; FloodPortals then returns at once. A
  // leaf at distance 1 thus has an occupant, which LeakFile needs at the end of its path.
  leaf->occupant = occupant;
  FloodPortals(leaf, 1);
  return true;
}

bool FloodEntities(Tree* tree) {
  PrintVerbose("--- FloodEntities ---\n");
  tree->outsideNode.occupied = 0;
  portalState.floodedLeafs = 0;
  bool inside = false;
  // Entity 0 is the world, which has no place of its own to flood from.
  for (int i = 1; i < entityTable.num_entities; i++) {
    Entity* entity = &entityTable.entities[i];
    Vec3 origin;
    EntityKeyVector(entity, "origin", origin.v);
    // An origin of exactly zero counts as no position. The test comes before the lift, which would
    // make z 1.
    if (origin[0] == 0.0f && origin[1] == 0.0f && origin[2] == 0.0f) continue;
    origin[2] += 1.0f;  // so a point on the floor lands above it
    if (PlaceOccupant(tree->headNode, origin, entity)) inside = true;
  }
  PrintVerbose("%5i flooded leafs\n", portalState.floodedLeafs);
  if (!inside) {
    PrintVerbose("no entities in open -- no filling\n");
  } else if (tree->outsideNode.occupied) {
    PrintVerbose("entity reached from outside -- no filling\n");
  }
  return inside && !tree->outsideNode.occupied;
}

// Relies on the marks of FloodEntities and belongs after a run that returned true: with no leaf
// occupied, the whole open space would be filled.
void FillOutside(TreeNode* headNode) {
  PrintVerbose("--- FillOutside ---\n");
  portalState.filledLeafs = 0;
  portalState.solidLeafs = 0;
  portalState.insideLeafs = 0;
  ForEachLeaf(headNode, [](TreeNode* leaf) {
    if (leaf->occupied) {
      portalState.insideLeafs++;
    } else if (leaf->opaque) {
      portalState.solidLeafs++;
    } else {
      leaf->opaque = 1;
      portalState.filledLeafs++;
    }
  });
  PrintVerbose("%5i solid leafs\n", portalState.solidLeafs);
  Print("%5i leafs filled\n", portalState.filledLeafs);
  PrintVerbose("%5i inside leafs\n", portalState.insideLeafs);
}

namespace {

// Records the current area on the areaportal brush of the leaf.
void MarkAreaportal(TreeNode* leaf) {
  // The areaportal leaf keeps the first area that reaches it, while its brush collects two. Floods
  // of areas 0 and 1 leave portalAreas at {0, 1}, and area 2 then only prints the warning.
  if (leaf->area == -1) leaf->area = portalState.areas;
  if (!leaf->brushes) return;
  Brush* brush = leaf->brushes->sourceBrush;
  if (!brush) return;
  int area = portalState.areas;
  // One flood can meet the same brush through several portals or leaves, so an area already noted
  // is not entered again.
  if (brush->portalAreas[0] == area || brush->portalAreas[1] == area) return;
  if (brush->portalAreas[0] == -1) {
    brush->portalAreas[0] = area;
  } else if (brush->portalAreas[1] == -1) {
    brush->portalAreas[1] = area;
  } else {
    Print("WARNING: Areaportal brush %i touches > 2 areas\n", brush->brushNum);
  }
}

void FloodArea(TreeNode* start) {
  WalkPortals(
      start, 0,
      [](TreeNode* node, int) {
        // Tested before the area, because a leaf reached from its second side already has an area
        // and must still be recorded. Returning false ends the area here.
        if (node->areaportal) {
          MarkAreaportal(node);
          return false;
        }
        if (node->area != -1 || node->cluster == -1) return false;
        node->area = portalState.areas;
        return true;
      },
      [](Portal* p) { return Portal_EntityFlood(p); });
}

}  // namespace

void FloodAreas(Tree* tree) {
  PrintVerbose("--- FloodAreas ---\n");
  ForEachLeaf(tree->headNode, [](TreeNode* leaf) {
    if (leaf->opaque || leaf->areaportal || leaf->area != -1) return;
    FloodArea(leaf);
    portalState.areas++;
  });
  // A separate pass, since the second area of an areaportal may come from a start leaf visited
  // later.
  ForEachLeaf(tree->headNode, [](TreeNode* leaf) {
    if (leaf->opaque) return;
    if (leaf->cluster != -1 && leaf->area == -1) Print("WARNING: Cluster %d has area set to -1\n", leaf->cluster);
    if (leaf->areaportal && leaf->brushes && leaf->brushes->sourceBrush) {
      const Brush* brush = leaf->brushes->sourceBrush;
      if (brush->portalAreas[0] == -1 || brush->portalAreas[1] == -1) {
        Print("WARNING: Areaportal brush %i doesn't touch two areas\n", brush->brushNum);
      }
    }
  });
  PrintVerbose("%5i areas\n", portalState.areas);
}

_xmlNode* LeakFile(Tree* tree) {
  TreeNode* node = &tree->outsideNode;
  if (!node->occupied) return nullptr;
  PrintVerbose("--- LeakFile ---\n");
  std::string path = settings.sourcePath + ".lin";
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) Error("Couldn't open %s\n", path.c_str());

  // The path back to the entity: every step goes to a strictly smaller
  // distance, so the walk ends; a leaf without such a neighbour stops it.
  std::vector<Vec3> points;
  // With distances 4, 3, 2, 1 from the outside inwards, this gives three portal centres, and the
  // entity's origin follows as the fourth point.
  while (node->occupied > 1) {
    TreeNode* nextNode = nullptr;
    const Portal* nextPortal = nullptr;
    int best = node->occupied;
    for (const Portal* p = node->portals; p; p = NextPortalOfNode(p, node)) {
      TreeNode* other = p->nodes[0] == node ? p->nodes[1] : p->nodes[0];
      if (other->occupied && other->occupied < best) {
        nextNode = other;
        nextPortal = p;
        best = other->occupied;
      }
    }
    if (!nextNode || !nextPortal->winding) {
      std::fclose(file);
      Error("LeakFile: no leaf with a smaller flood distance next to a leaf at distance %i", node->occupied);
    }
    Vec3 centre;
    CentreOfWinding(nextPortal->winding, centre);
    points.push_back(centre);
    node = nextNode;
  }
  if (!node->occupant) {
    std::fclose(file);
    Error("LeakFile: the leaf the flood started from has no entity");
  }
  Vec3 origin;
  EntityKeyVector(node->occupant, "origin", origin.v);
  points.push_back(origin);

  _xmlNode* polyline = FeedbackNewElement("polyline", "", nullptr);
  for (const Vec3& point : points) {
    std::fprintf(file, "%f %f %f\n", point[0], point[1], point[2]);
    FeedbackAddChild(polyline, FeedbackPoint(point.v));
  }
  PrintVerbose("%5i point linefile\n", static_cast<int>(points.size()));
  // Buffered output may fail only when it is flushed, so the result of closing is checked too.
  if (std::fclose(file) != 0) Error("Couldn't write %s", path.c_str());
  return polyline;
}

// With outputBase "out", the name "maps/a" gives "out/a.gl"; with none it gives "maps/a.gl", next
// to the map.
std::string GlViewPath(const std::string& name) {
  if (settings.outputBase.empty()) return name + ".gl";
  size_t slash = name.find_last_of('/');
  std::string fileName = slash == std::string::npos ? name : name.substr(slash + 1);
  return settings.outputBase + "/" + fileName + ".gl";
}

namespace {

void OutputGlWinding(const Winding* w, FILE* file) {
  std::fprintf(file, "%i\n", w->numpoints);
  // The mask wraps the level, so neighbouring polygons differ in shade: from 128 the first gets
  // 156 / 255 = 0.612, and the fifth reaches 268, which wraps to 12 and gives 0.047.
  portalState.glGreyLevel += 28;
  double grey = (portalState.glGreyLevel & 255) / 255.0;
  for (int i = 0; i < w->numpoints; i++) {
    std::fprintf(file, "%6.3f %6.3f %6.3f %6.3f %6.3f %6.3f\n", w->p[i][0], w->p[i][1], w->p[i][2], grey, grey, grey);
  }
  std::fprintf(file, "\n");
}

}  // namespace

void OutputPortals(Tree* tree, const std::string& name) {
  std::string path = GlViewPath(name);
  Print("Writing %s\n", path.c_str());
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) Error("Couldn't open %s", path.c_str());
  ForEachLeaf(tree->headNode, [&](TreeNode* leaf) {
    for (Portal* p = leaf->portals; p; p = NextPortalOfNode(p, leaf)) {
      // An inner portal is in the lists of two leaves; taking it only from its front leaf writes
      // it once.
      if (p->nodes[0] != leaf) continue;
      // Only the portals between solid and open space show the hull.
      if (!p->onNode || p->nodes[0]->opaque == p->nodes[1]->opaque) continue;
      portalState.glFaces++;
      if (!p->nodes[0]->opaque) {
        OutputGlWinding(p->winding, file);
      } else {
        // Turned round when the back leaf is the open one, so the points run in the same sense as
        // seen from open space.
        WindingPtr reversed = FlipWinding(p->winding);
        OutputGlWinding(reversed.get(), file);
      }
    }
  });
  if (std::fclose(file) != 0) Error("Couldn't write %s", path.c_str());
  Print("%5i c_glfaces\n", portalState.glFaces);
}

void FreeTree(Tree* tree) {
  if (!tree) return;
  // Reversed depth-first order puts every node after all of its descendants.
  std::vector<TreeNode*> nodes;
  ForEachNode(tree->headNode, [&](TreeNode* node) { nodes.push_back(node); });
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    TreeNode* node = *it;
    // Removal moves the head of the list on, which ends the loop. Portals go in a pass of their
    // own because unlinking writes to both neighbours, so no node may be deleted yet. The outside
    // node is part of the tree and goes last with it.
    while (Portal* p = node->portals) {
      RemovePortalFromNode(p, p->nodes[0]);
      RemovePortalFromNode(p, p->nodes[1]);
      FreePortal(p);
    }
  }
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    TreeNode* node = *it;
    FreeBrushList(node->brushes);
    DrawSurfRef* next;
    for (DrawSurfRef* ref = node->drawSurfRefs; ref; ref = next) {
      next = ref->next;
      delete ref;
    }
    delete node;
  }
  delete tree;
}
