#include "compile/compile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "compile/brushes.h"
#include "compile/emission.h"
#include "compile/map.h"
#include "compile/portals.h"
#include "compile/tree.h"
#include "formats/entities.h"
#include "formats/shaders.h"
#include "base/output.h"
#include "base/settings.h"

namespace {

[[noreturn]] void StagesNotAvailable() {
  Error("The remaining compile stages (surfaces, the second tree, the portal file and emission) are not available "
        "yet in this version of brask");
}

struct TreeDeleter {
  void operator()(Tree* tree) const { FreeTree(tree); }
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

void ProcessWorldModel() {
  Entity* world = &entityTable.entities[0];
  const char* blockSize = EntityKeyValue(world, "_blocksize");
  if (blockSize[0]) {
    treeState.blockSize = ParseBlockSize(blockSize);
    Print("Block size = %i\n", treeState.blockSize);
  }

  TreePtr tree(FaceBSP(MakeStructuralFaceList(world->brushes)));
  MakeTreePortals(tree.get());
  FilterStructuralBrushesIntoTree(world, tree.get());

  if (!FloodEntities(tree.get())) {
    ReportLeak(tree.get());
    if (settings.leaktest) {
      Print("*** Map is leaked, aborting leaktest ***\n");
      // Saved first, so the level editor can show the leak line.
      SaveFeedback(FEEDBACK_COMPILE_LOG);
      std::fflush(nullptr);
      std::exit(0);
    }
    tree.reset();
    StagesNotAvailable();
  }
  FillOutside(tree->headNode);
  tree.reset();
  StagesNotAvailable();
}

void ProcessModels() {
  bool verbose = settings.verbose;
  int modelCount = 0;
  for (int i = 0; i < entityTable.num_entities; i++) {
    const Entity* entity = &entityTable.entities[i];
    if (!entity->brushes && !entity->patches) continue;
    PrintVerbose("---------- Model %i ----------\n", modelCount);
    if (i != 0) StagesNotAvailable();  // brush entities need the surface stages
    ProcessWorldModel();
    modelCount++;
    if (!settings.verboseentities) settings.verbose = false;
  }
  settings.verbose = verbose;
}

void CompileRun() {
  ReadShaderScripts();
  LoadMapFile(settings.tempMapPath.empty() ? settings.mapPath : settings.tempMapPath);
  SetModelNumbers();
  SetLightStyles();
  ProcessModels();
  StagesNotAvailable();
}
