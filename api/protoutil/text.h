// One-line text form of a protobuf message, as written into log lines.
#pragma once

#include <google/protobuf/message.h>

#include <string>

namespace zv::api::protoutil {

// The message in the compact text form that the platform's log lines carry:
// every field that is set (a proto3 scalar when it is not zero, a message
// field when present, each element of a list) as name:value followed by one
// blank, nested messages as name:<...>, texts in double quotes with C escapes
// and octal for bytes outside printable ASCII, enumerations by name or, when
// unnamed, by number; fields the schema does not declare follow as
// number:value. An empty message gives the empty text.
// Example: `service_id:"zvmt@01" endpoints:<port:8080 protocol:HTTP1 > `.
std::string CompactText(const google::protobuf::Message& message);

}  // namespace zv::api::protoutil
