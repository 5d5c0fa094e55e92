// The service layer's records of a metadata server node and of a shared
// configuration entry, with their conversions to and from table rows, and
// the JSON body of a support-bundle request.
//
// Records are plain values owned by the task that made them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "metadata/model/common/body.h"
#include "metadata/model/records/records.h"
#include "metadata/util/jobs/epoch.h"

namespace zv::metadata::model::server {

using common::Json;

struct Server {
  std::string Id;
  util::jobs::Time Created{};
  util::jobs::Time Modified{};
  std::string Version;
  util::jobs::Time LastHeartbeat{};
  std::string BaseUrl;
  std::int64_t NodeUniqueId = 0;

  // Times as epoch milliseconds; the other fields copied.
  model::records::MetadataServer ToDaoModel() const;
};

// The times from epoch milliseconds (0 is the epoch itself).
Server FromServerDaoModel(const model::records::MetadataServer& row);

struct SharedConfig {
  std::int64_t Id = 0;
  std::string ConfigName;
  util::jobs::Time Modified{};
  platform::sql::Bytes Data;

  model::records::MetadataSharedConfig ToDaoModel() const&;
  // The row takes the entry's bytes over instead of copying them.
  model::records::MetadataSharedConfig ToDaoModel() &&;
};

struct BundleLogsParameters {
  bool Include = false;    // "include"
  std::string StartDate;   // "start_date"
  std::string EndDate;     // "end_date"
};

struct BundleThreadDumpParameters {
  std::int64_t Count = 0;     // "count"
  std::int64_t Interval = 0;  // "interval"
};

struct BundleParameters {
  bool Configuration = false;                              // "configuration"
  std::shared_ptr<BundleLogsParameters> Logs;              // "logs"
  bool System = false;                                     // "system"
  std::shared_ptr<BundleThreadDumpParameters> ThreadDump;  // "thread_dump"
};

// The body of a support-bundle request.
struct BundleRequest {
  std::shared_ptr<BundleParameters> Parameters;  // "parameters"

  // Absent keys keep their zero values; a value of the wrong JSON type fails.
  static Result<std::shared_ptr<BundleRequest>> FromJson(const Json& body);
  Json ToJson() const;
};

}  // namespace zv::metadata::model::server
