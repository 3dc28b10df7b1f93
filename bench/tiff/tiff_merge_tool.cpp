// The engine's TIFF merge as a program of its own, so that it is timed as a
// process beside tiffcp:  bench_tiff_merge target.tif input.tif ...
#include <iostream>
#include <string>

#include "engine/input/image/tiff_merge.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: bench_tiff_merge target.tif input.tif input.tif ...\n";
    return 2;
  }
  std::string names;
  for (int i = 2; i < argc; ++i) names += std::string(argv[i]) + "\n";
  const bool ok = tessara::image::MergeTifs(argv[1], names, [](const std::string& line) {
    if (line.rfind("Debug:  MergeTifs files", 0) != 0) std::cerr << line << "\n";
  });
  return ok ? 0 : 1;
}
