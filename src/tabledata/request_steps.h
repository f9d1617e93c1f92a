// The steps every record-write handler shares: the table id of the path (decoded once more), the client address
// and the request type a caller names.
#pragma once

#include <string>

#include "frame/base/error.h"
#include "frame/http/caller_meta.h"
#include "frame/http/context.h"

namespace core::tabledata {

// The path's table id decoded once more as a query component ("+" is a blank); a bad escape answers the plain
// error "url解码表表名失败:..." (a bad request).
Result<std::string> WriteTableParam(const http::Context& c);
// The client address and the request type are read as every write handler reads them.
using http::ClientAddress;
using http::RequestTypeOf;

}  // namespace core::tabledata
