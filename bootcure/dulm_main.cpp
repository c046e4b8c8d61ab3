/*
 * Runs DulmMain as a host program with code page 437, streamed output and kOwnSize as its size
 * field.
 */
#include "bootcure/dulm.h"
#include "platform/program.h"

volatile const char kOwnSize[] = OWN_SIZE_FIELD;

int main(int argc, char** argv) {
  return HostMain(
      {.entry = DulmMain, .default_codepage = 437, .stream = true, .own_size_field = kOwnSize},
      argc, argv);
}
