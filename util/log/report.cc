/*
 * Formats leveled report lines and holds the process-wide ceiling that Threshold::get() clamps
 * every subsystem threshold to. writeReport builds the line with formatReport and passes it to
 * writeLine, so the line threshold filters it again by its letter. The SourceLocation overload
 * first trims the function signature with shortFunctionName. writeText skips formatting and goes
 * straight to writeLineAt.
 */
#include "util/log/report.h"

#include "util/log/log_sink.h"

namespace quorvi::log {
namespace {

std::atomic<int> gCeiling{kSilent};

}  // namespace

char levelLetter(int level) {
  switch (level) {
    case 0: return 'D';
    case 1: return 'I';
    case 2: return 'W';
    case 3: return 'E';
    // An 'N' line gets -1 from taggedLevel, so the line threshold never drops it.
    default: return 'N';
  }
}

std::string_view shortFunctionName(std::string_view signature) {
  // Cut the parameter list, then everything up to the last qualifier or the
  // return type. Template arguments and lambdas keep what is left readable.
  if (const auto open = signature.find('('); open != std::string_view::npos && open > 0) {
    signature = signature.substr(0, open);
  }
  if (const auto scope = signature.rfind("::"); scope != std::string_view::npos) {
    signature.remove_prefix(scope + 2);
  }
  // After the qualifiers are cut, only an unqualified return type leaves a space: "int f(void)"
  // becomes "int f" and then "f".
  if (const auto space = signature.rfind(' '); space != std::string_view::npos) {
    signature.remove_prefix(space + 1);
  }
  return signature;
}

std::string formatReport(int level, std::string_view file, unsigned line, std::string_view function,
                         std::string_view message) {
  // Only the base name is kept: "src/kv/record_decoder.cc" is written as "record_decoder.cc".
  if (const auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  const std::string number = std::to_string(line);
  std::string out;
  out.reserve(message.size() + file.size() + function.size() + number.size() + 8);
  out.push_back('[');
  out.push_back(levelLetter(level));
  out.append("] <");
  out.append(file);
  out.push_back(':');
  out.append(number);
  out.push_back(' ');
  out.append(function);
  out.append("> ");
  out.append(message);
  return out;
}

void writeReport(int level, std::string_view file, unsigned line, std::string_view function,
                 std::string_view message) {
  writeLine(formatReport(level, file, line, function, message));
}

void writeReport(int level, std::string_view message, const SourceLocation& where) {
  writeReport(level, where.file_name(), where.line(), shortFunctionName(where.function_name()), message);
}

void writeText(Level level, std::string_view text) { writeLineAt(static_cast<int>(level), text); }

void setThresholdCeiling(int ceiling) { gCeiling.store(ceiling, std::memory_order_relaxed); }

int thresholdCeiling() { return gCeiling.load(std::memory_order_relaxed); }

}  // namespace quorvi::log
