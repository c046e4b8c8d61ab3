#include "platform/ports.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/console.h"

namespace {


int64_t RealMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

int64_t MsOfDay(int64_t epoch_ms) {
  struct tm tm {};
  int64_t ms_of_day;
  MachineLocalTime(epoch_ms, tm, ms_of_day);
  return ms_of_day;
}

bool Sounding(const Speaker& s) { return (s.port61 & 0x03) == 0x03 && s.divisor != 0; }

uint32_t Frequency(const Speaker& s) { return Sounding(s) ? kTimerClock / s.divisor : 0; }

// Records the speaker's state from now on (for the WAV file).
void Note(Machine& m) {
  Speaker& s = m.speaker;
  if (s.output != Speaker::Output::kWav) return;
  uint32_t f = Frequency(s);
  int64_t now = std::max(RealMs() + m.clock.virtual_offset_ms, m.clock.last_ms);
  if (!s.segments.empty() && s.segments.back().frequency == f) return;
  s.segments.push_back({now, f});
}

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

}  // namespace

void MachineLocalTime(int64_t epoch_ms, struct tm& tm, int64_t& ms_of_day) {
  // The clock is read many times a second; local time moves by whole minutes at most, so
  // localtime_r runs once a minute and the seconds are added here.
  static thread_local int64_t cached_minute = INT64_MIN;
  static thread_local struct tm minute_start {};
  int64_t seconds = epoch_ms / 1000;
  int64_t minute = seconds / 60;
  if (minute != cached_minute) {
    time_t at = static_cast<time_t>(minute * 60);
    localtime_r(&at, &minute_start);
    cached_minute = minute;
  }
  tm = minute_start;
  tm.tm_sec += static_cast<int>(seconds - minute * 60);
  ms_of_day = (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) * int64_t{1000} + epoch_ms % 1000;
}

int64_t MachineClockMs(Machine& m) {
  Clock& c = m.clock;
  bool sounding = Sounding(m.speaker);
  if (!sounding || c.sound != m.speaker.sound) {
    int64_t now = RealMs() + c.virtual_offset_ms;
    if (now < c.last_ms) {  // time skipped while sounding stays skipped
      c.virtual_offset_ms += c.last_ms - now;
      now = c.last_ms;
    }
    c.last_ms = now;
    if (!sounding) {
      // A program that polls the clock in a loop is waiting: let the host rest meanwhile.
      uint32_t ticks = static_cast<uint32_t>(MsOfDay(now) * kTimerClock / 65536000);
      if (ticks == c.last_ticks) {
        if (++c.repeats > 64) usleep(500);
      } else {
        c.repeats = 0;
        c.last_ticks = ticks;
      }
      return now;
    }
    c.sound = m.speaker.sound;
  }
  // Sounding costs no wall-clock time: every read moves the clock on to its next tick.
  int64_t day = MsOfDay(c.last_ms);
  int64_t tick = day * kTimerClock / 65536000;
  int64_t next = ((tick + 1) * 65536000 + kTimerClock - 1) / kTimerClock;
  c.last_ms += next - day;
  return c.last_ms;
}

namespace {

int64_t MonotonicUs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

void MachineSpin(Machine& m, uint32_t iterations) {
  Clock& c = m.clock;
  if (Sounding(m.speaker)) {
    c.spin_virtual_us += iterations;
    c.virtual_offset_ms += c.spin_virtual_us / 1000;
    c.spin_virtual_us %= 1000;
    return;
  }
  int64_t now = MonotonicUs();
  // Loops run back to back keep one deadline, so neither the cost of each call nor a late
  // wake-up adds up; a loop that follows other work starts afresh.
  if (now - c.spin_returned_us > 500) c.spin_deadline_us = now;
  c.spin_deadline_us += iterations;
  if (c.spin_deadline_us - now > 1000) {
    ConsoleSync(m);
    usleep(static_cast<useconds_t>(c.spin_deadline_us - now));
  }
  c.spin_returned_us = MonotonicUs();
}

uint32_t MachineTicks(Machine& m) {
  int64_t now = std::max(RealMs() + m.clock.virtual_offset_ms, m.clock.last_ms);
  return static_cast<uint32_t>(MsOfDay(now) * kTimerClock / 65536000);
}

void PortOut(Machine& m, uint16_t port, uint8_t value) {
  Speaker& s = m.speaker;
  switch (port) {
    case 0x43:
      if ((value & 0xC0) == 0x80) s.latch_state = 0;  // channel 2 programmed anew
      break;
    case 0x42:
      if (s.latch_state == 0) {
        s.divisor = (s.divisor & 0xFF00) | value;
        s.latch_state = 1;
      } else {
        s.divisor = static_cast<uint16_t>((s.divisor & 0x00FF) | value << 8);
        s.latch_state = 0;
        Note(m);
      }
      break;
    case 0x61:
      if ((value & 0x03) != (s.port61 & 0x03)) ++s.sound;  // a new sound, or silence
      s.port61 = value;
      Note(m);
      break;
    case 0x3B4:
    case 0x3D4:
      m.video.crtc_index = value & 0x1F;
      break;
    case 0x3B5:
    case 0x3D5:
      m.video.crtc[m.video.crtc_index] = value;
      break;
    default:
      break;
  }
}

uint8_t PortIn(Machine& m, uint16_t port) {
  switch (port) {
    case 0x61:
      return m.speaker.port61;
    case 0x3BA:
    case 0x3DA: {
      // Display status: the retrace bits change as the beam moves.
      ++m.video.status_reads;
      return (m.video.status_reads & 1) != 0 ? 0x09 : 0x00;
    }
    case 0x3B5:
    case 0x3D5:
      return m.video.crtc[m.video.crtc_index];
    default:
      return 0xFF;
  }
}

void SpeakerFinish(Machine& m) {
  Speaker& s = m.speaker;
  if (s.output != Speaker::Output::kWav || s.wav_path.empty()) return;
  Note(m);
  constexpr uint32_t kRate = 22050;
  std::vector<uint8_t> samples;
  for (size_t i = 0; i + 1 < s.segments.size(); ++i) {
    int64_t ms = s.segments[i + 1].start_ms - s.segments[i].start_ms;
    if (ms > 600000) ms = 600000;
    uint32_t count = static_cast<uint32_t>(ms * kRate / 1000);
    uint32_t f = s.segments[i].frequency;
    for (uint32_t n = 0; n < count; ++n) {
      uint8_t v = 128;
      if (f != 0 && f < kRate / 2) v = (uint64_t{n} * f * 2 / kRate) % 2 ? 80 : 176;
      samples.push_back(v);
    }
  }
  std::vector<uint8_t> wav;
  wav.insert(wav.end(), {'R', 'I', 'F', 'F'});
  Put32(wav, 36 + samples.size());
  wav.insert(wav.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Put32(wav, 16);
  Put16(wav, 1);  // PCM
  Put16(wav, 1);  // mono
  Put32(wav, kRate);
  Put32(wav, kRate);
  Put16(wav, 1);
  Put16(wav, 8);
  wav.insert(wav.end(), {'d', 'a', 't', 'a'});
  Put32(wav, samples.size());
  wav.insert(wav.end(), samples.begin(), samples.end());
  if (FILE* f = std::fopen(s.wav_path.c_str(), "wb")) {
    std::fwrite(wav.data(), 1, wav.size(), f);
    std::fclose(f);
  }
}

void TimerChannel2Mode(Machine& m) { PortOut(m, 0x43, 0xB6); }

void TimerChannel2Divisor(Machine& m, uint16_t divisor) {
  PortOut(m, 0x42, divisor & 0xFF);
  PortOut(m, 0x42, divisor >> 8);
}
