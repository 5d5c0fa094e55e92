// The kinds of download errors the attempt loop branches on. Each is an
// error with a detail; the outermost kind along a chain counts.
#pragma once

#include <memory>
#include <string>

#include "platform/core/error.h"

namespace zv::p2p::client::peer::download {

enum class DownloadErrorKind { kCriticalPeer, kCriticalTracker, kRecalculate, kRecoverable, kNonRecoverable };

struct DownloadErrorDetail final : zv::ErrorDetail {
  DownloadErrorDetail(DownloadErrorKind k, std::string url) : kind(k), clientUrl(std::move(url)) {}
  DownloadErrorKind kind;
  std::string clientUrl;  // the peer of a critical peer error
};

inline zv::Error WithDownloadKind(DownloadErrorKind kind, const zv::Error& err, std::string url = {}) {
  return zv::Error(err.Text()).WithCause(err).WithDetail(std::make_shared<DownloadErrorDetail>(kind, std::move(url)));
}
inline zv::Error CriticalPeerError(const std::string& url, const zv::Error& err) {
  return WithDownloadKind(DownloadErrorKind::kCriticalPeer, err, url);
}
inline zv::Error CriticalTrackerError(const zv::Error& err) { return WithDownloadKind(DownloadErrorKind::kCriticalTracker, err); }
inline zv::Error RecoverableError(const zv::Error& err) { return WithDownloadKind(DownloadErrorKind::kRecoverable, err); }
inline zv::Error NonRecoverableError(const zv::Error& err) { return WithDownloadKind(DownloadErrorKind::kNonRecoverable, err); }
// Its text is the reason.
inline zv::Error RecalculateError(const std::string& reason) {
  return WithDownloadKind(DownloadErrorKind::kRecalculate, zv::Error(reason));
}

// The outermost download kind of `err`, if any.
inline const DownloadErrorDetail* DownloadKindOf(const zv::Error& err) { return err.As<DownloadErrorDetail>(); }
inline bool IsDownloadKind(const zv::Error& err, DownloadErrorKind kind) {
  const auto* d = DownloadKindOf(err);
  return d != nullptr && d->kind == kind;
}

}  // namespace zv::p2p::client::peer::download
