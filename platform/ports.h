// Port input and output: the timer channel 2 and speaker ports; the millisecond clock.
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/machine.h"

void PortOut(Machine& m, uint16_t port, uint8_t value);
uint8_t PortIn(Machine& m, uint16_t port);

// The timer's input clock; a channel's frequency is this divided by its divisor.
constexpr uint32_t kTimerClock = 1193180;
// Port 61h: bits 0 and 1 gate timer channel 2 onto the speaker.
constexpr uint16_t kSpeakerPort = 0x61;
constexpr uint8_t kSpeakerBits = 0x03;
// Timer channel 2 as a square wave (mode byte B6h to port 43h).
void TimerChannel2Mode(Machine& m);
// Timer channel 2's divisor, low byte then high byte to port 42h.
void TimerChannel2Divisor(Machine& m, uint16_t divisor);

// Milliseconds of the machine's clock (host time plus the time spent sounding).
int64_t MachineClockMs(Machine& m);
// Local date and time of an instant (milliseconds since 1970), and milliseconds since midnight.
void MachineLocalTime(int64_t epoch_ms, struct tm& tm, int64_t& ms_of_day);
// A busy loop of the given number of iterations; one iteration lasts a microsecond of the
// machine's clock (while the speaker sounds it costs no wall-clock time).
void MachineSpin(Machine& m, uint32_t iterations);
// Timer ticks since midnight, as the BIOS counts them at 0040:006Ch.
uint32_t MachineTicks(Machine& m);
// Writes the recorded tones to the WAV file when the speaker records one.
void SpeakerFinish(Machine& m);
