// The allocator's settings for the programs that serve load (linked by core_server_allocator with jemalloc).
//
// By default jemalloc gives a process four arenas per CPU and hands them out to threads in turn; the server's many
// request and spare threads then spread over all of them, and each arena keeps the pages its last requests freed
// (a long list read left over a hundred MiB resident that way). Eight arenas keep the request threads apart enough
// for the HTTP benches, and the background thread gives freed pages back on its own time instead of on the next
// allocation of the same arena. MALLOC_CONF in the environment still overrides both.
extern "C" {
// NOLINTNEXTLINE: the name and type jemalloc reads at start-up.
const char* malloc_conf = "narenas:8,background_thread:true";
}
