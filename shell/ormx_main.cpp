/*
 * Entry point: passes the program name and its own size field to ToolkitMain.
 */
#include "programs/programs.h"

volatile const char kOwnSize[] = OWN_SIZE_FIELD;

int main(int argc, char** argv) { return ToolkitMain("ORMX.EXE", kOwnSize, argc, argv); }
