#include "collection/report.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <tuple>

namespace {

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

const char* RepairText(const Finding& f) {
  if (f.repair == RepairOutcome::kNone) return "";
  return f.repair == RepairOutcome::kCured ? "cured" : "left";
}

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

std::string Place(const std::string& container, const std::string& member,
                  const std::string& path) {
  std::string place = container;
  if (!member.empty()) place += ":" + member;
  if (!path.empty()) place += ":" + path;
  return place;
}

std::string CuredBy(const Finding& f) {
  return f.cure != nullptr && f.cure->run != CureRun::kNone ? f.cure->shown : "";
}

// A CSV field as RFC 4180 quotes it: in quotes, with quotes doubled, when it holds a comma,
// a quote or a line break.
std::string Csv(const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string Dump(const nlohmann::ordered_json& j) {
  // Host names need not be UTF-8: such bytes show as U+FFFD rather than failing the report.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The length of the UTF-8 sequence at `at` and its code point; 0 when it is not one.
size_t Utf8At(std::string_view s, size_t at, uint32_t& point) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = byte(at);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (n == 0 || at + n > s.size()) return 0;
  point = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    point = point << 6 | (byte(at + i) & 0x3F);
  }
  bool shortest = (n == 3 && point >= 0x800) || (n == 4 && point >= 0x10000) || n == 2;
  if (!shortest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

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

void SortReport(ScanReport& report) {
  std::stable_sort(
      report.findings.begin(), report.findings.end(), [](const Finding& a, const Finding& b) {
        return std::make_tuple(a.container, a.member, !a.boot, a.path, std::string(a.finding)) <
               std::make_tuple(b.container, b.member, !b.boot, b.path, std::string(b.finding));
      });
  std::stable_sort(report.containers.begin(), report.containers.end(),
                   [](const ContainerReport& a, const ContainerReport& b) {
                     return std::tie(a.container, a.member) < std::tie(b.container, b.member);
                   });
}

std::string FindingPlace(const Finding& f) {
  return Place(f.container, f.member, f.boot ? "boot sector" : f.path);
}

void WriteHuman(std::ostream& out, const ScanReport& report, bool repaired) {
  size_t damaged = 0, unreadable = 0, skipped = 0;
  for (const Finding& f : report.findings) {
    std::string line = FindingPlace(f) + ": " + f.what;
    std::string cure = CuredBy(f);
    line += cure.empty() ? " -- no cure in the toolkit" : " -- cure: " + cure;
    if (repaired)
      line += f.repair == RepairOutcome::kCured ? " -- cured" : " -- left: " + WhyText(f);
    out << Shown(line) << "\n";
  }
  for (const ContainerReport& c : report.containers) {
    if (c.status == ContainerStatus::kScanned) continue;
    (c.status == ContainerStatus::kDamaged      ? damaged
     : c.status == ContainerStatus::kUnreadable ? unreadable
                                                : skipped)++;
    out << Shown(Place(c.container, c.member, "") + ": " + StatusText(c.status) + ": " + c.reason)
        << "\n";
  }
  out << report.images << " images and " << report.files
      << " program files checked: " << report.findings.size() << " findings, " << damaged
      << " damaged, " << unreadable << " unreadable, " << skipped << " skipped\n";
}

void WriteJsonLines(std::ostream& out, const ScanReport& report) {
  for (const Finding& f : report.findings) {
    nlohmann::ordered_json j = {{"type", "finding"},     {"container", f.container},
                                {"member", f.member},    {"path", f.boot ? "" : f.path},
                                {"boot_sector", f.boot}, {"finding", f.finding},
                                {"what", f.what},        {"cured_by", CuredBy(f)}};
    if (f.repair != RepairOutcome::kNone) {
      j["repair"] = RepairText(f);
      j["why"] = WhyText(f);
    }
    out << Dump(j) << "\n";
  }
  for (const ContainerReport& c : report.containers) {
    nlohmann::ordered_json j = {
        {"type", "container"},      {"container", c.container},       {"member", c.member},
        {"kind", KindText(c.kind)}, {"status", StatusText(c.status)}, {"reason", c.reason}};
    // The program files of a folder lie in every shard, its record in one: they are counted
    // in the summary only.
    if (c.kind != ContainerKind::kFolder) j["files"] = c.files;
    out << Dump(j) << "\n";
  }
}

void WriteCsv(std::ostream& out, const ScanReport& report) {
  // The first eleven columns as they always were (a container's kind in `what` too); what
  // JSON has besides them after.
  out << "type,container,member,path,finding,what,cured_by,status,reason,repair,why,kind,files,"
         "boot_sector\n";
  for (const Finding& f : report.findings)
    out << "finding," << Csv(f.container) << "," << Csv(f.member) << ","
        << Csv(f.boot ? "boot sector" : f.path) << "," << Csv(f.finding) << "," << Csv(f.what)
        << "," << Csv(CuredBy(f)) << ",,," << RepairText(f) << "," << Csv(WhyText(f)) << ",,,"
        << (f.boot ? "true" : "false") << "\n";
  for (const ContainerReport& c : report.containers)
    out << "container," << Csv(c.container) << "," << Csv(c.member) << ",,," << KindText(c.kind)
        << ",," << StatusText(c.status) << "," << Csv(c.reason) << ",,," << KindText(c.kind) << ","
        << (c.kind == ContainerKind::kFolder ? "" : std::to_string(c.files)) << ",\n";
}
