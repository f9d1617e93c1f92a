// Profiling pages of the process under a prefix (/core/pprof): an index and a few views of this process's own
// figures (threads, memory, uptime, build). Nothing sensitive (no command line, environment or configuration).
#pragma once

#include <memory>
#include <string>

#include "frame/base/error.h"

namespace core::http {

class Engine;
struct TransportStats;

// Registers GET <prefix>/ (the index) and GET <prefix>/:name ("heap", "threads", "build", "vars", "transport").
// `transport`: the HTTP transport's loop counters (lent spare threads, starved ticks); none when null.
void RegisterProfiling(Engine& engine, const std::string& prefix,
                       std::shared_ptr<const TransportStats> transport = nullptr);

// The figures of the process as one document (the "vars" view), with the transport's counters when given.
Json ProcessFigures(const TransportStats* transport = nullptr);

}  // namespace core::http
