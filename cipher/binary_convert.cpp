/*
 * Converts between 32-bit integers and texts of '0'/'1' digits, most significant first.
 * LongToBinary writes only the magnitude and drops the sign; BinaryToLong reads the digits back as
 * a non-negative value.
 */
#include "cipher/binary_convert.h"

#include <algorithm>
#include <limits>

namespace tolvane::BinaryConvert {

std::u16string LongToBinary(std::int32_t number, std::int16_t width) {
  if (number == std::numeric_limits<std::int32_t>::min()) {
    throw QVcrypto::OverflowError("LongToBinary: no absolute value for -2147483648");
  }
  std::uint32_t value = static_cast<std::uint32_t>(number < 0 ? -number : number);
  char16_t digits[32];
  int count = 0;
  // Example: -5 with width 4 gives value 5, collected least significant first as 1,0,1, so count
  // is 3, pad is 1 and the result is "0101". Zero still gives "0" because the loop body runs once.
  do {
    digits[count++] = value % 2 ? u'1' : u'0';
    value /= 2;
  } while (value > 0);
  const int pad = std::max(0, width - count);
  std::u16string result;
  result.reserve(static_cast<std::size_t>(pad) + static_cast<std::size_t>(count));
  result.append(static_cast<std::size_t>(pad), u'0');
  while (count > 0) result.push_back(digits[--count]);
  return result;
}

std::int32_t BinaryToLong(std::u16string_view digits) {
  std::int64_t sum = 0;
  const std::size_t n = digits.size();
  // i counts down from n, so power = n - i is the digit's place from the right: "101" gives 4 + 1
  // = 5. Only '1' digits are checked, so leading zeros at any place never overflow.
  for (std::size_t i = n; i >= 1; --i) {
    if (digits[i - 1] != u'1') continue;
    const std::size_t power = n - i;
    if (power >= 31) throw QVcrypto::OverflowError("BinaryToLong: value beyond 32 bits");
    sum += std::int64_t{1} << power;
    if (sum > std::numeric_limits<std::int32_t>::max()) {
      throw QVcrypto::OverflowError("BinaryToLong: value beyond 32 bits");
    }
  }
  return static_cast<std::int32_t>(sum);
}

}  // namespace tolvane::BinaryConvert
