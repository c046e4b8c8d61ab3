// DULM: finds a boot-sector virus by 16 bytes of its code, disarms its resident copy, and on
// request writes the hidden boot sector back and frees the cluster that hid it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "platform/machine.h"

// The 16 bytes of the virus's code at offset 0D0h of a boot sector or of its resident copy.
constexpr std::array<uint8_t, 16> kBootSignature = {0x1E, 0x06, 0x50, 0x53, 0x51, 0x52, 0x0E, 0x1F,
                                                    0x0E, 0x07, 0xF6, 0x06, 0xF7, 0x7D, 0x01, 0x75};
constexpr uint16_t kSignatureOffset = 0xD0;
constexpr uint16_t kHiddenSectorWord = 0x1F9;  // the hidden boot sector's number, less one

// Does a boot sector carry the signature at 0D0h?
bool CarriesBootSignature(std::span<const uint8_t> sector);

// Exit codes.
constexpr int kDulmNoMemory = 1, kDulmInvalidDrive = 2, kDulmDiskError = 3;
// A disk whose FAT copies or hidden sector the update could not handle safely.
constexpr int kDulmCannotUpdate = 4;

int DulmMain(Machine& m, std::span<const std::string> args);
