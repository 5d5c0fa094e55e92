#include "metadata/model/server/server.h"

#include <utility>

namespace zv::metadata::model::server {
namespace {

using common::Reader;
using util::jobs::TimeFromUnixMillis;
using util::jobs::UnixMillis;

Result<std::shared_ptr<BundleLogsParameters>> DecodeLogs(const Json& body) {
  return common::Decode<BundleLogsParameters>(body, "BundleLogsParameters",
                                              [](const Reader& r, BundleLogsParameters& m) -> Status {
                                                if (auto st = r.Bool("include", m.Include); !st) return st;
                                                if (auto st = r.Str("start_date", m.StartDate); !st) return st;
                                                return r.Str("end_date", m.EndDate);
                                              });
}

Result<std::shared_ptr<BundleThreadDumpParameters>> DecodeThreadDump(const Json& body) {
  return common::Decode<BundleThreadDumpParameters>(body, "BundleThreadDumpParameters",
                                                    [](const Reader& r, BundleThreadDumpParameters& m) -> Status {
                                                      if (auto st = r.Int("count", m.Count); !st) return st;
                                                      return r.Int("interval", m.Interval);
                                                    });
}

Result<std::shared_ptr<BundleParameters>> DecodeParameters(const Json& body) {
  return common::Decode<BundleParameters>(body, "BundleParameters", [](const Reader& r, BundleParameters& m) -> Status {
    if (auto st = r.Bool("configuration", m.Configuration); !st) return st;
    if (auto st = r.Object<BundleLogsParameters>("logs", DecodeLogs, m.Logs); !st) return st;
    if (auto st = r.Bool("system", m.System); !st) return st;
    return r.Object<BundleThreadDumpParameters>("thread_dump", DecodeThreadDump, m.ThreadDump);
  });
}

}  // namespace

model::records::MetadataServer Server::ToDaoModel() const {
  model::records::MetadataServer row;
  row.Id = Id;
  row.Created = UnixMillis(Created);
  row.Modified = UnixMillis(Modified);
  row.Version = Version;
  row.LastHeartbeat = UnixMillis(LastHeartbeat);
  row.BaseUrl = BaseUrl;
  row.NodeUniqueId = NodeUniqueId;
  return row;
}

Server FromServerDaoModel(const model::records::MetadataServer& row) {
  Server s;
  s.Id = row.Id;
  s.Created = TimeFromUnixMillis(row.Created);
  s.Modified = TimeFromUnixMillis(row.Modified);
  s.Version = row.Version;
  s.LastHeartbeat = TimeFromUnixMillis(row.LastHeartbeat);
  s.BaseUrl = row.BaseUrl;
  s.NodeUniqueId = row.NodeUniqueId;
  return s;
}

model::records::MetadataSharedConfig SharedConfig::ToDaoModel() const& {
  return SharedConfig(*this).ToDaoModel();
}

model::records::MetadataSharedConfig SharedConfig::ToDaoModel() && {
  model::records::MetadataSharedConfig row;
  row.Id = Id;
  row.ConfigName = std::move(ConfigName);
  row.Modified = UnixMillis(Modified);
  row.Data = std::move(Data);
  return row;
}

Result<std::shared_ptr<BundleRequest>> BundleRequest::FromJson(const Json& body) {
  return common::Decode<BundleRequest>(body, "BundleRequest", [](const Reader& r, BundleRequest& m) -> Status {
    return r.Object<BundleParameters>("parameters", DecodeParameters, m.Parameters);
  });
}

Json BundleRequest::ToJson() const {
  Json out = Json::object();
  if (Parameters == nullptr) return out;
  Json p = Json::object();
  p["configuration"] = Parameters->Configuration;
  if (Parameters->Logs) {
    p["logs"] = {{"include", Parameters->Logs->Include},
                 {"start_date", Parameters->Logs->StartDate},
                 {"end_date", Parameters->Logs->EndDate}};
  }
  p["system"] = Parameters->System;
  if (Parameters->ThreadDump) {
    p["thread_dump"] = {{"count", Parameters->ThreadDump->Count}, {"interval", Parameters->ThreadDump->Interval}};
  }
  out["parameters"] = std::move(p);
  return out;
}

}  // namespace zv::metadata::model::server
