// quorvi-store: inspect and edit the two stores of the quorvi host, for example
// copies taken off a device. Exit status (tools/exit_codes.h): 0 done, 1 not
// found or a check failed, 2 bad arguments, 3 damaged input.
//
// The stores' own log lines ("[E] <mapped_file.cc:42 ...>") reach stderr only
// with -v; by default each failure is one line of this tool's own.

#include <memory>
#include <string_view>

#include "kvstore/kv_log.h"
#include "util/log/log_sink.h"
#include "stringstore/storage_log.h"
#include "tools/checked_output.h"
#include "tools/cli_support.h"
#include "tools/store/commands.h"
#include "tools/store/serve/serve_command.h"

namespace {

// Drops every line: the tool reports failures in its own words.
class DiscardSink final : public quorvi::log::Sink {
 public:
  void write(std::string_view) override {}
};

}  // namespace

int main(int argc, char** argv) {
  quorvi::tools::StandardOutputCheck output;
  CLI::App app{"Inspect and edit quorvi key-value stores and string storage folders, for example copies taken off "
               "a device. Reading commands never write.",
               "quorvi-store"};
  app.require_subcommand(1);
  bool verbose = false;
  app.add_flag("-v,--verbose", verbose, "show the stores' own log lines on stderr");
  // -v is taken after a subcommand too ("quorvi-store kv keys -v ...").
  app.fallthrough();
  int exitCode = 0;
  quorvi::tools::addKvCommands(app, exitCode);
  quorvi::tools::addStringsCommands(app, exitCode);
  quorvi::tools::addContainerCommand(app, exitCode);
  quorvi::tools::addServeCommand(app, exitCode);
  quorvi::tools::addConventions(app);
  // The verbosity has to be known before a callback opens a store.
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    if (std::string_view(argv[i]) == "-v" || std::string_view(argv[i]) == "--verbose") verbose = true;
  }
  if (verbose) {
    quorvi::kvstore::setLogThreshold(0);
    quorvi::stringstore::setLogThreshold(quorvi::stringstore::LogLevel::kTrace);
  } else {
    quorvi::log::setSink(std::make_shared<DiscardSink>());
  }
  if (auto code = quorvi::tools::parseCommandLine(app, argc, argv)) return output.finish("quorvi-store", *code);
  return output.finish("quorvi-store", exitCode);
}
