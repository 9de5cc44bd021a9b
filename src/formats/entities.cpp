/*
 * Keeps entity key/value pairs in the shared entityTable and moves them between that table and the
 * text in bsp.entData. ParseEntityLump opens the text, and ParseEntity then takes one record per
 * brace block and fills it through ParseEpar; WriteEntityLump goes the other way. Parsing needs
 * the tokenizer already opened on its text. Emptying the list only resets the count, so old
 * contents stay in their records until NewEntity or ResetEntities clears them.
 */
#include "formats/entities.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/files.h"
#include "formats/bspfile.h"
#include "formats/tokenizer.h"
#include "base/output.h"

EntityTable entityTable;

namespace {

// Takes unsigned char because bytes from 128 up count as blank too; a signed char would make them
// negative.
inline bool IsTrailingBlank(unsigned char c) { return c <= 32 || c >= 128; }

EntityPair* NewPair(const char* key, const char* value) {
  EntityPair* pair = static_cast<EntityPair*>(safe_malloc(sizeof(EntityPair), "entity key pairs"));
  pair->next = nullptr;
  pair->key = DuplicateString(key);
  pair->value = DuplicateString(value);
  return pair;
}

}  // namespace

void FreeEntityPairs(EntityPair* pairs) {
  while (pairs) {
    EntityPair* next = pairs->next;
    std::free(pairs->key);
    std::free(pairs->value);
    std::free(pairs);
    pairs = next;
  }
}

void SetEntityPrimitiveRelease(EntityPrimitiveRelease release) { entityTable.releasePrimitives = release; }

namespace {

// The one path by which a record gives up what it holds.
void ClearEntity(Entity& entity) {
  // The pairs are freed first, so the release callback receives a record whose pairs pointer is
  // already stale and must not read it. The final assignment drops that pointer.
  FreeEntityPairs(entity.pairs);
  if ((entity.brushes || entity.patches) && entityTable.releasePrimitives) entityTable.releasePrimitives(&entity);
  entity = Entity();
}

}  // namespace

void ResetEntities() {
  // Walks the full array, not just num_entities, because records above the count may still own
  // pairs and brushes.
  for (Entity& entity : entityTable.entities) ClearEntity(entity);
  entityTable.num_entities = 0;
}

void EmptyEntityList() { entityTable.num_entities = 0; }

Entity* NewEntity() {
  // The index below relies on Error not returning.
  if (entityTable.num_entities >= MAX_MAP_ENTITIES) Error("num_entities == MAX_MAP_ENTITIES");
  Entity* entity = &entityTable.entities[entityTable.num_entities++];
  // A record taken again after the list was emptied must not show its old pairs or brushes.
  ClearEntity(*entity);
  return entity;
}

void TrimTrailingBlanks(char* text) {
  size_t length = std::strlen(text);
  while (length > 0 && IsTrailingBlank(static_cast<unsigned char>(text[length - 1]))) text[--length] = 0;
}

void TrimTrailingBlanks(std::string& text) {
  size_t length = text.size();
  while (length > 0 && IsTrailingBlank(static_cast<unsigned char>(text[length - 1]))) length--;
  text.resize(length);
}

EntityPair* ParseEpar() {
  if (std::strlen(tokenizer.token) > MAX_KEY_LENGTH) Error("ParseEpar: token too long");
  // Copied now, since the next NextToken replaces tokenizer.token.
  std::string key = tokenizer.token;
  NextToken(false);
  if (std::strlen(tokenizer.token) > MAX_VALUE_LENGTH) Error("ParseEpar: token too long");
  std::string value = tokenizer.token;
  TrimTrailingBlanks(key);
  TrimTrailingBlanks(value);
  return NewPair(key.c_str(), value.c_str());
}

bool ParseEntity() {
  if (!NextToken(true)) return false;
  if (std::strcmp(tokenizer.token, "{") != 0) Error("ParseEntity: { not found");
  Entity* entity = NewEntity();
  for (;;) {
    if (!NextToken(true)) Error("ParseEntity: EOF without closing brace");
    if (std::strcmp(tokenizer.token, "}") == 0) return true;
    EntityPair* pair = ParseEpar();
    // Prepending reverses the text order, so of two equal keys the later one is found first by
    // EntityKeyValue.
    pair->next = entity->pairs;
    entity->pairs = pair;
  }
}

void ParseEntityLump() {
  entityTable.num_entities = 0;
  OpenScriptText(bsp.entData, bsp.entDataSize);
  while (ParseEntity()) {
  }
}

void WriteEntityLump() {
  std::string text;
  for (int i = 0; i < entityTable.num_entities; i++) {
    const Entity& entity = entityTable.entities[i];
    // Records without pairs leave no trace in the text, so entity numbers can shift after a write
    // and reload.
    if (!entity.pairs) continue;
    text += "{\n";
    for (const EntityPair* pair = entity.pairs; pair; pair = pair->next) {
      std::string key = pair->key;
      std::string value = pair->value;
      TrimTrailingBlanks(key);
      TrimTrailingBlanks(value);
      text += '"';
      text += key;
      text += "\" \"";
      text += value;
      text += "\"\n";
      // The extra 1 counts the terminating NUL, which entDataSize includes as well.
      if (text.size() + 1 > static_cast<size_t>(MAX_MAP_ENTSTRING)) Error("Entity text too long");
    }
    text += "}\n";
    if (text.size() + 1 > static_cast<size_t>(MAX_MAP_ENTSTRING)) Error("Entity text too long");
  }
  std::memcpy(bsp.entData, text.c_str(), text.size() + 1);
  bsp.entDataSize = static_cast<int>(text.size() + 1);
}

void SetEntityKey(Entity* entity, const char* key, const char* value) {
  for (EntityPair* pair = entity->pairs; pair; pair = pair->next) {
    if (std::strcmp(pair->key, key) == 0) {
      // Copy before freeing: value may point into this very pair, as when it came from
      // EntityKeyValue.
      char* copy = DuplicateString(value);
      std::free(pair->value);
      pair->value = copy;
      return;
    }
  }
  EntityPair* pair = NewPair(key, value);
  pair->next = entity->pairs;
  entity->pairs = pair;
}

// The result belongs to the pair and goes stale once that value is replaced or the record is
// cleared.
const char* EntityKeyValue(const Entity* entity, const char* key) {
  for (const EntityPair* pair = entity->pairs; pair; pair = pair->next)
    if (std::strcmp(pair->key, key) == 0) return pair->value;
  return "";
}

float EntityKeyFloat(const Entity* entity, const char* key) {
  return static_cast<float>(std::atof(EntityKeyValue(entity, key)));
}

void EntityKeyVector(const Entity* entity, const char* key, float out[3]) {
  double values[3] = {0.0, 0.0, 0.0};
  // Numbers that are missing stay 0: "64 32" gives 64, 32, 0.
  std::sscanf(EntityKeyValue(entity, key), "%lf %lf %lf", &values[0], &values[1], &values[2]);
  for (int i = 0; i < 3; i++) out[i] = static_cast<float>(values[i]);
}
