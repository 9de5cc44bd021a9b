/*
 * Builds a small game directory and level on disk, runs the compiler, vis and the volume lighter
 * on them, and averages or samples the resulting lightmap texels. CompileAndVis writes the files
 * that VolumeLight later reads, so it has to run first with the same directory and level name. The
 * measuring functions read the global bsp and load nothing themselves: the caller must have read
 * the lit level into it. Surfaces are picked by Matches or by kind.
 */
#include "vlight_levels.h"

#include <cmath>

namespace vlighttest {

namespace {

// A 4 x 4 red image: its left half nearly opaque (alpha 200), its right
// half mostly clear (alpha 100).
std::string GrateTga() {
  // Zeroed TGA header: type 2 is uncompressed true colour, then the low bytes of width and height,
  // 32 bits per pixel and 8 alpha bits. Rows are identical, so their vertical order does not
  // matter.
  std::string tga(18, '\0');
  tga[2] = 2;
  tga[12] = tga[14] = 4;
  tga[16] = 32;
  tga[17] = 8;
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      const bool opaque = x < 2;
      // The braced list keeps the zero bytes; a string literal would end at the first one.
      tga += std::string{'\0', '\0', static_cast<char>(0xff), static_cast<char>(opaque ? 200 : 100)};  // BGRA
    }
  return tga;
}

}  // namespace

void WriteGame(const TempDir& dir) {
  WriteFile(dir.File("game/baseorl/scripts/shaderlist.txt"), "base\n");
  WriteFile(dir.File("game/baseorl/scripts/base.shader"),
            "textures/base/wall\n{\n}\n"
            "textures/base/lamp\n{\nbrask_surfacelight 3000\nbrask_lightsubdivide 128\n}\n"
            "textures/base/sky\n{\nsurfaceparm sky\nsurfaceparm noimpact\nsurfaceparm nolightmap\n"
            "brask_sun 1 1 1 200 30 60\n}\n"
            "textures/base/grate\n{\nsurfaceparm trans\nsurfaceparm alphashadow\nsurfaceparm nonsolid\n}\n"
            "textures/base/traced\n{\nbrask_tracelight\n}\n"
            "textures/base/curve\n{\n}\n");
  WriteFile(dir.File("game/baseorl/textures/base/grate.tga"), GrateTga());
}

CommandResult CompileAndVis(const TempDir& dir, const Level& level, const std::string& name) {
  WriteGame(dir);
  WriteFile(dir.File(name + ".map"), level.Text());
  CommandResult compile = RunBrask({"-fs_basepath", dir.File("game"), name}, dir.path());
  // A failed compile returns at once, so the test sees its exit code and output, not those of vis.
  if (compile.exitCode != 0) return compile;
  CommandResult vis = RunBrask({"-fs_basepath", dir.File("game"), "-vis", "-saveprt", name}, dir.path());
  vis.output = compile.output + vis.output;
  return vis;
}

CommandResult VolumeLight(const TempDir& dir, const std::vector<std::string>& switches, const std::string& name) {
  std::vector<std::string> arguments = {"-fs_basepath", dir.File("game"), "-vlight"};
  // The switches go after -vlight and before the level name, which stays last.
  arguments.insert(arguments.end(), switches.begin(), switches.end());
  arguments.push_back(name);
  return RunBrask(arguments, dir.path());
}

namespace {

// Tolerates 0.01 per component in both the normal and the bounds; one vertex outside the box
// rejects the surface.
bool Matches(const BspDrawSurface& s, const SurfaceFilter& f) {
  for (int k = 0; k < 3; k++)
    if (std::fabs(s.lmVectors[2][k] - f.normal[k]) > 0.01f) return false;
  for (int v = 0; v < s.vertCount; v++) {
    const DrawVert& vert = bsp.drawVerts[s.vertStart + v];
    for (int k = 0; k < 3; k++)
      if (vert.position[k] < f.mins[k] - 0.01f || vert.position[k] > f.maxs[k] + 0.01f) return false;
  }
  // A negative index means no lightmap page, and the callers turn it into a byte offset.
  return s.lmIndex >= 0;
}

}  // namespace

Brightness MeasureKind(int kind) {
  return MeasureSurfaces({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, kind);
}

Brightness MeasureSurfaces(const SurfaceFilter& filter, int kind) {
  Brightness b;
  double sum = 0.0, r = 0.0, g = 0.0, bl = 0.0;
  for (int i = 0; i < bsp.numDrawSurfaces; i++) {
    const BspDrawSurface& s = bsp.drawSurfaces[i];
    // A kind of zero or more replaces the filter entirely, which is why MeasureKind can pass
    // zeros.
    if (kind >= 0 ? (s.kind != kind || s.lmIndex < 0) : !Matches(s, filter)) continue;
    for (int y = 0; y < (s.lmHeight & 0xff); y++)
      for (int x = 0; x < (s.lmWidth & 0xff); x++) {
        // A page is 128 x 128 texels of 3 bytes. Page 1, row 2, column 3 is texel 16384 + 256 + 3
        // = 16643, byte 49929.
        const uint8_t* t = &bsp.lightBytes[(s.lmIndex * 16384 + (s.lmTop + y) * 128 + s.lmLeft + x) * 3];
        const double v = (t[0] + t[1] + t[2]) / 3.0;
        sum += v;
        r += t[0];
        g += t[1];
        bl += t[2];
        if (v > b.max) b.max = v;
        b.texels++;
      }
  }
  // Without texels the averages stay 0 and nothing is divided by zero.
  if (b.texels) {
    b.average = sum / b.texels;
    b.red = r / b.texels;
    b.green = g / b.texels;
    b.blue = bl / b.texels;
  }
  return b;
}

double TexelBrightnessAt(const SurfaceFilter& filter, float x, float y, float z) {
  const Rgb t = TexelAt(filter, x, y, z);
  return t.r < 0 ? -1.0 : (t.r + t.g + t.b) / 3.0;
}

Rgb TexelAt(const SurfaceFilter& filter, float x, float y, float z) {
  const float p[3] = {x, y, z};
  for (int i = 0; i < bsp.numDrawSurfaces; i++) {
    const BspDrawSurface& s = bsp.drawSurfaces[i];
    if (!Matches(s, filter)) continue;
    // Texel (u, v) lies at lmOrigin + u * lmVectors[0] + v * lmVectors[1].
    float d[3];
    for (int k = 0; k < 3; k++) d[k] = p[k] - s.lmOrigin[k];
    float uv[2];
    for (int r = 0; r < 2; r++) {
      const float* axis = s.lmVectors[r];
      const float len2 = axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2];
      // Dividing by the squared length gives texel steps: 40 units along an axis of 16 gives 640 /
      // 256 = 2.5, which rounds to 3.
      uv[r] = (d[0] * axis[0] + d[1] * axis[1] + d[2] * axis[2]) / len2;
    }
    const int u = static_cast<int>(std::lround(uv[0]));
    const int v = static_cast<int>(std::lround(uv[1]));
    // Another surface that passes the filter may still hold the point.
    if (u < 0 || v < 0 || u >= (s.lmWidth & 0xff) || v >= (s.lmHeight & 0xff)) continue;
    const uint8_t* t = &bsp.lightBytes[(s.lmIndex * 16384 + (s.lmTop + v) * 128 + s.lmLeft + u) * 3];
    return Rgb{t[0], t[1], t[2]};
  }
  return Rgb{};
}

}  // namespace vlighttest
