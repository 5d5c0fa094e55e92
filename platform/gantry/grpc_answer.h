#pragma once

// Private to the engine: how an answer the engine makes itself (no route,
// no server, an upstream that failed) reads to a gRPC client. gRPC clients
// expect HTTP 200 with the outcome in "grpc-status" and "grpc-message"; a
// plain 404 or 503 with a text body is, to many of them, a broken stream.
// Pure functions, safe from any thread.

#include <string>
#include <string_view>

namespace zv::platform::gantry {

// True for a gRPC request's content type: "application/grpc", alone or
// with a "+" subtype ("+proto", "+json") or parameters, in any case.
// gRPC-Web ("application/grpc-web...") is not gRPC: it is answered as HTTP.
bool IsGrpcContentType(std::string_view value);

inline constexpr int kGrpcDeadlineExceeded = 4;

// The gRPC status code an error answer of `http_status` stands for: 12
// (UNIMPLEMENTED) for no route or method, 14 (UNAVAILABLE) for an upstream
// that cannot be reached or did not answer, 8 (RESOURCE_EXHAUSTED) for a
// request too large, 13 (INTERNAL) for a request the engine cannot take or
// its own failure; 2 (UNKNOWN) for anything else.
int GrpcCodeForHttpStatus(unsigned http_status);

// "grpc-message" as gRPC carries it: bytes outside printable ASCII and "%"
// percent-encoded, surrounding white space dropped, cut to a bound.
std::string GrpcMessage(std::string_view text);

}  // namespace zv::platform::gantry
