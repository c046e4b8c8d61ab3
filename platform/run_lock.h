// Locks that keep two runs of the toolkit from writing one host file at once.
#pragma once

#include <string>

// Takes an open-file-description lock on the whole of `fd` (exclusive or shared), waiting for
// another run that holds it, with a line naming `path` on standard error. A file system
// without locks is used unlocked. True when it waited.
bool WaitForRunLock(int fd, const std::string& path, bool exclusive);

// Each run keeps its own copy of an image's FAT, so two runs must never write one image at
// once: a run that may write holds an exclusive lock on the image file for the whole run, one
// that may not a shared one. An image this run has locked already (named for two drives) is
// not waited for.
void LockImage(int fd, const std::string& path, bool write_protected);
