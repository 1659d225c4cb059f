// quorvi-bundle-pack: writes an indexed application bundle from a start-up
// script and module files.
//
//   quorvi-bundle-pack -o main.jsbundle startup.js [MODULE...]
//
// Each MODULE is FILE (its id is its position among the modules, from 0) or
// ID=FILE (an explicit decimal id, at most kMaxModuleId). Ids left out have no
// module. The bundle is written to a temporary file beside the output and
// renamed over it, so a failure leaves neither a partial bundle nor the
// temporary file. Exit status: tools/exit_codes.h.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/bundle_packer/indexed_bundle_writer.h"
#include "tools/checked_output.h"
#include "tools/cli_support.h"
#include "util/posix/file_io.h"

namespace {

namespace fs = std::filesystem;
using quorvi::tools::kExitFailed;
using quorvi::tools::kExitUsage;

// The highest module id accepted. Every id up to the highest given takes a
// table entry of 8 bytes, so an id is also a size: a million ids make an 8 MB
// table, which is more than any real bundle needs; a typo should not write gigabytes.
constexpr std::uint32_t kMaxModuleId = 1'000'000;

// A failure with its exit status.
struct PackError : std::runtime_error {
  PackError(int code, const std::string& message) : std::runtime_error(message), exitCode(code) {}
  int exitCode;
};

// The whole content of the regular file `path`; `what` names it in errors.
std::string readFile(const std::string& path, const std::string& what) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw PackError(kExitFailed, "cannot read " + what + " " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw PackError(kExitUsage, what + " " + path + " is not a regular file");
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw PackError(kExitFailed, "cannot read " + what + " " + path + ": " + std::strerror(error));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// The id of "ID=FILE" when `arg` has that form; nothing for a plain FILE.
std::optional<std::uint32_t> explicitId(const std::string& arg, std::string& file) {
  const std::size_t equals = arg.find('=');
  if (equals == std::string::npos) return std::nullopt;
  const std::string idText = arg.substr(0, equals);
  std::error_code ec;
  if (equals == 0 || idText.find_first_not_of("0123456789") != std::string::npos) {
    if (fs::exists(arg, ec)) return std::nullopt;  // a file whose name holds '='
    throw PackError(kExitUsage, "module '" + arg + "': '" + idText +
                                    "' is not a module id (ID=FILE takes a decimal id) and no file has that name");
  }
  if (idText.size() > 7 || std::stoul(idText) > kMaxModuleId) {
    throw PackError(kExitUsage, "module '" + arg + "': id " + idText + " is above the highest id allowed, " +
                                    std::to_string(kMaxModuleId));
  }
  file = arg.substr(equals + 1);
  if (file.empty()) throw PackError(kExitUsage, "module '" + arg + "' names no file after '='");
  return static_cast<std::uint32_t>(std::stoul(idText));
}

// Writes `bytes` to `output` through a temporary file in the same folder.
void writeAtomically(const std::string& output, const std::vector<std::uint8_t>& bytes) {
  const fs::path target(output);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string temporary = (folder / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) throw PackError(kExitFailed, "cannot create a file in " + folder.string() + ": " + std::strerror(errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  auto failWith = [&](const std::string& what) {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    throw PackError(kExitFailed, what + ": " + std::strerror(error));
  };
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failWith("cannot write " + temporary);
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) failWith("cannot write " + temporary);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw PackError(kExitFailed, "cannot write " + temporary + ": " + std::strerror(error));
  }
  if (::rename(temporary.c_str(), output.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw PackError(kExitFailed, "cannot write " + output + ": " + std::strerror(error));
  }
  // The bundle is whole under its name; whether the name survives a power cut
  // rests on the folder's flush, so a failed flush fails the run.
  if (const quorvi::posix::FolderSync sync = quorvi::posix::syncFolder(folder); !sync.ok()) {
    throw PackError(kExitFailed, "wrote " + output + ", but cannot flush its folder " + folder.string() + ": " +
                                     std::strerror(sync.error));
  }
}

int runTool(int argc, char** argv) {
  CLI::App app{"Writes an indexed application bundle from a start-up script and modules.", "quorvi-bundle-pack"};
  std::string output;
  std::string startup;
  std::vector<std::string> moduleArgs;
  app.add_option("-o,--output", output, "the bundle file to write")->required()->type_name("FILE");
  app.add_option("startup", startup, "the start-up script")->required()->type_name("FILE");
  app.add_option("modules", moduleArgs, "module files: FILE (id = position) or ID=FILE (ID at most 1000000)")
      ->type_name("MODULE");
  quorvi::tools::addConventions(app);
  if (auto code = quorvi::tools::parseCommandLine(app, argc, argv)) return *code;

  try {
    std::map<std::uint32_t, std::string> modules;
    std::uint32_t position = 0;
    for (const std::string& arg : moduleArgs) {
      std::string file = arg;
      std::uint32_t id = position++;
      if (auto given = explicitId(arg, file)) id = *given;
      if (id > kMaxModuleId) {
        throw PackError(kExitUsage, "module '" + arg + "': position " + std::to_string(id) + " is above the highest id");
      }
      if (modules.count(id) != 0) throw PackError(kExitUsage, "module id " + std::to_string(id) + " given twice");
      modules.emplace(id, readFile(file, "module file"));
    }
    const std::string startupCode = readFile(startup, "start-up script");
    if (startupCode.empty()) throw PackError(kExitUsage, "start-up script " + startup + " is empty");
    std::error_code ec;
    if (fs::is_directory(output, ec)) throw PackError(kExitUsage, "output " + output + " is a folder");
    writeAtomically(output, quorvi::tools::packIndexedBundle(startupCode, modules));
  } catch (const PackError& error) {
    std::cerr << "quorvi-bundle-pack: " << error.what() << "\n";
    return error.exitCode;
  } catch (const std::exception& error) {
    std::cerr << "quorvi-bundle-pack: " << error.what() << "\n";
    return kExitFailed;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output carries only --help and --version, and is checked all the same.
  quorvi::tools::StandardOutputCheck output;
  return output.finish("quorvi-bundle-pack", runTool(argc, argv));
}
