/*
 * Turns the command line into one run. BraskMain picks the mode from the first argument and hands
 * the remaining arguments to that mode's function; without a mode word it compiles a map.
 * InitPaths takes the general switches out of argv midway, so the modes tested before it see the
 * arguments as typed. CompileMain parses its switches into the global settings, derives the file
 * paths from the map argument, and then either refreshes the entities of an existing level or runs
 * the full compile. The table compileSwitches drives both the parser and the help text, which
 * keeps the two in step.
 */
#include "shell/driver.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/files.h"
#include "compile/compile.h"
#include "compile/emission.h"
#include "compile/map.h"
#include "formats/bspfile.h"
#include "formats/entities.h"
#include "formats/shaders.h"
#include "light/light.h"
#include "shell/bspinfo.h"
#include "shell/gamepaths.h"
#include "shell/pictures.h"
#include "base/output.h"
#include "base/settings.h"
#include "base/threads.h"
#include "vis/vis.h"
#include "vlight/vlight.h"

namespace {

// The parser only asks whether the kind is VALUE_NONE, which decides if the next argument is
// consumed. The conversion itself is chosen by the switch's name in ParseCompileSwitches.
enum SwitchValue { VALUE_NONE, VALUE_TEXT, VALUE_INT, VALUE_REAL };

// A row with a flag needs no further code. A row with a value, or one without a flag such as
// -tmpout, takes effect only through its own branch in ParseCompileSwitches.
struct CompileSwitch {
  const char* name;
  const char* placeholder;  // shown in the help after the switch
  const char* help;
  SwitchValue value;
  bool* flag;              // set to true by a switch without a value
  const char* recognised;  // printed when the switch is met (null: nothing)
};

// In the order they are tested and listed in the help.
const CompileSwitch compileSwitches[] = {
    {"-tempname", "<name>", "Makes brask work on the temp filename \"name\"", VALUE_TEXT, nullptr, nullptr},
    {"-threads", "<n>", "Sets the number of threads used to compile the map (1 for 1 CPU - default 1)", VALUE_INT,
     nullptr, nullptr},
    {"-glview", "", "Outputs the portals to a .gl file", VALUE_NONE, &settings.glview, nullptr},
    {"-v", "", "Outputs verbose information", VALUE_NONE, &settings.verbose, "verbose = true\n"},
    {"-draw", "", "Enables realtime debug drawing output", VALUE_NONE, &settings.drawflag, "drawflag = true\n"},
    {"-nowater", "", "Do not compile water, slime and lava", VALUE_NONE, &settings.nowater, "nowater = true\n"},
    {"-noopt", "", "*Unused*", VALUE_NONE, &settings.noopt, "noopt = true\n"},
    {"-nofill", "", "*Unused*", VALUE_NONE, &settings.nofill, "nofill = true\n"},
    {"-nodetail", "", "Disables detail brushes rendering", VALUE_NONE, &settings.nodetail, "nodetail = true\n"},
    {"-fulldetail", "", "Treats detail brushes as normal ones", VALUE_NONE, &settings.fulldetail,
     "fulldetail = true\n"},
    {"-onlyents", "", "Only refresh the entities", VALUE_NONE, &settings.onlyents, "onlyents = true\n"},
    {"-onlytextures", "", "Only refresh the textures", VALUE_NONE, &settings.onlytextures, "onlytextures = true\n"},
    {"-micro", "<v>", "*Unused*", VALUE_REAL, nullptr, nullptr},
    {"-nofog", "", "Do not split visible surfaces that cross fog boundaries along the bound", VALUE_NONE,
     &settings.nofog, "nofog = true\n"},
    {"-nosubdivide", "", "Do not subdivide visible surfaces as required by shader tesselation", VALUE_NONE,
     &settings.nosubdivide, "nosubdivide = true\n"},
    {"-leaktest", "", "Tests the map for leaks *only*", VALUE_NONE, &settings.leaktest, "leaktest = true\n"},
    {"-verboseentities", "", "Outputs verbose information about entity sub-models", VALUE_NONE,
     &settings.verboseentities, "verboseentities = true\n"},
    {"-nocurves", "", "Do not compile curves", VALUE_NONE, &settings.nocurves, "No curve brushes\n"},
    {"-notjunc", "", "Do not fix T-junctions", VALUE_NONE, &settings.notjunc, "No tjunction fixing\n"},
    {"-expand", "", "Allows visual examination of clipping bevels", VALUE_NONE, &settings.expand,
     "Writing expanded.map.\n"},
    {"-showseams", "", "Shows seams on terrain", VALUE_NONE, &settings.showseams, "Showing seams on terrain.\n"},
    {"-tmpout", "", "Outputs files to a folder called \"tmp\"", VALUE_NONE, nullptr, nullptr},
    {"-fakemap", "", "Writes out a fakemap.map", VALUE_NONE, &settings.fakemap, "Will generate fakemap.map\n"},
    {"-samplesize", "<n>", "Sets the lightmap pixel size to nxn units (default 16x16)", VALUE_INT, nullptr, nullptr},
    {"-custinfoparms", "", "Enables custom surface flags (mod makers usage)", VALUE_NONE, &settings.custinfoparms,
     "custinfoparms = true\n"},
    {"-flares", "", "Emitting flare surfaces", VALUE_NONE, &settings.flares, "Emitting flare surfaces\n"},
    {"-nopatchfix", "", "Disables lightmap patch fixes (makes a map suitable for lighting with -vlight)", VALUE_NONE,
     &settings.nopatchfix, "Not fixing planar patches\n"},
};

constexpr int HELP_COLUMN = 21;
constexpr int HELP_WIDTH = 79;

// One help entry: the switch padded to the comment column, then the
// description, wrapped onto lines indented by 25 blanks.
void PrintHelpEntry(const std::string& switchText, const std::string& description) {
  std::string line = switchText;
  if (line.size() < HELP_COLUMN) line.resize(HELP_COLUMN, ' ');
  line += "// ";
  // A switch text shorter than the comment column leaves 79 - 24 = 55 characters on the first
  // line; the indented lines below have 54.
  size_t room = HELP_WIDTH - line.size();
  std::string rest = description;
  bool first = true;
  while (!rest.empty()) {
    size_t take = rest.size();
    if (take > room) {
      // The search starts at index room itself, so a blank just past the limit still allows a full
      // line. With no blank to break at, the word is cut at the limit; a break at 0 would print an
      // empty part.
      take = rest.rfind(' ', room);
      if (take == std::string::npos || take == 0) take = room;
    }
    std::string part = rest.substr(0, take);
    rest.erase(0, take);
    while (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    // The temporary string of blanks lives until the whole Print call has finished, so its c_str()
    // stays valid.
    Print("%s%s\n", first ? line.c_str() : std::string(25, ' ').c_str(), part.c_str());
    first = false;
    room = HELP_WIDTH - 25;
  }
}

// Reads the leading number and ignores what follows: "12abc" gives 12, and text without a number
// gives 0. The callers deal with the 0, -threads by refusing it and -samplesize by raising it to
// 1. The limits keep the value inside int where long is wider.
int ReadSwitchInt(const char* name, const char* text) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (value > 1000000000L) value = 1000000000L;
  if (value < -1000000000L) value = -1000000000L;
  (void)name;
  return static_cast<int>(value);
}

// The result is ignored on purpose: the callers delete leftovers of earlier runs, which often do
// not exist.
void DeleteFile(const std::string& path) { std::remove(path.c_str()); }

// Runs at every exit of the main thread, also after a fatal error.
void FreeLargeTables() { FreeBspBuffers(); }

}  // namespace

std::string UsageText() {
  const int indent = 13;   // under the first switch of the first line
  const int comment = 55;  // the column of every comment
  struct Line {
    const char* text;
    const char* comment;
  };
  // An entry with null text stands for the dashed separator line.
  const Line lines[] = {{"-vis", "Vises a previously bsped map"},
                        {"-light", "Lights a previously bsped and vised map"},
                        {"-vlight", "Vertex lights a map"},
                        {"-pictures <bspfile>", "Draws PNG pictures of a bsped map"},
                        {nullptr, nullptr},
                        {"-info <bspfile(s)>", "Displays map info"},
                        {"-? (or -h, -help)", "Displays brask command line switches"},
                        {"-version (or -ver)", "Displays halvo info"}};
  std::string first = "Usage: brask <general switches> <switches> <mapfile>";
  // Pads the text with blanks so that its comment starts in the shared column.
  first.resize(comment, ' ');
  std::string text = first + "// Bsps a map\n";
  for (const Line& line : lines) {
    std::string row(indent, ' ');
    if (!line.text) {
      row += std::string(comment + 15 - indent, '-');
      text += row + "\n";
      continue;
    }
    row += line.text;
    // resize cuts as well as pads: with 13 columns of indent, a switch text of more than 42
    // characters would lose its end.
    row.resize(comment, ' ');
    text += row + "// " + line.comment + "\n";
  }
  text += "\nNB: You don't need to specify mapfile (or bspfile) extension";
  return text;
}

void PrintCompileHelp() {
  Print("Usage: brask <general switches> <switches> <mapfile>\n");
  Print("\n");
  Print("**** GENERAL SWITCHES ****\n");
  PrintHelpEntry("-game <config>", "Sets Halvo to run for specified game (default orlan)");
  PrintHelpEntry("-fs_basepath <dir>", "Sets the game dir (e.g. d:\\orlangame) *REQUIRED*");
  PrintHelpEntry("-fs_game <basename>", "Sets the mod dir (default baseorl)");
  Print("\n");
  Print("**** SWITCHES ****\n");
  PrintHelpEntry("-?", "Displays this help");
  Print("%s\n", std::string(79, '-').c_str());
  for (const CompileSwitch& entry : compileSwitches) {
    std::string text = entry.name;
    // The placeholder is dereferenced without a null test, so a switch without a value must carry
    // an empty string.
    if (*entry.placeholder) text += std::string(" ") + entry.placeholder;
    PrintHelpEntry(text, entry.help);
  }
}

void PrintVersion() {
  Print("---- Version ----\n");
  Print("Halvo map compiler, based on Brask 1.0r\n");
  Print("Src date: Jan 29 2002\n");
  Print("Build date: Apr  6 2002 11:59:53\n");
  Print("Compatible with the level editor 1.2.4\n");
  Print("Natively supports the game Orlan\n\n");
  Print("Advantages over the earlier version of the tool:\n");
  Print("- LESS memory usage for normal use (now about 45Mb on startup)\n");
  Print("- BETTER flexibility thanks to VFS (Virtual File System)\n");
  Print("- NEW switches available (especially for the light process)\n");
  Print("- IMPROVED program feedback\n");
  Print("- FULL command line help added\n\n");
  Print("Written by the Halvo developers\n");
  Print("Dedicated to the level designers and modders who use it\n\n");
  Print("This software is provided as is, without warranty of any sort,\n");
  Print("express or implied. The authors accept no liability for any damage\n");
  Print("to your files, your levels or your computer that may follow from\n");
  Print("its use. Use it at your own risk.\n");
}

// For brask -v -threads 4 a.map the loop takes -v at 1, then -threads at 2 with its value at 3,
// and returns 4. When every argument is a switch it returns argc. Flags are only ever set to true
// here, so settings from before the call stay in force.
int ParseCompileSwitches(int argc, char** argv) {
  int i = 1;
  for (; i < argc; i++) {
    const char* arg = argv[i];
    // The first argument without a dash ends the parsing, so switches placed after the map name
    // are not read.
    if (arg[0] != '-') break;
    const CompileSwitch* found = nullptr;
    for (const CompileSwitch& entry : compileSwitches)
      if (!std::strcmp(arg, entry.name)) {
        found = &entry;
        break;
      }
    // Error must not return: found is dereferenced right below.
    if (!found) Error("Unknown switch: \"%s\"", arg);
    const char* value = nullptr;
    if (found->value != VALUE_NONE) {
      if (i + 1 >= argc) Error("Missing value after the switch \"%s\"", arg);
      // The next argument is taken as the value whatever it looks like: in "-threads -v" the value
      // is "-v", which reads as 0 and is refused.
      value = argv[++i];
    }
    if (found->flag) *found->flag = true;
    if (found->recognised) Print("%s", found->recognised);
    if (!std::strcmp(arg, "-tempname")) {
      CheckPathLength(value, "The -tempname file name");
      settings.tempMapPath = value;
    } else if (!std::strcmp(arg, "-threads")) {
      int threads = ReadSwitchInt(arg, value);
      // An out-of-range count stops the run instead of being clamped, and settings.threads is
      // written only after the check.
      if (threads < 1 || threads > MAX_THREADS)
        Error("Invalid thread count \"%s\" after \"-threads\": use 1 to %i", value, MAX_THREADS);
      settings.threads = threads;
    } else if (!std::strcmp(arg, "-micro")) {
      // Text that is not a number gives 0 here, without an error.
      settings.microvolume = static_cast<float>(std::atof(value));
      Print("microvolume = %f\n", settings.microvolume);
    } else if (!std::strcmp(arg, "-samplesize")) {
      settings.samplesize = ReadSwitchInt(arg, value);
      if (settings.samplesize < 1) settings.samplesize = 1;
      Print("Lightmap sample size is %dx%d units\n", settings.samplesize, settings.samplesize);
    } else if (!std::strcmp(arg, "-tmpout")) {
      settings.outputBase = "/tmp";
    }
  }
  return i;
}

// For maps/a.map, sourcePath becomes the absolute path ending in maps/a, the stem to which the run
// adds .bsp, .prt, .lin and .reg; mapPath keeps the name of the file to read.
void SetCompilePaths(const std::string& mapArgument) {
  settings.sourcePath = MakeAbsolutePath(mapArgument);
  RemoveExtension(settings.sourcePath);
  // One check covers the other outputs too, since their extensions are just as long.
  CheckPathLength(settings.sourcePath + ".bsp", "The output file name");
  settings.mapPath = MakeAbsolutePath(mapArgument);
  size_t length = settings.mapPath.size();
  // A .reg argument is itself the map to read, so it keeps its extension and must not be deleted.
  // In the other case a .reg of the same name is stale. The length test comes first because length
  // - 4 would wrap around for a shorter path.
  if (length < 4 || settings.mapPath.compare(length - 4, 4, ".reg") != 0) {
    DeleteFile(settings.sourcePath + ".reg");
    AppendMissingExtension(settings.mapPath, ".map");
    CheckPathLength(settings.mapPath, "The map file name");
  }
}

// Loads the level, swaps its entity list for the one parsed from the map, and saves the level
// under the same name. The geometry stays that of the last full compile, hence the comparison of
// model counts before anything is written.
void RefreshEntities() {
  std::string level = settings.sourcePath + ".bsp";
  ReadBspFile(level);
  // The entities of the map replace those of the level.
  EmptyEntityList();
  ReadShaderScripts();
  LoadMapFile(settings.mapPath);
  SetModelNumbers();
  SetLightStyles();
  // A "*N" key that no longer matches the level's models would move brush
  // entities onto the wrong geometry.
  int brushEntities = 0;
  // Entity 0 is the world, which owns model 0, so it is left out here and added back as the + 1
  // below. A map with the world, one door made of brushes and one light counts 1 and expects 2
  // models.
  for (int i = 1; i < entityTable.num_entities; i++) {
    const Entity& e = entityTable.entities[i];
    if (e.brushes || e.patches) brushEntities++;
  }
  if (brushEntities + 1 != bsp.numModels)
    Error("-onlyents: the map has %i brush entities but %s has %i models (%i expected); compile the map again",
          brushEntities, level.c_str(), bsp.numModels, brushEntities + 1);
  // Reached only when the counts agree; on a mismatch the level file stays as it was.
  WriteEntityLump();
  SaveBspFile(level);
}

void CompileMain(int argc, char** argv) {
  CleanFeedbackFiles();
  Print("---- Bsp ----\n");
  ResetDrawSurfaces();
  // Clears a name left from an earlier call, because the file it names is deleted at the end of
  // the compile.
  settings.tempMapPath.clear();
  int last = ParseCompileSwitches(argc, argv);
  // Exactly one argument must follow the switches. No map gives last == argc; "a.map -v" stops at
  // 1 with argc 3. Both end here.
  if (last != argc - 1) Error("No file to process. Run with -? (or -h, -help) for help");
  double start = SecondsNow();
  SetThreadCount();
  // Has to follow the parsing, which finds the map argument, and precede every use of sourcePath
  // and mapPath.
  SetCompilePaths(argv[last]);
  // This branch ends the run without the duration line and without saving the compile log.
  if (settings.onlyents) {
    RefreshEntities();
    return;
  }
  // Refused before the deletions below, so the .prt and .lin of the last compile survive.
  if (settings.onlytextures) Error("-onlytextures isn't working now...");
  // Only a full compile replaces them; -onlyents keeps them for the next -vis.
  DeleteFile(settings.sourcePath + ".prt");
  DeleteFile(settings.sourcePath + ".lin");
  if (CompileRun() == CompileResult::LeakTestStopped) {
    // No level and no duration line; the log keeps the leak for the level editor.
    SaveFeedback(FEEDBACK_COMPILE_LOG);
    return;
  }
  PrintProcessDuration("Bsp", SecondsNow() - start);
  // Only a finished compile removes the temporary map; a run stopped by the leak test leaves it in
  // place.
  if (!settings.tempMapPath.empty()) DeleteFile(settings.tempMapPath);
  SaveFeedback(FEEDBACK_COMPILE_LOG);
}

int BraskMain(int argc, char** argv) {
  Print("Halvo v1.0r\n\n");
  // Registered before the first possible Error, so that the buffers are freed however the run
  // ends.
  std::atexit(FreeLargeTables);
  if (argc < 2) Error("%s", UsageText().c_str());
  if (!std::strcmp(argv[1], "-info")) {
    // Passes the file names alone, without program name or mode word. The count may be 0, which
    // BspInfo reports itself.
    BspInfo(argc - 2, argv + 2);
    return 0;
  }
  // Pictures need no game data, so no search paths; the run takes -game itself.
  if (!std::strcmp(argv[1], "-pictures")) {
    // The mode word takes the place of argv[0], so the mode's own arguments start at index 1 as in
    // a normal command line. The other modes below are called the same way.
    PicturesMain(argc - 1, argv + 1);
    return 0;
  }
  // Answered before InitPaths, which would print its warning about the missing -fs_basepath first.
  if (!std::strcmp(argv[1], "-version") || !std::strcmp(argv[1], "-ver")) {
    PrintVersion();
    return 0;
  }
  InitPaths(&argc, argv);
  // argc has to be tested again: "brask -game orlan" shrinks to the program name, and argv[1] is
  // then null and must not reach strcmp.
  if (argc < 2) Error("Out of arguments: no file to process");
  if (!std::strcmp(argv[1], "-vis")) {
    VisMain(argc - 1, argv + 1);
    return 0;
  }
  if (!std::strcmp(argv[1], "-light")) {
    RunLight(argc - 1, argv + 1);
    return 0;
  }
  if (!std::strcmp(argv[1], "-vlight")) {
    RunVolumeLight(argc - 1, argv + 1);
    return 0;
  }
  // After general switches too, so that "-game" may stand before it.
  if (!std::strcmp(argv[1], "-pictures")) {
    PicturesMain(argc - 1, argv + 1);
    return 0;
  }
  // Must come before CompileMain: -? has no row in compileSwitches and would end there as an
  // unknown switch.
  if (ServeHelp(argc, argv, "---- Halvo help ----\n", PrintCompileHelp, FEEDBACK_COMPILE_HELP)) return 0;
  CompileMain(argc, argv);
  return 0;
}
