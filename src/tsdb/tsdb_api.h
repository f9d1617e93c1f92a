// The routes under "/core/data": history queries and latest values (the list in the URL for GET, in the body for
// POST) and the manual writes of data-point values, answered for the caller of the token.
#pragma once

#include <memory>

#include "frame/auth/auther.h"
#include "frame/http/context.h"
#include "tsdb/tsdb_service.h"

namespace core::tsdb {

class TsdbAPI {
 public:
  TsdbAPI(std::shared_ptr<const Tsdb> bll, std::shared_ptr<const auth::Auther> auth)
      : TsdbBll(std::move(bll)), Auth(std::move(auth)) {}

  void FindQuery(http::Context& c) const;                      // GET /core/data/query?query=[...]
  void FindQueryPost(http::Context& c) const;                  // POST /core/data/query
  void FindQueryTagsRealtimeData(http::Context& c) const;      // GET /core/data/latest?query=[...]
  void FindQueryTagsRealtimeDataPost(http::Context& c) const;  // POST /core/data/latest
  void ManualSendData(http::Context& c) const;                 // POST /core/data/save
  void ManualModifyData(http::Context& c) const;               // PATCH /core/data/modify

 private:
  void Answer(http::Context& c, const std::string& project, Json& queries) const;
  void AnswerLatest(http::Context& c, const std::string& project, const Json& items) const;

  std::shared_ptr<const Tsdb> TsdbBll;
  std::shared_ptr<const auth::Auther> Auth;
};

// The list of a request (history queries, latest-value items): a JSON list whose items are objects; anything else
// is refused.
Status CheckQueryList(const Json& doc);

}  // namespace core::tsdb
