// Map text for the end-to-end tests: axis-aligned boxes as old-format brushes.
#pragma once

#include <string>

#include "base/output.h"

struct Box {
  int mins[3];
  int maxs[3];
  const char* shader = "base/wall";
};

// Six old-format sides whose three points give outward planes:
// (p0 - p1) x (p2 - p1) is +axis for (a, b) and -axis for (b, a).
inline std::string BrushText(const Box& box) {
  std::string text = "{\n";
  for (int axis = 0; axis < 3; axis++) {
    const int a = (axis + 1) % 3, b = (axis + 2) % 3;
    for (int sign : {1, -1}) {
      int p1[3] = {0, 0, 0};
      p1[axis] = sign > 0 ? box.maxs[axis] : box.mins[axis];
      int p0[3] = {p1[0], p1[1], p1[2]};
      int p2[3] = {p1[0], p1[1], p1[2]};
      p0[sign > 0 ? a : b] += 64;
      p2[sign > 0 ? b : a] += 64;
      text += FormatString("( %d %d %d ) ( %d %d %d ) ( %d %d %d ) %s 0 0 0 0.5 0.5 0 0 0\n", p0[0], p0[1], p0[2],
                           p1[0], p1[1], p1[2], p2[0], p2[1], p2[2], box.shader);
    }
  }
  return text + "}\n";
}

inline std::string BrushText(const int mins[3], const int maxs[3]) {
  return BrushText(Box{{mins[0], mins[1], mins[2]}, {maxs[0], maxs[1], maxs[2]}});
}
