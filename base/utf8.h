// UTF-8 decoding, the one decoder every rule and the log use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base {

// The length of the well-formed UTF-8 sequence at the front of |s|: 1 for an
// ASCII byte, 2 to 4 for a longer sequence, 0 when |s| is empty or starts
// with none (a stray or incomplete sequence, an overlong form, a surrogate
// half U+D800-U+DFFF, a value past U+10FFFF).
std::size_t Utf8Length(std::string_view s);

// The code point of the well-formed sequence of |n| bytes (Utf8Length) at
// the front of |s|.
std::uint32_t Utf8CodePoint(std::string_view s, std::size_t n);

// True when |text| is well-formed UTF-8 from end to end.
bool IsValidUtf8(std::string_view text);

}  // namespace base
