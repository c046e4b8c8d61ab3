/*
 * Drives the PC speaker through timer channel 2 and the speaker port, and times its tones with a
 * busy-wait millisecond clock built from DOS time-of-day readings. The clock's start and its
 * midnight count are kept in the machine's Clock, so the first MillisecondClock call sets time
 * zero.
 */
#include "finders/sound.h"

#include "platform/dos.h"
#include "platform/ports.h"

namespace {

// The divisor is kTimerClock divided by the frequency, so a frequency of 0 must never reach here;
// SpeakerOn and Tone test for 0 first.
void ProgramTimer(Machine& m, uint16_t frequency) {
  TimerChannel2Mode(m);
  TimerChannel2Divisor(m, static_cast<uint16_t>(kTimerClock / frequency));
}

}  // namespace

void SpeakerOn(Machine& m, uint16_t frequency) {
  if (frequency == 0) {
    SpeakerOff(m);
    return;
  }
  ProgramTimer(m, frequency);
  uint8_t v = PortIn(m, kSpeakerPort);
  if ((v & kSpeakerBits) == 0) PortOut(m, kSpeakerPort, v | kSpeakerBits);
}

void SpeakerOff(Machine& m) { PortOut(m, kSpeakerPort, PortIn(m, kSpeakerPort) & ~kSpeakerBits); }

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
  // A run starting at 86399000 ms (23:59:59.00) that next reads 500 ms has passed midnight, so it
  // reports 500 + 86400000 - 86399000 = 1500.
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
    kept = PortIn(m, kSpeakerPort);
    PortOut(m, kSpeakerPort, kept | kSpeakerBits);
  }
  DelayMs(m, milliseconds);
  // The speaker port gets back the value read before the tone.
  if (frequency != 0) PortOut(m, kSpeakerPort, kept);
}

void Alarm(Machine& m) {
  SpeakerOn(m, 1000);
  DelayMs(m, 10);
  SpeakerOn(m, 800);
  DelayMs(m, 10);
  SpeakerOff(m);
}
