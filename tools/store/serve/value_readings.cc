/*
 * Decodes one stored value with every typed getter, keeping only the readings that succeed, and
 * shortens the text and hex previews to a byte limit.
 */
#include "tools/store/serve/value_readings.h"

#include "kvstore/record_decoder.h"
#include "kvstore/record_error.h"
#include "tools/store/kv_values.h"

namespace quorvi::tools::serve {
namespace kv = quorvi::kvstore;

ValueReadings readAsGetters(std::span<const std::uint8_t> value, std::size_t previewBytes) {
  ValueReadings readings;
  readings.storedSize = value.size();
  try {
    // Each getter is tried on its own. A RecordError just leaves that reading empty.
    readings.boolean = kv::decodeBoolean(value);
  } catch (const kv::RecordError&) {
  }
  try {
    readings.number = formatJsNumber(kv::decodeNumber(value));
  } catch (const kv::RecordError&) {
  }
  std::span<const std::uint8_t> wrapped;
  bool hasWrapped = false;
  try {
    wrapped = kv::decodeWrapped(value);
    hasWrapped = true;
  } catch (const kv::RecordError&) {
  }
  // Text, bytes and their lengths all come from the wrapped form, so a value that does not unwrap
  // has only the Boolean and number readings.
  if (!hasWrapped) return readings;

  readings.bytesLength = wrapped.size();
  const bool cutBytes = previewBytes != 0 && wrapped.size() > previewBytes;
  readings.bytesHex = toHex(cutBytes ? wrapped.first(previewBytes) : wrapped);
  readings.truncated = cutBytes;

  std::string text(reinterpret_cast<const char*>(wrapped.data()), wrapped.size());
  if (kv::isValidUtf8(text)) {
    readings.textLength = text.size();
    if (previewBytes != 0 && text.size() > previewBytes) {
      std::size_t cut = previewBytes;
      // Step back over continuation bytes so that a character is never split.
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      // Example: with a limit of 4, "abc€" (61 62 63 E2 82 AC) has a continuation byte at offset
      // 4, so it is cut to "abc".
      text.resize(cut);
      readings.truncated = true;
    }
    readings.text = std::move(text);
  }
  return readings;
}

}  // namespace quorvi::tools::serve
