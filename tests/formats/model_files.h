// Small MD3 and ASE files built by the tests.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Builds model files in memory for the tests: BuildMd3 turns a list of these surfaces into the
// bytes of an MD3 file, and AseTriangleText returns a fixed ASE text around two given strings.
// Md3Square supplies a ready surface. A test can then overwrite a count or offset with PutInt32 at
// one of the constants below, reading the old value with GetInt32 where it needs it.
struct TestMd3Surface {
  std::string name = "surf";
  std::string shader = "models/test/skin";
  std::vector<std::array<int16_t, 3>> xyz;  // units of 1/64
  std::vector<uint16_t> normals;            // packed; 0 when missing
  std::vector<std::array<float, 2>> st;     // zero when missing
  std::vector<int> indexes;
  int frames = 1;
};

// Byte offsets of the fields the tests corrupt.
constexpr size_t MD3_NUM_FRAMES = 76;
constexpr size_t MD3_NUM_SURFACES = 84;
constexpr size_t MD3_OFS_SURFACES = 100;
// The SURF_ offsets count from the start of a surface, not of the file. With one frame the first
// surface starts at 108 + 56 = 164, so its vertex count is at 164 + 80 = 244.
constexpr size_t SURF_NUM_FRAMES = 72;
constexpr size_t SURF_NUM_SHADERS = 76;
constexpr size_t SURF_NUM_VERTS = 80;
constexpr size_t SURF_NUM_TRIANGLES = 84;
constexpr size_t SURF_OFS_TRIANGLES = 88;
constexpr size_t SURF_OFS_SHADERS = 92;
constexpr size_t SURF_OFS_ST = 96;
constexpr size_t SURF_OFS_XYZ = 100;
constexpr size_t SURF_OFS_END = 104;

// Stores the low byte first on any host. It overwrites and never grows the string, so at + 3 must
// already lie inside it.
inline void PutInt32(std::string& bytes, size_t at, int32_t value) {
  uint32_t u = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; i++) bytes[at + i] = static_cast<char>((u >> (8 * i)) & 0xff);
}
inline int32_t GetInt32(const std::string& bytes, size_t at) {
  uint32_t u = 0;
  // The cast to uint8_t stops a byte such as 0xff from being sign-extended over the higher bytes.
  for (int i = 0; i < 4; i++) u |= uint32_t(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
  return static_cast<int32_t>(u);
}

// Header, one frame record per frame, then each surface: header, one shader,
// triangles, texture coordinates, positions and normals of every frame.
inline std::string BuildMd3(const std::vector<TestMd3Surface>& surfaces, int version = 15, int frames = 1) {
  // Fields not set below, such as the tag and skin counts, stay zero.
  std::string file(108, '\0');
  std::memcpy(&file[0], "IDP3", 4);
  PutInt32(file, 4, version);
  std::memcpy(&file[8], "test", 4);
  PutInt32(file, MD3_NUM_FRAMES, frames);
  PutInt32(file, MD3_NUM_SURFACES, static_cast<int>(surfaces.size()));
  // The frame records start right after the 108-byte header.
  PutInt32(file, 92, 108);
  file.append(static_cast<size_t>(frames) * 56, '\0');
  PutInt32(file, MD3_OFS_SURFACES, static_cast<int>(file.size()));
  for (const TestMd3Surface& s : surfaces) {
    size_t start = file.size();
    int verts = static_cast<int>(s.xyz.size());
    std::string surf(108, '\0');
    std::memcpy(&surf[0], "IDP3", 4);
    // A name of 64 bytes or more fills the field and leaves no terminating NUL.
    std::memcpy(&surf[4], s.name.data(), std::min<size_t>(s.name.size(), 64));
    // This count comes from the surface, not from the frames argument; the two agree only if the
    // caller sets both.
    PutInt32(surf, SURF_NUM_FRAMES, s.frames);
    PutInt32(surf, SURF_NUM_SHADERS, 1);
    PutInt32(surf, SURF_NUM_VERTS, verts);
    PutInt32(surf, SURF_NUM_TRIANGLES, static_cast<int>(s.indexes.size() / 3));
    std::string shader(68, '\0');
    std::memcpy(&shader[0], s.shader.data(), std::min<size_t>(s.shader.size(), 64));
    // The size of surf before a block is appended is the block's offset from the surface start, so
    // the offset is stored first.
    PutInt32(surf, SURF_OFS_SHADERS, static_cast<int>(surf.size()));
    surf += shader;
    PutInt32(surf, SURF_OFS_TRIANGLES, static_cast<int>(surf.size()));
    for (int index : s.indexes) {
      // Room for the index is appended first, because PutInt32 writes in place.
      surf.append(4, '\0');
      PutInt32(surf, surf.size() - 4, index);
    }
    PutInt32(surf, SURF_OFS_ST, static_cast<int>(surf.size()));
    for (int v = 0; v < verts; v++) {
      float st[2] = {0.0f, 0.0f};
      if (static_cast<size_t>(v) < s.st.size()) std::memcpy(st, s.st[static_cast<size_t>(v)].data(), sizeof(st));
      surf.append(reinterpret_cast<const char*>(st), sizeof(st));
    }
    PutInt32(surf, SURF_OFS_XYZ, static_cast<int>(surf.size()));
    for (int f = 0; f < s.frames; f++) {
      for (int v = 0; v < verts; v++) {
        int16_t record[4];
        // Frame f shifts all three coordinates by f/64 unit, so frames can be told apart: a stored
        // 64 becomes 66 in frame 2.
        for (int j = 0; j < 3; j++) record[j] = static_cast<int16_t>(s.xyz[static_cast<size_t>(v)][j] + f);
        record[3] = static_cast<int16_t>(static_cast<size_t>(v) < s.normals.size() ? s.normals[static_cast<size_t>(v)] : 0);
        surf.append(reinterpret_cast<const char*>(record), sizeof(record));
      }
    }
    // The end offset is also the surface's length, which leads a reader to the next surface.
    PutInt32(surf, SURF_OFS_END, static_cast<int>(surf.size()));
    file += surf;
    (void)start;
  }
  // The file's end is known only after the last surface has been added.
  PutInt32(file, 104, static_cast<int>(file.size()));
  return file;
}

// A square of two triangles in the XY plane from (0, 0) to (64, 32) units,
// with normals straight up (latitude 0, longitude 0).
inline TestMd3Surface Md3Square(const std::string& shader = "models/test/skin") {
  TestMd3Surface s;
  s.shader = shader;
  // Positions are in 1/64 units, so 64 * 64 = 4096 stands for 64 units. Normals are left empty and
  // BuildMd3 writes them as 0, which is straight up.
  s.xyz = {{{0, 0, 0}}, {{64 * 64, 0, 0}}, {{64 * 64, 32 * 64, 0}}, {{0, 32 * 64, 0}}};
  s.st = {{{0.0f, 0.0f}}, {{1.0f, 0.0f}}, {{1.0f, 0.5f}}, {{0.0f, 0.5f}}};
  s.indexes = {0, 1, 2, 0, 2, 3};
  return s;
}

// An ASE export with one material and one object of one mesh: the triangle
// (0 0 0), (8 0 0), (0 16 0) with texture vertices (0 0), (1 0), (0 1).
// bitmap is written as given, between quotes.
inline std::string AseTriangleText(const std::string& objectName, const std::string& bitmap) {
  // Neither string is escaped, so a quote inside one would end the quoted value early. The texture
  // face uses the same indexes 0 1 2 as the mesh face, which pairs texture vertex n with vertex n.
  return "*3DSMAX_ASCIIEXPORT\t200\n"
         "*COMMENT \"AsciiExport Version  2,00\"\n"
         "*SCENE {\n\t*SCENE_FILENAME \"test.max\"\n\t*SCENE_FIRSTFRAME 0\n}\n"
         "*MATERIAL_LIST {\n\t*MATERIAL_COUNT 1\n\t*MATERIAL 0 {\n\t\t*MATERIAL_NAME \"rock\"\n"
         "\t\t*MAP_DIFFUSE {\n\t\t\t*MAP_NAME \"Map #1\"\n\t\t\t*BITMAP \"" +
         bitmap +
         "\"\n\t\t}\n\t}\n}\n"
         "*GEOMOBJECT {\n\t*NODE_NAME \"" +
         objectName +
         "\"\n\t*NODE_TM {\n\t\t*NODE_NAME \"" + objectName +
         "\"\n\t\t*TM_ROW0 1 0 0\n\t}\n"
         "\t*MESH {\n\t\t*TIMEVALUE 0\n\t\t*MESH_NUMVERTEX 3\n\t\t*MESH_NUMFACES 1\n"
         "\t\t*MESH_VERTEX_LIST {\n"
         "\t\t\t*MESH_VERTEX    0\t0.0000\t0.0000\t0.0000\n"
         "\t\t\t*MESH_VERTEX    1\t8.0000\t0.0000\t0.0000\n"
         "\t\t\t*MESH_VERTEX    2\t0.0000\t16.0000\t0.0000\n"
         "\t\t}\n"
         "\t\t*MESH_FACE_LIST {\n"
         "\t\t\t*MESH_FACE    0:    A:    0 B:    1 C:    2 AB:    1 BC:    1 CA:    1\t *MESH_SMOOTHING 1 \t"
         "*MESH_MTLID 0\n"
         "\t\t}\n"
         "\t\t*MESH_NUMTVERTEX 3\n"
         "\t\t*MESH_TVERTLIST {\n"
         "\t\t\t*MESH_TVERT 0\t0.0000\t0.0000\t0.0000\n"
         "\t\t\t*MESH_TVERT 1\t1.0000\t0.0000\t0.0000\n"
         "\t\t\t*MESH_TVERT 2\t0.0000\t1.0000\t0.0000\n"
         "\t\t}\n"
         "\t\t*MESH_NUMTVFACES 1\n"
         "\t\t*MESH_TFACELIST {\n\t\t\t*MESH_TFACE 0\t0\t1\t2\n\t\t}\n"
         "\t\t*MESH_NORMALS {\n\t\t\t*MESH_FACENORMAL 0\t0.0000\t0.0000\t1.0000\n\t\t}\n"
         "\t}\n"
         "\t*PROP_MOTIONBLUR 0\n\t*PROP_CASTSHADOW 1\n\t*PROP_RECVSHADOW 1\n"
         "\t*MATERIAL_REF 0\n"
         "}\n";
}
