// The host process a program runs in, made safe before anything else is opened.
#pragma once

// Standard input, output and error that were closed at start are opened on /dev/null, so a
// disk image or report opened later never takes their numbers (and gets console bytes or is
// read as keys); a reader that closed the output pipe makes writes fail rather than ending
// the process, so a repair under way always finishes.
void PrepareHostProcess();
