#include "platform/calls/report.h"

#include "platform/calls/shapes.h"

namespace core::platform {
namespace {

using calls::ReplyForm;

}  // namespace

CountResult QueryReport(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result) {
  return call::CountedQuery(ctx, project_id, c.ReportClient(), &ReportHolder::GetReportServiceClient,
                            &::report::ReportService::Stub::Query, query, result, ReplyForm::kCoded);
}

Result<std::string> GetReport(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                              Target result) {
  return call::Get(ctx, project_id, c.ReportClient(), &ReportHolder::GetReportServiceClient,
                   &::report::ReportService::Stub::Get, id, result, ReplyForm::kCoded);
}

Status CreateReport(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data, Target result) {
  return call::Create(ctx, project_id, c.ReportClient(), &ReportHolder::GetReportServiceClient,
                      &::report::ReportService::Stub::Create, create_data, result, ReplyForm::kCoded,
                      call::kMarshalCreateVariant);
}

Status BatchCreateReport(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data,
                         Target result) {
  return call::Create(ctx, project_id, c.ReportClient(), &ReportHolder::GetReportServiceClient,
                      &::report::ReportService::Stub::BatchCreate, create_data, result, ReplyForm::kCoded,
                      call::kMarshalCreateVariant);
}

Status UpdateReport(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                    const Doc& update_data, Target result) {
  return call::Update(ctx, project_id, c.ReportClient(), &ReportHolder::GetReportServiceClient,
                      &::report::ReportService::Stub::Update, id, update_data, result);
}

Status DeleteReport(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id, Target result) {
  return call::Delete(ctx, project_id, c.ReportClient(), &ReportHolder::GetReportServiceClient,
                      &::report::ReportService::Stub::Delete, id, result);
}

Status ReplaceReport(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                     const Doc& update_data, Target result) {
  return call::Update(ctx, project_id, c.ReportClient(), &ReportHolder::GetReportServiceClient,
                      &::report::ReportService::Stub::Replace, id, update_data, result);
}

CountResult QueryReportCopy(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result) {
  return call::CountedQuery(ctx, project_id, c.ReportClient(), &ReportHolder::GetReportCopyServiceClient,
                            &::report::ReportCopyService::Stub::Query, query, result, ReplyForm::kCoded);
}

Status BatchCreateReportCopy(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data,
                             Target result) {
  return call::Create(ctx, project_id, c.ReportClient(), &ReportHolder::GetReportCopyServiceClient,
                      &::report::ReportCopyService::Stub::BatchCreate, create_data, result, ReplyForm::kCoded,
                      call::kMarshalCreateVariant);
}

Status UpdateReportCopy(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                        const Doc& update_data, Target result) {
  return call::Update(ctx, project_id, c.ReportClient(), &ReportHolder::GetReportCopyServiceClient,
                      &::report::ReportCopyService::Stub::Update, id, update_data, result);
}

Status DeleteReportCopy(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                        Target result) {
  return call::Delete(ctx, project_id, c.ReportClient(), &ReportHolder::GetReportCopyServiceClient,
                      &::report::ReportCopyService::Stub::Delete, id, result);
}

Status ReplaceReportCopy(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                         const Doc& update_data, Target result) {
  return call::Update(ctx, project_id, c.ReportClient(), &ReportHolder::GetReportCopyServiceClient,
                      &::report::ReportCopyService::Stub::Replace, id, update_data, result);
}

}  // namespace core::platform
