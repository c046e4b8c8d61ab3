/*
 * Packs a host time into DOS time and date words through localtime_r, and unpacks them through
 * mktime, both in local time.
 */
#include "platform/dos_stamp.h"

void ToDosStamp(time_t t, uint16_t& time, uint16_t& date) {
  struct tm tm {};
  localtime_r(&t, &tm);
  int year = tm.tm_year + 1900;
  // Earlier years clamp to 1 January 1980, 00:00:00; later years clamp to 31 December 2107,
  // 23:59:58.
  if (year < 1980) {
    time = 0;
    date = (1 << 5) | 1;
    return;
  }
  if (year > 2107) {
    time = (23 << 11) | (59 << 5) | 29;
    date = (127 << 9) | (12 << 5) | 31;
    return;
  }
  // Seconds lose their low bit: 14:30:45 packs as 14*2048 + 30*32 + 22.
  time = static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  date = static_cast<uint16_t>((year - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
}

time_t FromDosStamp(uint16_t time, uint16_t date) {
  struct tm tm {};
  tm.tm_year = (date >> 9) + 80;
  tm.tm_mon = ((date >> 5) & 15) - 1;
  tm.tm_mday = date & 31;
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 63;
  tm.tm_sec = (time & 31) * 2;
  // -1 lets mktime decide whether daylight saving applies.
  tm.tm_isdst = -1;
  return mktime(&tm);
}
