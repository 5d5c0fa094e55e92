// Every record of the access client models, for callers that use many.
#pragma once

#include "accessclient/models/access_token.h"
#include "accessclient/models/errors.h"
#include "accessclient/models/json_codec.h"
#include "accessclient/models/permissions.h"
#include "accessclient/models/service_id.h"
#include "accessclient/models/system.h"
#include "accessclient/models/token.h"
#include "accessclient/models/trace_id.h"
#include "accessclient/models/users.h"
