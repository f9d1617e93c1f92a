/*
 * Loads the global configuration, sets the logger up from it and hands over to StartComponents,
 * whose clean-up chain becomes the result.
 */
#include "app/init.h"

#include <unistd.h>

#include "frame/config/config.h"
#include "frame/log/log.h"

namespace core::app {

Result<Cleanup> Init(const Ctx& ctx, const Options& opts) {
  // Must precede the config::C() read below; the version set here is separate from opts.version,
  // which the start line prints.
  config::MustLoad(opts.config_file, [](config::Config& c) { c.App.Version = "4.0"; });
  config::PrintWithJSON();

  const auto& c = config::C();
  // The configured logger does not exist yet: this line goes to standard error in the default format.
  log::WithContext(ctx).Info("服务启动，运行模式：{}，版本号：{}，进程号：{}", c.App.RunMode, opts.version,
                             static_cast<long>(::getpid()));

  log::Options lo;
  lo.level = c.App.Log.Level;
  lo.format = c.App.Log.Format;
  lo.output = c.App.Log.Output;
  lo.output_file = c.App.Log.OutputFile;
  lo.max_age_days = c.App.Log.MaxAge;
  lo.rotation_time = c.App.Log.RotationTime;
  lo.rotation_size_mb = c.App.Log.RotationSize;
  lo.rotation_count = c.App.Log.RotationCount;
  lo.service_name = c.App.ServerName;
  lo.project_id = c.App.Log.Syslog.ProjectId;
  // A failure here returns before StartComponents runs, so the caller gets the error and no
  // clean-up chain.
  if (auto st = log::InitLogger(lo); !st) return Fail(st.error());

  return StartComponents(ctx);
}

}  // namespace core::app
