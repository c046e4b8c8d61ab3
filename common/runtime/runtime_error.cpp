/*
 * Reports a run-time error on the console as "Runtime error NNN at SSSS:OOOO." and ends the
 * program with that number.
 */
#include "common/runtime/runtime_error.h"

#include <cstdio>

#include "platform/dos.h"

uint8_t RunTimeErrorNumber(DosError e) {
  auto code = static_cast<uint16_t>(e);
  // DOS codes 19 to 31 become 150 to 162: code 21 gives 152.
  if (code >= 19 && code <= 31) return static_cast<uint8_t>(150 + code - 19);
  return static_cast<uint8_t>(code);
}

void RunTimeError(Machine& m, uint8_t number, CodeSite site) {
  char text[48];
  std::snprintf(text, sizeof text, "Runtime error %03u at %04X:%04X.\r\n", number, site.segment,
                site.offset);
  for (const char* p = text; *p != '\0'; ++p) DosConsoleOutput(m, static_cast<uint8_t>(*p));
  DosExit(m, number);
}

void RunTimeError(Machine& m, DosError e, CodeSite site) {
  RunTimeError(m, RunTimeErrorNumber(e), site);
}
