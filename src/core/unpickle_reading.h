// How the stream check reads the stream's numbers and texts (unpickle_reading.cpp).  For the
// stream check only.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::core::unpickling {

namespace py = pybind11;

// An unsigned number of the bytes `b`, least significant first.
uint64_t little_endian(std::string_view b);
// Two's complement of 1 to 8 bytes.
int64_t signed_little_endian(std::string_view b);
// Bytes without a backslash or a byte of 0x80 or more: a text the stream check records as it is.
bool plain_ascii(std::string_view v);
// A text made of `bytes` of UTF-8: one byte a character when all are ASCII, at most four else.
uint64_t text_bytes(std::string_view bytes);
// The number or quoted bytes of an instruction of the text protocol (FLOAT, INT, LONG, STRING)
// that the unpickler would fail on: what is wrong with it, or nothing.
std::optional<std::string> text_protocol_fault(unsigned char op, std::string_view v);
// A few bytes of the stream, for messages.
std::string repr_of(std::string_view v);

}  // namespace orvane::core::unpickling
