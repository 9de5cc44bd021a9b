#include "compile/emission.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/files.h"
#include "formats/entities.h"
#include "base/output.h"

void SetModelNumbers() {
  int model = 1;
  for (int i = 1; i < entityTable.num_entities; i++) {
    Entity* entity = &entityTable.entities[i];
    if (!entity->brushes && !entity->patches) continue;
    SetEntityKey(entity, "model", FormatString("*%i", model).c_str());
    model++;
  }
}

void SetLightStyles() {
  std::vector<std::string> targets;
  for (int i = 1; i < entityTable.num_entities; i++) {
    Entity* entity = &entityTable.entities[i];
    if (CompareNoCaseN(EntityKeyValue(entity, "classname"), "light", 5) != 0) continue;
    const char* target = EntityKeyValue(entity, "targetname");
    if (!*target) continue;
    size_t index = 0;
    while (index < targets.size() && targets[index] != target) index++;
    if (index == targets.size()) {
      if (targets.size() == MAX_SWITCHED_LIGHTS) Error("stylenum == MAX_SWITCHED_LIGHTS");
      targets.emplace_back(target);
    }
    SetEntityKey(entity, "style", FormatString("%i", static_cast<int>(index) + 32).c_str());
  }
}
