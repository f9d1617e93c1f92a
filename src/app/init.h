// The start of this program: options, configuration, start line, logger, then the components and jobs.
#pragma once

#include <string>

#include "app/run.h"

namespace core::app {

struct Options {
  std::string config_file;
  std::string version;
};

// Builds everything and returns the clean-up chain, or the error that stopped the start.
Result<Cleanup> Init(const Ctx& ctx, const Options& opts);

}  // namespace core::app

namespace core::app {
// The components, servers and background jobs, after the configuration and the logger exist.
Result<Cleanup> StartComponents(const Ctx& ctx);
}  // namespace core::app
