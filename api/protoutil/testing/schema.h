// Test helpers that check a compiled schema against the layout its peers
// rely on: file name, package, declaration order and rpc paths.
#pragma once

#include <google/protobuf/descriptor.h>

#include <string_view>
#include <vector>

namespace zv::api::protoutil::testing {

struct FileLayout {
  std::string_view file_name;  // the name it is registered under
  std::string_view package;
  std::vector<std::string_view> imports;
  std::vector<std::string_view> messages;  // top level, in declaration order
  std::vector<std::string_view> enums;     // top level, in declaration order
};

// Checks that a proto3 schema file is registered under the layout's name
// with exactly its package, imports, messages and enumerations, in order
// (the order fixes each type's index in the file descriptor). Returns the
// file, or nullptr when it is not registered.
const google::protobuf::FileDescriptor* ExpectFileLayout(const FileLayout& layout);

struct RpcCase {
  std::string_view rpc;
  std::string_view path;  // the full method name the client sends
  bool client_streaming;
  bool server_streaming;
};

// Checks that the service `full_name` has exactly `rpcs`, in this order.
void ExpectRpcs(std::string_view full_name, const std::vector<RpcCase>& rpcs);

}  // namespace zv::api::protoutil::testing
