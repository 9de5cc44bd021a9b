/*
 * Turns misc_model entities into draw surfaces. AddTriangleModels walks the entity table, checks
 * the angle and scale keys, and hands the model path to the MD3 or ASE inserter. These load the
 * model, take one new draw surface for each of its surfaces and fill in vertices already placed in
 * the world. Counts gather in triangleModelState, which is cleared at the start of a run and
 * printed at its end. A missing model gives a warning and the run goes on, while a non-finite key
 * or a vertex out of range stops it.
 */
#include "compile/trimodels.h"

#include <cmath>
#include <cstring>

#include "common/files.h"
#include "compile/primitives.h"
#include "compile/surfaces.h"
#include "formats/entities.h"
#include "formats/models.h"
#include "formats/shaders.h"
#include "base/output.h"

TriangleModelState triangleModelState;

void ResetTriangleModels() { triangleModelState = TriangleModelState(); }

namespace {

// Radians per step of a packed normal's latitude and longitude (2 pi / 256).
constexpr float kNormalStep = 0.024543693f;

[[noreturn]] void RefuseKey(int entityNum, const char* key, const char* value) {
  Error("Entity %i (misc_model): \"%s\" \"%s\" is not a finite number", entityNum, key, value);
}

void WarnMissing(const std::string& path, const Vec3& origin) {
  Print("WARNING: misc_model at %i %i %i: model %s not found\n", static_cast<int>(origin[0]),
        static_cast<int>(origin[1]), static_cast<int>(origin[2]), path.c_str());
}

// A model scaled or placed this far cannot be compiled with the level's float
// arithmetic; it is refused like a map point out of range.
void CheckPosition(const float* position, const std::string& path, int entityNum) {
  for (int i = 0; i < 3; i++) {
    // The test is a negated <= so that a NaN coordinate, which fails any comparison, is refused
    // too.
    if (!(std::fabs(position[i]) <= MAX_MAP_POINT_COORD))
      Error("Entity %i (misc_model): model %s reaches beyond +-1048576", entityNum, path.c_str());
  }
}

// Gives MD3 and ASE surfaces the same starting marks; the caller fills vertices and indexes.
// Callers use the reference within one loop pass, before the next surface is allocated.
DrawSurface& NewModelSurface(const char* shader) {
  DrawSurface& ds = AllocDrawSurface();
  ds.miscModel = 1;
  ds.shaderInfo = FindShaderInfo(shader);
  ds.fogNum = -1;
  ds.lightmapNum = -1;
  return ds;
}

}  // namespace

// Turns each vertex about the z axis first, then scales along the world axes, then adds the
// origin. The factor 0.015625 is 1/64: with angle 90 and scale (2, 1, 1), a raw (64, 0, 0) lands
// one unit along y, and the x factor has no effect on it.
void InsertMD3Model(const std::string& path, const Vec3& origin, const Vec3& scale, float angle, int entityNum) {
  TriangleModelState& t = triangleModelState;
  const float radians = angle / 180.0f * MathPi;
  const float c = std::cos(radians);
  const float s = std::sin(radians);

  bool found = false;
  const Md3Model* model = LoadModel(path, &found);
  if (!model) {
    if (!found) WarnMissing(path, origin);  // a bad file has said what is wrong
    return;
  }
  t.models++;
  t.surfaces += static_cast<int>(model->surfaces.size());

  for (const Md3Surface& surface : model->surfaces) {
    DrawSurface& ds = NewModelSurface(surface.shader.c_str());
    // The vertices below keep the model's order, so its indexes stay valid without renumbering.
    ds.indexes = surface.indexes;
    ds.verts.resize(surface.verts.size());
    for (size_t v = 0; v < surface.verts.size(); v++) {
      const Md3Vertex& in = surface.verts[v];
      DrawVert& out = ds.verts[v];
      const float x = in.xyz[0];
      const float y = in.xyz[1];
      const float z = in.xyz[2];
      out.position[0] = (x * c - y * s) * scale[0] * 0.015625f + origin[0];
      out.position[1] = (y * c + x * s) * scale[1] * 0.015625f + origin[1];
      out.position[2] = z * scale[2] * 0.015625f + origin[2];
      // Tested after placement, so scale and origin both count. AddTriangleModels does not test
      // the origin key itself; a non-finite origin carries into the position and is stopped here.
      CheckPosition(out.position, path, entityNum);
      out.texCoord[0] = in.st[0];
      out.texCoord[1] = in.st[1];
      out.lightmapCoord[0] = out.lightmapCoord[1] = 0.0f;

      // The high byte is the latitude and the low byte the longitude. A value of 0 gives (0, 0,
      // 1); 0x0040 gives longitude 64 steps, a quarter turn, and so (1, 0, 0).
      const float lat = static_cast<float>((in.normal >> 8) & 0xff) * kNormalStep;
      const float lng = static_cast<float>(in.normal & 0xff) * kNormalStep;
      const float nx = std::cos(lat) * std::sin(lng);
      const float ny = std::sin(lat) * std::sin(lng);
      const float nz = std::cos(lng);
      // The normal turns with the vertices; scale and origin do not enter into it.
      out.normal[0] = nx * c - ny * s;
      out.normal[1] = ny * c + nx * s;
      out.normal[2] = nz;
      std::memset(out.color, 255, sizeof(out.color));
    }
    t.vertexes += ds.numVerts();
    t.indexes += static_cast<int>(ds.indexes.size());
  }
}

void InsertASEModel(const std::string& path, const Vec3& origin, float /*angle*/, int entityNum) {
  TriangleModelState& t = triangleModelState;
  const AseModel* model = LoadASEModel(path);
  if (!model) {
    WarnMissing(path, origin);
    return;
  }
  t.models++;
  t.surfaces += model->surfaceCount;

  // The angle and scale keys do not turn ASE models.
  for (const Polyset& set : model->surfaces) {
    DrawSurface& ds = NewModelSurface(set.materialName.c_str());
    const int count = static_cast<int>(set.triangles.size()) * 3;
    ds.verts.resize(static_cast<size_t>(count));
    ds.indexes.resize(static_cast<size_t>(count));
    for (int k = 0; k < count; k++) {
      // Corners are not shared between triangles, so vertex k is simply corner k % 3 of triangle k
      // / 3 and its index is k. Vertex 4 is corner 1 of triangle 1.
      const AseTriangle& tri = set.triangles[static_cast<size_t>(k / 3)];
      const int corner = k % 3;
      DrawVert& out = ds.verts[static_cast<size_t>(k)];
      for (int j = 0; j < 3; j++) {
        out.position[j] = origin[j] + tri.xyz[corner][j];
        out.normal[j] = tri.normal[corner][j];
      }
      CheckPosition(out.position, path, entityNum);
      out.texCoord[0] = tri.st[corner][0];
      out.texCoord[1] = tri.st[corner][1];
      out.lightmapCoord[0] = out.lightmapCoord[1] = 0.0f;
      std::memset(out.color, 255, sizeof(out.color));
      ds.indexes[static_cast<size_t>(k)] = k;
    }
    t.vertexes += count;
    t.indexes += count;
  }
}

void AddTriangleModels(Tree* /*tree*/) {
  PrintVerbose("----- AddTriangleModels -----\n");
  ResetTriangleModels();

  for (int i = 1; i < entityTable.num_entities; i++) {
    const Entity* entity = &entityTable.entities[i];
    if (CompareNoCase(EntityKeyValue(entity, "classname"), "misc_model") != 0) continue;

    const float angle = EntityKeyFloat(entity, "angle");
    if (!std::isfinite(angle)) RefuseKey(i, "angle", EntityKeyValue(entity, "angle"));
    Vec3 origin;
    EntityKeyVector(entity, "origin", origin.v);

    Vec3 scale(1.0f, 1.0f, 1.0f);
    const float uniform = EntityKeyFloat(entity, "modelscale");
    if (!std::isfinite(uniform)) RefuseKey(i, "modelscale", EntityKeyValue(entity, "modelscale"));
    // A modelscale that reads as 0 keeps the default factor of 1 instead of collapsing the model.
    if (uniform != 0.0f) scale = Vec3(uniform, uniform, uniform);
    Vec3 perAxis;
    EntityKeyVector(entity, "modelscale_vec", perAxis.v);
    for (int j = 0; j < 3; j++)
      if (!std::isfinite(perAxis[j])) RefuseKey(i, "modelscale_vec", EntityKeyValue(entity, "modelscale_vec"));
    // A non-zero modelscale_vec replaces modelscale and is not multiplied with it: 2 together with
    // "1 1 3" gives (1, 1, 3).
    if (Vec3Length(perAxis) != 0.0f) scale = perAxis;

    const std::string model = EntityKeyValue(entity, "model");
    if (model.empty()) {
      Print("WARNING: misc_model at %i %i %i without a model key\n", static_cast<int>(origin[0]),
            static_cast<int>(origin[1]), static_cast<int>(origin[2]));
      continue;
    }
    // The extension is looked for anywhere in the path, in all lower or all upper case; other
    // spellings end in the unknown-type message.
    if (model.find(".md3") != std::string::npos || model.find(".MD3") != std::string::npos) {
      InsertMD3Model(model, origin, scale, angle, i);
    } else if (model.find(".ase") != std::string::npos || model.find(".ASE") != std::string::npos) {
      InsertASEModel(model, origin, angle, i);
    } else {
      Print("Unknown misc_model type: %s\n", model.c_str());
    }
  }

  const TriangleModelState& t = triangleModelState;
  PrintVerbose("%9d triangle models\n", t.models);
  Print("%9d triangle surfaces\n", t.surfaces);
  Print("%9d triangle vertexes\n", t.vertexes);
  PrintVerbose("%9d triangle indexes\n", t.indexes);
}
