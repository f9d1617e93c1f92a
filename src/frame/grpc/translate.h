// Error translation of the gRPC unary chain: a failure of a method becomes a reply envelope with status false, the
// failure's code and its text in the caller's language. No gRPC types: the chain applies the result to the reply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "frame/i18n/bundle.h"

namespace core::grpcserver {

struct TranslatedFailure {
  int32_t code = 0;
  std::string info;
  std::string detail;
};

class ErrorTranslator {
 public:
  explicit ErrorTranslator(i18n::Bundles bundles)
      : bundles_(std::make_shared<const i18n::Bundles>(std::move(bundles))) {}
  explicit ErrorTranslator(std::shared_ptr<const i18n::Bundles> bundles) : bundles_(std::move(bundles)) {}

  // The translation of the locale directory; nullptr when the directory does not exist (no translation step). A
  // directory that cannot be read, a file name that is not a language tag or a file that does not load fails.
  static Result<std::unique_ptr<ErrorTranslator>> Load(const std::string& locale_dir);

  // The reply for a failure, for the language `lang` (empty: "zh"). Logs the failure when it has a cause: at error
  // level for status 400-499, at error level with the field "stack" for 500 and above. The returned error itself is
  // never changed.
  TranslatedFailure Translate(const Ctx& ctx, const Error& failure, std::string_view lang) const;

 private:
  std::shared_ptr<const i18n::Bundles> bundles_;
};

}  // namespace core::grpcserver
