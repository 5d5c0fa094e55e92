// The choice of log files for a bundle, and the names they get in it.
#pragma once

#include <string>
#include <vector>

#include "commons/supportbundle/supportbundle.h"

namespace zv::commons::supportbundle {

struct SelectedLog {
  std::string path;       // full path of the log file
  std::string base_name;  // its own name
  std::string rel_path;   // its path below the logs folder
  int depth = 0;          // 0 for files directly in the logs folder
  std::string bundle_name;  // its name under logs/ in the bundle
};

// The files of `logs_dir` and its sub-folders, in name order (sub-folders
// walked in place), that `filter` accepts by base name (none accepts all)
// and whose modification time lies in [start, end]. Each keeps its base name
// in the bundle unless a shallower file already has it; then it is named
// after its path below the logs folder with "_" for "/". A folder that cannot
// be listed fails the whole choice.
zv::Result<std::vector<SelectedLog>> SelectLogs(const std::string& logs_dir, TimePoint start, TimePoint end,
                                                const FilenameFilterFunc& filter);

}  // namespace zv::commons::supportbundle
