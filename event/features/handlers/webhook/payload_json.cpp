#include "event/features/handlers/webhook/payload_json.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "event/features/handlers/webhook/float_text.h"
#include "platform/encoding/json_dump.h"
#include "platform/encoding/json_string.h"
#include "platform/format/format.h"

namespace zv::event::features::handlers::webhook {

namespace {

using Json = nlohmann::json;

// A scalar: strings and doubles by our writers, the rest as nlohmann puts it.
void AppendScalar(std::string& out, const Json& v) {
  if (v.is_string()) platform::encoding::AppendJsonString(out, v.get_ref<const std::string&>());
  else if (v.is_number_float()) out.append(FloatText(v.get<double>()));
  else out.append(platform::encoding::DumpJson(v));
}

// One open array or object: the next member to write.
struct Frame {
  const Json* node;
  Json::const_iterator next;
};

// Writes `root` compactly without recursing.
std::string Write(const Json& root) {
  std::string out;
  if (!root.is_structured()) {
    AppendScalar(out, root);
    return out;
  }
  std::vector<Frame> stack;
  auto open = [&](const Json& node) {
    out.push_back(node.is_object() ? '{' : '[');
    stack.push_back({&node, node.cbegin()});
  };
  open(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.node->cend()) {
      out.push_back(top.node->is_object() ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (top.next != top.node->cbegin()) out.push_back(',');
    const auto it = top.next++;
    if (top.node->is_object()) {
      platform::encoding::AppendJsonString(out, it.key());
      out.push_back(':');
    }
    // `top` may move once `open` grows the stack.
    if (it->is_structured()) open(*it);
    else AppendScalar(out, *it);
  }
  return out;
}

}  // namespace

Result<std::string> PayloadText(const std::string& payload) {
  Json data;
  try {
    data = Json::parse(payload);
  } catch (const Json::exception& e) {
    return Fail(Error(zv::format::Sprintf("cannot decode the event payload: %s", e.what()), ErrorKind::kInvalidArgument));
  }
  if (!data.is_object() && !data.is_null()) {
    return Fail(Error(zv::format::Sprintf("json: cannot unmarshal %s into a JSON object", data.type_name()),
                      ErrorKind::kInvalidArgument));
  }
  return Write(data);
}

}  // namespace zv::event::features::handlers::webhook
