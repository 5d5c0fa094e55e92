#include "commons/loglevels/loglevels.h"

#include "commons/sysconfig/fields.h"

namespace zv::commons::loglevels {

namespace {

struct Package {
  std::string level;
};
struct Application {
  std::map<std::string, Package> packages;
};
struct Logging {
  Application application;
};
struct Service {
  Logging logging;
};
struct Root {
  Service service;
};

}  // namespace

zv::Result<Levels> ReadLevels(const sysconfig::Holder& holder, std::string_view service) {
  const std::string prefix = std::string(service) + ".logging.application.";
  Levels levels;
  if (auto app = holder.GetString(prefix + "level")) {
    levels.application = *app;
  } else if (app.error().As<sysconfig::ConfigKeyNotFoundError>() == nullptr &&
             app.error().As<sysconfig::ConfigNilValueError>() == nullptr) {
    return zv::Fail(app.error());
  }

  static const auto kPackage = sysconfig::Fields<Package>().Add("level", &Package::level);
  static const auto kApplication = sysconfig::Fields<Application>().Add("packages", &Application::packages, kPackage);
  static const auto kLogging = sysconfig::Fields<Logging>().Add("application", &Logging::application, kApplication);
  static const auto kService = sysconfig::Fields<Service>().Add("logging", &Service::logging, kLogging);
  const auto root_fields = sysconfig::Fields<Root>().Add(std::string(service), &Root::service, kService);
  Root root;
  if (auto st = holder.Unmarshal(sysconfig::Bind(root, root_fields)); !st) return zv::Fail(st.error());
  for (auto& [name, package] : root.service.logging.application.packages) {
    levels.packages.emplace(name, std::move(package.level));
  }
  return levels;
}

zv::Status FollowLogLevels(const std::shared_ptr<sysconfig::Holder>& holder, std::string_view service,
                           ApplyLevelsFunc apply) {
  auto notifier = std::dynamic_pointer_cast<sysconfig::ChangeNotifier>(holder);
  if (!notifier) return zv::Fail(zv::Error("the configuration holder cannot report changes of its file"));
  const std::string prefix = std::string(service) + ".logging.application.";
  notifier->AddUpdatableKeys({prefix + "level", prefix + "packages.*"});
  // The holder owns the listener and joins its watcher before it goes, so
  // the plain pointer stays valid for every call; an owning handle would
  // keep the holder alive for ever.
  const sysconfig::Holder* raw = holder.get();
  auto update = [raw, service = std::string(service), apply]() -> zv::Status {
    auto levels = ReadLevels(*raw, service);
    if (!levels) return zv::Fail(levels.error());
    apply(std::move(levels->application), std::move(levels->packages));
    return zv::Ok();
  };
  auto first = update();
  notifier->AddUpdateListener(std::move(update));
  return first;
}

zv::Status FollowLogLevels(const std::shared_ptr<sysconfig::Holder>& holder, std::string_view service,
                           std::shared_ptr<log::LoggerFactory> factory) {
  if (!factory) return zv::Fail(zv::Error("no logger factory to follow the log levels"));
  return FollowLogLevels(holder, service,
                         [factory](log::LoggerLevel application, std::map<std::string, log::LoggerLevel, std::less<>> packages) {
                           factory->SetLevels(std::move(application), std::move(packages));
                         });
}

}  // namespace zv::commons::loglevels
