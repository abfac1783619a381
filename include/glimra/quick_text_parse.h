// A quick parse of the plain text format most scene files are written in,
// for a message of any type. It reads a strict subset of what protobuf's
// TextFormat parser reads, and gives up on everything else, so that the
// caller can run protobuf's parser instead, with its own errors and logs.
//
// The subset: white space (space, tab, CR, LF) and # comments between
// tokens; fields named exactly as in the schema; `name {` or `name: {`
// ... `}` for message fields; `name: value` for the others, the value a
// decimal number (no leading zero, a minus sign right before its digits,
// digits on both sides of a point, an optional exponent), an enum value's
// name, true or false, or a double-quoted string of printable ASCII
// without backslashes. A value must end at white space, `#`, `}` or the
// end of the text. int32, float, double, bool, enum, string and message
// fields only.
#pragma once

#include <google/protobuf/message.h>

#include <string_view>

namespace glimra {

// Fills message (which must be empty) with text, as
// TextFormat::ParseFromString would, and returns true; or returns false,
// leaving message in an unspecified state, when the text leaves the subset
// or is not a complete message: a field given twice that may be given only
// once, two members of one oneof, an unknown name, an integer out of range,
// a float beyond the largest float, nesting deeper than 32, a required
// field missing.
bool QuickParseText(std::string_view text, google::protobuf::Message& message);

}  // namespace glimra
