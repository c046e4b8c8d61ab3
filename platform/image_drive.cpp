#include "platform/drive.h"

// Disk images are mounted by the image drive; until it reads one, the drive has no disk.
std::unique_ptr<Drive> MakeImageDrive(const std::string&, bool) { return MakeEmptyDrive(); }
