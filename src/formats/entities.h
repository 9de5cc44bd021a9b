// Entities: the process-wide table of key/value sets, their text form in the
// .map and in the entity lump, and the key lookups every run uses.
#pragma once

#include <string>

constexpr int MAX_MAP_ENTITIES = 8192;
constexpr int MAX_KEY_LENGTH = 30;     // characters of a key read from text
constexpr int MAX_VALUE_LENGTH = 1022;  // characters of a value read from text

struct Brush;  // the compiler's brushes
struct Patch;  // the compiler's patches

struct EntityPair {
  EntityPair* next;
  char* key;    // heap copies owned by the pair (released with free())
  char* value;
};

struct Entity {
  float origin[3];
  Brush* brushes;
  Patch* patches;
  int firstDrawSurface;
  EntityPair* pairs;  // most recently added first
};

// Releases a record's brushes and patches and leaves both lists null.
using EntityPrimitiveRelease = void (*)(Entity* entity);

struct EntityTable {
  Entity entities[MAX_MAP_ENTITIES];
  int num_entities;
  // The table owns the lists but cannot see their types, so the compile that
  // fills them installs their release; ResetEntities keeps it.
  EntityPrimitiveRelease releasePrimitives;
};

extern EntityTable entityTable;

void SetEntityPrimitiveRelease(EntityPrimitiveRelease release);
// Releases every pair, brush and patch and empties the table.
void ResetEntities();
// Empties the list; the records' pairs and primitives are released when they are taken again.
void EmptyEntityList();
// Takes the next record, cleared, and counts it ("num_entities == MAX_MAP_ENTITIES" when full).
Entity* NewEntity();

void ParseEntityLump();
void WriteEntityLump();
bool ParseEntity();
EntityPair* ParseEpar();
void FreeEntityPairs(EntityPair* pairs);

void SetEntityKey(Entity* entity, const char* key, const char* value);
// Never null: an empty text for a missing key.
const char* EntityKeyValue(const Entity* entity, const char* key);
float EntityKeyFloat(const Entity* entity, const char* key);
void EntityKeyVector(const Entity* entity, const char* key, float out[3]);

void TrimTrailingBlanks(char* text);
void TrimTrailingBlanks(std::string& text);
