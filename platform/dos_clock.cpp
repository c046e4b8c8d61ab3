// Date and time.
#include <ctime>

#include "platform/dos.h"
#include "platform/ports.h"

namespace {

// The machine's clock as local date and time, in the steps of the timer tick.
void LocalNow(Machine& m, struct tm& tm, uint32_t& ms_of_day) {
  int64_t ms;
  MachineLocalTime(MachineClockMs(m), tm, ms);
  uint64_t ticks = static_cast<uint64_t>(ms) * 1193180 / 65536000;
  ms_of_day = static_cast<uint32_t>(ticks * 65536000 / 1193180);
}

}  // namespace

DosTime DosGetTime(Machine& m) {
  struct tm tm {};
  uint32_t ms;
  LocalNow(m, tm, ms);
  return DosTime{static_cast<uint8_t>(ms / 3600000), static_cast<uint8_t>(ms / 60000 % 60),
                 static_cast<uint8_t>(ms / 1000 % 60), static_cast<uint8_t>(ms % 1000 / 10)};
}

DosDate DosGetDate(Machine& m) {
  struct tm tm {};
  uint32_t ms;
  LocalNow(m, tm, ms);
  return DosDate{static_cast<uint16_t>(tm.tm_year + 1900), static_cast<uint8_t>(tm.tm_mon + 1),
                 static_cast<uint8_t>(tm.tm_mday), static_cast<uint8_t>(tm.tm_wday)};
}
