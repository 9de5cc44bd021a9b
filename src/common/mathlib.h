// Three-component single-precision vectors, planes, bounds and 3x3 matrices.
#pragma once

struct Vec3 {
  float v[3];
  constexpr Vec3() : v{0.0f, 0.0f, 0.0f} {}
  constexpr Vec3(float x, float y, float z) : v{x, y, z} {}
  constexpr float& operator[](int i) { return v[i]; }
  constexpr const float& operator[](int i) const { return v[i]; }
};

struct Bounds {
  Vec3 mins;
  Vec3 maxs;
};
