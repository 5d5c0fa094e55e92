// Reading the platform topology that the access service answers on
// "/api/v1/topology": the JSON mapping of one HeartbeatInfo.
#pragma once

#include <string_view>

#include "api/access/serviceregistry/serviceregistry.h"
#include "platform/core/result.h"

namespace com::zorvik::access::v1::serviceregistry {

// Decodes a topology answer. Accepts each member under its declared name
// ("service_id") or its JSON name ("serviceId"), `state` as a name or a
// number (an unnamed number is kept as it is), 64-bit numbers as JSON
// numbers or decimal text, and null or a missing member as the zero value;
// members the schema does not declare, anywhere, are ignored, and so is a
// state name the schema does not know (the state then reads as
// SERVICE_STATE_UNSPECIFIED). Anything else that does not fit the message
// (malformed JSON, a text where a list belongs) fails with an error of kind
// kInvalidArgument carrying the parser's message.
zv::Result<HeartbeatInfo> ParseTopology(std::string_view json);

}  // namespace com::zorvik::access::v1::serviceregistry
