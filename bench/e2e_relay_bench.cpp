// End-to-end measurement of the relay program: a headset played on a pseudo-terminal at the
// real rate with a counting raw sample, the relay as its own process, and raw TCP clients on
// loopback. Reports per-sample latency (the headset's write to a client's read), the
// fraction of samples delivered to every client, and the relay's CPU and peak memory.
//
//   e2e_relay_bench [--benchmark_filter=...]
//
// Each case runs a few seconds of wall time; the counters are the measurement.

#include "streamgen/StreamGenerator.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <pty.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fresh folder with the user's directories, removed at the end.
struct World {
    World() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "e2e-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root = pattern;
        for (const char* dir : {"home", "config", "documents", "devices", "bin"}) {
            std::filesystem::create_directories(root / dir);
        }
        // A name of its own, so no other relay of the user counts as a first instance.
        program = root / "bin" / ("vrelay-bench-" + std::to_string(::getpid() % 100));
        std::filesystem::create_symlink(std::filesystem::path(VANTREL_BIN_DIR) / "vantrel-relay",
                                        program);
    }
    ~World() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::filesystem::path root;
    std::filesystem::path program;
};

// The headset: a pty whose slave is linked as tty.LumoPulseMobile-Bench, streaming counting
// raw packets at 512 a second from its own thread, noting when each sample was written.
class Headset {
public:
    explicit Headset(const std::filesystem::path& devices) {
        char name[256] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
            throw std::runtime_error("openpty failed");
        }
        link_ = devices / "tty.LumoPulseMobile-Bench";
        std::filesystem::create_symlink(name, link_);
        writer_ = std::thread([this] { run(); });
    }
    ~Headset() {
        stop_.store(true);
        writer_.join();
        std::error_code ec;
        std::filesystem::remove(link_, ec);
        ::close(master_);
        ::close(slave_);
    }
    // When the sample with this 16-bit value was last written.
    Clock::time_point writtenAt(std::uint16_t value) const {
        return Clock::time_point(Clock::duration(written_[value].load()));
    }
    // Raw samples written so far.
    std::uint64_t samplesWritten() const { return samples_.load(); }

private:
    void run() {
        vantrel::StreamOptions options;
        options.countingRaw = true;
        vantrel::StreamGenerator generator(options);
        const auto start = Clock::now();
        std::uint64_t raw = 0;
        while (!stop_.load()) {
            const auto before = generator.stats().rawPackets;
            auto packet = generator.next();
            const bool isRaw = generator.stats().rawPackets != before;
            if (isRaw) {
                std::this_thread::sleep_until(
                    start + std::chrono::nanoseconds(raw * 1'000'000'000ull / 512));
                written_[static_cast<std::uint16_t>(raw)].store(
                    Clock::now().time_since_epoch().count());
            }
            const std::uint8_t* data = packet.data();
            std::size_t left = packet.size();
            while (left > 0) {
                ssize_t n = ::write(master_, data, left);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    break;
                }
                data += n;
                left -= static_cast<std::size_t>(n);
            }
            if (isRaw) {
                samples_.store(++raw);
            }
        }
    }

    int master_ = -1;
    int slave_ = -1; // kept open so the line exists before the relay opens it
    std::filesystem::path link_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> samples_{0};
    std::array<std::atomic<Clock::rep>, 65536> written_{};
    std::thread writer_;
};

// The relay program, its standard error in a file.
class RelayProcess {
public:
    RelayProcess(const World& world, const std::vector<std::string>& extra) {
        stderrPath_ = world.root / "relay.err";
        std::vector<std::string> args = {world.program.string(), "--port", "0", "--device-dir",
                                         (world.root / "devices").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_", 0) != 0) {
                env.push_back(entry);
            }
        }
        env.push_back("HOME=" + (world.root / "home").string());
        env.push_back("XDG_CONFIG_HOME=" + (world.root / "config").string());
        env.push_back("XDG_DOCUMENTS_DIR=" + (world.root / "documents").string());
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            throw std::runtime_error("cannot start the relay");
        }
        posix_spawn_file_actions_destroy(&actions);
        const auto deadline = Clock::now() + 10s;
        const std::string marker = "Listening on port ";
        while (Clock::now() < deadline) {
            auto text = readFile(stderrPath_);
            if (auto at = text.find(marker); at != std::string::npos) {
                port_ = static_cast<std::uint16_t>(std::stoi(text.substr(at + marker.size(), 6)));
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        throw std::runtime_error("the relay did not listen: " + readFile(stderrPath_));
    }
    ~RelayProcess() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::uint16_t port() const { return port_; }
    // CPU time used so far (user + system), in seconds.
    double cpuSeconds() const {
        std::string stat = readFile("/proc/" + std::to_string(pid_) + "/stat");
        std::istringstream in(stat.substr(stat.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0;
        unsigned long long stime = 0;
        for (int i = 3; i <= 15 && in >> field; ++i) {
            if (i == 14) {
                utime = std::stoull(field);
            } else if (i == 15) {
                stime = std::stoull(field);
            }
        }
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    // A field of /proc/<pid>/status in kB (VmHWM, VmRSS).
    double statusKb(const std::string& key) const {
        std::istringstream in(readFile("/proc/" + std::to_string(pid_) + "/status"));
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(key + ":", 0) == 0) {
                return std::stod(line.substr(key.size() + 1));
            }
        }
        return 0;
    }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::filesystem::path stderrPath_;
};

// Raw clients read by one epoll thread; every raw line is matched to its write time.
class Clients {
public:
    Clients(std::uint16_t port, int count, const Headset& headset) : headset_(headset) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        for (int i = 0; i < count; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
            }
            const char* config = "{\"enableRawOutput\": true, \"format\": \"Json\"}\r\n";
            if (::send(fd, config, std::strlen(config), MSG_NOSIGNAL) < 0) {
                throw std::runtime_error("send failed");
            }
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u32 = static_cast<std::uint32_t>(i);
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
            clients_.push_back({fd, {}, 0, 0});
        }
        reader_ = std::thread([this] { run(); });
    }
    ~Clients() {
        stop_.store(true);
        reader_.join();
        for (auto& c : clients_) {
            ::close(c.fd);
        }
        ::close(epoll_);
    }
    // Starts the tally: samples written from now on, `first` being the next one.
    void startWindow(std::uint64_t first) {
        std::lock_guard guard(mutex_);
        windowFirst_ = first;
        windowStart_ = Clock::now();
        windowStop_ = Clock::time_point::max();
        counting_ = true;
        latencies_.clear();
        for (auto& c : clients_) {
            c.inWindow = 0;
        }
    }
    // Ends the window before sample `end`; the tally stops once those have had time to arrive.
    void endWindow(std::uint64_t end, Clock::time_point at) {
        {
            std::lock_guard guard(mutex_);
            windowEnd_ = end;
            windowStop_ = at;
        }
        std::this_thread::sleep_for(500ms);
        std::lock_guard guard(mutex_);
        counting_ = false;
    }
    // Whether every client has received a raw sample.
    bool allStreaming() {
        std::lock_guard guard(mutex_);
        return std::all_of(clients_.begin(), clients_.end(),
                           [](const auto& c) { return c.any > 0; });
    }
    // Smallest and mean fraction of the window's samples a client received.
    std::pair<double, double> delivered() {
        std::lock_guard guard(mutex_);
        const double expected = static_cast<double>(windowEnd_ - windowFirst_);
        double least = 1e9;
        double sum = 0;
        for (const auto& c : clients_) {
            const double fraction = static_cast<double>(c.inWindow) / expected;
            least = std::min(least, fraction);
            sum += fraction;
        }
        return {least, sum / static_cast<double>(clients_.size())};
    }
    // Latencies of the window in microseconds, sorted.
    std::vector<double> latencies() {
        std::lock_guard guard(mutex_);
        std::sort(latencies_.begin(), latencies_.end());
        return latencies_;
    }

private:
    struct Client {
        int fd;
        std::string pending;
        std::uint64_t any;
        std::uint64_t inWindow;
    };

    void run() {
        std::vector<epoll_event> events(256);
        char buffer[65536];
        while (!stop_.load()) {
            int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
            const auto now = Clock::now();
            for (int i = 0; i < n; ++i) {
                auto& c = clients_[events[static_cast<std::size_t>(i)].data.u32];
                ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
                    continue;
                }
                c.pending.append(buffer, static_cast<std::size_t>(got));
                handleLines(c, now);
            }
        }
    }

    void handleLines(Client& c, Clock::time_point now) {
        static const std::string prefix = "{\"rawEeg\":";
        std::size_t at = 0;
        std::lock_guard guard(mutex_);
        for (;;) {
            auto start = c.pending.find(prefix, at);
            if (start == std::string::npos) {
                break;
            }
            auto end = c.pending.find('}', start);
            if (end == std::string::npos) {
                at = start;
                break;
            }
            const int value = std::atoi(c.pending.c_str() + start + prefix.size());
            const auto key = static_cast<std::uint16_t>(value);
            ++c.any;
            if (counting_) {
                const auto writtenAt = headset_.writtenAt(key);
                const double micros =
                    std::chrono::duration<double, std::micro>(now - writtenAt).count();
                if (writtenAt >= windowStart_ && writtenAt < windowStop_) {
                    ++c.inWindow;
                    latencies_.push_back(micros);
                }
            }
            at = end + 1;
        }
        c.pending.erase(0, at);
    }

    const Headset& headset_;
    int epoll_ = -1;
    std::vector<Client> clients_;
    std::mutex mutex_;
    bool counting_ = false;
    std::uint64_t windowFirst_ = 0;
    std::uint64_t windowEnd_ = 0;
    Clock::time_point windowStart_;
    Clock::time_point windowStop_;
    std::vector<double> latencies_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) {
        return 0;
    }
    auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    return sorted[index];
}

// One run: the relay with `interval`, `clients` raw clients, `seconds` measured.
void measure(benchmark::State& state, const std::string& interval, int clients, double seconds) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    for (auto _ : state) {
        World world;
        Headset headset(world.root / "devices");
        RelayProcess relay(world, {"--dispatch-interval", interval});
        Clients readers(relay.port(), clients, headset);
        for (auto deadline = Clock::now() + 10s;
             !readers.allStreaming() && Clock::now() < deadline;) {
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(500ms);
        const double cpuBefore = relay.cpuSeconds();
        const auto started = Clock::now();
        readers.startWindow(headset.samplesWritten());
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const auto stopped = Clock::now();
        const std::uint64_t written = headset.samplesWritten();
        const double cpuAfter = relay.cpuSeconds();
        const double wall = std::chrono::duration<double>(stopped - started).count();
        readers.endWindow(written, stopped);

        const auto lat = readers.latencies();
        const auto [least, mean] = readers.delivered();
        state.counters["p50_ms"] = percentile(lat, 0.50) / 1000;
        state.counters["p99_ms"] = percentile(lat, 0.99) / 1000;
        state.counters["max_ms"] = lat.empty() ? 0 : lat.back() / 1000;
        state.counters["delivered_min"] = least;
        state.counters["delivered_mean"] = mean;
        state.counters["cpu_pct"] = (cpuAfter - cpuBefore) / wall * 100;
        state.counters["peak_rss_MB"] = relay.statusKb("VmHWM") / 1024;
    }
}

void BM_LatencyDefaultInterval(benchmark::State& state) {
    measure(state, "0.02", 1, 5);
}
void BM_LatencyZeroInterval(benchmark::State& state) {
    measure(state, "0", 1, 5);
}
void BM_RawClients(benchmark::State& state) {
    measure(state, "0.02", static_cast<int>(state.range(0)), 5);
}

BENCHMARK(BM_LatencyDefaultInterval)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LatencyZeroInterval)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RawClients)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace
