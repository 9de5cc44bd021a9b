// Reading a .map into entities, brushes and patches.
#pragma once

#include <string>

#include "compile/planes.h"
#include "compile/primitives.h"

struct Entity;

// Empties the plane table and the parse state (tests; a run resets once), and
// makes the entity table release brushes and patches with FreeEntityPrimitives.
void ResetMap();

// Entities.
bool ParseMapEntity();
// Releases the entity's brushes and patches and leaves both lists null; the
// entity table calls it for every record it resets or reuses.
void FreeEntityPrimitives(Entity* entity);
void ShiftEntityByOrigin(Entity* entity);
void MergeGroupIntoWorld(Entity* entity);

// Reads the whole map: entity table, plane table, brushes, patches, counters;
// writes fakemap.map with -fakemap and ends with -expand.
void LoadMapFile(const std::string& path);
// The same for map text in memory (the caller keeps the buffer).
void LoadMapText(const char* text, int length);
[[noreturn]] void WriteExpandedMap();
