// Oracle: jdbc:oracle:thin:@connect to the driver's "user/password@connect",
// where connect is a DESCRIPTION list, "host:port/service" or, for a SID,
// a DESCRIPTION list built from host, port and SID.
#pragma once

#include <string>
#include <string_view>

#include "commons/log/logger.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::base::dbutil::oracle {

// The connect part of a URL: exactly one of sid and service is set.
struct oracleDbUrl {
  std::string hostname;
  std::string port;
  std::string sid;
  std::string service;
};

// Reads "host[:port]:sid" or "[//]host[:port]/service" (port 1521 when
// none); fails with "Could not parse jdbc url's connect part: %s".
Result<oracleDbUrl> parse(std::string_view connect);

// The native string for the whole JDBC `url`, with the user and password
// put in. Fails with "Could not parse jdbc url: %s" (the URL, masked) unless
// the URL holds exactly one "@".
Result<std::string> Convert(const zv::Context& ctx, commons::log::Logger& logger, std::string_view url,
                            std::string_view user, std::string_view password);

}  // namespace zv::metadata::base::dbutil::oracle
