// collection-scan as a user runs it, on a generated collection: mkfs.fat/mcopy floppies with
// each infected layout, some in a zip, two damaged, and a folder tree of program files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "collection/plan.h"
#include "tests/support/fat_image.h"
#include "tests/support/infect.h"
#include "tests/support/test_support.h"
#include "tests/support/tmux.h"

namespace {

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
    fields.push_back(line.substr(start, tab - start));
  fields.push_back(line.substr(start));
  return fields;
}

std::string Scan() { return BinDir() + "/collection-scan"; }

// One collection for every test here, generated once (the slow part; ctest makes it first, as
// the collection_fixture test) and shared through links from each test's own folder.
class Collection : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string fixture = COLLECTION_FIXTURE_FOLDER, out;
    ASSERT_EQ(Sh(COLLECTION_FIXTURE, out), 0) << out;
    Sh("ln -s " + fixture + "/coll " + (dir_ / "coll") + " && ln -s " + fixture + "/ref " +
       (dir_ / "ref"));
  }
  std::string In(const std::string& command) {
    return "cd " + dir_.path().string() + " && " + command;
  }
  std::string Path(const std::string& rel) { return dir_ / rel; }
  // The planted findings as "finding container member path check", the damaged containers as
  // "damaged container member".
  std::set<std::string> Expected() {
    std::set<std::string> expected;
    for (const std::string& line : TextLines(ReadText(Path("ref/expected.txt")))) {
      auto f = Split(line);
      expected.insert(f[0] == "finding" ? "finding " + f[1] + " " + f[2] + " " + f[3] + " " + f[4]
                                        : "damaged " + f[1] + " " + f[2]);
    }
    return expected;
  }
  static std::set<std::string> Reported(const std::string& json_lines) {
    std::set<std::string> reported;
    for (const std::string& line : TextLines(json_lines)) {
      auto j = nlohmann::json::parse(line);
      std::string key = j["container"].get<std::string>() + " " + j["member"].get<std::string>();
      if (j["type"] == "finding") {
        std::string path = j["boot_sector"].get<bool>() ? "" : j["path"].get<std::string>();
        std::string entry = "finding " + key + " " + path + " " + j["finding"].get<std::string>();
        EXPECT_TRUE(reported.insert(entry).second) << "reported twice: " << entry;
      } else if (j["status"] != "scanned") {
        EXPECT_EQ(j["status"], "damaged") << line;
        reported.insert("damaged " + key);
      }
    }
    return reported;
  }
  TempDir dir_;
};

TEST_F(Collection, ReportsEveryPlantedFindingOnceAndTheDamagedImages) {
  std::string out, err;
  int code = Sh(In(Scan() + " --jobs 4 --json report.jsonl --csv report.csv coll 2>err.txt"), out);
  EXPECT_EQ(code, 1) << out;
  EXPECT_EQ(Reported(ReadText(Path("report.jsonl"))), Expected());
  // Piped, standard error holds no progress.
  EXPECT_EQ(ReadText(Path("err.txt")), "");
  // Every line is JSON to python's own parser.
  EXPECT_EQ(
      Sh(In("python3 -c 'import json, sys\nfor l in sys.stdin: json.loads(l)' < report.jsonl"),
         err),
      0)
      << err;
  // The human summary: a line per finding, then the damaged ones, then the count.
  EXPECT_NE(out.find("coll/zips/set0.zip:disks/f0030.img:\\GAMES\\RUN.EXE: 2889 virus -- cure: "
                     "CHK2889\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("coll/floppies/0/f0007.img: damaged: \\A.COM: general failure"),
            std::string::npos);
  EXPECT_NE(out.find("coll/floppies/0/f0006.img:boot sector: boot sector virus -- cure: DULM\n"),
            std::string::npos);
  std::string csv = ReadText(Path("report.csv"));
  EXPECT_EQ(
      csv.rfind("type,container,member,path,finding,what,cured_by,status,reason,repair,why,kind,"
                "files,boot_sector\n",
                0),
      0u);
  EXPECT_NE(
      csv.find("finding,coll,,tree/dir1/sick1800.com,1800,1800 virus (CE1800R),PIM1800 /K,,,,,,,"
               "false\n"),
      std::string::npos)
      << csv;
}

TEST_F(Collection, ThreeShardsTogetherReportWhatOneRunReports) {
  std::string out;
  Sh(In(Scan() + " -q --jobs 3 --json whole.jsonl coll"), out);
  std::string joined;
  for (int i = 1; i <= 3; ++i) {
    Sh(In(Scan() + " -q --shard " + std::to_string(i) + "/3 --json shard.jsonl coll"), out);
    joined += ReadText(Path("shard.jsonl"));
  }
  auto whole = TextLines(ReadText(Path("whole.jsonl"))), parts = TextLines(joined);
  // Each part ends with the record that closes it.
  EXPECT_EQ(std::erase_if(parts,
                          [](const std::string& line) {
                            return nlohmann::json::parse(line)["type"] == "part";
                          }),
            3u);
  std::sort(whole.begin(), whole.end());
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(parts, whole);
  EXPECT_GT(whole.size(), 20u);
}

TEST_F(Collection, OrderIsTheSameWhateverTheJobs) {
  std::string one, eight;
  Sh(In(Scan() + " --jobs 1 --json one.jsonl coll"), one);
  Sh(In(Scan() + " --jobs 8 --json eight.jsonl coll"), eight);
  EXPECT_EQ(one, eight);
  EXPECT_EQ(ReadText(Path("one.jsonl")), ReadText(Path("eight.jsonl")));
}

struct Stamp {
  Bytes bytes;
  int64_t mtime_ns;
  bool operator==(const Stamp&) const = default;
};

std::map<std::string, Stamp> Snapshot(const std::filesystem::path& root) {
  std::map<std::string, Stamp> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    stat(e.path().c_str(), &st);
    files[e.path().string()] = {ReadFile(e.path()),
                                st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec};
  }
  return files;
}

TEST_F(Collection, RepairIntoGivesCleanCopiesAndLeavesTheOriginals) {
  auto before = Snapshot(Path("coll"));
  std::string out;
  Sh(In("rm -rf fixed && " + Scan() + " -q --repair-into fixed --json fixed.jsonl coll"), out);
  EXPECT_EQ(Snapshot(Path("coll")), before);
  for (const std::string& line : TextLines(ReadText(Path("fixed.jsonl")))) {
    auto j = nlohmann::json::parse(line);
    if (j["type"] == "finding") {
      EXPECT_EQ(j["repair"], "cured") << line;
    }
  }
  std::set<std::string> images;
  for (const std::string& line : TextLines(ReadText(Path("ref/expected.txt")))) {
    auto f = Split(line);
    if (f[0] != "finding") continue;
    std::string container = f[1], member = f[2], path = f[3], clean = f[5];
    bool image = !path.empty() && path[0] == '\\' ? true : f[4] == "boot";
    std::string copy = Path("fixed/" + container + (member.empty() ? "" : "/" + member));
    SCOPED_TRACE(line);
    if (image) {
      images.insert(copy);
      if (!clean.empty()) {
        std::string dos = path;
        std::replace(dos.begin(), dos.end(), '\\', '/');
        Sh("rm -f " + Path("got.bin") + " && mcopy -n -i " + copy + " '::" + dos + "' " +
           Path("got.bin"));
        EXPECT_EQ(ReadFile(Path("got.bin")), ReadFile(Path(clean)));
      }
    } else {
      EXPECT_EQ(ReadFile(path.empty() ? copy : Path("fixed/" + container + "/" + path)),
                ReadFile(Path(clean)));
    }
  }
  EXPECT_GT(images.size(), 5u);
  for (const std::string& image : images) {
    std::string fsck;
    EXPECT_EQ(Sh("fsck.fat -n " + image, fsck), 0) << image << "\n" << fsck;
  }
  // Scanned again, the copies are clean.
  EXPECT_EQ(Sh(In(Scan() + " -q fixed"), out), 0) << out;
}

TEST(CollectionScan, LinksAreNotFollowedAndHostileImagesEndAsDamaged) {
  TempDir dir;
  WriteFile(dir / "outside/sick.com", Infect1800Com(MakeCom(6000, 5)));
  WriteFile(dir / "scanned/clean.com", MakeCom(6000, 6));
  Sh("ln -s " + (dir / "outside") + " " + (dir / "scanned/link") + " && ln -s " +
     (dir / "outside/sick.com") + " " + (dir / "scanned/file.com"));
  // A directory whose cluster is its parent's: it contains itself, over and over.
  FatImage loop("", "1440");
  loop.MakeDirectory("SUB");
  loop.Put("SUB/X.COM", MakeCom(5000, 7));
  Bytes disk = ReadFile(loop.path);
  // The root's first entry is SUB; its "." and ".." are in its cluster. Point SUB at itself by
  // making its first child entry a directory that starts at SUB's own cluster.
  size_t root = (1 + 2 * 9) * 512;
  uint16_t sub_cluster = Le16(disk, root + 26);
  size_t sub = (33 + (sub_cluster - 2)) * 512;
  std::copy_n(disk.begin() + static_cast<long>(root), 32,
              disk.begin() + static_cast<long>(sub + 64));
  WriteFile(dir / "scanned/loop.img", disk);
  std::string out;
  int code = Sh(Scan() + " -q --json " + (dir / "r.jsonl") + " " + (dir / "scanned"), out);
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out.find("sick"), std::string::npos) << out;
  std::string report = ReadText(dir / "r.jsonl");
  EXPECT_NE(report.find("\"container\":\"" + (dir / "scanned/loop.img") + "\""), std::string::npos)
      << report;
}

TEST(CollectionScan, TheCleanersFindingsAreFoundAndCured) {
  TempDir dir;
  const Bytes com = MakeCom(5000, 2), exe = MakeExe(30000, 3), omega = MakeCom(4000, 3);
  WriteFile(dir / "in/SUB/A.COM", InfectSumsCom(com));
  WriteFile(dir / "in/C.EXE", InfectSumsExe(exe));
  WriteFile(dir / "in/B.COM", InfectOmega(omega));
  FatImage image("", "1440");
  image.Put("OMEGA.COM", InfectOmega(omega));
  WriteFile(dir / "in/disk.img", ReadFile(image.path));
  std::string out;
  EXPECT_EQ(Sh(Scan() + " -q --repair-into " + (dir / "fixed") + " " + (dir / "in"), out), 1);
  for (const char* what : {"A.COM", "C.EXE", "B.COM", "OMEGA.COM"})
    EXPECT_NE(out.find(what), std::string::npos) << what << "\n" << out;
  EXPECT_NE(out.find("SUMSCLN"), std::string::npos) << out;
  EXPECT_NE(out.find("OMEGACLN"), std::string::npos) << out;
  // The copies are cured (the originals are as they were), and scan clean.
  std::string fixed = dir / "fixed";
  std::string folder;
  for (const auto& e : std::filesystem::recursive_directory_iterator(fixed))
    if (e.path().filename() == "C.EXE") folder = e.path().parent_path().string();
  ASSERT_FALSE(folder.empty()) << out;
  EXPECT_EQ(ReadFile(folder + "/C.EXE"), exe);
  EXPECT_EQ(ReadFile(folder + "/B.COM"), omega);
  EXPECT_EQ(ReadFile(folder + "/SUB/A.COM"), com);
  EXPECT_EQ(ReadFile(dir / "in/C.EXE"), InfectSumsExe(exe));
  EXPECT_EQ(Sh(Scan() + " -q " + fixed, out), 0) << out;
}

TEST(CollectionScan, UsageErrorsAndMissingInputs) {
  std::string out;
  EXPECT_EQ(Sh(Scan() + " --shard 4/3 .", out), 2) << out;
  EXPECT_EQ(Sh(Scan() + " --no-such-option .", out), 2) << out;
  EXPECT_EQ(Sh(Scan() + " --help", out), 0) << out;
  EXPECT_NE(out.find("--repair-into"), std::string::npos);
  EXPECT_EQ(Sh(Scan() + " -q /no/such/folder", out), 2) << out;
  EXPECT_NE(out.find("/no/such/folder: unreadable: No such file or directory"), std::string::npos)
      << out;
}

TEST_F(Collection, ProgressLineUpdatesInPlaceOnATerminalAndIsGoneAtTheEnd) {
  TmuxSession tmux(In(Scan() + " --jobs 1 coll >out.txt"), 120, 10);
  ASSERT_TRUE(tmux.WaitFor("[exit 1]"));
  std::string last = tmux.Capture();
  // One line, drawn at once and redrawn where it stood (never two of them on the screen),
  // cleared at the end: from every byte the scan sent the terminal, however short the scan.
  std::string output = tmux.Output();
  auto drawn = LinesDrawnInPlace(output);
  ASSERT_GE(drawn.size(), 2u) << output;
  for (size_t i = 0; i + 1 < drawn.size(); ++i)
    EXPECT_NE(drawn[i].find(" done: "), std::string::npos) << drawn[i];
  EXPECT_EQ(drawn.back(), "");
  EXPECT_EQ(last.find(" done: "), std::string::npos) << last;
  EXPECT_EQ(TextLines(last).size(), 1u) << last;
  EXPECT_NE(ReadText(Path("out.txt")).find("program files checked"), std::string::npos);
}

TEST(CollectionScan, ArchiveMembersLandInsideTheRepairFolderAndLayoutsWithoutCureAreLeft) {
  TempDir dir;
  const Bytes com = MakeCom(7000, 11);
  WriteFile(dir / "sick.com", Infect1800Com(com));
  WriteFile(dir / "short.com", Infect2885(MakeCom(125, 6), false, 2865));
  // Member names that climb out of the archive's folder, or start at the root.
  Sh("cd " + dir.path().string() +
     " && mkdir in && python3 -c \"import zipfile; z = zipfile.ZipFile('in/set.zip', 'w'); "
     "z.write('sick.com', '../../up/sick.com'); z.write('short.com', '/abs/short.com'); "
     "z.close()\"");
  std::string out;
  EXPECT_EQ(Sh("cd " + dir.path().string() + " && " + Scan() + " -q --repair-into out in", out), 1);
  EXPECT_NE(out.find("in/set.zip:up/sick.com: 1800 virus (CE1800R) -- cure: PIM1800 /K -- cured"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("in/set.zip:abs/short.com: 2885 virus (CE2885R) -- no cure in the toolkit -- "
                     "left: no cure in the toolkit"),
            std::string::npos)
      << out;
  EXPECT_EQ(ReadFile(dir / "out/in/set.zip/up/sick.com"), com);
  EXPECT_FALSE(std::filesystem::exists(dir / "up"));
  EXPECT_FALSE(std::filesystem::exists("/abs"));
}

TEST(CollectionScan, AnArchiveThatExpandsBeyondItsBoundIsDamaged) {
  TempDir dir;
  Sh("cd " + dir.path().string() +
     " && python3 -c \"import tarfile, io; t = tarfile.open('bomb.tar.bz2', 'w:bz2'); "
     "i = tarfile.TarInfo('bomb.com'); i.size = 64 << 20; "
     "t.addfile(i, io.BytesIO(bytes(i.size))); t.close()\"");
  std::string out;
  EXPECT_EQ(Sh(Scan() + " -q --max-expand 8 " + (dir / "bomb.tar.bz2"), out), 0) << out;
  EXPECT_NE(out.find("bomb.tar.bz2: damaged: expands more than 1000 times its size"),
            std::string::npos)
      << out;
}

// The commands of a sharded scan in the collection's folder: `scan` runs with -q and its
// output (standard error too) is returned with its status.
struct Ran {
  int code;
  std::string out;
};

// Parts made from one plan and merged give the bytes one run writes (both reports and the
// summary), whatever the number of shards; a relative input in the plan is kept absolute.
TEST_F(Collection, PlanScanAndMergeGiveOneRunsBytes) {
  auto run = [&](const std::string& args) {
    Ran r{};
    r.code = Sh(In(Scan() + " " + args), r.out);
    return r;
  };
  Ran one = run("-q --jobs 2 --json one.jsonl --csv one.csv " + Path("coll"));
  ASSERT_EQ(one.code, 1) << one.out;
  Ran plan = run("plan coll/ --out plan.jsonl");
  ASSERT_EQ(plan.code, 0) << plan.out;
  EXPECT_NE(ReadText(Path("plan.jsonl")).find("\"inputs\":[\"" + Path("coll") + "\"]"),
            std::string::npos);
  for (int n : {1, 3, 8}) {
    SCOPED_TRACE(n);
    std::string parts;
    for (int i = 1; i <= n; ++i) {
      std::string part = "part-" + std::to_string(n) + "-" + std::to_string(i) + ".jsonl";
      Ran shard = run("scan -q --plan plan.jsonl --jobs 2 --found-status 0 --shard " +
                      std::to_string(i) + "/" + std::to_string(n) + " --json " + part);
      EXPECT_EQ(shard.code, 0) << shard.out;
      parts += " " + part;
    }
    Ran merged = run("merge" + parts + " --json merged.jsonl --csv merged.csv");
    EXPECT_EQ(merged.code, 1) << merged.out;
    EXPECT_EQ(merged.out, one.out);
    EXPECT_EQ(ReadText(Path("merged.jsonl")), ReadText(Path("one.jsonl")));
    EXPECT_EQ(ReadText(Path("merged.csv")), ReadText(Path("one.csv")));
  }
}

// A shard of a plan opens its own units and nothing else below the inputs, and lists no
// folder: the walk was the plan's.
TEST_F(Collection, AShardOfAPlanOpensOnlyItsOwnUnits) {
  std::string out;
  Sh(In(Scan() + " plan coll --out plan.jsonl"));
  Sh(In("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=open,openat,stat,lstat,newfstatat,"
        "statx,getdents64 -o trace.txt " +
        Scan() + " scan -q --plan plan.jsonl --shard 2/8 --json part.jsonl"),
     out);
  auto plan = ReadPlanFile(Path("plan.jsonl"));
  ASSERT_TRUE(plan) << plan.error();
  std::set<std::string> mine, touched;
  for (size_t i : UnitsOfSlice(plan->units, 1, 8)) {
    const PlanUnit& u = plan->units[i];
    if (u.kind == "file") mine.insert(plan->inputs[u.input] + "/" + u.path);
  }
  ASSERT_FALSE(mine.empty());
  const std::string below = "\"" + Path("coll") + "/";
  for (const std::string& line : TextLines(ReadText(Path("trace.txt")))) {
    EXPECT_EQ(line.find("getdents"), std::string::npos) << line;
    size_t at = line.find(below);
    if (at == std::string::npos) continue;
    size_t end = line.find('"', at + 1);
    touched.insert(line.substr(at + 1, end - at - 1));
  }
  EXPECT_EQ(touched, mine);
}

// Without a plan a unit's key is its input's index and its path below it: shards given the
// input spelt two ways still take every file once. Their parts name the files differently,
// so merge refuses them, naming the part of the other spelling.
TEST_F(Collection, ShardsOfOneInputSpeltTwoWaysTakeEachFileOnce) {
  std::string out;
  Sh(In("mkdir sub && " + Scan() + " -q --json one.jsonl coll"), out);
  auto records = [](const std::string& path, const std::string& input) {
    std::vector<std::string> lines;
    for (const std::string& line : TextLines(ReadText(path))) {
      auto j = nlohmann::json::parse(line);
      if (j["type"] == "part") continue;
      std::string container = j["container"];
      EXPECT_EQ(container.rfind(input, 0), 0u) << line;
      j["container"] = container.substr(input.size());
      lines.push_back(j.dump());
    }
    return lines;
  };
  std::vector<std::string> whole = records(Path("one.jsonl"), "coll"), shards;
  for (int i = 1; i <= 4; ++i) {
    std::string part = Path("sp-" + std::to_string(i) + ".jsonl");
    std::string input = i % 2 ? "../coll" : Path("coll");
    Sh(In("cd sub && " + Scan() + " -q --shard " + std::to_string(i) + "/4 --json " + part + " " +
          input),
       out);
    auto lines = records(part, input);
    shards.insert(shards.end(), lines.begin(), lines.end());
  }
  std::sort(whole.begin(), whole.end());
  std::sort(shards.begin(), shards.end());
  EXPECT_EQ(shards, whole);
  EXPECT_EQ(
      Sh(In(Scan() + " merge sp-1.jsonl sp-2.jsonl sp-3.jsonl sp-4.jsonl --json m.jsonl"), out), 2);
  EXPECT_NE(out.find("sp-2.jsonl: from another plan"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(Path("m.jsonl")));
}

// Merge refuses a part that is missing, incomplete, given twice, of another plan (a stale
// part) or of another count of shards, and a shard with no part, naming it; nothing is written.
TEST_F(Collection, MergeRefusesWhatIsNotOneRunsPartsNamingThePart) {
  std::string out;
  Sh(In(Scan() + " plan coll --out a.plan && " + Scan() +
        " plan coll --exclude 'tree/*' --out b.plan"));
  for (int i = 1; i <= 3; ++i)
    Sh(In(Scan() + " scan -q --plan a.plan --shard " + std::to_string(i) + "/3 --json a" +
          std::to_string(i) + ".jsonl"),
       out);
  Sh(In(Scan() + " scan -q --plan b.plan --shard 2/3 --json b2.jsonl"), out);
  Sh(In(Scan() + " scan -q --plan a.plan --shard 1/4 --json four.jsonl"), out);
  Sh(In("head -n -1 a2.jsonl >cut.jsonl"));
  struct Case {
    const char* parts;
    const char* refusal;
  } cases[] = {
      {"a1.jsonl b2.jsonl a3.jsonl", "b2.jsonl: from another plan"},
      {"a1.jsonl a3.jsonl", "shard 2 of 3: no part given"},
      {"a1.jsonl gone.jsonl a3.jsonl", "gone.jsonl: missing"},
      {"a1.jsonl a2.jsonl a3.jsonl a2.jsonl", "a2.jsonl: shard 2 of 3 again (a2.jsonl holds it)"},
      {"a1.jsonl cut.jsonl a3.jsonl", "cut.jsonl: incomplete: no closing record"},
      {"a1.jsonl a2.jsonl a3.jsonl four.jsonl", "four.jsonl: shard 1 of 4, but a1.jsonl is of 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parts);
    EXPECT_EQ(Sh(In(Scan() + " merge " + c.parts + " --json m.jsonl --csv m.csv"), out), 2);
    EXPECT_NE(out.find(std::string("collection-scan merge: ") + c.refusal), std::string::npos)
        << out;
    EXPECT_EQ(TextLines(out).size(), 1u) << out;
    EXPECT_FALSE(std::filesystem::exists(Path("m.jsonl")));
  }
  EXPECT_EQ(Sh(In(Scan() + " merge a1.jsonl a2.jsonl a3.jsonl --json m.jsonl"), out), 1) << out;
}

// A re-run of the whole array with --skip-done ends at once in the shards whose complete part
// of this plan is there, and scans again those whose part is missing (a task killed before its
// part was renamed into place) or of an earlier plan.
TEST_F(Collection, SkipDoneRedoesOnlyMissingAndStaleParts) {
  std::string out, one;
  Sh(In(Scan() + " -q --json one.jsonl " + Path("coll")), one);
  Sh(In(Scan() + " plan coll --exclude 'zips/*' --out plan.jsonl"));
  Sh(In(Scan() + " scan -q --plan plan.jsonl --shard 3/3 --json part-3.jsonl"), out);
  Sh(In(Scan() + " plan coll --out plan.jsonl"));
  Sh(In(Scan() + " scan -q --plan plan.jsonl --shard 1/3 --json part-1.jsonl"), out);
  std::map<int, bool> skipped;
  for (int i = 1; i <= 3; ++i) {
    std::string part = "part-" + std::to_string(i) + ".jsonl";
    int code = Sh(In(Scan() + " scan -q --plan plan.jsonl --skip-done --found-status 0 --shard " +
                     std::to_string(i) + "/3 --json " + part),
                  out);
    EXPECT_EQ(code, 0) << out;
    skipped[i] = out.find(part + ": shard " + std::to_string(i) + " of 3 is complete already") !=
                 std::string::npos;
  }
  EXPECT_EQ(skipped, (std::map<int, bool>{{1, true}, {2, false}, {3, false}}));
  EXPECT_EQ(Sh(In(Scan() + " merge part-1.jsonl part-2.jsonl part-3.jsonl --json m.jsonl"), out),
            1);
  EXPECT_EQ(out, one);
  EXPECT_EQ(ReadText(Path("m.jsonl")), ReadText(Path("one.jsonl")));
}

// --shard auto takes the task from the engine's variables; --found-status sets the status of
// "found" (in scan and merge alike); --jobs defaults to the CPUs Slurm gave the task.
TEST_F(Collection, TheTaskAndTheStatusesForAJobEngine) {
  std::string out;
  Sh(In(Scan() + " plan coll --out plan.jsonl && mkdir clean"));
  struct Case {
    const char* env;
    const char* args;
    int code;
    const char* shown;
  } cases[] = {
      {"SLURM_ARRAY_TASK_ID=5 SLURM_ARRAY_TASK_MIN=4 SLURM_ARRAY_TASK_COUNT=3",
       "--shard auto --json p.jsonl --found-status 0", 0, "\"shard\":2,\"shards\":3"},
      {"JOB_COMPLETION_INDEX=0", "--shard auto --shards 3 --json p.jsonl --found-status 0", 0,
       "\"shard\":1,\"shards\":3"},
      {"AWS_BATCH_JOB_ARRAY_INDEX=2 AWS_BATCH_JOB_ARRAY_SIZE=3", "--shard auto --json p.jsonl", 1,
       "\"shard\":3,\"shards\":3"},
      {"", "--shard auto", 2, "--shard auto: no task index in the environment"},
      {"JOB_COMPLETION_INDEX=0", "--shard auto", 2, "give the job's completions as --shards N"},
      {"", "--json p.jsonl", 1, "\"shard\":1,\"shards\":1"},
      {"", "--found-status 255", 255, "findings"},
      {"", "--found-status 256", 2, "--found-status"},
      {"", "--skip-done", 2, "--skip-done needs --json FILE"},
      {"SLURM_CPUS_PER_TASK=3", "--help", 0, "--jobs N=3 "},
      {"SLURM_CPUS_PER_TASK=0", "", 2, "SLURM_CPUS_PER_TASK=0: not a number of CPUs"},
      {"SLURM_CPUS_PER_TASK=0", "--jobs 2", 1, "findings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env) + " " + c.args);
    Sh(In("rm -f p.jsonl"));
    EXPECT_EQ(
        Sh(In(std::string("env ") + c.env + " " + Scan() + " scan -q --plan plan.jsonl " + c.args),
           out),
        c.code)
        << out;
    std::string shown = std::string(c.shown).starts_with("\"") ? ReadText(Path("p.jsonl")) : out;
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
  }
  EXPECT_EQ(Sh(In(Scan() + " --found-status 7 clean"), out), 0) << out;
  Sh(In(Scan() + " scan -q --plan plan.jsonl --json p.jsonl"), out);
  EXPECT_EQ(Sh(In(Scan() + " merge p.jsonl --found-status 0"), out), 0) << out;
  EXPECT_EQ(Sh(In(Scan() + " merge p.jsonl --found-status 9"), out), 9) << out;
}

}  // namespace

// TROVALEN's seven categories: each found once in a folder, an image and a zip (DAVO's two only
// where a directory entry carries its stamp: an image, on the host or in the zip); the copies
// restored or finished by TROVALEN's own cure, the erase-only ones left.
TEST(CollectionScan, TheMultiCuresCategoriesAreFoundOnceAndCuredOnCopies) {
  TempDir dir;
  const Bytes com = MakeCom(3000, 41), exe = MakeExe(5000, 42), half = MakeCom(4000, 43);
  const Bytes spoilt = SpoilReboot(MakeCom(900, 44)), davo = DavoSpoiled(MakeCom(2000, 45));
  struct Planted {
    const char* name;
    Bytes bytes;
    const char* finding;
    const Bytes* clean;  // null: erase only
    bool davo;
  } planted[] = {
      {"FALL.COM", InfectFallingLetters(com), "falling", &com, false},
      {"BOOT.COM", InfectReboot(com), "reboot", &com, false},
      {"BIOS.COM", spoilt, "reboot-spoilt", nullptr, false},
      {"HALF.COM", DavoLeftReboot(half), "davo-body", &half, true},
      {"SPOILT.COM", davo, "davo-spoilt", nullptr, true},
      {"SLOW.EXE", InfectSlowdownExe(exe), "slowdown", &exe, false},
      {"VAC.COM", InfectVacsinaCom(com), "vacsina", &com, false},
  };
  FatImage image("", "1440");
  for (const Planted& p : planted) {
    image.Put(p.name, p.bytes);
    if (p.davo) {
      std::string name83 = p.name;
      name83.insert(name83.find('.'), 8 - name83.find('.'), ' ');
      image.Stamp(name83.erase(8, 1), 0xFFFF, 0x0000);
    }
    if (!p.davo) WriteFile(dir / ("in/tree/" + std::string(p.name)), p.bytes);
    if (!p.davo) WriteFile(dir / ("zipped/bin/" + std::string(p.name)), p.bytes);
  }
  WriteFile(dir / "in/disk.img", ReadFile(image.path));
  WriteFile(dir / "zipped/disks/davo.img", ReadFile(image.path));
  Sh("cd " + (dir / "zipped") +
     " && python3 -c \"import zipfile, os; z = zipfile.ZipFile('../in/"
     "set.zip', 'w'); [z.write(os.path.join(d, f)) for d, _, fs in os.walk('.') for f in fs]; "
     "z.close()\"");
  std::map<std::string, Stamp> before;
  for (const char* f : {"in/disk.img", "in/set.zip", "in/tree/FALL.COM", "in/tree/SLOW.EXE"})
    before[f] = Snapshot(dir / "in").at(dir / f);

  std::string out;
  EXPECT_EQ(Sh("cd " + dir.path().string() + " && " + Scan() +
                   " -q --json r.jsonl --repair-into fixed in",
               out),
            1);
  // Each planted file once, in each container, with its finding; nothing else.
  std::multiset<std::string> found;
  for (const std::string& line : TextLines(ReadText(dir / "r.jsonl"))) {
    auto j = nlohmann::json::parse(line);
    if (j["type"] != "finding") continue;
    std::string path = j["path"];
    std::string name = path.substr(path.find_last_of("/\\") + 1);
    found.insert(j["container"].get<std::string>() + " " + j["member"].get<std::string>() + " " +
                 name + " " + j["finding"].get<std::string>());
    bool erase_only = j["finding"] == "reboot-spoilt" || j["finding"] == "davo-spoilt";
    EXPECT_EQ(j["repair"], erase_only ? "left" : "cured") << line;
    if (erase_only) {
      EXPECT_EQ(j["why"], "TROVALEN can only erase the file; a copy is never erased") << line;
    }
  }
  std::multiset<std::string> expected;
  for (const Planted& p : planted) {
    for (const char* where : {"in/disk.img  ", "in/set.zip disks/davo.img "})
      expected.insert(std::string(where) + p.name + " " + p.finding);
    if (!p.davo) {
      expected.insert(std::string("in  ") + p.name + " " + p.finding);
      expected.insert(std::string("in/set.zip bin/") + p.name + "  " + p.finding);
    }
  }
  EXPECT_EQ(found, expected) << out;
  EXPECT_NE(out.find("in/disk.img:\\BIOS.COM: spoilt by the reboot virus (a jump to the BIOS "
                     "restart) -- cure: TROVALEN (erase only) -- left: TROVALEN can only erase"),
            std::string::npos)
      << out;

  // The copies: clean programs byte for byte, the erase-only files as they were.
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.name);
    const Bytes& want = p.clean != nullptr ? *p.clean : p.bytes;
    for (const char* copy : {"fixed/in/disk.img", "fixed/in/set.zip/disks/davo.img"}) {
      Sh("rm -f " + (dir / "got.bin") + " && mcopy -n -i " + (dir / copy) + " ::" + p.name + " " +
         (dir / "got.bin"));
      EXPECT_EQ(ReadFile(dir / "got.bin"), want) << copy;
    }
    if (!p.davo) {
      EXPECT_EQ(ReadFile(dir / ("fixed/in/tree/" + std::string(p.name))), want);
      EXPECT_EQ(ReadFile(dir / ("fixed/in/set.zip/bin/" + std::string(p.name))), want);
    }
  }
  for (const char* copy : {"fixed/in/disk.img", "fixed/in/set.zip/disks/davo.img"}) {
    std::string fsck;
    EXPECT_EQ(Sh("fsck.fat -n " + (dir / copy), fsck), 0) << copy << "\n" << fsck;
  }
  for (const auto& [f, stamp] : before) EXPECT_TRUE(Snapshot(dir / "in").at(dir / f) == stamp) << f;
}

// Copies cured at once on several jobs each get their own program back (a cure that moves a
// program down through a buffer must not share it between jobs).
TEST(CollectionScan, CopiesCuredOnParallelJobsEachGetTheirOwnProgram) {
  TempDir dir;
  std::vector<Bytes> clean;
  for (uint32_t i = 0; i < 16; ++i) {
    clean.push_back(MakeCom(60000, 100 + i));
    FatImage image("", "1440");
    image.Put("SLOW.COM", InfectSlowdownCom(clean.back()));
    WriteFile(dir / ("in/d" + std::to_string(i) + ".img"), ReadFile(image.path));
  }
  std::string out;
  EXPECT_EQ(
      Sh("cd " + dir.path().string() + " && " + Scan() + " -q --jobs 8 --repair-into fixed in",
         out),
      1);
  for (size_t i = 0; i < clean.size(); ++i) {
    std::string copy = dir / ("fixed/in/d" + std::to_string(i) + ".img");
    Sh("rm -f " + (dir / "got.bin") + " && mcopy -n -i " + copy + " ::SLOW.COM " +
       (dir / "got.bin"));
    EXPECT_EQ(ReadFile(dir / "got.bin"), clean[i]) << copy;
  }
}
