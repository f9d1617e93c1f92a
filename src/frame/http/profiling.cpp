/*
 * Collects figures about the running process from /proc/self, the allocator and constants set at
 * build time, and serves them over HTTP. RegisterProfiling adds two GET routes whose handlers
 * gather everything anew on each request, so the start times and the transport counters are the
 * only state that outlasts one. The index and the "vars" view share the document built by
 * ProcessFigures, while the plain-text views call the smaller helpers directly and print their
 * result.
 */
#include "frame/http/profiling.h"

#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "frame/base/clock.h"
#include "frame/base/version.h"
#include "frame/http/engine.h"
#include "frame/http/server.h"
#include "util/json_text.h"

namespace core::http {
namespace {

// Uptime is measured from this steady clock, so setting the system time cannot make it jump or run
// backwards; the wall-clock start below serves only for "startedAt".
const auto kStarted = std::chrono::steady_clock::now();
// NOLINTNEXTLINE(cert-err58-cpp): read once at load, before main; a clock that throws then cannot run the server
const core::TimePoint started_wall = core::SystemClock()->Now();

// "VmRSS:	  1234 kB" lines of /proc/self/status, in bytes.
std::map<std::string, int64_t> ProcStatus() {
  std::map<std::string, int64_t> out;
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    // Drops the many other status lines, so the map holds memory figures plus the one plain count,
    // "Threads".
    if (!(key.starts_with("Vm") || key == "Threads" || key.starts_with("Rss"))) continue;
    std::string rest = line.substr(colon + 1);
    try {
      int64_t v = std::stoll(rest);
      if (rest.find("kB") != std::string::npos) v *= 1024;
      out[key] = v;
    } catch (const std::exception&) {
    }
  }
  return out;
}

struct ThreadInfo {
  std::string id;
  std::string name;
  std::string state;
};

// Lists the threads from the kernel's task directory, one entry per thread id. If the directory
// cannot be opened, the error code keeps the iterator from throwing and the list is empty.
std::vector<ThreadInfo> Threads() {
  std::vector<ThreadInfo> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ThreadInfo t;
    t.id = e.path().filename().string();
    // A thread can end between the listing and these reads; its name and state then stay empty,
    // but it is still listed and counted.
    std::ifstream comm(e.path() / "comm");
    std::getline(comm, t.name);
    std::ifstream stat(e.path() / "stat");
    std::string s;
    std::getline(stat, s);
    // The thread name stands in parentheses and may itself hold a ")", so the search runs from the
    // end: in "42 (a) b) S 1" the last ")" is followed by a blank and then the state "S".
    auto close = s.rfind(')');
    if (close != std::string::npos && close + 2 < s.size()) t.state = s.substr(close + 2, 1);
    out.push_back(std::move(t));
  }
  // Compares ids as numbers, since as text "1000" would come before "999".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return std::stol(a.id) < std::stol(b.id); });
  return out;
}

Json Heap() {
  struct mallinfo2 mi = mallinfo2();
  auto st = ProcStatus();
  Json j = Json::object();
  for (const auto& [k, v] : st) {
    // "Threads" is a count, and the index labels every entry of this object as bytes.
    if (k != "Threads") j[k] = v;
  }
  j["HeapArena"] = static_cast<uint64_t>(mi.arena);
  j["HeapInUse"] = static_cast<uint64_t>(mi.uordblks);
  j["HeapFree"] = static_cast<uint64_t>(mi.fordblks);
  j["HeapMapped"] = static_cast<uint64_t>(mi.hblkhd);
  return j;
}

Json Build() {
  return Json{{"version", std::string(Version())},
              {"compiler", __VERSION__},
              {"cplusplus", static_cast<int64_t>(__cplusplus)}};
}

std::string Text(const Json& j) {
  std::string out;
  // Strings are printed without their JSON quotes; other values use their JSON form, giving lines
  // such as "HeapFree: 4096".
  for (const auto& [k, v] : j.items()) out += k + ": " + (v.is_string() ? v.get<std::string>() : v.dump()) + "\n";
  return out;
}

// Makes text fit for element content only: quotes pass unchanged, so the result must not be placed
// inside an attribute value.
std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

}  // namespace

Json TransportFigures(const TransportStats& t) {
  // Each counter is loaded on its own, so figures taken under load may belong to slightly
  // different moments.
  return Json{{"lent", t.lent.load()},
              {"starved", t.starved.load()},
              {"sparesBusy", t.spares_busy.load()},
              {"loops", t.loops.load()},
              {"spares", t.spares.load()},
              {"inFlight", t.in_flight.load()}};
}

Json ProcessFigures(const TransportStats* transport) {
  auto uptime = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kStarted);
  Json j;
  j["pid"] = static_cast<int64_t>(::getpid());
  // Cast to whole milliseconds first, so 1534 ms is shown as 1.534.
  j["uptimeSeconds"] = static_cast<double>(uptime.count()) / 1000.0;
  j["startedAt"] = std::chrono::duration_cast<std::chrono::seconds>(started_wall.time_since_epoch()).count();
  j["threads"] = static_cast<int64_t>(Threads().size());
  // The standard library answers 0 here when it cannot tell the number.
  j["cpus"] = static_cast<int64_t>(std::thread::hardware_concurrency());
  j["memory"] = Heap();
  j["build"] = Build();
  // With no counters the key is absent rather than null; the index tests for it before adding its
  // rows.
  if (transport) j["transport"] = TransportFigures(*transport);
  return j;
}

void RegisterProfiling(Engine& engine, const std::string& prefix, std::shared_ptr<const TransportStats> transport) {
  // The handlers run long after this function returns, so they hold their own copy of the prefix
  // and a share in the counters' ownership.
  engine.GET(prefix + "/", [prefix, transport](Context& c) {
    Json f = ProcessFigures(transport.get());
    std::string html =
        "<html><head><title>" + Escape(prefix) + "/</title></head><body>" + Escape(prefix) +
        "/<br><p>Process figures:</p><table>";
    // Appends to the page through the captured reference and escapes both cells, so callers pass
    // raw text.
    auto row = [&](const std::string& k, const std::string& v) {
      html += "<tr><td>" + Escape(k) + "</td><td>" + Escape(v) + "</td></tr>";
    };
    row("pid", f["pid"].dump());
    row("uptime (s)", f["uptimeSeconds"].dump());
    row("threads", f["threads"].dump());
    row("cpus", f["cpus"].dump());
    for (const auto& [k, v] : f["memory"].items()) row(k + " (bytes)", v.dump());
    if (f.contains("transport")) {
      for (const auto& [k, v] : f["transport"].items()) row("http " + k, v.dump());
    }
    row("version", f["build"]["version"].get<std::string>());
    html += "</table><p>Views:</p><ul>";
    // The links are relative: from the index at "<prefix>/", "heap" leads to "<prefix>/heap",
    // which the second route answers.
    for (const char* v : {"heap", "threads", "build", "vars", "transport"}) {
      html += std::string("<li><a href=\"") + v + "\">" + v + "</a></li>";
    }
    html += "</ul></body></html>";
    c.Write(200, "text/html; charset=utf-8", std::move(html));
  });
  engine.GET(prefix + "/:name", [transport](Context& c) {
    std::string name = c.Param("name");
    if (name == "heap") {
      c.Write(200, "text/plain; charset=utf-8", Text(Heap()));
    } else if (name == "threads") {
      auto ts = Threads();
      std::string out = "threads: " + std::to_string(ts.size()) + "\n";
      for (const auto& t : ts) out += t.id + " " + t.state + " " + t.name + "\n";
      c.Write(200, "text/plain; charset=utf-8", std::move(out));
    } else if (name == "build") {
      c.Write(200, "text/plain; charset=utf-8", Text(Build()));
    } else if (name == "vars") {
      c.Write(200, "application/json; charset=utf-8", util::JsonEncode(ProcessFigures(transport.get())));
    } else if (name == "transport" && transport) {
      // Reached only when counters were given; otherwise this name gets the same 404 as an unknown
      // one.
      c.Write(200, "text/plain; charset=utf-8", Text(TransportFigures(*transport)));
    } else {
      c.Write(404, "text/plain; charset=utf-8", "Unknown profile\n");
    }
  });
}

}  // namespace core::http
