// Process entry of `core`.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <random>

#include "app/init.h"
#include "app/run.h"
#include "frame/base/version.h"
#include "frame/config/config.h"
#include "frame/etcd/etcd.h"
#include "frame/log/log.h"

int main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the mask and only the signal loop receives them.
  core::app::BlockSignals();
  // The C library's generator, for the libraries that draw from it, seeded from the system's random source.
  std::srand(std::random_device{}());

  core::Ctx ctx;
  ctx.tag = "__main__";

  CLI::App cli("kelpra平台核心服务", "core");
  cli.set_version_flag("-v,--version", std::string(core::Version()));
  std::string conf = "./configs/config.yaml";
  cli.add_option("-c,--conf", conf, "配置文件(.json,.yaml,.toml)");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return cli.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return cli.exit(e);
  } catch (const CLI::ParseError& e) {
    // A supervisor must see the failure: a usage error ends with status 1.
    core::log::WithContext(ctx).Error("{}", e.what());
    return 1;
  }

  // The shared configuration in etcd is read through the etcd client.
  core::config::SetSharedReader(core::etcd::MakeSharedReader());

  core::app::Options opts{.config_file = conf, .version = std::string(core::Version())};
  auto st = core::app::Run(ctx, [&] { return core::app::Init(ctx, opts); });
  if (!st) {
    core::log::WithContext(ctx).Error("{}", st.error().Text());
    core::log::Shutdown();
    // What the start had begun (servers, registration) may still be running: no static destructors under it.
    std::_Exit(1);
  }
  return 0;
}
