// gRPC's view of the engine's own answers.

#include "platform/gantry/grpc_answer.h"

#include "platform/strings/strings.h"

namespace zv::platform::gantry {

namespace {

// A message is for people; a long upstream error text is not carried whole.
constexpr size_t kMaxMessage = 1024;

}  // namespace

bool IsGrpcContentType(std::string_view value) {
  constexpr std::string_view kGrpc = "application/grpc";
  if (value.size() < kGrpc.size() || !strings::EqualFoldAscii(value.substr(0, kGrpc.size()), kGrpc)) return false;
  if (value.size() == kGrpc.size()) return true;
  const char next = value[kGrpc.size()];
  return next == '+' || next == ';' || next == ' ' || next == '\t';
}

int GrpcCodeForHttpStatus(unsigned http_status) {
  switch (http_status) {
    case 400: return 13;  // a request the engine refuses to read: a protocol fault
    case 401: return 16;
    case 403: return 7;
    case 404:
    case 405:
    case 501: return 12;
    case 408: return 4;
    case 413:
    case 431: return 8;
    case 429:
    case 502:
    case 503:
    case 504: return 14;
    case 500:
    case 508: return 13;
    default: return 2;
  }
}

std::string GrpcMessage(std::string_view text) {
  text = strings::TrimSpace(text);
  if (text.size() > kMaxMessage) text = text.substr(0, kMaxMessage);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c <= 0x7E && c != '%') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace zv::platform::gantry
