// A small zip writer, so every archive the tests need is made here with
// exactly the fields a case wants to break.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ZipItem {
  std::string name;
  std::string data;
  bool deflate = false;
};

struct ZipLayout {
  std::string bytes;
  std::vector<size_t> local;    // absolute offsets of the local headers
  std::vector<size_t> central;  // absolute offsets of the central records
  size_t end = 0;               // absolute offset of the end record
};

// Little-endian fields appended to s.
void Put16(std::string& s, uint32_t v);
void Put32(std::string& s, uint32_t v);
// Deflate without the zlib header, as zip entries hold it.
std::string RawDeflate(const std::string& data);
// The archive of the items in order, after prefix, with the comment at its end.
ZipLayout BuildZip(const std::vector<ZipItem>& items, const std::string& comment = "", const std::string& prefix = "");
