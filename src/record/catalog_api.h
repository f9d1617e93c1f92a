// The catalog tree under "/core/catalog": list and get read no token; create, partial update, replace and delete
// verify the caller's token (a request without one is refused before anything changes), and creation files the
// catalog under the caller's user id.
#pragma once

#include <memory>

#include "frame/auth/auther.h"
#include "frame/http/context.h"
#include "record/catalog_service.h"

namespace core::record {

class CatalogAPI {
 public:
  CatalogAPI(std::shared_ptr<const CatalogService> service, std::shared_ptr<const auth::Auther> auther);

  // Query parameter "query": a query option as JSON. The list, with the header "Count".
  void Query(http::Context& c);
  void Get(http::Context& c);
  // {"InsertedID": id}.
  void Create(http::Context& c);
  // A partial form; a key "<object>.<member>" also sets that member of the object; a key sent as null is cleared.
  void Update(http::Context& c);
  void Replace(http::Context& c);
  // Query parameter "cascade": "true" deletes the tables filed under the subtree. {"ids": [the tables deleted]}.
  void Delete(http::Context& c);

 private:
  std::shared_ptr<const CatalogService> service_;
  std::shared_ptr<const auth::Auther> auther_;
};

}  // namespace core::record
