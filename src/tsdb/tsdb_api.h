// The history routes under "/core/data": the query list in the URL (GET) or the body (POST), answered for the
// caller of the token.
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

  void FindQuery(http::Context& c) const;      // GET /core/data/query?query=[...]
  void FindQueryPost(http::Context& c) const;  // POST /core/data/query

 private:
  void Answer(http::Context& c, const std::string& project, Json& queries) const;

  std::shared_ptr<const Tsdb> TsdbBll;
  std::shared_ptr<const auth::Auther> Auth;
};

// The query list of a request: a JSON list whose items are objects; anything else is refused.
Status CheckQueryList(const Json& doc);

}  // namespace core::tsdb
