#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cipher/overflow_error.h"

// Base-2 digit texts ("0"/"1", most significant first) for the cipher's character records.
namespace tolvane::BinaryConvert {

// Digits of |number|, left-padded with "0" to at least `width` digits (never cut).
// Throws QVcrypto::OverflowError for INT32_MIN, whose absolute value has no 32-bit form.
std::u16string LongToBinary(std::int32_t number, std::int16_t width);

// Value of a digit text; every character other than "1" counts as a zero digit.
// Throws QVcrypto::OverflowError when the value reaches 2^31.
std::int32_t BinaryToLong(std::u16string_view digits);

}  // namespace tolvane::BinaryConvert
