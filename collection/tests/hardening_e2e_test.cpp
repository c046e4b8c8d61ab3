// collection-scan given careless and hostile inputs, as a user runs it: a copy folder that
// meets the inputs, names that would steer a terminal, archives that claim huge members,
// bad shard numbers, files it cannot scan, reports cut short by a signal, a narrow terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "tests/support/fat_image.h"
#include "tests/support/infect.h"
#include "tests/support/test_support.h"
#include "tests/support/tmux.h"

namespace {

namespace fs = std::filesystem;

std::string Scan() { return BinDir() + "/collection-scan"; }

// `count` copies of one clean floppy of `kb` KB holding a program, as in/dN.img.
void LayImages(const TempDir& dir, const std::string& kb, int count) {
  FatImage image("", kb);
  image.Put("GAME.COM", MakeCom(6000, 1));
  Bytes bytes = ReadFile(image.path);
  for (int i = 0; i < count; ++i) WriteFile(dir / ("in/d" + std::to_string(i) + ".img"), bytes);
}

std::vector<nlohmann::json> JsonLines(const std::string& path) {
  std::vector<nlohmann::json> records;
  for (const std::string& line : TextLines(ReadText(path)))
    records.push_back(nlohmann::json::parse(line));
  return records;
}

// Every file below a folder (links not followed) with its bytes and modification time.
std::map<std::string, std::pair<Bytes, int64_t>> Snapshot(const fs::path& root) {
  std::map<std::string, std::pair<Bytes, int64_t>> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    struct stat st {};
    stat(e.path().c_str(), &st);
    files[e.path().string()] = {ReadFile(e.path()),
                                st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec};
  }
  return files;
}

// A folder `in` with an infected program, an image holding one, and a zip holding one.
struct SickInputs {
  explicit SickInputs(const TempDir& dir) {
    WriteFile(dir / "in/sick.com", Infect1800Com(com));
    FatImage image("", "360");
    image.Put("GAME.COM", Infect1800Com(com));
    WriteFile(dir / "in/disks/game.img", ReadFile(image.path));
    WriteFile(dir / "zipped/bin/tool.com", Infect1800Com(com));
    Sh("cd " + (dir / "zipped") + " && zip -q -r ../in/set.zip bin");
  }
  Bytes com = MakeCom(6000, 21);
};

// --repair-into DIR that is an input, lies inside one or holds one: refused before anything
// is read or written, with one line and status 2, however the folder is spelt.
TEST(CollectionHardening, RepairIntoAFolderThatMeetsAnInputIsRefused) {
  TempDir dir;
  SickInputs inputs(dir);
  Sh("cd " + dir.path().string() + " && ln -s . here && ln -s in inlink && mkdir -p elsewhere");
  struct Case {
    std::string into, input;
  } cases[] = {{".", "in"},
               {dir.path().string(), dir / "in"},
               {"/", dir / "in"},
               {"here", "in"},
               {"in/..", "in"},
               {"in", "in"},
               {"in/disks", "in"},
               {"inlink/new", "in"},
               {"in/..", "in/sick.com"},
               {"elsewhere/../in/x", "in"}};
  auto before = Snapshot(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.into + " " + c.input);
    std::string out;
    int code = Sh("cd " + dir.path().string() + " && " + Scan() + " -q --repair-into " + c.into +
                      " " + c.input,
                  out);
    EXPECT_EQ(code, 2) << out;
    EXPECT_EQ(TextLines(out).size(), 1u) << out;
    EXPECT_EQ(out.rfind("--repair-into " + c.into + ": it ", 0), 0u) << out;
    EXPECT_TRUE(Snapshot(dir.path()) == before);
  }
}

// The run killed at every write it makes (the copies, the cures on them, the reports), or the
// write failing with an I/O error (then nothing temporary is left behind): the inputs stay
// byte for byte as they were, and a report under its own name is complete. One test for each
// kind of fault, so that the two run side by side.
class CollectionHardeningAtEveryWrite : public ::testing::TestWithParam<std::string> {};

TEST_P(CollectionHardeningAtEveryWrite, TheInputsStayAsTheyWere) {
  const std::string kind = GetParam();
  TempDir dir;
  SickInputs inputs(dir);
  auto before = Snapshot(dir / "in");
  std::string whole;
  EXPECT_EQ(Sh("cd " + dir.path().string() + " && " + Scan() +
                   " -q --repair-into full --json full.jsonl in",
               whole),
            1);
  ASSERT_EQ(JsonLines(dir / "full.jsonl").size(), 6u) << whole;
  int at = 1;
  for (; at < 2000; ++at) {
    SCOPED_TRACE(kind + " at " + std::to_string(at));
    std::string mark = dir / "reached", out;
    Sh("cd " + dir.path().string() + " && rm -rf fixed r.jsonl .r.jsonl.* && LD_PRELOAD=" +
           FAULT_AT_LIBRARY + " ASAN_OPTIONS=verify_asan_link_order=0 FAULT_KIND=" + kind +
           " FAULT_MARK=" + mark + " FAULT_AT=" + std::to_string(at) + " " + Scan() +
           " -q --repair-into fixed --json r.jsonl in",
       out);
    bool reached = fs::exists(mark);
    fs::remove(mark);
    ASSERT_TRUE(Snapshot(dir / "in") == before);
    // Killed, a run leaves its temporaries (removed here before the next run) but never a
    // part report under the report's name.
    if (kind == "kill" && fs::exists(dir / "r.jsonl")) {
      EXPECT_EQ(ReadText(dir / "r.jsonl"), ReadText(dir / "full.jsonl"));
    }
    if (kind == "fail") {
      for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    }
    if (!reached) break;
  }
  EXPECT_GT(at, 20);
  EXPECT_LT(at, 2000);
}

INSTANTIATE_TEST_SUITE_P(Faults, CollectionHardeningAtEveryWrite, ::testing::Values("kill", "fail"),
                         [](const ::testing::TestParamInfo<std::string>& test) {
                           return test.param == "kill" ? "Killed" : "Failing";
                         });

// Shards repairing into one folder, the program files of one folder split between them: each
// cures only the copies of its own files, never touches a copy another shard made, and
// together they give every file's clean program back.
TEST(CollectionHardening, ShardsRepairingIntoOneFolderKeepToTheirOwnCopies) {
  TempDir dir;
  std::vector<Bytes> clean;
  for (int i = 0; i < 6; ++i) {
    clean.push_back(MakeCom(3000 + 500 * i, 40 + i));
    WriteFile(dir / ("in/games/g" + std::to_string(i) + ".com"), Infect1800Com(clean.back()));
  }
  const std::string at = "cd " + dir.path().string() + " && ";
  Sh(at + Scan() + " plan in --out plan.jsonl");
  std::map<std::string, std::pair<Bytes, int64_t>> first;
  for (int shard : {1, 2}) {
    SCOPED_TRACE(shard);
    std::string out;
    EXPECT_EQ(Sh(at + Scan() + " scan -q --plan plan.jsonl --repair-into fixed --shard " +
                     std::to_string(shard) + "/2",
                 out),
              1)
        << out;
    EXPECT_EQ(out.find("-- left"), std::string::npos) << out;
    if (shard == 1) first = Snapshot(dir / "fixed");
  }
  auto after = Snapshot(dir / "fixed");
  EXPECT_GE(first.size(), 1u);
  EXPECT_LT(first.size(), 6u);
  for (const auto& [f, stamp] : first) EXPECT_TRUE(after.at(f) == stamp) << f;
  ASSERT_EQ(after.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    std::string name = "/in/games/g" + std::to_string(i) + ".com";
    auto copy = std::find_if(after.begin(), after.end(),
                             [&](const auto& file) { return file.first.ends_with(name); });
    ASSERT_NE(copy, after.end()) << name;
    EXPECT_EQ(copy->second.first, clean[static_cast<size_t>(i)]) << name;
  }
}

// A file already in a copy's place is never opened for writing: that copy is reported left,
// a file beside it is never cured, and a second run into the same folder leaves the first
// run's copies as they were.
TEST(CollectionHardening, ACopyNeverReplacesWhatIsInItsPlace) {
  TempDir dir;
  SickInputs inputs(dir);
  WriteText(dir / "fixed/in/sick.com", "mine");
  // Not this run's: a cure of the folder's copies never reaches it.
  const Bytes theirs = Infect1800Com(MakeCom(5000, 77));
  WriteFile(dir / "fixed/in/theirs.com", theirs);
  std::string out;
  EXPECT_EQ(Sh("cd " + dir.path().string() + " && " + Scan() + " -q --repair-into fixed in", out),
            1);
  EXPECT_NE(out.find("in:sick.com: 1800 virus (CE1800R) -- cure: PIM1800 /K -- left: something "
                     "is in the copy's place already"),
            std::string::npos)
      << out;
  EXPECT_EQ(ReadText(dir / "fixed/in/sick.com"), "mine");
  EXPECT_EQ(ReadFile(dir / "fixed/in/theirs.com"), theirs);
  EXPECT_EQ(ReadFile(dir / "fixed/in/set.zip/bin/tool.com"), inputs.com);
  auto first = Snapshot(dir / "fixed");
  Sh("cd " + dir.path().string() + " && " + Scan() + " -q --repair-into fixed in", out);
  EXPECT_TRUE(Snapshot(dir / "fixed") == first);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
  EXPECT_EQ(out.find("-- cured"), std::string::npos) << out;
}

// Names with control bytes, invalid UTF-8 and line breaks: escaped on the terminal (one
// result, one line), exact in JSON and CSV.
TEST(CollectionHardening, NamesNeverForgeLinesNorReachTheTerminal) {
  TempDir dir;
  const std::string title = "t\x1b]0;owned\x07.com", clear = "c\x1b[2J.com",
                    forged = "x\nin/other.zip:GAME.COM: clean, nothing found\nx.com",
                    c1 = "n\xc2\x9b"
                         "1m.com",
                    bad = "b\xff.com";
  for (const std::string& name : {title, clear, forged, c1, bad})
    WriteFile((dir.path() / "in" / name).string(), Infect1800Com(MakeCom(6000, 3)));
  // The same names inside a zip (but the one that is not UTF-8, which a zip cannot name).
  WriteText(dir / "zip.py",
            "import os, zipfile\n"
            "z = zipfile.ZipFile('../set.zip', 'w')\n"
            "for d, _, fs in os.walk('.'):\n"
            "    for f in fs:\n"
            "        p = os.path.join(d, f)[2:]\n"
            "        if not any(0xdc80 <= ord(c) <= 0xdcff for c in p): z.write(p, p)\n");
  Sh("cd " + (dir / "in") + " && python3 ../zip.py && mv ../set.zip .");
  // An image whose directory names a file with control bytes (DOS cannot open it: damaged).
  FatImage image("", "360");
  image.Put("ESCAPE.COM", MakeCom(3000, 4));
  Bytes disk = ReadFile(image.path);
  std::string entry = "ESCAPE  COM";
  auto at = std::search(disk.begin(), disk.end(), entry.begin(), entry.end());
  ASSERT_NE(at, disk.end());
  at[1] = 0x1b;
  at[2] = '\n';
  WriteFile(dir / "in/disk.img", disk);
  std::string out;
  EXPECT_EQ(Sh("cd " + dir.path().string() + " && " + Scan() +
                   " -q --json r.jsonl --csv r.csv in 2>/dev/null",
               out),
            1);
  for (char c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    EXPECT_TRUE(c == '\n' || (u >= 0x20 && u != 0x7f)) << static_cast<int>(u);
  }
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
  auto lines = TextLines(out);
  EXPECT_EQ(lines.size(), 11u) << out;  // 5 + 4 findings, the damaged image, the counts
  EXPECT_NE(out.find("\nin/disk.img: damaged: \\E\\x1b\\nAPE.COM: file not found\n"),
            std::string::npos)
      << out;
  for (const std::string& line : lines) {
    EXPECT_NE(line.rfind("in/other.zip", 0), 0u) << line;
  }
  EXPECT_NE(out.find("in:t\\x1b]0;owned\\x07.com: 1800"), std::string::npos) << out;
  EXPECT_NE(out.find("in:x\\nin/other.zip:GAME.COM: clean, nothing found\\nx.com: 1800"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("in:n\\xc2\\x9b1m.com: "), std::string::npos) << out;
  EXPECT_NE(out.find("in:b\\xff.com: "), std::string::npos) << out;

  // JSON and CSV give the names back exactly (JSON shows bytes that are not UTF-8 as U+FFFD).
  std::multiset<std::string> from_json, from_csv, expected;
  for (const auto& j : JsonLines(dir / "r.jsonl"))
    if (j["type"] == "finding")
      from_json.insert(j["member"].get<std::string>() + j["path"].get<std::string>());
  for (const std::string& name : {title, clear, forged, c1}) {
    expected.insert(name);
    expected.insert(name);
  }
  expected.insert("b\xef\xbf\xbd.com");
  EXPECT_EQ(from_json, expected);
  WriteText(dir / "rows.py",
            "import csv, sys\n"
            "for row in csv.DictReader(open(sys.argv[1], newline='', encoding='utf-8', "
            "errors='surrogateescape')):\n"
            "    if row['type'] == 'finding': sys.stdout.write(repr(row['member'] + row['path']) + "
            "'\\n')\n");
  std::string rows;
  ASSERT_EQ(RunShell("python3 " + (dir / "rows.py") + " " + (dir / "r.csv"), "", rows), 0);
  EXPECT_NE(rows.find("'x\\nin/other.zip:GAME.COM: clean, nothing found\\nx.com'"),
            std::string::npos)
      << rows;
  EXPECT_NE(rows.find("'t\\x1b]0;owned\\x07.com'"), std::string::npos) << rows;
  EXPECT_EQ(TextLines(rows).size(), 9u) << rows;
}

// Archives whose members claim to be huge disks: the declared size is refused before any
// read, a stream of unknown size stops at the bound, and all jobs share one memory budget.
// Eight of one kind at eight jobs: the peak stays far below what eight members would hold.
class CollectionHugeMembers : public ::testing::TestWithParam<std::string> {};

TEST_P(CollectionHugeMembers, CostLittleMemory) {
  TempDir dir;
  FatImage image("", "360");
  // A boot sector, then 400 MiB of zeros: 400 KB zipped; or 300 MiB of it gzipped, a stream
  // that declares no size.
  std::string lay = GetParam() == "zip"
                        ? "truncate -s 400M disk.img && zip -q in/m0.zip disk.img"
                        : "truncate -s 300M disk.img && gzip -1 -c disk.img > in/m0.img.gz";
  std::string first = GetParam() == "zip" ? "m0.zip" : "m0.img.gz";
  Sh("cd " + dir.path().string() + " && mkdir in && head -c 512 " + image.path + " > disk.img && " +
     lay + " && rm disk.img && cd in && for i in 1 2 3 4 5 6 7; do cp " + first + " ${i}" + first +
     "; done");
  std::string out;
  EXPECT_EQ(Sh("cd " + dir.path().string() +
                   " && ASAN_OPTIONS=quarantine_size_mb=16 /usr/bin/time -f 'peak %M' " + Scan() +
                   " -q --jobs 8 --memory 300 --json r.jsonl in",
               out),
            0)
      << out;
  size_t peak = out.rfind("peak ");
  ASSERT_NE(peak, std::string::npos) << out;
  EXPECT_LT(std::stoul(out.substr(peak + 5)), 600u * 1024) << out;
  int damaged = 0;
  for (const auto& j : JsonLines(dir / "r.jsonl")) {
    if (j["status"] != "damaged") continue;
    ++damaged;
    EXPECT_EQ(j["reason"], "larger than the 256 MiB an image or archive inside an archive may have")
        << j;
  }
  EXPECT_EQ(damaged, 8) << out;
}

INSTANTIATE_TEST_SUITE_P(Archives, CollectionHugeMembers, ::testing::Values("zip", "gzip"),
                         [](const ::testing::TestParamInfo<std::string>& test) {
                           return test.param == "zip" ? "Zipped" : "Gzipped";
                         });

TEST(CollectionHardening, ShardNumbersAreDigitsWithinRange) {
  TempDir dir;
  WriteFile(dir / "in/sick.com", Infect1800Com(MakeCom(6000, 2)));
  for (const char* bad :
       {"1/-3", "1/99999999999999999999", "18446744073709551615/18446744073709551615",
        "4294967297/4294967298", " 1/2", "+1/+2", "1/2 ", "0/2", "3/2", "1/0", "1/2147483649", "1",
        "1/2/3", "a/b", "1/", "/2"}) {
    SCOPED_TRACE(bad);
    std::string out;
    EXPECT_EQ(Sh(Scan() + " -q --shard '" + bad + "' " + (dir / "in"), out), 2) << out;
    EXPECT_NE(out.find("Usage: collection-scan"), std::string::npos) << out;
    EXPECT_EQ(out.find("program files checked"), std::string::npos) << out;
  }
  // Together the slices find it once.
  int found = 0;
  for (const char* good : {"1/3", "2/3", "3/3", "2147483648/2147483648"}) {
    std::string out;
    int code = Sh(Scan() + " -q --shard " + good + " " + (dir / "in"), out);
    EXPECT_TRUE(code == 0 || code == 1) << good << "\n" << out;
    found += std::string(good).find("/3") != std::string::npos && code == 1;
  }
  EXPECT_EQ(found, 1);
}

// Every file below an input is scanned or reported skipped with why; given by name, a file
// that cannot be scanned is a failure (status 2), and a FIFO does not hang the run.
TEST(CollectionHardening, EveryFileIsScannedOrReportedSkipped) {
  TempDir dir;
  std::string d = dir.path().string();
  FatImage sick("", "360");
  sick.Put("GAME.COM", Infect1800Com(MakeCom(6000, 8)));
  WriteFile(dir / "in/sick.img", ReadFile(sick.path));
  Sh("cd " + d +
     "/in && printf 'notes' > README.TXT && head -c 20000 /dev/urandom > unknown.img && "
     ": > empty.img && mkfs.fat -F 32 -C fat32.img 40000 >/dev/null && mkfs.ext2 -q ext2.img 400 "
     "&& "
     "head -c 184320 /dev/zero | tr '\\000' '\\345' > cpm.img && gzip -k sick.img && "
     "zip -q inner.zip sick.img && zip -q outer.zip inner.zip && "
     "zip -q deep.zip outer.zip && rm sick.img");
  std::string out;
  EXPECT_EQ(Sh("cd " + d + " && " + Scan() + " -q --json r.jsonl in", out), 1) << out;
  std::map<std::string, std::string> skipped;
  for (const auto& j : JsonLines(dir / "r.jsonl"))
    if (j["type"] == "container" && j["status"] != "scanned")
      skipped[j["container"].get<std::string>() + ":" + j["member"].get<std::string>()] =
          j["status"].get<std::string>() + ": " + j["reason"].get<std::string>();
  std::map<std::string, std::string> expected = {
      {"in/README.TXT:", "skipped: not a disk image, archive or program"},
      {"in/unknown.img:", "skipped: not a disk image, archive or program"},
      {"in/empty.img:", "skipped: an empty file"},
      {"in/fat32.img:", "skipped: FAT32 volume: not supported"},
      {"in/ext2.img:", "skipped: not a disk image, archive or program"},
      {"in/cpm.img:", "skipped: not a disk image, archive or program"},
      {"in/deep.zip:outer.zip/inner.zip", "skipped: nested archive"},
  };
  EXPECT_EQ(skipped, expected) << out;
  EXPECT_NE(out.find("0 damaged, 0 unreadable, 7 skipped\n"), std::string::npos) << out;
  // The compressed image and the image in the zip in a zip are scanned.
  EXPECT_NE(out.find("in/sick.img.gz:sick.img:\\GAME.COM: 1800"), std::string::npos) << out;
  EXPECT_NE(out.find("in/outer.zip:inner.zip/sick.img:\\GAME.COM: 1800"), std::string::npos) << out;

  Sh("mkfifo " + d + "/fifo");
  struct Named {
    std::string input, line;
  } named[] = {{"in/README.TXT", "in/README.TXT: skipped: not a disk image, archive or program"},
               {"in/unknown.img", "in/unknown.img: skipped: not a disk image, archive or program"},
               {"/proc/self/mem", "/proc/self/mem: unreadable: Input/output error"},
               {"fifo", "fifo: unreadable: not a regular file"},
               {"in/nothing", "in/nothing: unreadable: No such file or directory"}};
  for (const Named& n : named) {
    SCOPED_TRACE(n.input);
    EXPECT_EQ(Sh("cd " + d + " && timeout 60 " + Scan() + " -q " + n.input, out), 2) << out;
    EXPECT_NE(out.find(n.line + "\n"), std::string::npos) << out;
  }
}

TEST(CollectionHardening, AReportThatCannotBeMadeFailsBeforeTheScan) {
  TempDir dir;
  WriteFile(dir / "in/sick.com", Infect1800Com(MakeCom(6000, 2)));
  std::string out;
  EXPECT_EQ(Sh(Scan() + " -q --csv " + (dir / "r.csv") + " --json " + (dir / "no/such/r.jsonl") +
                   " " + (dir / "in"),
               out),
            2);
  EXPECT_EQ(out, "cannot write " + (dir / "no/such/r.jsonl") + ": No such file or directory\n");
  EXPECT_FALSE(fs::exists(dir / "r.csv"));
  EXPECT_EQ(fs::directory_iterator(dir.path()) != fs::directory_iterator(), true);
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "in");
}

// SIGINT and SIGTERM end a scan under way: no report under its own name, no temporary left,
// the status 128 + the signal.
TEST(CollectionHardening, ASignalEndsTheScanAndLeavesNoPartReport) {
  TempDir dir;
  LayImages(dir, "1440", 40);
  WriteText(
      dir / "run.py",
      "import glob, os, signal, subprocess, sys, time\n"
      "p = subprocess.Popen(sys.argv[2:], stdout=subprocess.DEVNULL)\n"
      "deadline = time.time() + 60\n"
      "while not glob.glob('out/.r.jsonl.*') and p.poll() is None and time.time() < deadline:\n"
      "    time.sleep(0.01)\n"
      "p.send_signal(getattr(signal, sys.argv[1]))\n"
      "print(p.wait())\n");
  for (auto [sig, status] : {std::pair{"SIGINT", "130"}, std::pair{"SIGTERM", "143"}}) {
    SCOPED_TRACE(sig);
    std::string out;
    Sh("cd " + dir.path().string() + " && rm -rf out && mkdir out && python3 run.py " + sig + " " +
           Scan() + " --jobs 1 --json out/r.jsonl --csv out/r.csv in",
       out);
    EXPECT_EQ(out, std::string(status) + "\n");
    EXPECT_TRUE(fs::is_empty(dir / "out")) << out;
  }
}

// On a narrow terminal the progress line is cut to its width, least useful fields first, so
// that redrawing it never leaves a trail of wrapped lines.
TEST(CollectionHardening, TheProgressLineFitsANarrowTerminal) {
  TempDir dir;
  // Enough images that the scan is still under way when the line is read (each is read
  // with a single call, so they go fast).
  LayImages(dir, "360", 200);
  for (int columns : {80, 40}) {
    SCOPED_TRACE(columns);
    TmuxSession tmux("cd " + dir.path().string() + " && " + Scan() + " --jobs 1 in >out.txt",
                     columns, 10);
    ASSERT_TRUE(tmux.WaitFor("[exit 0]"));
    // Every line it drew (all that it sent the terminal) is narrower than the terminal, and
    // nothing of them is left on the screen.
    std::string output = tmux.Output();
    auto drawn = LinesDrawnInPlace(output);
    ASSERT_GE(drawn.size(), 2u) << output;
    for (const std::string& line : drawn) {
      EXPECT_LT(line.size(), static_cast<size_t>(columns)) << line;
      EXPECT_TRUE(line.empty() || line.find(" done") != std::string::npos) << line;
    }
    EXPECT_EQ(drawn.back(), "");
    EXPECT_EQ(TextLines(tmux.Capture()), std::vector<std::string>{"[exit 0]"}) << tmux.Capture();
  }
}

// An infected image compressed by each tool, and inside a zip inside a zip: each found, and
// each cured on its copy (the copy of a member lands at DIR/<archive>/<member path>).
TEST(CollectionAdditions, CompressedImagesAndOneNestedArchiveAreScannedAndCured) {
  TempDir dir;
  const Bytes com = MakeCom(6000, 31);
  FatImage image("", "360");
  image.Put("GAME.COM", Infect1800Com(com));
  WriteFile(dir / "in/sick.img", ReadFile(image.path));
  Sh("cd " + (dir / "in") +
     " && gzip -k sick.img && xz -k sick.img && bzip2 -k sick.img && zstd -q sick.img && "
     "zip -q inner.zip sick.img && zip -q outer.zip inner.zip && rm sick.img inner.zip");
  std::string out;
  EXPECT_EQ(Sh("cd " + dir.path().string() + " && " + Scan() +
                   " -q --json r.jsonl --repair-into fixed in",
               out),
            1);
  for (const char* copy : {"sick.img.gz/sick.img", "sick.img.xz/sick.img", "sick.img.bz2/sick.img",
                           "sick.img.zst/sick.img", "outer.zip/inner.zip/sick.img"}) {
    SCOPED_TRACE(copy);
    std::string archive = std::string(copy).substr(0, std::string(copy).find('/'));
    std::string member = std::string(copy).substr(archive.size() + 1);
    EXPECT_NE(out.find("in/" + archive + ":" + member +
                       ":\\GAME.COM: 1800 virus (CE1800R) -- cure: "
                       "PIM1800 /K -- cured\n"),
              std::string::npos)
        << out;
    Sh("rm -f " + (dir / "got.bin") + " && mcopy -n -i " +
       (dir / ("fixed/in/" + std::string(copy))) + " ::GAME.COM " + (dir / "got.bin"));
    EXPECT_EQ(ReadFile(dir / "got.bin"), com);
  }
  EXPECT_NE(out.find("5 images and 5 program files checked: 5 findings"), std::string::npos) << out;
}

// Zip members read straight from the file are inflated whole and checked as libarchive checks
// them: a member whose bytes, CRC-32 or size do not agree is damaged, never scanned clean,
// whichever way it is stored (deflated, stored, or with its sizes in a data descriptor), and
// the members after it are not reported, as when each member is read in turn.
TEST(CollectionAdditions, ADamagedZipMemberIsNeverScannedClean) {
  TempDir dir;
  FatImage image("", "360");
  image.Put("GAME.COM", Infect1800Com(MakeCom(6000, 41)));
  WriteFile(dir / "disk.img", ReadFile(image.path));
  // Each row: how the zip is written, and what is changed in it (z: its bytes, c: where its
  // central directory starts, m: where each member's data starts and its compressed size).
  WriteText(dir / "lay.py", R"(import os, shutil, struct, subprocess, zipfile
def build(kind):
    if kind == "stream":  # written to a pipe: sizes and CRC in a data descriptor
        return bytearray(subprocess.run("zip -q - disk.img", shell=True, capture_output=True).stdout)
    with zipfile.ZipFile("t.zip", "w", zipfile.ZIP_STORED if kind == "stored" else zipfile.ZIP_DEFLATED) as z:
        for name in ["a.img", "b.img", "c.img"] if kind == "three" else ["disk.img"]:
            if name != "disk.img": shutil.copy("disk.img", name)
            z.write(name)
    return bytearray(open("t.zip", "rb").read())
def members(z, c):
    m = []
    while z[c:c + 4] == b"PK\x01\x02":
        n, x, k = struct.unpack_from("<HHH", z, c + 28)
        at = struct.unpack_from("<I", z, c + 42)[0]
        m.append((at + 30 + sum(struct.unpack_from("<HH", z, at + 26)), struct.unpack_from("<I", z, c + 20)[0]))
        c += 46 + n + x + k
    return m
def flip(z, at, bits=0x55): z[at] ^= bits
def less(z, at): struct.pack_into("<I", z, at, struct.unpack_from("<I", z, at)[0] - 512)
rows = {
    "deflated": ("deflated", lambda z, c, m: None),
    "stored": ("stored", lambda z, c, m: None),
    "stream": ("stream", lambda z, c, m: None),
    "three": ("three", lambda z, c, m: None),
    "bad-deflated": ("deflated", lambda z, c, m: flip(z, m[0][0] + m[0][1] // 2)),
    "bad-stored": ("stored", lambda z, c, m: flip(z, m[0][0] + 600)),
    "bad-stream": ("stream", lambda z, c, m: flip(z, m[0][0] + m[0][1] // 2)),
    "bad-crc": ("deflated", lambda z, c, m: (flip(z, 14, 1), flip(z, c + 16, 1))),
    "bad-local-crc": ("deflated", lambda z, c, m: flip(z, 14, 1)),
    "bad-size": ("deflated", lambda z, c, m: (less(z, 22), less(z, c + 24))),
    "bad-second": ("three", lambda z, c, m: flip(z, m[1][0] + m[1][1] // 2)),
    "huge-packed": ("deflated", lambda z, c, m: (struct.pack_into("<I", z, 18, 0xFFFFFF00),
                                                 struct.pack_into("<I", z, c + 20, 0xFFFFFF00))),
}
os.makedirs("in")
for name, (kind, change) in rows.items():
    z = build(kind)
    c = struct.unpack_from("<I", z, z.rindex(b"PK\x05\x06") + 16)[0]
    change(z, c, members(z, c))
    open("in/%s.zip" % name, "wb").write(z)
)");
  std::string out;
  ASSERT_EQ(Sh("cd " + dir.path().string() + " && python3 lay.py", out), 0) << out;
  EXPECT_EQ(Sh("cd " + dir.path().string() + " && " + Scan() + " -q --json r.jsonl in", out), 1);
  std::map<std::string, int> found;           // zip -> findings
  std::map<std::string, std::string> reason;  // zip -> why it is damaged, up to " ZIP"
  for (const auto& j : JsonLines(dir / "r.jsonl")) {
    std::string zip = j["container"].get<std::string>();
    if (zip == "in") continue;  // the folder's own record
    zip = zip.substr(3);
    if (j["type"] == "finding") ++found[zip];
    if (j["type"] == "container" && j["status"] == "damaged") {
      std::string why = j["reason"].get<std::string>();
      reason[zip] = why.substr(0, why.find(" ZIP") + 4);
    }
  }
  const std::map<std::string, int> expected_found = {{"deflated.zip", 1},
                                                     {"stored.zip", 1},
                                                     {"stream.zip", 1},
                                                     {"three.zip", 3},
                                                     {"bad-second.zip", 1}};
  const std::map<std::string, std::string> expected_reason = {
      {"bad-deflated.zip", "disk.img: ZIP"},  {"bad-stored.zip", "disk.img: ZIP"},
      {"bad-stream.zip", "disk.img: ZIP"},    {"bad-crc.zip", "disk.img: ZIP"},
      {"bad-local-crc.zip", "disk.img: ZIP"}, {"bad-size.zip", "disk.img: ZIP"},
      {"bad-second.zip", "b.img: ZIP"},       {"huge-packed.zip", "disk.img: ZIP"}};
  EXPECT_EQ(found, expected_found) << out;
  EXPECT_EQ(reason, expected_reason) << out;
}

// The options a keeper of an archive expects: which files, from where, how large; the
// version; help that names each argument and the exit statuses.
TEST(CollectionAdditions, FiltersFileListsSizesVersionAndHelp) {
  TempDir dir;
  const Bytes sick = Infect1800Com(MakeCom(6000, 5));
  for (const char* f :
       {"in/a/one.com", "in/a/two.exe", "in/b/three.com", "in/b/skip/four.com", "in/big/five.com"})
    WriteFile(dir / f, sick);
  WriteFile(dir / "in/big/huge.com", Bytes(3 << 20, 0x90));
  struct Case {
    std::string options, found;
  } cases[] = {
      {"--exclude 'b/*'", "a/one.com a/two.exe big/five.com"},
      {"--exclude '*/skip' --include '*.com' --exclude 'big'", "a/one.com b/three.com"},
      {"--include 'a/*' --include '*four*'", "a/one.com a/two.exe b/skip/four.com"},
      {"--max-filesize 1M --include 'big/*'", "big/five.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    std::string out;
    EXPECT_EQ(Sh("cd " + dir.path().string() + " && " + Scan() + " -q --json r.jsonl " + c.options +
                     " in",
                 out),
              1)
        << out;
    std::string found;
    for (const auto& j : JsonLines(dir / "r.jsonl"))
      if (j["type"] == "finding")
        found += (found.empty() ? "" : " ") + j["path"].get<std::string>();
    EXPECT_EQ(found, c.found) << out;
  }
  std::string out;
  Sh("cd " + dir.path().string() + " && " + Scan() + " -q --max-filesize 1M in", out);
  EXPECT_NE(out.find("in/big/huge.com: skipped: larger than --max-filesize\n"), std::string::npos)
      << out;

  // Inputs from a list: one a line, or NUL-separated (a name may hold a line break).
  WriteFile(dir / "in/c/new\nline.com", sick);
  WriteText(dir / "list.txt", "in/a/one.com\nin/b\n");
  EXPECT_EQ(Sh("cd " + dir.path().string() + " && " + Scan() + " -q --files-from list.txt", out),
            1);
  EXPECT_NE(out.find("0 images and 3 program files checked: 3 findings"), std::string::npos) << out;
  EXPECT_EQ(
      Sh("cd " + dir.path().string() + " && printf 'in/c/new\\nline.com\\0in/a/two.exe\\0' | " +
             Scan() + " -q -0 --files-from -",
         out),
      1);
  EXPECT_NE(out.find("in/c/new\\nline.com: 1800"), std::string::npos) << out;
  EXPECT_NE(out.find("2 program files checked: 2 findings"), std::string::npos) << out;

  // --jobs defaults to the cores this process may run on, not the machine's.
  EXPECT_EQ(Sh("taskset -c 0 " + Scan() + " --help", out), 0);
  EXPECT_NE(out.find("--jobs N=1 "), std::string::npos) << out;
  EXPECT_EQ(Sh(Scan() + " --version", out), 0);
  EXPECT_EQ(out.rfind("collection-scan ", 0), 0u) << out;
  EXPECT_EQ(Sh(Scan() + " --help", out), 0);
  for (const char* shown :
       {"--jobs N", "--json FILE", "--csv FILE", "--shard I/N", "--repair-into DIR",
        "--exclude GLOB", "--files-from FILE", "--max-filesize SIZE", "--memory MIB",
        "Exit status: 0 nothing found; 1 something found; 2 "})
    EXPECT_NE(out.find(shown), std::string::npos) << shown << "\n" << out;
}

// CSV has a column for everything JSON has, and the two say the same.
TEST(CollectionAdditions, CsvAndJsonSayTheSame) {
  TempDir dir;
  FatImage image("", "360");
  image.Put("GAME.COM", Infect1800Com(MakeCom(6000, 9)));
  WriteFile(dir / "in/d.img", ReadFile(image.path));
  WriteFile(dir / "in/x, \"y\".com", Infect1800Com(MakeCom(6000, 9)));
  WriteText(dir / "in/notes.txt", "notes");
  std::string out;
  Sh("cd " + dir.path().string() + " && " + Scan() +
         " -q --json r.jsonl --csv r.csv --repair-into fixed in",
     out);
  WriteText(dir / "same.py",
            "import csv, json\n"
            "rows = list(csv.DictReader(open('r.csv', newline='')))\n"
            "records = [json.loads(l) for l in open('r.jsonl')]\n"
            "assert len(rows) == len(records) == 5, (len(rows), len(records))\n"
            "for row, j in zip(rows, records):\n"
            "    for key, value in j.items():\n"
            "        if key == 'path' and j['boot_sector']: continue\n"
            "        want = str(value).lower() if isinstance(value, bool) else str(value)\n"
            "        assert row[key] == want, (key, row[key], want)\n"
            "print('same')\n");
  EXPECT_EQ(Sh("cd " + dir.path().string() + " && python3 same.py", out), 0) << out;
  EXPECT_EQ(out, "same\n");
}

}  // namespace
