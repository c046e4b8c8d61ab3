// The reports of a scan: the human summary, JSON Lines and CSV.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "collection/scan.h"

struct ScanReport {
  std::vector<Finding> findings;
  std::vector<ContainerReport> containers;
  uint64_t images = 0, files = 0;
};

// Findings by container, member, path and check; containers by container and member.
void SortReport(ScanReport& report);
// Where a finding or container is: "games.zip:disks/one.img:\GAMES\PLAY.COM".
std::string FindingPlace(const Finding& f);
void WriteHuman(std::ostream& out, const ScanReport& report, bool repaired);
void WriteJsonLines(std::ostream& out, const ScanReport& report);
void WriteCsv(std::ostream& out, const ScanReport& report);
