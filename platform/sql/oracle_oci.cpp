#include "platform/sql/oracle_oci.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/sql/error.h"

namespace zv::platform::sql::internal {
namespace {

using sword = std::int32_t;
using ub4 = std::uint32_t;
using ub2 = std::uint16_t;
using sb2 = std::int16_t;
using sb4 = std::int32_t;
using sb8 = std::int64_t;
using Text = unsigned char;

constexpr ub4 kHtypeEnv = 1, kHtypeError = 2, kHtypeSvcCtx = 3, kHtypeStmt = 4, kDtypeParam = 53;
constexpr ub4 kAttrDataSize = 1, kAttrDataType = 2, kAttrName = 4, kAttrPrecision = 5, kAttrScale = 6,
              kAttrRowCount = 9, kAttrParamCount = 18, kAttrStmtType = 24;
constexpr ub4 kThreaded = 0x1, kNativeSyntax = 1, kCommitOnSuccess = 0x20, kDefault = 0;
constexpr ub2 kFetchNext = 2, kCharsetUtf8 = 873;
constexpr sword kSuccess = 0, kSuccessWithInfo = 1, kNoData = 100;
constexpr ub2 kStmtSelect = 1;
// External data types.
constexpr ub2 kChr = 1, kNum = 2, kInt = 3, kFlt = 4, kStr = 5, kBin = 23, kLbi = 24, kLng = 8, kBFloat = 21,
              kBDouble = 22, kIBFloat = 100, kIBDouble = 101, kClob = 112, kBlob = 113;

// The entry points, looked up once.
struct Api {
  sword (*EnvNlsCreate)(void**, ub4, void*, void*, void*, void*, size_t, void**, ub2, ub2);
  sword (*HandleAlloc)(const void*, void**, ub4, size_t, void**);
  sword (*HandleFree)(void*, ub4);
  sword (*Logon2)(void*, void*, void**, const Text*, ub4, const Text*, ub4, const Text*, ub4, ub4);
  sword (*Logoff)(void*, void*);
  sword (*StmtPrepare2)(void*, void**, void*, const Text*, ub4, const Text*, ub4, ub4, ub4);
  sword (*StmtRelease)(void*, void*, const Text*, ub4, ub4);
  sword (*BindByPos2)(void*, void**, void*, ub4, void*, sb8, ub2, void*, ub4*, ub2*, ub4, ub4*, ub4);
  sword (*DefineByPos2)(void*, void**, void*, ub4, void*, sb8, ub2, void*, ub4*, ub2*, ub4);
  sword (*StmtExecute)(void*, void*, void*, ub4, ub4, const void*, void*, ub4);
  sword (*StmtFetch2)(void*, void*, ub4, ub2, sb4, ub4);
  sword (*AttrGet)(const void*, ub4, void*, ub4*, ub4, void*);
  sword (*ParamGet)(const void*, ub4, void*, void**, ub4);
  sword (*DescriptorFree)(void*, ub4);
  sword (*ErrorGet)(void*, ub4, Text*, sb4*, Text*, ub4, ub4);
  sword (*TransCommit)(void*, void*, ub4);
  sword (*TransRollback)(void*, void*, ub4);
  sword (*Ping)(void*, void*, ub4);
};

Result<const Api*> LoadApi(void* lib) {
  static std::once_flag once;
  static Api api;
  static std::string missing;
  std::call_once(once, [lib] {
    auto get = [&](auto& fn, const char* name) {
      void* p = ::dlsym(lib, name);
      if (p == nullptr && missing.empty()) missing = name;
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
    };
    get(api.EnvNlsCreate, "OCIEnvNlsCreate");
    get(api.HandleAlloc, "OCIHandleAlloc");
    get(api.HandleFree, "OCIHandleFree");
    get(api.Logon2, "OCILogon2");
    get(api.Logoff, "OCILogoff");
    get(api.StmtPrepare2, "OCIStmtPrepare2");
    get(api.StmtRelease, "OCIStmtRelease");
    get(api.BindByPos2, "OCIBindByPos2");
    get(api.DefineByPos2, "OCIDefineByPos2");
    get(api.StmtExecute, "OCIStmtExecute");
    get(api.StmtFetch2, "OCIStmtFetch2");
    get(api.AttrGet, "OCIAttrGet");
    get(api.ParamGet, "OCIParamGet");
    get(api.DescriptorFree, "OCIDescriptorFree");
    get(api.ErrorGet, "OCIErrorGet");
    get(api.TransCommit, "OCITransCommit");
    get(api.TransRollback, "OCITransRollback");
    get(api.Ping, "OCIPing");
  });
  if (!missing.empty()) {
    return Fail(Error(fmt::format("ORA-00000: DPI-1047: the Oracle client library lacks {}", missing),
                      ErrorKind::kUnavailable));
  }
  return &api;
}

bool Good(sword r) { return r == kSuccess || r == kSuccessWithInfo; }

// Errors after which the session is gone.
bool Lost(sb4 code) {
  switch (code) {
    case 28: case 1012: case 3113: case 3114: case 3135: case 12537: case 12541: case 12170: case 12514: case 2396:
      return true;
    default:
      return false;
  }
}

// The first error record of `err`; marks `lost` for errors that end the session.
Error OciError(const Api& api, void* err, std::string_view what, bool* lost) {
  sb4 code = 0;
  Text buf[2048] = {0};
  if (!Good(api.ErrorGet(err, 1, nullptr, &code, buf, sizeof buf, kHtypeError))) {
    return DriverError("oracle", 0, "", what);
  }
  std::string msg(reinterpret_cast<char*>(buf));
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  *lost = Lost(code);
  // Oracle's text already starts with "ORA-nnnnn: ", which callers look for.
  auto d = std::make_shared<DriverErrorDetail>();
  d->driver = "oracle";
  d->native = code;
  d->message = msg;
  return Error(msg, *lost ? ErrorKind::kUnavailable : ErrorKind::kUnknown).WithDetail(d);
}

class Conn;

class Stmt final : public driver::Stmt {
 public:
  Stmt(Conn* conn, void* st) : conn_(conn), st_(st) {}
  ~Stmt() override;
  Result<Rows> Query(const Context& ctx, std::span<const Value> args) override;
  Result<std::int64_t> Exec(const Context& ctx, std::span<const Value> args) override;

 private:
  Status Execute(const Context& ctx, std::span<const Value> args, bool* is_select);
  Result<Rows> ReadRows();
  Conn* conn_;
  void* st_;
};

class Conn final : public driver::Conn {
 public:
  Conn(const Api* api, void* env, void* err, void* svc) : api_(api), env_(env), err_(err), svc_(svc) {}
  ~Conn() override {
    if (svc_ != nullptr) api_->Logoff(svc_, err_);
    api_->HandleFree(err_, kHtypeError);
    api_->HandleFree(env_, kHtypeEnv);
  }
  const Api& api() const { return *api_; }
  void* err() const { return err_; }
  void* svc() const { return svc_; }
  bool in_tx() const { return in_tx_; }

  Error LastError(std::string_view what) {
    bool lost = false;
    Error e = OciError(*api_, err_, what, &lost);
    if (lost) broken_ = true;
    return e;
  }

  Result<std::unique_ptr<driver::Stmt>> Prepare(const Context& ctx, std::string_view text) override {
    if (auto e = driver::ContextError(ctx)) return Fail(*e);
    void* st = nullptr;
    if (!Good(api_->StmtPrepare2(svc_, &st, err_, reinterpret_cast<const Text*>(text.data()),
                                 static_cast<ub4>(text.size()), nullptr, 0, kNativeSyntax, kDefault))) {
      return Fail(LastError("prepare failed"));
    }
    return std::unique_ptr<driver::Stmt>(new Stmt(this, st));
  }
  Status Simple(const Context& ctx, std::string_view text) {
    auto st = Prepare(ctx, text);
    if (!st) return Fail(st.error());
    auto r = (*st)->Exec(ctx, {});
    if (!r) return Fail(r.error());
    return Ok();
  }
  Status Begin(const Context& ctx) override {
    in_tx_ = true;
    if (auto st = Simple(ctx, "SET TRANSACTION ISOLATION LEVEL READ COMMITTED"); !st) {
      in_tx_ = false;
      return st;
    }
    return Ok();
  }
  Status Commit(const Context&) override {
    in_tx_ = false;
    if (!Good(api_->TransCommit(svc_, err_, kDefault))) return Fail(LastError("commit failed"));
    return Ok();
  }
  Status Rollback(const Context&) override {
    if (!in_tx_) return Ok();
    in_tx_ = false;
    if (!Good(api_->TransRollback(svc_, err_, kDefault))) return Fail(LastError("rollback failed"));
    return Ok();
  }
  Status Ping(const Context& ctx) override {
    if (auto e = driver::ContextError(ctx)) return Fail(*e);
    if (!Good(api_->Ping(svc_, err_, kDefault))) return Fail(LastError("ping failed"));
    return Ok();
  }
  bool Broken() const override { return broken_; }

 private:
  const Api* api_;
  void* env_;
  void* err_;
  void* svc_;
  bool broken_ = false;
  bool in_tx_ = false;
};

Stmt::~Stmt() { conn_->api().StmtRelease(st_, conn_->err(), nullptr, 0, kDefault); }

Status Stmt::Execute(const Context& ctx, std::span<const Value> args, bool* is_select) {
  if (auto e = driver::ContextError(ctx)) return Fail(*e);
  const Api& api = conn_->api();
  ub2 type = 0;
  if (!Good(api.AttrGet(st_, kHtypeStmt, &type, nullptr, kAttrStmtType, conn_->err()))) {
    return Fail(conn_->LastError("cannot read the statement type"));
  }
  *is_select = type == kStmtSelect;
  // The driver reads these at execution.
  std::vector<std::int64_t> ints(args.size());
  std::vector<double> doubles(args.size());
  std::vector<sb2> ind(args.size());
  std::vector<ub4> lens(args.size());
  static char empty[1] = {0};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Value& v = args[i];
    void* bind = nullptr;
    void* p = empty;
    sb8 size = 0;
    ub2 dty = kChr;
    switch (v.type()) {
      case Value::Type::kNull:
        ind[i] = -1;
        break;
      case Value::Type::kInt:
        ints[i] = v.int_value();
        p = &ints[i];
        size = 8;
        dty = kInt;
        break;
      case Value::Type::kDouble:
        doubles[i] = v.double_value();
        p = &doubles[i];
        size = 8;
        dty = kFlt;
        break;
      case Value::Type::kText:
        p = v.text().empty() ? empty : const_cast<char*>(v.text().data());
        size = static_cast<sb8>(v.text().size());
        break;
      case Value::Type::kBytes:
        p = v.bytes().empty() ? empty : const_cast<char*>(v.bytes().data());
        size = static_cast<sb8>(v.bytes().size());
        dty = kLbi;
        break;
    }
    lens[i] = static_cast<ub4>(size);
    if (!Good(api.BindByPos2(st_, &bind, conn_->err(), static_cast<ub4>(i + 1), p, size, dty, &ind[i], &lens[i], nullptr,
                             0, nullptr, kDefault))) {
      return Fail(conn_->LastError("cannot bind an argument"));
    }
  }
  ub4 mode = conn_->in_tx() ? kDefault : kCommitOnSuccess;
  sword r = api.StmtExecute(conn_->svc(), st_, conn_->err(), *is_select ? 0 : 1, 0, nullptr, nullptr, mode);
  if (!Good(r) && r != kNoData) return Fail(conn_->LastError("execute failed"));
  return Ok();
}

Result<Rows> Stmt::ReadRows() {
  const Api& api = conn_->api();
  void* err = conn_->err();
  ub4 ncols = 0;
  if (!Good(api.AttrGet(st_, kHtypeStmt, &ncols, nullptr, kAttrParamCount, err))) return Fail(conn_->LastError("columns"));
  enum class Kind { kInt, kDouble, kText, kBytes };
  std::vector<std::string> names;
  std::vector<Kind> kinds(ncols);
  std::vector<std::int64_t> ints(ncols);
  std::vector<double> doubles(ncols);
  std::vector<std::vector<char>> bufs(ncols);
  std::vector<sb2> ind(ncols);
  std::vector<ub4> lens(ncols);
  for (ub4 c = 0; c < ncols; ++c) {
    void* param = nullptr;
    if (!Good(api.ParamGet(st_, kHtypeStmt, err, &param, c + 1))) return Fail(conn_->LastError("column"));
    ub2 dtype = 0, size = 0;
    sb2 precision = 0;
    signed char scale = 0;
    Text* name = nullptr;
    ub4 name_len = 0;
    api.AttrGet(param, kDtypeParam, &dtype, nullptr, kAttrDataType, err);
    api.AttrGet(param, kDtypeParam, &size, nullptr, kAttrDataSize, err);
    api.AttrGet(param, kDtypeParam, &precision, nullptr, kAttrPrecision, err);
    api.AttrGet(param, kDtypeParam, &scale, nullptr, kAttrScale, err);
    api.AttrGet(param, kDtypeParam, &name, &name_len, kAttrName, err);
    names.emplace_back(name != nullptr ? std::string(reinterpret_cast<char*>(name), name_len) : std::string());
    api.DescriptorFree(param, kDtypeParam);
    void* def = nullptr;
    void* p = nullptr;
    sb8 cap = 0;
    ub2 as = kStr;
    if (dtype == kClob || dtype == kBlob) {
      return Fail(DriverError("oracle", 0, "", "LOB columns are not read by this driver"));
    } else if (dtype == kNum && scale == 0 && precision > 0 && precision <= 18) {
      kinds[c] = Kind::kInt;
      p = &ints[c];
      cap = 8;
      as = kInt;
    } else if (dtype == kBFloat || dtype == kBDouble || dtype == kIBFloat || dtype == kIBDouble) {
      kinds[c] = Kind::kDouble;
      p = &doubles[c];
      cap = 8;
      as = kFlt;
    } else if (dtype == kBin || dtype == kLbi) {
      kinds[c] = Kind::kBytes;
      bufs[c].resize(std::max<std::size_t>(size, 1) + 1);
      p = bufs[c].data();
      cap = static_cast<sb8>(bufs[c].size());
      as = kBin;
    } else if (dtype == kLng) {
      return Fail(DriverError("oracle", 0, "", "LONG columns are not read by this driver"));
    } else {
      // Numbers without a fixed scale, dates and characters as UTF-8 text.
      kinds[c] = Kind::kText;
      bufs[c].resize(std::max<std::size_t>(static_cast<std::size_t>(size) * 4, 64) + 1);
      p = bufs[c].data();
      cap = static_cast<sb8>(bufs[c].size());
      as = kChr;
    }
    if (!Good(api.DefineByPos2(st_, &def, err, c + 1, p, cap, as, &ind[c], &lens[c], nullptr, kDefault))) {
      return Fail(conn_->LastError("cannot define a column"));
    }
  }
  Rows rows(std::move(names));
  for (;;) {
    sword r = api.StmtFetch2(st_, err, 1, kFetchNext, 0, kDefault);
    if (r == kNoData) break;
    if (!Good(r)) return Fail(conn_->LastError("fetch failed"));
    for (ub4 c = 0; c < ncols; ++c) {
      if (ind[c] == -1) {
        rows.Append(nullptr);
        continue;
      }
      switch (kinds[c]) {
        case Kind::kInt:
          rows.Append(static_cast<long long>(ints[c]));
          break;
        case Kind::kDouble:
          rows.Append(doubles[c]);
          break;
        case Kind::kText:
          rows.Append(std::string(bufs[c].data(), std::min<std::size_t>(lens[c], bufs[c].size())));
          break;
        case Kind::kBytes:
          rows.Append(sql::Bytes{std::string(bufs[c].data(), std::min<std::size_t>(lens[c], bufs[c].size()))});
          break;
      }
    }
  }
  return rows;
}

Result<Rows> Stmt::Query(const Context& ctx, std::span<const Value> args) {
  bool select = false;
  if (auto st = Execute(ctx, args, &select); !st) return Fail(st.error());
  if (!select) return Rows();
  return ReadRows();
}

Result<std::int64_t> Stmt::Exec(const Context& ctx, std::span<const Value> args) {
  bool select = false;
  if (auto st = Execute(ctx, args, &select); !st) return Fail(st.error());
  if (select) return 0;
  ub4 n = 0;
  conn_->api().AttrGet(st_, kHtypeStmt, &n, nullptr, kAttrRowCount, conn_->err());
  return static_cast<std::int64_t>(n);
}

}  // namespace

Result<std::unique_ptr<driver::Conn>> OciConnect(void* lib, const std::string& dsn, const Context& ctx) {
  auto api = LoadApi(lib);
  if (!api) return Fail(api.error());
  if (auto e = driver::ContextError(ctx)) return Fail(*e);
  // "user/password@connect": the user runs to the first "/", the password
  // to the last "@".
  auto slash = dsn.find('/');
  auto at = dsn.rfind('@');
  if (slash == std::string::npos || at == std::string::npos || at < slash) {
    return Fail(Error("oracle: data source must read \"user/password@connect\"", ErrorKind::kInvalidArgument));
  }
  std::string user = dsn.substr(0, slash), password = dsn.substr(slash + 1, at - slash - 1), connect = dsn.substr(at + 1);
  const Api& a = **api;
  void* env = nullptr;
  if (!Good(a.EnvNlsCreate(&env, kThreaded, nullptr, nullptr, nullptr, nullptr, 0, nullptr, kCharsetUtf8, kCharsetUtf8))) {
    return Fail(Error("oracle: cannot create the client environment", ErrorKind::kUnavailable));
  }
  void* err = nullptr;
  if (!Good(a.HandleAlloc(env, &err, kHtypeError, 0, nullptr))) {
    a.HandleFree(env, kHtypeEnv);
    return Fail(Error("oracle: cannot allocate an error handle", ErrorKind::kUnavailable));
  }
  void* svc = nullptr;
  if (!Good(a.Logon2(env, err, &svc, reinterpret_cast<const Text*>(user.data()), static_cast<ub4>(user.size()),
                     reinterpret_cast<const Text*>(password.data()), static_cast<ub4>(password.size()),
                     reinterpret_cast<const Text*>(connect.data()), static_cast<ub4>(connect.size()), kDefault))) {
    bool lost = false;
    Error e = OciError(a, err, "logon failed", &lost);
    a.HandleFree(err, kHtypeError);
    a.HandleFree(env, kHtypeEnv);
    return Fail(e.WithKind(ErrorKind::kUnavailable));
  }
  return std::unique_ptr<driver::Conn>(new Conn(&a, env, err, svc));
}

}  // namespace zv::platform::sql::internal
