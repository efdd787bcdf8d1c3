// The Debian package as an operator meets it: its control fields and files,
// apt's view of its dependencies on a machine that has none of them, the man
// page, the example service unit, and the program unpacked into a scratch
// root (never installed on this machine): its run path, the usage road, and
// learn mode on a veth pair in a throwaway network namespace.
//
// The package is built once per ctest run by the package_build test (a
// fixture of every test here) into QUORVALE_PACKAGE_DIR.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "built_package.h"
#include "process.h"
#include "quorvale_mon.h"
#include "segment.h"
#include "usage_text.h"

namespace {

using std::chrono::seconds;

const std::string kPackageDir = QUORVALE_PACKAGE_DIR;
const std::string kSourceDir = std::string(QUORVALE_TEST_SOURCE_DIR) + "/..";

std::string package_file() {
    return built_package_file(kPackageDir);
}

std::string changes_file() {
    return built_changes_file(kPackageDir);
}

// Runs a tool to its end with byte-order sorting and matching; the result
// must be a normal exit for the caller to look at its status.
ProcessResult run_tool(const std::vector<std::string>& argv, seconds timeout = seconds(60),
                       ProcessOptions options = {}) {
    options.env.push_back("LC_ALL=C");
    return run_process(argv, options, timeout);
}

std::string real_path(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? resolved : "<" + path + " unresolved>";
}

// The RUNPATH of an ELF file as readelf shows it; "<none>" without one.
std::string run_path(const std::string& elf) {
    ProcessResult r = run_tool({"readelf", "-d", elf});
    std::smatch m;
    static const std::regex entry(R"(\(RUNPATH\)[^\[]*\[([^\]]*)\])");
    return std::regex_search(r.out, m, entry) ? m[1].str() : "<none>";
}

// Unpacks the package into `root` with dpkg -x, as the package would lay
// out its files, without installing anything.
::testing::AssertionResult unpack(const std::string& deb, const std::string& root) {
    ProcessResult r = run_tool({"dpkg", "-x", deb, root});
    if (r.exited && r.exit_status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "dpkg -x failed: " << r.err;
}

class PackageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        deb_ = package_file();
        ASSERT_FALSE(deb_.empty()) << "expected one .deb in " << kPackageDir;
        ASSERT_FALSE(scratch_.path().empty());
    }

    // Unpacks the package into the scratch root and returns the program's path.
    std::string unpacked_program() {
        EXPECT_TRUE(unpack(deb_, root()));
        return root() + "/usr/bin/quorvale_mon";
    }

    std::string root() const { return scratch_.file("root"); }

    std::string field(const std::string& name) {
        ProcessResult r = run_tool({"dpkg-deb", "-f", deb_, name});
        EXPECT_TRUE(r.exited && r.exit_status == 0) << r.err;
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }

    std::string deb_;
    TempDir scratch_;
};

TEST_F(PackageTest, ControlFieldsNameTheProgramAndItsLibraries) {
    EXPECT_EQ(field("Package"), "quorvale-mon");
    EXPECT_EQ(field("Version"), std::string(QUORVALE_VERSION) + "-1");
    EXPECT_EQ(field("Section"), "net");
    EXPECT_EQ(field("Maintainer"), "quorvale_mon maintainers <maintainers@quorvale-mon.org>");
    EXPECT_NE(field("Description"), "");
    // From the ELF files (dh_shlibdeps), the private mail library's included.
    const std::string depends = field("Depends");
    for (const std::string dep : {"libpcap0.8", "libcurl4", "libc6", "libcap-ng0", "libidn2-0",
                                  "libsqlite3-0", "libcsv3", "ieee-data"}) {
        EXPECT_TRUE(std::regex_search(depends, std::regex("(^|, )" + dep + "( |,|$)")))
            << "Depends lacks " << dep << ": " << depends;
    }
}

// No test tools, test or static libraries; the service's template unit in the
// system's unit folder.
TEST_F(PackageTest, HoldsExactlyTheOperatorsFiles) {
    ProcessResult r = run_tool({"dpkg-deb", "-c", deb_});
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.err;
    std::vector<std::string> files;
    std::istringstream in(r.out);
    bool program_is_root_executable = false;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == 'd') continue;
        files.push_back(line.substr(line.rfind(' ') + 1));
        if (std::regex_match(line,
                             std::regex(R"(-rwxr-xr-x root/root .* \./usr/bin/quorvale_mon)"))) {
            program_is_root_executable = true;
        }
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> expected = {
        "./usr/bin/quorvale_mon",
        "./usr/lib/quorvale_mon/libbsmtp.so.1",
        "./usr/lib/quorvale_mon/quorvale-mon-stray-folders",
        "./usr/share/doc/quorvale-mon/README.md.gz",
        "./usr/share/doc/quorvale-mon/changelog.Debian.gz",
        "./usr/share/doc/quorvale-mon/copyright",
        "./usr/share/doc/quorvale-mon/fleets.md",
        "./usr/share/doc/quorvale-mon/mail-library.md.gz",
        "./usr/share/lintian/overrides/quorvale-mon",
        "./usr/share/man/man1/quorvale_mon.1.gz",
        std::string(".") + QUORVALE_UNIT_PATH,
        std::string(".") + QUORVALE_UNIT_PATH + ".d/interface-device.conf",
        "./lib/systemd/system-generators/quorvale-mon-generator",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);
    EXPECT_TRUE(program_is_root_executable) << r.out;
}

// What dpkg -i plus apt-get -f install do on a fresh machine: apt, pretending
// that nothing at all is installed, satisfies the package from the archive.
TEST_F(PackageTest, AptCanInstallItOnAnEmptySystem) {
    std::error_code error;
    bool lists = false;
    for (const auto& e : std::filesystem::directory_iterator("/var/lib/apt/lists", error)) {
        lists = lists || e.path().filename().string().find("_Packages") != std::string::npos;
    }
    if (!lists) GTEST_SKIP() << "no apt package lists here (apt-get update fetches them)";

    const std::string empty_status = scratch_.file("empty-status");
    ASSERT_TRUE(write_file(empty_status, ""));
    ProcessResult r = run_tool(
        {"apt-get", "install", "-s", "-qq", "-o", "Dir::State::status=" + empty_status, deb_},
        seconds(120));
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.out << r.err;
    for (const std::string dep : {"libpcap0.8", "libcurl4", "quorvale-mon"}) {
        EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)Inst " + dep + " ")))
            << "apt's fresh install lacks " << dep;
    }
}

// lintian, as a Debian developer runs it on what the build made: no error,
// no warning (the overrides in debian/ say why where lintian is wrong).
TEST_F(PackageTest, LintianHasNothingToSay) {
    const std::string changes = changes_file();
    ASSERT_FALSE(changes.empty()) << "no .changes in " << kPackageDir;
    ProcessResult r = run_tool({"lintian", "--fail-on", "error,warning", changes}, seconds(300));
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_FALSE(std::regex_search(r.out, std::regex("(^|\n)[EW]: "))) << r.out;
}

// The build says nothing a packager would have to look into: no warning
// from dpkg-shlibdeps (the mail library's SONAME carries a version) and none
// from CMake.
TEST_F(PackageTest, BuildGivesNoWarnings) {
    const std::string log = read_file(kPackageDir + "/build.log");
    ASSERT_NE(log.find("dh_shlibdeps"), std::string::npos) << "no build log in " << kPackageDir;
    for (const char* warning : {"dpkg-shlibdeps: warning", "CMake Warning"}) {
        EXPECT_EQ(log.find(warning), std::string::npos) << warning << " in\n" << log;
    }
}

// Debian's build flags reached the program and the mail library.
TEST_F(PackageTest, ProgramAndMailLibraryAreHardened) {
    ASSERT_TRUE(unpack(deb_, root()));
    for (const std::string elf : {"/usr/bin/quorvale_mon", "/usr/lib/quorvale_mon/libbsmtp.so.1"}) {
        SCOPED_TRACE(elf);
        // Control-flow protection (-fcf-protection) is not among bookworm's
        // build flags: not asked here.
        ProcessResult r = run_tool({"hardening-check", "--nocfprotection", root() + elf});
        ASSERT_TRUE(r.exited) << describe(r);
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        for (const char* line : {"Stack protected: yes", "Fortify Source functions: yes",
                                 "Read-only relocations: yes", "Immediate binding: yes"}) {
            EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        }
    }
}

// The copyright file is machine-readable (DEP-5) and carries the licence of
// the tree's root word for word.
TEST_F(PackageTest, CopyrightIsMachineReadableAndTheTreesLicence) {
    ASSERT_TRUE(unpack(deb_, root()));
    const std::string copyright = read_file(root() + "/usr/share/doc/quorvale-mon/copyright");
    EXPECT_EQ(
        copyright.rfind(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0),
        0u)
        << copyright;
    EXPECT_NE(copyright.find("\n\nFiles: *\nCopyright: 2026 the quorvale_mon authors\n"
                             "License: BSD-3-Clause\n"),
              std::string::npos)
        << copyright;
    // The licence paragraph: the LICENSE file from its conditions on, each
    // line indented, an empty one as " .".
    const std::string licence = read_file(kSourceDir + "/LICENSE");
    const size_t from = licence.find("Redistribution and use");
    ASSERT_NE(from, std::string::npos);
    std::string expected = "\n\nLicense: BSD-3-Clause\n";
    std::istringstream lines(licence.substr(from));
    for (std::string line; std::getline(lines, line);)
        expected += line.empty() ? " .\n" : " " + line + "\n";
    EXPECT_NE(copyright.find(expected), std::string::npos) << copyright;
}

// The maintainer scripts, run as dpkg runs them against a scratch root
// (DPKG_ROOT) with systemd "running" there, and systemctl and
// deb-systemd-invoke recording what they are asked: nothing enabled or
// started at install, running instances restarted on upgrade and stopped on
// removal, their enable links gone at purge, nobody else's touched.
TEST_F(PackageTest, MaintainerScriptsLookAfterTheInstances) {
    const std::string control = scratch_.file("control");
    ProcessResult x = run_tool({"dpkg-deb", "-e", deb_, control});
    ASSERT_TRUE(x.exited && x.exit_status == 0) << x.err;
    const std::string target = scratch_.file("target");
    const std::string bin = scratch_.file("bin");
    const std::string calls = scratch_.file("calls");
    const std::string units = target + "/etc/systemd/system";
    namespace fs = std::filesystem;
    fs::create_directories(target + "/run/systemd/system");
    fs::create_directories(units + "/sys-subsystem-net-devices-eth0.device.wants");
    fs::create_directories(units + "/sys-subsystem-net-devices-br\\x2dlan.device.wants");
    fs::create_directories(units + "/multi-user.target.wants");
    fs::create_directories(bin);
    const std::string ours[] = {
        units + "/sys-subsystem-net-devices-eth0.device.wants/quorvale-mon@eth0.service",
        units +
            "/sys-subsystem-net-devices-br\\x2dlan.device.wants/quorvale-mon@br\\x2dlan.service"};
    const std::string theirs = units + "/multi-user.target.wants/ssh.service";
    for (const std::string& link : ours)
        fs::create_symlink("/lib/systemd/system/quorvale-mon@.service", link);
    fs::create_symlink("/lib/systemd/system/ssh.service", theirs);
    for (const char* tool : {"systemctl", "deb-systemd-invoke"}) {
        ASSERT_TRUE(write_file(bin + "/" + tool,
                               std::string("#!/bin/sh\necho \"") + tool + " $*\" >> \"$CALLS\"\n"));
        fs::permissions(bin + "/" + tool, fs::perms::owner_all);
    }
    auto run_script = [&](const std::string& script, const std::vector<std::string>& args) {
        ASSERT_TRUE(write_file(calls, ""));
        ProcessOptions o;
        o.env = {"DPKG_ROOT=" + target, "CALLS=" + calls,
                 "PATH=" + bin + ":/usr/sbin:/usr/bin:/sbin:/bin"};
        std::vector<std::string> argv = {"sh", "-e", control + "/" + script};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessResult r = run_process(argv, o, seconds(30));
        ASSERT_TRUE(r.exited && r.exit_status == 0) << script << ": " << describe(r);
    };
    const struct {
        const char* script;
        std::vector<std::string> args;
        std::string calls;
    } steps[] = {
        {"postinst", {"configure", ""}, "systemctl --system daemon-reload\n"},
        {"prerm", {"upgrade", QUORVALE_VERSION "-2"}, ""},
        {"postinst",
         {"configure", QUORVALE_VERSION "-1"},
         "systemctl --system daemon-reload\ndeb-systemd-invoke try-restart "
         "quorvale-mon@*.service\n"},
        {"prerm", {"remove"}, "deb-systemd-invoke stop quorvale-mon@*.service\n"},
        {"postrm", {"remove"}, "systemctl --system daemon-reload\n"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.script) + " " + step.args[0]);
        run_script(step.script, step.args);
        EXPECT_EQ(read_file(calls), step.calls);
        for (const std::string& link : ours) EXPECT_TRUE(fs::is_symlink(link)) << link;
    }
    run_script("postrm", {"purge"});
    for (const std::string& link : ours) EXPECT_FALSE(fs::is_symlink(link)) << link;
    EXPECT_TRUE(fs::is_symlink(theirs));
}

// An empty or relative run-path entry would make the program load libraries
// from the folder it runs in (glibc reads "" as ".").
TEST_F(PackageTest, BuildTreeProgramHasNoRelativeRunPathEntry) {
    const std::string run_path_text = run_path(QUORVALE_MON_PATH);
    ASSERT_NE(run_path_text, "<none>");
    std::vector<std::string> entries;
    std::stringstream in(run_path_text + ":");
    for (std::string entry; std::getline(in, entry, ':');) entries.push_back(entry);
    for (const std::string& entry : entries) {
        const bool origin = entry == "$ORIGIN" || entry.rfind("$ORIGIN/", 0) == 0;
        EXPECT_TRUE(origin || (!entry.empty() && entry[0] == '/'))
            << "run path '" << run_path_text << "' has the entry '" << entry << "'";
    }
}

TEST_F(PackageTest, UnpackedProgramLoadsThePackagesMailLibrary) {
    const std::string program = unpacked_program();
    EXPECT_EQ(run_path(program), "$ORIGIN/../lib/quorvale_mon");

    ProcessOptions options;
    options.unset_env = {"LD_LIBRARY_PATH"};
    ProcessResult r = run_tool({"ldd", program}, seconds(60), options);
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(libbsmtp\.so\.1 => (\S+))"))) << r.out;
    EXPECT_EQ(real_path(m[1].str()), real_path(root() + "/usr/lib/quorvale_mon/libbsmtp.so.1"));
}

TEST_F(PackageTest, UnpackedProgramWithoutArgumentPrintsTheUsage) {
    const std::string program = unpacked_program();
    TempDir cwd;
    ProcessOptions options;
    options.cwd = cwd.path();
    options.unset_env = {"LD_LIBRARY_PATH"};
    ProcessResult r = run_process({program}, options, seconds(10));
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exit_status, EXIT_USAGE);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage_text());
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path())) << "the usage road created files";
}

TEST_F(PackageTest, ManPageRendersWithoutWarnings) {
    unpacked_program();
    const std::string man_page = root() + "/usr/share/man/man1/quorvale_mon.1.gz";
    ProcessResult unzipped = run_tool({"zcat", man_page});
    ASSERT_TRUE(unzipped.exited && unzipped.exit_status == 0) << unzipped.err;
    EXPECT_EQ(unzipped.out, read_file(kSourceDir + "/man/quorvale_mon.1"))
        << "the packaged man page differs from man/quorvale_mon.1";

    ProcessOptions options;
    options.env = {"MANWIDTH=80"};
    ProcessResult shown = run_tool({"man", "--warnings", "-l", man_page}, seconds(60), options);
    ASSERT_TRUE(shown.exited && shown.exit_status == 0) << shown.err;
    EXPECT_EQ(shown.err, "") << "man warns";
    for (const std::string heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES",
                                      "EXIT STATUS", "EXAMPLES", "SEE ALSO"}) {
        EXPECT_TRUE(shown.out.rfind(heading, 0) == 0 ||
                    shown.out.find("\n" + heading) != std::string::npos)
            << "the man page lacks " << heading;
    }
    ProcessResult lexgrog = run_tool({"lexgrog", man_page});
    EXPECT_TRUE(lexgrog.exited && lexgrog.exit_status == 0)
        << "lexgrog cannot read the NAME section: " << lexgrog.out << lexgrog.err;
}

// Verified and rated where systemd is at hand. verify wants the program to
// exist, so the copy checked points at the unpacked one.
TEST_F(PackageTest, ServiceUnitVerifiesAndIsHardened) {
    ProcessResult probe = run_tool({"systemd-analyze", "--version"}, seconds(20));
    if (!probe.exited || probe.exit_status != 0) GTEST_SKIP() << "no systemd-analyze here";
    const std::string program = unpacked_program();
    std::string unit = read_file(root() + QUORVALE_UNIT_PATH);
    const std::string exec = "\nExecStart=/usr/bin/quorvale_mon -a\n";
    const size_t at = unit.find(exec);
    ASSERT_NE(at, std::string::npos) << "the unit has no ExecStart line to check";
    unit.replace(at, exec.size(), "\nExecStart=" + program + " -a\n");
    const std::string stray = "/usr/lib/quorvale_mon/quorvale-mon-stray-folders";
    const std::string stop_post = "\nExecStopPost=+/usr/bin/nsenter --mount=/proc/1/ns/mnt ";
    const size_t stray_at = unit.find(stop_post + stray + " %I\n");
    ASSERT_NE(stray_at, std::string::npos)
        << "the unit does not remove an unescaped name's folders";
    unit.replace(stray_at + stop_post.size(), stray.size(), root() + stray);
    // One instance per interface: the instance name is the interface, its
    // unescaped form (%I) fed to the prompt and naming the folder; ready
    // once it listens, watched by the watchdog; where udev runs the drop-in
    // binds it to the interface's device (in containers the generator masks
    // it: the service test shows that under a real systemd).
    for (const char* line :
         {"StandardInputText=%I", "WorkingDirectory=/var/lib/quorvale-mon/%I",
          "StateDirectory=quorvale-mon/%I", "Type=notify", "WatchdogSec=60s",
          "WantedBy=sys-subsystem-net-devices-%i.device", "Restart=always",
          "RestartPreventExitStatus=78", "AmbientCapabilities=CAP_NET_RAW", "DynamicUser=yes"}) {
        EXPECT_NE(unit.find("\n" + std::string(line) + "\n"), std::string::npos)
            << "the unit lacks " << line;
    }
    const std::string binding = read_file(root() + QUORVALE_UNIT_PATH + ".d/interface-device.conf");
    EXPECT_NE(binding.find("\nBindsTo=sys-subsystem-net-devices-%i.device\n"), std::string::npos)
        << binding;
    const std::string units = scratch_.file("units");
    std::filesystem::create_directory(units);
    ASSERT_TRUE(write_file(units + "/quorvale-mon@.service", unit));

    ProcessResult r =
        run_tool({"systemd-analyze", "verify", "--man=no", units + "/quorvale-mon@check.service"});
    EXPECT_TRUE(r.exited && r.exit_status == 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");

    // systemd's own rating of the exposure: at most 2.0 ("OK"), as systemd's
    // own units are rated.
    ProcessResult rating = run_tool({"systemd-analyze", "security", "--offline=true", "--no-pager",
                                     units + "/quorvale-mon@check.service"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rating.out, m,
                                  std::regex(R"(Overall exposure level for \S+: ([0-9.]+) )")))
        << rating.out << rating.err;
    EXPECT_LE(std::stod(m[1]), 2.0) << rating.out;
}

// The unpacked program on a real adapter in a namespace of the test's own.
class PackageLearnTest : public SegmentTest {
  protected:
    void SetUp() override {
        SegmentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        deb_ = package_file();
        ASSERT_FALSE(deb_.empty()) << "expected one .deb in " << kPackageDir;
        ASSERT_TRUE(unpack(deb_, root_.path()));
    }

    std::string deb_;
    TempDir root_;
};

TEST_F(PackageLearnTest, UnpackedProgramLearnsAStation) {
    BackgroundProcess watcher;
    ASSERT_NO_FATAL_FAILURE(start_watcher(watcher, "-m", root_.file("usr/bin/quorvale_mon")));
    ASSERT_NO_FATAL_FAILURE(send_frames({"02:51:0A:00:00:01,192.0.2.10"}));
    EXPECT_TRUE(watcher.wait_for_stdout("(001)02:51:0A:00:00:01 192.0.2.10\n", seconds(15)))
        << watcher.out() << watcher.describe();
    watcher.stop(SIGTERM);
    EXPECT_EQ(read_file(dir_.file(STATION_LIST_FILE)), "02:51:0A:00:00:01\r\n");
}

}  // namespace
