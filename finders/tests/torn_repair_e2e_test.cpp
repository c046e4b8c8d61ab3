// Repairs cut short: the built finders killed, or meeting an I/O error, at every file change a
// repair of a tree makes. Afterwards every file is its infected original or the clean program,
// and a second run leaves every one clean.
#include <gtest/gtest.h>

#include "tests/support/fat_image.h"
#include "tests/support/infect.h"
#include "tests/support/test_support.h"

namespace {

std::string Bin(const std::string& program) { return BinDir() + "/" + program; }

struct Sample {
  std::string name;
  Bytes clean, infected;
};

std::vector<Sample> Samples(bool p1800) {
  std::vector<Sample> s;
  Bytes com = MakeCom(5000, 3), exe = MakeExe(30000, 5), small = MakeCom(2500, 8);
  if (p1800) {
    s.push_back({"A.COM", com, Infect1800Com(com)});
    s.push_back({"SUB/B.EXE", exe, Infect1800Exe(exe, 9)});
    s.push_back({"SUB/C.COM", small, Infect1800Com(small)});
  } else {
    s.push_back({"A.COM", com, Infect2885(com, false)});
    s.push_back({"SUB/B.EXE", exe, Infect2885(exe, true)});
    s.push_back({"SUB/C.COM", small, Infect2885(small, false)});
  }
  return s;
}

// Runs the repair with a fault at change `at`; true when the run got that far.
bool RunWithFault(const std::string& env, const std::string& program, const char* kind, int at,
                  const TempDir& work) {
  std::string mark = work / "fault-reached", out;
  RunShell(env + " LD_PRELOAD=" + FAULT_AT_LIBRARY +
               " ASAN_OPTIONS=verify_asan_link_order=0 FAULT_MARK=" + mark + " FAULT_KIND=" + kind +
               " FAULT_AT=" + std::to_string(at) + " " + Bin(program) + " /K A:",
           "", out);
  bool reached = std::filesystem::exists(mark);
  std::filesystem::remove(mark);
  return reached;
}

// The fault points of one repair, a range at a time so that the ranges run side by side:
// together a table's ranges cover changes 1 to 199 of each repair.
struct FaultPoints {
  bool on_image;
  const char* kind;  // "kill" or "fail"
  const char* program;
  int first, last;
};

void PrintTo(const FaultPoints& p, std::ostream* os) {
  *os << p.program << (p.on_image ? " on an image, " : " on a folder, ") << p.kind << " at "
      << p.first << " to " << p.last;
}

// Both finders on folders; on images (slower to set up and read back) the 1800 finder, whose
// repairs take the same path through the cure helper and the image drive. Each range starts
// at one of the repair's `starts` and ends before the next (the last at 199): a folder's
// repairs make 12 changes, an image's 53.
std::vector<FaultPoints> EveryFaultPoint() {
  struct Repair {
    bool on_image;
    const char* program;
    std::vector<int> starts;
  };
  const Repair repairs[] = {
      {false, "pim1800", {1}}, {false, "pim2885", {1}}, {true, "pim1800", {1, 15, 29, 43}}};
  std::vector<FaultPoints> all;
  for (const char* kind : {"kill", "fail"})
    for (const Repair& r : repairs)
      for (size_t i = 0; i < r.starts.size(); ++i)
        all.push_back({r.on_image, kind, r.program, r.starts[i],
                       i + 1 < r.starts.size() ? r.starts[i + 1] - 1 : 199});
  return all;
}

class TornRepair : public ::testing::TestWithParam<FaultPoints> {};

TEST_P(TornRepair, AtEveryChange) {
  const FaultPoints& p = GetParam();
  const bool on_image = p.on_image;
  const char* program = p.program;
  auto samples = Samples(std::string(program) == "pim1800");
  FatImage image("", "720");
  image.MakeDirectory("SUB");
  for (const auto& s : samples) image.Put(s.name, s.infected);
  const Bytes pristine = ReadFile(image.path);
  for (int at = p.first; at <= p.last; ++at) {
    SCOPED_TRACE(at);
    TempDir folder, work;
    if (on_image) {
      WriteFile(image.path, pristine);
    } else {
      for (const auto& s : samples) WriteFile(folder / s.name, s.infected);
    }
    std::string env = "DOS_DRIVES='C=" + work.path().string() +
                      ";A=" + (on_image ? image.path : folder.path().string()) +
                      "' DOS_START='C:\\'";
    // The files as they stand (an image's copied out with one mcopy).
    auto contents = [&] {
      TempDir out;
      if (on_image) Sh("mcopy -s -n -i " + image.path + " ::/ " + out.path().string());
      std::vector<Bytes> now;
      for (const auto& s : samples)
        now.push_back(ReadFile(on_image ? out / s.name : folder / s.name));
      return now;
    };
    bool reached = RunWithFault(env, program, p.kind, at, work);
    auto now = contents();
    for (size_t i = 0; i < samples.size(); ++i)
      EXPECT_TRUE(now[i] == samples[i].infected || now[i] == samples[i].clean)
          << samples[i].name << " " << now[i].size();
    if (on_image) {
      // Only clusters that no file holds may be left behind.
      std::string report = image.Fsck();
      EXPECT_EQ(report.find("cross"), std::string::npos) << report;
    }
    std::string out;
    RunShell(env + " " + Bin(program) + " /K A:", "", out);
    now = contents();
    for (size_t i = 0; i < samples.size(); ++i)
      EXPECT_EQ(now[i], samples[i].clean) << samples[i].name;
    if (!on_image) {
      size_t entries = 0;
      for (auto& e : std::filesystem::recursive_directory_iterator(folder.path())) {
        (void)e;
        ++entries;
      }
      EXPECT_EQ(entries, samples.size() + 1) << "a trace was left behind";
    }
    if (!reached) {  // past the last change of the repair
      EXPECT_GT(at, 5);
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, TornRepair, ::testing::ValuesIn(EveryFaultPoint()),
                         [](const ::testing::TestParamInfo<FaultPoints>& test) {
                           const FaultPoints& p = test.param;
                           return std::string(p.kind == std::string("kill") ? "Killed"
                                                                            : "Failing") +
                                  (p.on_image ? "OnAnImage_" : "OnAFolder_") + p.program + "_" +
                                  std::to_string(p.first) + "to" + std::to_string(p.last);
                         });

// Two repairs started together on one folder tree, and two finders repairing one image: no
// file is cut short, every file ends clean, the image stays clean for fsck.fat.
TEST(TwoRuns, RepairsOfOneFolderAtOnce) {
  const Bytes com = MakeCom(5000, 6), exe = MakeExe(20000, 2);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    TempDir a, work1, work2;
    for (int i = 0; i < 20; ++i) {
      WriteFile(a / ("D" + std::to_string(i % 3) + "/P" + std::to_string(i) + ".COM"),
                Infect1800Com(com));
      WriteFile(a / ("E" + std::to_string(i) + ".EXE"), Infect1800Exe(exe, 7));
    }
    auto run = [&](const TempDir& work) {
      return "DOS_DRIVES='C=" + work.path().string() + ";A=" + a.path().string() +
             "' DOS_START='C:\\' " + Bin("pim1800") + " /K A: >" + (work / "out") + " 2>&1";
    };
    std::string out;
    RunShell(run(work1) + " & " + run(work2) + " & wait", "", out);
    // Each file is repaired by one run; the other, waiting for it, finds it clean.
    for (const TempDir* work : {&work1, &work2})
      EXPECT_EQ(ReadText(*work / "out").find("cannot correct"), std::string::npos)
          << ReadText(*work / "out");
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(ReadFile(a / ("D" + std::to_string(i % 3) + "/P" + std::to_string(i) + ".COM")),
                com)
          << i;
      EXPECT_EQ(ReadFile(a / ("E" + std::to_string(i) + ".EXE")), exe) << i;
    }
  }
}

TEST(TwoRuns, TwoFindersRepairingOneImage) {
  const Bytes com = MakeCom(5000, 6), exe = MakeExe(20000, 2);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    FatImage image("", "1440");
    image.MakeDirectory("SUB");
    for (int i = 0; i < 6; ++i) {
      image.Put("SUB/A" + std::to_string(i) + ".COM", Infect1800Com(com));
      image.Put("B" + std::to_string(i) + ".EXE", Infect2885(exe, true));
    }
    TempDir work1, work2;
    auto run = [&](const TempDir& work, const char* program) {
      return "DOS_DRIVES='C=" + work.path().string() + ";A=" + image.path + "' DOS_START='C:\\' " +
             Bin(program) + " /K A: >/dev/null 2>&1";
    };
    std::string out;
    RunShell(run(work1, "pim1800") + " & " + run(work2, "pim2885") + " & wait", "", out);
    EXPECT_TRUE(image.Clean()) << image.Fsck();
    TempDir files;
    Sh("mcopy -s -n -i " + image.path + " ::/ " + files.path().string());
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(ReadFile(files / ("SUB/A" + std::to_string(i) + ".COM")), com) << i;
      EXPECT_EQ(ReadFile(files / ("B" + std::to_string(i) + ".EXE")), exe) << i;
    }
  }
}

}  // namespace
