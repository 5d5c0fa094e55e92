// A client of a download that keeps what it was sent.
#pragma once

#include <mutex>
#include <string>

#include "p2p/client/peer/download/clients/registrar.h"

namespace zv::p2p::client::peer::download::testing {

struct Client {
  std::mutex mu;
  std::string bytes;
  int lasts = 0;
  clients::SendDownloadData Fn() {
    return [this](const Content& c, std::int64_t, bool last) -> zv::Status {
      std::lock_guard<std::mutex> l(mu);
      bytes += *c;
      lasts += last ? 1 : 0;
      return zv::Ok();
    };
  }
};

}  // namespace zv::p2p::client::peer::download::testing
