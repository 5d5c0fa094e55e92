// The binding of a log block's keys for the configuration holder, shared by
// the tracker's and the peer's settings.
#pragma once

#include "commons/sysconfig/fields.h"
#include "p2p/common/bootstrap/bootstrap.h"

namespace zv::p2p::common::bootstrap {

inline commons::sysconfig::Fields<GenericLogConfigAdapter> LogBlockFields() {
  using L = GenericLogConfigAdapter;
  return commons::sysconfig::Fields<L>()
      .Add("logFileName", &L::LogFileName)
      .Add("maxSizeInMb", &L::MaxSizeInMb)
      .Add("maxAmountOfFiles", &L::MaxAmountOfFiles)
      .Add("MaxAgeInDays", &L::MaxAgeInDays)
      .Add("shouldCompress", &L::ShouldCompress)
      .Add("consoleOut", &L::ConsoleOut)
      .Add("rotationIntervalSeconds", &L::RotationIntervalSeconds);
}

}  // namespace zv::p2p::common::bootstrap
