#include "api/protoutil/text.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include <charconv>
#include <cmath>

#include "api/protoutil/enum.h"

namespace zv::api::protoutil {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::UnknownFieldSet;

void AppendQuoted(std::string& out, std::string_view text) {
  static constexpr char kOctal[] = "01234567";
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          out += '\\';
          out += kOctal[c >> 6];
          out += kOctal[(c >> 3) & 7];
          out += kOctal[c & 7];
        }
    }
  }
  out += '"';
}

template <class F>
void AppendFloat(std::string& out, F value) {
  if (std::isnan(value)) {
    out += "nan";
  } else if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
  } else {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
  }
}

void AppendMessage(std::string& out, const Message& message);

void AppendUnknown(std::string& out, const UnknownFieldSet& fields) {
  for (int i = 0; i < fields.field_count(); ++i) {
    const auto& field = fields.field(i);
    out += std::to_string(field.number());
    switch (field.type()) {
      case google::protobuf::UnknownField::TYPE_VARINT:
        out += ':' + std::to_string(field.varint());
        break;
      case google::protobuf::UnknownField::TYPE_FIXED32:
        out += ':' + std::to_string(field.fixed32());
        break;
      case google::protobuf::UnknownField::TYPE_FIXED64:
        out += ':' + std::to_string(field.fixed64());
        break;
      case google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED:
        out += ':';
        AppendQuoted(out, field.length_delimited());
        break;
      case google::protobuf::UnknownField::TYPE_GROUP:
        out += " {";
        AppendUnknown(out, field.group());
        out += '}';
        break;
    }
    out += ' ';
  }
}

// One value of `field`: the element at `index` of a list, or the single value
// when `index` is negative.
void AppendValue(std::string& out, const Message& message, const Reflection& r,
                 const FieldDescriptor& field, int index) {
  const bool list = index >= 0;
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE:
      out += '<';
      AppendMessage(
          out, list ? r.GetRepeatedMessage(message, &field, index) : r.GetMessage(message, &field));
      out += '>';
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& text = list
                                    ? r.GetRepeatedStringReference(message, &field, index, &scratch)
                                    : r.GetStringReference(message, &field, &scratch);
      AppendQuoted(out, text);
      break;
    }
    case FieldDescriptor::CPPTYPE_ENUM:
      out += EnumString(*field.enum_type(), list ? r.GetRepeatedEnumValue(message, &field, index)
                                                 : r.GetEnumValue(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      out += (list ? r.GetRepeatedBool(message, &field, index) : r.GetBool(message, &field))
                 ? "true"
                 : "false";
      break;
    case FieldDescriptor::CPPTYPE_INT32:
      out += std::to_string(list ? r.GetRepeatedInt32(message, &field, index)
                                 : r.GetInt32(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      out += std::to_string(list ? r.GetRepeatedInt64(message, &field, index)
                                 : r.GetInt64(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      out += std::to_string(list ? r.GetRepeatedUInt32(message, &field, index)
                                 : r.GetUInt32(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      out += std::to_string(list ? r.GetRepeatedUInt64(message, &field, index)
                                 : r.GetUInt64(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      AppendFloat(out,
                  list ? r.GetRepeatedFloat(message, &field, index) : r.GetFloat(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      AppendFloat(
          out, list ? r.GetRepeatedDouble(message, &field, index) : r.GetDouble(message, &field));
      break;
  }
}

void AppendMessage(std::string& out, const Message& message) {
  const auto& descriptor = *message.GetDescriptor();
  const auto& r = *message.GetReflection();
  // Declaration order, not number order: oneof members and fields print
  // where the schema puts them.
  for (int i = 0; i < descriptor.field_count(); ++i) {
    const auto& field = *descriptor.field(i);
    if (field.is_repeated()) {
      const int n = r.FieldSize(message, &field);
      for (int j = 0; j < n; ++j) {
        out += field.name();
        out += ':';
        AppendValue(out, message, r, field, j);
        out += ' ';
      }
    } else if (r.HasField(message, &field)) {
      out += field.name();
      out += ':';
      AppendValue(out, message, r, field, -1);
      out += ' ';
    }
  }
  AppendUnknown(out, r.GetUnknownFields(message));
}

}  // namespace

std::string CompactText(const Message& message) {
  std::string out;
  AppendMessage(out, message);
  return out;
}

}  // namespace zv::api::protoutil
