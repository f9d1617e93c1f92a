// How long a read with a 2 s deadline takes against a PostgreSQL and a MariaDB server that stopped answering
// (SIGSTOP), on servers of the bench's own. Prints the seconds and their ratio to the deadline (goal: below 1.5).
#include <signal.h>

#include <iostream>

#include "sql/private_server.h"
#include "sql/store.h"

namespace {

using namespace core;
using namespace core::sql;

template <class Server>
double StalledRead(Server& server, const std::function<int(Store&)>& pid_of) {
  auto conf = server.Conf();
  conf.MaxOpenConns = 1;
  conf.MaxIdleConns = 1;
  auto opened = NewDB(conf, core::SystemClock());
  if (!opened) {
    std::cerr << opened.error().Text() << "\n";
    return -1;
  }
  auto& store = dynamic_cast<Store&>(*opened->client);
  int pid = pid_of(store);
  kill(pid, SIGSTOP);
  Ctx ctx;
  ctx.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto start = std::chrono::steady_clock::now();
  Rows rows;
  (void)store.Query(ctx, "", SqlText("SELECT 1"), rows);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  kill(pid, SIGCONT);
  opened->cleanup();
  return took;
}

}  // namespace

int main() {
  sql::testing::PrivatePostgres pg;
  sql::testing::PrivateMariaDB my;
  if (!pg.Start() || !my.Start()) {
    std::cerr << "could not start the private servers\n";
    return 1;
  }
  double pg_s = StalledRead(pg, [](Store& s) {
    Rows rows;
    (void)s.Query(Ctx{}, "", SqlText("SELECT pg_backend_pid()"), rows);
    return rows.values.empty() ? 0 : rows.values[0][0].get<int>();
  });
  double my_s = StalledRead(my, [&](Store&) { return my.Pid(); });
  std::cout << "postgres stalled read: " << pg_s << " s, ratio to the 2 s deadline " << pg_s / 2 << "\n";
  std::cout << "mariadb stalled read: " << my_s << " s, ratio to the 2 s deadline " << my_s / 2 << "\n";
  return 0;
}
