// The reports of a scan: the human summary, JSON Lines and CSV, each written from the lists
// of findings and container records. The enums of scan.h become text only here.
#pragma once

#include <expected>
#include <optional>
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

// One record of a report as the outputs write it: a finding or a container, in text.
struct ReportRow {
  bool finding = false;
  std::string container, member;
  std::string path;  // of a finding; "" for a boot sector
  bool boot = false;
  std::string check, what, cured_by, repair, why;  // a finding ("" repair: none asked for)
  std::string kind, status, reason;                // a container
  std::optional<uint64_t> files;                   // a container other than a folder
};

// A report as rows, in its order: findings by container, member, boot sector first, path and
// check; then containers by container and member (every field breaks a tie, so the order never
// depends on the order the rows came in).
struct ReportRows {
  std::vector<ReportRow> rows;
  uint64_t images = 0, files = 0;
  bool repaired = false;  // --repair-into was given
};
ReportRows RowsOf(ScanReport report, bool repaired);  // its names are moved into the rows
void SortRows(std::vector<ReportRow>& rows);

// Text as a terminal may be given it: control bytes (C0, DEL, C1) and bytes that are not
// UTF-8 escaped ("\x1b", "\n"), so that nothing in a name moves the cursor or starts a line.
std::string Shown(std::string_view text);
void WriteHuman(std::ostream& out, const ReportRows& report);
void WriteJsonLines(std::ostream& out, const ReportRows& report);
void WriteCsv(std::ostream& out, const ReportRows& report);

// How one run ended: "found" when anything was found, else "failed" when something could not
// be scanned or written, else "clean".
enum class RunStatus : uint8_t { kClean, kFound, kFailed };

// A part: the report of one slice of a plan, as JSON Lines (names that are not UTF-8 written
// as {"hex": "..."}, so every byte survives), closed by a record that says which slice of which
// plan it is, its counts and its status. A part without that record is incomplete.
struct PartSeal {
  uint32_t shard = 0, shards = 1;  // 0-based
  std::string plan;                // the plan's digest
  RunStatus status = RunStatus::kClean;
};
struct Part {
  ReportRows report;
  PartSeal seal;
};
void WritePart(std::ostream& out, const ReportRows& report, const PartSeal& seal);
// The part in `text`; the error says what is wrong with it ("incomplete: ...").
std::expected<Part, std::string> ParsePart(std::string_view text);
