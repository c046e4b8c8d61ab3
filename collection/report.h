// The reports of a scan: the human summary, JSON Lines and CSV, each written from the lists
// of findings and container records. The enums of scan.h become text only here.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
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
// Text as a terminal may be given it: control bytes (C0, DEL, C1) and bytes that are not
// UTF-8 escaped ("\x1b", "\n"), so that nothing in a name moves the cursor or starts a line.
std::string Shown(std::string_view text);
void WriteHuman(std::ostream& out, const ScanReport& report, bool repaired);
void WriteJsonLines(std::ostream& out, const ScanReport& report);
void WriteCsv(std::ostream& out, const ScanReport& report);
