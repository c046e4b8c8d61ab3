/*
 * Starts OMEGACLN on the host: main passes argc and argv, with OmegaclnMain as the entry, to
 * HostMain.
 */
#include "cleaners/cleaner.h"
#include "platform/program.h"

volatile const char kOwnSize[] = OWN_SIZE_FIELD;

int main(int argc, char** argv) {
  return HostMain(
      {.entry = OmegaclnMain, .default_codepage = 437, .stream = false, .own_size_field = kOwnSize},
      argc, argv);
}
