/*
 * Keeps a commit's loose object in memory and leaves a FIFO at its path, so that a read of the
 * commit blocks on opening it. While the work runs, read_by() polls for such a reader; restore(),
 * which the destructor also calls, writes the bytes back.
 */
#include "kit/piped_object.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "kit/eventually.hpp"
#include "kit/git_repo.hpp"

namespace kit {

namespace fs = std::filesystem;

// Needs the full hash: "ab12..." becomes objects/ab/12...
PipedObject::PipedObject(const GitRepo& repo, const std::string& commit)
    : path_(repo.path() / ".git" / "objects" / commit.substr(0, 2) / commit.substr(2)) {
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "no loose object at " << path_;
    return;
  }
  bytes_.assign(std::istreambuf_iterator<char>(in), {});
  in.close();
  // mkfifo fails on a path that exists, so the file goes first.
  fs::remove(path_);
  piped_ = ::mkfifo(path_.c_str(), 0644) == 0;
  EXPECT_TRUE(piped_) << "mkfifo " << path_;
}

PipedObject::~PipedObject() { restore(); }

bool PipedObject::read_by(const std::function<void()>& work) const {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  bool read = false;
  kit::eventually([&] {
    if (done) return true;
    // A reader blocked on the pipe lets a writer in; closing it again gives the reader EOF.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
    // Without a reader the non-blocking open fails with ENXIO, and polling goes on.
    if (fd < 0) return false;
    read = true;
    ::close(fd);
    return false;
  });
  worker.join();
  return read;
}

void PipedObject::restore() {
  if (!piped_) return;
  piped_ = false;
  // The FIFO must go first: opening it for writing would block without a reader.
  fs::remove(path_);
  std::ofstream(path_, std::ios::binary) << bytes_;
}

}  // namespace kit
