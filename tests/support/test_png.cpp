/*
 * Decodes an in-memory copy of a PNG file into top-down RGB rows. DecodePngFile loads the whole
 * file, then Decode hands libpng a ReadSource that ReadBytes advances through. Errors raised
 * inside libpng jump back into Decode, which frees the reader and returns false, and the caller
 * turns that into an error text.
 */
#include "test_png.h"

#include <png.h>

#include <cstdio>
#include <algorithm>
#include <csetjmp>

namespace {

struct ReadSource {
  const std::string* bytes;
  size_t offset;
};

// Running out of bytes ends in png_error, which does not return: it jumps to the setjmp in Decode.
void ReadBytes(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<ReadSource*>(png_get_io_ptr(png));
  if (source->offset + length > source->bytes->size()) png_error(png, "truncated file");
  std::copy(source->bytes->data() + source->offset, source->bytes->data() + source->offset + length, out);
  source->offset += length;
}

// Only plain values live in this frame, so libpng's jump back skips no destructor.
bool Decode(const std::string* bytes, DecodedPng* out) {
  ReadSource source{bytes, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  // A failed info allocation and a later libpng error share this cleanup; info may still be null
  // here.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return false;
  }
  png_set_read_fn(png, &source, ReadBytes);
  png_read_info(png, info);
  // No conversions are requested, so this check is what makes a row exactly width * 3 bytes, the
  // space each row has in rgb.
  if (png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB || png_get_bit_depth(png, info) != 8) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  out->width = static_cast<int>(png_get_image_width(png, info));
  out->height = static_cast<int>(png_get_image_height(png, info));
  out->rgb.assign(static_cast<size_t>(out->width) * out->height * 3, 0);
  for (int y = 0; y < out->height; y++) {
    png_bytep row = out->rgb.data() + static_cast<size_t>(y) * out->width * 3;
    png_read_row(png, row, nullptr);
  }
  // Reading on to the end chunk makes a file cut off after its pixels fail too.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

DecodedPng DecodePngFile(const std::string& path) {
  DecodedPng out;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    out.error = "cannot open " + path;
    return out;
  }
  std::string bytes;
  char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) bytes.append(buffer, got);
  std::fclose(file);
  if (!Decode(&bytes, &out)) {
    // Drops the size and pixels a failed decode may have left behind.
    out = DecodedPng();
    out.error = "libpng could not decode " + path + " as an 8-bit RGB picture";
    return out;
  }
  out.ok = true;
  return out;
}
