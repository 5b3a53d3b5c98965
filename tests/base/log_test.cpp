// Log lines batched by an event-loop thread: held until the flush, in order, never torn.
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// A pipe whose reading end never blocks, standing in for a log file.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int in() const { return fds[1]; }
  std::string drain() const {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

// The event loop of a test: a flush handed to it runs when the test says.
struct Loop {
  std::vector<void (*)()> queued;
  static void schedule(void* self, void (*flush)()) { static_cast<Loop*>(self)->queued.push_back(flush); }
  void run() {
    auto q = std::move(queued);
    queued.clear();
    for (auto f : q) f();
  }
};

// Standard error sent into a pipe while one lives.
struct StderrInto {
  int saved;
  explicit StderrInto(const Pipe& p) : saved(::dup(STDERR_FILENO)) { ::dup2(p.in(), STDERR_FILENO); }
  ~StderrInto() {
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
  }
};

std::vector<std::string> texts(const std::string& log) {  // without the time prefix
  std::vector<std::string> out;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    std::string line = log.substr(at, end - at);
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
    at = end + 1;
  }
  return out;
}

TEST(LogBatching, HeldUntilTheFlushThenInOrder) {
  Pipe file, err;
  StderrInto redirect(err);
  base::log::append(file.in(), "outside\n");
  EXPECT_EQ(file.drain(), "outside\n") << "without a batching scope a line goes out at once";
  Loop loop;
  {
    base::log::Batching batching(&Loop::schedule, &loop);
    base::log::append(file.in(), "one\n");
    base::log::line_soon("Connection!");
    base::log::append(file.in(), "two\nthree\n");
    EXPECT_EQ(file.drain(), "");
    EXPECT_EQ(err.drain(), "");
    EXPECT_EQ(loop.queued.size(), 1u) << "one flush for the turn, however many lines";
    loop.run();
    EXPECT_EQ(file.drain(), "one\ntwo\nthree\n");
    EXPECT_EQ(texts(err.drain()), std::vector<std::string>{"Connection!"});

    // A plain line takes the held ones out before it; flush_thread() takes them out too.
    base::log::line_soon("first");
    base::log::line("second");
    EXPECT_EQ(texts(err.drain()), (std::vector<std::string>{"first", "second"}));
    base::log::append(file.in(), "answered\n");
    base::log::flush_thread();
    EXPECT_EQ(file.drain(), "answered\n");
    loop.run();  // the flush queued for them finds nothing left
    EXPECT_EQ(file.drain(), "");

    base::log::append(file.in(), "left at the end\n");
  }
  EXPECT_EQ(file.drain(), "left at the end\n") << "the scope's end writes what it held";
}

TEST(LogBatching, PastTheBoundLinesGoOutWithoutTheFlush) {
  Pipe file;
  Loop loop;
  base::log::Batching batching(&Loop::schedule, &loop);
  std::string line(99, 'x');
  line += '\n';
  size_t written = 0;
  for (int i = 0; i < 1000 && file.drain().empty(); ++i) {
    base::log::append(file.in(), line);
    written += line.size();
  }
  EXPECT_GT(written, 16u * 1024);
  EXPECT_LT(written, 17u * 1024);
}

TEST(LogBatching, LinesOfSeveralThreadsNeverMix) {
  Pipe file;
  constexpr int kLines = 3000;
  auto writer = [&](char mark) {
    Loop loop;
    base::log::Batching batching(&Loop::schedule, &loop);
    for (int i = 0; i < kLines; ++i) {
      // Lines of different lengths, so that batches do not end on a round number.
      std::string line(static_cast<size_t>(i % 97) + 1, mark);
      line += '\n';
      base::log::append(file.in(), line);
      if (i % 50 == 49) loop.run();
    }
  };
  std::string all;
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  all = file.drain();
  int seen[2] = {0, 0};
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string l = all.substr(at, end - at);
    ASSERT_FALSE(l.empty());
    ASSERT_EQ(l.find_first_not_of(l[0]), std::string::npos) << "a torn line: " << l.substr(0, 80);
    ++seen[l[0] - 'a'];
    at = end + 1;
  }
  EXPECT_EQ(seen[0], kLines);
  EXPECT_EQ(seen[1], kLines);
}

}  // namespace
