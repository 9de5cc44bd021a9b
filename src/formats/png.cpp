#include "formats/png.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/output.h"
#include "common/files.h"

namespace {

struct PngWriteState {
  std::vector<uint8_t>* bytes;
  char message[256];
};

void AppendBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<PngWriteState*>(png_get_io_ptr(png));
  // No exception may cross libpng's frames: a failure leaves the catch first.
  bool failed = false;
  try {
    state->bytes->insert(state->bytes->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  if (failed) png_error(png, "out of memory for the encoded picture");
}

void FlushNothing(png_structp) {}

// libpng must not return from its error callback; it goes back to the
// setjmp in EncodePng, which ends the run with the message.
void StoreErrorAndJump(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngWriteState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof(state->message), "%s", message ? message : "unknown failure");
  png_longjmp(png, 1);
}

void IgnoreWarning(png_structp, png_const_charp) {}

// Only plain values live in this frame, so the jump back from libpng's error
// callback skips no destructor. False when libpng failed.
bool WriteRows(PngWriteState* state, int width, int height, png_bytep* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state, StoreErrorAndJump, IgnoreWarning);
  if (!png) {
    std::snprintf(state->message, sizeof(state->message), "libpng could not start");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(state->message, sizeof(state->message), "libpng could not start");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, state, AppendBytes, FlushNothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, PNG_COMPRESSION_LEVEL);
  // The cheapest filter that still helps: pictures are mostly flat areas.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_rows(png, info, rows);
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

RgbImage::RgbImage(int w, int h, uint8_t red, uint8_t green, uint8_t blue) : width(w), height(h) {
  pixels.resize(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < pixels.size(); i += 3) {
    pixels[i] = red;
    pixels[i + 1] = green;
    pixels[i + 2] = blue;
  }
}

std::vector<uint8_t> EncodePng(const RgbImage& image, const std::string& name) {
  if (image.width < 1 || image.height < 1 ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * 3)
    Error("EncodePng: %s has no pixels or the wrong number of them (%i x %i)", name.c_str(), image.width,
          image.height);
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(image.width) * image.height + 1024);
  std::vector<png_bytep> rows(image.height);
  for (int y = 0; y < image.height; y++)
    rows[y] = const_cast<png_bytep>(image.pixels.data() + static_cast<size_t>(y) * image.width * 3);
  PngWriteState state{&bytes, {0}};
  if (!WriteRows(&state, image.width, image.height, rows.data()))
    Error("EncodePng: libpng failed on %s: %s", name.c_str(), state.message);
  return bytes;
}

void SavePngFile(const std::string& path, const RgbImage& image) {
  std::vector<uint8_t> bytes = EncodePng(image, path);
  SaveWholeFileAtomic(path, bytes.data(), bytes.size());
}
