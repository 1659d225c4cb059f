/*
 * Builds an indexed bundle in memory: a three-word header, then one offset/length word pair per id
 * from 0 to the highest id, then the start-up code and each module text, each followed by a zero
 * byte. Every size goes through checkedWord, so a value above 32 bits throws std::length_error and
 * no bundle is returned.
 */
#include "tools/bundle_packer/indexed_bundle_writer.h"

#include <limits>
#include <stdexcept>

#include "platform/uiruntime/loader/bundle_format.h"

namespace quorvi::tools {
namespace {

std::uint32_t checkedWord(std::uint64_t value, const char* what) {
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error(std::string("indexed bundle: ") + what + " does not fit 32 bits");
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::vector<std::uint8_t> packIndexedBundle(std::string_view startup,
                                            const std::map<std::uint32_t, std::string>& modules) {
  // Example: ids {0, 2} give count 3, and id 1 gets a zero entry. Widening first keeps the highest
  // id 4294967295 from wrapping to 0; the result is instead rejected by checkedWord.
  const std::uint64_t count = modules.empty() ? 0 : std::uint64_t{modules.rbegin()->first} + 1;
  const std::uint32_t startupSize = checkedWord(startup.size() + 1, "start-up code size");

  std::vector<std::uint8_t> out;
  uiruntime::appendWord(out, uiruntime::kIndexedBundleMagic);
  uiruntime::appendWord(out, checkedWord(count, "module count"));
  uiruntime::appendWord(out, startupSize);

  // Offsets count from the first byte of the start-up code. With start-up "ab" (size 3) and
  // modules {0:"x", 2:"yz"}, the entries are (3,2), (0,0), (5,3).
  std::uint64_t offset = startupSize;  // modules follow the start-up code
  auto next = modules.begin();
  for (std::uint64_t id = 0; id < count; ++id) {
    if (next != modules.end() && next->first == id) {
      const std::uint64_t length = next->second.size() + 1;
      uiruntime::appendWord(out, checkedWord(offset, "module offset"));
      uiruntime::appendWord(out, checkedWord(length, "module length"));
      offset += length;
      ++next;
    } else {
      uiruntime::appendWord(out, 0);
      uiruntime::appendWord(out, 0);
    }
  }
  out.insert(out.end(), startup.begin(), startup.end());
  out.push_back(0);
  // The map runs in ascending id order, the same order the table loop gave out offsets, so each
  // text lands where its entry points.
  for (const auto& [id, text] : modules) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
  }
  return out;
}

}  // namespace quorvi::tools
