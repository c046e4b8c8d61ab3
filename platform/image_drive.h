// Disk images as drives: the sector devices an image drive reads and writes, and the FAT12/
// FAT16 file system on top of them (platform/fat/).
#pragma once

#include <memory>

#include "platform/drive.h"
#include "platform/fat/sector_device.h"

// Mounts the FAT volume of a disk: a floppy or partition image whose sector 0 is a FAT12/
// FAT16 boot sector, or a hard disk whose MBR lists a FAT12/FAT16 partition (the first one
// is the drive; FindVolume in platform/fat/volume.h). A disk that is neither gives a drive
// with no disk in it.
std::unique_ptr<Drive> MountFatDrive(std::unique_ptr<SectorDevice> device);
