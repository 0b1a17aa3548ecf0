// The ftp tool, built hosted, against real FTP servers on 127.0.0.1 (pyftpdlib and vsftpd,
// started and stopped by each test) and against a scripted server for replies no real
// server sends; and its reply and URL parsers on hostile text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_net.h"
#include "host_run.h"

int ftp_main(int argc, char** argv);
uint16_t ftp_parse_epsv(const char* text);
uint16_t ftp_parse_pasv(const char* text);

namespace {

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
void write_file(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// Random bytes of a size that is no multiple of the tool's buffer.
std::string random_bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245 + 12345;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

void sleep_ms(int ms) {
    timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

struct tmpdir {
    std::string path;
    tmpdir() {
        char t[] = "/tmp/ftp_test.XXXXXX";
        path = mkdtemp(t);
    }
    ~tmpdir() { (void)!system(("rm -rf " + path).c_str()); }
};

// A server process, always stopped (killed and reaped) when the record goes.
struct server {
    pid_t pid = -1;
    int port = 0;
    void start(std::vector<std::string> argv, const std::string& log) {
        pid = fork();
        if (pid == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> a;
            for (auto& s : argv) a.push_back(s.data());
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
    }
    void kill_now() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~server() { kill_now(); }
};

bool can_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    host_sockaddr_in a = host_loopback_addr(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    host_sockaddr_in a = host_loopback_addr(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return host_htons(a.sin_port);
}

const char* const python = "/usr/bin/python3";
const char* const vsftpd = "/usr/sbin/vsftpd";

bool have_pyftpdlib() {
    return access(python, X_OK) == 0 &&
           system("/usr/bin/python3 -c 'import pyftpdlib' >/dev/null 2>&1") == 0;
}

// pyftpdlib serving dir, with extra options; port 0 when it did not come up in 10 s.
void start_pyftpdlib(server& s, const tmpdir& t, const std::string& root,
                     std::vector<std::string> extra = {}) {
    std::string pf = t.path + "/port";
    unlink(pf.c_str());
    std::vector<std::string> argv = {python, MIRAST_FTP_SERVER, "--root", root, "--port-file", pf};
    argv.insert(argv.end(), extra.begin(), extra.end());
    s.start(argv, t.path + "/server.log");
    for (int i = 0; i < 500 && s.port == 0; ++i) {
        std::string p = read_file(pf);
        if (!p.empty()) s.port = std::stoi(p);
        else sleep_ms(20);
    }
}

// pyftpdlib moving data at 256 KiB/s, serving t's directory with image in it as "image".
void start_slow_server(server& s, const tmpdir& t, const std::string& image) {
    write_file(t.path + "/image", image);
    start_pyftpdlib(s, t, t.path, {"--throttle", "262144"});
}

// vsftpd in the foreground, anonymous, its root read-only with a writable pub/.
void start_vsftpd(server& s, const tmpdir& t, const std::string& root) {
    mkdir((t.path + "/empty").c_str(), 0755);
    int port = free_port();
    std::string conf = t.path + "/vsftpd.conf";
    write_file(conf, "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port) +
                         "\nbackground=NO\nrun_as_launching_user=YES\nanonymous_enable=YES\n"
                         "no_anon_password=YES\nanon_root=" + root +
                         "\nanon_upload_enable=YES\nanon_other_write_enable=YES\n"
                         "anon_world_readable_only=NO\nwrite_enable=YES\nlocal_enable=NO\n"
                         "pasv_enable=YES\nport_enable=YES\nseccomp_sandbox=NO\n"
                         "secure_chroot_dir=" + t.path + "/empty\nxferlog_enable=NO\n"
                         "syslog_enable=NO\nvsftpd_log_file=" + t.path + "/vsftpd.log\n");
    s.start({vsftpd, conf}, t.path + "/server.log");
    for (int i = 0; i < 500; ++i) {
        if (can_connect(port)) {
            s.port = port;
            return;
        }
        sleep_ms(20);
    }
}

struct ftp_result {
    int status;
    std::string err;                       // standard error
};

// Runs the tool in a child with standard input and output on files (or /dev/null): its exit
// status and what it wrote to standard error. The child is killed after 60 s.
pid_t spawn_ftp(std::vector<std::string> args, const std::string& in, const std::string& out,
                int* err_fd, long fsize_limit = 0) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int i = open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
        int o = open(out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(i, 0);
        dup2(o, 1);
        dup2(fds[1], 2);
        alarm(60);
        if (fsize_limit > 0) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit rl = {static_cast<rlim_t>(fsize_limit), static_cast<rlim_t>(fsize_limit)};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        args.insert(args.begin(), "ftp");
        run_entry_and_exit(ftp_main, args);
    }
    close(fds[1]);
    *err_fd = fds[0];
    return pid;
}

ftp_result finish_ftp(pid_t pid, int err_fd) {
    std::string err;
    char buf[512];
    ssize_t n;
    while ((n = read(err_fd, buf, sizeof(buf))) > 0) err.append(buf, static_cast<size_t>(n));
    close(err_fd);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status), err};
}

ftp_result run_ftp(std::vector<std::string> args, const std::string& in = "",
                   const std::string& out = "", long fsize_limit = 0) {
    int err_fd;
    pid_t pid = spawn_ftp(std::move(args), in, out, &err_fd, fsize_limit);
    return finish_ftp(pid, err_fd);
}

std::string url(int port, const std::string& path, const std::string& login = "") {
    return "ftp://" + login + "127.0.0.1:" + std::to_string(port) + "/" + path;
}

constexpr size_t image_size = 3 * 1024 * 1024 + 12345;
constexpr unsigned long long ftp_piece_bytes = 65536;   // the tool's unit of file data

// Gets and puts a few MiB through one server, passive and active, to files and through
// standard input and output.
void round_trip(int port, const std::string& root, const std::string& dir, const tmpdir& t) {
    std::string image = random_bytes(image_size, 7);
    write_file(root + "/" + dir + "image", image);
    for (bool active : {false, true}) {
        SCOPED_TRACE(active ? "active" : "passive");
        std::vector<std::string> mode;
        if (active) mode.push_back("-A");
        std::string got = t.path + "/got";
        unlink(got.c_str());
        auto args = mode;
        args.insert(args.end(), {"-o", got, url(port, dir + "image")});
        ftp_result r = run_ftp(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(got) == image) << "get to a file";
        EXPECT_NE(r.err.find(std::to_string(image_size) + " bytes received"), std::string::npos) << r.err;

        args = mode;
        args.insert(args.end(), {"-o", "-", url(port, dir + "image")});
        r = run_ftp(args, "", got);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(got) == image) << "get to standard output";

        args = mode;
        args.insert(args.end(), {"-u", url(port, dir + "stored")});
        r = run_ftp(args, got);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(root + "/" + dir + "stored") == image) << "put from standard input";
        EXPECT_NE(r.err.find(std::to_string(image_size) + " bytes sent"), std::string::npos) << r.err;
        unlink((root + "/" + dir + "stored").c_str());
    }
}

TEST(ftp, pyftpdlib_get_and_put) {
    if (!have_pyftpdlib()) GTEST_SKIP() << "no python3-pyftpdlib";
    tmpdir t;
    server s;
    start_pyftpdlib(s, t, t.path);
    ASSERT_NE(s.port, 0);
    round_trip(s.port, t.path, "", t);
}

TEST(ftp, vsftpd_get_and_put) {
    if (access(vsftpd, X_OK) != 0) GTEST_SKIP() << "no vsftpd";
    tmpdir t;
    std::string root = t.path + "/root";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/pub").c_str(), 0777);
    chmod((root + "/pub").c_str(), 0777);
    server s;
    start_vsftpd(s, t, root);
    ASSERT_NE(s.port, 0);
    round_trip(s.port, root, "pub/", t);
}

// Data-connection variants: EPSV refused (PASV next), PASV naming an unreachable address (the
// data connection still goes to the control connection's peer), EPRT refused (PORT next).
TEST(ftp, data_connection_fallbacks) {
    if (!have_pyftpdlib()) GTEST_SKIP() << "no python3-pyftpdlib";
    struct variant { std::vector<std::string> server; const char* mode; const char* used; };
    const variant variants[] = {
        {{"--refuse", "EPSV"}, "-v", "---> PASV"},
        {{"--refuse", "EPSV", "--masquerade", "10.255.255.1"}, "-v", "---> PASV"},
        {{"--refuse", "EPRT"}, "-vA", "---> PORT"},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.used);
        tmpdir t;
        std::string image = random_bytes(200000, 3);
        write_file(t.path + "/f", image);
        server s;
        start_pyftpdlib(s, t, t.path, v.server);
        ASSERT_NE(s.port, 0);
        std::string got = t.path + "/got";
        ftp_result r = run_ftp({v.mode, "-o", got, url(s.port, "f")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(got) == image);
        EXPECT_NE(r.err.find(v.used), std::string::npos) << r.err;
        r = run_ftp({v.mode, "-u", url(s.port, "g")}, got);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(t.path + "/g") == image);
    }
}

// The local side failing mid-download: a short write (the end of a disk, here the file-size
// limit) and a full device. The tool stops, says so, and counts only the bytes written.
TEST(ftp, local_write_failures) {
    if (!have_pyftpdlib()) GTEST_SKIP() << "no python3-pyftpdlib";
    tmpdir t;
    write_file(t.path + "/image", random_bytes(1 << 20, 9));
    server s;
    start_pyftpdlib(s, t, t.path);
    ASSERT_NE(s.port, 0);
    ftp_result r = run_ftp({"-o", t.path + "/got", url(s.port, "image")}, "", "", 100000);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("short write, 34464 of 65536 bytes"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("transfer failed after 100000 bytes received"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(t.path + "/got").size(), 100000u);
    r = run_ftp({"-o", "/dev/full", url(s.port, "image")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("/dev/full: No space left"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("transfer failed after 0 bytes received"), std::string::npos) << r.err;
    // The session is still usable for the next transfer after an aborted one.
    r = run_ftp({"-o", t.path + "/got", url(s.port, "image")});
    EXPECT_EQ(r.status, 0) << r.err;
}

// Failures: each has its message, a non-zero status, and leaves no data behind.
TEST(ftp, refusals) {
    if (!have_pyftpdlib()) GTEST_SKIP() << "no python3-pyftpdlib";
    tmpdir t;
    write_file(t.path + "/f", "data");
    server s;
    start_pyftpdlib(s, t, t.path, {"--user", "joe", "--password", "s3cret"});
    ASSERT_NE(s.port, 0);
    struct failure { const char* name; std::string url; const char* message; };
    const failure cases[] = {
        {"wrong password", url(s.port, "f", "joe:wrong@"), "ftp: login refused: 530"},
        {"no such user", url(s.port, "f"), "ftp: login refused: 530"},
        {"missing file", url(s.port, "nothere", "joe:s3cret@"), "ftp: RETR nothere: 550"},
        {"no server", url(free_port(), "f"), "Connection refused"},
        {"end of line in the path", url(s.port, "f%0d%0aDELE%20f", "joe:s3cret@"), "bad path"},
        {"host name", "ftp://localhost/f", "host must be an IPv4 address"},
        {"port out of range", "ftp://127.0.0.1:65536/f", "bad port"},
        {"no file name", url(s.port, "", "joe:s3cret@"), "no file name in the URL"},
        {"password in a malformed URL", "ftp://joe:s3cret@127.0.0.1:99999/f",
         "ftp: ftp://joe:***@127.0.0.1:99999/f: bad port"},
        {"bare slash in the password", "ftp://joe:s3/cret@127.0.0.1/f",
         "ftp: ftp://joe:***@127.0.0.1/f: bad port"},
        {"not ftp", "http://joe:s3cret@127.0.0.1/f", "ftp: http://joe:***@127.0.0.1/f: not an ftp:// URL"},
    };
    for (const auto& c : cases) {
        std::string got = t.path + "/got";
        unlink(got.c_str());
        ftp_result r = run_ftp({"-o", "-", c.url}, "", got);
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.find("cret"), std::string::npos) << c.name << ": the password shown: " << r.err;
        EXPECT_EQ(read_file(got), "") << c.name;
    }
    // A refused login leaves an existing local file as it was.
    write_file(t.path + "/kept", "old");
    ftp_result r = run_ftp({"-o", t.path + "/kept", url(s.port, "f", "joe:wrong@")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(t.path + "/kept"), "old");
    r = run_ftp({"-o", t.path + "/got", url(s.port, "f", "joe:s3cret@")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(t.path + "/got"), "data");
}

// The room of a download (-m, a disk's size) and the progress line (-p). A file the server
// announces as larger than the room is refused before anything is written; one whose size
// is not announced stops before the piece that would overflow the room.
TEST(ftp, room_and_progress) {
    if (!have_pyftpdlib()) GTEST_SKIP() << "no python3-pyftpdlib";
    const size_t size = (1 << 20) + 100;
    const std::string n = std::to_string(size);
    const std::string image = random_bytes(size, 13);
    struct room_case {
        const char* name; std::vector<std::string> server; size_t room;
        int status; size_t written; const char* message;
        const char* first;                 // said before any byte moves, or nothing
    };
    const room_case cases[] = {
        {"exactly the size", {}, size, 0, size, "of 1048676 bytes (100%)", nullptr},
        {"one byte short, size announced", {}, size - 1, 1, 0,
         "ftp: image: 1048676 bytes, larger than the 1048675 bytes of ", nullptr},
        {"one byte short, no SIZE", {"--refuse", "SIZE"}, size - 1, 1, 1 << 20,
         "the file is larger than its room of 1048675 bytes",
         "ftp: image: the server does not tell the size: a file larger than the 1048675 bytes of "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tmpdir t;
        write_file(t.path + "/image", image);
        server s;
        start_pyftpdlib(s, t, t.path, c.server);
        ASSERT_NE(s.port, 0);
        std::string got = t.path + "/got";
        ftp_result r = run_ftp({"-p", "-m", std::to_string(c.room), "-o", got, url(s.port, "image")});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        std::string disk = read_file(got);
        EXPECT_EQ(disk.size(), c.written);
        EXPECT_TRUE(disk == image.substr(0, c.written)) << "only a prefix of the image is written";
        if (c.first != nullptr) {
            EXPECT_LT(r.err.find(c.first), r.err.find("ftp: 0 of ")) << r.err;
        } else {
            EXPECT_EQ(r.err.find("does not tell the size"), std::string::npos) << r.err;
        }
        if (c.status != 0) {
            EXPECT_NE(r.err.find("transfer failed after " + std::to_string(c.written) + " bytes received"),
                      std::string::npos) << r.err;
        }
    }
    // Uploads: a percentage when the size is given, bytes and a rate when it is not.
    tmpdir t;
    write_file(t.path + "/image", image);
    server s;
    start_pyftpdlib(s, t, t.path);
    ASSERT_NE(s.port, 0);
    ftp_result r = run_ftp({"-p", "-s", n, "-u", url(s.port, "up"), t.path + "/image"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("ftp: " + n + " of " + n + " bytes (100%), "), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(t.path + "/up") == image);
    r = run_ftp({"-p", "-u", url(s.port, "up2"), t.path + "/image"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("ftp: " + n + " bytes, "), std::string::npos) << r.err;
    // A given size is sent exactly (a raw disk is never read past its end); a source that
    // ends before it is a failed upload.
    r = run_ftp({"-s", "70000", "-u", url(s.port, "part"), t.path + "/image"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(t.path + "/part") == image.substr(0, 70000));
    r = run_ftp({"-s", std::to_string(size + 1), "-u", url(s.port, "more"), t.path + "/image"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("ended after " + n + " of " + std::to_string(size + 1) + " bytes"),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find("transfer failed after " + n + " bytes sent"), std::string::npos) << r.err;
    // Options that do not fit the direction, or are not byte counts.
    for (std::vector<std::string> bad : {std::vector<std::string>{"-m", "10", "-u", url(s.port, "x")},
                                         {"-s", "10", "-o", "-", url(s.port, "image")},
                                         {"-m", "12k", "-o", "-", url(s.port, "image")}}) {
        r = run_ftp(bad);
        EXPECT_EQ(r.status, 1) << r.err;
    }
}

// A greeting line longer than the tool's line buffer.
TEST(ftp, overlong_reply_line) {
    if (!have_pyftpdlib()) GTEST_SKIP() << "no python3-pyftpdlib";
    tmpdir t;
    server s;
    start_pyftpdlib(s, t, t.path, {"--banner-len", "5000"});
    ASSERT_NE(s.port, 0);
    ftp_result r = run_ftp({"-o", "-", url(s.port, "f")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("reply line longer than 1024 bytes"), std::string::npos) << r.err;
}

// The server killed in the middle of a slow transfer, both ways: the tool fails and says how
// many bytes it moved.
TEST(ftp, server_killed_mid_transfer) {
    if (!have_pyftpdlib()) GTEST_SKIP() << "no python3-pyftpdlib";
    for (bool put : {false, true}) {
        SCOPED_TRACE(put ? "put" : "get");
        tmpdir t;
        std::string image = random_bytes(4 << 20, 11);
        server s;
        start_slow_server(s, t, image);
        ASSERT_NE(s.port, 0);
        std::string got = t.path + "/got";
        int err_fd;
        pid_t pid = put ? spawn_ftp({"-u", url(s.port, "up")}, t.path + "/image", "", &err_fd)
                        : spawn_ftp({"-o", got, url(s.port, "image")}, "", "", &err_fd);
        // Wait (at most 20 s) until bytes have arrived at the far side.
        std::string watched = put ? t.path + "/up" : got;
        struct stat st;
        for (int i = 0; i < 1000; ++i) {
            if (stat(watched.c_str(), &st) == 0 && st.st_size > 0) break;
            sleep_ms(20);
        }
        s.kill_now();
        ftp_result r = finish_ftp(pid, err_fd);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("transfer failed after"), std::string::npos) << r.err;
        if (!put) {
            size_t n = read_file(got).size();
            EXPECT_LT(n, image.size());
            EXPECT_NE(r.err.find("after " + std::to_string(n) + " bytes received"),
                      std::string::npos) << r.err;
        }
    }
}

// The process that writes or reads the local file killed in the middle of a transfer, both
// ways (a download from a slow server, an upload from a pipe that stops giving data): the
// tool does not wait for it, fails, and counts no byte the file did not get.
TEST(ftp, local_side_killed_mid_transfer) {
    if (!have_pyftpdlib()) GTEST_SKIP() << "no python3-pyftpdlib";
    for (bool put : {false, true}) {
        SCOPED_TRACE(put ? "put" : "get");
        tmpdir t;
        std::string image = random_bytes(4 << 20, 19);
        server s;
        start_slow_server(s, t, image);
        ASSERT_NE(s.port, 0);
        std::string got = t.path + "/got", fifo = t.path + "/fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        int err_fd, feed = -1;
        pid_t pid;
        if (put) {
            pid = spawn_ftp({"-u", url(s.port, "up")}, fifo, "", &err_fd);
            feed = open(fifo.c_str(), O_WRONLY);
            ASSERT_GE(feed, 0);
            ASSERT_EQ(write(feed, image.data(), 100000), 100000);   // a piece and a part
        } else {
            pid = spawn_ftp({"-o", got, url(s.port, "image")}, "", "", &err_fd);
        }
        // The tool's one child, once bytes have arrived at the far side (at most 20 s).
        std::string watched = put ? t.path + "/up" : got;
        std::string children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
        pid_t worker = 0;
        struct stat st;
        for (int i = 0; i < 1000 && worker == 0; ++i) {
            std::string c = read_file(children);
            if (stat(watched.c_str(), &st) == 0 && st.st_size > 0 && !c.empty()) worker = std::stoi(c);
            else sleep_ms(20);
        }
        ASSERT_NE(worker, 0);
        kill(worker, SIGKILL);
        ftp_result r = finish_ftp(pid, err_fd);
        if (feed >= 0) close(feed);
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string ended = "the local side's process ended";
        EXPECT_NE(r.err.find(ended), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(ended), r.err.rfind(ended)) << "said once: " << r.err;
        size_t at = r.err.find("transfer failed after ");
        ASSERT_NE(at, std::string::npos) << r.err;
        unsigned long long n = std::stoull(r.err.substr(at + 22));
        if (put) EXPECT_EQ(n, ftp_piece_bytes) << r.err;   // the part never went
        else EXPECT_LE(n, read_file(got).size()) << r.err;
    }
}

// An interrupt in the middle of a slow transfer, both ways: the write in hand is finished, the
// tool says how many bytes reached the file (or the server: its own count, which the reset
// makes smaller than what the local socket took) and ends with 130 at once; the last
// progress line shows that count, not an earlier one, and the file holds exactly it. A
// server that will not tell the size leaves an upload's count unconfirmed, and said so: the
// bytes the socket took, of which the server holds no more.
TEST(ftp, interrupted_transfer) {
    if (!have_pyftpdlib()) GTEST_SKIP() << "no python3-pyftpdlib";
    struct interrupted_case { const char* name; bool put, size_refused; };
    constexpr interrupted_case cases[] = {
        {"get", false, false}, {"put", true, false}, {"put, SIZE refused", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool put = c.put;
        tmpdir t;
        // (An upload larger than what the host's socket buffers take at once.)
        std::string image = random_bytes(put ? 12 << 20 : 4 << 20, 17);
        server s;
        if (c.size_refused) {
            write_file(t.path + "/image", image);
            start_pyftpdlib(s, t, t.path, {"--throttle", "262144", "--refuse", "SIZE"});
        } else {
            start_slow_server(s, t, image);
        }
        ASSERT_NE(s.port, 0);
        std::string got = t.path + "/got";
        int err_fd;
        pid_t pid = put ? spawn_ftp({"-p", "-s", std::to_string(image.size()), "-u", url(s.port, "up")},
                                    t.path + "/image", "", &err_fd)
                        : spawn_ftp({"-p", "-o", got, url(s.port, "image")}, "", "", &err_fd);
        // Interrupted once a progress line has been drawn (at most 20 s).
        std::string early;
        const std::string drawn = " of " + std::to_string(image.size()) + " bytes (";
        for (int i = 0; i < 200 && early.find(drawn) == std::string::npos; ++i) {
            pollfd p = {err_fd, POLLIN, 0};
            char buf[256];
            ssize_t n = poll(&p, 1, 100) == 1 ? read(err_fd, buf, sizeof(buf)) : 0;
            if (n > 0) early.append(buf, static_cast<size_t>(n));
        }
        kill(pid, SIGINT);
        timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        ftp_result r = finish_ftp(pid, err_fd);
        clock_gettime(CLOCK_MONOTONIC, &end);
        r.err = early + r.err;
        EXPECT_EQ(r.status, 130) << r.err;
        // An interrupted upload asks the server for its count, and the server answers only once
        // it has read what its socket already held when the reset came: at the throttled rate
        // that can be several seconds of data. Waiting for the rest of the upload would take
        // well over 40 s.
        EXPECT_LT(end.tv_sec - start.tv_sec, put ? 30 : 10) << "no wait on the server";
        EXPECT_EQ(r.err.find("transfer failed"), std::string::npos) << r.err;
        size_t at = r.err.find("ftp: interrupted: ");
        ASSERT_NE(at, std::string::npos) << r.err;
        unsigned long long n = std::stoull(r.err.substr(at + 18));
        const std::string said = !put ? " bytes written to " + got + "\n"
                                 : c.size_refused ? " bytes handed to the network; the server did not say how many it holds\n"
                                                  : " bytes sent to the server\n";
        EXPECT_NE(r.err.find(std::to_string(n) + said), std::string::npos) << r.err;
        EXPECT_GT(n, 0u);
        EXPECT_LT(n, image.size());
        size_t last = r.err.rfind(" of " + std::to_string(image.size()) + " bytes (");
        ASSERT_NE(last, std::string::npos) << r.err;
        size_t line = r.err.rfind("ftp: ", last);
        EXPECT_EQ(std::stoull(r.err.substr(line + 5)), n) << "the last progress line: " << r.err;
        std::string held = read_file(put ? t.path + "/up" : got);
        if (c.size_refused) EXPECT_LE(held.size(), n);
        else EXPECT_EQ(held.size(), n);
        EXPECT_TRUE(held == image.substr(0, held.size()));
    }
}

// The interactive commands, from a script on standard input.
TEST(ftp, interactive_commands) {
    if (!have_pyftpdlib()) GTEST_SKIP() << "no python3-pyftpdlib";
    tmpdir t;
    mkdir((t.path + "/sub").c_str(), 0755);
    std::string image = random_bytes(300000, 5);
    write_file(t.path + "/sub/f", image);
    server s;
    start_pyftpdlib(s, t, t.path, {"--user", "joe", "--password", "pw"});
    ASSERT_NE(s.port, 0);
    std::string local = t.path + "/local";
    mkdir(local.c_str(), 0755);
    std::string script = "open 127.0.0.1 " + std::to_string(s.port) +
                         "\nuser joe wrong\nuser joe\npass pw\nbinary\ncd sub\npwd\nls\nget f " + local + "/a\n"
                         "passive off\nget f " + local + "/b\nput " + local + "/a g\n"
                         "get nothere " + local + "/c\nquit\n";
    write_file(t.path + "/script", script);
    std::string out = t.path + "/out";
    ftp_result r = run_ftp({}, t.path + "/script", out);
    EXPECT_EQ(r.status, 1) << "two commands failed: " << r.err;
    EXPECT_NE(r.err.find("257 \"/sub\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Passive mode off."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ftp: RETR nothere: 550"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ftp: login refused: 530"), std::string::npos) << r.err;
    EXPECT_NE(read_file(out).find(" f\r\n"), std::string::npos) << read_file(out);
    EXPECT_TRUE(read_file(local + "/a") == image);
    EXPECT_TRUE(read_file(local + "/b") == image);
    EXPECT_TRUE(read_file(t.path + "/sub/g") == image);
}

// A scripted server: writes the given bytes, then reads until the client goes. It is a child
// process, not a thread: the tool runs in forked children of this process, and a fork taken
// while another thread holds an allocator lock leaves the child waiting on it for ever.
struct scripted {
    int listener = -1;
    int port = 0;
    pid_t pid = -1;
    explicit scripted(const std::string& script) {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        host_sockaddr_in a = host_loopback_addr(0);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(listener, 1);
        socklen_t len = sizeof(a);
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = host_htons(a.sin_port);
        pid = fork();
        if (pid == 0) {
            pollfd p = {listener, POLLIN, 0};
            if (poll(&p, 1, 30000) != 1) _exit(0);
            int c = accept(listener, nullptr, nullptr);
            (void)!write(c, script.data(), script.size());
            shutdown(c, SHUT_WR);
            char buf[256];
            pollfd q = {c, POLLIN, 0};
            while (poll(&q, 1, 30000) == 1 && read(c, buf, sizeof(buf)) > 0) {}
            _exit(0);
        }
    }
    ~scripted() {
        close(listener);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

// Replies no real server sends, from a server that writes its whole side of the dialogue
// at once: the client takes one reply per command in order.
TEST(ftp, hostile_replies) {
    const std::string login = "220 hi\r\n331 pw\r\n230 in\r\n200 binary\r\n213 10\r\n";
    std::string many = "220-hello\r\n";
    for (int i = 0; i < 300; ++i) many += "more\r\n";
    struct hostile { const char* name; std::string script; const char* message; };
    const hostile cases[] = {
        {"truncated multi-line reply", "220-hello\r\n220-still", "connection closed by the server"},
        {"not FTP", "SSH-2.0-x\r\n", "not a reply from an FTP server"},
        {"code out of range", "620 hello\r\n", "not a reply from an FTP server"},
        {"endless multi-line reply", many, "reply longer than 256 lines"},
        {"closing at once", "421 Too many users\r\n", "server closed the connection: 421"},
        {"silence then close", "", "connection closed by the server"},
        {"not ready", "520 go away\r\n", "520 go away"},
        {"multi-line reply ended by another code", "220-a\r\n230 b\r\n", "connection closed by the server"},
        {"PASV reply without a port", login + "500 no\r\n227 Entering Passive Mode\r\n",
         "cannot read the PASV reply: 227 Entering Passive Mode"},
        {"passive mode refused", login + "500 no\r\n502 no\r\n", "passive mode refused: 502 no"},
    };
    for (const auto& c : cases) {
        scripted srv(c.script);
        ftp_result r = run_ftp({"-o", "-", url(srv.port, "f")});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    }
}

TEST(ftp, passive_reply_parsing) {
    struct reply { const char* text; uint16_t epsv, pasv; };
    const reply cases[] = {
        {"229 Entering Extended Passive Mode (|||6446|)", 6446, 0},
        {"229 ok (!!!65535!)", 65535, 0},
        {"229 ok (|||0|)", 0, 0},
        {"229 ok (|||65536|)", 0, 0},
        {"229 ok (|||99999999999999999999|)", 0, 0},
        {"229 ok (|1|1.2.3.4|80|)", 0, 0},
        {"229 ok (|||80)", 0, 0},
        {"229 ok (111801)", 0, 0},
        {"229 ok", 0, 0},
        {"227 Entering Passive Mode (10,0,0,1,19,137)", 0, 5001},
        {"227 =127,0,0,1,4,1", 0, 1025},
        {"227 Entering Passive Mode (10,0,0,1,256,1)", 0, 0},
        {"227 Entering Passive Mode (10,0,0,1,19)", 0, 0},
        {"227 Entering Passive Mode (10,0,0,1,0,0)", 0, 0},
        {"227 ok", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ftp_parse_epsv(c.text), c.epsv) << c.text;
        if (c.text[2] == '7') {
            EXPECT_EQ(ftp_parse_pasv(c.text), c.pasv) << c.text;
        }
    }
}

}  // namespace
