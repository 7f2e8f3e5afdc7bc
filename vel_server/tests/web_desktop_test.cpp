// velmora-desktop --no-window as a real process: the printed address answers
// the health probe, Ctrl+C ends it with status 0, and a start-up failure
// ends it before any address is printed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "web_test_support.h"

extern char** environ;

namespace vel::server::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using web_test::TempDir;

// The desktop program of the same build (built with the test binaries).
fs::path desktop_binary() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "vel_desktop" / "velmora-desktop";
}

class Process {
 public:
  // Runs `program` with `args`, this environment less VEL_SETTINGS_MODULE and
  // VEL_DATA_DIR, plus `extra`; standard output comes through a pipe.
  Process(const fs::path& program, const std::vector<std::string>& args, const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!entry.starts_with("VEL_SETTINGS_MODULE=") && !entry.starts_with("VEL_DATA_DIR=")) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<std::string> argv_s = {program.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> argv, envp;
      for (auto& a : argv_s) argv.push_back(a.data());
      for (auto& e : env) envp.push_back(e.data());
      argv.push_back(nullptr);
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // The next line of standard output, or "" when none comes within `timeout`
  // (or the output ends).
  std::string read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buffer_.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[512];
      const ssize_t n = ::read(out_, buf, sizeof(buf));
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
    const auto nl = buffer_.find('\n');
    std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    return line;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status, or -1 when the process has not ended within `timeout`
  // (or ended by a signal).
  int wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string buffer_;
};

// A GET over a new loopback connection; the whole answer as sent.
std::string http_get(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(WebDesktop, NoWindowPrintsAnAddressThatAnswersAndStopsOnCtrlC) {
  ASSERT_TRUE(fs::exists(desktop_binary())) << desktop_binary() << " is not built";
  TempDir tmp;
  // --no-window counts anywhere among the arguments; others are ignored.
  Process desktop(desktop_binary(), {"--otra-cosa", "--no-window"}, {"VEL_DATA_BASE=" + tmp.path().string()});
  const std::string line = desktop.read_line(60s);
  const std::string head = "[vel-desktop] sirviendo en http://127.0.0.1:";
  const std::string tail = "/ (Ctrl+C para salir)";
  ASSERT_TRUE(line.starts_with(head) && line.ends_with(tail)) << "printed: '" << line << "'";
  const std::string digits = line.substr(head.size(), line.size() - head.size() - tail.size());
  ASSERT_TRUE(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) << line;
  const int port = std::stoi(digits);

  const std::string answer = http_get(port, "/healthz/");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
  // A new installation opens on the first-run welcome, a page of the shell.
  const std::string inicio = http_get(port, "/");
  EXPECT_TRUE(inicio.starts_with("HTTP/1.1 302")) << inicio;
  EXPECT_NE(inicio.find("Location: /bienvenida/\r\n"), std::string::npos) << inicio;
  EXPECT_NE(http_get(port, "/bienvenida/").find("vel_ui/vendor/htmx.min.js"), std::string::npos);
  // The database was prepared in the data folder of the active environment.
  EXPECT_TRUE(fs::exists(tmp.path() / "produccion" / "local.sqlite3"));

  desktop.signal(SIGINT);
  EXPECT_EQ(desktop.wait(30s), 0);
}

TEST(WebDesktop, StartUpFailureEndsBeforeServing) {
  TempDir tmp;
  web_test::write_file(tmp.path() / "no-es-carpeta", "");
  // The data folder cannot be created: its parent is a file.
  Process desktop(desktop_binary(), {"--no-window"}, {"VEL_DATA_BASE=" + (tmp.path() / "no-es-carpeta").string()});
  EXPECT_EQ(desktop.read_line(60s), "");
  EXPECT_EQ(desktop.wait(30s), 1);
}

}  // namespace
}  // namespace vel::server::config
