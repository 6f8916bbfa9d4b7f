// Calendar arithmetic of the time axis, on the proleptic Gregorian
// calendar, without the C library's time zone handling: wall times are
// already local.
#include "services/graphing/render.h"

namespace graphing {

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeapYear(year)) return 29;
  return days[(month - 1) % 12];
}

CalendarDay calendarOf(int64_t seconds) {
  int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  CalendarDay d;
  // 1970-01-01 was a Thursday (weekday 3 counting from Monday).
  d.weekday = int(((days % 7) + 7 + 3) % 7);
  // Days to civil date (Howard Hinnant's algorithm).
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d.mday = int(doy - (153 * mp + 2) / 5 + 1);
  d.month = int(mp < 10 ? mp + 3 : mp - 9);
  d.year = int(d.month <= 2 ? y + 1 : y);
  static const int before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  d.yday = before[d.month - 1] + d.mday - 1 + (d.month > 2 && isLeapYear(d.year) ? 1 : 0);
  return d;
}

int weekNumber(const CalendarDay& d) {
  int jan1 = ((d.weekday - d.yday) % 7 + 7) % 7;
  return (d.yday + jan1) / 7;
}

}  // namespace graphing
