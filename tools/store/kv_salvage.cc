#include "tools/store/kv_salvage.h"

#include <algorithm>
#include <string_view>

#include "kvstore/cipher/content_cipher.h"
#include "kvstore/index_entry.h"
#include "kvstore/kvstore_format.h"
#include "kvstore/record_decoder.h"

namespace quorvi::tools {
namespace {

namespace kv = quorvi::kvstore;

// A varint32 as the record reader reads it: up to 5 significant bytes, then up
// to 5 more dropped; `size` is set to the bytes taken. False when it runs past
// `end` or has a tenth byte with the high bit set.
bool readVarint(const std::uint8_t* data, std::size_t position, std::size_t end, std::int32_t& value,
                std::size_t& size) {
  std::uint32_t result = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (position + i >= end) return false;
    const std::uint8_t byte = data[position + i];
    if (i < 5) result |= static_cast<std::uint32_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      value = static_cast<std::int32_t>(result);
      size = i + 1;
      return true;
    }
  }
  return false;
}

// One record (or padding) at `position` of `content[0, end)`.
struct Step {
  std::size_t length = 0;  // 0: nothing decodes here
  std::size_t header = 0;    // bytes before the value
  std::size_t keyStart = 0;  // bytes before the key (its length varint)
  std::size_t keyLength = 0;
  std::size_t valueLength = 0;
  bool record = false;  // false: an empty key, which the load steps over
};

Step stepAt(const std::uint8_t* content, std::size_t position, std::size_t end) {
  Step step;
  std::int32_t key = 0, value = 0;
  std::size_t keySize = 0, valueSize = 0;
  if (!readVarint(content, position, end, key, keySize) || key < 0) return step;
  if (key == 0) {
    step.length = keySize;
    return step;
  }
  const std::size_t afterKey = position + keySize + static_cast<std::size_t>(key);
  if (afterKey > end || !readVarint(content, afterKey, end, value, valueSize) || value < 0) return step;
  const std::size_t header = keySize + static_cast<std::size_t>(key) + valueSize;
  if (header > kv::kMaxHeaderLength) return step;
  if (position + header + static_cast<std::size_t>(value) > end) return step;
  step.length = header + static_cast<std::size_t>(value);
  step.header = header;
  step.keyStart = keySize;
  step.keyLength = static_cast<std::size_t>(key);
  step.valueLength = static_cast<std::size_t>(value);
  step.record = true;
  return step;
}

}  // namespace

Salvage salvageRecords(std::span<const std::uint8_t> dataFile, const SalvageOptions& options) {
  Salvage result;
  if (dataFile.size() <= kv::format::kHeaderSize) {
    result.lengthSource = "the data file holds no content";
    return result;
  }
  const std::size_t room = dataFile.size() - kv::format::kHeaderSize;
  const std::uint32_t header = kv::loadU32(dataFile.data());
  std::size_t length = 0;
  if (header > 0 && header <= room) {
    length = header;
    result.lengthSource = "the data file header";
  }
  if (options.meta && options.meta->version >= kv::format::kMetaVersionActualSize && options.meta->actualSize > length &&
      options.meta->actualSize <= room) {
    length = options.meta->actualSize;
    result.lengthSource = "the meta file";
  }
  if (length == 0) {
    length = room;
    result.lengthSource = "the whole file (no recorded length fits it)";
  }
  result.contentLength = length;

  std::vector<std::uint8_t> content(dataFile.begin() + kv::format::kHeaderSize,
                                    dataFile.begin() + static_cast<std::ptrdiff_t>(kv::format::kHeaderSize + length));
  if (options.key && !options.key->empty()) {
    const auto* keyBytes = reinterpret_cast<const std::uint8_t*>(options.key->data());
    kv::ContentCipher cipher(std::span<const std::uint8_t>(keyBytes, options.key->size()));
    kv::CipherBlock vector{};
    if (options.meta && options.meta->version >= kv::format::kMetaVersionIv) {
      vector = options.meta->iv;
    } else {
      std::copy_n(keyBytes, std::min(options.key->size(), vector.size()), vector.begin());
    }
    std::vector<std::uint8_t> plain(content.size());
    cipher.decipherRange(content, vector, 0, plain);
    content.swap(plain);
  }

  const std::uint8_t* bytes = content.data();
  // The size holder starts the content.
  std::size_t first = 0;
  {
    std::int32_t holder = 0;
    std::size_t size = 0;
    if (readVarint(bytes, 0, std::min<std::size_t>(length, 5), holder, size)) first = size;
  }
  // A record whose key holds a control character or is not UTF-8 is what bytes
  // inside a value or around damage decode as far more often than what an app
  // writes: off an anchored chain such a record is taken as damage.
  auto plainKey = [&](std::size_t p, const Step& step) {
    if (!step.record) return true;
    const std::string_view key(reinterpret_cast<const char*>(bytes + p + step.keyStart), step.keyLength);
    for (const char ch : key) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == 0x7f) return false;
    }
    return kv::isValidUtf8(key);
  };
  // Content that walks cleanly from its start to L, every key text, needs no
  // search. Bytes around damage can decode as records that still end at L,
  // but their keys are rarely text; a store whose keys are not text is
  // searched, and keeps them on its anchored chain.
  std::size_t clean = first;
  while (clean < length) {
    const Step step = stepAt(bytes, clean, length);
    if (step.length == 0 || !plainKey(clean, step)) break;
    clean += step.length;
  }
  // recordsToEnd[p]: for a position whose chain of records ends exactly at L
  // (an anchored one), the records with a key of text on that chain plus one;
  // 0 otherwise.
  std::vector<std::uint32_t> recordsToEnd;
  if (clean != length) {
    recordsToEnd.assign(length + 1, 0);
    recordsToEnd[length] = 1;
    for (std::size_t p = length; p-- > 0;) {
      const Step step = stepAt(bytes, p, length);
      if (step.length > 0 && recordsToEnd[p + step.length] > 0) {
        recordsToEnd[p] = recordsToEnd[p + step.length] + (step.record && plainKey(p, step) ? 1 : 0);
      }
    }
  }
  // The anchored position at or after `p` with the longest chain (the latest of
  // equals): where the records after the last damaged spot start. A position
  // inside a value or inside the damage rarely anchors, and when it does its
  // first record has a key that is not text or swallows real records, so its
  // chain is no longer.
  auto longestAnchorAfter = [&](std::size_t p) {
    std::size_t best = length;
    for (std::size_t q = length; q-- > p;) {
      if (recordsToEnd[q] > recordsToEnd[best]) best = q;
    }
    return best;
  };

  const bool expiry = options.meta && (options.meta->flags & kv::format::kFlagExpiryEnabled) != 0;
  auto take = [&](std::size_t p, const Step& step) {
    ++result.records;
    std::string key(reinterpret_cast<const char*>(bytes + p + step.keyStart), step.keyLength);
    const std::uint8_t* value = bytes + p + step.header;
    if (step.valueLength == 0) {
      ++result.deletions;
      result.keys.erase(key);
      return;
    }
    SalvagedValue salvaged;
    salvaged.offset = p + kv::format::kHeaderSize;
    std::size_t payload = step.valueLength;
    if (expiry) {
      if (payload < kv::format::kExpireStampSize) {
        ++result.stampless;
        result.keys.erase(key);
        return;
      }
      payload -= kv::format::kExpireStampSize;
      salvaged.expiresAt = kv::loadU32(value + payload);
    }
    salvaged.value.assign(value, value + payload);
    result.keys[key] = std::move(salvaged);
  };
  auto skip = [&](std::size_t from, std::size_t to) {
    if (to <= from) return;
    const std::size_t offset = from + kv::format::kHeaderSize;
    if (!result.skipped.empty() && result.skipped.back().offset + result.skipped.back().length == offset) {
      result.skipped.back().length += to - from;
    } else {
      result.skipped.push_back({offset, to - from});
    }
  };

  std::size_t p = first;
  std::size_t anchor = 0;  // longestAnchorAfter(p + 1), while p is before it
  if (clean != length) {
    // A damaged size holder: the records may start before where it seems to end.
    if (const std::size_t start = longestAnchorAfter(0); start < first) {
      skip(0, start);
      p = start;
    }
  }
  while (p < length) {
    const Step step = stepAt(bytes, p, length);
    if (clean == length || recordsToEnd[p] > 0) {
      // On the clean or an anchored chain. Bytes around damage can decode as a
      // record whose key or value runs over real records and still anchor; a
      // record inside which a longer chain starts is such a one, and the walk
      // goes on from that chain instead.
      if (clean != length) {
        std::size_t inside = p;
        for (std::size_t q = p + 1; q < p + step.length; ++q) {
          if (recordsToEnd[q] > recordsToEnd[p] && (inside == p || recordsToEnd[q] >= recordsToEnd[inside])) inside = q;
        }
        if (inside != p) {
          skip(p, inside);
          p = inside;
          continue;
        }
      }
      if (step.record) take(p, step);
      p += step.length;
      continue;
    }
    if (anchor <= p) anchor = longestAnchorAfter(p + 1);
    // Before the damage the records decode one after the other and end at or
    // before the anchor; the first that does not is where the damage lies.
    if (step.length > 0 && p + step.length <= anchor && plainKey(p, step)) {
      if (step.record) take(p, step);
      p += step.length;
    } else {
      skip(p, anchor);
      p = anchor;
    }
  }

  for (auto it = result.keys.begin(); it != result.keys.end();) {
    if (it->second.expiresAt != 0 && options.now >= it->second.expiresAt) {
      ++result.expired;
      it = result.keys.erase(it);
    } else {
      ++it;
    }
  }
  return result;
}

}  // namespace quorvi::tools
