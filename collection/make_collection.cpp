// Lays down a synthetic collection for the collection scanner's tests and benchmark: floppy
// images made by mkfs.fat and filled by mcopy, a few with each infected layout (byte layouts
// only, no virus code; the multi-cure's curable ones too), some zipped, a few damaged, and a folder
// tree of program files. Writes the planted findings and damaged containers to
// REFERENCE/expected.txt, and the clean program each infected file was made from to
// REFERENCE/clean/.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bootcure/tests/boot_infection.h"
#include "tests/support/infect.h"
#include "tests/support/virus2889.h"

namespace fs = std::filesystem;

namespace {

// Prefixes every command with MTOOLS_SKIP_CHECK=1, which makes mtools skip its disk sanity checks,
// and adds /usr/sbin and /sbin to PATH so mkfs.fat is found there. Any nonzero status ends the
// whole program with exit code 1, so a failed tool never leaves a half-written collection behind.
void Run(const std::string& command) {
  std::string full = "export MTOOLS_SKIP_CHECK=1 PATH=\"$PATH:/usr/sbin:/sbin\"; " + command;
  if (std::system(full.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// Collects the lines for expected.txt; clean_count numbers the files under clean/ as 1, 2, 3 and
// so on, in the order Expect is called.
struct Collection {
  fs::path root, reference;
  std::vector<std::string> expected;
  int clean_count = 0;

  // Records a planted finding; the clean program it was made from is kept for the repair tests.
  void Expect(const std::string& container, const std::string& member, const std::string& path,
              const std::string& finding, const Bytes* clean) {
    // Stays empty when clean is null, as for a boot finding, so the line ends with an empty last
    // field.
    std::string clean_file;
    if (clean != nullptr) {
      // For example, the third call that passes a clean program writes REFERENCE/clean/3.
      clean_file = (reference / "clean" / std::to_string(++clean_count)).string();
      WriteBytes(clean_file, *clean);
    }
    // The fields are tab-separated: container, member (empty for a loose file), path inside it
    // (empty for a zip member or a boot finding), finding name and clean file.
    expected.push_back("finding\t" + container + "\t" + member + "\t" + path + "\t" + finding +
                       "\t" + clean_file);
  }
  void ExpectDamaged(const std::string& container, const std::string& member) {
    expected.push_back("damaged\t" + container + "\t" + member);
  }
};

// What one image holds: its files, some infected, and how it is spoilt.
enum class Plant {
  kNone,
  k1800Com,
  k1800Exe,
  k2885Com,
  k2885Exe,
  k2889,
  kBoot,
  kFalling,
  kReboot,
  kDavoBody,
  kSlowdownExe,
  kVacsinaCom,
  kLoop,
  kTruncated
};

// Chooses one plant per i%25 residue from 1 to 6 and 9 to 13; every other residue falls through.
// For example, i=107 gives 107%25=7, which is not handled, then 107%100=7, so kLoop. i=32 also has
// residue 7 but 32%100=32, so kNone. kLoop and kTruncated therefore occur once per hundred images.
Plant PlantFor(int i) {
  switch (i % 25) {
    case 1:
      return Plant::k1800Com;
    case 2:
      return Plant::k1800Exe;
    case 3:
      return Plant::k2885Com;
    case 4:
      return Plant::k2885Exe;
    case 5:
      return Plant::k2889;
    case 6:
      return Plant::kBoot;
    case 9:
      return Plant::kFalling;
    case 10:
      return Plant::kReboot;
    case 11:
      return Plant::kDavoBody;
    case 12:
      return Plant::kSlowdownExe;
    case 13:
      return Plant::kVacsinaCom;
  }
  if (i % 100 == 7) return Plant::kLoop;
  if (i % 100 == 8) return Plant::kTruncated;
  return Plant::kNone;
}

// Gives a directory entry of an image (its name as stored) the stamp DAVO leaves: time FFFFh,
// date 0000h.
void DavoStamp(Bytes& disk, const std::string& name83) {
  // Takes the first place in the raw image where the 11-byte space-padded name occurs. Bytes 22
  // and 24 of a FAT directory entry hold its time and date.
  auto at = std::search(disk.begin(), disk.end(), name83.begin(), name83.end());
  if (at == disk.end()) {
    std::fprintf(stderr, "no entry %s\n", name83.c_str());
    std::exit(1);
  }
  size_t entry = static_cast<size_t>(at - disk.begin());
  PutLe16(disk, entry + 22, 0xFFFF);
  PutLe16(disk, entry + 24, 0x0000);
}

Bytes MakeImage(Collection& c, const fs::path& stage, const Bytes& blank, int i,
                const std::string& container, const std::string& member) {
  fs::remove_all(stage);
  // Seeds follow from i: for i=3 the seed is 22, TOOLS.EXE gets 23 and A.COM gets 24.
  uint32_t seed = static_cast<uint32_t>(i) * 7 + 1;
  Plant plant = PlantFor(i);
  // Sizes also vary with i: for i=3 the first arguments are 6300, 20600 and 9300.
  Bytes play = MakeCom(6000 + i % 50 * 100, seed);
  Bytes tools = MakeExe(20000 + i % 30 * 200, seed + 1);
  Bytes run = MakeCleanExe(9000 + i % 20 * 100, static_cast<uint8_t>(i));
  const Bytes* clean = nullptr;
  std::string where, finding;
  // Each case writes only the infected file and sets where, finding and clean. kBoot, kLoop,
  // kTruncated and kNone leave finding empty, and their files stay clean.
  switch (plant) {
    case Plant::k1800Com:
      clean = &play;
      where = "\\GAMES\\PLAY.COM";
      finding = "1800";
      WriteBytes(stage / "GAMES/PLAY.COM", Infect1800Com(play));
      break;
    case Plant::k1800Exe:
      clean = &tools;
      where = "\\TOOLS.EXE";
      finding = "1800";
      WriteBytes(stage / "TOOLS.EXE", Infect1800Exe(tools, static_cast<uint8_t>(i % 200)));
      break;
    case Plant::k2885Com:
      clean = &play;
      where = "\\GAMES\\PLAY.COM";
      finding = "2885";
      WriteBytes(stage / "GAMES/PLAY.COM", Infect2885(play, false));
      break;
    case Plant::k2885Exe:
      clean = &tools;
      where = "\\TOOLS.EXE";
      finding = "2885";
      WriteBytes(stage / "TOOLS.EXE", Infect2885(tools, true));
      break;
    case Plant::k2889:
      clean = &run;
      where = "\\GAMES\\RUN.EXE";
      finding = "2889";
      WriteBytes(stage / "GAMES/RUN.EXE", Infect2889(run));
      break;
    case Plant::kFalling:
      clean = &play;
      where = "\\GAMES\\PLAY.COM";
      finding = "falling";
      WriteBytes(stage / "GAMES/PLAY.COM", InfectFallingLetters(play));
      break;
    case Plant::kReboot:
      clean = &play;
      where = "\\GAMES\\PLAY.COM";
      finding = "reboot";
      WriteBytes(stage / "GAMES/PLAY.COM", InfectReboot(play));
      break;
    case Plant::kDavoBody:
      clean = &play;
      where = "\\GAMES\\PLAY.COM";
      finding = "davo-body";
      WriteBytes(stage / "GAMES/PLAY.COM", DavoLeftReboot(play));
      break;
    case Plant::kVacsinaCom:
      clean = &play;
      where = "\\GAMES\\PLAY.COM";
      finding = "vacsina";
      WriteBytes(stage / "GAMES/PLAY.COM", InfectVacsinaCom(play));
      break;
    case Plant::kSlowdownExe:
      clean = &tools;
      where = "\\TOOLS.EXE";
      finding = "slowdown";
      WriteBytes(stage / "TOOLS.EXE", InfectSlowdownExe(tools));
      break;
    default:
      break;
  }
  // The first file laid down holds cluster 2, which a damaged image's FAT loops on.
  WriteBytes(stage / "A.COM", MakeCom(3000 + i % 10 * 50, seed + 2));
  // Fills in whichever of the three programs no case wrote, so every image holds the same set of
  // files.
  if (!fs::exists(stage / "GAMES/PLAY.COM")) WriteBytes(stage / "GAMES/PLAY.COM", play);
  if (!fs::exists(stage / "TOOLS.EXE")) WriteBytes(stage / "TOOLS.EXE", tools);
  if (!fs::exists(stage / "GAMES/RUN.EXE")) WriteBytes(stage / "GAMES/RUN.EXE", run);
  // README.TXT holds 300 to 339 'x' bytes.
  WriteBytes(stage / "README.TXT", Bytes(300 + i % 40, 'x'));
  fs::path image = stage.string() + ".img";
  // Each image starts as a fresh copy of the same formatted blank disk.
  WriteBytes(image, blank);
  // A.COM is copied alone, before the recursive copy of GAMES and the root files, so that it is
  // the file placed at cluster 2.
  Run("mcopy -i " + image.string() + " " + (stage / "A.COM").string() + " ::A.COM && mcopy -s -i " +
      image.string() + " " + (stage / "GAMES").string() + " " + (stage / "TOOLS.EXE").string() +
      " " + (stage / "README.TXT").string() + " ::");
  Bytes disk = ReadBytes(image);
  fs::remove(image);
  // Runs while play, tools and run are still alive, because Expect writes *clean at once.
  if (!finding.empty()) c.Expect(container, member, where, finding, clean);
  // The stamp goes on the raw bytes after mcopy, since mcopy would set its own time and date.
  if (plant == Plant::kDavoBody) DavoStamp(disk, "PLAY    COM");
  if (plant == Plant::kBoot) {
    uint32_t hidden = 0;
    disk = InfectBoot(disk, 2800, 0xFF7, hidden);
    // A boot finding has no path and no clean program.
    c.Expect(container, member, "", "boot", nullptr);
  } else if (plant == Plant::kLoop) {
    DiskLayout l = ReadLayout(disk);
    // Every FAT copy gets entry 2 pointing at cluster 2, so the chain of the first file loops on
    // itself.
    for (uint32_t copy = 0; copy < l.fat_count; ++copy) SetFatEntry(disk, l, copy, 2, 2);
    c.ExpectDamaged(container, member);
  } else if (plant == Plant::kTruncated) {
    // Cuts the image to half its length, 737280 of its 1474560 bytes.
    disk.resize(disk.size() / 2);
    c.ExpectDamaged(container, member);
  }
  return disk;
}

// Writes each member as a regular file with mode 0644. The size is set before the header is
// written, which the zip header needs.
void WriteZip(const fs::path& path, const std::vector<std::pair<std::string, Bytes>>& members) {
  fs::create_directories(path.parent_path());
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, path.c_str());
  for (const auto& [name, bytes] : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    archive_write_header(a, e);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_collection COLLECTION REFERENCE IMAGES\n");
    return 2;
  }
  Collection c{.root = argv[1], .reference = argv[2]};
  // A non-numeric count gives 0, so no images are made.
  int images = std::atoi(argv[3]);
  // Both trees are wiped so a rerun never mixes in files from an earlier one.
  fs::remove_all(c.root);
  fs::remove_all(c.reference);
  fs::create_directories(c.root);
  fs::create_directories(c.reference);
  fs::path blank_path = c.reference / "blank.img";
  // Makes a 1440 KiB FAT image that every floppy is copied from.
  Run("mkfs.fat -C " + blank_path.string() + " 1440 >/dev/null");
  Bytes blank = ReadBytes(blank_path);
  fs::path stage = c.reference / "stage";
  std::string root = c.root.string();

  // Keyed by i/100, so each hundred images shares one set<k>.zip.
  std::map<int, std::vector<std::pair<std::string, Bytes>>> zips;
  for (int i = 0; i < images; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.img", i);
    // Every tenth image goes into a zip: i=230 becomes member disks/f0230.img of zips/set2.zip,
    // while i=231 goes to floppies/2/f0231.img.
    if (i % 10 == 0) {
      std::string zip = root + "/zips/set" + std::to_string(i / 100) + ".zip";
      std::string member = std::string("disks/") + name;
      zips[i / 100].emplace_back(member, MakeImage(c, stage, blank, i, zip, member));
    } else {
      std::string path = root + "/floppies/" + std::to_string(i / 100) + "/" + name;
      WriteBytes(path, MakeImage(c, stage, blank, i, path, ""));
    }
  }
  // Program files in a zip, beside its images.
  Bytes com = MakeCom(7000, 99), exe = MakeExe(30000, 98);
  // These members make set0.zip exist even when the image count is zero.
  zips[0].emplace_back("bin/clean.com", MakeCom(5000, 97));
  zips[0].emplace_back("bin/sick.com", Infect1800Com(com));
  // For a zip member the path is empty, because the member name already locates the file.
  c.Expect(root + "/zips/set0.zip", "bin/sick.com", "", "1800", &com);
  Bytes slow = MakeCom(4000, 96);
  zips[0].emplace_back("bin/slow.com", InfectSlowdownCom(slow));
  c.Expect(root + "/zips/set0.zip", "bin/slow.com", "", "slowdown", &slow);
  for (const auto& [k, members] : zips)
    WriteZip(root + "/zips/set" + std::to_string(k) + ".zip", members);

  // A folder tree of program files.
  std::string tree = root + "/tree";
  // Sixty programs go into dir0 to dir5 by i%6, with odd i as .com. For example, i=7 gives
  // dir1/p7.com from MakeCom(4100, 507).
  for (int i = 0; i < 60; ++i)
    WriteBytes(tree + "/dir" + std::to_string(i % 6) + "/p" + std::to_string(i) +
                   (i % 2 ? ".com" : ".exe"),
               i % 2 ? MakeCom(2000 + i * 300, 500 + i) : MakeExe(4000 + i * 500, 500 + i));
  Bytes tree_com = MakeCom(8000, 601), tree_exe = MakeExe(25000, 602),
        tree_2889 = MakeCleanExe(12000, 7);
  WriteBytes(tree + "/dir1/sick1800.com", Infect1800Com(tree_com));
  // Loose files use the collection root as container with an empty member, and their path is
  // relative to that root.
  c.Expect(root, "", "tree/dir1/sick1800.com", "1800", &tree_com);
  WriteBytes(tree + "/dir2/sick2885.exe", Infect2885(tree_exe, true));
  c.Expect(root, "", "tree/dir2/sick2885.exe", "2885", &tree_exe);
  WriteBytes(tree + "/dir3/SICK2889.EXE", Infect2889(tree_2889));
  c.Expect(root, "", "tree/dir3/SICK2889.EXE", "2889", &tree_2889);
  Bytes tree_vacsina = MakeExe(15000, 603), tree_falling = MakeCom(5000, 604);
  WriteBytes(tree + "/dir4/vacsina.exe", InfectVacsinaExe(tree_vacsina, false));
  c.Expect(root, "", "tree/dir4/vacsina.exe", "vacsina", &tree_vacsina);
  WriteBytes(tree + "/dir5/FALLING.COM", InfectFallingLetters(tree_falling));
  c.Expect(root, "", "tree/dir5/FALLING.COM", "falling", &tree_falling);

  std::ofstream out(c.reference / "expected.txt");
  // The set sorts the lines so expected.txt keeps the same order from run to run.
  std::set<std::string> sorted(c.expected.begin(), c.expected.end());
  for (const std::string& line : sorted) out << line << "\n";
  // Only the staging folder is removed; blank.img stays under REFERENCE.
  fs::remove_all(stage);
  return 0;
}
