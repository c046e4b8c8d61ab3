#include "platform/ports.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/bytes.h"
#include "platform/console.h"
#include "platform/host_process.h"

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

constexpr uint32_t kWavRate = 22050, kWavHeader = 44;
// RIFF counts in 32 bits: the data stops where the file would pass 4 GiB.
constexpr uint64_t kWavMaxSamples = 0xFFFFFFFFull - kWavHeader;

// The 8-bit mono PCM header for `samples` bytes of data.
std::array<uint8_t, 44> WavHeader(uint64_t samples) {
  std::array<uint8_t, 44> wav{'R', 'I', 'F', 'F', 0,   0,   0,   0,
                              'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
  PutLe32(wav, 4, static_cast<uint32_t>(36 + samples));
  PutLe32(wav, 16, 16);
  PutLe16(wav, 20, 1);  // PCM
  PutLe16(wav, 22, 1);  // mono
  PutLe32(wav, 24, kWavRate);
  PutLe32(wav, 28, kWavRate);  // bytes a second
  PutLe16(wav, 32, 1);         // bytes a sample
  PutLe16(wav, 34, 8);         // bits a sample
  std::copy_n("data", 4, wav.begin() + 36);
  PutLe32(wav, 40, static_cast<uint32_t>(samples));
  return wav;
}

// A recording that cannot be written stops, said once at the end of the run.
void RecordingFailed(Machine& m, int e) {
  Speaker& s = m.speaker;
  NoteFault(m, "DOS_SPEAKER: the recording " + ShownValue(s.wav_path) +
                   " could not be written: " + ErrnoText(e));
  if (s.wav_file != nullptr) std::fclose(s.wav_file);
  s.wav_file = nullptr;
  s.output = Speaker::Output::kOff;
}

// Writes the tone that sounded up to `end_ms` (at most ten minutes of one tone) to the file,
// opened at the first tone; memory stays flat however long the run.
void WriteTone(Machine& m, int64_t end_ms) {
  Speaker& s = m.speaker;
  if (s.wav_file == nullptr) {
    s.wav_file = std::fopen(s.wav_path.c_str(), "wb");
    if (s.wav_file == nullptr) return RecordingFailed(m, errno);
    auto header = WavHeader(0);
    if (std::fwrite(header.data(), 1, header.size(), s.wav_file) != header.size())
      return RecordingFailed(m, errno);
  }
  int64_t ms = std::clamp<int64_t>(end_ms - s.tone_start_ms, 0, 600000);
  uint64_t count = std::min<uint64_t>(ms * kWavRate / 1000, kWavMaxSamples - s.wav_samples);
  uint32_t f = s.tone_frequency;
  uint8_t block[4096];
  for (uint64_t n = 0; n < count;) {
    size_t k = 0;
    for (; k < sizeof block && n < count; ++k, ++n) {
      uint8_t v = 128;
      if (f != 0 && f < kWavRate / 2) v = (n * f * 2 / kWavRate) % 2 ? 80 : 176;
      block[k] = v;
    }
    if (std::fwrite(block, 1, k, s.wav_file) != k) return RecordingFailed(m, errno);
  }
  s.wav_samples += count;
}

// Records the speaker's state from now on (for the WAV file).
void Note(Machine& m) {
  Speaker& s = m.speaker;
  if (s.output != Speaker::Output::kWav) return;
  uint32_t f = Frequency(s);
  int64_t now = std::max(RealMs() + m.clock.virtual_offset_ms, m.clock.last_ms);
  if (s.tone_start_ms >= 0 && s.tone_frequency == f) return;
  if (s.tone_log != nullptr) s.tone_log->push_back(f);
  if (s.tone_start_ms >= 0) WriteTone(m, now);
  s.tone_start_ms = now;
  s.tone_frequency = f;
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
  if (s.output != Speaker::Output::kWav) return;             // the recording failed
  if (s.wav_file == nullptr) WriteTone(m, s.tone_start_ms);  // an empty recording
  if (s.wav_file == nullptr) return;
  // The sizes, known only now, go into the header written first.
  auto header = WavHeader(s.wav_samples);
  if (std::fseek(s.wav_file, 0, SEEK_SET) != 0 ||
      std::fwrite(header.data(), 1, header.size(), s.wav_file) != header.size() ||
      std::fflush(s.wav_file) != 0)
    return RecordingFailed(m, errno);
  int closed = std::fclose(s.wav_file);
  s.wav_file = nullptr;
  if (closed != 0) RecordingFailed(m, errno);
}

void TimerChannel2Mode(Machine& m) { PortOut(m, 0x43, 0xB6); }

void TimerChannel2Divisor(Machine& m, uint16_t divisor) {
  PortOut(m, 0x42, divisor & 0xFF);
  PortOut(m, 0x42, divisor >> 8);
}
