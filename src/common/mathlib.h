// Three-component single-precision vectors, planes, bounds and 3x3 matrices.
// Everything is computed in 32-bit floats in the order written here, so the
// same input gives the same bits on every build; the functions keep no state
// and may be called from any thread.
#pragma once

#include <cstdint>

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

// A plane as a unit normal and a distance: point p lies at dot(p, normal) - dist,
// positive in front. (The plane table's record with its axial type is `Plane`.)
struct PlaneEquation {
  Vec3 normal;
  float dist = 0.0f;
};

// Which axis a normal lies on exactly, if any.
enum class PlaneType : int { AxialX = 0, AxialY = 1, AxialZ = 2, NonAxial = 3 };

// Where a point or polygon lies against a plane.
enum class PlaneSide : int { Front = 0, Back = 1, On = 2, Cross = -2 };

// The usual tolerance for point-against-plane tests.
constexpr float PlaneSideEpsilon = 0.1f;

// The single-precision pi used for every conversion between degrees and radians.
constexpr float MathPi = 3.1415927f;

// Row-major 3x3 matrix: element [row][column] at index 3*row + column.
struct Mat3 {
  float m[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  float& at(int row, int column) { return m[3 * row + column]; }
  float at(int row, int column) const { return m[3 * row + column]; }
};

// ---- basic operations; every output may alias any input ----

inline float Vec3Dot(const Vec3& a, const Vec3& b) { return a.v[0] * b.v[0] + a.v[1] * b.v[1] + a.v[2] * b.v[2]; }

inline void Vec3Cross(const Vec3& a, const Vec3& b, Vec3& out) {
  const float x = a.v[1] * b.v[2] - a.v[2] * b.v[1];
  const float y = a.v[2] * b.v[0] - a.v[0] * b.v[2];
  const float z = a.v[0] * b.v[1] - a.v[1] * b.v[0];
  out.v[0] = x;
  out.v[1] = y;
  out.v[2] = z;
}

inline void Vec3Add(const Vec3& a, const Vec3& b, Vec3& out) {
  out.v[0] = a.v[0] + b.v[0];
  out.v[1] = a.v[1] + b.v[1];
  out.v[2] = a.v[2] + b.v[2];
}

inline void Vec3Sub(const Vec3& a, const Vec3& b, Vec3& out) {
  out.v[0] = a.v[0] - b.v[0];
  out.v[1] = a.v[1] - b.v[1];
  out.v[2] = a.v[2] - b.v[2];
}

inline void Vec3Copy(const Vec3& a, Vec3& out) { out = a; }

// out = s*a
inline void Vec3Scale(const Vec3& a, float s, Vec3& out) {
  out.v[0] = s * a.v[0];
  out.v[1] = s * a.v[1];
  out.v[2] = s * a.v[2];
}

// out = a + s*b
inline void Vec3AddScaled(const Vec3& a, float s, const Vec3& b, Vec3& out) {
  out.v[0] = a.v[0] + s * b.v[0];
  out.v[1] = a.v[1] + s * b.v[1];
  out.v[2] = a.v[2] + s * b.v[2];
}

inline void Vec3Negate(Vec3& a) {
  a.v[0] = -a.v[0];
  a.v[1] = -a.v[1];
  a.v[2] = -a.v[2];
}

// ---- library functions ----

// sqrt(x*x + y*y + z*z), summed in single precision.
float Vec3Length(const Vec3& v);
// out = in / length (out may be in); returns the length. A zero vector gives (0, 0, 0) and 0.
float Vec3Normalise(const Vec3& in, Vec3& out);
// 1 when every component differs by no more than 0.001, else 0.
int Vec3NearlyEqual(const Vec3& a, const Vec3& b);
// Scales so the largest component is 1 and returns that component; black gives white and 0.
float NormaliseColour(const Vec3& in, Vec3& out);

// The empty box: mins +99999, maxs -99999; one ExtendBounds makes it that point.
void ResetBounds(Vec3& mins, Vec3& maxs);
void ExtendBounds(const Vec3& point, Vec3& mins, Vec3& maxs);
inline void ResetBounds(Bounds& bounds) { ResetBounds(bounds.mins, bounds.maxs); }
inline void ExtendBounds(const Vec3& point, Bounds& bounds) { ExtendBounds(point, bounds.mins, bounds.maxs); }

// Plane with normal (c - a) x (b - a): clockwise points seen from the front face the viewer.
// Returns 1, or 0 for collinear or coincident points (plane then unspecified).
int PlaneThroughPoints(PlaneEquation& plane, const Vec3& a, const Vec3& b, const Vec3& c);
// Exact comparison with +-1 on x, then y, then z; no tolerance.
PlaneType AxialPlaneType(const Vec3& normal);
// Latitude and longitude of a unit normal in 255/360 degree steps; bytes[0] latitude, bytes[1] longitude.
void PackNormalLatLong(const Vec3& normal, uint8_t bytes[2]);
// Two unit vectors perpendicular to the unit forward vector and to each other; up = right x forward.
void BuildTangentAxes(const Vec3& forward, Vec3& right, Vec3& up);
// A unit vector perpendicular to unit v, built from the axis where v is smallest.
void AnyPerpendicular(Vec3& out, const Vec3& v);
// out = point - dot(point, normal)*normal, for a unit normal (out may be point).
void RemoveNormalComponent(Vec3& out, const Vec3& point, const Vec3& normal);
// out = a*b (out may be a or b).
void Mat3Multiply(const Mat3& a, const Mat3& b, Mat3& out);
// Right-handed rotation of point by degrees about the unit axis through the origin.
void RotateAboutAxis(Vec3& out, const Vec3& axis, const Vec3& point, float degrees);
