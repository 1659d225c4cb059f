// `quorvi-store container --home DIR`: every store of an application container
// (tools/store/store_listing.h) with its state, for a first look at a container
// pulled off a device. Only reads.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>
#include <filesystem>

#include "tools/exit_codes.h"
#include "tools/progress.h"
#include "tools/store/commands.h"
#include "tools/store/json_text.h"
#include "tools/store/key_file.h"
#include "tools/store/store_listing.h"

namespace quorvi::tools {
namespace {

// Options of `container`, filled in by CLI11 while it parses. The callback registered in
// addContainerCommand holds them through a shared_ptr, so they outlive that function's call.
struct ContainerArgs {
  std::string home;
  std::string keyFile;
  bool json = false;
};

// Builds the text report and the JSON report in one pass over the same roots, so both describe the
// same listing. The result is kExitDamaged when a root cannot be listed, a store is recovered or
// damaged, a manifest is damaged or value files are missing, and kExitOk otherwise.
int runContainer(const ContainerArgs& args) {
  std::optional<std::string> key;
  // A --key-file wins over QUORVI_KV_KEY, and one that yields no key stops the run with
  // kExitUsage. An empty QUORVI_KV_KEY is ignored here, so the stores are listed without a key.
  if (!args.keyFile.empty()) {
    std::string error;
    key = readKeyFile(args.keyFile, error);
    if (!key) return fail(kExitUsage, error);
  } else if (const char* env = std::getenv("QUORVI_KV_KEY"); env != nullptr && *env != '\0') {
    key = std::string(env);
  }
  std::string error;
  auto roots = findContainerRoots(args.home, &error);
  // When the container's roots cannot be found, the run ends before anything is printed on
  // standard output.
  if (!roots) return fail(kExitFailed, error);
  bool damaged = false;
  std::string text = "container " + roots->home.string() + "\n";
  std::string json = "{\"home\":" + jsonString(roots->home.string()) + ",\"problems\":[";
  std::vector<std::string> problems;
  std::string rootsJson = "[";
  if (roots->kvRoots.empty()) text += "no key-value stores (no Documents/kv, no Groups/<group>/kv)\n";
  for (const KvRoot& root : roots->kvRoots) {
    text += "\nkey-value stores in " + root.path.string() +
            (root.group.empty() ? "" : " (application group " + root.group + ")") + "\n";
    std::vector<std::filesystem::path> others;
    std::optional<std::vector<ListedStore>> stores;
    {
      // The Progress object exists only inside this block, so it covers the listStores call alone.
      Progress progress("quorvi-store: listing " + root.path.string());
      stores = listStores(root.path, key, &error, &others);
    }
    // rootsJson starts as "[", so a size above 1 means an entry is already there and needs a comma
    // first; storagesJson uses the same test.
    if (rootsJson.size() > 1) rootsJson += ",";
    rootsJson += "{\"path\":" + jsonString(root.path.string()) + ",\"group\":" + jsonString(root.group);
    // A root that cannot be listed still gets its JSON entry, with empty stores and otherFiles.
    // Its error is the only thing that feeds the top-level "problems" array.
    if (!stores) {
      text += "  cannot list: " + error + "\n";
      problems.push_back(error);
      rootsJson += ",\"stores\":[],\"otherFiles\":[]}";
      damaged = true;
      continue;
    }
    char line[512];
    for (const ListedStore& s : *stores) {
      std::snprintf(line, sizeof(line), "  %-40s %12llu bytes %8zu keys  %-22s %s\n", s.identifier.c_str(),
                    static_cast<unsigned long long>(s.dataFileSize), s.keyCount, describe(s.encryption),
                    describe(s.health));
      text += line;
      if (!s.problem.empty()) text += "    " + s.problem + "\n";
      // A store's problem text is printed whenever it is not empty, but only the kRecovered and
      // kDamaged health values count as damage for the exit status.
      if (s.health == StoreHealth::kRecovered || s.health == StoreHealth::kDamaged) damaged = true;
    }
    for (const auto& other : others) text += "  not a store: " + other.filename().string() + "\n";
    rootsJson += ",\"stores\":" + listedStoresJson(*stores) + ",\"otherFiles\":[";
    for (std::size_t i = 0; i < others.size(); ++i) rootsJson += (i ? "," : "") + jsonString(others[i].string());
    rootsJson += "]}";
  }
  rootsJson += "]";
  std::string storagesJson = "[";
  if (roots->stringStorages.empty()) text += "\nno string storage folder\n";
  for (const StringStorageSummary& s : roots->stringStorages) {
    text += "\nstring storage (" + s.layout + ") in " + s.directory.string() + "\n";
    // The text shows exactly one manifest state: damaged first, then absent, and counts only when
    // the manifest is there and intact. Missing value files still count as damage after the
    // if/else chain.
    if (s.manifestDamaged) {
      text += "  manifest.json is damaged: " + s.manifestError + "\n";
      damaged = true;
    } else if (!s.manifestExists) {
      text += "  no manifest.json\n";
    } else {
      text += "  " + std::to_string(s.keyCount) + " keys, " + std::to_string(s.longValues) + " of them in value files";
      if (s.missingValueFiles > 0) text += " (" + std::to_string(s.missingValueFiles) + " value files missing)";
      text += ", " + std::to_string(s.totalBytes) + " bytes\n";
    }
    if (s.missingValueFiles > 0) damaged = true;
    for (const std::string& other : s.otherEntries) text += "  not a storage file: " + other + "\n";
    if (storagesJson.size() > 1) storagesJson += ",";
    storagesJson += "{\"directory\":" + jsonString(s.directory.string()) + ",\"layout\":" + jsonString(s.layout) +
                    ",\"manifestExists\":" + (s.manifestExists ? "true" : "false") +
                    ",\"manifestDamaged\":" + (s.manifestDamaged ? "true" : "false") +
                    ",\"manifestError\":" + jsonString(s.manifestError) +
                    ",\"keyCount\":" + std::to_string(s.keyCount) + ",\"longValues\":" + std::to_string(s.longValues) +
                    ",\"valueFiles\":" + std::to_string(s.valueFiles) +
                    ",\"missingValueFiles\":" + std::to_string(s.missingValueFiles) +
                    ",\"totalBytes\":" + std::to_string(s.totalBytes) + ",\"otherEntries\":[";
    for (std::size_t i = 0; i < s.otherEntries.size(); ++i) storagesJson += (i ? "," : "") + jsonString(s.otherEntries[i]);
    storagesJson += "]}";
  }
  storagesJson += "]";
  for (std::size_t i = 0; i < problems.size(); ++i) json += (i ? "," : "") + jsonString(problems[i]);
  json += "],\"roots\":" + rootsJson + ",\"stringStorages\":" + storagesJson + "}\n";
  // Both reports are always built, but only the one --json picks is written.
  std::cout << (args.json ? json : text);
  return damaged ? kExitDamaged : kExitOk;
}

}  // namespace

// Registers `container` on the application. The callback captures exitCode by reference, so the
// int passed in must outlive the parse that runs the callback.
void addContainerCommand(CLI::App& app, int& exitCode) {
  auto args = std::make_shared<ContainerArgs>();
  CLI::App* container =
      app.add_subcommand("container", "list every store of an app container with its state (reads only)");
  container->add_option("--home", args->home, "the container folder (Documents/, Library/, Groups/)")->required();
  container->add_option("--key-file", args->keyFile, "a key to try on every store (else $QUORVI_KV_KEY)");
  container->add_flag("--json", args->json, "print one JSON object (the web view's names)");
  container->callback([&exitCode, args] { exitCode = runContainer(*args); });
}

}  // namespace quorvi::tools
