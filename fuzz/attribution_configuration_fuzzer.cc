// The attribution configuration step on arbitrary file content: the content is
// parsed as the bridge parses its configuration resource and handed to the
// start-up with a recording SDK. The recorded calls are checked against what the
// parsed value asks for, worked out here key by key:
//   - no configuration object: no setting call at all, not even the log level;
//   - an object: each number/boolean setting called exactly when its key holds a
//     number or a boolean, the signature pair only when both keys hold texts,
//     setLogLevel exactly once with the level named by the text (3 otherwise);
//   - the session timeout is a whole number of seconds times 1000 within the
//     32-bit range of seconds;
//   - in every case the marker, the attribution callback, the start and the
//     deep-link callback follow, in this order, after every setting.

#include <rapidjson/document.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "attribution/bridge.h"
#include "attribution/pending_reports.h"
#include "fuzz/fuzz_support.h"
#include "platform/sdk/recording_air_bridge.h"
#include "platform/uikit/value.h"

namespace quorvi::fuzz {
namespace {

using uikit::Dictionary;
using uikit::Value;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The calls whose line starts with `prefix`.
std::vector<std::string> callsTo(const std::vector<std::string>& calls, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& call : calls) {
    if (startsWith(call, prefix)) out.push_back(call);
  }
  return out;
}

// The index of the first call starting with `prefix`, or calls.size().
std::size_t indexOf(const std::vector<std::string>& calls, std::string_view prefix) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (startsWith(calls[i], prefix)) return i;
  }
  return calls.size();
}

const Value* member(const Dictionary& dictionary, std::string_view key) {
  auto it = dictionary.find(key);
  return it == dictionary.end() ? nullptr : &it->second;
}

bool holdsNumber(const Dictionary& d, std::string_view key) {
  const Value* v = member(d, key);
  return v != nullptr && (v->isBool() || v->isInteger() || v->isReal());
}

bool holdsText(const Dictionary& d, std::string_view key) {
  const Value* v = member(d, key);
  return v != nullptr && v->isString();
}

int expectedLogLevel(const Dictionary& d) {
  const Value* v = member(d, "logLevel");
  if (v == nullptr || !v->isString()) return 3;
  static const std::pair<std::string_view, int> kLevels[] = {
      {"debug", 5}, {"info", 4}, {"warning", 3}, {"error", 2}, {"fault", 1}};
  for (const auto& [text, level] : kLevels) {
    if (v->string() == text) return level;
  }
  return 3;
}

// The setting calls of the configuration step, with the key driving each.
struct SettingCall {
  std::string_view key;
  std::string_view prefix;
};
constexpr SettingCall kNumberSettings[] = {
    {"sessionTimeoutSeconds", "AirBridge.setSessionTimeout: "},
    {"autoStartTrackingEnabled", "AirBridge.setAutoStartTrackingEnabled: "},
    {"userInfoHashEnabled", "AirBridge.setIsUserInfoHashed: "},
    {"trackAirbridgeLinkOnly", "AirBridge.setIsTrackAirbridgeDeeplinkOnly: "},
    {"facebookDeferredAppLinkEnabled", "AirBridge.setIsFacebookDeferredAppLinkEnabled: "},
};

// True when `text` holds a number that finding F2 misreads: a significand of
// zeros followed by an exponent (0e300, -0.00E5) or an integer of more digits
// than 64 bits hold.
bool hasMisreadNumber(std::string_view text) {
  std::size_t digits = 0;
  for (char c : text) {
    digits = c >= '0' && c <= '9' ? digits + 1 : 0;
    if (digits > 19) return true;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != 'e' && text[i] != 'E') continue;
    std::size_t j = i;
    bool zero = false;
    while (j > 0 && (text[j - 1] == '0' || text[j - 1] == '.')) {
      zero = zero || text[j - 1] == '0';
      --j;
    }
    if (zero && (j == 0 || !(text[j - 1] >= '1' && text[j - 1] <= '9'))) return true;
  }
  return false;
}

// Every top-level number must have the value that the JSON library's default
// number conversion (a separate code path from the platform reader's) gives it.
// Names that occur more than once are left out: which one wins is the
// reader's business.
void checkNumbersAgainstReference(std::string_view text, const Dictionary& config) {
  rapidjson::Document reference;
  reference.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (reference.HasParseError() || !reference.IsObject()) return;
  std::map<std::string, int, std::less<>> occurrences;
  for (const auto& m : reference.GetObject()) ++occurrences[std::string(m.name.GetString(), m.name.GetStringLength())];
  for (const auto& m : reference.GetObject()) {
    const std::string name(m.name.GetString(), m.name.GetStringLength());
    if (!m.value.IsNumber() || occurrences[name] != 1) continue;
    const Value* v = member(config, name);
    QUORVI_FUZZ_CHECK(v != nullptr && (v->isInteger() || v->isReal()), "number \"" + printable(name) + "\" lost");
    const double expected = m.value.GetDouble();
    const double got = v->numberValue();
    // The default conversion may be off by a few units in the last place.
    QUORVI_FUZZ_CHECK(got == expected || std::fabs(got - expected) <= 1e-12 * std::fabs(expected),
                      "number \"" + printable(name) + "\" read as " + std::to_string(got) + ", expected " +
                          std::to_string(expected) + " in " + printable(text));
  }
}

int attributionConfigurationTarget(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (skippingKnownFault("F2") && hasMisreadNumber(text)) return 0;
  const std::optional<Value> parsed = uikit::parseJson(text);
  if (parsed) {
    QUORVI_FUZZ_CHECK(parsed->isDictionary() || parsed->isArray(),
                      "the reader let a bare value through: " + printable(text));
  }

  sdk::RecordingAirBridge sdk;
  attribution::PendingReports pending([](std::function<void()> task) { task(); });
  attribution::startBridgeWithConfiguration(sdk, pending, parsed ? &*parsed : nullptr,
                                            std::string("token"), std::string("app"), nullptr);
  const std::vector<std::string> calls = sdk.calls();
  const std::string input = printable(text);

  // The fixed tail of the start-up, in order, after every setting call.
  const std::size_t marker = indexOf(calls, "state.setSDKDevelopmentPlatform: ");
  const std::size_t callback = indexOf(calls, "setting.setAttributionCallback:");
  const std::size_t start = indexOf(calls, "AirBridge.getInstance:appName:withLaunchOptions: ");
  const std::size_t deeplink = indexOf(calls, "deeplink.setDeeplinkCallback:");
  QUORVI_FUZZ_CHECK(marker < callback && callback < start && start < deeplink && deeplink < calls.size(),
                    "start-up order for " + input);
  QUORVI_FUZZ_CHECK(calls.size() - marker == 4, "calls after the marker for " + input);
  QUORVI_FUZZ_CHECK(calls[marker] == "state.setSDKDevelopmentPlatform: \"ui_runtime\"", calls[marker]);

  const bool isObject = parsed && parsed->isDictionary();
  if (!isObject) {
    QUORVI_FUZZ_CHECK(marker == 0, "a setting was touched without a configuration object: " + input);
    return 0;
  }
  const Dictionary& config = parsed->dictionary();
  checkNumbersAgainstReference(text, config);
  const std::vector<std::string> settings(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(marker));

  std::size_t expectedCount = 1;  // setLogLevel
  for (const SettingCall& setting : kNumberSettings) {
    const std::size_t n = callsTo(settings, setting.prefix).size();
    QUORVI_FUZZ_CHECK(n == (holdsNumber(config, setting.key) ? 1u : 0u),
                      std::string(setting.key) + " called " + std::to_string(n) + " times for " + input);
    expectedCount += n;
  }

  // Booleans: a number counts as true when it is not zero.
  for (std::size_t i = 1; i < std::size(kNumberSettings); ++i) {
    const Value* v = member(config, kNumberSettings[i].key);
    if (v == nullptr || !holdsNumber(config, kNumberSettings[i].key)) continue;
    const std::string line = callsTo(settings, kNumberSettings[i].prefix).front();
    const bool expected = v->isBool() ? v->boolValue() : v->numberValue() != 0;
    QUORVI_FUZZ_CHECK(line == std::string(kNumberSettings[i].prefix) + (expected ? "true" : "false"),
                      line + " for " + input);
  }

  if (holdsNumber(config, "sessionTimeoutSeconds")) {
    const std::string line = callsTo(settings, kNumberSettings[0].prefix).front();
    const long long ms = std::stoll(line.substr(kNumberSettings[0].prefix.size()));
    QUORVI_FUZZ_CHECK(ms % 1000 == 0, line);
    QUORVI_FUZZ_CHECK(ms / 1000 >= std::numeric_limits<std::int32_t>::min() &&
                          ms / 1000 <= std::numeric_limits<std::int32_t>::max(),
                      line);
  }

  // The tracking authorisation timeout may be skipped for a negative number,
  // never called more than once, never without a number.
  const std::size_t authorize = callsTo(settings, "setting.setTrackingAuthorizeTimeout: ").size();
  QUORVI_FUZZ_CHECK(authorize <= (holdsNumber(config, "trackingAuthorizeTimeoutSeconds") ? 1u : 0u),
                    "tracking timeout for " + input);
  expectedCount += authorize;
  if (authorize == 1) {
    const std::string line = callsTo(settings, "setting.setTrackingAuthorizeTimeout: ").front();
    const std::string digits = line.substr(std::string_view("setting.setTrackingAuthorizeTimeout: ").size());
    QUORVI_FUZZ_CHECK(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos,
                      line);
  }

  const bool pair = holdsText(config, "sdkSignatureSecretID") && holdsText(config, "sdkSignatureSecret");
  const std::size_t signature = callsTo(settings, "AirBridge.setSDKSignatureSecretWithID:secret: ").size();
  QUORVI_FUZZ_CHECK(signature == (pair ? 1u : 0u), "signature pair for " + input);
  expectedCount += signature;

  const std::vector<std::string> levels = callsTo(settings, "AirBridge.setLogLevel: ");
  QUORVI_FUZZ_CHECK(levels.size() == 1, "setLogLevel count for " + input);
  QUORVI_FUZZ_CHECK(levels.front() == "AirBridge.setLogLevel: " + std::to_string(expectedLogLevel(config)),
                    levels.front() + " for " + input);
  QUORVI_FUZZ_CHECK(settings.back() == levels.front(), "the log level is not the last setting for " + input);
  QUORVI_FUZZ_CHECK(settings.size() == expectedCount, "unexpected setting calls for " + input);

  // Table order: the five number/boolean settings, the tracking timeout, the
  // signature pair, the log level.
  std::vector<std::string_view> order;
  for (const SettingCall& setting : kNumberSettings) {
    if (holdsNumber(config, setting.key)) order.push_back(setting.prefix);
  }
  if (authorize == 1) order.push_back("setting.setTrackingAuthorizeTimeout: ");
  if (pair) order.push_back("AirBridge.setSDKSignatureSecretWithID:secret: ");
  order.push_back("AirBridge.setLogLevel: ");
  for (std::size_t i = 0; i < order.size(); ++i) {
    QUORVI_FUZZ_CHECK(startsWith(settings[i], order[i]), settings[i] + " out of order for " + input);
  }
  return 0;
}

}  // namespace
}  // namespace quorvi::fuzz

QUORVI_FUZZ_TARGET(attribution_configuration, quorvi::fuzz::attributionConfigurationTarget)
