// `quorvi-store container --home DIR`: every store of an application container
// (tools/store/store_listing.h) with its state, for a first look at a container
// pulled off a device. Only reads.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "tools/exit_codes.h"
#include "tools/store/commands.h"
#include "tools/store/key_file.h"
#include "tools/store/store_listing.h"

namespace quorvi::tools {
namespace {

struct ContainerArgs {
  std::string home;
  std::string keyFile;
};

int runContainer(const ContainerArgs& args) {
  std::optional<std::string> key;
  if (!args.keyFile.empty()) {
    std::string error;
    key = readKeyFile(args.keyFile, error);
    if (!key) return fail(kExitUsage, error);
  } else if (const char* env = std::getenv("QUORVI_KV_KEY"); env != nullptr && *env != '\0') {
    key = std::string(env);
  }
  std::string error;
  auto roots = findContainerRoots(args.home, &error);
  if (!roots) return fail(kExitFailed, error);
  bool damaged = false;
  std::cout << "container " << roots->home.string() << "\n";
  if (roots->kvRoots.empty()) std::cout << "no key-value stores (no Documents/kv, no Groups/<group>/kv)\n";
  for (const KvRoot& root : roots->kvRoots) {
    std::cout << "\nkey-value stores in " << root.path.string()
              << (root.group.empty() ? "" : " (application group " + root.group + ")") << "\n";
    auto stores = listStores(root.path, key, &error);
    if (!stores) {
      std::cout << "  cannot list: " << error << "\n";
      damaged = true;
      continue;
    }
    char line[512];
    for (const ListedStore& s : *stores) {
      const std::string name = s.identifier + (s.digestName ? " (digest name)" : "");
      std::snprintf(line, sizeof(line), "  %-40s %12llu bytes %8zu keys  %-22s %s\n", name.c_str(),
                    static_cast<unsigned long long>(s.dataFileSize), s.keyCount, describe(s.encryption),
                    describe(s.health));
      std::cout << line;
      if (!s.problem.empty()) std::cout << "    " << s.problem << "\n";
      if (s.health == StoreHealth::kRecovered || s.health == StoreHealth::kDamaged) damaged = true;
    }
  }
  if (roots->stringStorages.empty()) std::cout << "\nno string storage folder\n";
  for (const StringStorageSummary& s : roots->stringStorages) {
    std::cout << "\nstring storage (" << s.layout << ") in " << s.directory.string() << "\n";
    if (s.manifestDamaged) {
      std::cout << "  manifest.json is damaged: " << s.manifestError << "\n";
      damaged = true;
    } else if (!s.manifestExists) {
      std::cout << "  no manifest.json\n";
    } else {
      std::cout << "  " << s.keyCount << " keys, " << s.longValues << " of them in value files";
      if (s.missingValueFiles > 0) std::cout << " (" << s.missingValueFiles << " value files missing)";
      std::cout << ", " << s.totalBytes << " bytes\n";
    }
    for (const std::string& other : s.otherEntries) std::cout << "  not a storage file: " << other << "\n";
  }
  return damaged ? kExitDamaged : kExitOk;
}

}  // namespace

void addContainerCommand(CLI::App& app, int& exitCode) {
  auto args = std::make_shared<ContainerArgs>();
  CLI::App* container =
      app.add_subcommand("container", "list every store of an app container with its state (reads only)");
  container->add_option("--home", args->home, "the container folder (Documents/, Library/, Groups/)")->required();
  container->add_option("--key-file", args->keyFile, "a key to try on every store (else $QUORVI_KV_KEY)");
  container->callback([&exitCode, args] { exitCode = runContainer(*args); });
}

}  // namespace quorvi::tools
