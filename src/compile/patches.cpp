#include "compile/patches.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/files.h"
#include "common/mathlib.h"
#include "compile/map.h"
#include "formats/entities.h"
#include "formats/shaders.h"
#include "formats/tokenizer.h"
#include "base/output.h"
#include "base/settings.h"

namespace {

[[noreturn]] void RefusePatchNumber(const std::string& what) {
  FeedbackSelect(what.c_str(), mapState.currentEntity, mapState.currentPrimitive, true);
  Error("%s", what.c_str());  // not reached: an error select ends the run
}

Vec3 PositionOf(const DrawVert& v) { return Vec3(v.position[0], v.position[1], v.position[2]); }

// True when every control point lies on one line through point 0 (or on point 0).
bool PatchIsDegenerate(const Mesh& mesh) {
  int count = mesh.width * mesh.height;
  Vec3 origin = PositionOf(mesh.verts[0]);
  int first = 1;
  while (first < count && Vec3NearlyEqual(PositionOf(mesh.verts[first]), origin)) first++;
  if (first == count) return true;

  Vec3 direction;
  Vec3Sub(origin, PositionOf(mesh.verts[first]), direction);
  Vec3Normalise(direction, direction);
  Vec3 opposite = direction;
  Vec3Negate(opposite);
  for (int k = first + 1; k < count; k++) {
    Vec3 point = PositionOf(mesh.verts[k]);
    if (Vec3NearlyEqual(point, origin)) continue;
    Vec3 d;
    Vec3Sub(origin, point, d);
    Vec3Normalise(d, d);
    if (!Vec3NearlyEqual(d, direction) && !Vec3NearlyEqual(d, opposite)) return false;
  }
  return true;
}

}  // namespace

void FreePatch(Patch* patch) {
  if (!patch) return;
  free(patch->mesh.verts);
  free(patch);
}

void FreePatchList(Patch* first) {
  while (first) {
    Patch* next = first->next;
    FreePatch(first);
    first = next;
  }
}

void ParsePatch() {
  MatchToken("{");
  NextToken(true);
  std::string textureName = currentToken;
  if (mapState.numMapBrushSides >= MAX_MAP_BRUSHSIDES) Error("MAX_MAP_BRUSHSIDES");
  mapState.numMapBrushSides++;

  float info[5];
  ReadRealList(5, info);
  // The curve code reads the point after every odd one, so sizes are odd and at least 3.
  for (int i = 0; i < 2; i++) {
    if (!(info[i] >= 0.0f && info[i] <= static_cast<float>(MAX_PATCH_SIZE))) Error("ParsePatch: bad size");
  }
  int width = static_cast<int>(info[0]);
  int height = static_cast<int>(info[1]);
  if (width < 3 || height < 3 || width % 2 == 0 || height % 2 == 0) Error("ParsePatch: bad size");

  Mesh mesh;
  mesh.width = width;
  mesh.height = height;
  size_t bytes = sizeof(DrawVert) * static_cast<size_t>(width) * static_cast<size_t>(height);
  mesh.verts = static_cast<DrawVert*>(safe_malloc(bytes));
  memset(static_cast<void*>(mesh.verts), 0, bytes);
  // Released if a later read of this patch ends the run in a test.
  struct MeshGuard {
    DrawVert*& verts;
    ~MeshGuard() { free(verts); }
  } guard{mesh.verts};

  // Control points are listed column by column.
  MatchToken("(");
  for (int i = 0; i < width; i++) {
    MatchToken("(");
    for (int j = 0; j < height; j++) {
      float values[5];
      ReadRealList(5, values);
      for (int k = 0; k < 5; k++) {
        if (!std::isfinite(values[k])) RefusePatchNumber("non-finite number in the map");
      }
      for (int k = 0; k < 3; k++) {
        if (fabsf(values[k]) > MAX_MAP_POINT_COORD)
          RefusePatchNumber(FormatString("point coordinate %.0f beyond +-1048576", values[k]));
      }
      DrawVert& v = mesh.verts[j * width + i];
      v.position[0] = values[0];
      v.position[1] = values[1];
      v.position[2] = values[2];
      v.texCoord[0] = values[3];
      v.texCoord[1] = values[4];
    }
    MatchToken(")");
  }
  MatchToken(")");

  NextToken(true);
  if (mapState.brushFormat != BRUSH_FORMAT_OLD && strcmp(currentToken, "}") != 0) {
    FreeEntityPairs(ParseEpar());
  } else {
    PushBackToken();
  }
  MatchToken("}");
  MatchToken("}");

  if (settings.nocurves) return;

  if (PatchIsDegenerate(mesh)) {
    FeedbackSelect("degenerate patch", mapState.currentEntity, mapState.currentPrimitive, false);
    return;
  }

  Patch* patch = static_cast<Patch*>(safe_malloc(sizeof(Patch)));
  memset(static_cast<void*>(patch), 0, sizeof(Patch));
  patch->mesh = mesh;
  mesh.verts = nullptr;  // now owned by the patch
  patch->shaderInfo = FindShaderInfo(FormatString("textures/%s", textureName.c_str()).c_str());
  Entity* entity = &entityTable.entities[mapState.currentEntity];
  patch->next = entity->patches;
  entity->patches = patch;
}
