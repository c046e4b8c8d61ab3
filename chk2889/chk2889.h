// CHK2889: repairs the .EXE files of the current directory that carry the 2889 virus.
#pragma once

#include <span>
#include <string>

#include "platform/machine.h"

int Chk2889Main(Machine& m, std::span<const std::string> args);
