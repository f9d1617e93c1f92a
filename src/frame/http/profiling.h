// Profiling pages of the process under a prefix (/core/pprof): an index and a few views of this process's own
// figures (threads, memory, uptime, build). Nothing sensitive (no command line, environment or configuration).
#pragma once

#include <string>

#include "frame/base/error.h"

namespace core::http {

class Engine;

// Registers GET <prefix>/ (the index) and GET <prefix>/:name ("heap", "threads", "build", "vars").
void RegisterProfiling(Engine& engine, const std::string& prefix);

// The figures of the process as one document (the "vars" view).
Json ProcessFigures();

}  // namespace core::http
