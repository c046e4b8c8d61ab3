#include "collection/report.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <tuple>

namespace {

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

}  // namespace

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
  size_t damaged = 0, unreadable = 0;
  for (const Finding& f : report.findings) {
    out << FindingPlace(f) << ": " << f.what;
    std::string cure = CuredBy(f);
    out << (cure.empty() ? " -- no cure in the toolkit" : " -- cure: " + cure);
    if (repaired) out << (f.repair == "cured" ? " -- cured" : " -- left: " + f.why);
    out << "\n";
  }
  for (const ContainerReport& c : report.containers) {
    if (c.status == "scanned") continue;
    (c.status == "damaged" ? damaged : unreadable)++;
    out << Place(c.container, c.member, "") << ": " << c.status << ": " << c.reason << "\n";
  }
  out << report.images << " images and " << report.files
      << " program files checked: " << report.findings.size() << " findings, " << damaged
      << " damaged, " << unreadable << " unreadable\n";
}

void WriteJsonLines(std::ostream& out, const ScanReport& report) {
  for (const Finding& f : report.findings) {
    nlohmann::ordered_json j = {{"type", "finding"},     {"container", f.container},
                                {"member", f.member},    {"path", f.boot ? "" : f.path},
                                {"boot_sector", f.boot}, {"finding", f.finding},
                                {"what", f.what},        {"cured_by", CuredBy(f)}};
    if (!f.repair.empty()) {
      j["repair"] = f.repair;
      j["why"] = f.why;
    }
    out << Dump(j) << "\n";
  }
  for (const ContainerReport& c : report.containers) {
    nlohmann::ordered_json j = {{"type", "container"}, {"container", c.container},
                                {"member", c.member},  {"kind", c.kind},
                                {"status", c.status},  {"reason", c.reason}};
    // The program files of a folder lie in every shard, its record in one: they are counted
    // in the summary only.
    if (c.kind != "folder") j["files"] = c.files;
    out << Dump(j) << "\n";
  }
}

void WriteCsv(std::ostream& out, const ScanReport& report) {
  out << "type,container,member,path,finding,what,cured_by,status,reason,repair,why\n";
  for (const Finding& f : report.findings)
    out << "finding," << Csv(f.container) << "," << Csv(f.member) << ","
        << Csv(f.boot ? "boot sector" : f.path) << "," << f.finding << "," << Csv(f.what) << ","
        << Csv(CuredBy(f)) << ",,," << f.repair << "," << Csv(f.why) << "\n";
  for (const ContainerReport& c : report.containers)
    out << "container," << Csv(c.container) << "," << Csv(c.member) << ",,," << c.kind << ",,"
        << c.status << "," << Csv(c.reason) << ",,\n";
}
