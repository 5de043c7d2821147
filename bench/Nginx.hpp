#pragma once
// A real transfer server for benchmarks: nginx serving a folder on 127.0.0.1, with a private
// prefix and configuration in a folder of ours, and stopped by its pid.
//
// - nginx cannot listen on port 0, so we bind the ephemeral port ourselves and hand nginx the
//   listening socket the way it inherits sockets across an upgrade (the NGINX variable); no
//   fixed port, and no window in which another program could take the port.
// - A master and one worker: nginx only takes over inherited sockets with a master. SIGTERM to
//   the master stops both.
// - Started as root, the worker runs as "nobody": the served folder and everything above it
//   must be readable and searchable by others, or every answer is 403.
// - The error log goes to our stderr from the first line on (-e), so nothing is written below
//   /var/log.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class Nginx {
  public:
    // The nginx program on PATH or in /usr/sbin, or nothing.
    static std::optional<std::filesystem::path> program() {
        std::vector<std::filesystem::path> dirs = {"/usr/sbin", "/usr/local/sbin"};
        if (const char* path = std::getenv("PATH")) {
            std::string list = path;
            for (std::size_t start = 0; start <= list.size();) {
                auto end = list.find(':', start);
                if (end == std::string::npos) end = list.size();
                if (end > start) dirs.emplace_back(list.substr(start, end - start));
                start = end + 1;
            }
        }
        for (const auto& dir : dirs)
            if (::access((dir / "nginx").c_str(), X_OK) == 0) return dir / "nginx";
        return std::nullopt;
    }

    // Serves `root` from a prefix made in `work` (an empty folder of ours).
    Nginx(const std::filesystem::path& root, const std::filesystem::path& work) {
        auto nginx = program();
        if (!nginx) throw std::runtime_error("nginx is not installed (scripts/install-deps --bench installs it)");
        int fd = ::socket(AF_INET, SOCK_STREAM, 0); // inherited by nginx: no close-on-exec
        if (fd < 0) throw std::runtime_error("could not open a socket for nginx");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 511) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd);
            throw std::runtime_error("could not listen on a loopback port for nginx");
        }
        port_ = ntohs(address.sin_port);

        std::filesystem::create_directories(work / "logs");
        const auto conf = work / "nginx.conf";
        std::ofstream(conf) << "daemon off;\n"
                               "worker_processes 1;\n"
                               "error_log stderr error;\n"
                               "pid "
                            << (work / "nginx.pid").string()
                            << ";\n"
                               "events { worker_connections 64; }\n"
                               "http {\n"
                               "  access_log off;\n"
                               "  sendfile on;\n"
                               "  tcp_nopush on;\n"
                               "  default_type application/octet-stream;\n"
                               "  client_body_temp_path "
                            << work.string() << ";\n  proxy_temp_path " << work.string() << ";\n  fastcgi_temp_path "
                            << work.string() << ";\n  uwsgi_temp_path " << work.string() << ";\n  scgi_temp_path "
                            << work.string()
                            << ";\n"
                               "  server {\n"
                               "    listen 127.0.0.1:"
                            << port_ << ";\n    root " << root.string()
                            << ";\n"
                               "  }\n"
                               "}\n";

        std::vector<std::string> args = {nginx->string(), "-e", "stderr", "-p", work.string(), "-c", conf.string()};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = {"NGINX=" + std::to_string(fd) + ";"};
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("NGINX=", 0) != 0) env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        int spawned = ::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data());
        ::close(fd); // nginx holds it now; if nginx dies, connecting fails instead of hanging
        if (spawned != 0) throw std::runtime_error("could not start nginx");
        // The socket already listens, so requests wait in its queue until nginx takes over;
        // a quick exit means the configuration was refused.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("nginx stopped at once (see its messages above)");
        }
    }

    ~Nginx() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }

    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace bench
