/*
 * Drives a volume lighting run from its command line to the rewritten level. RunVolumeLight parses
 * the switches into the shared vlight state, reads the level and its portal file, builds texel
 * tables, facets and lights, and then hands over to CastAllLights. That casts the lights on worker
 * threads, runs the bounce passes, stores the lightmaps and last traces the surfaces left to the
 * tracer. The phases pass their results on through the globals bsp and vlight rather than as
 * arguments, so their order matters.
 */
#include "vlight/vlight.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/output.h"
#include "base/settings.h"
#include "base/threads.h"
#include "common/files.h"
#include "formats/bspfile.h"
#include "formats/entities.h"
#include "formats/shaders.h"
#include "vlight/facets.h"
#include "vlight/finish.h"
#include "vlight/levelcheck.h"
#include "vlight/lightmapbits.h"
#include "vlight/lightportals.h"
#include "vlight/lightsources.h"
#include "vlight/lightsteps.h"
#include "vlight/texels.h"
#include "vlight/vlightdata.h"
#include "vlight/volumes.h"

namespace {

void HelpEntry(const char* entry, const char* text) { Print("%-20s// %s\n", entry, text); }
void HelpMore(const char* text) { Print("%24s%s\n", "", text); }

// The value after switch i, or null when it is the last argument.
const char* SwitchValue(int argc, char** argv, int& i) {
  if (i + 1 >= argc) return nullptr;
  // Moves the caller's loop index onto the value, so that the loop's own i++ then steps to the
  // next switch.
  return argv[++i];
}

// Returns the index of the first argument that does not start with a dash, or argc when there is
// none. The scan starts at 1 because argv[0] is the mode switch.
int ParseSwitches(int argc, char** argv) {
  VLightSettings& set = vlight.settings;
  int i = 1;
  for (; i < argc; i++) {
    const char* a = argv[i];
    if (a[0] != '-') break;
    struct Flag {
      const char* name;
      bool* flag;
      const char* message;
    };
    const Flag flags[] = {
        {"-novertex", &set.novertex, "No vertex lighting = true\n"},
        {"-nogrid", &set.nogrid, "No grid lighting = true\n"},
        {"-nostitching", &set.nostitching, "No stitching = true\n"},
        {"-noalphashading", &set.noalphashading, "No alpha shading = true\n"},
        {"-nocolorshading", &set.nocolorshading, "Old style alpha shading = true\n"},
        {"-nobackfaceculling", &set.nobackfaceculling, "No backface culling = true\n"},
        {"-tracelight", &set.tracelight, "Default trace light = true\n"},
    };
    bool matched = false;
    for (const Flag& f : flags) {
      if (std::strcmp(a, f.name)) continue;
      *f.flag = true;
      Print("%s", f.message);
      matched = true;
    }
    if (matched) continue;
    if (!std::strcmp(a, "-v")) {
      settings.verbose = true;
      continue;
    }
    // A switch named here needs its own branch in the chain below, since the last else takes
    // whatever is left as -radiosity.
    const bool valued = !std::strcmp(a, "-threads") || !std::strcmp(a, "-area") || !std::strcmp(a, "-point") ||
                        !std::strcmp(a, "-samplesize") || !std::strcmp(a, "-radiosity");
    if (!valued) Error("Unknown switch: \"%s\"", a);
    const char* value = SwitchValue(argc, argv, i);
    // A switch without its value leaves no file name.
    if (!value) Error("No file to process. Run with -? (or -h, -help) for help");
    if (!std::strcmp(a, "-threads")) {
      settings.threads = std::atoi(value);
      Print("Num threads = %d\n", settings.threads);
    } else if (!std::strcmp(a, "-area")) {
      // The value multiplies the present scale: -area 2 turns the default 0.25 into 0.5, and a
      // second -area 2 makes it 1.
      set.areaScale = static_cast<float>(std::atof(value)) * set.areaScale;
      Print("Area light scaling at %f\n", set.areaScale);
    } else if (!std::strcmp(a, "-point")) {
      set.pointScale = static_cast<float>(std::atof(value)) * set.pointScale;
      Print("Point light scaling at %f\n", set.pointScale);
    } else if (!std::strcmp(a, "-samplesize")) {
      settings.samplesize = std::atoi(value);
      if (settings.samplesize < 1) settings.samplesize = 1;
      Print("Lightmap sample size is %dx%d units\n", settings.samplesize, settings.samplesize);
    } else {
      set.radiosity = std::atoi(value);
      Print("radiosity = %d\n", set.radiosity);
    }
  }
  return i;
}

void ReadAmbient() {
  const Entity* world = entityTable.num_entities > 0 ? &entityTable.entities[0] : nullptr;
  Vec3 colour;
  float ambient = 0.0f;
  if (world) {
    const char* text = EntityKeyValue(world, "_color");
    if (text[0]) std::sscanf(text, "%f %f %f", &colour[0], &colour[1], &colour[2]);
    ambient = EntityKeyFloat(world, "ambient");
  }
  Vec3Scale(colour, ambient, vlight.ambient);
  // Written as a negated range test so that NaN, which fails both comparisons, is zeroed along
  // with infinite and huge values.
  for (int k = 0; k < 3; k++)
    if (!(vlight.ambient[k] > -1.0e9f && vlight.ambient[k] < 1.0e9f)) vlight.ambient[k] = 0.0f;
}

// The worker threads free and take back memory all through a run. Handing it
// back to the system each time costs fresh page faults later, and growing a
// thread's heap in small steps takes a process-wide lock that stalls every
// other thread's page faults: keep freed memory and grow in large steps.
void KeepFreedMemory() {
  // Up to 1 GiB of free memory stays at the top of the heap, and the heap grows with 32 MiB to
  // spare. Blocks below 32 MiB come from the heap too, as a mapping of their own would go back to
  // the system on free.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 32 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

// Wall time of one phase with -v, so the serial parts of a threaded run show.
void PrintPhaseTime(const char* phase, double& since) {
  const double now = PhaseClock();
  PrintVerbose("%-24s %8.3f s\n", phase, now - since);
  since = now;
}

}  // namespace

// The defaults 0.25, 7500 and 0 quoted for -area, -point and -radiosity repeat the initialisers in
// VLightSettings; change both together.
void PrintVolumeLightHelp() {
  Print("Usage: brask -vlight <switches> <bspfile>\n");
  Print("\n");
  Print("**** SWITCHES ****\n");
  HelpEntry("-?", "Displays this help");
  Print("%s\n", std::string(78, '-').c_str());
  HelpEntry("-v", "Outputs verbose information");
  HelpEntry("-threads <n>", "Sets the number of threads used to compile the map");
  HelpMore("(1 for 1 CPU - default 1)");
  HelpEntry("-area <v>", "Scales the light intensity of area lights to v");
  HelpMore("(default 0.25)");
  HelpEntry("-point <w>", "Scales the light intensity of point lights to w");
  HelpMore("(default 7500)");
  HelpEntry("-samplesize <n>", "Sets the lightmap pixel size to nxn units");
  HelpMore("(default 16x16)");
  HelpEntry("-novertex", "Do not calculate vertex lighting");
  HelpEntry("-nogrid", "Do not calculate light grid for dynamic model lighting");
  HelpEntry("-nostitching", "Do not stitch polygons before lighting");
  HelpEntry("-noalphashading", "Do not use alpha shading");
  HelpEntry("-nocolorshading", "Do not use colored alpha shading");
  HelpEntry("-nobackfaceculling", "?");
  HelpEntry("-tracelight", "Uses the \"-light\" light algorithm for all surface");
  HelpMore("unless a surface uses a shader with the shader option");
  HelpMore("\"brask_vlight\"");
  HelpEntry("-radiosity <n>", "Bounces radiosity n times (default 0)");
  Print("\n");
}

void CastAllLights() {
  double phase = PhaseClock();
  ReadAmbient();
  const int count = static_cast<int>(vlight.lights.size());
  Print("%7i lights\n", count);
  // One work item per light, so CastLight may change its own light without a lock. What the
  // threads share, such as the texel sums and hit counts, is atomic.
  RunWorkItems(count, true, [](int i) { CastLight(*vlight.lights[static_cast<size_t>(i)]); });
  long long hits = 0;
  for (const auto& lit : vlight.litSurfaces)
    if (lit) hits += lit->volumeHits.load();
  Print("%7lli light volumes casted\n", hits);
  Print("%7i lights in solid\n", vlight.lightsInSolid.load());
  PrintPhaseTime("cast", phase);
  vlight.bounceFactor = 1.0f;
  // The factor doubles after each pass: with -radiosity 3 the passes run at 1, 2 and 4. With 0 no
  // pass runs.
  for (int pass = 0; pass < vlight.settings.radiosity; pass++) {
    BouncePass();
    vlight.bounceFactor *= 2.0f;
  }
  PrintPhaseTime("bounce", phase);
  StoreLightmaps();
  PrintPhaseTime("store", phase);
  ForcedTraceLight();
  PrintPhaseTime("forced trace", phase);
}

void ForcedTraceLight() {
  Print("Forced trace light\n");
  RunWorkItems(bsp.numDrawSurfaces, true, [](int i) {
    const BspDrawSurface& s = bsp.drawSurfaces[i];
    if (s.kind == KIND_TRIANGLES || s.lmIndex < 0) return;
    // A surface past the end of originMarked counts as unmarked, so an empty table is allowed.
    const bool marked =
        i < static_cast<int>(vlight.originMarked.size()) && vlight.originMarked[static_cast<size_t>(i)];
    const ShaderInfo* shader = FindShaderInfo(BspName(bsp.shaders[s.shaderIndex].shaderName).c_str());
    // With -tracelight a surface is traced unless its shader sets vlight; without it, a surface is
    // traced when its shader sets tracelight.
    const bool traced = vlight.settings.tracelight ? !shader->vlight : shader->tracelight != 0;
    if (marked || traced) TraceSurfaceLightmap(i);
  });
}

int RunVolumeLight(int argc, char** argv) {
  if (ServeHelp(argc, argv, "---- VLight help ----\n", PrintVolumeLightHelp, FEEDBACK_VLIGHT_HELP)) return 0;
  Print("----- Vertex lighting ----\n");
  KeepFreedMemory();
  // Must come before ParseSwitches, which writes into vlight.settings: a later reset would put the
  // defaults back.
  ResetVLight();
  const int fileIndex = ParseSwitches(argc, argv);
  SetThreadCount();
  // The file name has to be the last argument. This catches both a missing name, where fileIndex
  // equals argc, and anything that follows the name.
  if (fileIndex != argc - 1) Error("No file to process. Run with -? (or -h, -help) for help");
  std::string base = MakeAbsolutePath(argv[fileIndex]);
  RemoveExtension(base);
  const std::string bspPath = base + ".bsp";
  const std::string prtPath = base + ".prt";
  CheckPathLength(bspPath, "The level file name");
  double phase = PhaseClock();
  ReadShaderScripts();
  Print("Reading %s\n", bspPath.c_str());
  ReadBspFile(bspPath);
  ParseEntityLump();
  ReadGridSize();
  CountVolumeLightmaps();
  CheckLevelForVolumeLight();
  LoadLightPortals(prtPath);
  MarkModelOriginSurfaces();
  PrintPhaseTime("read level", phase);
  LightGridAndVertices();
  PrintPhaseTime("grid and vertices", phase);
  HighBitsGuard guard;
  VL_Y_StripHighBits();
  // Taken here, so the duration printed at the end leaves out reading the level and the grid and
  // vertex phase.
  const double start = SecondsNow();
  // Sized from bsp.lightBytesSize, so the level must be read by now. A lump of 49152 bytes gets
  // 49152 light sums and 16384 texel areas.
  AllocateTexelTables();
  PrintPhaseTime("texel tables", phase);
  BuildFacets();
  PrintPhaseTime("facets", phase);
  ComputeTexelAreas();
  PrintPhaseTime("texel areas", phase);
  vlight.lights.clear();
  CreateEntityLights();
  CreateSurfaceLights();
  CreateSkyLights();
  PrintPhaseTime("light sources", phase);
  CastAllLights();
  PrintPhaseTime("cast to forced trace", phase);
  // Has to run before the save, so that the sizes are written with the bits that were set aside
  // before the facets were built.
  VL_Y_StoreHighBits();
  Print("Writing %s\n", bspPath.c_str());
  SaveBspFile(bspPath);
  PrintPhaseTime("write level", phase);
  PrintProcessDuration("VLight", SecondsNow() - start);
  SaveFeedback(FEEDBACK_VLIGHT_LOG);
  return 0;
}
