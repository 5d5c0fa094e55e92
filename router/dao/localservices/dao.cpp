#include "router/dao/localservices/dao.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "platform/format/format.h"
#include "router/utils/fileutils/fileutils.h"
#include "router/utils/log/log.h"

namespace zv::router::dao::localservices {

namespace fs = std::filesystem;
namespace log = ::zv::router::utils::log;
namespace fileutils = ::zv::router::utils::fileutils;
namespace model = ::zv::router::dao::model;
namespace reg = ::zv::api::router::registry;

namespace {

// Protocols are stored as numbers; a name is read too, for hand-made files.
reg::EndpointProtocol ReadProtocol(const YAML::Node& node) {
  try {
    return static_cast<reg::EndpointProtocol>(node.as<int>());
  } catch (const YAML::Exception&) {
    reg::EndpointProtocol p = reg::ENDPOINT_PROTOCOL_UNSPECIFIED;
    if (!reg::EndpointProtocol_Parse(node.as<std::string>(), &p)) {
      throw YAML::RepresentationException(node.Mark(), "unknown protocol " + node.as<std::string>());
    }
    return p;
  }
}

std::string Str(const YAML::Node& map, const char* key) {
  const YAML::Node n = map[key];
  return n && !n.IsNull() ? n.as<std::string>() : std::string();
}

int Int(const YAML::Node& map, const char* key) {
  const YAML::Node n = map[key];
  return n && !n.IsNull() ? n.as<int>() : 0;
}

// Bounds on what one stored registration may hold.
constexpr int kMaxEndpoints = 256;
constexpr int kMaxPathsPerEndpoint = 1024;

// Walks the parse events only to find aliases: the store never writes one,
// and each would be expanded again for every use.
class AliasFinder : public YAML::EventHandler {
 public:
  bool found = false;
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { found = true; }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

bool HasAlias(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  AliasFinder finder;
  while (parser.HandleNextDocument(finder)) {
    if (finder.found) return true;
  }
  return finder.found;
}

class dao : public Dao {
 public:
  dao(utils::home::AppHomePtr home, utils::nodeinfo::HolderPtr node_info)
      : home_(std::move(home)), nodeInfo_(std::move(node_info)) {}

  zv::Status Upsert(const zv::Context& ctx, const model::LocalServicePtr& service) override {
    if (!service) return zv::Fail(zv::Error("cannot persist nil local service registration data"));
    if (service->GetServiceId().empty()) {
      return zv::Fail(zv::Error("cannot persist local service registration data with missing service id"));
    }
    const std::string path = getFilePath(service->GetServiceId());
    log::logf(ctx, log::Level::kDebug, "Persisting registration data of service '%s' to %s", service->GetServiceId(),
              path);
    return fileutils::AtomicWriteFile(ctx, path, RegistrationToYaml(service->Registration()));
  }

  zv::Result<std::vector<model::LocalServicePtr>> FindAll(const zv::Context& ctx) override {
    log::logf(ctx, log::Level::kTrace, "Fetching all persisted local services registration data");
    const std::string dir = home_->LocalServicesDir();
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return zv::Fail(zv::SystemError("open", dir, ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return zv::Fail(zv::SystemError("readdirent", dir, ec.value()));
      files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());

    std::vector<model::LocalServicePtr> out;
    for (const auto& file : files) {
      if (file.extension() != ".yaml") continue;
      const std::string name = file.filename().string();
      if (const auto size = fs::file_size(file, ec); !ec && size > kMaxRegistrationBytes) {
        log::logf(ctx, log::Level::kWarn, "Failed reading persisted registration data from file %s, skipping; %v", name,
                  zv::format::Sprintf("file is larger than %d bytes", kMaxRegistrationBytes));
        continue;
      }
      auto text = fileutils::ReadOptionalFile(ctx, file.string());
      if (!text) {
        log::logf(ctx, log::Level::kWarn, "Failed reading persisted registration data from file %s, skipping; %v", name,
                  text.error());
        continue;
      }
      auto registration = RegistrationFromYaml(*text);
      if (!registration) {
        log::logf(ctx, log::Level::kWarn, "Failed unmarshalling persisted registration data from file %s, skipping; %v",
                  name, registration.error());
        continue;
      }
      if (registration->node_id() != nodeInfo_->NodeId()) {
        log::logf(ctx, log::Level::kDebug,
                  "Persisted registration data from file %s contained unexpected node id: %s, expected: %s, skipping",
                  name, registration->node_id(), nodeInfo_->NodeId());
        continue;
      }
      out.push_back(model::NewLocalService(std::move(*registration)));
    }
    return out;
  }

  zv::Status Delete(const zv::Context& ctx, const std::string& service_id) override {
    log::logf(ctx, log::Level::kDebug, "Deleting persisted registration data for service '%s'", service_id);
    const std::string path = getFilePath(service_id);
    std::error_code ec;
    if (!fs::remove(path, ec)) {
      return zv::Fail(zv::SystemError("remove", path, ec ? ec.value() : ENOENT));
    }
    return zv::Ok();
  }

 private:
  std::string getFilePath(const std::string& service_id) const {
    return (fs::path(home_->LocalServicesDir()) / fileutils::SafeFileName(service_id, "yaml")).string();
  }

  utils::home::AppHomePtr home_;
  utils::nodeinfo::HolderPtr nodeInfo_;
};

}  // namespace

std::string RegistrationToYaml(const model::RegisterServiceRequest& r) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "endpoints" << YAML::Value << YAML::BeginSeq;
  for (const auto& e : r.endpoints()) {
    out << YAML::BeginMap;
    out << YAML::Key << "paths" << YAML::Value << YAML::BeginSeq;
    for (const auto& p : e.paths()) {
      // Quoted, so that no pattern is ever read back as another YAML type.
      out << YAML::BeginMap << YAML::Key << "match" << YAML::Value << YAML::DoubleQuoted << p.match() << YAML::Key
          << "replace" << YAML::Value << YAML::DoubleQuoted << p.replace() << YAML::EndMap;
    }
    out << YAML::EndSeq;
    out << YAML::Key << "port" << YAML::Value << e.port();
    out << YAML::Key << "protocol" << YAML::Value << static_cast<int>(e.protocol());
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
  if (r.has_health_check_endpoint()) {
    out << YAML::Key << "healthcheckendpoint" << YAML::Value << YAML::BeginMap << YAML::Key << "path" << YAML::Value
        << YAML::DoubleQuoted << r.health_check_endpoint().path() << YAML::Key << "port" << YAML::Value
        << r.health_check_endpoint().port() << YAML::EndMap;
  }
  out << YAML::Key << "nodeid" << YAML::Value << YAML::DoubleQuoted << r.node_id();
  out << YAML::Key << "serviceid" << YAML::Value << YAML::DoubleQuoted << r.service_id();
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

zv::Result<model::RegisterServiceRequest> RegistrationFromYaml(const std::string& text) {
  auto invalid = [](std::string why) { return zv::Fail(zv::Error(std::move(why), zv::ErrorKind::kInvalidArgument)); };
  if (text.size() > kMaxRegistrationBytes) {
    return invalid(zv::format::Sprintf("registration data is larger than %d bytes", kMaxRegistrationBytes));
  }
  try {
    if (HasAlias(text)) return invalid("registration data contains YAML aliases, which are not accepted");
    const YAML::Node root = YAML::Load(text);
    if (!root || root.IsNull()) return invalid("registration data is torn: the file is empty");
    if (!root.IsMap()) return invalid("registration data is not a mapping");
    // The store writes these two keys last: without them the file was cut
    // short (a torn write), whatever else it holds.
    for (const char* key : {"nodeid", "serviceid"}) {
      if (!root[key]) return invalid(zv::format::Sprintf("registration data is torn: key '%s' is missing", key));
    }
    model::RegisterServiceRequest r;
    r.set_service_id(Str(root, "serviceid"));
    r.set_node_id(Str(root, "nodeid"));
    if (const YAML::Node endpoints = root["endpoints"]; endpoints && !endpoints.IsNull()) {
      if (endpoints.size() > kMaxEndpoints) return invalid("registration data holds too many endpoints");
      for (const auto& e : endpoints) {
        auto* ep = r.add_endpoints();
        ep->set_port(Int(e, "port"));
        if (const YAML::Node p = e["protocol"]; p && !p.IsNull()) ep->set_protocol(ReadProtocol(p));
        if (const YAML::Node paths = e["paths"]; paths && !paths.IsNull()) {
          if (paths.size() > kMaxPathsPerEndpoint) return invalid("registration data holds too many paths");
          for (const auto& p : paths) {
            auto* path = ep->add_paths();
            path->set_match(Str(p, "match"));
            path->set_replace(Str(p, "replace"));
          }
        }
      }
    }
    if (const YAML::Node hc = root["healthcheckendpoint"]; hc && !hc.IsNull()) {
      auto* h = r.mutable_health_check_endpoint();
      h->set_path(Str(hc, "path"));
      h->set_port(Int(hc, "port"));
    }
    return r;
  } catch (const YAML::Exception& e) {
    return zv::Fail(zv::Error(e.what(), zv::ErrorKind::kInvalidArgument));
  }
}

DaoPtr NewDao(utils::home::AppHomePtr home, utils::nodeinfo::HolderPtr node_info) {
  return std::make_shared<dao>(std::move(home), std::move(node_info));
}

}  // namespace zv::router::dao::localservices
