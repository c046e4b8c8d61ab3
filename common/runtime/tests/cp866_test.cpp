/*
 * Checks the conversion of letters, mixed text and characters outside the table, which become "?".
 */
#include "common/runtime/cp866.h"

#include <gtest/gtest.h>

namespace {

TEST(Cp866, RussianLettersBecomeTheirCodePageBytes) {
  struct Case {
    const char* utf8;
    std::string bytes;
  } cases[] = {
      {"АЯ", "\x80\x9F"},
      {"ап", "\xA0\xAF"},
      {"ря", "\xE0\xEF"},
      {"Ёё", "\xF0\xF1"},
      {"Ормикс 2.01", "\x8E\xE0\xAC\xA8\xAA\xE1 2.01"},
      {"Rivoredi", "Rivoredi"},
      {"╔€", "??"},
  };
  for (const Case& c : cases) EXPECT_EQ(Cp866(c.utf8), c.bytes) << c.utf8;
}

}  // namespace
