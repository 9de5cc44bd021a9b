#include "compile/compile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/output.h"
#include "base/settings.h"
#include "common/files.h"
#include "compile/brushes.h"
#include "compile/emission.h"
#include "compile/filter.h"
#include "compile/terrain.h"
#include "compile/fog.h"
#include "compile/lightmaps.h"
#include "compile/map.h"
#include "compile/patches.h"
#include "compile/portalfile.h"
#include "compile/portals.h"
#include "compile/surfaces.h"
#include "compile/tjunctions.h"
#include "compile/tree.h"
#include "compile/trimodels.h"
#include "formats/bspfile.h"
#include "formats/entities.h"
#include "formats/shaders.h"

namespace {

// Freeing a tree of 50,000 leaves with their portals and brushes takes a
// tenth of a second that nothing waits for: a tree done with is freed on a
// thread of its own while the compile goes on. It touches nothing but its own
// nodes, portals, brushes and windings (whose pool is safe across threads).
class TreeReleaser {
 public:
  ~TreeReleaser() { Wait(); }
  void Release(Tree* tree) {
    if (!tree) return;
    std::lock_guard<std::mutex> hold(lock_);
    threads_.emplace_back([tree] { FreeTree(tree); });
  }

  void Wait() {
    std::vector<std::thread> finishing;
    {
      std::lock_guard<std::mutex> hold(lock_);
      finishing.swap(threads_);
    }
    for (std::thread& t : finishing) t.join();
  }

 private:
  std::mutex lock_;
  std::vector<std::thread> threads_;
};

TreeReleaser treeReleaser;

// The world's trees and line tables are not freed when the world model is
// done: the process ends soon after, and freeing them then only delayed the
// exit, and slowed the writing of the level beside it. Never destroyed, so
// they stay reachable to the end; ResetCompileState frees them for callers
// that go on in the same process.
struct LeftToExit {
  std::vector<Tree*> trees;
  std::vector<std::unique_ptr<TJunctionTables>> tables;
};
LeftToExit* const leftToExit = new LeftToExit;

void FreeLeftToExit() {
  for (Tree* tree : leftToExit->trees) FreeTree(tree);
  leftToExit->trees.clear();
  leftToExit->tables.clear();
}

struct TreeDeleter {
  void operator()(Tree* tree) const { treeReleaser.Release(tree); }
};
using TreePtr = std::unique_ptr<Tree, TreeDeleter>;

// Reports the leak on the console, in the .lin file and as a feedback node.
void ReportLeak(Tree* tree) {
  PrintWarning("**********************\n");
  PrintWarning("*------ Leaked ------*\n");
  PrintWarning("**********************\n");
  _xmlNode* polyline = LeakFile(tree);
  _xmlNode* message = FeedbackNewElement("message", "MAP LEAKED\n", "3");
  if (polyline) FeedbackAddChild(message, polyline);
  FeedbackAddNode(message);
}

}  // namespace

int ParseBlockSize(const std::string& value) {
  const char* text = value.c_str();
  char* end = nullptr;
  errno = 0;
  long number = std::strtol(text, &end, 10);
  bool isInteger = end != text && errno == 0;
  if (isInteger) {
    while (*end == ' ' || *end == '\t') end++;
    isInteger = *end == '\0';
  }
  if (!isInteger || number > INT_MAX) {
    Print("WARNING: _blocksize \"%s\" is not a whole number, using %i\n", text, DEFAULT_BLOCK_SIZE);
    return DEFAULT_BLOCK_SIZE;
  }
  if (number < 0) {
    Print("WARNING: _blocksize %ld is negative, using %i\n", number, DEFAULT_BLOCK_SIZE);
    return DEFAULT_BLOCK_SIZE;
  }
  return static_cast<int>(number);
}

namespace {

// Model 0 must be the world, or every "*N" would point at the wrong model;
// and only structural brushes can seal it, so say so before the tree is built
// from nothing.
void CheckWorldModel() {
  const Entity* world = &entityTable.entities[0];
  if (entityTable.num_entities == 0 || (!world->brushes && !world->patches))
    Error("The world (entity 0) has no brushes and no patches: a level needs at least one structural brush in "
          "the worldspawn entity");
  if (!world->brushes)
    Error("The world (entity 0) has only patches and no brush: patches do not seal a level; enclose it with "
          "structural brushes in the worldspawn entity");
  int brushes = 0;
  for (const Brush* b = world->brushes; b; b = b->next, brushes++)
    if (!b->detail) return;
  Error("The world (entity 0) has no structural brush: its %i brush%s detail (a detail, translucent or "
        "non-solid shader makes a brush detail), so the level cannot be sealed; make the outer walls structural",
        brushes, brushes == 1 ? " is" : "es are all");
}

}  // namespace

bool ProcessWorldModel() {
  PrintVerbose("---------- Model %i ----------\n", bsp.numModels);
  emissionState.currentEntity = 0;
  Entity* world = &entityTable.entities[0];
  const char* blockSize = EntityKeyValue(world, "_blocksize");
  if (blockSize[0]) {
    treeState.blockSize = ParseBlockSize(blockSize);
    Print("Block size = %i\n", treeState.blockSize);
  }

  BeginModel();
  world->firstDrawSurface = 0;
  PatchMapDrawSurfs(world);

  TreePtr tree(FaceBSP(MakeStructuralFaceList(world->brushes)));
  MakeTreePortals(tree.get());
  FilterStructuralBrushesIntoTree(world, tree.get());

  // The first tree is kept to the end with the second: freeing it beside the
  // later phases, while they allocate on every thread, slowed them by more
  // than the freeing takes.
  TreePtr firstTree;
  bool leaked = !FloodEntities(tree.get());
  if (leaked) {
    ReportLeak(tree.get());
    if (settings.leaktest) {
      Print("*** Map is leaked, aborting leaktest ***\n");
      return false;
    }
    ClipSidesIntoTree(world, tree.get());
  } else {
    FillOutside(tree->headNode);
    ClipSidesIntoTree(world, tree.get());
    firstTree = std::move(tree);
    tree.reset(FaceBSP(MakeVisibleFaceList(world->brushes)));
    MakeTreePortals(tree.get());
    FilterStructuralBrushesIntoTree(world, tree.get());
  }

  NumberClusters(tree.get());
  if (!leaked) HoldPortalFile(tree.get());
  if (settings.glview) OutputPortals(tree.get(), settings.sourcePath);
  FloodAreas(tree.get());
  FilterDetailBrushesIntoTree(world, tree.get());
  AddTriangleModels(tree.get());
  if (!settings.nofog) FogDrawSurfs();
  if (!settings.nosubdivide) SubdivideDrawSurfs(world, tree.get());
  MergeSides(world, tree.get());
  if (!settings.notjunc) {
    FixTJunctions(world);
    leftToExit->tables.push_back(std::make_unique<TJunctionTables>(TakeTJunctionTables()));
  }
  AllocateLightmaps(world);
  FilterDrawsurfsIntoTree(world, tree.get());
  EndModel(tree->headNode);
  if (firstTree) leftToExit->trees.push_back(firstTree.release());
  leftToExit->trees.push_back(tree.release());
  return true;
}

void ProcessSubModel(int entityNum, bool verbose) {
  VerboseScope scope(verbose);
  PrintVerbose("---------- Model %i ----------\n", bsp.numModels);
  emissionState.currentEntity = entityNum;
  Entity* e = &entityTable.entities[entityNum];
  BeginModel();
  e->firstDrawSurface = NumMapDrawSurfs();
  AddHeldTerrainSurfaces(e);
  PatchMapDrawSurfs(e);

  // Brush entities are not partitioned: one open leaf holds all their brushes.
  TreePtr tree(AllocTree());
  TreeNode* leaf = AllocNode();
  leaf->planenum = -1;
  leaf->opaque = 0;
  for (const Brush* b = e->brushes; b; b = b->next) {
    Brush* copy = CopyBrush(b);
    copy->next = leaf->brushes;
    leaf->brushes = copy;
  }
  tree->headNode = leaf;

  ClipSidesIntoTree(e, tree.get());
  if (!settings.nosubdivide) SubdivideDrawSurfs(e, tree.get());
  MergeSides(e, tree.get());
  if (!settings.notjunc) FixTJunctions(e);
  AllocateLightmaps(e);
  FilterDrawsurfsIntoTree(e, tree.get());
  EndModel(leaf);
}

CompileResult ProcessModels() {
  CheckWorldModel();
  BeginBSPFile();
  for (int i = 0; i < entityTable.num_entities; i++) {
    const Entity* entity = &entityTable.entities[i];
    if (!entity->brushes && !entity->patches) continue;
    if (i == 0) {
      if (!ProcessWorldModel()) return CompileResult::LeakTestStopped;
    } else {
      // Sub-models are as verbose as the world only with -verboseentities.
      ProcessSubModel(i, settings.verbose && settings.verboseentities);
    }
  }
  return CompileResult::Written;
}

void WaitForReleasedTrees() { treeReleaser.Wait(); }

void ResetCompileState() {
  WaitForReleasedTrees();
  FreeLeftToExit();
  ResetEntities();  // brushes and patches go with their records
  ResetMap();
  ResetTerrain();
  ResetTree();
  ResetPortals();
  ResetPortalFile();
  ResetSurfaces();
  ResetTriangleModels();
  ResetFog();
  ResetTJunctions();
  ResetLightmaps();
  ResetFilter();
  ResetEmission();
  ResetBspFile();
}

CompileResult CompileRun() {
  ResetSurfaces();
  ResetEmission();
  ResetFilter();
  ReadShaderScripts();
  LoadMapFile(settings.tempMapPath.empty() ? settings.mapPath : settings.tempMapPath);
  SetModelNumbers();
  SetLightStyles();
  if (ProcessModels() == CompileResult::LeakTestStopped) {
    WaitForReleasedTrees();
    return CompileResult::LeakTestStopped;
  }
  EndBSPFile();
  SaveHeldPortalFile();
  WarnAboutLightmapPages();
  WaitForReleasedTrees();
  return CompileResult::Written;
}
