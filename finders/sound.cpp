#include "finders/sound.h"

#include "platform/dos.h"
#include "platform/ports.h"

namespace {

constexpr uint32_t kTimerClock = 1193180;

void ProgramTimer(Machine& m, uint16_t frequency) {
  PortOut(m, 0x43, 0xB6);
  uint32_t divisor = kTimerClock / frequency;
  PortOut(m, 0x42, divisor & 0xFF);
  PortOut(m, 0x42, divisor >> 8 & 0xFF);
}

}  // namespace

void SpeakerOn(Machine& m, uint16_t frequency) {
  if (frequency == 0) {
    SpeakerOff(m);
    return;
  }
  ProgramTimer(m, frequency);
  uint8_t v = PortIn(m, 0x61);
  if ((v & 0x03) == 0) PortOut(m, 0x61, v | 0x03);
}

void SpeakerOff(Machine& m) { PortOut(m, 0x61, PortIn(m, 0x61) & ~0x03); }

uint32_t MillisecondClock(Machine& m) {
  // One reading of the time of day; a time below the last one means midnight has passed
  // (reading the date apart could pair one day's time with the next day's date).
  DosTime t = DosGetTime(m);
  int64_t now = ((t.hour * 60 + t.minute) * 60 + t.second) * int64_t{1000} + t.hundredths * 10;
  Clock& c = m.clock;
  if (c.program_start_ms < 0) {
    c.program_start_ms = now;
    c.last_time_of_day_ms = now;
    c.midnights_ms = 0;
  }
  if (now < c.last_time_of_day_ms) c.midnights_ms += 86400000;
  c.last_time_of_day_ms = now;
  return static_cast<uint32_t>(now + c.midnights_ms - c.program_start_ms);
}

void DelayMs(Machine& m, uint32_t milliseconds) {
  uint32_t target = MillisecondClock(m) + milliseconds;
  while (MillisecondClock(m) < target) {
  }
}

void Tone(Machine& m, uint16_t frequency, uint16_t milliseconds) {
  uint8_t kept = 0;
  if (frequency != 0) {
    ProgramTimer(m, frequency);
    kept = PortIn(m, 0x61);
    PortOut(m, 0x61, kept | 0x03);
  }
  DelayMs(m, milliseconds);
  if (frequency != 0) PortOut(m, 0x61, kept);
}

void Alarm(Machine& m) {
  SpeakerOn(m, 1000);
  DelayMs(m, 10);
  SpeakerOn(m, 800);
  DelayMs(m, 10);
  SpeakerOff(m);
}
