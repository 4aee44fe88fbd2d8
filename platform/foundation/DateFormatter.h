// Formats instants as calendar dates in the user's time zone (TZ, else the
// system's) and the Gregorian calendar, with a date pattern of the Unicode
// kind: runs of "y", "M" and "d" stand for year, month and day, zero-padded
// to the run's length ("yy" is the last two digits of the year); every other
// character stands for itself. "yyyy-MM-dd" gives "2024-03-09".
#pragma once

#include <chrono>
#include <string>

namespace quillmere {

class DateFormatter {
 public:
  void setDateFormat(std::string format) { format_ = std::move(format); }
  const std::string& dateFormat() const { return format_; }

  std::string stringFromDate(std::chrono::system_clock::time_point date) const;

 private:
  std::string format_;
};

}  // namespace quillmere
