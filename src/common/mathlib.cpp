// Vector, plane, bounds and matrix functions; see mathlib.h for the conventions.
#include "common/mathlib.h"

#include <cmath>

#if defined(__FAST_MATH__)
#error "geometry must be compiled with exact IEEE arithmetic: drop -ffast-math"
#endif

float Vec3Length(const Vec3& v) {
  float sum = 0.0f;
  for (int i = 0; i < 3; i++) sum += v[i] * v[i];
  return std::sqrt(sum);
}

float Vec3Normalise(const Vec3& in, Vec3& out) {
  const float length = std::sqrt(in[0] * in[0] + in[1] * in[1] + in[2] * in[2]);
  if (length == 0.0f) {
    // Callers test the returned length; a zero vector never becomes a unit vector.
    out = Vec3(0.0f, 0.0f, 0.0f);
    return 0.0f;
  }
  // Multiplying by the reciprocal can differ in the last bit from dividing, so swapping one for
  // the other would change results.
  const float r = 1.0f / length;
  out[0] = in[0] * r;
  out[1] = in[1] * r;
  out[2] = in[2] * r;
  return length;
}

int Vec3NearlyEqual(const Vec3& a, const Vec3& b) {
  for (int i = 0; i < 3; i++) {
    if (std::fabs(a[i] - b[i]) > 0.001f) return 0;
  }
  return 1;
}

float NormaliseColour(const Vec3& in, Vec3& out) {
  // The largest by signed value: (0.5, 0.25, 0) is scaled by 2 to (1, 0.5, 0) and 0.5 is returned.
  float max = in[0];
  if (in[1] > max) max = in[1];
  if (in[2] > max) max = in[2];
  if (max == 0.0f) {
    out = Vec3(1.0f, 1.0f, 1.0f);
    return 0.0f;
  }
  Vec3Scale(in, 1.0f / max, out);
  return max;
}

void ResetBounds(Vec3& mins, Vec3& maxs) {
  mins = Vec3(99999.0f, 99999.0f, 99999.0f);
  maxs = Vec3(-99999.0f, -99999.0f, -99999.0f);
}

void ExtendBounds(const Vec3& point, Vec3& mins, Vec3& maxs) {
  for (int i = 0; i < 3; i++) {
    const float value = point[i];
    if (value < mins[i]) mins[i] = value;
    // Not an else branch: the first point put into an empty box must set both ends.
    if (value > maxs[i]) maxs[i] = value;
  }
}

// For a = (0, 0, 5), b = (0, 1, 5), c = (1, 0, 5) the edges (1, 0, 0) and (0, 1, 0) give normal
// (0, 0, 1) and dist 5. Only a computed cross product of length exactly 0 is refused.
int PlaneThroughPoints(PlaneEquation& plane, const Vec3& a, const Vec3& b, const Vec3& c) {
  Vec3 d1, d2;
  Vec3Sub(c, a, d1);
  Vec3Sub(b, a, d2);
  Vec3Cross(d1, d2, plane.normal);
  if (Vec3Normalise(plane.normal, plane.normal) == 0.0f) return 0;
  plane.dist = Vec3Dot(a, plane.normal);
  return 1;
}

PlaneType AxialPlaneType(const Vec3& normal) {
  if (normal[0] == 1.0f || normal[0] == -1.0f) return PlaneType::AxialX;
  if (normal[1] == 1.0f || normal[1] == -1.0f) return PlaneType::AxialY;
  if (normal[2] == 1.0f || normal[2] == -1.0f) return PlaneType::AxialZ;
  return PlaneType::NonAxial;
}

// Degrees (in float) times 255/360, truncated, low 8 bits. A non-finite angle
// (from a normal that is not unit length) would make the integer conversion
// undefined, so it packs as 0.
static uint8_t PackAngle(float radians) {
  const float degrees = radians * 180.0f / MathPi;
  const double steps = degrees * (255.0 / 360.0);
  if (!std::isfinite(steps)) return 0;
  // The mask wraps negative angles: -90 degrees gives -63.75, truncated to -63 and stored as 193.
  return static_cast<uint8_t>(static_cast<int>(steps) & 0xff);
}

void PackNormalLatLong(const Vec3& normal, uint8_t bytes[2]) {
  if (normal[0] == 0.0f && normal[1] == 0.0f) {
    // Longitude has no meaning at the poles. Straight down would be 127.5 steps and truncate to
    // 127 below; here it is 128.
    bytes[0] = normal[2] > 0.0f ? 0 : 128;
    bytes[1] = 0;
    return;
  }
  bytes[0] = PackAngle(std::acos(normal[2]));
  bytes[1] = PackAngle(std::atan2(normal[1], normal[0]));
}

void BuildTangentAxes(const Vec3& forward, Vec3& right, Vec3& up) {
  // A rotated, permuted copy; it is parallel to forward only for +-(1, 1, -1)/sqrt(3).
  Vec3 r(forward[2], -forward[0], forward[1]);
  const float d = Vec3Dot(r, forward);
  r[0] = r[0] - d * forward[0];
  r[1] = r[1] - d * forward[1];
  r[2] = r[2] - d * forward[2];
  // So short a remainder is mostly rounding error with no dependable direction, so another start
  // vector is taken.
  if (Vec3Normalise(r, r) < 0.001f) AnyPerpendicular(r, forward);
  right = r;
  Vec3Cross(right, forward, up);
}

void AnyPerpendicular(Vec3& out, const Vec3& v) {
  int axis = 0;
  // The smallest component of a unit vector is at most about 0.577, so the chosen axis keeps a
  // length of at least about 0.816 once its part along v is removed. Ties go to the earlier axis.
  float min = 1.0f;
  for (int i = 0; i < 3; i++) {
    if (std::fabs(v[i]) < min) {
      min = std::fabs(v[i]);
      axis = i;
    }
  }
  Vec3 e(0.0f, 0.0f, 0.0f);
  e[axis] = 1.0f;
  RemoveNormalComponent(e, e, v);
  Vec3Normalise(e, out);
}

void RemoveNormalComponent(Vec3& out, const Vec3& point, const Vec3& normal) {
  const float d = Vec3Dot(point, normal);
  out[0] = point[0] - d * normal[0];
  out[1] = point[1] - d * normal[1];
  out[2] = point[2] - d * normal[2];
}

void Mat3Multiply(const Mat3& a, const Mat3& b, Mat3& out) {
  // Built in a local because out may be a or b, whose elements are still being read.
  Mat3 result;
  for (int i = 0; i < 3; i++) {
    for (int j = 0; j < 3; j++) {
      result.at(i, j) = a.at(i, 0) * b.at(0, j) + a.at(i, 1) * b.at(1, j) + a.at(i, 2) * b.at(2, j);
    }
  }
  out = result;
}

void RotateAboutAxis(Vec3& out, const Vec3& axis, const Vec3& point, float degrees) {
  // Frame with the axis as third column: rotate about z there, then map back.
  const Vec3 f = axis;
  Vec3 r, u;
  AnyPerpendicular(r, axis);
  Vec3Cross(r, f, u);

  Mat3 frame, inverse;
  for (int i = 0; i < 3; i++) {
    frame.at(i, 0) = r[i];
    frame.at(i, 1) = u[i];
    frame.at(i, 2) = f[i];
  }
  for (int i = 0; i < 3; i++) {
    // The columns are perpendicular unit vectors, so the transpose is the inverse.
    for (int j = 0; j < 3; j++) inverse.at(i, j) = frame.at(j, i);
  }

  const float radians = degrees * MathPi / 180.0f;
  const float c = std::cos(radians);
  const float s = std::sin(radians);
  Mat3 zrot;
  // With u = r x f the frame is left-handed, and the signs of s offset that. For axis (0, 0, 1), r
  // is (1, 0, 0) and u is (0, -1, 0); turning (1, 0, 0) by 90 degrees gives -u, which is (0, 1,
  // 0).
  zrot.at(0, 0) = c;
  zrot.at(0, 1) = s;
  zrot.at(1, 0) = -s;
  zrot.at(1, 1) = c;
  zrot.at(2, 2) = 1.0f;

  Mat3 tmp, rot;
  Mat3Multiply(frame, zrot, tmp);
  Mat3Multiply(tmp, inverse, rot);

  // Copied because out may be point, and each output component needs all three inputs.
  const Vec3 p = point;
  for (int i = 0; i < 3; i++) out[i] = rot.at(i, 0) * p[0] + rot.at(i, 1) * p[1] + rot.at(i, 2) * p[2];
}
