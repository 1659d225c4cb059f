#pragma once
// The interface of the W8 engines (string_workload.h lists them).
//
// Failures throw std::runtime_error naming the engine and the cause.
// Thread-safety: none.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvi::bench {

class StringEngine {
 public:
  StringEngine() = default;
  StringEngine(const StringEngine&) = delete;
  StringEngine& operator=(const StringEngine&) = delete;
  virtual ~StringEngine() = default;

  // Opens (creating) the storage in `dir`.
  virtual void open(const std::filesystem::path& dir) = 0;
  // One multi-set operation with these pairs; done when it returns.
  virtual void setMany(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) = 0;
  // One single-key multi-get operation.
  [[nodiscard]] virtual std::optional<std::string> get(std::string_view key) = 0;
};

// The string storage under test.
[[nodiscard]] std::unique_ptr<StringEngine> makeQuorviStringEngine();

}  // namespace quorvi::bench
