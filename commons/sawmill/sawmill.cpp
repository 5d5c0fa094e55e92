#include "commons/sawmill/sawmill.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "platform/core/path.h"
#include "platform/fs/fs.h"

namespace zv::commons::sawmill {

namespace {

// "<what>: <cause text>", keeping the cause's kind and chain.
zv::Error Wrap(std::string_view what, const zv::Error& cause) {
  return zv::Error(fmt::format("{}: {}", what, cause.Text()), cause.Kind()).WithCause(cause);
}

// The extension from the last "." of the base name, dot included.
std::string_view Extension(std::string_view base) {
  const auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

zv::Status MkdirAll(const std::string& dir) { return platform::fs::MakeDirAll(dir, 0755); }

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void AppendDigits(std::string& out, long value, int width) {
  fmt::format_to(std::back_inserter(out), "{:0{}}", value, width);
}

std::string FormatStamp(std::string_view layout, const std::tm& tm, int millis) {
  std::string out;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] != '%' || i + 1 == layout.size()) {
      out += layout[i];
      continue;
    }
    switch (layout[++i]) {
      case 'Y': AppendDigits(out, tm.tm_year + 1900L, 4); break;
      case 'm': AppendDigits(out, tm.tm_mon + 1, 2); break;
      case 'd': AppendDigits(out, tm.tm_mday, 2); break;
      case 'H': AppendDigits(out, tm.tm_hour, 2); break;
      case 'M': AppendDigits(out, tm.tm_min, 2); break;
      case 'S': AppendDigits(out, tm.tm_sec, 2); break;
      case 'L': AppendDigits(out, millis, 3); break;
      case '%': out += '%'; break;
      default:
        out += '%';
        out += layout[i];
    }
  }
  return out;
}

// Reads `text` from its start by `layout`; returns the UTC time and the
// number of bytes read.
std::optional<std::pair<Logger::Clock::time_point, std::size_t>> ParseStamp(std::string_view layout,
                                                                           std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  std::size_t pos = 0;
  auto digits = [&](int width, int& out) {
    if (pos + width > text.size()) return false;
    int v = 0;
    for (int k = 0; k < width; ++k) {
      const char c = text[pos + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += width;
    out = v;
    return true;
  };
  for (std::size_t i = 0; i < layout.size(); ++i) {
    bool ok = true;
    if (layout[i] == '%' && i + 1 < layout.size() && layout[i + 1] != '%') {
      switch (layout[++i]) {
        case 'Y': ok = digits(4, year); break;
        case 'm': ok = digits(2, month); break;
        case 'd': ok = digits(2, day); break;
        case 'H': ok = digits(2, hour); break;
        case 'M': ok = digits(2, minute); break;
        case 'S': ok = digits(2, second); break;
        case 'L': ok = digits(3, millis); break;
        default:
          ok = pos + 1 < text.size() && text[pos] == '%' && text[pos + 1] == layout[i];
          pos += 2;
      }
    } else {
      if (layout[i] == '%') ++i;  // "%%"
      ok = pos < text.size() && text[pos] == layout[i];
      ++pos;
    }
    if (!ok) return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const auto t = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) + milliseconds(millis);
  return std::pair{time_point_cast<Logger::Clock::duration>(t), pos};
}

// Puts the calling thread at idle CPU priority (it runs only on CPU time
// nothing else wants) and in the idle I/O class. Best effort: a system that
// refuses leaves the thread as it was.
void LowerToIdlePriority() {
  sched_param param{};
  (void)::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param);
  constexpr int kIoprioClassIdle = 3, kIoprioClassShift = 13, kIoprioWhoProcess = 1;
  (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, static_cast<int>(::gettid()), kIoprioClassIdle << kIoprioClassShift);
}

// Writes all of `data` to `fd`; the error text on failure.
std::optional<zv::Error> WriteAll(int fd, const unsigned char* data, std::size_t n, const std::string& path) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return zv::SystemError("write", path, errno);
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return std::nullopt;
}

// The gzip stream of everything `in` holds, written to `out`, by ISA-L's
// fastest level in fixed buffers (a few hundred KiB, whatever the file's
// size). `stop` is asked between blocks; a stop is an error.
std::optional<zv::Error> GzipCopy(int in, int out, const std::string& src, const std::string& dst,
                                  const std::function<bool()>& stop) {
  constexpr std::size_t kBlock = 64 * 1024;
  struct State {
    isal_zstream stream;
    unsigned char level_buf[ISAL_DEF_LVL1_DEFAULT];
    unsigned char in[kBlock];
    unsigned char out[kBlock];
  };
  auto st = std::make_unique<State>();
  isal_zstream& z = st->stream;
  isal_deflate_init(&z);
  z.level = 1;
  z.level_buf = st->level_buf;
  z.level_buf_size = sizeof st->level_buf;
  z.gzip_flag = IGZIP_GZIP;
  z.flush = NO_FLUSH;
  do {
    if (stop()) return zv::Error("stopped");
    ssize_t n = ::read(in, st->in, kBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return zv::SystemError("read", src, errno);
    z.next_in = st->in;
    z.avail_in = static_cast<uint32_t>(n);
    z.end_of_stream = n == 0 ? 1 : 0;
    do {
      z.next_out = st->out;
      z.avail_out = kBlock;
      if (const int rc = isal_deflate(&z); rc != COMP_OK) return zv::Error(fmt::format("gzip: deflate failed ({})", rc));
      if (auto err = WriteAll(out, st->out, kBlock - z.avail_out, dst)) return err;
    } while (z.avail_out == 0);
  } while (z.internal_state.state != ZSTATE_END);
  return std::nullopt;
}

}  // namespace

std::string CleanPath(std::string_view path) { return zv::path::Clean(path); }

std::string JoinPath(std::string_view dir, std::string_view name) { return zv::path::Join({dir, name}); }

Logger::~Logger() {
  {
    std::lock_guard lock(mill_mu_);
    mill_stop_ = true;
  }
  mill_cv_.notify_all();
  if (mill_thread_.joinable()) mill_thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string Logger::ResolvedFilename() const {
  if (!Filename.empty()) return Filename;
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  return JoinPath(dir, std::string(zv::path::Base(program_invocation_name)) + "-sawmill.log");
}

std::int64_t Logger::MaxBytes() const {
  const std::int64_t mb = MaxSize <= 0 ? kDefaultMaxSizeMb : MaxSize;
  if (mb > std::numeric_limits<std::int64_t>::max() / kMegabyte) return std::numeric_limits<std::int64_t>::max();
  return mb * kMegabyte;
}

Logger::Clock::time_point Logger::Now() const { return CurrentTime ? CurrentTime() : Clock::now(); }

std::string Logger::BackupFolder() const {
  return BackupDir.empty() ? zv::path::Dir(ResolvedFilename()) : BackupDir;
}

zv::Result<std::size_t> Logger::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  const std::int64_t limit = MaxBytes();
  const auto len = static_cast<std::int64_t>(p.size());
  if (len > limit) {
    return zv::Fail(zv::Error(fmt::format("write length {} exceeds maximum file size {}", len, limit),
                              zv::ErrorKind::kInvalidArgument));
  }
  if (fd_ < 0) {
    if (auto s = OpenExistingOrNew(p.size()); !s) return zv::Fail(s.error());
  }
  if (size_ > limit - len) {
    if (auto s = RotateOrAppend(); !s) return zv::Fail(s.error());
  }
  std::size_t done = 0;
  while (done < p.size()) {
    const ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      size_ += static_cast<std::int64_t>(done);
      return zv::Fail(zv::SystemError("write", ResolvedFilename(), err));
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += static_cast<std::int64_t>(done);
  return done;
}

zv::Status Logger::Close() {
  std::lock_guard lock(mu_);
  return CloseLocked();
}

zv::Status Logger::CloseLocked() {
  if (fd_ < 0) return zv::Ok();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return zv::Fail(zv::SystemError("close", ResolvedFilename(), errno));
  return zv::Ok();
}

zv::Status Logger::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked();
}

zv::Status Logger::Sync() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0 && ::fsync(fd_) != 0) return zv::Fail(zv::SystemError("sync", ResolvedFilename(), errno));
  return zv::Ok();
}

zv::Status Logger::RotateLocked() {
  if (auto s = CloseLocked(); !s) return s;
  if (auto s = OpenNew(); !s) return s;
  Mill();
  return zv::Ok();
}

zv::Status Logger::RotateOrAppend() {
  if (rotate_failed_ && Now() < rotate_retry_at_) return fd_ >= 0 ? zv::Ok() : ReopenLive();
  auto st = RotateLocked();
  if (st) {
    rotate_failed_ = false;
    return st;
  }
  if (!rotate_failed_) {
    if (OnRotateError) {
      OnRotateError(st.error());
    } else {
      std::fprintf(stderr, "%s\n",
                   fmt::format("log file {} could not be rotated, writing on in it: {}", ResolvedFilename(),
                               st.error().Text())
                       .c_str());
    }
  }
  rotate_failed_ = true;
  rotate_retry_at_ = Now() + kRotateRetry;
  if (fd_ >= 0) return zv::Ok();
  // The rotation closed the live file; the line must not be lost.
  if (auto reopened = ReopenLive(); !reopened) return zv::Fail(st.error());
  return zv::Ok();
}

zv::Status Logger::ReopenLive() {
  const std::string path = ResolvedFilename();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return zv::Fail(Wrap("can't open new logfile", zv::SystemError("open", path, errno)));
  struct stat st {};
  size_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  fd_ = fd;
  return zv::Ok();
}

zv::Status Logger::OpenExistingOrNew(std::size_t write_len) {
  Mill();
  const std::string path = ResolvedFilename();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return zv::Fail(Wrap("error getting log file info", zv::SystemError("stat", path, errno)));
  }
  if (st.st_size >= MaxBytes() - static_cast<std::int64_t>(write_len)) return RotateOrAppend();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // moves the unwritable file aside
  fd_ = fd;
  size_ = st.st_size;
  return zv::Ok();
}

zv::Status Logger::OpenNew() {
  const std::string path = ResolvedFilename();
  if (auto s = MkdirAll(zv::path::Dir(path)); !s) return zv::Fail(Wrap("can't make directories for new logfile", s.error()));
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    const std::string backup = BackupName(path);
    if (auto s = MkdirAll(zv::path::Dir(backup)); !s) {
      return zv::Fail(Wrap("can't make directories for backup logfile", s.error()));
    }
    if (::rename(path.c_str(), backup.c_str()) != 0) {
      return zv::Fail(Wrap("can't rename log file", zv::SystemError("rename", path + " " + backup, errno)));
    }
    if (auto s = ChownLike(path, st); !s) return s;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return zv::Fail(Wrap("can't open new logfile", zv::SystemError("open", path, errno)));
  fd_ = fd;
  size_ = 0;
  return zv::Ok();
}

zv::Status Logger::ChownLike(const std::string& path, const struct stat& like) const {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, like.st_mode & 0777);
  if (fd < 0) return zv::Fail(zv::SystemError("open", path, errno));
  ::close(fd);
  if (Chown) return Chown(path, like.st_uid, like.st_gid);
  if (::chown(path.c_str(), like.st_uid, like.st_gid) != 0) return zv::Fail(zv::SystemError("chown", path, errno));
  return zv::Ok();
}

std::string Logger::Stamp() const {
  const auto now = Now();
  const auto since = now.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const int millis = static_cast<int>(std::chrono::floor<std::chrono::milliseconds>(since - secs).count());
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (LocalTime) {
    ::localtime_r(&t, &tm);
  } else {
    ::gmtime_r(&t, &tm);
  }
  return FormatStamp(TimeFormat.empty() ? kDefaultTimeFormat : std::string_view(TimeFormat), tm, millis);
}

std::string Logger::BackupName(const std::string& path) const {
  const std::string_view base = zv::path::Base(path);
  const std::string_view ext = Extension(base);
  const std::string_view prefix = base.substr(0, base.size() - ext.size());
  const std::string dir = BackupFolder();
  const std::string stamp = Stamp();
  // Stamps have a resolution of one millisecond: a second backup within the
  // same millisecond takes a counter rather than replacing the first one.
  std::string name = JoinPath(dir, fmt::format("{}-{}{}", prefix, stamp, ext));
  for (unsigned long n = 1; Exists(name) || Exists(name + std::string(kCompressSuffix)); ++n) {
    name = JoinPath(dir, fmt::format("{}-{}-{}{}", prefix, stamp, n, ext));
  }
  return name;
}

void Logger::Mill() {
  std::call_once(mill_once_, [this] {
    mill_thread_ = std::thread([this] {
      if (MillIdle) LowerToIdlePriority();
      MillRun();
    });
  });
  {
    std::lock_guard lock(mill_mu_);
    mill_pending_ = true;  // a request already pending absorbs this one
  }
  mill_cv_.notify_all();
}

void Logger::MillRun() {
  std::unique_lock lock(mill_mu_);
  for (;;) {
    mill_cv_.wait(lock, [this] { return mill_pending_ || mill_stop_; });
    if (mill_stop_) return;
    mill_pending_ = false;
    mill_running_ = true;
    lock.unlock();
    (void)MillRunOnce();  // failures are retried on the next pass
    lock.lock();
    mill_running_ = false;
    mill_cv_.notify_all();
  }
}

bool Logger::WaitMillIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mill_mu_);
  return mill_cv_.wait_for(lock, timeout, [this] { return !mill_pending_ && !mill_running_; });
}

zv::Status Logger::MillRunOnce() {
  if (MaxBackups <= 0 && MaxAge <= 0 && !Compress) return zv::Ok();
  auto files = OldLogFiles();
  if (!files) return zv::Fail(files.error());

  std::vector<Backup> remove;
  std::vector<Backup> remaining = *files;
  if (MaxBackups > 0 && static_cast<std::size_t>(MaxBackups) < files->size()) {
    // A backup and its compressed copy count as one.
    std::set<std::string_view> preserved;
    remaining.clear();
    for (const auto& f : *files) {
      std::string_view name = f.name;
      if (name.ends_with(kCompressSuffix)) name.remove_suffix(kCompressSuffix.size());
      preserved.insert(name);
      (static_cast<std::int64_t>(preserved.size()) > MaxBackups ? remove : remaining).push_back(f);
    }
  }
  if (MaxAge > 0) {
    const auto cutoff = Now() - std::chrono::hours(24) * MaxAge;
    std::vector<Backup> kept;
    for (auto& f : remaining) (f.stamp < cutoff ? remove : kept).push_back(f);
    remaining = std::move(kept);
  }
  std::vector<Backup> compress;
  if (Compress) {
    for (const auto& f : remaining) {
      if (!std::string_view(f.name).ends_with(kCompressSuffix)) compress.push_back(f);
    }
  }

  const std::string dir = BackupFolder();
  std::optional<zv::Error> first;
  for (const auto& f : remove) {
    const std::string path = JoinPath(dir, f.name);
    if (::unlink(path.c_str()) != 0 && !first) first = zv::SystemError("remove", path, errno);
  }
  for (const auto& f : compress) {
    const std::string path = JoinPath(dir, f.name);
    if (auto s = CompressLogFile(path, path + std::string(kCompressSuffix)); !s && !first) first = s.error();
  }
  if (first) return zv::Fail(*first);
  return zv::Ok();
}

zv::Result<std::vector<Logger::Backup>> Logger::OldLogFiles() const {
  const std::string dir = BackupFolder();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return zv::Fail(Wrap("can't read log file directory", zv::SystemError("open", dir, errno)));
  const std::string filename = ResolvedFilename();
  const std::string_view base = zv::path::Base(filename);
  const std::string ext(Extension(base));
  const std::string prefix = std::string(base.substr(0, base.size() - ext.size())) + "-";
  const std::string gz_ext = ext + std::string(kCompressSuffix);

  std::vector<Backup> out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat(JoinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) continue;
    auto b = ParseBackup(name, prefix, ext);
    if (!b) b = ParseBackup(name, prefix, gz_ext);
    if (b) out.push_back(std::move(*b));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) {
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.sequence > b.sequence;
  });
  return out;
}

std::optional<Logger::Backup> Logger::ParseBackup(const std::string& name, std::string_view prefix,
                                                  std::string_view ext) const {
  const std::string_view n = name;
  if (!n.starts_with(prefix) || !n.ends_with(ext) || n.size() < prefix.size() + ext.size()) return std::nullopt;
  const std::string_view middle = n.substr(prefix.size(), n.size() - prefix.size() - ext.size());
  const auto parsed = ParseStamp(TimeFormat.empty() ? kDefaultTimeFormat : std::string_view(TimeFormat), middle);
  if (!parsed) return std::nullopt;
  unsigned long sequence = 0;
  std::string_view rest = middle.substr(parsed->second);
  if (!rest.empty()) {
    // "-<n>": the counter of a backup made in the same millisecond as another.
    if (rest.size() < 2 || rest.front() != '-') return std::nullopt;
    rest.remove_prefix(1);
    for (const char c : rest) {
      if (c < '0' || c > '9') return std::nullopt;
      sequence = sequence * 10 + static_cast<unsigned long>(c - '0');
    }
  }
  return Backup{name, parsed->first, sequence};
}

zv::Status Logger::CompressLogFile(const std::string& src, const std::string& dst) const {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return zv::Fail(Wrap("failed to open log file", zv::SystemError("open", src, errno)));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return zv::Fail(Wrap("failed to stat log file", zv::SystemError("stat", src, err)));
  }
  if (auto s = ChownLike(dst, st); !s) {
    ::close(in);
    return zv::Fail(Wrap("failed to chown compressed log file", s.error()));
  }
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return zv::Fail(Wrap("failed to open compressed log file", zv::SystemError("open", dst, err)));
  }
  auto fail = [&](zv::Error cause) {
    ::unlink(dst.c_str());
    return zv::Fail(Wrap("failed to compress log file", cause));
  };
  auto err = GzipCopy(in, out, src, dst, [this] { return MillStopping(); });
  // On disk before the plain backup goes: a crash then leaves one of the two whole.
  if (!err && ::fdatasync(out) != 0) err = zv::SystemError("sync", dst, errno);
  if (::close(out) != 0 && !err) err = zv::SystemError("close", dst, errno);
  if (err) {
    ::close(in);
    return fail(*err);
  }
  ::close(in);
  if (::unlink(src.c_str()) != 0) return fail(zv::SystemError("remove", src, errno));
  return zv::Ok();
}

}  // namespace zv::commons::sawmill
