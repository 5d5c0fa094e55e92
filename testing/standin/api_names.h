// Short names of the APIs the stand-in serves over gRPC, shared by its
// services and the tests that call them.
#pragma once

#include "api/access/authentication/authentication.h"
#include "api/access/config/config.h"
#include "api/access/permission/permission.h"
#include "api/access/serviceregistry/serviceregistry.h"
#include "api/access/token/token.h"
#include "api/router/registry/registry.h"
#include "platform/jws/jws.h"

namespace zv::testing::standin {

namespace jws = platform::jws;
namespace auth = api::access::authentication;
namespace token = api::access::token;
namespace config = api::access::config;
namespace permission = api::access::permission;
namespace sr = api::access::serviceregistry;
namespace registry = api::router::registry;

}  // namespace zv::testing::standin
