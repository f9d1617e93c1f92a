// Typed calls of the flow engine. No envelope on these replies: there is no reply check and no decoding, and every
// failure, a failed remote call included, is a plain failure. The project travels unchanged, even when empty.
#include "platform/call.h"
#include "platform/client.h"
#include "platform/holders.h"

namespace core::platform {
namespace {

// Differs from ProjectMetadata, which would replace an empty project with "default".
MetadataMap EngineMetadata(const std::string& project_id) { return MetadataMap{{kProjectKey, project_id}}; }

// Keeps only the text of the failure, placed after a fixed prefix; NewMsg attaches no cause,
// status or code, so callers cannot tell a timeout from a refusal except by reading the message.
Error RunError(const Error& e) { return NewMsg("流程执行错误,{}", e.Text()); }

}  // namespace

Result<RunResponse> Client::Run(const Ctx& ctx, const std::string& project_id, const std::string& flow_config,
                                const std::string& element, const Doc& variables) {
  // Encoding comes first, so variables that have no JSON form, such as a NaN, end the call before
  // the stub is looked up, a step whose getter may have to open the connection.
  auto vars = call::EncodeWith(variables, "序列化变量错误,{}");
  // The qualification is needed: inside a member function plain Fail would find Client::Fail, the
  // remote call defined below, and not the helper that builds a failed result.
  if (!vars) return core::Fail(vars.error());
  auto stub = call::Lookup(*flow_engine_client_, &EngineHolder::GetDataServiceClient);
  if (!stub) return core::Fail(stub.error());
  ::engine::RunRequest req;
  req.set_projectid(project_id);
  req.set_config(flow_config);
  req.set_element(element);
  req.set_variables(*vars);
  // The project goes out twice, as a request field and as call metadata.
  auto reply = call::Invoke(*stub, GetGrpcContext(ctx, EngineMetadata(project_id)), &::engine::EngineService::Stub::Run,
                            req);
  if (!reply) return core::Fail(RunError(reply.error()));
  return RunResponse{reply->job()};
}

Status Client::Resume(const Ctx& ctx, const std::string& project_id, const std::string& job_id,
                      const std::string& element_id, const Doc& variables) {
  auto vars = call::EncodeWith(variables, "序列化变量错误,{}");
  if (!vars) return core::Fail(vars.error());
  auto stub = call::Lookup(*flow_engine_client_, &EngineHolder::GetDataServiceClient);
  if (!stub) return core::Fail(stub.error());
  ::engine::ResumeRequest req;
  req.set_projectid(project_id);
  req.set_jobid(job_id);
  req.set_elementid(element_id);
  req.set_variables(*vars);
  // The reply is tested only for success; nothing in its content reaches the caller.
  auto reply = call::Invoke(*stub, GetGrpcContext(ctx, EngineMetadata(project_id)),
                            &::engine::EngineService::Stub::Resume, req);
  if (!reply) return core::Fail(RunError(reply.error()));
  return Ok();
}

// Reports an element's failure to the engine. The message is sent as plain text, with no encoding
// step, and an Ok result means that the report was delivered, not that the job is fine.
Status Client::Fail(const Ctx& ctx, const std::string& project_id, const std::string& job_id,
                    const std::string& element_id, const std::string& err_message) {
  auto stub = call::Lookup(*flow_engine_client_, &EngineHolder::GetDataServiceClient);
  if (!stub) return core::Fail(stub.error());
  ::engine::FailRequest req;
  req.set_projectid(project_id);
  req.set_jobid(job_id);
  req.set_elementid(element_id);
  req.set_errormessage(err_message);
  auto reply =
      call::Invoke(*stub, GetGrpcContext(ctx, EngineMetadata(project_id)), &::engine::EngineService::Stub::Fail, req);
  if (!reply) return core::Fail(RunError(reply.error()));
  return Ok();
}

}  // namespace core::platform
