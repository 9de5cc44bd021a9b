/*
 * Turns TGA, JPEG, PCX, BMP and LBM bytes into pixel buffers. The Decode functions work on a
 * memory image and report a refusal through their return value and a message, while the Load
 * functions stop the program through Error. TGA and JPEG yield four bytes per pixel; the other
 * three yield one index per pixel plus a 768-byte RGB palette, which LoadRgbaImage expands.
 * Decoders check the header's claims before allocating pixels and set their outputs only on
 * success, after which the caller owns the buffers and releases them with free().
 */
#include "formats/images.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "common/files.h"
#include "formats/vfs.h"
#include "base/output.h"

namespace {

// These readers assemble values byte by byte, so they work at any alignment and on any host byte
// order. They check no bounds: the caller must already know the bytes exist.
uint32_t ReadLittle16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t ReadLittle32(const uint8_t* p) {
  // Each byte is widened to uint32_t before shifting, because a plain int shifted by 24 could
  // overflow into the sign bit.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t ReadBig16(const uint8_t* p) { return uint32_t(p[0]) << 8 | uint32_t(p[1]); }
uint32_t ReadBig32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Returns false so that a decoder can store its message and leave in one statement. Memory already
// allocated must be freed before the call; error must not be null.
bool Fail(std::string* error, std::string message) {
  *error = std::move(message);
  return false;
}

// Checked on a header's claim, before anything is allocated for it.
bool WithinPixelLimit(int64_t columns, int64_t rows) { return columns * rows <= MAX_IMAGE_PIXELS; }

std::string TooManyPixels(const char* name, int64_t columns, int64_t rows) {
  return FormatString("%s is %lld x %lld pixels, more than the %d x %d an image may have", name,
                      static_cast<long long>(columns), static_cast<long long>(rows), MAX_IMAGE_SIDE, MAX_IMAGE_SIDE);
}

void* AllocPixels(size_t bytes, const char* name) {
  return safe_malloc(bytes, FormatString("image pixels of %s", name).c_str());
}

void* AllocPalette(const char* name) { return safe_malloc(768, FormatString("image palette of %s", name).c_str()); }

// Runs first in each decoder, so a refused file leaves a null pointer and a 0 x 0 size instead of
// the caller's old values.
void ClearOutputs(uint8_t** pixels, int* width, int* height) {
  *pixels = nullptr;
  *width = 0;
  *height = 0;
}

// Reads a game file (first match) whole; false when it does not exist.
bool LoadFirstGameFile(const std::string& path, uint8_t** data, size_t* length) {
  char* buffer = nullptr;
  // A negative size is the sign that no file was found; a size of 0 counts as success and is left
  // for the decoder to refuse. On success the caller frees the buffer.
  int64_t size = LoadGameFile(path, &buffer, 0);
  if (size < 0) return false;
  *data = reinterpret_cast<uint8_t*>(buffer);
  *length = static_cast<size_t>(size);
  return true;
}

// Writes one RGBA pixel. Colour bytes are stored blue first in the file, so the outer two swap: 10
// 20 30 becomes 30 20 10. A single grey byte is copied to all three channels, and pixels without
// an alpha byte become opaque.
void StoreTgaPixel(const uint8_t* source, int bits, uint8_t* target) {
  if (bits == 8) {
    target[0] = target[1] = target[2] = source[0];
    target[3] = 255;
  } else {
    target[0] = source[2];
    target[1] = source[1];
    target[2] = source[0];
    target[3] = bits == 32 ? source[3] : 255;
  }
}

// manager must stay the first member: libjpeg only hands back a pointer to it, and JpegErrorExit
// casts that pointer to the whole struct.
struct JpegErrorManager {
  jpeg_error_mgr manager;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void JpegErrorExit(j_common_ptr info) {
  JpegErrorManager* errors = reinterpret_cast<JpegErrorManager*>(info->err);
  (*info->err->format_message)(info, errors->message);
  // libjpeg does not expect error_exit to return, so control goes back to the setjmp in
  // DecodeJpeg. The text is formatted beforehand, while the library's error state is still at
  // hand.
  std::longjmp(errors->jump, 1);
}

// A file that ends early, or whose coded data stops at a marker before the
// frame is full, decodes as grey fill; we refuse it rather than take a colour
// from made-up pixels. Other warnings stay silent.
void JpegEmitMessage(j_common_ptr info, int level) {
  const int code = info->err->msg_code;
  // Warnings arrive with a negative level, trace messages with zero or more. The two selected
  // warnings are turned into errors and so end up at the same setjmp.
  if (level < 0 && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER)) JpegErrorExit(info);
}

// Replaces libjpeg's default, which prints to stderr; messages reach the caller through DecodeJpeg
// instead.
void JpegOutputMessage(j_common_ptr) {}

}  // namespace

bool DecodeTGA(const uint8_t* data, size_t length, const char* name, uint8_t** pixels, int* width, int* height,
               std::string* error) {
  ClearOutputs(pixels, width, height);
  // The fixed header is 18 bytes, and this check covers every header read below, the last being
  // data[16].
  if (length < 18) return Fail(error, FormatString("LoadTGA: %s is shorter than a TGA header\n", name));
  int idLength = data[0];
  int colormapType = data[1];
  int imageType = data[2];
  int columns = static_cast<int>(ReadLittle16(data + 12));
  int rows = static_cast<int>(ReadLittle16(data + 14));
  int bits = data[16];

  if (imageType != 2 && imageType != 3 && imageType != 10)
    return Fail(error, "LoadTGA: Only type 2 (RGB), 3 (gray), and 10 (RGB) TGA images supported\n");
  if (colormapType != 0) return Fail(error, "LoadTGA: colormaps not supported\n");
  if (imageType == 3) {
    if (bits != 8 && bits != 24 && bits != 32)
      return Fail(error, "LoadTGA: Only 8, 24 or 32 bit gray images supported\n");
  } else if (bits != 24 && bits != 32) {
    return Fail(error, "LoadTGA: Only 32 or 24 bit images supported (no colormaps)\n");
  }
  if (columns == 0 || rows == 0) return Fail(error, FormatString("LoadTGA: %s has no pixels\n", name));
  if (!WithinPixelLimit(columns, rows)) return Fail(error, "LoadTGA: " + TooManyPixels(name, columns, rows) + "\n");

  // The identification field has a variable length of 0 to 255 bytes and sits between the header
  // and the pixels. Checking position against length first keeps the subtraction for available
  // from wrapping.
  size_t position = 18 + static_cast<size_t>(idLength);
  if (position > length)
    return Fail(error, FormatString("LoadTGA: %s ends inside its identification field\n", name));
  const uint64_t pixelCount = uint64_t(columns) * uint64_t(rows);
  const uint64_t bytesPerPixel = uint64_t(bits / 8);
  const uint64_t available = length - position;
  // A run-length packet yields at most 128 pixels, so a file too short even
  // for that is refused before the output is allocated.
  const uint64_t needed =
      imageType == 10 ? (pixelCount + 127) / 128 * (1 + bytesPerPixel) : pixelCount * bytesPerPixel;
  // For 300 pixels of 24 bits, stored data needs 900 bytes. Run-length data needs at least 3
  // packets of 1 + 3 bytes, so 12. For the latter this is only a lower bound, which is why the
  // packet loop still checks as it reads.
  if (needed > available) return Fail(error, FormatString("LoadTGA: %s ends before its last pixel\n", name));

  uint8_t* out = static_cast<uint8_t*>(AllocPixels(static_cast<size_t>(pixelCount * 4), name));
  // The file's first row becomes the output's last row.
  int row = rows - 1;
  int column = 0;
  uint8_t* target = out + size_t(row) * size_t(columns) * 4;
  // Moves target one pixel on and, at the end of a row, to the start of the row above it in the
  // buffer. After the last pixel row becomes -1 and target is left alone; the run-length loops use
  // that as their stop sign.
  auto advance = [&]() {
    target += 4;
    if (++column == columns) {
      column = 0;
      row--;
      if (row >= 0) target = out + size_t(row) * size_t(columns) * 4;
    }
  };

  // The size check above was exact for stored pixels, so this loop needs no further bounds test.
  if (imageType != 10) {
    const uint8_t* source = data + position;
    for (uint64_t i = 0; i < pixelCount; i++) {
      StoreTgaPixel(source, bits, target);
      source += bytesPerPixel;
      advance();
    }
  } else {
    while (row >= 0) {
      if (position >= length) {
        free(out);
        return Fail(error, FormatString("LoadTGA: %s ends before its last pixel\n", name));
      }
      int packet = data[position++];
      // The low seven bits hold the count less one and the top bit marks a run: 0x83 means 4
      // copies of the one pixel that follows, 0x03 means 4 separate pixels.
      int count = (packet & 0x7F) + 1;
      bool repeated = (packet & 0x80) != 0;
      uint8_t value[4];
      // Packets may cross rows; decoding stops once the last row is full.
      for (int i = 0; i < count && row >= 0; i++) {
        // A run reads its pixel only on the first pass and then reuses value; a raw packet reads a
        // new one each time.
        if (i == 0 || !repeated) {
          if (length - position < bytesPerPixel) {
            free(out);
            return Fail(error, FormatString("LoadTGA: %s ends before its last pixel\n", name));
          }
          StoreTgaPixel(data + position, bits, value);
          position += bytesPerPixel;
        }
        std::memcpy(target, value, 4);
        advance();
      }
    }
  }
  *pixels = out;
  *width = columns;
  *height = rows;
  return true;
}

void LoadTGA(const uint8_t* buffer, size_t length, uint8_t** pixels, int* width, int* height, const char* name) {
  std::string error;
  // The message goes in as an argument, not as the format, because it can contain a file name with
  // a percent sign.
  if (!DecodeTGA(buffer, length, name, pixels, width, height, &error)) Error("%s", error.c_str());
}

void LoadTGAFile(const std::string& path, uint8_t** pixels, int* width, int* height) {
  uint8_t* data = nullptr;
  size_t length = 0;
  if (!LoadFirstGameFile(path, &data, &length)) Error("Couldn't read %s", path.c_str());
  std::string error;
  bool decoded = DecodeTGA(data, length, path.c_str(), pixels, width, height, &error);
  // The file bytes are released before the result is tested, so both outcomes share one free. The
  // message in error is a separate string and stays valid.
  free(data);
  if (!decoded) Error("%s", error.c_str());
}

// Returns 0 on success and -1 on failure, unlike the other decoders. message may be null when the
// caller does not want the reason.
int DecodeJpeg(const uint8_t* buffer, size_t length, const char* name, uint8_t** pixels, int* width, int* height,
               std::string* message) {
  ClearOutputs(pixels, width, height);
  jpeg_decompress_struct info;
  JpegErrorManager errors;
  // jpeg_std_error fills in all the default handlers, so the three replacements must come after
  // it.
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = JpegErrorExit;
  errors.manager.emit_message = JpegEmitMessage;
  errors.manager.output_message = JpegOutputMessage;
  errors.message[0] = 0;
  // Only plain values live across the jump, so nothing is skipped on the way back.
  uint8_t* volatile out = nullptr;
  // Any libjpeg error from here on comes back to this branch with a nonzero value. It has to be
  // set before the first library call that can fail. out is volatile so that its value is still
  // reliable after the jump; it is null if the failure came before the allocation, and free
  // accepts that.
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    free(out);
    if (message) *message = errors.message;
    return -1;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, buffer, static_cast<unsigned long>(length));
  jpeg_read_header(&info, TRUE);
  // The header has been read but decompression has not started, so an oversized claim is refused
  // before the pixel buffer is allocated.
  if (!WithinPixelLimit(info.image_width, info.image_height)) {
    std::string refusal = TooManyPixels(name, info.image_width, info.image_height);
    jpeg_destroy_decompress(&info);
    if (message) *message = refusal;
    return -1;
  }
  // Must be set between reading the header, which chooses default parameters, and
  // jpeg_start_decompress, which fixes the output format. The library then writes four bytes per
  // pixel, matching rowBytes.
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  const size_t rowBytes = size_t(info.output_width) * 4;
  out = static_cast<uint8_t*>(AllocPixels(rowBytes * info.output_height, name));
  while (info.output_scanline < info.output_height) {
    // Each pass asks for one row, and output_scanline, advanced by the library, gives its place.
    // Rows keep the file's top-to-bottom order.
    JSAMPROW row = out + size_t(info.output_scanline) * rowBytes;
    if (jpeg_read_scanlines(&info, &row, 1) != 1) break;
  }
  jpeg_finish_decompress(&info);
  const int columns = static_cast<int>(info.output_width);
  const int rows = static_cast<int>(info.output_height);
  jpeg_destroy_decompress(&info);
  uint8_t* result = out;
  // Starts at byte 3 and steps by 4, so it touches only the alpha bytes and makes every pixel
  // opaque.
  for (size_t i = 3; i < size_t(columns) * size_t(rows) * 4; i += 4) result[i] = 255;
  *pixels = result;
  *width = columns;
  *height = rows;
  return 0;
}

bool DecodePCX(const uint8_t* data, size_t length, const char* name, uint8_t** indexes, uint8_t** palette, int* width,
               int* height, std::string* error) {
  ClearOutputs(indexes, width, height);
  *palette = nullptr;
  // 128 bytes of header and 768 of palette are the least a file can have. This also keeps length -
  // 768 from wrapping when the palette is copied at the end.
  if (length < 128 + 768)
    return Fail(error, FormatString("PCX file %s is shorter than its header and palette", name));
  uint32_t xmax = ReadLittle16(data + 8);
  uint32_t ymax = ReadLittle16(data + 10);
  uint32_t planes = data[65];
  uint32_t bytesPerLine = ReadLittle16(data + 66);
  // xmax and ymax are the last column and row, not counts: 319 and 199 describe a 320 x 200 image.
  // The minimum corner in the header is not read, so the image is taken to start at 0, 0.
  if (data[0] != 10 || data[1] != 5 || data[2] != 1 || data[3] != 8 || xmax >= 640 || ymax >= 480)
    return Fail(error, FormatString("Bad pcx file %s", name));
  const int columns = static_cast<int>(xmax) + 1;
  const int rows = static_cast<int>(ymax) + 1;
  // The format's own bound is far below the limit; checked all the same so
  // that every decoder refuses the same claims.
  if (!WithinPixelLimit(columns, rows)) return Fail(error, TooManyPixels(name, columns, rows));
  // Every row holds planes x bytes-per-line encoded bytes, the first of which
  // are the pixels; a plane line shorter than the width is inconsistent.
  if (bytesPerLine < uint32_t(columns))
    return Fail(error, FormatString("PCX file %s has %u bytes per line for %d pixels", name,
                                    static_cast<unsigned>(bytesPerLine), columns));
  const size_t rowBytes = size_t(planes) * bytesPerLine;
  // Since one line already covers the width here, this catches a header that claims zero planes.
  if (rowBytes < size_t(columns))
    return Fail(error, FormatString("PCX file %s has %u bytes per line for %d pixels", name,
                                    static_cast<unsigned>(rowBytes), columns));

  uint8_t* out = static_cast<uint8_t*>(AllocPixels(size_t(columns) * size_t(rows), name));
  size_t position = 128;
  for (int y = 0; y < rows; y++) {
    uint8_t* target = out + size_t(y) * size_t(columns);
    size_t x = 0;
    // x counts decoded bytes of the row, not pixels. With 5 columns and 6 bytes per line, the
    // sixth byte is still consumed, to keep the next row in step, but is not stored.
    while (x < rowBytes) {
      if (position >= length) {
        free(out);
        return Fail(error, FormatString("PCX file %s was malformed", name));
      }
      uint8_t byte = data[position++];
      size_t run = 1;
      if ((byte & 0xC0) == 0xC0) {
        // Two set top bits mark a run, with its length in the low six: 0xC5 0x07 gives five bytes
        // of 7. A length of 0 uses up both bytes and adds nothing. A literal of 0xC0 or more can
        // only be written as a run of one.
        run = byte & 0x3F;
        if (position >= length) {
          free(out);
          return Fail(error, FormatString("PCX file %s was malformed", name));
        }
        byte = data[position++];
      }
      // Runs may not cross rows. With 6 bytes per row, a run of 5 starting at x = 4 would reach 9
      // and is refused.
      if (x + run > rowBytes) {
        free(out);
        return Fail(error, FormatString("PCX file %s has a run past the end of row %d", name, y));
      }
      for (size_t i = 0; i < run; i++, x++)
        if (x < size_t(columns)) target[x] = byte;
    }
  }
  uint8_t* colours = static_cast<uint8_t*>(AllocPalette(name));
  // The palette is taken from the end of the file, wherever the pixel data stopped.
  std::memcpy(colours, data + length - 768, 768);
  *indexes = out;
  *palette = colours;
  *width = columns;
  *height = rows;
  return true;
}

bool DecodeBMP(const uint8_t* data, size_t length, const char* name, uint8_t** indexes, uint8_t** palette, int* width,
               int* height, std::string* error) {
  ClearOutputs(indexes, width, height);
  *palette = nullptr;
  if (length < 2 || ReadLittle16(data) != 19778) return Fail(error, FormatString("%s is not a bmp file", name));
  if (length < 18) return Fail(error, FormatString("%s ends inside its header", name));
  const uint32_t dataOffset = ReadLittle32(data + 10);
  const uint32_t headerSize = ReadLittle32(data + 14);
  int64_t columns = 0;
  int64_t rows = 0;
  uint32_t planes = 0;
  uint32_t bits = 0;
  size_t paletteStart = 0;
  size_t entrySize = 0;
  // The header size tells the two supported layouts apart. The 40-byte one has 32-bit dimensions
  // and 4-byte palette entries, the 12-byte one 16-bit dimensions and 3-byte entries.
  if (headerSize == 40) {
    if (length < 14 + 40) return Fail(error, FormatString("%s ends inside its header", name));
    // The cast through a signed type keeps a negative height negative when it is widened to 64
    // bits; the top-down test below depends on it.
    columns = static_cast<int32_t>(ReadLittle32(data + 18));
    rows = static_cast<int32_t>(ReadLittle32(data + 22));
    planes = ReadLittle16(data + 26);
    bits = ReadLittle16(data + 28);
    paletteStart = 14 + 40;
    entrySize = 4;
  } else if (headerSize == 12) {
    if (length < 14 + 12) return Fail(error, FormatString("%s ends inside its header", name));
    columns = static_cast<int16_t>(ReadLittle16(data + 18));
    rows = static_cast<int16_t>(ReadLittle16(data + 20));
    planes = ReadLittle16(data + 22);
    bits = ReadLittle16(data + 24);
    paletteStart = 14 + 12;
    entrySize = 3;
  } else {
    return Fail(error, FormatString("%s had strange struct size", name));
  }
  if (planes != 1) return Fail(error, FormatString("%s was not a single plane image", name));
  if (bits != 8) return Fail(error, FormatString("%s was not an 8 bit image", name));
  // All 256 entries must be present, so a 40-byte header needs at least 54 + 1024 = 1078 bytes of
  // file.
  if (paletteStart + 256 * entrySize > length)
    return Fail(error, FormatString("%s has its palette past the end of the file", name));
  if (columns <= 0) return Fail(error, FormatString("%s has a bad width of %lld", name, static_cast<long long>(columns)));
  // The most negative height has no positive counterpart, so it is refused with zero.
  if (rows == 0 || rows == INT32_MIN)
    return Fail(error, FormatString("%s has a bad height of %lld", name, static_cast<long long>(rows)));
  const bool topDown = rows < 0;
  // The sign only carries the row order; from here on rows is a plain count.
  if (topDown) rows = -rows;
  if (!WithinPixelLimit(columns, rows)) return Fail(error, TooManyPixels(name, columns, rows));
  // Rows are padded to a multiple of 4 bytes in the file.
  const uint64_t stride = (uint64_t(columns) + 3) / 4 * 4;
  if (dataOffset > length) return Fail(error, FormatString("%s has its pixel data offset past the end of the file", name));
  // The last row may lack its padding. At 5 columns the stride is 8, so 3 rows need 8 * 2 + 5 = 21
  // bytes, not 24.
  const uint64_t needed = stride * uint64_t(rows - 1) + uint64_t(columns);
  if (needed > length - dataOffset) return Fail(error, FormatString("%s ends before its last pixel row", name));

  uint8_t* colours = static_cast<uint8_t*>(AllocPalette(name));
  for (int i = 0; i < 256; i++) {
    const uint8_t* entry = data + paletteStart + size_t(i) * entrySize;
    // File entries are blue, green, red; the output palette is red, green, blue. A fourth byte,
    // where there is one, is skipped.
    colours[i * 3 + 0] = entry[2];
    colours[i * 3 + 1] = entry[1];
    colours[i * 3 + 2] = entry[0];
  }
  uint8_t* out = static_cast<uint8_t*>(AllocPixels(size_t(columns) * size_t(rows), name));
  for (int64_t y = 0; y < rows; y++) {
    // Output rows follow the order of a file with positive height. A top-down file is flipped to
    // match: with 3 rows, file row 0 lands in output row 2.
    int64_t target = topDown ? rows - 1 - y : y;
    std::memcpy(out + size_t(target) * size_t(columns), data + dataOffset + size_t(y) * stride, size_t(columns));
  }
  *indexes = out;
  *palette = colours;
  *width = static_cast<int>(columns);
  *height = static_cast<int>(rows);
  return true;
}

bool DecodeLBM(const uint8_t* data, size_t length, const char* name, uint8_t** indexes, uint8_t** palette, int* width,
               int* height, std::string* error) {
  // Walks the chunks of a FORM container: BMHD supplies size and compression, CMAP the palette,
  // and BODY the pixels. Decoding ends at the first BODY, so a CMAP after it has no effect, and
  // without one before it the palette is all zero.
  ClearOutputs(indexes, width, height);
  *palette = nullptr;
  if (length < 4 || std::memcmp(data, "FORM", 4) != 0) return Fail(error, "No FORM ID at start of file!\n");
  if (length < 12) return Fail(error, FormatString("%s ends inside its FORM header", name));
  const uint8_t* type = data + 8;
  const bool packed = std::memcmp(type, "PBM ", 4) == 0;
  if (!packed && std::memcmp(type, "ILBM", 4) != 0)
    return Fail(error, FormatString("Unrecognized form type: %c%c%c%c\n", type[0], type[1], type[2], type[3]));
  const uint64_t formLength = ReadBig32(data + 4);
  // The FORM length leaves out its own 8-byte header but includes the 4-byte type, hence the
  // minimum of 4. It also guarantees formEnd is at least 12, the first chunk's position.
  if (formLength < 4 || formLength > length - 8)
    return Fail(error, FormatString("%s has a FORM length that does not fit the file", name));
  const size_t formEnd = 8 + static_cast<size_t>(formLength);

  bool haveHeader = false;
  int columns = 0;
  int rows = 0;
  int compression = 0;
  uint8_t colours[768] = {};
  size_t position = 12;
  while (formEnd - position >= 8) {
    const uint8_t* chunk = data + position;
    const uint64_t chunkLength = ReadBig32(chunk + 4);
    // Compared by subtraction rather than by adding to position; the loop condition has already
    // ensured that at least 8 bytes remain.
    if (chunkLength > formEnd - position - 8)
      return Fail(error, FormatString("%s has a %c%c%c%c chunk that runs past the end of the file", name, chunk[0],
                                      chunk[1], chunk[2], chunk[3]));
    const uint8_t* body = chunk + 8;
    const size_t bodyLength = static_cast<size_t>(chunkLength);
    if (std::memcmp(chunk, "BMHD", 4) == 0) {
      if (bodyLength < 20) return Fail(error, FormatString("%s has a bitmap header shorter than 20 bytes", name));
      columns = static_cast<int>(ReadBig16(body));
      rows = static_cast<int>(ReadBig16(body + 2));
      compression = body[10];
      haveHeader = true;
    } else if (std::memcmp(chunk, "CMAP", 4) == 0) {
      // A short colour map fills only the first entries and a long one is cut at 768 bytes.
      std::memcpy(colours, body, bodyLength < 768 ? bodyLength : 768);
    } else if (std::memcmp(chunk, "BODY", 4) == 0) {
      if (!haveHeader) return Fail(error, FormatString("%s has a BODY before its bitmap header", name));
      // Only reported on reaching BODY, so an ILBM file with an earlier defect fails with that
      // message instead.
      if (!packed) return Fail(error, FormatString("%s is an interlaced LBM, not packed", name));
      if (columns == 0 || rows == 0) return Fail(error, FormatString("%s has no pixels", name));
      if (!WithinPixelLimit(columns, rows)) return Fail(error, TooManyPixels(name, columns, rows));
      if (compression != 0 && compression != 1)
        return Fail(error, FormatString("%s has an unknown compression %d", name, compression));
      // A run-length row needs at least two bytes for every 128 pixels, a
      // stored one all of its pixels: refuse short bodies before allocating.
      const uint64_t leastBytes = compression == 1
                                      ? uint64_t(rows) * ((uint64_t(columns) + 127) / 128 * 2)
                                      : uint64_t(rows - 1) * uint64_t(columns + (columns & 1)) + uint64_t(columns);
      // For 320 x 200, run-length rows need at least 3 * 2 = 6 bytes each, 1200 in all. Stored
      // rows of 5 pixels take 6 bytes except the last, so 3 rows need 17.
      if (leastBytes > bodyLength) return Fail(error, FormatString("%s ends before its last row", name));
      uint8_t* out = static_cast<uint8_t*>(AllocPixels(size_t(columns) * size_t(rows), name));
      size_t read = 0;
      for (int y = 0; y < rows; y++) {
        uint8_t* target = out + size_t(y) * size_t(columns);
        if (compression == 0) {
          // Stored rows are padded to an even length; the last may lack its pad.
          if (bodyLength - read < size_t(columns)) {
            free(out);
            return Fail(error, FormatString("%s ends before its last row", name));
          }
          std::memcpy(target, body + read, size_t(columns));
          read += size_t(columns) + (columns & 1);
          // When the last pad byte is absent, read would end one past the body; pulling it back
          // keeps bodyLength - read from wrapping.
          if (read > bodyLength) read = bodyLength;
          continue;
        }
        int x = 0;
        while (x < columns) {
          if (read >= bodyLength) {
            free(out);
            return Fail(error, FormatString("%s ends before its last row", name));
          }
          int control = body[read++];
          // 128 is a no-op that produces no pixels, so the loop simply takes the next control
          // byte.
          if (control == 128) continue;
          // Below 128, that many plus one literal bytes follow: 4 means 5 bytes. Above it, one
          // byte is repeated: 254 gives 257 - 254 = 3 copies, 129 the maximum of 128.
          int count = control < 128 ? control + 1 : 257 - control;
          if (x + count > columns) {
            free(out);
            return Fail(error, "Decompression exceeded width!\n");
          }
          if (control < 128) {
            if (bodyLength - read < size_t(count)) {
              free(out);
              return Fail(error, FormatString("%s ends before its last row", name));
            }
            std::memcpy(target + x, body + read, size_t(count));
            read += size_t(count);
          } else {
            if (read >= bodyLength) {
              free(out);
              return Fail(error, FormatString("%s ends before its last row", name));
            }
            std::memset(target + x, body[read++], size_t(count));
          }
          x += count;
        }
      }
      // Allocated only once all rows have decoded, so the failure paths above have just out to
      // free.
      uint8_t* paletteOut = static_cast<uint8_t*>(AllocPalette(name));
      std::memcpy(paletteOut, colours, 768);
      *indexes = out;
      *palette = paletteOut;
      *width = columns;
      *height = rows;
      return true;
    }
    // Chunks are padded to an even length.
    position += 8 + bodyLength + (bodyLength & 1);
    // An odd chunk at the very end may lack its pad, leaving position one past formEnd. Without
    // this break the unsigned subtraction in the loop condition would wrap and reading would go
    // on.
    if (position > formEnd) break;
  }
  return Fail(error, FormatString("%s has no BODY chunk", name));
}

namespace {

using PalettedDecoder = bool (*)(const uint8_t*, size_t, const char*, uint8_t**, uint8_t**, int*, int*,
                                 std::string*);

// Takes ownership of data and frees it before reporting, whether or not decoding worked. The
// PalettedDecoder type lets the three paletted formats share this step.
void DecodePalettedOrDie(PalettedDecoder decoder, uint8_t* data, size_t length, const std::string& path,
                         uint8_t** indexes, uint8_t** palette, int* width, int* height) {
  std::string error;
  bool decoded = decoder(data, length, path.c_str(), indexes, palette, width, height, &error);
  free(data);
  if (!decoded) Error("%s", error.c_str());
}

}  // namespace

void LoadLBM(const std::string& path, uint8_t** indexes, uint8_t** palette, int* width, int* height) {
  char* buffer = nullptr;
  // Reads the path directly with LoadWholeFile, whereas the PCX and BMP loaders go through the
  // game file lookup.
  int64_t length = LoadWholeFile(path, &buffer);
  DecodePalettedOrDie(DecodeLBM, reinterpret_cast<uint8_t*>(buffer), static_cast<size_t>(length), path, indexes,
                      palette, width, height);
}

void LoadPCX(const std::string& path, uint8_t** indexes, uint8_t** palette, int* width, int* height) {
  uint8_t* data = nullptr;
  size_t length = 0;
  if (!LoadFirstGameFile(path, &data, &length)) Error("LoadPCX: Couldn't read %s", path.c_str());
  DecodePalettedOrDie(DecodePCX, data, length, path, indexes, palette, width, height);
}

void LoadBMP(const std::string& path, uint8_t** indexes, uint8_t** palette, int* width, int* height) {
  uint8_t* data = nullptr;
  size_t length = 0;
  if (!LoadFirstGameFile(path, &data, &length)) Error("Couldn't read %s", path.c_str());
  DecodePalettedOrDie(DecodeBMP, data, length, path, indexes, palette, width, height);
}

// Chooses the loader by extension alone, ignoring case; the contents are checked by the decoder
// chosen. JPEG has no branch here or in LoadRgbaImage, so such a path ends in the error.
void LoadPalettedImage(const std::string& path, uint8_t** indexes, uint8_t** palette, int* width, int* height) {
  std::string extension = GetExtension(path);
  if (CompareNoCase(extension.c_str(), "lbm") == 0)
    LoadLBM(path, indexes, palette, width, height);
  else if (CompareNoCase(extension.c_str(), "pcx") == 0)
    LoadPCX(path, indexes, palette, width, height);
  else if (CompareNoCase(extension.c_str(), "bmp") == 0)
    LoadBMP(path, indexes, palette, width, height);
  else
    Error("%s doesn't have a known image extension", path.c_str());
}

void LoadRgbaImage(const std::string& path, uint8_t** pixels, int* width, int* height) {
  if (CompareNoCase(GetExtension(path).c_str(), "tga") == 0) {
    LoadTGAFile(path, pixels, width, height);
    return;
  }
  uint8_t* indexes = nullptr;
  uint8_t* palette = nullptr;
  LoadPalettedImage(path, &indexes, &palette, width, height);
  // The decoders keep width x height within MAX_IMAGE_PIXELS, so this cannot wrap.
  const size_t count = size_t(*width) * size_t(*height);
  uint8_t* out = static_cast<uint8_t*>(AllocPixels(count * 4, path.c_str()));
  for (size_t i = 0; i < count; i++) {
    // An index is one byte, so the largest offset is 255 * 3 = 765 and its three bytes still fit
    // the 768-byte palette.
    const uint8_t* colour = palette + size_t(indexes[i]) * 3;
    out[i * 4 + 0] = colour[0];
    out[i * 4 + 1] = colour[1];
    out[i * 4 + 2] = colour[2];
    out[i * 4 + 3] = 255;
  }
  // The indexes and palette were only intermediate; the caller receives just the RGBA buffer.
  free(indexes);
  free(palette);
  *pixels = out;
}
