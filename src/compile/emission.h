// Filling the level file from the compiler's records: shaders, planes, models
// with their brushes, the nodes and leaves of each model's tree, and the
// entity keys that tie brush entities to models and switched lights to light
// styles.
#pragma once

#include <string>
#include <unordered_map>

struct Brush;
struct TreeNode;

constexpr int MAX_SWITCHED_LIGHTS = 32;

struct EmissionState {
  int currentEntity = 0;  // the entity being compiled, read by BeginModel
  int surfaceStart = 0;   // of the model being compiled
  int brushStart = 0;
  // Index of each shader record by its name in lower case.
  std::unordered_map<std::string, int> shaderIndexes;
};
extern EmissionState emissionState;
void ResetEmission();

// Gives every entity after the world that has a brush or a patch its "model"
// key, "*1", "*2", ... in table order.
void SetModelNumbers();
// Gives every targeted light a "style" key: lights of one target name share
// a style, numbered from 32 in the order the names are met.
void SetLightStyles();

// Index of the shader record of the name (case ignored), added when new; none means "noshader".
int EmitShader(const char* name);
void EmitPlanes();
void EmitBrushes(Brush* list);

void BeginBSPFile();
// Planes and entity text, then "<source>.bsp".
void EndBSPFile();
void BeginModel();
void EndModel(TreeNode* headNode);
// Emits the subtree (nodes depth first, front child first) and returns its reference.
int EmitDrawNodes(TreeNode* node);
void EmitLeaf(TreeNode* node);
