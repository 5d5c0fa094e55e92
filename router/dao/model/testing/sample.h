// A valid registration for tests: one HTTP/1 endpoint on 8086 that serves
// "/metadata/(.*)" as "/$1", with its health check on the same port.
#pragma once

#include <string>

#include "router/dao/model/localservice.h"

namespace zv::router::dao::model::testing {

inline RegisterServiceRequest SampleRegistration(const std::string& service_id, const std::string& node_id) {
  RegisterServiceRequest r;
  r.set_service_id(service_id);
  r.set_node_id(node_id);
  auto* ep = r.add_endpoints();
  ep->set_port(8086);
  ep->set_protocol(::zv::api::router::registry::HTTP1);
  auto* p = ep->add_paths();
  p->set_match("/metadata/(.*)");
  p->set_replace("/$1");
  r.mutable_health_check_endpoint()->set_port(8086);
  r.mutable_health_check_endpoint()->set_path("/api/v1/system/ping");
  return r;
}

}  // namespace zv::router::dao::model::testing
