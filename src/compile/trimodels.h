// misc_model entities: the surfaces of MD3 and ASE models placed into the
// world as triangle soups, moved by the entity's origin and, for MD3, turned
// by its angle and scaled by its model scale.
#pragma once

#include <string>

#include "common/mathlib.h"

struct Tree;

// The counters of the last AddTriangleModels.
struct TriangleModelState {
  int models = 0;  // models found
  int surfaces = 0;
  int vertexes = 0;
  int indexes = 0;
};
extern TriangleModelState triangleModelState;
void ResetTriangleModels();

// The phase: every misc_model after the world becomes draw surfaces of the
// world. The tree is not used.
void AddTriangleModels(Tree* tree);
// entityNum names the entity in messages.
void InsertMD3Model(const std::string& path, const Vec3& origin, const Vec3& scale, float angle, int entityNum);
void InsertASEModel(const std::string& path, const Vec3& origin, float angle, int entityNum);
