// File systems for the tests, mounted below a sandbox: loop-mounted ext4,
// XFS and btrfs or a small tmpfs, and sshfs over loopback, where FUSE gives
// every name an identity of its own and no unnamed files. Each says in
// why_not why it could not be had.
#ifndef SWUG_MOUNTS_H
#define SWUG_MOUNTS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "harness.h"

// A file system of its own below the sandbox, for one test: a tmpfs, or a
// loop-mounted ext4, XFS or btrfs image. Needs root and the file system's tools.
struct Mounted {
    std::string type, dir, image, why_not;  // why_not: empty once mounted

    Mounted(const Sandbox &box, const std::string &fs_type) : type(fs_type), dir(box.path() + "/disk")
    {
        std::filesystem::create_directory(dir);
        if (geteuid() != 0) {
            why_not = "mounting needs root (run the tests as root)";
            return;
        }
        if (type == "tmpfs") {
            if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16m,nr_inodes=64") != 0)
                why_not = std::string("cannot mount a tmpfs: ") + strerror(errno);
            return;
        }
        const std::string mkfs = "mkfs." + type;
        if (!on_path(mkfs)) {
            why_not = "needs " + mkfs + " (Debian package " + (type == "ext4" ? std::string("e2fsprogs") : type + "-progs") + ")";
            return;
        }
        image = box.aside(type + ".img");
        const std::string size = type == "xfs" ? "320M" : type == "btrfs" ? "256M" : "16M";  // the least each takes
        const std::string force = type == "ext4" ? " -F " : " -f ";
        if (system(("truncate -s " + size + " " + image + " && " + mkfs + " -q" + force + image + " >/dev/null 2>&1")
                       .c_str()) != 0 ||
            !remount()) {
            why_not = "cannot make and loop-mount " + type + " here";
            image.clear();
        }
    }
    ~Mounted()
    {
        if (why_not.empty())
            umount2(dir.c_str(), MNT_DETACH);
    }
    bool remount()
    {
        return system(("mount -o loop " + image + " " + dir + " 2>/dev/null").c_str()) == 0;
    }
    // Uses up what is left: the inodes of the tmpfs, the space of the others.
    void fill() const
    {
        if (type == "tmpfs") {
            for (int i = 0; std::ofstream(dir + "/inode" + std::to_string(i)); i++)
                ;
            return;
        }
        int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        off_t at = 0;
        for (off_t chunk = off_t(1) << 30; fd >= 0 && chunk >= 4096; chunk /= 2)
            while (fallocate(fd, 0, at, chunk) == 0)
                at += chunk;
        close(fd);
        sync();
    }
};

// sshfs over loopback: an sshd of the test's own on 127.0.0.1, with a
// throwaway host key, logging the current user in with a throwaway key to
// the internal sftp server. sshfs gives every name an inode number of its
// own and one link, so two hard links of one file look like two files.
struct Sshfs {
    std::string mnt, why_not;
    pid_t sshd = -1;

    Sshfs(const Sandbox &box, const std::string &served) : mnt(box.path() + "/mnt")
    {
        for (const char *tool : {"/usr/sbin/sshd", "sshfs", "ssh-keygen", "fusermount"})
            if (!on_path(tool))
                why_not = std::string(tool) + " is not installed (packages openssh-server, sshfs)";
        if (!why_not.empty())
            return;
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            why_not = "no /dev/fuse here";
            return;
        }
        const std::string key = box.aside("userkey"), host = box.aside("hostkey"), conf = box.aside("sshd_config");
        const int port = free_port();
        if (system(("ssh-keygen -q -t ed25519 -N '' -f " + host + " && ssh-keygen -q -t ed25519 -N '' -f " + key +
                    " && mkdir -p /run/sshd")
                       .c_str()) != 0 ||
            port <= 0) {
            why_not = "cannot make keys or find a free port";
            return;
        }
        std::ofstream(conf) << "ListenAddress 127.0.0.1\nPort " << port << "\nHostKey " << host
                            << "\nAuthorizedKeysFile " << key << ".pub\nPasswordAuthentication no\n"
                            << "KbdInteractiveAuthentication no\nStrictModes no\nPermitRootLogin prohibit-password\n"
                            << "PidFile none\nSubsystem sftp internal-sftp\n";
        std::vector<std::string> cmd = {"/usr/sbin/sshd", "-D", "-e", "-f", conf};
        std::vector<char *> argv = exec_argv(cmd);
        const std::string log = box.aside("sshd.log");
        sshd = fork();
        if (sshd == 0) {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || dup2(fd, 2) < 0)
                _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
        std::filesystem::create_directory(mnt);
        const std::string ssh = "ssh -i " + key +
                                " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes"
                                " -o LogLevel=ERROR -p " + std::to_string(port);
        for (int tries = 0; tries < 50; tries++) {
            if (system(("sshfs -o ssh_command='" + ssh + "' 127.0.0.1:" + served + " " + mnt + " 2>/dev/null")
                           .c_str()) == 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        why_not = "sshfs could not mount over loopback (see " + log + ")";
    }
    ~Sshfs()
    {
        if (why_not.empty())
            (void)system(("fusermount -u " + mnt).c_str());
        // The connection's own sshd ends once sshfs has gone; its parent
        // reaps it if it is still there.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (sshd > 0) {
            kill(sshd, SIGTERM);
            waitpid(sshd, nullptr, 0);
        }
    }
    static int free_port()
    {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = s >= 0 && bind(s, (sockaddr *)&a, sizeof a) == 0 && getsockname(s, (sockaddr *)&a, &len) == 0;
        if (s >= 0)
            close(s);
        return ok ? ntohs(a.sin_port) : -1;
    }
};

#endif
