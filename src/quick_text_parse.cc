#include "glimra/quick_text_parse.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>

namespace glimra {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr int kMaxDepth = 32;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

class QuickParser {
 public:
  explicit QuickParser(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  bool Parse(Message& message) {
    return Fields(message, 0) && p_ == end_ && message.IsInitialized();
  }

 private:
  // Skips white space and comments. A NUL byte ends a comment for
  // protobuf's tokenizer, which then refuses it: give up.
  bool Skip() {
    while (p_ != end_) {
      if (IsSpace(*p_)) {
        ++p_;
      } else if (*p_ == '#') {
        while (p_ != end_ && *p_ != '\n') {
          if (*p_ == '\0') return false;
          ++p_;
        }
      } else {
        break;
      }
    }
    return true;
  }

  bool At(char c) const { return p_ != end_ && *p_ == c; }

  // Where protobuf's tokenizer ends a value token by itself, whatever
  // follows; anything else (a separator, a suffix, a second token stuck to
  // the first) is left to protobuf.
  bool AtValueEnd() const {
    return p_ == end_ || IsSpace(*p_) || *p_ == '#' || *p_ == '}';
  }

  std::string_view Identifier() {
    const char* start = p_;
    if (p_ == end_ || !IsLetter(*p_)) return {};
    while (p_ != end_ && (IsLetter(*p_) || IsDigit(*p_))) ++p_;
    return std::string_view(start, p_ - start);
  }

  // Digits without a leading zero (but "0" itself): protobuf reads a
  // leading zero as octal, or refuses it.
  bool Digits() {
    if (p_ == end_ || !IsDigit(*p_)) return false;
    if (*p_ == '0' && p_ + 1 != end_ && IsDigit(p_[1])) return false;
    while (p_ != end_ && IsDigit(*p_)) ++p_;
    return true;
  }

  // protobuf's lookup of a field by name, remembered: a scene names the
  // same few fields thousands of times, and each lookup hashes the name.
  const FieldDescriptor* FindField(const Descriptor* owner,
                                   std::string_view name) {
    Lookup& slot = lookups_[(reinterpret_cast<uintptr_t>(owner) / 64 +
                             name.size() * 7 + name.back()) %
                            kLookups];
    if (slot.owner != owner || slot.name != name) {
      slot = {owner, name, owner->FindFieldByName(std::string(name))};
    }
    return slot.field;
  }

  // The fields of one message, up to a `}` or the end of the text.
  bool Fields(Message& message, int depth) {
    const Reflection* reflection = message.GetReflection();
    const Descriptor* descriptor = message.GetDescriptor();
    while (true) {
      if (!Skip()) return false;
      if (p_ == end_ || *p_ == '}') return true;
      const std::string_view name = Identifier();
      if (name.empty()) return false;
      const FieldDescriptor* field = FindField(descriptor, name);
      // Groups, maps, weak fields and deprecated ones (a logged warning)
      // are protobuf's.
      if (field == nullptr || field->type() == FieldDescriptor::TYPE_GROUP ||
          field->is_map() || field->options().weak() ||
          field->options().deprecated()) {
        return false;
      }
      if (!field->is_repeated() && reflection->HasField(message, field)) {
        return false;
      }
      if (field->containing_oneof() != nullptr &&
          reflection->HasOneof(message, field->containing_oneof())) {
        return false;
      }
      if (!Skip()) return false;
      const bool colon = At(':');
      if (colon) {
        ++p_;
        if (!Skip()) return false;
      }
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        if (!At('{') || depth == kMaxDepth) return false;
        ++p_;
        Message* inner = field->is_repeated()
                             ? reflection->AddMessage(&message, field)
                             : reflection->MutableMessage(&message, field);
        if (!Fields(*inner, depth + 1) || !At('}')) return false;
        ++p_;
      } else if (!colon || !Value(message, *reflection, field)) {
        return false;
      }
    }
  }

  bool Value(Message& message, const Reflection& reflection,
             const FieldDescriptor* field) {
    const bool repeated = field->is_repeated();
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: {
        const bool negative = At('-');
        if (negative) ++p_;
        const char* digits = p_;
        // Ten digits hold any int32; more would overflow the sum below.
        if (!Digits() || p_ - digits > 10 || !AtValueEnd()) return false;
        uint64_t magnitude = 0;
        for (const char* d = digits; d != p_; ++d) {
          magnitude = magnitude * 10 + static_cast<uint64_t>(*d - '0');
        }
        if (magnitude > (negative ? 2147483648u : 2147483647u)) return false;
        const auto value = static_cast<int32_t>(
            negative ? -static_cast<int64_t>(magnitude)
                     : static_cast<int64_t>(magnitude));
        if (repeated) {
          reflection.AddInt32(&message, field, value);
        } else {
          reflection.SetInt32(&message, field, value);
        }
        return true;
      }
      case FieldDescriptor::CPPTYPE_FLOAT:
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        // protobuf reads the number as a double, correctly rounded (an
        // integer exactly, through uint64, then rounded), and gives a float
        // field that double rounded to float; from_chars rounds alike.
        const char* start = p_;
        if (At('-')) ++p_;
        if (!Digits()) return false;
        if (At('.')) {
          ++p_;
          if (p_ == end_ || !IsDigit(*p_)) return false;
          while (p_ != end_ && IsDigit(*p_)) ++p_;
        }
        if (At('e') || At('E')) {
          ++p_;
          if (At('+') || At('-')) ++p_;
          if (p_ == end_ || !IsDigit(*p_)) return false;
          while (p_ != end_ && IsDigit(*p_)) ++p_;
        }
        if (!AtValueEnd()) return false;
        double value = 0;
        const auto read = std::from_chars(start, p_, value);
        if (read.ec != std::errc() || read.ptr != p_) return false;
        if (field->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
          if (repeated) {
            reflection.AddDouble(&message, field, value);
          } else {
            reflection.SetDouble(&message, field, value);
          }
          return true;
        }
        // Beyond the largest float protobuf cuts between FLT_MAX and an
        // infinity by its own rule: those few are left to it.
        if (std::fabs(value) > FLT_MAX) return false;
        const auto narrow = static_cast<float>(value);
        if (repeated) {
          reflection.AddFloat(&message, field, narrow);
        } else {
          reflection.SetFloat(&message, field, narrow);
        }
        return true;
      }
      case FieldDescriptor::CPPTYPE_BOOL: {
        const std::string_view word = Identifier();
        if ((word != "true" && word != "false") || !AtValueEnd()) return false;
        if (repeated) {
          reflection.AddBool(&message, field, word == "true");
        } else {
          reflection.SetBool(&message, field, word == "true");
        }
        return true;
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        const std::string_view word = Identifier();
        if (word.empty() || !AtValueEnd()) return false;
        const auto* value =
            field->enum_type()->FindValueByName(std::string(word));
        if (value == nullptr) return false;
        if (repeated) {
          reflection.AddEnum(&message, field, value);
        } else {
          reflection.SetEnum(&message, field, value);
        }
        return true;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        if (!At('"')) return false;
        const char* start = ++p_;
        while (p_ != end_ && *p_ != '"') {
          if (*p_ < ' ' || *p_ > '~' || *p_ == '\\') return false;
          ++p_;
        }
        if (p_ == end_) return false;
        std::string value(start, p_ - start);
        ++p_;
        // A string right after this one, which protobuf would join to it,
        // cannot start a field name: the parse gives up there.
        if (!AtValueEnd()) return false;
        if (repeated) {
          reflection.AddString(&message, field, std::move(value));
        } else {
          reflection.SetString(&message, field, std::move(value));
        }
        return true;
      }
      default:
        return false;
    }
  }

  struct Lookup {
    const Descriptor* owner = nullptr;
    std::string_view name;  // in the text
    const FieldDescriptor* field = nullptr;
  };
  static constexpr size_t kLookups = 64;

  const char* p_;
  const char* const end_;
  Lookup lookups_[kLookups];
};

}  // namespace

bool QuickParseText(std::string_view text, Message& message) {
  // protobuf refuses a text this long before reading it.
  if (text.size() > static_cast<size_t>(INT_MAX)) return false;
  return QuickParser(text).Parse(message);
}

}  // namespace glimra
