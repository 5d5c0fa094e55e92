#include "event/features/system/system.h"

#include <filesystem>

#include "accessclient/utils/serviceid/serviceid.h"
#include "commons/supportbundle/supportbundle.h"
#include "event/utils/log/log.h"
#include "event/utils/resterror/resterror.h"
#include "platform/format/format.h"
#include "platform/http/server/content.h"
#include "platform/strings/strings.h"

namespace zv::event::features::system {
namespace {

namespace http = platform::http;
namespace sb = commons::supportbundle;
using utils::resterror::WriteError;

// Request bodies of the bundle are a few hundred bytes.
constexpr std::size_t kMaxBundleBody = 1 << 20;

class BundleValidator {
 public:
  BundleValidator(std::shared_ptr<const utils::jsonschema::JsonValidator> v,
                  std::shared_ptr<const utils::jsonschema::CompiledSchema> s)
      : jsonValidator_(std::move(v)), createSchema_(std::move(s)) {}
  Status ValidateRequest(const zv::Context& ctx, std::string_view body) const {
    return jsonValidator_->Validate(ctx, body, *createSchema_);
  }

 private:
  std::shared_ptr<const utils::jsonschema::JsonValidator> jsonValidator_;
  std::shared_ptr<const utils::jsonschema::CompiledSchema> createSchema_;
};

std::string MediaType(std::string_view content_type) {
  const auto semi = content_type.find(';');
  return platform::strings::ToLowerAscii(
      std::string(platform::strings::TrimSpace(content_type.substr(0, semi))));
}

class systemHandler {
 public:
  systemHandler(appcontext::ContextPtr ctx, std::shared_ptr<SupportBundleService> bundles,
                std::shared_ptr<commons::log::Logger> logger, std::chrono::nanoseconds timeout,
                BundleValidator validator)
      : ctx_(std::move(ctx)),
        supportBundleService_(std::move(bundles)),
        logger_(std::move(logger)),
        sbTimeout_(timeout),
        supportBundleValidator_(std::move(validator)) {}

  void ping(http::ResponseWriter& w, http::Request& r) const {
    logger_->Tracefc(r.Context(), "Ping");
    WriteText(w, "OK");
  }

  void serviceId(http::ResponseWriter& w, http::Request& r) const {
    logger_->Tracefc(r.Context(), "ServiceId");
    WriteText(w, ctx_->NodeInfo()->GetServiceId().GetFormatName());
  }

  void supportBundle(http::ResponseWriter& w, http::Request& r) const {
    const zv::Context& rctx = r.Context();
    const std::string id(r.Param("id"));
    if (id.empty()) return WriteError(w, 400, "missing bundle id");
    // The ids name folders of the bundle.
    if (!sb::IsValidName(id)) return WriteError(w, 400, zv::format::Sprintf("invalid bundle id: %q", id));
    const std::string sid_text = r.Headers().Get("X-Zorvik-Service-Id");
    if (sid_text.empty()) return WriteError(w, 400, "missing service id");
    auto sid = accessclient::utils::serviceid::Parse(sid_text);
    if (!sid || !sb::IsValidName(sid->ServiceType) || !sb::IsValidName(sid->InstanceId)) {
      return WriteError(w, 400, zv::format::Sprintf("failed to parse the service id: %s", sid_text));
    }
    const std::string node_id = r.Headers().Get("X-Zorvik-Node-Id");
    if (node_id.empty()) return WriteError(w, 400, "missing node id");
    if (!sb::IsValidName(node_id)) return WriteError(w, 400, zv::format::Sprintf("invalid node id: %q", node_id));

    auto request = sb::DefaultSupportBundleRequest(std::chrono::system_clock::now());
    if (!validateAndParseSupportBundleJsonRequestBody(w, r, request)) return;

    BundleSettings settings{request.Name, request.Description, id, *sid, node_id};
    auto [ctx, cancel] = zv::WithTimeout(rctx, sbTimeout_);
    auto archive = supportBundleService_->CreateSupportBundle(ctx, settings, request.Parameters);
    cancel();
    if (!archive) {
      logger_->Errorfc(rctx, "Error creating support bundle: %+v", archive.error());
      return WriteError(w, 500, "error creating support bundle");
    }
    streamResponse(w, r, rctx, *archive);
  }

 private:
  static void WriteText(http::ResponseWriter& w, std::string_view text) {
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(text);  // a client that went away needs no answer
  }

  // Reads the body over the defaults in `request`; answers and returns false
  // when it cannot.
  bool validateAndParseSupportBundleJsonRequestBody(http::ResponseWriter& w, http::Request& r,
                                                    sb::BundleRequest& request) const {
    const zv::Context& ctx = r.Context();
    auto body = r.Body().ReadAll(kMaxBundleBody);
    if (!body) {
      logger_->Errorfc(ctx, "Failed to extract body from request; error %s", utils::log::LoggableError(body.error(), true));
      WriteError(w, 500, "unable to parse request body");
      return false;
    }
    if (body->empty()) return true;
    if (MediaType(r.Headers().Get("Content-Type")) != "application/json") {
      WriteError(w, 415, "Accepting JSON input only");
      return false;
    }
    if (auto st = supportBundleValidator_.ValidateRequest(ctx, *body); !st) {
      const auto* messages = utils::jsonschema::ValidationMessages(st.error());
      auto errors = utils::resterror::BadRequestErrorWithDetails(messages ? *messages : std::vector<std::string>{});
      w.Headers().Set("Content-Type", "application/json");
      w.WriteHeader(400);
      (void)w.Write(utils::resterror::ErrorsBody(errors));
      return false;
    }
    if (auto st = sb::DecodeBundleRequest(*body, request); !st) {
      logger_->Errorfc(ctx, "Failed to unmarshal json; error %s", utils::log::LoggableError(st.error(), true));
      WriteError(w, 400, "failed to unmarshal json");
      return false;
    }
    logger_->Tracefc(ctx, "Payload: %+v",
                     zv::format::Sprintf("{Name:%s Description:%s Parameters:%v}", request.Name, request.Description,
                                         request.Parameters.Logs.StartDate + ".." + request.Parameters.Logs.EndDate));
    return true;
  }

  // Sends the archive and removes it, whether or not the client took it whole.
  // The file responder honours ranges and conditions against the archive's
  // modification time.
  void streamResponse(http::ResponseWriter& w, const http::Request& r, const zv::Context& ctx,
                      const BundleArchive& archive) const {
    struct Remove {
      const BundleArchive& a;
      ~Remove() {
        std::error_code ec;
        std::filesystem::remove(a.Path, ec);
      }
    } remove{archive};
    if (archive.ArchiveType != "zip") {
      return WriteError(w, 500, zv::format::Sprintf("unknown archiveType: %s", archive.ArchiveType));
    }
    logger_->Debugfc(ctx, "Initiating stream '%s' to client", archive.Path);
    auto file = http::FileContent::Open(archive.Path);
    if (!file) {
      logger_->Errorfc(ctx, "Error creating support bundle: %+v", file.error());
      return WriteError(w, 500, "error creating support bundle");
    }
    w.Headers().Set("Content-Type", "application/zip");
    w.Headers().Set("Content-Disposition", "attachment; filename=bundle.zip");
    const std::string name = std::filesystem::path(archive.Path).filename().string();
    if (auto st = http::ServeContent(w, r, name, file->ModTime(), *file); !st) {
      logger_->Errorfc(ctx, "Failed streaming support bundle archive: %+v", st.error());
    }
  }

  appcontext::ContextPtr ctx_;
  std::shared_ptr<SupportBundleService> supportBundleService_;
  std::shared_ptr<commons::log::Logger> logger_;
  std::chrono::nanoseconds sbTimeout_;
  BundleValidator supportBundleValidator_;
};

BundleValidator mustInitializeSchemaValidator(const zv::Context& ctx, commons::log::Logger& logger,
                                              std::shared_ptr<const utils::jsonschema::JsonValidator> validator) {
  auto schema = validator->CompileSchema("/support_bundle");
  if (!schema) logger.Panicfc(ctx, "Failed to initialize json schema validator; Error: %+v", schema.error());
  return BundleValidator(std::move(validator), std::move(*schema));
}

}  // namespace

Closer SetUpRoutesV1With(utils::routes::RouteGroup group, const appcontext::ContextPtr& ctx,
                         const std::shared_ptr<auth::AuthenticationService>& auth,
                         std::shared_ptr<const utils::jsonschema::JsonValidator> validator,
                         std::shared_ptr<SupportBundleService> bundles) {
  auto logger = ctx->LoggerFactory()->GetLogger("system_api");
  auto sb_logger = ctx->LoggerFactory()->GetLogger("support_bundle");
  auto handler = std::make_shared<const systemHandler>(
      ctx, std::move(bundles), logger, ctx->Config()->Get().Event.SupportBundle.AggregationTimeout,
      mustInitializeSchemaValidator(ctx->Inner(), *sb_logger, std::move(validator)));
  auto open = group.Group("/system", auth->AuthOptional());
  open.Handle("GET", "/ping", [handler](http::ResponseWriter& w, http::Request& r) { handler->ping(w, r); });
  open.Handle("GET", "/service_id", [handler](http::ResponseWriter& w, http::Request& r) { handler->serviceId(w, r); });
  auto admin = group.Group("/system/support", auth->AuthRequired(), auth->AdminRequired());
  admin.Handle("PUT", "/bundle/:id", [handler](http::ResponseWriter& w, http::Request& r) { handler->supportBundle(w, r); });
  // The aggregator's process-wide logger goes with the feature: it holds the
  // logger factory, which must not outlive the program's own objects.
  return [] {
    sb::SetLogger(nullptr);
    return Ok();
  };
}

Closer SetUpRoutesV1(utils::routes::RouteGroup group, const appcontext::ContextPtr& ctx,
                     const std::shared_ptr<auth::AuthenticationService>& auth,
                     std::shared_ptr<const utils::jsonschema::JsonValidator> validator) {
  auto bundles = NewService(ctx->Home(), ctx->LoggerFactory()->GetLogger("support_bundle"), ctx->Config()->Get(),
                            ctx->NodeInfo());
  return SetUpRoutesV1With(group, ctx, auth, std::move(validator), std::move(bundles));
}

}  // namespace zv::event::features::system
