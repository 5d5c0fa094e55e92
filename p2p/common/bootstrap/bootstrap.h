// What every p2p program builds first: its loggers over the commons logger
// factory, the trace id of log lines, the plain gRPC server with one log
// line per call, and the TLS client connection that trusts only the access
// service's root certificate. Everything here is safe to share between
// threads once built.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "commons/home/home.h"
#include "commons/log/factory.h"
#include "p2p/common/auth/access_wrapper.h"
#include "p2p/common/config/config.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::p2p::common::bootstrap {

// One log block of a p2p configuration, as written; zero and empty where the
// key is absent.
struct GenericLogConfigAdapter {
  std::string LogFileName;            // logFileName
  std::int64_t MaxSizeInMb = 0;       // maxSizeInMb
  std::int64_t MaxAmountOfFiles = 0;  // maxAmountOfFiles
  std::int64_t MaxAgeInDays = 0;      // MaxAgeInDays
  bool ShouldCompress = false;        // shouldCompress
  bool ConsoleOut = false;            // consoleOut
  std::int64_t RotationIntervalSeconds = 0;  // rotationIntervalSeconds

  zv::commons::log::FileConfig AsFileConfig() const;
};

// The effective settings of one log file: the default name, 50 MB, 7 files,
// 7 days and no rotation interval where the block sets nothing; `console`
// forces the console copy on.
zv::commons::log::FileConfig LogContextContainer(const zv::commons::log::FileConfig& configured,
                                                 const std::string& context_name, bool console);

// The four log files under the home's log folder, named after the service,
// the service log also on the console; every logger at `log_level`.
zv::commons::log::LoggerConfig NewLoggerConfigAdapter(const zv::Context& ctx, const std::string& service_name,
                                                      const zv::commons::home::ZorvikServiceHome& home,
                                                      const zv::commons::log::LoggerLevel& log_level,
                                                      const config::CommonConfig& cfg);

// The loggers of a factory by name.
std::shared_ptr<config::LoggerBearer> NewLoggerBearer(std::shared_ptr<zv::commons::log::LoggerFactory> factory);

// Builds the settings and the factory (with ExtractTraceId) and the bearer.
std::shared_ptr<config::LoggerBearer> InitLogger(const zv::Context& ctx, const std::string& service_name,
                                                 const zv::commons::home::ZorvikServiceHome& home,
                                                 const zv::commons::log::LoggerLevel& log_level,
                                                 const config::CommonConfig& cfg,
                                                 zv::commons::log::LoggerFactoryOptions options = {});

// The text stored under the context key "traceid" (see kTraceIdKey); "".
inline const zv::ContextKey<std::string> kTraceIdKey{"traceid"};
std::string ExtractTraceId(const zv::Context& ctx);

// The log line of one call: "[grpc][unary|stream][<elapsed>][<method>][<code>]".
std::string GrpcLogLine(bool unary, std::chrono::nanoseconds elapsed, const std::string& method, int code);

using RegisterFunc = std::function<void(grpc::ServerBuilder&)>;

// Builds a plain gRPC server listening on `self_url` ("host:port", ":port"
// for every interface), registers the caller's services with
// `register_func`, logs every call on the logger "grpc" and starts serving.
// A port that cannot be bound logs "Failed to listen: %+v, Cause: %+v" at
// panic level (which raises) and fails. The caller stops the server.
zv::Result<std::unique_ptr<grpc::Server>> StartGrpcServer(const zv::Context& ctx, config::LoggerBearer& loggers,
                                                          const RegisterFunc& register_func,
                                                          const std::string& self_url);

// A TLS connection to `target_url` ("host:port") that trusts only the
// access service's root certificate; it connects in the background.
zv::Result<std::shared_ptr<grpc::Channel>> InitGrpcTlsConnection(const zv::Context& ctx,
                                                                 accesswrapper::AccessWrapper& access,
                                                                 const std::string& target_url);
// The same with the root certificate given as standard Base64 of its DER.
zv::Result<std::shared_ptr<grpc::Channel>> TlsConnectionFromRootCa(std::string_view root_ca_base64,
                                                                   const std::string& target_url);

// Drops the connection; its calls end and it closes when nothing else holds it.
void CloseConnection(const zv::Context& ctx, zv::commons::log::Logger& logger, std::shared_ptr<grpc::Channel>& conn);

}  // namespace zv::p2p::common::bootstrap
