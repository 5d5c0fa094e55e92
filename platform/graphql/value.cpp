#include "platform/graphql/value.h"

namespace zv::platform::graphql {

std::optional<Value> Object::Member(std::string_view) const { return std::nullopt; }

nlohmann::ordered_json Value::ToJson() const {
  switch (kind()) {
    case Kind::kNull: return nullptr;
    case Kind::kBool: return AsBool();
    case Kind::kInt: return AsInt();
    case Kind::kFloat: return AsFloat();
    case Kind::kString: return AsString();
    case Kind::kList: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& v : AsList()) out.push_back(v.ToJson());
      return out;
    }
    case Kind::kRecord: {
      auto out = nlohmann::ordered_json::object();
      for (const auto& [k, v] : AsRecord().members()) out[k] = v.ToJson();
      return out;
    }
    case Kind::kObject: return nullptr;
  }
  return nullptr;
}

Value Value::FromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return {};
    case nlohmann::json::value_t::boolean: return j.get<bool>();
    case nlohmann::json::value_t::number_integer: return j.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return static_cast<double>(u);
      return static_cast<std::int64_t>(u);
    }
    case nlohmann::json::value_t::number_float: return j.get<double>();
    case nlohmann::json::value_t::string: return j.get<std::string>();
    case nlohmann::json::value_t::array: {
      List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(FromJson(e));
      return l;
    }
    case nlohmann::json::value_t::object: {
      Record r;
      for (auto it = j.begin(); it != j.end(); ++it) r.Set(it.key(), FromJson(it.value()));
      return r;
    }
    default: return {};
  }
}

bool Value::operator==(const Value& o) const {
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case Kind::kNull: return true;
    case Kind::kBool: return AsBool() == o.AsBool();
    case Kind::kInt: return AsInt() == o.AsInt();
    case Kind::kFloat: return AsFloat() == o.AsFloat();
    case Kind::kString: return AsString() == o.AsString();
    case Kind::kList: return AsList() == o.AsList();
    case Kind::kRecord: {
      const auto& a = AsRecord().members();
      const auto& b = o.AsRecord().members();
      return a == b;
    }
    case Kind::kObject: return AsObject() == o.AsObject();
  }
  return false;
}

Record& Record::Set(std::string name, Value v) {
  for (auto& m : members_) {
    if (m.first == name) {
      m.second = std::move(v);
      return *this;
    }
  }
  members_.emplace_back(std::move(name), std::move(v));
  return *this;
}

const Value* Record::Find(std::string_view name) const {
  for (const auto& m : members_)
    if (m.first == name) return &m.second;
  return nullptr;
}

const Value* Record::Find(std::string_view name, std::size_t* hint) const {
  if (*hint < members_.size() && members_[*hint].first == name) return &members_[*hint].second;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].first == name) {
      *hint = i;
      return &members_[i].second;
    }
  }
  return nullptr;
}

Value Record::Get(std::string_view name) const {
  const Value* v = Find(name);
  return v == nullptr ? Value() : *v;
}

}  // namespace zv::platform::graphql
