#pragma once
// The page of the web view (HTML, CSS, JavaScript), compiled into the binary so
// that the view needs no files beside it and loads nothing from the network.
// embed_assets.cmake generates the definitions from the files in assets/.
//
// Thread-safety: immutable data.

#include <span>
#include <string_view>

namespace quorvi::tools::serve {

struct EmbeddedAsset {
  std::string_view path;         // as requested: "/index.html", "/app.js", ...
  std::string_view contentType;  // "text/html; charset=utf-8", ...
  std::string_view body;
};

// Every embedded file.
[[nodiscard]] std::span<const EmbeddedAsset> embeddedAssets();

// The file served at `path`, or nullptr.
[[nodiscard]] const EmbeddedAsset* findAsset(std::string_view path);

}  // namespace quorvi::tools::serve
