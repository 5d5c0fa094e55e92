// A rolling log file: a byte writer that keeps one file within a size limit,
// moving it aside to a time-stamped backup when the next write would pass the
// limit, and pruning and compressing backups on a background thread (the mill).
// The mill runs at idle CPU and I/O priority and compresses at a fast level
// in fixed buffers, so a rotation costs the program's own threads nothing
// but the rename.
//
// Settings are plain public members, filled in before the first Write and never
// changed afterwards; a default-constructed writer is valid and uses every
// default. Write, Close, Rotate and Sync are safe to call from any number of
// threads: one mutex serialises them, so a line written in one call is never
// split or interleaved with another.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/result.h"

namespace zv::commons::sawmill {

inline constexpr std::int64_t kMegabyte = 1024 * 1024;
inline constexpr std::int64_t kDefaultMaxSizeMb = 100;
inline constexpr std::string_view kCompressSuffix = ".gz";
// Backup stamps: "2020-08-30T14-35-46.007". The notation of TimeFormat knows
// %Y %m %d %H %M %S, %L (three-digit milliseconds) and %%.
inline constexpr std::string_view kDefaultTimeFormat = "%Y-%m-%dT%H-%M-%S.%L";

class Logger {
 public:
  using Clock = std::chrono::system_clock;

  Logger() = default;
  // Stops the mill (a compression under way is given up, its backup kept
  // plain for a later pass) and closes the file.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Path of the log file; empty: "<program>-sawmill.log" in $TMPDIR or /tmp.
  std::string Filename;
  // Size limit in megabytes of 1,048,576 bytes; 0 or less selects 100.
  std::int64_t MaxSize = 0;
  // Backups stamped more than this many days ago are deleted; <= 0: kept.
  std::int64_t MaxAge = 0;
  // Number of backups kept; <= 0: no limit.
  std::int64_t MaxBackups = 0;
  // Stamp new backup names in local time instead of UTC.
  bool LocalTime = false;
  // Compress backups with gzip.
  bool Compress = false;
  // Run the mill at idle priority (SCHED_IDLE, idle I/O class): it then only
  // takes what the rest of the machine leaves over.
  bool MillIdle = true;
  // Layout of the stamp in backup names; empty selects kDefaultTimeFormat.
  std::string TimeFormat;
  // Folder of the backups; empty: beside the log file.
  std::string BackupDir;

  // Seams for tests: the clock, and the owner change of new files.
  std::function<Clock::time_point()> CurrentTime;
  std::function<zv::Status(const std::string& path, uid_t uid, gid_t gid)> Chown;
  // Told once when a rotation due to size fails (until one succeeds again);
  // unset: a line on standard error.
  std::function<void(const zv::Error&)> OnRotateError;

  // How long writes go on in the live file after a failed rotation before
  // the next attempt.
  static constexpr std::chrono::seconds kRotateRetry{60};

  // Appends `p` to the log file, rotating first when it would pass the limit.
  // Returns the number of bytes written. A write longer than the limit fails
  // and changes nothing. When the rotation fails, the line goes to the live
  // file beyond the limit (reported once through OnRotateError) and the
  // rotation is tried again after kRotateRetry; only when the live file
  // cannot be written either does Write fail.
  zv::Result<std::size_t> Write(std::string_view p);
  // Closes the current file; a later Write opens it again.
  zv::Status Close();
  // Moves the log file to a backup and starts an empty one, whatever its size.
  zv::Status Rotate();
  // Flushes the current file to disk (no-op when none is open).
  zv::Status Sync();

  // Blocks until the mill has no pass pending or running, or `timeout`
  // passes; returns true when it is idle.
  bool WaitMillIdle(std::chrono::milliseconds timeout);

  // The log file's path after defaults (Filename or the temporary default).
  std::string ResolvedFilename() const;
  // The size limit in bytes.
  std::int64_t MaxBytes() const;

 private:
  struct Backup {
    std::string name;
    Clock::time_point stamp;
    unsigned long sequence;  // counter of backups made within one millisecond
  };

  zv::Status OpenExistingOrNew(std::size_t write_len);
  zv::Status OpenNew();
  zv::Status RotateLocked();
  zv::Status RotateOrAppend();
  zv::Status ReopenLive();
  zv::Status CloseLocked();
  std::string BackupName(const std::string& path) const;
  std::string BackupFolder() const;
  std::string Stamp() const;
  Clock::time_point Now() const;
  zv::Status ChownLike(const std::string& path, const struct stat& like) const;

  void Mill();
  void MillRun();
  zv::Status MillRunOnce();
  zv::Result<std::vector<Backup>> OldLogFiles() const;
  std::optional<Backup> ParseBackup(const std::string& name, std::string_view prefix, std::string_view ext) const;
  zv::Status CompressLogFile(const std::string& src, const std::string& dst) const;
  bool MillStopping() const { return mill_stop_.load(std::memory_order_relaxed); }

  std::mutex mu_;
  int fd_ = -1;
  std::int64_t size_ = 0;
  bool rotate_failed_ = false;            // since the last rotation that worked
  Clock::time_point rotate_retry_at_{};  // no size rotation before this

  std::once_flag mill_once_;
  std::mutex mill_mu_;
  std::condition_variable mill_cv_;
  bool mill_pending_ = false;
  bool mill_running_ = false;
  std::atomic<bool> mill_stop_{false};  // also read by a compression under way
  std::thread mill_thread_;
};

// Lexical path cleaning as in Go's path.Clean: no duplicate separators, "."
// and ".." resolved, no trailing separator.
std::string CleanPath(std::string_view path);
// Joins with "/" and cleans.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace zv::commons::sawmill
