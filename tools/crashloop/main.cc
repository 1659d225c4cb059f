// quorvi-crashloop: kills store writers at random points and checks what
// survives (see crash_loop.h and crash_loop_command.h).

#include <cstdio>
#include <string>
#include <vector>

#include "tools/crashloop/crash_loop_command.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return quorvi::tools::runCrashLoopCommand(args, stdout, stderr);
}
