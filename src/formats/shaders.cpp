/*
 * Builds a table of surface records from text scripts and loads the pictures behind a record the
 * first time it is asked for by name. ReadShaderScripts takes in the optional custom parameters,
 * then the list files, then each listed script, adding one record per body. FindShaderInfo looks a
 * name up, makes a default record when there is none and loads its images before returning it.
 * Everything lives in shaderState, where atomics let finished records be found without a lock
 * while createLock serialises creation and loading. Scripts must be read before worker threads
 * start, because parsing adds records without that lock.
 */
#include "formats/shaders.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "common/files.h"
#include "formats/images.h"
#include "formats/tokenizer.h"
#include "formats/vfs.h"
#include "base/output.h"
#include "base/settings.h"

// Columns are name, whether the solid bit is cleared, surface bits and contents bits. Several
// names share a bit on purpose of lookup only by name: "slime" and "slag" both give contents 0x10.
// The cast on "nodrop" is needed because 0x80000000 does not fit in an int and braces refuse a
// narrowing conversion.
const SurfaceParm surfaceParms[NUM_SURFACE_PARMS] = {
    {"water", true, 0, 0x20},
    {"slime", true, 0, 0x10},
    {"lava", true, 0, 0x8},
    {"playerclip", true, 0, 0x10000},
    {"monsterclip", true, 0, 0x20000},
    {"nodrop", true, 0, static_cast<int>(0x80000000u)},
    {"nonsolid", true, 0x4000, 0},
    {"origin", true, 0, 0x1000000},
    {"trans", false, 0, 0x20000000},
    {"detail", false, 0, 0x8000000},
    {"structural", false, 0, 0x10000000},
    {"areaportal", true, 0, 0x8000},
    {"clusterportal", true, 0, 0x100000},
    {"donotenter", true, 0, 0x200000},
    {"botclip", true, 0, 0x400000},
    {"fog", true, 0, 0x40},
    {"sky", false, 0x4, 0},
    {"lightfilter", false, 0x8000, 0},
    {"alphashadow", false, 0x10000, 0},
    {"hint", false, 0x100, 0},
    {"slick", false, 0x2, 0},
    {"noimpact", false, 0x10, 0},
    {"nomarks", false, 0x20, 0},
    {"nodamage", false, 0x1, 0},
    {"metalsteps", false, 0x1000, 0},
    {"flesh", false, 0x40, 0},
    {"nosteps", false, 0x2000, 0},
    {"nodraw", false, 0x80, 0},
    {"pointlight", false, 0x800, 0},
    {"nolightmap", false, 0x400, 0},
    {"nodlight", false, 0x20000, 0},
    {"dust", false, 0x40000, 0},
    {"lightgrid", true, 0, 0x4},
    {"clipmissile", true, 0, 0x80},
    {"ai_nosight", true, 0, 0x1000},
    {"clipshot", true, 0, 0x2000},
    {"slag", true, 0, 0x10},
    {"donotenterlarge", true, 0, 0x400000},
    {"metal", false, 0x1000, 0},
    {"glass", false, 0x200000, 0},
    {"ceramic", false, 0x40, 0},
    {"woodsteps", false, 0x40000, 0},
    {"grasssteps", false, 0x80000, 0},
    {"gravelsteps", false, 0x100000, 0},
    {"rubble", false, 0x1000000, 0},
    {"carpetsteps", false, 0x2000000, 0},
    {"snowsteps", false, 0x400000, 0},
    {"roofsteps", false, 0x800000, 0},
    {"monsterslick", false, 0x4000000, 0},
    {"monsterslicknorth", false, 0x10000000, 0},
    {"monsterslickeast", false, 0x20000000, 0},
    {"monsterslicksouth", false, 0x40000000, 0},
    {"monsterslickwest", false, 0x8000000, 0},
    {"shotclip", true, 0, 0x40000},
    {"ladder", true, 0, 0x80},
    {"forcefield", false, 0x40000, 0},
};

namespace {

// Twice the table's limit, so open addressing stays short.
constexpr int SHADER_HASH_SIZE = 2 * MAX_SURFACE_INFO;
// Masking equals a remainder only for a power of two. With 8 slots the mask is 7, and the step
// after slot 7 is (7 + 1) & 7 = 0, which wraps the probe.
static_assert((SHADER_HASH_SIZE & (SHADER_HASH_SIZE - 1)) == 0, "slots are found by masking");

// Room for one record, constructed only when the record is made: the table
// is zero pages until then, so a run that makes few records touches few.
union ShaderSlot {
  // Makes the one-byte member the active one, so the whole array can be a compile-time constant
  // without running ShaderInfo's constructor.
  constexpr ShaderSlot() : unused() {}
  char unused;
  ShaderInfo info;
};
// After ResetShaders a slot is simply constructed over, so a member that owned memory would leak.
// That is why imagePixels is a raw pointer freed by hand.
static_assert(std::is_trivially_destructible_v<ShaderInfo>, "slots are reused without destroying their record");

// Initialised at compile time (constinit): starting the program costs nothing.
struct ShaderState {
  // Fixed storage: records never move, so lookups on other threads can hold them.
  ShaderSlot slots[MAX_SURFACE_INFO];
  // Set only after a record's pixels and colours are written, so a thread that reads true with
  // acquire also sees those results.
  std::atomic<bool> imagesLoaded[MAX_SURFACE_INFO] = {};
  // Records 0 to numInfos - 1 are constructed; a slot beyond that holds no live ShaderInfo, or a
  // stale one after a reset.
  std::atomic<int> numInfos{0};
  // Slot values are record index + 1, 0 for an empty slot. Only the first
  // record of a name is entered, which is what a table-order scan finds.
  std::atomic<int> hash[SHADER_HASH_SIZE] = {};
  // Not recursive: FindShaderInfo has to release it before EnsureShaderImages takes it again.
  std::mutex createLock;
  std::vector<SurfaceParm> customParms;
  // Owned one by one, so the names keep their addresses.
  std::vector<std::unique_ptr<std::string>> customNames;

  ShaderInfo& Info(int index) { return slots[index].info; }

  ~ShaderState() {
    for (int i = 0; i < numInfos.load(); i++) free(Info(i).imagePixels);
  }
};

constinit ShaderState shaderState;

// Folds a-z only, as CompareNoCase does, so equal names hash alike.
uint32_t HashShaderName(const char* name) {
  // This is 32-bit FNV-1a: xor the byte in, then multiply, with unsigned arithmetic wrapping at
  // 2^32. Reading bytes as unsigned char keeps values above 127 from being sign-extended.
  uint32_t hash = 2166136261u;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++) {
    unsigned c = *p;
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    hash = (hash ^ c) * 16777619u;
  }
  return hash;
}

// Linear probing without a lock; returns the record index or -1. The loop ends because the table
// has twice as many slots as there can be records, so an empty one always turns up.
int LookupShaderIndex(const char* name) {
  ShaderState& s = shaderState;
  uint32_t slot = HashShaderName(name) & (SHADER_HASH_SIZE - 1);
  for (;;) {
    // Pairs with the release store in HashShaderInfo: whoever sees the entry also sees the
    // record's name.
    int entry = s.hash[slot].load(std::memory_order_acquire);
    // Entries are never removed one at a time, so an empty slot proves that the name is not
    // further along the probe.
    if (entry == 0) return -1;
    if (CompareNoCase(s.Info(entry - 1).shaderName, name) == 0) return entry - 1;
    slot = (slot + 1) & (SHADER_HASH_SIZE - 1);
  }
}

// Enters a new record unless an earlier one has the same name.
void HashShaderInfo(int index) {
  // A later record with the same name stays in the table and is counted, but only ShaderInfoAt can
  // reach it.
  ShaderState& s = shaderState;
  const char* name = s.Info(index).shaderName;
  uint32_t slot = HashShaderName(name) & (SHADER_HASH_SIZE - 1);
  for (;;) {
    int entry = s.hash[slot].load(std::memory_order_relaxed);
    if (entry == 0) {
      // Stored last, since from here on other threads may follow the entry to the record.
      s.hash[slot].store(index + 1, std::memory_order_release);
      return;
    }
    if (CompareNoCase(s.Info(entry - 1).shaderName, name) == 0) return;
    slot = (slot + 1) & (SHADER_HASH_SIZE - 1);
  }
}

// Takes the next record with its defaults and name; the caller holds the
// creation lock or runs before any worker thread.
ShaderInfo* AllocShaderInfo(const char* name) {
  ShaderState& s = shaderState;
  // Relaxed is enough because only one thread creates records at a time.
  int index = s.numInfos.load(std::memory_order_relaxed);
  if (index == MAX_SURFACE_INFO) Error("MAX_SURFACE_INFO");
  // The field also holds the terminating zero, so a name of exactly MAX_SHADER_FIELD characters is
  // already too long.
  if (std::strlen(name) >= MAX_SHADER_FIELD)
    Error("Shader name \"%s\" is longer than %d characters", name, MAX_SHADER_FIELD - 1);
  ShaderInfo* si = new (&s.slots[index].info) ShaderInfo();
  std::strcpy(si->shaderName, name);
  s.imagesLoaded[index].store(false, std::memory_order_relaxed);
  // The count goes up before the hash entry appears, so an index found by name already passes the
  // range check in ShaderInfoAt.
  s.numInfos.store(index + 1, std::memory_order_release);
  HashShaderInfo(index);
  return si;
}

// Stops the run rather than cutting the value short, as a shortened name would refer to something
// else. The copy of size + 1 bytes includes the terminating zero.
void CopyShaderField(char* field, const std::string& value, const ShaderInfo* si, const char* keyword) {
  if (value.size() >= MAX_SHADER_FIELD)
    Error("Shader %s: %s \"%s\" is longer than %d characters", si->shaderName, keyword, value.c_str(),
          MAX_SHADER_FIELD - 1);
  std::memcpy(field, value.c_str(), value.size() + 1);
}

// Reads the keyword's argument from the same line.
const char* NextArgument() {
  // The result is the tokenizer's current token, so it must be used or copied before the next
  // token is read.
  NextToken(false);
  return tokenizer.token;
}

// Like atoi, without the undefined result on overflow.
int ArgumentInt() {
  // strtol itself saturates at the limits of long, and the two tests then narrow to int:
  // "99999999999" gives 2147483647. Text without digits gives 0.
  long value = std::strtol(NextArgument(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Like atof, but a value that is not a finite float stops the run: infinite
// sizes and scales would reach integer conversions later.
float ArgumentReal(const ShaderInfo* si) {
  const char* text = NextArgument();
  double value = std::strtod(text, nullptr);
  // The second test catches values that are finite as a double but not as a float, such as 1e39.
  if (!std::isfinite(value) || std::fabs(value) > FLT_MAX)
    Error("Shader %s: \"%s\" is not a finite number", si->shaderName, text);
  return static_cast<float>(value);
}

bool IsKeyword(const char* keyword) { return CompareNoCase(tokenizer.token, keyword) == 0; }

// Built-in names are searched first, so a custom parameter with the same name has no effect. Bits
// are added to those already set, so a body may list several parameters.
void ParseSurfaceParm(ShaderInfo* si) {
  const char* name = NextArgument();
  for (const SurfaceParm& parm : surfaceParms) {
    if (CompareNoCase(parm.name, name) != 0) continue;
    si->surfaceFlags |= parm.surfaceFlags;
    si->contentsFlags |= parm.contents;
    // For "water" this adds contents 0x20 and takes the solid bit away; "trans" adds its bit and
    // leaves solid as it was.
    if (parm.clearSolid) si->contentsFlags &= ~CONTENTS_SOLID;
    return;
  }
  for (const SurfaceParm& parm : shaderState.customParms) {
    if (CompareNoCase(parm.name, name) != 0) continue;
    si->surfaceFlags |= parm.surfaceFlags;
    si->contentsFlags |= parm.contents;
    return;
  }
  // Unknown names only produce a message, and those beginning with "vyn" are passed over silently.
  if (CompareNoCaseN(name, "vyn", 3) != 0) Print("Unknown surfaceparm: \"%s\"\n", name);
}

// The length is checked after the extension is added, so the stored path always fits complete with
// its suffix.
void ParseImageField(char* field, ShaderInfo* si, const char* keyword) {
  std::string path = NextArgument();
  AppendMissingExtension(path, ".tga");
  CopyShaderField(field, path, si, keyword);
}

// One keyword of a shader body; tokenizer.token holds it.
void ParseShaderKeyword(ShaderInfo* si) {
  if (std::strcmp(tokenizer.token, "{") == 0) {
    // Only the presence of a stage is recorded. Its words are skipped up to the first closing
    // brace or the end of the text.
    si->hasStages = 1;
    while (NextToken(true))
      if (std::strcmp(tokenizer.token, "}") == 0) break;
  } else if (IsKeyword("surfaceparm")) {
    ParseSurfaceParm(si);
  } else if (IsKeyword("vyn_editorimage")) {
    ParseImageField(si->editorimage, si, "vyn_editorimage");
  } else if (IsKeyword("brask_lightimage")) {
    ParseImageField(si->lightimage, si, "brask_lightimage");
  } else if (IsKeyword("brask_surfacelight")) {
    si->surfacelight = ArgumentInt();
  } else if (IsKeyword("brask_lightsubdivide")) {
    // Read as an integer and then widened, so a fraction is dropped: "99.5" is stored as 99.
    si->lightsubdivide = static_cast<float>(ArgumentInt());
  } else if (IsKeyword("brask_lightmapsamplesize")) {
    si->lightmapsamplesize = ArgumentInt();
  } else if (IsKeyword("brask_lightrgb")) {
    Vec3 colour;
    // One statement per component, because the order in which function arguments are evaluated is
    // not fixed and would mix up the channels.
    colour[0] = ArgumentReal(si);
    colour[1] = ArgumentReal(si);
    colour[2] = ArgumentReal(si);
    NormaliseColour(colour, si->color);
    // Keeps TakeImageColour from replacing this colour later, wherever the keyword stands in the
    // body.
    si->explicitColor = true;
  } else if (IsKeyword("brask_bounce")) {
    si->bounce = ArgumentReal(si);
  } else if (IsKeyword("brask_nofast")) {
    si->nofast = 1;
  } else if (IsKeyword("polygonoffset")) {
    si->polygonoffset = 1;
  } else if (IsKeyword("brask_tracelight")) {
    si->tracelight = 1;
  } else if (IsKeyword("brask_vlight")) {
    si->vlight = 1;
  } else if (IsKeyword("brask_patchshadows")) {
    si->patchshadows = 1;
  } else if (IsKeyword("brask_vertexshadows")) {
    // Both flags are written each time, so the two opposite keywords can't both be in force and
    // the last one wins.
    si->vertexshadows = 1;
    si->novertexshadows = 0;
  } else if (IsKeyword("brask_novertexshadows")) {
    si->vertexshadows = 0;
    si->novertexshadows = 1;
  } else if (IsKeyword("brask_forcesunlight")) {
    si->forcesunlight = 1;
  } else if (IsKeyword("brask_vertexscale")) {
    si->vertexscale = ArgumentReal(si);
  } else if (IsKeyword("brask_notjunc")) {
    si->notjunc = 1;
  } else if (IsKeyword("brask_globaltexture")) {
    si->globaltexture = 1;
  } else if (IsKeyword("brask_backsplash")) {
    // The scale is written as a percentage, so 5 becomes 0.05; the range that follows is taken as
    // it is.
    si->backsplashScale = ArgumentReal(si) * 0.01f;
    si->backsplashRange = ArgumentReal(si);
  } else if (IsKeyword("brask_backshader")) {
    CopyShaderField(si->backshader, NextArgument(), si, "brask_backshader");
  } else if (IsKeyword("brask_flare")) {
    CopyShaderField(si->flare, NextArgument(), si, "brask_flare");
  } else if (IsKeyword("light")) {
    // The argument is consumed only so that it isn't taken for the next keyword. The flare name is
    // fixed, and the later of "light" and "brask_flare" wins.
    NextArgument();
    std::strcpy(si->flare, "flareshader");
  } else if (IsKeyword("brask_sun")) {
    // Takes six numbers in order: red, green, blue, intensity, degrees, elevation. The colour is
    // normalised before scaling, so only its proportions count: 3 4 0 with intensity 100 gives 60
    // 80 0.
    Vec3 colour;
    colour[0] = ArgumentReal(si);
    colour[1] = ArgumentReal(si);
    colour[2] = ArgumentReal(si);
    Vec3Normalise(colour, si->sunColor);
    float intensity = ArgumentReal(si);
    for (int i = 0; i < 3; i++) si->sunColor[i] = si->sunColor[i] * intensity;
    float degrees = ArgumentReal(si);
    float elevation = ArgumentReal(si);
    float d = degrees / 180.0f * 3.1415927f;
    float e = elevation / 180.0f * 3.1415927f;
    // Turns the two angles into a unit vector. Degrees 90 with elevation 0 gives about (0, 1, 0),
    // and elevation 90 gives about (0, 0, 1) whatever the degrees.
    si->sunDirection[0] = std::cos(e) * std::cos(d);
    si->sunDirection[1] = std::cos(e) * std::sin(d);
    si->sunDirection[2] = std::sin(e);
    si->surfaceFlags |= SURF_SKY;
  } else if (IsKeyword("tesssize")) {
    si->tesssize = ArgumentReal(si);
  } else if (IsKeyword("cull")) {
    if (CompareNoCase(NextArgument(), "none") == 0) si->cullNone = 1;
  } else if (IsKeyword("deformVertexes")) {
    // Compares the first ten letters only, so "autosprite2" matches as well.
    if (CompareNoCaseN(NextArgument(), "autosprite", 10) == 0) {
      si->autosprite = 1;
      // An assignment, not an added bit: contents gathered earlier in the body are dropped, while
      // later surfaceparm lines still add theirs.
      si->contentsFlags = CONTENTS_DETAIL;
    }
  } else {
    while (TokenOnLine()) NextToken(false);
  }
}

void ParseShaderFile(const std::string& path) {
  CheckPathLength(path, "Shader script name");
  OpenScriptFile(path, 0);
  while (NextToken(true)) {
    // Every body gets its own record, even under a name already used; the hash keeps pointing at
    // the first one.
    ShaderInfo* si = AllocShaderInfo(tokenizer.token);
    MatchToken("{");
    while (NextToken(true)) {
      if (std::strcmp(tokenizer.token, "}") == 0) break;
      // A known keyword consumes just its own arguments, so surplus words on the line come back
      // here as keywords. An unknown one skips the rest of its line.
      ParseShaderKeyword(si);
    }
  }
}

void AddCustomParm(const char* name, unsigned long bits, bool contents) {
  ShaderState& s = shaderState;
  if (static_cast<int>(s.customParms.size()) == MAX_CUST_SURFACEPARMS) Error("MAX_CUST_SURFACEPARMS");
  // SurfaceParm keeps a bare pointer to the name. The string sits behind a unique_ptr, so growth
  // of the vector moves the pointer and not the characters.
  s.customNames.push_back(std::make_unique<std::string>(name));
  // Keeps the low 32 bits whatever the width of long, so 80000000 sets the top bit of the int.
  int value = static_cast<int>(static_cast<uint32_t>(bits));
  s.customParms.push_back({s.customNames.back()->c_str(), false, contents ? 0 : value, contents ? value : 0});
}

// Reads one brace block of name / hexadecimal bits entries; false when the
// text ends before its closing brace.
bool ReadCustomBlock(bool contents) {
  MatchToken("{");
  for (;;) {
    if (!NextToken(true)) return false;
    if (std::strcmp(tokenizer.token, "}") == 0) return true;
    // Copied because reading the bits replaces the current token.
    std::string name = tokenizer.token;
    // strtoul reads "%x" numbers, with or without "0x", without overflow trouble.
    unsigned long bits = std::strtoul(NextArgument(), nullptr, 16);
    AddCustomParm(name.c_str(), bits, contents);
  }
}

void ReadCustomParms() {
  const char* path = "scripts/custinfoparms.txt";
  if (CountGameFiles(path) == 0) return;
  OpenScriptFile(path, 0);
  shaderState.customParms.clear();
  shaderState.customNames.clear();
  // The contents block must come first in the file. If it is cut short the surface block isn't
  // tried, but entries already added remain.
  if (!ReadCustomBlock(true)) {
    Print("WARNING: Couldn't find valid custom contentsflag section\n");
    return;
  }
  if (!ReadCustomBlock(false)) Print("WARNING: Couldn't find valid custom surfaceflag section\n");
}

// A plain file relative to the working directory, else the first game file.
bool ReadImageFile(const std::string& path, uint8_t** data, size_t* length) {
  // On success the caller owns the buffer and releases it with free; on failure the outputs are
  // left untouched.
  char* buffer = nullptr;
  int64_t size = LoadGameFile(path, &buffer, -1);
  if (size < 0) size = LoadGameFile(path, &buffer, 0);
  if (size < 0) return false;
  *data = reinterpret_cast<uint8_t*>(buffer);
  *length = static_cast<size_t>(size);
  return true;
}

std::string WithoutNewline(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The image at path as TGA, else with "jpg" for its last three letters. A
// file that does not decode is reported and counts as missing.
bool LoadShaderImage(const std::string& path, uint8_t** pixels, int* width, int* height) {
  // On success the caller owns the pixels. The file data is freed here whether or not it decoded.
  uint8_t* data = nullptr;
  size_t length = 0;
  std::string error;
  if (ReadImageFile(path, &data, &length)) {
    bool decoded = DecodeTGA(data, length, path.c_str(), pixels, width, height, &error);
    free(data);
    if (decoded) return true;
    Print("WARNING: %s: %s\n", path.c_str(), WithoutNewline(error).c_str());
  }
  // Guards the subtraction below, which would wrap round for a shorter path. "wall.tga" becomes
  // "wall.jpg".
  if (path.size() < 3) return false;
  std::string jpeg = path.substr(0, path.size() - 3) + "jpg";
  if (ReadImageFile(jpeg, &data, &length)) {
    // DecodeJpeg reports success as 0, unlike DecodeTGA, which returns true.
    bool decoded = DecodeJpeg(data, length, jpeg.c_str(), pixels, width, height, &error) == 0;
    free(data);
    if (decoded) return true;
    Print("WARNING: %s: %s\n", jpeg.c_str(), WithoutNewline(error).c_str());
  }
  return false;
}

// Sets the colour (unless the script wrote one) and the average colour from
// the channel sums; false for an image without pixels.
bool TakeImageColour(ShaderInfo* si, const uint8_t* pixels, int width, int height) {
  // Widened before multiplying so that large sizes can't overflow, with negative sizes counted as
  // 0.
  const uint64_t count = uint64_t(width > 0 ? width : 0) * uint64_t(height > 0 ? height : 0);
  if (count == 0) return false;
  // 32 bits would not do: an 8192 x 8192 white image sums to 17112760320 in each channel.
  uint64_t sums[4] = {0, 0, 0, 0};
  for (uint64_t i = 0; i < count; i++)
    for (int c = 0; c < 4; c++) sums[c] += pixels[i * 4 + size_t(c)];
  Vec3 total(static_cast<float>(sums[0]), static_cast<float>(sums[1]), static_cast<float>(sums[2]));
  if (!si->explicitColor) NormaliseColour(total, si->color);
  for (int c = 0; c < 3; c++)
    si->averageColor[c] = static_cast<float>(static_cast<double>(sums[c]) / static_cast<double>(count));
  return true;
}

// The light image, if usable, decides the colours; the editor image, or else a file with the
// record's own name, gives the pixels and size.
void LoadShaderImages(ShaderInfo* si) {
  uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  bool lightDecided = false;
  if (si->lightimage[0]) {
    std::string path = si->lightimage;
    AppendMissingExtension(path, ".tga");
    if (LoadShaderImage(path, &pixels, &width, &height)) {
      // Stays false for an image without pixels, so the picture found below can still supply the
      // colours.
      lightDecided = TakeImageColour(si, pixels, width, height);
      free(pixels);
      pixels = nullptr;
    }
  }

  bool found = false;
  if (si->editorimage[0]) {
    std::string path = si->editorimage;
    AppendMissingExtension(path, ".tga");
    found = LoadShaderImage(path, &pixels, &width, &height);
  }
  if (!found) found = LoadShaderImage(std::string(si->shaderName) + ".tga", &pixels, &width, &height);
  if (!found) found = LoadShaderImage(std::string(si->shaderName) + ".TGA", &pixels, &width, &height);
  // One factor is widened so the product can't overflow an int. A picture without area is handled
  // like a missing one.
  if (found && width * int64_t(height) == 0) {
    free(pixels);
    found = false;
  }

  if (!found) {
    if (CompareNoCase(si->shaderName, "noshader") != 0)
      Print("WARNING: Couldn't find image for shader \"%s\"\n", si->shaderName);
    // White is the last resort, used only when neither a light image nor the script gave a colour.
    if (!lightDecided && !si->explicitColor) si->color = Vec3(1.0f, 1.0f, 1.0f);
    si->imageWidth = 64;
    si->imageHeight = 64;
    si->imagePixels = static_cast<uint8_t*>(safe_malloc(64 * 64 * 4, "default shader image"));
    std::memset(si->imagePixels, 255, 64 * 64 * 4);
    return;
  }
  // The record now owns the pixels; ResetShaders or the destructor of shaderState frees them.
  si->imagePixels = pixels;
  si->imageWidth = width;
  si->imageHeight = height;
  if (!lightDecided) TakeImageColour(si, pixels, width, height);
}

// Loads a record's images once; other threads wait for the first load.
void EnsureShaderImages(int index) {
  ShaderState& s = shaderState;
  if (s.imagesLoaded[index].load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(s.createLock);
  // Another thread may have finished this load while we waited for the lock; loading again would
  // leak its pixels.
  if (s.imagesLoaded[index].load(std::memory_order_relaxed)) return;
  LoadShaderImages(&s.Info(index));
  s.imagesLoaded[index].store(true, std::memory_order_release);
}

}  // namespace

void ReadShaderScripts() {
  // Comes first because ParseSurfaceParm looks custom names up while the scripts are parsed.
  if (settings.custinfoparms) ReadCustomParms();

  std::vector<std::string> names;
  const char* listName = "scripts/shaderlist.txt";
  int lists = CountGameFiles(listName);
  for (int i = 0; i < lists; i++) {
    // All lists are read before any script is opened, as both go through the one shared tokenizer.
    // A name listed twice is parsed once.
    OpenScriptFile(listName, i);
    while (NextToken(true)) {
      bool known = false;
      for (const std::string& name : names)
        if (name == tokenizer.token) known = true;
      if (known) continue;
      if (static_cast<int>(names.size()) == MAX_SHADER_FILES) Error("MAX_SHADER_FILES");
      names.emplace_back(tokenizer.token);
    }
  }
  // List order matters: when two scripts define the same name, the one parsed first is the one
  // found.
  for (const std::string& name : names) ParseShaderFile("scripts/" + name + ".shader");
  PrintVerbose("%5i shaderInfo\n", NumShaderInfos());
}

ShaderInfo* FindShaderInfo(const char* name) {
  ShaderState& s = shaderState;
  // Cutting the name to the field size means the length error in AllocShaderInfo can't be reached
  // from here.
  std::string key(name, strnlen(name, MAX_SHADER_FIELD - 1));
  RemoveExtension(key);
  int index = LookupShaderIndex(key.c_str());
  if (index < 0) {
    std::lock_guard<std::mutex> lock(s.createLock);
    // Looked up again under the lock, since another thread may have made the record after the
    // first search.
    index = LookupShaderIndex(key.c_str());
    if (index < 0) {
      AllocShaderInfo(key.c_str());
      index = s.numInfos.load(std::memory_order_relaxed) - 1;
    }
  }
  // Called outside the locked block because it takes the same mutex. Records made by scripts also
  // get their images here, so those nobody looks up load none.
  EnsureShaderImages(index);
  return &s.Info(index);
}

int NumShaderInfos() { return shaderState.numInfos.load(std::memory_order_acquire); }

// Does not load images, so the record may still lack its pixels and image size unless
// FindShaderInfo has returned it.
ShaderInfo* ShaderInfoAt(int index) {
  if (index < 0 || index >= NumShaderInfos()) Error("ShaderInfoAt: index %d out of range", index);
  return &shaderState.Info(index);
}

int NumCustomSurfaceParms() { return static_cast<int>(shaderState.customParms.size()); }

// A negative index turns into a huge size_t, so at() throws for it just as for one past the end.
const SurfaceParm& CustomSurfaceParm(int index) { return shaderState.customParms.at(size_t(index)); }

// Pointers handed out earlier refer to slots that will be reused, so no other thread may still be
// using records or looking names up.
void ResetShaders() {
  ShaderState& s = shaderState;
  std::lock_guard<std::mutex> lock(s.createLock);
  int count = s.numInfos.load();
  for (int i = 0; i < count; i++) {
    free(s.Info(i).imagePixels);
    s.Info(i).imagePixels = nullptr;
    s.imagesLoaded[i].store(false);
  }
  // Must go together with the count: a leftover entry would lead a lookup to a record that no
  // longer counts.
  for (int i = 0; i < SHADER_HASH_SIZE; i++) s.hash[i].store(0);
  s.numInfos.store(0);
  s.customParms.clear();
  s.customNames.clear();
}
