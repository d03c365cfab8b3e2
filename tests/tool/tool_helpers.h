// What the tool's tests share: a temporary folder per test, reading files, and running a
// program (the built tool, a rasteriser, a browser) with its output captured.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace tooltest {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() /
            ("kctool_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct ToolRun {
  int status = -1;  // exit status; -1 when killed or not exited normally
  std::string out, err;
};

// Runs argv[0] (a path) with the arguments, stdin from /dev/null, stdout and stderr captured
// in files of dir. A run that has not ended by the time limit is killed and reported with
// status -1, so that a program that blocks fails the test instead of hanging it.
inline ToolRun runProgram(const TempDir& dir, std::vector<std::string> all,
                          std::chrono::seconds limit = std::chrono::seconds(120)) {
  static int serial = 0;
  const std::string tag = std::to_string(++serial);
  const std::string outPath = dir.file("stdout" + tag + ".txt"), errPath = dir.file("stderr" + tag + ".txt");
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ToolRun r;
  if (pid < 0) return r;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      r.err = "killed: " + all[0] + " did not end";
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  fs::remove(outPath);
  fs::remove(errPath);
  return r;
}

// Runs the built tool with args.
inline ToolRun runTool(const TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all{KCALIB_TOOL_PATH};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram(dir, all);
}

// The full path of a program on PATH, or "" when there is none.
inline std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t colon = dirs.find(':', start);
    const std::string d = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    const fs::path p = fs::path(d.empty() ? "." : d) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

inline std::string describe(const std::vector<std::string>& args) {
  std::string s = "kcalib";
  for (const std::string& a : args) s += " " + a;
  return s;
}

// Renders a plate with the tool itself; returns the truth file's contents.
inline nlohmann::json render(const TempDir& dir, const std::vector<std::string>& args,
                             const std::string& image) {
  std::vector<std::string> all = args;
  all.insert(all.end(), {"-o", image, "--truth", image + ".json"});
  const ToolRun r = runTool(dir, all);
  EXPECT_EQ(r.status, 0) << describe(all) << "\n" << r.err;
  return nlohmann::json::parse(slurp(image + ".json"));
}

}  // namespace tooltest
