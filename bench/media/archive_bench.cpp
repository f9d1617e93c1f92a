// PATCH /core/mediaLibrary/decompress through the media module's route and token step, in process (no transport),
// over an archive laid out by archive_run.sh. Prints the wall time in milliseconds and the growth of the resident
// memory peak in KiB.
//
//   media_archive_bench <file-server dir> <project> <library path of the archive>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "library_bench.h"

namespace {

long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace core;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <file-server dir> <project> <archive path>\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1], project = argv[2], path = argv[3];
  media::bench::LibraryBench served;
  if (!served.Build(root, project)) return 1;

  http::Context c = served.Request("PATCH", "/core/mediaLibrary/decompress", "path=" + path);
  const long before = StatusKiB("VmRSS:");
  auto t0 = std::chrono::steady_clock::now();
  served.engine.Serve(c);
  auto t1 = std::chrono::steady_clock::now();
  if (c.Res().status != 200) {
    std::fprintf(stderr, "status %d: %s\n", c.Res().status, c.Res().body.c_str());
    return 1;
  }
  std::printf("%.1f %ld\n", std::chrono::duration<double, std::milli>(t1 - t0).count(), StatusKiB("VmHWM:") - before);
  return 0;
}
