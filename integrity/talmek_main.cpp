/*
 * Rejects a malformed TALMEK_KEY with exit code 2 before any machine is built, then hands the
 * arguments to HostMain with TalmekMain as entry.
 */
#include <cstdio>

#include "integrity/talmek.h"
#include "platform/program.h"

volatile const char kOwnSize[] = OWN_SIZE_FIELD;

int main(int argc, char** argv) {
  if (!DirectoryKeyFromEnvironment()) {
    std::fprintf(stderr, "%s: expected a number from 0 to 255\n", kDirectoryKeyVariable);
    return 2;
  }
  return HostMain(
      {.entry = TalmekMain, .default_codepage = 437, .stream = true, .own_size_field = kOwnSize},
      argc, argv);
}
