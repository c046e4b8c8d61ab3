// The finders' speaker routines over timer channel 2 and port 61h, and the millisecond clock.
#pragma once

#include <cstdint>

#include "platform/machine.h"

void SpeakerOn(Machine& m, uint16_t frequency);
void SpeakerOff(Machine& m);
// Milliseconds since the program started, from the DOS date and time (hundredths x 10).
uint32_t MillisecondClock(Machine& m);
void DelayMs(Machine& m, uint32_t milliseconds);
void Tone(Machine& m, uint16_t frequency, uint16_t milliseconds);
void Alarm(Machine& m);
