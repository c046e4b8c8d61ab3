// The seven categories of a program file, decided from bytes already read: the file's first
// bytes, its last bytes, its size and its directory entry's time and date. Nothing here reads or
// writes a file: TROVALEN gives it what it read through DOS, the collection scanner what it
// read of a file, an image entry or an archive member.
#pragma once

#include <array>
#include <cstdint>
#include <span>

enum class SignatureKind : uint8_t { kNone, kReboot, kFallingLetters, kSlowdown, kVacsina };
enum class Action : uint8_t { kRestore, kErase, kCapture };

// What the classification of one file leaves for the cures.
struct Markers {
  SignatureKind kind = SignatureKind::kNone;
  bool vacsina_by_trailer = false;
  std::array<uint8_t, 3> head{}, saved_head{}, encoded_head{};
  std::array<uint8_t, 5> lead{};
};

struct Category {
  int number;  // 1..7, as in the list on the screen
  const char* message;
  Action action;
};

// Every sample lies in the file's first kClassifyHead bytes or its last kClassifyTail.
constexpr uint32_t kClassifyHead = 169, kClassifyTail = 1808;

// What is known of a file: a sample not inside `head` or `tail` is missing.
struct ProgramBytes {
  uint32_t size = 0;
  uint16_t time = 0, date = 0;    // the directory entry's stamp
  std::span<const uint8_t> head;  // bytes from offset 0
  std::span<const uint8_t> tail;  // bytes from offset tail_from
  uint32_t tail_from = 0;
};

struct Classification {
  const Category* category = nullptr;  // none
  Markers markers;
  // False when a sample it needed was missing: the category is then none, and `missing_at`
  // and `missing_length` name the first such sample.
  bool complete = true;
  uint32_t missing_at = 0, missing_length = 0;
};

Classification ClassifyCom(const ProgramBytes& file);
Classification ClassifyExe(const ProgramBytes& file);
