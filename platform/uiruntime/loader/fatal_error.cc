/*
 * Builds the fatal start-up exception's name and reason, cutting the description by code points
 * via sequenceLength so no UTF-8 sequence is split.
 */
#include "platform/uiruntime/loader/fatal_error.h"

namespace quorvi::uiruntime {
namespace {

// The length in bytes of the UTF-8 sequence starting at `text[i]`; 1 for a byte
// that does not start a well-formed sequence.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 1;
  // Leads 0xF0–0xF4 start four bytes, 0xE0–0xEF three, 0xC2–0xDF two; 0x80–0xC1 and 0xF5 upward
  // count as one.
  if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else if (lead >= 0xE0) {
    length = lead <= 0xEF ? 3 : 1;
  } else if (lead >= 0xC2) {
    length = 2;
  }
  // A sequence cut short by the text's end or lacking a 10xxxxxx continuation counts one byte,
  // e.g. C3 41 gives 1.
  if (i + length > text.size()) return 1;
  for (std::size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

}  // namespace

std::string fatalExceptionName(std::string_view description) {
  std::string name(kFatalExceptionPrefix);
  name += ": ";
  name += description;
  return name;
}

std::string fatalExceptionReason(std::string_view description,
                                 const std::optional<std::string>& stack) {
  std::size_t end = 0;
  std::size_t characters = 0;
  // Example: 200 ASCII bytes stop at 175 and get "..."; exactly 175 keep all and get none.
  while (end < description.size() && characters < kFatalReasonMaxCharacters) {
    end += sequenceLength(description, end);
    ++characters;
  }
  std::string reason(description.substr(0, end));
  if (end < description.size()) reason += "...";
  if (stack) {
    reason += ", stack:\n";
    reason += *stack;
  }
  return reason;
}

}  // namespace quorvi::uiruntime
