/*
 * Starts PIM1800.EXE through ToolkitMain with its program name, its own-size field and the command
 * line.
 */
#include "programs/programs.h"

volatile const char kOwnSize[] = OWN_SIZE_FIELD;

int main(int argc, char** argv) { return ToolkitMain("PIM1800.EXE", kOwnSize, argc, argv); }
