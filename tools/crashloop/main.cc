// quorvi-crashloop: kills store writers at random points and checks what
// survives (see crash_loop.h and crash_loop_command.h). --version prints the
// version; every write to standard output is checked, and output that was lost
// makes the exit status 1 with the reason on standard error.

#include <cstdio>
#include <string>
#include <vector>

#include "quorvi/version.h"
#include "tools/checked_output.h"
#include "tools/crashloop/crash_loop_command.h"

int main(int argc, char** argv) {
  quorvi::tools::StandardOutputCheck output;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& arg : args) {
    if (arg == "--version") {
      std::printf("quorvi-crashloop %s\n", QUORVI_VERSION);
      return output.finish("quorvi-crashloop", 0);
    }
  }
  // `stdout` is the checked stream while `output` lives.
  return output.finish("quorvi-crashloop", quorvi::tools::runCrashLoopCommand(args, stdout, stderr));
}
