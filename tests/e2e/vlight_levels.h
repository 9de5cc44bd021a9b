// Levels for the volume lighter's end-to-end tests: hollow rooms of box
// brushes, lights, and the game directory with the shaders they use; and
// measures of the lightmap texels of the surfaces of a written level.
#pragma once

#include <string>
#include <vector>

#include "formats/bspfile.h"
#include "map_text.h"
#include "test_support.h"

namespace vlighttest {

struct Level {
  std::string world;     // brushes of the world entity
  std::string entities;  // further entities

  void Add(const Box& box) { world += BrushText(box); }
  // The six walls of a room, 16 units thick, around the open box.
  void Room(const int mins[3], const int maxs[3], const char* shader = "base/wall") {
    const int t = 16;
    const int x0 = mins[0], y0 = mins[1], z0 = mins[2], x1 = maxs[0], y1 = maxs[1], z1 = maxs[2];
    Add({{x0 - t, y0 - t, z0 - t}, {x1 + t, y1 + t, z0}, shader});
    Add({{x0 - t, y0 - t, z1}, {x1 + t, y1 + t, z1 + t}, shader});
    Add({{x0 - t, y0 - t, z0}, {x0, y1 + t, z1}, shader});
    Add({{x1, y0 - t, z0}, {x1 + t, y1 + t, z1}, shader});
    Add({{x0, y0 - t, z0}, {x1, y0, z1}, shader});
    Add({{x0, y1, z0}, {x1, y1 + t, z1}, shader});
  }
  void Entity(const std::string& pairs) { entities += "{\n" + pairs + "}\n"; }
  void Light(int x, int y, int z, int intensity, const std::string& more = "") {
    Entity(FormatString("\"classname\" \"light\"\n\"origin\" \"%d %d %d\"\n\"light\" \"%d\"\n", x, y, z, intensity) +
           more);
  }
  std::string Text() const {
    return "{\n\"classname\" \"worldspawn\"\n" + world + "}\n" + entities;
  }
};

// The test shaders: plain walls, a light-emitting lamp, a sky with a sun,
// an alpha-shadowed grate with its image, and surfaces the tracer lights.
void WriteGame(const TempDir& dir);

// Compiles, vises keeping the portal file, and returns the output of both.
CommandResult CompileAndVis(const TempDir& dir, const Level& level, const std::string& name = "room");
CommandResult VolumeLight(const TempDir& dir, const std::vector<std::string>& switches,
                          const std::string& name = "room");

// Brightness of the lightmap texels of the surfaces whose plane normal and
// vertex bounds match, in the level held in memory.
struct Brightness {
  double average = 0.0;
  double max = 0.0;
  int texels = 0;
  double red = 0.0, green = 0.0, blue = 0.0;  // averages per channel
};
struct SurfaceFilter {
  float normal[3];
  float mins[3];  // the surface's vertex bounds lie inside these
  float maxs[3];
};
Brightness MeasureSurfaces(const SurfaceFilter& filter, int kind = -1);
// The same over the surfaces of one kind (KIND_PATCH, ...).
Brightness MeasureKind(int kind);
// The texel of a planar surface's lightmap nearest to a point of its plane.
// -1 when no such texel exists.
double TexelBrightnessAt(const SurfaceFilter& filter, float x, float y, float z);
// Its three bytes; all -1 when no such texel exists.
struct Rgb {
  int r = -1, g = -1, b = -1;
};
Rgb TexelAt(const SurfaceFilter& filter, float x, float y, float z);

}  // namespace vlighttest
