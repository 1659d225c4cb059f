// The floors: what the cheapest conceivable engine of each kind costs.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <libdeflate.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/peer_engines.h"
#include "util/posix/unique_fd.h"

namespace quorvi::bench {
namespace {

// --- hashmap -----------------------------------------------------------------

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class HashMapEngine final : public Engine {
 public:
  std::string_view name() const override { return "hashmap"; }
  void open(const std::filesystem::path& /*dir*/, OpenMode /*mode*/) override { map_.clear(); }
  void put(std::string_view key, std::string_view value) override {
    auto it = map_.find(key);
    if (it == map_.end()) {
      map_.emplace(std::string(key), std::string(value));
    } else {
      it->second.assign(value);
    }
  }
  bool get(std::string_view key, std::string& value) override {
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    value.assign(it->second);
    return true;
  }
  void close() override { map_.clear(); }

 private:
  std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> map_;
};

// --- mmap-floor --------------------------------------------------------------

[[noreturn]] void failErrno(const std::string& what, const std::filesystem::path& path) {
  throw std::runtime_error("mmap-floor: " + what + " " + path.string() + ": " + std::strerror(errno));
}

using posix::UniqueFd;

// One file mapped shared and read-write, grown by doubling.
class Mapping {
 public:
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { release(); }

  void open(const std::filesystem::path& path, std::size_t min_size) {
    path_ = path;
    fd_ = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd_.get() < 0) failErrno("open", path);
    const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
    if (end < 0) failErrno("lseek", path);
    size_ = static_cast<std::size_t>(end);
    if (size_ < min_size) {
      if (::ftruncate(fd_.get(), static_cast<off_t>(min_size)) != 0) failErrno("ftruncate", path);
      size_ = min_size;
    }
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
    if (p == MAP_FAILED) failErrno("mmap", path);
    data_ = static_cast<std::uint8_t*>(p);
  }

  void grow(std::size_t at_least) {
    std::size_t size = size_;
    while (size < at_least) size *= 2;
    resize(size);
  }

  // Sets the file's length and remaps it (the address may change).
  void resize(std::size_t size) {
    if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) failErrno("ftruncate", path_);
    void* p = ::mremap(data_, size_, size, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) failErrno("mremap", path_);
    data_ = static_cast<std::uint8_t*>(p);
    size_ = size;
  }

  // Maps the file at its current length when another process lengthened it.
  void follow() {
    const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
    if (end < 0) failErrno("lseek", path_);
    if (static_cast<std::size_t>(end) <= size_) return;
    void* p = ::mremap(data_, size_, static_cast<std::size_t>(end), MREMAP_MAYMOVE);
    if (p == MAP_FAILED) failErrno("mremap", path_);
    data_ = static_cast<std::uint8_t*>(p);
    size_ = static_cast<std::size_t>(end);
  }

  // Writes the whole mapping back and waits for the disk.
  void flush() {
    if (::msync(data_, size_, MS_SYNC) != 0) failErrno("msync", path_);
  }

  void release() {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
    fd_.reset();
  }

  [[nodiscard]] std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] int descriptor() const { return fd_.get(); }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

inline void storeU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline std::uint32_t loadU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::size_t putVarint(std::uint8_t* p, std::uint32_t v) {
  std::size_t n = 0;
  while (v >= 0x80) {
    p[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  p[n++] = static_cast<std::uint8_t>(v);
  return n;
}
inline std::size_t varintSize(std::uint32_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
// Reads a varint at `pos` below `end`; returns false when it runs past the end.
inline bool getVarint(const std::uint8_t* data, std::size_t end, std::size_t& pos, std::uint32_t& v) {
  v = 0;
  for (int shift = 0; shift <= 28 && pos < end; shift += 7) {
    const std::uint8_t b = data[pos++];
    v |= static_cast<std::uint32_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Walks the records (varint key length, key, varint value length, value) of
// content[pos, end), handing each to `take(key, start, valueLength, headerLength)`;
// returns where the walk stopped (`end` when every record was whole).
template <class Take>
std::size_t walkRecords(const std::uint8_t* content, std::size_t pos, std::size_t end, Take&& take) {
  while (pos < end) {
    const std::size_t start = pos;
    std::uint32_t klen = 0;
    std::uint32_t vlen = 0;
    if (!getVarint(content, end, pos, klen) || klen > end - pos) break;
    const std::string_view key(reinterpret_cast<const char*>(content + pos), klen);
    pos += klen;
    if (!getVarint(content, end, pos, vlen) || vlen > end - pos) break;
    take(key, static_cast<std::uint32_t>(start), vlen, static_cast<std::uint32_t>(pos - start));
    pos += vlen;
  }
  return pos;
}

constexpr std::size_t kPage = 4096;
constexpr std::size_t kDataHeader = 4;

// Takes or gives back a whole-file flock, as the store's process lock does.
void flockOrThrow(const Mapping& file, int operation) {
  while (::flock(file.descriptor(), operation) != 0) {
    if (errno != EINTR) failErrno("flock", file.path());
  }
}

// In multi-process mode (W6) several processes share the log: each put takes
// an exclusive flock on the meta file and each get a shared one, as the store's
// process lock does, and each first takes in the records other processes
// appended since (the meta size moved): it maps the longer file when they
// reach past its mapping, continues the digest over them, checks it against
// the meta digest and indexes them. Nothing else: no sequence, no rewrite.
class MmapFloorEngine final : public Engine {
 public:
  std::string_view name() const override { return "mmap-floor"; }

  void open(const std::filesystem::path& dir, OpenMode mode) override {
    shared_ = mode == OpenMode::kMultiProcess;
    dir_ = dir;
    std::filesystem::create_directories(dir);
    data_.open(dir / "data", kPage);
    meta_.open(dir / "meta", kPage);
    index_.clear();
    if (shared_) flockOrThrow(meta_, LOCK_SH);
    size_ = 0;
    crc_ = 0;
    const std::uint32_t size = loadU32(data_.data());
    if (size != 0 && loadU32(meta_.data() + 4) != size) {
      throw std::runtime_error("mmap-floor: " + dir.string() + ": size does not fit the file");
    }
    takeIn(size);
    if (shared_) flockOrThrow(meta_, LOCK_UN);
  }

  void put(std::string_view key, std::string_view value) override {
    if (shared_) {
      flockOrThrow(meta_, LOCK_EX);
      takeIn(loadU32(meta_.data() + 4));
    }
    const auto klen = static_cast<std::uint32_t>(key.size());
    const auto vlen = static_cast<std::uint32_t>(value.size());
    const std::size_t header = varintSize(klen) + klen + varintSize(vlen);
    const std::size_t length = header + vlen;
    if (kDataHeader + size_ + length > data_.size()) data_.grow(kDataHeader + size_ + length);
    std::uint8_t* record = data_.data() + kDataHeader + size_;
    std::uint8_t* p = record;
    p += putVarint(p, klen);
    std::memcpy(p, key.data(), klen);
    p += klen;
    p += putVarint(p, vlen);
    std::memcpy(p, value.data(), vlen);
    crc_ = libdeflate_crc32(crc_, record, length);
    const auto start = static_cast<std::uint32_t>(size_);
    size_ += static_cast<std::uint32_t>(length);
    storeU32(data_.data(), size_);       // 4 bytes: size in the data file
    storeU32(meta_.data(), crc_);        // 4 bytes: digest in the meta file
    storeU32(meta_.data() + 4, size_);   // 4 bytes: size in the meta file
    setIndex(key, Entry{start, vlen, static_cast<std::uint32_t>(header)});
    if (shared_) flockOrThrow(meta_, LOCK_UN);
  }

  bool get(std::string_view key, std::string& value) override {
    if (shared_) {
      flockOrThrow(meta_, LOCK_SH);
      takeIn(loadU32(meta_.data() + 4));
    }
    auto it = index_.find(absl::string_view(key.data(), key.size()));
    const bool found = it != index_.end();
    if (found) {
      const Entry& e = it->second;
      value.assign(reinterpret_cast<const char*>(data_.data() + kDataHeader + e.position + e.header),
                   e.value_length);
    }
    if (shared_) flockOrThrow(meta_, LOCK_UN);
    return found;
  }

  void close() override {
    index_.clear();
    data_.release();
    meta_.release();
  }

 private:
  struct Entry {
    std::uint32_t position;
    std::uint32_t value_length;
    std::uint32_t header;
  };
  void setIndex(std::string_view key, const Entry& entry) {
    auto it = index_.find(absl::string_view(key.data(), key.size()));
    if (it == index_.end()) {
      index_.emplace(std::string(key), entry);
    } else {
      it->second = entry;
    }
  }

  // Indexes the records from the content end known so far to `end`, after the
  // digest continued over them matched the meta digest.
  void takeIn(std::uint32_t end) {
    if (end <= size_) return;
    if (kDataHeader + end > data_.size()) data_.follow();
    if (kDataHeader + end > data_.size()) {
      throw std::runtime_error("mmap-floor: " + dir_.string() + ": size does not fit the file");
    }
    const std::uint8_t* content = data_.data() + kDataHeader;
    const std::uint32_t crc = libdeflate_crc32(crc_, content + size_, end - size_);
    if (crc != loadU32(meta_.data())) throw std::runtime_error("mmap-floor: " + dir_.string() + ": digest mismatch");
    const std::size_t pos = walkRecords(content, size_, end, [this](std::string_view key, std::uint32_t start,
                                                                    std::uint32_t vlen, std::uint32_t header) {
      setIndex(key, Entry{start, vlen, header});
    });
    if (pos != end) throw std::runtime_error("mmap-floor: " + dir_.string() + ": record runs past the content");
    size_ = end;
    crc_ = crc;
  }

  bool shared_ = false;
  std::filesystem::path dir_;
  Mapping data_;
  Mapping meta_;
  std::uint32_t size_ = 0;
  std::uint32_t crc_ = 0;
  absl::flat_hash_map<std::string, Entry> index_;
};

// --- mmap-floor-flushed ------------------------------------------------------

// mmap-floor in the store's file layout, with the flushes the store's format
// prescribes at the points where it prescribes them. The data file holds the
// content size (u32) and then the content: a 4-byte size holder and records
// laid out as the store lays out a set of bytes (varint K, key, varint V, and a
// value of V bytes that is the varint length of the bytes followed by the
// bytes), so that every record has the store's length and the growth rule
// below meets the same points. The meta file holds the digest and the size.
//
// Before a record that does not fit the space left, or the first record of an
// empty store, comes the store's growth rule: with `prepared` the size holder
// plus the live records and `later` the live count plus one, the file doubles
// while prepared + 4 + length + future is at least its size, where future is
// max(8, later / 2) records of the average size (needed / later), and it grows
// at least once if the record does not fit at all. Either way the live records
// are then moved to the content start, whole runs at a time, the digest is
// taken over the new content, and, unless the store was empty, both mappings
// are flushed and waited for. That is all the format asks: no copy of the
// content elsewhere, no sync of the folder, no zero-filling.
class FlushedMmapFloorEngine final : public Engine {
 public:
  std::string_view name() const override { return "mmap-floor-flushed"; }

  void open(const std::filesystem::path& dir, OpenMode /*mode*/) override {
    std::filesystem::create_directories(dir);
    data_.open(dir / "data", kPage);
    meta_.open(dir / "meta", kPage);
    index_.clear();
    size_ = loadU32(data_.data());
    crc_ = 0;
    live_ = 0;
    if (size_ == 0) return;
    if (size_ < kHolder || kDataHeader + size_ > data_.size() || loadU32(meta_.data() + 4) != size_) {
      throw std::runtime_error("mmap-floor-flushed: " + dir.string() + ": size does not fit the file");
    }
    const std::uint8_t* content = content_area();
    crc_ = libdeflate_crc32(0, content, size_);
    if (crc_ != loadU32(meta_.data())) {
      throw std::runtime_error("mmap-floor-flushed: " + dir.string() + ": digest mismatch");
    }
    const std::size_t pos = walkRecords(content, kHolder, size_, [this](std::string_view key, std::uint32_t start,
                                                                        std::uint32_t vlen, std::uint32_t header) {
      setIndex(key, Entry{start, vlen, header});
    });
    if (pos != size_) throw std::runtime_error("mmap-floor-flushed: " + dir.string() + ": record runs past the content");
  }

  void put(std::string_view key, std::string_view value) override {
    const auto klen = static_cast<std::uint32_t>(key.size());
    const auto blen = static_cast<std::uint32_t>(value.size());
    const auto vlen = static_cast<std::uint32_t>(varintSize(blen) + blen);
    const std::size_t header = varintSize(klen) + klen + varintSize(vlen);
    const std::size_t length = header + vlen;
    ensureSpace(length);
    std::uint8_t* record = content_area() + size_;
    std::uint8_t* p = record;
    p += putVarint(p, klen);
    std::memcpy(p, key.data(), klen);
    p += klen;
    p += putVarint(p, vlen);
    p += putVarint(p, blen);
    std::memcpy(p, value.data(), blen);
    crc_ = libdeflate_crc32(crc_, record, length);
    const auto start = static_cast<std::uint32_t>(size_);
    size_ += static_cast<std::uint32_t>(length);
    commit();
    setIndex(key, Entry{start, vlen, static_cast<std::uint32_t>(header)});
  }

  bool get(std::string_view key, std::string& value) override {
    auto it = index_.find(absl::string_view(key.data(), key.size()));
    if (it == index_.end()) return false;
    const Entry& e = it->second;
    const std::uint8_t* v = content_area() + e.position + e.header;
    std::size_t pos = 0;
    std::uint32_t blen = 0;
    if (!getVarint(v, e.value_length, pos, blen) || blen > e.value_length - pos) {
      throw std::runtime_error("mmap-floor-flushed: value of " + std::string(key) + " is damaged");
    }
    value.assign(reinterpret_cast<const char*>(v + pos), blen);
    return true;
  }

  void close() override {
    index_.clear();
    data_.release();
    meta_.release();
  }

 private:
  struct Entry {
    std::uint32_t position;
    std::uint32_t value_length;
    std::uint32_t header;
    [[nodiscard]] std::size_t length() const { return std::size_t{header} + value_length; }
  };
  static constexpr std::size_t kHolder = 4;
  // Any value whose varint takes exactly 4 bytes.
  static constexpr std::uint32_t kHolderValue = 2'097'152;

  std::uint8_t* content_area() const { return data_.data() + kDataHeader; }

  void commit() {
    storeU32(data_.data(), size_);       // 4 bytes: size in the data file
    storeU32(meta_.data(), crc_);        // 4 bytes: digest in the meta file
    storeU32(meta_.data() + 4, size_);   // 4 bytes: size in the meta file
  }

  void ensureSpace(std::size_t length) {
    const std::size_t area = data_.size() - kDataHeader;
    const std::size_t left = area > size_ ? area - size_ : 0;
    if (length < left && !index_.empty()) return;
    const std::size_t prepared = kHolder + live_;
    const bool sync = !index_.empty();
    const std::size_t needed = prepared + kDataHeader + length;
    const std::size_t later = index_.size() + 1;
    const std::size_t average = (needed + later - 1) / later;
    const std::size_t future = average * std::max<std::size_t>(8, later / 2);
    const std::size_t file = data_.size();
    if (needed >= file || (sync && needed + future >= file)) {
      std::size_t grown = file;
      do {
        grown *= 2;
      } while (needed + future >= grown);
      data_.resize(grown);
    }
    rewrite(prepared, sync);
  }

  // Moves the live records to the content start in runs, as they lie.
  void rewrite(std::size_t prepared, bool sync) {
    std::uint8_t* content = content_area();
    sorted_.clear();
    for (auto& [key, entry] : index_) sorted_.push_back(&entry);
    std::sort(sorted_.begin(), sorted_.end(), [](const Entry* a, const Entry* b) { return a->position < b->position; });
    std::size_t target = kHolder;
    for (std::size_t i = 0; i < sorted_.size();) {
      const std::size_t source = sorted_[i]->position;
      std::size_t run = 0;
      std::size_t j = i;
      while (j < sorted_.size() && sorted_[j]->position == source + run) {
        sorted_[j]->position = static_cast<std::uint32_t>(target + run);
        run += sorted_[j++]->length();
      }
      if (source != target) std::memmove(content + target, content + source, run);
      target += run;
      i = j;
    }
    putVarint(content, kHolderValue);
    size_ = static_cast<std::uint32_t>(prepared);
    crc_ = libdeflate_crc32(0, content, size_);
    commit();
    if (sync) {
      data_.flush();
      meta_.flush();
    }
  }

  void setIndex(std::string_view key, const Entry& entry) {
    auto it = index_.find(absl::string_view(key.data(), key.size()));
    if (it == index_.end()) {
      index_.emplace(std::string(key), entry);
    } else {
      live_ -= it->second.length();
      it->second = entry;
    }
    live_ += entry.length();
  }

  Mapping data_;
  Mapping meta_;
  std::uint32_t size_ = 0;
  std::uint32_t crc_ = 0;
  std::size_t live_ = 0;  // the record lengths of the live keys
  absl::flat_hash_map<std::string, Entry> index_;
  std::vector<Entry*> sorted_;
};

}  // namespace

std::unique_ptr<Engine> makeHashMapEngine() { return std::make_unique<HashMapEngine>(); }
std::unique_ptr<Engine> makeMmapFloorEngine() { return std::make_unique<MmapFloorEngine>(); }
std::unique_ptr<Engine> makeFlushedMmapFloorEngine() { return std::make_unique<FlushedMmapFloorEngine>(); }

}  // namespace quorvi::bench
