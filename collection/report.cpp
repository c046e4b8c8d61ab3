/*
 * Turns a scan report into flat rows and writes them as text for people, JSON lines, CSV or a
 * sealed part, and reads such a part back. RowsOf moves each finding and container of a ScanReport
 * into a ReportRow, with its enums turned into words, and then orders the rows with SortRows. The
 * writers all take the resulting ReportRows. WritePart ends the rows with a closing "part" record
 * that counts them. ParsePart accepts a text only when every line is a complete JSON record and
 * that closing record comes last with counts that match the rows before it.
 */
#include "collection/report.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <tuple>
#include <utility>

#include "collection/plan.h"
#include "collection/utf8.h"

namespace {

// Any value not named in the switch, kFile included, falls out of it and reads "file".
const char* KindText(ContainerKind k) {
  switch (k) {
    case ContainerKind::kFolder:
      return "folder";
    case ContainerKind::kImage:
      return "image";
    case ContainerKind::kArchive:
      return "archive";
    case ContainerKind::kFile:
      break;
  }
  return "file";
}

// kSkipped, and any value not named in the switch, reads "skipped".
const char* StatusText(ContainerStatus s) {
  switch (s) {
    case ContainerStatus::kScanned:
      return "scanned";
    case ContainerStatus::kDamaged:
      return "damaged";
    case ContainerStatus::kUnreadable:
      return "unreadable";
    case ContainerStatus::kSkipped:
      break;
  }
  return "skipped";
}

// Builds the sentence after "still found after" from the cure's shown name and how its run ended.
// kNoProgram and any unnamed value read as the program being absent from the toolkit.
std::string CureEndText(const CureCommand& cure, const CureRunResult& run) {
  std::string text = cure.shown;
  switch (run.end) {
    case CureEnd::kExited:
      return text + " ended with exit code " + std::to_string(run.exit_code);
    case CureEnd::kNoDirectory:
      return text + " could not enter the file's directory";
    case CureEnd::kUnanswered:
      return text + " asked a question it was given no answer to";
    case CureEnd::kInternalError:
      return text + " stopped on an internal error";
    case CureEnd::kNothingFound:
      return text + " found nothing to cure in the file";
    case CureEnd::kNotThere:
      return text + " could not find the file";
    case CureEnd::kEraseOnly:
      return text + " can only erase the file";
    case CureEnd::kRefused:
      return text + " refused: the file's length does not fit the virus's data";
    case CureEnd::kRunTimeError:
      return text + " stopped on a run-time error";
    case CureEnd::kNoProgram:
      break;
  }
  return text + " is not in the toolkit";
}

// Gives "" only for kNone and "cured" only for kCured. Every other outcome reads "left", and
// WhyText supplies its reason.
const char* RepairText(const Finding& f) {
  if (f.repair == RepairOutcome::kNone) return "";
  return f.repair == RepairOutcome::kCured ? "cured" : "left";
}

// kEraseOnly and kStillFound read through f.cure, so those outcomes rely on the finding carrying
// its cure.
std::string WhyText(const Finding& f) {
  switch (f.repair) {
    case RepairOutcome::kNone:
    case RepairOutcome::kCured:
      return "";
    case RepairOutcome::kNoCure:
      return "no cure in the toolkit for what was found";
    case RepairOutcome::kEraseOnly:
      return std::string(f.cure->program) + " can only erase the file; a copy is never erased";
    case RepairOutcome::kCopyNotWritten:
      return "the copy could not be written";
    case RepairOutcome::kCopyExists:
      return "something is in the copy's place already (a copy from an earlier run?)";
    case RepairOutcome::kNoLongerMounts:
      return "the copy no longer mounts";
    case RepairOutcome::kNotRun:
      return "not run";
    case RepairOutcome::kStillFound:
      break;
  }
  return "still found after " + CureEndText(*f.cure, f.run);
}

// Where a finding or container is: "games.zip:disks/one.img:\GAMES\PLAY.COM".
std::string Place(const std::string& container, const std::string& member,
                  const std::string& path) {
  // An empty member or path is left out, with its colon, so a plain container shows as its name
  // alone.
  std::string place = container;
  if (!member.empty()) place += ":" + member;
  if (!path.empty()) place += ":" + path;
  return place;
}

// Empty when there is no cure or its run is kNone. WriteHuman prints an empty value as "no cure in
// the toolkit".
std::string CuredBy(const Finding& f) {
  return f.cure != nullptr && f.cure->run != CureRun::kNone ? f.cure->shown : "";
}

// A CSV field as RFC 4180 quotes it: in quotes, with quotes doubled, when it holds a comma,
// a quote or a line break.
std::string Csv(const std::string& field) {
  // For example, a"b,c becomes "a""b,c" with the quotes shown, while abc stays abc.
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// An indent of -1 keeps each record on one line, which a JSON-lines report needs.
std::string Dump(const nlohmann::ordered_json& j) {
  // Host names need not be UTF-8: such bytes show as U+FFFD rather than failing the report.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// Makes text printable without losing bytes. Tab, CR and LF become \t, \r and \n, while other C0
// controls and DEL become \xHH; byte 0x1B, for example, becomes \x1b. Valid UTF-8 sequences are
// kept, except C1 controls, whose bytes are each escaped. A byte where Utf8At yields length 0 is
// escaped alone, and reading resumes at the next byte.
std::string Shown(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  auto escape = [&](uint8_t c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (size_t i = 0; i < text.size();) {
    uint8_t c = static_cast<uint8_t>(text[i]);
    if (c == '\n' || c == '\r' || c == '\t') {
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      escape(c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      uint32_t point = 0;
      size_t n = Utf8At(text, i, point);
      if (n == 0) {
        escape(c);
        ++i;
      } else if (point < 0xA0) {  // C1 controls
        for (size_t k = 0; k < n; ++k) escape(static_cast<uint8_t>(text[i + k]));
        i += n;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
    }
  }
  return out;
}

// The report is taken by value so its strings can be moved into rows rather than copied. A
// boot-sector finding keeps no path, because its place is printed as "boot sector".
ReportRows RowsOf(ScanReport report, bool repaired) {
  ReportRows out{.images = report.images, .files = report.files, .repaired = repaired};
  out.rows.reserve(report.findings.size() + report.containers.size());
  for (Finding& f : report.findings)
    out.rows.push_back({.finding = true,
                        .container = std::move(f.container),
                        .member = std::move(f.member),
                        .path = f.boot ? "" : std::move(f.path),
                        .boot = f.boot,
                        .check = f.finding,
                        .what = f.what,
                        .cured_by = CuredBy(f),
                        .repair = RepairText(f),
                        .why = WhyText(f)});
  for (ContainerReport& c : report.containers) {
    ReportRow row{.container = std::move(c.container),
                  .member = std::move(c.member),
                  .kind = KindText(c.kind),
                  .status = StatusText(c.status),
                  .reason = std::move(c.reason)};
    // The program files of a folder are counted in the summary only.
    if (c.kind != ContainerKind::kFolder) row.files = c.files;
    out.rows.push_back(std::move(row));
  }
  // Sorting on every field gives the same output order whatever order the scan produced the rows
  // in.
  SortRows(out.rows);
  return out;
}

// The key covers every field, so two rows tie only when they are identical.
void SortRows(std::vector<ReportRow>& rows) {
  auto key = [](const ReportRow& r) {
    return std::tie(r.finding, r.container, r.member, r.boot, r.path, r.check, r.what, r.cured_by,
                    r.repair, r.why, r.kind, r.status, r.reason, r.files);
  };
  // The rows' places are sorted, then each row moved once: a row is a dozen strings.
  std::vector<uint32_t> order(rows.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // In key, boot comes after member and false sorts before true, so a boot row would come after
  // its container's files. The check above puts it first when container and member match.
  std::sort(order.begin(), order.end(), [&](uint32_t i, uint32_t j) {
    const ReportRow &a = rows[i], &b = rows[j];
    // Findings first, and a boot sector before the files of its container.
    if (a.finding != b.finding) return a.finding;
    if (a.boot != b.boot && std::tie(a.container, a.member) == std::tie(b.container, b.member))
      return a.boot;
    return key(a) < key(b);
  });
  // Row k takes the row at order[k], cycle by cycle, in place (a placed row's order is itself).
  for (uint32_t k = 0; k < order.size(); ++k) {
    if (order[k] == k) continue;
    ReportRow first = std::move(rows[k]);
    uint32_t j = k;
    // Follows one cycle. Each step pulls the row that belongs at j into j, and std::exchange marks
    // order[j] as placed while moving j on. For example, with order {2,0,1}: rows[0] takes old row
    // 2, rows[2] takes old row 1, and rows[1] takes the saved old row 0.
    for (; order[j] != k; j = std::exchange(order[j], j)) rows[j] = std::move(rows[order[j]]);
    rows[j] = std::move(first);
    order[j] = j;
  }
}

// Prints one line per finding and per container that was not scanned cleanly, then a summary. A
// status other than "damaged" or "unreadable" is counted as skipped.
void WriteHuman(std::ostream& out, const ReportRows& report) {
  size_t findings = 0, damaged = 0, unreadable = 0, skipped = 0;
  for (const ReportRow& r : report.rows) {
    if (r.finding) {
      ++findings;
      std::string line =
          Place(r.container, r.member, r.boot ? "boot sector" : r.path) + ": " + r.what +
          (r.cured_by.empty() ? " -- no cure in the toolkit" : " -- cure: " + r.cured_by);
      // When the report was repaired, any repair text other than "cured", the empty one included,
      // prints as left with its reason.
      if (report.repaired) line += r.repair == "cured" ? " -- cured" : " -- left: " + r.why;
      // The whole line is escaped, so host names with control bytes cannot break the line
      // structure.
      out << Shown(line) << "\n";
      continue;
    }
    if (r.status == "scanned") continue;
    (r.status == "damaged" ? damaged : r.status == "unreadable" ? unreadable : skipped)++;
    out << Shown(Place(r.container, r.member, "") + ": " + r.status + ": " + r.reason) << "\n";
  }
  out << report.images << " images and " << report.files << " program files checked: " << findings
      << " findings, " << damaged << " damaged, " << unreadable << " unreadable, " << skipped
      << " skipped\n";
}

namespace {

using OrderedJson = nlohmann::ordered_json;

// A record as JSON; `name` turns host names into JSON (plain strings in a report, hex for
// bytes that are not UTF-8 in a part).
template <typename Name>
OrderedJson RowJson(const ReportRow& r, Name name) {
  // "repair" and "why" are written only when a repair outcome exists, and "files" only when a
  // count was set. ParsePart treats these same keys as optional.
  if (r.finding) {
    OrderedJson j = {{"type", "finding"},        {"container", name(r.container)},
                     {"member", name(r.member)}, {"path", name(r.path)},
                     {"boot_sector", r.boot},    {"finding", r.check},
                     {"what", r.what},           {"cured_by", r.cured_by}};
    if (!r.repair.empty()) {
      j["repair"] = r.repair;
      j["why"] = name(r.why);
    }
    return j;
  }
  OrderedJson j = {{"type", "container"},      {"container", name(r.container)},
                   {"member", name(r.member)}, {"kind", r.kind},
                   {"status", r.status},       {"reason", name(r.reason)}};
  if (r.files) j["files"] = *r.files;
  return j;
}

OrderedJson PlainName(const std::string& text) { return text; }
OrderedJson PartName(const std::string& text) { return OrderedJson(NameJson(text)); }

// Any status other than found or failed reads "clean"; ParsePart maps the text back through this
// same function.
const char* RunStatusText(RunStatus s) {
  return s == RunStatus::kFound ? "found" : s == RunStatus::kFailed ? "failed" : "clean";
}

}  // namespace

// Writes one object per line and no closing record, so ParsePart does not accept this output as a
// part.
void WriteJsonLines(std::ostream& out, const ReportRows& report) {
  for (const ReportRow& r : report.rows) out << Dump(RowJson(r, PlainName)) << "\n";
}

void WriteCsv(std::ostream& out, const ReportRows& report) {
  // The first eleven columns as they always were (a container's kind in `what` too); what
  // JSON has besides them after.
  out << "type,container,member,path,finding,what,cured_by,status,reason,repair,why,kind,files,"
         "boot_sector\n";
  for (const ReportRow& r : report.rows) {
    // A finding leaves the kind, files, status and reason columns empty. A container leaves path,
    // finding, cured_by, repair and why empty, and writes its kind both in `what` and in `kind`.
    if (r.finding)
      out << "finding," << Csv(r.container) << "," << Csv(r.member) << ","
          << Csv(r.boot ? "boot sector" : r.path) << "," << Csv(r.check) << "," << Csv(r.what)
          << "," << Csv(r.cured_by) << ",,," << r.repair << "," << Csv(r.why) << ",,,"
          << (r.boot ? "true" : "false") << "\n";
    else
      out << "container," << Csv(r.container) << "," << Csv(r.member) << ",,," << r.kind << ",,"
          << r.status << "," << Csv(r.reason) << ",,," << r.kind << ","
          << (r.files ? std::to_string(*r.files) : "") << ",\n";
  }
}

// The shard is written one-based, and ParsePart subtracts one again. The closing record's counts
// let a reader detect lost lines.
void WritePart(std::ostream& out, const ReportRows& report, const PartSeal& seal) {
  size_t findings = 0;
  for (const ReportRow& r : report.rows) {
    findings += r.finding;
    out << Dump(RowJson(r, PartName)) << "\n";
  }
  OrderedJson last = {{"type", "part"},
                      {"shard", seal.shard + 1},
                      {"shards", seal.shards},
                      {"plan", seal.plan},
                      {"findings", findings},
                      {"containers", report.rows.size() - findings},
                      {"images", report.images},
                      {"files", report.files},
                      {"repaired", report.repaired},
                      {"status", RunStatusText(seal.status)}};
  out << Dump(last) << "\n";
}

// Error messages count lines from 1. Parsing runs with exceptions off, so malformed JSON yields a
// discarded value, which is then rejected.
std::expected<Part, std::string> ParsePart(std::string_view text) {
  Part part;
  size_t at = 0, number = 0, findings = 0;
  auto fail = [&](const std::string& why) {
    return std::unexpected("line " + std::to_string(number) + ": " + why);
  };
  while (at < text.size()) {
    ++number;
    size_t end = text.find('\n', at);
    // A last line without a line break counts as cut short, even when its JSON is whole.
    if (end == std::string_view::npos) return fail("incomplete: not ended by a line break");
    OrderedJson j = OrderedJson::parse(text.substr(at, end - at), nullptr, false);
    at = end + 1;
    if (j.is_discarded() || !j.is_object() || !j.contains("type") || !j["type"].is_string())
      return fail("not a record of a report");
    auto text_of = [&](const char* key) -> std::optional<std::string> {
      if (!j.contains(key)) return std::nullopt;
      return NameFromJson(nlohmann::json(j[key]));
    };
    auto number_of = [&](const char* key) -> std::optional<uint64_t> {
      // Negative or fractional numbers are refused as well as missing ones.
      if (!j.contains(key) || !j[key].is_number_unsigned()) return std::nullopt;
      return j[key].get<uint64_t>();
    };
    const std::string type = j["type"];
    if (type == "part") {
      // The closing record must be the last line; anything after it fails the whole part.
      if (at != text.size()) return fail("records after the closing record");
      auto shard = number_of("shard"), shards = number_of("shards"), images = number_of("images"),
           files = number_of("files"), found = number_of("findings"),
           containers = number_of("containers");
      auto plan = text_of("plan"), status = text_of("status");
      // The shard must lie between 1 and shards, and shards may be at most 2^31, so both fit in
      // uint32_t after conversion.
      if (!shard || !shards || !images || !files || !found || !containers || !plan || !status ||
          !j.contains("repaired") || !j["repaired"].is_boolean() || *shard == 0 ||
          *shard > *shards || *shards > (1ull << 31))
        return fail("a closing record without its fields");
      // The counts are compared with the finding and container records actually read before this
      // line.
      if (*found != findings || *containers != part.report.rows.size() - findings)
        return fail("incomplete: the closing record counts other records than the part holds");
      static constexpr RunStatus kStatuses[] = {RunStatus::kClean, RunStatus::kFound,
                                                RunStatus::kFailed};
      auto s = std::find_if(std::begin(kStatuses), std::end(kStatuses),
                            [&](RunStatus k) { return *status == RunStatusText(k); });
      if (s == std::end(kStatuses)) return fail("an unknown status " + *status);
      part.seal = {.shard = static_cast<uint32_t>(*shard - 1),
                   .shards = static_cast<uint32_t>(*shards),
                   .plan = *plan,
                   .status = *s};
      part.report.images = *images;
      part.report.files = *files;
      part.report.repaired = j["repaired"].get<bool>();
      return part;
    }
    ReportRow r;
    auto container = text_of("container"), member = text_of("member");
    if (!container || !member) return fail("a record without its container");
    r.container = *container;
    r.member = *member;
    if (type == "finding") {
      auto path = text_of("path"), check = text_of("finding"), what = text_of("what"),
           cured_by = text_of("cured_by");
      if (!path || !check || !what || !cured_by || !j.contains("boot_sector") ||
          !j["boot_sector"].is_boolean())
        return fail("a finding without its fields");
      r.finding = true;
      r.path = *path;
      r.boot = j["boot_sector"].get<bool>();
      r.check = *check;
      r.what = *what;
      r.cured_by = *cured_by;
      // A repair is optional, but when present it must be non-empty and come with a "why".
      if (j.contains("repair")) {
        auto repair = text_of("repair"), why = text_of("why");
        if (!repair || repair->empty() || !why) return fail("a repair without its outcome");
        r.repair = *repair;
        r.why = *why;
      }
      ++findings;
    } else if (type == "container") {
      auto kind = text_of("kind"), status = text_of("status"), reason = text_of("reason");
      if (!kind || !status || !reason) return fail("a container without its fields");
      r.kind = *kind;
      r.status = *status;
      r.reason = *reason;
      // "files" may be absent, but when present it must be an unsigned number.
      if (j.contains("files")) {
        r.files = number_of("files");
        if (!r.files) return fail("a count of files that is not a number");
      }
    } else {
      return fail("a record of an unknown type " + type);
    }
    part.report.rows.push_back(std::move(r));
  }
  // An empty text reads as empty. Any other text that reaches this point ended without its closing
  // record.
  if (number == 0) return std::unexpected(std::string("incomplete: empty"));
  return std::unexpected(std::string("incomplete: no closing record (its scan did not finish)"));
}
