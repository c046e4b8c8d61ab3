// Files and folders this run is still writing (report outputs, copies, the stages where
// copies are cured), removed if the run is stopped, so that a file found under its final
// name is always complete.
#pragma once

#include <string>

void KeepTemporary(const std::string& path);
void ForgetTemporary(const std::string& path);
// Removes every temporary still kept; safe to call from any thread, more than once.
void RemoveTemporaries();
