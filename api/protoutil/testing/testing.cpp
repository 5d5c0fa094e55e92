#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <string>

#include "api/protoutil/testing/schema.h"
#include "api/protoutil/testing/server.h"
#include "api/protoutil/testing/wire.h"

namespace zv::api::protoutil::testing {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int d = digit(c);
    if (d < 0) {
      ADD_FAILURE() << "not a hex digit in \"" << hex << "\"";
      return out;
    }
    if (high < 0) {
      high = d;
    } else {
      out += static_cast<char>(high << 4 | d);
      high = -1;
    }
  }
  if (high >= 0) ADD_FAILURE() << "odd number of hex digits in \"" << hex << "\"";
  return out;
}

std::string EncodeHex(const google::protobuf::Message& message) {
  std::string bytes;
  {
    google::protobuf::io::StringOutputStream raw(&bytes);
    google::protobuf::io::CodedOutputStream coded(&raw);
    coded.SetSerializationDeterministic(true);
    EXPECT_TRUE(message.SerializeToCodedStream(&coded));
  }
  return Hex(bytes);
}

void ExpectWire(const std::vector<WireCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeHex(*c.message), Hex(Unhex(c.hex)));
    std::unique_ptr<google::protobuf::Message> decoded(c.message->New());
    EXPECT_TRUE(decoded->ParseFromString(Unhex(c.hex)));
    EXPECT_TRUE(SameMessage(*c.message, *decoded));
  }
}

::testing::AssertionResult SameMessage(const google::protobuf::Message& expected,
                                       const google::protobuf::Message& actual) {
  google::protobuf::util::MessageDifferencer differ;
  std::string report;
  differ.ReportDifferencesToString(&report);
  if (differ.Compare(expected, actual)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << report << "expected: " << expected.ShortDebugString()
                                       << "\nactual:   " << actual.ShortDebugString();
}

const google::protobuf::FileDescriptor* ExpectFileLayout(const FileLayout& layout) {
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
      std::string(layout.file_name));
  if (file == nullptr) {
    ADD_FAILURE() << "no schema file registered as " << layout.file_name;
    return nullptr;
  }
  EXPECT_EQ(file->package(), layout.package);
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  std::vector<std::string_view> imports, messages, enums;
  for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
  for (int i = 0; i < file->message_type_count(); ++i) {
    messages.push_back(file->message_type(i)->name());
  }
  for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->name());
  EXPECT_EQ(imports, layout.imports) << "imports of " << layout.file_name;
  EXPECT_EQ(messages, layout.messages) << "messages of " << layout.file_name;
  EXPECT_EQ(enums, layout.enums) << "enumerations of " << layout.file_name;
  return file;
}

void ExpectRpcs(std::string_view full_name, const std::vector<RpcCase>& rpcs) {
  const auto* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(full_name));
  if (service == nullptr) {
    ADD_FAILURE() << "no service " << full_name;
    return;
  }
  EXPECT_EQ(service->method_count(), static_cast<int>(rpcs.size())) << full_name;
  for (int i = 0; i < service->method_count() && i < static_cast<int>(rpcs.size()); ++i) {
    const auto* method = service->method(i);
    const auto& want = rpcs[i];
    EXPECT_EQ(method->name(), want.rpc) << full_name << " rpc #" << i;
    EXPECT_EQ("/" + service->full_name() + "/" + method->name(), want.path);
    EXPECT_EQ(method->client_streaming(), want.client_streaming) << want.rpc;
    EXPECT_EQ(method->server_streaming(), want.server_streaming) << want.rpc;
  }
}

LoopbackServer::LoopbackServer(const std::vector<grpc::Service*>& services) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  for (auto* service : services) builder.RegisterService(service);
  server_ = builder.BuildAndStart();
}

LoopbackServer::~LoopbackServer() {
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

std::shared_ptr<grpc::Channel> LoopbackServer::NewChannel() const {
  return grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                             grpc::InsecureChannelCredentials());
}

}  // namespace zv::api::protoutil::testing
