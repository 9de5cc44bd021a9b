/*
 * Turns the compiler's entities, brushes, planes and trees into records of the global bsp tables
 * and saves them as the level file. CompileRun sets the model and style keys first; BeginBSPFile
 * then restarts the per-run counts, each model runs between BeginModel and EndModel, and
 * EndBSPFile adds what spans the models and writes. emissionState carries the current entity, the
 * model's starting counts and the shader index between these calls. Records refer to one another
 * by index, so a model's brushes must be emitted before the leaves that list them.
 */
#include "compile/emission.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/settings.h"
#include "common/files.h"
#include "compile/brushes.h"
#include "compile/planes.h"
#include "compile/patches.h"
#include "compile/tree.h"
#include "formats/bspfile.h"
#include "formats/entities.h"
#include "formats/shaders.h"

// The test and the order must stay those of ProcessModels, which compiles entities in table order
// and skips those with neither brush nor patch. Otherwise "*N" would name another entity's model.
// Counting starts at 1 because the world is model 0.
void SetModelNumbers() {
  int model = 1;
  for (int i = 1; i < entityTable.num_entities; i++) {
    Entity* entity = &entityTable.entities[i];
    if (!entity->brushes && !entity->patches) continue;
    SetEntityKey(entity, "model", FormatString("*%i", model).c_str());
    model++;
  }
}

void SetLightStyles() {
  std::vector<std::string> targets;
  for (int i = 1; i < entityTable.num_entities; i++) {
    Entity* entity = &entityTable.entities[i];
    // Only the first five letters are compared, so every class whose name starts with "light"
    // takes part.
    if (CompareNoCaseN(EntityKeyValue(entity, "classname"), "light", 5) != 0) continue;
    const char* target = EntityKeyValue(entity, "targetname");
    if (!*target) continue;
    size_t index = 0;
    while (index < targets.size() && targets[index] != target) index++;
    if (index == targets.size()) {
      if (targets.size() == MAX_SWITCHED_LIGHTS) Error("stylenum == MAX_SWITCHED_LIGHTS");
      targets.emplace_back(target);
    }
    // The first distinct target gets style 32, the second 33; a later light with the first target
    // finds index 0 and gets 32 again.
    SetEntityKey(entity, "style", FormatString("%i", static_cast<int>(index) + 32).c_str());
  }
}

// The shader index lives across models, so they share shader records; its values are positions in
// bsp.shaders and hold only as long as those records do.
EmissionState emissionState;

void ResetEmission() { emissionState = EmissionState(); }

namespace {

std::string LowerName(const char* name, size_t length) {
  std::string lower(name, length);
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
  // 127 have where char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Bounds of the level file are whole numbers; coordinates stay far inside the
// int range, the clamp only keeps the conversion defined.
int32_t TruncatedBound(float value) {
  // Written as a negated comparison so that NaN, which fails every comparison, ends here instead
  // of reaching the cast.
  if (!(value > -2147483520.0f)) return INT32_MIN;
  if (!(value < 2147483520.0f)) return INT32_MAX;
  return static_cast<int32_t>(value);
}

}  // namespace

int EmitShader(const char* name) {
  if (!name) name = "noshader";
  // The record holds 64 bytes; a longer name is compared as it is stored.
  size_t length = std::strlen(name);
  if (length > static_cast<size_t>(BSP_NAME_LENGTH)) length = BSP_NAME_LENGTH;
  std::string key = LowerName(name, length);
  auto found = emissionState.shaderIndexes.find(key);
  if (found != emissionState.shaderIndexes.end()) return found->second;
  if (bsp.numShaders >= MAX_MAP_SHADERS) Error("MAX_MAP_SHADERS");
  BspShader& record = bsp.shaders[bsp.numShaders];
  std::memset(&record, 0, sizeof(record));
  // A name that fills the whole field leaves no terminating zero, so readers must stop at the
  // field's length.
  std::memcpy(record.shaderName, name, length);
  std::string stored(name, length);
  const ShaderInfo* si = FindShaderInfo(stored.c_str());
  record.surfaceFlags = si->surfaceFlags;
  record.contentsFlags = si->contentsFlags;
  emissionState.shaderIndexes.emplace(std::move(key), bsp.numShaders);
  return bsp.numShaders++;
}

// Copies planes index for index, so the plane numbers already stored in brush sides and nodes stay
// valid without translation.
void EmitPlanes() {
  for (int i = 0; i < planeTable.count; i++) {
    const Plane& plane = PlaneAt(i);
    BspPlane& out = bsp.planes[i];
    for (int j = 0; j < 3; j++) out.normal[j] = plane.normal[j];
    out.distance = plane.dist;
  }
  bsp.numPlanes = planeTable.count;
}

void EmitBrushes(Brush* list) {
  for (Brush* b = list; b; b = b->next) {
    if (bsp.numBrushes >= MAX_MAP_BRUSHES) Error("MAX_MAP_BRUSHES");
    // EmitLeaf later reads this number to refer to the brush.
    b->outputNumber = bsp.numBrushes;
    BspBrush& out = bsp.brushes[bsp.numBrushes++];
    out.shaderIndex = EmitShader(b->contentShader ? b->contentShader->shaderName : nullptr);
    // Sides of a brush are contiguous: with 12 sides already emitted, a six-sided brush gets
    // sideStart 12, sideCount 6 and owns sides 12 to 17.
    out.sideStart = bsp.numBrushSides;
    out.sideCount = 0;
    for (int i = 0; i < b->numsides; i++) {
      if (bsp.numBrushSides >= MAX_MAP_BRUSHSIDES) Error("MAX_MAP_BRUSHSIDES ");
      BspBrushSide& side = bsp.brushSides[bsp.numBrushSides++];
      side.planenum = b->sides[i].planenum;
      side.shaderIndex = EmitShader(b->sides[i].shaderInfo ? b->sides[i].shaderInfo->shaderName : nullptr);
      out.sideCount++;
    }
  }
}

void BeginBSPFile() {
  bsp.numModels = 0;
  bsp.numNodes = 0;
  bsp.numBrushSides = 0;
  bsp.numLeafSurfaces = 0;
  bsp.numLeafBrushes = 0;
  // Leaf 0 is reserved and stays zero; the leaves of the trees start at 1.
  bsp.numLeafs = 1;
  std::memset(&bsp.leafs[0], 0, sizeof(bsp.leafs[0]));
}

namespace {

// The pages the surfaces refer to, zero-filled until -light fills them, so a
// level that has not been lit yet still loads without reading past the lump.
void ReserveLightmapPages() {
  // Starting from 0 reserves one page even when no surface refers to a lightmap; a highest index
  // of 3 gives four pages.
  int last = 0;
  for (int i = 0; i < bsp.numDrawSurfaces; i++) last = std::max(last, static_cast<int>(bsp.drawSurfaces[i].lmIndex));
  // Computed in 64 bits so the product cannot overflow before it is compared with the limit.
  int64_t bytes = (int64_t(last) + 1) * LIGHTMAP_PAGE_BYTES;
  if (bytes <= MAX_MAP_LIGHTING) SetLightBytes(static_cast<int>(bytes));
}

}  // namespace

void EndBSPFile() {
  EmitPlanes();
  ReserveLightmapPages();
  WriteEntityLump();
  std::string path = settings.sourcePath + ".bsp";
  Print("Writing %s\n", path.c_str());
  SaveBspFile(path);
}

// Needs emissionState.currentEntity set, and must run before the model's draw surfaces are
// emitted, since the counts saved here mark where they start. The record is filled at
// bsp.numModels, but the count moves only in EndModel, so the two calls must pair up.
void BeginModel() {
  if (bsp.numModels >= MAX_MAP_MODELS) Error("MAX_MAP_MODELS");
  Entity* e = &entityTable.entities[emissionState.currentEntity];
  Vec3 mins, maxs, gridMins, gridMaxs;
  ResetBounds(mins, maxs);
  ResetBounds(gridMins, gridMaxs);
  bool lightGrid = false;
  for (const Brush* b = e->brushes; b; b = b->next) {
    // A brush without sides adds nothing to the bounds, though EmitBrushes still gives it a
    // record.
    if (b->numsides == 0) continue;
    ExtendBounds(b->mins, mins, maxs);
    ExtendBounds(b->maxs, mins, maxs);
    if (b->contentFlags & CONTENTS_LIGHTGRID) {
      lightGrid = true;
      ExtendBounds(b->mins, gridMins, gridMaxs);
      ExtendBounds(b->maxs, gridMins, gridMaxs);
    }
  }
  for (const Patch* p = e->patches; p; p = p->next) {
    int count = p->mesh.width * p->mesh.height;
    for (int i = 0; i < count; i++) {
      const float* pos = p->mesh.verts[i].position;
      ExtendBounds(Vec3(pos[0], pos[1], pos[2]), mins, maxs);
    }
  }
  BspModel& model = bsp.models[bsp.numModels];
  std::memset(&model, 0, sizeof(model));
  for (int i = 0; i < 3; i++) {
    // Light grid brushes replace the model's bounds rather than extend them: a world from 0 to
    // 1024 with one such brush from 128 to 512 is stored as 128 to 512.
    model.boundsMin[i] = lightGrid ? gridMins[i] : mins[i];
    model.boundsMax[i] = lightGrid ? gridMaxs[i] : maxs[i];
  }
  emissionState.surfaceStart = bsp.numDrawSurfaces;
  emissionState.brushStart = bsp.numBrushes;
  model.surfaceStart = bsp.numDrawSurfaces;
  model.brushStart = bsp.numBrushes;
  EmitBrushes(e->brushes);
}

// Call once all of the model's surfaces are emitted and filtered into the tree: the counts are
// differences from BeginModel, so 55 surfaces now and 40 then give 15.
void EndModel(TreeNode* headNode) {
  PrintVerbose("--- EndModel ---\n");
  EmitDrawNodes(headNode);
  BspModel& model = bsp.models[bsp.numModels];
  model.surfaceCount = bsp.numDrawSurfaces - emissionState.surfaceStart;
  model.brushCount = bsp.numBrushes - emissionState.brushStart;
  bsp.numModels++;
}

void EmitLeaf(TreeNode* node) {
  if (bsp.numLeafs >= MAX_MAP_LEAFS) Error("MAX_MAP_LEAFS");
  BspLeaf& leaf = bsp.leafs[bsp.numLeafs++];
  std::memset(&leaf, 0, sizeof(leaf));
  leaf.cluster = node->cluster;
  leaf.area = node->area;
  for (int i = 0; i < 3; i++) {
    leaf.boundsMin[i] = TruncatedBound(node->mins[i]);
    leaf.boundsMax[i] = TruncatedBound(node->maxs[i]);
  }
  leaf.leafBrushStart = bsp.numLeafBrushes;
  for (const Brush* b = node->brushes; b; b = b->next) {
    if (bsp.numLeafBrushes >= MAX_MAP_LEAFBRUSHES) Error("MAX_MAP_LEAFBRUSHES");
    // Fragments in the tree are listed under the map brush they came from, as only that one was
    // emitted. A brush without a source uses its own number, which a copy made after BeginModel
    // has inherited.
    const Brush* source = b->sourceBrush ? b->sourceBrush : b;
    bsp.leafBrushes[bsp.numLeafBrushes++] = source->outputNumber;
    leaf.leafBrushCount++;
  }
  // An opaque leaf keeps its brushes but lists no surfaces; its surface start and count stay zero.
  if (node->opaque) return;
  leaf.leafSurfaceStart = bsp.numLeafSurfaces;
  for (const DrawSurfRef* ref = node->drawSurfRefs; ref; ref = ref->next) {
    if (bsp.numLeafSurfaces >= MAX_MAP_LEAFFACES) Error("MAX_MAP_LEAFFACES");
    bsp.leafSurfaces[bsp.numLeafSurfaces++] = ref->outputNumber;
    leaf.leafSurfaceCount++;
  }
}

namespace {

// Appends the node's record and returns its index. Both child references stay zero until
// EmitDrawNodes fills them in.
int NewDrawNode(const TreeNode* node) {
  if (bsp.numNodes >= MAX_MAP_NODES) Error("MAX_MAP_NODES");
  BspNode& out = bsp.nodes[bsp.numNodes];
  std::memset(&out, 0, sizeof(out));
  for (int i = 0; i < 3; i++) {
    out.boundsMin[i] = TruncatedBound(node->mins[i]);
    out.boundsMax[i] = TruncatedBound(node->maxs[i]);
  }
  if (node->planenum & 1) Error("WriteDrawNodes_r: odd planenum");
  out.planenum = node->planenum;
  return bsp.numNodes++;
}

}  // namespace

// A reference is a node index when not negative, and -(leaf index + 1) for a leaf. With fresh
// counts, a root whose front child is a node with two leaves and whose back child is a leaf gives
// node 1 the children -2 and -3, and node 0 the children 1 and -4.
int EmitDrawNodes(TreeNode* node) {
  if (node->planenum == -1) {
    EmitLeaf(node);
    // EmitLeaf has already raised the count, so this equals -(leaf index + 1): the first leaf, 1,
    // yields -2.
    return -bsp.numLeafs;
  }
  // Depth first, front child first, as a recursive walk would number them.
  struct Frame {
    int index;
    const TreeNode* node;
    int nextChild;
  };
  // An explicit stack keeps a very deep tree from exhausting the call stack.
  std::vector<Frame> stack;
  int top = NewDrawNode(node);
  stack.push_back({top, node, 0});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.nextChild == 2) {
      stack.pop_back();
      continue;
    }
    int side = frame.nextChild++;
    int index = frame.index;
    TreeNode* child = frame.node->children[side];
    if (child->planenum == -1) {
      // The reference is taken before EmitLeaf raises the count, hence the added 1.
      bsp.nodes[index].child[side] = -(bsp.numLeafs + 1);
      EmitLeaf(child);
      continue;
    }
    int childIndex = NewDrawNode(child);
    bsp.nodes[index].child[side] = childIndex;  // frame may move: write through the index
    stack.push_back({childIndex, child, 0});
  }
  return top;
}
