/*
 * Converts between libplist node trees and Value trees. parsePropertyList() hands bytes to
 * libplist and converts the root recursively with toValue(). readPropertyList() reads the whole
 * file first and puts its path in front of any error. writePropertyList() converts a Value back
 * with fromValue(), encodes it as XML or binary and writes it with POSIX calls. PlistPtr owns
 * libplist trees and MallocString owns strings the library allocates, so both are freed on every
 * return path.
 */
#include "platform/uikit/property_list.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "util/posix/file_io.h"

namespace quorvi::uikit {
namespace {

struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

struct MallocDeleter {
  void operator()(char* p) const { std::free(p); }
};
using MallocString = std::unique_ptr<char, MallocDeleter>;

Value toValue(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // The 64 stored bits are read as signed, so a value written as -1 comes back from its
      // unsigned form as -1 again.
      return Value(static_cast<std::int64_t>(u));
    }
    case PLIST_UID: {
      uint64_t u = 0;
      plist_get_uid_val(node, &u);
      return Value(static_cast<std::int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_DATE: {
      int32_t sec = 0;
      int32_t usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // Dates become plain seconds and cannot be told apart from reals afterwards; for example,
      // sec 10 and usec 500000 give 10.5.
      return Value(static_cast<double>(sec) + static_cast<double>(usec) / 1e6);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      char* raw = nullptr;
      if (plist_get_node_type(node) == PLIST_STRING) {
        plist_get_string_val(node, &raw);
      } else {
        plist_get_key_val(node, &raw);
      }
      // The getter returns a malloc'd copy. Taking ownership here frees it once the std::string is
      // made, and a null result becomes an empty string.
      MallocString text(raw);
      return Value(std::string(text ? text.get() : ""));
    }
    case PLIST_DATA: {
      char* raw = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &raw, &length);
      MallocString data(raw);
      const auto* begin = reinterpret_cast<const std::uint8_t*>(data.get());
      // The length is used only when a buffer came back, so a null buffer yields empty Bytes.
      return Value(Bytes(begin, begin + (data ? length : 0)));
    }
    case PLIST_ARRAY: {
      Array array;
      const uint32_t size = plist_array_get_size(node);
      array.reserve(size);
      for (uint32_t i = 0; i < size; ++i) array.push_back(toValue(plist_array_get_item(node, i)));
      return Value(std::move(array));
    }
    case PLIST_DICT: {
      Dictionary dictionary;
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      for (;;) {
        char* rawKey = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iter, &rawKey, &item);
        // A null item marks the end of iteration; the key pointer from that last step is freed too
        // before leaving.
        if (item == nullptr) {
          std::free(rawKey);
          break;
        }
        MallocString key(rawKey);
        // insert_or_assign keeps the last of any duplicate keys.
        dictionary.insert_or_assign(std::string(key ? key.get() : ""), toValue(item));
      }
      std::free(iter);
      return Value(std::move(dictionary));
    }
    case PLIST_NONE:
      break;
  }
  // PLIST_NONE and node types not handled above become a default-constructed Value.
  return Value();
}

plist_t fromValue(const Value& value) {
  return std::visit(
      [](const auto& v) -> plist_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) {
          // Null has no plist form and is written as an empty string, so it reads back as a
          // string.
          return plist_new_string("");
        } else if constexpr (std::is_same_v<T, bool>) {
          return plist_new_bool(v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // Negative integers keep their bits in an unsigned node, matching the signed reading in
          // toValue(), so they round-trip.
          return plist_new_uint(static_cast<uint64_t>(v));
        } else if constexpr (std::is_same_v<T, double>) {
          return plist_new_real(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return plist_new_string(v.c_str());
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return plist_new_data(reinterpret_cast<const char*>(v.data()), v.size());
        } else if constexpr (std::is_same_v<T, Array>) {
          plist_t array = plist_new_array();
          for (const Value& item : v) plist_array_append_item(array, fromValue(item));
          return array;
        } else {
          // The remaining alternative is iterated as key/item pairs and becomes a dict.
          plist_t dict = plist_new_dict();
          for (const auto& [key, item] : v) plist_dict_set_item(dict, key.c_str(), fromValue(item));
          return dict;
        }
      },
      value.storage());
}

std::string errnoText(int error) { return std::strerror(error); }

}  // namespace

PropertyListResult parsePropertyList(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return PropertyListError{"empty property list"};
  // plist_from_memory takes a 32-bit length, so larger input is refused before the cast below
  // could cut it short.
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
    return PropertyListError{"property list too large"};
  }
  plist_t raw = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<uint32_t>(bytes.size()), &raw);
  PlistPtr root(raw);
  // Failure is detected by the null root, not by the call's return code.
  if (!root) return PropertyListError{"not a property list"};
  return toValue(root.get());
}

PropertyListResult readPropertyList(const std::filesystem::path& path) {
  const posix::WholeFile file = posix::readWholeFile(path);
  if (!file.ok()) {
    const char* step = file.failedStep == posix::ReadStep::kOpen ? "cannot open " : "cannot read ";
    return PropertyListError{step + path.string() + ": " + errnoText(file.error)};
  }
  const std::span<const std::uint8_t> content(reinterpret_cast<const std::uint8_t*>(file.bytes.data()),
                                              file.bytes.size());
  PropertyListResult result = parsePropertyList(content);
  if (auto* error = std::get_if<PropertyListError>(&result)) {
    // Parse errors gain the path, e.g. "/a/Info.plist: empty property list".
    error->message = path.string() + ": " + error->message;
  }
  return result;
}

std::optional<std::string> writePropertyList(const std::filesystem::path& path, const Value& value,
                                             PropertyListFormat format) {
  PlistPtr root(fromValue(value));
  char* raw = nullptr;
  uint32_t length = 0;
  if (format == PropertyListFormat::kXml) {
    plist_to_xml(root.get(), &raw, &length);
  } else {
    plist_to_bin(root.get(), &raw, &length);
  }
  MallocString data(raw);
  // Encoding happens before the file is opened, so a failed encoding leaves any existing file
  // untouched.
  if (!data) return "cannot encode property list for " + path.string();
  // O_TRUNC replaces an existing file's content; the 0644 mode is filtered by the process umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot create " + path.string() + ": " + errnoText(errno);
  if (!posix::writeFully(fd, std::string_view(data.get(), length))) {
    // errno is saved first because close() can overwrite it.
    const int error = errno;
    ::close(fd);
    return "cannot write " + path.string() + ": " + errnoText(error);
  }
  // close() is checked as well, since a write error can first be reported there.
  if (::close(fd) != 0) return "cannot close " + path.string() + ": " + errnoText(errno);
  return std::nullopt;
}

}  // namespace quorvi::uikit
