/*
 * Registers the `serve` subcommand and, when it runs, checks its folders, builds a WebServer on
 * the loopback port, prints the address with its access token and blocks serving. The parsed
 * options live in a shared ServeArgs held by the subcommand's callback, which writes runServe's
 * result into the exit code the caller passed in.
 */
#include "tools/store/serve/serve_command.h"

#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tools/exit_codes.h"
#include "tools/store/serve/web_server.h"

namespace quorvi::tools {
namespace {

struct ServeArgs {
  std::string home;
  std::vector<std::string> roots;
  int port = 0;
};

int runServe(const ServeArgs& args) {
  namespace fs = std::filesystem;
  // At least one source is needed: a container folder, one or more roots, or both.
  if (args.home.empty() && args.roots.empty()) {
    std::cerr << "quorvi-store serve: give the container with --home DIR, or key-value roots with --root\n";
    return kExitUsage;
  }
  std::error_code ec;
  // Only the container folder is checked here. Roots are passed on as given, made absolute.
  if (!args.home.empty() && !fs::is_directory(args.home, ec)) {
    std::cerr << "quorvi-store serve: no container folder at " << args.home << "\n";
    return kExitFailed;
  }
  serve::ServeOptions options;
  options.places.home = args.home.empty() ? fs::path() : fs::absolute(args.home, ec);
  for (const std::string& root : args.roots) options.places.extraRoots.push_back(fs::absolute(root, ec));
  options.port = args.port;
  options.log = &std::cerr;
  // A browser that drops a connection mid-answer must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  serve::WebServer server(std::move(options));
  std::string error;
  // When binding fails, nothing is written to standard output, so a reader waiting for the address
  // line sees none.
  if (!server.bind(&error)) {
    std::cerr << "quorvi-store serve: " << error << "\n";
    return kExitFailed;
  }
  // One line, ready to click; the tests and scripts read it too. The address
  // holds the access token: only who can read this output can use the view.
  std::cout << "Serving a read-only view of the container at " << server.url() << std::endl;
  // This blocks while the server runs. kExitOk is returned only once run() comes back.
  server.run();
  return kExitOk;
}

}  // namespace

void addServeCommand(CLI::App& app, int& exitCode) {
  // The options are bound to members of this shared object, which the callback keeps alive after
  // this function returns.
  auto args = std::make_shared<ServeArgs>();
  CLI::App* serve = app.add_subcommand(
      "serve",
      "serve a live, read-only web view of an application container on the loopback addresses");
  serve->add_option("--home", args->home,
                    "the container folder (the host's --home): its Documents/kv, Groups/*/kv and string storage");
  serve->add_option("--root", args->roots, "another key-value root folder to show (repeatable)");
  serve->add_option("--port", args->port, "the port on 127.0.0.1 and [::1]; 0 picks one free on both")
      ->check(CLI::Range(0, 65535))
      ->default_val(0);
  serve->callback([&exitCode, args] { exitCode = runServe(*args); });
}

}  // namespace quorvi::tools
