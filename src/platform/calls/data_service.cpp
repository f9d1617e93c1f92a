#include "platform/calls/data_service.h"

#include "platform/calls/shapes.h"

namespace core::platform {
namespace {

using calls::Exchange;
using calls::ProjectCall;
using calls::ReplyForm;
using Groups = ::dataService::DataGroupService;
using Interfaces = ::dataService::DataInterfaceService;

// The record calls of one service of the pair; S is the group or the interface service.
template <class S, auto Getter>
struct Records {
  static CountResult Query(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query,
                           const Target& result) {
    return call::CountedQuery(ctx, project_id, c.DataServiceClient(), Getter, &S::Stub::Query, query, result,
                              ReplyForm::kCoded);
  }

  static CountResult CreateMany(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data) {
    auto build = [&]() -> Result<api::CreateRequest> {
      auto data = call::EncodeFixed(create_data, call::kMarshalCreate);
      if (!data) return core::Fail(data.error());
      api::CreateRequest req;
      req.set_data(std::move(*data));
      return req;
    };
    return calls::CountOnly(Exchange(call::Checks({{!create_data.Given(), call::kCreateEmpty}}),
                                     c.DataServiceClient(), Getter, &S::Stub::CreateMany, build,
                                     ProjectCall(ctx, project_id), ReplyForm::kCoded));
  }

  // Replace and Update: "更新数据为空", stub lookup, encoding with the encoder's text; nothing decoded.
  static Status Change(Client& c, const Ctx& ctx, const std::string& project_id,
                       call::Method<S, api::UpdateRequest> method, const std::string& id, const Doc& create_data) {
    auto build = [&]() -> Result<api::UpdateRequest> {
      auto data = call::EncodeWith(create_data, "marshal 更新数据错误,{}");
      if (!data) return core::Fail(data.error());
      api::UpdateRequest req;
      req.set_id(id);
      req.set_data(std::move(*data));
      return req;
    };
    return calls::Done(Exchange(call::Checks({{!create_data.Given(), call::kUpdateEmpty}}), c.DataServiceClient(),
                                Getter, method, build, ProjectCall(ctx, project_id), ReplyForm::kCoded));
  }

  static Status Delete(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id) {
    auto build = [&]() -> Result<api::GetOrDeleteRequest> {
      api::GetOrDeleteRequest req;
      req.set_id(id);
      return req;
    };
    return calls::Done(Exchange(Ok(), c.DataServiceClient(), Getter, &S::Stub::Delete, build,
                                ProjectCall(ctx, project_id), ReplyForm::kCoded));
  }

  static CountResult DeleteMany(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& filter) {
    auto q = call::EncodeQuery(filter);
    Status pre = q ? Ok() : Status(core::Fail(q.error()));
    auto build = [&]() -> Result<api::QueryRequest> {
      api::QueryRequest req;
      req.set_query(*q);
      return req;
    };
    return calls::CountOnly(Exchange(pre, c.DataServiceClient(), Getter, &S::Stub::DeleteMany, build,
                                     ProjectCall(ctx, project_id), ReplyForm::kCoded));
  }
};

using GroupRecords = Records<Groups, &DataServiceHolder::GetDataGroupServiceClient>;
using InterfaceRecords = Records<Interfaces, &DataServiceHolder::GetDataInterfaceServiceClient>;

}  // namespace

CountResult QueryDataGroup(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query,
                           Target result) {
  return GroupRecords::Query(c, ctx, project_id, query, result);
}
CountResult CreateDataGroups(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data,
                             Target) {
  return GroupRecords::CreateMany(c, ctx, project_id, create_data);
}
Status ReplaceDataGroup(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                        const Doc& create_data) {
  return GroupRecords::Change(c, ctx, project_id, &Groups::Stub::Replace, id, create_data);
}
Status UpdateDataGroup(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                       const Doc& create_data) {
  return GroupRecords::Change(c, ctx, project_id, &Groups::Stub::Update, id, create_data);
}
Status DeleteDataGroup(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id) {
  return GroupRecords::Delete(c, ctx, project_id, id);
}
CountResult DeleteManyDataGroups(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& filter) {
  return GroupRecords::DeleteMany(c, ctx, project_id, filter);
}

CountResult QueryDataInterface(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query,
                               Target result) {
  return InterfaceRecords::Query(c, ctx, project_id, query, result);
}
CountResult CreateDataInterfaces(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data,
                                 Target) {
  return InterfaceRecords::CreateMany(c, ctx, project_id, create_data);
}
Status ReplaceDataInterface(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                            const Doc& create_data) {
  return InterfaceRecords::Change(c, ctx, project_id, &Interfaces::Stub::Replace, id, create_data);
}
Status UpdateDataInterface(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                           const Doc& create_data) {
  return InterfaceRecords::Change(c, ctx, project_id, &Interfaces::Stub::Update, id, create_data);
}
Status DeleteDataInterface(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id) {
  return InterfaceRecords::Delete(c, ctx, project_id, id);
}
CountResult DeleteManyDataInterfaces(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& filter) {
  return InterfaceRecords::DeleteMany(c, ctx, project_id, filter);
}

Result<ProxyResult> DataInterfaceProxy(Client& c, const Ctx& ctx, const std::string& project_id,
                                       const std::string& key, const Doc& data) {
  if (auto st = call::Checks({{key.empty(), "key为空"}, {!data.Given(), "请求数据为空"}}); !st) {
    return core::Fail(st.error());
  }
  auto stub = call::Lookup(c.DataServiceClient(), &DataServiceHolder::GetDataServiceClient);
  if (!stub) return core::Fail(stub.error());
  auto d = call::EncodeWith(data, "序列化请求数据错误,{}");
  if (!d) return core::Fail(d.error());
  ::dataService::Request req;
  req.set_key(key);
  req.set_data(std::move(*d));
  auto reply = call::Invoke(*stub, ProjectCall(ctx, project_id), &::dataService::DataService::Stub::Proxy, req);
  if (!reply) return core::Fail(call::RequestError(reply.error()));
  if (!reply->status()) {
    // A status-400 error with the reply's code, an empty object as data, and a plain cause of the same text.
    std::string text = fmt::format("响应不成功, {}, {}", reply->info(), reply->detail());
    Error e = NewErrorMsg(Errorf(text), text);
    e.status = 400;
    e.code = reply->code();
    e.data = Json::object();
    return core::Fail(std::move(e));
  }
  return ProxyResult{reply->http_code(), reply->headers(), reply->result()};
}

}  // namespace core::platform
