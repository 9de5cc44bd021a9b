// Image decoders. TGA and JPEG give 32-bit images (red, green, blue, alpha per
// pixel, rows one after the other); LBM, PCX and BMP give 8-bit images (one
// palette index per pixel and a palette of 256 RGB triples, 768 bytes).
// Every output buffer comes from safe_malloc and belongs to the caller, who
// releases it with free().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A few header bytes, or a run-length body that deflates to almost nothing,
// can claim gigabytes of pixels; every decoder refuses a width x height above
// this before allocating anything for it.
constexpr int MAX_IMAGE_SIDE = 8192;
constexpr int64_t MAX_IMAGE_PIXELS = int64_t(MAX_IMAGE_SIDE) * MAX_IMAGE_SIDE;

// Decoders that report a bad file instead of ending the run, for callers that
// treat an image as optional. They return true with the image, or false with
// the message in *error and no buffer. name is used in the messages.
bool DecodeTGA(const uint8_t* data, size_t length, const char* name, uint8_t** pixels, int* width, int* height,
               std::string* error);
bool DecodePCX(const uint8_t* data, size_t length, const char* name, uint8_t** indexes, uint8_t** palette, int* width,
               int* height, std::string* error);
bool DecodeBMP(const uint8_t* data, size_t length, const char* name, uint8_t** indexes, uint8_t** palette, int* width,
               int* height, std::string* error);
bool DecodeLBM(const uint8_t* data, size_t length, const char* name, uint8_t** indexes, uint8_t** palette, int* width,
               int* height, std::string* error);

// Decodes a JPEG file in memory to 4 bytes a pixel with alpha 255. Returns 0,
// or -1 when the library fails (truncated or corrupt data included) or the
// image is too large, with the message in *message when given. name is used
// in the messages.
int DecodeJpeg(const uint8_t* buffer, size_t length, const char* name, uint8_t** pixels, int* width, int* height,
               std::string* message = nullptr);

// The fatal forms: a bad file ends the run through Error.
void LoadTGA(const uint8_t* buffer, size_t length, uint8_t** pixels, int* width, int* height,
             const char* name = "memory buffer");
// Through the virtual file system, first match; "Couldn't read %s" when absent.
void LoadTGAFile(const std::string& path, uint8_t** pixels, int* width, int* height);
// A plain file, not through the virtual file system.
void LoadLBM(const std::string& path, uint8_t** indexes, uint8_t** palette, int* width, int* height);
// Through the virtual file system, first match.
void LoadPCX(const std::string& path, uint8_t** indexes, uint8_t** palette, int* width, int* height);
void LoadBMP(const std::string& path, uint8_t** indexes, uint8_t** palette, int* width, int* height);
// Chooses LBM, PCX or BMP by the extension, ignoring case.
void LoadPalettedImage(const std::string& path, uint8_t** indexes, uint8_t** palette, int* width, int* height);
// TGA by its extension; otherwise a paletted image expanded to its colours with alpha 255.
void LoadRgbaImage(const std::string& path, uint8_t** pixels, int* width, int* height);
