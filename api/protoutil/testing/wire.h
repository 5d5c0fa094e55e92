// Test helpers for wire encodings: bytes as hex text, decoding from hex and
// comparing messages field by field.
#pragma once

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zv::api::protoutil::testing {

// Bytes as upper-case hex pairs separated by single blanks ("0A 01 61").
std::string Hex(std::string_view bytes);

// The bytes that `hex` spells; blanks are ignored. Fails the current test on
// a malformed text.
std::string Unhex(std::string_view hex);

// The deterministic binary encoding of `message`, as Hex().
std::string EncodeHex(const google::protobuf::Message& message);

// Decodes `hex` into a new M; fails the current test when the bytes do not
// decode.
template <class M>
M DecodeHex(std::string_view hex) {
  M message;
  EXPECT_TRUE(message.ParseFromString(Unhex(hex))) << "cannot decode " << hex;
  return message;
}

// Checks that `hex` decodes as M and encodes back to the same bytes; returns
// the decoded message.
template <class M>
M ExpectRoundTrip(std::string_view hex) {
  M message = DecodeHex<M>(hex);
  EXPECT_EQ(EncodeHex(message), Hex(Unhex(hex))) << M::descriptor()->name();
  return message;
}

// A message and the bytes it must encode to.
struct WireCase {
  const char* name;
  std::shared_ptr<const google::protobuf::Message> message;
  const char* hex;
};

// A new M filled by `fill`, for the tables of wire cases.
template <class M, class Fill>
std::shared_ptr<const google::protobuf::Message> Build(Fill fill) {
  auto message = std::make_shared<M>();
  fill(*message);
  return message;
}

// Checks each case: its message encodes to its bytes, and its bytes decode
// to an equal message.
void ExpectWire(const std::vector<WireCase>& cases);

// Success when both messages are of one type and hold the same fields,
// unrecognised ones included; the failure names the difference.
::testing::AssertionResult SameMessage(const google::protobuf::Message& expected,
                                       const google::protobuf::Message& actual);

}  // namespace zv::api::protoutil::testing
