// The built programs where the host and the DOS machine meet: a drive letter that DOS_DRIVES
// does not map, a host path given for a drive, a change that the host refuses, a recording
// that cannot be written, settings echoed in error lines. The programs' own output stays as
// it was; standard error and the exit status tell the user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "tests/support/fat_image.h"
#include "tests/support/infect.h"
#include "tests/support/test_support.h"

namespace {

std::string Bin(const std::string& program) { return BinDir() + "/" + program; }

struct Outcome {
  int code = 0;
  std::string out, err;
};

// Runs a host command line with standard error caught in `err_folder`.
Outcome RunCaught(const std::string& command, const TempDir& err_folder,
                  const std::string& keys = "") {
  Outcome o;
  std::string err = err_folder / "err";
  o.code = RunShell(command + " 2>" + err, keys, o.out);
  o.err = ReadText(err);
  return o;
}

const std::string kPimOk =
    "\r\n1800 Virus Pim, Version 1.15\r\nPOST...\rPOST OK.\r\n\r\nYour disk OK\r\n";

TEST(HostBoundary, AnUnmappedDriveIsNamedWithHowToMapIt) {
  TempDir c, a;
  WriteFile(a / "X.COM", MakeCom(3000));
  const std::string drives = "DOS_DRIVES='C=" + c.path().string() + ";A=" + a.path().string();
  const std::string b_line = "B: is not mapped: name it in DOS_DRIVES (DOS_DRIVES=B=PATH)\n";
  struct Case {
    std::string command, keys, out_has, err;
    int code;
    std::string more_drives = "";
  };
  const Case cases[] = {
      {"pim1800 /K B:", "", kPimOk, b_line, 74},
      {"det2885 Q:", "", "\r\nYour disk OK\r\n",
       "Q: is not mapped: name it in DOS_DRIVES (DOS_DRIVES=Q=PATH)\n", 74},
      {"pim2885 /K '[:'", "", "\r\nYour disk OK\r\n",
       "[: is no drive: DOS_DRIVES maps the letters A to Z (DOS_DRIVES=A=PATH)\n", 74},
      {"sumscln B:", "", "Bad or invalid Disk/Drive", b_line, 74},
      {"omegacln b", "", "Bad or invalid Disk/Drive", b_line, 74},
      {"travex chk2889 B:", "", "Usage: TRAVEX <command-line> <drivespec>.", b_line, 74},
      {"trovalen B:", "n", "5 мая 1989", b_line, 74},
      // The program's own refusal keeps its status; the line says why.
      {"dulm B:", "", "Invalid Drive", b_line, 2},
      // A letter mapped to an image that is not there keeps its own lines.
      {"pim1800 D:", "", kPimOk,
       "DOS_DRIVES: " + (c / "typo.img") +
           " does not exist; drive D: has no disk\nD:\\ could not be read: drive not ready\n",
       74, ";D=" + (c / "typo.img")},
      // Mapped drives: nothing to say.
      {"pim1800 /K A:", "", kPimOk, "", 0},
      {"sumscln A:", "", "Job complete on", "", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.command);
    Outcome o = RunCaught(
        drives + k.more_drives + "' DOS_START='C:\\' " + BinDir() + "/" + k.command, c, k.keys);
    EXPECT_NE(o.out.find(k.out_has), std::string::npos) << o.out;
    EXPECT_EQ(o.err, k.err);
    EXPECT_EQ(o.code, k.code);
  }
}

// A host file or folder given where a program looks for its drive: a hint, status unchanged.
TEST(HostBoundary, AHostPathGivenForADriveGetsAHint) {
  TempDir c, a, work;
  FatImage image("", "360");
  std::filesystem::copy_file(image.path, work / "fl.img");
  std::filesystem::create_directory(c / "GAMES");
  const std::string c_only = "cd " + work.path().string() +
                             " && DOS_DRIVES='C=" + c.path().string() + "' DOS_START='C:\\' ";
  struct Case {
    std::string env, command, err;
    int code;
  };
  const std::string fl_hint =
      "fl.img is a host file, not a drive: drives are named in DOS_DRIVES (A=fl.img), then as A:\n";
  const Case cases[] = {
      {c_only, "pim1800 fl.img", fl_hint, 0},
      {c_only, "det2885 " + a.path().string(),
       a.path().string() + " is a host folder, not a drive: drives are named in DOS_DRIVES (A=" +
           a.path().string() + "), then as A:\n",
       0},
      // Mapped already: the drive to name.
      {"cd " + work.path().string() + " && DOS_DRIVES='C=" + c.path().string() +
           ";B=fl.img' DOS_START='C:\\' ",
       "pim1800 fl.img",
       "fl.img is a host file, not a drive: DOS_DRIVES makes it drive B:, named as B:\n", 0},
      // The cleaners take the word's first letter as the drive: both lines.
      {c_only, "sumscln fl.img",
       "F: is not mapped: name it in DOS_DRIVES (DOS_DRIVES=F=PATH)\n" + fl_hint, 74},
      // Words that are no drive: no hint. A path that does not exist; TRAVEX's command words;
      // CHK2889, which takes no drive.
      {c_only, "pim1800 nothing.img", "", 0},
      // A name that the drive holds too is meant as a DOS name.
      {"cd " + c.path().string() + " && DOS_DRIVES='C=.' ", "det2885 GAMES", "", 0},
      {c_only, "travex fl.img C:", "", 0},
      {c_only, "chk2889 fl.img", "", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.command);
    Outcome o = RunCaught(k.env + BinDir() + "/" + k.command, work);
    EXPECT_EQ(o.err, k.err);
    EXPECT_EQ(o.code, k.code);
  }
}

// How a test makes the host refuse a change, as a user meets it: the run as a user without
// write permission, an immutable file, a read-only file system.
struct Refusal {
  const char* name;
  std::function<bool()> available;
  // Prepares `place` (the file that holds what is changed) and gives the prefix of the
  // command that runs a program.
  std::function<std::string(const std::string& place)> prepare;
  std::function<void(const std::string& place)> undo;
};

bool ShellSucceeds(const std::string& command) {
  std::string out;
  return RunShell(command + " >/dev/null 2>&1", "", out) == 0;
}

const char kNobody[] = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

// A user other than the files' owner, where root can become one.
const Refusal kOtherUser = {
    "another user",
    [] { return geteuid() == 0 && ShellSucceeds(std::string(kNobody) + "true"); },
    [](const std::string&) { return std::string(kNobody); },
    [](const std::string&) {},
};
const Refusal kImmutable = {
    "an immutable file",
    [] {
      TempDir probe;
      WriteText(probe / "f", "");
      bool ok = ShellSucceeds("chattr +i " + (probe / "f"));
      ShellSucceeds("chattr -i " + (probe / "f"));
      return ok;
    },
    [](const std::string& place) {
      ShellSucceeds("chattr +i " + place);
      return std::string();
    },
    [](const std::string& place) { ShellSucceeds("chattr -i " + place); },
};
// The file's folder mounted read-only in a mount namespace of the run's own.
const Refusal kReadOnlyMount = {
    "a read-only file system",
    [] { return ShellSucceeds("unshare -m sh -c 'mount --bind -o ro /tmp /tmp'"); },
    [](const std::string& place) {
      std::string folder = std::filesystem::path(place).parent_path().string();
      return "unshare -m sh -c 'mount --bind -o ro " + folder + " " + folder +
             " && exec \"$0\" \"$@\"' ";
    },
    [](const std::string&) {},
};

// The folder lets everyone in, as a user's folder does (a test's own folder is the owner's).
void OpenToAll(const std::string& folder, int mode = 0755) {
  std::filesystem::permissions(folder, std::filesystem::perms(mode));
}

// A cure or correction that the host refuses: the program's own output as it was, one line
// per file naming it and why, status 74 (where the program would have ended with 0).
TEST(HostBoundary, AChangeTheHostRefusesIsNamedOnStandardError) {
  const Bytes com = MakeCom(4000, 3);
  struct Case {
    const Refusal& refusal;
    std::string program, keys;  // run with "A:" on drive A
    Bytes infected;
    bool image;            // drive A is an image holding X.COM, else a folder
    bool owned_by_runner;  // the file is the user's, its folder is not
    std::string out_has, err;
    int code;
  };
  const std::string x = "A:\\X.COM could not be written: ";
  const Case cases[] = {
      {kOtherUser, "sumscln", "", InfectSumsCom(com), false, false, "Job complete on",
       x + "permission denied\n", 74},
      {kOtherUser, "pim1800 /K", "", Infect1800Com(com), false, false, "Cannot open A:\\X.COM",
       x + "permission denied\n", 74},
      {kOtherUser, "pim2885 /K", "", Infect2885(com, false), false, true, " - cannot correct",
       x + "permission denied (its folder)\n", 74},
      // TROVALEN stops at the file with its run-time error, and keeps that status.
      {kOtherUser, "trovalen", "", InfectOmega(com), false, false, "Runtime error 005",
       x + "permission denied\n", 5},
      {kImmutable, "omegacln", "", InfectOmega(com), false, false, "Job complete on",
       x + "operation not permitted\n", 74},
      {kImmutable, "pim1800 /K", "", Infect1800Com(com), true, false, " - cannot correct",
       x + "operation not permitted (its image file)\n", 74},
      {kReadOnlyMount, "pim1800 /K", "", Infect1800Com(com), false, false, "Cannot open A:\\X.COM",
       x + "read-only file system\n", 74},
      {kReadOnlyMount, "sumscln", "", InfectSumsCom(com), true, false, "Job complete on",
       x + "read-only file system (its image file)\n", 74},
  };
  std::string unavailable;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.refusal.name) + ": " + k.program);
    if (!k.refusal.available()) {
      unavailable += std::string(" ") + k.refusal.name + " (" + k.program + ");";
      continue;
    }
    TempDir a, c;
    OpenToAll(a.path().string());
    OpenToAll(c.path().string(), 0777);
    std::string place = a / "X.COM";
    std::optional<FatImage> image;
    if (k.image) {
      image.emplace("", "360");
      image->Put("X.COM", k.infected);
      OpenToAll(image->dir.path().string());
      place = image->path;
    } else {
      WriteFile(place, k.infected);
    }
    if (k.owned_by_runner) {
      ASSERT_EQ(chown(place.c_str(), 65534, 65534), 0);
    }
    std::string prefix = k.refusal.prepare(place);
    size_t blank = std::min(k.program.find(' '), k.program.size());
    Outcome o =
        RunCaught("DOS_DRIVES='C=" + c.path().string() +
                      ";A=" + (k.image ? image->path : a.path().string()) + "' DOS_START='C:\\' " +
                      prefix + Bin(k.program.substr(0, blank)) + k.program.substr(blank) + " A:",
                  c, k.keys);
    k.refusal.undo(place);
    EXPECT_NE(o.out.find(k.out_has), std::string::npos) << o.out;
    EXPECT_EQ(o.err, k.err);
    EXPECT_EQ(o.code, k.code);
    if (k.image)
      EXPECT_EQ(image->Get("X.COM"), k.infected);
    else
      EXPECT_EQ(ReadFile(place), k.infected);
  }
  // Run as root (as the suite's runner is) every way is there; elsewhere say what was left.
  if (!unavailable.empty()) GTEST_SKIP() << "this host cannot be made to refuse by" << unavailable;
}

// A write-protected `ro:` drive is the user's own choice: the program says what it could not
// do, and nothing is added.
TEST(HostBoundary, AWriteProtectedDriveStaysAsItWas) {
  TempDir a, c;
  const Bytes infected = Infect1800Com(MakeCom(4000, 3));
  WriteFile(a / "X.COM", infected);
  Outcome o = RunCaught("DOS_DRIVES='C=" + c.path().string() + ";A=ro:" + a.path().string() +
                            "' DOS_START='C:\\' " + Bin("pim1800") + " /K A:",
                        c);
  EXPECT_NE(o.out.find(" - cannot correct"), std::string::npos) << o.out;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(ReadFile(a / "X.COM"), infected);
}

// A recording that cannot be written: one line, status 74; the program's output as it was.
TEST(HostBoundary, ARecordingThatCannotBeWrittenIsNamed) {
  TempDir c, work;
  WriteFile(c / "X.COM", MakeCom(3000));
  struct Case {
    std::string wav, err;
    int code;
  };
  const Case cases[] = {
      {"/dev/full",
       "DOS_SPEAKER: the recording /dev/full could not be written: no space left on device\n", 74},
      {work / "no/such/folder.wav",
       "DOS_SPEAKER: the recording " + (work / "no/such/folder.wav") +
           " could not be written: no such file or directory\n",
       74},
      {work / "tones.wav", "", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.wav);
    Outcome o = RunCaught("DOS_DRIVES='C=" + c.path().string() + "' DOS_SPEAKER='wav:" + k.wav +
                              "' " + Bin("pim1800"),
                          work);
    EXPECT_EQ(o.out, kPimOk);
    EXPECT_EQ(o.err, k.err);
    EXPECT_EQ(o.code, k.code);
  }
  EXPECT_EQ(ReadText(work / "tones.wav").substr(0, 4), "RIFF");
}

// Settings echoed in error lines: control bytes escaped, a long value cut with its length.
TEST(HostBoundary, SettingsAreEchoedSafely) {
  TempDir c, work;
  const std::string long_name(100 * 1024, 'n');
  const std::string long_shown = (work / "") + std::string(160 - (work / "").size(), 'n') +
                                 "... (" + std::to_string((work / "").size() + long_name.size()) +
                                 " bytes)";
  struct Case {
    std::string env, err;
    int code;
  };
  const std::string drive_c = "DOS_DRIVES='C=" + c.path().string() + "' ";
  const Case cases[] = {
      {drive_c + "DOS_SPEAKER=\"$(printf 'wav\033[31m')\" ",
       "DOS_SPEAKER: 'wav\\x1B[31m' is neither off nor wav:FILE\n", 2},
      {drive_c + "DOS_CODEPAGE=\"$(printf '43\a7\r')\" ",
       "DOS_CODEPAGE: '43\\x077\\x0D' is neither 437 nor 866\n", 2},
      {"DOS_DRIVES=\"$(printf 'C=.;Q\033[2J\a')\" ",
       "DOS_DRIVES: malformed entry 'Q\\x1B[2J\\x07' (expected L=PATH)\n", 2},
      {"DOS_DRIVES='C=" + c.path().string() + ";A=" + (work / long_name) + "' DOS_START='C:\\' ",
       "DOS_DRIVES: " + long_shown + " does not exist; drive A: has no disk\n" +
           "A:\\ could not be read: drive not ready\n",
       74},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.err.substr(0, 40));
    Outcome o = RunCaught(k.env + Bin("pim1800") + " A:", work);
    EXPECT_EQ(o.err, k.err);
    EXPECT_EQ(o.code, k.code);
  }
}

}  // namespace
