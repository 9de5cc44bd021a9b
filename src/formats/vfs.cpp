/*
 * Finds and loads game files by name from mounted directories and from the zip archives inside
 * them. MountDirectory records a directory and passes its ".bnd" files to MountArchive, which
 * keeps each accepted archive open and adds its entries to a name index. LoadGameFile numbers the
 * matches for a name, directories first in mount order, then archive entries, and loads the one
 * asked for. LoadArchiveEntry checks an entry's local header against its central record, then
 * unpacks it and compares the CRC. The tables live in one shared state, which ResetVfs empties.
 */
#include "formats/vfs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "common/files.h"
#include "base/output.h"

namespace {

constexpr uint32_t END_RECORD_SIGNATURE = 0x06054b50;
constexpr uint32_t CENTRAL_RECORD_SIGNATURE = 0x02014b50;
constexpr uint32_t LOCAL_HEADER_SIGNATURE = 0x04034b50;
constexpr int64_t END_RECORD_SIZE = 22;
constexpr size_t CENTRAL_RECORD_SIZE = 46;
constexpr int64_t LOCAL_HEADER_SIZE = 30;
// The end record sits in the last 64 KiB (its comment is at most that long);
// the search reads 4 bytes more than each step so a signature across a step
// boundary is still seen.
constexpr int64_t END_SEARCH_SPAN = 65535;
constexpr int64_t END_SEARCH_STEP = 1024;
constexpr size_t END_SEARCH_READ = END_SEARCH_STEP + 4;
// Small enough for zlib's 32-bit counters, so larger data is handled in several rounds.
constexpr uint64_t READ_CHUNK = 65536;
constexpr uint16_t METHOD_STORED = 0;
constexpr uint16_t METHOD_DEFLATED = 8;
// When this bit is set, the CRC and sizes follow the data instead of standing in the local header.
constexpr uint16_t FLAG_DATA_DESCRIPTOR = 1 << 3;

// The central record's fields, kept so a load goes straight to the entry.
struct EntryPosition {
  int64_t centralOffset = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint16_t nameLength = 0;
  uint64_t localOffset = 0;
};

// The file stays open from mounting until ResetVfs, and loads move its shared read position.
struct Archive {
  std::string path;
  FILE* file = nullptr;
  int64_t fileSize = 0;
  int64_t prefix = 0;  // bytes in front of the archive's own start
};

struct ArchiveEntry {
  std::string name;
  EntryPosition position;
  int archive = 0;
  int64_t size = 0;
};

struct VfsState {
  // Each path ends in a slash, so a name can be appended directly. The order of mounting is the
  // order of search.
  std::vector<std::string> mountedDirs;
  std::vector<Archive> archives;
  std::vector<ArchiveEntry> archiveEntries;
  // Normalised name -> its entries in entry order, so a lookup does not walk
  // every entry of every archive.
  std::unordered_map<std::string, std::vector<int>> entryIndex;
};

VfsState vfs;

// Zip fields are little-endian; building them from bytes gives the same value on any host.
uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Read32(const uint8_t* p) {
  // The casts come before the shifts so that a high top byte does not land in the sign bit of an
  // int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

bool ReadAt(FILE* file, int64_t offset, void* buffer, size_t count) {
  // The offset is 64 bits wide and a short read counts as failure, so callers never use a partly
  // filled buffer.
  if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return std::fread(buffer, 1, count, file) == count;
}

bool IsRegular(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Position of the end-of-central-directory signature nearest the end, or -1.
int64_t FindEndRecord(FILE* file, int64_t fileSize) {
  // Reads overlapping blocks from the end towards the front. For 3000 bytes the first block is
  // 1972 to 2999, the next starts at 948 and repeats the first 4 bytes of the one before. A file
  // of 4 bytes or fewer is not searched.
  int64_t maxBack = std::min(END_SEARCH_SPAN, fileSize);
  uint8_t buffer[END_SEARCH_READ];
  int64_t backRead = 4;
  while (backRead < maxBack) {
    backRead = backRead + END_SEARCH_STEP > maxBack ? maxBack : backRead + END_SEARCH_STEP;
    int64_t readPos = fileSize - backRead;
    size_t readSize = static_cast<size_t>(std::min<int64_t>(END_SEARCH_READ, fileSize - readPos));
    if (!ReadAt(file, readPos, buffer, readSize)) return -1;
    for (int64_t i = static_cast<int64_t>(readSize) - 4; i >= 0; i--)
      if (Read32(buffer + i) == END_RECORD_SIGNATURE) return readPos + i;
  }
  return -1;
}

void AddEntry(const std::string& name, const EntryPosition& position, int archive) {
  ArchiveEntry entry;
  entry.name = NormaliseGameName(name);
  entry.position = position;
  entry.archive = archive;
  entry.size = static_cast<int64_t>(position.uncompressedSize);
  // The index is the position the entry is about to take, so it must be read before the push.
  // Lists therefore stay in ascending order, with earlier mounted archives first.
  int index = static_cast<int>(vfs.archiveEntries.size());
  vfs.entryIndex[entry.name].push_back(index);
  vfs.archiveEntries.push_back(std::move(entry));
}

// Opens a zip archive and indexes its entries; anything that is not a valid
// single-disk archive is skipped without a message.
void MountArchive(const std::string& path) {
  if (!IsRegular(path)) return;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return;
  int64_t fileSize = FileSize(file);
  int64_t endPos = fileSize < 0 ? -1 : FindEndRecord(file, fileSize);
  uint8_t record[END_RECORD_SIZE];
  if (endPos < 0 || endPos + END_RECORD_SIZE > fileSize || !ReadAt(file, endPos, record, sizeof(record))) {
    std::fclose(file);
    return;
  }
  uint16_t thisDisk = Read16(record + 4);
  uint16_t centralDisk = Read16(record + 6);
  uint16_t entriesHere = Read16(record + 8);
  uint16_t entriesTotal = Read16(record + 10);
  // Held in 64 bits so that the sum of two 32-bit fields below cannot wrap.
  uint64_t centralSize = Read32(record + 12);
  uint64_t centralOffset = Read32(record + 16);
  // The directory must end at or before the end record. This also keeps the prefix and the start
  // position below from going negative.
  if (thisDisk != 0 || centralDisk != 0 || entriesHere != entriesTotal ||
      static_cast<uint64_t>(endPos) < centralOffset + centralSize) {
    std::fclose(file);
    return;
  }
  Archive archive;
  archive.path = path;
  archive.file = file;
  archive.fileSize = fileSize;
  // Stored offsets count from the archive's own start. With the end record at 1000, a directory of
  // 200 bytes and a stated offset of 700, the prefix is 100 and the directory starts at 800.
  archive.prefix = endPos - static_cast<int64_t>(centralOffset + centralSize);
  int archiveIndex = static_cast<int>(vfs.archives.size());
  vfs.archives.push_back(archive);

  // The walk follows the entry count and may run past the directory's stated
  // size, so read everything from its start to the end of the file once.
  int64_t start = endPos - static_cast<int64_t>(centralSize);
  std::vector<uint8_t> region(static_cast<size_t>(fileSize - start));
  // The table already holds the file, so it is not closed here; ResetVfs does that. The archive
  // then stays listed without entries.
  if (!ReadAt(file, start, region.data(), region.size())) return;
  vfs.archiveEntries.reserve(vfs.archiveEntries.size() + entriesTotal);
  vfs.entryIndex.reserve(vfs.entryIndex.size() + entriesTotal);
  size_t pos = 0;
  for (int k = 0; k < entriesTotal; k++) {
    // The check at the end of the loop keeps pos within the region, so this subtraction cannot
    // wrap. A broken record ends the walk, but entries added before it remain.
    if (region.size() - pos < CENTRAL_RECORD_SIZE) break;
    const uint8_t* r = region.data() + pos;
    if (Read32(r) != CENTRAL_RECORD_SIGNATURE) break;
    EntryPosition position;
    position.centralOffset = start + static_cast<int64_t>(pos);
    position.flags = Read16(r + 8);
    position.method = Read16(r + 10);
    position.crc = Read32(r + 16);
    position.compressedSize = Read32(r + 20);
    position.uncompressedSize = Read32(r + 24);
    position.nameLength = Read16(r + 28);
    uint16_t extraLength = Read16(r + 30);
    uint16_t commentLength = Read16(r + 32);
    position.localOffset = Read32(r + 42);
    // An entry with a longer name is left out, yet the walk still steps over it.
    if (position.nameLength < MAX_ARCHIVE_ENTRY_NAME) {
      if (region.size() - pos - CENTRAL_RECORD_SIZE < position.nameLength) break;
      const char* nameBytes = reinterpret_cast<const char*>(r + CENTRAL_RECORD_SIZE);
      // Names are C strings to the rest of the system: a NUL ends one.
      AddEntry(std::string(nameBytes, strnlen(nameBytes, position.nameLength)), position, archiveIndex);
    }
    // Records vary in length: a name of 10 bytes, no extra field and a comment of 4 give 46 + 10 +
    // 4 = 60.
    pos += CENTRAL_RECORD_SIZE + position.nameLength + extraLength + commentLength;
    if (pos > region.size()) break;
  }
}

const std::vector<int>* FindEntryList(const std::string& name) {
  // Uses find rather than the subscript, so asking for an unknown name adds nothing to the index.
  // The pointer returned refers into the index and ends with ResetVfs.
  auto found = vfs.entryIndex.find(NormaliseGameName(name));
  return found == vfs.entryIndex.end() ? nullptr : &found->second;
}

void WarnEntry(const ArchiveEntry& entry, const char* problem) {
  Print("WARNING: %s on \"%s\" in archive \"%s\"\n", problem, entry.name.c_str(),
        vfs.archives[static_cast<size_t>(entry.archive)].path.c_str());
}

// Reads a stored or deflated entry's data into out (size bytes); false when
// the data is short or damaged. crc receives the CRC-32 of what was produced.
bool ReadEntryData(FILE* file, uint16_t method, uint64_t compressedSize, uint8_t* out, uint64_t size, uint32_t* crc) {
  // The caller has already placed the file at the entry's first data byte.
  uLong sum = crc32(0L, Z_NULL, 0);
  if (method == METHOD_STORED) {
    for (uint64_t done = 0; done < size;) {
      size_t n = static_cast<size_t>(std::min(READ_CHUNK, size - done));
      if (std::fread(out + done, 1, n, file) != n) return false;
      sum = crc32(sum, out + done, static_cast<uInt>(n));
      done += n;
    }
    *crc = static_cast<uint32_t>(sum);
    return true;
  }
  z_stream stream;
  std::memset(&stream, 0, sizeof(stream));
  // Negative window bits select raw deflate data, because zip entries carry no zlib header.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
  // Holds at least one byte, so the buffer exists even for a compressed size of 0.
  std::vector<uint8_t> input(static_cast<size_t>(std::min(READ_CHUNK, std::max<uint64_t>(compressedSize, 1))));
  uint64_t restIn = compressedSize;
  uint64_t produced = 0;
  bool ok = true;
  while (produced < size) {
    // Refills only after zlib has used up the last block, since the buffer is overwritten. It
    // never reads past the entry's compressed size.
    if (stream.avail_in == 0 && restIn > 0) {
      size_t n = static_cast<size_t>(std::min(READ_CHUNK, restIn));
      if (std::fread(input.data(), 1, n, file) != n) {
        ok = false;
        break;
      }
      restIn -= n;
      stream.next_in = input.data();
      stream.avail_in = static_cast<uInt>(n);
    }
    // Room is limited to what is left of size, so a stream that holds more cannot write past the
    // buffer.
    uInt room = static_cast<uInt>(std::min(READ_CHUNK, size - produced));
    uInt availIn = stream.avail_in;
    stream.next_out = out + produced;
    stream.avail_out = room;
    int result = inflate(&stream, Z_SYNC_FLUSH);
    uInt got = room - stream.avail_out;
    sum = crc32(sum, out + produced, got);
    produced += got;
    // A stream that ends early leaves produced below size, which the final comparison turns into a
    // failure.
    if (result == Z_STREAM_END) break;
    // A round that neither takes input nor gives output means the data ran out; without this test
    // a cut-off stream would loop forever.
    if ((result != Z_OK && result != Z_BUF_ERROR) || (got == 0 && stream.avail_in == availIn)) {
      ok = false;
      break;
    }
  }
  inflateEnd(&stream);
  *crc = static_cast<uint32_t>(sum);
  return ok && produced == size;
}

}  // namespace

// Makes the key for the entry index: Maps\A.BSP becomes maps/a.bsp. Only ASCII letters change, so
// the result does not depend on the locale.
std::string NormaliseGameName(const std::string& name) {
  std::string normalised = name;
  for (char& c : normalised) {
    if (c == '\\') c = '/';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return normalised;
}

namespace {

bool IsDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The bytewise-first name in dir that equals part but for case, part itself
// left out (the caller has already refused it); empty when there is none.
std::string FirstCaseVariant(const std::string& dir, const std::string& part) {
  DIR* listing = opendir(dir.c_str());
  if (!listing) return std::string();
  std::string first;
  while (dirent* item = readdir(listing)) {
    if (part == item->d_name || CompareNoCase(item->d_name, part.c_str()) != 0) continue;
    // Keeping the smallest name makes the choice independent of the order in which the system
    // lists the directory.
    if (first.empty() || item->d_name < first) first = item->d_name;
  }
  closedir(listing);
  return first;
}

}  // namespace

// Gives the path of a readable file for a game name, or an empty string. The exact spelling is
// tried first; after that each component that does not match as written is replaced by a variant
// in other case.
std::string ResolveInDirectory(const std::string& dir, const std::string& name) {
  // A name the system cannot hold, or that a NUL would cut short, names no
  // file; bounding the components bounds the walk below.
  if (name.size() >= MAX_PATH_LENGTH || name.find('\0') != std::string::npos) return std::string();
  std::vector<std::string> parts;
  std::string normalised = name;
  std::replace(normalised.begin(), normalised.end(), '\\', '/');
  size_t begin = 0;
  while (begin <= normalised.size()) {
    size_t end = normalised.find('/', begin);
    if (end == std::string::npos) end = normalised.size();
    // Empty components are dropped, so "a//b/" gives a and b.
    if (end > begin) parts.push_back(normalised.substr(begin, end - begin));
    begin = end + 1;
  }
  if (parts.empty() || parts.size() > MAX_PATH_COMPONENTS) return std::string();
  std::string direct = dir + name;
  if (FileIsReadable(direct)) return direct;

  // One choice per component and never a second try: a directory full of
  // case twins (or links back to itself) cannot make the walk branch.
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  for (size_t k = 0; k < parts.size(); k++) {
    const std::string& part = parts[k];
    bool last = k + 1 == parts.size();
    std::string next = path + "/" + part;
    // Inner components must be directories and the last a readable file. With Maps/q.map on disk,
    // "maps/Q.map" fails at maps and takes Maps, then fails at Q.map and takes q.map.
    if (part != "." && part != ".." && !(last ? FileIsReadable(next) : IsDirectory(next))) {
      std::string variant = FirstCaseVariant(path, part);
      if (variant.empty()) return std::string();
      next = path + "/" + variant;
    }
    path = std::move(next);
  }
  // A variant was picked by name alone, so it may still be a directory or unreadable.
  return FileIsReadable(path) ? path : std::string();
}

void MountDirectory(const std::string& path) {
  // Further directories are ignored without a message once the limit is reached.
  if (vfs.mountedDirs.size() >= MAX_MOUNTED_DIRS) return;
  std::string dir = path;
  std::replace(dir.begin(), dir.end(), '\\', '/');
  if (dir.empty() || dir.back() != '/') dir += '/';
  if (dir.size() > MAX_MOUNTED_DIR_LENGTH)
    Error("MountDirectory: \"%s\" is longer than %zu characters", path.c_str(), MAX_MOUNTED_DIR_LENGTH);
  Print("Initializing VFS: \"%s\"... ", path.c_str());
  // Recorded before the listing is opened, so a directory that cannot be listed still counts as
  // mounted.
  vfs.mountedDirs.push_back(dir);

  DIR* listing = opendir(dir.c_str());
  if (!listing) {
    Print("FAILED!!\n*********** WARNING ***********\nInvalid base path: \"%s\" not found\n", path.c_str());
    return;
  }
  std::vector<std::string> names;
  while (dirent* item = readdir(listing)) {
    const char* dot = std::strrchr(item->d_name, '.');
    // The extension is compared with its case, so "a.BND" is not mounted.
    if (dot && !std::strcmp(dot, ".bnd")) names.push_back(item->d_name);
  }
  closedir(listing);
  // Listings come in no fixed order; sorting makes the entry order, and so
  // every index lookup, the same on every machine.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) MountArchive(dir + name);
  Print("OK!\n");
}

// A directory adds at most one match, however many case variants it holds, while each archive
// entry of that name adds one. LoadGameFile numbers the matches the same way, from 0 to this count
// less one.
int CountGameFiles(const std::string& name) {
  int count = 0;
  for (const std::string& dir : vfs.mountedDirs)
    if (!ResolveInDirectory(dir, name).empty()) count++;
  if (const std::vector<int>* entries = FindEntryList(name)) count += static_cast<int>(entries->size());
  return count;
}

int64_t LoadGameFile(const std::string& name, char** buffer, int index) {
  *buffer = nullptr;
  // Index -1 bypasses the mounted places and takes the name as a path on disk.
  if (index == -1) return TryLoadWholeFile(name, buffer);
  if (index < 0) return -1;
  int match = 0;
  for (const std::string& dir : vfs.mountedDirs) {
    std::string path = ResolveInDirectory(dir, name);
    if (path.empty()) continue;
    if (match == index) return TryLoadWholeFile(path, buffer);
    match++;
  }
  const std::vector<int>* entries = FindEntryList(name);
  // The loop returns as soon as match equals index, so match cannot exceed index here and k is not
  // negative. With 2 directory matches, index 3 gives k = 1, the second archive entry.
  size_t k = static_cast<size_t>(index - match);
  if (!entries || k >= entries->size()) return -1;
  return LoadArchiveEntry((*entries)[k], buffer);
}

int64_t LoadArchiveEntry(int entryIndex, char** buffer) {
  *buffer = nullptr;
  if (entryIndex < 0 || static_cast<size_t>(entryIndex) >= vfs.archiveEntries.size()) return -1;
  const ArchiveEntry& entry = vfs.archiveEntries[static_cast<size_t>(entryIndex)];
  const Archive& archive = vfs.archives[static_cast<size_t>(entry.archive)];
  const EntryPosition& p = entry.position;

  // The stored offset does not count bytes in front of the archive, so the prefix is added.
  int64_t localPos = archive.prefix + static_cast<int64_t>(p.localOffset);
  uint8_t header[LOCAL_HEADER_SIZE];
  if (localPos + LOCAL_HEADER_SIZE > archive.fileSize || !ReadAt(archive.file, localPos, header, sizeof(header))) {
    WarnEntry(entry, "Bad local header");
    return -1;
  }
  uint16_t flags = Read16(header + 6);
  uint16_t method = Read16(header + 8);
  bool sizesHere = !(flags & FLAG_DATA_DESCRIPTOR);
  // The local header has to agree with the central record. CRC and sizes are compared only when
  // the header holds them; later steps use the central record's values either way.
  if (Read32(header) != LOCAL_HEADER_SIGNATURE || method != p.method ||
      (method != METHOD_STORED && method != METHOD_DEFLATED) ||
      (sizesHere && (Read32(header + 14) != p.crc || Read32(header + 18) != p.compressedSize ||
                     Read32(header + 22) != p.uncompressedSize)) ||
      Read16(header + 26) != p.nameLength) {
    WarnEntry(entry, "Bad local header");
    return -1;
  }
  // The extra field's length comes from the local header, as it may differ from the central one. A
  // header at 100 with a name of 10 and an extra field of 20 puts the data at 160.
  int64_t dataPos = localPos + LOCAL_HEADER_SIZE + Read16(header + 26) + Read16(header + 28);
  // Compares with the bytes left in the file rather than adding the size to the position.
  if (dataPos > archive.fileSize || static_cast<uint64_t>(archive.fileSize - dataPos) < p.compressedSize) {
    WarnEntry(entry, "Data past the end of the archive");
    return -1;
  }
  // Refusing absurd ratios keeps a few bytes of input from claiming gigabytes.
  if ((method == METHOD_STORED && p.compressedSize != p.uncompressedSize) ||
      (method == METHOD_DEFLATED && p.uncompressedSize > MAX_DEFLATE_RATIO * p.compressedSize)) {
    WarnEntry(entry, "Sizes out of proportion");
    return -1;
  }
  if (fseeko(archive.file, static_cast<off_t>(dataPos), SEEK_SET) != 0) {
    WarnEntry(entry, "Read failure");
    return -1;
  }
  uint64_t size = p.uncompressedSize;
  // One byte more than the contents, for the closing NUL; an empty entry still gets a buffer.
  char* data = static_cast<char*>(safe_malloc(
      static_cast<size_t>(size) + 1,
      FormatString("contents of %s in archive %s", entry.name.c_str(), archive.path.c_str()).c_str()));
  uint32_t crc = 0;
  if (!ReadEntryData(archive.file, method, p.compressedSize, reinterpret_cast<uint8_t*>(data), size, &crc)) {
    free(data);
    WarnEntry(entry, "Damaged data");
    return -1;
  }
  // Catches data that unpacked to the right length but with the wrong contents.
  if (crc != p.crc) {
    free(data);
    WarnEntry(entry, "CRC mismatch");
    return -1;
  }
  // Lets text be used as a C string; the returned length leaves the NUL out. On success the caller
  // owns the buffer and releases it with free.
  data[size] = 0;
  *buffer = data;
  return static_cast<int64_t>(size);
}

void ResetVfs() {
  // An Archive does not close its file itself, so this must happen before the state is replaced.
  for (Archive& archive : vfs.archives)
    if (archive.file) std::fclose(archive.file);
  vfs = VfsState();
}

int MountedDirCount() { return static_cast<int>(vfs.mountedDirs.size()); }
// The cast turns a negative index into a huge one, so at() throws for it as for one past the end.
// The other accessors taking an index do the same.
const std::string& MountedDir(int index) { return vfs.mountedDirs.at(static_cast<size_t>(index)); }
int ArchiveCount() { return static_cast<int>(vfs.archives.size()); }
const std::string& ArchivePath(int index) { return vfs.archives.at(static_cast<size_t>(index)).path; }
int ArchiveEntryCount() { return static_cast<int>(vfs.archiveEntries.size()); }
const std::string& ArchiveEntryName(int entry) { return vfs.archiveEntries.at(static_cast<size_t>(entry)).name; }
int64_t ArchiveEntrySize(int entry) { return vfs.archiveEntries.at(static_cast<size_t>(entry)).size; }

std::vector<int> FindArchiveEntries(const std::string& name) {
  const std::vector<int>* entries = FindEntryList(name);
  // Returns a copy, which stays usable after further mounts or a reset, though its indices hold
  // only until ResetVfs.
  return entries ? *entries : std::vector<int>();
}

// Walks all entries instead of using the index and gives the same list in the same order as
// FindArchiveEntries.
std::vector<int> ScanArchiveEntries(const std::string& name) {
  std::string wanted = NormaliseGameName(name);
  std::vector<int> found;
  for (size_t i = 0; i < vfs.archiveEntries.size(); i++)
    if (vfs.archiveEntries[i].name == wanted) found.push_back(static_cast<int>(i));
  return found;
}
