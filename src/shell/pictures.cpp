/*
 * Carries the picture run from its command line to the written PNG files. PicturesMain answers a
 * help request first, then parses the switches, derives the file names from the level argument,
 * reads the level and its entities, and calls the two writers. A page number of 0 or more narrows
 * the run to that lightmap page, without leak line or overview. The writers take the level from
 * the global bsp, so it must be read before they run.
 */
#include "shell/pictures.h"

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/settings.h"
#include "base/threads.h"
#include "common/files.h"
#include "formats/bspfile.h"
#include "formats/entities.h"
#include "formats/linfile.h"
#include "formats/png.h"
#include "shell/lightmapsheet.h"
#include "shell/gamepaths.h"
#include "shell/overview.h"

namespace {

// A whole number from min to max, all of the argument, or an error naming the switch.
int ReadWholeNumber(const char* name, const char* text, int min, int max) {
  int value = 0;
  const char* end = text + std::strlen(text);
  // from_chars accepts no leading blank or plus sign and reports overflow through ec. For "12x" it
  // stops at the x, so ptr differs from end and the text is refused.
  std::from_chars_result result = std::from_chars(text, end, value);
  if (result.ec != std::errc() || result.ptr != end || value < min || value > max)
    Error("Invalid value \"%s\" after \"%s\": use a whole number from %i to %i", text, name, min, max);
  return value;
}

// The switch padded to column 21, then the description, wrapped at 79
// columns onto lines indented by 25 blanks, as in the other runs' help.
void PrintEntry(const char* entry, const char* description) {
  std::string rest = description;
  std::string lead = FormatString("%-21s// ", entry);
  while (!rest.empty()) {
    size_t room = 79 - lead.size();
    size_t take = rest.size();
    if (take > room) {
      // The search may find a blank right at room, so a line can be filled exactly.
      take = rest.rfind(' ', room);
      // A word longer than the line is cut. Without this, take could be 0 and the loop would not
      // end.
      if (take == std::string::npos || take == 0) take = room;
    }
    Print("%s%s\n", lead.c_str(), rest.substr(0, take).c_str());
    rest.erase(0, take);
    while (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    lead = std::string(25, ' ');
  }
}

void WritePicture(const std::string& path, const RgbImage& image) {
  SavePngFile(path, image);
  Print("Wrote %s (%i x %i pixels)\n", path.c_str(), image.width, image.height);
}

// A negative page means the whole sheet.
void WriteLightmapPictures(const std::string& level, const std::string& base, int page) {
  const int pages = LumpLightmapPages();
  // With pages of 49152 bytes, a lump of 50000 bytes holds one page and leaves 848 bytes out.
  if (pages * LIGHTMAP_PAGE_BYTES != bsp.lightBytesSize)
    PrintWarning("WARNING: %s holds %i bytes of lightmaps, not a whole number of %i-byte pages; the last %i "
                 "bytes are left out\n",
                 level.c_str(), bsp.lightBytesSize, LIGHTMAP_PAGE_BYTES, bsp.lightBytesSize % LIGHTMAP_PAGE_BYTES);
  // Asking for a page that does not exist is an error, whereas a level without lightmaps only
  // skips the sheet, so the overview can still be drawn.
  if (page >= 0) {
    if (page >= pages)
      Error("-page %i: %s has %i lightmap page%s%s", page, level.c_str(), pages, pages == 1 ? "" : "s",
            pages ? FormatString(", numbered 0 to %i", pages - 1).c_str() : "");
  } else if (pages == 0) {
    Print("No lightmaps in %s: no lightmap picture written\n", level.c_str());
    return;
  }
  // The limit is 8388608 / 49152 = 170 pages, which also bounds the size of the sheet. It applies
  // to a single page as well.
  if (pages > MAX_LIGHTMAP_PICTURE_PAGES)
    Error("%s holds %i lightmap pages, more than the %i a level may have (MAX_MAP_LIGHTING)", level.c_str(), pages,
          MAX_LIGHTMAP_PICTURE_PAGES);
  // Only a notice: the black picture is still written.
  if (LightmapsAreBlack()) Print("The lightmaps are all black: the level has not been lit yet\n");
  if (page >= 0)
    WritePicture(FormatString("%s_lightmap_%i.png", base.c_str(), page), DrawLightmapPage(page));
  else
    WritePicture(base + "_lightmaps.png", DrawLightmapSheet());
}

void WriteOverview(const std::string& level, const std::string& base, int size, const std::vector<Vec3>& leak) {
  // Handled here because DrawOverview would call Error in both cases; this way the run goes on and
  // ends normally.
  switch (CheckOverview()) {
    case OVERVIEW_NO_WORLD_MODEL:
      Print("No world model in %s: no overview written\n", level.c_str());
      return;
    case OVERVIEW_NO_SURFACES:
      Print("No surfaces in the world model of %s: no overview written\n", level.c_str());
      return;
    case OVERVIEW_OK:
      break;
  }
  OverviewFrame frame;
  OverviewStats stats;
  RgbImage image = DrawOverview(size, leak, &frame, &stats);
  if (stats.badSurfaces)
    PrintWarning("WARNING: %i surfaces of the world model point outside the tables of %s and are left out\n",
                 stats.badSurfaces, level.c_str());
  PrintVerbose("%5i surfaces\n%5i triangles facing up\n%5i lights\n", stats.surfaces, stats.triangles,
               stats.lights);
  PrintVerbose("%s\n", stats.lit ? "Filled with the lightmaps and vertex colours" : "Shaded by facing (not lit)");
  // These numbers lead from a pixel back to the world: x = minX + (pixel - margin - 0.5) / scale,
  // and y likewise, counted down from maxY.
  PrintVerbose("%f pixels a unit; x %f on the left edge, y %f on the top edge, %f pixels in\n", frame.scale,
               frame.minX, frame.maxY, frame.margin + 0.5);
  WritePicture(base + "_overview.png", image);
}

}  // namespace

void PrintPicturesHelp() {
  Print("Usage: brask -pictures <switches> <bspfile>\n");
  Print("\n");
  Print("Writes PNG pictures beside the level:\n");
  Print("  <name>_lightmaps.png  every lightmap page, numbered, at 2 pixels a texel\n");
  Print("  <name>_overview.png   the world seen from above, lights as yellow dots and,\n");
  Print("                        when <name>.lin exists, the leak line in red from a dot\n");
  Print("                        (outside) to a ring (the entity that leaks)\n");
  Print("\n");
  Print("**** SWITCHES ****\n");
  PrintEntry("-?", "Displays this help");
  Print("%s\n", std::string(79, '-').c_str());
  PrintEntry("-game <config>", "The game the level is for (default orlan); it fixes the level-file version");
  PrintEntry("-page <n>", "Writes lightmap page n alone as <name>_lightmap_n.png, and nothing else");
  PrintEntry("-size <n>", "Pixels on the longer side of the overview (16 to 8192, default 1024)");
  PrintEntry("-v", "Outputs verbose information");
}

int ParsePicturesSwitches(int argc, char** argv, PicturesSettings* out) {
  int i = 1;
  // Stops before the last argument, which is kept for the level. A switch whose value would fall
  // there counts as having none.
  for (; i < argc - 1; i++) {
    const char* arg = argv[i];
    if (!std::strcmp(arg, "-page")) {
      if (i + 1 >= argc - 1) Error("Missing value after the switch \"%s\"", arg);
      // Checked here only against the most a level may hold; WriteLightmapPictures compares it
      // with the pages really there.
      out->page = ReadWholeNumber(arg, argv[++i], 0, MAX_LIGHTMAP_PICTURE_PAGES - 1);
    } else if (!std::strcmp(arg, "-size")) {
      if (i + 1 >= argc - 1) Error("Missing value after the switch \"%s\"", arg);
      out->size = ReadWholeNumber(arg, argv[++i], OVERVIEW_MIN_SIZE, OVERVIEW_MAX_SIZE);
    } else if (!std::strcmp(arg, "-game")) {
      if (i + 1 >= argc - 1) Error("Out of arguments: no game specified after \"%s\"", arg);
      const char* name = argv[++i];
      SelectGame(name);
      // SelectGame keeps the old selection for an unknown name, so a mismatch afterwards is how
      // the failure shows.
      if (CompareNoCase(SelectedGame().name, name) != 0) Error("Unknown game \"%s\" after \"-game\"", name);
      settings.bspVersion = SelectedGame().bspVersion;
    } else if (!std::strcmp(arg, "-v")) {
      settings.verbose = true;
      Print("verbose = true\n");
    } else {
      Error("Unknown switch: \"%s\"", arg);
    }
  }
  // With no arguments i is 1 and argc - 1 is 0, so the first test fails before argv[i] is read. A
  // last argument that starts with "-" is taken for a switch, not a level.
  if (i != argc - 1 || argv[i][0] == '-') Error("No file to process. Run with -? (or -h, -help) for help");
  return i;
}

int PicturesMain(int argc, char** argv) {
  if (ServeHelp(argc, argv, "---- Pictures help ----\n", PrintPicturesHelp, FEEDBACK_PICTURES_HELP)) return 0;
  Print("---- Pictures ----\n");
  PicturesSettings options;
  const int fileIndex = ParsePicturesSwitches(argc, argv, &options);
  const double start = SecondsNow();

  // Named as the other runs name the level: "room", "room.bsp" and "room.map" all mean room.bsp.
  std::string base = MakeAbsolutePath(argv[fileIndex]);
  RemoveExtension(base);
  const std::string level = base + ".bsp";
  // Length checks come before any reading, so a name that is too long is found before work is
  // done.
  CheckPathLength(level, "The level file name");
  // The longest name written is the lightmap page's with its temporary suffix.
  CheckPathLength(base + "_lightmap_999.png.tmp", "The picture file name");
  Print("Reading %s\n", level.c_str());
  ReadBspFile(level);
  EmptyEntityList();
  // The overview takes its lights from the entities parsed here.
  ParseEntityLump();

  std::vector<Vec3> leak;
  const std::string linPath = base + ".lin";
  // The leak line is optional: with an empty list the overview simply has no red line.
  if (options.page < 0 && LoadLeakLine(linPath, &leak)) Print("Reading %s (%zu points)\n", linPath.c_str(), leak.size());

  WriteLightmapPictures(level, base, options.page);
  if (options.page < 0) WriteOverview(level, base, options.size, leak);

  PrintProcessDuration("Pictures", SecondsNow() - start);
  SaveFeedback(FEEDBACK_PICTURES_LOG);
  return 0;
}
