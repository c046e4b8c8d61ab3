/*
 * Starts TROVALEN through the host runner with code page 866, console rather than stream input,
 * and its own-size field.
 */
#include "multicure/trovalen.h"
#include "platform/program.h"

volatile const char kOwnSize[] = OWN_SIZE_FIELD;

int main(int argc, char** argv) {
  return HostMain(
      {.entry = TrovalenMain, .default_codepage = 866, .stream = false, .own_size_field = kOwnSize},
      argc, argv);
}
