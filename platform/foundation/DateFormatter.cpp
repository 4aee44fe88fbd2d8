/*
 * Renders a time point as local calendar text by scanning the pattern in runs of equal characters
 * and replacing runs of y, M and d with zero-padded numbers.
 */
#include "platform/foundation/DateFormatter.h"

#include <time.h>


namespace quillmere {
namespace {

// Pads the absolute value with zeros to width, then prefixes the sign: padded(-5, 3) is "-005"; a
// longer number is never cut.
std::string padded(long value, size_t width) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return value < 0 ? "-" + digits : digits;
}

}  // namespace

std::string DateFormatter::stringFromDate(std::chrono::system_clock::time_point date) const {
  // The time zone is read afresh each time, so a change of TZ is seen.
  ::tzset();
  const time_t seconds = std::chrono::system_clock::to_time_t(date);
  struct tm local {};
  if (::localtime_r(&seconds, &local) == nullptr) return {};

  std::string out;
  for (size_t i = 0; i < format_.size();) {
    const char c = format_[i];
    size_t run = 1;
    while (i + run < format_.size() && format_[i + run] == c) ++run;
    switch (c) {
      case 'y': {
        const long year = local.tm_year + 1900L;
        // Only a run of exactly two cuts the year to two digits: 2005 gives "05".
        out += run == 2 ? padded(year % 100, 2) : padded(year, run);
        break;
      }
      case 'M': out += padded(local.tm_mon + 1, run); break;
      case 'd': out += padded(local.tm_mday, run); break;
      default: out.append(run, c);
    }
    i += run;
  }
  return out;
}

}  // namespace quillmere
