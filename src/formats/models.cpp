/*
 * Turns binary MD3 files and ASE text exports into triangle data, with one file-level state object
 * holding the caches and the ASE tables. LoadModel looks a name up in the MD3 cache and on a miss
 * reads the file and hands it to ParseMD3. ASE text runs through AseReader, which fills the shared
 * tables, and BuildPolyset then makes triangles from one mesh of one object. The ASESurface
 * functions read the tables of the text parsed last, so ParseASE or ReadASE must come first.
 * LoadASEModel overwrites those same tables but keeps its own copy of the triangles. Most bad MD3
 * files are refused with a message, while ASE problems go to Error.
 */
#include "formats/models.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "common/files.h"
#include "formats/vfs.h"
#include "base/output.h"

namespace {

// ---- MD3 ----

constexpr int64_t MD3_HEADER_SIZE = 108;
constexpr int64_t MD3_SURFACE_HEADER_SIZE = 108;
constexpr int64_t MD3_SHADER_SIZE = 68;
// Three 32-bit vertex indexes.
constexpr int64_t MD3_TRIANGLE_SIZE = 12;
// Two 32-bit floats.
constexpr int64_t MD3_ST_SIZE = 8;
// Three 16-bit coordinates followed by a packed 16-bit normal.
constexpr int64_t MD3_XYZ_NORMAL_SIZE = 8;

// Builds the value byte by byte, lowest first, so neither the host's byte order nor the alignment
// of p matters: 0F 00 00 00 gives 15.
int32_t ReadInt32(const uint8_t* p) {
  uint32_t u = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  return static_cast<int32_t>(u);
}
int16_t ReadInt16(const uint8_t* p) { return static_cast<int16_t>(uint16_t(p[0]) | uint16_t(p[1]) << 8); }
// The bits pass through an integer and memcpy, which avoids reading the bytes through a float
// pointer of the wrong type or alignment.
float ReadFloat32(const uint8_t* p) {
  uint32_t u = static_cast<uint32_t>(ReadInt32(p));
  float f;
  std::memcpy(&f, &u, sizeof(f));
  return f;
}

// A name that fills its whole field has no terminating NUL, so the search for one stops at size.
std::string BoundedName(const uint8_t* p, size_t size) {
  const char* text = reinterpret_cast<const char*>(p);
  return std::string(text, strnlen(text, size));
}

// Gives false in every case, so a failed check can print and leave ParseMD3 in one return
// statement.
bool Md3Refused(const char* name, const std::string& what) {
  Print("WARNING: R_LoadMD3: %s %s\n", name, what.c_str());
  return false;
}

// Whether count records of size bytes from start lie inside the file; all in
// 64 bits, so no offset or count read from the file can wrap.
bool BlockInFile(int64_t start, int64_t count, int64_t size, int64_t length) {
  // Checking start first keeps the subtraction below from going negative. With length 1000 and
  // start 900, eight 12-byte records (96) fit and nine (108) do not; zero records at the very end
  // are accepted.
  if (start < 0 || start > length || count < 0) return false;
  return count * size <= length - start;
}

// One cached result, failures included: found with no model means the file was read but ParseMD3
// refused it.
struct CachedModel {
  bool found = false;
  std::unique_ptr<Md3Model> model;  // none when missing or unusable
};

// ---- ASE ----

template <typename T>
struct AseList {
  bool present = false;
  int size = 0;  // the declared count when the list began: its zero-filled length
  std::vector<T> items;
  // The size is fixed here from the count known at this moment, so the count must stand before its
  // list in the text. A second list of the same kind replaces the first.
  void Begin(int count) {
    present = true;
    size = count;
    items.clear();
  }
  // A negative index becomes a huge size_t and also lands on the zero value. With size 8 but five
  // items given, Get(6) returns zeros; callers that need a strict range compare with size
  // themselves.
  T Get(int index) const { return static_cast<size_t>(index) < items.size() ? items[static_cast<size_t>(index)] : T{}; }
};

// One frame of an object. Entry n of tfaces belongs to entry n of faces, corner by corner.
struct AseMesh {
  int numVertexes = 0;
  int numFaces = 0;
  int numTVertexes = 0;
  int timeValue = 0;
  AseList<Vec3> vertexes;
  AseList<std::array<float, 2>> tvertexes;
  AseList<std::array<int, 3>> faces;
  AseList<std::array<int, 3>> tfaces;
};

struct AseObject {
  std::string name;
  // Index into AseState::materials; an object without *MATERIAL_REF uses slot 0.
  int materialRef = 0;
  std::vector<AseMesh> meshes;
};

// Tells ReadBlock which handler receives the tokens of the block being read.
enum class AseBlock {
  Skip,
  MaterialList,
  Material,
  MapDiffuse,
  Object,
  Mesh,
  VertexList,
  TVertexList,
  FaceList,
  TFaceList,
};

struct AseState {
  std::string fileName;
  // MATERIAL_REF is checked against the array size, not materialCount, so a reference may name a
  // slot that no *MATERIAL filled; its name is then empty.
  std::string materials[MAX_ASE_MATERIALS];
  int materialCount = 0;
  std::vector<AseObject> objects;
};

// md3Index stores positions in md3 because the vector may move its entries as it grows. The models
// themselves sit behind unique_ptr, so pointers handed out survive that growth.
struct ModelState {
  std::unordered_map<std::string, size_t> md3Index;
  std::vector<CachedModel> md3;
  std::unordered_map<std::string, std::unique_ptr<AseModel>> ase;  // none: the file is missing
  AseState aseTables;
};

ModelState modelState;

// bufferSize counts a terminating NUL, so 128 keeps at most 127 characters.
std::string Bounded(const std::string& text, int bufferSize) {
  size_t limit = static_cast<size_t>(bufferSize - 1);
  return text.size() > limit ? text.substr(0, limit) : text;
}

// The length never changes, so an offset found in the lowered text is also valid in the original.
// The cast keeps bytes above 127 from reaching tolower as negative values.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool StartsWithDrive(const std::string& s) {
  return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
bool StartsWithTwoSlashes(const std::string& s) { return s.size() >= 2 && s[0] == '/' && s[1] == '/'; }
// Where a network path continues after "//server/share".
size_t AfterNetworkShare(const std::string& s) {
  // For "//srv/share/base/" the first pass stops at the slash at 5 and the second, starting one
  // past it, at 11, so the result begins with "/base/". If a part is missing, the result is the
  // end of the string.
  size_t pos = 2;
  for (int component = 0; component < 2 && pos < s.size(); component++) {
    size_t slash = s.find('/', pos + (component == 0 ? 0 : 1));
    pos = slash == std::string::npos ? s.size() : slash;
  }
  return pos;
}

// Cuts everything up to and including the game directory from an artist's path. Matching ignores
// case, but the result keeps the original spelling: with game directory "c:/game/base/", the
// bitmap "D:\Game\Base\textures\wall.tga" matches at 2 and gives "textures/wall.tga".
std::string MaterialNameFromBitmap(const std::string& bitmapIn) {
  std::string bitmap = bitmapIn;
  for (char& c : bitmap)
    if (c == '\\') c = '/';
  std::string lowerBitmap = Lower(bitmap);
  std::string gameDir = Lower(GameDirectory());

  // Without its first two characters, a directory such as "c:/game/" also matches the same path on
  // another drive letter.
  std::string needle = gameDir.size() > 2 ? gameDir.substr(2) : std::string();
  size_t searchFrom = 0;
  // When one path uses a drive and the other a network share, their prefixes cannot agree, so the
  // server and share are left out of the comparison.
  if (StartsWithDrive(gameDir) && StartsWithTwoSlashes(lowerBitmap)) {
    searchFrom = AfterNetworkShare(lowerBitmap);
  } else if (StartsWithTwoSlashes(gameDir) && StartsWithDrive(lowerBitmap)) {
    needle = gameDir.substr(AfterNetworkShare(gameDir));
    searchFrom = 2;
  }
  // An empty needle would match at once and pass the full path off as a material name, so it
  // counts as not found.
  size_t at = needle.empty() ? std::string::npos : lowerBitmap.find(needle, searchFrom);
  if (at == std::string::npos) {
    Print("WARNING: illegal material name '%s'\n", bitmap.c_str());
    // Loading goes on with a marked name that shows the original path, cut to the name limit.
    return Bounded(FormatString("(not converted: '%s')", bitmap.c_str()), MAX_ASE_NAME);
  }
  return Bounded(bitmap.substr(at + needle.size()), MAX_ASE_NAME);
}

// Reads one ASE text. Blocks nest only as deep as the grammar does (a mesh
// list inside a mesh inside an object), so the handlers may call each other.
class AseReader {
 public:
  // The text needs no terminating NUL, since reading stops at end_. Results go straight into the
  // caller's state, which must outlive the reader.
  AseReader(const char* text, size_t length, AseState& state) : p_(text), end_(text + length), s_(state) {}

  // Unknown words at this level are printed and passed over one at a time, so an unknown block
  // yields a message for each of its tokens, braces included.
  void ReadTopLevel() {
    std::string token;
    while (NextToken(token)) {
      if (token == "*3DSMAX_ASCIIEXPORT" || token == "*COMMENT") {
        RestOfLine();
      } else if (token == "*SCENE") {
        ReadBlock(AseBlock::Skip);
      } else if (token == "*MATERIAL_LIST") {
        ReadBlock(AseBlock::MaterialList);
      } else if (token == "*GEOMOBJECT") {
        ReadObject();
      } else if (!token.empty()) {
        Print("Unknown token '%s'\n", token.c_str());
      }
    }
    // Objects that ReadObject dropped by name do not count here.
    if (s_.objects.empty()) Error("No animation data!");
  }

 private:
  // Space and all control characters are blank; the cast makes bytes above 127 part of a token.
  static bool IsBlank(char c) { return static_cast<unsigned char>(c) < '!'; }

  // Blanks alone separate tokens, so a brace is recognised only when it stands by itself. Values
  // that may contain spaces are read with RestOfLine instead.
  bool NextToken(std::string& token) {
    while (p_ < end_ && IsBlank(*p_)) p_++;
    if (p_ >= end_) return false;
    const char* start = p_;
    while (p_ < end_ && !IsBlank(*p_)) p_++;
    token.assign(start, p_);
    return true;
  }

  // The rest of the current line without its surrounding blanks. It never
  // reaches into the next line, so an empty value cannot swallow one.
  std::string RestOfLine() {
    while (p_ < end_ && *p_ != '\n' && IsBlank(*p_)) p_++;
    const char* start = p_;
    while (p_ < end_ && *p_ != '\n') p_++;
    // A carriage return before the newline counts as blank and is trimmed here too.
    const char* stop = p_;
    while (stop > start && IsBlank(stop[-1])) stop--;
    return std::string(start, stop);
  }

  [[noreturn]] void EndInsideBlock() { Error("ASE file %s: the text ends inside a block", s_.fileName.c_str()); }

  std::string TokenInBlock() {
    std::string token;
    if (!NextToken(token)) EndInsideBlock();
    return token;
  }

  // Conversion stops at the first character that is not part of the number: "7:" gives 7, and a
  // word without digits gives 0. The explicit limits matter where long long is wider than int.
  int ReadInt() {
    std::string token = TokenInBlock();
    errno = 0;
    long long value = std::strtoll(token.c_str(), nullptr, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
      Error("ASE file %s: integer %s out of range", s_.fileName.c_str(), token.c_str());
    return static_cast<int>(value);
  }

  // A declared count: not negative, and within what a level could hold.
  int ReadCount(const char* what, int limit) {
    int value = ReadInt();
    if (value < 0 || value > limit)
      Error("ASE file %s: %s %d out of range (0 to %d)", s_.fileName.c_str(), what, value, limit);
    return value;
  }

  // A finite double such as 1e300 would not fit a float, hence the FLT_MAX test beside the one for
  // infinities and NaN. Text that is not a number reads as 0.
  float ReadFloat() {
    std::string token = TokenInBlock();
    double value = std::atof(token.c_str());
    if (!std::isfinite(value) || std::fabs(value) > FLT_MAX)
      Error("ASE file %s: number %s is not finite", s_.fileName.c_str(), token.c_str());
    return static_cast<float>(value);
  }

  // Hands every token of the block to its handler; nested braces are counted.
  void ReadBlock(AseBlock kind) {
    // A handler that knows a nested block reads it with its own ReadBlock, closing brace included.
    // Braces of other nested blocks are counted here, and their tokens go to the same handler.
    // Tokens before the first opening brace, such as a material's number, reach the handler as
    // well.
    int indent = 0;
    std::string token;
    for (;;) {
      if (!NextToken(token)) EndInsideBlock();
      if (token == "{") {
        indent++;
      } else if (token == "}") {
        indent--;
        if (indent == 0) break;
        // Reached when a closing brace comes before any opening one.
        if (indent < 0) Error("Unexpected '}'");
      } else {
        Handle(kind, token);
      }
    }
  }

  void Handle(AseBlock kind, const std::string& token) {
    switch (kind) {
      case AseBlock::Skip: break;
      case AseBlock::MaterialList: HandleMaterialList(token); break;
      case AseBlock::Material:
        // Since unrecognised nested blocks are read through this same handler, a *MAP_DIFFUSE
        // deeper inside the material is found too, and the last bitmap read wins.
        if (token == "*MAP_DIFFUSE") ReadBlock(AseBlock::MapDiffuse);
        break;
      case AseBlock::MapDiffuse:
        if (token == "*BITMAP") {
          // The path may contain spaces, so the whole line is taken and then cut to what the
          // quotes enclose; without a closing quote, everything after the opening one is used.
          std::string bitmap = RestOfLine();
          size_t open = bitmap.find('"');
          if (open != std::string::npos) {
            size_t close = bitmap.find('"', open + 1);
            bitmap = bitmap.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
          }
          // materialCount still points at the material being read, because HandleMaterialList
          // raises it after the block ends.
          s_.materials[s_.materialCount] = MaterialNameFromBitmap(bitmap);
        }
        break;
      case AseBlock::Object: HandleObject(token); break;
      case AseBlock::Mesh: HandleMesh(token); break;
      case AseBlock::VertexList: HandleVertex(token); break;
      case AseBlock::TVertexList: HandleTVertex(token); break;
      case AseBlock::FaceList: HandleFace(token); break;
      case AseBlock::TFaceList: HandleTFace(token); break;
    }
  }

  void HandleMaterialList(const std::string& token) {
    if (token == "*MATERIAL_COUNT") {
      // The declared count serves only as a limit check. Slots are numbered by the order of the
      // *MATERIAL blocks, and MATERIAL_REF indexes that order.
      int count = ReadInt();
      if (count > MAX_ASE_MATERIALS) Error("Too many materials!");
      s_.materialCount = 0;
    } else if (token == "*MATERIAL") {
      // Checked before the block is read, because the *BITMAP handler writes to this slot without
      // a check of its own.
      if (s_.materialCount >= MAX_ASE_MATERIALS) Error("Too many materials!");
      // A repeated list reuses the slots, so a material without a bitmap must not keep the earlier
      // name.
      s_.materials[s_.materialCount].clear();
      ReadBlock(AseBlock::Material);
      s_.materialCount++;
    }
  }

  void ReadObject() {
    // Only kept objects count, but the test comes before the name is known: once 64 are kept, a
    // further object is fatal even if its name would have dropped it.
    if (static_cast<int>(s_.objects.size()) >= MAX_ASE_OBJECTS) Error("Too many GEOMOBJECTs");
    object_ = AseObject();
    ReadBlock(AseBlock::Object);
    // The match is case-sensitive and may fall anywhere in the name. Such objects are still parsed
    // in full, so a syntax error inside one remains fatal.
    if (object_.name.find("Bip") != std::string::npos || object_.name.find("ignore_") != std::string::npos) return;
    s_.objects.push_back(std::move(object_));
  }

  // Takes the quoted part, then trims it. A name starting with "tag" loses parts from the end
  // until one underscore is left, so "tag_weapon_01_x" becomes "tag_weapon"; any name ends at its
  // first space, so "Box 01" becomes "Box".
  static std::string NodeName(const std::string& line) {
    std::string name = line;
    size_t open = name.find('"');
    if (open != std::string::npos) {
      name = name.substr(open + 1);
      size_t close = name.find('"');
      if (close != std::string::npos) name.resize(close);
    }
    name = Bounded(name, MAX_ASE_NAME);
    if (name.compare(0, 3, "tag") == 0) {
      while (name.find('_') != name.rfind('_')) name.resize(name.rfind('_'));
    }
    size_t space = name.find(' ');
    if (space != std::string::npos) name.resize(space);
    return name;
  }

  void HandleObject(const std::string& token) {
    if (token == "*NODE_NAME") {
      object_.name = NodeName(RestOfLine());
    } else if (token == "*NODE_PARENT" || token == "*PROP_MOTIONBLUR" || token == "*PROP_CASTSHADOW" ||
               token == "*PROP_RECVSHADOW") {
      // Dropping the whole value keeps words in it, such as a parent's name, from being taken for
      // keywords or braces.
      RestOfLine();
    } else if (token == "*NODE_TM" || token == "*TM_ANIMATION" || token == "*MESH_ANIMATION") {
      // Skipped as a whole, so a *MESH inside *MESH_ANIMATION adds no frame to the object.
      ReadBlock(AseBlock::Skip);
    } else if (token == "*MESH") {
      if (static_cast<int>(object_.meshes.size()) >= MAX_ASE_ANIMATIONS) Error("Too many animation frames");
      // The new mesh must exist before its block is read, since the handlers reach it through
      // Mesh().
      object_.meshes.emplace_back();
      ReadBlock(AseBlock::Mesh);
    } else if (token == "*MATERIAL_REF") {
      int ref = ReadInt();
      // BuildPolyset indexes the material array with this value unchecked, so the range is
      // enforced here.
      if (ref < 0 || ref >= MAX_ASE_MATERIALS)
        Error("ASE file %s: MATERIAL_REF %d out of range (0 to %d)", s_.fileName.c_str(), ref, MAX_ASE_MATERIALS - 1);
      object_.materialRef = ref;
    }
  }

  // The mesh being read. Valid only inside a *MESH block, where no handler adds another mesh, so
  // the reference stays good while nested lists are read.
  AseMesh& Mesh() { return object_.meshes.back(); }

  // Each list takes its capacity from the count read before it. A list that precedes its count has
  // capacity 0, and its first entry is then fatal.
  void HandleMesh(const std::string& token) {
    AseMesh& mesh = Mesh();
    if (token == "*TIMEVALUE") {
      mesh.timeValue = ReadInt();
    } else if (token == "*MESH_NUMVERTEX") {
      mesh.numVertexes = ReadCount("MESH_NUMVERTEX", MAX_ASE_MESH_VERTEXES);
    } else if (token == "*MESH_NUMFACES") {
      mesh.numFaces = ReadCount("MESH_NUMFACES", MAX_ASE_MESH_FACES);
    } else if (token == "*MESH_NUMTVERTEX") {
      mesh.numTVertexes = ReadCount("MESH_NUMTVERTEX", MAX_ASE_MESH_VERTEXES);
    } else if (token == "*MESH_NUMTVFACES") {
      // Must follow MESH_NUMFACES. The equality lets the texture face list use numFaces as its
      // capacity.
      if (ReadInt() != mesh.numFaces) Error("MESH_NUMTVFACES != MESH_NUMFACES");
    } else if (token == "*MESH_VERTEX_LIST") {
      mesh.vertexes.Begin(mesh.numVertexes);
      ReadBlock(AseBlock::VertexList);
    } else if (token == "*MESH_TVERTLIST") {
      mesh.tvertexes.Begin(mesh.numTVertexes);
      ReadBlock(AseBlock::TVertexList);
    } else if (token == "*MESH_FACE_LIST") {
      mesh.faces.Begin(mesh.numFaces);
      ReadBlock(AseBlock::FaceList);
    } else if (token == "*MESH_TFACELIST") {
      mesh.tfaces.Begin(mesh.numFaces);
      ReadBlock(AseBlock::TFaceList);
    } else if (token == "*MESH_NORMALS") {
      ReadBlock(AseBlock::Skip);
    }
  }

  // Entries are stored in file order and the number in front of each is read but not used. Any
  // other token in the list is fatal, unlike in the outer blocks, where unknown tokens are
  // ignored.
  void HandleVertex(const std::string& token) {
    if (token != "*MESH_VERTEX") Error("Unknown token '%s' while parsing MESH_VERTEX_LIST", token.c_str());
    AseList<Vec3>& list = Mesh().vertexes;
    if (static_cast<int>(list.items.size()) >= list.size) Error("pMesh->currentVertex >= pMesh->numVertexes");
    ReadInt();
    // A file point (1, 2, 3) ends up stored as (-2, 1, 3).
    float x = ReadFloat();
    float y = ReadFloat();
    float z = ReadFloat();
    // A quarter turn about Z, into the game's axes.
    list.items.emplace_back(-y, x, z);
  }

  void HandleTVertex(const std::string& token) {
    if (token != "*MESH_TVERT") Error("Unknown token '%s' while parsing MESH_TVERTLIST", token.c_str());
    AseList<std::array<float, 2>>& list = Mesh().tvertexes;
    if (static_cast<int>(list.items.size()) >= list.size) Error("pMesh->currentVertex > pMesh->numTVertexes");
    ReadInt();
    float u = ReadFloat();
    float v = ReadFloat();
    // The third texture coordinate is not kept but must be consumed, or the next token handed to
    // this handler would be a number and fatal.
    ReadFloat();
    // Flips the vertical axis: a v of 0.25 is stored as 0.75.
    list.items.push_back({u, 1.0f - v});
  }

  void HandleFace(const std::string& token) {
    if (token != "*MESH_FACE") Error("Unknown token '%s' while parsing MESH_FACE_LIST", token.c_str());
    AseList<std::array<int, 3>>& list = Mesh().faces;
    if (static_cast<int>(list.items.size()) >= list.size)
      Error("ASE file %s: more MESH_FACE entries than MESH_NUMFACES (%d)", s_.fileName.c_str(), list.size);
    // Labels are skipped by position, not compared, so each must be a token of its own, as in "0:
    // A: 4 B: 5 C: 6".
    TokenInBlock();  // the face number
    TokenInBlock();  // "A:"
    int a = ReadInt();
    TokenInBlock();  // "B:"
    int b = ReadInt();
    TokenInBlock();  // "C:"
    int c = ReadInt();
    // Whatever follows the three corners on this line is dropped; left in place, it would reach
    // this handler as an unknown token.
    RestOfLine();
    list.items.push_back({a, c, b});  // reversed winding
  }

  void HandleTFace(const std::string& token) {
    if (token != "*MESH_TFACE") Error("Unknown token '%s' in MESH_TFACE", token.c_str());
    AseList<std::array<int, 3>>& list = Mesh().tfaces;
    if (static_cast<int>(list.items.size()) >= list.size)
      Error("ASE file %s: more MESH_TFACE entries than MESH_NUMTVFACES (%d)", s_.fileName.c_str(), list.size);
    ReadInt();
    int a = ReadInt();
    int b = ReadInt();
    int c = ReadInt();
    // Corners 0 1 2 are stored as 0 2 1, the same swap as in HandleFace, so that corner k of both
    // lists still describes the same point.
    list.items.push_back({a, c, b});
  }

  // Read position shared by all nested ReadBlock calls; it only moves forward.
  const char* p_;
  const char* end_;
  AseState& s_;
  // The object under construction, copied into the tables by a move once its block has ended and
  // its name is accepted.
  AseObject object_;
};

// Expands indexed faces into separate triangles. Indexes are checked against the declared list
// size, not the entries given: with 8 vertexes declared and 5 present, index 6 yields the origin,
// while index 8 is fatal.
Polyset BuildPolyset(const AseState& s, const AseObject& object, const AseMesh& mesh) {
  Polyset set;
  set.name = Bounded(object.name, MAX_POLYSET_NAME);
  set.materialName = Bounded(s.materials[object.materialRef], MAX_POLYSET_NAME);
  // Texture coordinates need both lists; otherwise they stay 0 and the texture faces are not
  // checked.
  const bool textured = mesh.tvertexes.present && mesh.tvertexes.size > 0 && mesh.tfaces.present;
  // Faces declared but never given would all sit on vertex 0 and draw
  // nothing; leaving them out keeps a short file from claiming much memory.
  const int faces = static_cast<int>(mesh.faces.items.size());
  set.triangles.resize(static_cast<size_t>(faces));
  for (int f = 0; f < faces; f++) {
    AseTriangle& tri = set.triangles[static_cast<size_t>(f)];
    std::array<int, 3> face = mesh.faces.Get(f);
    // If fewer texture faces than faces were given, the rest read as 0 0 0 and use texture vertex
    // 0.
    std::array<int, 3> tface = mesh.tfaces.Get(f);
    for (int k = 0; k < 3; k++) {
      if (face[k] < 0 || face[k] >= mesh.vertexes.size)
        Error("ASE file %s: face %d of object '%s' uses vertex %d of %d", s.fileName.c_str(), f, object.name.c_str(),
              face[k], mesh.vertexes.size);
      tri.xyz[k] = mesh.vertexes.Get(face[k]);
      tri.normal[k] = Vec3();
      tri.st[k][0] = tri.st[k][1] = 0.0f;
      if (!textured) continue;
      if (tface[k] < 0 || tface[k] >= mesh.tvertexes.size)
        Error("ASE file %s: face %d of object '%s' uses texture vertex %d of %d", s.fileName.c_str(), f,
              object.name.c_str(), tface[k], mesh.tvertexes.size);
      std::array<float, 2> st = mesh.tvertexes.Get(tface[k]);
      tri.st[k][0] = st[0];
      tri.st[k][1] = st[1];
    }
  }
  return set;
}

// The reference points into the shared tables and is lost at the next parse or ResetModels.
const AseObject& ObjectAt(int index) {
  const AseState& s = modelState.aseTables;
  if (index < 0 || static_cast<size_t>(index) >= s.objects.size())
    Error("ASE surface %d out of range (%zu surfaces)", index, s.objects.size());
  return s.objects[static_cast<size_t>(index)];
}

}  // namespace

// A refusal part way through leaves the surfaces decoded so far in *model, so the caller must go
// by the return value; LoadModel discards the model in that case.
bool ParseMD3(const uint8_t* data, size_t size, const char* name, Md3Model* model) {
  model->surfaces.clear();
  const int64_t length = static_cast<int64_t>(size);
  if (length < MD3_HEADER_SIZE) return Md3Refused(name, FormatString("is shorter than an MD3 header (%zu bytes)", size));
  int version = ReadInt32(data + 4);
  if (version != MD3_VERSION) {
    Print("R_LoadMD3: %s has wrong version (%i should be %i)\n", name, version, MD3_VERSION);
    return false;
  }
  int numFrames = ReadInt32(data + 76);
  int numSurfaces = ReadInt32(data + 84);
  int ofsSurfaces = ReadInt32(data + 100);
  if (numFrames < 0) return Md3Refused(name, FormatString("has a negative frame count (%d)", numFrames));
  if (numFrames == 0) {
    Print("R_LoadMD3: %s has no frames\n", name);
    return false;
  }
  if (numSurfaces < 0) return Md3Refused(name, FormatString("has a negative surface count (%d)", numSurfaces));

  // Held in 64 bits so that adding the 32-bit offsets below cannot overflow. The offsets inside a
  // surface count from its own start, not from the start of the file.
  int64_t start = ofsSurfaces;
  for (int i = 0; i < numSurfaces; i++) {
    if (!BlockInFile(start, 1, MD3_SURFACE_HEADER_SIZE, length))
      return Md3Refused(name, FormatString("surface %d: its header lies outside the file", i));
    const uint8_t* s = data + start;
    int frames = ReadInt32(s + 72);
    int shaders = ReadInt32(s + 76);
    int verts = ReadInt32(s + 80);
    int triangles = ReadInt32(s + 84);
    int ofsTriangles = ReadInt32(s + 88);
    int ofsShaders = ReadInt32(s + 92);
    int ofsSt = ReadInt32(s + 96);
    int ofsXyzNormals = ReadInt32(s + 100);
    int ofsEnd = ReadInt32(s + 104);

    if (frames < 0 || shaders < 0 || verts < 0 || triangles < 0)
      return Md3Refused(name, FormatString("surface %d has a negative count", i));
    // Exceeding a size limit ends in Error, while a malformed surface merely refuses the file.
    if (verts > MD3_MAX_VERTS)
      Error("R_LoadMD3: %s has more than %i verts on a surface (%i)", name, MD3_MAX_VERTS, verts);
    if (triangles > MD3_MAX_TRIANGLES)
      Error("R_LoadMD3: %s has more than %i triangles on a surface (%i)", name, MD3_MAX_TRIANGLES, triangles);
    if (frames < 1) return Md3Refused(name, FormatString("surface %d has no frames", i));
    if (shaders < 1) return Md3Refused(name, FormatString("surface %d has no shader", i));
    if (!BlockInFile(start + ofsTriangles, triangles, MD3_TRIANGLE_SIZE, length))
      return Md3Refused(name, FormatString("surface %d: its triangles lie outside the file", i));
    if (!BlockInFile(start + ofsShaders, shaders, MD3_SHADER_SIZE, length))
      return Md3Refused(name, FormatString("surface %d: its shaders lie outside the file", i));
    if (!BlockInFile(start + ofsSt, verts, MD3_ST_SIZE, length))
      return Md3Refused(name, FormatString("surface %d: its texture coordinates lie outside the file", i));
    // Only the first frame is decoded, so room for verts records is enough, whatever the frame
    // count says.
    if (!BlockInFile(start + ofsXyzNormals, verts, MD3_XYZ_NORMAL_SIZE, length))
      return Md3Refused(name, FormatString("surface %d: its positions lie outside the file", i));

    Md3Surface surface;
    surface.name = BoundedName(s + 4, MD3_NAME_LENGTH);
    // The earlier checks guarantee at least one 68-byte shader record here, which covers the
    // 64-byte name.
    surface.shader = BoundedName(data + start + ofsShaders, MD3_NAME_LENGTH);
    surface.indexes.resize(static_cast<size_t>(triangles) * 3);
    const uint8_t* tri = data + start + ofsTriangles;
    for (size_t k = 0; k < surface.indexes.size(); k++) {
      int index = ReadInt32(tri + 4 * k);
      // Later users can index verts without a test of their own because of this check.
      if (index < 0 || index >= verts)
        return Md3Refused(name, FormatString("surface %d: triangle %zu uses vertex %d of %d", i, k / 3, index, verts));
      surface.indexes[k] = index;
    }
    surface.verts.resize(static_cast<size_t>(verts));
    const uint8_t* st = data + start + ofsSt;
    const uint8_t* xyz = data + start + ofsXyzNormals;
    for (size_t v = 0; v < surface.verts.size(); v++) {
      Md3Vertex& out = surface.verts[v];
      // Coordinates stay in the file's 1/64 units; 64 means one unit.
      for (int j = 0; j < 3; j++) out.xyz[j] = ReadInt16(xyz + 8 * v + 2 * j);
      out.normal = static_cast<uint16_t>(ReadInt16(xyz + 8 * v + 6));
      out.st[0] = ReadFloat32(st + 8 * v);
      out.st[1] = ReadFloat32(st + 8 * v + 4);
      // They go into the level's vertices as they are.
      if (!std::isfinite(out.st[0]) || !std::isfinite(out.st[1]))
        return Md3Refused(name, FormatString("surface %d: vertex %zu has a texture coordinate that is not a finite "
                                             "number", i, v));
    }
    model->surfaces.push_back(std::move(surface));

    // Each further surface must begin after this one's header, so a file
    // cannot name more surfaces than it has room for.
    if (i + 1 < numSurfaces && ofsEnd < MD3_SURFACE_HEADER_SIZE)
      return Md3Refused(name, FormatString("surface %d ends before its header does (%d)", i, ofsEnd));
    // The last surface's end offset is not checked, as nothing is read from the resulting
    // position.
    start += ofsEnd;
  }
  return true;
}

std::string GameDirectory() { return MountedDirCount() > 0 ? MountedDir(0) : std::string(); }

namespace {

// A plain file in the game directory takes precedence over the virtual file system, even when it
// is empty. *readPath receives the name that was used, for messages.
int64_t LoadModelFileFrom(const std::string& name, char** buffer, std::string* readPath) {
  *buffer = nullptr;
  CheckPathLength(name, "Model path");
  std::string dir = GameDirectory();
  if (!dir.empty()) {
    std::string path = dir + name;
    // A name within the limit can still exceed it once the directory is put in front.
    CheckPathLength(path, "Model path");
    int64_t size = TryLoadWholeFile(path, buffer);
    if (size >= 0) {
      *readPath = path;
      return size;
    }
  }
  *readPath = name;
  return LoadGameFile(name, buffer, 0);
}

}  // namespace

int64_t LoadModelFile(const std::string& name, char** buffer) {
  std::string path;
  return LoadModelFileFrom(name, buffer, &path);
}

// Failures are cached like successes, so a missing or bad file is tried and reported once until
// ResetModels. The returned pointer belongs to the cache.
const Md3Model* LoadModel(const std::string& name, bool* found) {
  ModelState& m = modelState;
  auto known = m.md3Index.find(name);
  if (known == m.md3Index.end()) {
    // Missing and refused files take up a slot as well.
    if (m.md3.size() >= static_cast<size_t>(MAX_LOADED_MODELS)) Error("MAX_LOADED_MODELS");
    CachedModel entry;
    char* buffer = nullptr;
    int64_t size = LoadModelFile(name, &buffer);
    if (size >= 0) {
      entry.found = true;
      auto model = std::make_unique<Md3Model>();
      // The buffer is released before a fatal limit error can unwind past it.
      struct Release {
        char* p;
        ~Release() { free(p); }
      } release{buffer};
      if (ParseMD3(reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(size), name.c_str(), model.get()))
        entry.model = std::move(model);
    }
    // The entry goes in first because its position, size() - 1, is what the index records.
    m.md3.push_back(std::move(entry));
    known = m.md3Index.emplace(name, m.md3.size() - 1).first;
  }
  const CachedModel& entry = m.md3[known->second];
  if (found) *found = entry.found;
  return entry.model.get();
}

void ParseASE(const char* text, size_t length, const char* name) {
  AseState& s = modelState.aseTables;
  // Starts from empty tables, so nothing from an earlier text remains; names and references
  // obtained from them become invalid.
  s = AseState();
  s.fileName = name;
  AseReader reader(text, length, s);
  reader.ReadTopLevel();
}

// Opens the path exactly as given, without the game directory or the virtual file system.
void ReadASE(const std::string& path) {
  char* buffer = nullptr;
  int64_t size = TryLoadWholeFile(path, &buffer);
  if (size < 0) Error("File not found '%s'", path.c_str());
  struct Release {
    char* p;
    ~Release() { free(p); }
  } release{buffer};
  Print("Processing '%s'\n", path.c_str());
  ParseASE(buffer, static_cast<size_t>(size), path.c_str());
}

int ASESurfaceCount() { return static_cast<int>(modelState.aseTables.objects.size()); }

// The text belongs to the shared tables and lasts until the next parse, including one started by
// LoadASEModel.
const char* ASESurfaceName(int index) {
  const AseObject& object = ObjectAt(index);
  return object.meshes.empty() ? nullptr : object.name.c_str();
}

std::vector<Polyset> ASESurfacePolysets(int index) {
  const AseObject& object = ObjectAt(index);
  std::vector<Polyset> sets;
  for (const AseMesh& mesh : object.meshes) sets.push_back(BuildPolyset(modelState.aseTables, object, mesh));
  return sets;
}

// A first call for an existing file replaces the tables behind the ASESurface functions; a
// repeated call leaves them alone. The result holds its own triangles, so later parses do not
// affect it.
const AseModel* LoadASEModel(const std::string& name) {
  ModelState& m = modelState;
  auto known = m.ase.find(name);
  if (known != m.ase.end()) return known->second.get();

  char* buffer = nullptr;
  std::string path;
  int64_t size = LoadModelFileFrom(name, &buffer, &path);
  std::unique_ptr<AseModel> model;
  if (size >= 0) {
    struct Release {
      char* p;
      ~Release() { free(p); }
    } release{buffer};
    Print("Processing '%s'\n", path.c_str());
    ParseASE(buffer, static_cast<size_t>(size), path.c_str());
    model = std::make_unique<AseModel>();
    const AseState& s = m.aseTables;
    // Counts objects without meshes too, so it can be larger than surfaces.size().
    model->surfaceCount = static_cast<int>(s.objects.size());
    // Only the first frame becomes a surface; the others are never read.
    for (const AseObject& object : s.objects)
      if (!object.meshes.empty()) model->surfaces.push_back(BuildPolyset(s, object, object.meshes[0]));
  }
  // Taken before the move, which empties model; the object itself stays at the same address.
  const AseModel* result = model.get();
  m.ase.emplace(name, std::move(model));
  return result;
}

// Destroys the cached models, so pointers returned by LoadModel and LoadASEModel must not be used
// afterwards.
void ResetModels() { modelState = ModelState(); }
