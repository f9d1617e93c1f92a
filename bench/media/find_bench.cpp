// GET /core/mediaLibrary/find through the media module's route and token step, in process (no transport), over
// the library below a file-server directory laid out by find_run.sh. Prints the median wall time of one request in
// milliseconds and the number of entries it found.
//
//   media_find_bench <file-server dir> <project> <name> <runs>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "library_bench.h"

int main(int argc, char** argv) {
  using namespace core;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <file-server dir> <project> <name> <runs>\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1], project = argv[2], name = argv[3];
  const int runs = std::max(1, std::atoi(argv[4]));
  media::bench::LibraryBench served;
  if (!served.Build(root, project)) return 1;

  std::vector<double> ms;
  size_t found = 0;
  for (int i = 0; i < runs; ++i) {
    http::Context c = served.Request("GET", "/core/mediaLibrary/find", "name=" + name);
    auto t0 = std::chrono::steady_clock::now();
    served.engine.Serve(c);
    auto t1 = std::chrono::steady_clock::now();
    if (c.Res().status != 200) {
      std::fprintf(stderr, "status %d: %s\n", c.Res().status, c.Res().body.c_str());
      return 1;
    }
    found = Json::parse(c.Res().body).size();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.2f %zu\n", ms[ms.size() / 2], found);
  return 0;
}
