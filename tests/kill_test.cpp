// SIGKILL at every system call of the output path, for real: strace kills
// the program as each call starts, for swug, create, extract and sign, for
// a new output and for one that replaces a file, on each file system.
// Afterwards the output is as it was (or absent) or whole and new, and no
// temporary file is left, but where the kill fell between the link to a
// temporary name and the rename: the one window, which swug(1) names.
// Where the file system has no unnamed files (FUSE, or made to say so),
// the named temporary file of before is left by a kill while it exists.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.h"
#include "mounts.h"

namespace fs = std::filesystem;

namespace {

const std::string PAYLOAD = pattern(70000);

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// What each program writes: its arguments (OUT: the output), its input
// files, and the output it makes.
struct Program {
    std::string name;
    std::vector<std::string> args;
    std::string made;
};

std::vector<Program> programs()
{
    const std::string image = sound_image(1, "1.0", PAYLOAD);
    return {
        {"swug", {"in.img", "OUT"}, PAYLOAD},
        {"create", {"create", "-m", "1", "-v", "1.0", "payload.bin", "OUT"}, image},
        {"extract", {"extract", "--unsigned", "in.img", "OUT"}, PAYLOAD},
        {"sign", {"sign", "-s", "k.sec", "-x", "OUT", "in.img"}, ""},  // its signature, whatever it is
    };
}

// The system calls a run makes from the opening of the output's directory
// on, each as its name and its count among the calls of that name so far.
std::vector<std::pair<std::string, int>> output_calls(const std::string &trace)
{
    std::vector<std::pair<std::string, int>> calls;
    std::map<std::string, int> seen;
    bool started = false;
    const std::regex call("^(?:\\d+ +)?([a-z0-9_]+)\\(");
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, call))
            continue;
        const int n = ++seen[m[1]];
        started = started || line.find("O_PATH|O_DIRECTORY") != std::string::npos;
        if (started)
            calls.emplace_back(m[1], n);
    }
    return calls;
}

struct Outcome {
    int runs = 0, window = 0, left_named = 0;
};

// Kills `p` at each call of its output path in dir (the sandbox's folder
// the files are in, as `at` names it from the sandbox), writing OUT there.
// With `no_unnamed`, the open of the unnamed file fails as on a file system
// that has none.
void kill_at_each_call(const Sandbox &box, const std::string &at, const Program &p, bool replace, bool no_unnamed,
                       Outcome *o)
{
    const std::string dir = box.path() + "/" + at, out = dir + "/out.bin", old = "old output";
    std::vector<std::string> extra, program = {"env", "SOURCE_DATE_EPOCH=1"};
    for (const std::string &w : p.name == "swug" ? command() : companion_command())
        program.push_back(w);
    for (std::string a : p.args)
        program.push_back(a == "OUT" ? at + "/out.bin" : a == "in.img" || a == "payload.bin" || a == "k.sec" ? at + "/" + a : a);
    const auto reset = [&] {
        for (const auto &e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind(".swug-", 0) == 0)
                fs::remove(e.path());
        fs::remove(out);
        if (replace)
            std::ofstream(out) << old;
    };
    reset();
    std::vector<std::string> cmd = {"strace", "-f", "-qq", "-o", box.aside("trace")};
    cmd.insert(cmd.end(), program.begin(), program.end());
    ASSERT_EQ(box.run_command(cmd).status, 0);
    if (no_unnamed) {
        // The count of the unnamed file's open among every openat.
        std::istringstream lines(slurp(box.aside("trace")));
        int n = 0;
        for (std::string line; std::getline(lines, line);)
            if (line.find("openat(") != std::string::npos && ++n && line.find("O_TMPFILE") != std::string::npos)
                break;
        extra = {"-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(n)};
        reset();
        cmd = {"strace", "-f", "-qq", "-o", box.aside("trace")};
        cmd.insert(cmd.end(), extra.begin(), extra.end());
        cmd.insert(cmd.end(), program.begin(), program.end());
        ASSERT_EQ(box.run_command(cmd).status, 0);
    }
    const std::string made = p.made.empty() ? slurp(out) : p.made;
    ASSERT_EQ(slurp(out), made);
    const auto calls = output_calls(slurp(box.aside("trace")));
    ASSERT_GT(calls.size(), 3u);
    for (const auto &[name, n] : calls) {
        if (name == "exit_group" || (no_unnamed && name == "openat"))
            continue;  // the end; a second fault at the call that has one
        SCOPED_TRACE(name + " " + std::to_string(n));
        reset();
        cmd = {"strace", "-f", "-qq", "-o", box.aside("trace"), "-e", "inject=" + name + ":signal=KILL:when=" + std::to_string(n)};
        cmd.insert(cmd.end(), extra.begin(), extra.end());
        cmd.insert(cmd.end(), program.begin(), program.end());
        const Result r = box.run_command(cmd);
        const std::string trace = slurp(box.aside("trace"));
        if (trace.find("+++ killed by SIGKILL") == std::string::npos)
            continue;  // a call the run did not make again
        o->runs++;
        const std::string now = fs::exists(out) ? slurp(out) : "";
        EXPECT_TRUE(now == made || (replace ? now == old : !fs::exists(out))) << "out.bin holds " << now.size() << " bytes";
        std::vector<std::string> left;
        for (const auto &e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind(".swug-", 0) == 0)
                left.push_back(e.path().filename().string());
        if (left.empty())
            continue;
        // The window: linked to its temporary name, and not yet renamed.
        const bool linked = std::regex_search(trace, std::regex("linkat\\(\\d+, \"\", \\d+, \"\\.swug-[^\"]*\".*= 0")),
                   named = std::regex_search(trace, std::regex("openat\\(\\d+, \"\\.swug-[^\"]*\".*= \\d+"));
        EXPECT_TRUE(linked || named) << left[0] << " left by a kill outside the window:\n" << trace;
        EXPECT_EQ(left.size(), 1u);
        // In the window the file is whole; a named one may be cut anywhere.
        if (linked) {
            o->window++;
            EXPECT_TRUE(same_content(slurp(dir + "/" + left[0]), made));
        } else {
            o->left_named++;
        }
    }
}

class OutputKill : public testing::TestWithParam<std::string> {};

// Where the kernel asks for a privilege to link a descriptor (before Linux
// 6.10, strace's ENOENT stands in for that refusal here), the unnamed file
// is linked through /proc instead: as an ordinary user with no
// capabilities, for a new output and for one that replaces a file, and for
// sign, whose process may not be read by others.
TEST(OutputLink, WithoutPrivilegeThroughProc)
{
    if (testing_windows())
        GTEST_SKIP() << "Linux's link of a descriptor";
    NEEDS_STRACE();
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 || !on_path("minisign"))
        GTEST_SKIP() << "needs root and setpriv, to run as nobody (Debian package util-linux), and minisign";
    for (const bool replace : {false, true}) {
        for (const bool signing : {false, true}) {
            SCOPED_TRACE(std::string(signing ? "sign" : "swug") + (replace ? ", replacing a file" : ", a new output"));
            Sandbox box;
            fs::permissions(fs::path(box.path()).parent_path(), fs::perms::owner_all | fs::perms::others_exec);
            fs::permissions(box.path(), fs::perms::all);
            box.put("in.img", sound_image(1, "1.0", PAYLOAD));
            ASSERT_EQ(box.run_command({"sh", "-c", "minisign -G -W -p k.pub -s k.sec >/dev/null && chmod 644 k.sec"}).status, 0);
            if (replace)
                box.put("out.bin", "old");
            std::vector<std::string> cmd = {"strace", "-f", "-o", box.aside("trace"), "-e", "trace=linkat", "-e",
                                            "inject=linkat:error=ENOENT:when=1", "setpriv", "--reuid=nobody",
                                            "--regid=nogroup", "--clear-groups", "--inh-caps=-all", "--bounding-set=-all"};
            for (const std::string &w : signing ? companion_command() : command())
                cmd.push_back(w);
            if (signing)
                cmd.insert(cmd.end(), {"sign", "-s", "k.sec", "-x", "out.bin", "in.img"});
            else
                cmd.insert(cmd.end(), {"in.img", "out.bin"});
            if (replace) {
                ASSERT_EQ(chmod((box.path() + "/out.bin").c_str(), 0666), 0);
            }
            const Result r = box.run_command(cmd);
            EXPECT_EQ(r.status, 0) << r.err;
            const std::string trace = slurp(box.aside("trace"));
            EXPECT_TRUE(std::regex_search(trace, std::regex("linkat\\(AT_FDCWD, \"/proc/self/fd/\\d+\", \\d+, \"[^\"]*\", AT_SYMLINK_FOLLOW\\) = 0")))
                << trace;
            if (!signing) {
                EXPECT_TRUE(same_content(slurp(box.path() + "/out.bin"), PAYLOAD));
            } else {
                EXPECT_EQ(box.run_command({"minisign", "-Vqm", "in.img", "-x", "out.bin", "-p", "k.pub"}).status, 0);
            }
        }
    }
}

TEST_P(OutputKill, EveryCallLeavesTheOldOutputOrTheNewAndNothingElse)
{
    if (testing_windows())
        GTEST_SKIP() << "strace kills Linux processes; the Windows program's temporary file has a test of its own";
    NEEDS_STRACE();
    if (!on_path("minisign"))
        GTEST_SKIP() << "needs minisign (Debian package minisign)";
    const std::string kind = GetParam();
    Sandbox box;
    std::unique_ptr<Mounted> disk;
    std::unique_ptr<Sshfs> net;
    std::string at = "files";
    if (kind == "sshfs") {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to start sshd";
        box.put("srv/");
        net = std::make_unique<Sshfs>(box, box.path() + "/srv");
        if (!net->why_not.empty())
            GTEST_SKIP() << net->why_not;
        at = "mnt";
    } else if (kind != "root" && kind != "no-unnamed") {
        disk = std::make_unique<Mounted>(box, kind);
        if (!disk->why_not.empty())
            GTEST_SKIP() << disk->why_not;
        at = "disk";
    } else {
        box.put("files/");
    }
    const std::string dir = box.path() + "/" + at;
    std::ofstream(dir + "/payload.bin") << PAYLOAD;
    std::ofstream(dir + "/in.img") << sound_image(1, "1.0", PAYLOAD);
    ASSERT_EQ(box.run_command({"sh", "-c", "cd " + at + " && minisign -G -W -p k.pub -s k.sec >/dev/null"}).status, 0);
    for (const Program &p : programs()) {
        for (const bool replace : {false, true}) {
            SCOPED_TRACE(p.name + (replace ? ", replacing a file" : ", a new output"));
            Outcome o;
            kill_at_each_call(box, at, p, replace, kind == "no-unnamed", &o);
            std::cout << "[ KILLED   ] " << kind << ", " << p.name << (replace ? ", replacing" : ", new") << ": " << o.runs
                      << " calls, " << o.window << " in the window, " << o.left_named << " named temporary files left\n";
            if (kind != "sshfs" && kind != "no-unnamed") {
                EXPECT_EQ(o.left_named, 0);
            }
            if (!replace) {
                EXPECT_EQ(o.window, 0);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, OutputKill, testing::Values("root", "no-unnamed", "tmpfs", "ext4", "xfs", "btrfs", "sshfs"),
                         [](const testing::TestParamInfo<std::string> &i) {
                             std::string name = i.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
