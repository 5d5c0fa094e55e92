// Hooks through which the Go-verb formatter (platform/format) prints
// generated protobuf types: "%v" of a message gives its compact text form,
// "%v" of an enumeration its name (or its number when unnamed).
//
// Each generated package brings these into its own namespace with
// `using ::zv::api::protoutil::GoFormat;` so that argument-dependent lookup
// finds them.
#pragma once

#include <google/protobuf/message.h>

#include <concepts>
#include <string>

#include "api/protoutil/enum.h"
#include "api/protoutil/text.h"

namespace zv::api::protoutil {

template <class M>
requires std::derived_from<M, google::protobuf::Message> std::string GoFormat(const M& message,
                                                                              bool /*plus*/) {
  return CompactText(message);
}

template <ProtoEnum E>
std::string GoFormat(const E& value, bool /*plus*/) {
  return EnumString(value);
}

}  // namespace zv::api::protoutil
