// The shared test client, under this folder's test namespace.
#pragma once

#include "support/http_client.h"

namespace core::media::testing {
using core::testing::Client;
using core::testing::Reply;
}  // namespace core::media::testing
