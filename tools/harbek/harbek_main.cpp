// Harbek: compiles an MMS description file into <name>.MMS beside it.
//   Harbek [options] DESCRIPTION     options are accepted and ignored
#include <cstdio>
#include <string>

#include "tools/harbek/harbek_compiler.h"

int main(int argc, char** argv) {
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!arg.empty() && arg[0] != '-') path = arg;
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: Harbek [options] DESCRIPTION\n");
    return 2;
  }
  std::string reason;
  if (!harbek::CompileMmsFile(path, reason)) {
    std::fprintf(stderr, "Harbek: %s: %s\n", path.c_str(), reason.c_str());
    return 1;
  }
  return 0;
}
