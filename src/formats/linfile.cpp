#include "formats/linfile.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/output.h"
#include "common/files.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Reads one number of a line and moves p past it; the number must end at a
// blank or at the end of the line. from_chars does not follow the locale, so
// the decimal point is always '.'.
void ReadCoordinate(const char*& p, const char* lineEnd, float* out, const std::string& name, int line) {
  while (p < lineEnd && IsBlank(*p)) p++;
  if (p >= lineEnd) Error("%s line %i: a point needs three numbers", name.c_str(), line);
  const char* start = p;
  if (*start == '+') start++;  // from_chars takes no plus sign
  double value = 0.0;
  std::from_chars_result result = std::from_chars(start, lineEnd, value);
  if (result.ec == std::errc::result_out_of_range)
    Error("%s line %i: a coordinate is out of range", name.c_str(), line);
  if (result.ec != std::errc() || (result.ptr < lineEnd && !IsBlank(*result.ptr)))
    Error("%s line %i: \"%.*s\" is not a number", name.c_str(), line,
          static_cast<int>(std::min<ptrdiff_t>(lineEnd - p, 32)), p);
  if (!std::isfinite(value)) Error("%s line %i: a coordinate is not a finite number", name.c_str(), line);
  if (std::fabs(value) > MAX_LEAK_COORD)
    Error("%s line %i: the coordinate %g lies far outside any level", name.c_str(), line, value);
  *out = static_cast<float>(value);
  p = result.ptr;
}

}  // namespace

std::vector<Vec3> ParseLeakLine(const char* text, size_t length, const std::string& name) {
  std::vector<Vec3> points;
  const char* p = text;
  const char* end = text + length;
  int line = 0;
  while (p < end) {
    line++;
    const char* lineEnd = p;
    while (lineEnd < end && *lineEnd != '\n') lineEnd++;
    const char* q = p;
    while (q < lineEnd && IsBlank(*q)) q++;
    if (q < lineEnd) {  // blank lines, such as a last one, carry no point
      if (points.size() >= static_cast<size_t>(MAX_LEAK_POINTS))
        Error("%s: more than %i points (MAX_LEAK_POINTS)", name.c_str(), MAX_LEAK_POINTS);
      Vec3 point;
      for (int i = 0; i < 3; i++) ReadCoordinate(q, lineEnd, &point[i], name, line);
      while (q < lineEnd && IsBlank(*q)) q++;
      if (q < lineEnd) Error("%s line %i: more than three numbers on a line", name.c_str(), line);
      points.push_back(point);
    }
    p = lineEnd < end ? lineEnd + 1 : end;
  }
  return points;
}

bool LoadLeakLine(const std::string& path, std::vector<Vec3>* points) {
  points->clear();
  char* buffer = nullptr;
  int64_t length = TryLoadWholeFile(path, &buffer);
  if (length < 0) return false;
  struct FreeOnExit {
    char* buffer;
    ~FreeOnExit() { std::free(buffer); }
  } owner{buffer};
  *points = ParseLeakLine(buffer, static_cast<size_t>(length), path);
  return true;
}
