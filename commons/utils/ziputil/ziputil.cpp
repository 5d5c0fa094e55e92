#include "commons/utils/ziputil/ziputil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "commons/utils/osutil/osutil.h"
#include "platform/core/path.h"
#include "platform/format/format.h"
#include "platform/fs/fs.h"

namespace zv::commons::utils::ziputil {

namespace {

// The archive is written straight into a descriptor we opened, rather than
// through libzip's temporary file and rename: the target keeps the mode we
// gave it, and an empty tree still gives a (valid, empty) archive.
struct Sink {
  int fd = -1;
  zip_error_t error;
};

zip_int64_t SinkCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* sink = static_cast<Sink*>(userdata);
  auto fail_errno = [sink](int code) {
    zip_error_set(&sink->error, code, errno);
    return zip_int64_t{-1};
  };
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
                                            ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
                                            ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
    case ZIP_SOURCE_STAT: {
      // An empty file: the archive is always started afresh.
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &sink->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = 0;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_READ:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL:
    case ZIP_SOURCE_COMMIT_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:  // an incomplete archive stays as written
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_BEGIN_WRITE:
      if (::ftruncate(sink->fd, 0) != 0 || ::lseek(sink->fd, 0, SEEK_SET) < 0) return fail_errno(ZIP_ER_WRITE);
      return 0;
    case ZIP_SOURCE_WRITE: {
      const int err = platform::fs::WriteAll(sink->fd, std::string_view(static_cast<const char*>(data), len));
      if (err != 0) {
        errno = err;
        return fail_errno(ZIP_ER_WRITE);
      }
      return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &sink->error);
      if (args == nullptr) return -1;
      if (::lseek(sink->fd, args->offset, args->whence) < 0) return fail_errno(ZIP_ER_SEEK);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: {
      const off_t pos = ::lseek(sink->fd, 0, SEEK_CUR);
      if (pos < 0) return fail_errno(ZIP_ER_TELL);
      return pos;
    }
    case ZIP_SOURCE_REMOVE: {
      // No entries: write the end record of an empty archive.
      static const char kEmpty[22] = {'P', 'K', 5, 6};
      if (::ftruncate(sink->fd, 0) != 0 || ::pwrite(sink->fd, kEmpty, sizeof(kEmpty), 0) != sizeof(kEmpty)) {
        return fail_errno(ZIP_ER_WRITE);
      }
      return 0;
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&sink->error, data, len);
    default:
      zip_error_set(&sink->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

zv::Error ZipError(zip_error_t* err) { return zv::Error(zip_error_strerror(err)); }

zv::Status addFileToZip(zip_t* za, const std::string& path, const std::string& entry_name) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return zv::Fail(zv::SystemError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return zv::Fail(zv::SystemError("read", path, EISDIR));
  // Opened here so that an unreadable file fails the walk at its place; the
  // content itself is streamed when the archive is written out.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zv::Fail(zv::SystemError("open", path, errno));
  ::close(fd);

  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_file_create(path.c_str(), 0, -1, &err);
  if (src == nullptr) {
    zv::Error e = ZipError(&err);
    zip_error_fini(&err);
    return zv::Fail(e);
  }
  zip_error_fini(&err);
  const zip_int64_t idx = zip_file_add(za, entry_name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    return zv::Fail(ZipError(zip_get_error(za)));
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  constexpr zip_uint16_t kFirstDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01, the earliest there is
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(st.st_mode & 0xFFFF) << 16) != 0 ||
      zip_file_set_dostime(za, i, 0, kFirstDosDate, 0) != 0) {
    return zv::Fail(ZipError(zip_get_error(za)));
  }
  return zv::Ok();
}

zv::Status addFilesToZipRecursive(zip_t* za, const std::string& dir, const std::string& archive_path);

zv::Status addDirToZip(zip_t* za, const std::string& dir, const std::string& archive_path) {
  return addFilesToZipRecursive(za, dir, archive_path);
}

zv::Status addFilesToZipRecursive(zip_t* za, const std::string& dir, const std::string& archive_path) {
  auto names = osutil::ReadDirNames(dir);
  if (!names) return zv::Fail(names.error());
  for (const auto& name : *names) {
    const std::string path = dir + "/" + name;
    const std::string entry = archive_path + "/" + name;
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) != 0) return zv::Fail(zv::SystemError("lstat", path, errno));
    zv::Status st = S_ISDIR(lst.st_mode) ? addDirToZip(za, path, entry) : addFileToZip(za, path, entry);
    if (!st) return st;
  }
  return zv::Ok();
}

}  // namespace

zipOptionFunc WithTargetZipPath(std::string path) {
  return [path = std::move(path)](zipSpec& opts) { opts.targetZipPath = path; };
}

zipOptionFunc WithForceWrite() {
  return [](zipSpec& opts) { opts.forceWrite = true; };
}

zv::Status ZipDir(const zv::Context&, const std::string& dir, const std::vector<zipOptionFunc>& options) {
  std::string clean = dir;
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  zipSpec opts;
  opts.rootNameInZip = std::string(zv::path::Base(clean));
  opts.targetZipPath = clean + ".zip";
  for (const auto& opt : options) {
    if (opt) opt(opts);
  }
  const std::string& target = opts.targetZipPath;

  if (!opts.forceWrite && osutil::Exists(target)) {
    return zv::Fail(zv::Error(zv::format::Sprintf("archive already exists: %s", target), zv::ErrorKind::kAlreadyExists));
  }
  Sink sink;
  sink.fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (sink.fd < 0) {
    const zv::Error cause = zv::SystemError("open", target, errno);
    return zv::Fail(zv::Error(zv::format::Sprintf("failed to create archive '%s'; error: %+v", target, cause), cause.Kind())
                        .WithCause(cause));
  }
  // An archive that is replaced keeps no looser mode it had.
  (void)::fchmod(sink.fd, 0600);
  zip_error_init(&sink.error);

  auto populate_error = [&target](const zv::Error& cause) {
    return zv::Fail(zv::Error(zv::format::Sprintf("failed to populate archive '%s'; error: %+v", target, cause), cause.Kind())
                        .WithCause(cause));
  };

  zv::Status result = zv::Ok();
  zip_error_t open_err;
  zip_error_init(&open_err);
  zip_source_t* src = zip_source_function_create(SinkCallback, &sink, &open_err);
  zip_t* za = src == nullptr ? nullptr : zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &open_err);
  if (za == nullptr) {
    if (src != nullptr) zip_source_free(src);
    result = populate_error(ZipError(&open_err));
  } else {
    result = addFilesToZipRecursive(za, clean, opts.rootNameInZip);
    if (!result) {
      // Keep what was added so far: finish the archive with it.
      result = populate_error(result.error());
    }
    if (zip_close(za) != 0) {
      const zv::Error cause = ZipError(zip_get_error(za));
      zip_discard(za);
      if (result) result = populate_error(cause);
    }
  }
  zip_error_fini(&open_err);
  zip_error_fini(&sink.error);
  ::close(sink.fd);
  return result;
}

}  // namespace zv::commons::utils::ziputil
