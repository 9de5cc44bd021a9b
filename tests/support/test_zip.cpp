/*
 * Builds zip archives in memory and records where each header landed, so a test can patch chosen
 * bytes. BuildZip grows two strings side by side, the local entries in body and the central
 * records in directory, then joins them behind the prefix and appends the end record and comment.
 * Fields go through Put16 and Put32, and compressed items through RawDeflate.
 */
#include "test_zip.h"

#include <zlib.h>

#include <cstring>

void Put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xffff);
  Put16(s, v >> 16);
}

std::string RawDeflate(const std::string& data) {
  z_stream z;
  std::memset(&z, 0, sizeof(z));
  // Negative window bits make zlib leave out its header and checksum.
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the worst case, so one deflate call with Z_FINISH completes the
  // stream.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

ZipLayout BuildZip(const std::vector<ZipItem>& items, const std::string& comment, const std::string& prefix) {
  ZipLayout zip;
  std::string body;
  std::string directory;
  // Central positions are kept relative to the directory until the length of body is known.
  std::vector<size_t> centralRelative;
  for (const ZipItem& item : items) {
    std::string packed = item.deflate ? RawDeflate(item.data) : item.data;
    // The checksum covers the unpacked data, whether or not the item is deflated.
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(item.data.data()), static_cast<uInt>(item.data.size())));
    // The stored offset leaves out the prefix while zip.local includes it: with a 10-byte prefix
    // the first item has local 10 but a stored offset of 0.
    uint32_t localOffset = static_cast<uint32_t>(body.size());
    zip.local.push_back(prefix.size() + body.size());
    Put32(body, 0x04034b50);
    Put16(body, 20);
    Put16(body, 0);
    // Method 8 is deflate and 0 is stored.
    Put16(body, item.deflate ? 8 : 0);
    Put32(body, 0);
    Put32(body, crc);
    Put32(body, static_cast<uint32_t>(packed.size()));
    Put32(body, static_cast<uint32_t>(item.data.size()));
    Put16(body, static_cast<uint32_t>(item.name.size()));
    Put16(body, 0);
    body += item.name + packed;

    centralRelative.push_back(directory.size());
    Put32(directory, 0x02014b50);
    Put16(directory, 20);
    Put16(directory, 20);
    Put16(directory, 0);
    Put16(directory, item.deflate ? 8 : 0);
    Put32(directory, 0);
    Put32(directory, crc);
    Put32(directory, static_cast<uint32_t>(packed.size()));
    Put32(directory, static_cast<uint32_t>(item.data.size()));
    Put16(directory, static_cast<uint32_t>(item.name.size()));
    for (int i = 0; i < 4; i++) Put16(directory, 0);
    Put32(directory, 0);
    Put32(directory, localOffset);
    directory += item.name;
  }
  // With a prefix of 10, a body of 100 and a second record 50 bytes into the directory, its
  // central offset is 160.
  for (size_t r : centralRelative) zip.central.push_back(prefix.size() + body.size() + r);
  zip.bytes = prefix + body + directory;
  // Taken before the end record is appended, so it points at that record's signature.
  zip.end = zip.bytes.size();
  Put32(zip.bytes, 0x06054b50);
  Put16(zip.bytes, 0);
  Put16(zip.bytes, 0);
  Put16(zip.bytes, static_cast<uint32_t>(items.size()));
  Put16(zip.bytes, static_cast<uint32_t>(items.size()));
  Put32(zip.bytes, static_cast<uint32_t>(directory.size()));
  // The directory offset also leaves out the prefix.
  Put32(zip.bytes, static_cast<uint32_t>(body.size()));
  Put16(zip.bytes, static_cast<uint32_t>(comment.size()));
  zip.bytes += comment;
  return zip;
}
