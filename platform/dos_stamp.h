// DOS packed time and date: time = hour * 2048 + minute * 32 + second / 2, date =
// (year - 1980) * 512 + month * 32 + day, in the host's local time.
#pragma once

#include <cstdint>
#include <ctime>

// A host time as DOS time and date words, clamped to the years 1980-2107.
void ToDosStamp(time_t t, uint16_t& time, uint16_t& date);
// DOS time and date words as a host time.
time_t FromDosStamp(uint16_t time, uint16_t date);
