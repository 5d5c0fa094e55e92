#include "api/access/serviceregistry/topology.h"

#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace com::zorvik::access::v1::serviceregistry {
namespace {

// Nesting deeper than any topology needs is refused before the message is
// built.
constexpr std::size_t kMaxDepth = 64;

// Walks the document once, without building it, for what the protobuf reader
// gets wrong: it reads the items of an unknown list member named "" into the
// enclosing message itself, so a member the reader should ignore would change
// the topology. Such a member, or nesting past kMaxDepth, refuses the answer.
class ShapeCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string problem;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return Enter(); }
  bool end_object() override { return Leave(); }
  bool start_array(std::size_t) override { return Enter(); }
  bool end_array() override { return Leave(); }
  bool key(string_t& name) override {
    if (!name.empty()) return true;
    problem = "a member has an empty name";
    return false;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    problem = e.what();
    return false;
  }

 private:
  bool Enter() {
    if (++depth_ <= kMaxDepth) return true;
    problem = "nested deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }
  bool Leave() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
};

}  // namespace

zv::Result<HeartbeatInfo> ParseTopology(std::string_view json) {
  ShapeCheck check;
  if (!nlohmann::json::sax_parse(json.begin(), json.end(), &check)) {
    return zv::Fail(zv::Error("topology: " + check.problem, zv::ErrorKind::kInvalidArgument));
  }
  google::protobuf::util::JsonParseOptions options;
  // The access service may add members of later versions.
  options.ignore_unknown_fields = true;
  HeartbeatInfo topology;
  auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(json.data(), json.size()), &topology, options);
  if (!status.ok()) {
    return zv::Fail(zv::Error(std::string(status.message()), zv::ErrorKind::kInvalidArgument));
  }
  return topology;
}

}  // namespace com::zorvik::access::v1::serviceregistry
