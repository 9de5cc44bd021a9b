// Static triangle models: MD3 files (the first frame of each surface, with a
// cache of loaded models) and ASE text exports (objects, materials and meshes,
// from which triangle lists are built).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/mathlib.h"
#include "formats/bspfile.h"  // MAX_MAP_DRAW_VERTS

constexpr int MD3_VERSION = 15;
constexpr int MD3_MAX_VERTS = 1000;      // per surface
constexpr int MD3_MAX_TRIANGLES = 2000;  // per surface
constexpr int MD3_NAME_LENGTH = 64;
constexpr int MAX_LOADED_MODELS = 1024;

constexpr int MAX_ASE_MATERIALS = 32;
constexpr int MAX_ASE_OBJECTS = 64;
constexpr int MAX_ASE_ANIMATIONS = 512;     // meshes (frames) of one object
constexpr int MAX_ASE_NAME = 128;           // object and material names, NUL included
constexpr int MAX_POLYSET_NAME = 100;       // polyset names, NUL included
// Declared counts of one mesh (each face becomes three vertices); more could
// not become a level's vertices anyway.
constexpr int MAX_ASE_MESH_VERTEXES = MAX_MAP_DRAW_VERTS;
constexpr int MAX_ASE_MESH_FACES = MAX_MAP_DRAW_VERTS / 3;

struct Md3Vertex {
  int16_t xyz[3];   // units of 1/64
  uint16_t normal;  // latitude in the high byte, longitude in the low byte
  float st[2];
};

struct Md3Surface {
  std::string name;
  std::string shader;  // the surface's first shader name
  std::vector<Md3Vertex> verts;
  std::vector<int> indexes;  // three per triangle, each below verts.size()
};

struct Md3Model {
  std::vector<Md3Surface> surfaces;
};

// Decodes an MD3 file in memory into *model. A file that fails a check (wrong
// version, no frames, a block outside the file, a bad count or index) prints
// why, naming the file, and gives false. The per-surface vertex and triangle
// limits are fatal.
bool ParseMD3(const uint8_t* data, size_t length, const char* name, Md3Model* model);

// Reads a model file: the game directory plus the name as a plain file, else
// the name through the virtual file system. Returns the size and a safe_malloc
// buffer (release with free()), or -1 when neither exists. A path of 1024
// bytes or more is refused.
int64_t LoadModelFile(const std::string& name, char** buffer);
// The game directory model and material paths are relative to: the first
// mounted directory, or empty when none is mounted.
std::string GameDirectory();

// The cached MD3 model of a name, loaded on first use; none when it cannot be
// loaded. *found tells a missing file from an unusable one.
const Md3Model* LoadModel(const std::string& name, bool* found = nullptr);

struct AseTriangle {
  Vec3 xyz[3];
  Vec3 normal[3];  // always zero from this reader
  float st[3][2];
};

struct Polyset {
  std::string name;          // the object name, at most 99 characters
  std::string materialName;  // at most 99 characters
  std::vector<AseTriangle> triangles;
};

// Reads ASE text into the tables (cleared first); name is used in messages.
// Syntax and limit problems are fatal.
void ParseASE(const char* text, size_t length, const char* name);
// Reads an ASE file ("File not found '%s'" when it cannot be opened).
void ReadASE(const std::string& path);
int ASESurfaceCount();
// The object's name, or null for an object without meshes.
const char* ASESurfaceName(int index);
// One polyset per mesh of the object.
std::vector<Polyset> ASESurfacePolysets(int index);

// An ASE model as triangle models use it: the number of objects kept and the
// first frame of each object that has a name and a mesh.
struct AseModel {
  int surfaceCount = 0;
  std::vector<Polyset> surfaces;
};
// Parsed once per name and kept; none when the file cannot be found.
const AseModel* LoadASEModel(const std::string& name);

// Forgets every cached model and the ASE tables.
void ResetModels();
