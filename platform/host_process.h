// The host process a program runs in: made safe before anything else is opened, and the host
// files that one run must have to itself.
#pragma once

#include <string>

// Standard input, output and error that were closed at start are opened on /dev/null, so a
// disk image or report opened later never takes their numbers (and gets console bytes or is
// read as keys); a reader that closed the output pipe makes writes fail rather than ending
// the process, so a repair under way always finishes.
void PrepareHostProcess();

// Locks a host file for as long as `fd` stays open (an open-file-description lock on the
// whole file: exclusive, or shared for a run that only reads it). A lock held by another run
// is waited for, with one line on standard error naming `name`; a file system without locks
// leaves the file unlocked.
void LockForTheRun(int fd, const std::string& name, bool shared = false);
