// swugimg keygen, sign and pubkey, black-box, against the real minisign:
// what swugimg writes minisign reads and the other way round, signatures
// are reproducible, and every refusal leaves every file as it was.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

const std::string PAYLOAD = pattern(5000);

#define NEEDS_MINISIGN()                                                               \
    do {                                                                               \
        if (!on_path("minisign") || !on_path("python3"))                               \
            GTEST_SKIP() << "needs minisign and python3 (Debian packages of those names)"; \
    } while (0)

// A sandbox holding fw.img, a sound image, and bad.img, one that is not,
// with `pass` holding the password "pw" and `wrong` another. Scripts run by
// sh there find swugimg in $SWUGIMG.
struct Release {
    Sandbox box;
    Release()
    {
        std::string program;
        for (const std::string &w : companion_command())
            program += w + " ";
        setenv("SWUGIMG", program.c_str(), 1);
        box.put("fw.img", sound_image(1, "QUILMO SW 1.0.3", PAYLOAD));
        box.put("bad.img", img(5000, PAYLOAD));
        box.put("pass", "pw\n");
        box.put("wrong", "pv\n");
    }
    Result sh(const std::string &script) const { return box.run_command({"sh", "-c", script}); }
};

mode_t mode_of(const std::string &path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The scrypt memory limit a secret key file holds.
const std::string MEMLIMIT = "python3 -c \"import base64,sys; b=base64.b64decode(open(sys.argv[1]).read().split()[-1]); "
                             "print(int.from_bytes(b[46:54], 'little'))\" ";

// Keys made by keygen, unencrypted and encrypted: minisign verifies what
// sign makes with them, and signs with them what check accepts; the secret
// key is its owner's alone, and pubkey makes its public key again.
TEST(SwugimgSigning, KeygenKeysWorkWithMinisignBothWays)
{
    NEEDS_MINISIGN();
    const struct {
        std::string keygen, password;  // options of keygen; of sign and pubkey
    } table[] = {{"-W", ""}, {"--passfile pass", "--passfile pass"}};
    for (const auto &row : table) {
        SCOPED_TRACE(row.keygen);
        Release r;
        Result k = r.sh("$SWUGIMG keygen " + row.keygen + " -p k.pub -s k.sec");
        ASSERT_EQ(k.status, 0) << k.err;
        EXPECT_EQ(k.out + k.err, "");
        if (!testing_windows()) {
            EXPECT_EQ(mode_of(r.box.path() + "/k.sec"), 0600u);
        }
        EXPECT_EQ(r.sh(MEMLIMIT + "k.sec").out, row.password.empty() ? "0\n" : "1073741824\n");
        k = r.sh("$SWUGIMG sign " + row.password + " -s k.sec fw.img && minisign -Vqm fw.img -p k.pub");
        EXPECT_EQ(k.status, 0) << k.out << k.err;
        k = r.sh("minisign -S -s k.sec -m fw.img -x m.sig <pass >/dev/null && $SWUGIMG check -p k.pub -x m.sig fw.img");
        EXPECT_EQ(k.status, 0) << k.err;
        EXPECT_EQ(k.out, "fw.img: OK\n");
        k = r.sh("$SWUGIMG pubkey " + row.password + " -s k.sec again.pub && cmp k.pub again.pub");
        EXPECT_EQ(k.status, 0) << k.out << k.err;
    }
}

// Keys made by minisign -G, unencrypted, encrypted, and encrypted where
// scrypt could not have its gigabyte, so that minisign halved the limits
// and stored the ones used: sign reads each as minisign wrote it.
TEST(SwugimgSigning, SignsWithKeysMinisignMade)
{
    NEEDS_MINISIGN();
    const struct {
        std::string name, make, password, memlimit;
    } table[] = {
        {"unencrypted", "minisign -G -W -p k.pub -s k.sec", "", "0\n"},
        {"encrypted", "minisign -G -p k.pub -s k.sec <pass2", "--passfile pass", "1073741824\n"},
        {"halved", "(ulimit -v 700000; minisign -G -p k.pub -s k.sec <pass2)", "--passfile pass", "536870912\n"},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        Release r;
        r.box.put("pass2", "pw\npw\n");
        ASSERT_EQ(r.sh(row.make + " >/dev/null").status, 0);
        EXPECT_EQ(r.sh(MEMLIMIT + "k.sec").out, row.memlimit);
        const Result k = r.sh("$SWUGIMG sign " + row.password + " -s k.sec fw.img && minisign -Vqm fw.img -p k.pub && "
                              "$SWUGIMG check -p k.pub fw.img");
        EXPECT_EQ(k.status, 0) << k.err;
        EXPECT_EQ(k.out, "fw.img: OK\n");
    }
}

// With SOURCE_DATE_EPOCH set, signing twice gives the same bytes, and the
// trusted comment is minisign's, with the fields asked for.
TEST(SwugimgSigning, ReproducibleWithSourceDateEpoch)
{
    NEEDS_MINISIGN();
    const struct {
        std::string options, comment;
    } table[] = {
        {"", "timestamp:1700000000\tfile:fw.img\thashed"},
        {"--seccnt 7 --expires 2030-01-01T00:00:00Z", "timestamp:1700000000\tfile:fw.img\thashed\tseccnt:7\texpires:1893456000"},
        {"--expires 1893456000 --seccnt 4294967295",
         "timestamp:1700000000\tfile:fw.img\thashed\tseccnt:4294967295\texpires:1893456000"},
        {"-t 'QUILMO SW 1.0.3\tseccnt:7'", "QUILMO SW 1.0.3\tseccnt:7"},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.options);
        Release r;
        ASSERT_EQ(r.sh("minisign -G -W -p k.pub -s k.sec >/dev/null").status, 0);
        const std::string sign = "SOURCE_DATE_EPOCH=1700000000 $SWUGIMG sign -s k.sec " + row.options;
        const Result k = r.sh(sign + " -x one.sig fw.img && " + sign + " -x two.sig fw.img && cmp one.sig two.sig && "
                              "minisign -Vm fw.img -x one.sig -p k.pub");
        EXPECT_EQ(k.status, 0) << k.out << k.err;
        EXPECT_NE(k.out.find("Trusted comment: " + row.comment + "\n"), std::string::npos) << k.out;
    }
}

// Every refusal: its status and message, and every file as it was, with no
// temporary file left. Each row runs in a sandbox holding e.sec, a key
// encrypted with "pw", and w.sec, one unencrypted, both with their .pub.
TEST(SwugimgSigning, RefusalsLeaveEveryFileAsItWas)
{
    NEEDS_MINISIGN();
    // python3 -c 'FLIP' FILE BYTE: flips the byte at that offset of the key.
    const std::string flip = "python3 -c \"import base64,sys; f=sys.argv[1]; l=open(f).read().split('\\\\n'); "
                             "b=bytearray(base64.b64decode(l[1])); b[int(sys.argv[2])]^=1; "
                             "l[1]=base64.b64encode(b).decode(); open(f,'w').write('\\\\n'.join(l))\" ";
    const std::string limits = "python3 -c \"import base64,sys; f=sys.argv[1]; l=open(f).read().split('\\\\n'); "
                               "b=bytearray(base64.b64decode(l[1])); b[46:54]=(2**40).to_bytes(8,'little'); "
                               "l[1]=base64.b64encode(b).decode(); open(f,'w').write('\\\\n'.join(l))\" ";
    const struct {
        std::string name, prepare, command;
        int status;
        std::string err;  // what standard error must hold
    } table[] = {
        {"wrong_password", "", "sign --passfile wrong -s e.sec fw.img", 1, "e.sec: wrong password"},
        {"truncated_key", "head -c 100 e.sec >t && mv t e.sec", "sign --passfile pass -s e.sec fw.img", 2,
         "e.sec: not a secret key"},
        {"flipped_byte_encrypted", flip + "e.sec 100", "sign --passfile pass -s e.sec fw.img", 1, "e.sec: wrong password"},
        {"flipped_byte_unencrypted", flip + "w.sec 70", "sign -s w.sec fw.img", 2, "w.sec: a damaged key"},
        {"flipped_algorithm", flip + "e.sec 0", "sign --passfile pass -s e.sec fw.img", 2, "e.sec: not a secret key"},
        {"public_key_as_secret", "", "sign --passfile pass -s e.pub fw.img", 2, "e.pub: not a secret key"},
        // Refused before any password is read: none is there to read.
        {"limits_of_a_terabyte", limits + "e.sec", "sign --passfile missing -s e.sec fw.img", 2,
         "e.sec: its scrypt limits are more than minisign ever writes"},
        {"unsound_image", "", "sign -s w.sec bad.img", 1, "bad.img: checksum mismatch"},
        {"unreadable_image", "", "sign -s w.sec missing.img", 2, "missing.img: cannot open"},
        {"one_signature_file_for_two", "", "sign -s w.sec -x only.sig fw.img bad.img", 2, "-x takes one image"},
        {"signature_over_the_image", "", "sign -s w.sec -x fw.img fw.img", 1, "fw.img: cannot write: it may be the image"},
        {"append_to_what_is_no_signature", "cp fw.img fw.img.minisig", "sign --append -s w.sec fw.img", 2,
         "fw.img.minisig: not a signature file"},
        {"comment_of_two_lines", "", "sign -s w.sec -t \"$(printf 'a\\nb')\" fw.img", 2, "a comment is one line"},
        {"comment_and_fields", "", "sign -s w.sec -t x --seccnt 1 fw.img", 2, "-t gives the whole trusted comment"},
        {"comment_and_expiry", "", "sign -s w.sec -t x --expires 1893456000 fw.img", 2,
         "-t gives the whole trusted comment"},
        {"seccnt_too_large", "", "sign -s w.sec --seccnt 4294967296 fw.img", 2, "the security counter is a number"},
        {"expiry_not_a_time", "", "sign -s w.sec --expires 2030-02-30T00:00:00Z fw.img", 2, "a time is a Unix time"},
        {"source_date_epoch_not_a_time", "", "env SOURCE_DATE_EPOCH=soon $SWUGIMG sign -s w.sec fw.img", 2,
         "SOURCE_DATE_EPOCH is not a Unix time"},
        {"no_terminal_no_passfile", "", "sign -s e.sec fw.img", 2, "no terminal to ask for the password on"},
        {"keygen_over_a_public_key", "", "keygen -W -p e.pub -s new.sec", 1, "e.pub: cannot write: it exists already"},
        {"keygen_over_a_secret_key", "", "keygen -W -p new.pub -s e.sec", 1, "e.sec: cannot write: it exists already"},
        {"keygen_empty_password", ": >empty", "keygen --passfile empty -p new.pub -s new.sec", 2, "the password is empty"},
        {"keygen_one_file_for_both", "", "keygen -W -p k -s k", 2, "need a file each"},
        {"key_that_never_ends", "", "sign -s /dev/zero fw.img", 2, "/dev/zero: not a secret key"},
        {"password_that_never_ends", "", "keygen --passfile /dev/zero -p new.pub -s new.sec", 2,
         "the password is longer than 1024 bytes"},
        {"keygen_no_terminal", "", "keygen -p new.pub -s new.sec", 2, "no terminal to ask for the password on"},
    };
    Release keys;  // made once: an encrypted key takes a gigabyte and a second
    ASSERT_EQ(keys.sh("minisign -G -W -p w.pub -s w.sec >/dev/null && printf 'pw\\npw\\n' | "
                      "minisign -G -p e.pub -s e.sec >/dev/null")
                  .status,
              0);
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        Release r;
        for (const char *key : {"w.pub", "w.sec", "e.pub", "e.sec"})
            r.box.put(key, keys.box.tree()[key].value_or(""));
        if (!row.prepare.empty()) {
            ASSERT_EQ(r.sh(row.prepare).status, 0);
        }
        const Tree before = r.box.tree();
        // No terminal: a session of its own has none to open.
        const std::string command = row.command.rfind("env ", 0) == 0 ? row.command : "$SWUGIMG " + row.command;
        const Result k = r.sh((on_path("setsid") ? "setsid -w " : "") + command);
        EXPECT_EQ(k.status, row.status) << row.name << ": " << k.err;
        EXPECT_NE(k.err.find(row.err), std::string::npos) << row.name << ": " << k.err;
        EXPECT_EQ(k.out, "");
        EXPECT_TRUE(same_tree(r.box.tree(), before)) << row.name;
    }
}

// A signature added with --append: the file holds both, stock minisign
// reads the first, and signing again with a key replaces its own.
TEST(SwugimgSigning, AppendKeepsTheOthers)
{
    NEEDS_MINISIGN();
    Release r;
    ASSERT_EQ(r.sh("minisign -G -W -p a.pub -s a.sec >/dev/null && minisign -G -W -p b.pub -s b.sec >/dev/null").status, 0);
    Result k = r.sh("SOURCE_DATE_EPOCH=1 $SWUGIMG sign -s a.sec fw.img && SOURCE_DATE_EPOCH=2 $SWUGIMG sign --append "
                    "-s b.sec fw.img && SOURCE_DATE_EPOCH=3 $SWUGIMG sign --append -s a.sec fw.img && "
                    "minisign -Vqm fw.img -p b.pub");
    EXPECT_EQ(k.status, 0) << k.err;
    const std::string sig = r.box.tree()["fw.img.minisig"].value_or("");
    EXPECT_EQ(std::count(sig.begin(), sig.end(), '\n'), 8) << sig;
    EXPECT_EQ(sig.find("timestamp:1\t"), std::string::npos) << sig;
    EXPECT_LT(sig.find("timestamp:2\t"), sig.find("timestamp:3\t")) << sig;
    k = r.sh("$SWUGIMG check -p a.pub --threshold 2 -p b.pub fw.img");
    EXPECT_EQ(k.out, "fw.img: OK\n") << k.err;
}

// The password on a terminal: asked twice by keygen, once by sign, never
// echoed, with the terminal left as it was.
TEST(SwugimgSigning, PasswordOnTheTerminalIsNotEchoed)
{
    if (testing_windows())
        GTEST_SKIP() << "the POSIX terminal; the Windows console's is read by ReadConsoleW";
    NEEDS_MINISIGN();
    const struct {
        std::vector<std::string> args, typed;
        int status;
    } table[] = {
        {{"keygen", "-p", "k.pub", "-s", "k.sec"}, {"s3cret\n", "s3cret\n"}, 0},
        {{"sign", "-s", "k.sec", "fw.img"}, {"s3cret\n"}, 0},
        {{"keygen", "-f", "-p", "k.pub", "-s", "k.sec"}, {"s3cret\n", "s3cr3t\n"}, 1},
        {{"sign", "-s", "k.sec", "fw.img"}, {"s3cr3t\n"}, 1},
    };
    Release r;
    for (const auto &row : table) {
        SCOPED_TRACE(row.args[0] + " " + std::to_string(row.status));
        int master = -1, slave = -1;
        termios before{}, after{};
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(tcgetattr(slave, &before), 0);
        std::vector<std::string> cmd = companion_command();
        cmd.insert(cmd.end(), row.args.begin(), row.args.end());
        std::vector<char *> argv = exec_argv(cmd);
        const pid_t pid = fork();
        if (pid == 0) {
            close(master);
            if (login_tty(slave) != 0 || chdir(r.box.path().c_str()) != 0)
                _exit(126);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        std::string screen;
        const auto read_until = [&](const std::string &want, int quiet_ms) {
            char buf[256];
            while (screen.find(want) == std::string::npos) {
                pollfd p = {master, POLLIN, 0};
                if (poll(&p, 1, quiet_ms) <= 0)
                    return false;
                const ssize_t n = read(master, buf, sizeof buf);
                if (n <= 0)
                    return false;
                screen.append(buf, (size_t)n);
            }
            return true;
        };
        for (size_t i = 0; i < row.typed.size(); i++) {
            ASSERT_TRUE(read_until(i == 0 ? "Password: " : "Password, again: ", 10000)) << screen;
            // While it holds a secret, a crash dumps no core.
            std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
            std::string line;
            while (std::getline(limits, line) && line.rfind("Max core file size", 0) != 0) {
            }
            std::istringstream core(line.substr(std::min(line.size(), sizeof "Max core file size" - 1)));
            std::string soft, hard;
            core >> soft >> hard;
            EXPECT_EQ(soft + " " + hard, "0 0") << line;
            ASSERT_EQ(write(master, row.typed[i].data(), row.typed[i].size()), (ssize_t)row.typed[i].size());
        }
        int status = 0;
        for (int i = 0; i < 6000 && waitpid(pid, &status, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (kill(pid, 0) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "still waiting after a minute: " << screen;
        }
        (void)read_until("\x04", 100);  // what it showed last
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, row.status) << screen;
        EXPECT_EQ(screen.find("s3cr"), std::string::npos) << "echoed: " << screen;
        ASSERT_EQ(tcgetattr(slave, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        close(master);
        close(slave);
    }
    EXPECT_EQ(r.sh("minisign -Vqm fw.img -p k.pub").status, 0);
}

}  // namespace
