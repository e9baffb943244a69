// The status of a project that is not started (detection, inspection, the
// start guide and the already-running test) and the listening-port scan,
// each with 2,000 listening sockets open on the machine, against reading
// the project's files and the listening tables alone in the same run. The status runs on the
// blocking pool, so its time is the page's wait, not a main-thread stall.
// Usage: build/bench/halvi_project_bench [rounds]
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_dir.hpp"
#include "bench/paired.hpp"
#include "platform/app.hpp"
#include "platform/runtime.hpp"
#include "project/listeners.hpp"
#include "project/runtime_commands.hpp"

namespace {

namespace fs = std::filesystem;
using namespace halvi;

constexpr int SOCKETS = 2000;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A small web project of the usual shape: a bundler whose port comes from
// an environment file, a README with start lines, a lock file and sources.
fs::path make_project(const fs::path& root) {
  write(root / "package.json", R"({
  "name": "shop-front",
  "private": true,
  "scripts": { "dev": "vite", "build": "tsc && vite build", "preview": "vite preview", "test": "vitest" },
  "dependencies": { "react": "^18.3.1", "react-dom": "^18.3.1", "react-router-dom": "^6.26.0" },
  "devDependencies": { "vite": "^5.4.0", "vitest": "^2.0.5", "typescript": "^5.5.4", "@vitejs/plugin-react": "^4.3.1" }
})");
  std::string lock = "{\n  \"name\": \"shop-front\",\n  \"lockfileVersion\": 3,\n  \"packages\": {\n";
  for (int i = 0; i < 400; ++i)
    lock += "    \"node_modules/pkg-" + std::to_string(i) + "\": { \"version\": \"1.0." + std::to_string(i) +
            "\", \"resolved\": \"https://registry.npmjs.org/pkg-" + std::to_string(i) + "/-/pkg-" + std::to_string(i) +
            "-1.0.0.tgz\", \"integrity\": \"sha512-" + std::string(86, 'a') + "\" },\n";
  lock += "    \"\": {}\n  }\n}\n";
  write(root / "package-lock.json", lock);
  write(root / "vite.config.ts",
        "// The dev server's port comes from the environment files.\n"
        "import { defineConfig, loadEnv } from 'vite';\nimport react from '@vitejs/plugin-react';\n"
        "export default defineConfig(({ mode }) => {\n  const { VITE_PORT } = loadEnv(mode, process.cwd());\n"
        "  return { plugins: [react()], server: { port: VITE_PORT, strictPort: true } };\n});\n");
  write(root / ".env", "# local settings\nVITE_PORT=48848\nVITE_API=http://localhost:48302\n");
  write(root / ".env.development", "VITE_PORT=48848\n");
  std::string readme =
      "# Shop front\n\nA small shop.\n\n## Start\n\n```bash\nnpm install\nnpm run dev\n```\n\n"
      "Open <http://localhost:48848/> in a browser. The API runs at http://localhost:48302.\n\n";
  for (int i = 0; i < 60; ++i) readme += "Some words about the project, line " + std::to_string(i) + ".\n";
  write(root / "README.md", readme);
  write(root / "index.html",
        "<!doctype html><html><body><div id=\"root\"></div>"
        "<script type=\"module\" src=\"/src/main.tsx\"></script></body></html>\n");
  for (int i = 0; i < 20; ++i)
    write(root / "src" / ("part" + std::to_string(i) + ".tsx"), "export function Part" + std::to_string(i) +
                                                                    "() {\n  return <div>part</div>;\n}\n" +
                                                                    std::string(1500, ' ') + "\n");
  write(root / "src/main.tsx", "import { createRoot } from 'react-dom/client';\ncreateRoot(document.body);\n");
  fs::create_directories(root / "node_modules/vite");
  write(root / "node_modules/vite/package.json", R"({"name":"vite","version":"5.4.0"})");
  return root;
}

// Listening loopback sockets of this process, as many other servers would.
struct Sockets {
  std::vector<int> fds;
  std::uint16_t first_port = 0;
  Sockets() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < SOCKETS + 256) {
      lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, SOCKETS + 256);
      setrlimit(RLIMIT_NOFILE, &lim);
    }
    for (int i = 0; i < SOCKETS; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
        if (fd >= 0) ::close(fd);
        break;
      }
      fds.push_back(fd);
      if (!first_port) {
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        first_port = ntohs(a.sin_port);
      }
    }
  }
  ~Sockets() {
    for (int fd : fds) ::close(fd);
  }
};

struct World {
  fs::path dir = halvi::bench::fresh_bench_dir("halvi-project-bench");
  fs::path project = make_project(dir / "shop-front");
  Sockets sockets;
  Runtime rt{2, 2};
  App app{"bench.app", AppPaths{dir / "data", dir / "data", dir / "data", dir / "data"}, rt};
  World() { fs::create_directories(dir / "data"); }
};

World& world() {
  static World w;
  return w;
}

// Every file of the project read once, as detection must.
std::size_t read_project_files(const fs::path& project) {
  std::size_t bytes = 0;
  for (auto it = fs::recursive_directory_iterator(project); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == "node_modules") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    bytes += text.size();
  }
  return bytes;
}

// Both listening tables read whole and their listening rows (state 0A)
// counted, as the already-running test must before it can say "not running".
std::size_t read_listening_rows() {
  std::size_t rows = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    int fd = ::open(table, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    char buf[64 * 1024];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    for (std::size_t at = text.find(" 0A "); at != std::string::npos; at = text.find(" 0A ", at + 4)) ++rows;
  }
  return rows;
}

// Per call, in milliseconds; each round repeats the call CALLS times.
constexpr int CALLS = 20;

template <class Fn>
double per_call_ms(Fn&& fn) {
  return halvi::bench::time_us([&] {
           for (int i = 0; i < CALLS; ++i) fn();
         }) /
         CALLS / 1000;
}

}  // namespace

// Usage: halvi_project_bench [rounds]
int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  auto& w = world();
  const std::string dir = w.project.string();
  std::printf("%zu listening sockets open\n", w.sockets.fds.size());
  std::size_t sink = 0;
  // get_project_runtime_status's work for a directory without a run,
  // against the project's files and the listening tables read alone.
  auto status = [&] {
    return per_call_ms([&] {
      auto s = project::probe_project_runtime(w.app, dir, std::nullopt);
      sink += s.command ? 1 : 0;
    });
  };
  auto floor = [&] {
    return per_call_ms([&] {
      sink += read_project_files(w.project);
      sink += read_listening_rows();
    });
  };
  status();
  floor();
  halvi::bench::print_header("ms");
  bool ok = halvi::bench::report(halvi::bench::alternate("status, not started (ms/call)", rounds, status, floor));
  // Both listening tables read and the holder of one listener looked up
  // among every process's open files: no floor, shown for scale.
  std::vector<double> scan;
  for (int r = 0; r < rounds; ++r)
    scan.push_back(per_call_ms([&] {
      auto listeners = project::read_tcp_listeners();
      if (!listeners) {
        std::fprintf(stderr, "no /proc/net/tcp\n");
        std::exit(1);
      }
      sink += static_cast<std::size_t>(project::listener_owner(w.sockets.first_port, *listeners, w.project));
    }));
  std::printf("listening-port scan with owner look-up: %.2f ms/call median\n", halvi::bench::median(scan));
  return ok && sink != 1 ? 0 : 2;
}
