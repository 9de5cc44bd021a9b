/*
 * Drives the lighting of one level from the command line to the saved file. RunLight turns the
 * switches into the shared settings and lightSettings, reads the level into bsp and hands over to
 * LightLevel, which prepares surfaces, entities and tracing. LightWorld then runs the passes: the
 * grid, the surfaces, one round for each radiosity bounce with a fresh list of lights, and last
 * the vertex light steps. Work on surfaces goes to the worker threads through RunSurfaceItems, and
 * each pass reads the light list and envelopes set up just before it.
 */
#include "light/light.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>

#include "base/output.h"
#include "base/settings.h"
#include "base/threads.h"
#include "common/files.h"
#include "formats/bspfile.h"
#include "formats/entities.h"
#include "formats/shaders.h"
#include "light/grid.h"
#include "light/lightlevel.h"
#include "light/lightmaps.h"
#include "light/lights.h"
#include "light/lightsettings.h"
#include "light/radiosity.h"
#include "light/trace.h"

// LightWorld reaches the diffuse light step through this table, so replacing that entry changes
// what lights each bounce.
RadiosityHooks radiosityHooks{StoreLightmapColor, StoreVertexColor, RadCreateDiffuseLights};

namespace {

const char* const noFileMessage = "No file to process. Run with -? (or -h, -help) for help";

// As atof, with a value beyond any finite float an error.
float ReadSwitchFloat(const char* switchName, const char* text) {
  // atof gives 0 for text that is no number, so such a value passes as 0; only an infinite or NaN
  // result is an error.
  const float value = static_cast<float>(std::atof(text));
  if (!std::isfinite(value)) Error("The value of %s is not a finite number: \"%s\"", switchName, text);
  return value;
}

void PrintHelpEntry(const char* entry, const char* description) { PrintSwitchHelp(entry, 17, description); }

void PrintHelpContinuation(const char* text) { Print("%s%s\n", std::string(21, ' ').c_str(), text); }

// Surfaces from the largest lightmap down, so that the last items a phase
// hands out are small and every thread stays busy to the end. Equal sizes keep
// surface order; the order only decides who works when, never a result.
std::vector<int> SurfacesLargestFirst() {
  std::vector<long long> cost(static_cast<size_t>(bsp.numDrawSurfaces));
  for (int i = 0; i < bsp.numDrawSurfaces; i++) {
    const BspDrawSurface& s = bsp.drawSurfaces[i];
    // A surface with a negative lmIndex has no texels to count. The width is widened first so the
    // product is made in long long: 128 by 128 is 16384, or 65536 with extra sampling.
    long long texels = s.lmIndex >= 0 ? static_cast<long long>(LightmapWidthOf(s)) * (s.lmHeight & 0xffff) : 0;
    if (lightSettings.extra) texels *= 4;
    // The vertices count too, so surfaces without a lightmap are still ordered by their work.
    cost[static_cast<size_t>(i)] = texels + (s.vertCount > 0 ? s.vertCount : 0);
  }
  std::vector<int> order(static_cast<size_t>(bsp.numDrawSurfaces));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return cost[static_cast<size_t>(a)] > cost[static_cast<size_t>(b)]; });
  return order;
}

void RunSurfaceItems(void (*item)(int)) {
  // The order is a permutation of the surface numbers, so each surface is handed out exactly once.
  // The lambda refers to this local vector, which must therefore outlive all the work items.
  const std::vector<int> order = SurfacesLargestFirst();
  RunWorkItems(bsp.numDrawSurfaces, true, [&](int i) { item(order[static_cast<size_t>(i)]); });
}

// The world entity, or an empty one for a level without entities.
const Entity* WorldEntity() {
  // A static, so the pointer stays valid after the return and callers never have to test for null.
  static const Entity empty{};
  return entityTable.num_entities > 0 ? &entityTable.entities[0] : &empty;
}

void PrintLightCulling() {
  PrintVerbose("%9lld lights plane culled\n", lightSources.planeCulled.load());
  PrintVerbose("%9lld lights envelope culled\n", lightSources.envelopeCulled.load());
  PrintVerbose("%9lld lights bounds culled\n", lightSources.boundsCulled.load());
  PrintVerbose("%9lld lights cluster culled\n", lightSources.clusterCulled.load());
}

void PrintGridCulling() {
  PrintVerbose("%9lld grid points envelope culled\n", gridState.envelopeCulled.load());
  PrintVerbose("%9lld grid points bounds culled\n", gridState.boundsCulled.load());
}

}  // namespace

// The grid world key, checked: a spacing that is not a positive finite
// number would divide the world by zero.
void ReadWorldGridSize() {
  const char* value = EntityKeyValue(WorldEntity(), "gridsize");
  // Without a value the spacing already in lightSettings stays.
  if (!value[0]) return;
  // Numbers missing from the text stay 0 and fail the test below: "64 64" leaves the third at 0
  // and is an error, not a default.
  double read[3] = {0.0, 0.0, 0.0};
  std::sscanf(value, "%lf %lf %lf", &read[0], &read[1], &read[2]);
  for (int i = 0; i < 3; i++) {
    // Tested after narrowing to float, since a finite double such as 1e300 does not fit in one.
    const float v = static_cast<float>(read[i]);
    if (!std::isfinite(v) || v < 1.0f)
      Error("The world's \"gridsize\" \"%s\" must hold three numbers of at least 1", value);
    lightSettings.gridSize[i] = v;
  }
  Print("Grid size = {%1.1f, %1.1f, %1.1f}\n", lightSettings.gridSize[0], lightSettings.gridSize[1],
        lightSettings.gridSize[2]);
}

// Ambient light is the world's colour times its "ambient" key: a colour of 1 0.5 0.5 with ambient
// 10 gives 10, 5, 5. The entities must have been parsed by now.
void SetupAmbient() {
  const Entity* world = WorldEntity();
  float color[3];
  EntityKeyVector(world, "_color", color);
  const float ambient = EntityKeyFloat(world, "ambient");
  for (int i = 0; i < 3; i++) {
    lightSettings.ambientColor[i] = color[i] * ambient;
    if (!std::isfinite(lightSettings.ambientColor[i]))
      Error("The world's \"_color\" \"%s\" and \"ambient\" \"%s\" do not make a finite ambient light",
            EntityKeyValue(world, "_color"), EntityKeyValue(world, "ambient"));
  }
}

// The defaults quoted here are plain text, not read from the settings, so a changed default has to
// be changed here as well.
void PrintLightHelp() {
  Print("Usage: brask -light <switches> <bspfile>\n");
  Print("\n");
  Print("**** SWITCHES ****\n");
  PrintHelpEntry("-?", "Displays this help");
  Print("%s\n", std::string(76, '-').c_str());
  PrintHelpEntry("-v", "Outputs verbose information");
  PrintHelpEntry("-threads <n>", "Sets the number of threads used to compile the map");
  PrintHelpContinuation("(1 for 1 CPU - default 1)");
  PrintHelpEntry("-area <v>", "Scales the light intensity of area lights to v");
  PrintHelpContinuation("(default 0.25)");
  PrintHelpEntry("-point <w>", "Scales the light intensity of point lights to w");
  PrintHelpContinuation("(default 7500)");
  PrintHelpEntry("-bounce <n>", "Bounces light n times (radiosity) (default 0)");
  PrintHelpEntry("-bouncegrid", "*Automatically triggered*");
  PrintHelpEntry("-smooth", "Subsamples shadow edges (anti-aliasing)");
  PrintHelpEntry("-fast", "Enables fast mode (potentially dimmer in some cases)");
  PrintHelpEntry("-fastgrid", "Enables fast mode for lightgrid calcs (helps large maps)");
  PrintHelpEntry("-fastbounce", "Enables fast mode for radiosity");
  PrintHelpEntry("-cheap", "Enables cheap mode (stop calculating after RGB >= 255)");
  PrintHelpEntry("-cheapgrid", "Enables cheap mode for lightgrid calcs (helps large maps)");
  PrintHelpEntry("-notrace", "Do not cast any shadows");
  PrintHelpEntry("-patchshadows", "Enables patches to cast shadows");
  PrintHelpEntry("-extra", "Enables super sampling for anti-aliasing");
  PrintHelpEntry("-extrawide", "Same as extra but smoother more");
  PrintHelpEntry("-samplesize <n>", "Sets the lightmap pixel size to nxn units (default 16x16)");
  PrintHelpEntry("-nogrid", "Do not calculate light grid for dynamic model lighting");
  PrintHelpEntry("-novertex", "Do not calculate vertex lighting");
  PrintHelpEntry("-border", "Creates a debugging border around the lightmap");
  PrintHelpEntry("-nosurf", "*Unused*");
  PrintHelpEntry("-dump", "*Unused*");
}

// Returns the index of the level name, which must be the last argument. Switches end at the first
// argument without a dash: in "light -bounce 2 -fast map" the loop stops at 4, which is argc - 1.
// A further word after the name is an error.
int ParseLightSwitches(int argc, char** argv) {
  struct FlagSwitch {
    const char* name;
    // Unused places are null, which the loop that sets the flags skips.
    bool* flags[3];
    const char* printed;
  };
  LightSettings& ls = lightSettings;
  const FlagSwitch flags[] = {
      {"-smooth", {&ls.smooth}, "Smoothing enabled\n"},
      {"-fast", {&ls.fast, &ls.fastgrid, &ls.fastbounce}, "Fast mode enabled\n"},
      {"-fastgrid", {&ls.fastgrid}, "Fast grid lighting enabled\n"},
      {"-fastbounce", {&ls.fastbounce}, "Fast bounce mode enabled\n"},
      {"-cheap", {&ls.cheap, &ls.cheapgrid}, "Cheap mode enabled\n"},
      {"-cheapgrid", {&ls.cheapgrid}, "Cheap grid mode enabled\n"},
      {"-notrace", {&ls.notrace}, "No occlusion tracing\n"},
      {"-patchshadows", {&ls.patchshadows}, "Patch shadow casting enabled\n"},
      {"-extra", {&ls.extra}, "Extra detail tracing\n"},
      {"-extrawide", {&ls.extra, &ls.extrawide}, "Extra wide detail tracing\n"},
      {"-novertex", {&ls.novertex}, "No vertex lighting = true\n"},
      {"-nogrid", {&ls.nogrid}, "No grid lighting = true\n"},
      {"-border", {&ls.border}, "Adding debug border to lightmaps\n"},
      {"-nosurf", {&ls.nosurf}, "Not tracing against surfaces\n"},
      {"-dump", {&ls.dump}, "Dumping occlusion maps\n"},
  };
  int i = 1;
  for (; i < argc; i++) {
    const char* arg = argv[i];
    if (arg[0] != '-') break;
    // A value switch given last has no value and leaves no file name.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Error("%s", noFileMessage);
      // Moves the loop's own index past the value, so a value that starts with a dash is not read
      // as a switch.
      return argv[++i];
    };
    // Names are compared whole, so "-fast" does not match "-fastgrid". The flag is used only when
    // no value switch below matches.
    const FlagSwitch* flag = nullptr;
    for (const FlagSwitch& entry : flags)
      if (!std::strcmp(arg, entry.name)) flag = &entry;
    if (!std::strcmp(arg, "-tempname")) {
      // The value is taken and dropped; left in place, it would be read as the level name.
      value();
    } else if (!std::strcmp(arg, "-v")) {
      settings.verbose = true;
    } else if (!std::strcmp(arg, "-threads")) {
      settings.threads = ReadClampedInt(value());
    } else if (!std::strcmp(arg, "-area")) {
      // Multiplies the scale already there, so the switch is relative and repeats compound: -area
      // 2 -area 3 scales by 6. Two finite factors can still overflow, hence the second test.
      ls.areaScale *= ReadSwitchFloat(arg, value());
      if (!std::isfinite(ls.areaScale)) Error("-area scales the area lights beyond any finite number");
      Print("Area light scaling at %f\n", ls.areaScale);
    } else if (!std::strcmp(arg, "-point")) {
      ls.pointScale *= ReadSwitchFloat(arg, value());
      if (!std::isfinite(ls.pointScale)) Error("-point scales the point lights beyond any finite number");
      Print("Point light scaling at %f\n", ls.pointScale);
    } else if (!std::strcmp(arg, "-bounce")) {
      ls.bounceCount = ReadClampedInt(value());
      if (ls.bounceCount < 0) ls.bounceCount = 0;
      if (ls.bounceCount > 0) Print("Radiosity enabled with %d bounce(s)\n", ls.bounceCount);
    } else if (!std::strcmp(arg, "-bouncegrid")) {
      ls.bounceGrid = true;
      // The message depends on -bounce having come earlier on the command line; the flag is set in
      // either order.
      if (ls.bounceCount > 0) Print("Grid lighting with radiosity enabled\n");
    } else if (!std::strcmp(arg, "-samplesize")) {
      settings.samplesize = ReadClampedInt(value());
      if (settings.samplesize < 1) settings.samplesize = 1;
      Print("Lightmap sample size is %dx%d units\n", settings.samplesize, settings.samplesize);
    } else if (flag) {
      for (bool* f : flag->flags)
        if (f) *f = true;
      Print("%s", flag->printed);
    } else {
      Error("Unknown switch: \"%s\"", arg);
    }
  }
  if (i != argc - 1) Error("%s", noFileMessage);
  return i;
}

// RunLight does not call this itself. A second run in the same process needs it first, since the
// switches only turn flags on and multiply the scales, so values would carry over from the run
// before.
void ResetLightRun() {
  ResetLightState();
  ResetRadiosity();
  ResetLights();
  ResetGrid();
  ResetTrace();
  ResetLightSettings();
}

void LightWorld() {
  SetupClusters();
  // Runs even with -nogrid, which skips only the tracing of the grid. It needs the spacing that
  // ReadWorldGridSize has settled.
  SetupGrid();

  // Must come before the grid is traced, since TraceGridPoint adds this colour to each point on
  // the first pass.
  SetupAmbient();

  PrintVerbose("--- Creating Lights ---\n");
  MakeEntityLights();
  Print("%d point lights\n", lightSources.pointLightCount);
  Print("%d area lights\n", lightSources.areaLightCount);

  if (!lightSettings.nogrid) {
    // Envelopes depend on the kind of pass, so they are set up for the grid here and again for the
    // surfaces below.
    SetupEnvelopes(true, lightSettings.fastgrid);
    Print("--- Tracing Grid ---\n");
    TraceGrid();
    Print("%d x %d x %d = %d grid points\n", gridState.gridBounds[0], gridState.gridBounds[1],
          gridState.gridBounds[2], bsp.numGridPoints);
    PrintGridCulling();
  }

  // Made before any pass stores into them, so no two work items race to.
  if (lightSettings.bounceCount > 0) CreateRadiosityStores();
  SetupEnvelopes(false, lightSettings.fast);
  Print("--- Tracing Lightmaps ---\n");
  RunSurfaceItems(TraceSurface);
  Print("%9lld visible samples\n", lightState.visibleSamples.load());
  Print("%9lld occluded samples\n", lightState.occludedSamples.load());
  Print("%9lld subsampled samples\n", lightState.subsampledSamples.load());
  PrintVerbose("%9d min surfaces traced against for a single sample\n", traceStatistics.minSurfacesTested.load());
  PrintVerbose("%9d max surfaces traced against for a single sample\n", traceStatistics.maxSurfacesTested.load());
  // Guards the division: with no traces there is no average.
  if (traceStatistics.traceCount > 0)
    PrintVerbose("%9lld avg surfaces traced against for a single sample\n",
                 traceStatistics.totalSurfacesTested.load() / traceStatistics.traceCount.load());
  PrintLightCulling();

  // Radiosity: each bounce replaces the lights with the light the surfaces reflect.
  const int bounces = lightSettings.bounceCount;
  for (int bounce = 1; lightSettings.bounceCount > 0; bounce++) {
    // Set before any tracing of the round: it makes TraceGridPoint add to the stored light and
    // leave out the sun and the ambient colour, which the first pass has already counted.
    lightSettings.bouncing = true;
    Print("\n--- Radiosity (bounce %d of %d) ---\n", bounce, bounces);
    // The lights of the pass before have to go first, or their light would be counted again in
    // this one.
    FreeLights();
    radiosityHooks.createDiffuseLights();
    SetupEnvelopes(false, lightSettings.fastbounce);
    if (!lightSources.lights) {
      Print("No diffuse light to calculate, ending radiosity.\n");
      break;
    }
    Print("Writing %s\n", settings.sourcePath.c_str());
    // Puts the light of the passes finished so far on disk before the next one starts. The vertex
    // light steps at the end have not run on this copy.
    SaveBspFile(settings.sourcePath);
    if (lightSettings.bounceGrid) {
      // Cleared so that the figures printed after the pass are those of this bounce alone; the
      // surface counters below are cleared for the same reason.
      gridState.envelopeCulled = 0;
      gridState.boundsCulled = 0;
      Print("--- Bouncing Grid ---\n");
      TraceGrid();
      PrintGridCulling();
      Print("%i x %i x %i = %i grid\n", gridState.gridBounds[0], gridState.gridBounds[1], gridState.gridBounds[2],
            bsp.numGridPoints);
    }
    lightSources.planeCulled = 0;
    lightSources.envelopeCulled = 0;
    lightSources.boundsCulled = 0;
    lightSources.clusterCulled = 0;
    Print("--- Bouncing Lightmaps ---\n");
    RunSurfaceItems(TraceSurface);
    PrintLightCulling();
    lightSettings.bounceCount--;
  }
  // Also reached when the loop ends early for lack of diffuse light, so the flag does not stay
  // set.
  lightSettings.bouncing = false;

  Print("--- Fixing Vertex Light ---\n");
  // Both vertex light steps wait until the last bounce has been added. Fixing works surface by
  // surface on the threads, and stitching follows as a single call once that work has been handed
  // through.
  RunSurfaceItems(FixVertexLight);
  Print("--- Stitching Vertex Light ---\n");
  StitchVertexLight();
}

void LightLevel() {
  AllocateSurfaceTables();
  CheckLightLeafs();
  SetupSky();
  // ReadWorldGridSize and SetupAmbient read keys from the entity table, so the lump has to be
  // parsed before either.
  ParseEntityLump();
  ReadWorldGridSize();

  InitTrace();
  SetModelOrigins();
  CountLightmaps();
  CheckLightSurfaces();
  MakeSurfaceLights();

  LightWorld();
}

int RunLight(int argc, char** argv) {
  if (ServeHelp(argc, argv, "---- Light help ----\n", PrintLightHelp, FEEDBACK_LIGHT_HELP)) return 0;
  Print("----- Lighting ----\n");
  // Cleared before the switches are read, so only a -v given to this stage makes it verbose.
  settings.verbose = false;
  const int fileIndex = ParseLightSwitches(argc, argv);
  // Follows the switches because -threads may have just changed settings.threads.
  SetThreadCount();

  const double start = SecondsNow();
  std::string path = MakeAbsolutePath(argv[fileIndex]);
  // The extension is dropped before ".bsp" is added, so "maps/a.map" names the level "maps/a.bsp".
  RemoveExtension(path);
  AppendMissingExtension(path, ".bsp");
  CheckPathLength(path, "The level file name");
  // The bounce passes save to the same place.
  settings.sourcePath = path;

  ReadShaderScripts();
  Print("Reading %s\n", path.c_str());
  ReadBspFile(path);
  LightLevel();

  Print("Writing %s\n", path.c_str());
  // Replaces the level that was read, along with any copy saved between bounces, as all of them
  // share this path.
  SaveBspFile(path);

  PrintProcessDuration("Light", SecondsNow() - start);
  SaveFeedback(FEEDBACK_LIGHT_LOG);
  return 0;
}
