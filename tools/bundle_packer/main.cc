// quorvi-bundle-pack: writes an indexed application bundle from a start-up
// script and module files.
//
//   quorvi-bundle-pack -o main.jsbundle startup.js [MODULE...]
//
// Each MODULE is FILE (its id is its position among the modules, from 0) or
// ID=FILE (an explicit id). Ids left out have no module.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/bundle_packer/indexed_bundle_writer.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return content.str();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Writes an indexed application bundle from a start-up script and modules."};
  std::string output;
  std::string startup;
  std::vector<std::string> moduleArgs;
  app.add_option("-o,--output", output, "The bundle file to write")->required();
  app.add_option("startup", startup, "The start-up script")->required();
  app.add_option("modules", moduleArgs, "Module files: FILE or ID=FILE");
  CLI11_PARSE(app, argc, argv);

  try {
    std::map<std::uint32_t, std::string> modules;
    std::uint32_t position = 0;
    for (const std::string& arg : moduleArgs) {
      std::uint32_t id = position++;
      std::string file = arg;
      const std::size_t equals = arg.find('=');
      if (equals != std::string::npos && equals > 0 &&
          arg.find_first_not_of("0123456789") == equals) {
        id = static_cast<std::uint32_t>(std::stoul(arg.substr(0, equals)));
        file = arg.substr(equals + 1);
      }
      if (!modules.emplace(id, readFile(file)).second) {
        throw std::runtime_error("module id " + std::to_string(id) + " given twice");
      }
    }
    const std::vector<std::uint8_t> bundle =
        quorvi::tools::packIndexedBundle(readFile(startup), modules);
    const std::string temporary = output + ".tmp";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bundle.data()),
                static_cast<std::streamsize>(bundle.size()));
      out.close();
      if (!out) throw std::runtime_error("cannot write " + temporary);
    }
    std::filesystem::rename(temporary, output);
  } catch (const std::exception& error) {
    std::cerr << "quorvi-bundle-pack: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
