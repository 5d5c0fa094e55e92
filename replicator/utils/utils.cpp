#include "replicator/utils/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <thread>
#include <vector>

#include "commons/log/process.h"
#include "replicator/log/log.h"

namespace zv::replicator::utils {
namespace {

std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Existence IsExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {true, std::nullopt};
  const int err = errno;
  if (err == ENOENT) return {false, std::nullopt};
  return {true, zv::SystemError("stat", path, err)};
}

Sleeper RealSleeper() {
  return [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

void WaitForFile(const std::string& path, const Sleeper& sleep) {
  while (!IsExists(path).exists) {
    log::Get()->Info("Waiting for file", path);
    sleep(std::chrono::seconds(2));
  }
  log::Get()->Info("Found file: ", BaseName(path));
}

void CreateFileIfMissing(const std::string& path, std::string_view content) {
  if (IsExists(path).exists) {
    log::Get()->Debugf("file %s already exists - no need to create", BaseName(path));
    return;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) log::Fatal("Failed to create file: ", path);
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      log::Fatal("Can't write to file: ", path);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::fsync(fd);
  log::Get()->Info("File " + BaseName(path) + " was created successfully");
  ::close(fd);
}

void RecoverFromPanic(const std::function<void()>& task) {
  std::string value;
  try {
    task();
    return;
  } catch (const abi::__forced_unwind&) {
    throw;  // a thread being cancelled must go on unwinding
  } catch (const std::exception& e) {
    value = e.what();
  } catch (...) {
    value = "unknown failure";
  }
  log::Get()->Infof("%s: %s", value, commons::log::internal::CurrentStack());
  log::Get()->Error("Recovered from: ", value);
}

zv::Status AddAll(zv::platform::http::Header* dst, const zv::platform::http::Header* src) {
  if (dst == nullptr) return zv::Fail(zv::Error("cannot copy to nil dst"));
  if (src == nullptr) return zv::Ok();
  // Values of one name keep their order; a name seen twice in `src` is
  // copied once, with all of its values.
  std::vector<std::string> done;
  for (const auto& [name, value] : *src) {
    const std::string canonical = zv::platform::http::CanonicalHeaderKey(name);
    if (std::find(done.begin(), done.end(), canonical) != done.end()) continue;
    done.push_back(canonical);
    for (const auto& v : src->Values(name)) dst->Add(canonical, v);
  }
  return zv::Ok();
}

zv::Result<std::string> FromRequest(const zv::platform::http::Request& r) {
  std::vector<std::string_view> fields;
  const std::string value = r.Headers().Get("Authorization");
  std::string_view rest = value;
  while (!rest.empty()) {
    std::size_t i = 0;
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    rest.remove_prefix(i);
    if (rest.empty()) break;
    std::size_t j = 0;
    while (j < rest.size() && !std::isspace(static_cast<unsigned char>(rest[j]))) ++j;
    fields.push_back(rest.substr(0, j));
    rest.remove_prefix(j);
  }
  if (fields.size() == 2 && fields[0] == "Bearer") return std::string(fields[1]);
  return zv::Fail(zv::Errorf(
      "failed parsing Bearer token of Authorization header for request %s from %s: a valid Bearer token is required",
      r.Target(), r.RemoteAddr()));
}

std::string ToUpperFirstLetter(std::string_view text) {
  std::string out(text);
  if (out.size() < 2) {
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace zv::replicator::utils
