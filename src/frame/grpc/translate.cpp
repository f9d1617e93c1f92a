/*
 * Turns an error into a reply's code, text and detail. Load wraps the bundles of a locale
 * directory, and Translate reads them without changing the translator: it logs what has a cause,
 * gives the error a response shape, then looks the text up by code and language.
 */
#include "frame/grpc/translate.h"

#include "frame/log/log.h"

namespace core::grpcserver {

Result<std::unique_ptr<ErrorTranslator>> ErrorTranslator::Load(const std::string& locale_dir) {
  // A null pointer here is a success, so a caller has to check the pointer as well as the result.
  if (locale_dir.empty() || !i18n::Bundles::DirExists(locale_dir)) return std::unique_ptr<ErrorTranslator>();
  auto bundles = i18n::Bundles::Load(locale_dir);
  if (!bundles) return Fail(bundles.error());
  return std::make_unique<ErrorTranslator>(std::move(*bundles));
}

TranslatedFailure ErrorTranslator::Translate(const Ctx& ctx, const Error& given, std::string_view lang) const {
  // A server that could not be reached is named in the log only.
  if (IsUnreachable(given)) log::WithContext(ctx).Error("{}", given.Text());
  const Error failure = ForReply(given);
  // Work on a copy: the returned error may be one of the shared errors.
  Error copy;
  if (failure.IsResponse()) {
    copy = failure;
  } else {
    // The wrapped failure becomes the cause, so the logging below sees errors that were not
    // responses too.
    copy = errs::BadRequest();
    copy.cause = std::make_shared<const Error>(failure);
    copy.message = failure.Text();
  }
  if (copy.cause) {
    if (copy.message.empty()) copy.message = copy.cause->Text();
    if (copy.status >= 400 && copy.status <= 499) {
      log::WithContext(ctx).Error("{}", copy.cause->Text());
    } else if (copy.status >= 500) {
      log::WithContext(ctx).WithField("stack", copy.cause->StackText()).Error("{}", copy.cause->Text());
    }
  }
  std::string language = lang.empty() ? std::string(i18n::kDefaultLanguage) : std::string(lang);
  TranslatedFailure out;
  out.detail = failure.Text();
  // Without a bundle for the language the code is 400, whatever code the failure carries, and the
  // message stays untranslated.
  if (!bundles_->Has(language)) {
    out.code = 400;
    out.info = copy.message;
    return out;
  }
  out.code = static_cast<int32_t>(copy.code);
  auto text = bundles_->Translate(language, std::to_string(copy.code), copy.data.is_null() ? Json::object() : copy.data);
  out.info = text && !text->empty() ? *text : copy.message;
  return out;
}

}  // namespace core::grpcserver
